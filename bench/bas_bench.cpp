// The BASIC compiler on generated modules (routines of declarations, blocks,
// extension calls and member accesses) of 1 000, 10 000 and 40 000 lines,
// beside the compiler's lexer alone over the same text: the lexer is the
// floor, and the ratio of the two shows the cost of parsing, name lookups
// and code emission. Items are source lines.
//
// Runs, each beside the same loop in C++ (benchmark::DoNotOptimize keeps the
// compiler from folding it): (a) s = (s + i * 7) Mod 1000003 over 1 000 000
// Longs, items are loop turns; (b) a text of 100 000 (and 400 000)
// characters built with s = s & Chr(65 + i Mod 26) and scanned with Mid and
// InStr, items are characters.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string.h>

#include <string>

#include "scripthost/engine/engine_int.h"
#include "scripthost/plext/plext.h"

namespace {

// A module of about `lines` lines: a prologue, then routines of 20 lines.
std::string module_text(int lines) {
  std::string t =
      "Option Explicit\nPrivate drawing as DrawingObject\nPrivate this as GraphicObject\n"
      "Public Level as RTDBObject\nDim total As Long\n";
  int n = 5;
  for (int r = 0; n < lines; ++r) {
    const std::string id = std::to_string(r);
    t += "Sub Event" + id + "(ByVal k As Integer)\n"
         "  Dim i As Integer, s As String, g As GraphicObject\n"
         "  Set g = drawing.c(\"Box" + id + "\")\n"
         "  For i = 1 To k Step 2\n"
         "    total = total + i * 3 - (k Mod 4)\n"
         "    If total > 1000 Then\n"
         "      total = 0\n"
         "    ElseIf total < 0 Then\n"
         "      Exit For\n"
         "    End If\n"
         "  Next i\n"
         "  s = UCase$(Left(g.name, 3)) & Str(total)\n"
         "  Select Case Level\n"
         "    Case 1, 2 To 5: g.fillcolor = RED\n"
         "    Case Else: g.fillcolor = GREEN\n"
         "  End Select\n"
         "  Do While i > 0: i = i - 1: Loop\n"
         "  this.left = this.left + 1 ' moves right\n"
         "  Level = Level + 1\n"
         "End Sub\n";
    n += 20;
  }
  return t;
}

struct Engine {
  BasHandle inst = 0;
  Engine() {
    int32_t err = 0;
    inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
    if (!inst || pl_register_extension(inst, &pl_extension_callback) != 0) abort();
  }
  ~Engine() { bas_instance_destroy(inst); }
};

void BM_Compile(benchmark::State& state) {
  Engine e;
  const std::string text = module_text(static_cast<int>(state.range(0)));
  BasInstance* inst = bas_instance_of(e.inst);
  for (auto _ : state) {
    void* block = nullptr;
    uint32_t size = 0;
    if (bas_compile(inst, text.data(), text.size(), &block, &size) != BAS_ST_OK) abort();
    bas_block_free(block);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LexerOnly(benchmark::State& state) {
  const std::string text = module_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bas_lex_tokens(text.data(), text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Compiles and loads a script; runs its Main to the end per iteration.
struct Script {
  Engine e;
  BasHandle module = 0;
  void* block = nullptr;
  explicit Script(const std::string& text) {
    uint32_t size = 0;
    if (bas_compile(bas_instance_of(e.inst), text.data(), text.size(), &block, &size) != BAS_ST_OK)
      abort();
    int32_t err = 0;
    module = bas_module_load(e.inst, block, &err, nullptr, 0);
    if (!module) abort();
  }
  ~Script() {
    bas_module_free(module);
    bas_block_free(block);
  }
  void run(int32_t n) {
    BasEntry entry{};
    BasArgDesc args[BAS_ENTRY_ARGS_MAX];
    if (!bas_entry_fill(module, "Main", &entry, args)) abort();
    int32_t err = 0;
    const BasHandle r = bas_run_create(module, &entry, 4, &err);
    memcpy(bas_run_arg(r, 1), &n, sizeof n);
    while (bas_run_slice(r) == BAS_RUN_READY) {
    }
    if (bas_control(r, BAS_RCTL_STATE, 0, nullptr) != BAS_RUN_ENDED) abort();
    bas_run_free(r);
  }
};

void BM_RunModLoop(benchmark::State& state) {
  Script s("Dim result As Long\nSub Main(n As Long)\n  Dim s As Long, i As Long\n"
           "  For i = 1 To n\n    s = (s + i * 7) Mod 1000003\n  Next\n  result = s\nEnd Sub\n");
  for (auto _ : state) s.run(static_cast<int32_t>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CppModLoop(benchmark::State& state) {
  for (auto _ : state) {
    int32_t s = 0;
    for (int32_t i = 1; i <= state.range(0); ++i) {
      benchmark::DoNotOptimize(i);
      s = (s + i * 7) % 1000003;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RunTextBuild(benchmark::State& state) {
  Script s("Dim found As Long\nSub Main(n As Long)\n  Dim s As String, i As Long, k As Long\n"
           "  For i = 0 To n - 1\n    s = s & Chr(65 + i Mod 26)\n  Next\n"
           "  For i = 1 To n Step 26\n    If Mid(s, i, 1) = \"A\" Then k = k + 1\n  Next\n"
           "  found = k + InStr(s, \"ZZ\")\nEnd Sub\n");
  for (auto _ : state) s.run(static_cast<int32_t>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CppTextBuild(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    const int64_t n = state.range(0);
    for (int64_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(i);
      s += static_cast<char>(65 + i % 26);
    }
    int64_t k = 0;
    for (int64_t i = 0; i < n; i += 26) k += s.compare(static_cast<size_t>(i), 1, "A") == 0;
    benchmark::DoNotOptimize(k + static_cast<int64_t>(s.find("ZZ")));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RunModLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CppModLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunTextBuild)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CppTextBuild)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexerOnly)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
