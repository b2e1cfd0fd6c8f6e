// The logger's option reader (see options.h).
#include "logger/tasklog/options.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kMaxWords = 64;

char** g_argv = nullptr;
int g_argc = 0;
int g_next = 0;
// These point into the text given to opt_cut_string, so that text must stay in place while options
// and their values are in use.
char* g_words[kMaxWords];

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

void opt_use_vector(int argc, char** argv) {
  g_argc = argv ? argc : 0;
  g_argv = argv;
  g_next = 0;
}

int opt_cut_string(char* text) {
  int n = 0;
  if (text) {
    char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) g_words[n++] = p;
    bool quoted = false;
    for (; *p; ++p) {
      if (*p == '"') quoted = !quoted;
      // The third test skips the dash that opens the current word, which also keeps p[-1] inside
      // the text.
      if (*p != '-' || quoted || p == g_words[n - 1] || n == kMaxWords) continue;
      p[-1] = '\0';
      g_words[n++] = p;
    }
  }
  opt_use_vector(n, g_words);
  return n;
}

int opt_next(const char** value) {
  while (g_next < g_argc) {
    const char* arg = g_argv[g_next++];
    if (!arg || arg[0] != '-' || arg[1] == '\0') continue;
    const char* v = skip_blanks(arg + 2);
    // The lookahead takes a negative number but not another option: "-R" then "-5" gives R the
    // value "-5", while "-W" then "-S" leaves W empty and "-S" for the next call.
    if (*v == '\0' && g_next < g_argc && g_argv[g_next]) {
      const char* after = g_argv[g_next];
      if (after[0] != '-' || isdigit(static_cast<unsigned char>(after[1]))) {
        v = skip_blanks(after);
        ++g_next;
      }
    }
    if (value) *value = v;
    return toupper(static_cast<unsigned char>(arg[1]));
  }
  if (value) *value = "";
  return 0;
}
