// Domain list, display list and drawing lists (see lists.h).
#include "tablegen/lists.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg/msg.h"
#include "sql/sql_codes.h"
#include "sql/sv_da.h"
#include "tablegen/cdb.h"

namespace {

// One constant sizes the output buffers and each fetch in ndisp_read, so a fetch never asks for
// more rows than the buffers hold.
constexpr int kNdispRows = 100;  // rows fetched at a time

// The drawing lists: head and tail of each.
struct DrawingList {
  DrawingEntry* head;
  // Lets add_g append without walking the list; null exactly when head is null.
  DrawingEntry* tail;
};

DrawingList g_named;
DrawingList g_domain;

// Frees the entries with the strings they own; next is read before its entry goes.
void list_free(DrawingList* list) {
  for (DrawingEntry* e = list->head; e;) {
    DrawingEntry* next = e->next;
    free(e->name);
    free(e->domain);
    free(e);
    e = next;
  }
  // Without this reset, a later add_g would link its entry to a freed tail.
  list->head = list->tail = nullptr;
}

void say_err(const char* key) { fputs(msg_get(key), stderr); }

// Copies the element of row r of a text column, without trailing blanks;
// a NULL or a column of another type gives the empty text.
void column_value(const SvDaColumn& c, int r, char* out, size_t size) {
  // Set first, so that each early return leaves an empty text.
  out[0] = '\0';
  if (c.type != SV_TYPE_TEXT || !c.data || (c.indicators && c.indicators[r] == -1)) return;
  // Elements lie at a fixed stride: with length 16, row 3 starts at byte 48.
  const char* e = static_cast<const char*>(c.data) + static_cast<size_t>(r) * c.length;
  // An element that fills its whole width may have no terminator, so the search stops at the
  // column length.
  size_t n = strnlen(e, static_cast<size_t>(c.length));
  if (n > size - 1) n = size - 1;
  memcpy(out, e, n);
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = '\0';
}

void free_area(SvDescArea* a) {
  if (!a) return;
  sv_free_da_data(a);
  sv_free_da(a);
}

// Fills the domain array from an executed statement: at most `count` rows.
void fill_domains(SvCursor* c, DomainEntry* list, int count) {
  const SvDescArea* o = c->outputs;
  // The bound is tested before the fetch, so a table that has grown since the count cannot overrun
  // the array.
  for (int i = 0; i < count && sv_fetch(c, 1) == 1; ++i) {
    for (int k = 0; k < o->column_count; ++k) {
      const SvDaColumn& col = o->columns[k];
      // A NULL column leaves the entry's field as it was allocated.
      const bool present = !(col.indicators && col.indicators[0] == -1);
      if (!present) continue;
      if (strncasecmp(col.name, "DMNPARENT", 9) == 0)
        column_value(col, 0, list[i].parent, sizeof list[i].parent);
      else if (strncasecmp(col.name, "DMNNAME", 7) == 0)
        column_value(col, 0, list[i].name, sizeof list[i].name);
    }
  }
}

void add_row(const SvDescArea* o, int r) {
  char display[128] = "";
  char drawing[128] = "";
  // The last column is never read. Columns count by position: of three, 0 is the display and 1 the
  // drawing.
  for (int k = 0; k + 1 < o->column_count; ++k) {
    if (o->columns[k].type != SV_TYPE_TEXT) continue;
    column_value(o->columns[k], r, k == 0 ? display : drawing, sizeof display);
  }
  // display is an array, never null, so the row goes to the domain list even when its display text
  // is empty.
  add_g(display, drawing);
}

}  // namespace

// Runs the statement twice, first to count the rows and then to fill an array of the exact size.
int get_all_domains(DomainEntry** out) {
  *out = nullptr;
  if (cd_connect(cd_directory()) != 0) return -1;
  SvConnection* conn = cd_connection();
  const char text[] = "SELECT * FROM DOMAIN";
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(conn, text, &params, &outputs) != 0 || !outputs) {
    cd_fail("DOMAIN", "get_all_domains -- sv_describe_sql");
    free_area(params);
    free_area(outputs);
    return -1;
  }
  if (sv_alloc_da_data(outputs, 1) != 0) {
    free_area(params);
    free_area(outputs);
    return -1;
  }
  // From here on the areas are not freed separately, only the cursor is closed.
  SvCursor* c = sv_prepare(conn, text, params, outputs);
  if (!c) {
    cd_fail("DOMAIN", "get_all_domains -- sv_prepare");
    return -1;
  }
  int rows = 0;
  if (sv_exec(c) != 0) {
    cd_fail("DOMAIN", "get_all_domains -- sv_exec");
    sv_close_cursor(c);
    return -1;
  }
  int got;
  while ((got = sv_fetch(c, 1)) == 1) ++rows;
  // A failed fetch is not the end of the rows: no partial domain list.
  if (got < 0) {
    cd_fail("DOMAIN", "get_all_domains -- sv_fetch");
    sv_close_cursor(c);
    return -1;
  }
  // Three rows give 4 entries; an empty table gives 1, the application level alone.
  const int count = rows + 1;
  DomainEntry* list = static_cast<DomainEntry*>(tabmill_alloc(sizeof(DomainEntry) * count));
  // Executing again starts the rows from the beginning after the counting pass.
  if (sv_exec(c) != 0) {
    sv_close_cursor(c);
    free(list);
    return -1;
  }
  // Passes rows, not count, so the last entry stays untouched.
  fill_domains(c, list, rows);
  sv_close_cursor(c);
  *out = list;
  return count;
}

