// Test helper: sv_hold_run DIRECTORY MODE
// A small run over table T (K INTEGER, V CHAR(10)) of the database in
// DIRECTORY, in rounds: each round opens T (a SELECT prepared and
// executed), reads its rows, writes one row (an INSERT) and closes both
// cursors, which closes T again.
//   setup    creates T with one row and ends.
//   release  two rounds, each held whole (sv_hold_database), asking
//            sv_hold_failed before the release of each.
//   ask      one held round, then sv_hold_failed, and the process ends
//            without releasing or closing anything (as a program that puts
//            the files back instead of releasing).
//   plain    two rounds without a hold: every call takes its own locks.
// Every call that reports a failure prints one line
//   FAILED <round> <step> code=<sql_code> kit=<kit code> text=<engine text>
// and the run goes on (a cursor that could not be prepared is skipped).
// Each round ends with "round <n> done"; exit 0, or 2 for a wrong use or a
// failed setup.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sql/sv_da.h"
#include "sql/sv_iface.h"

namespace {

int g_round = 0;

// Prints the failure of a step: the SQL code, the kit's code and the text.
void failed(const char* step) {
  const int32_t code = sql_code;
  const int32_t kit = code == SQLERR_ENGINE ? sv_engine_code() : 0;
  const char* text = sv_set_error(nullptr, code);
  printf("FAILED %d %s code=%d kit=%d text=%s\n", g_round, step, static_cast<int>(code),
         static_cast<int>(kit), text ? text : "");
  fflush(stdout);
}

SvCursor* prepare(SvConnection* conn, const char* text, const char* step) {
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(conn, text, &params, &outputs) != 0) {
    failed(step);
    return nullptr;
  }
  if (outputs && sv_alloc_da_data(outputs, 4) != 0) {
    failed(step);
    sv_free_da(outputs);
    sv_free_da(params);
    return nullptr;
  }
  SvCursor* c = sv_prepare(conn, text, params, outputs);
  if (!c) failed(step);
  return c;
}

// One round: T opened, read, written, closed.
void round_of(SvConnection* conn) {
  SvCursor* select = prepare(conn, "SELECT K, V FROM T", "prepare-select");
  if (select && sv_exec(select) != 0) failed("exec-select");
  if (select) {
    int got = 0;
    while ((got = sv_fetch(select, 4)) == 4) {
    }
    if (got < 0) failed("fetch");
  }
  const std::string insert = "INSERT INTO T (K, V) VALUES (" + std::to_string(10 + g_round) + ", 'r')";
  SvCursor* write = prepare(conn, insert.c_str(), "prepare-insert");
  if (write && sv_exec(write) != 0) failed("exec-insert");
  if (write && sv_close_cursor(write) != 0) failed("close-insert");
  if (select && sv_close_cursor(select) != 0) failed("close-select");
}

int setup(SvConnection* conn) {
  for (const char* text : {"CREATE TABLE T (K INTEGER, V CHAR(10))", "INSERT INTO T (K, V) VALUES (1, 'a')"}) {
    SvCursor* c = sv_prepare(conn, text, nullptr, nullptr);
    if (!c || sv_exec(c) != 0 || sv_close_cursor(c) != 0) {
      failed("setup");
      return 2;
    }
  }
  return sv_close(conn) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sv_hold_run DIRECTORY setup|release|ask|plain\n");
    return 2;
  }
  const std::string mode = argv[2];
  SvConnectBlock block{nullptr, nullptr, argv[1], "sv_hold_run", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  if (!conn) {
    failed("open");
    return 2;
  }
  if (mode == "setup") return setup(conn);
  const bool hold = mode != "plain";
  const int rounds = mode == "ask" ? 1 : 2;
  for (g_round = 1; g_round <= rounds; ++g_round) {
    if (hold && sv_hold_database(conn) != 0) failed("hold");
    round_of(conn);
    if (hold && sv_hold_failed(conn) != 0) failed("ask");
    if (mode == "ask") {
      // Ends as a program that gives the files back: nothing released,
      // nothing closed.
      printf("round %d done\n", g_round);
      fflush(stdout);
      _exit(0);
    }
    if (hold && sv_release_database(conn) != 0) failed("release");
    printf("round %d done\n", g_round);
  }
  g_round = 0;
  if (sv_close(conn) != 0) failed("close");
  return 0;
}
