// GENDEF (see gendef.h).
#include "tablegen/gendef.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/strcopy.h"
#include "common/ct/objtable.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "sql/sql_lex.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "tablegen/cdb.h"
#include "tablegen/ctlist.h"
#include "tablegen/service.h"

namespace {

constexpr uint32_t kDomainRecord = 44;
constexpr int kColumns = 12;
const char* const kColumnNames[kColumns] = {"TAGNAME",   "TAGDOMAIN",  "TAGTYPE",  "TAGDESCR",
                                            "TAGDEFAULT", "TAGSEGMENT", "TAGOFFSET", "TAGDIMEN",
                                            "TAGMSGLEN", "TAGPERWHEN", "TAGCHGBITS", "TAGFLAGS"};
enum Column { C_NAME, C_DOMAIN, C_TYPE, C_DESCR, C_DEFAULT, C_SEGMENT, C_OFFSET, C_DIMEN,
              C_MSGLEN, C_PERWHEN, C_CHGBITS, C_FLAGS };

// Records of one table file collected and written a batch at a time; a
// table that reaches the most records a table holds is followed by a new
// one of the same name.
constexpr uint32_t kBatch = 256;

struct Batch {
  CtFile* ct;
  const char* table;
  uint32_t size;
  uint32_t in_table;  // records written to the current table
  uint32_t pending;   // records in buf
  uint8_t* buf;
};

struct DefOutput {
  CtFile ct;
  Batch batch;
  char domain[17];
  char file[128];
  DefOutput* next;
};

struct Run {
  const char* app;
  int verbosity;
  const char* ext;
  DefOutput* outputs;
  CtFile object;
  Batch objects;
  int object_open;
  SvConnection* conn;
  SvCursor* cursor;
  const char* table;  // the table the database steps read, named in DBERROR
  int held;           // the database is held (sv_hold_database) until end_db
  int borrowed;       // the caller's connection: left open at the end
};

void say(const char* key) { fprintf(stderr, "%s\n", msg_get(key)); }

void say_arg(const char* key, const char* arg) {
  char line[512];
  msg_format(line, sizeof line, msg_get(key), arg);
  fprintf(stderr, "%s\n", line);
}

void db_error(Run* r, const char* operation) {
  if (sql_code == 0) return;
  const int32_t code = sql_code;
  const char* text = sv_set_error(r->conn, code);
  char op[160];
  snprintf(op, sizeof op, "%s, table %s", operation, r->table ? r->table : "OBJECT");
  char line[512];
  msg_format(line, sizeof line, msg_get("DBERROR"), text ? text : "", static_cast<int>(code), op);
  fprintf(stderr, "%s\n", line);
}

// Puts a written file in place; a file that took its place is a change of
// the run. 1 when it could not (the old file stays as it was).
int put_in_place(CtFile* ct, int* err) {
  errno = 0;
  if (ct_close(ct) != CT_OK) {
    *err = errno;
    return 1;
  }
  tabmill_note_change();
  return 0;
}

// Ends every output: written into place (keep) or discarded.
// The object table goes in place last, and only when every default-value
// table did: a run that finds it newer than OBJECT writes none of them
// again, so after a failure it stays as it was.
int end_outputs(Run* r, int keep) {
  int failed = 0;
  int err = 0;  // the system's reason of a file not put in place (a full disk)
  for (DefOutput* o = r->outputs; o;) {
    DefOutput* next = o->next;
    if (keep && !failed) failed |= put_in_place(&o->ct, &err);
    else ct_discard(&o->ct);
    free(o->batch.buf);
    free(o);
    o = next;
  }
  r->outputs = nullptr;
  if (r->object_open) {
    if (keep && !failed) failed |= put_in_place(&r->object, &err);
    else ct_discard(&r->object);
    r->object_open = 0;
  }
  free(r->objects.buf);
  r->objects.buf = nullptr;
  if (failed && err) fprintf(stderr, "%s (%s)\n", msg_get("CTWRITE"), strerror(err));
  else if (failed) say("CTWRITE");
  return failed;
}

void end_db(Run* r) {
  if (r->cursor) sv_close_cursor(r->cursor);
  r->cursor = nullptr;
  if (r->conn) {
    if (r->held) sv_release_database(r->conn);
    r->held = 0;
    if (!r->borrowed) {
      sv_commit(r->conn);
      sv_close(r->conn);
    }
  }
  r->conn = nullptr;
}

int fail(Run* r) {
  end_outputs(r, 0);
  end_db(r);
  return 1;
}

// A prepared one-row SELECT; none after a DBERROR report.
SvCursor* open_query(Run* r, const char* text, const char* describe_op) {
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(r->conn, text, &params, &outputs) != 0 || !outputs) {
    db_error(r, describe_op);
    if (outputs) sv_free_da(outputs);
    if (params) sv_free_da(params);
    return nullptr;
  }
  if (sv_alloc_da_data(outputs, 1) != 0) {
    db_error(r, "OPEN -- sv_alloc_da_data");
    sv_free_da(outputs);
    if (params) sv_free_da(params);
    return nullptr;
  }
  SvCursor* c = sv_prepare(r->conn, text, params, outputs);
  if (!c) {
    db_error(r, "OPEN -- sv_prepare");
    return nullptr;
  }
  if (sv_exec(c) != 0) {
    db_error(r, "OPEN -- sv_exec");
    sv_close_cursor(c);
    return nullptr;
  }
  return c;
}

