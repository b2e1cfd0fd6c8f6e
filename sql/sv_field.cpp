// Typed field access: comparing and assigning the fields of the current
// record against values in the caller's types (16/32-bit integers, doubles,
// texts) or literal texts of the lexer, and filling a record from a
// parameter row and the literals of a statement.
//
// A value of kind 191 (quoted literal) still begins with its quote; a NULL
// (kind 193, or an indicator of -1) compares and assigns per field type.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/sv_table.h"

namespace {

constexpr int kQuoted = SQL_TOK_STRING;
constexpr int kNumber = SQL_TOK_NUMBER;
constexpr int kNull = SQL_TOK_NULL;

bool is_numeric_kind(int kind) {
  return kind == SV_TYPE_LOGICAL || kind == SV_TYPE_INT16 || kind == SV_TYPE_INT32 ||
         kind == SV_TYPE_DOUBLE || kind == kNumber;
}

// A text's number as sv_read_number reads it (0 when it begins with none).
double text_number(const char* s, size_t n) {
  double x = 0.0;
  sv_read_number(s, n, &x);
  return x;
}

double quoted_number_value(const void* v) {
  size_t n = 0;
  const char* s = sv_literal_text(static_cast<const char*>(v), &n);
  return text_number(s, n);
}

// The whole part of a number read from a text, cut to the range of long.
long whole_of(double x) {
  if (!std::isfinite(x)) return 0;
  if (x >= 9.2e18) return LONG_MAX;
  if (x <= -9.2e18) return LONG_MIN;
  return static_cast<long>(x);
}

bool is_integer_kind(int kind) {
  return kind == SV_TYPE_LOGICAL || kind == SV_TYPE_INT16 || kind == SV_TYPE_INT32;
}

long value_long(const void* v, int kind) {
  switch (kind) {
    case SV_TYPE_LOGICAL:
    case SV_TYPE_INT16: {
      int16_t x;
      memcpy(&x, v, sizeof x);
      return x;
    }
    case SV_TYPE_INT32: {
      int32_t x;
      memcpy(&x, v, sizeof x);
      return x;
    }
    case SV_TYPE_DOUBLE: {
      double x;
      memcpy(&x, v, sizeof x);
      return std::isfinite(x) && std::fabs(x) < 9.2e18 ? static_cast<long>(x) : 0;
    }
    case kQuoted: return whole_of(quoted_number_value(v));
    default: {
      const char* s = static_cast<const char*>(v);
      return whole_of(text_number(s, strlen(s)));
    }
  }
}

double value_double(const void* v, int kind) {
  switch (kind) {
    case SV_TYPE_DOUBLE: {
      double x;
      memcpy(&x, v, sizeof x);
      return x;
    }
    case SV_TYPE_LOGICAL:
    case SV_TYPE_INT16:
    case SV_TYPE_INT32: return static_cast<double>(value_long(v, kind));
    case kQuoted: return quoted_number_value(v);
    default: {
      const char* s = static_cast<const char*>(v);
      return text_number(s, strlen(s));
    }
  }
}

// The truth of a value by the assignment rules of logical fields.
bool value_true(const void* v, int kind) {
  switch (kind) {
    case SV_TYPE_DOUBLE: return value_double(v, kind) != 0.0;
    case SV_TYPE_LOGICAL:
    case SV_TYPE_INT16:
    case SV_TYPE_INT32: return value_long(v, kind) != 0;
    case kNumber: return value_double(v, kind) != 0.0;
    default: {
      const char* s = static_cast<const char*>(v);
      if (kind == kQuoted && *s) ++s;
      const char c = *s;
      return !(c == 'F' || c == 'N' || c == 'f' || c == 'n');
    }
  }
}

// A value that is not a number (a bound NaN) has no order: every
// comparison with it is false, so that no statement selects, changes or
// deletes rows by it.
int order(double field, double value) {
  if (std::isnan(value)) return SV_UNORDERED;
  return value < field ? -1 : value > field ? 1 : 0;
}
int order_long(long field, long value) { return value < field ? -1 : value > field ? 1 : 0; }

int kit_result(int rc) {
  if (rc < 0) {
    sv_engine_failure();
    return -1;
  }
  return 0;
}

// Quoted literal text between its quotes, bounded by cap.
void unquote(const char* s, char* out, size_t cap) {
  size_t n = 0;
  const char* text = sv_literal_text(s, &n);
  if (n >= cap) n = cap - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// The text a comparison operand stands for: a quoted literal's text between
// its quotes, any other kind's text whole.
const char* operand_text(const void* value, int kind, size_t* len) {
  const char* s = static_cast<const char*>(value);
  if (kind == kQuoted) return sv_literal_text(s, len);
  *len = strlen(s);
  return s;
}

// Numbers of at most 15 digits (every literal and field of the tables) are
// read without strtod: their digits as a whole number are below 2^53, so
// exact as a double, and so is 10^k for k <= 22; one IEEE division of the
// two is rounded right, the same double strtod gives.
constexpr size_t kExactDigits = 15;

// `s` (n bytes) is an optional sign, digits and at most one point, with at
// most kExactDigits digits.
double short_number(const char* s, size_t n) {
  static const double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') ++i;
  uint64_t whole = 0;
  size_t decimals = 0;
  bool point = false;
  for (; i < n; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    if (point) ++decimals;
  }
  const double x = static_cast<double>(whole) / kTens[decimals];
  return negative ? -x : x;
}

}  // namespace

int sv_read_number(const char* text, size_t n, double* out) {
  *out = 0.0;
  size_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  const size_t start = i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return 0;
  const size_t len = i - start;
  char room[64];
  if (digits <= kExactDigits) {
    *out = short_number(text + start, len);
  } else if (len < sizeof room) {
    // Only signs, digits and a point are handed on, so strtod reads no
    // other form (hexadecimal, exponents, INF, NAN); a short number is
    // copied to the stack, a long one to the heap.
    memcpy(room, text + start, len);
    room[len] = '\0';
    *out = strtod(room, nullptr);
  } else {
    const std::string span(text + start, len);
    *out = strtod(span.c_str(), nullptr);
  }
  while (i < n && text[i] == ' ') ++i;
  return i == n ? 1 : 2;
}

bool sv_is_number_column(const SvColumnDef* col) { return col->dbf_type == 'N' || col->dbf_type == 'F'; }

void sv_read_where_literal(SqlCondition* c, const SvColumnDef* col) {
  c->numeric = 0;
  c->number = 0.0;
  const SqlToken* v = c->value;
  if (!v || !v->text || !sv_is_number_column(col) || (v->token != kQuoted && v->token != kNumber)) return;
  size_t n = 0;
  const char* s = operand_text(v->text, v->token, &n);
  double x = 0.0;
  if (sv_read_number(s, n, &x) == 1 && std::isfinite(x)) {
    c->numeric = 1;
    c->number = x;
  } else {
    c->numeric = 2;
    c->number = std::nan("");
  }
}

bool sv_where_text_number(const char* text, double* out) {
  if (sv_read_number(text, strlen(text), out) == 1 && std::isfinite(*out)) return true;
  *out = std::nan("");
  return false;
}

const char* sv_literal_text(const char* literal, size_t* len) {
  // The lexer makes both quotes of a literal apostrophes; everything between
  // the first and the last one is the value, apostrophes inside included.
  const char* s = literal;
  size_t n = strlen(s);
  if (n > 0 && s[0] == '\'') {
    ++s;
    --n;
    if (n > 0 && s[n - 1] == '\'') --n;
  }
  *len = n;
  return s;
}

int sv_compare_text(const char* field, size_t n, const char* value, size_t vlen) {
  size_t i = 0;
  for (; i < n && i < vlen; ++i) {
    if (field[i] != value[i])
      return static_cast<unsigned char>(field[i]) < static_cast<unsigned char>(value[i]) ? 1 : -1;
  }
  // Past the value's end the field is compared with blanks, as an index
  // key pads a text: a byte below blank sorts the field below the value.
  for (size_t j = i; j < n; ++j) {
    const unsigned char c = static_cast<unsigned char>(field[j]);
    if (c != ' ') return c < ' ' ? 1 : -1;
  }
  return 0;
}

char* sv_copy_field_text(char* out, const char* in, size_t n) {
  size_t i = 0;
  for (; i < n && in[i] && in[i] != ' '; ++i) out[i] = in[i];
  out[i] = '\0';
  return out;
}

char* sv_copy_padded(char* out, const char* in, size_t n) {
  size_t i = 0;
  for (; i < n && in[i]; ++i) out[i] = in[i];
  for (; i < n; ++i) out[i] = ' ';
  out[n] = '\0';
  return out;
}

int sv_compare_field(const SvColumnDef* col, const void* value, int kind, int16_t indicator) {
  DbfField* f = col->field;
  const bool null = indicator == -1 || kind == kNull;
  const char* text = fld_ptr(f);
  const size_t len = static_cast<size_t>(fld_len(f));
  switch (col->dbf_type) {
    case 'C': {
      if (null) return sv_compare_text(text, len, "", 0);
      if (is_numeric_kind(kind)) return order(fld_double(f), value_double(value, kind));
      size_t vlen = 0;
      const char* v = operand_text(value, kind, &vlen);
      return sv_compare_text(text, len, v, vlen);
    }
    case 'D': {
      if (null) return sv_compare_text(text, len, "", 0);
      if (kind == SV_TYPE_TEXT || kind == kQuoted || kind == kNumber) {
        size_t vlen = 0;
        const char* v = operand_text(value, kind, &vlen);
        return sv_compare_text(text, len, v, vlen);
      }
      char buf[32];
      snprintf(buf, sizeof buf, "%ld", value_long(value, kind));
      return sv_compare_text(text, len, buf, strlen(buf));
    }
    case 'F':
    case 'N':
      if (null) return 1;
      if (col->sql_type == SQL_TOK_INT || col->sql_type == SQL_TOK_SMALLINT) {
        // The field's whole value against the value as it is: a number
        // with decimals lies between two whole numbers and equals none.
        if (is_integer_kind(kind)) return order_long(fld_long(f), value_long(value, kind));
        return order(static_cast<double>(fld_long(f)), value_double(value, kind));
      }
      return order(fld_double(f), value_double(value, kind));
    case 'L': {
      if (null) return text[0] == ' ' ? 0 : 1;
      return fld_true(f) == (value_true(value, kind) ? 1 : 0) ? 0 : 1;
    }
    default:
      return 1;
  }
}

namespace {

// Off at start: quoted literals are stored as the assignment table says.
bool g_check_literals = false;

// A quoted literal that is not a number as a whole (blanks around it
// aside) cannot go into a numeric field: -1527 with the literal in the text.
bool quoted_number(const char* literal, double* out) {
  size_t n = 0;
  const char* s = sv_literal_text(literal, &n);
  return sv_read_number(s, n, out) == 1 && std::isfinite(*out);
}

// A quoted literal for a date field: blank, or the eight digits of a real
// date (year, month, day), with or without six more digits of a real time
// (hour below 24, minute and second below 60): a value the date columns
// cannot read back is never stored.
bool quoted_date(const char* text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  size_t lead = 0;
  while (lead < n && text[lead] == ' ') ++lead;
  if (lead == n) return true;
  if (lead != 0 || (n != 8 && n != 14)) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (n == 14) {
    auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    if (two(8) >= 24 || two(10) >= 60 || two(12) >= 60) return false;
  }
  return dbf_date_to_day(text) >= 0;
}

// A quoted literal for a character field fits when its text, trailing
// blanks aside (the field is blank-padded anyway), is no longer than the
// field.
bool quoted_text_fits(const char* text, DbfField* f) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  return n <= static_cast<size_t>(fld_len(f));
}

// A value longer than its character field: refused as a number too long for
// its field is (the kit's overflow, naming the field), never cut.
int text_overflow(DbfField* f) {
  return kit_result(dbk_error(dbf_context(fld_data(f)), E4OVERFLOW, dbf_path(fld_data(f)), fld_name(f)));
}

// A bound text for a numeric field: a number as a whole (blanks around it
// aside), as a quoted literal must be, else -1527 naming the text. It is
// then stored as a number literal is: rounded to the field's decimals, and
// refused with the field's overflow when its digits before the point do
// not fit. A text that is no number is never stored, nor one cut.
int assign_number_text(DbfField* f, const char* text) {
  double x = 0.0;
  if (sv_read_number(text, strlen(text), &x) != 1 || !std::isfinite(x)) {
    sql_code = SQLERR_INVNUMBER;
    sql_error_text(SQLERR_INVNUMBER, text);
    return -1;
  }
  return kit_result(fld_assign_double(f, x));
}

}  // namespace

