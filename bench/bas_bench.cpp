// The BASIC compiler on generated modules (routines of declarations, blocks,
// extension calls and member accesses) of 1 000, 10 000 and 40 000 lines,
// beside the compiler's lexer alone over the same text: the lexer is the
// floor, and the ratio of the two shows the cost of parsing, name lookups
// and code emission. Items are source lines.
#include <benchmark/benchmark.h>

#include <stdlib.h>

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

BENCHMARK(BM_Compile)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexerOnly)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
