// Configuration database access of the table generator (see cdb.h).
#include "tablegen/cdb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/base/fullio.h"
#include "common/base/runmark.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "sql/sql_codes.h"
#include "sql/sv_da.h"
#include "sql/sv_index.h"
#include "sql/sv_range.h"
#include "sql/sv_table.h"
#include "tablegen/service.h"

namespace {

constexpr int kKeptMax = 16;

struct SubstEntry {
  char text[128];
  SvCursor* stmt;
};

// A file as it was before the run wrote into it: its content (none when
// the file did not exist) and its modification time.
struct Image {
  char path[PATH_FULL_SIZE];
  char* bytes;
  size_t size;
  timespec time;
  bool existed;
};

struct TableName {
  char name[CD_TABLE_NAME_MAX + 1];
};

struct CdState {
  SvConnection* conn;
  char directory[PATH_TEXT_SIZE];
  SvConnectBlock block;
  char stmt[CD_STMT_SIZE];
  size_t stmt_len;
  char filter_column[CD_COLUMN_NAME_MAX + 1];
  char domain[64];
  int verbosity;
  SvCursor* type_stmt;
  SvCursor* typenbr_stmt;
  SvCursor* descr_stmt;
  SvCursor* dimen_stmt;
  SvCursor* domain_stmt;
  SubstEntry subst[CD_SUBST_ENTRIES];
  int subst_next;
  SvCursor** kept[kKeptMax];
  int kept_count;
  char last_failure[200];  // the failure cd_fail printed last, with its step
  int held;                // cd_hold_run holds the database
  Image* images;  // every file kept, in the order kept
  int nimages;
  int images_room;
  TableName* kept_tables;  // the tables whose files are kept
  int nkept_tables;
  int kept_tables_room;
  int wrote_rows;
  int address_write_failed;
  // A descriptor the hold keeps for the give-back (a run that ran out of
  // descriptors still puts its files back): has_reserve says it is open.
  int reserve_fd;
  int has_reserve;
};

CdState g_cd;

// ---- the statement buffer ----------------------------------------------------
void sb_reset() {
  g_cd.stmt[0] = '\0';
  g_cd.stmt_len = 0;
}

// Appends texts; -1 (buffer unchanged past its old end) when they would not fit.
int sb_add(const char* text) {
  const size_t n = strlen(text);
  if (g_cd.stmt_len + n >= sizeof g_cd.stmt) {
    g_cd.stmt[g_cd.stmt_len] = '\0';
    return -1;
  }
  memcpy(g_cd.stmt + g_cd.stmt_len, text, n + 1);
  g_cd.stmt_len += n;
  return 0;
}

int sb_build(std::initializer_list<const char*> parts) {
  sb_reset();
  for (const char* p : parts)
    if (sb_add(p) != 0) return -1;
  return 0;
}

// Reports a name that cannot go into a statement; always printed, since the
// call fails without touching the database.
void bad_name(const char* what, const char* name) {
  char line[256];
  msg_format(line, sizeof line, msg_get("BADSQLNAME"), what, name ? name : "<null>");
  fprintf(stderr, "%s\n", line);
  tabmill_step_failed();
}

int check_table(const char* name) {
  if (cd_name_ok(name, CD_TABLE_NAME_MAX)) return 0;
  bad_name("table", name);
  return -1;
}

int check_column(const char* name) {
  if (cd_name_ok(name, CD_COLUMN_NAME_MAX)) return 0;
  bad_name("column", name);
  return -1;
}

void too_long() {
  char line[256];
  msg_format(line, sizeof line, msg_get("STMTLONG"), CD_STMT_SIZE);
  fprintf(stderr, "%s\n", line);
  tabmill_step_failed();
}

void trace_line(const char* text) {
  fputs(text, stdout);
}

void close_stmt(SvCursor** slot) {
  if (*slot) sv_close_cursor(*slot);
  *slot = nullptr;
}

// Describes the statement buffer, gives both areas one row and prepares:
// the cursor, or none (areas freed).
SvCursor* prepare_buffer(SvDescArea** params_out) {
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (params_out) *params_out = nullptr;
  if (sv_describe_sql(g_cd.conn, g_cd.stmt, &params, &outputs) != 0) return nullptr;
  for (SvDescArea* a : {params, outputs}) {
    if (a && sv_alloc_da_data(a, 1) != 0) {
      for (SvDescArea* b : {params, outputs}) {
        if (b) {
          sv_free_da_data(b);
          sv_free_da(b);
        }
      }
      return nullptr;
    }
  }
  SvCursor* c = sv_prepare(g_cd.conn, g_cd.stmt, params, outputs);
  if (c && params_out) *params_out = params;
  return c;
}

// Runs a cached one-value lookup: parameter 0 is the key; column 0 of the
// first row goes into out (size bytes).
// A database error is reported against the table (cd_fail) and gives -1
// like a missing row.
int lookup_value(SvCursor** slot, const char* text, const char* table, const char* key,
                 char* out, size_t size) {
  out[0] = '\0';
  if (!g_cd.conn) return -1;
  if (!*slot) {
    if (sb_build({text}) != 0) return -1;
    *slot = prepare_buffer(nullptr);
    if (!*slot) {
      cd_fail(table, "LOOKUP -- sv_prepare");
      return -1;
    }
  }
  cd_set_param(*slot, 0, key);
  const int got = cd_exec_fetch(*slot);
  if (got < 0) cd_fail(table, "LOOKUP -- sv_exec");
  if (got != 1) return -1;
  cd_column_text(*slot, 0, out, size);
  return 0;
}

void cut_copy(char* out, const char* in, size_t size) {
  size_t n = strlen(in);
  if (n > size - 1) n = size - 1;
  memcpy(out, in, n);
  out[n] = '\0';
}

// ---- before-images ----------------------------------------------------------
// Room for one more item in an array that grows by doubling: 0, or -1
// without memory (the array stays as it was).
template <typename T>
int grow(T** items, int count, int* room) {
  if (count < *room) return 0;
  const int more = *room ? *room * 2 : 8;
  T* grown = static_cast<T*>(realloc(*items, sizeof(T) * static_cast<size_t>(more)));
  if (!grown) return -1;
  *items = grown;
  *room = more;
  return 0;
}

// Keeps the file <directory>/<name> as it is now; 0, or -1 (reported) when
// it cannot be read. A file kept already stays as first kept.
int keep_image(const char* name) {
  char text[PATH_FULL_SIZE];
  char real[PATH_FULL_SIZE];
  if (snprintf(text, sizeof text, "%s/%s", g_cd.directory, name) >= static_cast<int>(sizeof text) ||
      path_resolve_text(text, real, sizeof real) != 0)
    return -1;
  for (int i = 0; i < g_cd.nimages; ++i)
    if (strcmp(g_cd.images[i].path, real) == 0) return 0;
  if (grow(&g_cd.images, g_cd.nimages, &g_cd.images_room) != 0) return -1;
  Image* m = &g_cd.images[g_cd.nimages];
  *m = Image{};
  snprintf(m->path, sizeof m->path, "%s", real);
  // A descriptor of its own: the engine's locks belong to its own open
  // files, so this one takes and gives back none of them.
  const int fd = open(real, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    if (errno != ENOENT) return -1;
    if (runmark_note_image(m->path, nullptr, 0, false, timespec{}) != 0) return -1;
    ++g_cd.nimages;  // put back as absent
    return 0;
  }
  int rc = -1;
  if (fstat(fd, &st) == 0) {
    m->size = static_cast<size_t>(st.st_size);
    m->bytes = static_cast<char*>(malloc(m->size ? m->size : 1));
    // A run's journal keeps the image on disk too, for the next run to
    // put back when this one is cut short.
    if (m->bytes && io_pread_full(fd, m->bytes, m->size, 0) == IO_OK &&
        runmark_note_image(m->path, m->bytes, m->size, true, st.st_mtim) == 0) {
      m->time = st.st_mtim;
      m->existed = true;
      ++g_cd.nimages;
      rc = 0;
    } else {
      free(m->bytes);
      m->bytes = nullptr;
    }
  }
  close(fd);
  return rc;
}

// Keeps a table's data file (as the catalogue names it) and its index
// file, named as the engine names it (sv_index_file_name).
int keep_table_files(const char* data_file) {
  char index[80];
  if (keep_image(data_file) != 0 || sv_index_file_name(data_file, index, sizeof index) != 0)
    return -1;
  return keep_image(index);
}

// Puts one kept file back in place, on the same file (the engine's locks
// and other processes' open files stay on it): content, size, time.
int put_back(const Image* m) {
  if (!m->existed) return unlink(m->path) == 0 || errno == ENOENT ? 0 : -1;
  const int fd = open(m->path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = io_pwrite_full(fd, m->bytes, m->size, 0) == IO_OK &&
            ftruncate(fd, static_cast<off_t>(m->size)) == 0 && fdatasync(fd) == 0;
  const timespec times[2] = {{0, UTIME_OMIT}, m->time};
  ok = ok && futimens(fd, times) == 0;
  return close(fd) == 0 && ok ? 0 : -1;
}

void take_reserve() {
  if (g_cd.has_reserve) return;
  g_cd.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_cd.has_reserve = g_cd.reserve_fd >= 0;
}

void drop_reserve() {
  if (g_cd.has_reserve) close(g_cd.reserve_fd);
  g_cd.has_reserve = 0;
}

void free_images() {
  for (int i = 0; i < g_cd.nimages; ++i) free(g_cd.images[i].bytes);
  free(g_cd.images);
  free(g_cd.kept_tables);
  g_cd.images = nullptr;
  g_cd.kept_tables = nullptr;
  g_cd.nimages = g_cd.images_room = 0;
  g_cd.nkept_tables = g_cd.kept_tables_room = 0;
}

}  // namespace

// ---- failures ----------------------------------------------------------------------
void cd_fail(const char* table, const char* label) {
  const int32_t code = sql_code;
  tabmill_step_failed();
  // The same failure met again in the same step (every lookup of a tag in a
  // damaged table meets it) is counted but printed once.
  char key[200];
  snprintf(key, sizeof key, "%s|%s|%d|%d", table ? table : "", label ? label : "",
           static_cast<int>(code), tabmill_step_number());
  if (strcmp(key, g_cd.last_failure) == 0) return;
  snprintf(g_cd.last_failure, sizeof g_cd.last_failure, "%s", key);
  char text[300];
  snprintf(text, sizeof text, "%s", code != 0 ? sv_set_error(nullptr, code) : "");
  char line[1024];
  msg_format(line, sizeof line, msg_get("DBFAIL"), table ? table : "", text, static_cast<int>(code),
             label ? label : "");
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
  sql_code = code;
}

void cd_fail_sys(const char* table, int err) {
  tabmill_step_failed();
  char key[200];
  snprintf(key, sizeof key, "%s|sys|%d|%d", table ? table : "", err, tabmill_step_number());
  if (strcmp(key, g_cd.last_failure) == 0) return;
  snprintf(g_cd.last_failure, sizeof g_cd.last_failure, "%s", key);
  fflush(stdout);
  char line[512];
  msg_format(line, sizeof line, msg_get("KEEPFAIL"), table ? table : "", strerror(err));
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

int cd_required_table(const char* name) {
  if (!name) return 0;
  for (const char* t : {"DOMAIN", "TYPE", "OBJECT", "SYS"})
    if (strcasecmp(name, t) == 0) return 1;
  return 0;
}

// ---- settings --------------------------------------------------------------------
void cd_set_verbosity(int v) { g_cd.verbosity = v; }
int cd_verbosity() { return g_cd.verbosity; }

void cd_set_domain_filter(const char* column, const char* domain) {
  cut_copy(g_cd.filter_column, column ? column : "", sizeof g_cd.filter_column);
  cut_copy(g_cd.domain, domain ? domain : "", sizeof g_cd.domain);
}

int cd_name_ok(const char* text, int max) {
  if (!text || !text[0]) return 0;
  if (isdigit(static_cast<unsigned char>(text[0]))) return 0;
  int n = 0;
  for (const char* p = text; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(isascii(c) && (isalnum(c) || c == '_'))) return 0;
  }
  return n <= max ? 1 : 0;
}

// ---- connection -------------------------------------------------------------------
int cd_connect(const char* directory) {
  if (g_cd.conn) return 0;
  // A folder that does not fit is refused, never cut to another one.
  if (!directory) directory = "";
  if (strlen(directory) >= sizeof g_cd.directory) return -1;
  cut_copy(g_cd.directory, directory, sizeof g_cd.directory);
  g_cd.block = SvConnectBlock{"TAVOLAN", "TABLEGEN", g_cd.directory, "TABMILL", nullptr, nullptr};
  sv_set_error_reporter(print_sql_error);
  sv_set_sort_unserved_order(1);
  g_cd.conn = sv_open(&g_cd.block);
  if (!g_cd.conn) {
    cd_report("CONNECT -- ");
    return -1;
  }
  return 0;
}

void cd_disconnect() {
  if (!g_cd.conn) return;
  cd_release_run();
  sv_commit(g_cd.conn);
  sv_close(g_cd.conn);
  g_cd.conn = nullptr;
  g_cd.wrote_rows = 0;
  g_cd.address_write_failed = 0;
}

int cd_hold_run() {
  if (g_cd.held) return 0;
  if (!g_cd.conn || sv_hold_database(g_cd.conn) != 0) {
    cd_fail(sql_code == SQLERR_INUSE ? sv_inuse_table() : "", "HOLD -- sv_hold_database");
    return -1;
  }
  g_cd.held = 1;
  free_images();
  // A run whose catalogue cannot be given back could not leave the
  // database as it found it: it lets the database go and writes nothing.
  // Giving a file back takes a descriptor of its own, kept from here.
  take_reserve();
  if (!g_cd.has_reserve || keep_image(SV_CATALOGUE_DATA) != 0 || keep_image(SV_CATALOGUE_INDEX) != 0) {
    const int error = errno;
    drop_reserve();
    free_images();
    sv_release_database(g_cd.conn);
    g_cd.held = 0;
    char line[512];
    msg_format(line, sizeof line, msg_get("DBFAIL"), "SYSTEM_TABLE", strerror(error), error,
               "HOLD -- before-image");
    fflush(stdout);
    fprintf(stderr, "%s\n", line);
    return -2;
  }
  return 0;
}

int cd_sync_kept() {
  for (int i = 0; i < g_cd.nimages; ++i) {
    const int fd = open(g_cd.images[i].path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a file the run did not make after all
      cd_fail("", "SYNC -- open");
      return -1;
    }
    const int rc = fsync(fd);
    close(fd);
    if (rc != 0) {
      cd_fail("", "SYNC -- fsync");
      return -1;
    }
  }
  // Files the run made have their names in the folder.
  char real[PATH_FULL_SIZE];
  if (g_cd.nimages > 0 && path_resolve_text(g_cd.directory, real, sizeof real) == 0) {
    const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int rc = fd >= 0 ? fsync(fd) : -1;
    if (fd >= 0) close(fd);
    if (rc != 0 && errno != EINVAL) {
      cd_fail("", "SYNC -- folder");
      return -1;
    }
  }
  return 0;
}

int cd_journal_images() {
  for (int i = 0; i < g_cd.nimages; ++i) {
    const Image* m = &g_cd.images[i];
    if (runmark_note_image(m->path, m->bytes, m->size, m->existed, m->time) != 0) return -1;
  }
  return 0;
}

int cd_before_write(const char* table) {
  g_cd.wrote_rows = 1;
  if (!g_cd.held) return 0;
  if (!table) return -1;
  for (int i = 0; i < g_cd.nkept_tables; ++i)
    if (strcasecmp(g_cd.kept_tables[i].name, table) == 0) return 0;
  // The table's files by the catalogue's name for them; the table counts
  // as kept only once both are.
  char base[64] = "";
  SvCursor* c = cd_prepare_once("SELECT TFILE FROM SYSTEM_TABLE WHERE TNAME = ?", nullptr, nullptr);
  if (c) {
    cd_set_param(c, 0, table);
    if (cd_exec_fetch(c) == 1) cd_column_text(c, 0, base, sizeof base);
    sv_close_cursor(c);
  }
  errno = 0;
  if (!base[0] || keep_table_files(base) != 0 ||
      grow(&g_cd.kept_tables, g_cd.nkept_tables, &g_cd.kept_tables_room) != 0) {
    // A file that could not be read or kept (a full disk for the journal)
    // is named in the system's words: the engine has no code for it.
    const int err = base[0] ? errno : 0;
    if (err) cd_fail_sys(table, err);
    else cd_fail(table, "WRITE -- before-image");
    return -1;
  }
  cut_copy(g_cd.kept_tables[g_cd.nkept_tables++].name, table, sizeof g_cd.kept_tables[0].name);
  return 0;
}

int cd_wrote_rows() { return g_cd.wrote_rows; }
void cd_note_address_write_failed() { g_cd.address_write_failed = 1; }
int cd_address_write_failed() { return g_cd.address_write_failed; }

int cd_give_back() {
  int rc = 0;
  drop_reserve();
  if (g_cd.held) {
    for (int i = 0; i < g_cd.nimages; ++i) {
      if (put_back(&g_cd.images[i]) == 0) continue;
      char line[512];
      msg_format(line, sizeof line, msg_get("DBFAIL"), g_cd.images[i].path, strerror(errno), errno,
                 "GIVE BACK -- put back");
      fprintf(stderr, "%s\n", line);
      rc = -1;
    }
  }
  free_images();
  // Nothing of the run reaches the files any more: the statements and the
  // connection are left as they are, unclosed.
  for (int i = 0; i < g_cd.kept_count; ++i) *g_cd.kept[i] = nullptr;
  g_cd.kept_count = 0;
  for (SvCursor** slot : {&g_cd.type_stmt, &g_cd.typenbr_stmt, &g_cd.descr_stmt, &g_cd.dimen_stmt,
                          &g_cd.domain_stmt})
    *slot = nullptr;
  for (SubstEntry& e : g_cd.subst) {
    e.stmt = nullptr;
    e.text[0] = '\0';
  }
  g_cd.conn = nullptr;
  g_cd.held = 0;
  g_cd.wrote_rows = 0;
  return rc;
}

int cd_write_back_run() {
  if (!g_cd.held) return 0;
  // The tables no statement uses any more close now, within the hold: the
  // open flags they write are the run's. The writes the engine made on its
  // own (those flags) and could not report to a statement count too.
  sv_close_idle_tables(g_cd.conn);
  if (sv_write_back_database(g_cd.conn) != 0 || sv_hold_failed(g_cd.conn)) {
    cd_fail("", "WRITE BACK -- sv_write_back_database");
    return -1;
  }
  return 0;
}

int cd_release_run() {
  if (!g_cd.held) return 0;
  drop_reserve();
  free_images();
  g_cd.held = 0;
  if (sv_release_database(g_cd.conn) != 0) {
    cd_fail("", "RELEASE -- sv_release_database");
    return -1;
  }
  return 0;
}

SvConnection* cd_connection() { return g_cd.conn; }
const char* cd_directory() { return g_cd.directory; }

void cd_report(const char* label) {
  if (g_cd.verbosity == 0) return;
  char line[512];
  msg_format(line, sizeof line, msg_get("DBE_HDR"), static_cast<int>(sv_sqlcode_status(sql_code)),
             static_cast<int>(sql_code), label);
  fputs(line, stderr);
  if (g_cd.conn) sv_set_error(g_cd.conn, sql_code);
}

void print_sql_error(int16_t, const char* statement, const char*, const char* text) {
  fprintf(stderr, "\nSQL STMT: %s\nERROR: %s\n", statement ? statement : "<null>",
          text ? text : "");
  fflush(stderr);
}

// ---- table cursors -------------------------------------------------------------------
CdTable* cd_open(const char* directory, char* table) {
  if (cd_connect(directory) != 0) return nullptr;
  if (!table) return nullptr;
  char* dot = strchr(table, '.');
  if (dot) *dot = '\0';
  if (check_table(table) != 0) return nullptr;
  SvDescArea* area = sv_describe_table(g_cd.conn, table);
  if (!area) {
    // A table the catalogue lacks makes its definition write nothing; any
    // other failure (a damaged or missing file) fails the step.
    if (sql_code != SQLERR_TBLNOTFOUND || cd_required_table(table))
      cd_fail(table, "OPEN -- sv_describe_table");
    cd_report("OPEN -- sv_describe_table");
    if (g_cd.verbosity != 0) {
      char line[256];
      msg_format(line, sizeof line, msg_get("ESELTBL"), table);
      fputs(line, stderr);
    }
    return nullptr;
  }
  CdTable* t = static_cast<CdTable*>(calloc(1, sizeof(CdTable)));
  if (!t) {
    char line[256];
    msg_format(line, sizeof line, msg_get("NEEDBYTES"), static_cast<int>(sizeof(CdTable)));
    fputs(line, stderr);
    tabmill_step_failed();
    sv_free_da(area);
    return nullptr;
  }
  if (sv_alloc_da_data(area, 1) != 0) {
    cd_fail(table, "OPEN -- sv_alloc_da_data");
    cd_report("OPEN -- sv_alloc_da_data");
    sv_free_da(area);
    free(t);
    return nullptr;
  }
  if (g_cd.verbosity > 2) {
    char line[256];
    msg_format(line, sizeof line, msg_get("NFLDS"), table);
    trace_line(line);
  }
  t->columns = area->column_count;
  cut_copy(t->name, table, sizeof t->name);
  t->area = area;
  t->state = -1;
  return t;
}

// The area belongs to the first-record statement when there is one; the find
// statement only borrows it.
void cd_close(CdTable* t) {
  if (!t) return;
  if (g_cd.verbosity > 1) printf("cd_close(%s)\n", t->name);
  if (t->find) {
    t->find->outputs = nullptr;
    sv_close_cursor(t->find);
  }
  if (t->first) {
    sv_close_cursor(t->first);
  } else if (t->area) {
    sv_free_da_data(t->area);
    sv_free_da(t->area);
  }
  free(t);
}

namespace {

// A failed prepare has freed the shared area: the other statement lets go of
// it and the cursor can no longer read rows.
void lose_area(CdTable* t) {
  if (t->first) {
    t->first->outputs = nullptr;
    sv_close_cursor(t->first);
    t->first = nullptr;
  }
  if (t->find) {
    t->find->outputs = nullptr;
    sv_close_cursor(t->find);
    t->find = nullptr;
  }
  t->area = nullptr;
  t->current = nullptr;
}

// Describes the statement buffer for its output area alone (the parameter
// area of the statement that follows) and gives it one row.
SvDescArea* key_area() {
  SvDescArea* out = sv_describe_output(g_cd.conn, g_cd.stmt);
  if (!out) return nullptr;
  if (sv_alloc_da_data(out, 1) != 0) {
    sv_free_da(out);
    return nullptr;
  }
  return out;
}

}  // namespace

int FIRST_RECORD(CdTable* t, CdSortList sort) {
  if (!t) return -2;
  t->state = -1;
  t->failed = 0;
  const bool filter = g_cd.filter_column[0] != '\0';
  if (!t->first) {
    if (!t->area || check_table(t->name) != 0) return -2;
    if (filter && check_column(g_cd.filter_column) != 0) return -2;
    SvDescArea* params = nullptr;
    if (filter) {
      if (sb_build({"SELECT ", g_cd.filter_column, " FROM ", t->name}) != 0) {
        too_long();
        return -2;
      }
      params = key_area();
      if (!params) {
        cd_fail(t->name, "FIRST_RECORD -- sv_describe_sql");
        cd_report("FIRST_RECORD -- sv_describe_sql");
        return -2;
      }
      for (SvDaColumn* c = params->columns; c < params->columns + params->column_count; ++c) c->kind = 2;
    }
    int rc = filter ? sb_build({"SELECT * FROM ", t->name, " WHERE ", g_cd.filter_column, " = ?"})
                    : sb_build({"SELECT * FROM ", t->name});
    if (rc == 0) rc = cd_order_by(sort);
    if (rc != 0) {
      if (params) {
        sv_free_da_data(params);
        sv_free_da(params);
      }
      if (g_cd.stmt_len + 1 >= sizeof g_cd.stmt) too_long();
      return -2;
    }
    t->first = sv_prepare(g_cd.conn, g_cd.stmt, params, t->area);
    if (!t->first) {
      cd_fail(t->name, "FIRST_RECORD -- sv_prepare");
      cd_report("FIRST_RECORD -- sv_prepare");
      lose_area(t);
      return -2;
    }
  }
  t->current = t->first;
  if (filter) cd_set_param(t->first, 0, g_cd.domain);
  if (sv_exec(t->first) != 0) {
    if (sql_code != SQLWRN_NOTFOUND) {
      cd_fail(t->name, "FIRST_RECORD -- sv_exec");
      cd_report("FIRST_RECORD -- sv_exec");
      return -2;
    }
    return -1;
  }
  t->state = 0;
  return cd_next(t);
}

int FIND_RECORD(CdTable* t, const char* key, const char* column, CdSortList sort) {
  if (!t || !key || !column) return -2;
  t->state = -1;
  t->failed = 0;
  const bool filter = g_cd.filter_column[0] != '\0';
  if (!t->find) {
    if (!t->area || check_table(t->name) != 0 || check_column(column) != 0) return -2;
    if (filter && check_column(g_cd.filter_column) != 0) return -2;
    int rc = filter ? sb_build({"SELECT ", column, ", ", g_cd.filter_column, " FROM ", t->name})
                    : sb_build({"SELECT ", column, " FROM ", t->name});
    if (rc != 0) {
      too_long();
      return -2;
    }
    SvDescArea* params = key_area();
    if (!params) {
      cd_fail(t->name, "FIND_RECORD -- sv_describe_sql");
      cd_report("FIND_RECORD -- sv_describe_sql");
      return -2;
    }
    for (SvDaColumn* c = params->columns; c < params->columns + params->column_count; ++c) c->kind = 2;
    rc = filter ? sb_build({"SELECT * FROM ", t->name, " WHERE ", column, " = ? and ",
                            g_cd.filter_column, " = ?"})
                : sb_build({"SELECT * FROM ", t->name, " WHERE ", column, " = ?"});
    if (rc == 0) rc = cd_order_by(sort);
    if (rc != 0) {
      sv_free_da_data(params);
      sv_free_da(params);
      if (g_cd.stmt_len + 1 >= sizeof g_cd.stmt) too_long();
      return -2;
    }
    t->find = sv_prepare(g_cd.conn, g_cd.stmt, params, t->area);
    if (!t->find) {
      cd_fail(t->name, "FIND_RECORD -- sv_prepare");
      cd_report("FIND_RECORD -- sv_prepare");
      lose_area(t);
      return -2;
    }
  }
  t->current = t->find;
  cd_set_param(t->find, 0, key);
  if (filter) cd_set_param(t->find, 1, g_cd.domain);
  if (sv_exec(t->find) != 0) {
    if (sql_code == SQLWRN_NOTFOUND) return 0;
    cd_fail(t->name, "FIND_RECORD -- sv_exec");
    return -2;
  }
  t->state = 0;
  if (cd_next(t) == 0) return 1;
  return t->failed ? -2 : 0;
}

int cd_next(CdTable* t) {
  if (!t) return -1;
  if (t->state != 0 || !t->current) {
    t->state = -1;
    return -1;
  }
  const int got = sv_fetch(t->current, 1);
  if (got == 1) return 0;
  t->state = -1;
  // A failed fetch is not the end of the rows.
  if (got < 0) {
    t->failed = 1;
    cd_fail(t->name, "FETCH -- sv_fetch");
  }
  return -1;
}

int cd_at_end(const CdTable* t) { return (!t || t->state != 0) ? 1 : 0; }

const char* cd_get_field(CdTable* t, long column) {
  if (!t) return "";
  if (g_cd.verbosity > 2) printf("cd_get_field %s, %ld", t->name, column);
  if (t->state != 0 || !t->current || column < 0 || column > 0x7fff) {
    t->value[0] = '\0';
    return t->value;
  }
  return cd_column_text(t->current, static_cast<int>(column), t->value, sizeof t->value);
}

int cd_field_index(const CdTable* t, const char* column) {
  if (!t || !t->area || !column) return -1;
  for (int i = 0; i < t->area->column_count; ++i)
    if (strcmp(t->area->columns[i].name, column) == 0) return i;
  return -1;
}

int cd_lock(const CdTable* t, int) { return t ? 0 : -1; }
void cd_begin(CdTable*) {}
void cd_end(CdTable*) {}

// ---- statement helpers ----------------------------------------------------------------
char* cd_column_text(const SvCursor* stmt, int column, char* buf, size_t size) {
  if (size == 0) return buf;
  if (!stmt || !stmt->outputs || column < 0 || column >= stmt->outputs->column_count) {
    if (g_cd.verbosity > 2) trace_line(msg_get("INVSTMT"));
    memset(buf, 0, size);
    return buf;
  }
  const SvDaColumn& c = stmt->outputs->columns[column];
  if (!c.data || (c.indicators && c.indicators[0] == -1)) {
    if (g_cd.verbosity > 2) trace_line(" NULL SQLIND/SQLDATA\n");
    memset(buf, 0, size);
    return buf;
  }
  const char* e = static_cast<const char*>(c.data);
  size_t n = 0;
  switch (c.type) {
    case SV_TYPE_TEXT:
      n = strnlen(e, static_cast<size_t>(c.length));
      if (n > size - 1) n = size - 1;
      memcpy(buf, e, n);
      buf[n] = '\0';
      break;
    case SV_TYPE_INT32: {
      int32_t v;
      memcpy(&v, e, 4);
      snprintf(buf, size, "%d", v);
      break;
    }
    case SV_TYPE_DOUBLE: {
      double v;
      memcpy(&v, e, 8);
      snprintf(buf, size, "%g", v);
      break;
    }
    default: {
      int16_t v;
      memcpy(&v, e, 2);
      snprintf(buf, size, "%d", v);
      break;
    }
  }
  if (g_cd.verbosity > 2) printf(" %s[%d]: '%s'\n", msg_get("DATA"), static_cast<int>(strlen(buf)), buf);
  n = strlen(buf);
  while (n > 0 && buf[n - 1] == ' ') buf[--n] = '\0';
  return buf;
}

void cd_set_param(SvCursor* stmt, int number, const char* text) {
  if (!stmt || !stmt->parameters || number < 0 || number >= stmt->parameters->column_count) return;
  SvDaColumn& c = stmt->parameters->columns[number];
  if (!c.data || c.length < 1) return;
  char* e = static_cast<char*>(c.data);
  cut_copy(e, text ? text : "", static_cast<size_t>(c.length));
  if (c.indicators) c.indicators[0] = 0;
  stmt->parameters->rows_in_use = 1;
}

int cd_order_by(CdSortList sort) {
  if (!sort || !sort[0]) return 0;
  for (CdSortList p = sort; *p; ++p)
    if (check_column(*p) != 0) return -1;
  if (sb_add(" ORDER BY ") != 0) return -1;
  for (CdSortList p = sort; *p; ++p) {
    if (p != sort && sb_add(",") != 0) return -1;
    if (sb_add(*p) != 0) return -1;
  }
  return 0;
}

SvCursor* cd_prepare_once(const char* text, const char* describe_label, const char* prepare_label) {
  if (!g_cd.conn) return nullptr;
  if (sb_build({text}) != 0) {
    too_long();
    return nullptr;
  }
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(g_cd.conn, g_cd.stmt, &params, &outputs) != 0) {
    if (describe_label) cd_report(describe_label);
    return nullptr;
  }
  for (SvDescArea* a : {params, outputs}) {
    if (a && sv_alloc_da_data(a, 1) != 0) {
      for (SvDescArea* b : {params, outputs}) {
        if (b) {
          sv_free_da_data(b);
          sv_free_da(b);
        }
      }
      if (prepare_label) cd_report(prepare_label);
      return nullptr;
    }
  }
  SvCursor* c = sv_prepare(g_cd.conn, g_cd.stmt, params, outputs);
  if (!c && prepare_label) cd_report(prepare_label);
  return c;
}

