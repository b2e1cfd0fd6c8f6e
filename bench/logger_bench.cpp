// The data point logger end to end: this process is the writer task; it
// changes 1000 exception-logged long tags at once, valscribe logs every
// change as a row through the historian client, and histsrv stores the rows
// and counts them in its -C tag. Measured: rows stored per second with 1
// row per LOG INTO block (-R 1: an EXEC and a COMMIT per row) and with 100,
// and with 1000 through a historian mailbox of 40 KB.
// Also with -R 1 the backlog after a historian restart: histsrv killed while
// idle, one round of changes kept by the logger, then a new histsrv; the
// time from its start until every kept row is stored (the logger sends its
// backlog in blocks of up to 256 rows, a commit each).
//
// Beside it in the same run, SQLite's durable commit of the same rows
// (BM_SqliteFull, where SQLite is installed), and the floor: the SQL engine's own LOG INTO into
// a table of the same layout in this process, 100-row parameter areas,
// the table's files written after every block (as histsrv's COMMIT does).
//
// For a count of the logger's instructions per row: LOGGER_BENCH_VALSCRIBE
// and LOGGER_BENCH_HISTSRV name programs to run in place of this build's
// (another build's, with the same kernel database layout, or a script that
// runs one under callgrind), and LOGGER_BENCH_ROUNDS fixes the rounds of
// BM_Valscribe, so that two runs of 1 and 2 rounds differ by the 1000 rows
// of one round. Under valgrind, KXDLLBASE=90000000 (for every process)
// moves the database's address window clear of valgrind's own mappings.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#ifdef LOGGER_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "kernel/kx.h"
#include "logger/valscribe/vsct.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "sql/sv.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "testing/kxtest.h"

