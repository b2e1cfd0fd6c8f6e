// SQL lexer, token table and the expect family (see sql_lex.h).
//
// Scanning one word (scan_word):
//   1. skip blanks (the space character only);
//   2. a ';' there becomes NUL: the statement ends for this and every later
//      call;
//   3. copy the word: blanks and ( ) * + , - / = ? end an unquoted word
//      (the punctuation forms a word of its own when it comes first); < and >
//      form a word of their own together with a following <, > or =; the
//      first quote character of a word opens a quoted part when it comes
//      first and ends the word before it otherwise; the closing quote is
//      copied and consumed. Both quotes become apostrophes in the text.
//      Characters outside quotes are upper-cased in upper-case mode. At most
//      SQL_WORD_MAX characters are kept; the rest of the word is consumed.
//   4. take leaves the position after the word, peek at its start.
#include "sql/sql_lex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

int32_t sql_code = 0;

// Sorted in ascending byte order of the word: sql_find_keyword relies on it.
extern constexpr SqlKeyword sql_keywords[SQL_KEYWORD_COUNT] = {
    {"(", 32},           {")", 33},          {"*", 34},
    {"+", 400},          {",", 30},          {"-", 401},
    {"/", 402},          {"<", 170},         {"<=", 171},
    {"<>", 172},         {"=", 173},         {">", 174},
    {">=", 175},         {"?", 190},         {"ALL", 403},
    {"ALTER", 404},      {"AND", 44},        {"ANY", 405},
    {"ASC", 93},         {"ASCENDING", 93},  {"AVG", 406},
    {"BETWEEN", 41},     {"BY", 91},         {"CHAR", 383},
    {"CHARACTER", 383},  {"COUNT", 407},     {"CREATE", 151},
    {"CURRENT", 408},    {"DATE", 384},      {"DEC", 385},
    {"DECIMAL", 385},    {"DELETE", 263},    {"DESC", 92},
    {"DESCENDING", 92},  {"DISTINCT", 409},  {"DROP", 152},
    {"EXISTS", 410},     {"FLOAT", 382},     {"FOR", 20},
    {"FROM", 150},       {"GROUP", 411},     {"HAVING", 412},
    {"IN", 413},         {"INDEX", 100},     {"INSERT", 262},
    {"INT", 380},        {"INTEGER", 380},   {"INTERSECT", 414},
    {"INTO", 61},        {"IS", 176},        {"LIKE", 415},
    {"MAX", 416},        {"MIN", 417},       {"MINUS", 418},
    {"NOT", 42},         {"NULL", 193},      {"NUMBER", 385},
    {"NUMERIC", 385},    {"ON", 102},        {"OR", 43},
    {"ORDER", 90},       {"SELECT", 260},    {"SET", 80},
    {"SMALLINT", 381},   {"SOME", 419},      {"SUM", 420},
    {"SYNONYM", 421},    {"TABLE", 140},     {"UNION", 422},
    {"UNIQUE", 101},     {"UPDATE", 261},    {"VALUES", 60},
    {"VARCHAR", 383},    {"VIEW", 423},      {"WHERE", 40},
};

namespace {

constexpr bool keywords_sorted() {
  for (int i = 1; i < SQL_KEYWORD_COUNT; i++) {
    const char* a = sql_keywords[i - 1].word;
    const char* b = sql_keywords[i].word;
    while (*a && *a == *b) {
      a++;
      b++;
    }
    if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b))
      return false;
  }
  return true;
}

SqlToken* g_shared = nullptr;  // the shared token buffer
int32_t g_words = 0;           // words taken since sql_first_token

SqlToken* shared_buffer() {
  if (!g_shared) {
    void* p = calloc(1, sizeof(SqlToken) + SQL_WORD_MAX + 1);
    if (!p) return nullptr;
    g_shared = static_cast<SqlToken*>(p);
    g_shared->aux = SQL_AUX_NONE;
    g_shared->text = reinterpret_cast<char*>(g_shared + 1);
  }
  return g_shared;
}

bool ends_word(char c) { return c != '\0' && strchr("()*+,-/=?", c) != nullptr; }

// Scans one word into out (room for SQL_WORD_MAX + 1 bytes). Returns the
// number of characters kept; 0 means no word.
size_t scan_word(char** scan, bool take, bool upper, char* out) {
  char* p = *scan;
  while (*p == ' ') p++;
  if (*p == ';') *p = '\0';
  char* const start = p;
  size_t n = 0;
  auto put = [&](char c) {
    if (n < SQL_WORD_MAX) out[n++] = c;
  };
  char quote = 0;
  while (*p) {
    const char c = *p;
    if (quote) {  // inside the quoted part: only the quote closes it
      if (c == quote) {
        *p++ = '\'';
        put('\'');
        break;
      }
      put(c);
      p++;
      continue;
    }
    const bool first = (p == start);
    if (c == ' ') break;
    if (ends_word(c)) {
      if (first) {
        put(c);
        p++;
      }
      break;
    }
    if (c == '<' || c == '>') {
      if (first) {
        put(c);
        p++;
        if (*p == '<' || *p == '>' || *p == '=') put(*p++);
      }
      break;
    }
    if (c == '\'' || c == '"') {
      if (!first) break;  // a quote after the start ends the word before it
      quote = c;
      *p++ = '\'';
      put('\'');
      continue;
    }
    put(upper ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c);
    p++;
  }
  out[n] = '\0';
  *scan = take ? p : start;
  return n;
}

