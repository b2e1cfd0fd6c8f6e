// Modules and runs: programs print what they should, run-time errors reach
// the host once with their line, slices, stops and shared module variables,
// entry checks, enumerations, extension calls, and blocks damaged byte by
// byte that are refused or run safely.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "scripthost/engine/basic.h"
#include "scripthost/engine/codeblock.h"

namespace {

// Compiles short scripts, loads the resulting block as a module and runs its routines slice by
// slice. The print sink and the callbacks all write into the one global g, whatever instance or
// run they come from, so it has to be reset before each program whose output is compared. The Run
// fixture keeps instance, block and module alive in that order and frees them in reverse. The
// expected line numbers and call ids depend on the exact script texts and on define.
struct Seen {
  std::string out;
  int errors = 0;
  int32_t number = 0, line = 0;
  std::vector<std::string> calls;  // "id:argcount:firstarg"
};
Seen g;

// A line comes with its length and without a line end, so an empty Print still adds one newline to
// out.
void on_print(void*, const char* line, size_t len) {
  g.out.append(line, len);
  g.out += '\n';
}
// Counts every report but keeps only the last number and line, so errors must be 1 for them to
// mean the first failure.
void on_runtime_error(BasHandle, BasHandle, int32_t number, int32_t line, intptr_t, intptr_t,
                      intptr_t, intptr_t) {
  ++g.errors;
  g.number = number;
  g.line = line;
}
// All scripts here are meant to compile, so any report fails the test and shows the compiler's
// text.
void on_compile_error(BasHandle, const char* text, int32_t number, int32_t line, int32_t, intptr_t,
                      intptr_t, intptr_t) {
  ADD_FAILURE() << "compile error " << number << " line " << line << ": " << text;
}

// The extension's callback: records the call, gives the object host word 7
// to object results, 42 to the tank's value, and fails member 99.
int32_t ext_callback(intptr_t, int32_t id, BasArgs* args, BasValue* result) {
  const int32_t n = bas_args_count(args);
  std::string first;
  // Calls without arguments, such as InitDrawing, have no first argument to fetch; they are
  // recorded as "63:0:".
  if (n) {
    // For a member call argument 0 is the object itself and the script's own arguments follow, so
    // drawing.c("Pump") is recorded as "60:2:obj7".
    BasValue* a = bas_args_at(args, 0);
    if (bas_value_type(a) == BAS_T_OBJECT) first = "obj" + std::to_string(bas_value_object(a));
    else if (const char* s = bas_value_text(a, nullptr)) first = s;
    else first = std::to_string(bas_value_long(a));
  }
  g.calls.push_back(std::to_string(id) + ":" + std::to_string(n) + ":" + first);
  // The result arrives with the type from the definition, so the callback can tell from it that an
  // object is wanted.
  if (bas_value_type(result) == BAS_T_OBJECT) bas_value_set_object(result, 7);
  if (id == 46) bas_value_set_long(result, 42);
  // An answer other than 0 becomes the number of the run-time error the script fails with.
  if (id == 99) return 1234;
  return 0;
}

// The ids are the contract with ext_callback, which singles out 46 and 99, and with the call lists
// the tests expect. A property gives its put id before its get id: left is set through 8 and read
// through 9.
void define(BasHandle d) {
  const int32_t s1[] = {BAS_T_STRING};
  const int32_t l3[] = {BAS_T_LONG, BAS_T_LONG, BAS_T_LONG};
  const int32_t v1[] = {BAS_T_VARIANT};
  bas_def_constant(d, "RED", BAS_T_INTEGER, nullptr, 12);
  bas_def_class(d, "GraphicObject", 2, 0);
  bas_def_property(d, 0, "name", BAS_NO_ID, 3, BAS_T_STRING, nullptr);
  bas_def_method_result(d, 0, "c", 7, BAS_T_OBJECT, "GraphicObject", 1, 1, 1, s1);
  bas_def_property(d, 0, "left", 8, 9, BAS_T_LONG, nullptr);
  bas_def_method(d, 0, "rotate", 24, 3, 3, 3, l3);
  bas_def_method(d, 0, "fail", 99, 0, 0, 0, nullptr);
  bas_def_class(d, "RTDBObject", 44, 0);
  // Being the default member, value is what a bare Tank1 means: reading it calls 46, assigning to
  // it calls 45.
  bas_def_property(d, BAS_FLAG_DEFAULT, "value", 45, 46, BAS_T_VARIANT, nullptr);
  bas_def_method(d, 0, "force", 50, 1, 1, 1, v1);
  bas_def_class(d, "DrawingObject", 58, 0);
  // Has the same name as the method of GraphicObject but another id, so the recorded calls show
  // which class was used.
  bas_def_method_result(d, 0, "c", 60, BAS_T_OBJECT, "GraphicObject", 1, 1, 1, s1);
  bas_def_function(d, 0, "InitDrawing", 63, BAS_T_OBJECT, "DrawingObject", 0, 0, 0, nullptr);
  bas_def_function(d, 0, "InitTag", 52, BAS_T_OBJECT, "RTDBObject", 0, 0, 0, nullptr);
  bas_def_procedure(d, 0, "Note", 78, 1, 1, 1, v1);
}

// Gives each test a main instance with the test extension and room for one loaded module.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Seen();
    inst_ = make_instance(BAS_KIND_MAIN, true);
    ASSERT_NE(inst_, 0u);
  }
  void TearDown() override {
    // The module goes before its block and the instance last.
    if (module_) bas_module_free(module_);
    if (block_) bas_block_free(block_);
    bas_instance_destroy(inst_);
  }
  // Static, so tests can make further instances, which they destroy themselves. All of them report
  // into the same g.
  static BasHandle make_instance(int32_t kind, bool with_ext) {
    int32_t err = 0;
    const BasHandle i = bas_instance_create(kind, 0, &err, 0, 10000);
    bas_control(i, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&on_compile_error), nullptr);
    bas_control(i, BAS_CTL_RUNTIME_ERROR_CB, reinterpret_cast<intptr_t>(&on_runtime_error), nullptr);
    bas_set_print_sink(i, &on_print, nullptr);
    if (with_ext) {
      BasHandle d = bas_desc_new();
      define(d);
      void* b = nullptr;
      uint32_t n = 0;
      EXPECT_TRUE(bas_desc_finish(d, &b, &n));
      EXPECT_EQ(bas_extension_add(i, "Test extension", b, &ext_callback), BAS_EXT_OK);
      // The block is freed while the extension stays in use, so the instance has to work without
      // the caller's block.
      bas_block_free(b);
    }
    return i;
  }
  // Compiles and loads into module_ (block_ keeps the code block).
  bool load(const std::string& text) {
    // Releases the program of an earlier call first, so a table test can load one row after
    // another.
    if (module_) bas_module_free(module_);
    if (block_) bas_block_free(block_);
    module_ = 0;
    // The request carries the source as an integer-sized pointer, and its result is the address of
    // the code block in the same form. text must stay alive until bas_request returns.
    BasRequest r{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, inst_, reinterpret_cast<intptr_t>(text.c_str()), 0};
    if (bas_request(&r) != BAS_ST_OK) return false;
    block_ = reinterpret_cast<void*>(r.result);
    int32_t err = -1;
    char why[256];
    module_ = bas_module_load(inst_, block_, &err, why, sizeof why);
    EXPECT_EQ(err, BAS_LOAD_OK) << why;
    return module_ != 0;
  }
  std::string block_bytes() const {
    // The block holds binary data with zero bytes, so its length is asked from bas_control, with
    // the block's address standing in as the handle.
    return std::string(static_cast<const char*>(block_),
                       static_cast<size_t>(bas_control(reinterpret_cast<BasHandle>(block_), 0, 0, nullptr)));
  }
  static BasEntry entry(const char* name) {
    // Zeroed first, so an entry made here asks for no arguments and no result unless the test sets
    // them.
    BasEntry e{};
    snprintf(e.name, sizeof e.name, "%s", name);
    return e;
  }
  // Runs a Sub without arguments to its end; answers the final state.
  int32_t run_to_end(const char* name, int* slices = nullptr) {
    const BasEntry e = entry(name);
    int32_t err = -1;
    const BasHandle r = bas_run_create(module_, &e, 4, &err);
    EXPECT_NE(r, 0u) << name << " error " << err;
    if (!r) return -1;
    int32_t st;
    int n = 0;
    while ((st = bas_run_slice(r)) == BAS_RUN_READY && n < 10000000) ++n;
    // n counts the slices that ended in BAS_RUN_READY, and the final one is added: a routine done
    // in its first slice gives 1.
    if (slices) *slices = n + 1;
    // A run that is over is no longer active, whether it ended or failed.
    EXPECT_EQ(bas_control(r, BAS_RCTL_ACTIVE, 0, nullptr), 0);
    bas_run_free(r);
    return st;
  }
  BasHandle inst_ = 0;
  BasHandle module_ = 0;
  void* block_ = nullptr;
};

