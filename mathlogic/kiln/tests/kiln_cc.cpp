// A compiler (or linker) stand-in for the build driver's tests that records
// its calls: "kiln_cc <program> <arguments>" appends one line, the base name
// of <program> and the arguments separated by blanks, to the file named by
// KILN_CC_LOG, then runs <program> with the arguments and ends with its exit
// code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/runner/runner.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* log = getenv("KILN_CC_LOG");
  if (log) {
    FILE* f = fopen(log, "a");
    if (!f) return 3;
    const char* base = strrchr(argv[1], '/');
    fputs(base ? base + 1 : argv[1], f);
    for (int i = 2; i < argc; ++i) fprintf(f, " %s", argv[i]);
    fputc('\n', f);
    if (fclose(f) != 0) return 3;
  }
  int code = run_program_v(argv + 1, 0);
  return code < 0 ? 1 : code;
}
