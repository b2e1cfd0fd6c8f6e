// The configuration database layer over a real database made by sqlrun:
// table cursors in sort order, with and without the domain filter, fields
// after the last row and NULL fields, the cached tag lookups, the
// substitution cache and its replacement, and names that cannot go into a
// statement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tablegen/cdb.h"
#include "tablegen/tests/tgfixture.h"

namespace {

// Each test starts from the database that the base class builds from cdb.sql and reaches through
// db_. open() yields a table cursor, and column() drains it from the row it already stands on, so
// a FIRST_RECORD result has to be passed in.
class CdbTest : public tgt::ConfigDbTest {
 protected:
  CdbTest() : ConfigDbTest({"cdb.sql"}) {}

  CdTable* open(const char* name) {
    // The name goes to cd_open in a writable array, not as the literal. At most 79 characters are
    // copied, so the last byte keeps its initial zero, and strncpy's zero padding wipes what a
    // longer earlier name left.
    strncpy(name_, name, sizeof name_ - 1);
    return cd_open(db_.c_str(), name_);
  }
  // Column `col` of every row from the current position on.
  std::vector<std::string> column(CdTable* t, int col, int first) {
    std::vector<std::string> out;
    // Both 0 and 1 count as a row here, and any other code ends the walk. The row that `first`
    // reports is read before cd_next moves on; if `first` is already an end or error code, the
    // result is empty.
    for (int rc = first; rc == 0 || rc == 1; rc = cd_next(t)) out.push_back(cd_get_field(t, col));
    return out;
  }
  char name_[80] = {};
};

using V = std::vector<std::string>;

TEST_F(CdbTest, OpensATableNamedWithItsExtension) {
  CdTable* t = open("alarm.dbf");
  ASSERT_NE(t, nullptr);
  // The extension is dropped and the name folded to upper case, whereas the column lookup below is
  // case sensitive.
  EXPECT_STREQ(t->name, "ALARM");
  EXPECT_EQ(t->columns, 4);
  EXPECT_EQ(cd_field_index(t, "PRIO"), 2);
  EXPECT_EQ(cd_field_index(t, "prio"), -1);
  EXPECT_EQ(cd_lock(t, 1), 0);
  EXPECT_EQ(cd_lock(nullptr, 1), -1);
  // No row has been fetched yet, and a cursor in that state already counts as at its end.
  EXPECT_EQ(cd_at_end(t), 1);
  cd_close(t);
}

TEST_F(CdbTest, WalksInSortOrderAndAnswersEmptyPastTheEndAndForNull) {
  CdTable* t = open("ALARM");
  ASSERT_NE(t, nullptr);
  const char* const sort[] = {"ANAME", nullptr};
  const int rc = FIRST_RECORD(t, sort);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cd_get_field(t, 0), std::string("A0"));
  EXPECT_EQ(column(t, 0, rc), (V{"A0", "A1", "A2", "A3"}));
  EXPECT_EQ(cd_at_end(t), 1);
  EXPECT_STREQ(cd_get_field(t, 0), "");

  // A1's NOTE is NULL; a column beyond the table is empty too.
  ASSERT_EQ(FIND_RECORD(t, "A1", "ANAME", nullptr), 1);
  // FIND_RECORD answers 1 for a hit and 0 for a miss, unlike FIRST_RECORD, where 0 means a row was
  // loaded.
  EXPECT_STREQ(cd_get_field(t, 2), "1");
  EXPECT_STREQ(cd_get_field(t, 3), "");
  EXPECT_STREQ(cd_get_field(t, 9), "");
  EXPECT_EQ(FIND_RECORD(t, "A9", "ANAME", nullptr), 0);
  // A miss also leaves the cursor at its end, so the row of the earlier hit is no longer current.
  EXPECT_EQ(cd_at_end(t), 1);
  // The find statement stays the one of the first call's key column.
  EXPECT_EQ(FIND_RECORD(t, "A2", "ANAME", nullptr), 1);
  EXPECT_STREQ(cd_get_field(t, 1), "PLANT2");
  cd_close(t);
}