// 1 when OBJECT's data file (named by the catalogue) is not newer than
// ct/object.ct, so nothing is to be done.
int up_to_date(Run* r) {
  char ct[PATH_FULL_SIZE];
  timespec ct_time;
  if (snprintf(ct, sizeof ct, "%s/ct/object.ct", r->app) >= static_cast<int>(sizeof ct) ||
      tg_file_time(ct, &ct_time) != 0)
    return 0;
  r->table = "SYSTEM_TABLE";
  SvCursor* c = open_query(r, "SELECT TFILE FROM SYSTEM_TABLE WHERE TNAME = 'OBJECT'",
                           "OPEN -- sv_describe_table");
  r->table = "OBJECT";
  if (!c) return 0;
  char file[64] = "";
  if (sv_fetch(c, 1) == 1) cd_column_text(c, 0, file, sizeof file);
  sv_close_cursor(c);
  char data[PATH_FULL_SIZE];
  timespec data_time;
  if (!file[0] || snprintf(data, sizeof data, "%s/%s", r->app, file) >= static_cast<int>(sizeof data) ||
      tg_file_time(data, &data_time) != 0)
    return 0;
  if (data_time.tv_sec != ct_time.tv_sec) return data_time.tv_sec < ct_time.tv_sec;
  return data_time.tv_nsec <= ct_time.tv_nsec;
}

int batch_init(Batch* b, CtFile* ct, const char* table, uint32_t size) {
  *b = Batch{ct, table, size, 0, 0, static_cast<uint8_t*>(malloc(size_t{size} * kBatch))};
  return b->buf ? 0 : -1;
}

int batch_flush(Batch* b) {
  if (b->pending == 0) return 0;
  if (ct_write_records(b->ct, b->buf, b->in_table, b->pending) != CT_OK) return -1;
  b->in_table += b->pending;
  b->pending = 0;
  return 0;
}

int batch_add(Batch* b, const uint8_t* rec) {
  if (b->in_table + b->pending == CT_TABLE_MAX_RECORDS) {
    if (batch_flush(b) != 0 || ct_add_table(b->ct, b->table, 0, 0, b->size) != CT_OK) return -1;
    b->in_table = 0;
  }
  memcpy(b->buf + size_t{b->size} * b->pending, rec, b->size);
  if (++b->pending == kBatch) return batch_flush(b);
  return 0;
}

