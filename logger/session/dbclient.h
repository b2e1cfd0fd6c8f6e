// The database client of the data point logger: sessions, one per database,
// historian mailbox and task, each with a reader and a writer connection
// opened on demand, and cursors that carry one statement through prepare,
// execute, fetch and close with typed values in descriptor areas.
//
// Every failure leaves a client error code and text (process-wide) that
// the task prints; historian failures read "SQLERR(code, second): text".
// Statement texts are shared by all cursors of the process through a
// sorted, reference-counted table.
//
// Row blocks: a writer cursor's parameter area has room for the rows asked
// at open (at least 1); an execute sends the rows used as the caller left
// them (a prepare sets 1), and rows used above the room is DBE_INVARG.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logger/histcli/hslib.h"

enum : int16_t {
  DBE_INVARG = -45, DBE_DBC2SESS = -44, DBE_DBCNOSESS = -43, DBE_FH_RETVAL = -41, DBE_Q2LONG = -39,
  DBE_NOEXEC = -36, DBE_NOPREP = -35, DBE_DUP_CSR = -34, DBE_NOMEM = -33, DBE_FUNC_NOSUPP = -16,
};

enum : int16_t { DB_READER = 1, DB_WRITER = 2 };
enum : int16_t { DBC_NEW = 0, DBC_PREPARED = 1, DBC_EXECUTED = 2, DBC_FETCHED = 3 };

struct DbCursor;
struct DbText;

struct DbSession {
  int16_t tid;
  char* database;
  HsConnection* reader;
  HsConnection* writer;
  uint32_t hist_mbx;
  uint32_t reply_mbx;
  DbCursor* cursors;
  int16_t writer_dirty;
  int16_t reader_dirty;
  int16_t holds;
  int16_t trace;
  DbSession* next;
};

struct DbContext {
  DbSession* first;
  int count;
  DbSession* at;  // the next session handed out by dbs_next_session
};

using DbCompare = int (*)(uintptr_t a, uintptr_t b);
using DbFree = void (*)(uintptr_t v);

struct DbCursor {
  DbSession* session;
  DbCursor* next;
  DbText* text;
  HsStatement* statement;
  HsDescArea* outputs;
  HsDescArea* params;
  int flags;  // 2 params, 8 their buffers, 4 outputs, 16 their buffers are the cursor's
  int16_t kind;
  int16_t state;
  int32_t rows_fetched;
  int32_t rows_left;
  int32_t ident_number;  // 0: no identification
  uintptr_t ident2, ident3;
  DbCompare compare2, compare3;
};

// ---- error state, trace and printing ------------------------------------------
int16_t dbs_error_code();
uint32_t dbs_error_code2();
const char* dbs_error_text();
void dbs_set_error(int16_t code);               // the key's text
void dbs_error_from_result(const char* front);  // from the historian's last result
void dbs_error_prefix(const char* text);        // text; old text
void dbs_error_append(const char* text);        // old text; text
int dbs_set_trace_all(int on);                  // the global switch; previous
using DbPrintHook = void (*)(const char* text);
DbPrintHook dbs_set_print_hook(DbPrintHook hook);
void dbs_print(const char* text);
void dbs_trace(DbSession* s, int kind, int function, const char* text);

// ---- sessions -------------------------------------------------------------------
DbContext* dbs_create_context();
void dbs_destroy_context(DbContext* ctx);
DbSession* dbs_get_session(DbContext* ctx, const char* database, const uint32_t* hist_mbx, const uint32_t* reply_mbx,
                           int16_t tid);
