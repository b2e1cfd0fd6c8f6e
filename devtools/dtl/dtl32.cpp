// Our PLC communication library: the definition checks described in
// dtl32.h, a table of live definitions and an optional call log.
//
// Invariants: `live` holds the ids handed out and not yet undefined, never
// more than `max_live`; ids grow from 1 and are never reused within one
// init..uninit cycle. The address check and the element sizes here are
// written on their own, apart from the generator's address grammar, so that
// each checks the other.
#include "devtools/dtl/dtl32.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

struct DtlState {
  bool open = false;
  uint32_t max_live = 0;
  uint32_t next_id = 1;
  std::vector<uint32_t> live;
  long max_data = 240;
  int init_calls = 0;  // calls of dtl_init in this process
};

DtlState g_dtl;

// One line per call to the log named by KXDTL_LOG (when set).
void log_line(const char* call, const char* arg, int rc, uint32_t id) {
  const char* path = getenv("KXDTL_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "ae");
  if (!f) return;
  if (id)
    fprintf(f, "%s(%s) = %d id %u\n", call, arg, rc, id);
  else
    fprintf(f, "%s(%s) = %d\n", call, arg, rc);
  fclose(f);
}

long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (*end || n < 0) ? fallback : n;
}

// ---- families and their data-table files ----

enum Fam { F_PLC2, F_PLC3, F_PLC5, F_PLC5250, F_SLC500, F_NONE };

struct FileKind {
  const char* letters;
  int words;    // 16-bit words per element
  bool octal;   // element and bit numbers in octal
  int form;     // which of context / file number the text carries (below)
};

// Forms of the letter families: file number required, or only the element
// (PLC-5 / SLC 500 I/O and status files), or for PLC-5/250 the context too.
enum { FORM_FILE = 0, FORM_NOFILE = 1, FORM_CTX_NOFILE = 2, FORM_CTX_FILE = 3 };

const FileKind kPlc3[] = {{"O", 1, true, 0}, {"I", 1, true, 0}, {"T", 3, false, 0},
                          {"C", 3, false, 0}, {"N", 1, false, 0}, {"F", 2, false, 0},
                          {"D", 1, false, 0}, {"B", 1, false, 0}, {"A", 1, false, 0},
                          {"H", 2, false, 0}, {"S", 1, false, 0}};
const FileKind kPlc5[] = {
    {"O", 1, true, FORM_NOFILE},  {"I", 1, true, FORM_NOFILE},  {"S", 1, false, FORM_NOFILE},
    {"B", 1, false, FORM_FILE},   {"T", 3, false, FORM_FILE},   {"C", 3, false, FORM_FILE},
    {"N", 1, false, FORM_FILE},   {"F", 2, false, FORM_FILE},   {"R", 3, false, FORM_FILE},
    {"A", 1, false, FORM_FILE},   {"D", 1, false, FORM_FILE},   {"SC", 3, false, FORM_FILE},
    {"BT", 6, false, FORM_FILE},  {"TD", 2, true, FORM_FILE},   {"ST", 42, false, FORM_FILE},
    {"PD", 82, false, FORM_FILE}, {"MG", 56, false, FORM_FILE}};
const FileKind kPlc5250[] = {
    {"O", 1, true, FORM_NOFILE},       {"I", 1, true, FORM_NOFILE},
    {"IS", 1, true, FORM_NOFILE},      {"AS", 2, false, FORM_NOFILE},
    {"S", 1, false, FORM_CTX_NOFILE},  {"B", 1, false, FORM_CTX_FILE},
    {"N", 1, false, FORM_CTX_FILE},    {"L", 2, false, FORM_CTX_FILE},
    {"F", 2, false, FORM_CTX_FILE},    {"T", 6, false, FORM_CTX_FILE},
    {"C", 3, false, FORM_CTX_FILE},    {"SD", 1, false, FORM_CTX_FILE},
    {"ST", 42, false, FORM_CTX_FILE},  {"PD", 82, false, FORM_CTX_FILE},
    {"MSG", 56, false, FORM_CTX_FILE}, {"R", 3, false, FORM_CTX_FILE}};