// Makes a folder and the folders above it: 0, or -1 when one could not be
// made (or looked at).
int make_dirs(const char* dir) {
  PathObj* p = path_new();
  const int rc = p && path_set_dir(p, dir) && path_mkdirs(p) == 0 ? 0 : -1;
  if (p) path_free(p);
  return rc;
}

// The default-value outputs of the domains of ct/domain.ct.
int open_domains(Run* r) {
  CtFile dom{};
  char name[32];
  snprintf(name, sizeof name, "ct/domain.%s", r->ext);
  int rc = ct_open(&dom, r->app, name);
  if (rc != CT_OK && strcmp(r->ext, "ct") != 0) rc = ct_open(&dom, r->app, "ct/domain.ct");
  if (rc != CT_OK) {
    say("NODOMAINS");
    return -1;
  }
  if (ct_select_table(&dom, 0) != CT_OK || dom.entry.record_size != kDomainRecord) {
    say("DOMREADERR");
    ct_close(&dom);
    return -1;
  }
  DefOutput** tail = &r->outputs;
  for (uint32_t i = 0; i < dom.entry.record_count; ++i) {
    uint8_t rec[kDomainRecord];
    if (ct_read_record(&dom, rec, i) != CT_OK) {
      say("DOMREADERR");
      ct_close(&dom);
      return -1;
    }
    char domain[17];
    memcpy(domain, rec, 16);
    domain[16] = '\0';
    if (domain_name_unsafe(domain)) {
      say_arg("BADDOMAIN", domain);
      continue;
    }
    DefOutput* o = static_cast<DefOutput*>(calloc(1, sizeof(DefOutput)));
    if (!o) {
      say("NOMEM");
      ct_close(&dom);
      return -1;
    }
    str_copy_cut(o->domain, sizeof o->domain, domain);
    snprintf(o->file, sizeof o->file, "%s/ct/defval.%s", domain, r->ext);
    for (char* p = o->file; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    char dir[PATH_FULL_SIZE + 160];
    bool made = true;
    if (snprintf(dir, sizeof dir, "%s/%s", r->app, o->file) < static_cast<int>(sizeof dir)) {
      if (char* slash = strrchr(dir, '/')) slash[1] = '\0';
      made = make_dirs(dir) == 0;
    }
    if (!made || ct_create(&o->ct, r->app, o->file) != CT_OK ||
        ct_add_table(&o->ct, "DEF", 0, 0, DEFVAL_RECORD_SIZE) != CT_OK ||
        batch_init(&o->batch, &o->ct, "DEF", DEFVAL_RECORD_SIZE) != 0) {
      // A domain whose defaults cannot be written would start with the
      // old ones, or none: the run fails and writes no object table.
      say_arg("NOCREATE", o->file);
      ct_discard(&o->ct);
      free(o);
      ct_close(&dom);
      return -1;
    }
    *tail = o;
    tail = &o->next;
  }
  ct_close(&dom);
  return 0;
}

int find_columns(Run* r, int cols[kColumns]) {
  const SvDescArea* a = r->cursor->outputs;
  int ok = 1;
  for (int k = 0; k < kColumns; ++k) {
    cols[k] = -1;
    for (int i = 0; i < a->column_count; ++i)
      if (strcmp(a->columns[i].name, kColumnNames[k]) == 0) cols[k] = i;
    if (cols[k] < 0) {
      say_arg("NOFIELD", kColumnNames[k]);
      ok = 0;
    }
  }
  return ok ? 0 : -1;
}

// A column's text without trailing blanks.
const char* column(Run* r, int col, char* buf, size_t size) {
  cd_column_text(r->cursor, col, buf, size);
  size_t n = strlen(buf);
  while (n > 0 && buf[n - 1] == ' ') buf[--n] = '\0';
  return buf;
}

int blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return 0;
  return 1;
}

uint16_t number(const char* s) { return static_cast<uint16_t>(strtol(s, nullptr, 10)); }

