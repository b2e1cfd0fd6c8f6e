// Test support: fixtures over a fresh temporary database directory.
//
// DatabaseTest opens the directory as a database with its catalogue, for
// tests below the call interface. SetUp resets the open-file budget and
// turns the engine's error display on; TearDown closes the database, calls
// after_close(), checks that every file unit has been given back, resets
// the budget and turns the display off.
//
// ConnectionTest opens one connection through the call interface, with the
// helpers the engine's tests share to run statements and read the rows of a
// SELECT. SetUp resets the open-file budget, turns the engine's error display on,
// calls before_open() and opens the connection; TearDown closes it, checks
// that every database and every file unit has been given back (unless the
// fixture was made with check_release false), resets the budget, turns the
// display off and calls after_close(). A test file derives its fixture and
// overrides the two hooks for what it sets up beyond that (program name,
// date format, error reporter).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_exec.h"
#include "sql/sv_iface.h"
#include "testing/kxtest.h"

namespace svt {

using Rows = std::vector<std::string>;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sv_reset_budget();
    sv_engine_error_display(1);
    db_ = sv_new_database(dir_.path().c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_NE(sv_open_catalogue(db_, 1), nullptr);
  }
  void TearDown() override {
    sv_close_database(db_);
    after_close();
    EXPECT_EQ(sv_free_units(), 40);
    sv_reset_budget();
    sv_engine_error_display(0);
  }
  // The engine's global settings a test file changes, put back after the
  // database closes.
  virtual void after_close() {}

  bool exists(const std::string& name) { return access(dir_.file(name).c_str(), F_OK) == 0; }

  kxt::TempDir dir_;
  SvDatabase* db_ = nullptr;
};

class ConnectionTest : public ::testing::Test {
 protected:
  explicit ConnectionTest(const char* program = "TESTPROG", bool check_release = true)
      : program_(program), check_release_(check_release) {}

  void SetUp() override {
    sv_reset_budget();
    sv_engine_error_display(1);
    before_open();
    block_ = SvConnectBlock{nullptr, nullptr, nullptr, program_, nullptr, nullptr};
    dir_text_ = dir_.path();
    block_.directory = dir_text_.c_str();
    conn_ = sv_open(&block_);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    sv_close(conn_);
    if (check_release_) {
      EXPECT_EQ(sv_database_list(), nullptr);
      EXPECT_EQ(sv_free_units(), 40);
    }
    sv_reset_budget();
    sv_engine_error_display(0);
    after_close();
  }
  // The engine's global settings a test file changes, set before the
  // connection opens and put back after it closes.
  virtual void before_open() {}
  virtual void after_close() {}

  // Runs a statement without parameters or outputs: 0, -1 when it fails,
  // `unprepared` when it does not prepare. sql_code is the statement's.
  int run(const std::string& sql, int unprepared = -1) {
    SvCursor* c = sv_prepare(conn_, sql.c_str(), nullptr, nullptr);
    if (!c) return unprepared;
    const int rc = sv_exec(c);
    const int32_t code = sql_code;
    sv_close_cursor(c);
    sql_code = code;
    return rc;
  }
  void run_all(const std::vector<std::string>& sqls) {
    for (const std::string& s : sqls) ASSERT_EQ(run(s), 0) << s << " " << sql_code;
  }

  // Describes the areas of a statement and gives each present one `rows`
  // rows; false when describe fails (sql_code tells why).
  bool describe_areas(const std::string& sql, int rows, SvDescArea** params, SvDescArea** outputs) {
    *params = nullptr;
    *outputs = nullptr;
    if (sv_describe_sql(conn_, sql.c_str(), params, outputs) != 0) return false;
    for (SvDescArea* a : {*params, *outputs}) {
      if (a) {
        EXPECT_EQ(sv_alloc_da_data(a, static_cast<int16_t>(rows)), 0);
      }
    }
    return true;
  }
  // A prepared SELECT with areas of `rows` rows; none when describe or
  // prepare fails (sql_code tells why). `outputs`, when given, receives
  // the output area.
  SvCursor* open_select(const std::string& sql, int rows = 4, SvDescArea** outputs = nullptr) {
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    if (outputs) *outputs = nullptr;
    if (!describe_areas(sql, rows, &p, &o)) return nullptr;
    if (outputs) *outputs = o;
    return sv_prepare(conn_, sql.c_str(), p, o);
  }

  // A value of a double column in a fetched row.
  virtual std::string double_text(double v) const { return std::to_string(v); }
  // Row r of a fetched output area, columns joined by '|'.
  std::string row_text(const SvDescArea* o, int r) const {
    std::string line;
    for (int i = 0; i < o->column_count; ++i) {
      const SvDaColumn& c = o->columns[i];
      if (i) line += '|';
      const char* e = static_cast<const char*>(c.data) + static_cast<size_t>(r) * c.length;
      switch (c.type) {
        case SV_TYPE_TEXT: line += e; break;
        case SV_TYPE_INT32: { int32_t v; memcpy(&v, e, 4); line += std::to_string(v); break; }
        case SV_TYPE_DOUBLE: { double v; memcpy(&v, e, 8); line += double_text(v); break; }
        default: { int16_t v; memcpy(&v, e, 2); line += std::to_string(v); break; }
      }
    }
    return line;
  }
  // Appends the `got` rows of a fetch.
  void take(const SvDescArea* o, int got, Rows* rows) const {
    for (int r = 0; r < got; ++r) rows->push_back(row_text(o, r));
  }
  // The rows of one fetch of up to n rows.
  Rows fetch(SvCursor* c, int n) const {
    Rows rows;
    const int got = sv_fetch(c, n);
    EXPECT_GE(got, 0) << sql_code;
    take(c->outputs, got, &rows);
    return rows;
  }
  // Every row of an executed cursor, fetched n at a time.
  Rows fetch_all(SvCursor* c, int n = 4) const {
    Rows all;
    for (;;) {
      const Rows part = fetch(c, n);
      all.insert(all.end(), part.begin(), part.end());
      if (static_cast<int>(part.size()) < n) break;
    }
    return all;
  }
  // Every row of a SELECT without parameters.
  Rows select(const std::string& sql) {
    SvCursor* c = open_select(sql);
    EXPECT_NE(c, nullptr) << sql << " " << sql_code;
    if (!c) return {};
    EXPECT_EQ(sv_exec(c), 0) << sql << " " << sql_code;
    Rows rows = fetch_all(c);
    sv_close_cursor(c);
    return rows;
  }

  kxt::TempDir dir_;
  std::string dir_text_;
  SvConnectBlock block_{};
  SvConnection* conn_ = nullptr;

 private:
  const char* program_;
  bool check_release_;
};

}  // namespace svt
