// The compiler: statuses, the one compile error of a failing text (number,
// line, column, text), and code blocks that check out and repeat byte for
// byte.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "scripthost/engine/basic.h"
#include "scripthost/engine/codeblock.h"

namespace {

// Compiles Basic texts through bas_request and checks the status, the reported error and the bytes
// of the block. The fixture gives each test a main instance with a small extension and two host
// callbacks, one that records an error and one that supplies its text. Callbacks are plain
// functions, so what they see goes through g_seen, which compile() clears before each request. The
// block of the latest compile stays in block_ until the next one or the end of the test. Most
// error cases are short user texts set behind a generated prologue, with lines counted from the
// end of that prologue.
struct Seen {
  int calls = 0;
  std::string text;
  int32_t number = 0, line = 0, column = 0;
};
Seen g_seen;

// Counts calls as well as keeping the last one, so a test can tell a single report from several.
void on_error(BasHandle, const char* text, int32_t number, int32_t line, int32_t column, intptr_t,
              intptr_t, intptr_t) {
  ++g_seen.calls;
  g_seen.text = text;
  g_seen.number = number;
  g_seen.line = line;
  g_seen.column = column;
}

// Answers the length of the text, or -1 for no text. snprintf returns the length it needed, so a
// result of size or more means the text was cut: "E146" needs a buffer of at least 5 bytes.
int32_t error_text(BasHandle, int32_t number, char* buf, int32_t size) {
  if (number == 999) return -1;
  return snprintf(buf, static_cast<size_t>(size), "E%d", number) < size ? static_cast<int32_t>(strlen(buf)) : -1;
}

// A small extension of the same shape as the system's: object classes with
// default members, read-only properties, methods, functions, procedures.
void define(BasHandle d) {
  const int32_t s1[] = {BAS_T_STRING};
  const int32_t l3[] = {BAS_T_LONG, BAS_T_LONG, BAS_T_LONG};
  const int32_t v1[] = {BAS_T_VARIANT};
  // RED is 0 and KX_BOX is 1; the big test below uses RED inside a constant expression.
  bas_def_constant(d, "RED", BAS_T_INTEGER, nullptr, 0);
  bas_def_constant(d, "KX_BOX", BAS_T_INTEGER, nullptr, 1);
  // Members go to the class defined last before them, so the order of these calls is part of the
  // definition.
  bas_def_class(d, "GraphicObject", 2, 0);
  // BAS_NO_ID in the first of the two id places leaves the property without a way to set it. That
  // is why assigning this.name is error 54 in the table, while left, which has both ids, can be
  // assigned.
  bas_def_property(d, 0, "name", BAS_NO_ID, 3, BAS_T_STRING, nullptr);
  bas_def_property(d, 0, "parent", BAS_NO_ID, 4, BAS_T_OBJECT, "GraphicObject");
  bas_def_method_result(d, 0, "c", 7, BAS_T_OBJECT, "GraphicObject", 1, 1, 1, s1);
  bas_def_property(d, 0, "left", 8, 9, BAS_T_LONG, nullptr);
  bas_def_method(d, 0, "rotate", 24, 3, 3, 3, l3);
  bas_def_method(d, 0, "reset", 25, 0, 0, 0, nullptr);
  bas_def_class(d, "RTDBObject", 44, 0);
  // The default member lets a text use the object as a value, as in "Tank1 = Tank1 + 1".
  // GraphicObject has none, so "this + 1" is error 129.
  bas_def_property(d, BAS_FLAG_DEFAULT, "value", 45, 46, BAS_T_VARIANT, nullptr);
  bas_def_property(d, 0, "type", BAS_NO_ID, 47, BAS_T_INTEGER, nullptr);
  bas_def_method(d, 0, "force", 50, 1, 1, 1, v1);
  bas_def_class(d, "DrawingObject", 58, 0);
  bas_def_method_result(d, 0, "c", 60, BAS_T_OBJECT, "GraphicObject", 1, 1, 1, s1);
  bas_def_class(d, "WindowObject", 66, 0);
  bas_def_property(d, 0, "title", 67, 68, BAS_T_VARIANT, nullptr);
  bas_def_function(d, 0, "QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX", 63, BAS_T_OBJECT,
                   "DrawingObject", 0, 0, 0, nullptr);
  bas_def_function(d, 0, "QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX", 69, BAS_T_OBJECT,
                   "WindowObject", 0, 0, 0, nullptr);
  bas_def_function(d, 0, "QuenzaInitializeRTDBObjectVariableXXXXXXXXX", 52, BAS_T_OBJECT,
                   "RTDBObject", 0, 0, 0, nullptr);
  bas_def_function(d, 0, "KXErrorOffset", 71, BAS_T_INTEGER, nullptr, 0, 0, 0, nullptr);
  bas_def_procedure(d, 0, "LockRTDB", 72, 0, 0, 0, nullptr);
  // The three ones allow exactly one argument, which makes "kx_wait_time 1, 2" error 26 in the
  // table.
  bas_def_procedure(d, 0, "kx_wait_time", 78, 1, 1, 1, l3);
}

class Compile : public ::testing::Test {
 protected:
  // A fatal assertion here ends the setup and the test body is not run, so tests can rely on inst_
  // and the extension.
  void SetUp() override {
    int32_t err = -1;
    inst_ = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
    ASSERT_NE(inst_, 0u);
    bas_control(inst_, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&on_error), nullptr);
    bas_control(inst_, BAS_CTL_COMPILE_TEXT_CB, reinterpret_cast<intptr_t>(&error_text), nullptr);
    BasHandle d = bas_desc_new();
    define(d);
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(bas_desc_finish(d, &block, &size));
    ASSERT_EQ(bas_extension_add(inst_, "Test extension", block, nullptr), BAS_EXT_OK);
    bas_block_free(block);
  }
  // Runs before the destructor, so a block still in block_ is freed after its instance is gone.
  void TearDown() override { bas_instance_destroy(inst_); }

