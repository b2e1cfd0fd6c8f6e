// SQL parser: statement entries, statement bodies and the lists they build.
//
// Grammar accepted (keywords in any case):
//   SELECT (* | col {, col}) FROM table [WHERE cond]
//          [ORDER BY col {ASC|DESC} {, col {ASC|DESC}}]
//   INSERT INTO table [(col {, col})] VALUES (value {, value})
//   UPDATE table SET col = value {, col = value} [WHERE cond]
//   DELETE FROM table [WHERE cond]
//   CREATE TABLE table (col type {, col type})
//   CREATE [UNIQUE] INDEX index ON table (col {, col})
//   DROP TABLE table | DROP INDEX index
//   LOG INTO ... (as INSERT), PURGE FROM ... (as DELETE), PACK TABLE table
//
// Descriptor columns are collected in one process-wide scratch area (50
// columns, growing by 25) and copied into an area of exactly the used size at
// the end of a production. On every failure the body frees what it built, the
// SQL code stays as set and one error text is formatted by the entry.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sql/sql_parse.h"

namespace {

constexpr int16_t kScratchStart = 50;
constexpr int16_t kScratchStep = 25;

// Kept from one statement to the next, so its columns hold leftovers of earlier parses until
// scratch_col clears the one it hands out.
SvDescArea* g_scratch = nullptr;

// Sets no SQL code itself; the entries call it first and turn a failure into SQLERR_MEMORY. After
// a failed growth has dropped the area, the next statement gets a fresh one here.
bool ensure_scratch() {
  if (!g_scratch) g_scratch = sv_alloc_da(kScratchStart);
  return g_scratch != nullptr;
}

// Column i of the scratch area, cleared; grows the area when needed. None
// with -1100 when it cannot grow (the area is then freed).
SvDaColumn* scratch_col(int i) {
  // The returned pointer is good until a later call grows the area, because growing moves all
  // columns. Callers finish with one column before they ask for the next.
  if (!ensure_scratch()) return nullptr;
  // Asking for column 50 of a 50-column area makes one of 75. The size must fit an int16_t, so the
  // last size reached is 32750; the next step, 32775, is above 32767 and counts as out of memory.
  while (i >= g_scratch->column_count) {
    const int want = g_scratch->column_count + kScratchStep;
    SvDescArea* bigger = want <= INT16_MAX ? sv_alloc_da(static_cast<int16_t>(want)) : nullptr;
    if (!bigger) {
      sql_code = SQLERR_MEMORY;
      sv_free_da(g_scratch);
      g_scratch = nullptr;
      return nullptr;
    }
    memcpy(bigger->columns, g_scratch->columns,
           sizeof(SvDaColumn) * static_cast<size_t>(g_scratch->column_count));
    sv_free_da(g_scratch);
    g_scratch = bigger;
  }
  SvDaColumn* c = &g_scratch->columns[i];
  // The slot may still hold a column of an earlier statement, or the name of a literal's column
  // that was not kept, so every field starts at zero.
  memset(c, 0, sizeof *c);
  return c;
}

// An area holding scratch columns 0..n-1; none for n = 0. *ok is false
// when the area cannot be made (-1100).
SvDescArea* scratch_copy(int n, int extra, bool* ok) {
  *ok = true;
  // None is a valid result here: *ok stays true, which is how callers tell "no columns" from a
  // failed allocation.
  if (n + extra == 0) return nullptr;
  SvDescArea* a = sv_alloc_da(static_cast<int16_t>(n + extra));
  if (!a) {
    *ok = false;
    return nullptr;
  }
  // The `extra` columns behind the first n are not filled here; sql_name_where_params names them
  // afterwards.
  if (n > 0)
    memcpy(a->columns, g_scratch->columns, sizeof(SvDaColumn) * static_cast<size_t>(n));
  return a;
}

// "LOGS.TEMP" is stored as "TEMP" and "A.B.C" as "B.C", since the cut is at the first point. A
// name without a point is stored from its start.
void set_name(SvDaColumn* c, const char* written) {
  const char* dot = strchr(written, '.');
  const char* n = dot ? dot + 1 : written;
  size_t i = 0;
  for (; i < SV_NAME_MAX && n[i]; i++) c->name[i] = n[i];
  c->name[i] = '\0';
}

// The record must start zeroed: lists and areas not yet built are then none, and
// sql_free_statement can take the record at any stage of a parse. The statement code is filled in
// by finish.
SqlStatement* new_statement(const char* table) {
  SqlStatement* st = static_cast<SqlStatement*>(sv_zalloc(sizeof(SqlStatement)));
  if (!st) return nullptr;
  size_t i = 0;
  for (; i < SQL_TABLE_MAX && table[i]; i++) st->table[i] = table[i];
  st->table[i] = '\0';
  return st;
}

// Maps the codes of sql_expect_name for one statement's name.
int take_name(char** scan, SqlToken** out, bool shared, int32_t if_none,
              int32_t if_reserved) {
  // One lexer check serves several grammar places, so its two codes are replaced by those of the
  // calling production. Any other code passes through unchanged.
  if (sql_expect_name(scan, out, shared) == 0) return 0;
  if (sql_code == SQLERR_EXPCOLNAME)
    sql_code = if_none;
  else if (sql_code == SQLERR_RESERVED)
    sql_code = if_reserved;
  return -1;
}

SqlStatement* take_table(char** scan, int32_t if_none, int32_t if_reserved) {
  SqlToken* t = nullptr;
  if (take_name(scan, &t, true, if_none, if_reserved) != 0) return nullptr;
  // The token is the shared buffer, so the name is copied into the record before the next word is
  // scanned.
  return new_statement(t->text);
}

int fail(int32_t code) {
  sql_code = code;
  return -1;
}

// Puts "literal$column" at the front of the value list.
int add_literal(SqlStatement* st, const SqlToken* value, const char* column,
                uint16_t aux) {
  // Holds a 256-character literal, the '$', an 11-character column name and the NUL: 256 + 1 + 11
  // + 1 = 269 bytes.
  char text[SQL_WORD_MAX + 1 + SV_NAME_MAX + 1];
  const size_t vl = strlen(value->text);
  const size_t cl = strlen(column);
  memcpy(text, value->text, vl);
  text[vl] = '$';
  // Copying cl + 1 bytes brings the NUL along. The literal 5 for column TEMP becomes "5$TEMP";
  // with an empty column name it is "5$", and aux then carries the position.
  memcpy(text + vl + 1, column, cl + 1);
  // `value` is the shared buffer, which the next scanned word overwrites, so the list gets a
  // record of its own with the code and group carried over.
  SqlToken* t = sql_token_alloc(text);
  if (!t) return -1;
  t->token = value->token;
  t->group = value->group;
  t->aux = aux;
  // On failure the old list is untouched and the new token belongs to no list, so it is freed
  // here.
  SqlListNode* head = sql_list_add(st->values, t, 1);
  if (!head) {
    sql_token_free(t);
    return -1;
  }
  st->values = head;
  return 0;
}

// Takes over the token in either case: it ends up in the list or is freed. Callers must not free
// it after a failure.
int append_token(SqlListNode** list, SqlToken* t) {
  SqlListNode* head = sql_list_add(*list, t, 0);
  if (!head) {
    sql_token_free(t);
    return -1;
  }
  *list = head;
  return 0;
}

// A where clause after WHERE; *count gets its number of '?' values.
int where_clause(char** scan, SqlStatement* st, int32_t code, int* count) {
  // The statement code decides how the clause may end: for SELECT it stops before a word such as
  // ORDER, for the others such a word is an error. *count is left alone on failure.
  const int n = sql_parse_where(scan, &st->where, code);
  if (n < 0) return -1;
  *count = n;
  return 0;
}

// The parameter area: scratch columns 0..n-1, then the where parameters.
int set_parameters(SqlStatement* st, int n, int where_count) {
  // With two scratch columns and one '?' in the where clause the area gets three columns: 0 and 1
  // copied from the scratch area, 2 named after its compared column. With no columns at all the
  // area is none.
  bool ok = true;
  st->parameters = scratch_copy(n, where_count, &ok);
  if (!ok) return -1;
  sql_name_where_params(st->parameters, st->where, n);
  return 0;
}

// ---- INSERT and LOG INTO --------------------------------------------------

int insert_body(char** scan, SqlStatement* st) {
  // Two scan positions walk the same text in step, one through the column list and one through the
  // values, so each value meets its column in the same turn. Without a column list only the value
  // position moves.
  SqlToken* t = sql_next_token(scan);
  const bool has_cols = t && t->token == SQL_TOK_OPEN;
  char* cscan = *scan;  // column list
  char* vscan = *scan;  // values
  if (has_cols) {
    // Looks ahead to the first ')' so that the values can be reached before the column names are
    // read. The names themselves are checked later, in the loop.
    char* close = strchr(cscan, ')');
    if (!close) return fail(SQLERR_EXPCLSPAREN);
    vscan = close;
    if (sql_expect_close_paren(&vscan, &t) != 0) return -1;
    t = sql_next_token(&vscan);
    if (!t || t->token != SQL_TOK_VALUES) return fail(SQLERR_EXPVALUES);
  } else if (!t || t->token != SQL_TOK_VALUES) {
    return fail(SQLERR_EXPOPNPAREN);
  }
  if (sql_expect_open_paren(&vscan, &t) != 0) return -1;

  int params = 0;
  int position = 0;
  bool seen_param = false;
  for (;;) {
    // The slot is numbered by parameters, not by position, so a literal's column is overwritten in
    // the next turn. For (A,B,C) VALUES (?,5,?) A takes slot 0, B slot 1 just long enough to form
    // "5$B", then C takes slot 1; the parameters are A and C.
    SvDaColumn* col = scratch_col(params);
    if (!col) return -1;
    if (has_cols) {
      if (sql_expect_name(&cscan, &t, true) != 0) return -1;
      // Must come before the value is read, because sql_expect_value reuses the token buffer that
      // holds the name.
      set_name(col, t->text);
    }
    if (sql_expect_value(&vscan, &t, true) != 0) return -1;
    if (t->group == SQL_GRP_PARAM) {
      params++;
      seen_param = true;
    } else {
      // Without column names the literals must come before the first '?': (5,7,?) is accepted and
      // gives the literals aux 0 and 1, while (?,5) is a syntax error.
      if (!has_cols && seen_param) return fail(SQLERR_SYNTAX);
      const uint16_t aux = has_cols ? SQL_AUX_NONE : static_cast<uint16_t>(position);
      if (add_literal(st, t, col->name, aux) != 0) return -1;
    }
    position++;
    if (has_cols) {
      t = sql_next_token(&cscan);
      // The column list has ended, so the value list must end at the same place; a further value
      // is refused.
      if (t && t->token == SQL_TOK_CLOSE) {
        t = sql_next_token(&vscan);
        if (!t || t->token != SQL_TOK_CLOSE) return fail(SQLERR_EXPCLSPAREN);
        break;
      }
      if (!t || t->token != SQL_TOK_COMMA) return fail(SQLERR_EXPCLSPAREN);
    }
    t = sql_next_token(&vscan);
    if (t && t->token == SQL_TOK_COMMA) continue;
    if (t && t->token == SQL_TOK_CLOSE) break;  // fewer values than columns
    return fail(SQLERR_EXPCOMMA);
  }
  // The closing parenthesis must be the last word. A ';' behind it is no word, since the lexer
  // turns it into the end of the text.
  if (sql_next_token(&vscan)) return fail(SQLERR_GARBAGE);
  *scan = vscan;
  return set_parameters(st, params, 0);
}

// The caller has already taken INTO. LOG INTO comes through here as well and differs just in the
// code that finish stores.
SqlStatement* parse_insert(char** scan) {
  SqlStatement* st = take_table(scan, SQLERR_EXPTBLNAME, SQLERR_RESERVED);
  if (st && insert_body(scan, st) != 0) {
    sql_free_statement(st);
    st = nullptr;
  }
  return st;
}

// ---- UPDATE ---------------------------------------------------------------

int update_body(char** scan, SqlStatement* st) {
  SqlToken* t = nullptr;
  if (sql_expect_set(scan, &t) != 0) return -1;
  int set = 0;
  int where_count = 0;
  for (;;) {
    // As in INSERT, a literal's slot is used again. SET A = ?, B = 5, C = ? WHERE D = ? leaves A
    // and C in slots 0 and 1, adds "5$B" to the values, and ends with set_count 2 and the
    // parameters A, C, D.
    SvDaColumn* col = scratch_col(set);
    if (!col) return -1;
    if (sql_expect_name(scan, &t, true) != 0) return -1;
    set_name(col, t->text);
    if (sql_expect_equal(scan, &t) != 0) return -1;
    if (sql_expect_value(scan, &t, true) != 0) return -1;
    if (t->group == SQL_GRP_PARAM)
      set++;
    else if (add_literal(st, t, col->name, SQL_AUX_NONE) != 0)
      return -1;
    t = sql_next_token(scan);
    if (t && t->token == SQL_TOK_COMMA) continue;
    // The end of the text after a value is a complete UPDATE without a where clause.
    if (!t) break;
    if (t->token != SQL_TOK_WHERE) return fail(SQLERR_EXPWHERE);
    if (where_clause(scan, st, SQL_STMT_UPDATE, &where_count) != 0) return -1;
    break;
  }
  // Marks where the SET parameters stop and the where parameters begin in the one parameter area.
  st->set_count = set;
  return set_parameters(st, set, where_count);
}

SqlStatement* parse_update(char** scan) {
  SqlStatement* st = take_table(scan, SQLERR_EXPTBLNAME, SQLERR_RESERVED);
  if (st && update_body(scan, st) != 0) {
    sql_free_statement(st);
    st = nullptr;
  }
  return st;
}

// ---- DELETE and PURGE -----------------------------------------------------

SqlStatement* parse_delete(char** scan) {
  // A missing name and a reserved word give other codes here than in INSERT and UPDATE.
  SqlStatement* st = take_table(scan, SQLERR_EXPCOLNAME, SQLERR_EXPTBLNAME);
  if (!st) return nullptr;
  int where_count = 0;
  int rc = 0;
  SqlToken* t = sql_next_token(scan);
  if (t && t->token == SQL_TOK_WHERE)
    rc = where_clause(scan, st, SQL_STMT_DELETE, &where_count);
  else if (t)
    rc = fail(SQLERR_EXPWHERE);
  // Skipped after an error, so that the single exit below frees the record for each kind of
  // failure.
  if (rc == 0) rc = set_parameters(st, 0, where_count);
  if (rc != 0) {
    sql_free_statement(st);
    return nullptr;
  }
  return st;
}

// ---- SELECT ---------------------------------------------------------------

int order_list(char** scan, SqlStatement* st) {
  for (;;) {
    SqlToken* t = nullptr;
    // The name stays in the statement's list, so it is requested as a record of its own rather
    // than in the shared buffer.
    if (sql_expect_name(scan, &t, false) != 0) return -1;
    if (append_token(&st->order, t) != 0) return -1;
    // Direction words follow their name as separate items: A DESC, B gives the list A, DESC, B. A
    // comma leads to the next name, and the end of the text is the normal way out.
    for (;;) {
      t = sql_next_token(scan);
      if (!t) return 0;
      if (t->token == SQL_TOK_ASC || t->token == SQL_TOK_DESC) {
        // `t` is the shared buffer and would change with the next word, so the list receives a
        // copy.
        SqlToken* d = sql_token_dup(t);
        if (!d || append_token(&st->order, d) != 0) return -1;
        continue;
      }
      if (t->token == SQL_TOK_COMMA) break;
      return fail(SQLERR_EXPCOMMA);
    }
  }
}

int select_tail(char** scan, SqlStatement* st, int outputs) {
  int where_count = 0;
  SqlToken* t = sql_next_token(scan);
  if (t && t->token == SQL_TOK_WHERE) {
    if (where_clause(scan, st, SQL_STMT_SELECT, &where_count) != 0) return -1;
    // The where parser stopped before a word it could not use; for SELECT that word has to be
    // ORDER.
    t = sql_next_token(scan);
    if (t && t->token != SQL_TOK_ORDER) return fail(SQLERR_EXPORDER);
  } else if (t && t->token != SQL_TOK_ORDER) {
    return fail(SQLERR_EXPWHERE);
  }
  if (t) {  // ORDER
    if (sql_expect_by(scan, &t) != 0) return -1;
    if (order_list(scan, st) != 0) return -1;
  }
  bool ok = true;
  st->outputs = scratch_copy(outputs, 0, &ok);
  if (!ok) return -1;
  // Passes 0 because the scratch columns are the select list here; they go to `outputs` and must
  // not show up as parameters.
  return set_parameters(st, 0, where_count);
}

SqlStatement* parse_select(char** scan) {
  int outputs = 0;
  // Peeks so that a first column name is still in the text for sql_expect_name. For '*' the word
  // is taken separately and `outputs` stays 0, which leaves the output area none.
  SqlToken* t = sql_peek_token(scan);
  if (t && t->token == SQL_TOK_STAR) {
    sql_next_token(scan);
    if (sql_expect_from(scan, &t) != 0) return nullptr;
  } else {
    for (;;) {
      // No statement record exists yet, so failures in the column list have nothing to free and
      // the caller reports the code.
      if (sql_expect_name(scan, &t, true) != 0) return nullptr;
      SvDaColumn* col = scratch_col(outputs);
      if (!col) return nullptr;
      set_name(col, t->text);
      outputs++;
      t = sql_next_token(scan);
      if (!t) {
        fail(SQLERR_EXPCOMMA);
        return nullptr;
      }
      if (t->token == SQL_TOK_COMMA) continue;
      if (t->token == SQL_TOK_FROM) break;
      fail(SQLERR_EXPFROM);
      return nullptr;
    }
  }
  SqlStatement* st = take_table(scan, SQLERR_EXPCOLNAME, SQLERR_EXPTBLNAME);
  if (st && select_tail(scan, st, outputs) != 0) {
    sql_free_statement(st);
    st = nullptr;
  }
  return st;
}

// ---- CREATE TABLE ---------------------------------------------------------

// A size of digits only (checked by the lexer), saturated to the i16 range.
int16_t size_value(const char* digits) {
  // "12" gives 1 * 10 + 2 = 12. "40000" passes 32767 at its last digit and returns 32767; stopping
  // at once also keeps `v` from overflowing on long digit strings.
  long v = 0;
  for (const char* p = digits; *p; p++) {
    v = v * 10 + (*p - '0');
    if (v > INT16_MAX) return INT16_MAX;
  }
  return static_cast<int16_t>(v);
}

int create_table_body(char** scan, SqlStatement* st) {
  SqlToken* t = nullptr;
  if (sql_expect_open_paren(scan, &t) != 0) return -1;
  int n = 0;
  for (;;) {
    SvDaColumn* col = scratch_col(n);
    if (!col) return -1;
    if (sql_expect_name(scan, &t, true) != 0) return -1;
    set_name(col, t->text);
    if (sql_expect_data_type(scan, &t) != 0) return -1;
    // Saved because `t` is overwritten by the size words, while the type is still needed to choose
    // their form. It is also what the column keeps as its class, for example 383 for CHAR.
    const int16_t type = t->token;
    col->cls = type;
    n++;
    if (type == SQL_TOK_CHAR || type == SQL_TOK_DEC) {
      // Tests the character itself without scanning a word, so an opening parenthesis stays in the
      // text for sql_expect_open_paren.
      if (**scan == ',') {  // no size: the glued comma separates the columns
        sql_next_token(scan);
        continue;
      }
      if (sql_expect_open_paren(scan, &t) != 0) return -1;
      if (sql_expect_number(scan, &t) != 0) return -1;
      col->declared_length = size_value(t->text);
      // DEC(8,2) stores length 8 and scale 2; DEC(8) closes right after the length and keeps the
      // scale 0 of the cleared column. CHAR takes one number.
      if (type == SQL_TOK_DEC) {
        t = sql_next_token(scan);
        if (t && t->token == SQL_TOK_COMMA) {
          if (sql_expect_number(scan, &t) != 0) return -1;
          col->scale = size_value(t->text);
          if (sql_expect_close_paren(scan, &t) != 0) return -1;
        } else if (!t || t->token != SQL_TOK_CLOSE) {
          return fail(SQLERR_EXPCOMMA);
        }
      } else if (sql_expect_close_paren(scan, &t) != 0) {
        return -1;
      }
    }
    t = sql_next_token(scan);
    if (t && t->token == SQL_TOK_COMMA) continue;
    if (t && t->token == SQL_TOK_CLOSE) break;
    return fail(SQLERR_EXPCLSPAREN);
  }
  if (sql_next_token(scan)) return fail(SQLERR_GARBAGE);
  return set_parameters(st, n, 0);
}

SqlStatement* parse_create_table(char** scan) {
  SqlStatement* st = take_table(scan, SQLERR_EXPCOLNAME, SQLERR_EXPTBLNAME);
  if (st && create_table_body(scan, st) != 0) {
    sql_free_statement(st);
    st = nullptr;
  }
  return st;
}

// ---- CREATE INDEX, DROP ---------------------------------------------------

// The index name as a record of its own, in a new record's value list.
SqlStatement* index_record(char** scan) {
  SqlToken* name = nullptr;
  if (take_name(scan, &name, false, SQLERR_EXPCOLNAME, SQLERR_EXPIDXNAME) != 0)
    return nullptr;
  if (!name) return nullptr;  // the copy could not be made
  // The table name starts empty: CREATE INDEX fills it in after ON, DROP INDEX leaves it so.
  SqlStatement* st = new_statement("");
  if (!st) {
    sql_token_free(name);
    return nullptr;
  }
  // append_token has already freed the name when it fails, so only the record is left to free.
  if (append_token(&st->values, name) != 0) {
    sql_free_statement(st);
    return nullptr;
  }
  return st;
}

int create_index_body(char** scan, SqlStatement* st) {
  SqlToken* t = nullptr;
  if (sql_expect_on(scan, &t) != 0) return -1;
  if (take_name(scan, &t, true, SQLERR_EXPCOLNAME, SQLERR_EXPTBLNAME) != 0) return -1;
  // A temporary record is made just to cut the name to the table length in one place. It owns
  // nothing else, so plain free is enough.
  SqlStatement* named = new_statement(t->text);
  if (!named) return -1;
  memcpy(st->table, named->table, sizeof st->table);
  free(named);
  if (sql_expect_open_paren(scan, &t) != 0) return -1;
  int n = 0;
  for (;;) {
    SvDaColumn* col = scratch_col(n);
    if (!col) return -1;
    if (sql_expect_name(scan, &t, true) != 0) return -1;
    set_name(col, t->text);
    n++;
    t = sql_next_token(scan);
    if (t && t->token == SQL_TOK_COMMA) continue;
    if (t && t->token == SQL_TOK_CLOSE) break;
    return fail(SQLERR_EXPCLSPAREN);
  }
  if (sql_next_token(scan)) return fail(SQLERR_GARBAGE);
  return set_parameters(st, n, 0);
}

SqlStatement* parse_create_index(char** scan) {
  SqlStatement* st = index_record(scan);
  if (st && create_index_body(scan, st) != 0) {
    sql_free_statement(st);
    st = nullptr;
  }
  return st;
}

// Lets none through unchanged, so the code of an earlier failure is kept and reported by finish.
SqlStatement* no_more_words(char** scan, SqlStatement* st) {
  if (st && sql_next_token(scan)) {
    sql_code = SQLERR_GARBAGE;
    sql_free_statement(st);
    return nullptr;
  }
  return st;
}

// ---- Entries --------------------------------------------------------------

// One error text for a failed parse.
void report_failure() {
  // A failure that set no code, such as a name that could not be copied, leaves the error text as
  // it was.
  if (sql_code == 0) return;
  // Codes from -1600 to -1500, both included, get the last scanned word for their text; for any
  // other code none is passed.
  const bool with_word = sql_code <= -1500 && sql_code >= -1600;
  sql_error_text(sql_code, with_word ? sql_last_word() : nullptr);
}

// The production runs as the argument, before this body, so sql_code is already set when a missing
// record is reported.
SqlStatement* finish(SqlStatement* st, int32_t code) {
  if (st)
    st->code = code;
  else
    report_failure();
  return st;
}

// For failures found before a production has started: sets the code, formats the text and gives
// the entry its empty result.
SqlStatement* refuse(int32_t code) {
  sql_code = code;
  report_failure();
  return nullptr;
}

}  // namespace

