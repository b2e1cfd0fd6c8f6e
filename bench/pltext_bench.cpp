// Script text scanning beside its floors, on one generated script of 10 000
// lines (about 400 KB) with strings, comments, member accesses, old message
// variables and type suffixes:
//   BM_Copy        floor: the text copied into a new string
//   BM_LineEnds    floor: a byte scan counting line ends
//   BM_Convert     old-text conversion (state machine, copy into a new text)
//   BM_Scan        the identifier scanner with an empty callback
//   BM_RenameUses  uses of a tag name found and replaced by a longer name
//   BM_Retarget    the routine prefix moved to another drawing and object
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "scripthost/pltext/plnames.h"
#include "scripthost/pltext/pltext.h"

// The program mode of a hosting program: run as the table generator.
int in_table_generator() { return 1; }

namespace {

const std::string& script() {
  static std::string s = [] {
    std::string t;
    for (int i = 0; i < 10000; ++i) {
      switch (i % 5) {
        case 0:
          t += "Sub tank_g1_R" + std::to_string(i) + "()\n";
          break;
        case 1:
          t += "  Dim a$(10) As String, msg As Integer ' old names\n";
          break;
        case 2:
          t += "  Level1.Value = Level1.Value + obj.msg * 2 /* note */\n";
          break;
        case 3:
          t += "  MsgBox \"Level1 is \" & Str$(Level1.Value)\n";
          break;
        default:
          t += "End Sub\n";
          break;
      }
    }
    return t;
  }();
  return s;
}

void BM_Copy(benchmark::State& state) {
  for (auto _ : state) {
    GrString copy(script().data(), static_cast<int>(script().size()));
    benchmark::DoNotOptimize(copy.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void BM_LineEnds(benchmark::State& state) {
  for (auto _ : state) {
    int n = 0;
    for (char c : script()) n += c == '\n';
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void BM_Convert(benchmark::State& state) {
  PlScriptText t;
  for (auto _ : state) {
    t.code.assign_bytes(script().data(), static_cast<int>(script().size()));
    t.convert_old_text();
    benchmark::DoNotOptimize(t.code.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void none(void*, const char*, int) {}

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) pl_scan_identifiers(script().c_str(), none, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void BM_RenameUses(benchmark::State& state) {
  PlScriptText t;
  for (auto _ : state) {
    t.code.assign_bytes(script().data(), static_cast<int>(script().size()));
    PlNameRefs* refs = nullptr;
    t.find_name_refs("Level1", &refs);
    t.replace_name_refs("FlowLevel1", *refs);
    delete refs;
    benchmark::DoNotOptimize(t.code.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void BM_Retarget(benchmark::State& state) {
  PlScriptText t;
  for (auto _ : state) {
    t.set_texts("tank.g", "#1", script().c_str());
    t.retarget("pump.g", "#2");
    benchmark::DoNotOptimize(t.code.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

}  // namespace

BENCHMARK(BM_Copy);
BENCHMARK(BM_LineEnds);
BENCHMARK(BM_Convert);
BENCHMARK(BM_Scan);
BENCHMARK(BM_RenameUses);
BENCHMARK(BM_Retarget);
BENCHMARK_MAIN();
