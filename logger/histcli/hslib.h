// The historian client: requests to a historian task over kernel mailboxes
// and the decoding of its replies.
//
// Transport. Every request is one mailbox message (bodies above 60000 bytes
// in parts; an execute's rows go in as many messages as it takes for each to
// fit the historian's mailbox whole) whose 14-byte header carries the reply
// mailbox, the function code, the message id (session id x 65536 + slot) and
// the sender; the reply carries the result in place of the function code and
// the same message id. A connection has Q request slots (the process-wide
// request cycle, default 100, at most 32767); a request that nobody waits
// for leaves its callback in its slot, and whichever wait reads its reply
// dispatches it. Waits time out when the tick tag (global tag number 10 of
// the domain) changes `timeout` times without a message arriving; without
// such a tag, or with time-out 0, they never time out.
//
// Safety: every reply is read by one bounded reader over (buffer, length);
// a text without NUL, an area, row or per-row result past the body, a
// notification under 10 bytes or parts beyond their total give result 18
// ("malformed reply"), never a read past the message. A request that timed
// out leaves its slot abandoned: its late reply is dropped, and its
// callback, if any, is told once with 10. Handles are compared in full
// (32 bits) against a set that grows as needed and loses connection
// handles at close and statement handles at statement close. The
// statement reference sent with a prepare is a number from a process-wide
// table, never an address.
//
// The library is single-threaded and keeps its state in process-wide
// variables, as the logger's single task expects.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- codes ------------------------------------------------------------------------
enum : uint16_t {
  FNC_HS_OPEN = 1, FNC_HS_CLOS = 2, FNC_HS_COMM = 3, FNC_HS_ROLL = 4, FNC_HS_DESC = 5, FNC_HS_DSQL = 6,
  FNC_HS_UNIQ = 7, FNC_HS_IMMD = 8, FNC_HS_CLST = 9, FNC_HS_PREP = 10, FNC_HS_EXEC = 11, FNC_HS_FTCH = 12,
  FNC_HS_NXID = 13, FNC_HS_RDID = 14, FNC_HS_SUID = 15, FNC_HS_SHUT = 16, FNC_HS_ESMP = 17, FNC_HS_FSMP = 18,
  FNC_HS_MAXR = 19, FNC_HS_SCHM = 20, FNC_HS_OPER = 21, FNC_HS_FLTR = 22,
};

enum : int16_t {
  HS_SUCCN = 0, HS_SUCCY = 1, HS_REGST = 2, HSMAXOPENS = 3, HSMEMORY = 4, HSCONNECT = 5, HSPREPARE = 6,
  HSSTMTID = 7, HSENDOFFETCH = 8, HSNOMATCH = 9, HSTIMEDOUT = 10, HSINVOPEN = 11, HSINVSTMT = 12,
  HSDISABLED = 14, HSNOTSUPPORTED = 16, HSDBERROR = 17, HSUNKNOWN = 18, HSDUPLICATE = 19, HSTBLEXISTS = 20,
  HSFLDEXISTS = 21, HSNOTABLE = 22, HSNOFIELD = 23, HSNDXEXISTS = 24, HSSCHNOMATCH = 25, HSINVTOUTMBX = 26,
  HSUNSUPPTYPE = 27, HSDBLINKFAIL = 28,
  // The historian's answer to a request in parts whose body it did not
  // hold (it had no room for it when the first part came, or let it go):
  // the request did nothing and may be sent again. Named like any code
  // beyond 28.
  HSNOTTAKEN = 29,
};

// A slot's callback: (function code, result, argument) -> result. The null
// callback means that the caller waits for the reply itself; HS_REPORT that
// errors go to the default reporter.
using HsCallback = int16_t (*)(uint16_t function, int16_t result, uintptr_t arg);
extern const HsCallback HS_REPORT;

// ---- records -----------------------------------------------------------------------
struct HsDescItem {
  int16_t type;     // 3 text, others fixed-size values
  int16_t length;   // bytes per row (a text's NUL included)
  int16_t attr1;
  int16_t attr2;
  uint8_t* data;    // row capacity x length bytes, or none
  int16_t* nulls;   // one per row: -1 null, 0 value, 1 value (text flagged 2)
  char* name;
};

struct HsDescArea {
  int16_t row_capacity;
  int16_t rows_used;
  int16_t item_count;
  HsDescItem* items;
};

