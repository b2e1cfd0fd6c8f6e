// kxld's argument list (see respfile.h).
#include "mathlogic/kiln/kxld/respfile.h"

#include <stdlib.h>
#include <string.h>

#include "common/files/path.h"
#include "runtime/rtmcmdline.h"

// Frees the copied strings and the array, then zeroes the record, so a second call frees nothing
// and the list can be filled again.
void kxld_args_free(KxldArgs* a) {
  for (int i = 0; i < a->n; ++i) free(a->v[i]);
  free(a->v);
  *a = KxldArgs{};
}

int kxld_args_push(KxldArgs* a, const char* text) {
  // Keeps room for the new pointer and the null after it: the first push takes 32 slots, and the
  // push at n = 31 doubles them to 64.
  if (a->n + 2 > a->cap) {
    int cap = a->cap ? a->cap * 2 : 32;
    char** v = static_cast<char**>(realloc(a->v, static_cast<size_t>(cap) * sizeof(char*)));
    if (!v) return KXLD_ENOMEM;
    a->v = v;
    a->cap = cap;
  }
  char* copy = strdup(text);
  if (!copy) return KXLD_ENOMEM;
  a->v[a->n++] = copy;
  a->v[a->n] = nullptr;
  return KXLD_OK;
}

int kxld_split(KxldArgs* a, const char* text, size_t len) {
  // Line ends (and stray NUL bytes) separate like blanks.
  char* line = static_cast<char*>(malloc(len + 1));
  char* buf = static_cast<char*>(malloc(len + 2));
  // Tokens need a separator between them, so "a b c" (len 5) holds three and gets 4 slots.
  size_t maxargs = len / 2 + 2;
  char** parts = static_cast<char**>(calloc(maxargs, sizeof(char*)));
  int rc = line && buf && parts ? KXLD_OK : KXLD_ENOMEM;
  if (rc == KXLD_OK) {
    for (size_t i = 0; i < len; ++i) {
      char c = text[i];
      line[i] = (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0) ? ' ' : c;
    }
    line[len] = 0;
    int n = rtm_split_cmdline(line, buf, len + 2, parts, static_cast<int>(maxargs));
    if (n < 0) rc = KXLD_ENOMEM;  // cannot happen with these sizes
    for (int i = 0; rc == KXLD_OK && i < n; ++i) rc = kxld_args_push(a, parts[i]);
  }
  free(line);
  free(buf);
  free(parts);
  return rc;
}

int kxld_read_response(KxldArgs* a, FILE* in) {
  size_t cap = 4096, len = 0;
  char* text = static_cast<char*>(malloc(cap));
  if (!text) return KXLD_ENOMEM;
  for (;;) {
    // The limit is tested only when the buffer is full, before the next read, so a text that
    // exactly fills the last buffer fails too.
    if (len == cap) {
      if (cap >= KXLD_RESPONSE_MAX) {
        free(text);
        return KXLD_ETOOBIG;
      }
      char* t = static_cast<char*>(realloc(text, cap * 2));
      if (!t) {
        free(text);
        return KXLD_ENOMEM;
      }
      text = t;
      cap *= 2;
    }
    size_t n = fread(text + len, 1, cap - len, in);
    len += n;
    if (n == 0) break;
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
  // file is never split into tokens.
  int rc = ferror(in) ? KXLD_EREAD : kxld_split(a, text, len);
  free(text);
  return rc;
}

// Tokens keep command-line order, with a response file's tokens in its place; an "@name" inside
// such a file is not opened. On failure the tokens gathered so far stay in the list for the caller
// to free.
int kxld_collect(KxldArgs* a, int argc, char* const* argv, const char** bad) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i][0] != '@') {
      if (kxld_args_push(a, argv[i]) != KXLD_OK) return KXLD_ENOMEM;
      continue;
    }
    char real[PATH_TEXT_SIZE];
    FILE* in = nullptr;
    if (path_resolve_text(argv[i] + 1, real, sizeof real) == 0) in = fopen(real, "re");
    if (!in) {
      *bad = argv[i] + 1;
      return KXLD_EREAD;
    }
    int rc = kxld_read_response(a, in);
    fclose(in);
    if (rc != KXLD_OK) {
      *bad = argv[i] + 1;
      return rc;
    }
  }
  return KXLD_OK;
}