// body is placed inside Sub Main, and out is everything it prints, newlines included.
struct Program {
  const char* body;
  const char* out;
};

// Some rows hold rules that are easy to break. Halves round to the even number, so CInt(2.5) is 2
// and CInt(3.5) is 4. Int goes down and Fix goes towards zero: -2.5 gives -3 and -2. Leaving a For
// loop at 4 keeps the counter at 4.
TEST_F(Run, ProgramsPrintWhatTheyShould) {
  const Program cases[] = {
      {"Print 1 + 2 * 3, 7 \\ 2; 7 Mod 3, 2 ^ 10, 7 / 2\n", "7 3 1 1024 3.5\n"},
      {"Print \"a\" & 1 & True, \"x\" + \"y\", Len(\"abc\"), -(3)\n", "a1-1 xy 3 -3\n"},
      {"Dim b As Boolean\nb = 5\nPrint b, Not b, True And False, 6 Or 1, 5 Xor 1\n",
       "True False 0 7 4\n"},
      {"Dim i As Integer, s As String\nFor i = 1 To 10 Step 3\ns = s & i & \",\"\nNext i\nPrint s\n",
       "1,4,7,10,\n"},
      {"Dim i\nFor i = 3 To 1 Step -1: Print i: Next\n", "3\n2\n1\n"},
      {"Dim n As Long\nDo While n < 5\nn = n + 2\nLoop\nPrint n\nDo\nn = n - 1\nLoop Until n < 3\nPrint n\n",
       "6\n2\n"},
      {"Dim n\nWhile n < 3\nn = n + 1\nWend\nPrint n\nDo\nn = n + 1\nIf n > 6 Then Exit Do\nLoop\nPrint n\n",
       "3\n7\n"},
      {"Dim k\nFor k = 1 To 100\nIf k = 4 Then Exit For\nNext\nPrint k\n", "4\n"},
      {"Dim x\nFor x = 1 To 12 Step 4\nSelect Case x\nCase 1, 2\nPrint \"low\"\nCase 3 To 6\nPrint \"mid\"\n"
       "Case Is >= 9\nPrint \"high\"\nCase Else\nPrint \"else\"\nEnd Select\nNext\n",
       "low\nmid\nhigh\n"},
      {"Dim s$\ns = \"Hello\"\nIf s = \"Hello\" Then\nPrint \"eq\"\nElseIf s > \"A\" Then\nPrint \"gt\"\nElse\n"
       "Print \"no\"\nEnd If\nIf s < \"Help\" Then Print \"lt\" Else Print \"ge\"\n",
       "eq\nlt\n"},
      {"Print Left(\"abcdef\", 2), Right$(\"abcdef\", 3), Mid(\"abcdef\", 2, 3), Mid(\"abc\", 2)\n",
       "ab def bcd bc\n"},
      {"Print InStr(\"hello\", \"l\"), InStr(3, \"hello\", \"l\"), InStr(\"a\", \"z\"), InStr(\"ab\", \"\")\n",
       "3 3 0 1\n"},
      {"Print UCase(\"aB\"), LCase$(\"aB\"), \"[\" & Trim(\"  x \") & \"]\", \"[\" & LTrim(\" x \") & \"]\", "
       "\"[\" & RTrim(\" x \") & \"]\", \"[\" & Space(2) & \"]\"\n",
       "AB ab [x] [x ] [ x] [  ]\n"},
      {"Print \"[\" & Str(5) & \"]\", Str(-2), Val(\" 12.5abc\"), Val(\"&H1F\"), Chr(65), Asc(\"a\"), Hex(255), "
       "Hex(-1)\n",
       "[ 5] -2 12.5 31 A 97 FF FFFF\n"},
      {"Print CInt(2.5), CInt(3.5), CLng(-2.5), CInt(\"12\"), CDbl(\"1.25\"), CStr(4) & \"x\", CBool(0), "
       "CBool(\"True\")\n",
       "2 4 -2 12 1.25 4x False True\n"},
      {"Print Abs(-3), Abs(-2.5), Int(-2.5), Fix(-2.5), Sgn(-4), Sgn(0), Sqr(16)\n", "3 2.5 -3 -2 -1 0 4\n"},
      {"Dim a(3) As Integer, m(2, 2) As String, i\nFor i = 0 To 3: a(i) = i * i: Next\n"
       "m(1, 2) = \"q\"\nPrint a(3), a(0), m(1, 2) & \"!\", m(0, 0) & \"!\"\n",
       "9 0 q! !\n"},
      {"Print Fact(10), Fib(15)\n", "3628800 610\n"},
      {"Dim l As Long, d As Double, v\nl = 2147483647\nd = CDbl(l) + 1\nv = 32767&\nv = v + 1\nPrint d, v, 1E+20, 0.1\n",
       "2147483648 32768 1E+20 0.1\n"},
      {"counter = counter + 1\nPrint counter, RED, Twice(\"21\")\n", "1 12 42\n"},
      {"Dim s\ns = \"x\"\ns = s & s & s\nPrint s, Len(s & 12)\n", "xxx 5\n"},
      {"Print \"abcdefghijklmnopq\" & \"rstuvwxyz0123456789\"\n", "abcdefghijklmnopqrstuvwxyz0123456789\n"},
      {"Print\nPrint \"\"\n", "\n\n"},
  };
  // Stands before every program. counter is a module variable, so it starts at 0 with each load
  // and the row that raises it once prints 1; Twice("21") needs the text turned into an Integer to
  // give 42.
  const std::string lib =
      "Dim counter As Long\n"
      "Function Fact(ByVal n As Long) As Long\nIf n <= 1 Then Fact = 1 Else Fact = n * Fact(n - 1)\nEnd Function\n"
      "Function Fib(n As Integer) As Long\nIf n < 2 Then\nFib = n\nElse\nFib = Fib(n - 1) + Fib(n - 2)\nEnd If\nEnd Function\n"
      "Function Twice(x As Integer)\nTwice = x * 2\nEnd Function\n";
  for (const Program& p : cases) {
    g = Seen();
    // Loaded afresh for each row, so no module variable carries over from the one before.
    ASSERT_TRUE(load(lib + "Sub Main\n" + p.body + "End Sub\n")) << p.body;
    EXPECT_EQ(run_to_end("Main"), BAS_RUN_ENDED) << p.body << " error " << g.number;
    EXPECT_EQ(g.out, p.out) << p.body;
    EXPECT_EQ(g.errors, 0) << p.body << " error " << g.number << " line " << g.line;
  }
}

