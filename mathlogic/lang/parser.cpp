// Procedure language parser (see parser.h).
//
// The parser keeps one current token in ctx->tok / ctx->tok_text: every
// function below is entered with its first token current and leaves the
// first token it did not use current. A recovery (resync_statement) leaves
// a terminator, an END or the end of the file current; statement loops
// step over a token that no statement took, so every loop makes progress.
#include "mathlogic/lang/parser.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/symtab.h"

namespace {

void advance(LoomCtx* ctx) { ctx->tok = next_token(ctx, ctx->tok_text); }

bool tok_is(LoomCtx* ctx, int code) { return ctx->tok == code; }

int elem_size(int type) {
  switch (type) {
    case T_IVAR: case T_IARR: return 2;
    case T_LVAR: case T_LARR: return 4;
    case T_FVAR: case T_FARR: return 8;
    default: return LOOM_TEXT_ELEM;
  }
}

PrgSymbol* find_callable(LoomCtx* ctx, const char* name) { return sym_find_callable(ctx, name); }

TokenCell* emit_sym(LoomCtx* ctx, int code, PrgSymbol* s) {
  TokenCell* c = emit_cell(ctx, code);
  if (c) c->v.sym = s;
  return c;
}

TokenCell* emit_text(LoomCtx* ctx, int code, const char* text) {
  TokenCell* c = emit_cell(ctx, code);
  if (!c) return nullptr;
  // The text is copied into the arena because callers pass ctx->tok_text, which the next advance
  // overwrites.
  c->v.text = loom_strdup(ctx, text);
  if (!c->v.text) loom_fatal(ctx, "NOMEMORY");
  return c;
}

// The terminator cell of a statement: the line number, or at verbosity 2
// and more a copy of the source line.
void emit_terminator(LoomCtx* ctx) {
  TokenCell* c = emit_cell(ctx, T_DOT);
  if (!c) return;
  c->line_no = ctx->lex.dot_no;
  if (ctx->verbosity >= 2) {
    c->has_text = 1;
    c->v.text = loom_strdup(ctx, ctx->lex.dot_line);
    if (!c->v.text) loom_fatal(ctx, "NOMEMORY");
  } else {
    c->v.line = ctx->lex.dot_no;
  }
}

void end_statement(LoomCtx* ctx) {
  // Recovery may stop at a T_END or the end of the file instead of a terminator. Then no
  // terminator cell is written and that token is left for the enclosing block.
  if (!tok_is(ctx, T_DOT)) resync_statement(ctx, "MISENDSTAT", ctx->tok_text);
  if (tok_is(ctx, T_DOT)) {
    emit_terminator(ctx);
    advance(ctx);
  }
}

void parse_expression(LoomCtx* ctx);
void parse_statement(LoomCtx* ctx);
void parse_unary_nested(LoomCtx* ctx);
bool nest_in(LoomCtx* ctx);

// Statements until one of the stop codes (or the end of the file).
void parse_statements(LoomCtx* ctx, int stop1, int stop2) {
  while (!ctx->fatal && !tok_is(ctx, T_EOF) && !tok_is(ctx, stop1) && !tok_is(ctx, stop2)) {
    // ntok grows with each token returned, so an equal count means parse_statement took nothing,
    // as when its recovery stopped at once on a T_END that is no stop code here.
    long before = ctx->lex.ntok;
    parse_statement(ctx);
    if (ctx->lex.ntok == before) advance(ctx);
  }
}

// A block: a T_BEGIN cell, statements up to a stop code, a T_END cell.
void parse_block(LoomCtx* ctx, int stop1, int stop2) {
  emit_cell(ctx, T_BEGIN);
  parse_statements(ctx, stop1, stop2);
  emit_cell(ctx, T_END);
}

// The word that closes a statement, else `key` with recovery.
void expect_close(LoomCtx* ctx, int code, const char* key) {
  if (tok_is(ctx, code))
    advance(ctx);
  else
    resync_statement(ctx, key, ctx->tok_text);
}

// Number cells 0 for missing arguments.
void emit_zeros(LoomCtx* ctx, int n) {
  for (int i = 0; i < n; ++i) emit_number(ctx, "0");
}

// "(" n expressions ")" with the faults of the function words.
void parse_args(LoomCtx* ctx, int n) {
  if (!tok_is(ctx, T_OPAREN)) {
    report_parse_error(ctx, "MISSPAR", ctx->tok_text);
    emit_zeros(ctx, n);
    return;
  }
  advance(ctx);
  for (int i = 0; i < n; ++i) {
    parse_expression(ctx);
    if (i == n - 1) break;
    if (tok_is(ctx, T_COMMA)) {
      advance(ctx);
      continue;
    }
    report_parse_error(ctx, "MISSFARG", ctx->tok_text);
    // The expressions 0 to i are in the stream already, so n - 1 - i are missing: a T_SUBSTR with
    // one argument gets two zeros and its cell still follows three operands.
    emit_zeros(ctx, n - 1 - i);
    break;
  }
  if (!tok_is(ctx, T_CPAREN)) {
    resync_statement(ctx, "MISMATCHPAR", ctx->tok_text);
    return;
  }
  advance(ctx);
}

// A call of `s` (current token: its name).
void parse_call(LoomCtx* ctx, PrgSymbol* s) {
  TokenCell* c = emit_text(ctx, T_CALL, ctx->tok_text);
  if (c) c->ref = s;
  advance(ctx);
  int n = s->body ? s->body->nparams : 0;
  if (n > 0) {
    parse_args(ctx, n);
    TokenCell* end = emit_cell(ctx, T_DOT);
    if (end) end->v.line = 0;
    return;
  }
  if (tok_is(ctx, T_OPAREN)) {
    advance(ctx);
    if (!tok_is(ctx, T_CPAREN)) {
      resync_statement(ctx, "INVNUMARGS", ctx->tok_text);
      return;
    }
    advance(ctx);
  }
}

// The value of a subscript whose cells, from `mark` (the stream's cursor
// before the subscript was parsed) to the cursor, are one number or a number
// and its negation; false for any other expression.
bool constant_subscript(LoomCtx* ctx, TokenCell* mark, double* value) {
  ProcBody* b = ctx->target;
  if (!b || !b->cursor || ctx->fatal) return false;
  // The cell at mark may have turned into a T_JUMP since, when the block filled up, so cell_at and
  // not mark itself gives the first cell. A null mark means the stream had no cell before the
  // subscript.
  TokenCell* c = mark ? cell_at(mark) : b->first;
  if (!c || c == b->cursor) return false;
  switch (c->code) {
    case T_INT: *value = c->v.i; break;
    case T_LONG: *value = c->v.l; break;
    case T_FLOAT: *value = c->v.f; break;
    default: return false;
  }
  c = next_cell(c);
  if (c != b->cursor) {
    // "-7" is in the stream as 7 and T_NEG, and gives -7. "3+4" has a second number there and is
    // left to the run time.
    if (c->code != T_NEG || next_cell(c) != b->cursor) return false;
    *value = -*value;
  }
  return true;
}

// A constant subscript of a variable array out of its dimension's range is
// refused here, as the run time would refuse it on every run. The run time
// takes a subscript as an integer (a fraction cut towards 0).
void check_constant_subscript(LoomCtx* ctx, const PrgSymbol* s, int dim, TokenCell* mark) {
  double v;
  if (!token_is_var_array(s->type) || !s->dims || !constant_subscript(ctx, mark, &v)) return;
  int size = s->dims->sizes[dim];
  double sub = trunc(v);
  // With a size of 3 the values 0 to 2 pass, 2.9 too as it is cut to 2, and -0.5 as it is cut to
  // 0; 3 and -1 are reported.
  if (sub >= 0 && sub < size) return;
  // "v[..][7], declared v[2][3]"
  char text[LOOM_TEXT_SIZE * 2 + 200];
  size_t n = static_cast<size_t>(snprintf(text, sizeof text, "%s", s->name));
  for (int i = 0; i < s->dims->count && n < sizeof text; ++i) {
    if (i == dim)
      n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "[%.10g]", v));
    else
      n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "[..]"));
  }
  if (n < sizeof text) n += static_cast<size_t>(snprintf(text + n, sizeof text - n, ", declared %s", s->name));
  for (int i = 0; i < s->dims->count && n < sizeof text; ++i)
    n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "[%d]", s->dims->sizes[i]));
  report_parse_error(ctx, "SUBSCRANGE", text);
}

