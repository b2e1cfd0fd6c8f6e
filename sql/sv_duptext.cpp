// The text that explains a duplicate key: for every unique tag of the
// current table that refused the last write, the values of its columns in
// the current record (the refused row).
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "sql/dbase/dbkindex.h"
#include "sql/sv_table.h"

namespace {

void append(char* buf, size_t size, size_t* used, const char* text) {
  const size_t n = strlen(text);
  const size_t room = size - 1 - *used;
  const size_t take = n < room ? n : room;
  memcpy(buf + *used, text, take);
  *used += take;
  buf[*used] = '\0';
}

DbkTag* find_tag(DbkIndex* ix, const char* name) {
  for (DbkTag* t = ix ? idx_tag_first(ix) : nullptr; t; t = idx_tag_next(ix, t))
    if (strcasecmp(idx_tag_name(t), name) == 0) return t;
  return nullptr;
}

}  // namespace

char* sv_duplicate_text(char* buffer, size_t size) {
  SvTable* t = sv_current_table();
  if (!buffer || size == 0 || !t || !t->data || sv_last_status() != SV_STATUS_DUPLICATE)
    return nullptr;
  buffer[0] = '\0';
  size_t used = 0;
  bool any = false;
  DbkIndex* ix = idx_of(t->data);
  for (int i = 0; i < t->index_count; ++i) {
    const SvIndexDef& def = t->indexes[i];
    DbkTag* tag = find_tag(ix, def.tag);
    if (!tag || !idx_tag_rejected(tag)) continue;
    append(buffer, size, &used, any ? "\n\tOR : " : "Duplicated Data: ");
    any = true;
    for (int k = 0; k < SV_INDEX_COLUMNS && def.columns[k] >= 0; ++k) {
      if (def.columns[k] >= t->column_count) break;
      const SvColumnDef& col = t->columns[def.columns[k]];
      char value[256];
      fld_text(col.field, value, sizeof value);
      append(buffer, size, &used, col.name);
      append(buffer, size, &used, "='");
      append(buffer, size, &used, value);
      append(buffer, size, &used, "' ");
    }
  }
  return any ? buffer : nullptr;
}