  // Compiles; the block (if any) is kept in block_.
  int32_t compile(const std::string& text) {
    // Clears what an earlier compile left, since several tests compile more than once and check
    // the call count each time.
    g_seen = Seen();
    if (block_) bas_block_free(block_);
    block_ = nullptr;
    BasRequest r{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, inst_, reinterpret_cast<intptr_t>(text.c_str()), 0};
    const int32_t st = bas_request(&r);
    // Taken over whatever the status is, so that tests can check that a failure or an empty text
    // gives no block.
    block_ = reinterpret_cast<void*>(r.result);
    return st;
  }
  // Control 0 with a block in place of an instance answers the block's size. Call it after a
  // successful compile, as the bytes are copied from block_.
  std::string block_bytes() const {
    const intptr_t n = bas_control(reinterpret_cast<BasHandle>(block_), 0, 0, nullptr);
    return std::string(static_cast<const char*>(block_), static_cast<size_t>(n));
  }
  ~Compile() override {
    if (block_) bas_block_free(block_);
  }

  BasHandle inst_ = 0;
  void* block_ = nullptr;
};

// The generated prologue in front of user text, as the script host writes it
// for a script with one tag and one drawing object (9 + 2 x 2 lines).
const char kPrologue[] =
    "Option Explicit\n"
    "Private drawing as DrawingObject\n"
    "Private this as GraphicObject\n"
    "Private window as WindowObject\n"
    "Public Tank1 as RTDBObject\n"
    "Private Box1 as GraphicObject\n"
    "Sub Main_Pump_PRIVATESPECIALSTARTUPxxxxxxxxxx\n"
    "   Set drawing = QuenzaInitGrDrawingXXXXXXXXXXXXXXXXXXXXXXXX\n"
    "   Set this = drawing.c(\"Pump\")\n"
    "   Set window = QuenzaInitGrWindowXXXXXXXXXXXXXXXXXXXXXXXXXXX\n"
    "   Set Tank1 = QuenzaInitializeRTDBObjectVariableXXXXXXXXX\n"
    "   Set Box1 = drawing.c(\"Pump\").c(\"Box1\")\n"
    "End Sub\n";
constexpr int32_t kPrologueLines = 13;

