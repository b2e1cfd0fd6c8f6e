// mkdrawings: makes the sample application's drawings with the drawing
// builder, at build time, into the folder given (the build tree's SHARED
// folder). None is checked in.
//
//   mkdrawings <folder>    writes <folder>/tank.g
//
// tank.g: a composite "Panel" holding a BOX "Lamp" painted by LEVEL, a BAR
// on TEMP[1] with a number constant for its full scale, and a MESSAGE on
// GREETING; the ROOT carries flags 0x100 and 0x800 as an editor leaves
// them. Exit 0, 1 when a drawing could not be written, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/grhost.h"

// Drawings are made as the table generator handles them.
int in_table_generator() { return 1; }

namespace {

const char kUsage[] = "usage: mkdrawings <folder>\n  writes the sample drawings (tank.g) into the folder\n";

DrwObject* dynamic(DrwDrawing* d, DrwObject* parent, const char* type) {
  DrwObject* o = dbuild_object(d, type, nullptr, GrRect{0, 0, 0, 0});
  if (o) dbuild_child(parent, o);
  return o;
}

DrwDrawing* tank() {
  DrwDrawing* d = dbuild_new(640, 480, 1, "tank");
  if (!d) return nullptr;
  d->first->flags |= 0x100 | 0x800;
  DrwObject* panel = dbuild_composite(d, "Panel");
  DrwObject* lamp = dbuild_box(d, "Lamp", GrRect{40, 40, 80, 80});
  if (!panel || !lamp) {
    dbuild_free(d);
    return nullptr;
  }
  gobj_add_member(panel, lamp);
  panel->rect = GrRect{40, 40, 200, 120};
  DrwObject* paint = dynamic(d, lamp, "PAINT");
  dbuild_attr(d, paint, 0x548, "LEVEL");
  DrwObject* bar = dynamic(d, panel, "BAR");
  dbuild_attr(d, bar, 0x548, "TEMP[1]");
  dbuild_attr(d, bar, 0x5E8, "100");
  dbuild_attr(d, dynamic(d, panel, "MESSAGE"), 0x548, "GREETING");
  // An editor marks each object whose tag fields it changed (0x100 has tag
  // fields, 0x800 modified), so that the table generator resolves them.
  panel->flags |= 0x100 | 0x800;
  lamp->flags |= 0x100 | 0x800;
  dbuild_top(d, panel);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  kxfuncs_bind(&kx_null_funcs);
  DrwDrawing* d = tank();
  const std::string path = std::string(argv[1]) + "/tank.g";
  const int rc = d ? drw_write_file(d, path.c_str()) : -1;
  if (d) dbuild_free(d);
  if (rc != 0) {
    std::fprintf(stderr, "mkdrawings: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
