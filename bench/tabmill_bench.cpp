// The table generator's tag allocator beside the engine's own cost of the
// same work, in the same run on the same tables.
//
// New tags: 1 000, 10 000 and 100 000 unassigned tags (four domains, six
// types, every tenth tag a 2,3 array) in a fresh configuration database are
// given their addresses by ALLOC_TAG. Beside it, on a fresh copy of the same
// database, the statements each new tag needs run straight through sv_*:
// the lookup of OBJECT by TAGNAME, of the type's TYPE rows, the update of
// TYPE by SEGSEGMENT and of OBJECT by TAGNAME, all prepared once and run
// with bound values.
//
// Assigned tags: ALLOC_TAG of a tag that has its address, beside one
// indexed lookup of OBJECT by TAGNAME; each with its own locks per call (as
// a program that calls the engine now and then) and inside one hold of the
// database (as a tabmill run makes them).
//
// Whole applications of 1 000, 10 000 and 100 000 tags in four domains (the
// sample's table layout, every tag on the points list of its domain):
// - the database is built through one prepared INSERT (its rate is the
//   insert floor);
// - the tabmill program runs over it: a full run, then a rerun that finds
//   everything up to date (it reads no OBJECT row);
// - record writing: the points table file again with every tag assigned,
//   beside the floor of an ordered fetch of OBJECT plus one indexed lookup
//   per tag;
// - the object table: GENDEF, beside an ordered fetch of OBJECT.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"
#include "tablegen/gendef.h"
#include "tablegen/service.h"
#include "tablegen/tmg.h"
#include "tablegen/writers.h"

namespace {

constexpr int kTypes = 6;
constexpr int kDomains = 4;
constexpr int kChunk = 1000;  // parameter rows per INSERT run

// A temporary folder, removed with everything in it when it goes.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tabmillbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

std::string tag_name(long i) {
  char b[32];
  snprintf(b, sizeof b, "T%06ld", i);
  return b;
}

void run(const char* text) {
  SvCursor* c = sv_prepare(cd_connection(), text, nullptr, nullptr);
  if (!c || sv_exec(c) != 0) abort();
  sv_close_cursor(c);
}

void put(SvDaColumn& c, int r, const char* v) {
  snprintf(static_cast<char*>(c.data) + static_cast<size_t>(r) * c.length,
           static_cast<size_t>(c.length), "%s", v);
  if (c.indicators) c.indicators[r] = 0;
}

// Runs a prepared INSERT over n rows, kChunk parameter rows at a time, each
// row's parameters set by fill(params, row, i).
template <typename Fill>
void insert_rows(const char* text, long n, Fill fill) {
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(cd_connection(), text, &params, &outputs) != 0 || !params) abort();
  if (sv_alloc_da_data(params, kChunk) != 0) abort();
  SvCursor* c = sv_prepare(cd_connection(), text, params, outputs);
  if (!c) abort();
  for (long base = 0; base < n; base += kChunk) {
    const int rows = static_cast<int>(n - base < kChunk ? n - base : kChunk);
    for (int r = 0; r < rows; ++r) fill(params, r, base + r);
    params->rows_in_use = rows;
    if (sv_exec(c) != 0) abort();
  }
  sv_close_cursor(c);
  sv_commit(cd_connection());
}

