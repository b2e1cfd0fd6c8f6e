// kxtag_id, the tag look-up of programs of one's own, over a real object
// table in a temporary folder: through the folder given and through KXAPP,
// elements of array tags, and every refusal with its code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/tags/kxtagid.h"
#include "testing/kxtest.h"

namespace {

// Builds small object tables in a temporary folder and checks both the code and the id that
// kxtag_id returns for them. obj fills one record, write_objects sorts the records and stores them
// as ct/object.ct, and each test then looks names up in that folder. The KXAPP test changes the
// process environment and puts it back at its end.
ObjectRecord obj(const char* name, uint16_t seg, uint16_t off, const char* dims) {
  ObjectRecord r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.domain, sizeof r.domain, "LINE1");
  snprintf(r.type, sizeof r.type, "ANALOG");
  snprintf(r.dimensions, sizeof r.dimensions, "%s", dims);
  r.segment = seg;
  r.offset = off;
  return r;
}

// Takes the records by value because it sorts them, using the table's own name comparison. A
// failed ASSERT leaves only this helper, so the calling test continues.
void write_objects(const std::string& app, std::vector<ObjectRecord> recs) {
  std::filesystem::create_directories(app + "/ct");
  std::sort(recs.begin(), recs.end(),
            [](const ObjectRecord& a, const ObjectRecord& b) { return object_name_cmp(a.name, b.name) < 0; });
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, app.c_str(), "ct/object.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
  uint8_t raw[OBJECT_RECORD_SIZE];
  for (const ObjectRecord& r : recs) {
    object_record_encode(raw, &r);
    ASSERT_EQ(ct_write_record(&ct, raw, ct.entry.record_count), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

constexpr uint32_t kNoTag = 0xFFFEFFFFu;

TEST(KxTagId, NamesAndElementsGiveTheKernelsIds) {
  kxt::TempDir tmp;
  write_objects(tmp.path(), {obj("SPEED", 1, 4, ""), obj("OVEN_TEMP", 2, 1, "3"), obj("GRID", 5, 10, "2,3")});
  // Expected ids carry the segment in the low half and the offset plus element in the high half.
  // GRID is 2 by 3 at offset 10, so [1][2] is element 1 * 3 + 2 = 5 and gives 15.
  struct Case {
    const char* ref;
    int rc;
    uint32_t id;
  } cases[] = {
      {"SPEED", KXTAG_OK, 1u | (4u << 16)},
      {"OVEN_TEMP[2]", KXTAG_OK, 2u | (3u << 16)},
      {"GRID[1][2]", KXTAG_OK, 5u | (15u << 16)},
      {"speed", KXTAG_ENOTFOUND, kNoTag},  // names keep their case
      {"MISSING", KXTAG_ENOTFOUND, kNoTag},
      {"OVEN_TEMP[3]", KXTAG_EINDEX, kNoTag},
      {"OVEN_TEMP", KXTAG_EINDEX, kNoTag},
      {"SPEED[0]", KXTAG_EINDEX, kNoTag},
      {"GRID[1]", KXTAG_EINDEX, kNoTag},
      {"NODE1:SPEED", KXTAG_ESYNTAX, kNoTag},
      {"SPEED.MEMBER", KXTAG_ESYNTAX, kNoTag},
      {"9SPEED", KXTAG_ESYNTAX, kNoTag},
      {"", KXTAG_ESYNTAX, kNoTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // Starts at a value that no case expects, so a refusal that left id untouched would fail the
    // test.
    uint32_t id = 0;
    EXPECT_EQ(kxtag_id(tmp.path().c_str(), c.ref, &id), c.rc) << kxtag_text(c.rc);
    EXPECT_EQ(id, c.id);
  }
}

TEST(KxTagId, TheApplicationComesFromKxappWhenNoneIsGiven) {
  kxt::TempDir tmp;
  write_objects(tmp.path(), {obj("SPEED", 1, 4, "")});
  const char* old = getenv("KXAPP");
  // Copied because later setenv calls may invalidate the string behind old; the pointer itself is
  // used afterwards only to tell a set variable from an unset one.
  std::string saved = old ? old : "";
  uint32_t id = 0;
  unsetenv("KXAPP");
  EXPECT_EQ(kxtag_id(nullptr, "SPEED", &id), KXTAG_ENOAPP);
  EXPECT_EQ(kxtag_id("", "SPEED", &id), KXTAG_ENOAPP);
  EXPECT_EQ(id, kNoTag);
  setenv("KXAPP", tmp.path().c_str(), 1);
  EXPECT_EQ(kxtag_id(nullptr, "SPEED", &id), KXTAG_OK);
  EXPECT_EQ(id, 1u | (4u << 16));
  // A folder without ct/object.ct, and null arguments.
  EXPECT_EQ(kxtag_id(tmp.file("none").c_str(), "SPEED", &id), KXTAG_ENOTABLE);
  EXPECT_EQ(id, kNoTag);
  EXPECT_EQ(kxtag_id(nullptr, nullptr, &id), KXTAG_EARG);
  EXPECT_EQ(kxtag_id(nullptr, "SPEED", nullptr), KXTAG_EARG);
  if (old)
    setenv("KXAPP", saved.c_str(), 1);
  else
    unsetenv("KXAPP");
}

TEST(KxTagId, EveryResultHasItsText) {
  // Steps through consecutive values, so it covers the results lying between KXTAG_EARG and
  // KXTAG_OK.
  for (int rc = KXTAG_EARG; rc <= KXTAG_OK; ++rc) EXPECT_STRNE(kxtag_text(rc), "unknown result") << rc;
  EXPECT_STREQ(kxtag_text(7), "unknown result");
}

}  // namespace