int cd_exec_fetch(SvCursor* stmt) {
  if (!stmt) return -1;
  // The execute and its fetch under one lock, taken and checked once.
  if (sv_hold_cursor(stmt) != 0) return -1;
  int got = -1;
  if (sv_exec(stmt) != 0) {
    got = sql_code == SQLWRN_NOTFOUND ? 0 : -1;
  } else {
    const int fetched = sv_fetch(stmt, 1);
    got = fetched < 0 ? -1 : fetched == 1 ? 1 : 0;
  }
  const int32_t code = sql_code;
  // A failure to give the lock back fails a lookup that went well.
  if (sv_release_statement(stmt->connection) != 0 && got >= 0) return -1;
  sql_code = code;
  return got;
}

// ---- lookups ------------------------------------------------------------------------------
const char* tag_name_key(const char* reference) {
  static char key[48];
  alignas(8) unsigned char mem[sizeof(TagRef)];
  TagRef* r = tagref_init(mem);
  if (reference && tagref_parse(r, reference) >= 0 &&
      tagref_format(r, TAGREF_NODE | TAGREF_NAME | TAGREF_MEMBER, key, sizeof key) >= 0)
    return key;
  cut_copy(key, reference ? reference : "", sizeof key);
  return key;
}

int tag_type_lookup(const char* reference, char* type, char* typenbr) {
  type[0] = '\0';
  typenbr[0] = '\0';
  if (lookup_value(&g_cd.type_stmt, "SELECT TAGTYPE FROM OBJECT WHERE TAGNAME = ?", "OBJECT",
                   tag_name_key(reference), type, 8) != 0)
    return -1;
  return lookup_value(&g_cd.typenbr_stmt, "SELECT SEGTYPENBR FROM TYPE WHERE SEGTYPE = ?", "TYPE",
                      type, typenbr, 5);
}