struct Failing {
  const char* body;  // lines of Sub Main, which starts on line 1
  int32_t number;
  int32_t line;
};

TEST_F(Run, EachRuntimeErrorOnceWithItsLine) {
  const Failing cases[] = {
      {"Dim s\ns = Left(\"abc\", -1)\n", 5, 3},
      {"Dim i As Integer\ni = 32767\ni = i + 1\n", 6, 4},
      {"Dim l As Long\nl = 2147483647\nl = l * 2\n", 6, 4},
      {"Dim i As Integer\ni = 40000\n", 6, 3},
      {"Print CInt(32767.5)\n", 6, 2},
      {"Dim a(2)\na(3) = 1\n", 9, 3},
      {"Dim a(2, 2)\nPrint a(1, -1)\n", 9, 3},
      {"Dim x\nx = 1 \\ 0\n", 11, 3},
      {"Dim x\nx = 5 Mod 0\n", 11, 3},
      {"Dim x\nx = 1 / 0\n", 11, 3},
      {"Dim x\nx = \"abc\" * 2\n", 13, 3},
      {"Dim g As GraphicObject\nPrint g.name\n", 91, 3},
      {"Error 321\n", 321, 2},
      {"Print Chr(300)\n", 5, 2},
      {"Print Sqr(-1)\n", 5, 2},
      {"Dim g As GraphicObject\nSet g = InitDrawing.c(\"x\")\ng.fail\n", 1234, 4},
      {"Dim v\nSet v = InitTag\nv.nosuch\n", 438, 4},
      {"Print Deep(1)\n", 28, 5},  // inside Deep
  };
  const std::string lib = "Function Deep(n As Long) As Long\n  Deep = Deep(n + 1)\nEnd Function\n";
  for (const Failing& f : cases) {
    g = Seen();
    ASSERT_TRUE(load("Sub Main\n" + std::string(f.body) + "End Sub\n" + lib)) << f.body;
    EXPECT_EQ(run_to_end("Main"), BAS_RUN_FAILED) << f.body;
    // One failure may reach the host only once, although the error passes through many open calls
    // in the Deep row.
    EXPECT_EQ(g.errors, 1) << f.body;
    EXPECT_EQ(g.number, f.number) << f.body;
    EXPECT_EQ(g.line, f.line)        << f.body;
  }
}