TEST_F(Compile, PrologueAndUserTextCompile) {
  // The text only has to compile; nothing runs it. It repeats Option Explicit after the prologue,
  // calls Twice and Note ahead of their definitions, and uses Twice within itself both as a call
  // with an argument and as the result variable.
  const std::string user =
      "Option Explicit\n"
      "Const LIMIT = 100, PUMP$ = \"pump \"\"A\"\"\"\n"
      "Const HALF As Integer = (LIMIT \\ 2 - 1) * -RED + 7 Mod 4, TAG = PUMP$ & \"/\" + \"x\"\n"
      "Dim counter As Long, grid(3, 4) As Double\n"
      "Public Sub OnClick()\n"
      "  Dim i As Integer, s As String, g As GraphicObject\n"
      "  If Tank1 > LIMIT Then Tank1 = 0 Else Tank1 = Tank1 + 1\n"
      "  For i = 1 To 10 Step 2 ' odd ones\n"
      "    grid(i Mod 3, 1) = i ^ 2 / 3\n"
      "    If i = 5 Then Exit For\n"
      "  Next i\n"
      "  Do While counter < 3: counter = counter + 1: Loop\n"
      "  Do\n    counter = counter - 1\n  Loop Until counter <= 0\n"
      "  While counter < 2\n    counter = counter + 1\n  Wend\n"
      "  Select Case Tank1.type\n"
      "    Case 1, 3 To 5, Is > 10\n      s = UCase$(Left(PUMP$, 3)) & Str(i)\n"
      "    Case Else\n      s = \"\"\n"
      "  End Select\n"
      "  If counter = 1 Then\n    Box1.left = 10\n  ElseIf counter = 2 Then\n"
      "    Box1.rotate 1, 2, 3\n  Else\n    Box1.reset\n  End If\n"
      "  Set g = this.parent.c(\"x\")\n"
      "  this.c(\"y\").left = _\n     Twice(CInt(\"4\"))\n"
      "  Call Note(g.name)\n"
      "  Tank1.force &H10 + &O7 + 1.5E3\n"
      "  LockRTDB\n"
      "  kx_wait_time 100\n"
      "  If g Is Nothing Or Not (i <> 3) Then Print \"a\"; i, Sqr(2)\n"
      "  /* block\n comment */ Rem another\n"
      "End Sub\n"
      "Private Function Twice(ByVal n As Integer) As Long\n"
      "  Twice = n * 2: If n > 100 Then Error 5\n"
      "  If n > 1 Then Twice = Twice(n - 1) + Twice\n"
      "End Function\n"
      "Sub Note(t As String)\n  window.title = t\nEnd Sub\n";
  // Fatal, because the checks below read the block; the message shows where the compiler stopped.
  ASSERT_EQ(compile(kPrologue + user), BAS_ST_OK) << g_seen.number << " " << g_seen.line << ":"
                                                   << g_seen.column << " " << g_seen.text;
  EXPECT_EQ(g_seen.calls, 0);
  const std::string first = block_bytes();
  ASSERT_GT(first.size(), 16u);
  EXPECT_EQ(first.compare(0, 4, "KXBC"), 0);
  // The same text gives the same bytes.
  ASSERT_EQ(compile(kPrologue + user), BAS_ST_OK);
  // Holds only if nothing that varies between runs, such as an address or unset padding, gets into
  // the block.
  EXPECT_EQ(block_bytes(), first);
  // A damaged byte fails the CRC: no size.
  std::string copy = first;
  // One flipped bit in the middle of the block is enough; the undamaged bytes are checked after it
  // to show that the refusal comes from the damage.
  copy[copy.size() / 2] ^= 0x20;
  EXPECT_EQ(bc_checked_size(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()), 0u);
  EXPECT_EQ(bc_checked_size(reinterpret_cast<const uint8_t*>(first.data()), first.size()),
            first.size());
}

