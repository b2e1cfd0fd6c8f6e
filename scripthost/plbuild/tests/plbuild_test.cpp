// The builder's script steps over real files: a drawing with a scripted
// composite and a script library made in mode 3, then read and resolved as
// the table generator does (mode 1), and the library and drawing rules of
// the display program (mode 0).
#include "scripthost/plbuild/plbuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/gobjattr.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plbuild/tests/pbfixture.h"
#include "testing/kxtest.h"

namespace {

struct Build : pbt::Built {
  static std::string code_of(const char* drawing, const char* ident, bool broken = false) {
    const std::string p = pbuild_prefix(drawing, ident);
    return "Sub " + p + "Click(Button As Integer, X As Long, Y As Long)\n" +
           "  LEVEL.Value = Lamp.Width + TEMP.Value\nEnd Sub\n" + "Sub " + p + "DrawLoad()\n" +
           (broken ? "  x = = 1\n" : "  FLOW.Value = 0\n") + "End Sub\nSub " + p +
           "Tick()\n  Dim n As Long\n  n = PUMP_COUNT.Value\nEnd Sub\n";
  }
  // tank.g: composite Panel with the member Lamp and a script on Panel.
  // Null (with the builder's reason) when the script step failed.
  DrwDrawing* tank(bool broken = false, DrwObject** plo_out = nullptr) {
    drw_set_current("dom", "tank.g");
    DrwDrawing* d = dbuild_new(200, 100, 7, "Tank");
    DrwObject* panel = dbuild_composite(d, "Panel");
    DrwObject* lamp = dbuild_box(d, "Lamp", GrRect{10, 10, 20, 20});
    std::strncpy(lamp->name, "Lamp", GR_NAME_LEN);
    gobj_add_member(panel, lamp);
    dbuild_top(d, panel);
    const std::string code = code_of("tank.g", "Script", broken);
    static const char* const events[] = {"Click", "DrawLoad", nullptr};
    static const char* const ticks[] = {"PUMP_COUNT", nullptr};
    static const PbTagRoutine tick{"Tick", ticks};
    static const char* const tags[] = {"LEVEL", "TEMP", "PUMP_COUNT", "FLOW", nullptr};
    DrwObject* plo = pbuild_script(d, panel, "Script", PbScript{code.c_str(), events, &tick, 1, tags});
    if (plo_out) *plo_out = plo;
    return d;
  }
  int write_tank() {
    DrwDrawing* d = tank();
    const int rc = drw_write_file(d, file("tank.g").c_str());
    dbuild_free(d);
    return rc;
  }
  static std::string library_code(const char* name) {
    return "Sub " + pbuild_prefix(name, "LIBRARY") + "Count()\n  Dim n As Long\n  n = PUMP_COUNT.Value + SPARE.Value\nEnd Sub\n";
  }
  int write_pumps() {
    static const char* const tags[] = {"PUMP_COUNT", "SPARE", nullptr};
    return pbuild_library("dom", "pumps.pls", library_code("pumps.pls").c_str(), tags);
  }
};

TEST_F(Build, ScriptStepWritesTheDrawingAndBothScriptFiles) {
  DrwObject* plo = nullptr;
  DrwDrawing* d = tank(false, &plo);
  ASSERT_NE(plo, nullptr) << pbuild_error();
  DrwObject* panel = d->first->next;
  EXPECT_EQ(plo->parent, panel);
  EXPECT_EQ(panel->child_count, 1);
  EXPECT_EQ(panel->flags & 0x900u, 0x900u);
  EXPECT_NE(d->flags & DRW_HAS_SCRIPTS, 0u);
  PlObject* s = plobj_of_object(plo);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->compiled, 1);
  EXPECT_EQ(s->has_event(PL_EV_CLICK), 1);
  EXPECT_EQ(s->has_event(PL_EV_DRAWLOAD), 1);
  ASSERT_EQ(s->tag_subs.count(), 1);
  const PlTagSub* tick = static_cast<const PlTagSub*>(s->tag_subs.at(0));
  EXPECT_STREQ(tick->name.c_str(), "Tick");
  ASSERT_EQ(tick->triggers.count(), 1);
  EXPECT_STREQ(static_cast<const PlScriptTag*>(tick->triggers.at(0))->name(), "PUMP_COUNT");
  EXPECT_EQ(static_cast<const PlScriptTag*>(tick->triggers.at(0))->trigger_id(), 2301);
  std::vector<std::string> declared;
  for (int i = 0; i < s->tags.count(); i++) declared.push_back(static_cast<PlScriptTag*>(s->tags.at(i))->name());
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(declared, (std::vector<std::string>{"FLOW", "LEVEL", "PUMP_COUNT", "TEMP"}));
  EXPECT_EQ(s->objects.count(), 1);  // Lamp, a child of the composite
  ASSERT_EQ(drw_write_file(d, file("tank.g").c_str()), 0) << GrError.text();
  dbuild_free(d);
  EXPECT_TRUE(exists("tank.gs"));
  EXPECT_TRUE(exists("tank.gc"));

