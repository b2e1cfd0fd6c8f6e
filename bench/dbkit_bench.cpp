// Rows appended per second and rows read per second in a full scan, through
// the table kit and through SQLite doing the same work in the same run.
// Each iteration works on a fresh file of kRows rows in a temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/dbkit_rows.h"
#include "sql/dbase/dbkit.h"

namespace {

// Both fills and both scans use this count. The scans compare their own row count with it, and it
// turns iterations into rows per second.
constexpr long kRows = 20000;

using dbkrows::Folder;
using dbkrows::kFields;

// Row i has key i + 1: the rows arrive in key order.
long in_order(long i) { return i + 1; }

void BM_KitAppend(benchmark::State& state) {
  for (auto _ : state) {
    // The clock stands still while the folder, context and empty table are made, so the appends
    // are measured and the set-up is not.
    state.PauseTiming();
    Folder dir;
    DbkContext ctx;
    dbk_init(&ctx);
    DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), kFields);
    state.ResumeTiming();
    dbkrows::kit_fill(d, kRows, in_order);
    // The close is timed with the appends, and it must come before the end of the body, where the
    // folder's destructor unlinks t.dbf.
    dbf_close(d);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    sqlite3* db = dbkrows::sql_table(dir.file("t.db"));
    state.ResumeTiming();
    dbkrows::sql_fill(db, kRows, in_order);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_KitScan(benchmark::State& state) {
  Folder dir;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = dbf_create(&ctx, dir.file("t.dbf").c_str(), kFields);
  // The table is filled once, ahead of the loop, so the iterations time reading alone.
  dbkrows::kit_fill(d, kRows, in_order);
  char buf[64];
  for (auto _ : state) {
    long rows = 0;
    double sum = 0;
    // A result of 0 from dbf_top or dbf_skip means a row is current; any other value ends the
    // scan, so an early stop shows up in the row count below.
    for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) {
      if (dbf_deleted(d)) continue;
      fld_text(dbf_field(d, 1), buf, sizeof buf);
      // Row 0 has key 1, so it brings 1 + 0.125 here. The total is used after the loop, which
      // keeps the conversions from being dropped.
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
  sqlite3* db = dbkrows::sql_table(dir.file("t.db"));
  dbkrows::sql_fill(db, kRows, in_order);
  sqlite3_stmt* st = nullptr;
  // Result columns count from 0, while the table kit's fields count from 1: qty is column 1 here
  // and field 2 there.
  sqlite3_prepare_v2(db, "SELECT name, qty, rate, whn, ok FROM t", -1, &st, nullptr);
  char buf[64];
  for (auto _ : state) {
    long rows = 0;
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The text is copied to match the kit's fld_text, and because SQLite's pointer lasts only
      // until the next step.
      snprintf(buf, sizeof buf, "%s", sqlite3_column_text(st, 0));
      sum += static_cast<double>(sqlite3_column_int64(st, 1)) + sqlite3_column_double(st, 2);
      snprintf(buf, sizeof buf, "%s", sqlite3_column_text(st, 3));
      sum += sqlite3_column_text(st, 4)[0] == 'T';
      ++rows;
    }
    // Rewinds the statement so that the next iteration starts at the first row again.
    sqlite3_reset(st);
    if (rows != kRows) abort();
    benchmark::DoNotOptimize(sum);
  }
  // The statement has to go first, since sqlite3_close refuses a connection that still has one
  // open.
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