// Runs one module through several routines in a row; the sums build on each other, so the order of
// the steps matters.
TEST_F(Run, SlicesStopsAndSharedModuleVariables) {
  const std::string text =
      "Dim total As Long\n"
      "Sub Count\n  Dim i As Long\n  For i = 1 To 500\n    total = total + 1\n  Next\n  Print total\nEnd Sub\n"
      "Sub Spin\n  Do\n    total = total + 1\n  Loop\nEnd Sub\n";
  ASSERT_TRUE(load(text));
  int slices = 0;
  EXPECT_EQ(run_to_end("Count", &slices), BAS_RUN_ENDED);
  // The instance was made with a budget of 10000, which covers all 500 turns in one slice.
  EXPECT_EQ(slices, 1);
  const std::string once = g.out;
  EXPECT_EQ(once, "500\n");
  // Budget 100: many slices, the same output; the module keeps its total.
  ASSERT_EQ(bas_control(inst_, BAS_CTL_BUDGET, 100, nullptr), 1);
  g = Seen();
  EXPECT_EQ(run_to_end("Count", &slices), BAS_RUN_ENDED);
  // Over 20 slices for 500 turns means fewer than 25 turns a slice, so the new budget reaches a
  // module that was already loaded.
  EXPECT_GT(slices, 20);
  // The first run left total at 500 and this one adds another 500.
  EXPECT_EQ(g.out, "1000\n");
  // Two runs interleaved share the module's variables.
  g = Seen();
  // Written in lower case on purpose, as routines are found without regard to case.
  const BasEntry e = entry("count");
  int32_t err;
  const BasHandle a = bas_run_create(module_, &e, 4, &err);
  const BasHandle b = bas_run_create(module_, &e, 4, &err);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  int32_t sa = BAS_RUN_READY, sb = BAS_RUN_READY;
  // Gives the runs a slice in turn and stops slicing each one once it is over.
  while (sa == BAS_RUN_READY || sb == BAS_RUN_READY) {
    if (sa == BAS_RUN_READY) sa = bas_run_slice(a);
    if (sb == BAS_RUN_READY) sb = bas_run_slice(b);
  }
  EXPECT_EQ(sa, BAS_RUN_ENDED);
  EXPECT_EQ(sb, BAS_RUN_ENDED);
  // 1000 from before plus 500 from each run, so no increment was lost where one run gave way to
  // the other. Only the last line is fixed: what the first to finish prints depends on how the
  // slices fall.
  EXPECT_EQ(g.out.substr(g.out.size() - 5), "2000\n");
  bas_run_free(a);
  bas_run_free(b);
  // A stop mid-loop: state 4, no callback; no more slices.
  const BasEntry s = entry("Spin");
  const BasHandle spin = bas_run_create(module_, &s, 4, &err);
  ASSERT_NE(spin, 0u);
  // A run that has not had its first slice already counts as active, with the answer 2; after the
  // stop below it is 0.
  EXPECT_EQ(bas_control(spin, BAS_RCTL_ACTIVE, 0, nullptr), 2);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_HOST, 77, nullptr), 1);
  // A stack size of 1000 is refused and 0x2000 (8192) accepted, both before the first slice.
  EXPECT_EQ(bas_control(spin, BAS_RCTL_STACK, 1000, nullptr), 0);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_STACK, 0x2000, nullptr), 1);
  // Spin has no exit, so only the budget, still 100, brings each call back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bas_run_slice(spin), BAS_RUN_READY);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_STOP, 0, nullptr), 1);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_STATE, 0, nullptr), BAS_RUN_STOPPED);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_ACTIVE, 0, nullptr), 0);
  EXPECT_EQ(bas_run_slice(spin), BAS_RUN_STOPPED);
  // With 1 the question is for the module of an error, and a stopped run has none; with 0 it is
  // for the run's module.
  EXPECT_EQ(bas_control(spin, BAS_RCTL_MODULE, 1, nullptr), 0);
  EXPECT_EQ(bas_control(spin, BAS_RCTL_MODULE, 0, nullptr), static_cast<intptr_t>(module_));
  EXPECT_EQ(g.errors, 0);
  // The module handle may go first; the run keeps what it uses.
  bas_module_free(module_);
  // Cleared so that TearDown does not free the module a second time.
  module_ = 0;
  EXPECT_EQ(bas_run_free(spin), 0);
}

