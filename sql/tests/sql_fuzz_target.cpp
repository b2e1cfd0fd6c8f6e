// Fuzz target for the lexer and the parser: the input is one statement text.
// It is parsed through the engine's entry (on a copy), then scanned word by
// word with every lexer mode, and the expect family is run over it. The
// whole text, and the text of each quoted literal in it, is also read as a
// number given as text (a bound text or a quoted literal for a number
// column).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sql/sql_parse.h"
#include "sql/sv_table.h"

namespace {

// A number given as text: a text that is no number reads as 0.
void read_number(const char* s, size_t n) {
  double x = 0.0;
  if (sv_read_number(s, n, &x) == 0 && x != 0.0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  sql_code = 0;
  sql_free_statement(sql_parse_text(text.data()));

  read_number(text.data(), size);
  int quotes = 0;
  for (const char* q = strchr(text.data(), '\''); q && quotes < 64; q = strchr(q + 1, '\''), ++quotes) {
    size_t n = 0;
    const char* v = sv_literal_text(q, &n);
    read_number(v, n);
  }

  // Both entries directly on writable copies.
  std::vector<char> a = text;
  sql_free_statement(sql_parse_statement(a.data()));
  std::vector<char> b = text;
  sql_free_statement(sql_parse_extension(b.data()));

  // Every lexer mode, alternating peeks and takes.
  std::vector<char> c = text;
  char* scan = c.data();
  for (int i = 0;; i++) {
    const bool own = i % 3 == 1;
    SqlToken* t = sql_read_token(&scan, i % 4 != 3, own, i % 2 == 0, i % 5 != 4);
    if (!t) break;
    if (own) sql_token_free(t);
  }

  // Where clauses of each statement kind, and names and values.
  for (int32_t code : {260, 261, 263}) {
    std::vector<char> w = text;
    char* s = w.data();
    SqlListNode* list = nullptr;
    const int n = sql_parse_where(&s, &list, code);
    if (n >= 0) {
      SvDescArea* p = sv_alloc_da(static_cast<int16_t>(n > 100 ? 100 : n));
      sql_name_where_params(p, list, 0);
      sv_free_da(p);
    }
    sql_list_free(list);
  }
  std::vector<char> d = text;
  scan = d.data();
  for (int i = 0; i < 64 && *scan; i++) {
    SqlToken* t = nullptr;
    char* before = scan;
    if (i % 2)
      sql_expect_value(&scan, &t, i % 4 == 1);
    else
      sql_expect_name(&scan, &t, i % 4 == 0);
    sql_token_free(t);
    if (scan == before) break;
  }
  return 0;
}
