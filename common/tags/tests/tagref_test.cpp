// Tag references: parsing into parts, every refusal, index and dimension
// texts, element offsets, formatting, and resolution through a real object
// table in a temporary folder.
#include "common/tags/tagref.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/kxtest.h"

namespace {

// Callers compare with these numbers: the names keep them.
static_assert(TAGREF_OK == 0 && TAGREF_ENOTFOUND == -1 && TAGREF_EBADREC == -2 && TAGREF_ENULL == -3 &&
                  TAGREF_ESYNTAX == -5 && TAGREF_ECHAR == -6 && TAGREF_ETOOLONG == -7 && TAGREF_EDIMS == -8 &&
                  TAGREF_EDIMSLONG == -9 && TAGREF_ECOUNT == -10 && TAGREF_ERANGE == -11 && TAGREF_EMEMBER == -12,
              "tag-reference result codes");
static_assert(VALUE_TEXT_OTHER == -1 && VALUE_TEXT_TAG == 1 && VALUE_TEXT_NUMBER == 2 && VALUE_TEXT_STRING == 3,
              "value text kinds");

// Rows with an error code leave the four part texts null; the loop skips them before they would be
// compared.
struct ParseCase {
  const char* text;
  int code;
  const char* node;
  const char* name;
  const char* dims;
  const char* member;
};

// Each error code covers one kind of refusal: -5 the arrangement of the parts, -6 a character, -7
// a length, -8 a malformed index text, -9 an index text that is too long.
TEST(TagRef, ParseTable) {
  // One character more than a whole reference may have (48), one more than a name may have (32),
  // and a name of exactly 32.
  const std::string n49(49, 'a');
  const std::string n33(33, 'a');
  const std::string n32(32, 'a');
  // node 8 + ':' + name 15 + index text 16 + '.' + member 7 = 48 characters,
  // node:name.member = 32.
  const std::string full48 = "abcdefgh:n234567890123_5[1][2][3][4][99].m234567";
  // Index text is limited to 16 characters: "[1][2][3][4][99]" has 16 and passes,
  // "[1][2][3][4][5][6]" has 18 and gives -9. A name that would fit on its own can still fail
  // through the sum of node, name and member.
  const ParseCase cases[] = {
      {"node1:pump[2][3].status", 0, "node1", "pump", "[2][3]", "status"},
      {"pump", 0, "", "pump", "", ""},
      {"pump.st", 0, "", "pump", "", "st"},
      {"@a$_b[0]", 0, "", "@a$_b", "[0]", ""},
      {n32.c_str(), 0, "", n32.c_str(), "", ""},
      {full48.c_str(), 0, "abcdefgh", "n234567890123_5", "[1][2][3][4][99]", "m234567"},
      {"pump.", -5, nullptr, nullptr, nullptr, nullptr},
      {"a:b:c", -5, nullptr, nullptr, nullptr, nullptr},
      {":pump", -5, nullptr, nullptr, nullptr, nullptr},
      {"a.b.c", -5, nullptr, nullptr, nullptr, nullptr},
      {"[1]", -5, nullptr, nullptr, nullptr, nullptr},
      {"", -5, nullptr, nullptr, nullptr, nullptr},
      {"a[1]:b", -5, nullptr, nullptr, nullptr, nullptr},
      {"pump.st[2]", -5, nullptr, nullptr, nullptr, nullptr},
      {"pump[2]x", -8, nullptr, nullptr, nullptr, nullptr},
      {"pump[1.5]", -8, nullptr, nullptr, nullptr, nullptr},
      {"pump[]", -8, nullptr, nullptr, nullptr, nullptr},
      {"pump[1][2", -8, nullptr, nullptr, nullptr, nullptr},
      {"pump[70000]", -8, nullptr, nullptr, nullptr, nullptr},
      {"pump[1][2][3][4][5][6]", -9, nullptr, nullptr, nullptr, nullptr},
      {"1pump", -6, nullptr, nullptr, nullptr, nullptr},
      {"pu-mp", -6, nullptr, nullptr, nullptr, nullptr},
      {"p\xC3\xBCmp", -6, nullptr, nullptr, nullptr, nullptr},
      {"n-1:pump", -6, nullptr, nullptr, nullptr, nullptr},
      {"pump.9st", -6, nullptr, nullptr, nullptr, nullptr},
      {n49.c_str(), -7, nullptr, nullptr, nullptr, nullptr},
      {n33.c_str(), -7, nullptr, nullptr, nullptr, nullptr},
      {"node12345:pump", -7, nullptr, nullptr, nullptr, nullptr},
      {"pump.abcdefghijklmnopq", -7, nullptr, nullptr, nullptr, nullptr},
      // node 8 + 1 + name 20 + 1 + member 5 = 35 > 32
      {"abcdefgh:abcdefghijabcdefghij.abcde", -7, nullptr, nullptr, nullptr, nullptr},
  };
  // One record serves all rows, so a parse must also empty the parts its text lacks: "pump"
  // follows a row that filled all four.
  TagRef r;
  tagref_init(&r);
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tagref_parse(&r, c.text), c.code);
    // The mark survives a refused text, so the record can be used for the next parse without a new
    // tagref_init.
    EXPECT_EQ(r.magic, TAGREF_MAGIC);
    if (c.code != 0) continue;
    EXPECT_STREQ(r.node, c.node);
    EXPECT_STREQ(r.name, c.name);
    EXPECT_STREQ(r.dims, c.dims);
    EXPECT_STREQ(r.member, c.member);
  }
}