const FileKind kSlc[] = {
    {"O", 1, true, FORM_NOFILE},  {"I", 1, true, FORM_NOFILE}, {"S", 1, false, FORM_NOFILE},
    {"B", 1, false, FORM_FILE},   {"T", 3, false, FORM_FILE},  {"C", 3, false, FORM_FILE},
    {"N", 1, false, FORM_FILE},   {"F", 2, false, FORM_FILE},  {"R", 3, false, FORM_FILE},
    {"ST", 42, false, FORM_FILE}, {"A", 1, false, FORM_FILE},  {"D", 1, false, FORM_FILE}};

template <size_t N>
const FileKind* find_kind(const FileKind (&table)[N], const char* letters, size_t len) {
  for (const FileKind& k : table)
    if (strlen(k.letters) == len && strncmp(k.letters, letters, len) == 0) return &k;
  return nullptr;
}

Fam family_of(const char* name) {
  if (strcmp(name, "PLC2") == 0) return F_PLC2;
  if (strcmp(name, "PLC3") == 0) return F_PLC3;
  if (strcmp(name, "PLC5") == 0) return F_PLC5;
  if (strcmp(name, "PLC5250") == 0) return F_PLC5250;
  if (strcmp(name, "SLC500") == 0) return F_SLC500;
  return F_NONE;
}

// Reads a run of digits (octal ones only when `octal`); false when none.
bool digits(const char*& p, bool octal) {
  const char* s = p;
  while (isdigit(static_cast<unsigned char>(*p)) && (!octal || *p < '8')) ++p;
  return p != s && !(octal && isdigit(static_cast<unsigned char>(*p)));
}

size_t letters(const char*& p) {
  const char* s = p;
  while (isupper(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - s);
}

// Optional ".SUB" and "/bit" tails; true when the text then ends.
bool tails(const char*& p, bool octal) {
  if (*p == '.') {
    ++p;
    if (letters(p) == 0) return false;
  }
  if (*p == '/') {
    ++p;
    if (!digits(p, octal)) return false;
  }
  return *p == 0;
}

// Element words of a DTL address of the family, or 0 when the text is not
// an address of that family.
int address_words(Fam fam, const char* text) {
  const char* p = text;
  if (fam == F_PLC2) {  // octal word address, optional octal bit
    if (!digits(p, true)) return 0;
    if (*p == '/') {
      ++p;
      if (!digits(p, true)) return 0;
    }
    return *p == 0 ? 1 : 0;
  }
  if (*p++ != '$') return 0;
  if (fam == F_PLC3) {
    // $LE, $LF:E, $LE.S (bit sub-element) or $LSE (word sub-element)
    const char* l = p;
    size_t n = letters(p);
    if (n == 0) return 0;
    const FileKind* k = find_kind(kPlc3, l, 1);
    if (!k) return 0;
    if (!digits(p, k->octal && n == 1)) return 0;
    if (*p == ':') {
      ++p;
      if (n != 1 || !digits(p, k->octal)) return 0;
    }
    return tails(p, false) ? k->words : 0;
  }
  bool ctx = false;
  if (fam == F_PLC5250 && isdigit(static_cast<unsigned char>(*p))) {
    ctx = true;
    ++p;
  }
  const char* l = p;
  size_t n = letters(p);
  if (n == 0) return 0;
  const FileKind* k = fam == F_PLC5 ? find_kind(kPlc5, l, n)
                      : fam == F_SLC500 ? find_kind(kSlc, l, n)
                                        : find_kind(kPlc5250, l, n);
  if (!k) return 0;
  bool file = digits(p, false);
  bool want_ctx = k->form == FORM_CTX_FILE || k->form == FORM_CTX_NOFILE;
  bool want_file = k->form == FORM_FILE || k->form == FORM_CTX_FILE;
  if (fam != F_PLC5250) want_ctx = false;
  if (ctx != want_ctx || file != want_file) return 0;
  if (*p++ != ':') return 0;
  if (!digits(p, k->octal)) return 0;
  return tails(p, k->octal) ? k->words : 0;
}

// Splits the text at commas into exactly eight fields (in `buf`).
bool split8(char* buf, char* f[8]) {
  int n = 0;
  f[n++] = buf;
  for (char* p = buf; *p; ++p)
    if (*p == ',') {
      if (n == 8) return false;
      *p = 0;
      f[n++] = p + 1;
    }
  return n == 8;
}

int check_definition(const char* text) {
  if (!text || strlen(text) > 255) return DTL_E_DEFSYNTAX;
  char buf[256];
  strcpy(buf, text);
  char* f[8];
  if (!split8(buf, f)) return DTL_E_DEFSYNTAX;
  const Fam fam = family_of(f[6]);
  if (fam == F_NONE) return DTL_E_DEFSYNTAX;
  if (strcmp(f[2], "RAW") != 0) return DTL_E_DEFSYNTAX;
  if (fam == F_PLC2 ? (strcmp(f[3], "UNPROTW") != 0 && strcmp(f[3], "PROTW") != 0)
                    : strcmp(f[3], "MODIFY") != 0)
    return DTL_E_DEFSYNTAX;
  if (!*f[4]) return DTL_E_DEFSYNTAX;
  const char* o = f[5];
  if (!digits(o, true) || *o) return DTL_E_DEFSYNTAX;
  if (strcmp(f[7], "0") != 0 && strcmp(f[7], "1") != 0) return DTL_E_DEFSYNTAX;
  const char* c = f[1];
  if (!digits(c, false) || *c || strlen(f[1]) > 9) return DTL_E_DEFSYNTAX;
  const long count = strtol(f[1], nullptr, 10);
  if (count < 1) return DTL_E_DEFSYNTAX;
  const int words = address_words(fam, f[0]);
  if (words == 0) return DTL_E_DEFSYNTAX;
  if (g_dtl.max_data > 0 && static_cast<long long>(count) * words * 2 > g_dtl.max_data)
    return DTL_E_TOOBIG;
  return DTL_SUCCESS;
}

}  // namespace