// These texts go without the prologue, which would switch Option Explicit on.
TEST_F(Compile, WithoutOptionExplicitUndeclaredNamesAreLocals) {
  EXPECT_EQ(compile("Sub A\n x = 1: y$ = \"s\" & x\n For k = 1 To 2: Next\nEnd Sub\n"),
            BAS_ST_OK) << g_seen.number << " " << g_seen.text;
  EXPECT_EQ(compile("Sub A\n x = 1\nEnd Sub\nOption Explicit\nSub B\n y = 1\nEnd Sub\n"),
            BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 128);
  EXPECT_EQ(g_seen.line, 6);
  // A qualified name that names no variable is a call into another module.
  EXPECT_EQ(compile("Sub A\n Module1.Foo\nEnd Sub\n"), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 115);
  // The message must also name the module, which error_text does not supply.
  EXPECT_NE(g_seen.text.find("'Module1'"), std::string::npos) << g_seen.text;
  // Here the Set makes m a local variable first, so m.Foo is a member of an object and not a call
  // into another module.
  EXPECT_EQ(compile("Sub A\n Set m = Nothing\n m.Foo\nEnd Sub\n"), BAS_ST_OK);
}

TEST_F(Compile, BlankTextsAndBadRequests) {
  // Spaces, line ends and comments of each form count as nothing to compile, which is neither a
  // success nor an error.
  for (const char* t : {"", "  \n\n\t", "' only a comment\n", "Rem x\n/* a\nb */\n"}) {
    EXPECT_EQ(compile(t), BAS_ST_EMPTY) << t;
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(block_, nullptr);
  }
  BasRequest r{BAS_REQ_COMPILE, 0, 0, inst_, reinterpret_cast<intptr_t>("Sub A\nEnd Sub\n"), 0};
  EXPECT_EQ(bas_request(&r), BAS_ST_BAD_REQUEST);  // flag missing
  // From here on each request breaks one more thing: an unknown code, then no text, then no
  // instance as well, and last no request at all.
  r.flags = BAS_REQ_FLAG;
  r.code = 9;
  EXPECT_EQ(bas_request(&r), BAS_ST_BAD_REQUEST);
  r.code = BAS_REQ_COMPILE;
  r.argument = 0;
  EXPECT_EQ(bas_request(&r), BAS_ST_BAD_REQUEST);
  r.instance = 0;
  EXPECT_EQ(bas_request(&r), BAS_ST_BAD_REQUEST);
  EXPECT_EQ(bas_request(nullptr), BAS_ST_BAD_REQUEST);
  // Control 0 on something that is not a code block answers 0.
  char junk[32] = "KXBD";
  EXPECT_EQ(bas_control(reinterpret_cast<BasHandle>(junk), 0, 0, nullptr), 0);
  ASSERT_EQ(compile("Sub A\nEnd Sub\n"), BAS_ST_OK);
  std::string copy = block_bytes();
  // Works on a copy at another address, so the size is read from the bytes and not from a list of
  // blocks handed out.
  EXPECT_EQ(bas_control(reinterpret_cast<BasHandle>(copy.data()), 0, 0, nullptr),
            static_cast<intptr_t>(copy.size()));
  copy[4] = 9;  // an unknown version
  EXPECT_EQ(bas_control(reinterpret_cast<BasHandle>(copy.data()), 0, 0, nullptr), 0);
  // Only the main instance compiles.
  int32_t err = 0;
  const BasHandle scratch = bas_instance_create(BAS_KIND_SCRATCH, 0, &err, 0, 4);
  // The same request is fine on a main instance, so the refusal is due to the kind of instance.
  BasRequest s{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, scratch,
               reinterpret_cast<intptr_t>("Sub A\nEnd Sub\n"), 0};
  EXPECT_EQ(bas_request(&s), BAS_ST_BAD_REQUEST);
  bas_instance_destroy(scratch);
}

// Columns count from 1 and point at the offending token. In "  x = 1 +* 2" the star is the tenth
// character, hence 10. Where something is missing at the end of a line, the column is the one just
// behind its last character.
struct ErrorCase {
  const char* text;  // user text after the prologue
  int32_t number;
  int32_t line;      // in the user text
  int32_t column;
};

