// Randomized test with a fixed seed: inserts, writes that move keys (and
// some that keep them), deletions that remove keys, packs and reopens run
// against the kit and against a simple in-memory model; after every step
// every tag's order must match the model's, and a walk in tag order both
// ways must give the same records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sql/dbase/dbkexpr.h"
#include "sql/dbase/dbkindex.h"
#include "testing/kxtest.h"

namespace {

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 6, 0}, {"QTY", 'N', 6, 0}, {"FLAG", 'L', 1, 0}, {"WHEN", 'D', 14, 0},
    {"CODE", 'C', 3, 0}, {"NOTE", 'C', 5, 0}, {nullptr, 0, 0, 0},
};
const DbkTagSpec kTags[] = {
    {"T_NAME", "NAME", "", 0, 0},
    {"T_QTY", "QTY", "", 0, 0},
    {"T_COMBO", "NAME+STR(QTY,6,0)", "", 0, 0},
    {"T_FLAG", "IIF(FLAG,'1','0')+DTOS(WHEN)", "", 0, 0},
    {"T_CODE", "CODE", "", E4UNIQUE, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
constexpr int kTagCount = 5;

struct Row {
  std::string name, flag, when, code, note;
  long qty = 0;
  bool deleted = false;
};

std::string pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// The key of a row in tag t, as the model computes it.
std::string model_key(const Row& r, int t) {
  char buf[32];
  switch (t) {
    case 0: return pad(r.name, 6);
    case 1: expr_encode_double(static_cast<double>(r.qty), buf); return std::string(buf, 8);
    case 2: snprintf(buf, sizeof buf, "%6ld", r.qty); return pad(r.name, 6) + buf;
    case 3: return std::string(r.flag == "T" ? "1" : "0") + pad(r.when, 14);
    default: return pad(r.code, 3);
  }
}

int silent_hook(DbkContext*, int code, const char* const*) { return code; }

class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}
  std::vector<Row> rows;  // record n is rows[n-1]

  Row random_row() {
    Row r;
    static const char* kNames[] = {"", "a", "ab", "b", "pump", "valve", "zz", "Tank"};
    r.name = kNames[pick(8)];
    r.qty = static_cast<long>(pick(41)) - 20;
    r.flag = pick(3) == 0 ? "" : pick(2) ? "T" : "F";
    if (pick(4) != 0) {
      char d[16];
      snprintf(d, sizeof d, "2026%02u%02u%02u0000", 1 + pick(12), 1 + pick(28), pick(24));
      r.when = d;
    }
    r.code = std::to_string(pick(150));
    r.note = std::to_string(pick(1000));
    return r;
  }
  // Would a row with this code collide with another keyed row?
  bool duplicate(const std::string& code, size_t except) const {
    for (size_t i = 0; i < rows.size(); ++i)
      if (i != except && !rows[i].deleted && pad(rows[i].code, 3) == pad(code, 3)) return true;
    return false;
  }
  std::vector<int32_t> order(int t) const {
    std::vector<std::pair<std::string, int32_t>> v;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!rows[i].deleted) v.push_back({model_key(rows[i], t), static_cast<int32_t>(i + 1)});
    std::sort(v.begin(), v.end());
    std::vector<int32_t> out;
    for (auto& p : v) out.push_back(p.second);
    return out;
  }
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

void put_row(DbfData* d, const Row& r) {
  fld_assign(dbf_field(d, 1), r.name.c_str());
  fld_assign_long(dbf_field(d, 2), r.qty);
  fld_assign(dbf_field(d, 3), r.flag.c_str());
  fld_assign(dbf_field(d, 4), r.when.c_str());
  fld_assign(dbf_field(d, 5), r.code.c_str());
  fld_assign(dbf_field(d, 6), r.note.c_str());
}

