// Sorted SELECT: collecting, sorting and fetching the record numbers of an
// ORDER BY that the scanned index does not serve (see sql/sv_order.h).
#include "sql/sv_order.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sql/sv_exec.h"
#include "sql/sv_scan.h"

namespace {

// How one order column is kept in a sort entry.
enum PartKind : char { kNone = 0, kNumber, kText, kLogical };

struct SortPart {
  PartKind kind;
  int16_t column;
  size_t offset;  // in the entry
  size_t length;  // field bytes of a text part
};

// A sort entry: the record number (4 bytes), then each part: a number as a
// double (8 bytes); a text as its length without trailing blanks (2 bytes)
// and the field's bytes; a logical value as one byte (0 false, 1 true).
struct SortLayout {
  SortPart parts[SQL_ORDER_MAX];
  int count;
  size_t width;
  int direction;  // 1 ascending, -1 descending
};

constexpr size_t kRecnoBytes = sizeof(int32_t);

void layout_of(const SvSortedRows* rows, const SvTable* t, int direction, SortLayout* l) {
  l->count = 0;
  l->width = kRecnoBytes;
  l->direction = direction < 0 ? -1 : 1;
  for (int i = 0; i < SQL_ORDER_MAX && rows->columns[i] >= 0; ++i) {
    const int c = rows->columns[i];
    if (c >= t->column_count) continue;
    const SvColumnDef& col = t->columns[c];
    SortPart p{kNone, static_cast<int16_t>(c), l->width, 0};
    switch (col.dbf_type) {
      case 'N':
      case 'F': p.kind = kNumber; l->width += sizeof(double); break;
      case 'C':
      case 'D':
        p.kind = kText;
        p.length = static_cast<size_t>(fld_len(col.field));
        l->width += sizeof(uint16_t) + p.length;
        break;
      case 'L': p.kind = kLogical; l->width += 1; break;
      default: continue;  // compares equal: not kept
    }
    l->parts[l->count++] = p;
  }
}

// Puts the current record's order values into entry e.
void fill_entry(const SortLayout& l, const SvTable* t, int32_t recno, char* e) {
  memcpy(e, &recno, kRecnoBytes);
  for (int i = 0; i < l.count; ++i) {
    const SortPart& p = l.parts[i];
    DbfField* f = t->columns[p.column].field;
    char* at = e + p.offset;
    switch (p.kind) {
      case kNumber: {
        double v = fld_double(f);
        if (std::isnan(v)) v = -HUGE_VAL;  // keeps the order total
        memcpy(at, &v, sizeof v);
        break;
      }
      case kText: {
        const char* bytes = fld_ptr(f);
        size_t n = p.length;
        while (n > 0 && bytes[n - 1] == ' ') --n;
        const uint16_t kept = static_cast<uint16_t>(n);
        memcpy(at, &kept, sizeof kept);
        memcpy(at + sizeof kept, bytes, p.length);
        break;
      }
      case kLogical: {
        // As a fetch reads it: F, N, f, n are false, anything else true.
        const char ch = fld_char(f);
        *at = (ch == 'F' || ch == 'N' || ch == 'f' || ch == 'n') ? 0 : 1;
        break;
      }
      case kNone: break;
    }
  }
}

// a against b in ascending order of the parts: -1, 0, 1.
int compare_entries(const SortLayout& l, const char* a, const char* b) {
  for (int i = 0; i < l.count; ++i) {
    const SortPart& p = l.parts[i];
    const char* x = a + p.offset;
    const char* y = b + p.offset;
    int c = 0;
    switch (p.kind) {
      case kNumber: {
        double u, v;
        memcpy(&u, x, sizeof u);
        memcpy(&v, y, sizeof v);
        c = u < v ? -1 : u > v ? 1 : 0;
        break;
      }
      case kText: {
        uint16_t m, n;
        memcpy(&m, x, sizeof m);
        memcpy(&n, y, sizeof n);
        const int r = memcmp(x + sizeof m, y + sizeof n, m < n ? m : n);
        c = r < 0 ? -1 : r > 0 ? 1 : m < n ? -1 : m > n ? 1 : 0;
        break;
      }
      case kLogical: c = *x < *y ? -1 : *x > *y ? 1 : 0; break;
      case kNone: break;
    }
    if (c != 0) return c;
  }
  return 0;
}

SvSortedRows* resize(SvSortedRows* rows, size_t count) {
  return static_cast<SvSortedRows*>(realloc(rows, sizeof(SvSortedRows) + count * sizeof(int32_t)));
}

// Matching records of one execute, in scan order.
struct Collected {
  char* pool = nullptr;  // entries of layout.width bytes
  size_t count = 0;
  size_t capacity = 0;
};

char* add_entry(Collected* c, size_t width) {
  if (c->count == c->capacity) {
    const size_t cap = c->capacity ? c->capacity * 2 : 256;
    char* p = static_cast<char*>(realloc(c->pool, cap * width));
    if (!p) return nullptr;
    c->pool = p;
    c->capacity = cap;
  }
  return c->pool + c->count++ * width;
}

int fail_sort(SvStatementState* st, Collected* c) {
  free(c->pool);
  st->sorted->count = 0;
  st->sorted->next = 0;
  st->position = 0;
  if (st->table) st->table->record = 0;
  return -1;
}

}  // namespace

