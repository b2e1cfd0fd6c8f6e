// The log statement parser over the SQL engine's lexer.
#include "logger/valscribe/vsstmt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/base/strcopy.h"
#include "sql/sql_lex.h"

namespace {

// The order matters: a unit's index here becomes the statement's mode in interval().
const char* const kUnits[4] = {"SECONDS", "MINUTES", "HOURS", "DAYS"};

// A cursor over the statement text that the parsing functions share by pointer, so each one
// continues where the last stopped.
struct Words {
  char* scan;
  // The next word upper-cased and classified (none at the end); taken.
  SqlToken* next() { return sql_next_token(&scan); }
  SqlToken* peek() { return sql_peek_token(&scan); }
  // The next word as written, unclassified; taken.
  SqlToken* next_as_written() { return sql_read_token(&scan, true, false, false, false); }
};

// A null token matches nothing, so callers can test for a keyword without first checking for the
// end of the text.
bool is(const SqlToken* t, const char* word) { return t && strcmp(t->text, word) == 0; }

// A unit word: a leading part of a unit, by its first letter and containment.
int unit_of(const char* word) {
  if (!word[0]) return -1;
  // "MIN" gives 1. "D" also occurs in SECONDS, but the first-letter test leads it to DAYS.
  for (int u = 0; u < 4; ++u)
    if (kUnits[u][0] == word[0] && strstr(kUnits[u], word)) return u;
  return -1;
}

int mode_word(const SqlToken* t) {
  if (is(t, "ALL")) return VS_MODE_ALL;
  if (is(t, "EXCEPTION")) return VS_MODE_EXCEPTION;
  if (is(t, "INTERVAL")) return VS_MODE_INTERVAL;
  if (is(t, "TRIGGER")) return VS_MODE_TRIGGER;
  return -1;
}

bool add_tag(VsStatement* s, const char* name) {
  // The result goes into a separate pointer because a failed realloc leaves the old array
  // allocated, and s->tags must still own it for vs_free_statement.
  VsTagName* more = static_cast<VsTagName*>(realloc(s->tags, sizeof(VsTagName) * static_cast<size_t>(s->ntags + 1)));
  if (!more) return false;
  s->tags = more;
  return str_copy_whole(s->tags[s->ntags++], sizeof(VsTagName), name) == STR_OK;
}

// "( tag [, tag]... )"
bool tag_list(Words* w, VsStatement* s) {
  const SqlToken* t = w->next();
  if (!t || t->token != SQL_TOK_OPEN) return false;
  for (;;) {
    // Names are read as written to keep their case. An empty list or a trailing comma fails here,
    // since ")" is no valid tag name.
    t = w->next_as_written();
    if (!t || !vs_tag_name_ok(t->text) || !add_tag(s, t->text)) return false;
    t = w->next();
    if (t && t->token == SQL_TOK_CLOSE) return true;
    if (!t || t->token != SQL_TOK_COMMA) return false;
  }
}

// "count unit" after EVERY: the mode (the unit) and count.
bool interval(Words* w, VsStatement* s) {
  const SqlToken* t = w->next();
  if (!t || t->token != SQL_TOK_NUMBER || sql_check_number(t->text, SQL_NUM_INTEGER) != 0) return false;
  const unsigned long n = strtoul(t->text, nullptr, 10);
  // The count runs from 1 to 2147483647, which has ten digits; longer text is refused even when it
  // is only leading zeros.
  if (n == 0 || n > 0x7FFFFFFFul || strlen(t->text) > 10) return false;
  s->count = static_cast<uint32_t>(n);
  t = w->next();
  const int unit = t ? unit_of(t->text) : -1;
  if (unit < 0) return false;
  s->mode = static_cast<int16_t>(unit);
  return true;
}

// A LOG's table: a word that begins with a letter; a REMOVE's any word or "*".
bool table(Words* w, VsStatement* s) {
  const SqlToken* t = w->next_as_written();
  if (!t) return false;
  if (s->kind == VS_STMT_LOG && !isalpha(static_cast<unsigned char>(t->text[0]))) return false;
  if (t->text[0] == '\'' || t->text[0] == '(' || t->text[0] == ')' || t->text[0] == ',') return false;
  return str_copy_whole(s->table, sizeof s->table, t->text) == STR_OK;
}

// The statement may end right after the tag list, leaving the table empty and the mode at
// exception. Once any word follows, "TO table" is required, with EVERY or ON allowed before it.
bool parse_log(Words* w, VsStatement* s) {
  s->mode = VS_MODE_EXCEPTION;
  const SqlToken* t = w->next();
  if (!t) return true;
  if (is(t, "EVERY")) {
    if (!interval(w, s)) return false;
    t = w->next();
  } else if (is(t, "ON")) {
    const SqlToken* trig = w->next_as_written();
    if (!trig || !vs_tag_name_ok(trig->text) || str_copy_whole(s->trigger, sizeof s->trigger, trig->text) != STR_OK)
      return false;
    s->mode = VS_MODE_ON;
    t = w->next();
  }
  return is(t, "TO") && table(w, s);
}

// The mode may stand before FROM or after the table: "REMOVE (A) ALL FROM T" and "REMOVE (A) FROM
// T ALL" give the same result. EVERY is accepted only before FROM.
bool parse_remove(Words* w, VsStatement* s) {
  s->mode = VS_MODE_EXCEPTION;
  const SqlToken* t = w->next();
  if (!t) return true;
  bool moded = false;
  if (is(t, "EVERY")) {
    if (!interval(w, s)) return false;
    moded = true;
    t = w->next();
  } else if (mode_word(t) >= 0) {
    s->mode = static_cast<int16_t>(mode_word(t));
    moded = true;
    t = w->next();
  }
  if (!is(t, "FROM") || !table(w, s)) return false;
  // Only peeked at, so a word that is no mode stays unread and makes the end check in
  // vs_parse_statement fail.
  t = w->peek();
  if (t && mode_word(t) >= 0) {
    // A second mode is refused, even when it repeats the first.
    if (moded) return false;
    s->mode = static_cast<int16_t>(mode_word(t));
    w->next();
  }
  return true;
}

}  // namespace

