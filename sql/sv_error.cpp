// SQL codes, their texts and status numbers.
//
// Two tables turn codes into texts: the engine's code table (interface and
// executor codes, used by sv_set_error) and the parse error table (parse
// codes with the word at which the parse stopped, used by sql_error_text).
// Each keeps its built-in English texts until the first use, when the texts
// are replaced once from the message files when those know the table's first
// key (the storage kit's message file "cbase45" is loaded first when its keys
// are missing).
//
// A text from a message file is never used as a printf format: the word is
// put in place of the first "%s" by a bounded copy, so a stray conversion in
// a file cannot read arguments that are not there.
//
// Process-wide state: the error text buffer, the status of the last
// sv_set_error, the kit's code and text kept with the last -1200, and the
// statement-error reporter. Single-threaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg/msg.h"
#include "sql/sql_parse.h"
#include "sql/sv.h"
#include "sql/sv_table.h"

namespace {

struct CodeRow {
  int32_t code;
  const char* key;
  const char* text;
};

CodeRow g_codes[] = {
    {100, "SQLWRN_NOTFOUND", "No rows found or end of result table."},
    {-1100, "SQLERR_MEMORY", "Memory allocation failure."},
    {-1101, "SQLERR_EVAL", "Error in evaluating where clause."},
    {-1102, "SQLERR_EXPR2BIG", "Where clause is too large."},
    {-1103, "SQLERR_INVARGS", "Invalid arguments passed to function."},
    {-1201, "SQLERR_NODBOPEN", "No sv_open call has been issued."},
    {-1202, "SQLERR_NODBPERM", "User has no read/write permissions on dBASEIV file."},
    {-1203, "SQLERR_NODBFILE", "dBASEIV file is missing."},
    {-1204, "SQLERR_NOIDXFILE", "dBASEIV index file is missing."},
    {-1205, "SQLERR_NODBDIR", "Database directory does not exist."},
    {-1206, "SQLERR_DIRPERM", "Database directory cannot be accessed by user."},
    {-1207, "SQLERR_TBLNOTFOUND", "Table does not exist."},
    {-1208, "SQLERR_TBLEXISTS", "Table exists."},
    {-1209, "SQLERR_IDXEXISTS", "Index exists."},
    {-1210, "SQLERR_IDXNOTFOUND", "Index does not exist."},
    {-1211, "SQLERR_ORDERCOL", "A column name in an order by clause does not exist in the table."},
    {-1212, "SQLERR_ORDERIDX", "The order by clause does not match an index."},
    {-1213, "SQLERR_ORDERSRT", "Mixing ASC/DESC is not a supported feature."},
    {-1214, "SQLERR_ORDER", "Order by clause has incorrect syntax."},
    {-1215, "SQLERR_WHERECOL", "A column name in a where clause does not exist in the table."},
    {-1216, "SQLERR_COLUMN", "A column name in the SQL statement does not exist in the table."},
    {-1217, "SQLERR_INVFUNCTION", "SQL statement type does not match exec function type in db4exec()."},
    {-1218, "SQLERR_INVSTMTTYPE", "An attempt was made to execute an unknown SQL statement type in db4_exec()."},
    {-1219, "SQLERR_INVDATATYPE", "An unknown data type exists in the table."},
    {-1220, "SQLERR_UNIQFILE", "Could not create a unique dBASEIV file name."},
    {-1221, "SQLERR_IDXFILES", "No more than nine indexes per table is allowed."},
    {-1222, "SQLERR_IDXEXPR", "An attempt was made to create an index with an invalid index expression."},
    {-1223, "SQLERR_INVDATE", "An invalid DATE expression has been detected."},
    {-1224, "SQLERR_SVEXEC", "Must execute SELECT statement before a fetch."},
    {-1225, "SQLERR_OPNCURSOR", "Cannot DROP TABLE or DROP/CREATE INDEX while table is in use."},
    {-1226, "SQLERR_SVPACK", "Table has been PACKED must reexecute SELECT statement."},
    {-1227, "SQLERR_CORRDBF", "Table improperly closed.  Verify table before proceeding."},
    {-1230, "SQLERR_INUSE", "table %s is in use by another process"},
    {0, nullptr, nullptr},
};

struct ParseRow {
  int32_t code;
  const char* key;
  bool has_word;
  const char* text;
};

ParseRow g_parse[] = {
    {-1100, "SQLERR_MEMORY", false, "Memory allocation failure."},
    {-1101, "SQLERR_EVAL", false, "Error in evaluation where clause."},
    {-1102, "SQLERR_EXPR2BIG", false, "Where clause is too large."},
    {-1500, "SQLERR_SYNTAX", true, "Invalid SQL syntax at word %s."},
    {-1501, "SQLERR_UNSUPP", true, "Unsupported SQL feature %s."},
    {-1502, "SQLERR_GARBAGE", true, "Expecting end of line found : %s."},
    {-1503, "SQLERR_EXPCLSPAREN", true, "Expecting right parenthesis found : %s."},
    {-1504, "SQLERR_EXPON", true, "Expecting reserved word ON found : %s."},
    {-1505, "SQLERR_EXPOPNPAREN", true, "Expecting left parenthesis found : %s."},
    {-1506, "SQLERR_EXPCOMMA", true, "Expecting comma found : %s."},
    {-1507, "SQLERR_NOTABLE", false, "Table name is not specified."},
    {-1508, "SQLERR_EXPDATATYPE", true, "Expecting SQL data type found : %s."},
    {-1509, "SQLERR_EXPNUMBER", true, "Expecting NUMERIC literal found : %s."},
    {-1510, "SQLERR_EXPPARAM", true, "Expecting ? | literal | NULL found : %s."},
    {-1511, "SQLERR_EXPAND", true, "Expecting reserved word AND found : %s."},
    {-1512, "SQLERR_EXPNULL", true, "Expecting reserved word NULL found : %s."},
    {-1513, "SQLERR_EXPWHERE", true, "Expecting reserved word WHERE found : %s."},
    {-1514, "SQLERR_EXPFROM", true, "Expecting reserved word FROM found : %s."},
    {-1515, "SQLERR_EXPBY", true, "Expecting reserved word BY found : %s."},
    {-1516, "SQLERR_EXPSET", true, "Expecting reserved word SET found : %s."},
    {-1517, "SQLERR_EXPEQUAL", true, "Expecting equal sign found : %s."},
    {-1518, "SQLERR_EXPINDEX", true, "Expecting reserved word INDEX found : %s."},
    {-1519, "SQLERR_EXPINTO", true, "Expecting reserved word INTO found : %s."},
    {-1520, "SQLERR_EXPTABLE", true, "Expecting reserved word TABLE found : %s."},
    {-1521, "SQLERR_EXPVALUES", true, "Expecting reserved word VALUES found : %s."},
    {-1522, "SQLERR_EXPRELOP", true, "Expecting relation operator found : %s."},
    {-1524, "SQLERR_EXPCOLNAME", true, "Expecting column name found : %s."},
    {-1525, "SQLERR_EXPTBLNAME", true, "Expecting table name found : %s."},
    {-1526, "SQLERR_EXPIDXNAME", true, "Expecting index name found : %s."},
    {-1523, "SQLERR_EXPBOOLOP", true, "Expecting AND or OR found : %s."},
    {-1527, "SQLERR_INVNUMBER", true, "Invalid NUMERIC constant : %s."},
    {-1528, "SQLERR_EXPORDER", true, "Expecting ORDER found : %s."},
    {-1529, "SQLERR_EXPSEARCH", false, "Expecting search condition for WHERE clause."},
    {-1530, "SQLERR_RESERVED", true, "Invalid use of reserved word %s."},
    {-1, nullptr, false, nullptr},
};

constexpr size_t kTextMax = 1023;     // the engine's error text
constexpr size_t kEngineTextMax = 255;  // the kit's text

char g_text[kTextMax + 1];
int16_t g_status = 0;
int32_t g_engine_code = 0;
char g_engine_text[kEngineTextMax + 1];
SvErrorReporter g_reporter = nullptr;
bool g_codes_looked_up = false;
bool g_parse_looked_up = false;

// Loads the kit's message file when its keys are not there yet.
void ensure_kit_messages() {
  if (strcmp(msg_get("E4OPEN"), "E4OPEN") == 0) msg_load("cbase45");
}

// Copies a text from the message files; the built-in text stays when no
// copy can be made.
const char* own_text(const char* key, const char* fallback) {
  char* t = strdup(msg_get(key));
  return t ? t : fallback;
}

template <typename Row>
void look_up_texts(Row* rows, bool* done) {
  if (*done) return;
  *done = true;
  ensure_kit_messages();
  if (strcmp(msg_get(rows[0].key), rows[0].key) == 0) return;
  for (Row* r = rows; r->key; r++) r->text = own_text(r->key, r->text);
}

void copy_text(const char* src) {
  snprintf(g_text, sizeof g_text, "%s", src);
}

// The row text with the word in place of its first "%s" ("%%" reads '%').
void format_with_word(const char* fmt, const char* word) {
  size_t n = 0;
  bool used = false;
  auto put = [&](char c) {
    if (n < kTextMax) g_text[n++] = c;
  };
  for (const char* p = fmt; *p; p++) {
    if (p[0] == '%' && p[1] == '%') {
      put('%');
      p++;
    } else if (p[0] == '%' && p[1] == 's' && !used) {
      for (const char* w = word; *w; w++) put(*w);
      used = true;
      p++;
    } else {
      put(*p);
    }
  }
  g_text[n] = '\0';
}

}  // namespace

