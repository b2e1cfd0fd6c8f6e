// The value stack, operators and functions of compiled procedures, case by
// case: each case pushes its operands, runs one operator or function and
// names the cell it must leave on top and the run-time errors it must report.
#include <math.h>
#include <string.h>

#include <climits>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/msg/msg.h"
#include "mathlogic/rtlib/include/tovren.h"
#include "mathlogic/rtlib/tovrt.h"

namespace {

// One row of the operator table. Only the value field that belongs to `type` is compared: iv for
// int and long, fv for double, text for a text; the others are fillers, 0 or "". A row that
// expects a fault still names the cell left behind, as a fault leaves a 0 rather than nothing.
struct OpCase {
  const char* name;
  std::function<void()> run;
  int type;  // kind of the top cell
  long iv;   // int or long value
  double fv; // double value (NAN: must be NaN)
  std::string text;
  int errors; // run-time errors reported
};

// GoogleTest finds this by argument type and prints the row's name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Longer than the 1025 characters a cell can hold, so pushing it has to cut it down to kCap. Both
// strings stand before kCases because its initializer copies kCap, and objects of one source file
// are initialized in order of definition.
const std::string kLong(2000, 'a');
const std::string kCap(TOV_TEXT_MAX, 'a');

// Pushes a first, so b ends on top as the right operand: ints(10, 3) followed by dosub gives 7.
// After a pushed text it supplies the last two arguments of dosubstr, position and count.
void ints(int a, int b) { pushint(a); pushint(b); }

// Values worth tracing: 4000000000 lies past the 32-bit range, so the long becomes 4000000000 -
// 4294967296 = -294967296. Substring (0, 2) of "hello" covers positions 0 and 1, and as only
// position 1 holds a character the result is "h". The xor of 1 and 7 is logical, not bitwise: both
// are true, so it gives 0. Conversions saturate without an error, but a NaN turned into an integer
// counts one. Rows ending in pushint(popint()) or the like put the converted value back so that
// the test can look at it.
const OpCase kCases[] = {
    // promotion int < long < double
    {"int+int", [] { ints(2, 3); doadd(); }, TOV_INT, 5, 0, "", 0},
    {"int+long", [] { pushint(2); pushlong(3); doadd(); }, TOV_LONG, 5, 0, "", 0},
    {"long*double", [] { pushlong(2); pushflp(1.5); domul(); }, TOV_FLP, 0, 3.0, "", 0},
    {"int-double", [] { pushint(1); pushflp(0.25); dosub(); }, TOV_FLP, 0, 0.75, "", 0},
    // 32-bit wrap, truncating division, pop order (left operand below)
    {"wrap add", [] { ints(INT_MAX, 1); doadd(); }, TOV_INT, INT_MIN, 0, "", 0},
    {"wrap mul", [] { ints(INT_MIN, -1); domul(); }, TOV_INT, INT_MIN, 0, "", 0},
    {"long wraps", [] { pushlong(4000000000L); }, TOV_LONG, -294967296L, 0, "", 0},
    {"sub order", [] { ints(10, 3); dosub(); }, TOV_INT, 7, 0, "", 0},
    {"div truncates", [] { ints(-7, 2); dodiv(); }, TOV_INT, -3, 0, "", 0},
    {"mod sign", [] { ints(-7, 2); domod(); }, TOV_INT, -1, 0, "", 0},
    {"double mod", [] { pushflp(7.5); pushint(2); domod(); }, TOV_FLP, 0, 1.5, "", 0},
    {"pow is double", [] { ints(2, 10); dopow(); }, TOV_FLP, 0, 1024.0, "", 0},
    // zero divisors and INT_MIN / -1: an error and 0
    {"div by 0", [] { ints(5, 0); dodiv(); }, TOV_INT, 0, 0, "", 1},
    {"mod by 0", [] { ints(5, 0); domod(); }, TOV_INT, 0, 0, "", 1},
    {"long div by 0", [] { pushlong(5); pushint(0); dodiv(); }, TOV_LONG, 0, 0, "", 1},
    {"double div by 0", [] { pushflp(5); pushflp(0); dodiv(); }, TOV_FLP, 0, 0.0, "", 1},
    {"double mod by 0", [] { pushflp(5); pushflp(0); domod(); }, TOV_FLP, 0, 0.0, "", 1},
    {"INT_MIN / -1", [] { ints(INT_MIN, -1); dodiv(); }, TOV_INT, 0, 0, "", 1},
    {"INT_MIN mod -1", [] { ints(INT_MIN, -1); domod(); }, TOV_INT, 0, 0, "", 1},
    {"text divisor 0", [] { pushint(5); pushstr("0"); dodiv(); }, TOV_INT, 0, 0, "", 1},
    // texts: + joins (capped), otherwise a number in the C locale
    {"text + int", [] { pushstr("ab"); pushint(12); doadd(); }, TOV_STR, 0, 0, "ab12", 0},
    {"int + text", [] { pushint(1); pushstr("x"); doadd(); }, TOV_STR, 0, 0, "1x", 0},
    {"double + text", [] { pushflp(2.5); pushstr("!"); doadd(); }, TOV_STR, 0, 0, "2.5!", 0},
    {"text * int", [] { pushstr(" 12 "); pushint(2); domul(); }, TOV_INT, 24, 0, "", 0},
    {"text reads double", [] { pushstr("1.5"); pushint(2); domul(); }, TOV_FLP, 0, 3.0, "", 0},
    {"no number is 0", [] { pushstr("abc"); pushint(2); domul(); }, TOV_INT, 0, 0, "", 0},
    {"pushstr caps", [] { pushstr(kLong.c_str()); }, TOV_STR, 0, 0, kCap, 0},
    {"join caps", [] { pushstr(kCap.c_str()); pushstr("tail"); doadd(); }, TOV_STR, 0, 0, kCap, 0},
    {"null text", [] { pushstr(nullptr); }, TOV_STR, 0, 0, "(null)", 0},
    {"number to text", [] { pushflp(0.1); makestr(); }, TOV_STR, 0, 0, "0.1", 0},
    {"long to text", [] { pushlong(-5); makestr(); }, TOV_STR, 0, 0, "-5", 0},
    // comparisons and logic give int 0 / 1
    {"gt", [] { ints(3, 2); dogt(); }, TOV_INT, 1, 0, "", 0},
    {"lte mixed", [] { pushflp(2.0); pushint(2); dolte(); }, TOV_INT, 1, 0, "", 0},
    {"texts compare", [] { pushstr("abc"); pushstr("abd"); dolt(); }, TOV_INT, 1, 0, "", 0},
    {"text = number", [] { pushstr("10"); pushint(10); doeq(); }, TOV_INT, 1, 0, "", 0},
    {"NaN = NaN", [] { pushflp(NAN); pushflp(NAN); doeq(); }, TOV_INT, 0, 0, "", 0},
    {"NaN > 1", [] { pushflp(NAN); pushint(1); dogt(); }, TOV_INT, 0, 0, "", 0},
    {"NaN <> NaN", [] { pushflp(NAN); pushflp(NAN); doneq(); }, TOV_INT, 1, 0, "", 0},
    {"and", [] { ints(2, 0); doand(); }, TOV_INT, 0, 0, "", 0},
    {"or double", [] { pushflp(0.5); pushint(0); door(); }, TOV_INT, 1, 0, "", 0},
    {"xor", [] { ints(1, 7); doxor(); }, TOV_INT, 0, 0, "", 0},
    {"not", [] { pushint(0); donot(); }, TOV_INT, 1, 0, "", 0},
    {"bor", [] { ints(0x0F, 0xF0); dobor(); }, TOV_INT, 0xFF, 0, "", 0},
    {"band long", [] { pushlong(0xFF); pushint(0x3C); doband(); }, TOV_LONG, 0x3C, 0, "", 0},
    // negation in place, math functions
    {"neg INT_MIN wraps", [] { pushint(INT_MIN); doneg(tos(0)); }, TOV_INT, INT_MIN, 0, "", 0},
    {"neg double", [] { pushflp(1.5); doneg(tos(0)); }, TOV_FLP, 0, -1.5, "", 0},
    {"neg text", [] { pushstr("4"); doneg(tos(0)); }, TOV_INT, -4, 0, "", 0},
    {"bneg", [] { pushint(0); dobneg(tos(0)); }, TOV_INT, -1, 0, "", 0},
    {"abs", [] { pushint(-3); doabs(); }, TOV_INT, 3, 0, "", 0},
    {"abs double", [] { pushflp(-0.5); doabs(); }, TOV_FLP, 0, 0.5, "", 0},
    {"sqrt", [] { pushint(16); dotrans(sqrt); }, TOV_FLP, 0, 4.0, "", 0},
    {"sqrt -1 is NaN", [] { pushint(-1); dotrans(sqrt); }, TOV_FLP, 0, NAN, "", 0},
    // conversions to integer: truncation, saturation, NaN
    {"trunc", [] { pushflp(-2.9); pushint(popint()); }, TOV_INT, -2, 0, "", 0},
    {"saturate high", [] { pushflp(1e12); pushint(popint()); }, TOV_INT, INT_MAX, 0, "", 0},
    {"saturate low", [] { pushflp(-1e12); pushlong(poplong()); }, TOV_LONG, INT_MIN, 0, "", 0},
    {"NaN to int", [] { pushflp(NAN); pushint(popint()); }, TOV_INT, 0, 0, "", 1},
    {"huge text saturates", [] { pushstr("99999999999"); pushint(popint()); }, TOV_INT, INT_MAX, 0, "", 0},
    // text functions (positions 1-based)
    {"substr", [] { pushstr("hello"); ints(2, 3); dosubstr(); }, TOV_STR, 0, 0, "ell", 0},
    {"substr from 0", [] { pushstr("hello"); ints(0, 2); dosubstr(); }, TOV_STR, 0, 0, "h", 0},
    {"substr past end", [] { pushstr("hello"); ints(9, 2); dosubstr(); }, TOV_STR, 0, 0, "", 0},
    {"substr long count", [] { pushstr("hello"); ints(4, 99); dosubstr(); }, TOV_STR, 0, 0, "lo", 0},
    {"substr negative", [] { pushstr("hello"); ints(2, -1); dosubstr(); }, TOV_STR, 0, 0, "", 0},
    {"instr", [] { pushstr("hello"); pushstr("ll"); doinstr(); }, TOV_INT, 3, 0, "", 0},
    {"instr none", [] { pushstr("hello"); pushstr("z"); doinstr(); }, TOV_INT, 0, 0, "", 0},
    {"lenstr", [] { pushint(12345); dolenstr(); }, TOV_INT, 5, 0, "", 0},
    {"chr", [] { pushint(65); dochr(); }, TOV_STR, 0, 0, "A", 0},
    {"asc", [] { pushstr("a"); doasc(); }, TOV_INT, 97, 0, "", 0},
    {"asc empty", [] { pushstr(""); doasc(); }, TOV_INT, 0, 0, "", 0},
    {"upper", [] { pushstr("aB1"); doupper(); }, TOV_STR, 0, 0, "AB1", 0},
    {"lower", [] { pushstr("aB1"); dolower(); }, TOV_STR, 0, 0, "ab1", 0},
    {"trim", [] { pushstr("  x  "); dotrim(); }, TOV_STR, 0, 0, "  x", 0},
    {"ltrim", [] { pushstr("  x  "); doltrim(); }, TOV_STR, 0, 0, "x  ", 0},
    {"alltrim", [] { pushstr(" x "); dotrim(); doltrim(); }, TOV_STR, 0, 0, "x", 0},
    {"system", [] { pushstr("exit 3"); dosys(); }, TOV_INT, 3, 0, "", 0},
    {"getdrive", [] { dogetdrive(); }, TOV_INT, 0, 0, "", 0},
    // the stack's edges
    {"pop empty", [] { pushint(popint() + 7); }, TOV_INT, 7, 0, "", 1},
    {"tos too deep", [] { pushint(5); pushint(tosint(3)); }, TOV_INT, 0, 0, "", 1},
    {"tos at depth", [] { ints(5, 6); pushint(tosint(1)); }, TOV_INT, 5, 0, "", 0},
    {"push(0)", [] { push(0); }, TOV_INT, 0, 0, "", 0},
    {"push copies", [] { pushstr("t"); push(tos(0)); doadd(); }, TOV_STR, 0, 0, "tt", 0},
};

// Gives each row an empty stack. The rows on popping from an empty stack and looking too deep
// depend on it: a cell left by an earlier row would be found instead, and no error reported.
class OpTest : public ::testing::TestWithParam<OpCase> {
 protected:
  void SetUp() override { clrstack(); }
  void TearDown() override { clrstack(); }
};

// Runs one row, then checks the errors and the cell on top. Cells below the top are not looked at,
// so a row does not show whether an operator consumed all its operands.
TEST_P(OpTest, LeavesItsResult) {
  const OpCase& c = GetParam();
  // The counter runs on from the start of the process, so a row is judged by the difference.
  int before = tov_error_count();
  c.run();
  // Counted before tos(0) is called: on an empty stack that call is itself a fault, and would blur
  // the row's own count.
  EXPECT_EQ(tov_error_count() - before, c.errors);
  TOVCELL* top = tos(0);
  // Fatal on a mismatch, because `val` is a union and the switch below would read a member that
  // was not the one stored.
  ASSERT_EQ(top->type, c.type);
  switch (c.type) {
    case TOV_INT: EXPECT_EQ(top->val.ival, c.iv); break;
    case TOV_LONG: EXPECT_EQ(top->val.lval, c.iv); break;
    case TOV_FLP:
      // A NaN is unequal even to itself, so an equality check could never pass for it.
      if (isnan(c.fv)) EXPECT_TRUE(isnan(top->val.fval));
      else EXPECT_DOUBLE_EQ(top->val.fval, c.fv);
      break;
    default: EXPECT_EQ(std::string(top->val.cval), c.text); break;
  }
}

// Test names may hold only letters, digits and underscores, so other characters become '_'. The
// row number keeps names apart that this makes equal: "text + int" and "text * int" both turn into
// text___int.
INSTANTIATE_TEST_SUITE_P(Cases, OpTest, ::testing::ValuesIn(kCases), [](const auto& c) {
  std::string n;
  // The cast matters because isalnum is undefined for negative values other than EOF, and plain
  // char may be signed.
  for (const char* p = c.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n + "_" + std::to_string(c.index);
});

// The stack holds at most TOV_STACK_MAX cells; a push beyond is dropped with
// an error, and the cells come back for reuse after clrstack.
TEST(StackTest, FullStackDropsAndRecovers) {
  clrstack();
  int before = tov_error_count();
  // The bound is inclusive, so this pushes one cell more than fits; the last push, of
  // TOV_STACK_MAX itself, is the one dropped.
  for (int i = 0; i <= TOV_STACK_MAX; ++i) pushint(i);
  EXPECT_EQ(tov_error_count() - before, 1);
  // The top is still the last value that fitted, so the refused push neither replaced nor removed
  // a cell.
  EXPECT_EQ(tosint(0), TOV_STACK_MAX - 1);
  clrstack();
  pushint(1);
  EXPECT_EQ(popint(), 1);
  clrstack();
}

// A freed cell is not reused before clrstack: a text taken from a popped
// argument stays intact while new cells are pushed.
TEST(StackTest, FreedCellKeptUntilClear) {
  clrstack();
  pushstr("argument");
  // Points into the cell itself, not at a copy, so the text lives only as long as the cell is left
  // alone.
  char* text = tosstr(0);
  nfree(pop());
  // Enough pushes that a cell handed out again too early would be overwritten with "other".
  for (int i = 0; i < 3 * TOV_BLOCK_CELLS; ++i) pushstr("other");
  EXPECT_STREQ(text, "argument");
  // The generated code for a C function call does the same: it takes the argument's text, frees
  // the cell, then pushes the returned pointer, which may be that very text.
  pushstr(text);
  EXPECT_STREQ(tos(0)->val.cval, "argument");
  clrstack();
}

// doprint prints each kind with a line end and frees the popped cell.
TEST(StackTest, PrintEachKind) {
  clrstack();
  testing::internal::CaptureStdout();
  // pop hands the cell over and doprint frees it, so the stack is empty again before the next
  // value. The four outputs are captured together and compared as one text, which also fixes their
  // order.
  pushint(-3);
  doprint(pop());
  pushlong(70000);
  doprint(pop());
  pushflp(0.5);
  doprint(pop());
  pushstr("text");
  doprint(pop());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-3\n70000\n0.5\ntext\n");
  clrstack();
}

// The EXIT format: the message file's text only when it is one integer
// conversion and short, else the built-in text.
struct XlateCase {
  // Not owned: the string behind it has to outlive the test run, as literals and kLongFormat do.
  const char* text;
  bool kept;
};

class XlateTest : public ::testing::TestWithParam<XlateCase> {};

// Installs a message tree holding nothing but PROCEXIT, asks for the format and checks whether the
// tree's text or another one came back. Either way the format must then be fit for use.
TEST_P(XlateTest, SafeFormatsOnly) {
  // Keeps the tree that was installed before, so that it can be put back at the end.
  MsgTree* old = msg_set_tree(nullptr);
  MsgTree* tree = nullptr;
  ASSERT_NE(msg_tree_insert(&tree, "PROCEXIT", GetParam().text), nullptr);
  msg_set_tree(tree);
  const char* got = kx_xlate("PROCEXIT");
  if (GetParam().kept) EXPECT_STREQ(got, GetParam().text);
  else EXPECT_STRNE(got, GetParam().text);
  // The generated EXIT code hands the text to sprintf into 512 bytes.
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // snprintf returns the length the full text would need, even when it cuts it, so a result below
  // 512 proves that it fits. INT_MIN is the longest int in decimal, 11 characters with its sign.
  EXPECT_LT(snprintf(buf, sizeof buf, got, INT_MIN), static_cast<int>(sizeof buf));
#pragma GCC diagnostic pop
  // The old tree goes back before the test's own is freed, so the installed tree is never a freed
  // one.
  msg_set_tree(old);
  msg_free_tree(tree);
}

// A single valid conversion, refused for its length alone: even with INT_MIN it would come to 311
// characters, so the accepted length is stricter than the 512-byte buffer demands.
const std::string kLongFormat = std::string(300, 'x') + "%d";

// Accepted are one %d or %i with modest flags, width and precision, and %% as a plain character.
// Refused are no conversion or two, another argument type (%s, %ld), %n, a lone % at the end, and
// a width such as 999, which alone would overrun 512 bytes.
INSTANTIATE_TEST_SUITE_P(Texts, XlateTest,
                         ::testing::Values(XlateCase{"exit %d", true}, XlateCase{"exit %5d (100%%)", true},
                                           XlateCase{"exit %-2.2i", true}, XlateCase{"exit", false},
                                           XlateCase{"exit %d %d", false}, XlateCase{"exit %s", false},
                                           XlateCase{"exit %ld", false}, XlateCase{"exit %999d", false},
                                           XlateCase{"exit %n%d", false}, XlateCase{"exit %d %", false},
                                           XlateCase{kLongFormat.c_str(), false}),
                         [](const ::testing::TestParamInfo<XlateCase>& i) {
                           // Kept_exit_pct5d__100pctpct__1: whether the text
                           // is kept, its first 24 characters ('%' as pct,
                           // others than letters and digits as '_'), the row.
                           std::string n = i.param.kept ? "Kept_" : "Refused_";
                           // The limit counts characters of the text, not of the name, where each
                           // '%' grows to three.
                           for (const char* p = i.param.text; *p && p < i.param.text + 24; ++p) {
                             if (*p == '%') n += "pct";
                             else n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           // The row number keeps names unique even when two texts share their
                           // first 24 characters.
                           return n + "_" + std::to_string(i.index);
                         });

}  // namespace
