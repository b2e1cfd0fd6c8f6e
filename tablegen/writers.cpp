// The record writers (see writers.h).
#include "tablegen/writers.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/base/atomicfile.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "tablegen/cdb.h"
#include "tablegen/encode.h"
#include "tablegen/service.h"
#include "tablegen/tmg.h"

namespace {

DomainOutput* g_out = nullptr;
int g_count = 0;
char g_file[64];
char g_domain[32];       // current domain; "" the application level
int g_header_domain = 0;  // a header row's domain was read
constexpr int SUBST_MAX = 16;

// Copies a text cut to the room of out.
void copy(char* out, size_t size, const char* in) {
  if (size == 0) return;
  const size_t n = in ? strnlen(in, size - 1) : 0;
  if (n) memcpy(out, in, n);
  out[n] = '\0';
}

const char* domain_name(int i) {
  const DomainEntry* d = tabmill_domain(i);
  return d ? d->name : "";
}

// What a table file call's failure code says, in words.
const char* ct_failure(int code) {
  switch (code) {
    case CT_EOPEN: return "cannot be opened or created";
    case CT_ECLOSE: return "cannot be flushed to disk and closed";
    case CT_ESEEK: return "cannot be positioned in";
    case CT_EREAD: return "cannot be read";
    case CT_EWRITE: return "cannot be written";
    case CT_ENOMEM: return "has no memory for its buffer";
    default: return "cannot be made";
  }
}

// The file, what failed and the system's reason (the errno of the failed
// call, taken before anything else can change it), as the failure's
// message ends: "/app/plant/ct/domain.ct cannot be flushed to disk and
// closed: No space left on device".
void failure_text(const DomainOutput* o, int code, char* line, size_t size) {
  const int err = errno;
  snprintf(line, size, "%s%s %s%s%s", o->directory, g_file, ct_failure(code), err ? ": " : "",
           err ? strerror(err) : "");
}

void fail(const DomainOutput* o, int code, const char* key) {
  char line[CT_DIR_MAX + 192];
  failure_text(o, code, line, sizeof line);
  tabmill_fatal(key, line);
}

void discard_all() {
  for (int i = 0; i < g_count; ++i)
    if (g_out[i].state != OUT_CLOSED) {
      ct_discard(&g_out[i].ct);
      g_out[i].state = OUT_CLOSED;
    }
}

int create_output(DomainOutput* o) {
  PathObj* p = path_new();
  const bool made = p && path_set_dir(p, o->directory) && path_mkdirs(p) == 0;
  if (p) path_free(p);
  const int rc = made ? ct_create(&o->ct, o->directory, g_file) : CT_EOPEN;
  if (rc != CT_OK) {
    char line[CT_DIR_MAX + 192] = ": ";
    failure_text(o, rc, line + 2, sizeof line - 2);
    tabmill_fatal("TMPFILE", line);
  }
  o->state = OUT_OPEN;
  return 0;
}

DomainOutput* current(TableDef* def) { return static_cast<DomainOutput*>(def->output); }

void add_table(TableDef* def, const char* name) {
  DomainOutput* o = current(def);
  const int rc = ct_add_table(&o->ct, name, static_cast<uint16_t>(def->type_number),
                              static_cast<uint32_t>(def->header_size),
                              static_cast<uint32_t>(def->record_size));
  if (rc != CT_OK) fail(o, rc, "CTNDXWR");
  o->state = OUT_HAS_TABLE;
}

// The value of a column of the cursor's row, trailing blanks removed.
void column_value(CdTable* t, const char* column, char* out, size_t size) {
  out[0] = '\0';
  if (!t || !column) return;
  const int i = cd_field_index(t, column);
  copy(out, size, i >= 0 ? cd_get_field(t, i) : "");
  size_t n = strlen(out);
  while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
}

// Moves to a row's domain; 0 when the row is to be skipped.
int follow_domain(TableDef* def, const char* domain) {
  if (def->output && strcasecmp(domain, g_domain) == 0) return 1;
  if (!select_output(def, domain)) return 0;
  copy(g_domain, sizeof g_domain, domain);
  return 1;
}

int write_row(TableDef* def, SectionDef* s) {
  if (!g_header_domain) {
    char domain[TG_DOMAIN_TEXT_SIZE];  // whole: a longer name is named as it is
    if (s->domain_column) column_value(s->cursor, s->domain_column, domain, sizeof domain);
    else copy(domain, sizeof domain, g_domain);
    if (!follow_domain(def, domain)) return 0;
  }
  DomainOutput* o = current(def);
  if (o->state != OUT_HAS_TABLE) add_table(def, def->name);
  if (def->record_size > REC_BUF_SIZE) return 0;
  enc_reset(def->record_size);
  build_record(s->cursor, s->fields, def->record_size, g_domain);
  const int rc = ct_write_record(&o->ct, enc_buffer(), o->ct.entry.record_count);
  if (rc != CT_OK) fail(o, rc, "CTWRITE");
  enc_reset(0);
  return 1;
}

void set_filter(const SectionDef* s) {
  if (g_header_domain && s->domain_column) cd_set_domain_filter(s->domain_column, g_domain);
  else cd_set_domain_filter(nullptr, nullptr);
}

int all_rows(TableDef* def, SectionDef* s) {
  set_filter(s);
  int n = 0;
  for (int rc = FIRST_RECORD(s->cursor, s->sort); rc == 0; rc = cd_next(s->cursor))
    n += write_row(def, s);
  return n;
}

void trace(int level, const char* key, const char* arg) {
  if (cd_verbosity() < level) return;
  char line[512];
  msg_format(line, sizeof line, msg_get(key), arg);
  fputs(line, stdout);
}

int join_rows(TableDef* def, SectionDef* s, const char* value) {
  trace(1, "PROCTBL", value);
  set_filter(s);
  const int rc = FIND_RECORD(s->cursor, value, s->join_column, s->sort);
  if (rc < 0) return -1;
  if (rc == 0) {
    trace(2, "NOTFND", value);
    return 0;
  }
  int n = 0;
  char v[CD_VALUE_SIZE];
  do {
    column_value(s->cursor, s->join_column, v, sizeof v);
    if (strncmp(v, value, strlen(value)) != 0) break;
    n += write_row(def, s);
  } while (cd_next(s->cursor) == 0);
  return n;
}

int proc_records(TableDef* def, const char* value) {
  for (SectionDef* s = def->records; s; s = s->next) {
    if (!s->cursor) continue;
    if (cd_verbosity() >= 1) printf("%s: ", s->table);
    if (cd_lock(s->cursor, 1) != 0) {
      tabmill_warning("LOCKF", s->table);
      continue;
    }
    const int n = value && s->join_column ? join_rows(def, s, value) : all_rows(def, s);
    cd_lock(s->cursor, 0);
    if (n < 0) {
      if (cd_verbosity() >= 1) fputs(msg_get("PROC0"), stdout);
      return -1;
    }
    if (cd_verbosity() >= 1) {
      char line[128];
      msg_format(line, sizeof line, msg_get("PROCRECS"), n, n == 1 ? "" : "s");
      fputs(line, stdout);
    }
  }
  return 0;
}

int proc_hdr(TableDef* def) {
  SectionDef* h = def->header;
  int count = 0;
  if (cd_verbosity() >= 1) printf("%s (proc_hdr):\n", h->table);
  if (cd_lock(h->cursor, 1) != 0) {
    tabmill_warning("LOCKF", h->table);
    return 0;
  }
  for (int rc = FIRST_RECORD(h->cursor, h->sort); rc == 0; rc = cd_next(h->cursor)) {
    char domain[TG_DOMAIN_TEXT_SIZE];  // whole: a longer name is named as it is
    if (h->domain_column) {
      column_value(h->cursor, h->domain_column, domain, sizeof domain);
      g_header_domain = 1;
    } else {
      copy(domain, sizeof domain, g_domain);
    }
    if (!follow_domain(def, domain)) continue;
    char value[256];
    if (h->name_column) column_value(h->cursor, h->name_column, value, sizeof value);
    else copy(value, sizeof value, def->name);
    char name[10];
    copy(name, sizeof name, value);
    add_table(def, name);
    DomainOutput* o = current(def);
    if (def->header_size <= REC_BUF_SIZE) {
      enc_reset(def->header_size);
      build_record(h->cursor, h->fields, def->header_size, g_domain);
      const int rc2 = ct_write_table_header(&o->ct, enc_buffer());
      if (rc2 != CT_OK) fail(o, rc2, "CTHWRITE");
      enc_reset(0);
    }
    // The rows of the records reach the header's cursor only by the join.
    cd_set_domain_filter(nullptr, nullptr);
    if (proc_records(def, h->name_column ? value : nullptr) < 0) break;
    ++count;
  }
  cd_lock(h->cursor, 0);
  return count;
}

CdTable* open_table(const char* name) {
  char buf[CD_TABLE_NAME_MAX + 1];
  copy(buf, sizeof buf, name);
  return cd_open(cd_directory(), buf);
}

struct Substs {
  CdTable* tables[SUBST_MAX];
  const char* names[SUBST_MAX];
  int count;
};

void open_substs(Substs* st, SectionDef* s) {
  for (FieldDef* f = s->fields; f; f = f->next) {
    if (!f->subst_table) continue;
    int i = 0;
    while (i < st->count && strcasecmp(st->names[i], f->subst_table) != 0) ++i;
    if (i == st->count && st->count < SUBST_MAX) {
      st->names[i] = f->subst_table;
      st->tables[i] = open_table(f->subst_table);
      ++st->count;
    }
    f->subst_ready = i < st->count && st->tables[i] ? 1 : 0;
  }
}

void close_all(TableDef* def, Substs* st) {
  if (def->header && def->header->cursor) cd_close(def->header->cursor);
  if (def->header) def->header->cursor = nullptr;
  for (SectionDef* s = def->records; s; s = s->next) {
    if (s->cursor) cd_close(s->cursor);
    s->cursor = nullptr;
  }
  for (int i = 0; i < st->count; ++i)
    if (st->tables[i]) cd_close(st->tables[i]);
  st->count = 0;
}

int oversized(const TableDef* def) {
  if (def->header_size <= REC_BUF_SIZE && def->record_size <= REC_BUF_SIZE) return 0;
  tabmill_warning("BLOCKSIZE", def->name);
  return 1;
}

}  // namespace

