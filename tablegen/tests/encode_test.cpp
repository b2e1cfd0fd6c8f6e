// The field encoding: the primitive writers and the format letters as tables
// of cases compared byte for byte, the record buffer's end, and whole
// records built from a row of a real configuration database (tag addresses,
// OBJECT attributes of a known and an unknown tag, substitution, defaults,
// skips and padding).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "tablegen/cdb.h"
#include "tablegen/encode.h"
#include "tablegen/service.h"
#include "tablegen/tests/tgfixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes written() {
  const int n = enc_position() < REC_BUF_SIZE ? enc_position() : REC_BUF_SIZE;
  return Bytes(enc_buffer(), enc_buffer() + n);
}

std::string hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (unsigned char c : b) {
    snprintf(two, sizeof two, "%02X ", c);
    s += two;
  }
  return s;
}

FieldDef field(char format, int size, int kind = FK_VALUE) {
  FieldDef f{};
  f.column = FIELD_COLUMN_UNKNOWN;
  f.format = format;
  f.size = size;
  f.kind = kind;
  return f;
}

class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    msg_init("tabmill");
    cd_set_verbosity(0);
  }
  // Bytes of one field written into an empty block of check size; the
  // standard output of the writer in *said.
  template <typename F>
  Bytes run(int check, F write, std::string* said = nullptr) {
    enc_reset(check);
    testing::internal::CaptureStdout();
    write();
    const std::string out = testing::internal::GetCapturedStdout();
    if (said) *said = out;
    return written();
  }
};

TEST_F(EncodeTest, FormatsAndSizes) {
  struct Case {
    char format;
    int size;
    const char* text;
    Bytes bytes;
  };
  const unsigned char ff = 0xFF;
  const Case cases[] = {
      {'D', 1, "-2", {0xFE}},
      {'D', 2, "-2", {0xFE, ff}},
      {'D', 3, "-2", {0xFE, ff, ff}},
      {'D', 4, "258", {2, 1, 0, 0}},
      {'D', 6, "-2", {0xFE, ff, ff, ff, ff, ff}},
      {'D', 8, "-2", {0xFE, ff, ff, ff, ff, ff, ff, ff}},
      {'D', 8, "2", {2, 0, 0, 0, 0, 0, 0, 0}},
      {'D', 2, "", {0, 0}},
      {'O', 2, "  17x", {15, 0}},
      {'X', 4, " 0x1aF", {0xAF, 1, 0, 0}},
      {'X', 2, "ffz", {0xFF, 0}},
      {'F', 4, "1.5", {0, 0, 0, 0}},
      {'F', 8, "1.5", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {'F', 10, "1.5", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0}},
      {'S', 6, "'ab  ", {'a', 'b', 0, 0, 0, 0}},
      {'T', 3, "abcdef", {'a', 'b', 'c'}},
      {'S', 2, "", {0, 0}},
  };
  for (const Case& c : cases) {
    const FieldDef f = field(c.format, c.size);
    std::string said;
    EXPECT_EQ(run(64, [&] { output_value(&f, c.text); }, &said), c.bytes)
        << c.format << c.size << " " << c.text;
    EXPECT_EQ(said, "");
  }
}

