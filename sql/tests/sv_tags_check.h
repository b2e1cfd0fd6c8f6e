// Checks of a table's index tags for the tests that cut statements.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/dbase/dbkexpr.h"
#include "sql/dbase/dbkindex.h"

namespace svt {

// Every tag of the table's index against a full scan: the records that are
// not deleted, ordered by key and then record number.
inline void expect_tags_agree(DbfData* d, DbkIndex* ix) {
  const int32_t count = dbf_record_count(d);
  for (DbkTag* t = idx_tag_first(ix); t; t = idx_tag_next(ix, t)) {
    struct Entry {
      std::string text;
      double value;
      int32_t recno;
    };
    std::vector<Entry> scan;
    for (int32_t r = 1; r <= count; ++r) {
      ASSERT_EQ(dbf_go(d, r), 0);
      if (dbf_deleted(d)) continue;
      char key[kExprKeyMax + 1];
      double value = 0.0;
      ASSERT_GE(idx_tag_eval(t, d, key, sizeof key, &value), 0);
      scan.push_back(Entry{std::string(key, static_cast<size_t>(idx_tag_key_len(t))), value, r});
    }
    const bool numeric = idx_tag_type(t) == 'N' || idx_tag_type(t) == 'D';
    std::sort(scan.begin(), scan.end(), [numeric](const Entry& a, const Entry& b) {
      if (numeric && a.value != b.value) return a.value < b.value;
      if (!numeric && a.text != b.text) return a.text < b.text;
      return a.recno < b.recno;
    });
    std::vector<int32_t> want;
    for (const Entry& e : scan) want.push_back(e.recno);
    std::vector<int32_t> got(static_cast<size_t>(count) + 1);
    got.resize(static_cast<size_t>(idx_tag_records(t, got.data(), static_cast<int32_t>(got.size()))));
    EXPECT_EQ(got, want) << "tag " << idx_tag_name(t);
  }
}

}  // namespace svt