TEST_F(CdbTest, TheDomainFilterSelectsTheCurrentDomainsRows) {
  cd_set_domain_filter("DOMNAME", "PLANT1");
  CdTable* t = open("ALARM");
  ASSERT_NE(t, nullptr);
  const char* const sort[] = {"PRIO", nullptr};
  const int rc = FIRST_RECORD(t, sort);
  // A2 has priority 2 and would stand between A1 and A3, but it belongs to PLANT2.
  EXPECT_EQ(column(t, 0, rc), (V{"A0", "A1", "A3"}));
  EXPECT_EQ(FIND_RECORD(t, "A3", "ANAME", nullptr), 1);
  // The row exists, yet the filter applies to finds as well as to walks.
  EXPECT_EQ(FIND_RECORD(t, "A2", "ANAME", nullptr), 0);
  // The filter is not tied to a cursor: changing it affects the next FIRST_RECORD and FIND_RECORD
  // on the table already open.
  cd_set_domain_filter("DOMNAME", "PLANT2");
  EXPECT_EQ(column(t, 0, FIRST_RECORD(t, sort)), (V{"A2"}));
  EXPECT_EQ(FIND_RECORD(t, "A2", "ANAME", nullptr), 1);
  cd_close(t);
}

TEST_F(CdbTest, TagLookups) {
  char type[8], nbr[5], text[80], dom[10];
  // Everything from the first bracket on is cut, while a node prefix and the letter case stay.
  // That is why the lookup of GRID[1][2] below finds the row of GRID.
  EXPECT_STREQ(tag_name_key("GRID[1][2]"), "GRID");
  EXPECT_STREQ(tag_name_key("n1:grid[1][2]"), "n1:grid");
  EXPECT_EQ(tag_type_lookup("GRID[1][2]", type, nbr), 0);
  EXPECT_STREQ(type, "ANALOG");
  EXPECT_STREQ(nbr, "2");
  EXPECT_EQ(tag_descr_lookup("PUMP1", text), 0);
  EXPECT_STREQ(text, "Pump one");
  EXPECT_EQ(tag_dimen_lookup("GRID", text), 0);
  EXPECT_STREQ(text, "3,4");
  EXPECT_EQ(tag_domain_lookup("PUMP1", dom), 0);
  EXPECT_STREQ(dom, "PLANT1");
  EXPECT_EQ(tag_domain_lookup("NOSUCH", dom), -1);
  EXPECT_EQ(tag_type_lookup("NOSUCH", type, nbr), -1);
}

TEST_F(CdbTest, TheEleventhSubstitutionReplacesTheEntryAtTheReplacementIndex) {
  char out[48];
  const char* cols[] = {"V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8", "V9", "V10", "V11"};
  // Ten different columns give ten different statement texts, each taking a new entry. After the
  // tenth, the replacement index has wrapped round to 0.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(subst_lookup("SUBST", "SKEY", cols[i], "PLANT2", "K1", out), 0) << i;
    EXPECT_EQ(std::string(out), "b" + std::to_string(i + 1));
    EXPECT_EQ(cd_subst_next(), (i + 1) % CD_SUBST_ENTRIES);
  }
  // The same text again (in another case) comes from the cache.
  ASSERT_EQ(subst_lookup("subst", "skey", "v3", "PLANT1", "K1", out), 0);
  // The domain is a bound parameter and not part of the text, so the statement prepared for PLANT2
  // also serves PLANT1 and returns a3 instead of b3. The index staying at 0 shows that no entry
  // was used up.
  EXPECT_STREQ(out, "a3");
  EXPECT_EQ(cd_subst_next(), 0);
  // A null domain leaves the TAGDOMAIN condition out of the statement. The new text overwrites
  // entry 0, which held V1, and moves the index to 1.
  ASSERT_EQ(subst_lookup("SUBST", "SKEY", "V11", nullptr, "K1", out), 0);
  EXPECT_STREQ(out, "a11");
  EXPECT_STREQ(cd_subst_text(0), "SELECT V11 FROM SUBST WHERE SKEY = ?");
  EXPECT_EQ(cd_subst_next(), 1);
  // The replaced text is prepared again, into the next entry.
  ASSERT_EQ(subst_lookup("SUBST", "SKEY", "V1", "PLANT1", "K1", out), 0);
  EXPECT_STREQ(out, "a1");
  EXPECT_STREQ(cd_subst_text(1), "SELECT V1 FROM SUBST WHERE SKEY = ? AND TAGDOMAIN = ?");
  // A key without a row gives -1, even though the statement itself is valid and cached.
  EXPECT_EQ(subst_lookup("SUBST", "SKEY", "V1", "PLANT1", "NOKEY", out), -1);
}