int16_t classify_word(const char* w) {
  const int16_t kw = sql_find_keyword(w);
  if (kw) return kw;
  if (isdigit(static_cast<unsigned char>(w[0])) || w[0] == '.')
    return SQL_TOK_NUMBER;
  if (w[0] == '\'') return SQL_TOK_STRING;
  return SQL_TOK_WORD;
}

SqlToken* make_token(const char* text, size_t len) {
  void* p = malloc(sizeof(SqlToken) + len + 1);
  if (!p) return nullptr;
  SqlToken* t = static_cast<SqlToken*>(p);
  t->token = 0;
  t->group = 0;
  t->aux = SQL_AUX_NONE;
  t->text = reinterpret_cast<char*>(t + 1);
  memcpy(t->text, text, len);
  t->text[len] = '\0';
  return t;
}

// Common frame of the expect family: clear the code, take a word, check it.
template <typename Pred>
int expect(char** scan, SqlToken** out, int32_t code, Pred ok) {
  sql_code = 0;
  SqlToken* t = sql_next_token(scan);
  *out = t;
  if (t ? !ok(t) : sql_code == 0) sql_code = code;
  return sql_code != 0 ? -1 : 0;
}

int expect_token(char** scan, SqlToken** out, int16_t want, int32_t code) {
  return expect(scan, out, code,
                [want](const SqlToken* t) { return t->token == want; });
}

}  // namespace

static_assert(keywords_sorted(), "token table must be in ascending byte order");

int16_t sql_token_group(int t) {
  if (t == 500) return SQL_GRP_WORD;
  if (t == 190) return SQL_GRP_PARAM;
  if (t >= 191 && t <= 193) return SQL_GRP_LITERAL;
  if (t >= 269 && t <= 272) return SQL_GRP_EXTENSION;
  if (t >= 380 && t <= 385) return SQL_GRP_DATATYPE;
  if (t >= 260 && t <= 268) return SQL_GRP_STATEMENT;
  if (t >= 170 && t <= 177) return SQL_GRP_RELOP;
  if (t >= 150 && t <= 152) return SQL_GRP_FROM;
  if (t == 140) return SQL_GRP_TABLE;
  if (t >= 100 && t <= 102) return SQL_GRP_INDEX;
  if (t >= 90 && t <= 93) return SQL_GRP_ORDER;
  if (t == 80) return SQL_GRP_SET;
  if (t == 60 || t == 61) return SQL_GRP_VALUES;
  if (t >= 40 && t <= 44) return SQL_GRP_WHERE;
  if (t == 20) return SQL_GRP_FOR;
  if (t >= 30 && t <= 34) return SQL_GRP_PUNCT;
  if (t >= 400 && t <= 499) return SQL_GRP_UNSUPP;
  return SQL_GRP_NONE;
}

