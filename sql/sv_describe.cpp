// Descriptor columns described from the columns of a table: class, caller
// type and length by the column's SQL type; declared length, scale and
// position from the table column.
#include <cstring>

#include "sql/sv_table.h"

namespace {

void describe(SvDaColumn* c, const SvColumnDef& def, int number) {
  c->declared_length = static_cast<int16_t>(def.length);
  c->scale = static_cast<int16_t>(def.decimals);
  c->column_no = static_cast<int16_t>(number);
  switch (def.sql_type) {
    case SQL_TOK_INT:
      c->cls = SV_CLASS_NUMERIC, c->type = SV_TYPE_INT32, c->length = 4;
      break;
    case SQL_TOK_SMALLINT:
      c->cls = SV_CLASS_NUMERIC;
      c->type = def.dbf_type == 'L' ? SV_TYPE_LOGICAL : SV_TYPE_INT16;
      c->length = 2;
      break;
    case SQL_TOK_FLOAT:
    case SQL_TOK_DEC:
      c->cls = SV_CLASS_NUMERIC, c->type = SV_TYPE_DOUBLE, c->length = 8;
      break;
    case SQL_TOK_DATE:
      c->cls = SV_CLASS_DATE, c->type = SV_TYPE_TEXT;
      c->length = def.length == 14 ? 20 : 11;
      break;
    default:  // CHAR, and fields of other types as their text
      c->cls = SV_CLASS_CHAR, c->type = SV_TYPE_TEXT;
      c->length = static_cast<int16_t>(def.length + 1);
      break;
  }
}

}  // namespace

int sv_describe_area(SvDescArea* area, const SvTable* t) { return sv_describe_area_from(area, t, 0); }

int sv_describe_area_from(SvDescArea* area, const SvTable* t, int first) {
  if (!area || !t || first < 0) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  for (int i = 0; i < area->column_count; ++i) {
    SvDaColumn* c = &area->columns[i];
    int number = first + i;
    if (c->name[0] == '\0') {
      if (number >= t->column_count) {
        sql_code = SQLERR_COLUMN;
        return -1;
      }
      memcpy(c->name, t->columns[number].name, sizeof c->name);
    } else {
      number = sv_column_index(t, c->name);
      if (number < 0) {
        sql_code = SQLERR_COLUMN;
        return -1;
      }
    }
    describe(c, t->columns[number], number);
  }
  return 0;
}
