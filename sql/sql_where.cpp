// Where-clause parser: checks a where clause word by word and converts it
// with an operator-precedence (shunting-yard) conversion into a postfix list
// of SqlCondition records and operator tokens.
//
// Conversion state (process-wide, emptied at the start of every clause):
// the output list (appended at its tail) and the operator stack (a list used
// from its front). Items move between them by relinking their nodes, so only
// new items allocate.
//
// Precedence: NOT binds tighter than AND, AND tighter than OR; operators of
// equal precedence group from the left. An opening parenthesis that was never
// closed goes to the output as an operator item (the evaluator skips it).
#include <cstdlib>
#include <cstring>

#include "sql/sql_parse.h"

namespace {

SqlListNode* g_out = nullptr;       // output list
SqlListNode* g_out_tail = nullptr;  // its last node
SqlListNode* g_stack = nullptr;     // operator stack, top first

int16_t item_code(const void* item) { return *static_cast<const int16_t*>(item); }

void out_append(SqlListNode* node) {
  node->next = nullptr;
  if (g_out_tail)
    g_out_tail->next = node;
  else
    g_out = node;
  g_out_tail = node;
}

// Moves the top of the stack to the output.
void move_top() {
  SqlListNode* node = g_stack;
  g_stack = node->next;
  out_append(node);
}

SqlListNode* new_node(void* item) {
  SqlListNode* n = static_cast<SqlListNode*>(sv_zalloc(sizeof(SqlListNode)));
  if (n) n->item = item;
  return n;
}

bool has_open_paren() {
  for (const SqlListNode* n = g_stack; n; n = n->next)
    if (item_code(n->item) == SQL_TOK_OPEN) return true;
  return false;
}

enum class Prev { None, Not, And, Or, Open, Close, Column };

SqlCondition* make_condition(int16_t op, SqlToken* column, SqlToken* value) {
  SqlCondition* c = static_cast<SqlCondition*>(sv_zalloc(sizeof(SqlCondition)));
  if (!c) return nullptr;
  c->op = op;
  c->column = column;
  c->value = value;
  return c;
}

// Pushes a condition made of its parts; frees the parts when that fails.
int push_condition(int16_t op, SqlToken* column, SqlToken* value) {
  SqlCondition* c = make_condition(op, column, value);
  if (!c) {
    sql_token_free(column);
    sql_token_free(value);
    return -1;
  }
  if (sql_where_push(c) != 0) {
    sql_token_free(c->column);
    sql_token_free(c->value);
    free(c);
    return -1;
  }
  return 0;
}

int push_operator(int16_t group, int16_t token) {
  SqlToken* op = sql_op_token(group, token);
  if (!op) return -1;
  if (sql_where_push(op) != 0) {
    sql_token_free(op);
    return -1;
  }
  return 0;
}

// Appends an operator straight to the output, past the stack.
int out_operator(int16_t token) {
  SqlToken* op = sql_op_token(SQL_GRP_WHERE, token);
  if (!op) return -1;
  SqlListNode* n = new_node(op);
  if (!n) {
    sql_token_free(op);
    return -1;
  }
  out_append(n);
  return 0;
}

bool is_param(const SqlToken* t) { return t && t->group == SQL_GRP_PARAM; }

// Reads one condition after its column word; adds the '?' values to *params.
int read_condition(char** scan, int* params) {
  SqlToken* column = sql_take_token(scan);
  if (!column) return -1;
  SqlToken* op = sql_next_token(scan);
  if (!op) {
    sql_code = SQLERR_EXPRELOP;
    sql_token_free(column);
    return -1;
  }
  const int16_t code = op->token;
  if (code >= SQL_TOK_LT && code <= SQL_TOK_GE) {
    SqlToken* value = nullptr;
    if (sql_expect_value(scan, &value, false) != 0) {
      sql_token_free(column);
      return -1;
    }
    if (is_param(value)) (*params)++;
    return push_condition(code, column, value);
  }
  if (code == SQL_TOK_BETWEEN) {
    SqlToken* low = nullptr;
    SqlToken* high = nullptr;
    SqlToken* word = nullptr;
    SqlToken* column2 = nullptr;
    if (sql_expect_value(scan, &low, false) != 0 ||
        sql_expect_and(scan, &word) != 0 ||
        sql_expect_value(scan, &high, false) != 0 ||
        (column2 = sql_token_dup(column)) == nullptr) {
      sql_token_free(column);
      sql_token_free(low);
      sql_token_free(high);
      return -1;
    }
    *params += is_param(low) + is_param(high);
    // column >= low AND column <= high. The AND passes the stack as written,
    // except right after a NOT: there it would take the NOT along with the
    // first half only (NOT A BETWEEN 1 AND 5 would select A < 1),
    // so the pair goes out as one operand and the NOT negates all of it.
    const bool after_not = g_stack && item_code(g_stack->item) == SQL_TOK_NOT;
    if (push_condition(SQL_TOK_GE, column, low) != 0) {
      sql_token_free(column2);
      sql_token_free(high);
      return -1;
    }
    if (after_not) {
      if (push_condition(SQL_TOK_LE, column2, high) != 0) return -1;
      return out_operator(SQL_TOK_AND);
    }
    if (push_operator(SQL_GRP_WHERE, SQL_TOK_AND) != 0) {
      sql_token_free(column2);
      sql_token_free(high);
      return -1;
    }
    return push_condition(SQL_TOK_LE, column2, high);
  }
  if (code == SQL_TOK_IS) {
    SqlToken* t = sql_next_token(scan);
    int16_t is_op = SQL_TOK_IS;
    if (t && t->token == SQL_TOK_NOT) {
      if (sql_expect_null(scan, &t) != 0) {
        sql_token_free(column);
        return -1;
      }
      is_op = SQL_TOK_ISNOTNULL;
    } else if (!t || t->token != SQL_TOK_NULL) {
      sql_code = SQLERR_EXPNULL;
      sql_token_free(column);
      return -1;
    }
    SqlToken* value = sql_token_alloc("");
    if (!value) {
      sql_token_free(column);
      return -1;
    }
    value->token = SQL_TOK_NULL;
    value->group = SQL_GRP_LITERAL;
    return push_condition(is_op, column, value);
  }
  sql_code = op->group == SQL_GRP_UNSUPP ? SQLERR_UNSUPP : SQLERR_EXPRELOP;
  sql_token_free(column);
  return -1;
}

void copy_name(char* dst, const char* written) {
  const char* dot = strchr(written, '.');
  const char* n = dot ? dot + 1 : written;
  size_t i = 0;
  for (; i < SV_NAME_MAX && n[i]; i++) dst[i] = n[i];
  dst[i] = '\0';
}

}  // namespace