TEST_F(Compile, EachErrorNumberLineAndColumn) {
  const ErrorCase cases[] = {
      {"Sub A\n  Dim x\n  x = 1 +* 2\nEnd Sub\n", 146, 3, 10},
      {"Sub A\n  Dim x\n  x = \nEnd Sub\n", 146, 3, 7},
      {"Sub A\n  Dim x\n  x = (1 + 2\nEnd Sub\n", 148, 3, 13},
      {"Sub A\n  Dim x\n  x = 1 2\nEnd Sub\n", 145, 3, 9},
      {"Sub A\n  y = 1\nEnd Sub\n", 128, 2, 3},
      {"Sub A\n  Dim x\n  x = Nope(1)\nEnd Sub\n", 24, 3, 7},
      {"Sub A\n  Nope 1\nEnd Sub\n", 24, 2, 3},
      {"Sub A\n  kx_wait_time 1, 2\nEnd Sub\n", 26, 2, 3},
      {"Sub A\n  B\nEnd Sub\nSub B(x As Long)\nEnd Sub\n", 27, 2, 3},
      {"Sub A\n  Dim x\n  x = this.nosuch\nEnd Sub\n", 57, 3, 12},
      {"Sub A\n  this.nosuch 1\nEnd Sub\n", 56, 2, 8},
      {"Sub A\n  this.name = \"x\"\nEnd Sub\n", 54, 2, 8},
      {"Sub A\n  Dim x\n  x = this + 1\nEnd Sub\n", 129, 3, 7},
      {"Sub A\n  Dim g As GraphicObject\n  g = this\nEnd Sub\n", 107, 3, 3},
      {"Sub A\n  Dim g As GraphicObject\n  Set g = 5\nEnd Sub\n", 157, 3, 11},
      {"Sub A\n  Dim g As Gadget\nEnd Sub\n", 48, 2, 12},
      {"Sub A\nEnd Sub\nSub A\nEnd Sub\n", 3, 3, 1},
      {"Sub A\n  Dim x, x\nEnd Sub\n", 3, 2, 10},
      {"Dim x\nx = 1\n", 178, 2, 1},
      {"Sub A\n  Dim z\n  If 1 Then\n    z = 1\nEnd Sub\n", 152, 3, 3},
      {"Sub A\n  Dim x\n  x = 1 +\nEnd Sub\n", 146, 3, 10},
      {"Sub A\n  GoTo there\nEnd Sub\n", 115, 2, 3},
      {"Sub A\n  On Error Resume Next\nEnd Sub\n", 115, 2, 3},
      {"Sub A(ByRef x)\nEnd Sub\n", 115, 1, 7},
      {"Sub A\n  Dim s As Single\nEnd Sub\n", 115, 2, 12},
      {"Sub A\n  ReDim x(3)\nEnd Sub\n", 115, 2, 3},
      {"Sub A\n  kx_wait_time t:=1\nEnd Sub\n", 115, 2, 16},
      {"Sub A\n  For Each x In y\n  Next\nEnd Sub\n", 115, 2, 7},
      {"Sub A\n  Dim a(1 To 3)\nEnd Sub\n", 115, 2, 11},
      {"Sub A\n  Dim s As String * 8\nEnd Sub\n", 115, 2, 19},
      {"Option Base 1\n", 115, 1, 8},
      {"Sub A\n  With this\n  End With\nEnd Sub\n", 115, 2, 3},
      {"Declare Sub X Lib \"k\"\n", 115, 1, 1},
      {"Sub A\n  Module1.Foo 1\nEnd Sub\n", 115, 2, 3},
      {"Sub A\n  Dim x\n  x = 2 * Module1.Bar(3)\nEnd Sub\n", 115, 3, 11},
      {"Sub A\n  Call Module1.Foo(1)\nEnd Sub\n", 115, 2, 8},
      {"Sub A\n  Dim s\n  s = \"open\nEnd Sub\n", 31, 3, 7},
      {"Sub A\n  /* never closed\nEnd Sub\n", 111, 2, 3},
      {"Sub A\n  Dim x\n  x = &HFFFFFFFFF\nEnd Sub\n", 33, 3, 7},
      {"Sub A\n  Exit For\nEnd Sub\n", 173, 2, 8},
      {"Sub A\n  Const K = 1\n  K = 2\nEnd Sub\n", 89, 3, 3},
      {"Sub A\n  Else\nEnd Sub\n", 153, 2, 3},
      {"Sub A\n  End If\nEnd Sub\n", 155, 2, 3},
      {"Sub A\n  Dim i\n  For i = 1 To 2\nEnd Sub\n", 103, 3, 3},
      {"Sub A\n  Do\nEnd Sub\n", 103, 2, 3},
      {"Sub A\n  Dim i, j\n  For i = 1 To 2\n  Next j\nEnd Sub\n", 62, 4, 8},
      {"Sub A\n  Dim x\n  x = Len(1, 2)\nEnd Sub\n", 26, 3, 7},
      {"Function F()\n  Exit Sub\nEnd Function\n", 44, 2, 8},
      {"Const A = 1 / (2 - 2)\n", 68, 1, 13},
      {"Const A As Integer = 40000\n", 166, 1, 7},
      {"Const A = \"x\" & 1\n", 157, 1, 15},
      {"Sub A\n  Dim x\n  Const K = x + 1\nEnd Sub\n", 35, 3, 13},
  };
  for (const ErrorCase& e : cases) {
    const std::string text = std::string(kPrologue) + e.text;
    EXPECT_EQ(compile(text), BAS_ST_COMPILE_ERROR) << e.text;
    // One report for each text: the compiler stops at its first error.
    EXPECT_EQ(g_seen.calls, 1) << e.text;
    EXPECT_EQ(g_seen.number, e.number) << e.text << " " << g_seen.text;
    EXPECT_EQ(g_seen.line - kPrologueLines, e.line) << e.text;
    EXPECT_EQ(g_seen.column, e.column) << e.text;
    EXPECT_EQ(block_, nullptr);
    // rfind from position 0 tests for a prefix, so the compiler may add details after the host's
    // text.
    EXPECT_EQ(g_seen.text.rfind("E" + std::to_string(e.number), 0), 0u) << g_seen.text;
  }
}

