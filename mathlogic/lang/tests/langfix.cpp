/*
 * Builds a translator context for tests, feeds it source text through files in a temporary folder,
 * and turns the resulting token streams into values that are easy to compare. Constructing a Ctx
 * loads the messages, redirects reports into its said list and installs the keywords; parse then
 * writes a source and runs the parser on it. Afterwards cells_of walks a procedure's stream and
 * cell_text condenses that walk into one line. Reports pile up over several parses until a test
 * clears them.
 */
#include "mathlogic/lang/tests/langfix.h"

#include <stdlib.h>

#include <cstdio>

#include "common/msg/msg.h"
#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"

namespace langfix {

void load_messages() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("KXHOME", KX_HOME_DIR, 1);
  unsetenv("KXPATH");
  msg_init("tovren");
  msg_load("peldaerr");
}

Ctx::Ctx() {
  load_messages();
  ctx = loom_ctx_new();
  ctx->say = [](void* u, const char* line) {
    static_cast<std::vector<std::string>*>(u)->push_back(line);
  };
  // The context keeps the address of said, so a Ctx has to stay where it was constructed. The hook
  // is set before the keyword file is loaded, which lets reports from that step be captured too.
  ctx->say_user = &said;
  load_keyword_file(ctx, KX_SOURCE_DIR "/home/key/en/peldatoken.key");
  snprintf(ctx->srcdir, sizeof ctx->srcdir, "%s", dir.path().c_str());
}

Ctx::~Ctx() { loom_ctx_free(ctx); }

void Ctx::write(const std::string& name, const std::string& text) {
  kxt::write_file(dir.file(name), text);
}

int Ctx::parse(const std::string& text, const std::string& name) {
  write(name, text);
  // A result of 1 only says that the file was read; syntax errors show up in said.
  return parse_top_level(ctx, dir.file(name).c_str());
}

std::string Ctx::reports() const {
  std::string all;
  for (const auto& s : said) all += (all.empty() ? "" : "\n") + s;
  return all;
}

std::vector<std::pair<int, std::string>> cells_of(LoomCtx* ctx, const char* proc) {
  std::vector<std::pair<int, std::string>> out;
  PrgSymbol* s = sym_lookup(ctx, proc);
  if (!s || !s->body || !s->body->first) return out;
  // Nested blocks are counted so that the walk stops at the END matching the first BEGIN, not at
  // an inner one.
  int depth = 0;
  for (TokenCell* c = cell_at(s->body->first); c && c->code != 0; c = next_cell(c)) {
    std::string v;
    switch (c->code) {
      case T_INT: v = std::to_string(c->v.i); break;
      case T_LONG: v = std::to_string(c->v.l); break;
      case T_FLOAT: {
        char b[64];
        snprintf(b, sizeof b, "%g", c->v.f);
        v = b;
        break;
      }
      case T_STRING: case T_CCODE: case T_CALL: v = c->v.text; break;
      // The cell holds either a text or a line number, and has_text says which of the two may be
      // read.
      case T_DOT: v = c->has_text ? c->v.text : std::to_string(c->v.line); break;
      case T_PROC: v = c->v.sym->name; break;
      default:
        if (c->code >= T_IVAR && c->v.sym &&
            (token_is_var(c->code) || token_is_var_array(c->code) || token_is_tag(c->code) ||
             token_is_tag_array(c->code) || c->code == T_PARM || c->code == T_ASGN ||
             c->code == T_CHNG || c->code == T_FWRITE))
          v = c->v.sym->name;
        else if ((c->code == T_EQ) && c->v.sym)
          v = c->v.sym->name;
        break;
    }
    out.emplace_back(c->code, v);
    if (c->code == T_BEGIN) ++depth;
    if (c->code == T_END && --depth == 0) break;
  }
  return out;
}

std::string cell_text(LoomCtx* ctx, const char* proc) {
  std::string t;
  bool begun = false;
  for (const auto& [code, v] : cells_of(ctx, proc)) {
    // Only the outermost BEGIN is dropped, along with anything before it; inner ones remain in the
    // text.
    if (code == T_BEGIN && !begun) {
      begun = true;
      continue;
    }
    if (!begun) continue;
    const char* n = token_name(code);
    // The two-character prefix of the token name is cut off, so T_INT with value 5 prints as
    // INT:5. Codes without a name print as their number.
    std::string name = n ? std::string(n).substr(2) : std::to_string(code);
    if (!t.empty()) t += " ";
    t += v.empty() ? name : name + ":" + v;
  }
  // drop the closing END
  if (t.size() >= 4 && t.compare(t.size() - 3, 3, "END") == 0) t.erase(t.size() - (t.size() > 3 ? 4 : 3));
  return t;
}

}  // namespace langfix