// Subscripts of array `s`: one "[" expression "]" per dimension. Returns the
// number given.
int parse_subscripts(LoomCtx* ctx, const PrgSymbol* s, int count) {
  for (int i = 0; i < count; ++i) {
    if (!tok_is(ctx, T_OBRACE)) {
      resync_statement(ctx, "INVARRSUB", ctx->tok_text);
      emit_zeros(ctx, count - i);
      return i;
    }
    advance(ctx);
    TokenCell* mark = ctx->target ? ctx->target->cursor : nullptr;
    parse_expression(ctx);
    check_constant_subscript(ctx, s, i, mark);
    if (!tok_is(ctx, T_CBRACE)) {
      resync_statement(ctx, "INVARRSUB", ctx->tok_text);
      // This subscript's own expression is in the stream, so one zero fewer is needed than for a
      // missing "[". With 3 dimensions and i = 1 a missing "[" adds 2 zeros and returns 1, a
      // missing "]" adds 1 and returns 2.
      emit_zeros(ctx, count - 1 - i);
      return i + 1;
    }
    advance(ctx);
  }
  return count;
}

// An array operand or assignment target (current token: its name). The
// resolved entry (a member's entry for "arr[i].member") is returned.
PrgSymbol* parse_array_ref(LoomCtx* ctx) {
  char base[LOOM_TEXT_SIZE];
  str_copy_cut(base, sizeof base, ctx->tok_text);
  int by_member = 0;
  PrgSymbol* s = sym_lookup_ex(ctx, base, &by_member);
  advance(ctx);
  if (!s) return nullptr;
  int count = s->dims ? s->dims->count : 0;
  int given = parse_subscripts(ctx, s, count);
  if (token_is_tag_array(s->type) && tok_is(ctx, T_MEMBER)) {
    char name[2 * LOOM_TEXT_SIZE];
    str_copy_cut(name, sizeof name, base);
    // The member's text starts with its dot, so "arr" and ".x" are looked up as "arr.x". The
    // subscripts given before the member belong to the joined name and are checked against its
    // dimensions.
    str_append_cut(name, sizeof name, ctx->tok_text);
    for (char* p = name; *p; ++p)
      if (*p == '$' || *p == ':' || *p == '@') *p = '_';
    PrgSymbol* m = sym_lookup(ctx, name);
    if (!m) {
      report_parse_error(ctx, "UNDEFVAR", name);
    } else {
      if (!m->dims || m->dims->count != given) report_parse_error(ctx, "INVARRSUB", name);
      s = m;
    }
    advance(ctx);
  } else if (by_member) {
    report_parse_error(ctx, "UNDEFVAR", base);
  }
  return s;
}