// A fresh configuration database of n unassigned tags; the layer's
// connection is open on it.
void make_database(const Folder& dir, long n) {
  if (cd_connect(dir.path.c_str()) != 0) abort();
  run("CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGTYPE CHAR(8), TAGSEGMENT CHAR(9), "
      "TAGOFFSET CHAR(9), TAGDIMEN CHAR(19), TAGDOMAIN CHAR(9), TAGDESCR CHAR(40))");
  run("CREATE UNIQUE INDEX OBJNAME ON OBJECT (TAGNAME)");
  run("CREATE TABLE TYPE (SEGTYPE CHAR(8), SEGSEGMENT CHAR(9), SEGELEMCNT CHAR(9), "
      "SEGELEMSIZ CHAR(9), SEGTYPENBR CHAR(9), SEGDOMAIN CHAR(16), SEGDELCNT CHAR(9))");
  run("CREATE UNIQUE INDEX TYPESEG ON TYPE (SEGTYPE, SEGSEGMENT)");
  static const char* const sizes[kTypes] = {"2", "4", "8", "1", "3", "8"};
  for (int t = 0; t < kTypes; ++t) {
    char text[200];
    snprintf(text, sizeof text, "INSERT INTO TYPE VALUES ('TY%d', '%02d', '1', '%s', '%d', ' ', '0')",
             t, t + 1, sizes[t], t);
    run(text);
  }
  insert_rows(
      "INSERT INTO OBJECT (TAGNAME, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN, TAGDOMAIN) "
      "VALUES (?, ?, ' ', ' ', ?, ?)",
      n, [](SvDescArea* params, int r, long i) {
        char type[32];
        char domain[32];
        snprintf(type, sizeof type, "TY%ld", i % kTypes);
        snprintf(domain, sizeof domain, "D%ld", i % kDomains);
        put(params->columns[0], r, tag_name(i).c_str());
        put(params->columns[1], r, type);
        put(params->columns[2], r, i % 10 == 0 ? "2,3" : " ");
        put(params->columns[3], r, domain);
      });
}

void close_database() {
  cd_release_lookups();
  cd_disconnect();
}

void BM_AllocNewTags(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    make_database(dir, n);
    state.ResumeTiming();
    TagAddress a{};
    for (long i = 0; i < n; ++i)
      if (ALLOC_TAG(nullptr, tag_name(i).c_str(), &a) != 1) abort();
    state.PauseTiming();
    close_database();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The engine's own cost of what each new tag needs.
void BM_EngineNewTagFloor(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    make_database(dir, n);
    SvCursor* tag = cd_prepare_once(
        "SELECT TAGTYPE,TAGSEGMENT,TAGOFFSET, TAGDIMEN, TAGDOMAIN FROM OBJECT WHERE TAGNAME = ? "
        "ORDER BY TAGNAME", nullptr, nullptr);
    SvCursor* type = cd_prepare_once(
        "SELECT SEGTYPE,SEGELEMCNT,SEGSEGMENT,SEGELEMSIZ,SEGTYPENBR,SEGDOMAIN FROM TYPE "
        "WHERE SEGTYPE = ? ORDER BY SEGTYPE, SEGSEGMENT", nullptr, nullptr);
    SvCursor* uptype = cd_prepare_once(
        "UPDATE TYPE SET SEGELEMCNT = ?, SEGDOMAIN = ? WHERE SEGSEGMENT = ?", nullptr, nullptr);
    SvCursor* uptag = cd_prepare_once(
        "UPDATE OBJECT SET TAGSEGMENT = ?,TAGOFFSET = ? WHERE TAGNAME = ?", nullptr, nullptr);
    if (!tag || !type || !uptype || !uptag) abort();
    state.ResumeTiming();
    char text[24];
    for (long i = 0; i < n; ++i) {
      const std::string name = tag_name(i);
      cd_set_param(tag, 0, name.c_str());
      if (cd_exec_fetch(tag) != 1) abort();
      snprintf(text, sizeof text, "TY%ld", i % kTypes);
      cd_set_param(type, 0, text);
      if (cd_exec_fetch(type) != 1) abort();
      snprintf(text, sizeof text, "%ld", i + 2);
      cd_set_param(uptype, 0, text);
      cd_set_param(uptype, 1, "D0");
      snprintf(text, sizeof text, "%02ld", i % kTypes + 1);
      cd_set_param(uptype, 2, text);
      if (sv_exec(uptype) != 0) abort();
      snprintf(text, sizeof text, "%ld", i + 1);
      cd_set_param(uptag, 0, "1");
      cd_set_param(uptag, 1, text);
      cd_set_param(uptag, 2, name.c_str());
      if (sv_exec(uptag) != 0) abort();
    }
    state.PauseTiming();
    for (SvCursor* c : {tag, type, uptype, uptag}) sv_close_cursor(c);
    close_database();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

constexpr long kAssigned = 10000;

// range 0: every call takes its own locks; 1: the database held around
// all of them (cd_hold_run, as a tabmill run holds it).
void BM_AllocAssignedTag(benchmark::State& state) {
  Folder dir;
  make_database(dir, kAssigned);
  TagAddress a{};
  for (long i = 0; i < kAssigned; ++i)
    if (ALLOC_TAG(nullptr, tag_name(i).c_str(), &a) != 1) abort();
  if (state.range(0) != 0 && cd_hold_run() != 0) abort();
  long i = 0;
  for (auto _ : state) {
    const std::string name = tag_name((i++ * 7919) % kAssigned);
    benchmark::DoNotOptimize(ALLOC_TAG(nullptr, name.c_str(), &a));
  }
  close_database();
}

// One indexed lookup of OBJECT by TAGNAME (range 0 as above).
void BM_EngineIndexedLookup(benchmark::State& state) {
  Folder dir;
  make_database(dir, kAssigned);
  SvCursor* c = cd_prepare_once("SELECT TAGTYPE, TAGSEGMENT FROM OBJECT WHERE TAGNAME = ?",
                                nullptr, nullptr);
  if (!c) abort();
  if (state.range(0) != 0 && cd_hold_run() != 0) abort();
  long i = 0;
  for (auto _ : state) {
    const std::string name = tag_name((i++ * 7919) % kAssigned);
    cd_set_param(c, 0, name.c_str());
    benchmark::DoNotOptimize(cd_exec_fetch(c));
  }
  sv_close_cursor(c);
  close_database();
}

// ---- whole applications ----------------------------------------------------

void write_text(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f || fputs(text, f) < 0 || fclose(f) != 0) abort();
}

// The installation root of the build (beside the bench folder) and a search
// root of the bench's own with the points script and its dependency list.
std::string build_home() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) abort();
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../home";
}