  ASSERT_EQ(write_pumps(), 0) << pbuild_error();
  EXPECT_TRUE(exists("pumps.pls"));
  EXPECT_TRUE(exists("pumps.plc"));
}

// The test's fixed tag allocator: known names get their address (segment,
// offset), any other name 0xFFFF:0xFFFF.
uint32_t address_of(const std::string& name) {
  static const std::map<std::string, uint32_t> kKnown = {
      {"LEVEL", 0x00030001}, {"TEMP", 0x00030002}, {"PUMP_COUNT", 0x00040007}};
  auto it = kKnown.find(name);
  return it == kKnown.end() ? 0xFFFFFFFFu : it->second;
}
// The tag id a resolved record holds: segment then offset, each
// little-endian, in its first four bytes.
uint32_t id_of(const std::string& name) {
  const uint32_t a = address_of(name);
  return (a >> 16) | (a & 0xFFFFu) << 16;
}

// Resolves as the table generator does: every object (composite members
// too) with flags 0x100 and 0x800 and generic children has each child
// asked with message 97 for its tag fields; each field gets the address
// of its name, and 0x800 is cleared. The names in the order handed out.
std::vector<std::string> resolve(DrwDrawing* d) {
  std::vector<std::string> names;
  auto one = [&](DrwObject* o) {
    if ((o->flags & (GOBJ_TAGS | GOBJ_MODIFIED)) != (GOBJ_TAGS | GOBJ_MODIFIED) || o->child_count == 0) return;
    for (DrwObject* c = o->first_child; c; c = c->next) {
      AttrIter it;
      std::memset(&it, 0, sizeof it);
      while (uint8_t* f = reinterpret_cast<uint8_t*>(gobj_send(d, c, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it)))) {
        const std::string name(reinterpret_cast<char*>(f + 4), strnlen(reinterpret_cast<char*>(f + 4), 48));
        names.push_back(name);
        const uint32_t a = address_of(name);
        const uint8_t bytes[4] = {static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24),
                                  static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
        std::memcpy(f, bytes, 4);
      }
    }
    o->flags &= ~static_cast<uint32_t>(GOBJ_MODIFIED);
  };
  for (DrwObject* top = d->first; top; top = top->next) {
    one(top);
    for (DrwObject* m = gobj_first_child(top, nullptr); m; m = m->next) one(m);
  }
  if (d->first) d->first->flags &= ~static_cast<uint32_t>(GOBJ_MODIFIED);
  return names;
}

// Declared tags of a script object: name -> tag id.
std::map<std::string, uint32_t> declared(PlObject* s) {
  std::map<std::string, uint32_t> out;
  for (int i = 0; i < s->tags.count(); i++) {
    PlScriptTag* t = static_cast<PlScriptTag*>(s->tags.at(i));
    out[t->name()] = t->id();
  }
  return out;
}