void parse_primary(LoomCtx* ctx) {
  int t = ctx->tok;
  switch (t) {
    case T_NUMBER:
      emit_number(ctx, ctx->tok_text);
      advance(ctx);
      return;
    case T_CONST: {
      PrgSymbol* s = sym_lookup(ctx, ctx->tok_text);
      emit_number(ctx, s && s->text ? s->text : "0");
      advance(ctx);
      return;
    }
    case T_STRING:
      emit_text(ctx, T_STRING, ctx->tok_text);
      advance(ctx);
      return;
    case T_IVAR: case T_LVAR: case T_FVAR: case T_SVAR:
    case T_DIG: case T_ANA: case T_FLP: case T_MSG: case T_LANA: {
      PrgSymbol* s = sym_lookup(ctx, ctx->tok_text);
      // The words that name a type in a declaration carry the same codes as the variables of that
      // type, so SYM_KEYWORD is what tells such a word in an expression from a variable.
      if (!s || (s->flags & SYM_KEYWORD)) {
        resync_statement(ctx, "UNDEFVAR", ctx->tok_text);
        return;
      }
      emit_sym(ctx, s->type, s);
      advance(ctx);
      return;
    }
    case T_IARR: case T_LARR: case T_FARR: case T_SARR:
    case T_DIG_ARRAY: case T_ANA_ARRAY: case T_LANA_ARRAY: case T_FLP_ARRAY: case T_MSG_ARRAY: {
      PrgSymbol* s = parse_array_ref(ctx);
      if (s && !(s->flags & SYM_KEYWORD)) emit_sym(ctx, s->type, s);
      return;
    }
    case T_SYSTEM: case T_ABS: case T_SIN: case T_COS: case T_TAN: case T_SQR: case T_EXP:
    case T_LOG: case T_LOGE: case T_GETDIR: case T_SETDRIVE: case T_LENSTR: case T_GETARG:
    case T_CHR: case T_ASC: case T_LOWER: case T_UPPER: case T_TRIM: case T_LTRIM:
    case T_ALLTRIM: case T_SETDIR: case T_INSTR: case T_SUBSTR: {
      // The argument counts are fixed here: two for T_SETDIR and T_INSTR, three for T_SUBSTR, one
      // for the rest of the group. parse_args keeps to that count, and the function's cell follows
      // its operands.
      int n = (t == T_SETDIR || t == T_INSTR) ? 2 : t == T_SUBSTR ? 3 : 1;
      advance(ctx);
      parse_args(ctx, n);
      emit_cell(ctx, t);
      return;
    }
    case T_RND: case T_GETDRIVE: case T_ARGCNT:
      emit_cell(ctx, t);
      advance(ctx);
      if (tok_is(ctx, T_OPAREN)) {
        advance(ctx);
        if (!tok_is(ctx, T_CPAREN)) {
          resync_statement(ctx, "MISMATCHPAR", ctx->tok_text);
          return;
        }
        advance(ctx);
      }
      return;
    case T_CHNG: {
      advance(ctx);
      PrgSymbol* s = nullptr;
      // The operand of "?" must be a tag, not an expression. Its symbol goes into the T_CHNG cell
      // itself; for a tag array the cells of the subscripts come before it.
      if (token_is_tag(ctx->tok)) {
        s = sym_lookup(ctx, ctx->tok_text);
        advance(ctx);
      } else if (token_is_tag_array(ctx->tok)) {
        s = parse_array_ref(ctx);
      } else if (tok_is(ctx, T_OPAREN)) {
        resync_statement(ctx, "PARNOTVALID", ctx->tok_text);
        return;
      } else {
        resync_statement(ctx, "CHANGOPER", ctx->tok_text);
        return;
      }
      if (s && !(s->flags & SYM_KEYWORD)) emit_sym(ctx, T_CHNG, s);
      return;
    }
    case T_OPAREN:
      advance(ctx);
      parse_expression(ctx);
      if (!tok_is(ctx, T_CPAREN)) {
        resync_statement(ctx, "MISMATCHPAR", ctx->tok_text);
        return;
      }
      advance(ctx);
      return;
    case T_CFUNC: {
      PrgSymbol* s = find_callable(ctx, ctx->tok_text);
      if (!s) {
        resync_statement(ctx, "INVPROCNAM", ctx->tok_text);
        return;
      }
      parse_call(ctx, s);
      return;
    }
    case T_PROC:
      report_parse_error(ctx, "NORETVALUE", ctx->tok_text);
      advance(ctx);
      return;
    case T_BADTOK:
      resync_statement(ctx, "UNDEFVAR", ctx->tok_text);
      return;
    default:
      report_parse_error(ctx, "INVEXPRESS", ctx->tok_text);
      // A terminator or the end of the file is left current, for end_statement and the statement
      // loops to stop on.
      if (!tok_is(ctx, T_EOF) && !tok_is(ctx, T_DOT)) advance(ctx);
      return;
  }
}

// Nesting beyond LOOM_NEST_MAX (parentheses, prefix operators, blocks) is
// refused, so no input can exhaust the stack of the parser or generator.
bool nest_in(LoomCtx* ctx) {
  if (++ctx->nest <= LOOM_NEST_MAX) return true;
  // The refused level is taken off here, so a caller that gets false returns without lowering nest
  // itself. Parentheses count twice, once in parse_expression and once in parse_unary.
  --ctx->nest;
  resync_statement(ctx, "TOODEEP", ctx->tok_text);
  return false;
}

void parse_unary(LoomCtx* ctx) {
  if (!nest_in(ctx)) return;
  // The counting stays out here so that no return path of parse_unary_nested can miss the
  // decrement. parse_statement is split the same way.
  parse_unary_nested(ctx);
  --ctx->nest;
}

void parse_unary_nested(LoomCtx* ctx) {
  int t = ctx->tok;
  if (t == T_NOT || t == T_SUB || t == T_BNEG) {
    advance(ctx);
    parse_unary(ctx);
    // A prefix binds tighter than the binary operators, and its cell follows its operand: "-2^2"
    // becomes 2, T_NEG, 2, T_POW, which is (-2)^2. T_NEG keeps it apart from the binary T_SUB.
    emit_cell(ctx, t == T_SUB ? T_NEG : t);
    return;
  }
  parse_primary(ctx);
}

// Binary levels 1 (loosest) to 7; level 8 is parse_unary.
bool at_level(int level, int t) {
  switch (level) {
    case 1: return t == T_OR;
    case 2: return t == T_AND;
    case 3: return t == T_GT || t == T_GE || t == T_LT || t == T_LE || t == T_EQ || t == T_NE;
    case 4: return t == T_ADD || t == T_SUB;
    case 5: return t == T_DIV || t == T_MUL || t == T_MOD;
    case 6: return t == T_POW;
    // Level 7: the three bit operators share one rank and bind tighter than the arithmetic ones,
    // so "1+2&3" is 1+(2&3).
    default: return t == T_XOR || t == T_BOR || t == T_BAND;
  }
}

void parse_level(LoomCtx* ctx, int level) {
  if (level > 7) {
    parse_unary(ctx);
    return;
  }
  parse_level(ctx, level + 1);
  while (!ctx->fatal && at_level(level, ctx->tok)) {
    int op = ctx->tok;
    advance(ctx);
    parse_level(ctx, level + 1);
    // The operator is written after both operands, so the cells are in postfix order: "1+2*3"
    // gives 1, 2, 3, T_MUL, T_ADD. The loop groups equal ranks from the left, "a-b-c" as (a-b)-c
    // and "a^b^c" as (a^b)^c.
    emit_cell(ctx, op);
  }
}

