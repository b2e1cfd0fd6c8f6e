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
// renamed over the output only when the link succeeded: a launcher copying
// the program meanwhile never sees half of one, and a failed link leaves no
// temporary file. kxld's exit code is the driver's (1 when kxld itself
// fails, 2 for a wrong command line).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A temporary name beside `out`, created; 0 or -1.
int make_temp(const char* out, char* tmp, size_t size) {
  const char* slash = strrchr(out, '/');
  int n = slash ? snprintf(tmp, size, "%.*s/.%s.kxldXXXXXX", static_cast<int>(slash - out), out, slash + 1)
                : snprintf(tmp, size, ".%s.kxldXXXXXX", out);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  int fd = mkstemp(tmp);
  if (fd < 0) return -1;
  close(fd);
  return 0;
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
  char target[PATH_TEXT_SIZE], tmp[PATH_TEXT_SIZE + 16];
  if (path_resolve_text(out, target, sizeof target) != 0 || make_temp(target, tmp, sizeof tmp) != 0) {
    fprintf(stderr, "kxld: cannot make a temporary file beside %s: %s\n", out, strerror(errno));
    kxld_args_free(&tokens);
    return 1;
  }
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
    // temporary file was created with.
    mode_t mask = umask(0);
    umask(mask);
    if (chmod(tmp, 0777 & ~mask) != 0 || rename(tmp, target) != 0) {
      fprintf(stderr, "kxld: cannot put the program in place as %s: %s\n", target, strerror(errno));
      code = 1;
    }
  }
  if (code != 0) unlink(tmp);
  kxld_args_free(&cmd);
  kxld_args_free(&tokens);
  return code;
}
