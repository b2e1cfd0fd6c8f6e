// The tag allocator over a real configuration database: its cases as one
// table run in order (first tags, arrays and their elements, bound and full
// segments, element sizes, too many elements, a second call, parent and
// sibling domains, bad references), CLEARTAGS giving the same addresses
// again, quotes in values read from the database, and the addresses given
// before a fatal end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"
#include "tablegen/service.h"
#include "tablegen/tests/tgfixture.h"

namespace {

const char kTypeDump[] = "SELECT * FROM TYPE;";

DomainEntry g_domains[] = {
    {"", "PLANT"}, {"PLANT", "PLANT1"}, {"PLANT", "PLANT2"}, {"", ""}};

class AllocTest : public tgt::ConfigDbTest {
 protected:
  explicit AllocTest(const char* file = "alloc.sql") : ConfigDbTest({file}) {}
  void SetUp() override {
    ConfigDbTest::SetUp();
    tabmill_set_domains(g_domains, 4);
  }
  void TearDown() override {
    tabmill_set_domains(nullptr, 0);
    ConfigDbTest::TearDown();
  }
  // "segment:offset", or "-" for a failure (the address then unassigned).
  std::string alloc(const char* domain, const char* ref, std::string* said = nullptr) {
    TagAddress a{};
    testing::internal::CaptureStdout();
    const int rc = ALLOC_TAG(domain, ref, &a);
    const std::string out = testing::internal::GetCapturedStdout();
    if (said) *said = out;
    if (rc != 1) {
      EXPECT_EQ(a.segment, TAG_UNASSIGNED) << ref;
      EXPECT_EQ(a.offset, TAG_UNASSIGNED) << ref;
      return "-";
    }
    return std::to_string(a.segment) + ":" + std::to_string(a.offset);
  }
};

TEST_F(AllocTest, TheAllocatorsCasesInOrder) {
  struct Case {
    const char* domain;
    const char* ref;
    int verbosity;
    const char* address;  // "segment:offset" or "-"
    const char* said;     // part of standard output ("" expects none)
  };
  const Case cases[] = {
      // The first tag of a type binds the free segment to its domain.
      {nullptr, "T1", 1, "1:1", ""},
      {nullptr, "T2", 1, "1:2", ""},
      // A 3,4 array at count 5; its element [1][2].
      {nullptr, "GRID", 1, "2:5", ""},
      {nullptr, "GRID[1][2]", 1, "2:11", ""},
      {nullptr, "GRID[5][0]", 1, "-", "bad element reference of tag GRID"},
      // A segment bound to PLANT1 is passed over for PLANT2: one above the
      // highest segment of all types.
      {nullptr, "B1", 1, "10:1", ""},
      // 65 530 + 10 would reach 65 535.
      {nullptr, "BIGTAG", 1, "11:1", ""},
      // Element sizes: 5 fails; 1, 3, 4 here, 2 and 8 above.
      {nullptr, "ODD", 1, "-", "invalid element size 5"},
      {nullptr, "ODD", 0, "-", ""},
      {nullptr, "S1TAG", 1, "5:1", ""},
      {nullptr, "S3TAG", 1, "6:1", ""},
      {nullptr, "S4TAG", 1, "7:1", ""},
      {nullptr, "HUGE", 1, "-", "tag HUGE has too many elements"},
      {nullptr, "NS", 1, "-", "type NOSIZE has no element size"},
      {nullptr, "GHOSTT", 1, "-", "type GHOST has no usable TYPE row"},
      {nullptr, "BLANKT", 1, "-", "tag BLANKT has no type"},
      {nullptr, "NOSUCH", 1, "-", "tag NOSUCH is not in OBJECT"},
      // A parent's tag is accepted (the domain compared upper-cased); a
      // sibling's is not.
      {"plant1", "PT", 1, "12:1", ""},
      {"PLANT1", "B1", 1, "-", "tag B1 belongs to another domain"},
      {"PLANT2", "B1", 1, "10:1", ""},
      // A bad reference is reported whatever the verbosity.
      {nullptr, "9BAD[", 0, "-", "bad tag reference: 9BAD["},
  };
  for (const Case& c : cases) {
    cd_set_verbosity(c.verbosity);
    std::string said;
    EXPECT_EQ(alloc(c.domain, c.ref, &said), c.address) << c.ref;
    if (c.said[0])
      EXPECT_NE(said.find(c.said), std::string::npos) << c.ref << ": " << said;
    else
      EXPECT_EQ(said, "") << c.ref;
  }
  // The caller's domain text is not changed.
  char domain[] = "plant1";
  TagAddress a{};
  EXPECT_EQ(ALLOC_TAG(domain, "T1", &a), 1);
  EXPECT_STREQ(domain, "plant1");
  EXPECT_STREQ(a.domain, "PLANT1");

  const std::string types = query(kTypeDump);
  EXPECT_EQ(types,
            "ANALOG|01|3|8|2|PLANT1|0\n"
            "DIGITAL|02|17|2|1|PLANT1|0\n"
            "BIG|03|65530|4|3||0\n"
            "ODD5|04|1|5|3||0\n"
            "S1|05|2|1|0|PLANT1|0\n"
            "S3|06|2|3|3|PLANT1|0\n"
            "S4|07|2|4|4|PLANT1|0\n"
            "NOSIZE|08|1||3||0\n"
            "BOUND|09|1|4|3|PLANT1|0\n"
            "BOUND|10|2|4|3|PLANT2|0\n"
            "BIG|11|11|4|3|PLANT1|0\n"
            "ANALOG|12|2|8|2|PLANT|0\n");
  // A second call answers the stored address and leaves TYPE as it is.
  EXPECT_EQ(alloc(nullptr, "T1"), "1:1");
  EXPECT_EQ(alloc(nullptr, "GRID"), "2:5");
  EXPECT_EQ(query(kTypeDump), types);
}

TEST_F(AllocTest, ClearTagsThenTheSameCallsGiveTheSameAddresses) {
  const char* refs[] = {"T1", "GRID", "B1", "T2", "BIGTAG", "PT", "S1TAG", "GRID[2][3]"};
  // From a cleared database: every count at 1.
  ASSERT_EQ(CLEARTAGS(), 0);
  std::vector<std::string> first;
  for (const char* r : refs) first.push_back(alloc(nullptr, r));
  const std::string before = query("SELECT SEGTYPE, SEGSEGMENT, SEGDOMAIN FROM TYPE;");
  ASSERT_EQ(CLEARTAGS(), 0);
  EXPECT_EQ(query("SELECT TAGNAME FROM OBJECT WHERE TAGSEGMENT <> ' ' OR TAGOFFSET <> ' ';"), "");
  EXPECT_EQ(query("SELECT SEGTYPE, SEGSEGMENT, SEGDOMAIN FROM TYPE;"), before);
  EXPECT_EQ(query("SELECT SEGSEGMENT FROM TYPE WHERE SEGELEMCNT <> '1';"), "");
  std::vector<std::string> again;
  for (const char* r : refs) again.push_back(alloc(nullptr, r));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first, (std::vector<std::string>{"1:1", "2:1", "10:1", "1:2", "3:1", "11:1", "5:1",
                                              "2:12"}));
}