// A failed run keeps its error number and module for later questions, and a further slice repeats
// the state without calling the host again.
TEST_F(Run, FailedRunTellsItsModuleAndError) {
  ASSERT_TRUE(load("Sub Main\n  Error 7\nEnd Sub\n"));
  const BasEntry e = entry("Main");
  int32_t err;
  const BasHandle r = bas_run_create(module_, &e, 4, &err);
  // No loop is needed: the error comes in the first slice.
  EXPECT_EQ(bas_run_slice(r), BAS_RUN_FAILED);
  EXPECT_EQ(bas_control(r, BAS_RCTL_ERROR, 0, nullptr), 7);
  EXPECT_EQ(bas_control(r, BAS_RCTL_MODULE, 1, nullptr), static_cast<intptr_t>(module_));
  EXPECT_EQ(bas_run_slice(r), BAS_RUN_FAILED);
  EXPECT_EQ(g.errors, 1);
  bas_run_free(r);
  // No entry, and no runs on a scratch instance.
  const BasEntry none = entry("Nope");
  EXPECT_EQ(bas_run_create(module_, &none, 4, &err), 0u);
  EXPECT_EQ(err, BAS_RUN_NO_ENTRY);
  const BasHandle scratch = make_instance(BAS_KIND_SCRATCH, true);
  int32_t lerr;
  // The block compiled for inst_ loads here too, because this instance has the same extension.
  // Loading is allowed on a scratch instance; only the run is refused. The text of the reason is
  // optional, hence the null and 0.
  const BasHandle m2 = bas_module_load(scratch, block_, &lerr, nullptr, 0);
  ASSERT_NE(m2, 0u);
  EXPECT_EQ(bas_run_create(m2, &e, 4, &err), 0u);
  EXPECT_EQ(err, BAS_RUN_SCRATCH);
  bas_module_free(m2);
  bas_instance_destroy(scratch);
}

