// The reader of table-generation scripts (see tmg.h).
#include "tablegen/tmg.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/linereader.h"
#include "common/files/path.h"
#include "common/msg/lang.h"
#include "common/msg/msg.h"
#include "tablegen/cdb.h"
#include "tablegen/service.h"

namespace {

// ---- the reader's store -------------------------------------------------------
struct Block {
  // Links each block to the one allocated before it; the caller's bytes start right behind this
  // header.
  Block* next;
};
Block* g_store = nullptr;

// Puts a header in front of the requested bytes and chains it into g_store, so nothing is freed
// singly: a pointer from here stays good until tmg_release empties the whole chain.
void* store_alloc(size_t size) {
  Block* b = static_cast<Block*>(tabmill_alloc(sizeof(Block) + size));
  b->next = g_store;
  g_store = b;
  return b + 1;
}

char* store_dup(const char* text) {
  const size_t n = strlen(text);
  char* p = static_cast<char*>(store_alloc(n + 1));
  memcpy(p, text, n + 1);
  return p;
}

// Sets no field itself. The readers follow links such as SectionDef::fields and TableDef::records
// without first clearing them, so they count on tabmill_alloc handing out zeroed memory.
template <typename T>
T* store_new() {
  return static_cast<T*>(store_alloc(sizeof(T)));
}

// ---- reader state -----------------------------------------------------------------
// The open script is read a block at a time into g_block (g_next, g_size:
// the next byte and the bytes held); g_ended once its end was read.
FILE* g_file = nullptr;
char g_path[PATH_FULL_SIZE];  // the open script's name, for a failed read
char g_block[4096];
size_t g_next = 0;
size_t g_size = 0;
bool g_ended = false;
int g_ahead = EOF - 1;  // look-ahead character; EOF - 1: none kept
// The text of the latest token, shared by all readers: the next tmg_token overwrites it, so text
// that must last is copied with store_dup first.
char g_text[TMG_TOKEN_MAX + 1];
// Any value but 0 makes tmg_table check the field offsets of what it read.
int g_align = 0;

// One key file already asked for, under its lower-case name. A null entries is remembered too, so
// a file that is absent or has no usable line is not loaded again before tmg_release.
struct KeyFile {
  char* name;
  KeyEntry* entries;
  KeyFile* next;
};
KeyFile* g_keys = nullptr;
char g_lang[16];

struct Keyword {
  const char* text;
  int token;
};
const Keyword kKeywords[] = {
    {"TABLE", TK_TABLE},       {"HEADER", TK_HEADER},   {"RECORD", TK_RECORD},
    {"FIELD", TK_FIELD},       {"TAG", TK_TAG},         {"TYPE", TK_TYPE},
    {"DESC", TK_DESC},         {"KEY", TK_KEY},         {"DEFAULT", TK_DEFAULT},
    {"SKIP", TK_SKIP},         {"FILE", TK_FILE},       {"SORT", TK_SORT},
    {"DIM", TK_DIM},           {"DOM", TK_DOM},         {"DOMAIN", TK_DOMAIN},
    {"CONST", TK_CONST},       {"KEYCONST", TK_KEYCONST}, {"SUBST", TK_SUBST},
    {"KEYCHAR", TK_KEYCHAR},   {"NO_ONLINE_EXT", TK_NO_ONLINE_EXT},
};

struct Macro {
  const char* text;
  int size;
};
// Names a script may write in place of a number wherever want_size reads, in either case: "long"
// gives 4.
const Macro kMacros[] = {{"INT", 4}, {"SHORT", 2}, {"LONG", 4}, {"LANA", 4},
                         {"ANA", 2}, {"FLP", 8},   {"DIG", 2}};

// A script or key file that could not be read whole would describe a table
// by half: the run ends with every file as it found them, "cannot read
// <file>: <why>" (errno).
[[noreturn]] void read_failed(const char* file) {
  char what[PATH_FULL_SIZE + 128];
  snprintf(what, sizeof what, "%s: %s", file, strerror(errno));
  tabmill_fatal("READFAIL", what);
}

// The next block of the script: its first byte, or EOF at its end.
int next_block() {
  // With no script open the reader behaves as at the end of one, and after the end was seen once
  // the file is not read again.
  if (!g_file || g_ended) return EOF;
  size_t got = 0;
  const ReadRc rc = rd_block(g_file, g_block, sizeof g_block, &got);
  if (rc == RD_ERROR) read_failed(g_path);
  if (rc == RD_END) {
    g_ended = true;
    return EOF;
  }
  g_size = got;
  // Byte 0 is handed back by this very call, so next_char goes on at 1. The cast keeps a byte of
  // 0xFF apart from EOF.
  g_next = 1;
  return static_cast<unsigned char>(g_block[0]);
}

int next_char() {
  if (g_ahead != EOF - 1) {
    const int c = g_ahead;
    g_ahead = EOF - 1;
    return c;
  }
  if (g_next < g_size) return static_cast<unsigned char>(g_block[g_next++]);
  return next_block();
}

void reset_block() {
  g_next = 0;
  g_size = 0;
  g_ended = false;
  g_ahead = EOF - 1;
}

// Room for one character only: a second call before next_char would lose the first. read_token
// needs no more, as it puts back just the character that ended a word.
void keep_char(int c) { g_ahead = c; }

int is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Appends to the token text; a character past its room cuts the token once.
void add_char(int* len, int* cut, int c) {
  // The text is ended after each character, so g_text is a valid string at any moment. Characters
  // past the limit are still consumed by the caller's loop, which lets the next token start in the
  // right place.
  if (*len < TMG_TOKEN_MAX) {
    g_text[(*len)++] = static_cast<char>(c);
    g_text[*len] = '\0';
  } else if (!*cut) {
    *cut = 1;
  }
}

void say_token(const char* key, const char* arg, int number) {
  if (cd_verbosity() < 3) return;
  char line[128];
  msg_format(line, sizeof line, msg_get(key), arg, number);
  fputs(line, stderr);
}

// Skips white space and comments, then sorts what follows into comma, quoted text, number, keyword
// or plain word. A '*' opens a comment, up to the line end, only where a token could start: A*B is
// one word.
int read_token() {
  g_text[0] = '\0';
  int c;
  for (;;) {
    c = next_char();
    while (c != EOF && is_space(c)) c = next_char();
    if (c != '*') break;
    while (c != EOF && c != '\n') c = next_char();
  }
  if (c == EOF) {
    say_token("TOKEOF", "", 0);
    return TK_EOF;
  }
  if (c == ',') {
    strcpy(g_text, ",");
    say_token("TOKCOMMA", "", 0);
    return TK_COMMA;
  }
  int len = 0;
  int cut = 0;
  // Quoted text is returned as TK_WORD before the keyword search, so a column named "FILE" can be
  // written in quotes. It may hold commas, spaces and line ends, and "" gives an empty word.
  if (c == '"') {
    for (c = next_char(); c != EOF && c != '"'; c = next_char()) add_char(&len, &cut, c);
    if (cut) tabmill_warning("TOKLONG", g_text);
    say_token("TOKSTR", g_text, 0);
    return TK_WORD;
  }
  for (; c != EOF && !is_space(c) && c != ','; c = next_char()) add_char(&len, &cut, c);
  // The comma or space that ended the word goes back; without this the comma in "S,9" would be
  // swallowed and want_comma would meet the 9.
  if (c != EOF) keep_char(c);
  if (cut) tabmill_warning("TOKLONG", g_text);
  // A word that begins with a digit must be all digits: 12 is a number, 12A is TK_INVALID. A sign
  // is no digit, so -1 comes out as a plain word.
  if (isdigit(static_cast<unsigned char>(g_text[0]))) {
    for (const char* p = g_text; *p; ++p)
      if (!isdigit(static_cast<unsigned char>(*p))) return TK_INVALID;
    say_token("TOKNUM", g_text, 0);
    return TK_NUMBER;
  }
  for (const Keyword& k : kKeywords)
    if (strcasecmp(k.text, g_text) == 0) {
      say_token("TOKRET", g_text, k.token);
      return k.token;
    }
  say_token("TOKDFT", g_text, 0);
  return TK_WORD;
}

// ---- expected items: each takes exactly one token ---------------------------
char* want_text() {
  if (tmg_token() != TK_WORD) tabmill_warning("STRING", g_text);
  return store_dup(g_text);
}

// Whatever stands in place of the comma is used up. In FIELD "A" S, 4 the S goes here, want_format
// then gets the comma, and the items after it shift too, so one missing comma can bring several
// warnings.
void want_comma() {
  if (tmg_token() != TK_COMMA) tabmill_warning("COMMA", g_text);
}

int want_size() {
  const int tok = tmg_token();
  if (tok == TK_NUMBER) {
    const long v = strtol(g_text, nullptr, 10);
    // Numbers beyond the int range are held at INT_MAX instead of wrapping to a negative size.
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
  }
  if (tok == TK_WORD) {
    for (const Macro& m : kMacros)
      if (strcasecmp(m.text, g_text) == 0) return m.size;
    tabmill_warning("INVALID MACRO", g_text);
    return 0;
  }
  tabmill_warning("NUMBER", g_text);
  return 0;
}

char want_format() {
  const int tok = tmg_token();
  const char c = static_cast<char>(toupper(static_cast<unsigned char>(g_text[0])));
  // The test for an empty text has to come before strchr, which would find the terminating zero
  // and accept it. Only the first letter counts, and a bad one is returned after the warning.
  if (tok != TK_WORD || !c || !strchr("DFOSTX", c)) tabmill_warning("FORMAT", g_text);
  return c;
}

// Appends at the tail, since the order of the list is the order of the fields in the record and
// section_size and check_alignment add up offsets along it.
void append_field(SectionDef* s, FieldDef* f) {
  FieldDef** at = &s->fields;
  while (*at) at = &(*at)->next;
  *at = f;
}

void read_subst(FieldDef* f) {
  f->subst_table = want_text();
  want_comma();
  f->subst_key = want_text();
  want_comma();
  f->subst_value = want_text();
}

int is_subst_kind(int kind) {
  return kind == FK_TAG || kind == FK_TYPE || kind == FK_DESC || kind == FK_DIM;
}

// FIELD text , format , size [, kind] [subst] [DEFAULT text]; returns the
// token after the field.
int read_field(SectionDef* s) {
  FieldDef* f = store_new<FieldDef>();
  f->column = FIELD_COLUMN_UNKNOWN;
  f->column_name = want_text();
  want_comma();
  f->format = want_format();
  want_comma();
  f->size = want_size();
  // Format T implies a tag even when no kind is written; a kind after the size may replace this
  // below.
  f->kind = f->format == 'T' ? FK_TAG : FK_VALUE;
  // The field joins the section before its options are read, so an early return on a bad option
  // still leaves it in the list.
  append_field(s, f);
  int tok = tmg_token();
  int subst_done = 0;
  if (tok == TK_COMMA) {
    tok = tmg_token();
    switch (tok) {
      case TK_TAG: f->kind = FK_TAG; break;
      case TK_TYPE: f->kind = FK_TYPE; break;
      case TK_DESC: f->kind = FK_DESC; break;
      case TK_DIM: f->kind = FK_DIM; break;
      case TK_DOM: f->kind = FK_DOM; break;
      case TK_CONST: f->kind = FK_CONST; break;
      case TK_KEY:
      case TK_KEYCONST:
      case TK_KEYCHAR:
        f->kind = tok == TK_KEY ? FK_KEY : tok == TK_KEYCONST ? FK_KEYCONST : FK_KEYCHAR;
        f->keys = tmg_key_file(want_text());
        break;
      case TK_SUBST:
        if (f->format != 'T') {
          tabmill_warning("INVOPT", g_text);
          // Handing TK_SUBST back ends the section, because read_section goes on only for FIELD,
          // SKIP and DOMAIN.
          return tok;
        }
        read_subst(f);
        subst_done = 1;
        break;
      default:
        tabmill_warning("INVOPT", g_text);
        break;
    }
    // Only a warning: the kind that was written stays in force over the tag that format T implies.
    if (f->format == 'T' && f->kind != FK_TAG) tabmill_warning("INVOPT", "T");
    tok = tmg_token();
  }
  // SUBST may follow the kind with or without a comma, as in "TYPE, SUBST" or "TYPE SUBST". If it
  // already stood in the kind's place, both steps are passed over.
  if (!subst_done && tok == TK_COMMA) tok = tmg_token();
  if (!subst_done && tok == TK_SUBST) {
    if (!is_subst_kind(f->kind) && f->format != 'T') {
      tabmill_warning("INVOPT", g_text);
      return tok;
    }
    read_subst(f);
    tok = tmg_token();
  }
  if (tok == TK_DEFAULT) {
    f->dflt = want_text();
    tok = tmg_token();
  }
  return tok;
}

// SKIP size [, fill]: a field without a column whose size counts in the record like any other. In
// "SKIP 2, 255" the fill text is "255"; with no comma it is "0".
int read_skip(SectionDef* s) {
  FieldDef* f = store_new<FieldDef>();
  f->column = FIELD_COLUMN_SKIP;
  f->kind = FK_SKIP;
  f->size = want_size();
  append_field(s, f);
  int tok = tmg_token();
  if (tok == TK_COMMA) {
    // The fill value is a decimal number; a NUMBER token is taken as its text.
    if (tmg_token() != TK_WORD && !isdigit(static_cast<unsigned char>(g_text[0])))
      tabmill_warning("STRING", g_text);
    f->dflt = store_dup(g_text);
    tok = tmg_token();
  } else {
    f->dflt = store_dup("0");
  }
  return tok;
}

int read_domain(SectionDef* s) {
  s->domain_column = want_text();
  want_comma();
  s->domain_format = want_format();
  want_comma();
  s->domain_size = want_size();
  return tmg_token();
}

void add_sort(SectionDef* s, char* column) {
  // Each column gets a fresh array: the old entries, the new one and a closing null. With two
  // columns present that makes four slots. The outgrown array stays in the store until
  // tmg_release.
  char** list = static_cast<char**>(store_alloc(sizeof(char*) * (static_cast<size_t>(s->sort_count) + 2)));
  for (int i = 0; i < s->sort_count; ++i) list[i] = s->sort[i];
  list[s->sort_count++] = column;
  list[s->sort_count] = nullptr;
  s->sort = list;
}

// HEADER or RECORD text [, text [, text]] [SORT text {, text}] {field | skip
// | domain}; returns the token after the section.
int read_section(SectionDef* s, int header) {
  s->domain_index = -1;
  s->table = want_text();
  int tok = tmg_token();
  if (tok == TK_COMMA) {
    char* second = want_text();
    // The second text has two roles: in a HEADER it is the column that names the table, in a
    // RECORD the column joined to that name.
    if (header) s->name_column = second; else s->join_column = second;
    tok = tmg_token();
    if (tok == TK_COMMA) {
      s->spare = want_text();
      tok = tmg_token();
    }
  }
  if (tok == TK_SORT) {
    do {
      add_sort(s, want_text());
      tok = tmg_token();
    } while (tok == TK_COMMA);
  }
  for (;;) {
    if (tok == TK_FIELD) tok = read_field(s);
    else if (tok == TK_SKIP) tok = read_skip(s);
    else if (tok == TK_DOMAIN) tok = read_domain(s);
    else return tok;
  }
}

// Summed in 64 bits and held at INT32_MAX, so huge sizes in a script cannot wrap to a small
// record. A table without a header gives 0.
int32_t section_size(const SectionDef* s) {
  int64_t sum = 0;
  if (s)
    for (const FieldDef* f = s->fields; f; f = f->next) sum += f->size;
  return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// The boundary a field should start on, 0 for none. A D field of 2 bytes wants 2, one of 4, 8 or
// 12 wants 4, and one of 1 or 3 wants nothing.
int alignment(const FieldDef* f) {
  if (f->kind == FK_SKIP) return 0;
  switch (f->format) {
    case 'D': return f->size == 2 ? 2 : f->size >= 4 ? 4 : 0;
    case 'F': return 4;
    case 'T': return 2;
    default: return 0;
  }
}

// Offsets start at 0 for each section. A D field of size 1 followed by one of size 2 puts the
// second at offset 1, which is reported; reading goes on regardless.
void check_alignment(const SectionDef* s, const char* table_file) {
  if (!s) return;
  int64_t offset = 0;
  for (const FieldDef* f = s->fields; f; f = f->next) {
    const int a = alignment(f);
    if (a && offset % a != 0)
      printf("Warning: tmg %s has alignment mismatch at offset %d (type %c)\n", table_file,
             static_cast<int>(offset), f->format);
    offset += f->size;
  }
}

// ---- files --------------------------------------------------------------------
// The Linux path of rel along the search root, else under the installation
// root. 0, or -1 when no path could be made.

// The extension of a file name starts at its last '.' after the last of
// '/', '\', ':', '[' or ']'.
void script_name(const char* table_file, char* out, size_t size) {
  const char* base = table_file;
  for (const char* p = table_file; *p; ++p)
    if (strchr("/\\:[]", *p)) base = p + 1;
  const char* dot = strrchr(base, '.');
  // The length is counted from the start of the whole name, so directories stay: "x/ab.ct" gives
  // "tabmill/x/ab.tmg", while "a.b/c" has no extension and gives "tabmill/a.b/c.tmg".
  const int keep = dot ? static_cast<int>(dot - table_file) : static_cast<int>(strlen(table_file));
  snprintf(out, size, "tabmill/%.*s.tmg", keep, table_file);
}

// Asked once and kept until tmg_release, so a change of language in between does not reach key
// files loaded later.
const char* language() {
  if (!g_lang[0]) {
    const char* l = lang_get();
    snprintf(g_lang, sizeof g_lang, "%s", l && *l ? l : "EN");
  }
  return g_lang;
}

int is_sep(int c, int bar) { return is_space(c) || (bar && c == '|'); }

// One key-file line into up to three words; returns the number found.
int split_words(char* line, char* words[3]) {
  int n = 0;
  char* p = line;
  while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
  while (*p && n < 3) {
    // n is still the index of the word about to start, so '|' splits the first two: "A|B C|D"
    // gives A, B and C|D. Runs of separators count as one, and anything after the third word is
    // ignored.
    const int bar = n < 2;  // the third word ends at white space only
    words[n++] = p;
    while (*p && !is_sep(static_cast<unsigned char>(*p), bar)) ++p;
    if (!*p) break;
    *p++ = '\0';
    while (*p && is_sep(static_cast<unsigned char>(*p), 1)) ++p;
  }
  return n;
}

KeyEntry* load_keys(const char* name) {
  char rel[PATH_FULL_SIZE];
  snprintf(rel, sizeof rel, "key/%s/%s.key", language(), name);
  char full[PATH_FULL_SIZE];
  // The result is not tested here because an empty path already says that none was made.
  tg_find_file(rel, full, sizeof full);
  if (cd_verbosity() >= 2) {
    char line[PATH_FULL_SIZE + 64];
    msg_format(line, sizeof line, msg_get("LOADKEY"), full);
    fputs(line, stdout);
  }
  FILE* f = full[0] ? fopen(full, "r") : nullptr;
  if (!f) {
    tabmill_warning("KEYFILE", full[0] ? full : rel);
    return nullptr;
  }
  KeyEntry* list = nullptr;
  // Room for the longest line, its newline and the closing zero. Text longer than TMG_KEYLINE_MAX
  // with no newline at its end therefore means the line goes on.
  char line[TMG_KEYLINE_MAX + 2];
  ReadRc rc;
  while ((rc = rd_line(f, line, sizeof line)) == RD_DATA) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      line[--n] = '\0';
    } else if (n > TMG_KEYLINE_MAX) {
      // Longer than a key line may be: cut, and the rest dropped.
      line[TMG_KEYLINE_MAX] = '\0';
      tabmill_warning("KEYLONG", line);
      if (rd_skip_line(f) == RD_ERROR) {
        rc = RD_ERROR;
        break;
      }
    }
    char* words[3] = {nullptr, nullptr, nullptr};
    char* p = line;
    while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
    if (!*p || *p == '*') continue;
    const int count = split_words(p, words);
    if (count < 2) {
      tabmill_warning("KEYWORD", p);
      continue;
    }
    KeyEntry* e = store_new<KeyEntry>();
    // With three words the last is matched and the second is the output: "X Y OFF" maps OFF to Y,
    // and X is not used. With two, "ONE 5" maps ONE to 5.
    e->match = store_dup(count == 3 ? words[2] : words[0]);
    e->output = store_dup(words[1]);
    e->match_len = static_cast<int32_t>(strlen(e->match));
    // Entries are put in front, so the list runs from the last line of the file back to the first.
    e->next = list;
    list = e;
  }
  if (rc == RD_ERROR) read_failed(full);
  fclose(f);
  return list;
}

}  // namespace

