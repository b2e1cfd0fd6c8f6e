// valscribe: the data point logger task. It records tag values into tables
// of historian databases as rows (TAGNAME, LOGTIME, TAGVALUE): when a trigger
// tag fires, at fixed intervals of the domain's clock tag SECTIME, or on
// every change ("exception"), as the log jobs of the domain's table
// ct/valscribe.ct say.
//
//   valscribe [-B<n>] [-I] [-L] [-Q<n>] [-R<n>] [-S] [-T] [-V] [-W<n>] [-X]
//
// -B<n> bounds the rows a log job keeps in memory, in order, not yet
// stored (default 100000, 0 none): while its historian session is down
// they are kept and sent with their original LOGTIME before newer rows once
// the session is back, and rows beyond the bound are dropped oldest first
// and counted.
// Without command-line arguments the options come from the task's argument
// string.
//
// Reading and sending are apart. The callbacks of the main tag list only
// turn values into rows queued in their job; the main loop, between its
// passes over the tags, sends each job's rows (the whole blocks each job
// holds at the start of its turn). While a request waits for the
// historian's reply, the wait also reads the logger's tags (hist_wait) as
// soon as one of them changes, so a tag that changes while a block is being
// stored is still seen: a slow historian, or one started again with a
// backlog to store, costs no value. The backlog kept while the session was
// down goes in blocks of up to kCatchUpRows rows, one commit each. The loop
// ends when the termination flag is set (SIGTERM and SIGINT set it too).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/base/progopt.h"
#include "common/base/strcopy.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "common/tags/taglist.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"
#include "logger/histcli/hslib.h"
#include "logger/session/dbclient.h"
#include "logger/tasklog/tasklog.h"
#include "logger/valscribe/vsct.h"
#include "logger/valscribe/vsopts.h"
#include "logger/valscribe/vsstmt.h"
#include "platform/os/kxos.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"

namespace {

constexpr uint32_t kNoTag = 0xFFFFFFFFu;
constexpr int kMainCapacity = 256;  // message text room of the main tag list
constexpr uint16_t kMsgTagChars = 80;  // room of the task's message tag
const char kInsert[] = "LOG INTO %s (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)";
// Rows of one block of the backlog (at least the rows per block): a few
// hundred rows keep one request under the transport's single-message size.
constexpr int kCatchUpRows = 256;
// Seconds of the clock between two tries of a cursor that a historian
// refused for a reason other than a lost connection.
constexpr int32_t kStallSeconds = 5;
const char kUsage[] =
    "usage: valscribe [-B<n>] [-I] [-L] [-Q<n>] [-R<n>] [-S] [-T] [-V] [-W<n>] [-X]\n"
    "  -B<n>  rows a log job keeps not yet stored, while its historian is away (default 100000)\n"
    "  -I     no initial logging: a (re)load or a tag a statement adds logs nothing at once\n"
    "  -L     task log <app>/<name>/<domain>/<user>/log/VS<yymmdd>.log (folder names lower case)\n"
    "  -Q<n>  request-id cycle of the historian client (100 at least)\n"
    "  -R<n>  rows per LOG INTO block, one EXEC and one COMMIT each (default 1)\n"
    "  -S     write the dynamic configuration (log/valscribe.dyn) after each good statement\n"
    "  -T     write the dynamic configuration when the task ends\n"
    "  -V     trace texts of the database client's sessions\n"
    "  -W<n>  reply time-out of the historian client, in ticks of global tag 10 (default 30)\n"
    "  -X     task log, with the historian client's trace\n"
    "Without command-line arguments the options come from the task's argument string.\n";

struct TagNameNode {
  char name[50];
  uint32_t tag;
  TagNameNode* next;
};

// One logged value not yet confirmed stored: the row as it will be sent,
// with the clock of its logging as LOGTIME. The name is a copy: a REMOVE
// statement may free the tag's name node while its rows still wait.
struct QueuedRow {
  char name[50];
  int32_t logtime;
  double value;
};

// Why a job keeps rows it has not stored: the reason under which a row the
// backlog bound drops, or a row still kept when the job ends, is counted
// and named. The historian was unreachable (its session is down, or a
// reply is awaited), it refused the job's cursor, or it answered the job's
// blocks "not taken".
enum KeepReason : int { KEEP_AWAY = 0, KEEP_REFUSED = 1, KEEP_NOT_TAKEN = 2, KEEP_REASONS = 3 };

struct LogJob {
  uint32_t send_mbx;
  char database[32];
  char schema[20];
  char table[36];
  DbSession* session;
  DbCursor* cursor;
  uint32_t max_records;
  // The table's record bound has gone to the historian: with the first
  // cursor the job opens, never during the load, which talks to no
  // historian (one not yet started would hold the load, and every value
  // meanwhile, for its open time-out).
  bool max_sent;
  // The rows logged and not yet sent, oldest first, in a ring of q_cap
  // entries grown as needed: the block being filled and, while the session
  // is down, every row since, up to the backlog bound (the oldest rows go
  // first beyond it, counted as dropped). They are sent in order, before
  // newer rows, once the session is back.
  QueuedRow* queue;
  size_t q_head, q_count, q_cap;
  // After a connection-level failure (at the clock down_at) the session is
  // down until the clock has moved on by the open time-out, or, when the
  // historian was found dead, as soon as a live historian is in its task
  // slot (hist_task, else -1) again; when its process was found stopped
  // (hist_stopped: no reply could come), as soon as it is no longer
  // stopped.
  bool down;
  int32_t down_at;
  int hist_task;
  bool hist_stopped;
  // The outage's first report ("historian unreachable") is in the task log;
  // the failed tries after it go to the message tag only. Cleared once
  // the job's cursor is prepared again.
  bool away_logged;
  // The reason of the rows kept now (KeepReason): set by the failure that
  // keeps them, back to KEEP_AWAY once a block is stored.
  int keep;
  // Rows dropped since the start, by reason (the counts the reports give),
  // the counts the task log has told, and the sum the message tag told
  // last. The message tag follows the drops as they happen; the task log
  // tells them once storing resumes, and when the job ends.
  long drops[KEEP_REASONS], drops_logged[KEEP_REASONS], drops_told;
  // Rows dropped while no failure is known (the session opening, a block
  // awaiting its answer): counted as unreachable, and as not taken when
  // the answer that comes says so.
  long drops_awaiting;
  // Rows at the head of the queue in the block being sent: they stay until
  // the historian has answered, and a row dropped meanwhile is the oldest
  // of the others.
  size_t in_flight;
  // Rows at the head of the queue kept while the session was down; they go
  // in blocks of kCatchUpRows rows rather than the rows per block.
  size_t catch_up;
  // The rows kept that the logger's message told last while the session is
  // down.
  size_t away_told;
  // The cursor could not be opened or prepared for a reason other than a
  // lost connection (a table whose columns differ from the statement's,
  // say): the job tries again once the clock has moved kStallSeconds on,
  // not at every pass, and a reload makes the job anew. The failure's
  // client code is reported once, not at every try.
  bool stalled;
  int32_t stalled_at;
  int16_t stall_code;
  // The historian did not take the job's last block (a body in parts for
  // which it had no room): the rows stay queued, within the backlog bound,
  // and go again once the clock has moved on from held_at.
  bool held;
  int32_t held_at;
  // Rows logged before the clock tag's first value may be queued (rows with
  // no time yet, kNoTime): the job sends nothing until the clock has a
  // value, which they then take (stamp_rows).
  bool untimed;
  // Rows of blocks that a stop cut short before the historian answered
  // (not confirmed), told once when the job ends.
  long stopped;
  LogJob* next;
};

struct TriggerTimer {
  TagList* list;
  uint32_t trigger;
  TriggerTimer* next;
};

struct TriggerGroup {
  uint32_t trigger;
  char table[36];
  char trigger_name[50];
  TagNameNode* names;
  TriggerGroup* next;
};

struct IntervalTimer {
  TagList* list;
  uint32_t count;
  uint16_t unit;
  int32_t last, next_fire;
  IntervalTimer* next;
};

struct IntervalGroup {
  uint32_t count;
  uint16_t unit;
  IntervalTimer* timer;
  char table[36];
  TagNameNode* names;
  IntervalGroup* next;
};

struct ExceptionGroup {
  char table[36];
  TagNameNode* names;
  ExceptionGroup* next;
};

// Value kinds of a log element, by the tag's logical type.
enum : int { VK_DIGITAL = 0, VK_ANALOG = 1, VK_DOUBLE = 2, VK_LONG = 4 };

// The task's state: settings, kernel facts, the main tag list and the jobs.
struct Vs {
  int tid = -1;
  bool registered = false;
  bool initial = true, save_each = false, save_end = false, trace = false;
  int rows_per_block = 1;
  long backlog = 100000;  // rows a job keeps while its session is down (-B)
  // A report of dropped or unconfirmed rows stands in the message tag: the
  // "running" report does not overwrite it, any other report does.
  bool loss_reported = false;
  uint32_t stat_tag = kNoTag, msg_tag = kNoTag, result_tag = kNoTag, file_tag = kNoTag;
  uint32_t command_tag = kNoTag, save_tag = kNoTag, reload_tag = kNoTag;
  bool result_on = false, log_on = false, busy = false;
  // Rows are being sent (the main loop's send step): the historian waits
  // read the main tag list meanwhile; a reload, and log statements, wait
  // for the end of the step (reload_pending, the statements in order).
  bool sending = false, reload_pending = false;
  // A change of the save tag seen in a historian wait: the file is written
  // when the step is over, not under the database lock the wait holds.
  bool save_pending = false;
  // Reports made while a historian wait holds the database lock: their
  // copies for the task log wait here, oldest first, for the main loop, so
  // that no file is written under the lock.
  bool in_lock = false;
  struct LogLine {
    LogLine* next;
    char text[1];
  };
  LogLine *log_lines = nullptr, **log_lines_end = &log_lines;
  // The wait bits of the main tag list are set for the historian waits of
  // the send steps: a change of a logged tag wakes a wait, which then reads
  // the list. They are set once and cleared when the main loop waits.
  bool armed = false;
  // A historian wait reads the list when it has just set the bits, when its
  // last read found a change, or when the kernel's count of the wakes aimed
  // at this task (kx_wake_count) has moved since the last read (wakes_seen).
  bool poll_due = false;
  uint32_t wakes_seen = 0;
  // The list reads the historian client's tick tag as well (the domain's
  // clock serving as the tick, as in the sample application): looked at
  // when the bits are set. A change of such a tag is then read by the list
  // and counted as a tick by the wait, never taken by one from the other.
  bool tick_listed = false;
  uint32_t tick_id = kNoTag;
  // The termination signal is held for a send step that sends rows (it was
  // not held before), and for the last blocks at the end: a stop asked for
  // meanwhile waits until the step's replies have come, and the main loop
  // sees it then. The hold is bounded whatever the clock tag does: a stop
  // is let through once it has waited the reply time-out in seconds, or at
  // once when the historian's process is stopped (stop_when_due); a timer
  // wakes the waits every second meanwhile. A wait with no reply time-out
  // lets it go at once.
  bool stop_held = false;
  int64_t stop_seen_ms = -1;  // monotonic time the held stop was first seen
  bool stop_through = false;  // a held stop was let through: nothing more waits
  // The job whose requests are being waited for (the historian a held stop
  // looks at), and whether the task is storing its last blocks at the end.
  LogJob* current = nullptr;
  bool ending = false;
  // Values of the whole run not confirmed stored, by reason, each counted
  // once, when it is told: the stop came before they were sent, the stop
  // cut short the wait for their block's answer, the historian was
  // unreachable, a block's reply never came (or came without the rows'
  // fate), the historian refused the table, the historian refused the
  // value itself. The end's last message gives them all.
  long lost_stop = 0, lost_cut = 0, lost_away = 0, lost_unanswered = 0, lost_refused = 0, lost_rejected = 0, lost_untaken = 0;
  struct Statement {
    Statement* next;
    char text[kMainCapacity + 1];
  };
  Statement *statements = nullptr, **statements_end = &statements;
  int16_t status = 0;
  char app_dir[256];
  char domain[17];
  char text[2048];
  TagList* main = nullptr;
  DbContext* ctx = nullptr;
  uint32_t hist_reply = kNoTag, sectime = kNoTag;
  int32_t clock = 0;
  LogJob* jobs = nullptr;
  TriggerTimer* triggers = nullptr;
  TriggerGroup* trigger_groups = nullptr;
  IntervalTimer* intervals = nullptr;
  IntervalGroup* interval_groups = nullptr;
  ExceptionGroup* exceptions = nullptr;
  bool tags_from_ct = false;
  // A statement of valscribe.dyn failed at the last load: the statements in
  // force are fewer than the file's, and the stop's save leaves the file.
  bool dyn_partial = false;
  // A look at the object table failed since the last load began.
  bool look_failed = false;
  char last_sql[160] = "";  // statement of the last block sent
};

Vs g;
volatile sig_atomic_t g_term = 0;
volatile sig_atomic_t g_interrupted = 0;

// SIGTERM, SIGINT and SIGHUP ask the task to stop as its termination flag
// does: the wait it is blocked in ends, the block whose reply it awaits is
// cut short, and the end still reports what it leaves unstored (the kernel
// takes the task's calls on). A second signal interrupts the kernel as
// well: a wait for the database lock then ends too, and the end releases
// the task's resources by the trap exit.
void on_signal(int) {
  if (g_term) {
    g_interrupted = 1;
    kx_set_interrupt();
  }
  g_term = 1;
  kx_set_wake();
}

// The hold's timer: the wait the task is blocked in ends (KX_ENOCHANGE) and
// looks at a held stop again.
void on_alarm(int) { kx_set_wake(); }

// ---- reports ------------------------------------------------------------------

void write_status_pair(const char* text) {
  kx_lock(g.tid);
  if (!vs_no_tag(g.stat_tag)) {
    int16_t lt = -1, off = 0;
    uint32_t id = g.stat_tag;
    if (kx_get_tag_info(&id, 1, &lt, &off) == 0) {
      uint8_t buf[8] = {0};
      if (lt == KX_LT_LONG) {
        int32_t v = g.status;
        memcpy(buf, &v, sizeof v);
      } else if (lt == KX_LT_FLOAT) {
        double v = g.status;
        memcpy(buf, &v, sizeof v);
      } else {
        memcpy(buf, &g.status, sizeof g.status);
      }
      kx_write(g.tid, &id, 1, buf);
    }
  }
  if (!vs_no_tag(g.msg_tag)) {
    uint32_t id = g.msg_tag;
    size_t n = strlen(text);
    kx_msgdesc d{const_cast<char*>(text), kMsgTagChars, static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n)};
    kx_write(g.tid, &id, 1, &d);
  }
  kx_unlock(g.tid);
}

}  // namespace