TEST_F(Compile, LimitsAnswerWithAnError) {
  std::string deep = "Sub A\n";
  for (int i = 0; i < 70; ++i) deep += "If 1 Then\n";
  for (int i = 0; i < 70; ++i) deep += "End If\n";
  deep += "End Sub\n";
  EXPECT_EQ(compile(deep), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 30);
  EXPECT_EQ(g_seen.line, 66);
  std::string line_ifs = "Sub A\nDim x\n";
  // The same limit has to hold for Ifs nested on a single line, where no End If is needed; at this
  // depth, unlimited recursion could use up the stack.
  for (int i = 0; i < 100000; ++i) line_ifs += "If 1 Then ";
  EXPECT_EQ(compile(line_ifs + "x = 1\nEnd Sub\n"), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 30);
  // Counterpart to the case above: a one-line If with several statements and a colon at its end is
  // valid.
  EXPECT_EQ(compile("Sub A\nDim x\nIf x Then x = 1: x = 2:\nEnd Sub\n"), BAS_ST_OK);
  // Nested parentheses answer with the same number as nested statements.
  std::string parens = "Sub A\nx = " + std::string(300, '(') + "1" + std::string(300, ')') + "\nEnd Sub\n";
  EXPECT_EQ(compile(parens), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 30);
  EXPECT_EQ(compile("Sub A\n" + std::string(81, 'n') + " = 1\nEnd Sub\n"), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 91);
  std::string many;
  // One variable on each line, so the line of the error is also the count: 65535 variables fit and
  // the next one does not.
  for (int i = 0; i < 65536; ++i) many += "Dim v" + std::to_string(i) + "\n";
  EXPECT_EQ(compile(many), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 76);
  EXPECT_EQ(g_seen.line, 65536);
  std::string big = "Sub A\nDim x\n";
  // Makes 120000 assignments with few names and constants, so it is the amount of code that passes
  // the limit. The number is the same as for too many variables.
  for (int i = 0; i < 12000; ++i) big += "x = 1: x = 2: x = 3: x = 4: x = 5: x = 6: x = 7: x = 8: x = 9: x = 10\n";
  big += "End Sub\n";
  EXPECT_EQ(compile(big), BAS_ST_COMPILE_ERROR);
  EXPECT_EQ(g_seen.number, 76);
  // Error text without a text from the host: a fallback naming the number.
  EXPECT_EQ(compile("Sub A\n  Error 5 +\nEnd Sub\n"), BAS_ST_COMPILE_ERROR);
  // error_text answers for 146, and here the message is that text with nothing added.
  EXPECT_EQ(g_seen.text, "E146");
}

}  // namespace