TEST_F(Build, TheTableGeneratorFillsTriggersAndDeclaredTagsAndKeepsTheSources) {
  ASSERT_EQ(write_tank(), 0) << pbuild_error() << GrError.text();
  ASSERT_EQ(write_pumps(), 0) << pbuild_error();
  const std::string gs = kxt::read_file(file("tank.gs"));
  const std::string gc = kxt::read_file(file("tank.gc"));
  const std::string pls = kxt::read_file(file("pumps.pls"));
  const std::string plc = kxt::read_file(file("pumps.plc"));
  ASSERT_FALSE(gs.empty());
  ASSERT_FALSE(pls.empty());

  grt_set_program_mode(1);
  DrwDrawing* d = drw_new(0);
  ASSERT_EQ(drw_open(d, "dom", file("tank.g").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  std::vector<std::string> names = resolve(d);
  // The trigger first, then the declared tags.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "PUMP_COUNT");
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PUMP_COUNT", "FLOW", "LEVEL", "PUMP_COUNT", "TEMP"}));
  ASSERT_EQ(drw_write_file(d, file("tank.g").c_str()), 0) << GrError.text();
  drw_close(d);
  EXPECT_EQ(kxt::read_file(file("tank.gs")), gs);
  EXPECT_NE(kxt::read_file(file("tank.gc")), gc);

  d = drw_new(0);
  ASSERT_EQ(drw_open(d, "dom", file("tank.g").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  PlObject* s = plobj_of_object(gobj_search(d, "Script", 1, OBJ_PLO));
  ASSERT_NE(s, nullptr);
  const PlTagSub* tick = static_cast<const PlTagSub*>(s->tag_subs.at(0));
  EXPECT_EQ(static_cast<const PlScriptTag*>(tick->triggers.at(0))->id(), id_of("PUMP_COUNT"));  // in ".g"
  EXPECT_EQ(declared(s), (std::map<std::string, uint32_t>{{"FLOW", 0xFFFFFFFFu},
                                                          {"LEVEL", id_of("LEVEL")},
                                                          {"PUMP_COUNT", id_of("PUMP_COUNT")},
                                                          {"TEMP", id_of("TEMP")}}));  // in ".gc"
  EXPECT_EQ((d->first->next->flags & GOBJ_MODIFIED), 0u);
  drw_close(d);

  DrwDrawing* l = drw_new(0);
  ASSERT_EQ(drw_open(l, "dom", file("pumps.pls").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  names = resolve(l);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PUMP_COUNT", "SPARE"}));
  ASSERT_EQ(drw_write_file(l, file("pumps.pls").c_str()), 0) << GrError.text();
  drw_close(l);
  EXPECT_EQ(kxt::read_file(file("pumps.pls")), pls);
  EXPECT_NE(kxt::read_file(file("pumps.plc")), plc);
  l = drw_new(0);
  ASSERT_EQ(drw_open(l, "dom", file("pumps.pls").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
  EXPECT_EQ(declared(plobj_of_object(l->first->first_child)),
            (std::map<std::string, uint32_t>{{"PUMP_COUNT", id_of("PUMP_COUNT")}, {"SPARE", 0xFFFFFFFFu}}));  // in ".plc"
  EXPECT_EQ(l->first->flags & GOBJ_MODIFIED, 0u);  // the resolved state went with the code record
  drw_close(l);

  // The drawing dump reads both, script files included.
  for (const char* name : {"tank.g", "pumps.pls"}) {
    kxt::Child dump({KX_HELPER_DRWDUMP, file(name)}, {std::string("KXHOME=") + KX_HOME_DIR});
    const kxt::ExitStatus st = dump.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << name << "\n" << dump.output();
    EXPECT_NE(dump.output().find("PUMP_COUNT"), std::string::npos) << dump.output();
  }
}

// Reading a script object shows its tag routine's triggers to the display
// of a display program; the table generator shows nothing.
struct Notified {
  intptr_t display;
  intptr_t object;
  std::string tag;
};
std::vector<Notified> g_notified;
intptr_t on_notify(int, const intptr_t* args, int, void*) {
  const char* name = reinterpret_cast<const char*>(args[3]) + 4;  // the record: u32 id, name
  g_notified.push_back({args[0], args[1], std::string(name, strnlen(name, 48))});
  return 0;
}

TEST_F(Build, ReadingShowsTheTriggersOnlyOutsideTheTableGenerator) {
  ASSERT_EQ(write_tank(), 0) << pbuild_error() << GrError.text();
  ASSERT_EQ(drw_copy_compiled(file("tank.g").c_str()), 0);
  // A database whose tags all are analog, for the display program's read.
  static KxFuncs kx = kx_null_funcs;
  kx.get_tag_info = [](const uint32_t*, int count, int16_t* types, int16_t* offsets) {
    for (int i = 0; i < count; ++i) types[i] = 1, offsets[i] = 0;
    return 0;
  };
  const KxFuncs* old_kx = kxfuncs_bound();
  kxfuncs_bind(&kx);
  grt_set_hook(DSP_OP_tag_lookup, [](int, const intptr_t* args, int, void*) -> intptr_t {
    *reinterpret_cast<uint32_t*>(args[1]) = 0x00010001;  // every name is a tag
    *reinterpret_cast<int16_t*>(args[2]) = 0;
    return 0;
  });
  grt_set_hook(DSP_OP_trigger_notify, on_notify);
  for (int mode : {0, 1}) {
    grt_set_program_mode(mode);
    g_notified.clear();
    DrwDrawing* d = drw_new(7);
    ASSERT_EQ(drw_open(d, "dom", file("tank.g").c_str(), DRW_ANY_FILE_ID), 0) << GrError.text();
    if (mode == 1) {
      EXPECT_TRUE(g_notified.empty());
    } else {
      ASSERT_EQ(g_notified.size(), 1u);  // PUMP_COUNT of the entry Tick
      EXPECT_EQ(g_notified[0].display, 7);
      EXPECT_EQ(g_notified[0].object, reinterpret_cast<intptr_t>(gobj_search(d, "Script", 1, OBJ_PLO)));
      EXPECT_EQ(g_notified[0].tag, "PUMP_COUNT");
    }
    drw_close(d);
  }
  kxfuncs_bind(old_kx);
}

TEST_F(Build, AScriptThatDoesNotCompileIsRefusedAndLeavesNothing) {
  DrwObject* plo = nullptr;
  DrwDrawing* d = tank(true, &plo);
  EXPECT_EQ(plo, nullptr);
  EXPECT_STRNE(pbuild_error(), "");
  DrwObject* panel = d->first->next;
  EXPECT_EQ(panel->child_count, 0);
  EXPECT_EQ(panel->first_child, nullptr);
  EXPECT_EQ(panel->flags & 0x900u, 0u);
  EXPECT_EQ(d->flags & DRW_HAS_SCRIPTS, 0u);
  EXPECT_EQ(d->first->flags & GOBJ_MODIFIED, 0u);
  dbuild_free(d);
  EXPECT_EQ(pbuild_library("dom", "bad.pls", "Sub bad_pls_LIBRARY_X(\n", nullptr), -1);
  EXPECT_STRNE(pbuild_error(), "");
  EXPECT_FALSE(exists("bad.pls"));
  EXPECT_FALSE(exists("bad.plc"));
}

}  // namespace
