// The SQL engine beside SQLite on the same rows and indexes in the same run
// (SQLite: autocommit, journal_mode=OFF, synchronous=OFF): appends into an
// indexed table, indexed point lookups, 1% and 10% range scans, ORDER BY
// scans up and down, UPDATE by key, DELETE of 10% then PACK (beside DELETE
// and VACUUM), CREATE INDEX over 1 000 000 rows, CREATE INDEX with DROP
// INDEX on tables of 1 000 and 20 000 rows with two indexes, and LOG INTO a ring of
// 1 000 rows (beside INSERT OR REPLACE by rowid). Statements are prepared
// once and executed with parameters on both sides.
//
// Single statements: INSERT, UPDATE by key and DELETE by key, each its own
// statement text prepared, executed and closed, into tables of 1 000 and
// 100 000 rows with one index (K) and with two (K; V, S). Each statement is
// durable when it returns: the engine in write-through mode (the record and
// the index pages synced), SQLite in autocommit with its default rollback
// journal and synchronous=FULL in a database of its own. A flat cost per
// statement shows as the same time at both table sizes. The counter "syncs"
// gives the fsync and fdatasync calls per statement (both sides' calls go
// through the counting wrappers below).
//
// A fresh process's first statement: a forked child that holds nothing of
// the database in memory opens it, runs one INSERT into a table of 100 000
// rows with an index, and ends; beside a child that opens the SQLite
// database and does the same.
//
// Cross-process locks: the single statements above, and SELECT by key (the
// row fetched), with the table kit's locks taken by each call (as a
// program that calls the engine runs them) beside the same statements with
// the locks switched off ("NoLock"), and with one hold around the whole
// statement ("Held", as sqlrun runs them), in one run. And the SQL runner as a user runs it: sqlrun on a file of 1 000
// single INSERTs into a table with an index, each statement locked and
// durable, beside the sqlite3 program on the same statements (autocommit,
// synchronous=FULL), both started as processes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_exec.h"
#include "sql/sv_iface.h"

// Syncs of the process, counted before they go on to the C library.
static long g_syncs = 0;

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  ++g_syncs;
  return real(fd);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  ++g_syncs;
  return real(fd);
}

namespace {

constexpr int kRows = 100000;
constexpr int kBatch = 1000;

long scrambled(long i, long n) { return (i * 7919) % n; }

// A temporary folder, removed with everything in it when it goes.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) fprintf(stderr, "could not remove %s: %s\n", path.c_str(), ec.message().c_str());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// ---- the engine ----------------------------------------------------------------------------
struct Engine {
  Folder dir;
  SvConnectBlock block{};
  SvConnection* conn = nullptr;
  Engine() {
    sv_engine_error_display(1);
    block.directory = dir.path.c_str();
    block.program = "SQLBENCH";
    conn = sv_open(&block);
    if (!conn) abort();
  }
  ~Engine() { sv_close(conn); }
  // Not inlined: callgrind counts a statement by this function
  // (--toggle-collect='*Engine::run*').
  __attribute__((noinline)) void run(const char* sql) {
    SvCursor* c = sv_prepare(conn, sql, nullptr, nullptr);
    if (!c) abort();
    const int rc = sv_exec(c);
    if (rc != 0 && sql_code != SQLWRN_NOTFOUND) abort();
    sv_close_cursor(c);
  }
  // A statement with its areas (rows rows each).
  SvCursor* prepare(const char* sql, int rows, SvDescArea** p, SvDescArea** o) {
    *p = *o = nullptr;
    if (sv_describe_sql(conn, sql, p, o) != 0) abort();
    if (*p && sv_alloc_da_data(*p, static_cast<int16_t>(rows)) != 0) abort();
    if (*o && sv_alloc_da_data(*o, static_cast<int16_t>(rows)) != 0) abort();
    SvCursor* c = sv_prepare(conn, sql, *p, *o);
    if (!c) abort();
    return c;
  }
};

void put_int(SvDaColumn& c, int row, int32_t v) {
  memcpy(static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length, &v, sizeof v);
}
void put_text(SvDaColumn& c, int row, const char* s) {
  snprintf(static_cast<char*>(c.data) + static_cast<size_t>(row) * c.length, static_cast<size_t>(c.length), "%s", s);
}

// Appends rows first.. first+n-1 (key scrambled over `of`) in batches.
void engine_fill(Engine& e, const char* table, long first, long n, long of) {
  const std::string sql = std::string("INSERT INTO ") + table + " (K, V, S) VALUES (?, ?, ?)";
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = e.prepare(sql.c_str(), kBatch, &p, &o);
  char s[32];
  for (long done = 0; done < n;) {
    const int rows = static_cast<int>(n - done < kBatch ? n - done : kBatch);
    for (int r = 0; r < rows; ++r) {
      const long k = scrambled(first + done + r, of);
      put_int(p->columns[0], r, static_cast<int32_t>(k));
      put_int(p->columns[1], r, static_cast<int32_t>(k % 97));
      snprintf(s, sizeof s, "row %08ld", k);
      put_text(p->columns[2], r, s);
    }
    p->rows_in_use = rows;
    if (sv_exec(c) != 0) abort();
    done += rows;
  }
  sv_close_cursor(c);
}

void engine_table(Engine& e, const char* table, long rows, bool index) {
  e.run((std::string("CREATE TABLE ") + table + " (K INTEGER, V INTEGER, S CHAR(16))").c_str());
  if (index) e.run((std::string("CREATE INDEX ") + table + "K ON " + table + " (K)").c_str());
  if (rows > 0) engine_fill(e, table, 0, rows, rows);
}

// ---- SQLite ----------------------------------------------------------------------------------
struct Lite {
  Folder dir;
  sqlite3* db = nullptr;
  Lite() {
    if (sqlite3_open((dir.path + "/t.db").c_str(), &db) != SQLITE_OK) abort();
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) abort();
    return q;
  }
};

