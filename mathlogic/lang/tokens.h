// Token codes of the procedure language.
//
// The keywords of the language are not built in: the keyword file maps each
// spelling to one of these codes. Names resolve to the code of the symbol
// they denote (keyword, variable, tag, procedure), so the same code serves as
// token, symbol type and token-cell code of the parsed streams.
#pragma once

enum LoomToken : int {
  T_EOF = -1,
  T_BADTOK = 0,  // also: a name that denotes nothing
  T_JUMP = 1,    // link between token blocks
  T_GT = 256, T_GE, T_LT, T_LE, T_EQ, T_NE, T_NOT, T_OR, T_AND,
  T_XOR = 267,
  T_ADD = 269, T_SUB, T_NEG, T_DIV, T_MUL, T_IF, T_ELSE, T_WHILE, T_BEGIN, T_END,
  T_PROC, T_DECLARE, T_CALL, T_BOR, T_BAND, T_SYSTEM, T_FORMAT, T_ANA, T_DIG, T_FLP,
  T_MSG, T_INT, T_LONG, T_FLOAT, T_STRING, T_LOCK, T_UNLOCK, T_WAIT, T_CHNG, T_POW,
  T_ABS, T_RND, T_SIN, T_COS, T_TAN, T_SQR, T_EXP, T_LOG, T_LOGE, T_MOD, T_THEN,
  T_DO, T_DOT, T_LANA, T_NUMBER, T_DECL, T_COMMA, T_CPAREN, T_OPAREN, T_PRINT,
  T_IVAR, T_LVAR, T_FVAR, T_SVAR, T_FWRITE, T_ASGN, T_OBRACE, T_CBRACE, T_ENDIF,
  T_WEND, T_TRACE, T_GETDIR, T_GETDRIVE, T_SETDIR, T_SETDRIVE, T_SUBSTR, T_LENSTR,
  T_GETARG, T_CHR, T_ASC, T_ARGCNT, T_INSTR, T_LOWER, T_UPPER, T_EXIT, T_LINE,
  T_INPUT, T_TRIM, T_LTRIM, T_ALLTRIM, T_CONST, T_PARM, T_IARR, T_LARR, T_FARR,
  T_SARR, T_CONSTDECL, T_DIG_ARRAY, T_ANA_ARRAY, T_LANA_ARRAY, T_FLP_ARRAY,
  T_MSG_ARRAY, T_BNEG, T_CFUNC, T_VOID, T_CBEGIN, T_CCODE,
  T_INCLUDE = 366,  // the include directive (no name in the token table)
  T_MEMBER = 367,   // a member suffix ".name" after subscripts (no name either)
};
static_assert(T_NEG == 271 && T_END == 278 && T_MSG == 289 && T_LANA == 312 &&
                  T_DECL == 314 && T_PRINT == 318 && T_ASGN == 324 && T_WEND == 328 &&
                  T_EXIT == 343 && T_CONST == 349 && T_SARR == 354 && T_MSG_ARRAY == 360 &&
                  T_CCODE == 365,
              "token codes are fixed by the keyword file");

// The name of a code in the token table ("T_ADD"), or null for codes without
// one (366, 367 and unknown codes).
const char* token_name(int code);

// Codes of tags and tag arrays.
inline bool token_is_tag(int c) {
  return (c >= T_ANA && c <= T_MSG) || c == T_LANA;
}
inline bool token_is_tag_array(int c) { return c >= T_DIG_ARRAY && c <= T_MSG_ARRAY; }
inline bool token_is_var(int c) { return c >= T_IVAR && c <= T_SVAR; }
inline bool token_is_var_array(int c) { return c >= T_IARR && c <= T_SARR; }