TEST(IdxModel, RandomStepsAgreeWithTheModelOnEveryTag) {
  kxt::TempDir dir;
  const std::string path = dir.file("m.dbf");
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = silent_hook;
  DbfData* d = dbf_create(&ctx, path.c_str(), kFields);
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_create(d, nullptr, kTags);
  ASSERT_NE(ix, nullptr);
  Model m(20261214);
  int refused = 0, inserts = 0, writes = 0, deletes = 0, packs = 0, reopens = 0;
  for (int step = 0; step < 1500; ++step) {
    const uint32_t op = m.pick(100);
    std::string what;
    if (op < 40 || m.rows.empty()) {
      what = "insert";
      Row r = m.random_row();
      const bool dup = m.duplicate(r.code, SIZE_MAX);
      ASSERT_EQ(dbf_append_start(d), 0);
      dbf_blank(d);
      put_row(d, r);
      const int rc = dbf_append(d);
      ASSERT_EQ(rc, dup ? E4UNIQUE : 0) << step;
      if (dup) {
        ++refused;
      } else {
        m.rows.push_back(r);
        ++inserts;
      }
    } else if (op < 75) {
      what = "write";
      const size_t i = m.pick(static_cast<uint32_t>(m.rows.size()));
      ASSERT_EQ(dbf_go(d, static_cast<int32_t>(i + 1)), 0);
      Row r = m.rows[i];
      Row n = m.random_row();
      switch (m.pick(4)) {
        case 0: r.note = n.note; break;  // no key changes
        case 1: r.name = n.name; r.qty = n.qty; break;
        case 2: r.flag = n.flag; r.when = n.when; break;
        default: r = n; r.deleted = m.rows[i].deleted; break;
      }
      const bool dup = !r.deleted && m.duplicate(r.code, i);
      put_row(d, r);
      const int rc = dbf_write(d, -1);
      ASSERT_EQ(rc, dup ? E4UNIQUE : 0) << step;
      if (dup) {
        ++refused;
        dbf_set_changed(d, 0);
      } else {
        m.rows[i] = r;
        ++writes;
      }
    } else if (op < 90) {
      what = "delete";
      const size_t i = m.pick(static_cast<uint32_t>(m.rows.size()));
      ASSERT_EQ(dbf_go(d, static_cast<int32_t>(i + 1)), 0);
      dbf_delete(d);
      ASSERT_EQ(dbf_write(d, -1), 0);
      ASSERT_EQ(idx_remove_keys(d), 0);
      m.rows[i].deleted = true;
      ++deletes;
    } else if (op < 94) {
      what = "pack";
      ASSERT_EQ(dbf_pack(d), 0);
      std::vector<Row> kept;
      for (const Row& r : m.rows)
        if (!r.deleted) kept.push_back(r);
      m.rows = kept;
      ++packs;
    } else {
      what = "reopen";
      ASSERT_EQ(dbf_close(d), 0);
      d = dbf_open(&ctx, path.c_str());
      ASSERT_NE(d, nullptr);
      ix = idx_open(d, nullptr);
      ASSERT_NE(ix, nullptr);
      ++reopens;
    }
    ASSERT_EQ(dbf_record_count(d), static_cast<int32_t>(m.rows.size()));
    int t = 0;
    for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag), ++t) {
      const std::vector<int32_t> want = m.order(t);
      std::vector<int32_t> got(m.rows.size() + 1);
      got.resize(static_cast<size_t>(idx_tag_records(tag, got.data(), static_cast<int32_t>(got.size()))));
      ASSERT_EQ(got, want) << "step " << step << " after " << what << " tag " << idx_tag_name(tag);
    }
    ASSERT_EQ(t, kTagCount);
    if (step % 50 == 0) {
      DbkTag* tag = idx_tag(ix, step % 100 ? "T_COMBO" : "T_FLAG");
      idx_select(d, tag);
      std::vector<int32_t> fwd, back;
      for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) fwd.push_back(dbf_recno(d));
      for (int rc = dbf_bottom(d); rc == 0; rc = dbf_skip(d, -1)) {
        back.push_back(dbf_recno(d));
        if (dbf_bof(d)) break;
      }
      std::reverse(back.begin(), back.end());
      const std::vector<int32_t> want = m.order(step % 100 ? 2 : 3);
      ASSERT_EQ(fwd, want) << step;
      ASSERT_EQ(back, want) << step;
      idx_select(d, nullptr);
    }
  }
  // Every kind of step ran often enough to mean something.
  EXPECT_GT(refused, 10);
  EXPECT_GT(packs, 20);
  EXPECT_GT(reopens, 20);
  EXPECT_GT(inserts, 300);
  EXPECT_GT(writes, 200);
  EXPECT_GT(deletes, 100);
  EXPECT_EQ(ctx.index_repairs, 0);  // no page was ever found damaged
  ASSERT_EQ(dbf_close(d), 0);
}

