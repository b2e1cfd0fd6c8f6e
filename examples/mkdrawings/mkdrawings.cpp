// mkdrawings: makes the sample application's drawings and script libraries
// with the drawing builder and the builder's script steps, at build time,
// into a folder laid out as an application keeps them (<folder>/<domain>/
// drw/). None is checked in.
//
//   mkdrawings -T FILE <folder>
//
// -T FILE names the sample's tags, one per line (blank lines and lines
// starting with '#' are skipped); the scripts declare those of their names
// that the file lists, so that their compiled data holds declared tags for
// the table generator to fill (a script using a name that is neither
// listed nor one of its composite's objects does not compile).
//
// SHARED (<folder>/shared/drw):
//   tank.g     a composite "Panel" holding a BOX "Lamp" painted by LEVEL, a
//              BAR on TEMP[1] with a number constant for its full scale and
//              a MESSAGE on GREETING; the script "Script" of "Panel" has a
//              Click and a DrawLoad routine and the tag routine Tick that
//              PUMP_COUNT starts, and uses LEVEL, TEMP and "Lamp";
//              with its script files tank.gs and tank.gc
//   pumps.pls  a script library declaring PUMP_COUNT (and pumps.plc)
// PLANT (<folder>/plant/drw):
//   valve.g    a scripted composite "Valve" whose tag routine Flow is
//              started by the PLANT tag FLOW, a BOX "Body" painted by the
//              SHARED tag LEVEL (a tag of the parent domain) and a MESSAGE on
//              NO_SUCH_TAG, a name that is no tag; beside it, naming no tag,
//              an ELLIPSE "Wheel", a PARABOLA "Arc", a LEGEND "Scale" and a
//              TEXT "Entry" made an entry field by a TINPUT; with valve.gs,
//              valve.gc
//   area.pls   a script library declaring PL_BEAT (and area.plc)
// Every object with tag fields carries flags 0x100 and 0x800 as an editor
// leaves them. Exit 0, 1 when a file could not be made (the reason on the
// error output), 2 on bad usage.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/linereader.h"
#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plbuild/plbuild.h"

// The builder writes both script files of every script, as an editor does.
int in_table_generator() { return 3; }