void* sv_zalloc(size_t size) {
  if (size == 0) return nullptr;
  void* p = calloc(1, size);
  if (!p) sql_code = SQLERR_MEMORY;
  return p;
}

SvDescArea* sv_alloc_da(int16_t n) {
  const size_t cols = n > 0 ? static_cast<size_t>(n) : 0;
  void* p = sv_zalloc(sizeof(SvDescArea) + cols * sizeof(SvDaColumn));
  if (!p) return nullptr;
  SvDescArea* a = static_cast<SvDescArea*>(p);
  a->column_count = n > 0 ? n : 0;
  a->columns = reinterpret_cast<SvDaColumn*>(a + 1);
  return a;
}

void sv_free_da(SvDescArea* area) { free(area); }

void sv_set_error_reporter(SvErrorReporter reporter) { g_reporter = reporter; }

int16_t sv_sqlcode_status(int32_t code) {
  if (code == SQLERR_ENGINE) {
    sql_code = g_engine_code;  // a caller asking again sees the kit's code
    return g_engine_code == -340 ? SV_STATUS_DUPLICATE : SV_STATUS_ERROR;
  }
  switch (code) {
    case 0: return SV_STATUS_OK;
    case SQLWRN_NOTFOUND: return SV_STATUS_NOTFOUND;
    case SQLERR_UNSUPP: return SV_STATUS_UNSUPP;
    case -340: return SV_STATUS_DUPLICATE;
    case SQLERR_TBLEXISTS: return SV_STATUS_TBLEXISTS;
    case SQLERR_TBLNOTFOUND: return SV_STATUS_TBLNOTFOUND;
    default: return SV_STATUS_ERROR;
  }
}