// The text becomes the task's message, the status (unless -1) its status;
// both under one hold of the database lock.
void vs_report(const char* text, int status) {
  if (status != -1) g.status = static_cast<int16_t>(status);
  if (g.registered)
    write_status_pair(text);
  else
    printf("%s: %s (%d)\n", "VALSCRIBE", text, g.status);
  fflush(stdout);
}

void vs_error_report(const char* text) { vs_report(text, 2); }

void vs_log_switch(int on);
int vs_load_config();
void vs_free_config();
int vs_add_trigger(const VsTagRecord* r, void* job_ptr);
int vs_add_interval(const VsTagRecord* r, void* job_ptr);
int vs_add_exception(const VsTagRecord* r, void* job_ptr);
int vs_command_callback(TagNode*, const TagValueDesc* value, int, const uintptr_t*);
int vs_save_callback(TagNode*, const TagValueDesc*, int, const uintptr_t*);
int vs_reload_callback(TagNode*, const TagValueDesc*, int, const uintptr_t*);
bool vs_write_dyn();

// Reports a fatal text with status 0 and ends the task with exit code 1.
[[noreturn]] void vs_fatal_report(const char* text);
// A file the start cannot look at or read: the key's text with the file's
// name and the cause, as the fatal end of the task.
[[noreturn]] void vs_fail_file(const char* key, const char* shown, int err);

void vs_result_code(const char* text, int code) {
  if (!g.result_on || vs_no_tag(g.result_tag) || !g.registered) return;
  uint32_t id = g.result_tag;
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&id, 1, &lt, &off) != 0) return;
  if (lt == KX_LT_MESSAGE) {
    size_t n = strlen(text);
    kx_msgdesc d{const_cast<char*>(text), 256, static_cast<uint16_t>(n > 256 ? 256 : n)};
    kx_write(g.tid, &id, 1, &d);
  } else {
    int16_t v = static_cast<int16_t>(code);
    kx_write(g.tid, &id, 1, &v);
  }
}

void vs_log_copy(const char* text) {
  if (!g.log_on) return;
  if (g.in_lock) {
    const size_t n = strlen(text);
    Vs::LogLine* line = static_cast<Vs::LogLine*>(malloc(sizeof(Vs::LogLine) + n));
    if (!line) return;
    line->next = nullptr;
    memcpy(line->text, text, n + 1);
    *g.log_lines_end = line;
    g.log_lines_end = &line->next;
    return;
  }
  if (tasklog_write(text) != 0) {
    g.log_on = false;
    vs_error_report(msg_get("E_OPEN_LOG"));
  }
}

// Writes the task log copies that waited for the database lock to go.
void vs_flush_log_lines() {
  while (Vs::LogLine* line = g.log_lines) {
    g.log_lines = line->next;
    if (!g.log_lines) g.log_lines_end = &g.log_lines;
    vs_log_copy(line->text);
    free(line);
  }
}

void vs_log_switch(int on) {
  if (on && !g.log_on) {
    if (tasklog_open("VS") != 0) {
      vs_error_report(msg_get("E_OPEN_LOG"));
      return;
    }
    g.log_on = true;
  } else if (!on && g.log_on) {
    tasklog_close();
    g.log_on = false;
  }
}

namespace {

struct KeyInfo {
  const char* key;
  int status;  // -2: fatal
  int result;  // -1: none
};

const KeyInfo kKeys[] = {
    {"S_STARTING", 3, -1}, {"S_PROCESSING", 1, 0}, {"S_SUCCESS", 1, 1}, {"S_LOADING", 3, -1},
    {"S_LOADING_DYN_FILE", 3, -1}, {"S_TAG_NOT_FOUND", 1, 2}, {"S_RUNNING", 1, -1}, {"S_SHUTDOWN", 0, -1}, {"S_SHUTDOWN_LOST", 0, -1},
    {"E_PREP_CURSOR", 2, -1}, {"E_INIT_CURSOR", 2, -1}, {"E_DB_ATTACH", 2, -1}, {"E_CREATE_TABLE", 2, -1},
    {"E_EXEC_CURSOR", 2, -1}, {"E_NO_SNDMBX", 2, -1}, {"E_INVTAG", 2, 10}, {"E_MULT_DYNREC", 2, -1},
    {"E_OPEN_LOG", 2, -1}, {"E_DURINGRELOAD", 2, 14}, {"E_INVSYNTAX", 2, 15}, {"E_INVTABLE", 2, 11},
    {"E_ERRGENFILE", 2, 12}, {"E_ERRREADFILE", 2, 13}, {"E_NO_DBNAME", 2, -1}, {"E_BAD_CONFIG", 2, -1},
    {"E_ROWS_UNCONFIRMED", 2, -1}, {"E_ROWS_DROPPED", 2, -1}, {"E_ROW_REFUSED", 2, -1}, {"E_HIST_AWAY", 2, -1},
    {"E_ROWS_REFUSED_TABLE", 2, -1}, {"E_ROWS_STOPPED", 2, -1}, {"E_ROWS_UNSENT", 2, -1},
    {"E_ROWS_NOT_TAKEN", 2, -1}, {"E_HIST_NOT_TAKEN", 2, -1}, {"E_MBX_TOO_SMALL", 2, -1},
};

// A key's report: its text filled with the arguments, the copy to the task
// log, the status and message, then the result code when the key has one:
// last, so that a client that waits for the result of its command finds
// the command's own message beside it.
void say(const char* key, const MsgArg* args = nullptr, int nargs = 0) {
  const char* text = msg_get(key);
  if (!text || !*text) text = key;
  msg_fill(g.text, sizeof g.text, text, args, nargs);
  if (key[0] == 'F') vs_fatal_report(g.text);
  int status = 2;
  int result = -1;
  for (const KeyInfo& k : kKeys) {
    if (strcmp(k.key, key) != 0) continue;
    status = k.status;
    result = k.result;
    break;
  }
  const bool loss = strcmp(key, "E_ROWS_DROPPED") == 0 || strcmp(key, "E_ROWS_UNCONFIRMED") == 0 ||
                    strcmp(key, "E_ROW_REFUSED") == 0 || strcmp(key, "E_ROWS_REFUSED_TABLE") == 0 ||
                    strcmp(key, "E_ROWS_STOPPED") == 0 || strcmp(key, "E_ROWS_UNSENT") == 0 ||
                    strcmp(key, "E_ROWS_NOT_TAKEN") == 0;
  // A report of lost rows stays in the message tag: "running" does not
  // replace it, and "historian unreachable" (or "not taken") goes into the
  // task log only.
  if (g.loss_reported && strcmp(key, "S_RUNNING") == 0) return;
  if (g.loss_reported && (strcmp(key, "E_HIST_AWAY") == 0 || strcmp(key, "E_HIST_NOT_TAKEN") == 0)) {
    vs_log_copy(g.text);
    return;
  }
  g.loss_reported = loss;
  if (strcmp(key, "E_OPEN_LOG") != 0) vs_log_copy(g.text);
  vs_report(g.text, status);
  if (result >= 0) vs_result_code(g.text, result);
  if (strncmp(key, "S_SHUTDOWN", 10) == 0) vs_log_switch(0);
}

void say1(const char* key, const char* a) {
  MsgArg args[] = {msg_arg(a)};
  say(key, args, 1);
}
// The key's text for a file, with the cause of its failed look, read or
// write after the name.
void say_file(const char* key, const char* shown, int err) {
  char what[400];
  snprintf(what, sizeof what, "%s: %s", shown, strerror(err));
  say1(key, what);
}
void say2(const char* key, const char* a, const char* b) {
  MsgArg args[] = {msg_arg(a), msg_arg(b)};
  say(key, args, 2);
}
void say_code(const char* key, const char* a, int code) {
  MsgArg args[] = {msg_arg(a), msg_arg(code)};
  say(key, args, 2);
}

// ---- log jobs -----------------------------------------------------------------

LogJob* find_job(const char* table) {
  for (LogJob* j = g.jobs; j; j = j->next)
    if (strcmp(j->table, table) == 0) return j;
  return nullptr;
}

void free_names(TagNameNode* n) {
  while (n) {
    TagNameNode* next = n->next;
    free(n);
    n = next;
  }
}

// Adds a name node (newest first) unless the group holds the tag already;
// the node, or null when it was there.
TagNameNode* add_name(TagNameNode** names, const char* name, uint32_t tag, bool* had) {
  for (TagNameNode* n = *names; n; n = n->next)
    if (n->tag == tag) {
      *had = true;
      return n;
    }
  *had = false;
  TagNameNode* n = static_cast<TagNameNode*>(calloc(1, sizeof *n));
  if (!n) say("F_NO_MEMORY");
  str_copy_cut(n->name, sizeof n->name, name);
  n->tag = tag;
  n->next = *names;
  *names = n;
  return n;
}

int value_kind(uint32_t tag) {
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&tag, 1, &lt, &off) != 0) return VK_DOUBLE;
  if (lt == KX_LT_DIGITAL) return VK_DIGITAL;
  if (lt == KX_LT_ANALOG) return VK_ANALOG;
  if (lt == KX_LT_LONG) return VK_LONG;
  return VK_DOUBLE;
}

int log_callback(TagNode* node, const TagValueDesc* value, int argc, const uintptr_t* argv);

// Adds the log element of one tag to a tag list.
TagListElem* add_log_element(TagList* list, const TagNameNode* name, LogJob* job, int32_t order) {
  const uintptr_t args[6] = {reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(job),
                             static_cast<uintptr_t>(value_kind(name->tag)),
                             reinterpret_cast<uintptr_t>(job->table), 0,
                             reinterpret_cast<uintptr_t>(job->schema)};
  TagListElem* e = nullptr;
  uint32_t id = name->tag;
  if (taglist_add_ex(list, &id, log_callback, 6, args, order, &e) != TL_OK) return nullptr;
  return e;
}

int period_of(const IntervalTimer* t) {
  static const int kUnit[4] = {1, 60, 3600, 86400};
  return static_cast<int>(t->count) * kUnit[t->unit];
}

int32_t read_sectime() {
  int32_t v = g.clock;
  uint32_t id = g.sectime;
  if (!vs_no_tag(id) && kx_read_no_clear(g.tid, &id, 1, &v) == 0) g.clock = v;
  return g.clock;
}

// The clock tag reads 0 until the clock task first writes it: the kernel
// starts every tag at 0, and 0 (1980-01-01 00:00:00) is no time a clock
// task gives. A row logged while it reads 0 has no time yet.
constexpr int32_t kNoTime = 0;

// The clock as the kernel holds it now; the clock of the rows (the last
// value the clock callback saw) stays as it is.
int32_t clock_now() {
  int32_t v = g.clock;
  uint32_t id = g.sectime;
  if (!vs_no_tag(id)) kx_read_no_clear(g.tid, &id, 1, &v);
  return v;
}

// Client error codes that mean the connection itself is lost: the kernel
// call failed (-1), the historian knows the connection (5) or statement
// (7) no more, no reply came in time (10), or its database link failed
// (28).
bool connection_lost(int16_t code) {
  return code == -1 || code == -HSCONNECT || code == -HSSTMTID || code == -HSTIMEDOUT || code == -HSDBLINKFAIL;
}

// Whether a failed request's wait was cut short by the stop rather than
// failed: the historian client ends a wait in which it sees the
// termination flag with no error (code 0), and after SIGTERM or SIGINT the
// kernel refuses the wait (-1). Nothing is known of its rows then, and
// the historian is not lost.
bool cut_by_stop(int16_t code) { return (code == 0 && hs_term_seen()) || (code == -1 && g_term); }

// The report of each reason's dropped rows: rows of a job whose cursor the
// historian refuses, or whose blocks it did not take, were not dropped for
// want of a historian: the report says what kept them.
const char* const kDropKeys[KEEP_REASONS] = {"E_ROWS_DROPPED", "E_ROWS_REFUSED_TABLE", "E_ROWS_NOT_TAKEN"};

// The run's count of values not stored for a reason of keeping.
long& lost_for(int reason) {
  return reason == KEEP_REFUSED ? g.lost_refused : reason == KEEP_NOT_TAKEN ? g.lost_untaken : g.lost_away;
}

// Rows a job loses for the reason it keeps rows now: counted at once, in
// the job's and in the run's counts, so that every stop finds them.
void count_drops(LogJob* job, long n, int reason) {
  job->drops[reason] += n;
  lost_for(reason) += n;
}

long drops_of(const LogJob* job) {
  long n = 0;
  for (long d : job->drops) n += d;
  return n;
}

// Drops the message tag has not told yet: told now, with the count since
// the start of the reason that drops rows now (a report of lost rows,
// which "running" does not replace). The task log tells them with
// log_dropped.
void tell_dropped(LogJob* job) {
  const long all = drops_of(job);
  if (all == job->drops_told) return;
  job->drops_told = all;
  int reason = job->keep;
  if (job->drops[reason] == job->drops_logged[reason])
    for (int r = 0; r < KEEP_REASONS; ++r)
      if (job->drops[r] != job->drops_logged[r]) reason = r;
  MsgArg args[] = {msg_arg(job->table), msg_arg(job->drops[reason])};
  msg_fill(g.text, sizeof g.text, msg_get(kDropKeys[reason]), args, 2);
  g.loss_reported = true;
  vs_report(g.text, 2);
}

// Drops not yet in the task log: each reason's count since the start, in
// the task log and the message tag.
void log_dropped(LogJob* job) {
  for (int r = 0; r < KEEP_REASONS; ++r) {
    if (job->drops[r] == job->drops_logged[r]) continue;
    job->drops_logged[r] = job->drops[r];
    MsgArg args[] = {msg_arg(job->table), msg_arg(job->drops[r])};
    say(kDropKeys[r], args, 2);
  }
  job->drops_told = drops_of(job);
}