TEST_F(Run, EntryChecksAgainstAClick) {
  ASSERT_TRUE(load(
      "Sub Click(b As Integer, x As Long, y As Long)\n  Print b + x + y\nEnd Sub\n"
      "Function F(b As Integer, x As Long, y As Long) As Long\nEnd Function\n"
      "Function V(b, x, y)\nEnd Function\n"
      "Sub Two(b As Integer, x As Long)\nEnd Sub\n"
      "Sub Str3(b As String, x As Long, y As Long)\nEnd Sub\n"));
  // The arguments a caller is going to pass, which a routine's declared parameters are compared
  // with.
  const BasArgDesc click[3] = {{BAS_T_INTEGER, {}}, {BAS_T_LONG, {}}, {BAS_T_LONG, {}}};
  // A result of 0 asks for a Sub and a type asks for a Function giving it, so F with 0 and Click
  // with Long both fail on the kind. V declares no types and accepts the Long arguments and
  // result.
  struct Case {
    const char* name;
    uint16_t result;
    int32_t want;
  } cases[] = {
      {"CLICK", 0, BAS_ENTRY_OK}, {"Nope", 0, BAS_ENTRY_NONE}, {"F", 0, BAS_ENTRY_KIND},
      {"Click", BAS_T_LONG, BAS_ENTRY_KIND}, {"Str3", 0, BAS_ENTRY_ARG_TYPE},
      {"Two", 0, BAS_ENTRY_ARG_COUNT}, {"F", BAS_T_STRING, BAS_ENTRY_RESULT_TYPE},
      {"F", BAS_T_LONG, BAS_ENTRY_OK}, {"V", BAS_T_LONG, BAS_ENTRY_OK},
  };
  for (const Case& c : cases) {
    BasEntry e = entry(c.name);
    e.nargs = 3;
    e.args = click;
    e.result.type = c.result;
    EXPECT_EQ(bas_entry_check(block_, &e), c.want) << c.name;
    if (c.want != BAS_ENTRY_NONE) {
      // Even a routine that does not fit is located, so only an unknown name leaves the entry
      // unset.
      EXPECT_GT(e.entry, 0u) << c.name;
    }
  }
  // A damaged symbol table (a variable's type byte) with the CRC fixed up.
  std::string bytes = block_bytes();
  // A length byte of 1 followed by the name. The literal is split because "\x01b" would be read as
  // the single character 0x1B.
  const size_t at_ = bytes.find(std::string("\x01" "b", 2));  // the parameter "b"
  ASSERT_NE(at_, std::string::npos);
  bytes[at_ + 2 + 4] = 99;  // owner(2) scope flags type -> type
  // The checksum covers everything from byte 16 on and is stored in bytes 12 to 15, low byte
  // first. It is made to match again so that the symbol check has to find the damage.
  const uint32_t crc = bc_crc32(0, reinterpret_cast<const uint8_t*>(bytes.data()) + 16, bytes.size() - 16);
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(crc >> (8 * i));
  BasEntry e = entry("Click");
  e.nargs = 3;
  e.args = click;
  EXPECT_EQ(bas_entry_check(bytes.data(), &e), BAS_ENTRY_SYMBOLS);
  // The arguments reach the routine through typed slots.
  BasEntry ok = entry("Click");
  ok.nargs = 3;
  ok.args = click;
  int32_t err;
  const BasHandle r = bas_run_create(module_, &ok, 4, &err);
  ASSERT_NE(r, 0u);
  // The width of each value must fit the declared type, 16 bits for Integer and 32 for Long, as it
  // is copied into the slot as raw bytes.
  const int16_t b = 2;
  const int32_t x = 100000, y = -5;
  memcpy(bas_run_arg(r, 1), &b, sizeof b);
  memcpy(bas_run_arg(r, 2), &x, sizeof x);
  memcpy(bas_run_arg(r, 3), &y, sizeof y);
  // Slots are numbered from 1, so the fourth of three does not exist.
  EXPECT_EQ(bas_run_arg(r, 4), nullptr);
  EXPECT_EQ(bas_run_slice(r), BAS_RUN_ENDED);
  // 2 + 100000 - 5, which comes out right only if each value reached its own parameter.
  EXPECT_EQ(g.out, "99997\n");
  bas_run_free(r);
}

// Reads a 16-bit word, low byte first, from any position in a record, aligned or not.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

