// Language, code pages, double-byte text and the debug trace (see lang.h).
//
// Lead bytes: Linux has no system double-byte table, so the lead-byte ranges
// of the four East Asian code pages are kept here (932: 0x81-0x9F and
// 0xE0-0xFC; 936, 949, 950: 0x81-0xFE). Outside double-byte mode no byte is
// a lead byte.
#include "common/msg/lang.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/linereader.h"
#include "common/files/path.h"
#include "common/msg/msg.h"

namespace {

// Paths are built from the environment on each language call, while results that outlive a call
// sit in these globals. The lead-byte test needs both g_dbcs and g_codepage, so until
// dbcs_font_init has succeeded each byte counts as a whole character. Stepping backwards and case
// folding both build on that test. The trace stream is opened by the first debug_trace call that
// succeeds and then stays open.
char g_lang[3] = "";
char** g_lang_list = nullptr;
int g_codepage = 0;
bool g_dbcs = false;
bool g_dbcs_decided = false;
FILE* g_trace = nullptr;
char g_trace_path[512] = "";

const char* root_dir() {
  const char* p = getenv("KXPATH");
  if (p && *p) return p;
  const char* h = getenv("KXHOME");
  if (h && *h) return h;
  return nullptr;
}

// An empty result means that no root is set. A root given with or without its final slash yields
// the same path.
std::string lang_file() {
  const char* r = root_dir();
  if (!r) return "";
  std::string s(r);
  if (!s.empty() && s.back() != '/') s += '/';
  return s + "install/kxlang.lst";
}

// Folds ASCII letters only, independent of the locale: 'A' (65) becomes 97, and bytes above 127
// pass unchanged.
char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char fold_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

void free_list() {
  if (!g_lang_list) return;
  for (char** p = g_lang_list; *p; p++) free(*p);
  free(g_lang_list);
  g_lang_list = nullptr;
}

}  // namespace

const char* lang_get() {
  std::string f = lang_file();
  if (f.empty()) return nullptr;
  FILE* fp = fopen(f.c_str(), "re");
  if (!fp) return nullptr;
  char line[128];
  const ReadRc rc = rd_line(fp, line, sizeof line);
  if (rc == RD_DATA && line[0] != '\0') {
    int n = 0;
    for (; n < 2 && line[n] && line[n] != '\n'; n++) g_lang[n] = fold_lower(line[n]);
    g_lang[n] = '\0';
  }
  // The message is printed before fclose, which could change errno.
  if (rc == RD_ERROR) {
    // Named, and no language: a code read in part could name the wrong one.
    fprintf(stderr, "%s: cannot read %s: %s\n", program_invocation_short_name, f.c_str(), strerror(errno));
    fclose(fp);
    return nullptr;
  }
  fclose(fp);
  return g_lang;
}

int lang_set(const char* code) {
  const char* r = root_dir();
  if (!r || !code) return -1;
  std::string dir(r);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "install";
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  FILE* fp = fopen((dir + "/kxlang.lst").c_str(), "we");
  if (!fp) return -1;
  // Three zero bytes keep the text terminated after two characters are copied; an empty code
  // leaves the file empty.
  char out[3] = {0, 0, 0};
  for (int i = 0; i < 2 && code[i]; i++) out[i] = fold_upper(code[i]);
  int n = fputs(out, fp);
  // Buffered output may reach the disk only at fclose, so a failed write can first show here.
  if (fclose(fp) != 0) return -1;
  return n < 0 ? -1 : n;
}

int lang_dir_has_help(const PathObj* dir) {
  // A copy descends into the named subdirectory, so the caller's record
  // keeps its name and directory.
  PathObj* sub = path_copy(dir);
  if (!sub) return 0;
  int has = 0;
  if (sub->name[0] && path_cd(sub, sub->name) && path_set_name(sub, "lexhost.vr"))
    has = path_access(sub) != -1 ? 1 : 0;
  path_free(sub);
  return has;
}

char** lang_list(int* count) {
  // The array from the previous call is freed even if this call then fails, so callers must not
  // keep its pointers.
  free_list();
  if (count) *count = 0;
  const char* r = root_dir();
  if (!r) return nullptr;
  PathObj* p = path_new();
  if (!p) return nullptr;
  if (!path_set_dir(p, r) || !path_cd(p, "dll") || !path_set_name_pattern(p, "*")) {
    path_free(p);
    return nullptr;
  }
  int n = 0, cap = 0;
  char** list = nullptr;
  bool failed = false;
  for (int rc = path_find_first(p); rc == 0; rc = path_find_next(p)) {
    if (p->name[0] == '.' || p->kind != PATH_KIND_DIR) continue;
    if (!lang_dir_has_help(p)) continue;
    // Room is needed for the new name and the closing null. With cap 8, seven names fit; at n = 7,
    // 9 > 8 doubles it to 16.
    if (n + 2 > cap) {
      cap = cap ? cap * 2 : 8;
      char** nl = static_cast<char**>(realloc(list, sizeof(char*) * static_cast<size_t>(cap)));
      if (!nl) {
        failed = true;
        break;
      }
      list = nl;
    }
    char* s = strdup(p->name);
    if (!s) {
      failed = true;
      break;
    }
    char* lf = strchr(s, '\n');
    if (lf) *lf = '\0';
    for (int i = 0; i < 2 && s[i]; i++) s[i] = fold_lower(s[i]);
    list[n++] = s;
    list[n] = nullptr;
  }
  path_find_close(p);
  path_free(p);
  // A partial list is never handed out: the names gathered so far are freed and the count stays 0.
  if (failed || n == 0) {
    if (list) {
      for (int i = 0; i < n; i++) free(list[i]);
      free(list);
    }
    return nullptr;
  }
  g_lang_list = list;
  if (count) *count = n;
  return g_lang_list;
}