namespace {

constexpr int kTags = 1000;
const char kSchema[] = "CREATE TABLE $TABLE (TAGNAME CHAR(12), LOGTIME DATE, TAGVALUE FLOAT);\n";

// The database of domain PLANT with its manager slot, set up once.
struct Plant {
  kxt::TempDir dir;
  kxt::ShmScope shm;
  std::string app, journal;
  int me = -1;
  uint32_t commits = 0xFFFFFFFFu, stat = 0xFFFFFFFFu;
  std::vector<uint32_t> ids;
  bool ok = false;
};

uint32_t find(const std::string& app, const char* name, unsigned index = 0) {
  CtFile ct{};
  if (object_open(&ct, app.c_str()) != CT_OK) return 0xFFFFFFFFu;
  ObjectRecord r{};
  const int found = object_find(&ct, name, &r);
  ct_close(&ct);
  return found == 0 ? ct_tag_id(r.segment, static_cast<uint16_t>(r.offset + index)) : 0xFFFFFFFFu;
}

bool write_ct(Plant* p) {
  CtFile ct{};
  if (ct_create(&ct, p->app.c_str(), "plant/ct/valscribe.ct") != CT_OK) return false;
  ct_add_table(&ct, "BENCH", VS_CT_JOB, VS_JOB_SIZE, VS_TAG_SIZE);
  VsJobRecord job{};
  job.send_mbx = find(p->app, "HISTMBX");
  strcpy(job.database, "Bench");
  strcpy(job.schema, "LOGS");
  strcpy(job.table, "TB");
  uint8_t head[VS_JOB_SIZE];
  vs_encode_job(head, &job);
  ct_write_table_header(&ct, head);
  for (int i = 0; i < kTags; ++i) {
    VsTagRecord r{};
    r.tag = p->ids[static_cast<size_t>(i)];
    r.trigger = 0xFFFFFFFFu;
    r.exception = 1;
    snprintf(r.name, sizeof r.name, "V%d", i);
    uint8_t rec[VS_TAG_SIZE];
    vs_encode_tag(rec, &r);
    ct_write_record(&ct, rec, static_cast<uint32_t>(i));
  }
  return ct_close(&ct) == CT_OK;
}

Plant* plant() {
  static Plant* p = [] {
    auto* pl = new Plant;
    pl->app = pl->dir.path() + "/app";
    pl->journal = pl->dir.path() + "/journal";
    const std::string& app = pl->app;
    kxt::set_app_env(KX_HOME_DIR, app, "LOGBENCH", "PLANT", "op");
    kxt::write_file(pl->dir.path() + "/app.desc",
                    "domain SHARED instances=1\ndomain PLANT parent=SHARED instances=1\n"
                    "tag HISTMBX MAILBOX PLANT\ntag VSREPLY MAILBOX PLANT\ntag SECTIME LONGANA PLANT\n"
                    "tag COMMITS LONGANA PLANT\ntag VSSTAT ANALOG PLANT\ntag VSMSG MESSAGE PLANT msglen=80\n"
                    "tag V LONGANA PLANT dim=" + std::to_string(kTags) + "\n"
                    "task PLANT overseer\ntask PLANT VALSCRIBE status=VSSTAT message=VSMSG\n"
                    "global PLANT 68 VSREPLY\nglobal PLANT 24 SECTIME\n");
    kxt::Child gen({CTWRITE_PATH, "-A" + app, pl->dir.path() + "/app.desc"});
    const kxt::ExitStatus st = gen.wait();
    if (!st.exited || st.code != 0) return pl;
    char err[256];
    kusr* doms = nullptr;
    const int nd = rtm_read_domain_ct(app.c_str(), &doms, err, sizeof err);
    ktype* types = nullptr;
    const int nt = nd > 0 ? rtm_load_types(app.c_str(), 0, doms, nd, &types) : -1;
    if (nt <= 0) return pl;
    const int number = kx_create_rtdb(KX_HOME_DIR "/bin", app.c_str(), "LOGBENCH", doms, nd, types, nt, 1, 64, 0);
    free(doms);
    free(types);
    if (number < 0) return pl;
    SysTaskRecord* sys = nullptr;
    const int ns = rtm_read_sys_ct(app.c_str(), "PLANT", &sys, err, sizeof err);
    if (ns < 2) return pl;
    static kproc tmpl[KX_NSLOTS];
    for (kproc& t : tmpl) t.start_order = RTM_ORDER_NONE;
    for (int s = 0; s < ns; ++s) {
      memcpy(tmpl[s].name, sys[s].name, sizeof tmpl[s].name);
      tmpl[s].type_flags = RTM_TYPE_TABLE;
      tmpl[s].stat_tag = sys[s].status_tag;
      tmpl[s].msg_tag = sys[s].message_tag;
    }
    free(sys);
    if (kx_init_app("LOGBENCH", "PLANT", "op", tmpl) < 0) return pl;
    pl->me = kx_proc_init_app("overseer", "bench manager", "LOGBENCH", "PLANT", "op");
    if (pl->me < 0) return pl;
    for (int i = 0; i < kTags; ++i) pl->ids.push_back(find(app, "V", static_cast<unsigned>(i)));
    pl->commits = find(app, "COMMITS");
    pl->stat = find(app, "VSSTAT");
    std::filesystem::create_directories(app + "/hist/schema");
    kxt::write_file(app + "/hist/schema/LOGS.sql", kSchema);
    pl->ok = write_ct(pl);
    // The plant's clock runs before the logger starts, as a clock task's
    // does: the logger holds every row until the clock's first value.
    int32_t now = 16000 * 86400;
    uint32_t sectime = find(app, "SECTIME");
    if (pl->ok) pl->ok = kx_write(pl->me, &sectime, 1, &now) == 0;
    return pl;
  }();
  return p;
}

// The program to run: the environment's choice, else this build's.
std::string program(const char* env, const char* built) {
  const char* v = getenv(env);
  return v && *v ? v : built;
}

int32_t read_long(Plant* p, uint32_t id) {
  int32_t v = 0;
  kx_read_no_clear(p->me, &id, 1, &v);
  return v;
}

// The logger's message tag.
std::string logger_message(Plant* p) {
  char buf[81] = {0};
  kx_msgdesc d{buf, 80, 0};
  uint32_t id = find(p->app, "VSMSG");
  kx_read_no_clear(p->me, &id, 1, &d);
  return std::string(buf, d.len);
}

// Rows per second of the rounds run (kTags rows each); the logger and the
// historian stopped by their termination flags.
void finish(benchmark::State& state, Plant* p, kxt::Child* vs, kxt::Child* hist) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTags) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  kx_set_term_flag(p->me, "VALSCRIBE");
  vs->wait();
  kx_set_term_flag(p->me, "histsrv");
  hist->wait();
}