TEST(TagRef, RecordChecksAndPlainParse) {
  TagRef* r = tagref_new();
  ASSERT_NE(r, nullptr);
  // The plain form refuses a member, but the record already holds the name and its member is
  // empty. Indices are allowed, as the next parse shows.
  EXPECT_EQ(tagref_parse_plain(r, "pump.status"), -12);
  EXPECT_STREQ(r->name, "pump");
  EXPECT_STREQ(r->member, "");
  EXPECT_EQ(tagref_parse_plain(r, "pump[4]"), 0);
  // A null text gives -3 and a null record -2, the same code as a record without its mark.
  EXPECT_EQ(tagref_parse(r, nullptr), -3);
  EXPECT_EQ(tagref_parse(nullptr, "pump"), -2);
  EXPECT_EQ(tagref_set_member(r, nullptr), -3);
  // Setters: empty empties, too long and bad characters are refused and keep
  // the old value.
  EXPECT_EQ(tagref_set_member(r, "open"), 0);
  EXPECT_EQ(tagref_set_member(r, "x.y"), -6);
  EXPECT_EQ(tagref_set_member(r, "abcdefghijklmnopq"), -7);
  EXPECT_STREQ(r->member, "open");
  EXPECT_EQ(tagref_set_member(r, ""), 0);
  EXPECT_STREQ(r->member, "");
  EXPECT_EQ(tagref_set_name(r, "a.b"), 0);  // a name may hold '.' when set directly
  // The setter applies the same rules to index text as the parser, including the limit of 16
  // characters.
  EXPECT_EQ(tagref_set_dims(r, "[1]x"), -8);
  EXPECT_EQ(tagref_set_dims(r, "[1][2][3][4][5][6]"), -9);
  // A copy on the stack with its mark erased stands for a record that was not initialised; the
  // functions must refuse it before using its contents.
  TagRef copy = *r;
  copy.magic = 0;
  EXPECT_EQ(tagref_set_node(&copy, "n"), -2);
  EXPECT_EQ(tagref_format(&copy, 15, nullptr, 0), -2);
  tagref_free(&copy);  // no magic: left alone (it is not heap memory)
  tagref_free(r);
}

