// The historian's store over the SQL engine (see hsrstore.h).
#include "logger/histsrv/hsrstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"

namespace {

constexpr size_t kNameMax = 31;       // database, schema and table names
constexpr int16_t kFetchRows = 256;   // output rows the engine fills at a time
constexpr size_t kSchemaMax = 65536;  // bytes of a schema file
constexpr size_t kPathMax = 4096;

struct Connection {
  uint32_t handle;
  SvConnection* sv;
  int64_t uncommitted;  // rows executed since the last commit
  Connection* next;
};

struct Statement {
  uint32_t handle;
  Connection* conn;
  uint32_t reference;
  SvCursor* cursor;  // none for a statement that does nothing
  bool stores;       // INSERT or LOG INTO: every parameter is a value to store
  int16_t par_count;
  HsrItem par_items[HSR_MAX_ITEMS];
  int16_t out_count;
  HsrItem out_items[HSR_MAX_ITEMS];
  Statement* next;
};

}  // namespace

struct HsrStore {
  char root[kPathMax];
  uint16_t flags;
  uint16_t epoch;
  uint16_t serial;
  int64_t committed;
  Connection* conns;
  Statement* stmts;
};

namespace {

// ---- answers ---------------------------------------------------------------------
void say(HsrAnswer* a, int16_t result, uint32_t code, const char* text) {
  a->result = result;
  a->code = code;
  str_copy_cut(a->text, sizeof a->text, text ? text : "");
}

void malformed(HsrAnswer* a, const char* why) {
  char text[200];
  snprintf(text, sizeof text, "malformed request: %s", why);
  say(a, HSR_UNKNOWN, 0, text);
}

// An engine failure: 22 for a missing table, 20 for one that exists, else
// 17; the code is the engine's (the table kit's for a storage failure).
void engine_failed(HsrAnswer* a) {
  const int32_t sql = sql_code;
  const int32_t code = sql == SQLERR_ENGINE ? sv_engine_code() : sql;
  const char* text = sv_set_error(nullptr, sql);
  int16_t result = HSR_DBERROR;
  if (sql == SQLERR_TBLNOTFOUND || sql == SQLERR_NOTABLE) result = HSR_NOTABLE;
  if (sql == SQLERR_TBLEXISTS) result = HSR_TBLEXISTS;
  say(a, result, static_cast<uint32_t>(code), text && *text ? text : "the database engine failed");
}

// ---- handles -----------------------------------------------------------------------
bool handle_used(const HsrStore* s, uint32_t h) {
  for (const Connection* c = s->conns; c; c = c->next)
    if (c->handle == h) return true;
  for (const Statement* t = s->stmts; t; t = t->next)
    if (t->handle == h) return true;
  return false;
}

uint32_t new_handle(HsrStore* s) {
  uint32_t h;
  do {
    ++s->serial;
    h = (static_cast<uint32_t>(s->epoch) << 16) | s->serial;
  } while (s->serial == 0 || handle_used(s, h));
  return h;
}

Connection* find_conn(HsrStore* s, uint32_t h, HsrAnswer* a) {
  for (Connection* c = s->conns; c; c = c->next)
    if (h != 0 && c->handle == h) return c;
  say(a, HSR_CONNECT, 0, "no such connection");
  return nullptr;
}

Statement* find_stmt(HsrStore* s, uint32_t h, HsrAnswer* a) {
  for (Statement* t = s->stmts; t; t = t->next)
    if (h != 0 && t->handle == h) return t;
  say(a, HSR_STMTID, 0, "no such statement");
  return nullptr;
}

void close_stmt(HsrStore* s, Statement* t) {
  for (Statement** p = &s->stmts; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      break;
    }
  }
  if (t->cursor) sv_close_cursor(t->cursor);
  free(t);
}

