// LOGICKILN's no-op run: a domain of 500 procedures whose objects and
// program are all up to date (file times set explicitly), so the driver
// reads its tables and make files, looks at every file's time and starts
// nothing. Beside it, starting and waiting for /bin/true through the same
// runner: the floor that any run of a program pays.
//
//   build/bench/logickiln_bench
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/ct/ct.h"
#include "devtools/runner/runner.h"

namespace {

constexpr int kProcs = 500;

void write_text(const std::string& path, const std::string& text, time_t mtime) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fputs(text.c_str(), f);
  fclose(f);
  timespec t[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The temporary folder, removed when the program ends.
struct TempRoot {
  std::string path;
  ~TempRoot() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};
TempRoot g_root;

// A domain under a fresh temporary folder; returns the application folder.
std::string make_domain() {
  char tmpl[] = "/tmp/kilnbench.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root.path = tmpl;
  std::string app = std::string(tmpl) + "/app", dom = app + "/dom", build = dom + "/tovren";
  for (const std::string& d : {app, dom, dom + "/ct", build}) mkdir(d.c_str(), 0755);
  std::vector<uint8_t> recs(26 * kProcs, 0);
  for (int i = 0; i < kProcs; ++i) {
    uint8_t* r = &recs[26 * i];
    ct_put_u16(r, static_cast<uint16_t>(i));
    ct_put_u16(r + 6, 1);
    ct_put_text(r + 8, 18, ("proc" + std::to_string(i)).c_str());
  }
  CtFile ct{};
  if (ct_create(&ct, (dom + "/ct").c_str(), "pelda.ct") != CT_OK ||
      ct_add_table(&ct, "MLPROC", 2, 0, 26) != CT_OK || ct_write_records(&ct, recs.data(), 0, kProcs) != CT_OK ||
      ct_close(&ct) != CT_OK)
    abort();
  // Sources oldest, objects newer, the program newest.
  const time_t src = 1000000000, obj = src + 10, prog = src + 20;
  for (int i = 0; i < kProcs; ++i) {
    std::string n = build + "/proc" + std::to_string(i);
    write_text(n + ".c", "", src);
    write_text(n + ".o", "", obj);
  }
  for (const char* n : {"glvars", "tovrenproc0", "main"}) {
    write_text(build + "/" + n + ".c", "", src);
    write_text(build + "/" + n + ".o", "", obj);
  }
  write_text(build + "/glvars.h", "", src);
  write_text(build + "/cdom.exe", "", prog);
  write_text(build + "/tovren.mak",
             "CC = /bin/false\nLINK = /bin/false\nTOVRENLKOBJS = " + build + "/main\nTOVRENLIBS =\n", src);
  return app;
}

void BM_LogickilnUpToDate(benchmark::State& state) {
  static const std::string app = make_domain();
  setenv("KXHOME", KX_HOME_DIR, 1);
  setenv("KXAPP", app.c_str(), 1);
  setenv("KXDOMAIN", "dom", 1);
  const char* argv[] = {LOGICKILN_PATH, nullptr};
  for (auto _ : state)
    if (run_program_v(argv, 0) != 0) state.SkipWithError("logickiln failed");
}

void BM_StartTrue(benchmark::State& state) {
  const char* argv[] = {"/bin/true", nullptr};
  for (auto _ : state)
    if (run_program_v(argv, 0) != 0) state.SkipWithError("/bin/true failed");
}

BENCHMARK(BM_LogickilnUpToDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTrue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