TEST_F(EncodeTest, BlankTagAddresses) {
  struct Case {
    char format;
    int size;
    Bytes bytes;
  };
  const unsigned char ff = 0xFF;
  const Case cases[] = {
      {'D', 12, {'6', '5', '5', '3', '5', ':', '6', '5', '5', '3', '5', 0}},
      {'X', 10, {'f', 'f', 'f', 'f', ':', 'f', 'f', 'f', 'f', 0}},
      {'O', 4, {'1', '7', '7', '7'}},
      {'T', 6, {ff, ff, ff, ff, 0, 0}},
      {'S', 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const FieldDef f = field(c.format, c.size, FK_TAG);
    EXPECT_EQ(run(64, [&] { output_tag(&f, "", nullptr); }), c.bytes) << c.format;
    EXPECT_EQ(run(64, [&] { output_tag(&f, "  ", nullptr); }), c.bytes) << c.format;
  }
}

TEST_F(EncodeTest, KeyEntriesMatchWholeWords) {
  // Last key-file line first: "ON 1", "OPEN 2", "AB CD 3".
  KeyEntry k3{const_cast<char*>("ON"), const_cast<char*>("1"), 2, nullptr};
  KeyEntry k2{const_cast<char*>("OPEN"), const_cast<char*>("2"), 4, &k3};
  KeyEntry k1{const_cast<char*>("AB CD"), const_cast<char*>("3"), 5, &k2};
  struct Case {
    int kind;
    const char* value;
    int expect;
    const char* warned;  // part of standard error, "" for none
  };
  const Case cases[] = {
      {FK_KEY, "ON", 1, ""},
      {FK_KEY, "ON and more", 1, ""},
      {FK_KEY, "ONE", 0, "ONE"},
      {FK_KEY, "OPEN", 2, ""},
      {FK_KEY, "AB CD x", 3, ""},
      {FK_KEY, "", 0, ""},
      {FK_KEYCHAR, "ONE", -1, ""},
      {FK_KEYCHAR, "OPEN", 2, ""},
  };
  for (const Case& c : cases) {
    FieldDef f = field('D', 2, c.kind);
    f.keys = &k1;
    testing::internal::CaptureStderr();
    const Bytes b = run(64, [&] { output_key(&f, c.value); });
    const std::string err = testing::internal::GetCapturedStderr();
    const Bytes want{static_cast<unsigned char>(c.expect & 0xFF),
                     static_cast<unsigned char>((c.expect >> 8) & 0xFF)};
    EXPECT_EQ(b, want) << c.value;
    if (c.warned[0]) {
      EXPECT_NE(err.find(c.warned), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.value;
    }
  }
}

TEST_F(EncodeTest, FieldsPastTheirBlockAreReported) {
  struct Case {
    const char* what;
    int check;
    const char* key;  // the message key expected, "" for none
  };
  const Case cases[] = {
      {"text", 4, ""}, {"text", 3, "ESTRLEN"}, {"fill", 4, ""},
      {"fill", 3, "EPAD"}, {"bytes", 4, ""}, {"bytes", 3, "EWRBUF"},
  };
  for (const Case& c : cases) {
    std::string said;
    const std::string w = c.what;
    const unsigned char data[4] = {1, 2, 3, 4};
    const Bytes b = run(c.check, [&] {
      if (w == "text") put_text("abcd", 4);
      if (w == "fill") put_fill(4, 7);
      if (w == "bytes") put_bytes(data, 4);
    }, &said);
    EXPECT_EQ(b.size(), 4u) << w;  // written all the same
    const std::string want = c.key[0] ? msg_get(c.key) : "";
    EXPECT_EQ(said, want) << w << " " << c.check;
  }
}

TEST_F(EncodeTest, TheRecordBufferIsNeverOverrun) {
  struct Case {
    const char* what;
    int before;  // bytes already in the buffer
    int size;
  };
  const Case cases[] = {
      {"int", REC_BUF_SIZE - 2, 8}, {"text", REC_BUF_SIZE - 1, 40},
      {"fill", REC_BUF_SIZE - 3, 100}, {"bytes", REC_BUF_SIZE - 1, 8},
      {"fill", REC_BUF_SIZE, 5000},
  };
  for (const Case& c : cases) {
    const std::string w = c.what;
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int rc = ENC_OK;
    std::string said;
    run(REC_BUF_SIZE, [&] {
      put_fill(c.before, 0);
      if (w == "int") rc = put_int(-1, c.size);
      if (w == "text") rc = put_text("0123456789012345678901234567890123456789", c.size);
      if (w == "fill") rc = put_fill(c.size, 9);
      if (w == "bytes") rc = put_bytes(data, c.size);
    }, &said);
    EXPECT_EQ(rc, ENC_CUT) << w;
    EXPECT_EQ(enc_position(), c.before + c.size) << w;
    EXPECT_NE(said, "") << w;
  }
  // A block larger than the buffer is refused and nothing is assembled.
  FieldDef f = field('D', 4);
  enc_reset(0);
  EXPECT_EQ(build_record(nullptr, &f, REC_BUF_SIZE + 1, nullptr), ENC_CUT);
  EXPECT_EQ(enc_position(), 0);
}

DomainEntry g_domains[] = {{"", "PLANT"}, {"", ""}};

class EncodeDbTest : public tgt::ConfigDbTest {
 protected:
  EncodeDbTest() : ConfigDbTest({"encode.sql"}) {}
  void SetUp() override {
    ConfigDbTest::SetUp();
    tabmill_set_domains(g_domains, 2);
  }
  void TearDown() override {
    tabmill_set_domains(nullptr, 0);
    ConfigDbTest::TearDown();
  }
  // The block built from the first row of ROWS with the fields in order.
  Bytes build(std::vector<FieldDef>& fields, int size, std::string* said = nullptr) {
    for (size_t i = 0; i + 1 < fields.size(); ++i) fields[i].next = &fields[i + 1];
    char name[] = "ROWS";
    CdTable* t = cd_open(db_.c_str(), name);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(FIRST_RECORD(t, nullptr), 0);
    enc_reset(size);
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_record(t, fields.data(), size, "PLANT"), ENC_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    if (said) *said = out;
    cd_close(t);
    return Bytes(enc_buffer(), enc_buffer() + size);
  }
  static FieldDef col(const char* column, char format, int size, int kind = FK_VALUE,
                      const char* dflt = nullptr) {
    FieldDef f = field(format, size, kind);
    f.column_name = const_cast<char*>(column);
    f.dflt = const_cast<char*>(dflt);
    return f;
  }
};

TEST_F(EncodeDbTest, ARecordFromARow) {
  FieldDef skip = field(0, 2, FK_SKIP);
  skip.column = FIELD_COLUMN_SKIP;
  skip.dflt = const_cast<char*>("255");
  std::vector<FieldDef> fields = {
      col("NUM", 'D', 3),                            // -2
      col("TXT", 'S', 5),                            // "abc" and zeros
      skip,                                          // FF FF
      col("NOSUCH", 'D', 2, FK_VALUE, "7"),          // the default
      col("NOSUCH", 'S', 2),                         // empty text
      col("TAGCOL", 'T', 6, FK_TAG),                 // 1:1 and two zeros
      col("TAGCOL", 'D', 2, FK_TYPE),                // type number 2
      col("TAGCOL", 'S', 8, FK_TYPE),                // ANALOG
      col("TAGCOL", 'S', 10, FK_DESC),               // first tag
      col("NOSUCH", 'D', 2, FK_DIM, "ARR"),          // " 12" read as 12
      col("TAGCOL", 'S', 6, FK_DOM),                 // PLANT
      col("TAGCOL", 'D', 2, FK_DOM),                 // FF FF: not format S
      col("NOSUCH", 'S', 3, FK_CONST, "'q"),         // quoted: "q"
  };
  std::string said;
  const Bytes b = build(fields, 60, &said);
  EXPECT_EQ(said, "");
  const Bytes want = {
      0xFE, 0xFF, 0xFF,                        //
      'a', 'b', 'c', 0, 0,                     //
      0xFF, 0xFF,                              //
      7, 0,                                    //
      0, 0,                                    //
      1, 0, 1, 0, 0, 0,                        //
      2, 0,                                    //
      'A', 'N', 'A', 'L', 'O', 'G', 0, 0,      //
      'f', 'i', 'r', 's', 't', ' ', 't', 'a', 'g', 0,  //
      12, 0,                                   //
      'P', 'L', 'A', 'N', 'T', 0,              //
      0xFF, 0xFF,                              //
      'q', 0, 0,                               //
      0, 0, 0, 0, 0, 0, 0,                     // padding to 60
  };
  EXPECT_EQ(hex(b), hex(want));
}

TEST_F(EncodeDbTest, UnknownTagsAndSubstitution) {
  std::vector<FieldDef> fields = {
      col("NOSUCH", 'S', 8, FK_TYPE, "GHOST"),  // FF bytes
      col("NOSUCH", 'S', 4, FK_DESC, "GHOST"),  // zero bytes
      col("NOSUCH", 'D', 2, FK_DIM, "GHOST"),   // FF bytes
      col("NOSUCH", 'S', 3, FK_DOM, "GHOST"),   // FF bytes
      col("NOSUCH", 'D', 12, FK_TAG, "ALIAS"),  // substituted: T1
      col("NOSUCH", 'D', 12, FK_TAG, "NOSUB"),  // no row: stays, no address
      col("NOSUCH", 'S', 2, FK_CONST, "NAME"),  // a name: empty text
  };
  for (int i = 4; i < 6; ++i) {
    fields[static_cast<size_t>(i)].subst_table = const_cast<char*>("SUBS");
    fields[static_cast<size_t>(i)].subst_key = const_cast<char*>("SKEY");
    fields[static_cast<size_t>(i)].subst_value = const_cast<char*>("SVAL");
    fields[static_cast<size_t>(i)].subst_ready = 1;
  }
  std::string said;
  const Bytes b = build(fields, 43, &said);
  const unsigned char ff = 0xFF;
  const Bytes want = {
      ff, ff, ff, ff, ff, ff, ff, ff,                  //
      0, 0, 0, 0,                                      //
      ff, ff,                                          //
      ff, ff, ff,                                      //
      '1', ':', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0,        //
      '6', '5', '5', '3', '5', ':', '6', '5', '5', '3', '5', 0,  //
      0, 0,                                            //
  };
  EXPECT_EQ(hex(b), hex(want));
  // NOSUB is in no table: named as such, not as a tag without an address.
  char line[128];
  msg_format(line, sizeof line, msg_get("EFNDTAG"), "NOSUB");
  EXPECT_EQ(said, line);
  testing::internal::CaptureStderr();
  tabmill_no_address_summary();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("in no table (OBJECT has no such tag): NOSUB"),
            std::string::npos);
}

// A tag the tables name that the tag table has no row for is told from one
// it defines that got no address, record by record and in the run's
// summary lines; a placed tag is neither.
TEST_F(EncodeDbTest, TagsInNoTableToldFromTagsWithoutAnAddress) {
  struct Case {
    std::vector<const char*> tags;  // the tag field's value, record by record
    std::vector<std::string> said;  // what the records say, in order
    std::string summary;            // the summary lines
    int count;                      // tags of both kinds kept for them
  };
  const std::string in_no_table = " tag(s) named by the tables are in no table (OBJECT has no such tag): ";
  const Case cases[] = {
      {{"T1"}, {}, "", 0},
      {{"NO_SUCH"}, {"tag NO_SUCH is not in OBJECT\n"}, "1" + in_no_table + "NO_SUCH\n", 1},
      {{"UNTYPED"}, {"tag UNTYPED got no address\n"}, "1 tag(s) got no address: UNTYPED\n", 1},
      {{"NO_SUCH", "UNTYPED", "GONE", "NO_SUCH", "T1"},
       {"tag NO_SUCH is not in OBJECT\n", "tag UNTYPED got no address\n", "tag GONE is not in OBJECT\n",
        "tag NO_SUCH is not in OBJECT\n", ""},
       "1 tag(s) got no address: UNTYPED\n2" + in_no_table + "NO_SUCH, GONE\n", 3},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.tags.size(); ++i) {
      std::vector<FieldDef> fields = {col("NOSUCH", 'D', 12, FK_TAG, c.tags[i])};
      std::string said;
      build(fields, 12, &said);
      EXPECT_EQ(said, i < c.said.size() ? c.said[i] : "") << c.tags[i];
    }
    EXPECT_EQ(tabmill_no_address_count(), c.count) << c.tags[0];
    testing::internal::CaptureStderr();
    tabmill_no_address_summary();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.summary) << c.tags[0];
    EXPECT_EQ(tabmill_no_address_count(), 0);
  }
}

}  // namespace