// A block stored: the rows kept are no longer kept for a failure, and the
// drops of the failure that kept them are told.
void stored_again(LogJob* job) {
  job->keep = KEEP_AWAY;
  job->drops_awaiting = 0;
  job->away_logged = false;
  log_dropped(job);
}

// ---- the job's queue of rows ----------------------------------------------------

QueuedRow* queued(LogJob* j, size_t i) { return &j->queue[(j->q_head + i) % j->q_cap]; }

// A value as a report names it: the fewest significant digits (15 at
// least, so that a computed value's binary noise does not show) that read
// back as exactly this value, so that two values never read alike.
void value_text(double v, char* out, size_t size) {
  for (int digits = 15; digits <= 17; ++digits) {
    snprintf(out, size, "%.*g", digits, v);
    if (strtod(out, nullptr) == v) return;
  }
}

// The rows a job's cursor has room for: a block, or a block of backlog.
int16_t cursor_rows() {
  return static_cast<int16_t>(g.rows_per_block > kCatchUpRows ? g.rows_per_block : kCatchUpRows);
}

// The most rows a job keeps: the backlog bound, at least one block.
size_t queue_limit() {
  const long limit = g.backlog > g.rows_per_block ? g.backlog : g.rows_per_block;
  return static_cast<size_t>(limit);
}

// The ring holds the bound and a block in flight.
bool grow_queue(LogJob* j) {
  const size_t limit = queue_limit() + static_cast<size_t>(cursor_rows());
  if (j->q_cap >= limit) return false;
  size_t cap = j->q_cap ? j->q_cap * 2 : 64;
  if (cap < static_cast<size_t>(g.rows_per_block)) cap = static_cast<size_t>(g.rows_per_block);
  if (cap > limit) cap = limit;
  QueuedRow* q = static_cast<QueuedRow*>(malloc(cap * sizeof(QueuedRow)));
  if (!q) return false;
  for (size_t i = 0; i < j->q_count; ++i) q[i] = *queued(j, i);
  free(j->queue);
  j->queue = q;
  j->q_head = 0;
  j->q_cap = cap;
  return true;
}

void drop_oldest(LogJob* j, size_t n) {
  j->q_head = (j->q_head + n) % (j->q_cap ? j->q_cap : 1);
  j->q_count -= n;
  j->catch_up = j->catch_up > n ? j->catch_up - n : 0;
}

// Drops the oldest row not in flight (the rows in flight move up by one).
void drop_one(LogJob* j) {
  const size_t catch_up = j->catch_up;
  for (size_t i = j->in_flight; i > 0; --i) *queued(j, i) = *queued(j, i - 1);
  drop_oldest(j, 1);
  if (catch_up <= j->in_flight) j->catch_up = catch_up;  // the row was not part of it
  count_drops(j, 1, j->keep);
  if (j->keep == KEEP_AWAY && !j->down) ++j->drops_awaiting;
}

// A block was not taken: the rows dropped while its answer was awaited were
// kept for that, and are counted so (unless told already).
void awaited_not_taken(LogJob* j) {
  long n = j->drops_awaiting;
  j->drops_awaiting = 0;
  const long untold = j->drops[KEEP_AWAY] - j->drops_logged[KEEP_AWAY];
  if (n > untold) n = untold;
  if (n <= 0) return;
  j->drops[KEEP_AWAY] -= n;
  g.lost_away -= n;
  count_drops(j, n, KEEP_NOT_TAKEN);
  j->drops_told = -1;  // the message tag tells the reason anew
}

// Appends a row; at the bound (rows not in flight) the oldest row goes and
// is counted.
void enqueue(LogJob* j, const TagNameNode* name, int32_t logtime, double value) {
  if (j->q_count > j->in_flight && j->q_count - j->in_flight >= queue_limit()) drop_one(j);
  if (j->q_count == j->q_cap && !grow_queue(j)) {
    count_drops(j, 1, j->keep);  // no memory for it: this row is the one lost
    return;
  }
  QueuedRow* q = queued(j, j->q_count);
  str_copy_cut(q->name, sizeof q->name, name->name);
  q->logtime = logtime;
  q->value = value;
  ++j->q_count;
  if (logtime == kNoTime) j->untimed = true;
}

// Rows logged before the clock's first value take that value once the clock
// has one: no row is stored with a time the clock task never wrote. False
// while the clock has none yet: the job's rows are held meanwhile, within
// the backlog bound (beyond it the oldest go, counted as for a historian
// that has not answered), and those still held at the end are counted so.
bool stamp_rows(LogJob* j) {
  if (!j->untimed) return true;
  const int32_t now = clock_now();
  if (now == kNoTime) return false;
  for (size_t i = 0; i < j->q_count; ++i) {
    QueuedRow* q = queued(j, i);
    if (q->logtime == kNoTime) q->logtime = now;
  }
  j->untimed = false;
  return true;
}

// A lost connection: both connections of the job's session are let go of
// without a request or a wait, and every job of that session keeps its
// rows until it may try again: when the clock has moved on by the open
// time-out, or, when the historian was found dead (`died`), as soon as a
// live historian is in its task slot again, or, when its process is found
// stopped (a time-out it could not answer), as soon as it runs again.
void take_down(LogJob* job, bool died) {
  DbSession* s = job->session;
  const HsConnection* c = nullptr;
  if (s) c = s->writer && s->writer->handle ? s->writer : s->reader && s->reader->handle ? s->reader : nullptr;
  const bool stopped = !died && c && hs_task_stopped(c->hist_tid);
  const int hist = c && (died || stopped) ? c->hist_tid : -1;
  const int32_t now = clock_now();
  for (LogJob* j = g.jobs; j; j = j->next) {
    if (j != job && (!s || j->session != s)) continue;
    j->down = true;
    j->keep = KEEP_AWAY;
    j->drops_awaiting = 0;
    j->down_at = now;
    j->hist_task = hist;
    j->hist_stopped = stopped;
  }
  if (s) dbs_drop(s);
}

// Whether the clock stands within `seconds` after `since`: not yet that
// far on, and not set back behind it. In 64 bits, so that a clock near
// the end of its range does not overflow.
bool clock_within(int32_t since, int32_t seconds) {
  const int64_t on = static_cast<int64_t>(clock_now()) - since;
  return on >= 0 && on < seconds;
}

// Whether a job that is down may open its session again.
bool may_retry(const LogJob* job) {
  if (job->hist_task >= 0 &&
      (job->hist_stopped ? !hs_task_stopped(job->hist_task) : hs_task_alive(job->hist_task)))
    return true;
  // A clock set back behind the failure ends the wait as well.
  return !clock_within(job->down_at, hs_open_timeout());
}

// The report of rows kept: for want of a historian, or because it did not
// take the job's blocks.
const char* away_key(const LogJob* job) { return job->keep == KEEP_NOT_TAKEN ? "E_HIST_NOT_TAKEN" : "E_HIST_AWAY"; }

// The text of the report that the job's rows are kept (in g.text).
const char* away_text(LogJob* job) {
  job->away_told = job->q_count;
  MsgArg args[] = {msg_arg(static_cast<long>(job->q_count)), msg_arg(job->table)};
  msg_fill(g.text, sizeof g.text, msg_get(away_key(job)), args, 2);
  return g.text;
}

// The job's session is down and its rows are kept: said in the message tag
// at every failed try (a report of lost rows stays, as in tell_away), and
// in the task log at the first of the outage only. With no row kept there
// is nothing to say: the outage is told with its first row (tell_away).
void report_away(LogJob* job) {
  if (job->q_count == 0) {
    job->away_told = 0;
    return;
  }
  if (job->away_logged) {
    if (!g.loss_reported) vs_report(away_text(job), 2);
    return;
  }
  job->away_logged = true;
  MsgArg args[] = {msg_arg(static_cast<long>(job->q_count)), msg_arg(job->table)};
  job->away_told = job->q_count;
  say(away_key(job), args, 2);
}

// While the session stays down, the message tag follows the rows kept (the
// task log has the first report of the outage only); a report of lost rows
// stays.
void tell_away(LogJob* job) {
  if (job->q_count == job->away_told) return;
  // The first row kept of an outage that began with none: its first report.
  if (!job->away_logged) {
    report_away(job);
    return;
  }
  if (g.loss_reported) return;
  if (job->q_count == 0) {
    job->away_told = 0;
    return;
  }
  vs_report(away_text(job), 2);
}

// Whether a job whose cursor the historian refused waits yet (the clock
// set back behind the failure ends the wait).
bool stall_waits(const LogJob* job) { return job->stalled && clock_within(job->stalled_at, kStallSeconds); }

// Whether a job whose block the historian did not take waits yet: until
// the clock moves on (or is set back).
bool held_waits(const LogJob* job) { return job->held && clock_within(job->held_at, 1); }

// A cursor refused for another reason than a lost connection: reported
// once for each new client code (key with the statement or table and the
// code), then tried again only after kStallSeconds of the clock.
void stall(LogJob* job, const char* key, const char* what, int16_t code) {
  const bool told = job->stalled && job->stall_code == code;
  job->stalled = true;
  job->keep = KEEP_REFUSED;
  job->drops_awaiting = 0;
  job->stalled_at = clock_now();
  job->stall_code = code;
  if (!told) say_code(key, what, code);
}

// The timer of a held stop: a wake-up every second while the hold lasts.
void hold_timer(bool on) {
  itimerval t{};
  if (on) t.it_interval.tv_sec = t.it_value.tv_sec = 1;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Holds the termination signal unless it is held already.
void hold_stop() {
  g.stop_held = kx_hold_sig(g.tid, KX_SIG_TERM, 1) == 0;
  g.stop_seen_ms = -1;
  if (g.stop_held) hold_timer(true);
}

void release_stop() {
  if (!g.stop_held) return;
  g.stop_held = false;
  hold_timer(false);
  kx_hold_sig(g.tid, KX_SIG_TERM, 0);
}

// Whether the process of the historian that the job's session talks to is
// stopped: no reply comes from it until it is continued.
bool historian_stopped(const LogJob* job) {
  const DbSession* s = job ? job->session : nullptr;
  if (!s) return false;
  const HsConnection* c = s->writer && s->writer->handle ? s->writer : s->reader;
  return c && c->handle && hs_task_stopped(c->hist_tid);
}

// A stop asked for while the termination signal is held is let through
// once it has waited the reply time-out in seconds since it was first seen
// (the ticks of the clock tag that count the time-out may not come: their
// writer may be stopped), or at once when the historian being waited for
// is stopped. The wait it comes through then fails, and the request with
// it, as a request cut short by the stop.
void stop_when_due() {
  if (!g.stop_held) return;
  kproc p{};
  if (kx_get_proc(g.tid, &p) != 0 || !(p.status & 4)) return;
  const int64_t now = kxos_mono_ms();
  if (g.stop_seen_ms < 0) g.stop_seen_ms = now;
  if (now - g.stop_seen_ms < int64_t{1000} * hs_reply_timeout() && !historian_stopped(g.current)) return;
  release_stop();
  g.stop_through = true;
}

// Whether the task is being stopped and its stop has come through: no
// further block is begun (nor, once a held stop was let through, waited
// for at the end).
bool stop_through() { return g_term || g.stop_through || kx_test_term_flag(g.tid) == 1; }

}  // namespace

// The first period boundary of the day at or after now; one period later
// when that is the last firing.
void vs_schedule_timer(void* timer) {
  IntervalTimer* t = static_cast<IntervalTimer*>(timer);
  const int32_t now = read_sectime();
  const int64_t period = period_of(t);
  if (period <= 0) return;
  const int64_t day = now - now % 86400;
  const int64_t into = now % 86400;
  int64_t next = day + period * ((into + period - 1) / period);
  if (next == t->last) next += period;
  t->next_fire = static_cast<int32_t>(next);
}

namespace {

void fire_list(TagList* list) {
  taglist_set_changed(list, g.tid);
  taglist_read_notify(list, g.tid);
}

}  // namespace

int vs_clock_callback(TagNode*, const TagValueDesc* value, int, const uintptr_t*) {
  g.clock = value->i32;
  for (IntervalTimer* t = g.intervals; t; t = t->next) {
    if (t->next_fire == 0) {
      t->last = g.clock;
      continue;
    }
    // A clock set back behind the last firing would otherwise wait for the
    // old next firing: the timer is scheduled again from the clock.
    if (g.clock < t->last) {
      t->last = 0;
      vs_schedule_timer(t);
    }
    if (t->next_fire > g.clock) continue;
    fire_list(t->list);
    t->last = t->next_fire;
    // The next firing is the first boundary after the clock, so a forward
    // jump fires once rather than once per missed period.
    const int64_t period = period_of(t);
    int64_t next = t->next_fire + period;
    if (next <= g.clock) next = t->next_fire + period * ((g.clock - t->next_fire) / period + 1);
    t->next_fire = static_cast<int32_t>(next);
  }
  return 0;
}

int vs_trigger_callback(TagNode* node, const TagValueDesc* value, int, const uintptr_t*) {
  if (g.busy) return 0;
  if (node->type == KX_LT_DIGITAL && value->i16 == 0) return 0;
  for (TriggerTimer* t = g.triggers; t; t = t->next)
    if (t->trigger == node->id) fire_list(t->list);
  return 0;
}

