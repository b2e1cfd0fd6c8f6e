// Rows inserted per second into a table with one and with two index tags,
// and point seeks per second, through the table kit and through SQLite with
// the same indexes (autocommit, journal_mode=OFF, synchronous=OFF) in the
// same run. Keys arrive in a scrambled order, not sorted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/dbkit_rows.h"
#include "sql/dbase/dbkindex.h"

namespace {

constexpr long kRows = 20000;
constexpr long kSeeks = 20000;

using dbkrows::Folder;
using dbkrows::kFields;

const DbkTagSpec kTags[] = {
    {"BYNAME", "NAME", "", 0, 0},
    {"BYQTY", "QTY", "", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The i-th key of a scrambled sequence (a permutation of 0..kRows-1).
long scrambled(long i) { return (i * 7919) % kRows; }

// A new table with the first `tags` tags of kTags.
DbfData* kit_table(DbkContext* ctx, const Folder& dir, int tags) {
  DbfData* d = dbf_create(ctx, dir.file("t.dbf").c_str(), kFields);
  DbkTagSpec list[3] = {};
  for (int i = 0; i < tags; ++i) list[i] = kTags[i];
  if (!d || !idx_create(d, nullptr, list)) abort();
  return d;
}

sqlite3* sql_table(const Folder& dir, int indexes) {
  sqlite3* db = dbkrows::sql_table(dir.file("t.db"));
  if (indexes >= 1) sqlite3_exec(db, "CREATE INDEX byname ON t (name)", nullptr, nullptr, nullptr);
  if (indexes >= 2) sqlite3_exec(db, "CREATE INDEX byqty ON t (qty)", nullptr, nullptr, nullptr);
  return db;
}

void BM_KitInsertTags(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    DbkContext ctx;
    dbk_init(&ctx);
    DbfData* d = kit_table(&ctx, dir, tags);
    state.ResumeTiming();
    dbkrows::kit_fill(d, kRows, scrambled);
    dbf_close(d);  // the index file is saved here
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsertIndexes(benchmark::State& state) {
  const int indexes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    sqlite3* db = sql_table(dir, indexes);
    state.ResumeTiming();
    dbkrows::sql_fill(db, kRows, scrambled);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_KitSeek(benchmark::State& state) {
  Folder dir;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = kit_table(&ctx, dir, 1);
  dbkrows::kit_fill(d, kRows, scrambled);
  idx_select(d, idx_tag(idx_of(d), "BYNAME"));
  char name[32];
  for (auto _ : state) {
    long sum = 0;
    for (long i = 0; i < kSeeks; ++i) {
      snprintf(name, sizeof name, "name %08ld", scrambled(i * 3 + 1));
      if (idx_seek(d, name) != 0) abort();
      sum += fld_long(dbf_field(d, 2));
    }
    benchmark::DoNotOptimize(sum);
  }
  dbf_close(d);
  state.SetItemsProcessed(state.iterations() * kSeeks);
}

void BM_SqliteSeek(benchmark::State& state) {
  Folder dir;
  sqlite3* db = sql_table(dir, 1);
  dbkrows::sql_fill(db, kRows, scrambled);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT qty FROM t WHERE name = ?", -1, &st, nullptr);
  char name[32];
  for (auto _ : state) {
    long sum = 0;
    for (long i = 0; i < kSeeks; ++i) {
      snprintf(name, sizeof name, "name %08ld", scrambled(i * 3 + 1));
      sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_ROW) abort();
      sum += sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kSeeks);
}

BENCHMARK(BM_KitInsertTags)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsertIndexes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitSeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSeek)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
