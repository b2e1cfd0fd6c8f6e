// Crash test child: runs single-statement INSERTs and UPDATEs, one cursor
// each, against table K of the database directory, for ever (until killed).
//
//   sv_crash_child DIRECTORY SEED FIRST_ID
//
// Before each statement it prints "go ID V S;" and after its success
// "ok N ID V S;" (flushed; N counts the successes of this run), so the parent knows every statement that returned
// success and the one that may have been cut. An INSERT adds row FIRST_ID,
// FIRST_ID + 1, ...; an UPDATE gives an earlier row of this run a new V and
// S. The table and its three indexes are made when missing.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "sql/sv_iface.h"

namespace {

int run(SvConnection* conn, const std::string& sql) {
  SvCursor* c = sv_prepare(conn, sql.c_str(), nullptr, nullptr);
  if (!c) return -1;
  const int rc = sv_exec(c);
  sv_close_cursor(c);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: sv_crash_child DIRECTORY SEED FIRST_ID\n");
    return 2;
  }
  SvConnectBlock block{nullptr, nullptr, argv[1], "CRASHKID", nullptr, nullptr};
  SvConnection* conn = sv_open(&block);
  if (!conn) return 1;
  // KSW has wide keys (few to an index page), so that its pages split
  // often and kills land in saves that split pages.
  if (run(conn, "CREATE TABLE K (ID INTEGER, V INTEGER, S CHAR(12), W CHAR(80))") == 0) {
    if (run(conn, "CREATE UNIQUE INDEX KID ON K (ID)") != 0 || run(conn, "CREATE INDEX KVS ON K (V, S)") != 0 ||
        run(conn, "CREATE INDEX KSW ON K (S, W)") != 0) {
      fprintf(stderr, "sv_crash_child: indexes: %d\n", static_cast<int>(sql_code));
      return 1;
    }
  }
  std::mt19937 rng(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
  const long first = strtol(argv[3], nullptr, 10);
  long next = first;
  long done = 0;  // statements that returned success
  for (;;) {
    const bool update = next > first && rng() % 3 == 0;
    const long id = update ? first + static_cast<long>(rng() % static_cast<uint32_t>(next - first)) : next;
    const long v = static_cast<long>(rng() % 50);
    const std::string s = "s" + std::to_string(rng() % 1000);
    const std::string sql =
        update ? "UPDATE K SET V = " + std::to_string(v) + ", S = '" + s + "' WHERE ID = " + std::to_string(id)
               : "INSERT INTO K VALUES (" + std::to_string(id) + ", " + std::to_string(v) + ", '" + s + "', 'w" +
                     std::to_string(id) + "')";
    printf("go %ld %ld %s;\n", id, v, s.c_str());
    fflush(stdout);
    if (run(conn, sql) != 0) {
      fprintf(stderr, "sv_crash_child: %s: %d\n", sql.c_str(), static_cast<int>(sql_code));
      return 1;
    }
    printf("ok %ld %ld %ld %s;\n", ++done, id, v, s.c_str());
    fflush(stdout);
    if (!update) ++next;
  }
}
