// The script host's engine start and stop, its callbacks and error texts and
// the memory guard. Start and stop hold once per process, so every start
// scenario runs in a probe process of its own; the text tables and hooks are
// checked in this process against the installed message files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/grerror.h"
#include "graphics/grglobals.h"
#include "scripthost/host/plhost.h"
#include "testing/kxtest.h"

namespace {

// Checks the host from outside and from inside. A scenario is a list of steps that probe() hands
// to a helper process; its exit code and whole output come back as a ProbeRun, and the output is
// compared with an expected transcript, so the order of the steps matters. The other tests call
// the host functions directly and never start the engine, which the registration test at the end
// depends on. Hooks and error records are process-wide, so a test that replaces a hook has to put
// it back.
struct ProbeRun {
  int code;
  std::string out;
};

ProbeRun probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {KX_HELPER_PLHOST_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // The given entries win over the defaults of the same name.
  std::vector<std::string> fullenv = env;
  for (const std::string& def : {std::string("KXHOME=") + KX_HOME_DIR, std::string("KXPATH="),
                                std::string("KXBAS_FAIL=")}) {
    // The name keeps its '=', so an entry counts as given only when the whole variable name
    // matches: "KXPATH=" is not found in "KXPATHS=a".
    const std::string name = def.substr(0, def.find('=') + 1);
    bool given = false;
    for (const std::string& e : env) given = given || e.rfind(name, 0) == 0;
    if (!given) fullenv.push_back(def);
  }
  kxt::Child child(argv, fullenv);
  const kxt::ExitStatus st = child.wait();
  // A fatal ASSERT cannot be used in a function that returns a value. A child that did not exit
  // normally is reported here and gives code -1.
  EXPECT_TRUE(st.exited);
  return {st.exited ? st.code : -1, child.output()};
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string expected;
};

TEST(PlHostStart, ScenariosInTheirOwnProcesses) {
  const std::string efunc = "error=-1:Function pl_setup_extensions failed with result -1\n";
  // The first argument is the program mode, the rest are steps. The guard still reads 1 after a
  // stop because stopping frees only the reserve and leaves the new-handler installed. After a
  // failed start the instance is gone, a second start repeats -1 without a new attempt, and stop
  // answers 0 because nothing was registered.
  const StartCase cases[] = {
      {"mode 1 guards and registers", {"1", "start", "appdir", "guard", "instance", "dump", "stop",
                                       "instance", "guard"}, {},
       "start=0\nappdir=/tmp\nguard=1\ninstance=1\nextension=1\nstop=0\ninstance=0\nguard=1\n"},
      {"mode 2 starts without a guard", {"2", "start", "guard", "dump", "stop"}, {},
       "start=0\nguard=0\nextension=1\nstop=0\n"},
      {"mode -1 makes no engine", {"-1", "start", "instance", "guard", "stop"}, {},
       "start=0\ninstance=0\nguard=1\nstop=0\n"},
      {"second start is a no-op", {"1", "start", "start", "instance", "dump"}, {},
       "start=0\nstart=0\ninstance=1\nextension=1\n"},
      {"stop before start does nothing", {"1", "stop", "instance", "guard", "start", "dump"}, {},
       "stop=0\ninstance=0\nguard=0\nstart=0\nextension=1\n"},
      {"creation fails", {"1", "start", "instance", "start"}, {"KXBAS_FAIL=create"},
       "start=-1\ninstance=0\nstart=-1\n"},
      {"control 0 fails", {"1", "start", "instance", "start"}, {"KXBAS_FAIL=control0"},
       "start=-1\ninstance=0\nstart=-1\n"},
      {"finish fails", {"1", "start", "error", "instance", "start", "stop"},
       {"KXBAS_FAIL=finish"}, "start=-1\n" + efunc + "instance=0\nstart=-1\nstop=0\n"},
      {"add fails", {"1", "start", "error", "instance", "start"}, {"KXBAS_FAIL=add"},
       "start=-1\n" + efunc + "instance=0\nstart=-1\n"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = probe(c.args, c.env);
    // The probe exits with 2 at a step it does not know, so 0 also shows that each step was
    // carried out.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.expected);
  }
}

// The start comes first because it loads both message texts and installs the handler. The handler
// ends the process with code 1, so the probe's "oom survived" line must not appear.
TEST(PlHostStart, OutOfMemoryEndsWithTheFatalMessage) {
  const ProbeRun r = probe({"1", "start", "oom"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "start=0\nFatal error:\n\tOut of memory\n");
}

TEST(PlHostStart, KeyWithoutTextGivesMinusOne) {
  // A message file holding only some of the keys.
  kxt::TempDir home;
  const std::string dir = home.path() + "/msg/en";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  // Run-time keys are built from the number: 6 gives gro_rterr6 and the four letters of "Over".
  // For 7 the lookup hands the key itself back, which counts as no text and gives -1.
  std::ofstream(dir + "/grobj.txt") << "CERR_YLENVARREQ \"Length\"\ngro_rterr6 \"Over\"\n";
  const ProbeRun r = probe({"1", "ctext:1", "ctext:2", "rtext:6", "rtext:7"},
                           {"KXHOME=" + home.path()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ctext=6:Length\nctext=-1:\nrtext=4:Over\nrtext=-1:\n");
}

// Points the message lookup at the installed files before the first test of the suite asks for a
// text.
class PlHostText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    setenv("KXPATH", "", 1);
  }
};

TEST_F(PlHostText, KeyTableHoldsItsRowsInOrder) {
  EXPECT_EQ(plo_error_keys[0].number, 1);
  EXPECT_STREQ(plo_error_keys[0].key, "CERR_YLENVARREQ");
  EXPECT_EQ(plo_error_keys[164].number, 200);
  EXPECT_STREQ(plo_error_keys[PLO_ERROR_KEY_COUNT - 1].key, "RSTR_DEFAULTFUNCTION");
  for (int i = 1; i < PLO_ERROR_KEY_COUNT; ++i) {
    // Strictly rising numbers also rule out duplicates; the lookup stops at the first match, so a
    // second row with the same number would never be reached.
    EXPECT_LT(plo_error_keys[i - 1].number, plo_error_keys[i].number) << i;
  }
  // Every key of the table has a text of its own.
  for (const PloErrorKey& row : plo_error_keys) {
    EXPECT_STRNE(gro_msg(row.key), row.key) << row.number;
  }
}

TEST_F(PlHostText, CompileAndRunTimeTexts) {
  // A null text means the buffer must stay untouched. A non-null text is compared only when the
  // result is not negative.
  struct Case {
    bool compile;
    int32_t number;
    int32_t size;
    int32_t result;
    const char* text;
  };
  const std::string prop = gro_msg("CERR_PROBADPROPFOROBJ");
  const std::string deffn = gro_msg("RSTR_DEFAULTFUNCTION");
  // The number is cut to 16 bits, so 57 + 65536 finds row 57. Size 5 leaves room for "Prop" and
  // its terminator, result 4; size 1 holds just the terminator and still succeeds with 0, while
  // size 0 or less is refused with -1.
  const Case cases[] = {
      {true, 57, 256, static_cast<int32_t>(prop.size()), prop.c_str()},
      {true, 224, 256, static_cast<int32_t>(deffn.size()), deffn.c_str()},
      {true, 57 + 65536, 256, static_cast<int32_t>(prop.size()), prop.c_str()},  // 16-bit number
      {true, 38, 256, -1, ""},
      {true, 225, 256, -1, ""},
      {true, 57, 1, 0, ""},
      {true, 57, 5, 4, "Prop"},
      {true, 57, 0, -1, nullptr},
      {true, 57, -3, -1, nullptr},
      {false, 13, 256, 13, "Type mismatch"},
      {false, 13, 1, 0, ""},
      {false, 13, 0, -1, nullptr},
      {false, 30000, 256, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.compile << " " << c.number << " " << c.size);
    char buf[256];
    memset(buf, 'x', sizeof buf);
    const int32_t rc = c.compile ? plo_compile_error_text(0, c.number, buf, c.size)
                                 : plo_runtime_error_text(0, c.number, buf, c.size);
    EXPECT_EQ(rc, c.result);
    if (c.text && rc >= 0) {
      EXPECT_STREQ(buf, c.text);
    }
    if (!c.text) {
      EXPECT_EQ(buf[0], 'x');  // nothing written
    }
  }
}

TEST_F(PlHostText, CallbacksRecordTheLastErrors) {
  plo_on_compile_error(0, "bad thing", 57, 70000, 12, 0, 0, 0);
  const TextRecord& rec = plo_compile_error();
  EXPECT_EQ(rec.number1, 57);
  // The line is narrowed to 16 bits: 70000 - 65536 = 4464. In the same way 65537 becomes 1 in the
  // run-time record below.
  EXPECT_EQ(rec.number2, static_cast<int16_t>(70000));
  EXPECT_EQ(rec.number3, 12u);
  EXPECT_STREQ(rec.text.c_str(), "bad thing");
  plo_on_runtime_error(0, 0, 11, 65537, 0, 0, 0, 0);
  EXPECT_EQ(plo_runtime_error().pending, 1);
  EXPECT_EQ(plo_runtime_error().number, 11);
  EXPECT_EQ(plo_runtime_error().line, 1);
}

// The output hook is a plain function pointer without a context argument, so the messages are
// collected in a global.
std::vector<std::string> g_shown;
void record_message(const char* text, const char* title) {
  g_shown.push_back(std::string(title) + "|" + text);
}

int32_t tag_ab(const char* name, void* info) {
  memset(info, 0, PL_TAG_INFO_SIZE);
  if (strcmp(name, "AB") == 0) static_cast<unsigned char*>(info)[0] = 1;
  return 0;
}

TEST_F(PlHostText, MessageOutputAndTagLookupAreReplaceable) {
  const PlMessageOutput old = pl_set_message_output(record_message);
  pl_show_message("text", "title");
  pl_set_message_output(old);
  EXPECT_EQ(g_shown, std::vector<std::string>{"title|text"});

  unsigned char info[PL_TAG_INFO_SIZE];
  // Filled with ones so that the zeros checked next can only come from the default lookup.
  memset(info, 0xFF, sizeof info);
  EXPECT_EQ(pl_lookup_tag("AB", info), 0);
  for (unsigned char b : info) EXPECT_EQ(b, 0);
  pl_set_tag_lookup(tag_ab);
  EXPECT_EQ(pl_lookup_tag("AB", info), 0);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(pl_lookup_tag("CD", info), 0);
  EXPECT_EQ(info[0], 0);
  // Null brings the default lookup back, so "AB" is no longer a tag and later tests see the usual
  // state.
  pl_set_tag_lookup(nullptr);
  memset(info, 0xFF, sizeof info);
  pl_lookup_tag("AB", info);
  EXPECT_EQ(info[0], 0);
}

}  // namespace

namespace {

TEST(PlHostRegistration, WithoutAnEngineBothStepsFailNamingThemselves) {
  // Set again here because this test does not use the fixture and may be run alone.
  setenv("KXHOME", KX_HOME_DIR, 1);
  setenv("KXPATH", "", 1);
  // With a main instance in this process the steps could succeed, so the test stops here if there
  // is one.
  ASSERT_EQ(plo_engine_instance(), 0u);
  const struct {
    int32_t (*step)();
    const char* name;
  } steps[] = {{pl_setup_extensions, "pl_setup_extensions"},
               {pl_cleanup_extensions, "pl_cleanup_extensions"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.step(), -1);
    EXPECT_EQ(gr_error_object()->is_set(), 1);
    EXPECT_EQ(gr_error_object()->code(), -1);
    // The second pass must show the cleanup step's name, so its error has to replace the one the
    // setup step left.
    EXPECT_EQ(std::string(gr_error_object()->text()),
              std::string("Function ") + s.name + " failed with result -1");
  }
}

}  // namespace