// valscribe with -R rows through histsrv into the historian's table.
void BM_Valscribe(benchmark::State& state) {
  Plant* p = plant();
  if (!p->ok) {
    state.SkipWithError("no database");
    return;
  }
  const std::string rows = std::to_string(state.range(0));
  // Every histsrv counts its own rows from 0.
  int32_t none = 0;
  kx_write(p->me, &p->commits, 1, &none);
  kxt::Child hist({program("LOGGER_BENCH_HISTSRV", HISTSRV_PATH), "-m", "HISTMBX", "-C", "COMMITS"});
  if (!hist.wait_line("historian ready")) {
    state.SkipWithError("no historian");
    return;
  }
  int16_t zero = 0;
  kx_write(p->me, &p->stat, 1, &zero);
  kxt::Child vs({program("LOGGER_BENCH_VALSCRIBE", VALSCRIBE_PATH), "-I", "-R", rows});
  if (!kxt::wait_until([&] {
        int16_t s = 0;
        uint32_t id = p->stat;
        kx_read_no_clear(p->me, &id, 1, &s);
        return s == 1;
      })) {
    state.SkipWithError("valscribe did not run");
    return;
  }
  std::vector<int32_t> values(kTags);
  static int32_t round = 0;
  int32_t want = 0;
  for (auto _ : state) {
    ++round;
    // Values stay within the FLOAT column's 11 places and change every round.
    for (int i = 0; i < kTags; ++i) values[static_cast<size_t>(i)] = (round % 50) * kTags + i;
    kx_write(p->me, p->ids.data(), kTags, values.data());
    want += kTags;
    // Woken by each change of the counter, not by polling.
    int32_t got = read_long(p, p->commits);
    while (got < want) {
      uint32_t index = 0, id = p->commits;
      if (kx_change_wait(p->me, &id, 1, &index, &got) != 0) break;
    }
    if (got < want) {
      fprintf(stderr, "valscribe: %s; %d rows stored\n", logger_message(p).c_str(), read_long(p, p->commits));
      state.SkipWithError("rows were not stored");
      break;
    }
  }
  finish(state, p, &vs, &hist);
}
// Fixed rounds (LOGGER_BENCH_ROUNDS), or as many as the time asks for.
benchmark::internal::Benchmark* const valscribe_bench = [] {
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark("BM_Valscribe", BM_Valscribe);
  b->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
  const char* rounds = getenv("LOGGER_BENCH_ROUNDS");
  if (rounds && atoi(rounds) > 0) b->Iterations(atoi(rounds));
  return b;
}();