namespace {

// Opens the job's cursor, creating its table from the schema when missing.
// A failure leaves the client's error code and names the report that
// tells it (*key, about *what).
bool open_cursor(LogJob* job, const char** key, const char** what) {
  static char sql[160];
  snprintf(sql, sizeof sql, kInsert, job->table);
  *key = "E_INIT_CURSOR";
  *what = sql;
  DbCursor* c = dbs_open_cursor(job->session, sql, DB_WRITER, cursor_rows());
  if (!c && dbs_error_code() == -22 && job->schema[0]) {
    int rc = dbs_create_from_schema(job->session, job->schema, job->table);
    if (rc != 0) {
      *key = "E_CREATE_TABLE";
      *what = job->table;
      return false;
    }
    c = dbs_open_cursor(job->session, sql, DB_WRITER, cursor_rows());
  }
  if (!c) return false;
  if (!job->max_sent) dbs_table_max_records(job->session, job->table, job->max_records);
  job->max_sent = true;
  job->cursor = c;
  say("S_RUNNING");
  dbc_close_cursor(c, 1);
  dbc_define_item(c->params, 1, 4, 52, c->params->items[1].attr2, nullptr);
  // The value goes whole, as a double, whatever integer width the column's
  // own item has: a 16- or 32-bit item would cut it before the historian
  // could hold it against the column. The historian refuses, row by row, a
  // value its column cannot keep exactly.
  const HsDescItem* value = c->params->item_count > 2 ? &c->params->items[2] : nullptr;
  if (value && (value->type == 1 || value->type == 4))
    dbc_define_item(c->params, 2, 2, value->attr1, value->attr2, nullptr);
  // The name goes whole as well: cut to a narrower column two names could
  // become one. The historian refuses a name its column cannot hold.
  constexpr int kNameMost = static_cast<int>(sizeof(QueuedRow::name)) - 1;
  const HsDescItem& name = c->params->items[0];
  if (name.type == 3 && name.attr2 < kNameMost) dbc_define_item(c->params, 0, 3, name.attr1, kNameMost, nullptr);
  return true;
}

// After a refused EXEC: the rows the historian refused one by one (its
// per-row results; rows counted from 1), as flags by row of the block.
// False when it gave none, so that the whole block failed.
bool refused_rows(int rows, bool* refused) {
  int16_t row = 0, result = 0;
  uint32_t code = 0;
  bool any = false;
  for (int more = hs_next_row_result(0, &row, &result, &code); more == 2;
       more = hs_next_row_result(1, &row, &result, &code)) {
    if (row < 1 || row > rows) return false;
    refused[row - 1] = true;
    any = true;
  }
  return any;
}

// Each row of the first `rows` the historian refused one by one is
// reported with its reason and counted.
void name_refused(LogJob* job, int rows, const bool* refused, const char* why) {
  for (int r = 0; r < rows; ++r) {
    if (!refused[r]) continue;
    const QueuedRow* q = queued(job, static_cast<size_t>(r));
    char value[40];
    value_text(q->value, value, sizeof value);
    MsgArg args[] = {msg_arg(job->table), msg_arg(value), msg_arg(q->name), msg_arg(why)};
    say("E_ROW_REFUSED", args, 4);
    ++g.lost_rejected;
  }
}

// The historian answered the EXEC of the first `taken` rows of the block,
// refusing some of them one by one (`refused`, a value that does not fit
// its column, say): they went into its transaction, so they are never sent
// again, whatever becomes of the commit. The refused rows are named; the
// others are committed, or, when the commit fails, counted as unanswered
// (or as cut short by the stop). True when the commit holds.
bool commit_taken(LogJob* job, int taken, const bool* refused, const char* why) {
  // The failed execute left the writer clean in the session's eyes: the
  // commit is forced.
  const bool committed = dbs_commit(job->session, 4 | 1, 0) == 0;
  const int16_t code = committed ? 0 : dbs_error_code();
  bool untaken = false;
  const bool died = !committed && hs_historian_died(&untaken);
  name_refused(job, taken, refused, why);
  int rest = 0;
  for (int r = 0; r < taken; ++r) rest += refused[r] ? 0 : 1;
  job->in_flight = 0;
  drop_oldest(job, static_cast<size_t>(taken));
  if (committed) {
    stored_again(job);
    return true;
  }
  if (!died && cut_by_stop(code)) {
    job->stopped += rest;  // told once, when the job ends
    return false;
  }
  say_code("E_EXEC_CURSOR", g.last_sql, code);
  if (rest > 0) {
    say_code("E_ROWS_UNCONFIRMED", job->table, rest);
    g.lost_unanswered += rest;
  }
  if (connection_lost(code)) {
    take_down(job, died);
    report_away(job);
  }
  return false;
}

// Sends the oldest `rows` queued rows as one block and commits them; true
// when the historian confirmed them. A block whose historian died before
// taking its EXEC, or that it answered "not taken", did nothing: its rows
// stay queued and go again. Rows the historian refused one by one are
// reported as such and the rest of the block stored. Any other failure
// leaves it unknown whether they were stored, so they are not sent again
// (no row twice) and are counted as unconfirmed.
bool send_rows(LogJob* job, int rows) {
  DbCursor* c = job->cursor;
  for (int r = 0; r < rows; ++r) {
    const QueuedRow* q = queued(job, static_cast<size_t>(r));
    dbc_set_text(c->params, 0, r, q->name);
    dbc_set_double(c->params, 1, r, q->logtime);
    dbc_set_double(c->params, 2, r, q->value);
  }
  c->params->rows_used = static_cast<int16_t>(rows);
  snprintf(g.last_sql, sizeof g.last_sql, kInsert, job->table);
  job->in_flight = static_cast<size_t>(rows);
  job->held = false;
  const bool executed = dbc_execute_cursor(c, 0) == 0;
  const bool committed = executed && dbc_commit_cursor(c, 0) == 0;
  if (committed) {
    job->in_flight = 0;
    drop_oldest(job, static_cast<size_t>(rows));
    stored_again(job);
    return true;
  }
  // Rows of EXEC messages the historian answered "not taken", or that
  // could not be written, did nothing: they stay queued (the rows before
  // them were taken). The execute's own error code says so (-1 for a failed
  // write), not a count left by an earlier one.
  const int16_t exec_code = executed ? 0 : dbs_error_code();
  const int untaken_rows = exec_code == -HSNOTTAKEN || exec_code == -1 ? hs_rows_not_taken() : 0;
  const int taken = rows - (untaken_rows < rows ? untaken_rows : rows);
  if (!executed && (hs_last_result() == HSDBERROR || untaken_rows > 0)) {
    char why[256];
    str_copy_cut(why, sizeof why, hs_last_text());
    bool* refused = static_cast<bool*>(calloc(static_cast<size_t>(rows), sizeof(bool)));
    // The EXEC was answered (or not taken at all): the rows it took,
    // refused one by one or not at all, are never sent again.
    const bool answered = refused && (refused_rows(taken, refused) || untaken_rows > 0);
    if (answered) {
      const bool stored = taken == 0 || commit_taken(job, taken, refused, why);
      free(refused);
      if (untaken_rows == 0) return stored;
      job->in_flight = 0;
      if (!job->down) {
        // Kept, said so, and tried again as the clock moves on; the rows
        // the bound drops meanwhile are counted as not taken.
        job->held = true;
        job->held_at = clock_now();
        job->keep = KEEP_NOT_TAKEN;
        awaited_not_taken(job);
        report_away(job);
      }
      return false;
    }
    free(refused);
  }
  job->in_flight = 0;
  const int16_t code = dbs_error_code();
  bool untaken = false;
  const bool died = hs_historian_died(&untaken);
  if (!died && cut_by_stop(code)) {
    drop_oldest(job, static_cast<size_t>(rows));
    job->stopped += rows;  // told once, when the job ends
    return false;
  }
  // A block its dead historian never took stays queued: the rows are kept,
  // not lost, and the report says so. So does a block whose EXEC the
  // historian refused for a connection or statement it does not know (one
  // started again since the cursor was prepared): it took none of its rows.
  // A block whose EXEC it answered took them, whatever became of the
  // COMMIT: they may stand in its table, so they are not sent again (no
  // row twice) and are counted as unconfirmed.
  const bool none_taken = died && untaken && !executed;
  const bool unknown = !executed && (code == -HSCONNECT || code == -HSSTMTID);
  if (!none_taken && !unknown) {
    say_code("E_EXEC_CURSOR", g.last_sql, code);
    drop_oldest(job, static_cast<size_t>(rows));
    say_code("E_ROWS_UNCONFIRMED", job->table, rows);
    g.lost_unanswered += rows;
  }
  // A historian that answered with such a refusal lives: the session opens
  // again at the next step, as after a historian started again in its slot.
  if (connection_lost(code)) {
    take_down(job, died || unknown);
    report_away(job);
  }
  return false;
}

// The rows of the job's next block: the backlog in blocks of up to
// kCatchUpRows rows, then whole blocks of the rows per block; with `all`
// (the end) the rest as well. 0: nothing to send yet.
size_t next_block(const LogJob* job, bool all) {
  const size_t block = static_cast<size_t>(g.rows_per_block);
  size_t n = job->catch_up > 0 ? job->catch_up : block;
  if (n > static_cast<size_t>(cursor_rows())) n = static_cast<size_t>(cursor_rows());
  if (n > job->q_count) n = all || job->catch_up > 0 ? job->q_count : 0;
  return n;
}

// Sends the job's queued rows, oldest first, while the session holds: the
// whole blocks of the rows queued when it was called (rows that come while
// they are stored wait for the next step, so that a step ends), or with
// `all` every row.
void send_queued(LogJob* job, bool all) {
  size_t left = job->q_count;
  while (job->cursor && !job->down && !job->untimed && job->q_count > 0 && (all || left > 0)) {
    const size_t n = next_block(job, all);
    if (n == 0 || !send_rows(job, static_cast<int>(n))) return;
    left = left > n ? left - n : 0;
  }
}

// Failures of requests nobody waits for (blocks sent in the background) and
// requests abandoned after the reply time-out: the rows of an EXEC or
// COMMIT that failed are reported rather than lost silently.
int16_t hist_error(uint16_t function, int16_t result, uintptr_t) {
  if (function == FNC_HS_EXEC || function == FNC_HS_COMM || result == HSTIMEDOUT)
    say_code("E_EXEC_CURSOR", g.last_sql[0] ? g.last_sql : hs_function_name(function), result);
  return result;
}

// The job's cursor could not be opened or prepared (the client's error code
// says why; key and what name the report): a lost connection takes the
// session down with the rows kept, any other reason stalls the job.
void refused(LogJob* job, const char* key, const char* what) {
  const int16_t code = dbs_error_code();
  if (cut_by_stop(code)) return;  // the rows stay; the task is ending
  if (connection_lost(code)) {
    take_down(job, hs_historian_died(nullptr));
    report_away(job);
    return;
  }
  stall(job, key, what, code);
}

// Brings the job's session up when it may (after a failure: when it may
// try again) and sends its queued rows in whole blocks, oldest first.
void push_rows(LogJob* job) {
  const bool failed_before = job->down || job->stalled;
  if (job->down) {
    if (!may_retry(job)) return;
    job->down = false;
    job->hist_task = -1;
    job->hist_stopped = false;
    job->catch_up = job->q_count;
  }
  if (!job->session) {
    job->session = dbs_get_session(g.ctx, job->database, &job->send_mbx, &g.hist_reply,
                                   static_cast<int16_t>(g.tid));
    if (!job->session) {
      say_code("E_DB_ATTACH", job->database, dbs_error_code());
      return;
    }
    say("S_RUNNING");
  }
  const char* key = nullptr;
  const char* what = nullptr;
  if (!job->cursor && !open_cursor(job, &key, &what)) {
    refused(job, key, what);
    return;
  }
  DbCursor* c = job->cursor;
  if (c->state == DBC_NEW) {
    if (dbs_prepare_cursor(c) != 0) {
      char text[160];
      snprintf(text, sizeof text, kInsert, job->table);
      refused(job, "E_PREP_CURSOR", text);
      return;
    }
    job->stalled = false;
    job->away_logged = false;
    // Back after a failure: the rows lost meanwhile are told first.
    job->keep = KEEP_AWAY;
    if (failed_before) log_dropped(job);
    say("S_RUNNING");
  }
  // Each block waits for its replies: a refused EXEC or COMMIT is reported
  // now, not when some later request happens to read the reply. The tags
  // are read in those waits whenever one of them changes, so the step sends
  // every block it found queued before the main loop reads the list again.
  send_queued(job, false);
}

}  // namespace

// The send step of the main loop: each job that holds a block sends it
// (a job whose session is down tries again when it may: at each pass,
// which every tick of the clock brings, so kept rows go out once the
// historian is back even when no new value comes). True when a job holds
// a block it can send now: looked at once every job has had its turn, for
// the reply waits of a later job read the tags of every job, and a row
// they queue for a job whose turn is over must go in the next step, not
// wait for some later change of a tag.
bool vs_send_step() {
  g.sending = true;
  bool hold_tried = false;
  for (LogJob* j = g.jobs; j; j = j->next) {
    // Rows the bound dropped since the last step are told as they happen,
    // and the rows kept while the historian is away or takes no block.
    tell_dropped(j);
    if ((j->down && !may_retry(j)) || held_waits(j)) {
      tell_away(j);
      continue;
    }
    if (j->q_count == 0 || stall_waits(j)) continue;
    // Rows held for the clock's first value send nothing, but the session
    // and cursor come up as for any row, so that a refusal is told now.
    stamp_rows(j);
    if (!hold_tried) {
      hold_tried = true;
      hold_stop();
    }
    g.current = j;
    push_rows(j);
    g.current = nullptr;
    // A stop let through ends the step after this job's turn.
    if (stop_through()) break;
  }
  release_stop();
  g.sending = false;
  // The rows the step's waits dropped are told now: no further step may
  // come before the next change of a tag.
  for (LogJob* j = g.jobs; j; j = j->next) tell_dropped(j);
  for (const LogJob* j = g.jobs; j; j = j->next)
    if (!j->down && !j->stalled && !j->untimed && !held_waits(j) && j->session && next_block(j, false) > 0)
      return true;
  return false;
}

// Send steps until no job holds a block it can send now (the rows of an
// initial logging, say); the historian waits read the tags meanwhile.
void send_all() {
  while (vs_send_step() && !stop_through()) {
  }
}

namespace {

// Before the main loop waits for its tags, and before a historian wait
// that reads no tags: the wait bits that the send steps' historian waits
// left set are cleared (the loop's own wait sets its own).
void disarm() {
  if (!g.armed) return;
  g.armed = false;
  taglist_apply(g.main, g.tid, TAGLIST_CLEAR_WAIT);
}

// A historian wait that reads no tags (outside a send step: the last
// blocks of a reload, say): the send steps' wait bits go first, and a wake
// that brings no change of the wait's own tags waits on, so that neither a
// change of a logged tag nor a stray wake ends it as a failed request.
int plain_wait(int tid, const uint32_t* ids, int count, uint32_t* index, void* value) {
  disarm();
  const uint32_t start = *index;
  for (;;) {
    if (g_term) return -1;  // a signal cuts the wait short
    *index = start;
    const int rc = kx_change_wait(tid, ids, count, index, value);
    if (rc == 0 || kx_errno(tid) != KX_ENOCHANGE) return rc;
    stop_when_due();
  }
}

}  // namespace