int tg_find_file(const char* rel, char* out, size_t size) {
  // Emptied first because load_keys and tmg_open ignore the return value and look at the text
  // instead.
  out[0] = '\0';
  if (PathObj* p = path_search(nullptr, rel)) {
    const int rc = path_resolve(p, out, size);
    path_free(p);
    if (rc == 0) return 0;
  }
  const char* home = getenv("KXHOME");
  char joined[PATH_FULL_SIZE];
  // A joined name that does not fit is refused; cut short, it could name a different file.
  if (snprintf(joined, sizeof joined, "%s/%s", home ? home : ".", rel) >= static_cast<int>(sizeof joined))
    return -1;
  return path_resolve_text(joined, out, size);
}

int tmg_open_path(const char* path) {
  // One script is open at a time: the earlier one is closed, and its unread bytes and kept
  // character are dropped before the new one is read.
  tmg_close();
  g_file = path ? fopen(path, "r") : nullptr;
  snprintf(g_path, sizeof g_path, "%s", path ? path : "");
  reset_block();
  return g_file ? 0 : -1;
}

int tmg_open(const char* table_file, int report) {
  char rel[PATH_FULL_SIZE];
  script_name(table_file ? table_file : "", rel, sizeof rel);
  char full[PATH_FULL_SIZE];
  tg_find_file(rel, full, sizeof full);
  if (cd_verbosity() >= 2) {
    char line[PATH_FULL_SIZE + 64];
    msg_format(line, sizeof line, msg_get("LEXOPEN"), full);
    fputs(line, stdout);
  }
  if (full[0] && tmg_open_path(full) == 0) return 0;
  // With report 0 a missing script is passed over in silence, unless the verbosity is 1 or more;
  // the return value is -1 either way.
  if (report || cd_verbosity() >= 1) tabmill_warning("SCRFILE", full[0] ? full : rel);
  return -1;
}

