// The domain list, the display list and the drawing lists over a real
// configuration database: DOMAIN rows and the closing entry, a NULL parent,
// parent lookups; NDISP rows selected by an upper-cased display name, 250
// rows read in fetches of 100, drawing libraries left off the lists; and
// missing tables or connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "tablegen/cdb.h"
#include "tablegen/lists.h"
#include "tablegen/service.h"
#include "tablegen/tests/tgfixture.h"

// Every sv_fetch of the program goes through this wrapper (the test links
// with --wrap for the engine's fetch), which records how many rows each call
// returned, so a test sees the reader's fetch sizes, not only its rows.
std::vector<int> g_fetched;

extern "C" int __real__Z8sv_fetchP8SvCursori(SvCursor* cursor, int n);
extern "C" int __wrap__Z8sv_fetchP8SvCursori(SvCursor* cursor, int n) {
  const int got = __real__Z8sv_fetchP8SvCursori(cursor, n);
  g_fetched.push_back(got);
  return got;
}

namespace {

class ListsTest : public tgt::ConfigDbTest {
 protected:
  explicit ListsTest(const char* file = "lists.sql") : ConfigDbTest({file}) {}
  void TearDown() override {
    drawing_domain_list_free();
    drawing_named_list_free();
    tabmill_set_domains(nullptr, 0);
    ConfigDbTest::TearDown();
  }
  // "domain/name" of every entry of a list.
  static std::vector<std::string> entries(const DrawingEntry* e) {
    std::vector<std::string> out;
    for (; e; e = e->next) out.push_back(std::string(e->domain ? e->domain : "-") + "/" + e->name);
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(ListsTest, ThreeDomainRowsGiveFourEntriesEndingInZeros) {
  DomainEntry* list = nullptr;
  ASSERT_EQ(get_all_domains(&list), 4);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0].name, "PLANT");
  EXPECT_STREQ(list[0].parent, "");  // NULL DMNPARENT
  EXPECT_STREQ(list[1].name, "PLANT1");
  EXPECT_STREQ(list[1].parent, "PLANT");
  EXPECT_STREQ(list[2].name, "PLANT2");
  const DomainEntry zero{};
  EXPECT_EQ(memcmp(&list[3], &zero, sizeof zero), 0);

  tabmill_set_domains(list, 4);
  ASSERT_NE(domain_parent("plant2"), nullptr);
  EXPECT_STREQ(domain_parent("plant2"), "PLANT");
  EXPECT_EQ(domain_parent("PLANT"), nullptr);
  EXPECT_EQ(domain_parent("NOPE"), nullptr);
  EXPECT_EQ(domain_parent(""), nullptr);  // the closing entry is not searched
  tabmill_set_domains(nullptr, 0);
  free(list);
}

TEST_F(ListsTest, ALowerCaseDisplayNameSelectsTheUpperCaseRows) {
  cd_set_verbosity(1);
  const char display[] = "overview";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ndisp_read(display), 2);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(display, "overview");
  EXPECT_NE(said.find("lib.gp is a drawing library"), std::string::npos) << said;
  EXPECT_EQ(entries(drawing_domain_list()), (V{"OVERVIEW/Main.g"}));
  drawing_domain_list_free();
  EXPECT_EQ(ndisp_read(nullptr), 3);
  EXPECT_EQ(entries(drawing_domain_list()), (V{"OVERVIEW/Main.g", "PUMPS/pumps.g"}));
  EXPECT_EQ(ndisp_read("NOSUCH"), 0);
}

TEST_F(ListsTest, TwoHundredFiftyRowsAreReadInFetchesOfAHundred) {
  // The rows go in through one prepared INSERT with 250 parameter rows.
  const char text[] = "INSERT INTO NDISP (DISPLAY, DRAWING, SEQ) VALUES (?, ?, ?)";
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  ASSERT_EQ(sv_describe_sql(cd_connection(), text, &params, &outputs), 0);
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(sv_alloc_da_data(params, 250), 0);
  for (int r = 0; r < 250; ++r) {
    const std::string v[3] = {"BIG", "d" + std::to_string(1000 + r) + ".g", "9"};
    for (int k = 0; k < 3; ++k) {
      SvDaColumn& c = params->columns[k];
      snprintf(static_cast<char*>(c.data) + static_cast<size_t>(r) * c.length,
               static_cast<size_t>(c.length), "%s", v[k].c_str());
      if (c.indicators) c.indicators[r] = 0;
    }
  }
  params->rows_in_use = 250;
  SvCursor* c = sv_prepare(cd_connection(), text, params, outputs);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(sv_exec(c), 0);
  sv_close_cursor(c);

  g_fetched.clear();
  EXPECT_EQ(ndisp_read("big"), 250);
  // 100, 100 and 50 rows; a last fetch may find none.
  std::vector<int> sizes = g_fetched;
  if (!sizes.empty() && sizes.back() == 0) sizes.pop_back();
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
  const V got = entries(drawing_domain_list());
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got.front(), "BIG/d1000.g");
  EXPECT_EQ(got[100], "BIG/d1100.g");
  EXPECT_EQ(got.back(), "BIG/d1249.g");
}

TEST_F(ListsTest, AddGKeepsTwoListsAndLeavesDrawingLibrariesOff) {
  cd_set_verbosity(0);
  testing::internal::CaptureStdout();
  add_g(nullptr, "one.g");
  add_g("D1", "two.g");
  add_g(nullptr, "LIB.GP");
  add_g("D1", "lib.gpx");
  add_g(nullptr, "three.g");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(entries(drawing_named_list()), (V{"-/one.g", "-/three.g"}));
  EXPECT_EQ(entries(drawing_domain_list()), (V{"D1/two.g"}));
  drawing_named_list_free();
  EXPECT_EQ(drawing_named_list(), nullptr);
  EXPECT_EQ(entries(drawing_domain_list()), (V{"D1/two.g"}));
}

class MissingTablesTest : public ListsTest {
 protected:
  MissingTablesTest() : ListsTest("cdb.sql") {}
};

TEST_F(MissingTablesTest, ReadersFailWithoutTheirTablesOrConnection) {
  DomainEntry* list = reinterpret_cast<DomainEntry*>(&list);
  EXPECT_EQ(get_all_domains(&list), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(ndisp_read(nullptr), -1);
  cd_disconnect();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ndisp_read("X"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no connection to the configuration database"), std::string::npos) << err;
  EXPECT_EQ(drawing_domain_list(), nullptr);
}

}  // namespace
