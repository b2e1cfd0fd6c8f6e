// Test helper: prints the texts of a few SQL codes and of the parse errors of
// the statements given as arguments, as a fresh process sees them.
//   sql_msg_probe [statement...]
// Lines: "100=<text>", "-1207=<text>", "<statement>=<code> <text>" per
// statement, "-1529=<text>".
#include <cstdio>

#include "sql/sql_parse.h"
#include "sql/sv.h"

int main(int argc, char** argv) {
  printf("100=%s\n", sv_set_error(nullptr, 100));
  printf("-1207=%s\n", sv_set_error(nullptr, -1207));
  for (int i = 1; i < argc; i++) {
    sql_code = 0;
    SqlStatement* st = sql_parse_text(argv[i]);
    printf("%s=%d %s\n", argv[i], sql_code, sv_error_text());
    sql_free_statement(st);
  }
  sql_error_text(-1529, nullptr);
  printf("-1529=%s\n", sv_error_text());
  return 0;
}
