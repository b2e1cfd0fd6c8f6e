// Compiled code as modules: routine lines, entry names, loading in another
// process, and blocks that do not load.
#include <cstring>

#include "scripthost/plcompile/plcode.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/tests/plfixture.h"
#include "testing/kxtest.h"

namespace {

// Follows compiled code from a script object to a loadable module: where its routines start in the
// user's text, how entry names are formed, and what happens when the block is empty or damaged.
// The tests share one engine instance and one static directory, which holds the code files they
// write. Scripts belong to object "#3" of "tank.g", so full entry names begin with tank_g3_.
struct Modules : plt::Drawing {
  static kxt::TempDir& app() {
    static kxt::TempDir a;
    return a;
  }
  static void SetUpTestSuite() { ASSERT_EQ(plo_engine_start(app().path().c_str()), 0); }
};

TEST_F(Modules, RoutineLinesCountInTheUserSource) {
  plt::tags() = {{"Level", 0}};
  PlObject* p = script(
      "' first line\nSub tank_g3_Click()\n  Level.Value = 1\nEnd Sub\n\nSub tank_g3_Other()\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
  EXPECT_EQ(plo_routine_line(p, "Click"), 2);
  EXPECT_EQ(plo_routine_line(p, "OTHER"), 6);
  EXPECT_EQ(plo_routine_line(p, "Missing"), -1);
  ScriptCode none;
  // An object without code answers -1 to queries, while loading it raises an error.
  EXPECT_EQ(none.routine_line("tank_g3_Click"), -1);
  BasEntry e;
  pl_make_entry(&e, "x");
  EXPECT_EQ(none.check_entry(&e), -1);
  EXPECT_EQ(grtest::raised([&] { none.load_module(plo_engine_instance()); }), "-6:gro_invnullexe");
  p->release();
}

TEST_F(Modules, EntryNamesAreCut) {
  BasEntry e;
  std::string name(90, 'R');
  pl_make_entry(&e, name.c_str());
  EXPECT_EQ(std::strlen(e.name), static_cast<size_t>(PL_ENTRY_NAME_MAX));
  // The name has 78 + 9 = 87 characters. The limit is 80, so only "MO" of the event name is left.
  pl_make_entry(&e, (std::string(78, 'p') + "MOUSEDOWN").c_str());
  EXPECT_EQ(std::string(e.name), std::string(78, 'p') + "MO");
}

TEST_F(Modules, CodeLoadsInAnotherProcess) {
  PlObject* p = script("Sub tank_g3_Click()\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), 0) << p->last_error.text.c_str();
  std::string file = app().file("m.gc");
  {
    GrStreamFile s;
    s.open(9, file.c_str(), 0);
    p->code.write_stream(s);
    s.close();
  }
  // The arguments are the code file, the engine's directory and the entries to check. The first
  // entry is the start-up routine that the prologue adds, so it is found though the script does
  // not contain it.
  kxt::Child child({KX_HELPER_PLMODULE_PROBE, file, app().path(), "tank_g3_PRIVATESPECIALSTARTUPxxxxxxxxxx",
                    "tank_g3_click", "tank_g3_Missing"});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << child.output();
  // Status 0 means the entry was found, here also in lower case, and 2 that the module has no such
  // routine.
  EXPECT_EQ(child.output(),
            "tank_g3_PRIVATESPECIALSTARTUPxxxxxxxxxx 0\ntank_g3_click 0\ntank_g3_Missing 2\n");
  p->release();
}

TEST_F(Modules, DamagedBlocksDoNotLoad) {
  PlObject* p = script("Sub Click()\nEnd Sub\n");
  ASSERT_EQ(p->compile(plo, 0), 0);
  std::string file = app().file("bad.gc");
  {
    GrStreamFile s;
    s.open(9, file.c_str(), 0);
    // Writes the code record by hand, in place of write_stream, so that the block can be altered
    // while the marker, version and size around it stay valid.
    s.write_u32(PL_CODE_MARKER);
    s.write_bytes("\x02\x00", 2);
    s.write_u32(p->code.size());
    std::string bytes(static_cast<const char*>(p->code.block()), p->code.size());
    // One flipped bit in the middle of the block. Reading the stream still succeeds; the damage
    // comes to light when the module is loaded.
    bytes[bytes.size() / 2] ^= 0x40;
    s.write_bytes(bytes.data(), static_cast<int>(bytes.size()));
    s.write_u32(9);
    s.close();
  }
  ScriptCode bad;
  GrStreamFile s;
  s.open(9, file.c_str(), 1);
  bad.read_stream(s);
  s.close();
  std::string r = grtest::raised([&] { bad.load_module(plo_engine_instance()); });
  EXPECT_EQ(r.rfind("-6:gro_errmkscript", 0), 0u) << r;
  BasEntry e;
  pl_make_entry(&e, "tank_g3_Click");
  EXPECT_NE(bad.check_entry(&e), 0);
  EXPECT_EQ(bad.routine_line("tank_g3_Click"), -1);
  p->release();
}

}  // namespace
