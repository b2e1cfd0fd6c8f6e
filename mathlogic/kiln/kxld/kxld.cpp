// kxld: the linker that LOGICKILN's make file names. It takes the Windows
// linker's argument form and links with the system toolchain:
//
//   kxld [token | @responsefile] ...
//
// "-out:<file>" (or "/out:", any case) names the program to make; every
// other token goes, in its order, to the C++ compiler driver this tree was
// built with (objects, libraries, driver options such as -Wl,-rpath,...),
// followed by the system libraries. The driver starts from an argument
// vector through the program runner, never through a shell.
//
// The program is linked into a temporary file beside the output, which is
// synced and renamed over the output only when the link succeeded: a
// launcher copying the program meanwhile never sees half of one, and a
// failed link leaves no temporary file; one that a killed kxld left goes at
// the next link of the same program. kxld's exit code is the driver's (1 when kxld itself
// fails, 2 for a wrong command line).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/atomicfile.h"
#include "common/base/progopt.h"
#include "common/files/path.h"
#include "devtools/runner/runner.h"
#include "mathlogic/kiln/kxld/respfile.h"

#ifndef KXLD_DRIVER
#define KXLD_DRIVER "c++"
#endif

namespace {

// Libraries every program of the run-time library may need, after the
// inputs; --as-needed drops those it does not use.
const char* const kSystemLibs[] = {"-Wl,--as-needed", "-lz", "-lm", "-pthread"};

void usage(FILE* out) {
  fputs(
      "usage: kxld [token | @responsefile] ...\n"
      "  -out:<file>   the program to make (required)\n"
      "  other tokens  objects, libraries and options for " KXLD_DRIVER ", in order\n"
      "  @file         tokens read from a response file (Windows quoting)\n",
      out);
}

bool is_out(const char* t) { return (t[0] == '-' || t[0] == '/') && strncasecmp(t + 1, "out:", 4) == 0; }

bool same_name(const char* name, void* arg) { return strcmp(name, static_cast<const char*>(arg)) == 0; }

// The folder of `target` and its last name.
void split(const char* target, char* folder, size_t size, const char** name) {
  const char* slash = strrchr(target, '/');
  *name = slash ? slash + 1 : target;
  if (!slash)
    snprintf(folder, size, ".");
  else if (slash == target)
    snprintf(folder, size, "/");
  else
    snprintf(folder, size, "%.*s", static_cast<int>(slash - target), target);
}

}  // namespace

int main(int argc, char** argv) {
  // Every other argument is a token for the linker driver.
  const KxProg prog = {"kxld", nullptr, usage};
  kx_prog_start(&prog, argc, argv);
  KxldArgs tokens{};
  const char* bad = nullptr;
  int rc = kxld_collect(&tokens, argc - 1, argv + 1, &bad);
  if (rc != KXLD_OK) {
    if (rc == KXLD_ENOMEM)
      fprintf(stderr, "kxld: out of memory\n");
    else
      fprintf(stderr, "kxld: cannot read response file %s: %s\n", bad,
              rc == KXLD_ETOOBIG ? "too large" : strerror(errno));
    kxld_args_free(&tokens);
    return 1;
  }
  const char* out = nullptr;
  for (int i = 0; i < tokens.n; ++i)
    if (is_out(tokens.v[i])) out = tokens.v[i] + 5;
  if (!out || !*out) {
    fprintf(stderr, "kxld: no output named (-out:<file>)\n");
    usage(stderr);
    kxld_args_free(&tokens);
    return 2;
  }
  // The temporary file is one of common/base/atomicfile's checked names,
  // its writer's lock held while kxld runs: a kxld killed midway leaves it,
  // and the next link of the same program sweeps it.
  char target[PATH_TEXT_SIZE], folder[PATH_TEXT_SIZE];
  const char* name = nullptr;
  AtomicFile af;
  errno = 0;
  if (path_resolve_text(out, target, sizeof target) != 0) {
    fprintf(stderr, "kxld: cannot look for %s: %s\n", out, errno ? strerror(errno) : "path too long");
    kxld_args_free(&tokens);
    return 1;
  }
  split(target, folder, sizeof folder, &name);
  afile_sweep(folder, same_name, const_cast<char*>(name));
  if (afile_begin(&af, target, 0777) != AFILE_OK) {
    fprintf(stderr, "kxld: cannot make a temporary file beside %s: %s\n", out, strerror(errno));
    kxld_args_free(&tokens);
    return 1;
  }
  const char* tmp = af.temp;
  KxldArgs cmd{};
  rc = kxld_args_push(&cmd, KXLD_DRIVER);
  for (int i = 0; rc == KXLD_OK && i < tokens.n; ++i)
    if (!is_out(tokens.v[i])) rc = kxld_args_push(&cmd, tokens.v[i]);
  if (rc == KXLD_OK) rc = kxld_args_push(&cmd, "-o");
  if (rc == KXLD_OK) rc = kxld_args_push(&cmd, tmp);
  for (const char* lib : kSystemLibs)
    if (rc == KXLD_OK) rc = kxld_args_push(&cmd, lib);
  int code = 1;
  if (rc != KXLD_OK) {
    fprintf(stderr, "kxld: out of memory\n");
  } else {
    code = run_program_v(cmd.v, 0);
    if (code < 0) {
      fprintf(stderr, "kxld: %s could not be run or was stopped by a signal\n", KXLD_DRIVER);
      code = 1;
    }
  }
  if (code == 0) {
    // The program gets the execute bits the umask allows, whatever the
    // linker created it with; it is synced, renamed over the target and
    // the folder synced (the linker may have made the file afresh under
    // the temporary name, so it is synced by that name).
    mode_t mask = umask(0);
    umask(mask);
    if (chmod(tmp, 0777 & ~mask) != 0 || afile_install(tmp, target) != AFILE_OK) {
      fprintf(stderr, "kxld: cannot put the program in place as %s: %s\n", target, strerror(errno));
      code = 1;
    }
  }
  // The record ends: its files close and the temporary name goes (after a
  // rename there is none left to remove).
  afile_abort(&af);
  kxld_args_free(&cmd);
  kxld_args_free(&tokens);
  return code;
}
