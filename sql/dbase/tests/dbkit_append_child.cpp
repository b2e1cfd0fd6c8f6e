// Appends rows to a data file, says so, then waits to be killed without
// closing the file: the test checks that every appended row survives.
//   dbkit_append_child <path> <rows>
#include <cstdio>
#include <cstdlib>

#include "sql/dbase/dbkit.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  DbkContext ctx;
  dbk_init(&ctx);
  DbfData* d = dbf_open(&ctx, argv[1]);
  if (!d) return 1;
  const long rows = strtol(argv[2], nullptr, 10);
  for (long i = 1; i <= rows; ++i) {
    if (dbf_append_start(d) != 0) return 1;
    dbf_blank(d);
    char name[32];
    snprintf(name, sizeof name, "row%ld", i);
    fld_assign(dbf_field(d, 1), name);
    if (fld_assign_long(dbf_field(d, 2), i) != 0 || dbf_append(d) != 0) return 1;
  }
  printf("appended %ld\n", rows);
  fflush(stdout);
  char line[16];
  while (fgets(line, sizeof line, stdin)) {
  }
  return 0;  // never closes the file
}