bool sql_is_relop(const void* item) {
  const int16_t c = item_code(item);
  return c >= SQL_TOK_LT && c <= SQL_TOK_ISNOTNULL;
}

SqlToken* sql_op_token(int16_t group, int16_t token) {
  SqlToken* t = sql_token_alloc("");
  if (!t) return nullptr;
  t->token = token;
  t->group = group;
  return t;
}

int sql_op_rank_incoming(int16_t token) {
  switch (token) {
    case SQL_TOK_OPEN: return 4;
    case SQL_TOK_NOT: return 3;
    case SQL_TOK_AND: return 2;
    case SQL_TOK_OR: return 1;
    default: return -1;
  }
}

int sql_op_rank_stacked(int16_t token) {
  switch (token) {
    case SQL_TOK_OPEN: return 0;
    case SQL_TOK_NOT: return 3;
    case SQL_TOK_AND: return 2;
    case SQL_TOK_OR: return 1;
    default: return -1;
  }
}

void sql_where_reset() {
  sql_list_free(g_out);
  sql_list_free(g_stack);
  g_out = g_out_tail = g_stack = nullptr;
}

int sql_where_push(void* item) {
  if (sql_is_relop(item)) {
    SqlListNode* n = new_node(item);
    if (!n) return -1;
    out_append(n);
    return 0;
  }
  SqlToken* tok = static_cast<SqlToken*>(item);
  if (tok->token == SQL_TOK_CLOSE) {
    while (g_stack && item_code(g_stack->item) != SQL_TOK_OPEN) move_top();
    if (!g_stack) return -1;  // no '(' for this ')'
    g_stack = sql_list_free_node(g_stack);  // drop the '('
    sql_token_free(tok);                     // and the ')'
    return 0;
  }
  const int rank = sql_op_rank_incoming(tok->token);
  while (g_stack && sql_op_rank_stacked(item_code(g_stack->item)) >= rank)
    move_top();
  SqlListNode* n = new_node(item);
  if (!n) return -1;
  n->next = g_stack;
  g_stack = n;
  return 0;
}

