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
// indexed lookup of OBJECT by TAGNAME.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"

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
  const char insert[] =
      "INSERT INTO OBJECT (TAGNAME, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN, TAGDOMAIN) "
      "VALUES (?, ?, ' ', ' ', ?, ?)";
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(cd_connection(), insert, &params, &outputs) != 0 || !params) abort();
  if (sv_alloc_da_data(params, kChunk) != 0) abort();
  SvCursor* c = sv_prepare(cd_connection(), insert, params, outputs);
  if (!c) abort();
  for (long base = 0; base < n; base += kChunk) {
    const int rows = static_cast<int>(n - base < kChunk ? n - base : kChunk);
    for (int r = 0; r < rows; ++r) {
      const long i = base + r;
      char type[32];
      char domain[32];
      snprintf(type, sizeof type, "TY%ld", i % kTypes);
      snprintf(domain, sizeof domain, "D%ld", i % kDomains);
      put(params->columns[0], r, tag_name(i).c_str());
      put(params->columns[1], r, type);
      put(params->columns[2], r, i % 10 == 0 ? "2,3" : " ");
      put(params->columns[3], r, domain);
    }
    params->rows_in_use = rows;
    if (sv_exec(c) != 0) abort();
  }
  sv_close_cursor(c);
  sv_commit(cd_connection());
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

void BM_AllocAssignedTag(benchmark::State& state) {
  Folder dir;
  make_database(dir, kAssigned);
  TagAddress a{};
  for (long i = 0; i < kAssigned; ++i)
    if (ALLOC_TAG(nullptr, tag_name(i).c_str(), &a) != 1) abort();
  long i = 0;
  for (auto _ : state) {
    const std::string name = tag_name((i++ * 7919) % kAssigned);
    benchmark::DoNotOptimize(ALLOC_TAG(nullptr, name.c_str(), &a));
  }
  close_database();
}

// One indexed lookup of OBJECT by TAGNAME.
void BM_EngineIndexedLookup(benchmark::State& state) {
  Folder dir;
  make_database(dir, kAssigned);
  SvCursor* c = cd_prepare_once("SELECT TAGTYPE, TAGSEGMENT FROM OBJECT WHERE TAGNAME = ?",
                                nullptr, nullptr);
  if (!c) abort();
  long i = 0;
  for (auto _ : state) {
    const std::string name = tag_name((i++ * 7919) % kAssigned);
    cd_set_param(c, 0, name.c_str());
    benchmark::DoNotOptimize(cd_exec_fetch(c));
  }
  sv_close_cursor(c);
  close_database();
}

}  // namespace

BENCHMARK(BM_AllocNewTags)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineNewTagFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocAssignedTag)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineIndexedLookup)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