void close_conn(HsrStore* s, Connection* c) {
  for (Statement* t = s->stmts; t;) {
    Statement* next = t->next;
    if (t->conn == c) close_stmt(s, t);
    t = next;
  }
  for (Connection** p = &s->conns; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  sv_close(c->sv);
  free(c);
}

// ---- texts -------------------------------------------------------------------------
// Syncs the folder that holds `path` (a folder just made), so that the new
// name outlasts a power cut; 0 or -1. A file system that cannot sync a
// folder (EINVAL) has nothing more to make durable.
int sync_parent(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return 0;
  const char keep = slash[slash == path ? 1 : 0];
  slash[slash == path ? 1 : 0] = '\0';
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  slash[slash == path ? 1 : 0] = keep;
  if (fd < 0) return -1;
  const int rc = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  close(fd);
  return rc;
}

// Creates a directory and its missing parents, each made one synced into
// its parent (a database's folder must outlast a power cut as its tables
// do); 0 or -1.
int make_dir(char* path) {
  if (mkdir(path, 0755) == 0) return sync_parent(path);
  return errno == EEXIST ? 0 : -1;
}

int make_dirs(const char* path) {
  char buf[kPathMax];
  if (str_copy_whole(buf, sizeof buf, path) != STR_OK) return -1;
  for (char* p = buf + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (make_dir(buf) != 0) return -1;
    *p = '/';
  }
  return make_dir(buf);
}

// The statement's first word is `word` (case ignored), followed by a blank
// or the end.
bool starts_with_word(const char* sql, const char* word) {
  while (*sql == ' ') ++sql;
  const size_t n = strlen(word);
  return strncasecmp(sql, word, n) == 0 && (sql[n] == '\0' || sql[n] == ' ');
}

bool is_create_table(const char* sql) {
  while (*sql == ' ') ++sql;
  if (!starts_with_word(sql, "CREATE")) return false;
  sql += 6;
  return starts_with_word(sql, "TABLE");
}

bool is_read_only_transaction(const char* sql) {
  const char* want = "SET TRANSACTION READ ONLY";
  while (*sql == ' ') ++sql;
  const size_t n = strlen(want);
  if (strncasecmp(sql, want, n) != 0) return false;
  for (const char* p = sql + n; *p; ++p)
    if (*p != ' ' && *p != ';') return false;
  return true;
}

// ---- areas -------------------------------------------------------------------------
void put_engine_area(HsrWriter* w, const SvDescArea* area) {
  const int n = area ? area->column_count : 0;
  hsr_put_i16(w, static_cast<int16_t>(n));
  for (int i = 0; i < n; ++i) {
    const SvDaColumn& c = area->columns[i];
    hsr_put_i16(w, c.type);
    hsr_put_i16(w, c.length);
    hsr_put_i16(w, c.cls);
    hsr_put_i16(w, c.declared_length);
    hsr_put_text(w, c.name);
  }
}

void free_area(SvDescArea* area) {
  if (!area) return;
  sv_free_da_data(area);
  sv_free_da(area);
}

// Gives the engine's columns the client's value types and lengths and
// buffers for `rows` rows; 0, or -1 with the answer set.
int shape_area(SvDescArea* area, const HsrItem* items, int16_t count, int16_t rows, HsrAnswer* a) {
  const int have = area ? area->column_count : 0;
  if (have != count) {
    char text[128];
    snprintf(text, sizeof text, "the statement has %d items, the request %d", have, count);
    say(a, HSR_DBERROR, static_cast<uint32_t>(SQLERR_DAMISMATCH), text);
    return -1;
  }
  if (!area) return 0;
  for (int i = 0; i < count; ++i) {
    area->columns[i].type = items[i].type;
    area->columns[i].length = items[i].length;
  }
  if (sv_alloc_da_data(area, rows) != 0) {
    say(a, HSR_DBERROR, static_cast<uint32_t>(SQLERR_MEMORY), "out of memory");
    return -1;
  }
  return 0;
}

// Places a decoded request row into row 0 of the parameter area.
void place_row(SvDescArea* area, const HsrValue* values) {
  for (int i = 0; area && i < area->column_count; ++i) {
    SvDaColumn& c = area->columns[i];
    uint8_t* dst = static_cast<uint8_t*>(c.data);
    if (values[i].null) {
      c.indicators[0] = -1;
      memset(dst, 0, static_cast<size_t>(c.length));
      continue;
    }
    c.indicators[0] = 0;
    memcpy(dst, values[i].data, values[i].length);
    if (c.type == HSR_T_TEXT) dst[values[i].length] = 0;
  }
  if (area) area->rows_in_use = 1;
}

// ---- handlers ------------------------------------------------------------------------
void do_open(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  const char* name = q.texts[2];
  if (!hsr_identifier(name, kNameMax)) {
    say(a, HSR_INVOPEN, 0, "the database name is not an identifier of at most 31 characters");
    return;
  }
  char lower[kNameMax + 1];
  size_t n = 0;
  for (; name[n]; ++n) lower[n] = static_cast<char>(tolower(static_cast<unsigned char>(name[n])));
  lower[n] = 0;
  char dir[kPathMax];
  if (snprintf(dir, sizeof dir, "%s/%s", s->root, lower) >= static_cast<int>(sizeof dir) || make_dirs(dir) != 0) {
    say(a, HSR_INVOPEN, static_cast<uint32_t>(errno), "the database directory cannot be created");
    return;
  }
  Connection* c = static_cast<Connection*>(calloc(1, sizeof(Connection)));
  if (!c) {
    say(a, HSR_DBERROR, static_cast<uint32_t>(SQLERR_MEMORY), "out of memory");
    return;
  }
  SvConnectBlock block{"KXHOME", "KXHOME", dir, "HISTSRV", nullptr, nullptr};
  c->sv = sv_open(&block);
  if (!c->sv) {
    free(c);
    engine_failed(a);
    return;
  }
  c->handle = new_handle(s);
  c->next = s->conns;
  s->conns = c;
  hsr_put_u32(&a->body, c->handle);
  hsr_put_u16(&a->body, s->flags);
  a->result = HSR_SUCCY;
}

void do_close(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  if (Connection* c = find_conn(s, q.handle, a)) close_conn(s, c);
}

void do_commit(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = find_conn(s, q.handle, a);
  if (!c) return;
  if (sv_flush_tables(c->sv) != 0) {
    engine_failed(a);
    return;
  }
  s->committed += c->uncommitted;
  c->uncommitted = 0;
}

void do_describe_table(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = find_conn(s, q.handle, a);
  if (!c) return;
  char name[kNameMax + 1];
  if (!hsr_identifier(q.texts[0], kNameMax) || str_copy_whole(name, sizeof name, q.texts[0]) != STR_OK) {
    say(a, HSR_SCHNOMATCH, 0, "the table name is not an identifier of at most 31 characters");
    return;
  }
  SvDescArea* area = sv_describe_table(c->sv, name);
  if (!area) {
    if (sql_code == 0) sql_code = SQLERR_TBLNOTFOUND;
    engine_failed(a);
    return;
  }
  put_engine_area(&a->body, area);
  free_area(area);
  a->result = HSR_SUCCY;
}

// The connection of a describe or prepare whose statement we serve; none
// (answered) for a missing connection or a registered statement, which
// this historian does not offer.
Connection* statement_conn(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = find_conn(s, q.handle, a);
  if (c && starts_with_word(q.texts[0], "REGISTER")) {
    say(a, HSR_NOTSUPPORTED, 0, "registered statements are not supported");
    return nullptr;
  }
  return c;
}

void do_describe_sql(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = statement_conn(s, q, a);
  if (!c) return;
  const char* sql = q.texts[0];
  SvDescArea* p = nullptr;
  SvDescArea* o = nullptr;
  if (!is_read_only_transaction(sql) && sv_describe_sql(c->sv, sql, &p, &o) != 0) {
    engine_failed(a);
    return;
  }
  put_engine_area(&a->body, p);
  put_engine_area(&a->body, o);
  free_area(p);
  free_area(o);
  a->result = HSR_SUCCY;
}

void do_prepare(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = statement_conn(s, q, a);
  if (!c) return;
  const char* sql = q.texts[0];
  Statement* t = static_cast<Statement*>(calloc(1, sizeof(Statement)));
  if (!t) {
    say(a, HSR_DBERROR, static_cast<uint32_t>(SQLERR_MEMORY), "out of memory");
    return;
  }
  t->conn = c;
  t->stores = starts_with_word(sql, "INSERT") || starts_with_word(sql, "LOG");
  t->reference = q.number;
  t->par_count = q.par_count;
  memcpy(t->par_items, q.par_items, sizeof(HsrItem) * static_cast<size_t>(q.par_count));
  t->out_count = q.out_count;
  memcpy(t->out_items, q.out_items, sizeof(HsrItem) * static_cast<size_t>(q.out_count));
  if (!is_read_only_transaction(sql)) {
    SvDescArea* p = nullptr;
    SvDescArea* o = nullptr;
    if (sv_describe_sql(c->sv, sql, &p, &o) != 0) {
      free(t);
      engine_failed(a);
      return;
    }
    // The engine fills no more output rows at a time than one reply
    // carries (at least one).
    const size_t out_size = hsr_row_size(q.out_items, q.out_count);
    int16_t out_rows = kFetchRows;
    if (out_size > 0 && HSR_ROW_BYTES / out_size < static_cast<size_t>(kFetchRows))
      out_rows = static_cast<int16_t>(HSR_ROW_BYTES / out_size > 0 ? HSR_ROW_BYTES / out_size : 1);
    if (shape_area(p, q.par_items, q.par_count, 1, a) != 0 ||
        shape_area(o, q.out_items, q.out_count, out_rows, a) != 0) {
      free_area(p);
      free_area(o);
      free(t);
      return;
    }
    t->cursor = sv_prepare(c->sv, sql, p, o);
    if (!t->cursor) {
      free(t);
      engine_failed(a);
      return;
    }
  }
  t->handle = new_handle(s);
  t->next = s->stmts;
  s->stmts = t;
  hsr_put_u32(&a->body, t->handle);
  hsr_put_i16(&a->body, 0);  // an ordinary statement
  a->result = HSR_SUCCY;
}

constexpr int32_t kFieldOverflow = -440;  // the table kit: a value does not fit its field

// The number a parameter item carries, when it carries one: a number item,
// or a text item that reads as a number as a whole (blanks around it
// aside). `not_number` tells a text that does not.
bool item_number(const HsrItem& item, const HsrValue& value, double* v, bool* not_number) {
  *not_number = false;
  if (value.null) return false;
  if (item.type == HSR_T_DOUBLE && value.length >= 8) {
    memcpy(v, value.data, 8);
  } else if (item.type == HSR_T_INT32 && value.length >= 4) {
    int32_t x;
    memcpy(&x, value.data, 4);
    *v = x;
  } else if (item.type == HSR_T_INT16 && value.length >= 2) {
    int16_t x;
    memcpy(&x, value.data, 2);
    *v = x;
  } else if (item.type == HSR_T_TEXT) {
    char text[HSR_MAX_TEXT + 1];
    const size_t n = value.length < HSR_MAX_TEXT ? value.length : HSR_MAX_TEXT;
    memcpy(text, value.data, n);
    text[n] = 0;
    char* end = nullptr;
    *v = strtod(text, &end);
    while (*end == ' ') ++end;
    if (end == text || *end != 0 || !std::isfinite(*v)) {
      *not_number = true;
      return false;
    }
  } else {
    return false;
  }
  return true;
}

// Whether a number field of width `width` with `decimals` decimals keeps v:
// the field keeps a number rounded to its decimals (its declared
// precision), as the table kit writes it ("%.*f", a negative zero without
// its sign), when that text fits the width. A value whose digits before the
// point do not fit, or that is not finite, does not fit.
bool number_fits(double v, int width, int decimals) {
  if (!std::isfinite(v)) return false;
  char text[400];
  const int n = snprintf(text, sizeof text, "%.*f", decimals, v);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return false;
  int len = n;
  if (text[0] == '-' && strspn(text + 1, "0.") == static_cast<size_t>(n - 1)) --len;
  return len <= width;
}

// The range a number field keeps, as "LO to HI" with its decimals, written
// digit by digit (a double would show 9999999999999.999 as .998): HI fills
// the digits before the point with nines, LO gives one of them to the
// minus sign; a field with a single digit there keeps no negative number
// (only one that rounds to zero). The length the whole text takes, as
// snprintf answers it.
int number_range(int whole, int decimals, char* out, size_t size) {
  char nines[64], frac[64];
  const int w = whole < 60 ? whole : 60, d = decimals < 60 ? decimals : 60;
  memset(nines, '9', static_cast<size_t>(w));
  nines[w] = 0;
  frac[0] = 0;
  if (d > 0) {
    frac[0] = '.';
    memset(frac + 1, '9', static_cast<size_t>(d));
    frac[d + 1] = 0;
  }
  if (w > 1) return snprintf(out, size, "-%.*s%s to %s%s", w - 1, nines, frac, nines, frac);
  char zero[64] = "0";
  if (d > 0) {
    zero[1] = '.';
    memset(zero + 2, '0', static_cast<size_t>(d));
    zero[d + 2] = 0;
  }
  return snprintf(out, size, "%s to %s%s", zero, nines, frac);
}

// Names the first column of a parameter row whose field cannot keep its
// value as given, and returns the code of its refusal; 0 when every value
// fits. With `texts` (a statement whose parameters are all values to
// store, not operands of a condition), a text longer than its character
// column (trailing blanks aside) would be cut: -440, naming the column's
// width; and a text for a number column must read as a number as a whole
// (else -1527), and is then held against the column as a number is. A
// number field of width w with d decimals keeps w characters: sign and
// digits, then the point and the decimals. A number is kept rounded to the
// d decimals; one whose digits before the point the field cannot keep, or
// that is not finite, is -440 with the range the field holds.
int32_t unfit_text(const SvDescArea* params, const HsrItem* items, const HsrValue* values, int count, bool texts,
                   char* out, size_t size) {
  for (int i = 0; params && i < count && i < params->column_count; ++i) {
    const SvDaColumn& c = params->columns[i];
    if (items[i].type == HSR_T_TEXT && !texts) continue;
    if (c.cls == SV_CLASS_CHAR) {
      if (items[i].type != HSR_T_TEXT || values[i].null) continue;
      size_t n = values[i].length;
      while (n > 0 && values[i].data[n - 1] == ' ') --n;
      if (c.declared_length <= 0 || n <= static_cast<size_t>(c.declared_length)) continue;
      snprintf(out, size, "value does not fit column %s, which holds %d characters", c.name, c.declared_length);
      return kFieldOverflow;
    }
    double v = 0;
    bool not_number = false;
    if (c.cls != SV_CLASS_NUMERIC) continue;
    if (!item_number(items[i], values[i], &v, &not_number)) {
      if (!not_number) continue;
      snprintf(out, size, "value is not a number, which column %s holds", c.name);
      return SQLERR_INVNUMBER;
    }
    const int d = c.scale > 0 ? c.scale : 0;
    const int whole = d > 0 ? c.declared_length - d - 1 : c.declared_length;
    if (whole < 1 || whole > 30 || number_fits(v, c.declared_length, d)) continue;
    // The range's text fits its buffer (at most 30 digits before the point,
    // 60 after), and the whole text the caller's: both lengths are kept
    // only to see that.
    char range[256];
    const int kept = number_range(whole, d, range, sizeof range);
    const int n = snprintf(out, size, "value does not fit column %s, which holds %s", c.name, range);
    if (kept < 0 || n < 0) out[0] = 0;
    return kFieldOverflow;
  }
  return 0;
}

void do_execute(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Statement* t = find_stmt(s, q.handle, a);
  if (!t) return;
  static HsrValue values[HSR_MAX_ITEMS];
  // Every row is checked before the first one runs: a malformed body
  // changes nothing.
  HsrReader check = q.rest;
  for (int r = 0; r < q.rows; ++r) {
    if (!hsr_get_row(&check, t->par_items, t->par_count, values)) {
      malformed(a, "a row reaches past the body or holds a bad indicator or text");
      return;
    }
  }
  a->rows = q.rows;
  if (!t->cursor) return;  // a statement that does nothing
  SvDescArea* params = t->cursor->parameters;
  int16_t failed = 0;
  // A refused row: its result, and the first refusal's text (the engine's,
  // unless one is given).
  auto refuse = [&](int16_t row, int32_t code, const char* text) {
    if (failed == 0) {
      if (text)
        say(a, HSR_DBERROR, static_cast<uint32_t>(code), text);
      else
        engine_failed(a);
    }
    hsr_put_row_result(&a->body, row, HSR_DBERROR, static_cast<uint32_t>(code));
    ++failed;
  };
  // Runs the statement once; a parameter row that ran counts as a row to
  // commit.
  auto run_once = [&](int16_t row) {
    // A value its column cannot keep is refused, and named, before the
    // engine could store a cut value.
    char text[200];
    if (q.rows > 0) {
      if (const int32_t unfit = unfit_text(params, t->par_items, values, t->par_count, t->stores, text, sizeof text)) {
        refuse(row, unfit, text);
        return;
      }
    }
    if (sv_exec(t->cursor) == 0) {
      if (q.rows > 0) ++t->conn->uncommitted;
      return;
    }
    const int32_t sql = sql_code;
    const int32_t code = sql == SQLERR_ENGINE ? sv_engine_code() : sql;
    const bool named = (code == kFieldOverflow || code == SQLERR_INVNUMBER) &&
                       unfit_text(params, t->par_items, values, t->par_count, t->stores, text, sizeof text) == code;
    refuse(row, code, named ? text : nullptr);
  };
  if (q.rows == 0) {
    // No parameter rows: a statement without parameters runs once.
    if (t->par_count == 0) {
      if (params) params->rows_in_use = 0;
      run_once(1);
    }
  } else {
    HsrReader rows = q.rest;
    for (int r = 0; r < q.rows; ++r) {
      hsr_get_row(&rows, t->par_items, t->par_count, values);
      place_row(params, values);
      run_once(static_cast<int16_t>(r + 1));
    }
  }
  if (failed < q.rows || q.rows == 0) hsr_put_row_result(&a->body, 0, 0, 0);
  a->result = failed ? HSR_DBERROR : HSR_SUCCN;
}

void do_fetch(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Statement* t = find_stmt(s, q.handle, a);
  if (!t) return;
  const size_t count_at = a->body.len;
  hsr_put_i16(&a->body, 0);
  if (!t->cursor || t->out_count == 0 || !t->cursor->outputs) {
    a->result = HSR_ENDOFFETCH;
    return;
  }
  SvDescArea* out = t->cursor->outputs;
  const size_t row_size = hsr_row_size(t->out_items, t->out_count);
  // A row that may be wider than a reply carries could never be sent: the
  // fetch is refused, saying why, rather than answered "more rows" with
  // none, which a client would ask again for ever.
  if (row_size > HSR_ROW_BYTES) {
    char text[200];
    snprintf(text, sizeof text, "a row of the statement's output items takes up to %zu bytes, more than the %zu"
             " a reply carries", row_size, HSR_ROW_BYTES);
    say(a, HSR_DBERROR, 0, text);
    a->body.len = count_at;
    return;
  }
  static HsrValue values[HSR_MAX_ITEMS];
  int32_t sent = 0;
  size_t bytes = 0;
  bool ended = false;
  while (sent < q.rows) {
    int32_t k = q.rows - sent;
    if (k > kFetchRows) k = kFetchRows;
    const size_t room = (HSR_ROW_BYTES - bytes) / (row_size ? row_size : 1);
    if (room == 0) break;
    if (static_cast<size_t>(k) > room) k = static_cast<int32_t>(room);
    const int got = sv_fetch(t->cursor, k);
    if (got < 0) {
      engine_failed(a);
      a->body.len = count_at;
      return;
    }
    for (int r = 0; r < got; ++r) {
      for (int i = 0; i < t->out_count; ++i) {
        const SvDaColumn& c = out->columns[i];
        const uint8_t* e = static_cast<const uint8_t*>(c.data) + static_cast<size_t>(r) * static_cast<size_t>(c.length);
        HsrValue& v = values[i];
        v.null = c.indicators[r] == -1;
        v.data = e;
        v.length = c.type == HSR_T_TEXT ? strnlen(reinterpret_cast<const char*>(e), static_cast<size_t>(c.length))
                                        : static_cast<size_t>(c.length);
      }
      const size_t before = a->body.len;
      hsr_put_row(&a->body, t->out_items, t->out_count, values);
      bytes += a->body.len - before;
    }
    sent += got;
    if (got < k) {
      ended = true;
      break;
    }
  }
  hsr_patch_u16(&a->body, count_at, static_cast<uint16_t>(sent));
  a->rows = sent;
  // "More rows" is said only with rows: a fetch that asked for none is
  // answered with none.
  a->result = ended ? HSR_ENDOFFETCH : sent > 0 ? HSR_SUCCY : HSR_SUCCN;
}

void do_close_statement(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  if (Statement* t = find_stmt(s, q.handle, a)) close_stmt(s, t);
}

void do_max_records(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = find_conn(s, q.handle, a);
  if (!c) return;
  if (!hsr_identifier(q.texts[0], kNameMax)) {
    say(a, HSR_SCHNOMATCH, 0, "the table name is not an identifier of at most 31 characters");
    return;
  }
  if (sv_set_log_limit(c->sv, q.texts[0], q.number) != 0) engine_failed(a);
}

// Reads the schema file into text with every "$TABLE" replaced by the table
// name and line ends made blanks; 0, or -1 when it cannot be read.
int schema_text(const HsrStore* s, const char* schema, const char* table, char* text, size_t cap) {
  char path[kPathMax];
  if (snprintf(path, sizeof path, "%s/schema/%s.sql", s->root, schema) >= static_cast<int>(sizeof path)) return -1;
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  static char raw[kSchemaMax + 1];
  size_t n = 0;
  bool bad = rd_block(f, raw, kSchemaMax, &n) == RD_ERROR;
  // A file that fills the buffer must end there (too long, or a failed
  // read, which is no end).
  if (!bad && n == kSchemaMax) {
    int extra;
    bad = rd_char(f, &extra) != RD_END;
  }
  fclose(f);
  if (bad) return -1;
  raw[n] = 0;
  size_t out = 0;
  const size_t tlen = strlen(table);
  for (const char* p = raw; *p;) {
    const bool var = strncmp(p, "$TABLE", 6) == 0;
    const size_t add = var ? tlen : 1;
    if (out + add >= cap) return -1;
    if (var) {
      memcpy(text + out, table, tlen);
      p += 6;
    } else {
      text[out] = (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
      ++p;
    }
    out += add;
  }
  text[out] = 0;
  // One statement: a trailing ';' is dropped, any other refuses the file.
  while (out > 0 && (text[out - 1] == ' ' || text[out - 1] == ';')) text[--out] = 0;
  return strchr(text, ';') ? -1 : 0;
}

void do_schema(HsrStore* s, const HsrRequest& q, HsrAnswer* a) {
  Connection* c = find_conn(s, q.handle, a);
  if (!c) return;
  const char* schema = q.texts[0];
  const char* table = q.texts[1];
  if (!hsr_identifier(schema, kNameMax) || !hsr_identifier(table, kNameMax)) {
    say(a, HSR_SCHNOMATCH, 0, "schema and table names must be identifiers of at most 31 characters");
    return;
  }
  static char text[kSchemaMax + 1];
  if (schema_text(s, schema, table, text, sizeof text) != 0 || !is_create_table(text)) {
    say(a, HSR_SCHNOMATCH, 0, "no such schema");
    return;
  }
  char name[kNameMax + 1];
  str_copy_whole(name, sizeof name, table);
  if (SvDescArea* exists = sv_describe_table(c->sv, name)) {
    free_area(exists);
    say(a, HSR_TBLEXISTS, 0, "the table exists");
    return;
  }
  SvCursor* cur = sv_prepare(c->sv, text, nullptr, nullptr);
  if (!cur) {
    engine_failed(a);
    return;
  }
  const int rc = sv_exec(cur);
  const int32_t code = sql_code;
  sv_close_cursor(cur);
  sql_code = code;
  if (rc != 0) engine_failed(a);
}

using Handler = void (*)(HsrStore*, const HsrRequest&, HsrAnswer*);

struct Entry {
  uint16_t function;
  Handler run;
};

const Entry kHandlers[] = {
    {HSR_FN_OPEN, do_open},           {HSR_FN_CLOS, do_close},    {HSR_FN_COMM, do_commit},
    {HSR_FN_DESC, do_describe_table}, {HSR_FN_DSQL, do_describe_sql}, {HSR_FN_CLST, do_close_statement},
    {HSR_FN_PREP, do_prepare},        {HSR_FN_EXEC, do_execute},  {HSR_FN_FTCH, do_fetch},
    {HSR_FN_MAXR, do_max_records},    {HSR_FN_SCHM, do_schema},
};

}  // namespace

bool hsr_identifier(const char* text, size_t most) {
  if (!text || !isalpha(static_cast<unsigned char>(text[0]))) return false;
  size_t n = 0;
  for (; text[n]; ++n) {
    const unsigned char ch = static_cast<unsigned char>(text[n]);
    if (!isalnum(ch) && ch != '_') return false;
    if (n + 1 > most) return false;
  }
  return true;
}

void hsr_answer_init(HsrAnswer* a) {
  a->result = HSR_SUCCN;
  a->code = 0;
  a->text[0] = 0;
  hsr_writer_init(&a->body);
  a->rows = 0;
}

void hsr_answer_free(HsrAnswer* a) { hsr_writer_free(&a->body); }

HsrStore* hsr_store_new(const char* root, uint16_t flags, uint16_t epoch) {
  HsrStore* s = static_cast<HsrStore*>(calloc(1, sizeof(HsrStore)));
  if (!s) return nullptr;
  if (!root || str_copy_whole(s->root, sizeof s->root, root) != STR_OK) {
    free(s);
    return nullptr;
  }
  s->flags = flags;
  sv_engine_error_display(1);  // failures travel in the replies
  // A bound value its column cannot keep (a text longer than its character
  // column, a text for a number column that is no number, a number whose
  // digits before the point do not fit) is refused, never cut or coerced;
  // a number is kept rounded to its column's decimals.
  sv_set_check_literals(1);
  s->epoch = epoch ? epoch : 1;
  return s;
}

void hsr_store_free(HsrStore* s) {
  if (!s) return;
  while (s->conns) close_conn(s, s->conns);
  free(s);
}

int64_t hsr_store_committed(const HsrStore* s) { return s ? s->committed : 0; }

void hsr_store_handle(HsrStore* s, uint16_t function, const uint8_t* body, size_t len, HsrAnswer* a) {
  static HsrRequest q;
  for (const Entry& e : kHandlers) {
    if (e.function != function) continue;
    const HsrWire rc = hsr_decode_request(function, body, len, &q);
    if (rc != HSR_WIRE_OK) {
      malformed(a, hsr_wire_text(rc));
      return;
    }
    e.run(s, q, a);
    if (a->body.failed) {
      hsr_writer_free(&a->body);
      say(a, HSR_DBERROR, static_cast<uint32_t>(SQLERR_MEMORY), "out of memory");
    }
    return;
  }
  say(a, HSR_NOTSUPPORTED, 0, "this function is not supported");
}
