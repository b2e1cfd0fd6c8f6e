// basrun with the system's extension: generated prologues with user text
// compile (Option Explicit on and off), repeat byte for byte, and a failing
// text prints "line:column: number text" with exit code 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/kxtest.h"

namespace {

// A prologue as the script host generates it for a script with one tag, one
// array tag and one drawing object, followed by user text.
const char kPrologue[] =
    "Option Explicit\n"
    "Private drawing as DrawingObject\n"
    "Private this as GraphicObject\n"
    "Private window as WindowObject\n"
    "Public Level as RTDBObject\n"
    "Public Pumps as RTDBObjectArray\n"
    "Private Valve as GraphicObject\n"
    "Sub Plant_Pump1_PRIVATESPECIALSTARTUPxxxxxxxxxx\n"
    "   Set drawing = QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX\n"
    "   Set this = drawing.c(\"Group1\").c(\"Pump1\")\n"
    "   Set window = QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX\n"
    "   Set Level = QuenzaInitializeRTDBObjectVariableXXXXXXXXX\n"
    "   Set Pumps = QuenzaInitializeRTDBObjectArrayVariableXXXXXXXXX\n"
    "   Set Valve = drawing.c(\"Group1\").c(\"Valve\")\n"
    "End Sub\n";
constexpr int kPrologueLines = 15;

const char kUser[] =
    "Option Explicit\n"
    "Dim clicks As Long\n"
    "Sub Plant_Pump1_OnClick()\n"
    "  clicks = clicks + 1\n"
    "  If Level > 80 Then\n"
    "    this.fillcolor = RED\n"
    "    Valve.text = \"closing \" & CStr(Level)\n"
    "  Else\n"
    "    this.fillcolor = GREEN\n"
    "  End If\n"
    "  Pumps(2).force 1\n"
    "  Pumps.item(3) = 0\n"
    "  window.title = this.name & \": \" & Level.value\n"
    "  this.rotate 10, 0, 0\n"
    "  If this.hasanimation(1) Then this.reset\n"
    "End Sub\n"
    "Sub Plant_Pump1_OnTimer()\n"
    "  Dim i As Integer\n"
    "  LockRTDB\n"
    "  For i = 1 To 5\n"
    "    Level = Level - i\n"
    "  Next\n"
    "  UnlockRTDB\n"
    "  kx_wait_time 100\n"
    "  RTDBObjectValue(\"Tank9\") = RTDBObjectValue(\"Tank8\").type + Level\n"
    "End Sub\n";

struct Outcome {
  int code;
  std::string output;
};

Outcome basrun(const std::vector<std::string>& args) {
  // Through the shell so that the error lines on standard error are read too.
  std::string cmd = std::string("exec '") + KX_HELPER_BASRUN + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  kxt::Child child({"/bin/sh", "-c", cmd});
  const kxt::ExitStatus st = child.wait();
  return Outcome{st.exited ? st.code : -1, child.output()};
}

TEST(Basrun, PrologueEventRoutinesAndLibrariesCompileTheSameEachTime) {
  kxt::TempDir dir;
  const std::string src = dir.file("pump.bas");
  kxt::write_file(src, std::string(kPrologue) + kUser);
  Outcome r = basrun({"-c", dir.file("a.bc"), src});
  ASSERT_EQ(r.code, 0) << r.output;
  r = basrun({"-c", dir.file("b.bc"), src});
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string a = kxt::read_file(dir.file("a.bc"));
  EXPECT_EQ(a.compare(0, 4, "KXBC"), 0);
  EXPECT_EQ(a, kxt::read_file(dir.file("b.bc")));
  // A library script gets only "Option Explicit" in front; without the
  // prologue, Option Explicit is off and undeclared names are locals.
  kxt::write_file(src, "Option Explicit\nPublic Function Scale(v As Double) As Double\n"
                       "  Scale = v * 2.5\nEnd Function\n");
  EXPECT_EQ(basrun({"-c", dir.file("c.bc"), src}).code, 0);
  kxt::write_file(src, "Sub Test\n  n = KX_BOX + 1: t$ = Str$(n)\nEnd Sub\n");
  r = basrun({"-c", dir.file("d.bc"), src});
  EXPECT_EQ(r.code, 0) << r.output;
}

// The sample scripts, each after the prologue; the one that relies on
// undeclared names goes without Option Explicit (no prologue in front).
TEST(Basrun, SampleScriptsCompile) {
  kxt::TempDir dir;
  const std::string samples = std::string(KX_SOURCE_DIR) + "/scripthost/basrun/tests/samples/";
  for (const char* name : {"tank_level.bas", "pump_buttons.bas", "counters.bas"}) {
    std::string text = kxt::read_file(samples + name);
    if (std::string(name) != "counters.bas") text = kPrologue + text;
    else text = "Private Valve as GraphicObject\n" + text;
    const std::string src = dir.file(name);
    kxt::write_file(src, text);
    const Outcome r = basrun({"-c", dir.file("out.bc"), src});
    EXPECT_EQ(r.code, 0) << name << ": " << r.output;
  }
}

TEST(Basrun, ErrorsPrintLineColumnNumberText) {
  kxt::TempDir dir;
  const std::string src = dir.file("bad.bas");
  kxt::write_file(src, std::string(kPrologue) + "Sub X\n  Level.nosuch 1\nEnd Sub\n");
  Outcome r = basrun({"-c", dir.file("x.bc"), src});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find(std::to_string(kPrologueLines + 2) + ":9: 56 unknown method 'nosuch'"),
            std::string::npos) << r.output;
  EXPECT_NE(access(dir.file("x.bc").c_str(), F_OK), 0);
  kxt::write_file(src, std::string(kPrologue) + "Sub X\n  undeclared = 1\nEnd Sub\n");
  r = basrun({"-c", dir.file("x.bc"), src});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find(std::to_string(kPrologueLines + 2) + ":3: 128 "), std::string::npos)
      << r.output;
  EXPECT_EQ(basrun({"-c", dir.file("x.bc"), dir.file("missing.bas")}).code, 1);
}