int tmg_token() { return read_token(); }
const char* tmg_text() { return g_text; }

// Starts at the type number, so the caller must have taken the TABLE token already. Returns the
// first token that is not part of the table, such as the next TABLE, TK_EOF or a stray word.
int tmg_table(TableDef** list, const char* table_file) {
  TableDef* t = store_new<TableDef>();
  t->type_number = want_size();
  want_comma();
  t->name = want_text();
  want_comma();
  // The two numbers after the name must be there but are not kept.
  want_size();
  want_comma();
  want_size();
  int tok = tmg_token();
  if (tok == TK_FILE) {
    t->file_name = want_text();
    tok = tmg_token();
  }
  if (tok == TK_HEADER) {
    t->header = store_new<SectionDef>();
    tok = read_section(t->header, 1);
  }
  SectionDef** at = &t->records;
  while (tok == TK_RECORD) {
    *at = store_new<SectionDef>();
    tok = read_section(*at, 0);
    at = &(*at)->next;
  }
  t->header_size = section_size(t->header);
  // Measures the first RECORD section only; further ones are chained behind it and do not add to
  // the size.
  t->record_size = section_size(t->records);
  if (g_align) {
    check_alignment(t->header, table_file ? table_file : "");
    check_alignment(t->records, table_file ? table_file : "");
  }
  // Added at the end, so tables keep the order of the script.
  TableDef** end = list;
  while (*end) end = &(*end)->next;
  *end = t;
  return tok;
}

