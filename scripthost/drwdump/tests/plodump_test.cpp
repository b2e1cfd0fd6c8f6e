// The script host's printer in the drawing dump: a script object's event
// routines, tag routine triggers and declared tags with their ids, its
// declared objects and code sizes; without the printer the dump says it
// cannot decode the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/drwopen.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/drwdump/plodump.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plobj/plobj.h"

namespace {

std::string dump(const DrwDrawing* d) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  drwdump_objects(out, d);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(PloDump, ScriptObjectsArePrintedThroughTheHook) {
  grt_install();
  grt_set_program_mode(1);
  plo_install_host();
  DrwDrawing* d = dbuild_new(100, 100, 1, "tank");
  DrwObject* panel = dbuild_composite(d, "Panel");
  DrwObject* lamp = dbuild_box(d, "Lamp", GrRect{0, 0, 10, 10});
  gobj_add_member(panel, lamp);
  DrwObject* plo = dbuild_object(d, "PLO", "#3", GrRect{0, 0, 0, 0});
  dbuild_child(panel, plo);
  dbuild_top(d, panel);
  PlObject* s = plobj_of_object(plo);
  ASSERT_NE(s, nullptr);
  PlTagSubs subs;
  PlTagSub* tick = new PlTagSub("Tick");
  const uint32_t id = 0x00070002;
  tick->add_trigger_by_name("PUMP_COUNT", PL_TRIGGER_FIRST, 1, &id);
  subs.append(tick);
  const char* const routines[] = {"Click", "DrawLoad", nullptr};
  s->mark_imported(d, plo, "Sub Tick()\nEnd Sub\n", routines, subs);
  s->tags.append(new PlScriptTag("LEVEL"));
  s->objects.append(new PlDeclObject(lamp));

  EXPECT_EQ(dump(d).find("script"), std::string::npos);
  ASSERT_EQ(plodump_install(), 0);
  const std::string text = dump(d);
  for (const char* line : {"script routines \"Click\" \"DrawLoad\" code_bytes=0 source_bytes=19\n",
                           "  trigger \"Tick\" id=2301 tag \"PUMP_COUNT\" address=0x00070002\n",
                           "  declared tag 1 \"LEVEL\" address=0x0000ffff\n", "  declared object \"Lamp\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Removed again, the record is not decoded.
  ASSERT_EQ(drwdump_set_hook(OBJ_PLO, nullptr), 0);
  EXPECT_NE(dump(d).find("record not decoded"), std::string::npos);
  dbuild_free(d);
  drw_set_script_host(nullptr);
  drw_set_script_ops(nullptr);
  grt_uninstall();
}

}  // namespace