// The waiting step of the historian client while rows are being sent: the
// reply mailbox (and tick tag) as kx_change_wait would, and meanwhile the
// changes of the main tag list, read and handed to their callbacks (which
// only queue rows, or leave work for the main loop). The list's wait bits
// are set once (g.armed), at the first wait of a send step, and the list is
// read then. Every wait holds the database lock from its look on into the
// kernel wait. A write of a logged tag wakes only a task that already
// waits, so one that came after the last read (while the request was sent,
// or as a tick woke the wait) would wake nothing and stay unread until the
// reply came; the kernel counts such wakes all the same, so the list is
// read again whenever the count has moved since the last read, and only
// then: a wait with no change of a logged tag since costs no walk of it.
int hist_wait(int tid, const uint32_t* ids, int count, uint32_t* index, void* value) {
  // No tick tag among the ids: no reply time-out bounds this wait.
  if (count < 2) release_stop();
  stop_when_due();
  if (!g.sending || !g.main) return plain_wait(tid, ids, count, index, value);
  const uint32_t start = *index;
  for (;;) {
    if (g_term) return -1;  // a signal cuts the wait short
    if (kx_lock(tid) != 0) return -1;
    if (!g.armed) {
      if (taglist_apply(g.main, tid, TAGLIST_SET_WAIT) != TL_OK) {
        taglist_apply(g.main, tid, TAGLIST_CLEAR_WAIT);
        kx_unlock(tid);
        *index = start;
        return plain_wait(tid, ids, count, index, value);
      }
      g.armed = true;
      g.poll_due = true;  // what changed before the bits were set
      g.tick_id = kNoTag;
    }
    // The tick tag of this wait, when the list reads it too: the list
    // takes its changes, and the wait counts each change the list took.
    if (count == 2 && g.tick_id != ids[1]) {
      g.tick_id = ids[1];
      uint32_t tick = ids[1];
      g.tick_listed = taglist_find_node(g.main, &tick) != nullptr;
    }
    const bool shared_tick = count == 2 && start == 0 && g.tick_listed;
    uint32_t wakes = 0;
    if (kx_wake_count(tid, &wakes) != 0 || wakes != g.wakes_seen) g.poll_due = true;
    g.wakes_seen = wakes;
    if (g.poll_due) {
      uint16_t ticked = 0;
      if (shared_tick) kx_test_chng(tid, &ids[1], 1, &ticked);
      g.in_lock = true;
      const int polled = taglist_poll_changes(g.main, tid);
      g.in_lock = false;
      // A change read: read again. A read that failed is tried again at
      // the next wait, whatever the count does.
      g.poll_due = polled != TL_ENOCHANGE;
      if (polled == TL_OK) {
        kx_unlock(tid);
        if (ticked) {
          *index = 1;  // the list read a tick: one for the time-out
          return 0;
        }
        continue;
      }
      if (polled != TL_ENOCHANGE) {
        kx_unlock(tid);
        *index = start;
        return plain_wait(tid, ids, count, index, value);
      }
    }
    // A shared tick is left to the list: its write wakes this wait through
    // the list's wait bit, and the list's read counts it.
    *index = start;
    const int rc = kx_change_wait(tid, ids, shared_tick ? 1 : count, index, value);
    const int err = rc == 0 ? 0 : kx_errno(tid);
    if (rc == 0 || err == KX_ENOCHANGE) {
      kx_unlock(tid);
      if (rc == 0) return 0;
    } else {
      // Failed, woken by none of ours (a signal): the lock goes only if the
      // failed wait left it held, so that the task's error stays the wait's
      // own for the caller that reports it.
      kproc p{};
      if (kx_get_proc(tid, &p) == 0 && p.lock_depth > 0) kx_unlock(tid);
      return -1;
    }
    stop_when_due();  // a change of a logged tag, or the hold's timer
  }
}

int vs_log_callback(TagNode*, const TagValueDesc* value, int argc, const uintptr_t* argv) {
  if (argc < 6) return 0;
  const TagNameNode* name = reinterpret_cast<const TagNameNode*>(argv[0]);
  LogJob* job = reinterpret_cast<LogJob*>(argv[1]);
  const int kind = static_cast<int>(argv[2]);
  if (!job) return 0;
  double v;
  if (kind == VK_DIGITAL || kind == VK_ANALOG)
    v = value->i16;
  else if (kind == VK_LONG)
    v = value->i32;
  else
    v = value->f64;
  // The clock as the kernel holds it now, not as the clock callback last
  // saw it: a row never carries a time before its value was read.
  enqueue(job, name, clock_now(), v);
  return 0;
}

namespace {

int log_callback(TagNode* node, const TagValueDesc* value, int argc, const uintptr_t* argv) {
  return vs_log_callback(node, value, argc, argv);
}

int clock_cb(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  return vs_clock_callback(n, v, argc, argv);
}

int trigger_cb(TagNode* n, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  return vs_trigger_callback(n, v, argc, argv);
}

// Reads one element's tag; the read hands the value to the element's own
// callback, which logs it (once).
void log_now(TagList* list, TagListElem* e) {
  if (!e || g.busy || !g.initial) return;
  taglist_read_one(list, e, g.tid);
}

}  // namespace

int vs_add_trigger(const VsTagRecord* r, void* job_ptr) {
  LogJob* job = static_cast<LogJob*>(job_ptr);
  TriggerGroup* grp = g.trigger_groups;
  while (grp && !(grp->trigger == r->trigger && strcmp(grp->table, job->table) == 0)) grp = grp->next;
  bool fresh = !grp;
  if (fresh) {
    grp = static_cast<TriggerGroup*>(calloc(1, sizeof *grp));
    if (!grp) say("F_NO_MEMORY");
    grp->trigger = r->trigger;
    str_copy_cut(grp->table, sizeof grp->table, job->table);
    str_copy_cut(grp->trigger_name, sizeof grp->trigger_name, r->trigger_name);
  }
  bool had = false;
  TagNameNode* name = add_name(&grp->names, r->name, r->tag, &had);
  TriggerTimer* t = g.triggers;
  while (t && t->trigger != r->trigger) t = t->next;
  if (!t) {
    t = static_cast<TriggerTimer*>(calloc(1, sizeof *t));
    if (!t || !(t->list = taglist_new(TAGLIST_MSG_SIZE))) say("F_NO_MEMORY");
    t->trigger = r->trigger;
    uint32_t id = r->trigger;
    taglist_add_ex(g.main, &id, trigger_cb, 0, nullptr, 3, nullptr);
    t->next = g.triggers;
    g.triggers = t;
  }
  if (fresh) {
    grp->next = g.trigger_groups;
    g.trigger_groups = grp;
  }
  if (!had) add_log_element(t->list, name, job, 1);
  return 0;
}

int vs_add_interval(const VsTagRecord* r, void* job_ptr) {
  LogJob* job = static_cast<LogJob*>(job_ptr);
  IntervalGroup* grp = g.interval_groups;
  while (grp && !(grp->count == r->count && grp->unit == r->unit && strcmp(grp->table, job->table) == 0))
    grp = grp->next;
  IntervalTimer* t = g.intervals;
  while (t && !(t->count == r->count && t->unit == r->unit)) t = t->next;
  bool new_timer = !t;
  if (!t) {
    t = static_cast<IntervalTimer*>(calloc(1, sizeof *t));
    if (!t || !(t->list = taglist_new(TAGLIST_MSG_SIZE))) say("F_NO_MEMORY");
    t->count = r->count;
    t->unit = r->unit;
    IntervalTimer** at = &g.intervals;
    while (*at) at = &(*at)->next;
    *at = t;
  }
  if (!grp) {
    grp = static_cast<IntervalGroup*>(calloc(1, sizeof *grp));
    if (!grp) say("F_NO_MEMORY");
    grp->count = r->count;
    grp->unit = r->unit;
    grp->timer = t;
    str_copy_cut(grp->table, sizeof grp->table, job->table);
    grp->next = g.interval_groups;
    g.interval_groups = grp;
  }
  bool had = false;
  TagNameNode* name = add_name(&grp->names, r->name, r->tag, &had);
  if (!had) {
    TagListElem* e = add_log_element(t->list, name, job, 1);
    if (!g.busy && g.initial) {
      log_now(t->list, e);
      t->last = g.clock;
    }
  }
  if (new_timer && !g.busy) vs_schedule_timer(t);
  return 0;
}

int vs_add_exception(const VsTagRecord* r, void* job_ptr) {
  LogJob* job = static_cast<LogJob*>(job_ptr);
  ExceptionGroup* grp = g.exceptions;
  while (grp && strcmp(grp->table, job->table) != 0) grp = grp->next;
  if (!grp) {
    grp = static_cast<ExceptionGroup*>(calloc(1, sizeof *grp));
    if (!grp) say("F_NO_MEMORY");
    str_copy_cut(grp->table, sizeof grp->table, job->table);
    grp->next = g.exceptions;
    g.exceptions = grp;
  }
  bool had = false;
  TagNameNode* name = add_name(&grp->names, r->name, r->tag, &had);
  if (!had) log_now(g.main, add_log_element(g.main, name, job, 2));
  return 0;
}

void vs_free_config() {
  // Partial blocks go out before the jobs are dropped. A session whose
  // historian is found gone as its block goes (a historian killed and
  // started again since the cursor was prepared) keeps the rows and, with
  // a live historian in its slot again, opens once more for them. At the
  // end nothing is sent once the stop has come through, nor to a historian
  // whose process is stopped.
  for (LogJob* j = g.jobs; j; j = j->next) {
    g.current = j;
    for (int tries = 0; tries < 2 && j->q_count > 0 && !stop_through(); ++tries) {
      if (j->stalled || (j->down && !may_retry(j)) || (g.ending && historian_stopped(j)) || !stamp_rows(j)) break;
      push_rows(j);
      send_queued(j, true);
    }
    g.current = nullptr;
  }
  // The hold of the end covers the last blocks only: the sessions close
  // without waiting for a stopped historian.
  release_stop();
  // What is left is told once for each job, with its reason: blocks a stop
  // cut short, rows of a session that is down, of a table the historian
  // refuses or of blocks it did not take (with the rows the bound dropped
  // for that reason), and rows the stop left unsent. The drops of every
  // reason are told whatever is left.
  for (LogJob* j = g.jobs; j; j = j->next) {
    if (j->stopped > 0) {
      say_code("E_ROWS_STOPPED", j->table, static_cast<int>(j->stopped));
      g.lost_cut += j->stopped;
      j->stopped = 0;
    }
    const long left = static_cast<long>(j->q_count);
    j->q_count = 0;
    // Rows held for the clock's first value, with nothing else keeping
    // them, count as kept for an absent historian: they could not go.
    const int reason = j->down                     ? KEEP_AWAY
                       : j->stalled                ? KEEP_REFUSED
                       : j->keep == KEEP_NOT_TAKEN ? KEEP_NOT_TAKEN
                       : j->untimed                ? KEEP_AWAY
                                                   : -1;
    if (left > 0 && reason < 0) {
      say_code("E_ROWS_UNSENT", j->table, static_cast<int>(left));
      g.lost_stop += left;
    } else if (left > 0) {
      count_drops(j, left, reason);
    }
    log_dropped(j);
  }
  if (g.main) {
    disarm();
    while (g.main->first_elem) taglist_remove_elem(g.main, g.main->first_elem);
  }
  slot_free_all();
  if (g.ctx) dbs_destroy_context(g.ctx);
  g.ctx = nullptr;
  while (LogJob* j = g.jobs) {
    g.jobs = j->next;
    free(j->queue);
    free(j);
  }
  while (TriggerTimer* t = g.triggers) {
    g.triggers = t->next;
    taglist_destroy(t->list);
    free(t);
  }
  while (IntervalTimer* t = g.intervals) {
    g.intervals = t->next;
    taglist_destroy(t->list);
    free(t);
  }
  while (TriggerGroup* x = g.trigger_groups) {
    g.trigger_groups = x->next;
    free_names(x->names);
    free(x);
  }
  while (IntervalGroup* x = g.interval_groups) {
    g.interval_groups = x->next;
    free_names(x->names);
    free(x);
  }
  while (ExceptionGroup* x = g.exceptions) {
    g.exceptions = x->next;
    free_names(x->names);
    free(x);
  }
}

namespace {

// Global tag `number` of the logger's domain, which must be of type
// `want_type`: true when found so. A global table that cannot be read is no
// answer: the start ends naming the table and the system's reason, never as
// a tag missing from it.
bool lookup_global(uint32_t number, uint32_t* id, int want_type) {
  *id = kNoTag;
  if (global_tag_in_domain(id, 1, &number, g.app_dir, g.domain) < 0) {
    const int err = errno;
    char lower[sizeof g.domain];
    size_t n = 0;
    for (; g.domain[n] && n + 1 < sizeof lower; ++n)
      lower[n] = static_cast<char>(tolower(static_cast<unsigned char>(g.domain[n])));
    lower[n] = 0;
    char file[400];
    snprintf(file, sizeof file, "%s/%s/ct/global.ct", g.app_dir, lower);
    vs_fail_file("F_READ_GLOBAL", file, err);
  }
  if (vs_no_tag(*id)) return false;
  int16_t lt = -1, off = 0;
  uint32_t x = *id;
  return kx_get_tag_info(&x, 1, &lt, &off) == 0 && lt == want_type;
}

void select_or_die(CtFile* ct, uint32_t index, const char* file) {
  if (ct_select_table(ct, index) == CT_OK) return;
  MsgArg args[] = {msg_arg(static_cast<unsigned>(index)), msg_arg(file)};
  say("F_READ_CT", args, 2);
}

void bad_size(uint32_t index) {
  MsgArg args[] = {msg_arg(static_cast<unsigned>(index))};
  say("F_BAD_CT_SIZE", args, 1);
}

// The tag records of one job table.
void load_tags(CtFile* ct, uint32_t index, const char* file) {
  select_or_die(ct, index, file);
  uint8_t head[VS_JOB_SIZE];
  if (ct_read_table_header(ct, head) != CT_OK) return;
  VsJobRecord jr;
  vs_decode_job(&jr, head);
  if (!jr.database[0] || vs_no_tag(jr.send_mbx)) return;
  LogJob* job = find_job(jr.table);
  if (!job) return;
  const uint32_t n = ct->entry.record_count;
  uint32_t* seen = static_cast<uint32_t*>(calloc(n + 1, sizeof *seen));
  if (!seen) say("F_NO_MEMORY");
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t rec[VS_TAG_SIZE];
    if (ct_read_record(ct, rec, k) != CT_OK) {
      free(seen);
      select_or_die(ct, 0xFFFFFFFFu, file);
    }
    VsTagRecord r;
    vs_decode_tag(&r, rec);
    for (uint32_t i = 0; i < k; ++i)
      if (seen[i] == r.tag) {
        free(seen);
        say2("F_INV_TAG_CONFIG", r.name, jr.table);
      }
    seen[k] = r.tag;
    // A unit outside seconds..days has no period, and message or mailbox
    // tags have no number to log.
    int16_t lt = -1, off = 0;
    uint32_t id = r.tag;
    const bool typed = kx_get_tag_info(&id, 1, &lt, &off) == 0 && lt != KX_LT_MESSAGE && lt != KX_LT_MAILBOX;
    const bool any = !vs_no_tag(r.trigger) || r.count || r.exception;
    if (!typed || !any || (r.count && r.unit > 3)) {
      say2("E_BAD_CONFIG", r.name, jr.table);
      continue;
    }
    if (!vs_no_tag(r.trigger)) vs_add_trigger(&r, job);
    if (r.count) vs_add_interval(&r, job);
    if (r.exception) vs_add_exception(&r, job);
  }
  free(seen);
}