void parse_expression(LoomCtx* ctx) {
  if (!nest_in(ctx)) return;
  parse_level(ctx, 1);
  --ctx->nest;
}

void parse_input(LoomCtx* ctx) {
  emit_cell(ctx, T_INPUT);
  advance(ctx);
  parse_expression(ctx);
  while (tok_is(ctx, T_COMMA)) {
    emit_cell(ctx, T_COMMA);
    advance(ctx);
    PrgSymbol* s = ctx->tok == T_BADTOK ? nullptr : sym_find_assignable(ctx, ctx->tok_text);
    // The INPUT block's own locals would take the input silently.
    const char* n = ctx->tok_text;
    if (!s || !strcmp(n, "buf") || !strcmp(n, "s") || !strcmp(n, "c")) {
      resync_statement(ctx, "EXPECTVAR", ctx->tok_text);
      return;
    }
    emit_sym(ctx, s->type, s);
    advance(ctx);
  }
  end_statement(ctx);
}

void parse_assignment(LoomCtx* ctx) {
  PrgSymbol* s = ctx->tok == T_BADTOK ? nullptr : sym_find_assignable(ctx, ctx->tok_text);
  if (!s) {
    resync_statement(ctx, "EXPECTVAR", ctx->tok_text);
    return;
  }
  // The target's cell is written before the operator is known and is completed through this
  // pointer: the symbol becomes the member's entry for "arr[i].x", and the code the operator's.
  // The order in the stream is target, subscripts, value, terminator.
  TokenCell* cell = emit_sym(ctx, T_ASGN, s);
  if (token_is_var_array(s->type) || token_is_tag_array(s->type)) {
    PrgSymbol* r = parse_array_ref(ctx);
    if (cell && r) cell->v.sym = r;
  } else {
    advance(ctx);
  }
  // "=" arrives as T_EQ, the code it also has as a comparison, and "==" as T_FWRITE. Only the
  // first one in a statement assigns: "a = b = c" gives a the result of comparing b with c.
  if (tok_is(ctx, T_EQ) || tok_is(ctx, T_FWRITE) || tok_is(ctx, T_ASGN)) {
    if (cell) cell->code = ctx->tok;
    advance(ctx);
  } else {
    resync_statement(ctx, "EXPECTASGN", ctx->tok_text);
    return;
  }
  parse_expression(ctx);
  end_statement(ctx);
}

void parse_statement_nested(LoomCtx* ctx);

void parse_statement(LoomCtx* ctx) {
  if (!nest_in(ctx)) return;
  parse_statement_nested(ctx);
  --ctx->nest;
}

void parse_statement_nested(LoomCtx* ctx) {
  int t = ctx->tok;
  switch (t) {
    case T_IF:
      emit_cell(ctx, T_IF);
      advance(ctx);
      parse_expression(ctx);
      if (!tok_is(ctx, T_THEN))
        resync_statement(ctx, "EXPECTTHEN", ctx->tok_text);
      else
        advance(ctx);
      // The stream holds T_IF, condition, T_BEGIN, statements, T_END, and with an ELSE also T_ELSE
      // and a second such block; the closing T_ENDIF has no cell.
      parse_block(ctx, T_ELSE, T_ENDIF);
      if (tok_is(ctx, T_ELSE)) {
        emit_cell(ctx, T_ELSE);
        advance(ctx);
        parse_block(ctx, T_ENDIF, T_ENDIF);
      }
      expect_close(ctx, T_ENDIF, "MISSENDIF");
      return;
    case T_WHILE:
      emit_cell(ctx, T_WHILE);
      advance(ctx);
      parse_expression(ctx);
      parse_block(ctx, T_WEND, T_WEND);
      expect_close(ctx, T_WEND, "MISSWEND");
      return;
    case T_BEGIN:
      advance(ctx);
      parse_block(ctx, T_END, T_END);
      if (tok_is(ctx, T_END))
        advance(ctx);
      else
        report_parse_error(ctx, "MISSEND", ctx->tok_text);
      return;
    case T_CALL: {
      advance(ctx);
      if (tok_is(ctx, T_BADTOK) || tok_is(ctx, T_STRING)) {
        resync_statement(ctx, "UNDEFPROC", ctx->tok_text);
        return;
      }
      if (!tok_is(ctx, T_PROC) && !tok_is(ctx, T_CFUNC)) {
        resync_statement(ctx, "INVPROCNAM", ctx->tok_text);
        return;
      }
      PrgSymbol* s = find_callable(ctx, ctx->tok_text);
      if (!s) {
        loom_fatal_arg(ctx, "LOOKTBLERR", ctx->tok_text);
        return;
      }
      parse_call(ctx, s);
      end_statement(ctx);
      return;
    }
    case T_PROC:
    case T_CFUNC: {
      PrgSymbol* s = find_callable(ctx, ctx->tok_text);
      if (!s) {
        resync_statement(ctx, "INVPROCNAM", ctx->tok_text);
        return;
      }
      parse_call(ctx, s);
      end_statement(ctx);
      return;
    }
    case T_LOCK:
    case T_UNLOCK:
      emit_cell(ctx, t);
      advance(ctx);
      end_statement(ctx);
      return;
    case T_PRINT:
      emit_cell(ctx, T_PRINT);
      advance(ctx);
      parse_expression(ctx);
      while (tok_is(ctx, T_COMMA)) {
        emit_cell(ctx, T_COMMA);
        advance(ctx);
        parse_expression(ctx);
      }
      end_statement(ctx);
      return;
    case T_TRACE:
    case T_EXIT:
      emit_cell(ctx, t);
      advance(ctx);
      parse_expression(ctx);
      end_statement(ctx);
      return;
    case T_LINE:
      // This word writes no cell, so T_LINE with T_INPUT gives the same stream as T_INPUT alone.
      advance(ctx);
      if (!tok_is(ctx, T_INPUT)) {
        resync_statement(ctx, "UNDEFSTMNT", ctx->tok_text);
        return;
      }
      parse_input(ctx);
      return;
    case T_INPUT:
      parse_input(ctx);
      return;
    case T_CBEGIN:
      // The C lines are read raw before advance asks for a token, since the lexer would otherwise
      // take the next line of C text as program text.
      read_c_block(ctx);
      advance(ctx);
      return;
    case T_DOT:
      emit_terminator(ctx);
      advance(ctx);
      return;
    default:
      parse_assignment(ctx);
      return;
  }
}

