// The address grammar as a table: address text and family -> node fields,
// DTL address text and printed text (or the failure and its text).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "devtools/dtl/plcaddr.h"

namespace {

// A table drives the address parser: one row is one address text parsed for one family and
// operation, with the node fields, the printed message and the DTL text written back from the
// node. The parameterized test runs the rows and compares what each row specifies, skipping fields
// marked with this value. It lies outside the results in the table, where -1 is itself an expected
// value. The separate tests below cover what rows don't hold: sub-element sizes, a text too long
// for its field, octal conversion and type names.
constexpr int ANY = -99;

// A row that expects failure has rc -1 and no DTL text. Its output is still compared, so an empty
// string there demands that the parser fails silently.
struct Case {
  int family;
  const char* text;
  int op;
  int rc;
  // Numbers are the parsed values, not the digits of the text: 017/12 is octal and gives element
  // 15, bit 10. A bit of -1 means the address names no bit. On failures that print a message the
  // style is -1 too, and the remaining fields are left open.
  int style, file, element, bit, sub, context, count;
  const char* dtl;     // expected DTL address text (rc 0)
  const char* output;  // expected printed text
};

// Similar texts give different nodes by family. O:17 is element 15 on families 4 and 6, but family
// 4 writes it back in octal as $O:17 and family 6 in decimal as $O:15. Bits past 15 also differ:
// family 4 keeps B3/17 as bit 17 of element 0, family 6 splits B3/400 into element 25, bit 0 (400
// = 25 x 16), and family 5 turns N7:0/20 into element 1, bit 4. A sub-element can bring its own
// bit, as DN does with 13 in T4:1.DN.
const Case kCases[] = {
    // word addresses: octal, any family
    {0, "017/12", OP_BLOCK_READ, 0, 0, 0, 15, 10, 0, 0, 1, "17/12", ""},
    {4, "017/12", OP_BLOCK_READ, 0, 0, 0, 15, 10, 0, 0, 1, "17/12", ""},
    {6, "017", OP_BLOCK_READ, 0, 0, 0, 15, -1, 0, 0, 1, "17", ""},
    {4, "8", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid octal number: 8\n"},
    {0, "8", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid octal number: 8\n"},
    {0, "10000", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid PLC-2 Address: 10000\n"},
    {0, "017/19", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid octal number: 19\n"},
    // PLC-5
    {4, "N7:0", OP_BLOCK_READ, 0, 2, 7, 0, -1, 0, 0, 1, "$N7:0", ""},
    {4, "N:0", OP_BLOCK_READ, 0, 2, 7, 0, -1, 0, 0, 1, "$N7:0", ""},
    {4, "$N7:5", OP_BLOCK_READ, 0, 2, 7, 5, -1, 0, 0, 1, "$N7:5", ""},
    {4, "\x81$\x82N7;5", OP_BLOCK_READ, 0, 2, 7, 5, -1, 0, 0, 1, "$N7:5", ""},
    {4, "A:5", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc5_add) must specify file number\n"},
    {4, "O:17/7", OP_BLOCK_READ, 0, 2, 0, 15, 7, 0, 0, 1, "$O:17/7", ""},
    {4, "O:18", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc5_add) invalid octal number: 18\n"},
    {4, "I:7/9", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc5_add) invalid octal number: 9\n"},
    {4, "B3/17", OP_BLOCK_READ, 0, 2, 3, 0, 17, 0, 0, 1, "$B3:0/17", ""},
    {4, "N7/3", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7/3\n"},
    {4, "N7:0,5", OP_BLOCK_READ, 0, 2, 7, 0, -1, 0, 0, 5, "$N7:0", ""},
    {4, "N7:0,x", OP_BLOCK_READ, 0, 2, 7, 0, -1, 0, 0, 1, "$N7:0", ""},
    {4, "N7:0,40000", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "N7:0,0", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "N40000:0", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "N7:99999", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "T4:1.DN", OP_BLOCK_READ, 0, 2, 4, 1, 13, 3, 0, 1, "$T4:1.DN/13", ""},
    {4, "T4:1.CTL", OP_BLOCK_READ, 0, 2, 4, 1, -1, 4, 0, 1, "$T4:1.CTL", ""},
    {4, "N7:1.ACC", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc5_add) N files do not have sub elements\n"},
    {4, "XY7:1", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "7N:1", OP_BLOCK_READ, 0, 0, 0, 7, -1, 0, 0, 1, "7", ""},
    {4, ":1", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "N7:\t0", OP_BLOCK_READ, 0, 2, 7, 0, -1, 0, 0, 1, "$N7:0", ""},
    // A sign or junk in the file or element number is no address.
    {4, "N7:-1", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7:-1\n"},
    {4, "N7:0x", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7:0x\n"},
    {4, "N7:", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7:\n"},
    {4, "N-7:0", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N-7:0\n"},
    {6, "N7:+3", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7:+3\n"},
    {4, "N7:\x01", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {4, "PD10:2.SWM", OP_BLOCK_WRITE, 0, 2, 10, 2, 4, 6, 0, 1, "$PD10:2.SWM/4", ""},
    {4, "PD10:2.KP", OP_EXCEPTION_WRITE, 0, 2, 10, 2, -1, 20, 0, 1, "$PD10:2.KP", ""},
    // SLC 500
    {6, "T4:2.ACC", OP_BLOCK_READ, 0, 4, 4, 2, -1, 5, 0, 1, "$T4:2.ACC", ""},
    {6, "T4:2.DN", OP_BLOCK_WRITE, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(slc500_add) write of DN element invalid\n"},
    {6, "T4:2.DN", OP_EXCEPTION_WRITE, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(slc500_add) write of DN element invalid\n"},
    {6, "T4:2.acc", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(slc500_add) acc not sub element of T\n"},
    {6, "T4:2.ACC,5", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(slc500_add) ACC,5 not sub element of T\n"},
    {6, "B3/400", OP_BLOCK_READ, 0, 4, 3, 25, 0, 0, 0, 1, "$B3:25/0", ""},
    {6, "N7/3", OP_BLOCK_READ, 0, 4, 7, 1, 3, 0, 0, 1, "$N7:1/3", ""},
    {6, "N7", OP_BLOCK_READ, 0, 4, 7, 0, -1, 0, 0, 1, "$N7:0", ""},
    {6, "O:17", OP_BLOCK_READ, 0, 4, 0, 15, -1, 0, 0, 1, "$O:15", ""},
    {6, "ST9:1.DATA", OP_BLOCK_WRITE, 0, 4, 9, 1, -1, 2, 0, 1, "$ST9:1.DATA", ""},
    // PLC-5/250: context digit, bits above 15 move into the element
    {5, "1N7:0", OP_BLOCK_READ, 0, 3, 7, 0, -1, 0, 1, 1, "$1N7:0", ""},
    {5, "N7:0/20", OP_BLOCK_READ, 0, 3, 7, 1, 4, 0, 0, 1, "$0N7:1/4", ""},
    {5, "2S:3", OP_BLOCK_READ, 0, 3, 0, 3, -1, 0, 2, 1, "$2S:3", ""},
    {5, "IS:17", OP_BLOCK_READ, 0, 3, 0, 15, -1, 0, 0, 1, "$IS:17", ""},
    {5, "1ST3:0.LEN", OP_BLOCK_WRITE, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc250_add) write of LEN element invalid\n"},
    {5, "1MSG32767:32767.DLEN", OP_BLOCK_READ, 0, 3, 32767, 32767, -1, 11, 1, 1,
     "$1MSG32767:32767.DLEN", ""},
    {5, "N7", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: N7\n"},
    // PLC-2: word addresses only
    {0, "N7:0", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    {1, "N7:0", OP_BLOCK_READ, -1, ANY, ANY, ANY, ANY, ANY, ANY, ANY, nullptr, ""},
    // PLC-3: octal bits, word and bit sub-element forms
    {2, "N7:3/10", OP_BLOCK_READ, 0, 1, 7, 3, 8, 0, 0, 1, "$N7:3/8", ""},
    {3, "N7:3/9", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid octal number: 9\n"},
    {2, "T:5", OP_BLOCK_READ, 0, 1, 0, 5, -1, 0, 0, 1, "$T5", ""},
    {2, "T:5.PRE", OP_BLOCK_READ, 0, 1, 0, 5, -1, 5, 0, 1, "$TPRE5", ""},
    {2, "T:5.TE", OP_BLOCK_READ, 0, 1, 0, 5, 15, 1, 0, 1, "$T5.TE/15", ""},
    {2, "C:5.CTL", OP_BLOCK_WRITE, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(plc3_add) write of CTL element invalid\n"},
    {3, "O:17/17", OP_BLOCK_READ, 0, 1, 0, 15, 15, 0, 0, 1, "$O0:17/17", ""},
    {2, "T5.TE", OP_BLOCK_READ, -1, -1, ANY, ANY, ANY, ANY, ANY, ANY, nullptr,
     "nodecust(address) invalid address format: T5.TE\n"},
};

class AddressTable : public ::testing::TestWithParam<Case> {};

TEST_P(AddressTable, Parses) {
  const Case& c = GetParam();
  // The node starts with one element of one word, as in the fuzz target. The row N7:0,x relies on
  // a count of 1 after an unreadable count, while N7:0,5 must replace it with 5.
  TagNode n{};
  n.count = 1;
  n.elem_words = 1;
  // The capture surrounds the parse alone. The checks come after it has ended, because gtest
  // reports failures on stdout as well and they would otherwise land in the compared text.
  testing::internal::CaptureStdout();
  const int rc = address(c.family, c.text, &n, c.op);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(out, c.output);
  // Fields are skipped one by one, so a failing row can still insist on style -1 while leaving the
  // others open.
  if (c.style != ANY) {
    EXPECT_EQ(n.style, c.style);
  }
  if (c.file != ANY) {
    EXPECT_EQ(n.file_number, c.file);
  }
  if (c.element != ANY) {
    EXPECT_EQ(n.element, c.element);
  }
  if (c.bit != ANY) {
    EXPECT_EQ(n.bit, c.bit);
  }
  if (c.sub != ANY) {
    EXPECT_EQ(n.sub, c.sub);
  }
  if (c.context != ANY) {
    EXPECT_EQ(n.context, c.context);
  }
  if (c.count != ANY) {
    EXPECT_EQ(n.count, c.count);
  }
  if (c.dtl) {
    char text[DTL_ADDRESS_SIZE];
    // The return value is the full length of the text even when it is cut, so this equality also
    // proves that nothing was lost. The longest row, $1MSG32767:32767.DLEN, has 21 characters and
    // just fits.
    EXPECT_EQ(dtl_address_text(&n, text), strlen(c.dtl));
    EXPECT_STREQ(text, c.dtl);
  }
}

// The family, the address text (other characters than letters and digits
// as '_') and the row: family4_T4_1_DN_23.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string n = "family" + std::to_string(info.param.family) + "_";
  // gtest allows only letters, digits and underscores in these names. The cast matters for rows
  // with bytes such as 0x81: where char is signed they are negative, which isalnum must not be
  // given.
  for (const char* p = info.param.text; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  // The index keeps names unique. T4:2.DN stands twice for family 6 with only the operation
  // differing, and gtest refuses duplicate names.
  return n + "_" + std::to_string(info.index);
}

// Each row becomes a test of its own, so one wrong row neither hides nor stops the others.
INSTANTIATE_TEST_SUITE_P(Grammar, AddressTable, ::testing::ValuesIn(kCases), case_name);

// Checks the layout fields that the table leaves out. Both sub-elements lie at word offset 2, but
// the family 6 timer has 3 words and a PT_INT2 value, the family 5 timer 6 words and a PT_INT4
// value.
TEST(PlcAddr, SubElementFields) {
  TagNode n{};
  n.count = 1;
  n.elem_words = 1;
  ASSERT_EQ(address(6, "T4:2.ACC", &n, OP_BLOCK_READ), 0);
  EXPECT_EQ(n.word_offset, 2);
  EXPECT_EQ(n.sub_type, PT_INT2);
  EXPECT_EQ(n.elem_words, 3);
  // elem_words is left at 0 here, so the 6 expected below can only come from the parser.
  TagNode p{};
  p.count = 1;
  ASSERT_EQ(address(5, "1T4:0.PRE", &p, OP_BLOCK_READ), 0);
  EXPECT_EQ(p.word_offset, 2);
  EXPECT_EQ(p.sub_type, PT_INT4);
  EXPECT_EQ(p.elem_words, 6);
}

// The full text needs 22 characters and the field keeps 21 plus the terminator, so the single bit
// digit after the slash is lost. The return value still reports 22, which is how a caller can tell
// that the text was cut.
TEST(PlcAddr, LongTextIsCutAtItsField) {
  TagNode n{};
  n.count = 1;
  ASSERT_EQ(address(5, "1PD32767:32767.PVHA", &n, OP_BLOCK_READ), 0);
  char text[DTL_ADDRESS_SIZE];
  EXPECT_EQ(dtl_address_text(&n, text), 22u);
  EXPECT_STREQ(text, "$1PD32767:32767.PVHA/");
}

// Conversion stops at the first character that is no digit: 17x gives 1 x 8 + 7 = 15, and x17
// gives 0, the same as an empty text. The digits 8 and 9 are different: they make the whole number
// invalid, reported as -1.
TEST(PlcAddr, OctalToInt) {
  EXPECT_EQ(octal_to_int("17"), 15);
  EXPECT_EQ(octal_to_int("17x"), 15);
  EXPECT_EQ(octal_to_int("x17"), 0);
  EXPECT_EQ(octal_to_int(""), 0);
  EXPECT_EQ(octal_to_int("18"), -1);
  // Too large a value stops at the largest int instead of wrapping, so it can't turn negative and
  // pass for the -1 of a bad digit.
  EXPECT_EQ(octal_to_int("777777777777777777"), 2147483647);
}

// An unknown type number gives a printable question mark and not a null pointer.
TEST(PlcAddr, TypeNames) {
  EXPECT_STREQ(plc_type_name(PT_FLT), "FLT");
  EXPECT_STREQ(plc_type_name(PT_ST), "ST");
  EXPECT_STREQ(plc_type_name(42), "?");
}

}  // namespace
