// The sample drawing tank.g (made at build time by mkdrawings, with its
// script) and a builder drawing of every type but PLO and SECURE, read end
// to end as the table generator reads them: null display and kernel
// layers, program mode 1, the script host's table installed. Read, merge
// templates, walk every object for its tag fields, write, refresh the
// compiled copy, release. Nothing is redrawn and no kernel value is
// touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/gobjtvo.h"
#include "graphics/grgzstream.h"
#include "graphics/grpaths.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace {

class SampleDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    grt_install();
    grt_clear_calls();
    kxfuncs_bind(&kx_null_funcs);
    plo_install_host();
    // The drawing and its script files, where an application keeps them.
    drw_app_dir() = dir.path().c_str();
    ASSERT_EQ(system(("mkdir -p " + dir.file("shared/drw")).c_str()), 0);
    for (const char* f : {"tank.g", "tank.gs", "tank.gc"})
      kxt::write_file(dir.file(std::string("shared/drw/") + f),
                      kxt::read_file(std::string(KX_SAMPLE_DRAWINGS "/shared/drw/") + f));
  }
  void TearDown() override {
    drw_set_script_host(nullptr);
    drw_set_script_ops(nullptr);
    kxfuncs_bind(nullptr);
    grt_uninstall();
  }
  // Reads a drawing file as the table generator does: the tag names of
  // every object's tag fields, in walk order; "" when reading failed.
  std::string read_and_walk(const std::string& path, DrwDrawing* d) {
    GzStream* in = GzStream::open(path.c_str(), "rb");
    if (!in) return "";
    DrwHeader h;
    int rc = drw_read_header(in, DRW_ANY_FILE_ID, &h);
    // The drawing takes the header's fields (its file id, which its script
    // files must carry too).
    if (rc == 0) rc = drw_apply_header(d, &h);
    if (rc == 0) rc = drw_read_objects(d, in, nullptr, &d->first, h.count) < 0 ? -1 : 0;
    in->close();
    if (rc != 0) return "";
    for (DrwObject* o = d->first; o; o = o->next) tvo_merge_templates(o);
    std::string tags;
    for (DrwObject* top = d->first; top; top = top->next) {
      DrwObject* m = nullptr;
      DrwObject* c = nullptr;
      for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c)) {
        AttrIter it{};
        while (intptr_t field = gobj_send(d, o, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it))) {
          const uint8_t* f = reinterpret_cast<const uint8_t*>(field);
          tags += f[53] == 2 ? std::string("#") : std::string(reinterpret_cast<const char*>(f) + 4);
          tags += ";";
        }
      }
    }
    return tags;
  }
  void write_and_release(DrwDrawing* d, const std::string& path) {
    ASSERT_EQ(drw_write_file(d, path.c_str()), 0);
    drw_delete_compiled(path.c_str());
    ASSERT_EQ(drw_copy_compiled(path.c_str()), 0);
    EXPECT_EQ(drw_compiled_is_current(path.c_str()), 0);
    drw_free_objects(d);
    EXPECT_EQ(d->first, nullptr);
    drw_close(d);
  }
  kxt::TempDir dir;
};

TEST_F(SampleDrawingTest, TankReadsWalksAndWritesBack) {
  DrwDrawing* d = drw_new(0);
  const std::string tank = dir.file("shared/drw/tank.g");
  drw_set_current("shared", tank.c_str());
  const std::string tags = read_and_walk(tank, d);
  // The dynamic objects' fields, then the script's trigger and its declared
  // tags.
  EXPECT_EQ(tags, "TEMP[1];#;GREETING;PUMP_COUNT;TEMP;LEVEL;LEVEL;");
  ASSERT_NE(d->first, nullptr);
  EXPECT_EQ(d->first->flags & 0x900u, 0x900u);
  DrwObject* lamp = gobj_search(d, "Lamp", 1, OBJ_BOX);
  ASSERT_NE(lamp, nullptr);
  ASSERT_NE(lamp->parent, nullptr);
  EXPECT_EQ(gobj_code(lamp->first_child), OBJ_PAINT);
  write_and_release(d, tank);
  for (const auto& call : grt_call_names()) EXPECT_EQ(call.find("draw"), std::string::npos) << call;
}

TEST_F(SampleDrawingTest, EveryTypeReadsWalksAndWritesBack) {
  DrwDrawing* built = dbuild_every_type();
  ASSERT_EQ(drw_write_file(built, dir.file("every.g").c_str()), 0);
  dbuild_free(built);
  DrwDrawing* d = drw_new(0);
  EXPECT_NE(read_and_walk(dir.file("every.g"), d), "");
  write_and_release(d, dir.file("again.g"));
}

}  // namespace