// Long keys (100 bytes: 39 to a leaf page) and thousands of rows make trees
// of three levels: leaf, internal and root pages split, keys arriving in
// order and at random. Moves, deletions and reopens (the tree read back from
// the file) follow; every tag must agree with the model, walked both ways.
TEST(IdxModel, DeepTreesSplitAndKeepTheirOrder) {
  const DbfFieldSpec fields[] = {{"K", 'C', 100, 0}, {"U", 'C', 100, 0}, {nullptr, 0, 0, 0}};
  const DbkTagSpec tags[] = {{"T_K", "K", "", 0, 0}, {"T_U", "U", "", E4UNIQUE, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  kxt::TempDir dir;
  const std::string path = dir.file("deep.dbf");
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = silent_hook;
  DbfData* d = dbf_create(&ctx, path.c_str(), fields);
  ASSERT_NE(d, nullptr);
  DbkIndex* ix = idx_create(d, nullptr, tags);
  ASSERT_NE(ix, nullptr);
  // Nothing here rebuilds the index: the file keeps its inode throughout.
  struct stat st0;
  ASSERT_EQ(stat(dir.file("deep.mdx").c_str(), &st0), 0);
  std::mt19937 rng(4242);
  std::vector<std::string> k, u;  // record n is k[n-1], u[n-1]; "" when deleted
  std::vector<bool> gone;
  auto key_of = [&](uint32_t i, bool ordered) {
    char b[32];
    snprintf(b, sizeof b, ordered ? "%08u" : "r%07u", ordered ? i : static_cast<uint32_t>(rng() % 5000));
    return std::string(b);
  };
  auto put = [&](size_t i) {
    fld_assign(dbf_field(d, 1), k[i].c_str());
    fld_assign(dbf_field(d, 2), u[i].c_str());
  };
  auto order = [&](bool uniq) {
    std::vector<std::pair<std::string, int32_t>> v;
    for (size_t i = 0; i < k.size(); ++i)
      if (!gone[i]) v.push_back({pad(uniq ? u[i] : k[i], 100), static_cast<int32_t>(i + 1)});
    std::sort(v.begin(), v.end());
    std::vector<int32_t> out;
    for (auto& p : v) out.push_back(p.second);
    return out;
  };
  auto agree = [&](int step) {
    int t = 0;
    for (DbkTag* tag = idx_tag_first(ix); tag; tag = idx_tag_next(ix, tag), ++t) {
      const std::vector<int32_t> want = order(t == 1);
      std::vector<int32_t> got(k.size() + 1);
      got.resize(static_cast<size_t>(idx_tag_records(tag, got.data(), static_cast<int32_t>(got.size()))));
      ASSERT_EQ(got, want) << "step " << step << " tag " << idx_tag_name(tag);
      ASSERT_EQ(idx_tag_count(tag), static_cast<int32_t>(want.size())) << step;
    }
  };
  for (uint32_t step = 0; step < 4000; ++step) {
    const uint32_t op = static_cast<uint32_t>(rng() % 10);
    if (op < 6 || k.empty()) {
      // Keys in order for the first half of the inserts, then at random.
      k.push_back(key_of(step, step < 2000));
      u.push_back("u" + std::to_string(step));
      gone.push_back(false);
      ASSERT_EQ(dbf_append_start(d), 0);
      dbf_blank(d);
      put(k.size() - 1);
      ASSERT_EQ(dbf_append(d), 0) << step;
    } else if (op < 9) {
      const size_t i = rng() % k.size();
      if (gone[i]) continue;
      ASSERT_EQ(dbf_go(d, static_cast<int32_t>(i + 1)), 0);
      k[i] = key_of(step, false);
      if (op == 8) u[i] = "v" + std::to_string(step);
      put(i);
      ASSERT_EQ(dbf_write(d, -1), 0) << step;
    } else {
      const size_t i = rng() % k.size();
      if (gone[i]) continue;
      ASSERT_EQ(dbf_go(d, static_cast<int32_t>(i + 1)), 0);
      dbf_delete(d);
      ASSERT_EQ(dbf_write(d, -1), 0);
      ASSERT_EQ(idx_remove_keys(d), 0);
      gone[i] = true;
    }
    if (step % 997 == 996) {
      ASSERT_EQ(dbf_close(d), 0);
      d = dbf_open(&ctx, path.c_str());
      ASSERT_NE(d, nullptr);
      ix = idx_open(d, nullptr);
      ASSERT_NE(ix, nullptr);
    }
    if (step % 400 == 399) {
      agree(static_cast<int>(step));
      struct stat st;
      ASSERT_EQ(stat(dir.file("deep.mdx").c_str(), &st), 0);
      ASSERT_EQ(st.st_ino, st0.st_ino) << "rebuilt by step " << step;
    }
  }
  agree(4000);
  // A duplicate in the unique tag is still refused deep in the tree.
  size_t live = 0;
  while (gone[live]) ++live;
  ASSERT_EQ(dbf_append_start(d), 0);
  dbf_blank(d);
  fld_assign(dbf_field(d, 1), "x");
  fld_assign(dbf_field(d, 2), u[live].c_str());
  EXPECT_EQ(dbf_append(d), E4UNIQUE);
  for (int t = 0; t < 2; ++t) {
    idx_select(d, idx_tag(ix, t ? "T_U" : "T_K"));
    std::vector<int32_t> fwd, back;
    for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) fwd.push_back(dbf_recno(d));
    for (int rc = dbf_bottom(d); rc == 0; rc = dbf_skip(d, -1)) {
      back.push_back(dbf_recno(d));
      if (dbf_bof(d)) break;
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(fwd, order(t == 1));
    EXPECT_EQ(back, order(t == 1));
  }
  EXPECT_EQ(ctx.index_repairs, 0);
  // Both trees grew three levels or more: each root page (the tag table's
  // u32 after the 64-byte header, pages from the header's u32 at 48) has a
  // level of 2 or more.
  ASSERT_EQ(dbf_close(d), 0);
  std::string file;
  {
    FILE* f = fopen(dir.file("deep.mdx").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    fclose(f);
  }
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(file[at + static_cast<size_t>(i)]);
    return v;
  };
  for (size_t t = 0; t < 2; ++t) {
    const size_t root = u32(48) + static_cast<size_t>(u32(64 + 8 * t)) * 4096;
    ASSERT_LT(root + 8, file.size());
    EXPECT_GE(static_cast<uint8_t>(file[root + 8]), 2) << t;
  }
}

}  // namespace