int lang_system_codepage() {
  int cp = 0;
  if (codepage_from_env(&cp) == 0 && cp > 0) return cp;
  return 1252;
}

int lang_codepage_mismatch(const char* code) {
  if (!code) return 1;
  if (fold_lower(code[0]) == 'e' && fold_lower(code[1]) == 'n') return 0;
  char key[64];
  snprintf(key, sizeof key, "%.40s_CODEPAGES", code);
  char text[280];
  // msg_get returns the key itself when it finds no text, so the search below then runs over the
  // key.
  snprintf(text, sizeof text, "%s", msg_get(key));
  char digits[16];
  snprintf(digits, sizeof digits, "%d", lang_system_codepage());
  size_t dn = strlen(digits);
  // Tries each place where the first digit occurs. For 1252 in "1250 1252", the first '1' fails on
  // the fourth digit and the next one matches, giving 0.
  for (const char* p = strchr(text, digits[0]); p; p = strchr(p + 1, digits[0])) {
    if (strncmp(p, digits, dn) == 0) return 0;
  }
  return 1;
}

int codepage_from_env(int* number) {
  const char* v = getenv("KXCODEPAGE");
  if (!v || !*v) return -1;
  // Text that is not a number gives 0 here and still counts as success; lang_system_codepage then
  // falls back to 1252.
  g_codepage = atoi(v);
  if (number) *number = g_codepage;
  return 0;
}

int dbcs_font_init() {
  if (g_dbcs_decided) return 0;
  int cp = 0;
  if (codepage_from_env(&cp) != 0) return -1;
  g_dbcs = cp == 932 || cp == 936 || cp == 949 || cp == 950;
  // Set only after the variable was read, so a call made while it is unset leaves the decision to
  // a later one.
  g_dbcs_decided = true;
  return 0;
}

int dbcs_mode() { return g_dbcs ? 1 : 0; }

int dbcs_is_lead(const char* p) {
  if (!g_dbcs || !p) return 0;
  // Where char is signed, bytes from 0x80 up would be negative and fail the range tests without
  // this cast.
  unsigned char c = static_cast<unsigned char>(*p);
  if (g_codepage == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  return c >= 0x81 && c <= 0xFE;
}

int dbcs_char_len(const char* p) { return dbcs_is_lead(p) ? 2 : 1; }

// `pos` must lie on a character boundary. A byte before it in the lead range must then be a trail
// byte, so the character starts at pos - 2. Otherwise the unbroken run of lead-range bytes before
// that last byte decides: they pair up among themselves when even, and an odd one left over owns
// the last byte. In code page 932, 81 82 41 has a run of two, so 41 stands alone; 81 41 has a run
// of one, so the character starts at 81.
const char* dbcs_prev_char(const char* start, const char* pos) {
  if (pos - 1 <= start) return start;
  if (dbcs_is_lead(pos - 1)) return pos - 2;
  int lead = 0;
  for (const char* q = pos - 2; q >= start && dbcs_is_lead(q); q--) lead++;
  return (lead % 2 == 0) ? pos - 1 : pos - 2;
}

int dbcs_prev_char_len(const char* start, const char* pos) {
  return static_cast<int>(pos - dbcs_prev_char(start, pos));
}

char* dbcs_str_upper(char* text) {
  if (!text) return text;
  if (!g_dbcs) return str_upper(text);
  for (char* p = text; *p; p++) {
    // A trail byte can have the value of an ASCII letter, so the pair is skipped whole. The p[1]
    // test keeps a lead byte at the end of the text from carrying the loop past the NUL.
    if (g_dbcs && dbcs_is_lead(p) && p[1]) {
      p++;
      continue;
    }
    *p = fold_upper(*p);
  }
  return text;
}

char* dbcs_str_lower(char* text) {
  if (!text) return text;
  if (!g_dbcs) return str_lower(text);
  for (char* p = text; *p; p++) {
    if (g_dbcs && dbcs_is_lead(p) && p[1]) {
      p++;
      continue;
    }
    *p = fold_lower(*p);
  }
  return text;
}

const char* debug_trace_path() {
  // Built once and kept, so a later change of TMPDIR has no effect.
  if (!g_trace_path[0]) {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    snprintf(g_trace_path, sizeof g_trace_path, "%s/idebug-%u.out", tmp,
             static_cast<unsigned>(getuid()));
  }
  return g_trace_path;
}

int debug_trace(const char* format, ...) {
  if (!g_trace) {
    // O_TRUNC is left out so that opening alone cannot empty a file that fails the checks below.
    int fd = open(debug_trace_path(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    struct stat st;
    // Only our own regular file is used, and it is emptied only once that is
    // known.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        ftruncate(fd, 0) != 0) {
      close(fd);
      return 0;
    }
    // On success the stream owns the descriptor; on failure it must still be closed here.
    g_trace = fdopen(fd, "w");
    if (!g_trace) {
      close(fd);
      return 0;
    }
  }
  va_list ap;
  va_start(ap, format);
  vfprintf(g_trace, format, ap);
  va_end(ap);
  return fflush(g_trace);
}
