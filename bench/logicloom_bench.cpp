// LOGICLOOM on a synthetic domain: 10 000 tags, 100 sources of 4 000 lines
// (about 400 000 lines), half the expressions reading tags, translated with
// -C. Reported: source lines per second. Beside it, in the same run, gcc -O2
// -c on every C file written, so the translator's cost reads against the
// compile that follows it (the aim: under a tenth of it).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "mathlogic/lang/pelda.h"

// POSIX leaves the declaration to the program; run() reads it to hand the inherited environment on
// to each child.
extern char** environ;

namespace {

constexpr int kTags = 10000;
constexpr int kFiles = 100;
constexpr int kProcsPerFile = 40;
constexpr int kStatements = 97;  // + 3 lines per procedure: 100

// Empty until make_domain() has run; both benchmarks then work on the same folder.
std::string g_app;
long g_lines = 0;

void write(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Builds the domain on the first call only. A second build would add to g_lines again and double
// the reported rate.
void make_domain() {
  if (!g_app.empty()) return;
  char tmpl[] = "/tmp/loomdom.XXXXXX";
  g_app = mkdtemp(tmpl);
  // Parents come before children, since mkdir creates one level at a time.
  for (const char* d : {"/ct", "/dom", "/dom/ct", "/dom/procs"}) mkdir((g_app + d).c_str(), 0755);
  CtFile ct{};
  ct_create(&ct, (g_app + "/ct").c_str(), "pelda.ct");
  ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE);
  std::vector<uint8_t> buf(kTags * TAGDECL_SIZE);
  for (int i = 0; i < kTags; ++i) {
    TagDeclRecord r{};
    // The index sits in the upper 16 bits above a low word of 1, so T3 gets 0x00030001. An index
    // above 65535 would lose its high bits.
    r.tag_id = static_cast<uint32_t>(i) << 16 | 1;
    snprintf(r.name, sizeof r.name, "T%d", i);
    r.type = 1;
    tagdecl_encode(&buf[i * TAGDECL_SIZE], &r);
  }
  ct_write_records(&ct, buf.data(), 0, kTags);
  ct_close(&ct);
  CtFile dct{};
  ct_create(&dct, (g_app + "/dom/ct").c_str(), "pelda.ct");
  ct_add_table(&dct, "TRIG", PELDA_TRIGGERS, 0, TRIGGER_SIZE);
  for (int f = 0; f < kFiles; ++f) {
    TriggerRecord t{};
    snprintf(t.name, sizeof t.name, "src%d", f);
    t.active = 1;
    uint8_t rec[TRIGGER_SIZE];
    trigger_encode(rec, &t);
    ct_write_record(&dct, rec, static_cast<uint32_t>(f));
  }
  ct_close(&dct);
  for (int f = 0; f < kFiles; ++f) {
    // The file number keeps names distinct between sources: file 3 declares a3 and b3.
    std::string src = "DECLARE INT a" + std::to_string(f) + ", b" + std::to_string(f) + "\n";
    std::string a = "a" + std::to_string(f), b = "b" + std::to_string(f);
    g_lines++;
    for (int p = 0; p < kProcsPerFile; ++p) {
      src += "PROC p" + std::to_string(f) + "_" + std::to_string(p) + "\nBEGIN\n";
      for (int s = 0; s < kStatements; ++s) {
        // Spreads the reads over the table, and the modulo keeps each name among the declared
        // tags: f=1, p=2, s=3 gives 7919 + 262 + 51 = 8232, hence T8232.
        int tag = (f * 7919 + p * 131 + s * 17) % kTags;
        // With s running from 0 to 96, 48 odd statements read a tag and 49 even ones use only b
        // and a constant.
        if (s % 2)
          src += a + " = " + a + " + T" + std::to_string(tag) + " * 2\n";
        else
          src += b + " = (" + b + " + " + std::to_string(s) + ") / 3\n";
      }
      src += "END\n";
      // The three extra lines are PROC, BEGIN and END. With its DECLARE line a file has 40 * 100 +
      // 1 = 4001 lines, 400100 in all.
      g_lines += kStatements + 3;
    }
    write(g_app + "/dom/procs/src" + std::to_string(f) + ".prg", src);
  }
}

// Runs a program to its end and returns its exit status, or -1 if it could not be spawned or did
// not exit normally. Additions precede the inherited entries, so a lookup taking the first match,
// as glibc's getenv does, finds them.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env_add) {
  std::vector<std::string> env_s = env_add;
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  std::vector<char*> argv, envp;
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_s is complete, because a later push_back could move the
  // strings they point into.
  for (const auto& s : env_s) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; a child's error messages still appear.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_LogicloomRebuild(benchmark::State& state) {
  make_domain();
  for (auto _ : state) {
    int rc = run({LOGICLOOM_PATH, "-C"},
                 {"KXHOME=" KX_HOME_DIR, "KXAPP=" + g_app, "KXDOMAIN=dom"});
    if (rc != 0) state.SkipWithError("logicloom failed");
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(g_lines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time is needed because the work happens in a child process, which this process's own CPU
// time would miss.
BENCHMARK(BM_LogicloomRebuild)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GccO2OfTheOutput(benchmark::State& state) {
  make_domain();
  // Translates once outside the timed loop, so the C files exist even when a filter selects this
  // benchmark alone.
  run({LOGICLOOM_PATH, "-C"}, {"KXHOME=" KX_HOME_DIR, "KXAPP=" + g_app, "KXDOMAIN=dom"});
  std::string out = g_app + "/dom/tovren";
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f) {
      std::string c = out + "/src" + std::to_string(f) + ".c";
      // The compiles run one after another, so they can share one object file, each replacing the
      // last.
      if (run({"cc", "-O2", "-c", "-I" KX_RTLIB_INCLUDE, "-I" + out, c, "-o", out + "/x.o"}, {}) != 0)
        state.SkipWithError("cc failed");
    }
  }
  // Counts script lines, not lines of generated C, so the rate compares directly with the
  // translator's.
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(g_lines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GccO2OfTheOutput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