// ---- declarations ----

void end_list(LoomCtx* ctx) {
  if (tok_is(ctx, T_DOT)) {
    advance(ctx);
  } else if (!tok_is(ctx, T_EOF)) {
    resync_statement(ctx, "MISSTERM", ctx->tok_text);
    if (tok_is(ctx, T_DOT)) advance(ctx);
  }
}

void parse_array_decl(LoomCtx* ctx, int kind, int type, const char* name, bool known,
                      ProcBody* totals) {
  // kind doubles as the symbol flag: 1 is SYM_GLOBAL, 2 is SYM_LOCAL and the 8 of tag lists is
  // SYM_TAG, so it goes into sym_declare as it stands.
  if ((kind != 1 && kind != 2) || !token_is_var(type)) {
    resync_statement(ctx, "INVARRDECL", ctx->tok_text);
    return;
  }
  int16_t sizes[LOOM_MAX_DIMS];
  int count = 0;
  while (tok_is(ctx, T_OBRACE)) {
    advance(ctx);
    TokenCell num{};
    // A ninth dimension is refused before it is stored, and a size must be a T_INT: 32767 is the
    // largest, as 40000 converts to T_LONG.
    if (count == LOOM_MAX_DIMS || !tok_is(ctx, T_NUMBER) ||
        lex_convert_number(ctx, ctx->tok_text, &num) != T_INT) {
      resync_statement(ctx, "INVARRSUB", ctx->tok_text);
      return;
    }
    sizes[count++] = num.v.i;
    advance(ctx);
    if (!tok_is(ctx, T_CBRACE)) {
      resync_statement(ctx, "INVARRSUB", ctx->tok_text);
      return;
    }
    advance(ctx);
  }
  // Tested only after the brackets are read, so that the list can go on at the next comma; the
  // earlier declaration of the name stays as it is.
  if (known) return;
  DimRecord* d = static_cast<DimRecord*>(loom_alloc(ctx, sizeof(DimRecord)));
  if (!d) {
    report_parse_error(ctx, "SYNTAXER", msg_get("NOMEMORY"));
    return;
  }
  // Relies on the array codes standing in the same order as the variable codes, T_IVAR with T_IARR
  // and so on.
  int arr = type - T_IVAR + T_IARR;
  // The array starts where the running total stands. With a total of 10, a T_IVAR array v[2][3]
  // gets base 10 and 2 * 2 * 3 = 12 bytes, and the next variable starts at 22.
  d->base = totals->total;
  d->count = static_cast<int16_t>(count);
  d->elem_size = static_cast<int16_t>(elem_size(type));
  int64_t bytes = d->elem_size;
  for (int i = 0; i < count; ++i) {
    d->sizes[i] = sizes[i];
    bytes *= sizes[i];
  }
  int64_t total = totals->total + bytes;
  totals->total = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  PrgSymbol* s = sym_declare(ctx, name, arr, static_cast<uint16_t>(kind | SYM_VAR_ARRAY));
  if (s) s->dims = d;
}

// Variables (type) or tag checks (kind 8): a list of names.
void parse_name_list(LoomCtx* ctx, int kind, int type, ProcBody* totals) {
  advance(ctx);
  if (tok_is(ctx, T_DOT) || tok_is(ctx, T_EOF)) {
    report_parse_error(ctx, "EXPECTNAME", ctx->tok_text);
    end_list(ctx);
    return;
  }
  for (;;) {
    int code = ctx->tok;
    char name[LOOM_TEXT_SIZE];
    str_copy_cut(name, sizeof name, ctx->tok_text);
    advance(ctx);
    if (tok_is(ctx, T_OBRACE)) {
      if (kind == 8) {
        resync_statement(ctx, "INVARRDECL", ctx->tok_text);
        return;
      }
      parse_array_decl(ctx, kind, type, name, code != 0, totals);
      if (!tok_is(ctx, T_COMMA) && !tok_is(ctx, T_DOT) && !tok_is(ctx, T_EOF)) {
        end_list(ctx);
        return;
      }
    } else if (code == T_BADTOK && kind == 8) {
      resync_statement(ctx, "UNDEFVAR", name);
      return;
    } else if (code != T_BADTOK && code != type && kind != 8) {
      // A name known with the same type passes this test and is left as it was: no second entry
      // and no further bytes.
      resync_statement(ctx, "MULTDECL", name);
      return;
    } else if (kind == 8) {
      sym_declare(ctx, name, code, SYM_TAG);
    } else if (code == T_BADTOK) {
      PrgSymbol* s = sym_declare(ctx, name, type, static_cast<uint16_t>(kind));
      // Two T_IVAR names starting at a total of 0 get the offsets 0 and 2 and leave a total of 4.
      if (s) s->offset = totals->total;
      totals->total += elem_size(type);
    }
    if (!tok_is(ctx, T_COMMA)) break;
    advance(ctx);
  }
  end_list(ctx);
}