// Ends the reading only: the definitions live in the store and outlast the script.
void tmg_close() {
  if (g_file) fclose(g_file);
  g_file = nullptr;
  reset_block();
}

KeyEntry* tmg_key_file(const char* name) {
  char lower[TMG_TOKEN_MAX + 1];
  snprintf(lower, sizeof lower, "%s", name ? name : "");
  // Lower case makes the name the same however a script writes it: KEY State and KEYCHAR STATE
  // share one list, loaded once.
  for (char* p = lower; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  for (KeyFile* k = g_keys; k; k = k->next)
    if (strcmp(k->name, lower) == 0) return k->entries;
  KeyFile* k = store_new<KeyFile>();
  k->name = store_dup(lower);
  k->entries = load_keys(lower);
  k->next = g_keys;
  g_keys = k;
  return k->entries;
}

void tmg_set_align(int level) { g_align = level; }

// Every TableDef, section, field, key entry and text handed out so far becomes invalid, so callers
// must be done with them.
void tmg_release() {
  while (g_store) {
    Block* b = g_store;
    g_store = b->next;
    free(b);
  }
  // The KeyFile records were in the freed blocks; left set, this would point into freed memory at
  // the next tmg_key_file.
  g_keys = nullptr;
  g_lang[0] = '\0';
}
