// The placement check over a real configuration database (sqlrun) and an
// object table written beside it: which tags keep their addresses, which
// are placed anew and which configurations end the run, one case a row.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/ct/objtable.h"
#include "tablegen/placement.h"
#include "tablegen/service.h"
#include "tablegen/tests/tgfixture.h"

namespace {

DomainEntry g_domains[] = {{"", "PLANT"}, {"", "OTHER"}, {"", ""}};

// A record of the object table: name, address and dimensions.
struct Rec {
  const char* name;
  uint16_t segment;
  uint16_t offset;
  const char* dim;
};

// The records of the database as placement.sql gives it, in name order.
const std::vector<Rec> kAsPlaced = {{"A", 1, 1, ""}, {"ARR", 1, 2, "3"}, {"B", 1, 5, ""},
                                    {"F", 2, 1, ""}, {"G", 2, 2, ""},    {"GAP", 1, 6, "2"}};

class PlacementTest : public tgt::ConfigDbTest {
 protected:
  PlacementTest() : ConfigDbTest({"placement.sql"}) {}
  void SetUp() override {
    ConfigDbTest::SetUp();
    tabmill_set_domains(g_domains, 3);
  }
  void TearDown() override {
    tabmill_set_domains(nullptr, 0);
    ConfigDbTest::TearDown();
  }
  // Writes ct/object.<ext> with the records (already in name order).
  void write_objects(const std::vector<Rec>& recs, const char* ext) {
    mkdir((db_ + "/ct").c_str(), 0755);
    CtFile ct{};
    const std::string name = std::string("ct/object.") + ext;
    ASSERT_EQ(ct_create(&ct, db_.c_str(), name.c_str()), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
    uint32_t i = 0;
    for (const Rec& r : recs) {
      ObjectRecord o{};
      snprintf(o.name, sizeof o.name, "%s", r.name);
      snprintf(o.type, sizeof o.type, "%s", r.segment == 2 ? "FLOAT" : "ANALOG");
      snprintf(o.dimensions, sizeof o.dimensions, "%s", r.dim);
      o.segment = r.segment;
      o.offset = r.offset;
      uint8_t raw[OBJECT_RECORD_SIZE];
      object_record_encode(raw, &o);
      ASSERT_EQ(ct_write_records(&ct, raw, i++, 1), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  // The database of placement.sql in a folder of its own, connected.
  void fresh_db(int n) {
    cd_release_lookups();
    cd_disconnect();
    db_ = tmp_.file("case" + std::to_string(n));
    ASSERT_EQ(mkdir(db_.c_str(), 0755), 0);
    tgt::sqlrun(db_, tgt::data_file("placement.sql"));
    ASSERT_EQ(cd_connect(db_.c_str()), 0);
  }
  // The address of every tag of OBJECT and the count of every segment.
  std::string state() { return query("SELECT TAGNAME, TAGSEGMENT, TAGOFFSET FROM OBJECT;\n"
                                     "SELECT SEGSEGMENT, SEGELEMCNT FROM TYPE;\n"); }
};

TEST_F(PlacementTest, KeepsMovesOrRefusesOneCaseARow) {
  struct Case {
    const char* what;
    const char* edit;          // statements run before the check ("" none)
    std::vector<Rec> table;    // ct/object.ct (empty: none)
    PlacementResult result;
    std::map<std::string, std::string> moved;  // tag -> its new "segment offset"
    std::vector<std::string> said;             // parts of standard error
  };
  const Case cases[] = {
      {"nothing changed", "", kAsPlaced, PLACEMENT_OK, {}, {}},
      {"a shrunk array keeps its address", "UPDATE OBJECT SET TAGDIMEN='2' WHERE TAGNAME='ARR';\n",
       kAsPlaced, PLACEMENT_OK, {}, {}},
      {"a grown array moves to the end of a segment of its type and domain",
       "UPDATE OBJECT SET TAGDIMEN='4' WHERE TAGNAME='ARR';\n", kAsPlaced, PLACEMENT_OK,
       {{"ARR", "1|8"}}, {}},
      {"the last tag of a segment grows: past the count, moves",
       "UPDATE OBJECT SET TAGDIMEN='3' WHERE TAGNAME='GAP';\n", kAsPlaced, PLACEMENT_OK,
       {{"GAP", "1|8"}}, {}},
      {"a new type moves to a segment of that type",
       "UPDATE OBJECT SET TAGTYPE='FLOAT' WHERE TAGNAME='B';\n", kAsPlaced, PLACEMENT_OK,
       {{"B", "2|3"}}, {}},
      {"a segment that TYPE does not have", "UPDATE OBJECT SET TAGSEGMENT='9' WHERE TAGNAME='A';\n",
       kAsPlaced, PLACEMENT_OK, {{"A", "1|8"}}, {}},
      {"a grown array without an object table: its room is unknown",
       "UPDATE OBJECT SET TAGDIMEN='4' WHERE TAGNAME='ARR';\n", {}, PLACEMENT_OVERLAP, {},
       {"ARR (1:2, 4 element(s)) and B (1:5, 1 element(s)) share storage"}},
      {"an address given after the object table was written counts as its room",
       "UPDATE OBJECT SET TAGDIMEN='4', TAGOFFSET='3' WHERE TAGNAME='ARR';\n", kAsPlaced,
       PLACEMENT_OVERLAP, {}, {"ARR (1:3, 4 element(s)) and B"}},
      {"two tags on one offset", "UPDATE OBJECT SET TAGOFFSET='1' WHERE TAGNAME='B';\n", kAsPlaced,
       PLACEMENT_OVERLAP, {}, {"A (1:1, 1 element(s)) and B (1:1, 1 element(s)) share storage"}},
      {"a tag inside an array", "UPDATE OBJECT SET TAGOFFSET='3' WHERE TAGNAME='A';\n", kAsPlaced,
       PLACEMENT_OVERLAP, {}, {"ARR (1:2, 3 element(s)) and A (1:3, 1 element(s)) share storage"}},
      {"a tag put into a segment of another type",
       "UPDATE OBJECT SET TAGSEGMENT='1', TAGOFFSET='3' WHERE TAGNAME='F';\n", kAsPlaced, PLACEMENT_OK,
       {{"F", "2|3"}}, {}},
      {"a count below the tags of the segment", "UPDATE TYPE SET SEGELEMCNT='5' WHERE SEGSEGMENT='01';\n",
       kAsPlaced, PLACEMENT_OVERLAP, {}, {"tag B (1:5, 1 element(s)) lies past the count 5 of segment 1",
       "tag GAP (1:6"}},
      {"an address that is not a number is the allocator's to report",
       "UPDATE OBJECT SET TAGOFFSET='x1' WHERE TAGNAME='B';\n", kAsPlaced, PLACEMENT_OK, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_db(n++);
    // The object table as a run wrote it, then the change: OBJECT and TYPE
    // are as new as the table or newer, so the check looks at them.
    if (!c.table.empty()) write_objects(c.table, "ct");
    if (c.edit[0]) query(c.edit);
    const std::string before = state();
    testing::internal::CaptureStderr();
    const PlacementResult rc = placement_check(db_.c_str(), 0, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result) << said;
    for (const std::string& w : c.said) EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said;
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    }
    const std::string after = state();
    for (const auto& [tag, address] : c.moved)
      EXPECT_NE(after.find(tag + "|" + address + "\n"), std::string::npos) << tag << "\n" << after;
    // Only the tags placed anew change anything.
    if (c.moved.empty()) {
      EXPECT_EQ(after, before);
    }
  }
}

// A table the check cannot read is named, and the check judges nothing
// from the rows it did not get.
TEST_F(PlacementTest, AnUnreadableTableIsNamedNotTakenForEmpty) {
  const char* const tables[] = {"TYPE", "OBJECT"};
  int n = 100;
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    fresh_db(n++);
    ASSERT_EQ(unlink((db_ + "/" + table + ".cdb").c_str()), 0);
    testing::internal::CaptureStderr();
    const PlacementResult rc = placement_check(db_.c_str(), 0, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, PLACEMENT_UNREAD) << said;
    EXPECT_NE(said.find(table), std::string::npos) << said;
  }
}

}  // namespace