// The domain's folder is its name in lower case; the application folder
// stays as given, so that messages name it as the user wrote it.
int make_ctpath(DomainOutput* out, const char* app_dir, const char* domain) {
  char text[CT_DIR_MAX + 2];
  const size_t app_len = strlen(app_dir);
  const int n = domain && domain[0]
                    ? snprintf(text, sizeof text, "%s/%s/ct/", app_dir, domain)
                    : snprintf(text, sizeof text, "%s/ct/", app_dir);
  if (n < 0 || n > CT_DIR_MAX) {
    out->directory[0] = '\0';
    return -1;
  }
  for (char* p = text + app_len; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  copy(out->directory, sizeof out->directory, text);
  return 0;
}

void tg_set_outputs(DomainOutput* outputs, int count) {
  g_out = outputs;
  g_count = count;
  tabmill_set_fatal_hook(outputs ? discard_all : nullptr);
}

namespace {

// Whether a temporary file's target is one that a run writes.
bool run_file(const char* name, void*) {
  const size_t n = strlen(name);
  for (const char* ext : {".ct", ".cto"}) {
    const size_t k = strlen(ext);
    if (n > k && strcasecmp(name + n - k, ext) == 0) return true;
  }
  return strcmp(name, "tagcheck.sum") == 0;
}

}  // namespace

int tg_sweep_temps(const DomainOutput* outputs, int count) {
  int removed = 0;
  for (int i = 0; outputs && i < count; ++i) {
    char real[PATH_FULL_SIZE];
    if (!outputs[i].directory[0]) continue;
    const int n = path_resolve_text(outputs[i].directory, real, sizeof real) == 0 ? afile_sweep(real, run_file, nullptr) : -1;
    if (n < 0) {
      tabmill_step_error("LOOKFAIL", outputs[i].directory);
      continue;
    }
    removed += n;
  }
  return removed;
}

void tg_begin_file(const char* table_file) {
  copy(g_file, sizeof g_file, table_file);
  g_domain[0] = '\0';
}

int select_output(TableDef* def, const char* domain) {
  int i = 0;
  while (i < g_count && strcasecmp(domain_name(i), domain) != 0) ++i;
  // The application level is the last entry, found by its empty name.
  if (i == g_count) {
    fprintf(stderr, " Record contains invalid field (DOMAIN=\"%s\") - skipping\n", domain);
    return 0;
  }
  if (g_out[i].state == OUT_CLOSED) create_output(&g_out[i]);
  g_out[i].written = 1;
  def->output = &g_out[i];
  return 1;
}

int proc_table(TableDef* def) {
  cd_set_domain_filter(nullptr, nullptr);
  g_header_domain = 0;
  if (oversized(def)) return 0;
  Substs st{};
  int ok = 1;
  if (def->header) {
    def->header->cursor = open_table(def->header->table);
    ok = def->header->cursor != nullptr;
    open_substs(&st, def->header);
  }
  for (SectionDef* s = def->records; ok && s; s = s->next) {
    s->cursor = open_table(s->table);
    ok = s->cursor != nullptr;
    open_substs(&st, s);
  }
  int result = 0;
  if (ok) result = def->header ? proc_hdr(def) : (proc_records(def, nullptr), 1);
  close_all(def, &st);
  cd_set_domain_filter(nullptr, nullptr);
  return result;
}

void end_table() {
  for (int i = 0; i < g_count; ++i)
    if (g_out[i].state == OUT_HAS_TABLE) g_out[i].state = OUT_OPEN;
}

namespace {

// Removes a file named in the system's own terms; 1 when one was there.
// Removes a table file the run no longer makes: 1 removed, 0 there was
// none; one that could not be looked at or removed is named and fails the
// step (-1).
int remove_file(const char* full) {
  char real[PATH_FULL_SIZE];
  struct stat st;
  if (path_resolve_text(full, real, sizeof real) == 0) {
    if (lstat(real, &st) != 0 && errno == ENOENT) return 0;
    if (afile_remove(real) == AFILE_OK) return 1;
  }
  tabmill_step_error("REMOVEFAIL", full);
  return -1;
}

// Puts the output's file in place unless that changes nothing: a file equal
// to the one there is left as it stands, and an on-line file (".cto") equal
// to the active table (".ct") is not written at all (a pending one is then
// older than the configuration and goes), so that a run with nothing to
// change gives the next on-line change nothing to install. The
// application level's on-line file is written whenever a domain's is
// pending (`needed`): livemend finds the names of the tables to install
// there. *pending: the output's on-line file is there now. A CtRc.
int put_in_place(DomainOutput* o, bool needed, bool* pending) {
  char full[PATH_FULL_SIZE];
  *pending = true;
  const bool named = snprintf(full, sizeof full, "%s%s", o->directory, g_file) < static_cast<int>(sizeof full);
  // A file that could not be compared is not replaced on a guess.
  const int same = named ? ct_writer_matches(&o->ct, full) : 0;
  if (same < 0) {
    ct_discard(&o->ct);
    return CT_EOPEN;
  }
  if (same) return ct_discard(&o->ct);
  const size_t n = named ? strlen(full) : 0;
  if (!needed && n > 4 && strcasecmp(full + n - 4, ".cto") == 0) {
    char active[PATH_FULL_SIZE];
    snprintf(active, sizeof active, "%.*s.ct", static_cast<int>(n - 4), full);
    const int like = ct_writer_matches(&o->ct, active);
    if (like < 0) {
      ct_discard(&o->ct);
      return CT_EOPEN;
    }
    if (like) {
      if (remove_file(full) > 0) tabmill_note_change();
      *pending = false;
      return ct_discard(&o->ct);
    }
  }
  // Counted once the file is in place: a file that could not take its
  // place left the old one as it was.
  const int rc = ct_close(&o->ct);
  if (rc == CT_OK) tabmill_note_change();
  return rc;
}

}  // namespace

void close_outputs() {
  DomainOutput* app = g_count > 0 ? &g_out[g_count - 1] : nullptr;
  if (app && app->state == OUT_CLOSED) create_output(app);
  if (app) app->written = 1;
  bool domain_pending = false;
  for (int i = 0; i < g_count; ++i) {
    DomainOutput* o = &g_out[i];
    if (o->state == OUT_CLOSED) continue;
    bool pending = false;
    const int rc = put_in_place(o, o == app && domain_pending, &pending);
    if (o != app) domain_pending = domain_pending || pending;
    o->state = OUT_CLOSED;
    o->ct = CtFile{};
    if (rc != CT_OK) {
      const int err = errno;  // the failed call's reason, not the discards'
      discard_all();
      errno = err;
      fail(o, rc, "CTCREATE");
    }
  }
}

int tg_table_file(const char* name, int online, int report_missing) {
  tabmill_step_begin();
  if (tmg_open(name, report_missing) != 0) return -1;
  TableDef* list = nullptr;
  int keep_ct = 0;
  int tok = tmg_token();
  while (tok != TK_EOF) {
    if (tok == TK_TABLE) {
      tok = tmg_table(&list, name);
    } else if (tok == TK_NO_ONLINE_EXT) {
      keep_ct = 1;
      tok = tmg_token();
    } else {
      tabmill_warning("TABLE", tmg_text());
      tmg_close();
      return -2;
    }
  }
  tmg_close();
  char file[64];
  copy(file, sizeof file, name);
  char* dot = strrchr(file, '.');
  if (dot) *dot = '\0';
  strncat(file, online && !keep_ct ? ".cto" : ".ct", sizeof file - strlen(file) - 1);
  tg_begin_file(file);
  for (int i = 0; i < g_count; ++i) g_out[i].written = 0;
  for (TableDef* d = list; d; d = d->next) {
    d->output = nullptr;
    proc_table(d);
    end_table();
  }
  // A failure anywhere in the file leaves every old file of it as it was.
  if (tabmill_step_errors() > 0) {
    discard_all();
    tabmill_warning("STEPFAIL", file);
    return -3;
  }
  close_outputs();
  // The file of a domain that got nothing this time goes, so that no stale
  // table remains; the new files are in place by now.
  for (int i = 0; i < g_count; ++i) {
    if (g_out[i].written) continue;
    char full[PATH_FULL_SIZE];
    if (snprintf(full, sizeof full, "%s%s", g_out[i].directory, file) < static_cast<int>(sizeof full) &&
        remove_file(full) > 0)
      tabmill_note_change();
  }
  return 0;
}
