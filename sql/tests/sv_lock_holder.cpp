// Test helper: sv_lock_holder DIRECTORY STATEMENT [run | table]
// Takes the locks STATEMENT needs as sqlrun does (sv_hold_statement) and
// keeps them; with "run" it also prepares and executes the statement, so
// that it holds its locks in the middle of a write (the record written,
// the index changed but not saved). With "table" it holds what executing
// a prepared write holds in a process that keeps its tables open (the
// catalogue shared, the table exclusively). Prints "held" once it holds
// them and then waits until it is killed. Exit 1 when the locks cannot be
// taken or the statement fails.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sql/sql_parse.h"
#include "sql/sv_iface.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sv_lock_holder DIRECTORY STATEMENT [run]\n");
    return 2;
  }
  SvConnectBlock block{nullptr, nullptr, argv[1], "sv_lock_holder", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  if (!conn) {
    fprintf(stderr, "sv_lock_holder: open: SQL code %d\n", static_cast<int>(sql_code));
    return 1;
  }
  const bool table = argc > 3 && strcmp(argv[3], "table") == 0;
  SqlStatement* parsed = table ? sql_parse_text(argv[2]) : nullptr;
  if (table && (!parsed || sv_lock_enter(conn->database, DBF_LOCK_SHARED, parsed->table, DBF_LOCK_EXCLUSIVE) != 0)) {
    fprintf(stderr, "sv_lock_holder: table: SQL code %d\n", static_cast<int>(sql_code));
    return 1;
  }
  if (!table && sv_hold_statement(conn, argv[2]) != 0) {
    fprintf(stderr, "sv_lock_holder: hold: SQL code %d\n", static_cast<int>(sql_code));
    return 1;
  }
  if (argc > 3 && strcmp(argv[3], "run") == 0) {
    SvCursor* c = sv_prepare(conn, argv[2], nullptr, nullptr);
    if (!c || sv_exec(c) != 0) {
      fprintf(stderr, "sv_lock_holder: run: SQL code %d\n", static_cast<int>(sql_code));
      return 1;
    }
  }
  printf("held\n");
  fflush(stdout);
  for (;;) pause();
}