const char* sv_set_error(SvConnection* conn, int32_t code) {
  look_up_texts(g_codes, &g_codes_looked_up);
  if (code == 0) {
    g_text[0] = '\0';
    g_status = SV_STATUS_OK;
    return g_text;
  }
  if (code == SQLERR_ENGINE) {
    copy_text(g_engine_text);
  } else if (code > -1500 && code < 1500) {
    for (const CodeRow* r = g_codes; r->key; r++) {
      if (r->code == code) {
        // The table a lock was refused for is named in the text.
        if (code == SQLERR_INUSE)
          format_with_word(r->text, sv_inuse_table());
        else
          copy_text(r->text);
        break;
      }
    }
  }  // parse errors keep the text the parser wrote
  g_status = sv_sqlcode_status(code);
  if (conn && g_reporter && g_status >= 16 && g_status <= 28)
    g_reporter(conn->last_op, conn->statement, conn->program, g_text);
  return g_text;
}

int16_t sv_last_status() { return g_status; }
const char* sv_error_text() { return g_text; }
void sv_clear_error_text() { g_text[0] = '\0'; }

void sv_note_engine_failure(int32_t engine_code, const char* engine_text) {
  sql_code = SQLERR_ENGINE;
  g_engine_code = engine_code;
  snprintf(g_engine_text, sizeof g_engine_text, "%s", engine_text ? engine_text : "");
}

int32_t sv_engine_code() { return g_engine_code; }

void sql_error_text(int32_t code, const char* word) {
  look_up_texts(g_parse, &g_parse_looked_up);
  if (!word) word = "end of line";
  for (const ParseRow* r = g_parse; r->key; r++) {
    if (r->code != code) continue;
    if (r->has_word)
      format_with_word(r->text, word);
    else
      copy_text(r->text);
    return;
  }
}

void sql_token_error(const SqlToken* tok) {
  sql_error_text(sql_code, tok ? tok->text : nullptr);
}