namespace {

const char kUsage[] =
    "usage: mkdrawings -T FILE <folder>\n"
    "  writes the sample drawings and script libraries into <folder>/shared/drw\n"
    "  (tank.g, pumps.pls) and <folder>/plant/drw (valve.g, area.pls);\n"
    "  -T FILE: the tag names (one a line) that the scripts declare\n";

// The names of the tag file, null-ended for the builder.
struct TagNames {
  std::vector<std::string> names;
  std::vector<const char*> list;
};

// False when the file cannot be opened or a read of it fails (errno): a
// list read in part would leave tags undeclared.
bool read_tags(const char* file, TagNames* t) {
  FILE* in = std::fopen(file, "re");
  if (!in) return false;
  char* buf = nullptr;
  size_t cap = 0, len = 0;
  ReadRc rc;
  while ((rc = rd_getline(in, &buf, &cap, &len)) == RD_DATA) {
    std::string line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    t->names.push_back(line);
  }
  const int err = errno;
  std::free(buf);
  std::fclose(in);
  errno = err;
  if (rc == RD_ERROR) return false;
  for (const std::string& n : t->names) t->list.push_back(n.c_str());
  t->list.push_back(nullptr);
  return true;
}

void complain(const char* what, const char* why) { std::fprintf(stderr, "mkdrawings: %s: %s\n", what, why); }

DrwObject* dynamic(DrwDrawing* d, DrwObject* parent, const char* type) {
  DrwObject* o = dbuild_object(d, type, nullptr, GrRect{0, 0, 0, 0});
  if (o) dbuild_child(parent, o);
  return o;
}

// An editor marks each object whose tag fields it changed (0x100 has tag
// fields, 0x800 modified), so that the table generator resolves them.
void mark(DrwObject* o) { o->flags |= 0x100 | 0x800; }

// A drawing whose marked ROOT is followed by a marked composite holding
// one marked BOX: the drawing (null without memory), the two objects out.
DrwDrawing* panel_drawing(const char* title, const char* group_name, GrRect group_rect, const char* box_name,
                          GrRect box_rect, DrwObject** group, DrwObject** box) {
  DrwDrawing* d = dbuild_new(640, 480, 1, title);
  if (!d) return nullptr;
  *group = dbuild_composite(d, group_name);
  *box = dbuild_box(d, box_name, box_rect);
  if (!*group || !*box) {
    dbuild_free(d);
    return nullptr;
  }
  gobj_add_member(*group, *box);
  (*group)->rect = group_rect;
  mark(d->first);
  mark(*group);
  mark(*box);
  dbuild_top(d, *group);
  return d;
}

// The script "Script" of the composite: its code (routine names without
// their prefix, which is put in front of every "Sub "), its event routines
// and one tag routine with its triggers. The drawing, or null (released,
// the reason told).
DrwDrawing* scripted(DrwDrawing* d, DrwObject* group, const char* name, const std::string& code,
                     const char* const* events, const PbTagRoutine& routine, const char* const* tags) {
  if (!d) return nullptr;
  const std::string prefix = "Sub " + pbuild_prefix(name, "Script");
  std::string text;
  for (size_t at = 0, next; at < code.size(); at = next) {
    next = code.find("Sub ", at);
    if (next == std::string::npos) next = code.size();
    text += code.substr(at, next - at);
    if (next < code.size()) {
      // "End Sub" keeps its word; a routine's head gets the prefix.
      const bool head = next < 4 || code.compare(next - 4, 4, "End ") != 0;
      text += head ? prefix : "Sub ";
      next += 4;
    }
  }
  const PbScript s{text.c_str(), events, &routine, 1, tags};
  if (pbuild_script(d, group, "Script", s)) return d;
  complain(name, pbuild_error());
  dbuild_free(d);
  return nullptr;
}

DrwDrawing* tank(const char* const* tags) {
  DrwObject *panel, *lamp;
  DrwDrawing* d = panel_drawing("tank", "Panel", GrRect{40, 40, 200, 120}, "Lamp", GrRect{40, 40, 80, 80}, &panel,
                                &lamp);
  if (!d) return nullptr;
  dbuild_attr(d, dynamic(d, lamp, "PAINT"), 0x548, "LEVEL");
  DrwObject* bar = dynamic(d, panel, "BAR");
  dbuild_attr(d, bar, 0x548, "TEMP[1]");
  dbuild_attr(d, bar, 0x5E8, "100");
  dbuild_attr(d, dynamic(d, panel, "MESSAGE"), 0x548, "GREETING");
  const char* const events[] = {"CLICK", "DRAWLOAD", nullptr};
  const char* const ticks[] = {"PUMP_COUNT", nullptr};
  return scripted(d, panel, "tank.g",
                  "Sub Click(Button As Integer, X As Long, Y As Long)\n"
                  "  LEVEL.value = LEVEL.value + 1\n"
                  "End Sub\n"
                  "Sub DrawLoad()\n"
                  "  Print \"tank.g: DrawLoad\"\n"
                  "End Sub\n"
                  "Sub Tick()\n"
                  "  Lamp.fillcolor = GREEN\n"
                  "  If TEMP.value > 50 Then Lamp.fillcolor = RED\n"
                  "End Sub\n",
                  events, PbTagRoutine{"Tick", ticks}, tags);
}

// The valve's surroundings, which name no tag: a filled wheel, an outlined
// flow arc, a scale whose labels are in the font "System" 6 by 12, and an
// entry field (a TEXT made an input by a TINPUT without a value tag). False
// when one could not be made.
bool surroundings(DrwDrawing* d) {
  DrwObject* o = dbuild_ellipse(d, "Wheel", GrPoint{300, 100}, 40, 20);
  if (!o) return false;
  o->line[0] = 1;
  o->fill[0] = 1;
  o->fill[2] = 2;
  dbuild_top(d, o);
  if (!(o = dbuild_parabola(d, "Arc", GrPoint{200, 300}, GrPoint{250, 220}, GrPoint{300, 300}))) return false;
  o->line[0] = 1;
  dbuild_top(d, o);
  if (!(o = dbuild_legend(d, "Scale", GrRect{400, 50, 440, 250}))) return false;
  // Label font block: name (32 bytes), font word, height, width.
  uint8_t font[38] = "System";
  font[34] = 12;
  font[36] = 6;
  ObjAttrRequest req{0x140D, 0, reinterpret_cast<intptr_t>(font)};
  gobj_send(d, o, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  dbuild_top(d, o);
  if (!(o = dbuild_text(d, "Entry", GrPoint{20, 300}, "%5.1f"))) return false;
  dbuild_top(d, o);
  return dynamic(d, o, "TINPUT") != nullptr;
}

DrwDrawing* valve(const char* const* tags) {
  DrwObject *group, *body;
  DrwDrawing* d = panel_drawing("valve", "Valve", GrRect{20, 20, 160, 100}, "Body", GrRect{20, 20, 60, 60}, &group,
                                &body);
  if (!d) return nullptr;
  dbuild_attr(d, dynamic(d, body, "PAINT"), 0x548, "LEVEL");
  dbuild_attr(d, dynamic(d, group, "MESSAGE"), 0x548, "NO_SUCH_TAG");
  if (!surroundings(d)) {
    complain("valve.g", "out of memory");
    dbuild_free(d);
    return nullptr;
  }
  const char* const events[] = {"DRAWLOAD", nullptr};
  const char* const flows[] = {"FLOW", nullptr};
  return scripted(d, group, "valve.g",
                  "Sub DrawLoad()\n"
                  "  Print \"valve.g: DrawLoad\"\n"
                  "End Sub\n"
                  "Sub Flow()\n"
                  "  Body.fillcolor = BLUE\n"
                  "  If FLOW.value > 1000 Then Body.fillcolor = RED\n"
                  "End Sub\n",
                  events, PbTagRoutine{"Flow", flows}, tags);
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Writes one drawing of a domain (its script files beside it).
bool write_drawing(const std::string& folder, const char* domain, const char* name, DrwDrawing* d) {
  if (!d) return false;
  const std::string path = folder + "/" + domain + "/drw/" + name;
  drw_set_current(domain, name);
  const int rc = drw_write_file(d, path.c_str());
  dbuild_free(d);
  if (rc != 0) complain(path.c_str(), "cannot be written");
  return rc == 0;
}

bool library(const char* domain, const char* name, const char* code, const char* const* tags) {
  if (pbuild_library(domain, name, code, tags) == 0) return true;
  complain(name, pbuild_error());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "-T") != 0 || argv[3][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  TagNames tags;
  if (!read_tags(argv[2], &tags)) {
    complain(argv[2], std::strerror(errno));
    return 1;
  }
  const std::string folder = argv[3];
  for (const char* dir : {"shared", "shared/drw", "plant", "plant/drw"})
    if (!make_dir(folder + "/" + dir)) {
      complain((folder + "/" + dir).c_str(), "cannot be made");
      return 1;
    }
  kxfuncs_bind(&kx_null_funcs);
  if (pbuild_start(folder.c_str()) != 0) {
    complain("script engine", pbuild_error());
    return 1;
  }
  const char* const* names = tags.list.data();
  // The script object of a PLO takes its drawing's domain and name from the
  // current drawing when it is made.
  drw_set_current("shared", "tank.g");
  bool ok = write_drawing(folder, "shared", "tank.g", tank(names));
  ok = library("shared", "pumps.pls",
               "Function PumpBeat() As Long\n"
               "  PumpBeat = PUMP_COUNT.value\n"
               "End Function\n",
               names) && ok;
  drw_set_current("plant", "valve.g");
  ok = write_drawing(folder, "plant", "valve.g", valve(names)) && ok;
  ok = library("plant", "area.pls",
               "Function AreaBeat() As Long\n"
               "  AreaBeat = PL_BEAT.value\n"
               "End Function\n",
               names) && ok;
  plo_engine_stop();
  return ok ? 0 : 1;
}