int32_t* sv_sorted_list(SvSortedRows* rows) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(rows) + sizeof(SvSortedRows));
}

int sv_order_mark(SvStatementState* st, const int16_t* columns) {
  free(st->sorted);
  st->sorted = static_cast<SvSortedRows*>(sv_zalloc(sizeof(SvSortedRows)));
  if (!st->sorted) return -1;
  int n = 0;
  for (; n < SQL_ORDER_MAX && columns[n] >= 0; ++n) st->sorted->columns[n] = columns[n];
  st->sorted->columns[n] = -1;
  return 0;
}

void sv_order_forget(SvStatementState* st) {
  if (!st->sorted) return;
  st->sorted->count = 0;
  st->sorted->next = 0;
  if (SvSortedRows* shrunk = resize(st->sorted, 0)) st->sorted = shrunk;
}

int db4_sort_rows(SvStatementState* st, SvDescArea* params) {
  sv_order_forget(st);

  SvTable* t = st->table;
  DbfData* d = t->data;
  SortLayout layout;
  layout_of(st->sorted, t, st->direction, &layout);
  Collected got;
  for (;;) {
    const int m = db4_next_match(st, params);
    if (m == -2) return fail_sort(st, &got);
    if (m == -1) break;
    if (m == 0) {
      if (got.count >= static_cast<size_t>(INT32_MAX)) {
        sql_code = SQLERR_MEMORY;
        return fail_sort(st, &got);
      }
      char* e = add_entry(&got, layout.width);
      if (!e) {
        sql_code = SQLERR_MEMORY;
        return fail_sort(st, &got);
      }
      fill_entry(layout, t, dbf_recno(d), e);
    }
    const int rc = db4_skip(st);
    if (rc < 0) {
      sv_engine_failure();
      return fail_sort(st, &got);
    }
    if (rc != 0) break;
  }

  // A stable sort of entry numbers keeps the scan's order among equal values.
  uint32_t* order = static_cast<uint32_t*>(malloc((got.count ? got.count : 1) * sizeof(uint32_t)));
  SvSortedRows* grown = order ? resize(st->sorted, got.count) : nullptr;
  if (!grown) {
    free(order);
    sql_code = SQLERR_MEMORY;
    return fail_sort(st, &got);
  }
  st->sorted = grown;
  for (size_t i = 0; i < got.count; ++i) order[i] = static_cast<uint32_t>(i);
  const char* pool = got.pool;
  const size_t width = layout.width;
  std::stable_sort(order, order + got.count, [&](uint32_t a, uint32_t b) {
    return compare_entries(layout, pool + a * width, pool + b * width) * layout.direction < 0;
  });
  int32_t* list = sv_sorted_list(st->sorted);
  for (size_t i = 0; i < got.count; ++i) memcpy(&list[i], pool + order[i] * width, kRecnoBytes);
  free(order);
  free(got.pool);
  st->sorted->count = static_cast<int32_t>(got.count);
  st->sorted->next = 0;
  st->position = got.count ? list[0] : -1;
  t->record = st->position;
  return 0;
}

int db4_fetch_sorted(SvStatementState* st, SvDescArea* params, SvDescArea* outputs) {
  SvSortedRows* rows = st->sorted;
  DbfData* d = st->table->data;
  const int32_t* list = sv_sorted_list(rows);
  const int32_t records = dbf_record_count(d);
  int32_t placed = 0;
  while (placed < outputs->rows_in_use && rows->next < rows->count) {
    const int32_t recno = list[rows->next++];
    // Numbers only go away with a pack, which makes the statement execute
    // again; a number outside the file is passed over all the same.
    if (recno < 1 || recno > records) continue;
    if (dbf_go(d, recno) < 0) {
      sv_engine_failure();
      st->position = 0;
      st->table->record = 0;
      dbf_unlock(d);
      return -1;
    }
    st->position = recno;
    // Classified again as a scan does at fetch: deleted or no longer
    // matching records are passed over.
    const int m = db4_next_match(st, params);
    if (m == -2) {
      st->position = 0;
      dbf_unlock(d);
      return -1;
    }
    if (m == 0) {
      db4_copy_row(st, outputs, placed++);
      ++st->row_count;
    }
  }
  st->position = rows->next < rows->count ? list[rows->next] : -2;
  st->table->record = st->position;
  dbf_unlock(d);
  return placed;
}