// Procedure or C function names (cflags 0: procedures).
void parse_proc_names(LoomCtx* ctx, uint16_t cflags) {
  if (tok_is(ctx, T_DOT) || tok_is(ctx, T_EOF)) {
    report_parse_error(ctx, "EXPECTNAME", ctx->tok_text);
    end_list(ctx);
    return;
  }
  for (;;) {
    PrgSymbol* s = nullptr;
    if (ctx->tok != T_BADTOK) {
      s = find_callable(ctx, ctx->tok_text);
      if (!s) {
        resync_statement(ctx, "MULTDECL", ctx->tok_text);
        return;
      }
    }
    char name[LOOM_TEXT_SIZE];
    str_copy_cut(name, sizeof name, ctx->tok_text);
    advance(ctx);
    PrgSymbol* types = nullptr;
    int ntypes = 0;
    if (tok_is(ctx, T_OPAREN)) {
      advance(ctx);
      while (token_is_var(ctx->tok)) {
        PrgSymbol* ty = static_cast<PrgSymbol*>(loom_alloc(ctx, sizeof(PrgSymbol)));
        if (!ty) {
          loom_fatal(ctx, "NOMEMORY");
          return;
        }
        ty->name = const_cast<char*>("");
        ty->type = static_cast<int16_t>(ctx->tok);
        // Each type goes in front, which leaves the last parameter first, the order param_types
        // has in ProcBody. These entries carry no names, as a declaration gives types only.
        ty->next = types;
        types = ty;
        ++ntypes;
        advance(ctx);
        if (!tok_is(ctx, T_COMMA)) break;
        advance(ctx);
      }
      if (!tok_is(ctx, T_CPAREN)) {
        resync_statement(ctx, "MISMATCHPAR", ctx->tok_text);
        return;
      }
      advance(ctx);
    }
    // An earlier count stays in force when this one differs; the mismatch is only reported.
    if (s && s->body && s->body->nparams != ntypes)
      report_parse_error(ctx, "INVNUMARGS", name);
    if (!s) {
      s = sym_add(ctx, name, T_PROC, SYM_TAG);
      if (!s) {
        loom_fatal(ctx, "NOMEMORY");
        return;
      }
    }
    // A body is made for a mere declaration too, as parse_call takes the number of arguments from
    // it when the call comes before the definition.
    if (!s->body) {
      s->body = body_new(ctx);
      if (!s->body) return;
      s->body->nparams = static_cast<int16_t>(ntypes);
      s->body->param_types = types;
    }
    // Every name of a C function list is a C function (not only the last):
    // a name left a procedure would be declared "void name( void )" in
    // glvars.h against its C definition.
    if (cflags) {
      s->type = T_CFUNC;
      s->flags = cflags;
    }
    if (!tok_is(ctx, T_COMMA)) break;
    advance(ctx);
  }
  end_list(ctx);
}

// After DECLARE (kind 1 top level, 2 in a procedure).
void parse_declaration(LoomCtx* ctx, int kind, ProcBody* totals) {
  int t = ctx->tok;
  if (t == T_PROC) {
    advance(ctx);
    parse_proc_names(ctx, 0);
  } else if (token_is_var(t)) {
    parse_name_list(ctx, kind, t, totals);
  } else if (token_is_tag(t)) {
    parse_name_list(ctx, 8, t, totals);
  } else if (t == T_CFUNC) {
    advance(ctx);
    static const int kTypes[] = {T_IVAR, T_LVAR, T_FVAR, T_SVAR, T_VOID};
    static const uint16_t kFlags[] = {SYM_CF_INT, SYM_CF_LONG, SYM_CF_DOUBLE, SYM_CF_TEXT,
                                      SYM_CF_VOID};
    for (int i = 0; i < 5; ++i)
      if (ctx->tok == kTypes[i]) {
        advance(ctx);
        parse_proc_names(ctx, kFlags[i]);
        return;
      }
    resync_statement(ctx, "INVDECTYPE", ctx->tok_text);
  } else {
    resync_statement(ctx, "INVDECTYPE", ctx->tok_text);
  }
}

void parse_constant(LoomCtx* ctx) {
  advance(ctx);
  char name[LOOM_TEXT_SIZE];
  str_copy_cut(name, sizeof name, ctx->tok_text);
  PrgSymbol* known = nullptr;
  if (ctx->tok != T_BADTOK) {
    known = sym_lookup(ctx, name);
    // A constant may be declared again, which leaves its first value in force; a name that is
    // something else ends the run.
    if (!known || known->type != T_CONST || !(known->flags & SYM_CONST)) {
      loom_fatal_arg(ctx, "FATALERR", name);
      return;
    }
  }
  advance(ctx);
  if (tok_is(ctx, T_EQ)) advance(ctx);
  bool neg = false;
  if (tok_is(ctx, T_SUB)) {
    neg = true;
    advance(ctx);
  }
  if (!tok_is(ctx, T_NUMBER)) {
    resync_statement(ctx, "INVNUMBER", ctx->tok_text);
    return;
  }
  if (!known) {
    char value[LOOM_TEXT_SIZE + 1];
    value[0] = '-';
    // With a minus sign the digits go in behind the '-', giving "-5"; without one they overwrite
    // it, giving "5". The text is turned into a number only where the constant is used.
    str_copy_cut(value + (neg ? 1 : 0), sizeof value - 1, ctx->tok_text);
    PrgSymbol* s = sym_add(ctx, name, T_CONST, SYM_CONST);
    if (!s || !(s->text = loom_strdup(ctx, value))) {
      loom_fatal(ctx, "NOMEMORY");
      return;
    }
  }
  advance(ctx);
}

// Skips a procedure body to its matching END.
void skip_body(LoomCtx* ctx) {
  while (!tok_is(ctx, T_BEGIN) && !tok_is(ctx, T_EOF)) advance(ctx);
  // Only T_BEGIN and T_END are counted, as IF and WHILE close with words of their own. With one
  // nested block the depth runs 1, 2, 1, 0.
  int depth = 0;
  while (!tok_is(ctx, T_EOF)) {
    if (tok_is(ctx, T_BEGIN)) ++depth;
    if (tok_is(ctx, T_END) && --depth == 0) {
      advance(ctx);
      return;
    }
    advance(ctx);
  }
}