void sv_set_check_literals(int on) { g_check_literals = on != 0; }
int sv_check_literals() { return g_check_literals ? 1 : 0; }

int sv_assign_field(const SvColumnDef* col, const void* value, int kind, int16_t indicator) {
  DbfField* f = col->field;
  if (indicator == -1 || kind == kNull) return kit_result(fld_assign(f, ""));
  char buf[SQL_WORD_MAX + 2];
  switch (col->dbf_type) {
    case 'C':
      switch (kind) {
        case SV_TYPE_LOGICAL:
        case SV_TYPE_INT16:
        case SV_TYPE_INT32: return kit_result(fld_assign_long(f, value_long(value, kind)));
        case SV_TYPE_DOUBLE: return kit_result(fld_assign_double(f, value_double(value, kind)));
        case kQuoted:
          unquote(static_cast<const char*>(value), buf, sizeof buf);
          // Checked literals: a text longer than its column is refused as
          // a number too long for its field is, never cut.
          if (g_check_literals && !quoted_text_fits(buf, f)) return text_overflow(f);
          return kit_result(fld_assign(f, buf));
        case kNumber:
          if (strchr(static_cast<const char*>(value), '.'))
            return kit_result(fld_assign_double(f, value_double(value, kind)));
          return kit_result(fld_assign_long(f, value_long(value, kind)));
        case SV_TYPE_TEXT:
          // Checked, a bound text is held against its field as a literal is.
          if (g_check_literals && !quoted_text_fits(static_cast<const char*>(value), f)) return text_overflow(f);
          return kit_result(fld_assign(f, static_cast<const char*>(value)));
        default: return kit_result(fld_assign(f, static_cast<const char*>(value)));
      }
    case 'D':
      if (kind == SV_TYPE_TEXT) return kit_result(fld_assign(f, static_cast<const char*>(value)));
      if (kind == kQuoted) {
        unquote(static_cast<const char*>(value), buf, sizeof buf);
        if (g_check_literals && !quoted_date(buf)) {
          sql_code = SQLERR_INVDATE;
          return -1;
        }
        return kit_result(fld_assign(f, buf));
      }
      sql_code = SQLERR_INVDATE;
      return -1;
    case 'F':
    case 'N':
      switch (kind) {
        case SV_TYPE_LOGICAL:
        case SV_TYPE_INT16:
        case SV_TYPE_INT32: return kit_result(fld_assign_long(f, value_long(value, kind)));
        case SV_TYPE_TEXT: {
          const char* text = static_cast<const char*>(value);
          if (g_check_literals) return assign_number_text(f, text);
          // Unchecked, the number the text begins with (by the grammar of
          // a number literal; none: 0), as a quoted literal gets; a blank
          // text leaves the field blank.
          if (text[strspn(text, " ")] == '\0') return kit_result(fld_assign(f, ""));
          return kit_result(fld_assign_double(f, value_double(value, kind)));
        }
        case kQuoted: {
          double x = 0.0;
          if (g_check_literals && !quoted_number(static_cast<const char*>(value), &x)) {
            sql_code = SQLERR_INVNUMBER;
            sql_error_text(SQLERR_INVNUMBER, static_cast<const char*>(value));
            return -1;
          }
          return kit_result(fld_assign_double(f, value_double(value, kind)));
        }
        default: return kit_result(fld_assign_double(f, value_double(value, kind)));
      }
    case 'L':
      fld_assign_char(f, value_true(value, kind) ? 'T' : 'F');
      return 0;
    default:
      return 0;
  }
}

