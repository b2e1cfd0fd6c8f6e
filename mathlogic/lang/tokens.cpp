// Names of the token codes, for the token-stream dump.
#include "mathlogic/lang/tokens.h"

namespace {

// Indexed by code - T_GT. The null entries keep the places of the unused codes 265, 266 and 268,
// so that the names behind them stay aligned.
const char* const kNames[] = {
    "T_GT", "T_GE", "T_LT", "T_LE", "T_EQ", "T_NE", "T_NOT", "T_OR", "T_AND", nullptr,
    nullptr, "T_XOR", nullptr, "T_ADD", "T_SUB", "T_NEG", "T_DIV", "T_MUL", "T_IF", "T_ELSE",
    "T_WHILE", "T_BEGIN", "T_END", "T_PROC", "T_DECLARE", "T_CALL", "T_BOR", "T_BAND",
    "T_SYSTEM", "T_FORMAT", "T_ANA", "T_DIG", "T_FLP", "T_MSG", "T_INT", "T_LONG", "T_FLOAT",
    "T_STRING", "T_LOCK", "T_UNLOCK", "T_WAIT", "T_CHNG", "T_POW", "T_ABS", "T_RND", "T_SIN",
    "T_COS", "T_TAN", "T_SQR", "T_EXP", "T_LOG", "T_LOGE", "T_MOD", "T_THEN", "T_DO", "T_DOT",
    "T_LANA", "T_NUMBER", "T_DECL", "T_COMMA", "T_CPAREN", "T_OPAREN", "T_PRINT", "T_IVAR",
    "T_LVAR", "T_FVAR", "T_SVAR", "T_FWRITE", "T_ASGN", "T_OBRACE", "T_CBRACE", "T_ENDIF",
    "T_WEND", "T_TRACE", "T_GETDIR", "T_GETDRIVE", "T_SETDIR", "T_SETDRIVE", "T_SUBSTR",
    "T_LENSTR", "T_GETARG", "T_CHR", "T_ASC", "T_ARGCNT", "T_INSTR", "T_LOWER", "T_UPPER",
    "T_EXIT", "T_LINE", "T_INPUT", "T_TRIM", "T_LTRIM", "T_ALLTRIM", "T_CONST", "T_PARM",
    "T_IARR", "T_LARR", "T_FARR", "T_SARR", "T_CONSTDECL", "T_DIG_ARRAY", "T_ANA_ARRAY",
    "T_LANA_ARRAY", "T_FLP_ARRAY", "T_MSG_ARRAY", "T_BNEG", "T_CFUNC", "T_VOID", "T_CBEGIN",
    "T_CCODE",
};
// Catches a forgotten comma, which would join two names into one, and a code added without a name.
// It checks the count, not the order.
static_assert(sizeof kNames / sizeof kNames[0] == T_CCODE - T_GT + 1, "one name per code");

}  // namespace

// The three low codes lie outside the table and are answered first. The range test then keeps the
// index within the table; callers must expect null, also for the gaps inside it.
const char* token_name(int code) {
  if (code == T_EOF) return "T_EOF";
  if (code == T_BADTOK) return "T_BADTOK";
  if (code == T_JUMP) return "T_JUMP";
  if (code < T_GT || code > T_CCODE) return nullptr;
  return kNames[code - T_GT];
}