// A look at a file: its time of last change, 0 when there is no such file
// (or folder on its way), -1 when the look failed (errno): no answer,
// never taken for a file that is not there.
time_t mtime_of(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mtime > 0 ? st.st_mtime : 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

}  // namespace

// ---- dynamic configuration ------------------------------------------------------
//
// Log statements through the command tag, and valscribe.dyn: the current
// assignment of every group written as LOG statements, read back at a load.

namespace {

constexpr int kDynSlot = 1;  // text slot of a statement read from the file
constexpr size_t kDynLine = 255;

// Tag name resolution, opened for one command or one file read.
struct Resolver {
  bool open = false;
  CtFile objects{};
  kusr* domains = nullptr;
  int ndomains = 0;
};
Resolver g_res;

void resolver_close() {
  if (g_res.open) ct_close(&g_res.objects);
  free(g_res.domains);
  g_res = Resolver{};
}

void fixed_text(char* out, size_t size, const char* field, size_t n) {
  size_t k = 0;
  while (k < n && k + 1 < size && field[k] && field[k] != ' ') ++k;
  memcpy(out, field, k);
  out[k] = 0;
}

// The object's domain is empty, the running domain, or below it.
bool domain_below(const char* object_domain) {
  char d[17];
  fixed_text(d, sizeof d, object_domain, 16);
  for (int hop = 0; hop <= g_res.ndomains; ++hop) {
    if (!d[0] || strcasecmp(d, g.domain) == 0) return hop == 0 || d[0];
    int k = 0;
    while (k < g_res.ndomains) {
      char name[17];
      fixed_text(name, sizeof name, g_res.domains[k].name, 16);
      if (strcasecmp(name, d) == 0) break;
      ++k;
    }
    if (k == g_res.ndomains) return false;
    fixed_text(d, sizeof d, g_res.domains[k].parent, 16);
    if (!d[0]) return false;
  }
  return false;
}

void reason(char* out, size_t size, const char* key, const char* a = nullptr, const char* b = nullptr) {
  MsgArg args[] = {msg_arg(a ? a : ""), msg_arg(b ? b : "")};
  msg_fill(out, size, msg_get(key), args, b ? 2 : a ? 1 : 0);
}

}  // namespace

// The tag id of a name through the object table; -1 with the reason text.
int vs_resolve_tag(const char* name, uint32_t* id, char* why, size_t size) {
  *id = kNoTag;
  if (!g_res.open) {
    if (object_open(&g_res.objects, g.app_dir) != CT_OK) {
      g.look_failed = true;
      reason(why, size, "E_NO_OBJ_CT");
      return -1;
    }
    g_res.open = true;
    char err[256];
    g_res.ndomains = rtm_read_domain_ct(g.app_dir, &g_res.domains, err, sizeof err);
    if (g_res.ndomains < 0) g_res.ndomains = 0;
  }
  TagRef r;
  tagref_init(&r);
  if (tagref_parse(&r, name) < 0) {
    reason(why, size, "E_INV_TAG_SYNTAX", name);
    return -1;
  }
  ObjectRecord o{};
  const int found = tagref_find_object(&r, &g_res.objects, &o);
  // A table that cannot be read is no answer: never "no tag".
  if (found == TAGREF_EREAD) {
    g.look_failed = true;
    reason(why, size, "E_NO_OBJ_CT");
    return -1;
  }
  if (found != TAGREF_OK) {
    reason(why, size, "E_NOT_FIND_TAG", name);
    return -1;
  }
  if (!domain_below(o.domain)) {
    reason(why, size, "E_TAG_INV_DOMAIN", name, g.domain);
    return -1;
  }
  const int resolved = tagref_resolve(&r, &g_res.objects, id);
  if (resolved != TAGREF_OK) {
    *id = kNoTag;
    if (resolved == TAGREF_EREAD) g.look_failed = true;
    reason(why, size, resolved == TAGREF_EREAD ? "E_NO_OBJ_CT" : "E_INV_DIM_SPEC", name);
    return -1;
  }
  return 0;
}

namespace {

int16_t logical_type(uint32_t id) {
  int16_t lt = -1, off = 0;
  return kx_get_tag_info(&id, 1, &lt, &off) == 0 ? lt : -1;
}

// Resolves a name and checks its type: a logged tag is digital, analog,
// floating point or long analog; a trigger digital, analog or long analog.
bool resolve_typed(const char* name, uint32_t* id, bool trigger) {
  char why[256];
  if (vs_resolve_tag(name, id, why, sizeof why) != 0) {
    say2("E_INVTAG", name, why);
    return false;
  }
  const int16_t lt = logical_type(*id);
  const bool ok = lt == KX_LT_DIGITAL || lt == KX_LT_ANALOG || lt == KX_LT_LONG || (!trigger && lt == KX_LT_FLOAT);
  if (ok) return true;
  const bool other = lt == KX_LT_MESSAGE || lt == KX_LT_MAILBOX || lt == KX_LT_FLOAT;
  say2("E_INVTAG", name, other ? "Invalid tag type" : "Tag does not exist");
  return false;
}

}  // namespace

bool vs_apply_log(const VsStatement* st) {
  LogJob* job = st->table[0] ? find_job(st->table) : g.jobs;
  if (!job) {
    say1("E_INVTABLE", st->table);
    return false;
  }
  uint32_t trigger = kNoTag;
  if (st->mode == VS_MODE_ON && !resolve_typed(st->trigger, &trigger, true)) return false;
  uint32_t* ids = static_cast<uint32_t*>(calloc(static_cast<size_t>(st->ntags), sizeof *ids));
  if (!ids) say("F_NO_MEMORY");
  for (int i = 0; i < st->ntags; ++i)
    if (!resolve_typed(st->tags[i], &ids[i], false)) {
      free(ids);
      return false;
    }
  for (int i = 0; i < st->ntags; ++i) {
    VsTagRecord r{};
    r.tag = ids[i];
    r.trigger = kNoTag;
    str_copy_cut(r.name, sizeof r.name, st->tags[i]);
    if (st->mode <= 3) {
      r.count = st->count;
      r.unit = static_cast<uint16_t>(st->mode);
      vs_add_interval(&r, job);
    } else if (st->mode == VS_MODE_ON) {
      r.trigger = trigger;
      str_copy_cut(r.trigger_name, sizeof r.trigger_name, st->trigger);
      vs_add_trigger(&r, job);
    } else {
      r.exception = 1;
      vs_add_exception(&r, job);
    }
  }
  free(ids);
  return true;
}

namespace {

// Takes a tag's name node out of a group's names and its log element out
// of the list; true when the group held the tag.
bool take_out(TagNameNode** names, uint32_t id, TagList* list) {
  TagNameNode** at = names;
  while (*at && (*at)->tag != id) at = &(*at)->next;
  if (!*at) return false;
  TagNameNode* n = *at;
  for (TagListElem* e = list->first_elem; e; e = e->next)
    if (e->argc >= 1 && e->argv[0] == reinterpret_cast<uintptr_t>(n)) {
      taglist_remove_elem(list, e);
      break;
    }
  *at = n->next;
  free(n);
  return true;
}

bool table_matches(const char* group_table, const char* table) {
  if (strcmp(table, "*") == 0) return true;
  const char* t = table[0] ? table : (g.jobs ? g.jobs->table : "");
  return strcmp(group_table, t) == 0;
}

void drop_interval_timer(IntervalTimer* t) {
  for (IntervalTimer** at = &g.intervals; *at; at = &(*at)->next)
    if (*at == t) {
      *at = t->next;
      break;
    }
  taglist_destroy(t->list);
  free(t);
}

void drop_trigger_timer(TriggerTimer* t) {
  for (TriggerTimer** at = &g.triggers; *at; at = &(*at)->next)
    if (*at == t) {
      *at = t->next;
      break;
    }
  uint32_t id = t->trigger;
  taglist_remove(g.main, &id, trigger_cb, 0);
  taglist_destroy(t->list);
  free(t);
}

bool remove_tag(const VsStatement* st, uint32_t id) {
  const int m = st->mode;
  bool found = false;
  if (m <= 3 || m == VS_MODE_INTERVAL || m == VS_MODE_ALL) {
    for (IntervalGroup** at = &g.interval_groups; *at;) {
      IntervalGroup* grp = *at;
      const bool fits = m > 3 || (grp->count == st->count && grp->unit == m);
      if (fits && table_matches(grp->table, st->table) && take_out(&grp->names, id, grp->timer->list)) {
        found = true;
        if (!grp->names) {
          *at = grp->next;
          IntervalTimer* t = grp->timer;
          free(grp);
          if (t->list->count == 0) drop_interval_timer(t);
          continue;
        }
      }
      at = &grp->next;
    }
  }
  if (m == VS_MODE_EXCEPTION || m == VS_MODE_ALL) {
    for (ExceptionGroup** at = &g.exceptions; *at;) {
      ExceptionGroup* grp = *at;
      if (table_matches(grp->table, st->table) && take_out(&grp->names, id, g.main)) {
        found = true;
        if (!grp->names) {
          *at = grp->next;
          free(grp);
          continue;
        }
      }
      at = &grp->next;
    }
  }
  if (m == VS_MODE_TRIGGER || m == VS_MODE_ALL) {
    for (TriggerGroup** at = &g.trigger_groups; *at;) {
      TriggerGroup* grp = *at;
      TriggerTimer* t = g.triggers;
      while (t && t->trigger != grp->trigger) t = t->next;
      if (t && table_matches(grp->table, st->table) && take_out(&grp->names, id, t->list)) {
        found = true;
        if (!grp->names) {
          *at = grp->next;
          free(grp);
          if (t->list->count == 0) drop_trigger_timer(t);
          continue;
        }
      }
      at = &grp->next;
    }
  }
  return found;
}

}  // namespace

bool vs_apply_remove(const VsStatement* st) {
  bool ok = true;
  for (int i = 0; i < st->ntags; ++i) {
    uint32_t id = kNoTag;
    char why[256];
    if (vs_resolve_tag(st->tags[i], &id, why, sizeof why) != 0) {
      say2("E_INVTAG", st->tags[i], why);
      ok = false;
      continue;
    }
    const int16_t lt = logical_type(id);
    if (lt == KX_LT_MESSAGE || lt == KX_LT_MAILBOX) {
      say2("E_INVTAG", st->tags[i], "Invalid tag type");
      ok = false;
      continue;
    }
    if (!remove_tag(st, id)) {
      say1("S_TAG_NOT_FOUND", st->tags[i]);
      ok = false;
    }
  }
  return ok;
}

namespace {

// Parses and applies one statement; E_INVSYNTAX for a text that is neither.
bool run_statement(const char* text) {
  VsStatement st;
  if (vs_parse_statement(text, &st) != 0) {
    say1("E_INVSYNTAX", text);
    vs_free_statement(&st);
    return false;
  }
  const bool ok = st.kind == VS_STMT_LOG ? vs_apply_log(&st) : vs_apply_remove(&st);
  vs_free_statement(&st);
  return ok;
}

// The dynamic configuration file: the file-name tag's text below the
// application directory, else log/valscribe.dyn there. A name that leaves
// the application directory (absolute, a drive letter, a ".." part) is
// refused: false, with the name in `shown`.
bool dyn_path(char* out, size_t size, char* shown, size_t shown_size) {
  char rel[257] = "log/valscribe.dyn";
  if (!vs_no_tag(g.file_tag) && logical_type(g.file_tag) == KX_LT_MESSAGE) {
    char text[257] = {0};
    kx_msgdesc d{text, 256, 0};
    uint32_t id = g.file_tag;
    if (kx_read_no_clear(g.tid, &id, 1, &d) == 0 && d.len > 0) {
      text[d.len < 256 ? d.len : 256] = 0;
      str_copy_cut(rel, sizeof rel, text);
    }
  }
  str_copy_cut(shown, shown_size, rel);
  if (rel[0] == '/' || rel[0] == '\\' || (isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':')) return false;
  for (const char* p = rel; *p;) {
    const char* end = p + strcspn(p, "/\\");
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = *end ? end + 1 : end;
  }
  return snprintf(out, size, "%s/%s", g.app_dir, rel) < static_cast<int>(size);
}

}  // namespace

namespace {

// The saved statements as read whole before a load (a reload reads them
// before it lets go of the statements it runs on): null when none were.
char* g_dyn_text = nullptr;
size_t g_dyn_len = 0;

// Reads the whole of valscribe.dyn into g_dyn_text: true, or false with
// errno when the file cannot be opened or a read of it fails. Nothing of a
// file read in part is used: its statements are all run, or none.
bool vs_take_dyn(const char* path) {
  free(g_dyn_text);
  g_dyn_text = nullptr;
  g_dyn_len = 0;
  FILE* f = fopen(path, "re");
  if (!f) return false;
  const ReadRc rc = rd_all(f, &g_dyn_text, &g_dyn_len);
  const int err = errno;
  fclose(f);
  errno = err;
  return rc != RD_ERROR;
}

}  // namespace