int dbs_release_session(DbContext* ctx, DbSession* s);
DbSession* dbs_first_session(DbContext* ctx);
DbSession* dbs_next_session(DbContext* ctx);
int dbs_commit_all(DbContext* ctx, int force, int background);
int dbs_attach(DbSession* s, int kind);
int dbs_detach(DbSession* s, int kind, int free_cursors);
// Lets go of both connections without a request and without waiting (the
// historian is gone or does not answer); the cursors stay and go back to
// not prepared, so the next use opens and prepares again.
int dbs_drop(DbSession* s);
int dbs_hold(DbSession* s, int mask);
int dbs_unhold(DbSession* s);
int dbs_commit(DbSession* s, int mask, int background);
int dbs_exec_now(DbSession* s, const char* sql, int commit, int background);
int dbs_set_readonly(DbSession* s);
int dbs_describe_sql(DbSession* s, const char* sql, HsDescArea** outputs, HsDescArea** params);
int dbs_describe_table(DbSession* s, const char* table, HsDescArea** area);
int dbs_table_max_records(DbSession* s, const char* table, uint32_t max);
int dbs_create_from_schema(DbSession* s, const char* schema, const char* table);
int dbs_db_kind(DbSession* s);
int dbs_db_subkind(DbSession* s);
int dbs_db_flags(DbSession* s);
int dbs_hist_task(DbSession* s);

// ---- cursors --------------------------------------------------------------------
DbCursor* dbs_open_cursor(DbSession* s, const char* sql, int kind, int16_t rows);
DbCursor* dbc_create_cursor(const char* sql, HsDescArea* outputs, HsDescArea* params, int flags, int kind);
int dbs_prepare_cursor(DbCursor* c);
int dbc_execute_cursor(DbCursor* c, int background);
int dbc_fetch_cursor(DbCursor* c, int wanted, int* rows);
using DbRowHandler = int (*)(uintptr_t value, HsDescArea* area, int row);
int dbc_fetch_next(DbCursor* c, DbRowHandler handler, uintptr_t value);
int dbc_commit_cursor(DbCursor* c, int background);
int dbc_close_cursor(DbCursor* c, int background);
void dbc_free_cursor(DbCursor* c);
int dbs_add_cursor(DbSession* s, DbCursor* c);
DbCursor* dbs_find_cursor_by_text(DbSession* s, const char* sql);
DbCursor* dbs_find_cursor_by_ident(DbSession* s, int32_t number, uintptr_t v2, uintptr_t v3);
int dbs_remove_cursor(DbCursor* c);
int dbs_close_cursors_by_value(DbSession* s, uintptr_t v3, DbCompare compare, int free_them);
void dbc_trace(DbCursor* c, int function);
// The statement text table (for tests): entries and the references of one.
int dbc_text_count();
int dbc_text_refs(const char* sql);

// ---- areas and values -------------------------------------------------------------
HsDescArea* dbc_alloc_area(int n);
int dbc_alloc_area_data(HsDescArea* a, int rows);
void dbc_free_area(HsDescArea* a, int with_data);
void dbc_free_area_data(HsDescArea* a);
int dbc_find_item(const HsDescArea* a, const char* name);
int dbc_define_item(HsDescArea* a, int index, int type, int attr1, int length, const char* name);
int dbc_set_item_buffer(HsDescArea* a, int index, uint8_t* data, int16_t* nulls);
int dbc_copy_item_type(HsDescArea* to, int index, const HsDescArea* from, int from_index);
void* dbc_get_value(const HsDescArea* a, int item, int row, void* out, size_t size);
int dbc_put_value(HsDescArea* a, int item, int row, const void* bytes, size_t size);
int dbc_copy_value(HsDescArea* to, int item, int row, const HsDescArea* from, int from_item, int from_row);
int dbc_set_row_null(HsDescArea* a, int row);
char* dbc_value_text(const HsDescArea* a, int item, int row, char* out, size_t size);
int dbc_set_text(HsDescArea* a, int item, int row, const char* text);
double dbc_get_double(const HsDescArea* a, int item, int row);
int dbc_set_double(HsDescArea* a, int item, int row, double v);

// ---- statement texts ------------------------------------------------------------------
int dbc_column_list(const HsDescArea* a, int count, const int* indexes, char* out, size_t size);
int dbc_build_register(const HsDescArea* a, const char* table, char* out, size_t size);
int dbc_build_insert(const HsDescArea* a, const char* table, int insert, char* out, size_t size);
