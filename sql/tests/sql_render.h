// Test support: a compact text of a statement record or a where list, so that
// parse tests compare one line per case.
//
//   code table | outputs | parameters | set count | values | where | order
// A parameter shows its name, and for column definitions also
// ":type/length/scale"; a value shows its text and "@aux" when aux is set; a
// condition shows column, operator and value, with "#aux" after a '?'.
#pragma once

#include <string>

#include "sql/sql_parse.h"

namespace sqlt {

inline const char* op_text(int op) {
  switch (op) {
    case 170: return "<";
    case 171: return "<=";
    case 172: return "<>";
    case 173: return "=";
    case 174: return ">";
    case 175: return ">=";
    case 176: return " IS NULL";
    case 177: return " IS NOT NULL";
    default: return "?op";
  }
}

inline std::string where_text(const SqlListNode* list) {
  std::string s;
  for (const SqlListNode* n = list; n; n = n->next) {
    if (!s.empty()) s += ",";
    if (sql_is_relop(n->item)) {
      const SqlCondition* c = static_cast<const SqlCondition*>(n->item);
      s += c->column->text;
      s += op_text(c->op);
      s += c->value->text;
      if (c->value->token == 190) s += "#" + std::to_string(c->value->aux);
    } else {
      const SqlToken* t = static_cast<const SqlToken*>(n->item);
      switch (t->token) {
        case 42: s += "NOT"; break;
        case 43: s += "OR"; break;
        case 44: s += "AND"; break;
        case 32: s += "("; break;
        default: s += "tok" + std::to_string(t->token);
      }
    }
  }
  return s;
}

inline std::string area_text(const SvDescArea* a) {
  if (!a) return "-";
  std::string s;
  for (int i = 0; i < a->column_count; i++) {
    const SvDaColumn& c = a->columns[i];
    if (i) s += ",";
    s += c.name;
    if (c.cls)
      s += ":" + std::to_string(c.cls) + "/" + std::to_string(c.declared_length) +
           "/" + std::to_string(c.scale);
  }
  return s;
}

inline std::string tokens_text(const SqlListNode* list) {
  if (!list) return "-";
  std::string s;
  for (const SqlListNode* n = list; n; n = n->next) {
    const SqlToken* t = static_cast<const SqlToken*>(n->item);
    if (n != list) s += ",";
    s += t->text;
    if (t->aux != SQL_AUX_NONE) s += "@" + std::to_string(t->aux);
  }
  return s;
}

inline std::string statement_text(const SqlStatement* st) {
  if (!st) return "none";
  std::string s = std::to_string(st->code) + " " + st->table;
  s += " | " + area_text(st->outputs);
  s += " | " + area_text(st->parameters);
  s += " | " + std::to_string(st->set_count);
  s += " | " + tokens_text(st->values);
  s += " | " + (st->where ? where_text(st->where) : std::string("-"));
  s += " | " + tokens_text(st->order);
  return s;
}

}  // namespace sqlt