void parse_procedure(LoomCtx* ctx) {
  advance(ctx);
  if (tok_is(ctx, T_EOF) || tok_is(ctx, T_NUMBER)) {
    resync_statement(ctx, "EXPPROCNAM", ctx->tok_text);
    return;
  }
  PrgSymbol* s = nullptr;
  if (ctx->tok != T_BADTOK) {
    s = find_callable(ctx, ctx->tok_text);
    if (!s || s->type != T_PROC || (s->flags & SYM_HAS_BODY)) {
      report_parse_error(ctx, "MULTDEFIN", ctx->tok_text);
      skip_body(ctx);
      return;
    }
    s->flags |= SYM_HAS_BODY;
  } else {
    s = sym_add(ctx, ctx->tok_text, T_PROC, SYM_HAS_BODY | SYM_TAG);
    if (!s) {
      loom_fatal(ctx, "NOMEMORY");
      return;
    }
  }
  // -1 stands for no earlier declaration, which differs from one with 0 parameters. The count is
  // taken before nparams is reset for the definition.
  int declared = s->body ? s->body->nparams : -1;
  if (!s->body && !(s->body = body_new(ctx))) return;
  ProcBody* body = s->body;
  body->param_types = nullptr;
  body->nparams = 0;
  ProcBody* saved = ctx->target;
  ctx->target = body;
  emit_sym(ctx, T_PROC, s);
  if (!push_scope(ctx, body->locals)) return;
  advance(ctx);
  if (tok_is(ctx, T_OPAREN)) {
    advance(ctx);
    int n = 0;
    while (!ctx->fatal && !tok_is(ctx, T_CPAREN)) {
      if (!token_is_var(ctx->tok)) {
        loom_fatal_arg(ctx, "WRONGTYPE", ctx->tok_text);
        break;
      }
      int type = ctx->tok;
      advance(ctx);
      // A parameter's name must be unknown to the lexer, not only new in this scope, as a known
      // one would come with the code of its symbol.
      if (ctx->tok != T_BADTOK) {
        loom_fatal_arg(ctx, "PROCMULTDEF", ctx->tok_text);
        break;
      }
      PrgSymbol* p = sym_declare(ctx, ctx->tok_text, type, SYM_PARAM);
      // The symbol in the scope list needs its next for that list, so param_types links a copy of
      // it.
      PrgSymbol* copy = static_cast<PrgSymbol*>(loom_alloc(ctx, sizeof(PrgSymbol)));
      if (!p || !copy) {
        loom_fatal(ctx, "NOMEMORY");
        break;
      }
      p->offset = body->total;
      body->total += elem_size(type);
      *copy = *p;
      copy->next = body->param_types;
      body->param_types = copy;
      ++n;
      advance(ctx);
      if (tok_is(ctx, T_COMMA)) advance(ctx);
    }
    if (ctx->fatal) {
      pop_scope(ctx);
      ctx->target = saved;
      return;
    }
    advance(ctx);
    // Set before the statements are parsed, so a call of the procedure inside its own body is read
    // with the right number of arguments.
    body->nparams = static_cast<int16_t>(n);
    PrgSymbol* q = ctx->scopes[ctx->scope];
    // The scope list is newest first, so the T_PARM cells come with the last parameter first.
    for (int i = 0; i < n && q; ++i, q = q->next) emit_sym(ctx, T_PARM, q);
    if (declared >= 0 && declared != n) report_parse_error(ctx, "INVNUMARGS", s->name);
  }
  // One test is enough for any number of blank lines, since next_token folds terminators in a row.
  if (tok_is(ctx, T_DOT)) advance(ctx);
  if (!tok_is(ctx, T_BEGIN))
    resync_statement(ctx, "MISSBEGIN", ctx->tok_text);
  else
    advance(ctx);
  if (tok_is(ctx, T_DOT)) advance(ctx);
  // Declarations are taken only here, ahead of the first statement; the bytes of the locals are
  // added behind those of the parameters in body->total.
  while (!ctx->fatal && tok_is(ctx, T_DECL)) {
    advance(ctx);
    parse_declaration(ctx, 2, body);
  }
  parse_block(ctx, T_END, T_END);
  if (tok_is(ctx, T_END))
    advance(ctx);
  else
    report_parse_error(ctx, "MISSEND", ctx->tok_text);
  // Taken before pop_scope ends the scope, so the body keeps its parameters and locals after the
  // names are out of reach.
  body->locals = ctx->scopes[ctx->scope];
  pop_scope(ctx);
  ctx->target = saved;
}

}  // namespace

