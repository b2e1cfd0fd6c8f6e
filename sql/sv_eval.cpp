// Where-clause evaluation: a postfix walk over a fixed stack of truth
// values. Errors set the SQL code and the walk goes on to the end of the
// list, so that the code names the first fault.
#include "sql/sv_eval.h"

namespace {

// The whole process shares this one array, so one evaluation must finish before another starts.
// Entries at g_top and above are leftovers and are not read.
int32_t g_stack[SQL_STACK_MAX];
int g_top = 0;  // entries in use

using Test = int (*)(const SvColumnDef*, const void*, int, int16_t);

// Indexed by operator code - 170.
constexpr Test kTests[8] = {sql_test_lt, sql_test_le, sql_test_ne,   sql_test_eq,
                            sql_test_gt, sql_test_ge, sql_test_null, sql_test_not_null};

void push(int32_t v) {
  if (sql_stack_push(v) != 0) sql_code = SQLERR_EXPR2BIG;
}

// On an empty stack *v keeps its value and the caller skips its push. An AND that finds one value
// pops it, fails on the second and pushes nothing, so the final count is 0 and sql_eval_result
// reports the error.
bool pop(int32_t* v) {
  if (sql_stack_pop(v) == 0) return true;
  sql_code = SQLERR_EVAL;
  return false;
}

int condition(const SqlCondition* c, SvTable* t, SvDescArea* params) {
  const uint16_t col = c->column ? c->column->aux : SQL_AUX_NONE;
  if (col == SQL_AUX_NONE || col >= t->column_count) {
    sql_code = SQLERR_WHERECOL;
    return 0;
  }
  const SvColumnDef* def = &t->columns[col];
  // These defaults describe a NULL operand. IS and ISNOTNULL, or a condition without a value, go
  // to their test with them unchanged.
  const void* data = "";
  int kind = SQL_TOK_NULL;
  int16_t ind = -1;
  double number = 0.0;  // a bound text read for a number column
  if (c->op != SQL_TOK_IS && c->op != SQL_TOK_ISNOTNULL && c->value) {
    const SqlToken* v = c->value;
    if (v->token == SQL_TOK_PARAM) {
      if (!params || v->aux == SQL_AUX_NONE || v->aux >= params->column_count) {
        sql_code = SQLERR_INVARGS;
        return 0;
      }
      const SvDaColumn& p = params->columns[v->aux];
      ind = p.indicators ? p.indicators[0] : 0;
      // A date parameter's storage digits are in its text buffer (the
      // caller's value there is seconds or display text).
      data = p.text ? static_cast<const void*>(p.text) : p.data;
      kind = p.text ? static_cast<int>(SV_TYPE_TEXT) : p.type;
      if (!data) {
        sql_code = SQLERR_INVARGS;
        return 0;
      }
      // A text that is not a number as a whole, such as "12abc", becomes a NaN here, which
      // sv_compare_field answers with SV_UNORDERED. A NULL stays out of this, since its buffer
      // need not hold a meaningful text.
      if (kind == SV_TYPE_TEXT && ind != -1 && sv_is_number_column(def)) {
        sv_where_text_number(static_cast<const char*>(data), &number);
        data = &number;
        kind = SV_TYPE_DOUBLE;
      }
    } else if (c->numeric != 0) {
      // Read when the statement was prepared.
      data = &c->number;
      // A literal marked numeric 2 takes this way too: its number is a NaN.
      kind = SV_TYPE_DOUBLE;
      ind = 0;
    } else {
      // A quoted literal still has its quotes here; the token passed as kind makes
      // sv_compare_field strip them.
      data = v->text;
      kind = v->token;
      ind = 0;
    }
  }
  // The index is not checked, so op must be one of the eight operator codes; callers ask
  // sql_is_relop first.
  return kTests[c->op - SQL_TOK_LT](def, data, kind, ind);
}

}  // namespace

int sql_check_where_numbers(const SvStatementState* st, SvDescArea* params) {
  if (!sv_check_literals() || !st || !st->statement || !st->table) return 0;
  const SvTable* t = st->table;
  for (const SqlListNode* n = st->statement->where; n; n = n->next) {
    if (!sql_is_relop(n->item)) continue;
    const SqlCondition* c = static_cast<const SqlCondition*>(n->item);
    const SqlToken* v = c->value;
    const uint16_t col = c->column ? c->column->aux : SQL_AUX_NONE;
    // The range test has to come before sv_is_number_column, because col indexes the column array
    // there.
    if (!v || c->op == SQL_TOK_IS || c->op == SQL_TOK_ISNOTNULL || col >= t->column_count ||
        !sv_is_number_column(&t->columns[col]))
      continue;
    const char* text = nullptr;
    if (v->token != SQL_TOK_PARAM) {
      if (c->numeric == 2) text = v->text;
    } else if (params && v->aux < params->column_count) {
      const SvDaColumn& p = params->columns[v->aux];
      const bool null = p.indicators && p.indicators[0] == -1;
      const void* data = p.text ? static_cast<const void*>(p.text) : p.data;
      const int kind = p.text ? static_cast<int>(SV_TYPE_TEXT) : p.type;
      double x = 0.0;
      // Blanks around a number are accepted, so " 12 " passes, while "12abc" and an empty text are
      // refused.
      if (!null && data && kind == SV_TYPE_TEXT && !sv_where_text_number(static_cast<const char*>(data), &x))
        text = static_cast<const char*>(data);
    }
    if (text) {
      sql_code = SQLERR_INVNUMBER;
      sql_error_text(SQLERR_INVNUMBER, text);
      return -1;
    }
  }
  return 0;
}