int ndisp_read(const char* display) {
  char name[64] = "";
  if (display) {
    size_t i = 0;
    // Stops at 63 characters to leave room for the terminator; a longer display name is cut.
    for (; display[i] && i + 1 < sizeof name; ++i)
      name[i] = static_cast<char>(toupper(static_cast<unsigned char>(display[i])));
    name[i] = '\0';
  }
  const char* text = display ? "SELECT * FROM NDISP WHERE DISPLAY = ?" : "SELECT * FROM NDISP";
  // Uses the connection already open and, unlike get_all_domains, does not make one.
  SvConnection* conn = cd_connection();
  if (!conn) {
    say_err("ENOSESS");
    return -1;
  }
  SvDescArea* params = nullptr;
  SvDescArea* outputs = nullptr;
  if (sv_describe_sql(conn, text, &params, &outputs) != 0 || !outputs) {
    // A missing drawing list is the warning of the driver; a damaged one
    // is a failure of the run.
    if (sql_code != SQLERR_TBLNOTFOUND) cd_fail("NDISP", "ndisp_read -- sv_describe_sql");
    free_area(params);
    free_area(outputs);
    return -1;
  }
  if (sv_alloc_da_data(outputs, kNdispRows) != 0 || (params && sv_alloc_da_data(params, 1) != 0)) {
    say_err("ESVALLOC");
    free_area(params);
    free_area(outputs);
    return -1;
  }
  SvCursor* c = sv_prepare(conn, text, params, outputs);
  if (!c) {
    cd_fail("NDISP", "ndisp_read -- sv_prepare");
    say_err("EPREPSTMT");
    return -1;
  }
  if (display) cd_set_param(c, 0, name);
  if (sv_exec(c) != 0) {
    cd_fail("NDISP", "ndisp_read -- sv_exec");
    say_err("EEXECSTMT");
    sv_close_cursor(c);
    return -1;
  }
  int total = 0;
  int result = 0;
  for (;;) {
    const int got = sv_fetch(c, kNdispRows);
    // Saved at once, because the calls that follow may change sql_code; cd_fail needs the fetch's
    // own code.
    const int32_t code = sql_code;
    // Rows are handed on before the code is judged, since the last, partly filled batch may come
    // with a not-found code.
    for (int r = 0; r < got; ++r) add_row(c->outputs, r);
    if (got > 0) total += got;
    if (got <= 0 || code != 0) {
      // With 250 rows, batches of 100, 100 and 50 give 250. Any other code gives -1, but the
      // drawings already added stay on the list.
      result = (got >= 0 && (code == 0 || sv_sqlcode_status(code) == SV_STATUS_NOTFOUND)) ? total : -1;
      if (result < 0) {
        sql_code = code;
        cd_fail("NDISP", "ndisp_read -- sv_fetch");
      }
      break;
    }
  }
  if (sv_close_cursor(c) != 0) {
    say_err("ECLSTMT");
    return -1;
  }
  return result;
}

void add_g(const char* domain, const char* name) {
  if (!name) return;
  // Matches anywhere in the name, but not in mixed case: "a.gpx" is skipped, "a.Gp" is added.
  if (strstr(name, ".gp") || strstr(name, ".GP")) {
    if (cd_verbosity() >= 1) {
      char line[512];
      msg_format(line, sizeof line, msg_get("SKIPGP"), name);
      fputs(line, stdout);
    }
    return;
  }
  // Zero-filled, so a failed strdup shows as null and next already ends the list.
  DrawingEntry* e = static_cast<DrawingEntry*>(calloc(1, sizeof(DrawingEntry)));
  if (e) e->name = strdup(name);
  if (e && domain) e->domain = strdup(domain);
  if (!e || !e->name || (domain && !e->domain)) {
    if (e) {
      free(e->name);
      free(e);
    }
    tabmill_fatal("NOMEMORY", "add_g");
  }
  DrawingList* list = domain ? &g_domain : &g_named;
  if (list->tail)
    list->tail->next = e;
  else
    list->head = e;
  list->tail = e;
}

// The list keeps ownership: the pointer is null when empty and invalid after
// drawing_domain_list_free.
const DrawingEntry* drawing_domain_list() { return g_domain.head; }
const DrawingEntry* drawing_named_list() { return g_named.head; }
void drawing_domain_list_free() { list_free(&g_domain); }
void drawing_named_list_free() { list_free(&g_named); }