int sv_fill_record(SvStatementState* st, SvDescArea* params) {
  if (!st || !st->table || !st->statement) return -1;
  SvTable* t = st->table;
  const SqlStatement* s = st->statement;
  if (params) {
    const int n = s->code == SQL_STMT_UPDATE ? s->set_count : params->column_count;
    for (int i = 0; i < n && i < params->column_count; ++i) {
      const SvDaColumn& c = params->columns[i];
      if (c.column_no < 0 || c.column_no >= t->column_count) {
        sql_code = SQLERR_COLUMN;
        return -1;
      }
      const int16_t ind = c.indicators ? c.indicators[0] : 0;
      const int rc = c.text ? sv_assign_field(&t->columns[c.column_no], c.text, SV_TYPE_TEXT, ind)
                            : sv_assign_field(&t->columns[c.column_no], c.data, c.type, ind);
      if (rc != 0) return -1;
    }
  }
  // Literals were resolved at prepare: the text is the literal alone and
  // aux its column. The list is newest first, so walking it from the end
  // assigns them in statement order.
  const int count = sql_list_length(s->values);
  for (int k = count - 1; k >= 0; --k) {
    const SqlListNode* n = s->values;
    for (int j = 0; j < k; ++j) n = n->next;
    const SqlToken* tok = static_cast<const SqlToken*>(n->item);
    const int col = tok->aux;
    if (tok->aux == SQL_AUX_NONE || col >= t->column_count) {
      sql_code = SQLERR_COLUMN;
      return -1;
    }
    if (sv_assign_field(&t->columns[col], tok->text, tok->token, 0) != 0) return -1;
  }
  return 0;
}