void make_search_root(const Folder& root) {
  mkdir((root.path + "/tabmill").c_str(), 0755);
  write_text(root.path + "/tabmill/ctlist",
             "domain : DOMAIN\npoints : OBJECT\nsys : SYS OBJECT\nglobal : GLOBAL OBJECT\n"
             "type : TYPE\nobject : OBJECT\n");
  write_text(root.path + "/tabmill/points.tmg",
             "TABLE 0, \"POINTS\", 0, 0 RECORD \"OBJECT\" SORT \"TAGNAME\" "
             "DOMAIN \"TAGDOMAIN\", S, 16 FIELD \"TAGNAME\", S, 32 FIELD \"TAGNAME\", T, 4\n");
}

// An application database of n tags in four domains, built through the
// layer's connection (left open); the INSERT of the tags is timed.
double make_application(const Folder& dir, long n, bool assigned) {
  if (cd_connect(dir.path.c_str()) != 0) abort();
  run("CREATE TABLE DOMAIN (DMNNAME CHAR(16), DMNPARENT CHAR(16), DMNDESCR CHAR(40), DMNINST CHAR(4))");
  run("CREATE UNIQUE INDEX DMNNAME ON DOMAIN (DMNNAME)");
  run("CREATE TABLE TYPE (SEGTYPE CHAR(8), SEGSEGMENT CHAR(9), SEGELEMCNT CHAR(9), "
      "SEGELEMSIZ CHAR(9), SEGTYPENBR CHAR(9), SEGDOMAIN CHAR(16), SEGDELCNT CHAR(9))");
  run("CREATE UNIQUE INDEX TYPESEG ON TYPE (SEGTYPE, SEGSEGMENT)");
  run("CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), "
      "TAGDESCR CHAR(80), TAGDEFAULT CHAR(80), TAGSEGMENT CHAR(9), TAGOFFSET CHAR(9), "
      "TAGDIMEN CHAR(19), TAGMSGLEN CHAR(5), TAGPERWHEN CHAR(8), TAGCHGBITS CHAR(3), "
      "TAGFLAGS CHAR(4))");
  run("CREATE UNIQUE INDEX OBJNAME ON OBJECT (TAGNAME)");
  run("CREATE TABLE SYS (SYSDOMAIN CHAR(16), SYSSEQ CHAR(4), SYSFLAGS CHAR(8), SYSNAME CHAR(32), "
      "SYSDESCR CHAR(80), SYSCMDTAG CHAR(40), SYSSTATTAG CHAR(40), SYSMSGTAG CHAR(40), "
      "SYSTXTTAG CHAR(40), SYSNAMTAG CHAR(40), SYSDSCTAG CHAR(40), SYSORDER CHAR(5), "
      "SYSPRIO CHAR(5), SYSPROGRAM CHAR(128), SYSAPPPATH CHAR(128), SYSPGMPATH CHAR(128), "
      "SYSARGS CHAR(128))");
  // The scripts sort SYS and GLOBAL, which the engine does only over an
  // index of the table.
  run("CREATE UNIQUE INDEX SYSSEQ ON SYS (SYSDOMAIN, SYSSEQ)");
  run("CREATE TABLE GLOBAL (GLBDOMAIN CHAR(16), GLBNUMBER CHAR(9), GLBTAG CHAR(40))");
  run("CREATE UNIQUE INDEX GLBNUMBER ON GLOBAL (GLBDOMAIN, GLBNUMBER)");
  run("CREATE TABLE NDISP (DISPLAY CHAR(16), DRAWING CHAR(32), SEQ CHAR(4))");
  static const char* const types[kTypes][3] = {{"DIGITAL", "2", "0"}, {"ANALOG", "2", "1"},
                                               {"FLOAT", "8", "2"},   {"MESSAGE", "8", "3"},
                                               {"LONGANA", "4", "4"}, {"MAILBOX", "22", "5"}};
  for (int t = 0; t < kTypes; ++t) {
    char text[200];
    snprintf(text, sizeof text, "INSERT INTO TYPE VALUES ('%s', '%02d', '1', '%s', '%s', ' ', '0')",
             types[t][0], t, types[t][1], types[t][2]);
    run(text);
  }
  for (int d = 0; d < kDomains; ++d) {
    char text[300];
    snprintf(text, sizeof text, "INSERT INTO DOMAIN VALUES ('D%d', ' ', 'domain', '1')", d);
    run(text);
    snprintf(text, sizeof text,
             "INSERT INTO SYS (SYSDOMAIN, SYSSEQ, SYSFLAGS, SYSNAME, SYSCMDTAG, SYSPROGRAM) "
             "VALUES ('D%d', '00', 'R', 'overseer', '%s', 'overseer')", d, tag_name(d).c_str());
    run(text);
    snprintf(text, sizeof text, "INSERT INTO GLOBAL VALUES ('D%d', '1', '%s')", d,
             tag_name(d).c_str());
    run(text);
  }
  static const char* const names[kTypes] = {"DIGITAL", "ANALOG", "FLOAT", "MESSAGE", "LONGANA", "LONGANA"};
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long next[kDomains][kTypes] = {};
  insert_rows(
      "INSERT INTO OBJECT (TAGNAME, TAGDOMAIN, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN, "
      "TAGDEFAULT) VALUES (?, ?, ?, ?, ?, ?, ?)",
      n, [&](SvDescArea* params, int r, long i) {
        const int d = static_cast<int>(i % kDomains);
        const int t = static_cast<int>((i / kDomains) % kTypes);
        char domain[8], seg[24], off[24];
        snprintf(domain, sizeof domain, "D%d", d);
        // Assigned: each domain's tags of a type in a segment of their own.
        snprintf(seg, sizeof seg, "%d", kTypes + d * kTypes + t);
        snprintf(off, sizeof off, "%ld", ++next[d][t]);
        put(params->columns[0], r, tag_name(i).c_str());
        put(params->columns[1], r, domain);
        put(params->columns[2], r, names[t]);
        put(params->columns[3], r, assigned ? seg : " ");
        put(params->columns[4], r, assigned ? off : " ");
        put(params->columns[5], r, " ");
        put(params->columns[6], r, i % 3 == 0 ? "1" : " ");
      });
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Runs the tabmill program on an application folder; its exit code.
int tabmill_process(const Folder& app, const Folder& root) {
  static const std::string home = build_home();
  const std::string program = home + "/bin/tabmill";
  const std::string search = root.path + "," + home;
  const std::string arg = "-A" + app.path;
  // Spawned, not forked: a fork would copy the page tables of the bench's
  // own large heap and count that in the run.
  const std::string env_home = "KXHOME=" + home;
  const std::string env_path = "KXPATH=" + search;
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-Gi"),
                        const_cast<char*>(arg.c_str()), nullptr};
  char* const envp[] = {const_cast<char*>(env_home.c_str()), const_cast<char*>(env_path.c_str()),
                        nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp) != 0) abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) abort();
  return WEXITSTATUS(status);
}