// Runs the statements of valscribe.dyn during a load, from the text read
// whole (read now when no reload read it first): 0, or -1 when a statement
// failed (after the whole file). A file that cannot be read ends the start
// by name; a reload reads it before it lets go of anything.
int vs_read_dyn() {
  char path[600], shown[257];
  const bool safe = dyn_path(path, sizeof path, shown, sizeof shown);
  say1("S_LOADING_DYN_FILE", shown);
  if (!g_dyn_text && (!safe || !vs_take_dyn(path))) vs_fail_file("E_ERRREADFILE", shown, safe ? errno : EINVAL);
  int result = 0;
  bool too_long = false;
  g.look_failed = false;
  slot_reset(kDynSlot, 1024);
  char line[kDynLine + 2];
  for (const char *at = g_dyn_text, *stop = g_dyn_text + g_dyn_len; at < stop;) {
    // One line as the file holds it (a NUL byte ends its text); one longer
    // than a line may be fails its statement.
    const char* end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(stop - at)));
    const size_t n = static_cast<size_t>((end ? end : stop) - at);
    const size_t kept = n < kDynLine ? n : kDynLine;
    memcpy(line, at, kept);
    line[kept] = 0;
    if (end && kept == n) strcat(line, "\n");  // as the line ends in the file
    if (n > kDynLine) too_long = true;
    at = end ? end + 1 : stop;
    bool continued = false;
    const bool blank = !vs_dyn_line(line, &continued);
    if (!blank) slot_append_text(kDynSlot, line);
    if (continued || (blank && !too_long)) continue;
    const char* text = slot_text(kDynSlot);
    if (too_long) {
      say1("E_INVSYNTAX", text ? text : "");
      result = -1;
    } else if (text && *text && !run_statement(text)) {
      result = -1;
    }
    too_long = false;
    slot_reset(kDynSlot, 1024);
  }
  const char* rest = slot_text(kDynSlot);
  if (rest && *rest && !run_statement(rest)) result = -1;
  slot_reset(kDynSlot, 1024);
  free(g_dyn_text);
  g_dyn_text = nullptr;
  resolver_close();
  // A statement that could not be looked up is no statement the file lacks:
  // the statements in force are then fewer than the file's, and no save
  // writes over the file.
  g.dyn_partial = g.look_failed;
  return result;
}

namespace {

struct DynWriter {
  FILE* f;
  size_t line;  // characters on the current line
  bool ok;
};

// A piece of a statement; the line is broken before it with " \" when the
// line would reach 80 characters.
void piece(DynWriter* w, const char* text) {
  const size_t n = strlen(text);
  if (w->line > 0 && w->line + n + 2 >= 80) {
    if (fputs(" \\\n", w->f) < 0) w->ok = false;
    w->line = 0;
  }
  if (fputs(text, w->f) < 0) w->ok = false;
  w->line += n;
}

void write_group(DynWriter* w, const TagNameNode* names, const char* clause, const char* table) {
  piece(w, "LOG (");
  for (const TagNameNode* n = names; n; n = n->next) {
    char text[64];
    snprintf(text, sizeof text, "%s%s", n->name, n->next ? "," : ") ");
    piece(w, text);
  }
  if (clause[0]) piece(w, clause);
  char to[48];
  snprintf(to, sizeof to, "TO %s", table);
  piece(w, to);
  if (fputs("\n", w->f) < 0) w->ok = false;
  w->line = 0;
}

}  // namespace

namespace {

// Syncs a folder, so that the names made in it last. A file system that
// cannot sync folders (EINVAL) has nothing to sync. 0, or -1 (errno).
int sync_folder(const char* dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd) != 0 && errno != EINVAL ? -1 : 0;
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// A temporary file that a save killed midway left beside valscribe.dyn.
bool dyn_leftover(const char* name, void* arg) { return strcmp(name, static_cast<const char*>(arg)) == 0; }

}  // namespace

// Writes every group as a LOG statement into a new file beside
// valscribe.dyn, syncs it, renames it over the old one and syncs the
// folder (and, when the save made the folder, the folder that holds it):
// true only once all of that has lasted. A failure leaves the old file as
// it was and is said with the file's name and the cause.
bool vs_write_dyn() {
  char path[600], shown[257];
  if (!dyn_path(path, sizeof path, shown, sizeof shown)) {
    say1("E_ERRGENFILE", shown);
    return false;
  }
  // Never over a file whose statements were not all loaded: it holds more
  // than the logger runs on. A reload that reads it whole ends that.
  if (g.dyn_partial) {
    char what[400];
    snprintf(what, sizeof what, "%s: not every statement of it could be looked up; it stays as it is", shown);
    say1("E_ERRGENFILE", what);
    return false;
  }
  char* slash = strrchr(path, '/');
  *slash = 0;
  // The folder, made by the first save: the name lasts once the folder
  // that holds it is synced.
  if (mkdir(path, 0755) == 0) {
    char* up = strrchr(path, '/');
    *up = 0;
    const int rc = sync_folder(path);
    *up = '/';
    if (rc != 0) {
      const int err = errno;
      *slash = '/';
      say_file("E_ERRGENFILE", shown, err);
      return false;
    }
  } else if (errno != EEXIST) {
    const int err = errno;
    *slash = '/';
    say_file("E_ERRGENFILE", shown, err);
    return false;
  }
  afile_sweep(path, dyn_leftover, slash + 1);
  *slash = '/';
  AtomicFile af;
  if (afile_begin(&af, path, AFILE_MODE_TARGET) != AFILE_OK) {
    say_file("E_ERRGENFILE", shown, errno);
    return false;
  }
  DynWriter w{afile_stream(&af), 0, true};
  if (!w.f) {
    const int err = errno ? errno : ENOMEM;
    afile_abort(&af);
    say_file("E_ERRGENFILE", shown, err);
    return false;
  }
  static const char* const kUnitWords[4] = {"SECONDS", "MINUTES", "HOURS", "DAYS"};
  for (const IntervalGroup* x = g.interval_groups; x; x = x->next) {
    char clause[64];
    snprintf(clause, sizeof clause, "EVERY %u %s ", static_cast<unsigned>(x->count), kUnitWords[x->unit & 3]);
    write_group(&w, x->names, clause, x->table);
  }
  for (const TriggerGroup* x = g.trigger_groups; x; x = x->next) {
    char clause[64];
    snprintf(clause, sizeof clause, "ON %s ", x->trigger_name);
    write_group(&w, x->names, clause, x->table);
  }
  for (const ExceptionGroup* x = g.exceptions; x; x = x->next) write_group(&w, x->names, "", x->table);
  if (!w.ok) {
    const int err = errno ? errno : EIO;
    afile_abort(&af);
    say_file("E_ERRGENFILE", shown, err);
    return false;
  }
  if (afile_commit(&af, 0) != AFILE_OK) {
    say_file("E_ERRGENFILE", shown, errno);
    return false;
  }
  // The file holds the statements in force now.
  g.dyn_partial = false;
  return true;
}

namespace {

// The text of a message tag's value, NUL-terminated.
void message_text(const TagValueDesc* value, char* out, size_t size) {
  size_t n = value->msg.len;
  if (n >= size) n = size - 1;
  if (value->msg.text) memcpy(out, value->msg.text, n);
  out[n] = 0;
}

}  // namespace

namespace {

void run_command(const char* text);

}  // namespace

// A statement that comes during a send step waits for its end (its rows
// are then stored before its success is told, as any other's).
int vs_command_callback(TagNode*, const TagValueDesc* value, int, const uintptr_t*) {
  if (g.busy) return 0;
  if (!g.sending) {
    char text[kMainCapacity + 1];
    message_text(value, text, sizeof text);
    run_command(text);
    return 0;
  }
  Vs::Statement* st = static_cast<Vs::Statement*>(calloc(1, sizeof *st));
  if (!st) say("F_NO_MEMORY");
  message_text(value, st->text, sizeof st->text);
  *g.statements_end = st;
  g.statements_end = &st->next;
  return 0;
}

namespace {

// The statements that came during the last send step, in order.
void run_waiting_statements() {
  while (Vs::Statement* st = g.statements) {
    g.statements = st->next;
    if (!g.statements) g.statements_end = &g.statements;
    run_command(st->text);
    free(st);
  }
}

void run_command(const char* text) {
  // The statement may add tags to the main list or take some out: the wait
  // bits of the historian waits go first, and are set anew, on the list as
  // it then is, at the next wait that blocks.
  disarm();
  say("S_PROCESSING");
  const bool ok = run_statement(text);
  resolver_close();
  if (!ok) return;
  // A tag added with initial logging is stored before the success is told.
  send_all();
  say("S_SUCCESS");
  if (g.save_each) vs_write_dyn();
}

}  // namespace

int vs_save_callback(TagNode*, const TagValueDesc*, int, const uintptr_t*) {
  if (g.busy) return 0;
  // Inside a historian wait of the send step: written when the step is over.
  if (g.sending) {
    g.save_pending = true;
    return 0;
  }
  say("S_PROCESSING");
  if (vs_write_dyn()) say("S_SUCCESS");
  return 0;
}

namespace {

void reload();

}  // namespace

int vs_reload_callback(TagNode*, const TagValueDesc*, int, const uintptr_t*) {
  if (g.busy) return 0;
  // Inside a historian wait of the send step the jobs are in use: the
  // reload runs when the step is over.
  if (g.sending) {
    g.reload_pending = true;
    return 0;
  }
  reload();
  return 0;
}

namespace {

void reload() {
  say("S_PROCESSING");
  // The file is read whole before the statements in force are let go of:
  // one that cannot be read leaves them as they are.
  char path[600], shown[257];
  if (!dyn_path(path, sizeof path, shown, sizeof shown)) {
    say1("E_ERRREADFILE", shown);
    return;
  }
  if (!vs_take_dyn(path)) {
    say_file("E_ERRREADFILE", shown, errno);
    return;
  }
  vs_free_config();
  const int loaded = vs_load_config();
  send_all();
  if (loaded != 0)
    say("E_DURINGRELOAD");
  else
    say("S_SUCCESS");
}

// The work that a send step's historian waits left for the main loop: the
// task log copies made under the database lock, then a reload, the log
// statements and a save of the dynamic configuration that came meanwhile,
// in that order.
void after_step() {
  vs_flush_log_lines();
  if (g.reload_pending) {
    g.reload_pending = false;
    reload();
  }
  run_waiting_statements();
  if (g.save_pending) {
    g.save_pending = false;
    vs_save_callback(nullptr, nullptr, 0, nullptr);
  }
}

}  // namespace

namespace {

// The historian client's first open in a process pauses (a second and a
// half) before it asks its historian anything, and no tag is read in that
// pause. A logger with initial logging stores its tags' values at its start
// and sends them at once: it takes the pause here, in the first load,
// before any logged tag is read, so that from its first value on it reads
// its tags through every wait of its start (the first block's open then
// waits only for the historian, reading the tags meanwhile). The open made
// here asks the historian nothing: with the client's stop flag set for it,
// it ends once the pause is over and the replies an earlier run left in the
// reply mailbox are let go of. Without initial logging nothing is stored at
// the start, and the pause is not taken there, where it would hold every
// start (the first change's open takes it).
void take_client_pause() {
  static bool taken = false;
  if (taken || !g.jobs || !g.initial) return;
  taken = true;
  const int stop_seen = hs_term_seen();
  hs_set_term_seen(1);
  HsConnection* c = hs_open(static_cast<uint16_t>(g.tid), g.hist_reply, g.jobs->send_mbx, g.jobs->database, "WRITER");
  hs_set_term_seen(stop_seen);
  if (c) hs_drop(c);
}

}  // namespace

// Before the fatal text of a missing global tag: the same in words, with
// the domain, the number and how to mend it.
void say_missing_global(int number, const char* what, const char* kind) {
  const char* domain = getenv("KXDOMAIN");
  fprintf(stderr,
          "valscribe: global tag %d of domain %s (%s) is missing or not a %s tag: add a row to GLOBAL "
          "naming a %s tag of the domain, then run tabmill\n",
          number, domain && *domain ? domain : "?", what, kind, kind);
}

