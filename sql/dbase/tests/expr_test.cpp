// Key expressions: the keys they give on real records, their key types and
// lengths, and the E4 codes of expressions that cannot be compiled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/dbase/dbkexpr.h"
#include "testing/kxtest.h"

namespace {

// The hook is a plain function with no state of its own, so the codes it receives collect in this
// global. Tests compare the whole list, so a code reported twice fails as surely as a wrong one.
std::vector<int> g_codes;
int record_hook(DbkContext*, int code, const char* const*) {
  g_codes.push_back(code);
  return code;
}

// The widths matter to the tests: LONG and NAME make exactly 100 bytes, LONG and BIG 101, and WHEN
// is a date wider than the usual 8. The null name ends the list.
const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 10, 0}, {"QTY", 'N', 6, 0},   {"PRICE", 'N', 8, 2}, {"RATE", 'F', 11, 5},
    {"WHEN", 'D', 14, 0}, {"DAY", 'D', 8, 0},   {"OK", 'L', 1, 0},    {"LONG", 'C', 90, 0},
    {"BIG", 'C', 11, 0},  {nullptr, 0, 0, 0},
};

class ExprTest : public ::testing::Test {
 protected:
  // The hook goes in after dbk_init so that initialising cannot overwrite it. A failed ASSERT here
  // keeps the test body from running with a null table.
  void SetUp() override {
    dbk_init(&ctx);
    ctx.error_hook = record_hook;
    g_codes.clear();
    d = dbf_create(&ctx, dir.file("t.dbf").c_str(), kFields);
    ASSERT_NE(d, nullptr);
    dbf_blank(d);
  }
  void TearDown() override { dbk_close_all(&ctx); }
  void set(const char* field, const char* text) { fld_assign(dbf_field_by_name(d, field), text); }
  // Compiles the text, builds its key from the current record and frees the expression, so each
  // call sees the latest set(). The type is read before the free.
  std::string key(const char* text, char* type = nullptr) {
    DbkExpr* e = expr_parse(d, text);
    EXPECT_NE(e, nullptr) << text;
    if (!e) return "<error>";
    // Filled with '?' so that any byte expr_key leaves unwritten shows up in the comparison.
    std::string k(static_cast<size_t>(expr_key_len(e)), '?');
    expr_key(e, dbf_record(d), k.data());
    if (type) *type = expr_type(e);
    expr_free(e);
    return k;
  }
  kxt::TempDir dir;
  DbkContext ctx;
  DbfData* d = nullptr;
};

TEST_F(ExprTest, KeysOfEachFormOnRealRecords) {
  set("NAME", "pump");
  set("QTY", "-5");
  set("OK", "");
  char type = 0;
  EXPECT_EQ(key("NAME", &type), "pump      ");
  EXPECT_EQ(type, 'C');
  EXPECT_EQ(key("str(qty,6,0)"), "    -5");  // negative, names in any case
  EXPECT_EQ(key("STR(QTY)"), "        -5");   // 10 wide by default
  EXPECT_EQ(key("STR(QTY,1,0)"), "*");         // too wide: asterisks
  set("QTY", "123456");
  EXPECT_EQ(key("STR(QTY,3,0)"), "***");
  set("PRICE", "12.5");
  EXPECT_EQ(key("STR(PRICE,8,2)"), "   12.50");
  EXPECT_EQ(key("DTOS(WHEN)"), std::string(14, ' '));  // blank date: blanks kept
  set("WHEN", "20261214093000");
  EXPECT_EQ(key("DTOS(WHEN)"), "20261214093000");       // the whole 14-wide text
  set("DAY", "19991231");
  EXPECT_EQ(key("DTOS(DAY)"), "19991231");
  EXPECT_EQ(key("IIF(OK,'1','0')"), "0");  // blank logical is false
  set("OK", "T");
  EXPECT_EQ(key("IIF( OK , '1' , '0' )"), "1");
  EXPECT_EQ(key("IIF(OK,'yes','n')"), "yes");
  set("OK", "F");
  // The key length is fixed by the longer branch, 'yes', so the one-letter result is padded to 3.
  EXPECT_EQ(key("IIF(OK,'yes','n')"), "n  ");
  // 10 + 6 + 14 + 1 = 31 bytes, each part keeping its full width.
  EXPECT_EQ(key("NAME+STR(QTY,6,0)+DTOS(WHEN)+IIF(OK,'1','0')"),
            "pump      123456202612140930000");
  EXPECT_EQ(key("QTY", &type).size(), 8u);
  EXPECT_EQ(type, 'N');
  key("DAY", &type);
  EXPECT_EQ(type, 'D');
  key("OK", &type);
  EXPECT_EQ(type, 'L');
  // Blank fields and numbers too wide for STR must not report an error.
  EXPECT_TRUE(g_codes.empty());
}

TEST_F(ExprTest, NumericKeysSortLikeTheirNumbers) {
  // Must stay in ascending order, as each key is compared with the one before.
  const double v[] = {-1e10, -5, -0.5, 0, 0.25, 3.5, 1e10};
  std::string prev;
  for (double x : v) {
    char k[8];
    expr_encode_double(x, k);
    EXPECT_EQ(expr_decode_double(k), x);
    // The length is given because a key may hold zero bytes; std::string compares bytes as
    // unsigned, like memcmp.
    std::string s(k, 8);
    if (!prev.empty()) {
      EXPECT_LT(prev, s) << x;
    }
    prev = s;
  }
  char a[8], b[8];
  // The two zeros compare equal but differ in their sign bit, so the encoder must give them one
  // key.
  expr_encode_double(-0.0, a);
  expr_encode_double(0.0, b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
}

TEST_F(ExprTest, KeyLimitIsOneHundredBytes) {
  DbkExpr* e = expr_parse(d, "LONG+NAME");  // 90 + 10
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(expr_key_len(e), kExprKeyMax);
  expr_free(e);
  EXPECT_EQ(expr_parse(d, "LONG+BIG"), nullptr);  // 101
  EXPECT_EQ(g_codes, std::vector<int>{E4KEYSIZE});
}

TEST_F(ExprTest, FaultyExpressionsGiveTheirCodes) {
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"", E4COMPLETE},
      {"NAME+", E4COMPLETE},
      {"NOPE", E4UNREC_VALUE},
      {"FOO(NAME)", E4UNREC_FUNCTION},
      {"STR(QTY,6", E4RIGHT_MISSING},
      {"IIF(OK '1','0')", E4COMMA_EXPECTED},
      {"IIF(OK,'1')", E4NUM_PARMS},
      {"DTOS(WHEN,1)", E4NUM_PARMS},
      {"DTOS(NAME)", E4TYPE_SUB},
      {"STR(NAME,5,0)", E4TYPE_SUB},
      {"IIF(NAME,'1','0')", E4TYPE_SUB},
      {"NAME+QTY", E4TYPE_SUB},
      {"STR(QTY,4,4)", E4TYPE_SUB},
      {"IIF(OK,'1','0)", E4UNTERMINATED},
      {"A->NAME", E4DATA_NAME},
      {"NAME*2", E4UNREC_OPERATOR},
      {"NAME+" + std::string(251, 'X'), E4OVERFLOW},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the list must hold exactly that case's code.
    g_codes.clear();
    EXPECT_EQ(expr_parse(d, c.text.c_str()), nullptr) << c.text;
    EXPECT_EQ(g_codes, std::vector<int>{c.code}) << c.text;
  }
}

}  // namespace