struct HsSlot {
  uintptr_t arg;
  HsCallback callback;
  uint16_t function;  // 0: free
  bool abandoned;     // its wait timed out: the late reply is dropped
};

struct HsNotification {
  HsNotification* next;
  size_t length;
  int16_t rows;
  uint8_t* bytes;
};

struct HsConnection;

struct HsStatement {
  uint32_t handle;
  HsDescArea* params;
  HsDescArea* outputs;
  HsStatement* next;
  HsConnection* conn;
  HsNotification* notes;
  int16_t kind;
  int16_t pending;
  uint32_t reference;  // the statement's number sent with its prepare
};

struct HsConnection {
  uint32_t handle;
  HsStatement* statements;
  char* database;
  uint32_t reply_mbx;
  uint32_t hist_mbx;
  uint16_t tid;
  uint16_t hist_tid;
  int32_t next_slot;
  int16_t session;
  uint16_t flags;
  HsConnection* next;
  HsSlot* slots;
  // Bytes the historian's mailbox holds (its size limit, or the database's
  // default; 0: no limit), read when the connection opens and again when a
  // write finds the mailbox full: an execute sizes its messages to it.
  uint32_t room;
};

// ---- process-wide state ------------------------------------------------------------
int16_t hs_last_result();
uint32_t hs_last_code();
const char* hs_last_text();
int hs_set_timeout(int seconds);  // previous reply time-out
int hs_open_timeout();             // seconds (ticks) an open waits; 0 none
int hs_reply_timeout();            // seconds (ticks) a reply waits; 0 none
// The task `task` (a full task id) is registered and active, and its
// process lives. A wait for a reply on an opened connection ends with -1
// ("connection lost") as soon as its historian is found dead, before the
// wait and at every tick, rather than waiting out the time-out.
bool hs_task_alive(int task);
// The process of the task `task` (registered and active) is stopped (by
// SIGSTOP, or a debugger): it answers nothing until it is continued.
bool hs_task_stopped(int task);
// Whether the last failed request ended because its historian died, and
// then (in *untaken) whether the request still lay in the historian's
// mailbox, never taken: such a request did nothing. Cleared by the next
// request.
bool hs_historian_died(bool* untaken);
// The rows of the last hs_execute that the historian did not take (a
// message of it answered HSNOTTAKEN, or that could not be written, and
// every row from that message on): they did nothing and may be sent again.
// 0 when it took every message it was sent.
int hs_rows_not_taken();
// Bytes the mailbox `mbx` holds as the task `tid` sees it: its size limit
// in KB, or the database's default when it has none, times 1024; 0 for no
// limit (or when the limit cannot be read: a write then tells).
uint32_t hs_mailbox_room(int tid, uint32_t mbx);
// The longest request body that goes into a mailbox holding `room` bytes
// (0: no limit) while it is empty, every message of it (each part of a body
// in parts too) with its 30 bytes of the mailbox's own beside it.
size_t hs_body_room(uint32_t room);
int hs_set_trace(int on);         // previous setting
void hs_set_request_cycle(int32_t q);  // 1..32767, before the first open
// The random source of session ids and the first slot (none: the C
// library's rand, seeded with the kernel tick at the first open); the
// previous one.
using HsRandom = int (*)();
HsRandom hs_set_random(HsRandom r);
void hs_set_term_seen(int flag);
int hs_term_seen();
HsCallback hs_set_error_callback(HsCallback cb);
// The waiting step of every reply wait: by default kx_change_wait on the
// reply mailbox (and the tick tag). A task that must go on reading its own
// tags while it waits for the historian puts its own wait here; it must
// answer like kx_change_wait for the ids given (index of the changed one,
// its value) and fail only when the kernel wait fails. The previous one.
using HsWaitHook = int (*)(int tid, const uint32_t* ids, int count, uint32_t* index, void* value);
HsWaitHook hs_set_wait_hook(HsWaitHook hook);
using HsNotifyCallback = void (*)(HsStatement* statement, int16_t pending);
HsNotifyCallback hs_set_notify_callback(HsNotifyCallback cb);
const char* hs_result_name(int code);
const char* hs_function_name(int code);
int16_t hs_default_reporter(uint16_t function, int16_t result, uintptr_t arg);
// Builds the error text of a result into text (256 bytes) unless it holds one.
void hs_report(uint16_t function, char* text, int16_t result, uint32_t code);
int hs_register_handle(uint32_t handle);
int hs_check_handle(uint32_t handle);  // 0 registered and non-zero, else -1
void hs_forget_handle(uint32_t handle);