SqlStatement* sql_parse_statement(char* text) {
  char* scan = text;
  if (!ensure_scratch()) return refuse(SQLERR_MEMORY);
  SqlToken* t = sql_first_token(&scan);
  // An empty statement is no error: no code is set and no text is formatted.
  if (!t) return nullptr;
  switch (t->token) {
    case SQL_TOK_CREATE:
      t = sql_next_token(&scan);
      if (t && t->token == SQL_TOK_INDEX)
        return finish(parse_create_index(&scan), SQL_STMT_CREATE_INDEX);
      if (t && t->token == SQL_TOK_UNIQUE) {
        t = sql_next_token(&scan);
        if (!t || t->token != SQL_TOK_INDEX) return refuse(SQLERR_EXPINDEX);
        return finish(parse_create_index(&scan), SQL_STMT_CREATE_UNIQUE_INDEX);
      }
      if (t && t->token == SQL_TOK_TABLE)
        return finish(parse_create_table(&scan), SQL_STMT_CREATE_TABLE);
      return refuse(SQLERR_SYNTAX);
    case SQL_TOK_DROP:
      t = sql_next_token(&scan);
      if (t && t->token == SQL_TOK_INDEX)
        return finish(no_more_words(&scan, index_record(&scan)), SQL_STMT_DROP_INDEX);
      if (t && t->token == SQL_TOK_TABLE)
        return finish(no_more_words(&scan, take_table(&scan, SQLERR_EXPCOLNAME,
                                                      SQLERR_EXPTBLNAME)),
                      SQL_STMT_DROP_TABLE);
      return refuse(SQLERR_SYNTAX);
    case SQL_TOK_SELECT:
      return finish(parse_select(&scan), SQL_STMT_SELECT);
    case SQL_TOK_UPDATE:
      return finish(parse_update(&scan), SQL_STMT_UPDATE);
    case SQL_TOK_INSERT:
      t = sql_next_token(&scan);
      if (!t || t->token != SQL_TOK_INTO) return refuse(SQLERR_EXPINTO);
      return finish(parse_insert(&scan), SQL_STMT_INSERT);
    case SQL_TOK_DELETE:
      // sql_expect_from has set the code; handing it back through refuse adds the error text.
      if (sql_expect_from(&scan, &t) != 0) return refuse(sql_code);
      return finish(parse_delete(&scan), SQL_STMT_DELETE);
    default:
      // `t` is still the first word here, since this branch scans nothing more.
      return refuse(t->group == SQL_GRP_UNSUPP ? SQLERR_UNSUPP : SQLERR_SYNTAX);
  }
}