TEST_F(AllocTest, AFatalEndKeepsTheAddressesGivenSoFar) {
  EXPECT_EXIT(
      {
        TagAddress a{};
        ALLOC_TAG(nullptr, "T1", &a);
        ALLOC_TAG(nullptr, "GRID", &a);
        tabmill_fatal("NOMEMORY", "a test");
      },
      testing::ExitedWithCode(1), "out of memory in a test");
  EXPECT_EQ(query("SELECT TAGNAME, TAGSEGMENT, TAGOFFSET FROM OBJECT WHERE TAGSEGMENT <> ' ';"),
            "T1|1|1\nGRID|2|5\n");
}

class QuoteTest : public AllocTest {
 protected:
  QuoteTest() : AllocTest("quote.sql") {}
};

// Values read from the database go into the writes as bound values: a
// quote in a domain or a type name is stored as it stands and no other row
// changes.
TEST_F(QuoteTest, QuotesInDatabaseValuesChangeNoOtherRow) {
  EXPECT_EQ(alloc(nullptr, "Q1"), "1:1");
  EXPECT_EQ(alloc(nullptr, "Q2"), "4:1");
  EXPECT_EQ(alloc(nullptr, "Q3"), "2:1");
  TagAddress a{};
  ASSERT_EQ(ALLOC_TAG(nullptr, "Q2", &a), 1);
  EXPECT_STREQ(a.domain, "X' OR '1");
  EXPECT_EQ(query("SELECT * FROM TYPE;"),
            "ANALOG|01|2|8|2|O'HARE|0\n"
            "Q'T|02|2|2|1|O'HARE|0\n"
            "DIGITAL|03|7|2|1|PLANT1|0\n"
            "ANALOG|04|2|8|2|X' OR '1|0\n");
  EXPECT_EQ(query("SELECT TAGNAME, TAGSEGMENT, TAGOFFSET, TAGDOMAIN FROM OBJECT;"),
            "Q1|1|1|O'HARE\n"
            "Q2|4|1|X' OR '1\n"
            "Q3|2|1|O'HARE\n"
            "OTHER|03|4|PLANT1\n");
}

class WriteFailTest : public AllocTest {
 protected:
  WriteFailTest() : AllocTest("writefail.sql") {}
};

// A refused write is reported with its statement and values. After it no
// tag gets a new address in the run (the next run gives every tag the
// address an unfailed run gives it), and a TYPE update made before a
// refused OBJECT update is taken back: the count is as it was.
TEST_F(WriteFailTest, RefusedWritesNameTheirStatementAndValues) {
  cd_set_verbosity(1);
  std::string said;
  EXPECT_EQ(alloc(nullptr, "CLASH", &said), "-");
  EXPECT_NE(said.find("cannot update TYPE: UPDATE TYPE SET SEGELEMCNT = ?, SEGDOMAIN = ? WHERE "
                      "SEGSEGMENT = ? <- '2', 'PLANT1', '02'"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("the address of tag CLASH could not be stored: no other tag gets a new address in this run"),
            std::string::npos)
      << said;
  EXPECT_EQ(alloc(nullptr, "NEW", &said), "-");
  EXPECT_EQ(said, "");
  // The next run (a new connection).
  cd_release_lookups();
  cd_disconnect();
  ASSERT_EQ(cd_connect(db_.c_str()), 0);
  EXPECT_EQ(alloc(nullptr, "NEW", &said), "-");
  EXPECT_NE(said.find("cannot store the address of a tag: UPDATE OBJECT SET TAGSEGMENT = "
                      "?,TAGOFFSET = ? WHERE TAGNAME = ? <- '2', '1', 'NEW'"),
            std::string::npos)
      << said;
  EXPECT_EQ(query("SELECT * FROM TYPE;"),
            "A|01|1|2|1|PLANT1|0\n"
            "B|02|1|2|1||0\n");
  EXPECT_EQ(query("SELECT TAGNAME, TAGSEGMENT, TAGOFFSET FROM OBJECT;"),
            "OLD|2|1\nNEW||\nCLASH||0\n");
}

}  // namespace
