// Rows appended per second and rows read per second in a full scan, through
// the table kit and through SQLite doing the same work in the same run.
// Each iteration works on a fresh file of kRows rows in a temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sql/dbase/dbkit.h"

namespace {

constexpr long kRows = 20000;

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 20, 0}, {"QTY", 'N', 11, 0}, {"RATE", 'F', 11, 5},
    {"WHEN", 'D', 14, 0}, {"OK", 'L', 1, 0},   {nullptr, 0, 0, 0},
};

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/dbkbenchXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    unlink((path + "/t.dbf").c_str());
    unlink((path + "/t.db").c_str());
    rmdir(path.c_str());
  }
  std::string file(const char* n) const { return path + "/" + n; }
};

void dbf_fill(DbfData* d, long rows) {
  char name[32];
  for (long i = 1; i <= rows; ++i) {
    dbf_append_start(d);
    dbf_blank(d);
    snprintf(name, sizeof name, "name %ld", i);
    fld_assign(dbf_field(d, 1), name);
    fld_assign_long(dbf_field(d, 2), i);
    fld_assign_double(dbf_field(d, 3), i / 8.0);
    fld_assign(dbf_field(d, 4), "20261214120000");
    fld_assign_char(dbf_field(d, 5), i % 2 ? 'T' : 'F');
    if (dbf_append(d) != 0) abort();
  }
}

sqlite3* sql_open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  return db;
}

void sql_fill(sqlite3* db, long rows) {
  sqlite3_exec(db,
               "CREATE TABLE t (name CHAR(20), qty INTEGER, rate FLOAT, whn CHAR(14), ok CHAR(1))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
  char name[32];
  for (long i = 1; i <= rows; ++i) {
    snprintf(name, sizeof name, "name %ld", i);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_bind_double(st, 3, i / 8.0);
    sqlite3_bind_text(st, 4, "20261214120000", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, i % 2 ? "T" : "F", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void BM_KitAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    DbkContext ctx;
    dbk_init(&ctx);
    DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), kFields);
    state.ResumeTiming();
    dbf_fill(d, kRows);
    dbf_close(d);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    sqlite3* db = sql_open(dir.file("t.db"));
    state.ResumeTiming();
    sql_fill(db, kRows);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_KitScan(benchmark::State& state) {
  Folder dir;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), kFields);
  dbf_fill(d, kRows);
  char buf[64];
  for (auto _ : state) {
    long rows = 0;
    double sum = 0;
    for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) {
      if (dbf_deleted(d)) continue;
      fld_text(dbf_field(d, 1), buf, sizeof buf);
      sum += static_cast<double>(fld_long(dbf_field(d, 2))) + fld_double(dbf_field(d, 3));
      fld_text(dbf_field(d, 4), buf, sizeof buf);
      sum += fld_true(dbf_field(d, 5));
      ++rows;
    }
    if (rows != kRows) abort();
    benchmark::DoNotOptimize(sum);
  }
  dbf_close(d);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteScan(benchmark::State& state) {
  Folder dir;
  sqlite3* db = sql_open(dir.file("t.db"));
  sql_fill(db, kRows);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, qty, rate, whn, ok FROM t", -1, &st, nullptr);
  char buf[64];
  for (auto _ : state) {
    long rows = 0;
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      snprintf(buf, sizeof buf, "%s", sqlite3_column_text(st, 0));
      sum += static_cast<double>(sqlite3_column_int64(st, 1)) + sqlite3_column_double(st, 2);
      snprintf(buf, sizeof buf, "%s", sqlite3_column_text(st, 3));
      sum += sqlite3_column_text(st, 4)[0] == 'T';
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != kRows) abort();
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_KitAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