SqlListNode* sql_where_finish() {
  while (g_stack) move_top();
  SqlListNode* list = g_out;
  g_out = g_out_tail = nullptr;
  return list;
}

void sql_where_abandon(SqlListNode* list) {
  sql_list_free(list);
  sql_where_reset();
}

int sql_parse_where(char** scan, SqlListNode** out, int32_t stmt_code) {
  *out = nullptr;
  sql_where_reset();
  int params = 0;
  Prev prev = Prev::None;
  bool ended_early = false;  // a SELECT's clause ended before a word
  for (;;) {
    SqlToken* t = sql_peek_token(scan);
    if (!t) break;
    const int16_t code = t->token;
    if (code == SQL_TOK_NOT) {
      if (prev == Prev::Not) {
        sql_code = SQLERR_SYNTAX;
        goto fail;
      }
      sql_next_token(scan);
      if (push_operator(SQL_GRP_WHERE, code) != 0) goto fail;
      prev = Prev::Not;
    } else if (code == SQL_TOK_AND || code == SQL_TOK_OR) {
      if (prev == Prev::And || prev == Prev::Or || prev == Prev::Not) {
        sql_code = SQLERR_SYNTAX;
        goto fail;
      }
      sql_next_token(scan);
      if (push_operator(SQL_GRP_WHERE, code) != 0) goto fail;
      prev = code == SQL_TOK_AND ? Prev::And : Prev::Or;
    } else if (code == SQL_TOK_OPEN) {
      if (prev == Prev::Close) {
        sql_code = SQLERR_EXPBOOLOP;
        goto fail;
      }
      sql_next_token(scan);
      if (push_operator(SQL_GRP_PUNCT, code) != 0) goto fail;
      prev = Prev::Open;
    } else if (code == SQL_TOK_CLOSE) {
      if (prev == Prev::Open) {
        sql_code = SQLERR_SYNTAX;
        goto fail;
      }
      if (prev == Prev::Close) {
        sql_code = SQLERR_EXPBOOLOP;
        goto fail;
      }
      if (!has_open_paren()) {  // not consumed: read again, then refused
        prev = Prev::Close;
        continue;
      }
      sql_where_push(sql_next_token(scan));
      prev = Prev::Close;
    } else if (code == SQL_TOK_WORD) {
      if (prev == Prev::Column) {
        sql_code = SQLERR_EXPBOOLOP;
        goto fail;
      }
      if (read_condition(scan, &params) != 0) goto fail;
      prev = Prev::Column;
    } else {
      if (t->group == SQL_GRP_UNSUPP) {
        sql_code = SQLERR_UNSUPP;
        goto fail;
      }
      if (stmt_code != SQL_STMT_SELECT) {
        sql_code = SQLERR_GARBAGE;
        goto fail;
      }
      ended_early = true;
      break;
    }
  }
  if (!ended_early) {
    if (prev == Prev::Open) {
      sql_code = SQLERR_EXPCLSPAREN;
      goto fail;
    }
    if (prev == Prev::Not || prev == Prev::And || prev == Prev::Or) {
      sql_code = SQLERR_EXPCOLNAME;
      goto fail;
    }
  }
  *out = sql_where_finish();
  if (!*out) {
    sql_code = SQLERR_EXPSEARCH;
    return -1;
  }
  return params;

fail:
  sql_where_abandon(nullptr);
  return -1;
}

void sql_name_where_params(SvDescArea* params, SqlListNode* where, int first) {
  if (!params) return;
  int number = first;
  for (SqlListNode* n = where; n && number < params->column_count; n = n->next) {
    if (!sql_is_relop(n->item)) continue;
    SqlCondition* c = static_cast<SqlCondition*>(n->item);
    if (!c->value || c->value->group != SQL_GRP_PARAM) continue;
    copy_name(params->columns[number].name, c->column->text);
    c->value->aux = static_cast<uint16_t>(number);
    number++;
  }
}