// A block compiled in one process runs in another: the prologue's Set lines
// under the extension's do-nothing callback, a Function called from a Sub
// with typed arguments, the same output with a budget of 10 instructions per
// slice, and a run-time error as "line: number" with exit code 1.
TEST(Basrun, CompiledBlocksRunInAnotherProcess) {
  kxt::TempDir dir;
  const std::string src = dir.file("run.bas");
  kxt::write_file(src, std::string(kPrologue) +
                           "Function Sum(n As Long) As Long\n  Dim i As Long\n  For i = 1 To n\n"
                           "    Sum = Sum + i\n  Next\nEnd Function\n"
                           "Sub Show(n As Integer, t As String)\n  Print t; Sum(n), n / 4\n"
                           "  If n > 100 Then Error 17\nEnd Sub\n");
  const std::string bc = dir.file("run.bc");
  ASSERT_EQ(basrun({"-c", bc, src}).code, 0);
  Outcome r = basrun({"-r", bc, "-e", "Plant_Pump1_PRIVATESPECIALSTARTUPxxxxxxxxxx"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  r = basrun({"-r", bc, "-e", "show", "-v", "10", "total"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "total 55 2.5\nslices: 1\n");
  r = basrun({"-r", bc, "-e", "Show", "-s", "10", "-v", "100", "t"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, 18), "t 5050 25\nslices: ");
  EXPECT_GT(atoi(r.output.c_str() + 18), 50) << r.output;
  r = basrun({"-r", bc, "-e", "Show", "1000", "t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "t 500500 250\n" + std::to_string(kPrologueLines + 9) + ": 17\n");
  EXPECT_EQ(basrun({"-r", bc, "-e", "Show", "1"}).code, 1);
  EXPECT_EQ(basrun({"-r", bc, "-e", "Nope"}).code, 1);
  EXPECT_EQ(basrun({"-r", dir.file("missing.bc"), "-e", "Show"}).code, 1);
  EXPECT_EQ(basrun({"-r", bc}).code, 2);
  // A damaged block does not load.
  std::string bytes = kxt::read_file(bc);
  bytes[bytes.size() / 2] ^= 1;
  kxt::write_file(dir.file("bad.bc"), bytes);
  r = basrun({"-r", dir.file("bad.bc"), "-e", "Show", "1", "t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("does not load"), std::string::npos) << r.output;
}

}  // namespace