// The INSERT of the tags into a fresh application (items: tags inserted).
void BM_AppInsertFloor(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    Folder dir;
    const double secs = make_application(dir, n, false);
    close_database();
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The tabmill process: a full run over a fresh application, then a rerun
// that has nothing to do (range 1: 0 full run, 1 rerun).
void BM_TabmillProcess(benchmark::State& state) {
  const long n = state.range(0);
  const bool rerun = state.range(1) != 0;
  Folder root;
  make_search_root(root);
  for (auto _ : state) {
    state.PauseTiming();
    Folder app;
    make_application(app, n, false);
    close_database();
    if (rerun && tabmill_process(app, root) != 0) abort();
    state.ResumeTiming();
    if (tabmill_process(app, root) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The points table file again, every tag assigned: the record writers with
// ALLOC_TAG finding each address.
void BM_RecordWriting(benchmark::State& state) {
  const long n = state.range(0);
  Folder root;
  make_search_root(root);
  setenv("KXHOME", build_home().c_str(), 1);
  setenv("KXPATH", (root.path + "," + build_home()).c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    Folder app;
    make_application(app, n, true);
    static DomainEntry domains[kDomains + 1] = {{"", "D0"}, {"", "D1"}, {"", "D2"}, {"", "D3"}, {"", ""}};
    tabmill_set_domains(domains, kDomains + 1);
    DomainOutput outputs[kDomains + 1] = {};
    for (int i = 0; i <= kDomains; ++i) make_ctpath(&outputs[i], app.path.c_str(), domains[i].name);
    tg_set_outputs(outputs, kDomains + 1);
    state.ResumeTiming();
    if (tg_table_file("points", 0, 1) != 0) abort();
    state.PauseTiming();
    tg_set_outputs(nullptr, 0);
    tabmill_set_domains(nullptr, 0);
    tmg_release();
    close_database();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// What the record writers cannot do without: every OBJECT row in name order
// and one indexed lookup of each tag.
void BM_RecordWritingFloor(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Folder app;
    make_application(app, n, true);
    SvCursor* all = cd_prepare_once("SELECT TAGNAME, TAGDOMAIN FROM OBJECT ORDER BY TAGNAME",
                                    nullptr, nullptr);
    SvCursor* one = cd_prepare_once(
        "SELECT TAGTYPE,TAGSEGMENT,TAGOFFSET, TAGDIMEN, TAGDOMAIN FROM OBJECT WHERE TAGNAME = ?",
        nullptr, nullptr);
    if (!all || !one) abort();
    state.ResumeTiming();
    if (sv_exec(all) != 0) abort();
    char name[40];
    while (sv_fetch(all, 1) == 1) {
      cd_column_text(all, 0, name, sizeof name);
      cd_set_param(one, 0, name);
      if (cd_exec_fetch(one) != 1) abort();
    }
    state.PauseTiming();
    sv_close_cursor(all);
    sv_close_cursor(one);
    close_database();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// GENDEF over an application whose domain table is written.
void BM_ObjectTable(benchmark::State& state) {
  const long n = state.range(0);
  Folder root;
  make_search_root(root);
  for (auto _ : state) {
    state.PauseTiming();
    Folder app;
    make_application(app, n, true);
    close_database();
    if (tabmill_process(app, root) != 0) abort();  // writes ct/domain.ct and the rest
    if (remove((app.path + "/ct/object.ct").c_str()) != 0) abort();
    state.ResumeTiming();
    if (GENDEF(app.path.c_str(), 0, 0) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// An ordered fetch of every OBJECT row, all columns.
void BM_ObjectTableFloor(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Folder app;
    make_application(app, n, true);
    SvCursor* all = cd_prepare_once("SELECT * FROM OBJECT ORDER BY TAGNAME", nullptr, nullptr);
    if (!all) abort();
    state.ResumeTiming();
    if (sv_exec(all) != 0) abort();
    long rows = 0;
    while (sv_fetch(all, 1) == 1) ++rows;
    if (rows != n) abort();
    state.PauseTiming();
    sv_close_cursor(all);
    close_database();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_AllocNewTags)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineNewTagFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocAssignedTag)->ArgName("held")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineIndexedLookup)->ArgName("held")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AppInsertFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabmillProcess)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWriting)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWritingFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectTable)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectTableFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
