// Crash test: a child runs single-statement INSERTs and UPDATEs into a table
// with a unique and a compound index and is killed with SIGKILL after a
// number of successes chosen by a fixed seed, many times over on the same
// database. After each kill the table opens; every statement that returned
// success is there with its values; the one cut by the kill is there whole
// or not at all; and every index tag holds exactly the keys of a full scan,
// in key order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sql/dbase/dbkexpr.h"
#include "sql/dbase/dbkindex.h"
#include "sql/tests/sv_tags_check.h"
#include "testing/kxtest.h"

namespace {

using svt::expect_tags_agree;

struct Row {
  long v;
  std::string s;
  bool operator==(const Row&) const = default;
};
using Model = std::map<long, Row>;

struct Statement {
  long id = 0;
  Row row;
};

// The rows of table K through the table kit (its index opened, so rebuilt
// when the kill left it dirty), with the tags checked against a scan.
Model read_table(const std::string& dir) {
  Model rows;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = dbf_open(&ctx, (dir + "/K.cdb").c_str());
  EXPECT_NE(d, nullptr);
  if (!d) return rows;
  DbkIndex* ix = idx_open(d, nullptr);
  EXPECT_NE(ix, nullptr);
  if (ix) expect_tags_agree(d, ix);
  // A kill leaves the index dirty or in step, never damaged under a clean
  // mark: nothing was found damaged and repaired.
  EXPECT_EQ(ctx.index_repairs, 0);
  for (int32_t r = 1; r <= dbf_record_count(d); ++r) {
    EXPECT_EQ(dbf_go(d, r), 0);
    if (dbf_deleted(d)) continue;
    char s[32];
    const long id = fld_long(dbf_field(d, 1));
    EXPECT_EQ(rows.count(id), 0u) << "row " << id << " twice";
    rows[id] = Row{fld_long(dbf_field(d, 2)), fld_text(dbf_field(d, 3), s, sizeof s)};
  }
  EXPECT_EQ(dbk_close_all(&ctx), 0);
  return rows;
}

// Applies the "ok" lines of a child's output to the model; the statement
// begun last and never acknowledged comes back through `cut`.
void apply_output(const std::string& out, Model* model, bool* has_cut, Statement* cut) {
  std::istringstream in(out);
  std::string line;
  *has_cut = false;
  while (std::getline(in, line)) {
    if (line.empty() || line.back() != ';') continue;  // a line the kill cut
    line.pop_back();
    std::istringstream f(line);
    std::string word;
    Statement st;
    f >> word;
    if (word == "ok") {
      long n = 0;
      f >> n >> st.id >> st.row.v >> st.row.s;
      (*model)[st.id] = st.row;
      *has_cut = false;
    } else if (word == "go") {
      f >> st.id >> st.row.v >> st.row.s;
      *cut = st;
      *has_cut = true;
    }
  }
}

TEST(SvCrash, KilledRunsKeepEveryAcknowledgedStatementAndIndexesAgree) {
  kxt::TempDir dir;
  std::mt19937 rng(20261215);
  Model model;
  long next_id = 1;
  int cut_seen = 0;
  for (int round = 0; round < 16 && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int kill_after = 1 + static_cast<int>(rng() % 40);
    kxt::Child child({KX_HELPER_SV_CRASH_CHILD, dir.path(), std::to_string(rng()), std::to_string(next_id)});
    ASSERT_TRUE(child.wait_line("ok " + std::to_string(kill_after) + " ")) << child.output();
    child.kill(SIGKILL);
    const kxt::ExitStatus st = child.wait();
    EXPECT_FALSE(st.exited && st.code != 0) << child.output();
    bool has_cut = false;
    Statement cut;
    apply_output(child.output(), &model, &has_cut, &cut);
    Model rows = read_table(dir.path());
    if (has_cut) {
      // Cut by the kill: whole (the new values) or not at all (the old row,
      // or no row for an insert).
      auto it = rows.find(cut.id);
      auto was = model.find(cut.id);
      const bool applied = it != rows.end() && it->second == cut.row;
      const bool not_applied = was == model.end() ? it == rows.end() : it != rows.end() && it->second == was->second;
      EXPECT_TRUE(applied || not_applied) << "statement on row " << cut.id;
      if (applied) model[cut.id] = cut.row;
      ++cut_seen;
    }
    EXPECT_EQ(rows, model);
    next_id = model.empty() ? 1 : model.rbegin()->first + 1;
  }
  EXPECT_GT(model.size(), 20u);
  (void)cut_seen;
}

}  // namespace