SqlStatement* sql_parse_extension(char* text) {
  char* scan = text;
  if (!ensure_scratch()) return refuse(SQLERR_MEMORY);
  SqlToken* t = sql_first_token(&scan);
  if (!t) return nullptr;
  // LOG, PURGE and PACK are compared by text because they arrive as plain words without token
  // codes of their own. sql_first_token upper-cases them, so any case matches.
  if (strcmp(t->text, "LOG") == 0) {
    t = sql_next_token(&scan);
    if (!t || t->token != SQL_TOK_INTO) return refuse(SQLERR_EXPINTO);
    return finish(parse_insert(&scan), SQL_STMT_LOG);
  }
  if (strcmp(t->text, "PURGE") == 0) {
    if (sql_expect_from(&scan, &t) != 0) return refuse(sql_code);
    return finish(parse_delete(&scan), SQL_STMT_PURGE);
  }
  if (strcmp(t->text, "PACK") == 0) {
    t = sql_next_token(&scan);
    if (!t || t->token != SQL_TOK_TABLE) return refuse(SQLERR_EXPTABLE);
    if (sql_expect_name(&scan, &t, true) != 0) return refuse(sql_code);
    return finish(new_statement(t->text), SQL_STMT_PACK);  // later words ignored
  }
  return refuse(SQLERR_SYNTAX);
}