void sql_stack_reset() { g_top = 0; }

int sql_stack_push(int32_t value) {
  if (g_top >= SQL_STACK_MAX) return -1;
  g_stack[g_top++] = value;
  return 0;
}

int sql_stack_pop(int32_t* value) {
  if (g_top <= 0) return -1;
  *value = g_stack[--g_top];
  return 0;
}

bool sql_stack_is_empty() { return g_top == 0; }

// Popping until the stack is empty also clears it after a fault. Two values left over, as when an
// operator is missing, give a count of 2 and so -1.
int sql_eval_result() {
  int count = 0;
  int32_t v = 0;
  int32_t last = 0;
  while (sql_stack_pop(&v) == 0) {
    last = v;
    ++count;
  }
  if (count != 1) {
    sql_code = SQLERR_EVAL;
    return -1;
  }
  return last;
}

// Without a where list every record matches. A condition that fails counts as 0, so a result of 0
// can come with sql_code set and does not by itself mean a plain mismatch.
int sql_eval_where(SvStatementState* st, SvDescArea* params) {
  if (!st || !st->statement || !st->statement->where) return 1;
  if (!st->table) {
    sql_code = SQLERR_INVARGS;
    return -1;
  }
  const SqlListNode* where = st->statement->where;
  // One condition alone (the most common clause) is its own result: its
  // failure sets the SQL code as it would on the stack.
  if (!where->next && sql_is_relop(where->item))
    return condition(static_cast<const SqlCondition*>(where->item), st->table, params) != 0 ? 1 : 0;
  sql_stack_reset();
  // For a list c1 c2 c3 AND OR with truths 0, 1, 1, AND replaces the upper two with 1, then OR
  // joins that with 0 and leaves 1.
  for (const SqlListNode* n = where; n; n = n->next) {
    if (sql_is_relop(n->item)) {
      push(condition(static_cast<const SqlCondition*>(n->item), st->table, params));
      continue;
    }
    const SqlToken* op = static_cast<const SqlToken*>(n->item);
    int32_t a = 0, b = 0;
    switch (op->token) {
      case SQL_TOK_NOT:
        if (pop(&a)) push(a == 0 ? 1 : 0);
        break;
      case SQL_TOK_OR:
        if (pop(&a) && pop(&b)) push(a != 0 || b != 0 ? 1 : 0);
        break;
      case SQL_TOK_AND:
        if (pop(&a) && pop(&b)) push(a != 0 && b != 0 ? 1 : 0);
        break;
      default:  // an opening parenthesis left open by the parser
        break;
    }
  }
  return sql_eval_result();
}

// sv_compare_field gives 1 when the operand is above the field: field 5 against 7 yields 1, so the
// field is less.
int sql_test_lt(const SvColumnDef* c, const void* v, int k, int16_t i) {
  return sv_compare_field(c, v, k, i) == 1;
}
int sql_test_le(const SvColumnDef* c, const void* v, int k, int16_t i) {
  const int r = sv_compare_field(c, v, k, i);
  return r == 0 || r == 1;
}
int sql_test_ne(const SvColumnDef* c, const void* v, int k, int16_t i) {
  const int r = sv_compare_field(c, v, k, i);
  // Unordered must be excluded by name, or a NaN operand would match every record.
  return r != 0 && r != SV_UNORDERED;
}
int sql_test_eq(const SvColumnDef* c, const void* v, int k, int16_t i) {
  return sv_compare_field(c, v, k, i) == 0;
}
int sql_test_gt(const SvColumnDef* c, const void* v, int k, int16_t i) {
  return sv_compare_field(c, v, k, i) == -1;
}
int sql_test_ge(const SvColumnDef* c, const void* v, int k, int16_t i) {
  const int r = sv_compare_field(c, v, k, i);
  return r == 0 || r == -1;
}
// A blank character, date or logical field compares equal to NULL. A number field yields 1 for a
// NULL operand, so this test is false for it whatever it holds.
int sql_test_null(const SvColumnDef* c, const void* v, int k, int16_t i) {
  return sv_compare_field(c, v, k, i) == 0;
}
int sql_test_not_null(const SvColumnDef* c, const void* v, int k, int16_t i) {
  return sv_compare_field(c, v, k, i) != 0;
}
