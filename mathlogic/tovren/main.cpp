// tovren: started by the run-time manager for a domain, it brings the run
// copy of the domain's compiled math-and-logic program up to date and starts
// it. It takes no arguments; --help shows what it does.
#include <stdio.h>
#include <string.h>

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
  if (argc > 1) {
    bool help = strcmp(argv[1], "--help") == 0 && argc == 2;
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  return tovren_main();
}