TEST_F(CdbTest, NamesThatAreNotPlainFailWithAReport) {
  struct Case {
    const char* what;
    int expected;
    const char* report;  // part of standard error
  };
  // The bad name comes second, so checking just the first sort column would not be enough.
  const char* const long_sort_col[] = {"ANAME", "PRIO'", nullptr};
  // The names alone take 250 * 4 = 1000 characters; at least one separator between each pair
  // brings the text past 1024. Each name is plain, so length is the sole reason to fail.
  std::vector<const char*> many(250, "NOTE");
  many.push_back(nullptr);
  char out[48];
  const Case cases[] = {
      {"open quote", 0, "not a plain SQL table name: AL'ARM"},
      {"open 33", 0, "not a plain SQL table name"},
      {"open missing", 0, ""},
      {"first sort quote", -2, "not a plain SQL column name: PRIO'"},
      {"first sort long", -2, "statement text longer than 1024 bytes"},
      {"find column", -2, "not a plain SQL column name: ANAME;X"},
      {"find missing column", -2, ""},
      {"filter column", -2, "not a plain SQL column name: DOM NAME"},
      {"subst table", -1, "not a plain SQL table name: SUBST--"},
      {"subst column long", -1, "not a plain SQL column name: VERYLONGNAME"},
      {"subst digit", -1, "not a plain SQL column name: 1V"},
      {"subst missing", -1, ""},
  };
  for (const Case& c : cases) {
    const std::string w = c.what;
    // The filter outlives the cursor, so the one set by the "filter column" case must not reach
    // another case.
    cd_set_domain_filter(nullptr, nullptr);
    testing::internal::CaptureStderr();
    // No case expects 99, so a case name that matches no branch fails instead of passing
    // unnoticed.
    int rc = 99;
    if (w == "open quote") {
      rc = open("AL'ARM") ? 1 : 0;
    } else if (w == "open 33") {
      // All 33 characters are letters or digits; the name is refused for its length.
      rc = open("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456") ? 1 : 0;
    } else if (w == "open missing") {
      rc = open("NOTABLE") ? 1 : 0;
    } else if (w == "subst table") {
      rc = subst_lookup("SUBST--", "SKEY", "V1", nullptr, "K1", out);
    } else if (w == "subst column long") {
      rc = subst_lookup("SUBST", "SKEY", "VERYLONGNAME", nullptr, "K1", out);
    } else if (w == "subst digit") {
      rc = subst_lookup("SUBST", "SKEY", "1V", nullptr, "K1", out);
    } else if (w == "subst missing") {
      rc = subst_lookup("SUBST", "SKEY", "NOPE", nullptr, "K1", out);
    } else {
      CdTable* t = open("ALARM");
      ASSERT_NE(t, nullptr);
      if (w == "first sort quote") rc = FIRST_RECORD(t, long_sort_col);
      if (w == "first sort long") rc = FIRST_RECORD(t, many.data());
      if (w == "find column") rc = FIND_RECORD(t, "A1", "ANAME;X", nullptr);
      if (w == "find missing column") rc = FIND_RECORD(t, "A1", "NOPE", nullptr);
      if (w == "filter column") {
        cd_set_domain_filter("DOM NAME", "PLANT1");
        // Even without sort columns the statement contains the filter column, so that name is
        // checked too.
        rc = FIRST_RECORD(t, nullptr);
      }
      EXPECT_EQ(cd_at_end(t), 1) << w;
      cd_close(t);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.expected) << w;
    // An empty report is found in any output, so those cases check just the return code.
    EXPECT_NE(err.find(c.report), std::string::npos) << w << ": " << err;
  }
  cd_set_domain_filter(nullptr, nullptr);
  // Nothing changed.
  EXPECT_EQ(query("SELECT ANAME, PRIO FROM ALARM ORDER BY ANAME;"),
            "A0|0\nA1|1\nA2|2\nA3|3\n");
}

TEST_F(CdbTest, ReportsGoToStandardErrorAboveVerbosityZero) {
  // At this verbosity the failed open also names the step that failed, ahead of the plain message
  // about the table.
  cd_set_verbosity(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open("NOTABLE"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OPEN -- sv_describe_table"), std::string::npos) << err;
  EXPECT_NE(err.find("table NOTABLE is not in the configuration database"), std::string::npos)
      << err;
}

}  // namespace
