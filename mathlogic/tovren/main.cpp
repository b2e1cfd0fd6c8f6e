// tovren: started by the run-time manager for a domain, it brings the run
// copy of the domain's compiled math-and-logic program up to date and starts
// it. It takes no arguments; --help shows what it does.
#include <stdio.h>
#include <string.h>

#include "common/base/progopt.h"
#include "mathlogic/tovren/launcher.h"

namespace {
const char kUsage[] =
    "usage: tovren\n"
    "Started by the run-time manager as a domain's task \"tovren\": copies\n"
    "{KXAPP}/<domain>/tovren/c<domain>.exe to c<domain>1.exe when the copy is\n"
    "missing or older, then starts the copy, which runs the procedures.\n"
    "KXNAME, KXDOMAIN and KXUSER name the application, domain and user.\n";
}

int main(int argc, char** argv) {
  const KxProg prog = {"tovren", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  if (argc > 1) {
    if (argv[1][0] == '-') kx_prog_bad_option(&prog, argv[1], KX_EXIT_USAGE);
    fprintf(stderr, "tovren: takes no arguments (%s)\n", argv[1]);
    fputs(kUsage, stderr);
    return KX_EXIT_USAGE;
  }
  return tovren_main();
}