int vs_load_config() {
  g.busy = true;
  g.result_on = false;
  say1("S_LOADING", "ct/valscribe.ct");
  // The domain first: its global table is read next.
  if (rtm_getenv("KXDOMAIN", g.domain, sizeof g.domain) != 0 || !g.domain[0]) say1("F_NO_DOMAIN_NAME", g.app_dir);
  if (strcasecmp(g.domain, "SHARED") == 0) say1("F_INV_DOMAIN", g.domain);
  if (!lookup_global(68, &g.hist_reply, KX_LT_MAILBOX)) {
    say_missing_global(68, "the logger's reply mailbox", "MAILBOX");
    say1("F_BAD_GBLTAG", "VALSCRIBEHISTMBX");
  }
  char rel[64];
  char lower[17];
  size_t n = 0;
  for (; g.domain[n] && n < 16; ++n) lower[n] = static_cast<char>(tolower(static_cast<unsigned char>(g.domain[n])));
  lower[n] = 0;
  snprintf(rel, sizeof rel, "%s/%s", lower, "ct/valscribe.ct");
  char file[320];
  snprintf(file, sizeof file, "%s/%s", g.app_dir, rel);
  CtFile ct{};
  if (ct_open(&ct, g.app_dir, rel) != CT_OK) say1("F_OPEN_CT", file);
  if (ct.table_count == 0) {
    ct_close(&ct);
    say1("F_NO_CTS", file);
  }
  if (!lookup_global(24, &g.sectime, KX_LT_LONG)) {
    say_missing_global(24, "the clock, seconds since 1980-01-01", "LONGANA");
    say1("F_BAD_GBLTAG", "SECTIME");
  }
  uint32_t sec = g.sectime;
  taglist_add_ex(g.main, &sec, clock_cb, 0, nullptr, 4, nullptr);
  g.ctx = dbs_create_context();
  if (!g.ctx) say("F_NO_MEMORY");
  int result = 0;
  LogJob** tail = &g.jobs;
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    select_or_die(&ct, i, file);
    if (ct.entry.type != VS_CT_JOB) continue;
    if (ct.entry.header_size != VS_JOB_SIZE || ct.entry.record_size != VS_TAG_SIZE) bad_size(i);
    uint8_t head[VS_JOB_SIZE];
    if (ct_read_table_header(&ct, head) != CT_OK) select_or_die(&ct, 0xFFFFFFFFu, file);
    VsJobRecord jr;
    vs_decode_job(&jr, head);
    if (find_job(jr.table)) {
      ct_close(&ct);
      say1("F_INV_TBL_CONFIG", jr.table);
    }
    if (!jr.database[0]) {
      say1("E_NO_DBNAME", jr.table);
      result = -1;
      continue;
    }
    if (vs_no_tag(jr.send_mbx)) {
      say1("E_NO_SNDMBX", jr.table);
      result = -1;
      continue;
    }
    DbSession* s = dbs_get_session(g.ctx, jr.database, &jr.send_mbx, &g.hist_reply, static_cast<int16_t>(g.tid));
    if (!s) {
      say_code("E_DB_ATTACH", jr.database, dbs_error_code());
      result = -1;
      continue;
    }
    LogJob* job = static_cast<LogJob*>(calloc(1, sizeof *job));
    if (!job) say("F_NO_MEMORY");
    job->hist_task = -1;
    job->send_mbx = jr.send_mbx;
    str_copy_cut(job->database, sizeof job->database, jr.database);
    str_copy_cut(job->schema, sizeof job->schema, jr.schema);
    str_copy_cut(job->table, sizeof job->table, jr.table);
    job->session = s;
    *tail = job;
    tail = &job->next;
  }
  if (!g.jobs) {
    ct_close(&ct);
    say1("F_NO_JOBS", file);
  }
  bool dyn_seen = false;
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    select_or_die(&ct, i, file);
    if (ct.entry.type == VS_CT_OPTION) {
      if (ct.entry.record_size != VS_OPTION_SIZE) bad_size(i);
      for (uint32_t k = 0; k < ct.entry.record_count; ++k) {
        uint8_t rec[VS_OPTION_SIZE];
        if (ct_read_record(&ct, rec, k) != CT_OK) select_or_die(&ct, 0xFFFFFFFFu, file);
        VsOptionRecord o;
        vs_decode_option(&o, rec);
        for (LogJob* j = g.jobs; j; j = j->next)
          if (strcasecmp(j->schema, o.schema) == 0) j->max_records = o.max_records;
      }
    } else if (ct.entry.type == VS_CT_DYN) {
      if (ct.entry.record_size != VS_DYN_SIZE) bad_size(i);
      if (dyn_seen) {
        say("E_MULT_DYNREC");
        continue;
      }
      dyn_seen = true;
      uint8_t rec[VS_DYN_SIZE];
      if (ct.entry.record_count && ct_read_record(&ct, rec, 0) == CT_OK) {
        VsDynRecord d;
        vs_decode_dyn(&d, rec);
        g.result_tag = d.result;
        g.file_tag = d.file_name;
        const struct {
          uint32_t id;
          TagListCallback cb;
        } dyn_tags[] = {{d.command, vs_command_callback}, {d.save, vs_save_callback}, {d.reload, vs_reload_callback}};
        for (const auto& t : dyn_tags) {
          uint32_t id = t.id;
          if (!vs_no_tag(id)) taglist_add_ex(g.main, &id, t.cb, 0, nullptr, 1, nullptr);
        }
      }
    }
  }
  // Tag records: from the table while no dynamic file newer than it exists.
  // Once a load has taken them from there, every later load reads the
  // dynamic configuration file.
  // A failed look at either file is no answer: the start ends, naming it,
  // rather than run on the table's statements as if no file were saved.
  char dyn[600], shown[257];
  const bool dyn_ok = dyn_path(dyn, sizeof dyn, shown, sizeof shown);
  bool from_file = g.tags_from_ct;
  time_t dyn_time = 0, ct_time = 0;
  if (!g.tags_from_ct && dyn_ok && (dyn_time = mtime_of(dyn)) < 0) {
    ct_close(&ct);
    vs_fail_file("E_ERRREADFILE", shown, errno);
  }
  if (!g.tags_from_ct && dyn_time > 0 && (ct_time = mtime_of(file)) < 0) {
    ct_close(&ct);
    vs_fail_file("F_OPEN_CT", file, errno);
  }
  if (!g.tags_from_ct && (dyn_time == 0 || dyn_time < ct_time)) {
    g.tags_from_ct = true;
    for (uint32_t i = 0; i < ct.table_count; ++i) {
      select_or_die(&ct, i, file);
      if (ct.entry.type == VS_CT_JOB) load_tags(&ct, i, file);
    }
  } else {
    from_file = true;
  }
  ct_close(&ct);
  if (from_file && vs_read_dyn() != 0) result = -1;
  take_client_pause();
  // The rows of the initial logging carry the clock as it is now: in a pass
  // of the main list the log elements run before the clock's callback.
  read_sectime();
  if (g.initial) {
    TagList* trig = taglist_new(TAGLIST_MSG_SIZE);
    if (trig) {
      for (TriggerTimer* t = g.triggers; t; t = t->next) {
        uint32_t id = t->trigger;
        taglist_add_ex(trig, &id, trigger_cb, 0, nullptr, 0, nullptr);
      }
      g.busy = false;
      taglist_poll_changes(trig, g.tid);
      g.busy = true;
      taglist_destroy(trig);
    }
    // Still busy: the pass logs the exception tags, while the command, save
    // and reload tags (and the triggers, fired just now) ignore it, so that
    // their values at the start are not taken as an operator's action.
    taglist_read_notify(g.main, g.tid);
  }
  read_sectime();
  for (IntervalTimer* t = g.intervals; t; t = t->next) vs_schedule_timer(t);
  g.busy = false;
  g.result_on = true;
  return result;
}

void vs_parse_options(int argc, char** argv, char* cmd_line) {
  VsSettings o;
  vs_read_options(&o, argc, argv, cmd_line);
  g.initial = o.initial;
  g.rows_per_block = o.rows;
  g.backlog = o.backlog;
  g.save_each = o.save_each;
  g.save_end = o.save_end;
  g.trace = o.trace;
  if (o.trace) dbs_set_trace_all(1);
  if (o.request_cycle) hs_set_request_cycle(o.request_cycle);
  if (o.timeout) hs_set_timeout(o.timeout);
  if (o.log || o.hist_trace) vs_log_switch(1);
  if (o.hist_trace) hs_set_trace(1);
}

namespace {

void free_waiting_statements() {
  while (Vs::Statement* st = g.statements) {
    g.statements = st->next;
    free(st);
  }
  g.statements_end = &g.statements;
}

// The last words of a logger that did not answer its domain's stop.
constexpr const char* kNoAnswerBrief = "it did not answer the stop";
constexpr const char* kNoAnswer =
    "it did not answer the stop (it did not run when its domain stopped): values changed while it did not run "
    "were never read, and no count holds them";

[[noreturn]] void finish(int code) {
  // Ended by a signal while the stop its termination flag asked went
  // unanswered: the logger did not run when its domain stopped (stopped by
  // SIGSTOP, or held), and the manager ended it by force. The values that
  // changed while it did not run were never read: no count holds them, and
  // its last words say so.
  const bool unanswered = g_term && g.registered && kx_test_term_flag(g.tid) == 1;
  vs_flush_log_lines();
  free_waiting_statements();
  if (g.main && g.save_end) vs_write_dyn();
  if (g.main) {
    // The last blocks wait for their replies (a stop asked meanwhile is
    // held as in a send step), unless a signal ended the task (the kernel
    // refuses its calls then) or a held stop was let through already.
    g.ending = true;
    if (!g_term && !g.stop_through) hold_stop();
    vs_free_config();
    taglist_destroy(g.main);
    g.main = nullptr;
  }
  const struct {
    long n;
    const char* key;
  } reasons[] = {{g.lost_stop, "W_STOPPED"},
                 {g.lost_cut, "W_CUT"},
                 {g.lost_away, "W_AWAY"},
                 {g.lost_unanswered, "W_UNANSWERED"},
                 {g.lost_refused, "W_REFUSED"},
                 {g.lost_untaken, "W_NOT_TAKEN"},
                 {g.lost_rejected, "W_REJECTED"}};
  long lost = 0;
  int kinds = 0;
  for (const auto& r : reasons) {
    lost += r.n;
    kinds += r.n > 0;
  }
  if (lost > 0) {
    // The values of the whole run not confirmed stored, once, with their
    // reasons (each with its count when there are several), as the message
    // tag's last text (which the run-time manager's output shows): seen
    // without a task log, whichever reports the message tag held before.
    char why[200] = "";
    for (const auto& r : reasons) {
      if (r.n <= 0) continue;
      const size_t used = strlen(why);
      if (kinds > 1)
        snprintf(why + used, sizeof why - used, "%s%ld %s", used ? ", " : "", r.n, msg_get(r.key));
      else
        snprintf(why + used, sizeof why - used, "%s%s", used ? ", " : "", msg_get(r.key));
    }
    MsgArg args[] = {msg_arg(lost), msg_arg(why)};
    char full[sizeof g.text];
    msg_fill(full, sizeof full, msg_get("S_SHUTDOWN_LOST"), args, 2);
    char brief[sizeof g.text] = "";
    if (kinds == 1) msg_fill(brief, sizeof brief, msg_get("S_SHUTDOWN_LOST_BRIEF"), args, 2);
    if (strlen(full) < kMsgTagChars) {
      say("S_SHUTDOWN_LOST", args, 2);
    } else {
      // Too long for the message tag: the count stays whole there; its one
      // reason in fewer words, or several reasons named as such. The task
      // log and the output have the whole text.
      vs_log_copy(full);
      if (kinds == 1 && strlen(brief) < kMsgTagChars) {
        str_copy_cut(g.text, sizeof g.text, brief);
      } else {
        MsgArg several[] = {msg_arg(lost), msg_arg(msg_get("W_SEVERAL"))};
        msg_fill(g.text, sizeof g.text, msg_get("S_SHUTDOWN_LOST"), several, 2);
      }
      vs_report(g.text, 0);
      vs_log_switch(0);
    }
    // On standard output too, which the run-time manager's output carries:
    // the message tag may be gone with the domain, or hold the manager's
    // own words on the task's end.
    printf("VALSCRIBE: %s\n", full);
  } else if (!unanswered) {
    say("S_SHUTDOWN");
  } else {
    char full[sizeof g.text];
    snprintf(full, sizeof full, "%s; %s", msg_get("S_SHUTDOWN"), kNoAnswer);
    vs_log_copy(full);
    snprintf(g.text, sizeof g.text, "%s; %s", msg_get("S_SHUTDOWN"), kNoAnswerBrief);
    vs_report(g.text, 0);
    vs_log_switch(0);
    printf("VALSCRIBE: %s\n", full);
  }
  if (unanswered && lost > 0) printf("VALSCRIBE: %s\n", kNoAnswer);
  // A process whose kernel calls a second signal interrupted releases its
  // resources by the trap exit instead.
  if (g_interrupted)
    kx_exit_trap();
  else if (g.registered)
    kx_proc_exit(g.tid);
  fflush(stdout);
  exit(code);
}

}  // namespace

void vs_fail_file(const char* key, const char* shown, int err) {
  char what[400];
  snprintf(what, sizeof what, "%s: %s", shown, strerror(err));
  MsgArg args[] = {msg_arg(what)};
  msg_fill(g.text, sizeof g.text, msg_get(key), args, 1);
  // On standard output too, which the run-time manager's output carries.
  printf("VALSCRIBE: %s\n", g.text);
  fflush(stdout);
  vs_fatal_report(g.text);
}

void vs_fatal_report(const char* text) {
  static bool ending = false;
  vs_log_copy(text);
  vs_report(text, 0);
  if (ending) exit(1);
  ending = true;
  usleep(1000 * 1000);
  if (g.main) {
    vs_free_config();
    taglist_destroy(g.main);
    g.main = nullptr;
  }
  if (g.registered) kx_proc_exit(g.tid);
  exit(1);
}

int main(int argc, char** argv) {
  const KxProg prog = {"valscribe", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  msg_init("valscribe");
  g.tid = kx_proc_init("VALSCRIBE", "Data Point Logger");
  if (g.tid < 0) say("F_INIT");
  g.registered = true;
  rtm_install_interrupt_handler(on_signal);
  struct sigaction alarm_action{};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  alarm_action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &alarm_action, nullptr);
  kx_get_stat_tag(g.tid, &g.stat_tag);
  kx_get_msg_tag(g.tid, &g.msg_tag);
  // The application directory as the environment names it (the kernel's
  // copy holds 64 bytes only).
  if (rtm_getenv("KXAPP", g.app_dir, sizeof g.app_dir) != 0) kx_get_app_dir(g.tid, g.app_dir);
  char cmd[129] = {0};
  kx_get_cmd_line(g.tid, cmd);
  vs_parse_options(argc, argv, cmd);
  say("S_STARTING");
  hs_set_error_callback(hist_error);
  hs_set_wait_hook(hist_wait);
  // Texts of up to 256 characters: log statements come through this list.
  g.main = taglist_new(kMainCapacity);
  if (!g.main) say("F_NO_MEMORY");
  taglist_set_deferred(g.main, 1);
  vs_load_config();
  // Without initial logging nothing is stored at the start, only from the
  // first change: the change bits this task's slot got before it looked (a
  // tag's default value, a write before the logger registered) are cleared
  // unread, where the initial pass reads them and logs their values.
  if (!g.initial) taglist_apply(g.main, g.tid, TAGLIST_CLEAR_CHANGED);
  send_all();
  say("S_RUNNING");
  // Each pass reads the changed tags (waiting for one only when no job has
  // a block to send), then sends what the jobs hold.
  for (bool more = true; !g_term && !kx_test_term_flag(g.tid);) {
    if (more) {
      taglist_poll_changes(g.main, g.tid);
    } else {
      disarm();
      taglist_wait_poll(g.main, g.tid);
    }
    after_step();
    more = vs_send_step();
  }
  finish(0);
}