int sv_compare_values(const char* a, int a_type, const char* b, int b_type) {
  switch (b_type) {
    case 'C':
    case 'T':
    case '#': {
      char buf[64];
      const char* text = a;
      if (a_type == 'F' || a_type == 'N') {
        snprintf(buf, sizeof buf, "%lf", strtod(a, nullptr));
        text = buf;
      } else if (a_type == 'L') {
        snprintf(buf, sizeof buf, "%d", *a == 'T' || *a == 't' || *a == 'Y' || *a == 'y');
        text = buf;
      }
      const int c = strcmp(text, b);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 'D': {
      const double x = a_type == 'D' || a_type == 'T' ? static_cast<double>(dbf_date_to_day(a))
                                                      : strtod(a, nullptr);
      const double y = static_cast<double>(dbf_date_to_day(b));
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 'F':
    case 'N': {
      const double x = a_type == 'D' || a_type == 'T' ? static_cast<double>(dbf_date_to_day(a))
                                                      : strtod(a, nullptr);
      const double y = strtod(b, nullptr);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default:
      return -2;
  }
}

int sv_step_back(SvStatementState* st) {
  if (!st || !st->table || !st->table->data) return -1;
  const int rc = dbf_skip(st->table->data, -1);
  if (rc < 0) {
    sv_engine_failure();
    return -1;
  }
  if (rc == DBF_BOF) {
    st->position = -1;
    st->table->record = -1;
    return 0;
  }
  st->position = dbf_recno(st->table->data);
  st->table->record = st->position;
  return 0;
}