namespace {

void open_include(LoomCtx* ctx) {
  advance(ctx);
  if (!tok_is(ctx, T_STRING)) {
    report_parse_error(ctx, "INVINCFILE", ctx->tok_text);
    return;
  }
  char name[LOOM_TEXT_SIZE];
  size_t n = strlen(ctx->tok_text);
  str_copy_cut_n(name, sizeof name, ctx->tok_text + 1, n >= 2 ? n - 2 : 0);
  char path[PATH_TEXT_SIZE];
  str_copy_cut(path, sizeof path, ctx->srcdir);
  if (path[0]) str_append_cut(path, sizeof path, "/");
  str_append_cut(path, sizeof path, name);
  char real[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve_text(path, real, sizeof real) != 0 || stat(real, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    loom_say_key(ctx, "INCOPNERR", nullptr);
    loom_fatal_text(ctx, "INCOPNERR", path);
    return;
  }
  // The main source is depth 0, so 32 includes may be open inside one another; a file that
  // includes itself ends here.
  if (ctx->lex.depth >= LOOM_INCLUDE_MAX) {
    loom_say_key(ctx, "INCTODEEP", nullptr);
    loom_fatal_text(ctx, "INCTODEEP", path);
    return;
  }
  LoomSource* saved = static_cast<LoomSource*>(malloc(sizeof(LoomSource)));
  if (!saved) {
    loom_fatal(ctx, "NOMEMORY");
    return;
  }
  *saved = ctx->lex.src;
  // If open_source fails, close_source below would otherwise close the file of the outer source,
  // which is still needed once *saved is put back.
  ctx->lex.src.f = nullptr;
  ctx->lex.depth++;
  // At a depth above 0 parse_top_level makes no new stream and writes no T_EOF cell, so what the
  // included file holds goes on in the same stream.
  parse_top_level(ctx, path);
  ctx->lex.depth--;
  close_source(ctx);
  ctx->lex.src = *saved;
  free(saved);
  ctx->lex.pushed_valid = 0;
  // Puts the lexer back to just after the file name, so the newline behind it counts as a
  // terminator whatever token the included file ended on.
  ctx->lex.last = T_STRING;
  ctx->lex.tok_line = ctx->lex.src.line;
  advance(ctx);
}

}  // namespace

void read_c_block(LoomCtx* ctx) {
  lex_drop_line(ctx);
  char line[LOOM_LINE_MAX + 2];
  while (!ctx->fatal && lex_read_raw_line(ctx, line, sizeof line)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (!strncmp(p, "cend", 4) || !strncmp(p, "CEND", 4)) break;
    emit_text(ctx, T_CCODE, line);
  }
  LoomSource* s = &ctx->lex.src;
  s->pos = s->len = 0;
  s->buf[0] = 0;
}

ProcBody* body_new(LoomCtx* ctx) {
  // The memory comes zeroed, and the null cursor tells emit_cell to take a first block.
  ProcBody* b = static_cast<ProcBody*>(loom_alloc(ctx, sizeof(ProcBody)));
  if (!b) loom_fatal(ctx, "NOMEMORY");
  return b;
}

void release_stream(LoomCtx* ctx, ProcBody* body) {
  // After this no pointer to a cell of the body may be used: the blocks go to the next stream that
  // asks for one. The body with its locals and param_types stays in the arena.
  if (!body) return;
  while (TokenBlock* blk = body->blocks) {
    body->blocks = blk->next;
    blk->next = ctx->free_blocks;
    ctx->free_blocks = blk;
  }
  body->first = body->cursor = body->block_end = nullptr;
}

namespace {

// A zeroed block, reused when one is free.
TokenBlock* take_block(LoomCtx* ctx) {
  TokenBlock* blk = ctx->free_blocks;
  if (blk) {
    ctx->free_blocks = blk->next;
    // A reused block still holds the cells of its former stream, and emit_cell sets only the code.
    memset(blk, 0, sizeof *blk);
    return blk;
  }
  blk = static_cast<TokenBlock*>(loom_alloc(ctx, sizeof(TokenBlock)));
  if (!blk) loom_fatal(ctx, "NOMEMORY");
  return blk;
}

}  // namespace

TokenCell* emit_cell(LoomCtx* ctx, int code) {
  ProcBody* b = ctx->target;
  if (!b || ctx->fatal) return nullptr;
  if (!b->cursor) {
    TokenBlock* blk = take_block(ctx);
    if (!blk) return nullptr;
    b->blocks = blk;
    b->first = b->cursor = blk->cells;
    b->block_end = blk->cells + LOOM_BLOCK_CELLS;
  }
  TokenCell* c = b->cursor++;
  // With 513 cells the test holds at index 511: that cell becomes a T_JUMP and the new cell is the
  // first of the next block. So a block carries up to 511 cells of the stream itself, and a reader
  // must follow the jump.
  if (c - b->blocks->cells + 1 == LOOM_BLOCK_CELLS - 1) {
    TokenBlock* blk = take_block(ctx);
    if (!blk) return nullptr;
    blk->next = b->blocks;
    b->blocks = blk;
    c->code = T_JUMP;
    c->v.jump = blk->cells;
    c = blk->cells;
    b->cursor = blk->cells + 1;
    b->block_end = blk->cells + LOOM_BLOCK_CELLS;
  }
  c->code = code;
  return c;
}

TokenCell* emit_number(LoomCtx* ctx, const char* text) {
  TokenCell num{};
  // A text that cannot be converted has been reported by then and leaves a cell with code 0, so
  // the operand's place in the stream is still filled.
  lex_convert_number(ctx, text, &num);
  TokenCell* c = emit_cell(ctx, num.code);
  if (c) c->v = num.v;
  return c;
}

void report_parse_error(LoomCtx* ctx, const char* key, const char* token_text) {
  // An unknown name that is a mailbox tag of the table: its type is said
  // first, once.
  if (token_text && strcmp(key, "UNDEFVAR") == 0)
    for (LoomMailboxTag* m = ctx->mailboxes; m; m = m->next)
      if (!m->said && strcasecmp(m->name, token_text) == 0) {
        m->said = 1;
        loom_say_key(ctx, "MBXTAG", m->name);
      }
  char line[1400];
  msg_format(line, sizeof line, msg_get("PRSERROR"), ctx->lex.src.name, ctx->lex.tok_line,
             msg_get(key), token_text ? token_text : "");
  ctx->errors++;
  loom_say(ctx, line);
}

void resync_statement(LoomCtx* ctx, const char* key, const char* token_text) {
  report_parse_error(ctx, key, token_text);
  while (!ctx->fatal && !tok_is(ctx, T_DOT) && !tok_is(ctx, T_END) && !tok_is(ctx, T_EOF)) {
    // A block inside the faulty statement is skipped with its T_END, which would otherwise pass
    // for the end of the enclosing block.
    if (tok_is(ctx, T_BEGIN)) {
      while (!tok_is(ctx, T_END) && !tok_is(ctx, T_EOF)) advance(ctx);
      if (tok_is(ctx, T_END)) advance(ctx);
      continue;
    }
    advance(ctx);
  }
}

int parse_top_level(LoomCtx* ctx, const char* path) {
  if (ctx->fatal) return 0;
  if (ctx->lex.depth == 0) {
    ctx->top = body_new(ctx);
    if (!ctx->top) return 0;
    ctx->target = ctx->top;
  }
  if (open_source(ctx, path) != 0) return 0;
  advance(ctx);
  while (!ctx->fatal && !tok_is(ctx, T_EOF)) {
    switch (ctx->tok) {
      case T_PROC:
        parse_procedure(ctx);
        break;
      case T_DECL:
        advance(ctx);
        // Included files add to ctx->top as well, so the offsets of globals run on from one file
        // to the next.
        parse_declaration(ctx, 1, ctx->top);
        break;
      case T_CONSTDECL:
        parse_constant(ctx);
        break;
      case T_CBEGIN:
        read_c_block(ctx);
        advance(ctx);
        break;
      case T_INCLUDE:
        open_include(ctx);
        break;
      case T_DOT:
        advance(ctx);
        break;
      default:
        resync_statement(ctx, "EXPECTPROC", ctx->tok_text);
        if (!tok_is(ctx, T_EOF)) advance(ctx);
        break;
    }
  }
  // Only the main source closes its file and ends the stream with a T_EOF cell; for an included
  // file open_include does the closing.
  if (ctx->lex.depth == 0) {
    close_source(ctx);
    TokenCell* end = emit_cell(ctx, T_EOF);
    (void)end;
  }
  // Reached whenever the source could be opened: syntax errors show in ctx->errors and a fatal
  // condition in ctx->fatal, so the caller has to look at both.
  return 1;
}
