// Shared fixture of the front end's tests: a translator context with the
// shipped keyword file, its reports captured, and sources in a temp folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mathlogic/lang/loom.h"
#include "testing/kxtest.h"

namespace langfix {

// Loads the message files "tovren" and "peldaerr" once per process.
void load_messages();

struct Ctx {
  Ctx();
  ~Ctx();
  LoomCtx* ctx;
  std::vector<std::string> said;
  kxt::TempDir dir;
  // Writes `text` as NAME in the temp folder and parses it as a main source.
  int parse(const std::string& text, const std::string& name = "main.prg");
  void write(const std::string& name, const std::string& text);
  // All reports joined by "\n".
  std::string reports() const;
};

// (code, value) of every cell of a procedure's stream from its T_BEGIN cell
// on, jump cells followed; values: numbers as text, symbols by name, texts.
std::vector<std::pair<int, std::string>> cells_of(LoomCtx* ctx, const char* proc);
// The same as a compact text: "CODE:value" joined by " ".
std::string cell_text(LoomCtx* ctx, const char* proc);

}  // namespace langfix