// Runs two parsers over one table: list selects the comma form used for dimensions, otherwise the
// text is a bracketed index.
TEST(TagRef, IndexAndDimensionTexts) {
  struct Case {
    bool list;
    const char* text;
    int result;
    std::vector<uint16_t> values;  // capacity 4
  };
  // The product of the sizes has to stay below 65535, and an index n counts as size n + 1. So
  // "[65533]" passes as 65534 and "[65534]" fails, while in the comma form 65534 itself still
  // passes. "300,300" fails with 90000.
  const Case cases[] = {
      {false, "[2][3]", 2, {2, 3, 0, 0}},
      {false, "", 0, {0, 0, 0, 0}},
      {false, "[65533]", 1, {65533, 0, 0, 0}},
      {false, "[65534]", -11, {}},
      {false, "[255][255]", -11, {}},  // 256 * 256
      {false, "[1][2][3][4][5]", 5, {1, 2, 3, 4}},
      {false, "[]", -8, {}},
      {false, "2", -8, {}},
      {false, "[1[2]]", -8, {}},
      {false, "[1]]", -8, {}},
      {false, "[1", -8, {}},
      {false, "[99999999999999999999]", -11, {}},
      {true, "10,20", 2, {10, 20, 0, 0}},
      {true, "", 0, {0, 0, 0, 0}},
      {true, "65534", 1, {65534, 0, 0, 0}},
      {true, "65535", -11, {}},
      {true, "300,300", -11, {}},
      {true, "10,", -8, {}},
      {true, ",10", -8, {}},
      {true, "10,,2", -8, {}},
      {true, "10;20", -8, {}},
      {true, "[10]", -8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with nines so that the expected zeros prove that the parser clears the places it has
    // no value for.
    uint16_t out[4] = {9, 9, 9, 9};
    int got = c.list ? tagref_parse_dim_list(c.text, out, 4) : tagref_parse_dims(c.text, out, 4);
    // The result counts all indices in the text, not those stored: five indices with room for four
    // return 5 and fill four places.
    EXPECT_EQ(got, c.result);
    if (got >= 0) {
      EXPECT_EQ(std::vector<uint16_t>(out, out + 4), c.values);
    }
  }
  // With no room at all the call only checks and counts.
  EXPECT_EQ(tagref_parse_dims("[7][8]", nullptr, 0), 2);
}

// The last index runs fastest: [3][4] in 10 by 20 is 3 * 20 + 4 = 64. Dimensions may be written
// with brackets or commas.
TEST(TagRef, ElementOffsets) {
  struct Case {
    const char* indices;
    const char* dims;
    int code;
    uint16_t offset;
  };
  // The number of indices must equal the number of dimensions, in both directions. The limit
  // applies to the element's offset and not to the whole array: [2][40000] has 80000 elements, but
  // [1][0] lies at 40000 and passes.
  const Case cases[] = {
      {"[3][4]", "[10][20]", 0, 64},
      {"[3][4]", "10,20", 0, 64},
      {"[0][0]", "[10][20]", 0, 0},
      {"[9][19]", "[10][20]", 0, 199},
      {"", "", 0, 0},
      {"[10][0]", "[10][20]", -11, 0},
      {"[0][20]", "[10][20]", -11, 0},
      {"[3]", "[10][20]", -10, 0},
      {"[1][2][3]", "[10][20]", -10, 0},
      {"[1]", "", -10, 0},
      {"", "[4]", -10, 0},
      {"[1][0]", "[2][40000]", 0, 40000},
      {"[2][0]", "[3][40000]", -11, 0},  // 80000 passes 65535
      {"[0]", "[65535]", -11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.indices) + " in " + c.dims);
    uint16_t off = 7;
    EXPECT_EQ(tagref_element_offset(c.indices, c.dims, &off), c.code);
    // The offset is compared only on success; the table makes no demand on it after a refusal.
    if (c.code == 0) {
      EXPECT_EQ(off, c.offset);
    }
  }
  uint16_t off;
  EXPECT_EQ(tagref_element_offset(nullptr, "", &off), -3);
}

TEST(TagRef, OffsetAddAndSubtract) {
  TagRef r;
  tagref_init(&r);
  ASSERT_EQ(tagref_parse(&r, "pump[2][3]"), 0);
  // Type 2, index 100. The reference lies 2 * 20 + 3 = 43 elements into the array, which gives
  // index 143 when added and 57 when subtracted; the type half stays unchanged.
  const uint32_t id = 2u | (100u << 16);
  uint32_t out = 0;
  EXPECT_EQ(tagref_offset_add(&r, &id, "[10][20]", &out), 0);
  EXPECT_EQ(out, 2u | (143u << 16));
  EXPECT_EQ(tagref_offset_sub(&r, &id, "[10][20]", &out), 0);
  EXPECT_EQ(out, 2u | (57u << 16));
  // A failing offset writes the error tag id.
  EXPECT_EQ(tagref_offset_add(&r, &id, "[10]", &out), -10);
  EXPECT_EQ(out, TAGREF_ERROR_ID);
  uint8_t bytes[4];
  // Checks the bytes as they lie in memory. On a little-endian machine they read as type 0xFFFF
  // and index 0xFFFE.
  memcpy(bytes, &out, 4);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0xFE);
  EXPECT_EQ(bytes[3], 0xFF);
  // An element before index 0 or past index 0xFFFF names no tag.
  const uint32_t low = 2u | (40u << 16), high = 2u | (0xFFF0u << 16);
  // Cleared before each call, otherwise the error id of the previous failure would satisfy the
  // check. Here 40 - 43 falls below 0, and further down 65520 + 43 = 65563 passes 65535.
  out = 0;
  EXPECT_EQ(tagref_offset_sub(&r, &low, "[10][20]", &out), -11);
  EXPECT_EQ(out, TAGREF_ERROR_ID);
  out = 0;
  EXPECT_EQ(tagref_offset_add(&r, &high, "[10][20]", &out), -11);
  EXPECT_EQ(out, TAGREF_ERROR_ID);
  EXPECT_EQ(tagref_offset_add(nullptr, &id, "", &out), -2);
  EXPECT_EQ(tagref_offset_add(&r, nullptr, "", &out), -3);
}

