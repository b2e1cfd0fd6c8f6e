// Program start: installation root and the shared options (see progopt.h).
#include "common/base/progopt.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef KX_VERSION_TEXT
#define KX_VERSION_TEXT "unknown"
#endif

namespace {

// The folder above the program's folder when that folder is called "bin",
// into out. `exe` is the program's absolute path.
bool parent_of_bin(const char* exe, char* out, size_t size) {
  // Both searches work on the path text alone. For "/opt/kx/bin/prog" slash is at 11 and prev at
  // 7, so the folder name between them has 11 - 7 - 1 = 3 characters, and the first 7 characters,
  // "/opt/kx", become the root.
  const char* slash = strrchr(exe, '/');  // ends the program's folder
  if (!slash || slash == exe) return false;
  const char* prev = nullptr;
  for (const char* p = exe; p < slash; ++p)
    if (*p == '/') prev = p;
  if (!prev) return false;
  // The length is compared first because strncmp alone would also accept a longer name such as
  // "binary".
  if (static_cast<size_t>(slash - prev - 1) != 3 || strncmp(prev + 1, "bin", 3) != 0) return false;
  size_t root_len = static_cast<size_t>(prev - exe);
  if (root_len == 0) root_len = 1;  // a bin folder right under "/"
  if (root_len >= size) return false;
  memcpy(out, exe, root_len);
  out[root_len] = '\0';
  return true;
}

}  // namespace

extern "C" {

const char* kx_version(void) { return KX_VERSION_TEXT; }

const char* kx_home_find(void) {
  const char* home = getenv("KXHOME");
  if (home && *home) return home;
  char exe[PATH_MAX];
  // readlink writes no terminating '\0', so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  char root[PATH_MAX];
  if (!parent_of_bin(exe, root, sizeof root)) return nullptr;
  if (setenv("KXHOME", root, 1) != 0) return nullptr;
  // root is a local array, so the caller gets the environment's copy, which stays valid only until
  // KXHOME is changed again.
  return getenv("KXHOME");
}

void kx_prog_usage(const KxProg* prog, FILE* to) {
  if (!prog) return;
  if (prog->usage && *prog->usage) {
    fputs(prog->usage, to);
    // The test above ensures a non-empty text, so the length minus one cannot wrap.
    if (prog->usage[strlen(prog->usage) - 1] != '\n') fputc('\n', to);
  } else if (prog->print_usage) {
    prog->print_usage(to);
  }
}

void kx_prog_start(const KxProg* prog, int argc, char** argv) {
  // The result is not checked: a program without a root still starts and still answers the two
  // options.
  kx_home_find();
  if (argc != 2 || !argv[1]) return;
  if (strcmp(argv[1], "--help") == 0) {
    kx_prog_usage(prog, stdout);
    fflush(stdout);
    exit(0);
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("%s (Tavolan) %s\n", prog->name, kx_version());
    fflush(stdout);
    exit(0);
  }
}

void kx_prog_bad_option(const KxProg* prog, const char* option, int code) {
  // Output already buffered goes out before the error lines, which keeps the order when both
  // streams share a terminal or file.
  fflush(stdout);
  fprintf(stderr, "%s: unknown option %s\n", prog->name, option && *option ? option : "(empty)");
  kx_prog_usage(prog, stderr);
  exit(code);
}

void kx_prog_missing_value(const KxProg* prog, const char* option, int code) {
  fflush(stdout);
  fprintf(stderr, "%s: option %s needs a value\n", prog->name, option);
  kx_prog_usage(prog, stderr);
  exit(code);
}

void kx_prog_ignored_option(const KxProg* prog, const char* option) {
  fprintf(stderr, "%s: unknown option %s ignored\n", prog->name, option);
}

}  // extern "C"

int kx_folder_too_deep(const char* name, const char* what, const char* folder, size_t limit, char* text,
                       size_t size) {
  if (!folder) return 0;
  // The trimming stops at one character, so "/" itself stays whole.
  size_t n = strlen(folder);
  while (n > 1 && folder[n - 1] == '/') --n;
  size_t cwd_len = 0;
  char* cwd = nullptr;
  if (folder[0] != '/') {
    // With a null buffer glibc allocates the result, which is freed on both ways out. If the call
    // fails, only the relative part is counted.
    cwd = getcwd(nullptr, 0);
    cwd_len = cwd ? strlen(cwd) : 0;
  }
  // The extra 1 is the '/' between the two parts: "/home/u" and "app/" give 7 + 1 + 3 = 11.
  const size_t full = cwd_len + (cwd_len ? 1 : 0) + n;
  if (full <= limit) {
    free(cwd);
    return 0;
  }
#define KX_FOLDER_FORM "%s: the %s folder %s%s%.*s has %zu characters: %s takes at most %zu"
  if (text && size)
    snprintf(text, size, KX_FOLDER_FORM, name, what, cwd ? cwd : "", cwd_len ? "/" : "", static_cast<int>(n), folder, full,
             name, limit);
  else {
    fprintf(stderr, KX_FOLDER_FORM, name, what, cwd ? cwd : "", cwd_len ? "/" : "", static_cast<int>(n), folder, full, name,
            limit);
    fputc('\n', stderr);
  }
#undef KX_FOLDER_FORM
  free(cwd);
  return 1;
}