void lite_fill(Lite& l, const char* table, long first, long n, long of) {
  sqlite3_stmt* q = l.prepare(std::string("INSERT INTO ") + table + " (k, v, s) VALUES (?, ?, ?)");
  char s[32];
  for (long i = first; i < first + n; ++i) {
    const long k = scrambled(i, of);
    snprintf(s, sizeof s, "row %08ld", k);
    sqlite3_bind_int(q, 1, static_cast<int>(k));
    sqlite3_bind_int(q, 2, static_cast<int>(k % 97));
    sqlite3_bind_text(q, 3, s, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) != SQLITE_DONE) abort();
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
}

void lite_table(Lite& l, const char* table, long rows, bool index) {
  l.exec(std::string("CREATE TABLE ") + table + " (k INTEGER, v INTEGER, s CHAR(16))");
  if (index) l.exec(std::string("CREATE INDEX ") + table + "k ON " + table + " (k)");
  if (rows > 0) {
    // Filling is set-up, not measured: one transaction.
    l.exec("BEGIN");
    lite_fill(l, table, 0, rows, rows);
    l.exec("COMMIT");
  }
}

// Shared read-only tables for the lookups and scans.
Engine* g_engine = nullptr;
Lite* g_lite = nullptr;
void shared_tables() {
  if (g_engine) return;
  g_engine = new Engine;
  engine_table(*g_engine, "R", kRows, true);
  g_lite = new Lite;
  lite_table(*g_lite, "r", kRows, true);
}

