// GENDEF over a real configuration database: the object table and the
// default-value tables of the domains, read back through the object table
// lookup and the container reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "sql/sv_da.h"
#include "tablegen/gendef.h"
#include "tablegen/tests/tgfixture.h"

namespace {

class GendefTest : public tgt::ConfigDbTest {
 protected:
  GendefTest() : ConfigDbTest({"gendef.sql"}) {}

  // ct/domain.ct with the given domains (44-byte records, name first).
  void domain_table(const std::vector<std::string>& names) {
    mkdir((db_ + "/ct").c_str(), 0755);
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, db_.c_str(), "ct/domain.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "DOMAIN", 0, 0, 44), CT_OK);
    for (size_t i = 0; i < names.size(); ++i) {
      char rec[44] = {};
      memcpy(rec, names[i].data(), names[i].size());
      rec[32] = 1;
      ASSERT_EQ(ct_write_record(&ct, rec, static_cast<uint32_t>(i)), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  // The tables of OBJECT with the tag OK alone into *object (ct/object.ct)
  // and *defval (domain A's), then the row of `insert` added to OBJECT; the
  // connection is left closed for GENDEF.
  void tables_then(const std::string& insert, std::string* object, std::string* defval) {
    query("DELETE FROM OBJECT;\nINSERT INTO OBJECT VALUES ('OK', 'A', 'ANALOG', ' ', '5', '1', '1', ' ', "
          "' ', ' ', ' ', ' ');\n");
    domain_table({"A"});
    cd_release_lookups();
    cd_disconnect();
    ASSERT_EQ(GENDEF(db_.c_str(), 0, 0), 0);
    *object = kxt::read_file(db_ + "/ct/object.ct");
    *defval = kxt::read_file(db_ + "/a/ct/defval.ct");
    query(insert);
    cd_release_lookups();
    cd_disconnect();
  }

  // n tags T000000.. with addresses, through one prepared INSERT; every
  // seventh of domain B has the default 7.
  void tags(long n) {
    const char text[] =
        "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDEFAULT) "
        "VALUES (?, ?, 'ANALOG', ?, ?, ?)";
    SvDescArea* params = nullptr;
    SvDescArea* outputs = nullptr;
    ASSERT_EQ(sv_describe_sql(cd_connection(), text, &params, &outputs), 0);
    constexpr int kChunk = 1000;
    ASSERT_EQ(sv_alloc_da_data(params, kChunk), 0);
    SvCursor* c = sv_prepare(cd_connection(), text, params, outputs);
    ASSERT_NE(c, nullptr);
    auto put = [&](int col, int row, const std::string& v) {
      SvDaColumn& d = params->columns[col];
      snprintf(static_cast<char*>(d.data) + static_cast<size_t>(row) * d.length,
               static_cast<size_t>(d.length), "%s", v.c_str());
      if (d.indicators) d.indicators[row] = 0;
    };
    for (long base = 0; base < n; base += kChunk) {
      const int rows = static_cast<int>(n - base < kChunk ? n - base : kChunk);
      for (int r = 0; r < rows; ++r) {
        const long i = base + r;
        char name[24];
        snprintf(name, sizeof name, "T%06ld", i);
        put(0, r, name);
        put(1, r, i % 2 ? "B" : "A");
        put(2, r, std::to_string(1 + i / 60000));
        put(3, r, std::to_string(1 + i % 60000));
        put(4, r, i % 2 && i % 7 == 0 ? "7" : " ");
      }
      params->rows_in_use = rows;
      ASSERT_EQ(sv_exec(c), 0);
    }
    sv_close_cursor(c);
    cd_release_lookups();
    cd_disconnect();
  }
};

TEST_F(GendefTest, SeventyThousandTagsFillTwoTables) {
  domain_table({"A", "B"});
  tags(70000);
  ASSERT_EQ(GENDEF(db_.c_str(), 0, 0), 0);
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, db_.c_str(), "ct/object.ct"), CT_OK);
  EXPECT_EQ(ct.table_count, 2u);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 65535u);
  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 4465u);
  uint8_t rec[OBJECT_RECORD_SIZE];
  ASSERT_EQ(ct_read_record(&ct, rec, 0), CT_OK);
  ObjectRecord r{};
  object_record_decode(&r, rec);
  EXPECT_STREQ(r.name, "T065535");  // record 65535 of the file
  ct_close(&ct);
  ASSERT_EQ(object_open(&ct, db_.c_str()), CT_OK);
  ASSERT_EQ(object_find(&ct, "T069999", &r), 0);
  EXPECT_EQ(r.segment, 2);
  EXPECT_EQ(r.offset, 10000);
  EXPECT_STREQ(r.domain, "B");
  ct_close(&ct);
  // Domain B's default values (odd tags divisible by 7), A has none.
  ASSERT_EQ(ct_open(&ct, db_.c_str(), "b/ct/defval.ct"), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 5000u);
  ct_close(&ct);
  ASSERT_EQ(ct_open(&ct, db_.c_str(), "a/ct/defval.ct"), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 0u);
  ct_close(&ct);
  // Up to date: a second call writes nothing.
  struct stat before, after;
  ASSERT_EQ(stat((db_ + "/ct/object.ct").c_str(), &before), 0);
  ASSERT_EQ(GENDEF(db_.c_str(), 0, 0), 0);
  ASSERT_EQ(stat((db_ + "/ct/object.ct").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Values at and just past the edge of each kind: a value that fits is
// written as it stands, one that does not fails GENDEF with a line naming
// the tag, the value and the range, and the old object tables stay.
TEST_F(GendefTest, DefaultValuesAndAddressesAreCheckedAgainstTheTagsKind) {
  struct Case {
    const char* type;
    const char* value;     // TAGDEFAULT
    const char* msglen;    // TAGMSGLEN
    const char* segment;   // TAGSEGMENT
    bool fits;
    const char* range;     // in the message when it does not fit
  };
  const std::string long80(80, 'x');
  const Case cases[] = {
      {"DIGITAL", "1", " ", "1", true, ""},
      {"DIGITAL", "2", " ", "1", false, "0 or 1"},
      {"DIGITAL", "-1", " ", "1", false, "0 or 1"},
      {"ANALOG", "32767", " ", "1", true, ""},
      {"ANALOG", "-32768", " ", "1", true, ""},
      {"ANALOG", "32768", " ", "1", false, "-32768 .. 32767"},
      {"ANALOG", "99999", " ", "1", false, "-32768 .. 32767"},
      {"ANALOG", "12abc", " ", "1", false, "-32768 .. 32767"},
      {"ANALOG", "1.5", " ", "1", false, "-32768 .. 32767"},
      {"LONGANA", "2147483647", " ", "1", true, ""},
      {"LONGANA", "2147483648", " ", "1", false, "-2147483648 .. 2147483647"},
      {"FLOAT", "-2.5e3", " ", "1", true, ""},
      {"FLOAT", "1e999", " ", "1", false, "a finite number"},
      {"FLOAT", "warm", " ", "1", false, "a finite number"},
      {"MESSAGE", "twelve chars", "12", "1", true, ""},
      {"MESSAGE", "thirteen char", "12", "1", false, "at most 12 characters"},
      {"MESSAGE", long80.c_str(), " ", "1", true, ""},
      {"MAILBOX", "anything", "4", "1", true, ""},
      {"ANALOG", " ", "x", "1", false, "0 .. 65535"},
      {"ANALOG", " ", " ", "abc", false, "0 .. 65534"},
      {"ANALOG", " ", " ", "65535", false, "0 .. 65534"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.type) + " '" + c.value + "' " + c.msglen + " " + c.segment;
    std::string object, defval;
    tables_then("INSERT INTO OBJECT VALUES ('TAG', 'A', '" + std::string(c.type) + "', ' ', '" + c.value +
                    "', '" + c.segment + "', '2', ' ', '" + c.msglen + "', ' ', ' ', ' ');\n",
                &object, &defval);
    ASSERT_FALSE(HasFatalFailure()) << what;
    testing::internal::CaptureStderr();
    const int rc = GENDEF(db_.c_str(), 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.fits) {
      EXPECT_EQ(rc, 0) << what << err;
      EXPECT_EQ(err, "") << what;
      continue;
    }
    EXPECT_EQ(rc, 1) << what;
    EXPECT_NE(err.find("tag TAG"), std::string::npos) << what << err;
    EXPECT_NE(err.find(c.range), std::string::npos) << what << err;
    EXPECT_EQ(kxt::read_file(db_ + "/ct/object.ct"), object) << what;
    EXPECT_EQ(kxt::read_file(db_ + "/a/ct/defval.ct"), defval) << what;
  }
  ASSERT_EQ(cd_connect(db_.c_str()), 0);
}

// A tag's default values count the elements the allocator gave it
// storage for: a dimension text that gives no count to the allocator fails
// GENDEF naming the tag and the text, and the old object tables stay.
TEST_F(GendefTest, TheDefaultValuesCountTheElementsAsTheAllocatorDoes) {
  struct Case {
    const char* dimen;
    int count;  // -1: refused
  };
  const Case cases[] = {
      {"2,3", 6},   {"[2][3]", 6},  {" [2][2] ", 4}, {"[7]", 7},
      {"2;3", -1},  {"[2,3]", -1},  {"[2]3", -1},    {"[2][]", -1},
      {"300,300", -1}, {"1,1,1,1,1,1,1,1,6", -1},
      {"0", -1}, {"[0]", -1}, {"5,0", -1},
  };
  for (const Case& c : cases) {
    const std::string what = std::string("'") + c.dimen + "'";
    std::string object, defval;
    tables_then("INSERT INTO OBJECT VALUES ('TAG', 'A', 'DIGITAL', ' ', '1', '0', '1', '" +
                    std::string(c.dimen) + "', ' ', ' ', ' ', ' ');\n",
                &object, &defval);
    ASSERT_FALSE(HasFatalFailure()) << what;
    testing::internal::CaptureStderr();
    const int rc = GENDEF(db_.c_str(), 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.count < 0) {
      EXPECT_EQ(rc, 1) << what;
      EXPECT_NE(err.find("tag TAG: TAGDIMEN " + what), std::string::npos) << what << err;
      EXPECT_EQ(kxt::read_file(db_ + "/ct/object.ct"), object) << what;
      EXPECT_EQ(kxt::read_file(db_ + "/a/ct/defval.ct"), defval) << what;
      continue;
    }
    EXPECT_EQ(rc, 0) << what << err;
    CtFile ct{};
    ASSERT_EQ(ct_open(&ct, db_.c_str(), "a/ct/defval.ct"), CT_OK);
    ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
    int found = 0;
    for (uint32_t i = 0; i < ct.entry.record_count; ++i) {
      uint8_t rec[DEFVAL_RECORD_SIZE];
      ASSERT_EQ(ct_read_record(&ct, rec, i), CT_OK);
      DefvalRecord d{};
      defval_record_decode(&d, rec);
      if (d.segment != 0 || d.offset != 1) continue;
      EXPECT_EQ(d.element_count, c.count) << what;
      ++found;
    }
    ct_close(&ct);
    EXPECT_EQ(found, 1) << what;
  }
  ASSERT_EQ(cd_connect(db_.c_str()), 0);
}

}  // namespace