bool begins(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A decimal integer (blanks around it allowed) within [low, high].
bool integer_in(const char* text, long long low, long long high) {
  const char* p = text;
  while (*p == ' ') ++p;
  if (!(isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+')) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(p, &end, 10);
  if (end == p || errno != 0) return false;
  while (*end == ' ') ++end;
  return !*end && v >= low && v <= high;
}

// Prints "BADVALUE": the tag, what is wrong with which value, and the
// range it must be in.
void say_value(const char* format, const char* tag, const char* what, const char* value,
               const char* range) {
  fflush(stdout);  // traces printed before stay in order with this line
  char line[512];
  msg_format(line, sizeof line, format, tag, what, value, range);
  fprintf(stderr, "%s\n", line);
}

void bad_value(const char* tag, const char* what, const char* value, const char* range) {
  say_value(msg_get("BADVALUE"), tag, what, value, range);
}

// Checks the address halves of a row (16-bit numbers) and its default
// value and message length (gendef_check_default). 0, or -1 after a
// message for each value that does not fit.
int check_row(const char* tag, const char* type, const char* seg, const char* off,
              const char* def, const char* msglen) {
  int rc = 0;
  if (!integer_in(seg, 0, 0xFFFE)) {
    bad_value(tag, "TAGSEGMENT", seg, "0 .. 65534");
    rc = -1;
  }
  if (!integer_in(off, 0, 0xFFFE)) {
    bad_value(tag, "TAGOFFSET", off, "0 .. 65534");
    rc = -1;
  }
  if (gendef_check_default(tag, type, def, msglen, msg_get("BADVALUE")) != 0) rc = -1;
  return rc;
}

void progress(const Run* r, long count) {
  if (r->verbosity < 1) return;
  char line[128];
  msg_format(line, sizeof line, msg_get("NOBJS"), count);
  fputs(line, stdout);
}

// The tag's element count as the allocator gave it storage
// (object_element_count), or below 1 after "BADVALUE" when the text gives
// none: its default values are never written for another count.
long element_count(const char* tag, const char* dimen) {
  const long count = object_element_count(dimen);
  if (count < 1) bad_value(tag, "TAGDIMEN", dimen, gendef_dimension_rule(count));
  return count;
}

int write_default(Run* r, const ObjectRecord& obj, long count, const char* default_text,
                  const char* msglen) {
  DefvalRecord d;
  if (defval_build(&d, obj.type, obj.segment, obj.offset, number(msglen), obj.dimensions,
                   default_text) != 1)
    return 0;
  d.element_count = static_cast<uint16_t>(count);
  DefOutput* o = r->outputs;
  while (o && strncmp(o->domain, obj.domain, 16) != 0) o = o->next;
  if (!o) return 0;
  uint8_t rec[DEFVAL_RECORD_SIZE];
  defval_record_encode(rec, &d);
  return batch_add(&o->batch, rec);
}

int write_rows(Run* r, const int cols[kColumns]) {
  char prev[OBJECT_NAME_CMP + 1] = "";
  int have_prev = 0;
  long total = 0;
  int bad = 0;  // rows whose values do not fit; every one is reported
  long count = 0;  // the row's element count
  int rc;
  while ((rc = sv_fetch(r->cursor, 1)) == 1) {
    char seg[16], off[16];
    column(r, cols[C_SEGMENT], seg, sizeof seg);
    column(r, cols[C_OFFSET], off, sizeof off);
    if (blank(seg) || blank(off)) continue;
    ObjectRecord obj{};
    char buf[256];
    str_copy_cut(obj.name, sizeof obj.name, column(r, cols[C_NAME], buf, sizeof buf));
    if (have_prev && object_name_cmp(prev, obj.name) >= 0) {
      say_arg("OBJORDER", obj.name);
      return -1;
    }
    str_copy_cut(prev, sizeof prev, obj.name);
    have_prev = 1;
    // The domain goes into its record field whole: a name longer than the
    // run-time takes is refused, never cut to fit.
    column(r, cols[C_DOMAIN], buf, sizeof buf);
    if (strlen(buf) > TG_DOMAIN_NAME_MAX) {
      char line[512];
      msg_format(line, sizeof line, msg_get("OBJDOMAIN"), obj.name, buf, static_cast<int>(TG_DOMAIN_NAME_MAX));
      fprintf(stderr, "%s\n", line);
      return -1;
    }
    str_copy_cut(obj.domain, sizeof obj.domain, buf);
    str_copy_cut(obj.type, sizeof obj.type, column(r, cols[C_TYPE], buf, sizeof buf));
    str_copy_cut(obj.description, sizeof obj.description, column(r, cols[C_DESCR], buf, sizeof buf));
    str_copy_cut(obj.dimensions, sizeof obj.dimensions, column(r, cols[C_DIMEN], buf, sizeof buf));
    str_copy_cut(obj.flags, sizeof obj.flags, column(r, cols[C_FLAGS], buf, sizeof buf));
    column(r, cols[C_PERWHEN], buf, sizeof buf);
    buf[6] = '\0';
    obj.persistence = object_persistence_code(buf);
    obj.change_bits = object_change_bits(column(r, cols[C_CHGBITS], buf, sizeof buf));
    obj.segment = number(seg);
    obj.offset = number(off);
    uint8_t rec[OBJECT_RECORD_SIZE];
    object_record_encode(rec, &obj);
    if (batch_add(&r->objects, rec) != 0) {
      say("CTWRITE");
      return -1;
    }
    ++total;
    if ((r->objects.in_table + r->objects.pending) % 100 == 0) progress(r, total);
    char def[96], msglen[16];
    column(r, cols[C_DEFAULT], def, sizeof def);
    def[80] = '\0';
    column(r, cols[C_MSGLEN], msglen, sizeof msglen);
    {
      char full_def[256];
      column(r, cols[C_DEFAULT], full_def, sizeof full_def);
      const int fits = check_row(obj.name, obj.type, seg, off, full_def, msglen);
      count = element_count(obj.name, column(r, cols[C_DIMEN], buf, sizeof buf));
      if (fits != 0 || count < 1) {
        bad = 1;
        continue;
      }
    }
    if (write_default(r, obj, count, def, msglen) != 0) {
      say("CTWRITE");
      return -1;
    }
  }
  if (rc < 0) {
    db_error(r, "FETCH -- sv_fetch");
    return -1;
  }
  if (bad) {
    say("VALUES");
    return -1;
  }
  int failed = batch_flush(&r->objects);
  for (DefOutput* o = r->outputs; o; o = o->next) failed |= batch_flush(&o->batch);
  if (failed) {
    say("CTWRITE");
    return -1;
  }
  progress(r, total);
  return 0;
}

}  // namespace

int gendef_check_default(const char* tag, const char* type, const char* def, const char* msglen,
                         const char* format) {
  int rc = 0;
  const bool has_msglen = !blank(msglen);
  if (has_msglen && !integer_in(msglen, 0, 0xFFFF)) {
    say_value(format, tag, "TAGMSGLEN", msglen, "0 .. 65535");
    return -1;
  }
  char text[96];
  str_copy_cut(text, sizeof text, def);
  char* p = text;
  while (*p == ' ') ++p;
  size_t n = strlen(p);
  while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
  if (begins(type, "MESSAGE")) {
    const long cap = has_msglen ? strtol(msglen, nullptr, 10) : 0;
    const long capacity = cap < 2 ? 80 : (cap > 80 ? 80 : cap);
    if (static_cast<long>(n) > capacity) {
      char range[64];
      snprintf(range, sizeof range, "at most %ld characters", capacity);
      say_value(format, tag, "TAGDEFAULT", p, range);
      rc = -1;
    }
    return rc;
  }
  if (n == 0 || begins(type, "MAILBOX")) return rc;
  bool ok = true;
  const char* range = "";
  if (begins(type, "DIGITAL")) {
    ok = integer_in(p, 0, 1);
    range = "0 or 1";
  } else if (begins(type, "ANALOG")) {
    ok = integer_in(p, -32768, 32767);
    range = "-32768 .. 32767";
  } else if (begins(type, "LONGANA")) {
    ok = integer_in(p, INT32_MIN, INT32_MAX);
    range = "-2147483648 .. 2147483647";
  } else if (begins(type, "FLOAT")) {
    char* end = nullptr;
    const double d = strtod(p, &end);
    ok = end != p && !*end && std::isfinite(d);
    range = "a finite number";
  }
  if (!ok) {
    say_value(format, tag, "TAGDEFAULT", p, range);
    rc = -1;
  }
  return rc;
}

const char* gendef_dimension_rule(long code) {
  if (code == OBJ_DIM_TOO_MANY) return "at most 65534 elements in all";
  if (code == OBJ_DIM_NONE) return "at least 1 element: no dimension 0";
  return "a list such as 2,3 or [2][3] of at most 16 characters";
}

int domain_name_unsafe(const char* name) {
  if (!name || !name[0]) return 1;
  if (strchr(name, '/') || strchr(name, '\\') || strstr(name, "..")) return 1;
  return 0;
}

namespace {

int generate(Run& r);

}  // namespace

int GENDEF(const char* app_dir, int verbosity, int online) {
  msg_init("gendef");
  Run r{};
  r.app = app_dir;
  r.verbosity = verbosity;
  r.ext = online ? "cto" : "ct";
  const SvConnectBlock block = {"", "", app_dir, "GENDEF", nullptr, nullptr};
  r.conn = sv_open(&block);
  if (!r.conn) {
    db_error(&r, "CONNECT -- sv_open");
    return 1;
  }
  return generate(r);
}

int gendef_on(SvConnection* conn, const char* app_dir, int verbosity, int online) {
  msg_init("gendef");
  Run r{};
  r.app = app_dir;
  r.verbosity = verbosity;
  r.ext = online ? "cto" : "ct";
  r.conn = conn;
  r.borrowed = 1;
  if (!r.conn) return 1;
  return generate(r);
}

namespace {

int generate(Run& r) {
  const char* app_dir = r.app;
  if (up_to_date(&r)) {
    end_db(&r);
    return 0;
  }
  // OBJECT is read as one snapshot, its rows fetched without a lock each:
  // the database is held until end_db.
  if (sv_hold_database(r.conn) != 0) {
    db_error(&r, "HOLD -- sv_hold_database");
    return fail(&r);
  }
  r.held = 1;
  if (open_domains(&r) != 0) return fail(&r);
  char file[32];
  snprintf(file, sizeof file, "ct/object.%s", r.ext);
  char dir[PATH_FULL_SIZE];
  snprintf(dir, sizeof dir, "%s/ct/", app_dir);
  if (make_dirs(dir) != 0 || ct_create(&r.object, app_dir, file) != CT_OK ||
      ct_add_table(&r.object, "TAG", 0, 0, OBJECT_RECORD_SIZE) != CT_OK) {
    ct_discard(&r.object);
    say("NOCREOBJCT");
    return fail(&r);
  }
  r.object_open = 1;
  if (batch_init(&r.objects, &r.object, "TAG", OBJECT_RECORD_SIZE) != 0) {
    say("NOMEM");
    return fail(&r);
  }
  r.cursor = open_query(&r, "SELECT * FROM OBJECT ORDER BY TAGNAME", "OPEN -- sv_describe_table");
  if (!r.cursor) return fail(&r);
  int cols[kColumns];
  if (find_columns(&r, cols) != 0) return fail(&r);
  if (write_rows(&r, cols) != 0) return fail(&r);
  end_db(&r);
  return end_outputs(&r, 1) ? 1 : 0;
}

}  // namespace