TEST_F(Run, EnumerationsMatchTheScript) {
  ASSERT_TRUE(load(
      "Public Tank1 As RTDBObject\nPublic level As Double\nPrivate grid(2, 3) As Integer\nDim box As GraphicObject\n"
      "Sub Start\n  Dim i, s As String\n  For i = 1 To 2: Next\nEnd Sub\n"
      "Private Function Area(w As Long, h As Long) As Double\n  Area = w * h\nEnd Function\n"));
  uint8_t rec[BAS_PROC_RECORD];
  std::vector<std::string> procs;
  BasHandle en = bas_proc_first(module_, rec);
  ASSERT_NE(en, 0u);
  uint32_t scopes[2] = {};
  int k = 0;
  // bas_proc_first has already filled rec with the first routine, so the record is used before the
  // next one is fetched.
  do {
    procs.push_back(std::string(reinterpret_cast<char*>(rec)) + " " +
                    std::to_string(rd16(rec + BAS_PROC_KIND)) + " " +
                    std::to_string(rd16(rec + BAS_PROC_NPARAMS)) + " " +
                    std::to_string(rd16(rec + BAS_PROC_PUBLIC)) + " " +
                    std::to_string(rd16(rec + BAS_PROC_FIRST)) + "-" +
                    std::to_string(rd16(rec + BAS_PROC_LAST)));
    // The scope number is two words wide, low word first. The remainder keeps the index inside
    // scopes even if too many routines are reported, which the comparison below would then show.
    scopes[k++ % 2] = rd16(rec + BAS_PROC_SCOPE) | (rd16(rec + BAS_PROC_SCOPE + 2) << 16);
  } while (bas_proc_next(en, rec));
  EXPECT_EQ(bas_enum_end(en), 0);
  EXPECT_EQ(procs, (std::vector<std::string>{"Start 0 0 1 5-8", "Area 1 2 0 9-11"}));
  // The same from the block itself.
  en = bas_proc_first(reinterpret_cast<BasHandle>(block_), rec);
  ASSERT_NE(en, 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(rec), "Start");
  bas_enum_end(en);
  // Lists one scope as "name:type", with ":p" added for parameters and the class name in place of
  // an object's type number. A scope without variables gives an empty list.
  auto vars = [&](int32_t scope) {
    std::vector<std::string> out;
    uint8_t v[BAS_VAR_RECORD];
    BasHandle ve = bas_var_first(module_, scope, v);
    if (!ve) return out;
    do {
      std::string type = std::to_string(rd16(v + BAS_VAR_TYPE));
      // The low byte alone is the basic type; higher bits can be set beside it, so they are masked
      // off before comparing.
      if ((rd16(v + BAS_VAR_TYPE) & 0xFF) == BAS_T_OBJECT) {
        uint8_t c[BAS_VAR_RECORD];
        EXPECT_EQ(bas_class_name(module_, rd16(v + BAS_VAR_CLASS), c), 1);
        type = reinterpret_cast<char*>(c + BAS_VAR_NAME);
      }
      out.push_back(std::string(reinterpret_cast<char*>(v + BAS_VAR_NAME)) + ":" + type +
                    (rd16(v + BAS_VAR_PARAM) ? ":p" : ""));
    } while (bas_var_next(ve, v));
    bas_enum_end(ve);
    return out;
  };
  EXPECT_EQ(vars(BAS_SCOPE_PUBLIC), (std::vector<std::string>{"Tank1:RTDBObject", "level:5"}));
  // 16386 is 16384 + 2: the low byte is the element type and the rest marks the array. A variable
  // declared with Dim is listed among the private ones.
  EXPECT_EQ(vars(BAS_SCOPE_PRIVATE), (std::vector<std::string>{"grid:16386", "box:GraphicObject"}));
  // The scope numbers come from the procedure records read above; i has no declared type and shows
  // as 12.
  EXPECT_EQ(vars(static_cast<int32_t>(scopes[0])), (std::vector<std::string>{"i:12", "s:8"}));
  EXPECT_EQ(vars(static_cast<int32_t>(scopes[1])), (std::vector<std::string>{"w:3:p", "h:3:p"}));
  EXPECT_EQ(bas_proc_find(module_, "AREA", rec), 1);
  EXPECT_EQ(rd16(rec + BAS_PROC_FIRST), 9);
  EXPECT_EQ(bas_proc_find(module_, "Nope", rec), 0);
  EXPECT_EQ(bas_var_first(module_, 5, rec), 0u);
  EXPECT_EQ(bas_class_name(module_, 999, rec), 0);
}

TEST_F(Run, ExtensionCallsAndThePrologueUnderADoNothingCallback) {
  ASSERT_TRUE(load(
      "Option Explicit\nPrivate drawing As DrawingObject\nPrivate this As GraphicObject\nPublic Tank1 As RTDBObject\n"
      "Sub Startup\n  Set drawing = InitDrawing\n  Set this = drawing.c(\"Pump\")\n  Set Tank1 = InitTag\nEnd Sub\n"
      "Sub Main\n  Dim v\n  this.left = 5\n  this.rotate 1, 2, 3\n  Tank1.force RED\n  Note Tank1 + 1\n"
      "  Set v = this\n  Print v.left, Tank1, this.c(\"b\") Is Nothing\n  Tank1 = 8\nEnd Sub\n"));
  EXPECT_EQ(run_to_end("Startup"), BAS_RUN_ENDED);
  // The second call has the object from the first as its argument 0, which shows that the host
  // word 7 was stored in drawing and handed back.
  EXPECT_EQ(g.calls, (std::vector<std::string>{"63:0:", "60:2:obj7", "52:0:"}));
  g = Seen();
  EXPECT_EQ(run_to_end("Main"), BAS_RUN_ENDED) << g.number;
  // In script order: left is set, rotate gets the object and three numbers, and force the object
  // and RED. Tank1 + 1 reads 46, which gives 42, so Note receives 43 and no object. The Print then
  // reads left, the tank's value and c, and the last statement writes through 45.
  EXPECT_EQ(g.calls, (std::vector<std::string>{"8:2:obj7", "24:4:obj7", "50:2:obj7", "46:1:obj7",
                                               "78:1:43", "9:1:obj7", "46:1:obj7", "7:2:obj7",
                                               "45:2:obj7"}));
  // The callback sets no result for left, so it prints as 0; c returns an object, so Is Nothing is
  // False.
  EXPECT_EQ(g.out, "0 42 False\n");
  // A block whose extension is not on the instance does not load.
  const BasHandle bare = make_instance(BAS_KIND_MAIN, false);
  int32_t err = 0;
  char why[256];
  EXPECT_EQ(bas_module_load(bare, block_, &err, why, sizeof why), 0u);
  EXPECT_EQ(err, BAS_LOAD_EXTENSION);
  // The reason has to name the class that could not be found, so the host can tell which extension
  // is needed.
  EXPECT_NE(strstr(why, "DrawingObject"), nullptr) << why;
  bas_instance_destroy(bare);
}