// ---- appends -----------------------------------------------------------------------------------
void BM_Append_Engine(benchmark::State& state) {
  Engine e;
  engine_table(e, "A", 0, true);
  long first = 0;
  for (auto _ : state) {
    engine_fill(e, "A", first, kBatch, 1 << 30);
    first += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Append_Sqlite(benchmark::State& state) {
  Lite l;
  lite_table(l, "a", 0, true);
  long first = 0;
  for (auto _ : state) {
    lite_fill(l, "a", first, kBatch, 1 << 30);
    first += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- point lookups ---------------------------------------------------------------------------
void BM_PointLookup_Engine(benchmark::State& state) {
  shared_tables();
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = g_engine->prepare("SELECT V FROM R WHERE K = ?", 1, &p, &o);
  long i = 0;
  for (auto _ : state) {
    put_int(p->columns[0], 0, static_cast<int32_t>(scrambled(i++, kRows)));
    if (sv_exec(c) != 0 || sv_fetch(c, 1) != 1) abort();
  }
  sv_close_cursor(c);
  state.SetItemsProcessed(state.iterations());
}
void BM_PointLookup_Sqlite(benchmark::State& state) {
  shared_tables();
  sqlite3_stmt* q = g_lite->prepare("SELECT v FROM r WHERE k = ?");
  long i = 0;
  for (auto _ : state) {
    sqlite3_bind_int(q, 1, static_cast<int>(scrambled(i++, kRows)));
    if (sqlite3_step(q) != SQLITE_ROW) abort();
    benchmark::DoNotOptimize(sqlite3_column_int(q, 0));
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}

// ---- range scans (percent of the table) and ORDER BY scans -----------------------------------
void BM_RangeScan_Engine(benchmark::State& state) {
  shared_tables();
  const int span = static_cast<int>(kRows * state.range(0) / 100);
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = g_engine->prepare("SELECT V FROM R WHERE K >= ? AND K < ?", 256, &p, &o);
  long rows = 0, i = 0;
  for (auto _ : state) {
    const int lo = static_cast<int>(scrambled(i++, kRows - span));
    put_int(p->columns[0], 0, lo);
    put_int(p->columns[1], 0, lo + span);
    p->rows_in_use = 1;
    if (sv_exec(c) != 0) abort();
    int got;
    while ((got = sv_fetch(c, 256)) > 0) rows += got;
  }
  if (rows != static_cast<long>(state.iterations()) * span) abort();
  sv_close_cursor(c);
  state.SetItemsProcessed(rows);
}
void BM_RangeScan_Sqlite(benchmark::State& state) {
  shared_tables();
  const int span = static_cast<int>(kRows * state.range(0) / 100);
  sqlite3_stmt* q = g_lite->prepare("SELECT v FROM r WHERE k >= ? AND k < ?");
  long rows = 0, i = 0;
  for (auto _ : state) {
    const int lo = static_cast<int>(scrambled(i++, kRows - span));
    sqlite3_bind_int(q, 1, lo);
    sqlite3_bind_int(q, 2, lo + span);
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(q, 0));
      ++rows;
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(rows);
}

void BM_OrderScan_Engine(benchmark::State& state) {
  shared_tables();
  const char* sql = state.range(0) ? "SELECT K, V FROM R WHERE K >= 0 ORDER BY K DESC"
                                   : "SELECT K, V FROM R WHERE K >= 0 ORDER BY K";
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = g_engine->prepare(sql, 256, &p, &o);
  long rows = 0;
  for (auto _ : state) {
    if (sv_exec(c) != 0) abort();
    int got;
    while ((got = sv_fetch(c, 256)) > 0) rows += got;
  }
  sv_close_cursor(c);
  state.SetItemsProcessed(rows);
}
void BM_OrderScan_Sqlite(benchmark::State& state) {
  shared_tables();
  sqlite3_stmt* q = g_lite->prepare(state.range(0) ? "SELECT k, v FROM r WHERE k >= 0 ORDER BY k DESC"
                                                   : "SELECT k, v FROM r WHERE k >= 0 ORDER BY k");
  long rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(q, 1));
      ++rows;
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(rows);
}

// ---- UPDATE by key -----------------------------------------------------------------------------
void BM_UpdateByKey_Engine(benchmark::State& state) {
  Engine e;
  engine_table(e, "U", kRows, true);
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = e.prepare("UPDATE U SET V = ? WHERE K = ?", 1, &p, &o);
  long i = 0;
  for (auto _ : state) {
    put_int(p->columns[0], 0, static_cast<int32_t>(i % 1000));
    put_int(p->columns[1], 0, static_cast<int32_t>(scrambled(i++, kRows)));
    if (sv_exec(c) != 0) abort();
  }
  sv_close_cursor(c);
  state.SetItemsProcessed(state.iterations());
}
void BM_UpdateByKey_Sqlite(benchmark::State& state) {
  Lite l;
  lite_table(l, "u", kRows, true);
  sqlite3_stmt* q = l.prepare("UPDATE u SET v = ? WHERE k = ?");
  long i = 0;
  for (auto _ : state) {
    sqlite3_bind_int(q, 1, static_cast<int>(i % 1000));
    sqlite3_bind_int(q, 2, static_cast<int>(scrambled(i++, kRows)));
    if (sqlite3_step(q) != SQLITE_DONE) abort();
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}

// ---- DELETE 10% then PACK / VACUUM -------------------------------------------------------------
void BM_DeletePack_Engine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Engine* e = new Engine;
    engine_table(*e, "P", kRows, true);
    state.ResumeTiming();
    e->run("DELETE FROM P WHERE K < 10000");
    e->run("PACK TABLE P");
    state.PauseTiming();
    delete e;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_DeletePack_Sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Lite* l = new Lite;
    lite_table(*l, "p", kRows, true);
    state.ResumeTiming();
    l->exec("DELETE FROM p WHERE k < 10000");
    l->exec("VACUUM");
    state.PauseTiming();
    delete l;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- CREATE INDEX over 1 000 000 rows ----------------------------------------------------------
constexpr long kBigRows = 1000000;
void BM_CreateIndex_Engine(benchmark::State& state) {
  Engine e;
  engine_table(e, "C", kBigRows, false);
  int n = 0;
  for (auto _ : state) {
    const std::string name = "CK" + std::to_string(n++);
    e.run(("CREATE INDEX " + name + " ON C (K)").c_str());
    state.PauseTiming();
    e.run(("DROP INDEX " + name).c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBigRows);
}
void BM_CreateIndex_Sqlite(benchmark::State& state) {
  Lite l;
  lite_table(l, "c", kBigRows, false);
  for (auto _ : state) {
    l.exec("CREATE INDEX ck ON c (k)");
    state.PauseTiming();
    l.exec("DROP INDEX ck");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBigRows);
}

// ---- CREATE INDEX then DROP INDEX on a table with two indexes ---------------------------------
// Both statements measured: the new index file built with the new tag and
// its catalogue row written, then the row deleted and the file built again
// without the tag. state.range(0): rows.
void BM_CreateDropIndex_Engine(benchmark::State& state) {
  const long rows = state.range(0);
  Engine e;
  engine_table(e, "D", rows, true);
  e.run("CREATE INDEX DVS ON D (V, S)");
  for (auto _ : state) {
    e.run("CREATE INDEX DX ON D (S)");
    e.run("DROP INDEX DX");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
void BM_CreateDropIndex_Sqlite(benchmark::State& state) {
  const long rows = state.range(0);
  Lite l;
  lite_table(l, "d", rows, true);
  l.exec("CREATE INDEX dvs ON d (v, s)");
  for (auto _ : state) {
    l.exec("CREATE INDEX dx ON d (s)");
    l.exec("DROP INDEX dx");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---- LOG INTO a ring of 1 000 rows ----------------------------------------------------------------
void BM_LogRing_Engine(benchmark::State& state) {
  Engine e;
  engine_table(e, "L", 1000, true);
  e.run("UPDATE SYSTEM_TABLE SET INDX_EXP = 'MAXREC 1000 1000' WHERE TNAME = 'L' AND INAME IS NULL");
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = e.prepare("LOG INTO L (K, V, S) VALUES (?, ?, 'ring')", 1, &p, &o);
  long i = 0;
  for (auto _ : state) {
    put_int(p->columns[0], 0, static_cast<int32_t>(i));
    put_int(p->columns[1], 0, static_cast<int32_t>(i++ % 97));
    if (sv_exec(c) != 0) abort();
  }
  sv_close_cursor(c);
  state.SetItemsProcessed(state.iterations());
}
void BM_LogRing_Sqlite(benchmark::State& state) {
  Lite l;
  lite_table(l, "l", 1000, true);
  sqlite3_stmt* q = l.prepare("INSERT OR REPLACE INTO l (rowid, k, v, s) VALUES (?, ?, ?, 'ring')");
  long i = 0;
  for (auto _ : state) {
    sqlite3_bind_int(q, 1, static_cast<int>(i % 1000 + 1));
    sqlite3_bind_int(q, 2, static_cast<int>(i));
    sqlite3_bind_int(q, 3, static_cast<int>(i++ % 97));
    if (sqlite3_step(q) != SQLITE_DONE) abort();
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}

// ---- single statements, each durable ------------------------------------------------------------
// state.range(0): rows in the table at the start; state.range(1): indexes.
enum class Single { kInsert, kUpdate, kDelete, kSelect };

std::string single_text(Single what, long i, long rows) {
  const long k = what == Single::kInsert ? rows + i : scrambled(i, rows);
  const std::string key = std::to_string(k);
  switch (what) {
    case Single::kInsert:
      return "INSERT INTO T (K, V, S) VALUES (" + key + ", " + std::to_string(k % 97) + ", 'new " + key + "')";
    case Single::kUpdate:
      return "UPDATE T SET V = " + std::to_string(i % 1000) + ", S = 'upd " + std::to_string(i) + "' WHERE K = " +
             key;
    case Single::kSelect: return "SELECT V, S FROM T WHERE K = " + key;
    default: return "DELETE FROM T WHERE K = " + key;
  }
}

// A SELECT by key as a caller runs it: described, prepared, executed, its
// row fetched, closed. Not inlined: callgrind counts a statement by this
// function (--toggle-collect='*engine_select*').
__attribute__((noinline)) void engine_select(Engine& e, const std::string& sql) {
  SvDescArea* p;
  SvDescArea* o;
  SvCursor* c = e.prepare(sql.c_str(), 1, &p, &o);
  if (sv_exec(c) != 0 || sv_fetch(c, 1) != 1) abort();
  sv_close_cursor(c);
}

// locking: the table kit's locks on; held: the statement's locks taken once
// around all its calls (as sqlrun does), else by each call.
void single_engine(benchmark::State& state, Single what, bool locking = true, bool held = false) {
  const long rows = state.range(0);
  Engine e;
  engine_table(e, "T", rows, true);
  if (state.range(1) > 1) e.run("CREATE INDEX TVS ON T (V, S)");
  db4_set_write_through(1);
  sv_kit()->locking = locking ? 1 : 0;
  long i = 0;
  const long syncs = g_syncs;
  for (auto _ : state) {
    const std::string sql = single_text(what, i++, rows);
    if (held && sv_hold_statement(e.conn, sql.c_str()) != 0) abort();
    if (what == Single::kSelect)
      engine_select(e, sql);
    else
      e.run(sql.c_str());
    if (held && sv_release_statement(e.conn) != 0) abort();
  }
  state.counters["syncs"] = benchmark::Counter(static_cast<double>(g_syncs - syncs), benchmark::Counter::kAvgIterations);
  sv_kit()->locking = 1;
  db4_set_write_through(0);
  state.SetItemsProcessed(state.iterations());
}

void single_lite(benchmark::State& state, Single what) {
  const long rows = state.range(0);
  Lite l;
  lite_table(l, "t", rows, true);
  if (state.range(1) > 1) l.exec("CREATE INDEX tvs ON t (v, s)");
  // The fair peer: the default rollback journal, every commit synced.
  l.exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  long i = 0;
  const long syncs = g_syncs;
  for (auto _ : state) l.exec(single_text(what, i++, rows));
  state.counters["syncs"] = benchmark::Counter(static_cast<double>(g_syncs - syncs), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

// ---- a look-up in the catalogue ----------------------------------------------------------------
// state.range(0): tables in the database, each with one index (two
// catalogue rows each). A SELECT by key on the last table made, which
// opens it (and so looks it up in the catalogue) at every statement: the
// cost should not grow with the catalogue, nor be higher in a small one.
void BM_CatalogueSelect_Engine(benchmark::State& state) {
  const long tables = state.range(0);
  Engine e;
  for (long t = 0; t < tables; ++t) engine_table(e, ("C" + std::to_string(t)).c_str(), t + 1 == tables ? 100 : 0, true);
  const std::string last = "C" + std::to_string(tables - 1);
  long i = 0;
  for (auto _ : state) engine_select(e, "SELECT V, S FROM " + last + " WHERE K = " + std::to_string(i++ % 100));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogueSelect_Engine)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Arg(20)->Arg(32)->Arg(50)->Arg(100);

// ---- a fresh process's first statement --------------------------------------------------------
// Runs `child` in a forked process and waits for its success.
template <typename F>
void in_child(F child) {
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) _exit(child() ? 0 : 1);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) abort();
}

void BM_FreshInsert_Engine(benchmark::State& state) {
  Engine e;
  engine_table(e, "T", kRows, true);
  // The database closes with its last connection: children start with
  // nothing of it in memory.
  sv_close(e.conn);
  e.conn = nullptr;
  long i = 0;
  for (auto _ : state) {
    const std::string sql = single_text(Single::kInsert, i++, kRows);
    in_child([&]() {
      SvConnectBlock block{};
      block.directory = e.dir.path.c_str();
      block.program = "SQLBENCH";
      SvConnection* conn = sv_open(&block);
      if (!conn) return false;
      SvCursor* c = sv_prepare(conn, sql.c_str(), nullptr, nullptr);
      const bool ok = c && sv_exec(c) == 0;
      if (c) sv_close_cursor(c);
      return sv_close(conn) == 0 && ok;
    });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FreshInsert_Sqlite(benchmark::State& state) {
  Lite l;
  lite_table(l, "t", kRows, true);
  const std::string path = l.dir.path + "/t.db";
  sqlite3_close(l.db);
  l.db = nullptr;
  long i = 0;
  for (auto _ : state) {
    const std::string sql = single_text(Single::kInsert, i++, kRows);
    in_child([&]() {
      sqlite3* db = nullptr;
      bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      return sqlite3_close(db) == SQLITE_OK && ok;
    });
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- sqlrun beside the sqlite3 program ----------------------------------------------------------
constexpr int kScriptRows = 1000;

// Runs a program with standard input from a file (none: /dev/null) and
// output thrown away; aborts unless it ends with exit code 0.
void run_program(const std::vector<std::string>& args, const std::string& input) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) abort();
}

// The statements of run `run` as one script text.
std::string insert_script(long run) {
  std::string text;
  for (long i = 0; i < kScriptRows; ++i) {
    const long k = run * kScriptRows + i;
    text += "INSERT INTO T (K, V, S) VALUES (" + std::to_string(k) + ", " + std::to_string(k % 97) + ", 'row " +
            std::to_string(k) + "');\n";
  }
  return text;
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) abort();
}

void BM_Sqlrun1000Inserts(benchmark::State& state) {
  Folder dir;
  const std::string db = dir.path + "/db";
  const std::string script = dir.path + "/run.sql";
  if (mkdir(db.c_str(), 0755) != 0) abort();
  write_text(script, "CREATE TABLE T (K INTEGER, V INTEGER, S CHAR(24));\nCREATE UNIQUE INDEX TK ON T (K);\n");
  run_program({KX_SQLRUN, db, script}, "");
  long run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_text(script, insert_script(run++));
    state.ResumeTiming();
    run_program({KX_SQLRUN, db, script}, "");
  }
  state.SetItemsProcessed(state.iterations() * kScriptRows);
}

// Whether a program of this name is found along PATH.
bool on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = dirs.find(':', at);
    const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

void BM_Sqlite3Cli1000Inserts(benchmark::State& state) {
  if (!on_path("sqlite3")) {
    state.SkipWithError("the sqlite3 program is not installed");
    return;
  }
  Folder dir;
  const std::string db = dir.path + "/t.db";
  const std::string script = dir.path + "/run.sql";
  write_text(script, "CREATE TABLE T (K INTEGER, V INTEGER, S CHAR(24));\nCREATE UNIQUE INDEX TK ON T (K);\n");
  run_program({"sqlite3", db}, script);
  long run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every statement its own transaction, each commit synced.
    write_text(script, "PRAGMA synchronous=FULL;\n" + insert_script(run++));
    state.ResumeTiming();
    run_program({"sqlite3", db}, script);
  }
  state.SetItemsProcessed(state.iterations() * kScriptRows);
}

void BM_SingleInsert_Engine(benchmark::State& state) { single_engine(state, Single::kInsert); }
void BM_SingleInsert_EngineNoLock(benchmark::State& state) { single_engine(state, Single::kInsert, false); }
void BM_SingleUpdate_EngineNoLock(benchmark::State& state) { single_engine(state, Single::kUpdate, false); }
void BM_SingleDelete_EngineNoLock(benchmark::State& state) { single_engine(state, Single::kDelete, false); }
void BM_SingleSelect_Engine(benchmark::State& state) { single_engine(state, Single::kSelect); }
void BM_SingleSelect_EngineNoLock(benchmark::State& state) { single_engine(state, Single::kSelect, false); }
void BM_SingleSelect_EngineHeld(benchmark::State& state) { single_engine(state, Single::kSelect, true, true); }
void BM_SingleInsert_EngineHeld(benchmark::State& state) { single_engine(state, Single::kInsert, true, true); }
void BM_SingleSelect_Sqlite(benchmark::State& state) { single_lite(state, Single::kSelect); }
void BM_SingleInsert_Sqlite(benchmark::State& state) { single_lite(state, Single::kInsert); }
void BM_SingleUpdate_Engine(benchmark::State& state) { single_engine(state, Single::kUpdate); }
void BM_SingleUpdate_Sqlite(benchmark::State& state) { single_lite(state, Single::kUpdate); }
void BM_SingleDelete_Engine(benchmark::State& state) { single_engine(state, Single::kDelete); }
void BM_SingleDelete_Sqlite(benchmark::State& state) { single_lite(state, Single::kDelete); }

void single_args(benchmark::internal::Benchmark* b) {
  for (long rows : {1000L, 100000L})
    for (long indexes : {1L, 2L}) b->Args({rows, indexes});
  b->ArgNames({"rows", "indexes"})->Unit(benchmark::kMicrosecond)->MinTime(0.5);
}

// Deletes stop at 500 statements, so that every one of them finds its row
// in the table of 1 000.
void delete_args(benchmark::internal::Benchmark* b) {
  for (long rows : {1000L, 100000L})
    for (long indexes : {1L, 2L}) b->Args({rows, indexes});
  b->ArgNames({"rows", "indexes"})->Unit(benchmark::kMicrosecond)->Iterations(500);
}

}  // namespace

BENCHMARK(BM_SingleInsert_Engine)->Apply(single_args);
BENCHMARK(BM_SingleInsert_EngineNoLock)->Apply(single_args);
BENCHMARK(BM_SingleInsert_EngineHeld)->Apply(single_args);
BENCHMARK(BM_SingleInsert_Sqlite)->Apply(single_args);
BENCHMARK(BM_SingleUpdate_Engine)->Apply(single_args);
BENCHMARK(BM_SingleUpdate_EngineNoLock)->Apply(single_args);
BENCHMARK(BM_SingleUpdate_Sqlite)->Apply(single_args);
BENCHMARK(BM_SingleDelete_Engine)->Apply(delete_args);
BENCHMARK(BM_SingleDelete_EngineNoLock)->Apply(delete_args);
BENCHMARK(BM_SingleDelete_Sqlite)->Apply(delete_args);
BENCHMARK(BM_SingleSelect_Engine)->Apply(single_args);
BENCHMARK(BM_SingleSelect_EngineNoLock)->Apply(single_args);
BENCHMARK(BM_SingleSelect_EngineHeld)->Apply(single_args);
BENCHMARK(BM_SingleSelect_Sqlite)->Apply(single_args);
BENCHMARK(BM_Sqlrun1000Inserts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Sqlite3Cli1000Inserts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FreshInsert_Engine)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_FreshInsert_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Append_Engine);
BENCHMARK(BM_Append_Sqlite);
BENCHMARK(BM_PointLookup_Engine);
BENCHMARK(BM_PointLookup_Sqlite);
BENCHMARK(BM_RangeScan_Engine)->Arg(1)->Arg(10);
BENCHMARK(BM_RangeScan_Sqlite)->Arg(1)->Arg(10);
BENCHMARK(BM_OrderScan_Engine)->Arg(0)->Arg(1);
BENCHMARK(BM_OrderScan_Sqlite)->Arg(0)->Arg(1);
BENCHMARK(BM_UpdateByKey_Engine);
BENCHMARK(BM_UpdateByKey_Sqlite);
BENCHMARK(BM_DeletePack_Engine)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeletePack_Sqlite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateIndex_Engine)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDropIndex_Engine)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDropIndex_Sqlite)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateIndex_Sqlite)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogRing_Engine);
BENCHMARK(BM_LogRing_Sqlite);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared tables' folders go with them.
  delete g_engine;
  delete g_lite;
  return 0;
}