int tag_descr_lookup(const char* reference, char* out) {
  return lookup_value(&g_cd.descr_stmt, "SELECT TAGDESCR FROM OBJECT WHERE TAGNAME = ?", "OBJECT",
                      tag_name_key(reference), out, 80);
}

int tag_dimen_lookup(const char* reference, char* out) {
  if (lookup_value(&g_cd.dimen_stmt, "SELECT TAGDIMEN FROM OBJECT WHERE TAGNAME = ?", "OBJECT",
                   tag_name_key(reference), out, 80) != 0)
    return -1;
  size_t skip = 0;
  while (out[skip] && static_cast<unsigned char>(out[skip]) < '!') ++skip;
  memmove(out, out + skip, strlen(out + skip) + 1);
  return 0;
}

int tag_domain_lookup(const char* reference, char* out) {
  return lookup_value(&g_cd.domain_stmt, "SELECT TAGDOMAIN FROM OBJECT WHERE TAGNAME = ?",
                      "OBJECT", tag_name_key(reference), out, TG_DOMAIN_TEXT_SIZE);
}

int subst_lookup(const char* table, const char* key_column, const char* column,
                 const char* domain, const char* key, char* out) {
  out[0] = '\0';
  if (!g_cd.conn || !key) return -1;
  if (check_table(table) != 0 || check_column(key_column) != 0 || check_column(column) != 0)
    return -1;
  int rc = sb_build({"SELECT ", column, " FROM ", table, " WHERE ", key_column, " = ?"});
  if (rc == 0 && domain) rc = sb_add(" AND TAGDOMAIN = ?");
  if (rc != 0 || g_cd.stmt_len > 127) {
    too_long();
    return -1;
  }
  int found = -1;
  int empty = -1;
  for (int i = 0; i < CD_SUBST_ENTRIES; ++i) {
    if (g_cd.subst[i].text[0] == '\0') {
      if (empty < 0) empty = i;
    } else if (strcasecmp(g_cd.subst[i].text, g_cd.stmt) == 0) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    if (empty >= 0) {
      found = empty;
      g_cd.subst_next = empty;
    } else {
      found = g_cd.subst_next;
    }
    SubstEntry& e = g_cd.subst[found];
    close_stmt(&e.stmt);
    e.text[0] = '\0';
    e.stmt = prepare_buffer(nullptr);
    if (!e.stmt) {
      cd_fail(table, "SUBST -- sv_prepare");
      return -1;
    }
    cut_copy(e.text, g_cd.stmt, sizeof e.text);
    g_cd.subst_next = (g_cd.subst_next + 1) % CD_SUBST_ENTRIES;
  }
  SubstEntry& e = g_cd.subst[found];
  cd_set_param(e.stmt, 0, key);
  if (domain) cd_set_param(e.stmt, 1, domain);
  const int got = cd_exec_fetch(e.stmt);
  if (got < 0) cd_fail(table, "SUBST -- sv_exec");
  if (got != 1) return -1;
  cd_column_text(e.stmt, 0, out, 48);
  return 0;
}

int cd_subst_next() { return g_cd.subst_next; }
const char* cd_subst_text(int entry) {
  return (entry >= 0 && entry < CD_SUBST_ENTRIES) ? g_cd.subst[entry].text : "";
}

int cd_keep(SvCursor** slot) {
  for (int i = 0; i < g_cd.kept_count; ++i)
    if (g_cd.kept[i] == slot) return 0;
  if (g_cd.kept_count >= kKeptMax) return -1;
  g_cd.kept[g_cd.kept_count++] = slot;
  return 0;
}

void cd_release_lookups() {
  for (int i = 0; i < g_cd.kept_count; ++i) close_stmt(g_cd.kept[i]);
  g_cd.kept_count = 0;
  for (SvCursor** s : {&g_cd.type_stmt, &g_cd.typenbr_stmt, &g_cd.descr_stmt, &g_cd.dimen_stmt,
                       &g_cd.domain_stmt})
    close_stmt(s);
  for (SubstEntry& e : g_cd.subst) {
    close_stmt(&e.stmt);
    e.text[0] = '\0';
  }
  g_cd.subst_next = 0;
}