// Builds 100000 letters one at a time, repeating A to Z. Blocks of 26 start at 1, 27 and so on up
// to 99997, which makes 3847 finds of "ABC"; the first "ZAB" is at 26, and the last four letters
// begin a new round, ABCD.
TEST_F(Run, TextsGrowInPlace) {
  ASSERT_TRUE(load("Sub Main\n  Dim s As String, i As Long, n As Long\n  For i = 0 To 99999\n"
                   "    s = s & Chr(65 + i Mod 26)\n  Next\n  For i = 1 To Len(s) Step 26\n"
                   "    If Mid(s, i, 3) = \"ABC\" Then n = n + 1\n  Next\n"
                   "  Print Len(s), n, InStr(s, \"ZAB\"), Right(s, 4)\nEnd Sub\n"));
  EXPECT_EQ(run_to_end("Main"), BAS_RUN_ENDED);
  EXPECT_EQ(g.out, "100000 3847 26 ABCD\n");
}

// Each byte is damaged twice over: with the old checksum the block must be refused, and with a
// matching one it may load, but then every routine it lists is tried.
TEST_F(Run, EveryByteFlipIsRefusedOrRunsSafely) {
  ASSERT_TRUE(load("Dim total As Long\nSub Main\n  Dim i As Integer, a(3)\n  For i = 0 To 3\n"
                   "    a(i) = i & \"x\": total = total + i\n  Next\n  Select Case total\n  Case 1 To 9\n"
                   "    Print a(2), Len(a(3))\n  End Select\nEnd Sub\nFunction F(n As Long) As Long\n"
                   "  F = n * 2\nEnd Function\n"));
  const std::string good = block_bytes();
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    int32_t err = 0;
    // The sized form is told how many bytes there really are, since a damaged length in the block
    // cannot be relied on.
    const BasHandle m = bas_module_load_sized(inst_, bad.data(), bad.size(), &err, nullptr, 0);
    EXPECT_EQ(m, 0u) << "flip at " << i;
    EXPECT_NE(err, BAS_LOAD_OK);
    if (m) bas_module_free(m);
    // Bytes 0 to 15 are the header, which the checksum does not cover, so the repair below has no
    // bearing on a change there.
    if (i < 16) continue;
    // With the CRC fixed up the structure checks answer; whatever loads runs.
    const uint32_t crc = bc_crc32(0, reinterpret_cast<const uint8_t*>(bad.data()) + 16, bad.size() - 16);
    for (int k = 0; k < 4; ++k) bad[12 + k] = static_cast<char>(crc >> (8 * k));
    const BasHandle m2 = bas_module_load_sized(inst_, bad.data(), bad.size(), &err, nullptr, 0);
    if (!m2) continue;
    // Damaged code may loop without end, so each routine gets at most 100 slices of 1000.
    ASSERT_NE(bas_control(inst_, BAS_CTL_BUDGET, 1000, nullptr), 0);
    uint8_t rec[BAS_PROC_RECORD];
    for (BasHandle en = bas_proc_first(m2, rec); en;) {
      BasEntry e = entry(reinterpret_cast<char*>(rec));
      int32_t rerr;
      const BasHandle r = bas_run_create(m2, &e, 4, &rerr);
      // r may be 0, for F takes an argument that this entry does not offer. The final state is not
      // compared, because changed code may rightly end, fail or still be running.
      for (int s = 0; r && s < 100 && bas_run_slice(r) == BAS_RUN_READY; ++s) {
      }
      if (r) bas_run_free(r);
      // The enumeration has to be ended before its handle is cleared, and the cleared handle ends
      // the loop.
      if (!bas_proc_next(en, rec)) {
        bas_enum_end(en);
        en = 0;
      }
    }
    bas_module_free(m2);
  }
}

}  // namespace