int16_t sql_find_keyword(const char* word) {
  int low = 0;
  int high = SQL_KEYWORD_COUNT - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int c = strcmp(word, sql_keywords[mid].word);  // byte-wise
    if (c == 0) return sql_keywords[mid].token;
    if (c < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return 0;
}

SqlToken* sql_read_token(char** scan, bool take, bool own, bool upper,
                         bool classify) {
  SqlToken* sb = shared_buffer();
  if (!sb || !scan || !*scan) return nullptr;
  const size_t n = scan_word(scan, take, upper, sb->text);
  if (n == 0) return nullptr;
  SqlToken* t = sb;
  if (own) {
    t = make_token(sb->text, n);
    if (!t) return nullptr;
  }
  t->aux = SQL_AUX_NONE;
  t->token = classify ? classify_word(t->text) : int16_t{SQL_TOK_WORD};
  t->group = sql_token_group(t->token);
  if (take) g_words++;
  return t;
}

SqlToken* sql_next_token(char** scan) {
  return sql_read_token(scan, true, false, true, true);
}
SqlToken* sql_peek_token(char** scan) {
  return sql_read_token(scan, false, false, true, true);
}
SqlToken* sql_take_token(char** scan) {
  return sql_read_token(scan, true, true, true, true);
}
SqlToken* sql_next_word(char** scan) {
  return sql_read_token(scan, true, false, false, false);
}
SqlToken* sql_first_token(char** scan) {
  g_words = 0;
  return sql_next_token(scan);
}

SqlToken* sql_token_alloc(const char* text) {
  if (!text) text = "";
  return make_token(text, strlen(text));
}

SqlToken* sql_token_dup(const SqlToken* tok) {
  if (!tok) return nullptr;
  SqlToken* t = make_token(tok->text, strlen(tok->text));
  if (!t) return nullptr;
  t->token = tok->token;
  t->group = tok->group;
  t->aux = tok->aux;
  return t;
}

void sql_token_free(SqlToken* tok) {
  if (tok && tok != g_shared) free(tok);
}

const char* sql_last_word() {
  return (g_shared && g_shared->text[0]) ? g_shared->text : nullptr;
}

int32_t sql_word_count() { return g_words; }

int sql_check_number(const char* text, int form) {
  for (const char* p = text; *p; p++) {
    const bool digit = (*p >= '0' && *p <= '9');
    if (!digit && !(form == SQL_NUM_VALUE && *p == '.')) {
      sql_code = SQLERR_INVNUMBER;
      return -1;
    }
  }
  return 0;
}

int sql_expect_and(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_AND, SQLERR_EXPAND);
}
int sql_expect_by(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_BY, SQLERR_EXPBY);
}
int sql_expect_close_paren(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_CLOSE, SQLERR_EXPCLSPAREN);
}
int sql_expect_comma(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_COMMA, SQLERR_EXPCOMMA);
}
int sql_expect_data_type(char** s, SqlToken** o) {
  return expect(s, o, SQLERR_EXPDATATYPE,
                [](const SqlToken* t) { return t->group == SQL_GRP_DATATYPE; });
}
int sql_expect_equal(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_EQ, SQLERR_EXPEQUAL);
}
int sql_expect_from(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_FROM, SQLERR_EXPFROM);
}
int sql_expect_null(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_NULL, SQLERR_EXPNULL);
}
int sql_expect_number(char** s, SqlToken** o) {
  if (expect_token(s, o, SQL_TOK_NUMBER, SQLERR_EXPNUMBER) != 0) return -1;
  return sql_check_number((*o)->text, SQL_NUM_INTEGER);
}
int sql_expect_on(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_ON, SQLERR_EXPON);
}
int sql_expect_open_paren(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_OPEN, SQLERR_EXPOPNPAREN);
}
int sql_expect_order(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_ORDER, SQLERR_EXPORDER);
}
int sql_expect_set(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_SET, SQLERR_EXPSET);
}
int sql_expect_where(char** s, SqlToken** o) {
  return expect_token(s, o, SQL_TOK_WHERE, SQLERR_EXPWHERE);
}

int sql_expect_name(char** scan, SqlToken** out, bool shared) {
  sql_code = 0;
  SqlToken* t = sql_next_token(scan);
  *out = t;
  if (!t) {
    sql_code = SQLERR_EXPCOLNAME;
    return -1;
  }
  if (t->token != SQL_TOK_WORD) {
    const bool not_a_word = t->group == SQL_GRP_PARAM ||
                            t->token == SQL_TOK_STRING ||
                            t->token == SQL_TOK_NUMBER ||
                            t->group == SQL_GRP_PUNCT ||
                            (t->token >= SQL_TOK_PLUS && t->token <= SQL_TOK_SLASH);
    sql_code = not_a_word ? SQLERR_EXPCOLNAME : SQLERR_RESERVED;
    return -1;
  }
  if (!shared) {
    SqlToken* own = sql_token_dup(t);
    *out = own;
    if (!own) return -1;
  }
  return 0;
}

int sql_expect_value(char** scan, SqlToken** out, bool shared) {
  sql_code = 0;
  SqlToken* t = sql_next_token(scan);
  char sign = 0;
  if (t && (t->token == SQL_TOK_PLUS || t->token == SQL_TOK_MINUS)) {
    sign = t->text[0];
    t = sql_next_token(scan);
  }
  *out = t;
  if (!t) {
    sql_code = SQLERR_EXPPARAM;
    return -1;
  }
  if (t->token == SQL_TOK_NUMBER) {
    if (sql_check_number(t->text, SQL_NUM_VALUE) != 0) return -1;
    if (sign) {  // put the sign in front, keeping at most SQL_WORD_MAX chars
      size_t len = strlen(t->text);
      if (len == SQL_WORD_MAX) len--;
      memmove(t->text + 1, t->text, len);
      t->text[0] = sign;
      t->text[len + 1] = '\0';
    }
  } else if (t->group == SQL_GRP_PARAM || t->token == SQL_TOK_STRING ||
             t->token == SQL_TOK_NULL) {
    // accepted; a sign before them is dropped
  } else {
    sql_code = t->group == SQL_GRP_UNSUPP ? SQLERR_UNSUPP : SQLERR_EXPPARAM;
    return -1;
  }
  if (!shared) {
    SqlToken* own = sql_token_dup(t);
    *out = own;
    if (!own) return -1;
  }
  return 0;
}