// ---- transport ----------------------------------------------------------------------
struct kx_mbxdesc;
int hs_send(HsConnection* c, kx_mbxdesc* d);
int hs_send_parts(HsConnection* c, kx_mbxdesc* d, uint32_t total);
// The awaited reply's body (valid until the next request) and its length,
// or none (the last result says why).
const uint8_t* hs_wait_reply(HsConnection* c, uint32_t id, size_t* length, int16_t* result);
void hs_drain(HsConnection* c);
void hs_wait_slot(HsConnection* c);

// ---- offered, not used by the logger -------------------------------------------------------
// Takes and throws away every message of a mailbox until it is empty, the
// termination flag is set or counting fails; the number thrown away.
int hs_discard_mailbox(int tid, uint32_t mbx);
// With no connection open: hs_discard_mailbox; otherwise drains every
// connection whose reply mailbox and task are these.
int hs_flush_replies(int tid, uint32_t mbx);
int hs_write_mbx(int tid, uint32_t tag, kx_mbxdesc desc);
int hs_read_mbx(int tid, uint32_t tag, kx_mbxdesc* desc);
int hs_read_app_mbx(int tid, int target, uint32_t tag, kx_mbxdesc* desc);
// Writes a body of `total` bytes in parts of 60000 into another task's
// mailbox (as its instance sees it) under the database lock: 0, or the
// kernel's error number.
int hs_write_app_parts(int tid, int target, uint32_t tag, kx_mbxdesc* desc, uint32_t total);
// Appends "START***", the bytes and "***END" to dpsend.buf (kind 1) or
// dprecv.buf (any other kind) in the system's temporary directory ($TMPDIR,
// else /tmp); 0, or -1 when the file cannot be written.
int hs_debug_dump(int kind, const void* bytes, size_t n);

// ---- requests -----------------------------------------------------------------------
HsConnection* hs_open(uint16_t tid, uint32_t reply_mbx, uint32_t hist_mbx, const char* database, const char* mode);
int16_t hs_close(HsConnection* c);
// Lets go of a connection without a request and without waiting (its
// historian is gone or does not answer): its statements and handles are
// forgotten, and replies that still arrive for its session find no
// connection and are dropped.
void hs_drop(HsConnection* c);
int16_t hs_commit(HsConnection* c, HsCallback cb);
HsDescArea* hs_describe_table(HsConnection* c, const char* table);
int16_t hs_describe_sql(HsConnection* c, const char* sql, HsDescArea** params, HsDescArea** outputs);
HsStatement* hs_prepare(HsConnection* c, const char* sql, HsDescArea* params, HsDescArea* outputs);
int16_t hs_execute(HsStatement* s, HsCallback cb);
int hs_fetch(HsStatement* s, int wanted);
int hs_fetch_notified(HsStatement* s, int wanted);
int16_t hs_close_statement(HsStatement* s, HsCallback cb);
int16_t hs_set_max_records(HsConnection* c, const char* table, uint32_t max);
int16_t hs_create_from_schema(HsConnection* c, const char* schema, const char* table);
int hs_next_row_result(int cont, int16_t* row, int16_t* result, uint32_t* code);

// ---- areas ----------------------------------------------------------------------------
HsDescArea* hs_alloc_area(int16_t n);
int hs_alloc_area_data(HsDescArea* a, int16_t rows);
void hs_free_area_data(HsDescArea* a);
void hs_free_area(HsDescArea* a);
// Row size (values plus one indicator byte per item with data) and rows
// per message (614400 / row size, 24576 for size 0, at most 32767).
size_t hs_row_size(const HsDescArea* a);
// Reply decoders over (body, length) from *pos, which they move on; they
// never read past length. hs_get_area: 0 with the area (or none for an item
// count of 0) in *out, 4 when memory ran out, 18 when the area reaches
// past the body. hs_get_rows: the rows read into rows first.. (n cut to the
// area's row capacity), or -1 for a row past the body or a bad indicator.
int hs_get_area(const uint8_t* body, size_t len, size_t* pos, HsDescArea** out);
int hs_get_rows(HsDescArea* a, const uint8_t* body, size_t len, size_t* pos, int n, int first);
int hs_rows_per_message(const HsDescArea* a);