extern "C" int dtl_init(uint32_t max_defs) {
  char arg[16];
  snprintf(arg, sizeof arg, "%u", max_defs);
  ++g_dtl.init_calls;
  int rc = DTL_SUCCESS;
  if (g_dtl.init_calls <= env_long("KXDTL_INITFAIL", 0)) {
    rc = DTL_E_INITFAIL;
  } else {
    g_dtl.open = true;
    g_dtl.max_live = max_defs;
    g_dtl.next_id = 1;
    g_dtl.live.clear();
    g_dtl.max_data = env_long("KXDTL_MAXDATA", 240);
  }
  log_line("dtl_init", arg, rc, 0);
  return rc;
}

extern "C" int dtl_c_define(uint32_t* id, const char* definition) {
  int rc = DTL_SUCCESS;
  uint32_t got = 0;
  if (!g_dtl.open)
    rc = DTL_E_NOINIT;
  else if (!id)
    rc = DTL_E_DEFSYNTAX;
  else if ((rc = check_definition(definition)) == DTL_SUCCESS) {
    if (g_dtl.live.size() >= g_dtl.max_live) {
      rc = DTL_E_FULL;
    } else {
      got = g_dtl.next_id++;
      g_dtl.live.push_back(got);
      *id = got;
    }
  }
  log_line("dtl_c_define", definition ? definition : "", rc, got);
  return rc;
}

extern "C" int dtl_undef(uint32_t id) {
  char arg[16];
  snprintf(arg, sizeof arg, "%u", id);
  int rc = DTL_E_BADID;
  if (!g_dtl.open) {
    rc = DTL_E_NOINIT;
  } else {
    for (size_t i = 0; i < g_dtl.live.size(); ++i)
      if (g_dtl.live[i] == id) {
        g_dtl.live.erase(g_dtl.live.begin() + static_cast<long>(i));
        rc = DTL_SUCCESS;
        break;
      }
  }
  log_line("dtl_undef", arg, rc, 0);
  return rc;
}

extern "C" int dtl_uninit(uint32_t arg) {
  char text[16];
  snprintf(text, sizeof text, "%u", arg);
  int rc = g_dtl.open ? DTL_SUCCESS : DTL_E_NOINIT;
  g_dtl.open = false;
  g_dtl.live.clear();
  log_line("dtl_uninit", text, rc, 0);
  return rc;
}