// The mask adds up the parts: 1 node, 2 name, 4 index text, 8 member.
TEST(TagRef, FormatSelectedParts) {
  TagRef r;
  tagref_init(&r);
  ASSERT_EQ(tagref_parse(&r, "node1:pump[2][3].status"), 0);
  struct Case {
    int mask;
    const char* text;
  };
  // Separators depend on the selection: the colon is left out when nothing follows the node, while
  // the dot belongs to the member and is written even when it stands alone.
  const Case cases[] = {
      {2 | 4, "pump[2][3]"},
      {15, "node1:pump[2][3].status"},
      {1 | 2 | 8, "node1:pump.status"},
      {1, "node1"},  // the length counts only what is written
      {8, ".status"},
      {0, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The filling makes the string comparison fail if no terminator is written, above all for the
    // empty result.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(tagref_format(&r, c.mask, buf, sizeof buf), static_cast<int>(strlen(c.text))) << c.mask;
    EXPECT_STREQ(buf, c.text);
    // A null buffer of size 0 asks for the length alone.
    EXPECT_EQ(tagref_format(&r, c.mask, nullptr, 0), static_cast<int>(strlen(c.text)));
  }
  char small[5];
  // The result is the full length, 5 + 1 + 4 + 6 + 1 + 6 = 23, although only four characters and
  // the terminator fit. A caller detects a cut text by comparing the result with its buffer size.
  EXPECT_EQ(tagref_format(&r, 15, small, sizeof small), 23);
  EXPECT_STREQ(small, "node");
  ASSERT_EQ(tagref_parse(&r, "pump.st"), 0);
  char buf[16];
  EXPECT_EQ(tagref_format(&r, 1 | 2, buf, sizeof buf), 4);  // no node, no colon
  EXPECT_STREQ(buf, "pump");
}

TEST(TagRef, ValueTextKinds) {
  // The first character alone decides: a letter, '_', '@' or '$' means a tag, a digit, '-' or '.'
  // a number, a quote a string. Leading blanks are not skipped, so " a" is none of these.
  const struct {
    const char* text;
    int kind;
  } cases[] = {{"pump", 1}, {"_x", 1}, {"@a", 1}, {"$a", 1}, {"-5", 2}, {".5", 2}, {"7", 2},
               {"'on'", 3}, {"#x", -1}, {"", -1},  {" a", -1}, {nullptr, -1}};
  for (const auto& c : cases) EXPECT_EQ(value_text_kind(c.text), c.kind) << (c.text ? c.text : "(null)");
  // Answers 0 for a permitted character and -1 otherwise, so it must not be used as a truth value.
  EXPECT_EQ(tagref_first_char_ok("a"), 0);
  EXPECT_EQ(tagref_first_char_ok("9"), -1);
  EXPECT_EQ(tagref_first_char_ok(nullptr), -1);
}

// Writes ct/object.ct with (name, segment, offset, dimensions) records,
// sorted by name as the object table requires.
void write_objects(const std::string& app, std::vector<ObjectRecord> recs) {
  std::filesystem::create_directories(app + "/ct");
  // Sorts with the object table's own comparison, since a different string order could make a
  // lookup miss records that are there.
  std::sort(recs.begin(), recs.end(),
            [](const ObjectRecord& a, const ObjectRecord& b) { return object_name_cmp(a.name, b.name) < 0; });
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, app.c_str(), "ct/object.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
  uint8_t raw[OBJECT_RECORD_SIZE];
  for (const ObjectRecord& r : recs) {
    object_record_encode(raw, &r);
    // Writes at the current record count, which places each record behind the last one.
    ASSERT_EQ(ct_write_record(&ct, raw, ct.entry.record_count), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

// The segment becomes the type half of the resolved tag id and the offset its index half; for an
// array the offset is the index of element zero.
ObjectRecord obj(const char* name, uint16_t seg, uint16_t off, const char* dims) {
  ObjectRecord r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.domain, sizeof r.domain, "CONTROL");
  snprintf(r.type, sizeof r.type, "ANALOG");
  snprintf(r.dimensions, sizeof r.dimensions, "%s", dims);
  r.segment = seg;
  r.offset = off;
  return r;
}

TEST(TagRef, ResolveThroughTheObjectTable) {
  kxt::TempDir tmp;
  // Passed out of name order on purpose of no test row; write_objects sorts its own copy.
  write_objects(tmp.path(), {obj("PUMP", 2, 10, "10,20"), obj("N1:VALVE.OPEN", 0, 3, ""), obj("FLOW", 4, 1, "")});
  CtFile ct{};
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  struct Case {
    const char* text;
    int code;
    uint32_t id;
  };
  // PUMP starts at index 10, so [3][4] resolves to 10 + 64 = 74. Node and member belong to the
  // name that is looked up: "VALVE.OPEN" without its node is not found. An array without indices
  // and a single tag with an index both give -10.
  const Case cases[] = {
      {"PUMP[3][4]", 0, 2u | (74u << 16)},
      {"PUMP[0][0]", 0, 2u | (10u << 16)},
      {"N1:VALVE.OPEN", 0, 0u | (3u << 16)},
      {"FLOW", 0, 4u | (1u << 16)},
      {"PUMP[10][0]", -11, TAGREF_ERROR_ID},
      {"PUMP[3]", -10, TAGREF_ERROR_ID},
      {"PUMP", -10, TAGREF_ERROR_ID},
      {"FLOW[1]", -10, TAGREF_ERROR_ID},
      {"VALVE.OPEN", -1, TAGREF_ERROR_ID},
      {"MISSING", -1, TAGREF_ERROR_ID},
  };
  TagRef r;
  tagref_init(&r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(tagref_parse(&r, c.text), 0);
    uint32_t id = 0;
    EXPECT_EQ(tagref_resolve(&r, &ct, &id), c.code);
    EXPECT_EQ(id, c.id);
  }
  ObjectRecord rec;
  ASSERT_EQ(tagref_parse(&r, "N1:VALVE[2].OPEN"), 0);
  EXPECT_EQ(tagref_find_object(&r, &ct, &rec), 0);  // found without the indices
  EXPECT_EQ(rec.offset, 3);
  // A null table counts as a null argument, not as an object that was not found.
  EXPECT_EQ(tagref_find_object(&r, nullptr, &rec), -3);
  ct_close(&ct);
  // A table cut short after it was opened cannot be read (past what the
  // reader holds in its buffer): no answer.
  kxt::TempDir big;
  std::vector<ObjectRecord> many;
  char name[16];
  // Enough records that the one looked up later is not among those the reader already holds.
  for (int i = 0; i < 100; ++i) {
    snprintf(name, sizeof name, "T%03d", i);
    many.push_back(obj(name, 1, static_cast<uint16_t>(i + 1), ""));
  }
  write_objects(big.path(), many);
  ASSERT_EQ(object_open(&ct, big.path().c_str()), CT_OK);
  // Cut only after object_open has succeeded, so the failure comes up during the lookup and not
  // while opening.
  ASSERT_EQ(truncate(big.file("ct/object.ct").c_str(), 64), 0);
  uint32_t id = 0;
  ASSERT_EQ(tagref_parse(&r, "T050"), 0);
  // The read error has its own code, so a damaged table is not mistaken for a missing name; the id
  // is set to the error id all the same.
  EXPECT_EQ(tagref_resolve(&r, &ct, &id), TAGREF_EREAD);
  EXPECT_EQ(id, TAGREF_ERROR_ID);
  ct_close(&ct);
}

}  // namespace