SqlStatement* sql_parse_text(const char* text) {
  if (!text) return nullptr;
  // The lexer writes into the text it scans, so it works on a copy. The finished record holds its
  // own copies of all words, which is why this one can be freed right after the parse.
  char* copy = strdup(text);
  if (!copy) return refuse(SQLERR_MEMORY);
  char* scan = copy;
  // Peeking leaves the word in place, and the chosen entry scans again from the start of the copy.
  SqlToken* first = sql_peek_token(&scan);
  SqlStatement* st = nullptr;
  if (first)
    st = first->token == SQL_TOK_WORD ? sql_parse_extension(copy)
                                      : sql_parse_statement(copy);
  free(copy);
  return st;
}

// Also takes half-built records from failed parses, whose unbuilt members are still none from
// new_statement.
void sql_free_statement(SqlStatement* st) {
  if (!st) return;
  sv_free_da(st->outputs);
  sv_free_da(st->parameters);
  sql_list_free(st->values);
  sql_list_free(st->where);
  sql_list_free(st->order);
  free(st);
}

// ---- Lists ----------------------------------------------------------------

SqlListNode* sql_list_add(SqlListNode* list, void* item, int mode) {
  // Returns the new head, which the caller must store. On failure it returns none, the old list
  // stays valid and the item still belongs to the caller.
  SqlListNode* n = static_cast<SqlListNode*>(sv_zalloc(sizeof(SqlListNode)));
  if (!n) return nullptr;
  n->item = item;
  if (mode == 1 || !list) {
    n->next = list;
    return n;
  }
  // Appending walks the whole list to its last node, so the cost grows with the length; adding at
  // the front does not.
  SqlListNode* last = list;
  while (last->next) last = last->next;
  last->next = n;
  return list;
}

SqlListNode* sql_list_pop(SqlListNode* list, void** item) {
  if (!list) {
    *item = nullptr;
    return nullptr;
  }
  // Only the node is freed; the item passes to the caller. The next pointer has to be read before
  // that.
  SqlListNode* rest = list->next;
  *item = list->item;
  free(list);
  return rest;
}

SqlListNode* sql_list_free_node(SqlListNode* list) {
  void* item = nullptr;
  SqlListNode* rest = sql_list_pop(list, &item);
  if (!item) return rest;
  // The first i16 of the item decides its type, so a plain token with a code from 170 to 177 must
  // not be put in a list: it would be freed as a condition. A condition owns its column and value
  // tokens.
  if (sql_is_relop(item)) {
    SqlCondition* c = static_cast<SqlCondition*>(item);
    sql_token_free(c->column);
    sql_token_free(c->value);
    free(c);
  } else {
    sql_token_free(static_cast<SqlToken*>(item));
  }
  return rest;
}

void sql_list_free(SqlListNode* list) {
  while (list) list = sql_list_free_node(list);
}

int sql_list_length(const SqlListNode* list) {
  int n = 0;
  for (; list; list = list->next) n++;
  return n;
}
