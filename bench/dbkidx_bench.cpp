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

#include "sql/dbase/dbkindex.h"

namespace {

constexpr long kRows = 20000;
constexpr long kSeeks = 20000;

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 20, 0}, {"QTY", 'N', 11, 0}, {"RATE", 'F', 11, 5},
    {"WHEN", 'D', 14, 0}, {"OK", 'L', 1, 0},   {nullptr, 0, 0, 0},
};
const DbkTagSpec kTags[] = {
    {"BYNAME", "NAME", "", 0, 0},
    {"BYQTY", "QTY", "", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The i-th key of a scrambled sequence (a permutation of 0..kRows-1).
long scrambled(long i) { return (i * 7919) % kRows; }

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/dbkidxbenchXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    for (const char* n : {"t.dbf", "t.mdx", "t.db"}) unlink(file(n).c_str());
    rmdir(path.c_str());
  }
  std::string file(const char* n) const { return path + "/" + n; }
};

void kit_fill(DbfData* d, long rows) {
  char name[32];
  for (long i = 0; i < rows; ++i) {
    const long k = scrambled(i);
    dbf_append_start(d);
    dbf_blank(d);
    snprintf(name, sizeof name, "name %08ld", k);
    fld_assign(dbf_field(d, 1), name);
    fld_assign_long(dbf_field(d, 2), k);
    fld_assign_double(dbf_field(d, 3), k / 8.0);
    fld_assign(dbf_field(d, 4), "20261214120000");
    fld_assign_char(dbf_field(d, 5), k % 2 ? 'T' : 'F');
    if (dbf_append(d) != 0) abort();
  }
}

// A new table with the first `tags` tags of kTags.
DbfData* kit_table(DbkContext* ctx, const Folder& dir, int tags) {
  DbfData* d = dbf_create(ctx, dir.file("t.dbf").c_str(), kFields);
  DbkTagSpec list[3] = {};
  for (int i = 0; i < tags; ++i) list[i] = kTags[i];
  if (!d || !idx_create(d, nullptr, list)) abort();
  return d;
}

sqlite3* sql_table(const Folder& dir, int indexes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dir.file("t.db").c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE t (name CHAR(20), qty INTEGER, rate FLOAT, whn CHAR(14), ok CHAR(1))",
               nullptr, nullptr, nullptr);
  if (indexes >= 1) sqlite3_exec(db, "CREATE INDEX byname ON t (name)", nullptr, nullptr, nullptr);
  if (indexes >= 2) sqlite3_exec(db, "CREATE INDEX byqty ON t (qty)", nullptr, nullptr, nullptr);
  return db;
}

void sql_fill(sqlite3* db, long rows) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
  char name[32];
  for (long i = 0; i < rows; ++i) {
    const long k = scrambled(i);
    snprintf(name, sizeof name, "name %08ld", k);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, k);
    sqlite3_bind_double(st, 3, k / 8.0);
    sqlite3_bind_text(st, 4, "20261214120000", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, k % 2 ? "T" : "F", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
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
    kit_fill(d, kRows);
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
    sql_fill(db, kRows);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_KitSeek(benchmark::State& state) {
  Folder dir;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = kit_table(&ctx, dir, 1);
  kit_fill(d, kRows);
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
  sql_fill(db, kRows);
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