// Accepts a leading letter and numeric indexes in brackets, each followed by the end, a dot or
// another bracket. "A[1][2].B" passes; "A[]" and "A[1]B" fail.
bool vs_tag_name_ok(const char* name) {
  const size_t n = strlen(name);
  if (n == 0 || n > VS_TAGNAME_MAX || !isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == ']') return false;  // a closing bracket without its opening one
    if (name[i] != '[') continue;
    size_t j = i + 1;
    while (j < n && isdigit(static_cast<unsigned char>(name[j]))) ++j;
    if (j == i + 1 || j >= n || name[j] != ']') return false;
    if (j + 1 < n && name[j + 1] != '.' && name[j + 1] != '[') return false;
    // Resumes after the closing bracket, which would otherwise hit the test for a stray one. In
    // "PUMP[12].ON" i goes from 4 to 7, and the loop moves on to the dot.
    i = j;
  }
  return true;
}

int vs_parse_statement(const char* text, VsStatement* out) {
  // Clears without freeing, so a statement parsed earlier must go through vs_free_statement before
  // it is reused. The zeroed fields also let every later failure release it.
  memset(out, 0, sizeof *out);
  if (!text) return -1;
  // The lexer writes into the text and knows only blanks as separators.
  char* copy = strdup(text);
  if (!copy) return -1;
  for (char* p = copy; *p; ++p)
    if (iscntrl(static_cast<unsigned char>(*p))) *p = ' ';
  Words w{copy};
  sql_code = 0;
  const SqlToken* t = sql_first_token(&w.scan);
  bool ok = false;
  if (is(t, "LOG") || is(t, "REMOVE")) {
    out->kind = is(t, "LOG") ? VS_STMT_LOG : VS_STMT_REMOVE;
    // The peek must find nothing left, so extra words after a complete statement make it fail.
    ok = tag_list(&w, out) && (out->kind == VS_STMT_LOG ? parse_log(&w, out) : parse_remove(&w, out)) &&
         w.peek() == nullptr;
  }
  // The tag names, trigger and table were copied into the statement, so nothing in it depends on
  // this text.
  free(copy);
  if (ok) return 0;
  vs_free_statement(out);
  return -1;
}

void vs_free_statement(VsStatement* s) {
  free(s->tags);
  // Zeroing drops the freed pointer, so a second call does no harm.
  memset(s, 0, sizeof *s);
}

bool vs_dyn_line(char* line, bool* continued) {
  *continued = false;
  // The first backslash ends the line, and whatever follows it is dropped. A line with only a
  // backslash returns false but still sets continued, so callers need both results.
  if (char* bs = strchr(line, '\\')) {
    *bs = 0;
    *continued = true;
  }
  bool filled = false;
  for (char* p = line; *p; ++p) {
    if (iscntrl(static_cast<unsigned char>(*p))) *p = ' ';
    if (*p != ' ') filled = true;
  }
  return filled;
}