// valscribe -R 1000 through a historian mailbox of 40 KB, less than one
// 60,000-byte part: each block of 1000 rows goes in EXEC messages that fit
// the mailbox, one commit each.
void BM_ValscribeSmallMailbox(benchmark::State& state) {
  Plant* p = plant();
  if (!p->ok) {
    state.SkipWithError("no database");
    return;
  }
  uint32_t mbx = find(p->app, "HISTMBX");
  uint16_t kb = 40;
  kx_limit_mbx(p->me, 1, &mbx, 1, &kb);
  BM_Valscribe(state);
  kb = 0;
  kx_limit_mbx(p->me, 1, &mbx, 1, &kb);
}
BENCHMARK(BM_ValscribeSmallMailbox)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// valscribe -R 1: the rows kept while no historian ran, stored once one
// runs again (manual time: from the new historian's start to the last row).
void BM_ValscribeBacklog(benchmark::State& state) {
  Plant* p = plant();
  if (!p->ok) {
    state.SkipWithError("no database");
    return;
  }
  int32_t none = 0;
  kx_write(p->me, &p->commits, 1, &none);
  auto hist = std::make_unique<kxt::Child>(std::vector<std::string>{HISTSRV_PATH, "-m", "HISTMBX", "-C", "COMMITS"});
  if (!hist->wait_line("historian ready")) {
    state.SkipWithError("no historian");
    return;
  }
  int16_t zero = 0;
  kx_write(p->me, &p->stat, 1, &zero);
  kxt::Child vs({VALSCRIBE_PATH, "-I", "-R", "1"});
  const bool running = kxt::wait_until([&] {
    int16_t st = 0;
    uint32_t id = p->stat;
    kx_read_no_clear(p->me, &id, 1, &st);
    return st == 1;
  });
  const int vs_tid = running ? kx_name_to_id(p->me, "VALSCRIBE") : -1;
  std::vector<int32_t> values(kTags);
  std::vector<uint16_t> changed(kTags);
  int32_t round = 0;
  // A first round opens the session (and the logger's first open waits).
  // Negative values, new in every round, differ from every value the other
  // benchmark left (a write of the same value is no change) and stay within
  // the FLOAT column.
  for (int i = 0; i < kTags; ++i) values[static_cast<size_t>(i)] = -(i + 1);
  kx_write(p->me, p->ids.data(), kTags, values.data());
  if (vs_tid < 0 || !kxt::wait_until([&] { return read_long(p, p->commits) >= kTags; })) {
    fprintf(stderr, "valscribe %d: %s; %d rows stored\n", vs_tid, logger_message(p).c_str(),
            read_long(p, p->commits));
    state.SkipWithError("valscribe did not run");
    return;
  }
  for (auto _ : state) {
    ++round;
    hist->kill(SIGKILL);  // idle: every row so far is stored
    hist->wait();
    kx_write(p->me, &p->commits, 1, &none);
    for (int i = 0; i < kTags; ++i) values[static_cast<size_t>(i)] = -(round * kTags + i + 1);  // 5 rounds: above -9999
    kx_write(p->me, p->ids.data(), kTags, values.data());
    // Kept: the logger has read every change.
    const bool kept = kxt::wait_until([&] {
      if (kx_test_app_chng(p->me, vs_tid, p->ids.data(), kTags, changed.data()) != 0) return false;
      for (uint16_t c : changed)
        if (c) return false;
      return true;
    });
    const auto start = std::chrono::steady_clock::now();
    hist = std::make_unique<kxt::Child>(std::vector<std::string>{HISTSRV_PATH, "-m", "HISTMBX", "-C", "COMMITS"});
    // The logger tries again once a historian is in the slot of the one that
    // died, or once the clock has passed the open time-out (30 s): the new
    // historian may take another slot while the killed one's is not yet
    // given back, so the clock moves on by 31 s.
    static int32_t clock = 16000 * 86400;
    clock += 31;
    uint32_t sectime = find(p->app, "SECTIME");
    if (!kept || !hist->wait_line("historian ready") || kx_write(p->me, &sectime, 1, &clock) != 0 ||
        !kxt::wait_until([&] { return read_long(p, p->commits) >= kTags; })) {
      fprintf(stderr, "valscribe: %s; kept %d; %d rows stored\n", logger_message(p).c_str(), kept,
              read_long(p, p->commits));
      state.SkipWithError("the kept rows were not stored");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  finish(state, p, &vs, hist.get());
}
BENCHMARK(BM_ValscribeBacklog)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// The floor: the engine's LOG INTO in process, 100 rows per parameter area,
// the table's files written after every block.
void BM_EngineLogInto(benchmark::State& state) {
  kxt::TempDir dir;
  SvConnectBlock block{"KXHOME", "KXHOME", dir.path().c_str(), "BENCH", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  SvCursor* create = conn ? sv_prepare(conn, "CREATE TABLE TB (TAGNAME CHAR(12), LOGTIME DATE, TAGVALUE FLOAT)",
                                       nullptr, nullptr)
                          : nullptr;
  if (!create || sv_exec(create) != 0) {
    state.SkipWithError("no table");
    return;
  }
  sv_close_cursor(create);
  const char* text = "LOG INTO TB (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)";
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(conn, text, &params, &outputs) != 0 || !params || params->column_count != 3) {
    state.SkipWithError("no statement");
    return;
  }
  constexpr int kBlock = 100;
  const int16_t types[3] = {SV_TYPE_TEXT, SV_TYPE_INT32, SV_TYPE_DOUBLE};
  const int16_t lengths[3] = {13, 4, 8};
  for (int i = 0; i < 3; ++i) {
    params->columns[i].type = types[i];
    params->columns[i].length = lengths[i];
  }
  if (sv_alloc_da_data(params, kBlock) != 0 || (outputs && sv_alloc_da_data(outputs, 1) != 0)) {
    state.SkipWithError("no memory");
    return;
  }
  SvCursor* log = sv_prepare(conn, text, params, outputs);
  if (!log) {
    state.SkipWithError("no cursor");
    return;
  }
  int32_t round = 0;
  for (auto _ : state) {
    ++round;
    for (int b = 0; b < kTags / kBlock; ++b) {
      for (int r = 0; r < kBlock; ++r) {
        const int i = b * kBlock + r;
        snprintf(static_cast<char*>(params->columns[0].data) + r * 13, 13, "V%d", i);
        const int32_t t = 16000 * 86400 + round;
        memcpy(static_cast<char*>(params->columns[1].data) + r * 4, &t, 4);
        const double v = (round % 50) * kTags + i;
        memcpy(static_cast<char*>(params->columns[2].data) + r * 8, &v, 8);
        for (int c = 0; c < 3; ++c) params->columns[c].indicators[r] = 0;
      }
      params->rows_in_use = kBlock;
      if (sv_exec(log) != 0 || sv_flush_tables(conn) != 0) {
        state.SkipWithError("LOG INTO failed");
        break;
      }
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTags) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  sv_close_cursor(log);
  sv_close(conn);
}
BENCHMARK(BM_EngineLogInto)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef LOGGER_BENCH_SQLITE
// Beside the historian: SQLite committing the same rows (1000 a round, in
// commits of 1 or 100 rows, as BM_Valscribe's -R) into a table of the same
// layout in a temporary folder, with its commit made durable the way the
// historian's is (synchronous=FULL, a rollback journal deleted at commit).
void BM_SqliteFull(benchmark::State& state) {
  kxt::TempDir dir;
  sqlite3* db = nullptr;
  const std::string file = dir.file("hist.db");
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;"
                       "CREATE TABLE TB (TAGNAME TEXT, LOGTIME INTEGER, TAGVALUE REAL);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("no SQLite table");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO TB VALUES (?, ?, ?)", -1, &ins, nullptr);
  const int per_commit = static_cast<int>(state.range(0));
  int32_t round = 0;
  bool ok = ins != nullptr;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < kTags && ok; ++i) {
      if (i % per_commit == 0) ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      char name[13];
      snprintf(name, sizeof name, "V%d", i);
      sqlite3_bind_text(ins, 1, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 2, 16000 * 86400 + round);
      sqlite3_bind_double(ins, 3, (round % 50) * kTags + i);
      ok = ok && sqlite3_step(ins) == SQLITE_DONE && sqlite3_reset(ins) == SQLITE_OK;
      if (ok && (i + 1) % per_commit == 0) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTags) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteFull)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
