// Historian client transport: process-wide state, sending, waiting with
// time-outs, dispatching replies to their slots, notifications, error texts
// and the handle set (see hslib.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/msg/msg.h"
#include "common/msg/timetext.h"
#include "kernel/kx.h"
#include "logger/histcli/hsint.h"
#include "logger/tasklog/tasklog.h"
#include "platform/os/kxos.h"
#include "runtime/rtmtables.h"

const HsCallback HS_REPORT = reinterpret_cast<HsCallback>(uintptr_t{1});

namespace hsi {

State g;

namespace {

const char* const kFunctionNames[23] = {
    "FNC_HS_UNKN", "FNC_HS_OPEN", "FNC_HS_CLOS", "FNC_HS_COMM", "FNC_HS_ROLL", "FNC_HS_DESC",
    "FNC_HS_DSQL", "FNC_HS_UNIQ", "FNC_HS_IMMD", "FNC_HS_CLST", "FNC_HS_PREP", "FNC_HS_EXEC",
    "FNC_HS_FTCH", "FNC_HS_NXID", "FNC_HS_RDID", "FNC_HS_SUID", "FNC_HS_SHUT", "FNC_HS_ESMP",
    "FNC_HS_FSMP", "FNC_HS_MAXR", "FNC_HS_SCHM", "FNC_HS_OPER", "FNC_HS_FLTR"};

const char* const kResultNames[29] = {
    "HS_SUCCN",    "HS_SUCCY",     "HS_REGST",     "HSMAXOPENS",   "HSMEMORY",    "HSCONNECT",
    "HSPREPARE",   "HSSTMTID",     "HSENDOFFETCH", "HSNOMATCH",    "HSTIMEDOUT",  "HSINVOPEN",
    "HSINVSTMT",   "",             "HSDISABLED",   "",             "HSNOTSUPPORTED", "HSDBERROR",
    "HSUNKNOWN",   "HSDUPLICATE",  "HSTBLEXISTS",  "HSFLDEXISTS",  "HSNOTABLE",   "HSNOFIELD",
    "HSNDXEXISTS", "HSSCHNOMATCH", "HSINVTOUTMBX", "HSUNSUPPTYPE", "HSDBLINKFAIL"};

constexpr uint32_t kNoTag = 0xFFFFFFFFu;
constexpr size_t kReplyMax = 64u << 20;  // largest reply put together from parts

uint16_t ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void trace(const char* event, uint32_t id) {
  if (!g.trace) return;
  char clock[TIME_TEXT_SIZE];
  time_text(clock);
  FILE* out = tasklog_stream() ? tasklog_stream() : stdout;
  fprintf(out, "%s %s message id (%d,%d)\n", clock, event, static_cast<int>(id >> 16), static_cast<int>(id & 0xFFFF));
  if (++g.trace_lines % 11 == 0) fflush(out);
}

HsConnection* find_session(int16_t session) {
  for (HsConnection* c = g.conns; c; c = c->next)
    if (c->session == session) return c;
  return nullptr;
}

// A notification: statement reference, handle, rows. Dropped unless the
// reference names a statement of an open connection with that handle.
void take_notification(const uint8_t* body, size_t len) {
  if (len < 10) return;
  const uint32_t ref = ld32(body);
  const uint32_t handle = ld32(body + 4);
  const int16_t rows = static_cast<int16_t>(ld16(body + 8));
  HsStatement* s = find_statement(ref);
  if (!s || s->handle != handle || rows < 0) return;
  HsNotification* n = static_cast<HsNotification*>(calloc(1, sizeof(HsNotification)));
  if (!n) return;
  n->length = len - 10;
  n->rows = rows;
  n->bytes = static_cast<uint8_t*>(malloc(n->length ? n->length : 1));
  if (!n->bytes) {
    free(n);
    return;
  }
  memcpy(n->bytes, body + 10, n->length);
  HsNotification** tail = &s->notes;
  while (*tail) tail = &(*tail)->next;
  *tail = n;
  s->pending = static_cast<int16_t>(s->pending + rows);
  if (g.notify) g.notify(s, s->pending);
}

// The historian of an opened connection has died: its task slot is no
// longer active, or the process in it is gone (a zombie counts as gone).
// The slot is the one the historian answered from; a historian started
// again in that slot makes it live again.
bool historian_dead(const HsConnection* c) {
  if (c->handle == 0) return false;
  State::Watch* w = nullptr;
  for (State::Watch& x : g.watches)
    if (x.tid == c->hist_tid) w = &x;
  if (!w) {
    watch_historian(c->hist_tid);
    w = &g.watches.back();
  }
  if (w->fd < 0) return !hs_task_alive(c->hist_tid);  // no pidfd: the slower look
  pollfd p{w->fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return false;
  // The watched process has ended. A historian started again in the slot,
  // under another pid or its old one, is watched afresh: a dead process's
  // pidfd is never kept for the slot's new process.
  const int tid = c->hist_tid;
  watch_historian(tid);
  for (State::Watch& x : g.watches)
    if (x.tid == tid) w = &x;
  if (w->fd < 0) return !hs_task_alive(tid);
  p = pollfd{w->fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Whether the request `id` that this connection sent still lies in the
// historian's mailbox, untaken.
bool request_queued(const HsConnection* c, uint32_t id) {
  kx_mbxdesc d[64];
  for (uint32_t start = 0;; start += 64) {
    uint32_t copied = 0;
    if (kx_query_mbx(c->tid, c->hist_mbx, d, start, 64, &copied) != 0 || copied == 0) return false;
    for (uint32_t i = 0; i < copied; ++i)
      if (ld32(d[i].hdr + 8) == id && ld16(d[i].hdr + 12) == c->tid) return true;
    if (copied < 64) return false;
  }
}

// Whether a message lies in this connection's reply mailbox. A historian
// writes its last reply before it ends, so a wait that finds it dead looks
// here after that finding: a reply already queued is still read.
bool reply_queued(const HsConnection* c) {
  uint32_t n = 0;
  return kx_count_mbx(c->tid, c->reply_mbx, &n) == 0 && n > 0;
}

// A wait that found the historian dead: the result is "connection lost"
// (-1), and whether the request was never taken is kept for the caller.
int historian_gone(const HsConnection* c, uint32_t id) {
  g.historian_died = true;
  g.request_untaken = request_queued(c, id);
  trace(g.request_untaken ? "Historian gone, request untaken" : "Historian gone", id);
  g.result = -1;
  return -1;
}

// The waiting step: until a message is queued in the mailbox, the tick tag
// has changed `limit` times, the historian of an opened connection is found
// dead (looked at before the wait and at each tick), or the kernel wait
// fails. 0 or -1.
int change_wait(int tid, const uint32_t* ids, int count, uint32_t* index, void* value) {
  return g.wait_hook ? g.wait_hook(tid, ids, count, index, value) : kx_change_wait(tid, ids, count, index, value);
}

int wait_message(HsConnection* c, uint32_t awaited) {
  if (historian_dead(c)) return reply_queued(c) ? 0 : historian_gone(c, awaited);
  if (g.timeout == 0) {
    uint32_t index = 0;
    uint8_t value[64];
    return change_wait(c->tid, &c->reply_mbx, 1, &index, value) == 0 ? 0 : -1;
  }
  if (!g.tick_looked) {
    g.tick_looked = true;
    char app[129], domain[17];
    if (kx_getvar("KXAPP", app, sizeof app) && kx_getvar("KXDOMAIN", domain, sizeof domain)) {
      const uint32_t number = 10;
      uint32_t id = kNoTag;
      if (global_tag_in_domain_chain(&id, 1, &number, app, domain) == 1) g.tick = id;
    }
  }
  const int limit = g.opening ? g.open_timeout : g.timeout;
  uint32_t list[2] = {c->reply_mbx, g.tick};
  const int n = g.tick == kNoTag ? 1 : 2;
  for (int ticks = 0;;) {
    if (ticks >= limit && n == 2) {
      g.result = HSTIMEDOUT;
      return -1;
    }
    uint32_t index = 0;
    uint8_t value[64];
    if (change_wait(c->tid, list, n, &index, value) != 0) return -1;
    if (index == 1) {
      ++ticks;
      if (historian_dead(c)) return reply_queued(c) ? 0 : historian_gone(c, awaited);
      continue;
    }
    return 0;
  }
}

}  // namespace

bool historian_gone_now(const HsConnection* c) {
  if (!historian_dead(c)) return false;
  g.historian_died = true;
  g.request_untaken = true;
  return true;
}

// ---- slots and sending --------------------------------------------------------------------
int32_t cycle() { return g.q < 2000000000 ? g.q : 2000000000; }

int send_message(HsConnection* c, kx_mbxdesc* d) {
  d->cap = d->len;
  d->hdr[12] = static_cast<uint8_t>(c->tid);
  d->hdr[13] = static_cast<uint8_t>(c->tid >> 8);
  const int was = kx_hold_sig(c->tid, KX_SIG_TERM, 1);
  int rc = kx_write_mbx(c->tid, c->hist_mbx, d);
  if (was == 0) kx_hold_sig(c->tid, KX_SIG_TERM, 0);
  if (rc == -1 && kx_test_term_flag(c->tid) == 1) {
    // A failed write while terminating keeps its failure; only its text is
    // left out.
    g.term_seen = 1;
  }
  if (g.trace) {
    char line[80];
    snprintf(line, sizeof line, "Send to histmbox = (%d:%d) %d,", static_cast<int>(c->hist_mbx & 0xFFFF),
             static_cast<int>(c->hist_mbx >> 16), rc);
    trace(line, ld32(d->hdr + 8));
  }
  return rc == 0 ? 0 : -1;
}

void put_header(kx_mbxdesc* d, HsConnection* c, uint16_t function, uint32_t id) {
  uint8_t* h = d->hdr;
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(c->reply_mbx >> (8 * i));
  h[4] = h[5] = 0;
  h[6] = static_cast<uint8_t>(function);
  h[7] = static_cast<uint8_t>(function >> 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  h[12] = h[13] = 0;
}

// ---- waiting --------------------------------------------------------------------------------
// Modes: 0 a reply, 1 drain (id 0), 2 slot wait.
const uint8_t* wait_reply(HsConnection* c, uint32_t id, int mode, size_t* length, int16_t* header_result,
                          bool parts) {
  const bool draining = mode == 1;
  uint32_t count = 0;
  if (draining) {
    if (kx_count_mbx(c->tid, c->reply_mbx, &count) != 0) count = 0;
  } else {
    trace(g.opening ? "Waiting for hs_open" : "Waiting for", id);
  }
  g.last_read = 0;
  bool assembling = false;
  uint32_t remaining = 0, total = 0;
  for (;;) {
    g.result = 0;
    if (draining && count == 0) return nullptr;
    if (mode == 2 && g.last_read == id) return nullptr;
    if (kx_test_term_flag(c->tid) == 1 && !g.term_seen) {
      g.term_seen = 1;
      g.result = -1;
      break;
    }
    g.code = 0;
    g.text[0] = 0;
    kx_mbxdesc peek{};
    uint32_t copied = 0;
    const int peeked = kx_query_mbx(c->tid, c->reply_mbx, &peek, 0, 1, &copied);
    if (peeked != 0 && kx_errno(c->tid) != KX_EMBXEMPTY) {
      g.result = -1;
      break;
    }
    if (peeked != 0 || copied == 0) {
      if (draining) return nullptr;
      if (wait_message(c, id) != 0) {
        if (g.result != HSTIMEDOUT) g.result = -1;
        break;
      }
      continue;
    }
    uint8_t* buf = rx_buffer(peek.len);
    if (!buf) {
      if (!draining) g.result = HSMEMORY;
      return nullptr;
    }
    kx_mbxdesc in{};
    in.text = reinterpret_cast<char*>(buf);
    in.cap = peek.len;
    if (kx_read_mbx(c->tid, c->reply_mbx, &in, 0) != 0) {
      g.result = -1;
      break;
    }
    const size_t len = in.len < peek.len ? in.len : peek.len;
    const int16_t result = static_cast<int16_t>(ld16(in.hdr + 6));
    const uint32_t msg_id = ld32(in.hdr + 8);
    g.last_read = msg_id;
    if (result == HS_REGST) {
      take_notification(buf, len);
      if (draining) --count;
      continue;
    }
    const int16_t s = static_cast<int16_t>(msg_id >> 16);
    const int32_t k = static_cast<int16_t>(msg_id & 0xFFFF);
    if (msg_id == id && mode != 2) {
      if (!assembling && !(parts && len >= 60008)) {
        trace("Found", msg_id);
        if (c->slots && k >= 0 && k < cycle()) c->slots[k].abandoned = false;
        *length = len;
        *header_result = result;
        g.last_sender = ld16(in.hdr + 12);
        return buf;
      }
      // A reply in parts: u32 parts to come, u32 total, data.
      if (len < 8) {
        g.result = HSUNKNOWN;
        break;
      }
      const uint32_t rem = ld32(buf), tot = ld32(buf + 4);
      if (!assembling) {
        if (tot > kReplyMax || !whole_reserve(tot)) {
          g.result = static_cast<int16_t>(tot > kReplyMax ? HSUNKNOWN : HSMEMORY);
          break;
        }
        assembling = true;
        total = tot;
        g.whole_len = 0;
      } else if (tot != total || rem + 1 != remaining) {
        g.result = HSUNKNOWN;
        break;
      }
      if (len - 8 > total - g.whole_len || (rem == 0 && g.whole_len + len - 8 != total)) {
        g.result = HSUNKNOWN;  // parts beyond their total
        break;
      }
      memcpy(g.whole + g.whole_len, buf + 8, len - 8);
      g.whole_len += len - 8;
      remaining = rem;
      if (rem == 0) {
        *length = g.whole_len;
        *header_result = result;
        g.last_sender = ld16(in.hdr + 12);
        return g.whole;
      }
      continue;
    }
    if (g.opening && s == g.opening_session) {
      trace("Received old", msg_id);
      continue;
    }
    trace("Received", msg_id);
    HsConnection* owner = find_session(s);
    if (!owner) {
      if (draining) --count;
      continue;
    }
    g.result = result;
    HsReader r = reader(buf, len);
    read_prefix(&r);
    if (k < 0 || k >= cycle()) continue;
    HsSlot& slot = owner->slots[k];
    if (slot.abandoned) {
      slot = HsSlot{};  // the late reply of a timed-out request
      if (draining) --count;
      continue;
    }
    const int16_t res = g.result == HS_SUCCY ? static_cast<int16_t>(HS_SUCCN) : g.result;
    if (slot.callback == HS_REPORT) {
      if (result != 0 && result != 1 && result != 2 && result != 8) hs_default_reporter(slot.function, res, slot.arg);
    } else if (slot.callback) {
      slot.callback(slot.function, res, slot.arg);
    }
    slot = HsSlot{};
    if (draining) --count;
    if (result == HSDBLINKFAIL) break;
  }
  if (g.result == -1 && kx_test_term_flag(c->tid) == 1) g.term_seen = 1;
  if (draining && g.result != HSDBLINKFAIL) g.result = 0;
  return nullptr;
}

void wait_slot(HsConnection* c) {
  const int32_t k = c->next_slot;
  const uint32_t id = (static_cast<uint32_t>(static_cast<uint16_t>(c->session)) << 16) | static_cast<uint32_t>(k);
  size_t len = 0;
  int16_t res = 0;
  wait_reply(c, id, 2, &len, &res, false);
  HsSlot& slot = c->slots[k];
  if (slot.function != 0 && g.result == HSTIMEDOUT) {
    // Timed out: the late reply will be dropped; the callback hears once.
    if (slot.callback && slot.callback != HS_REPORT) slot.callback(slot.function, HSTIMEDOUT, slot.arg);
    slot.abandoned = true;
  }
}

// Takes the next slot that is neither abandoned nor busy (waiting for a
// busy one); its number.
int32_t take_slot(HsConnection* c) {
  for (int32_t tries = 0; tries < cycle() && c->slots[c->next_slot].abandoned; ++tries)
    c->next_slot = c->next_slot + 1 >= cycle() ? 0 : c->next_slot + 1;
  if (c->slots[c->next_slot].function != 0) wait_slot(c);
  return c->next_slot;
}

void advance_slot(HsConnection* c) { c->next_slot = c->next_slot >= cycle() - 1 ? 0 : c->next_slot + 1; }

// ---- buffers --------------------------------------------------------------------------------
uint8_t* rx_buffer(size_t n) {
  if (n > g.rx_cap || !g.rx) {
    const size_t cap = n < 1024 ? 1024 : n;
    uint8_t* b = static_cast<uint8_t*>(realloc(g.rx, cap));
    if (!b) return nullptr;
    g.rx = b;
    g.rx_cap = cap;
  }
  return g.rx;
}

bool whole_reserve(size_t n) {
  if (n <= g.whole_cap && g.whole) return true;
  uint8_t* b = static_cast<uint8_t*>(realloc(g.whole, n ? n : 1));
  if (!b) return false;
  g.whole = b;
  g.whole_cap = n ? n : 1;
  return true;
}

// ---- reader ---------------------------------------------------------------------------------
HsReader reader(const uint8_t* p, size_t len) { return HsReader{p, p ? len : 0, 0, false}; }

bool rd_bytes(HsReader* r, const uint8_t** p, size_t n) {
  if (r->bad || n > r->len - r->pos) {
    r->bad = true;
    return false;
  }
  if (p) *p = r->p + r->pos;
  r->pos += n;
  return true;
}
bool rd_u16(HsReader* r, uint16_t* v) {
  const uint8_t* p;
  if (!rd_bytes(r, &p, 2)) return false;
  *v = ld16(p);
  return true;
}
bool rd_i16(HsReader* r, int16_t* v) {
  uint16_t u;
  if (!rd_u16(r, &u)) return false;
  *v = static_cast<int16_t>(u);
  return true;
}
bool rd_u32(HsReader* r, uint32_t* v) {
  const uint8_t* p;
  if (!rd_bytes(r, &p, 4)) return false;
  *v = ld32(p);
  return true;
}
bool rd_text(HsReader* r, const char** t, size_t* n) {
  if (r->bad) return false;
  const void* nul = memchr(r->p + r->pos, 0, r->len - r->pos);
  if (!nul) {
    r->bad = true;
    return false;
  }
  const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (r->p + r->pos));
  if (t) *t = reinterpret_cast<const char*>(r->p + r->pos);
  if (n) *n = len;
  r->pos += len + 1;
  return true;
}

bool read_prefix(HsReader* r) {
  int16_t flag = 0;
  if (!rd_u32(r, &g.code) || !rd_i16(r, &flag)) return false;
  if (flag == 0) return rd_bytes(r, nullptr, 1);
  const char* t = nullptr;
  size_t n = 0;
  if (!rd_text(r, &t, &n)) return false;
  if (n > 255) n = 255;
  memcpy(g.text, t, n);
  g.text[n] = 0;
  return true;
}

// ---- writer ---------------------------------------------------------------------------------
bool wr_reserve(HsWriter* w, size_t n) {
  if (w->failed) return false;
  if (w->len + n <= w->cap) return true;
  size_t cap = w->cap ? w->cap : 1024;
  while (cap < w->len + n) cap *= 2;
  uint8_t* b = static_cast<uint8_t*>(realloc(w->p, cap));
  if (!b) {
    w->failed = true;
    return false;
  }
  w->p = b;
  w->cap = cap;
  return true;
}
void wr_bytes(HsWriter* w, const void* p, size_t n) {
  if (n == 0 || !wr_reserve(w, n)) return;
  memcpy(w->p + w->len, p, n);
  w->len += n;
}
void wr_u16(HsWriter* w, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  wr_bytes(w, b, 2);
}
void wr_u32(HsWriter* w, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  wr_bytes(w, b, 4);
}
void wr_text(HsWriter* w, const char* t) { wr_bytes(w, t ? t : "", strlen(t ? t : "") + 1); }

HsStatement* find_statement(uint32_t reference) {
  for (HsConnection* c = g.conns; c; c = c->next)
    for (HsStatement* s = c->statements; s; s = s->next)
      if (s->reference == reference) return s;
  return nullptr;
}

void clear_last() {
  g.result = 0;
  g.code = 0;
  g.text[0] = 0;
}

}  // namespace hsi

using hsi::g;

// ---- public state ---------------------------------------------------------------------------
int16_t hs_last_result() { return g.result; }
uint32_t hs_last_code() { return g.code; }
const char* hs_last_text() { return g.text; }

int hs_open_timeout() { return g.open_timeout; }
int hs_reply_timeout() { return g.timeout; }

namespace {

// The process registered in the task's slot, by pid and by the start time
// that the kernel recorded for it (0 when it is not known). False when the
// slot has no active task.
bool task_process(int task, pid_t* pid, uint64_t* start) {
  kproc p{};
  if (task < 0 || kx_get_proc(task, &p) != 0 || !(p.status & 2) || p.pid == 0) return false;
  uint32_t last = 0;
  *pid = static_cast<pid_t>(p.pid);
  *start = kx_last_owner(task, &last, start) == 0 && last == p.pid ? *start : 0;
  return true;
}

}  // namespace

// Dead only on proof (kxos_proc_alive): a look at /proc that fails (no
// descriptor left) leaves the historian alive, and a pid that another
// process has taken since is told apart by its start time.
bool hs_task_alive(int task) {
  pid_t pid = 0;
  uint64_t start = 0;
  return task_process(task, &pid, &start) && kxos_proc_alive(pid, start);
}

bool hs_task_stopped(int task) {
  pid_t pid = 0;
  uint64_t start = 0;
  return task_process(task, &pid, &start) && kxos_proc_stopped(pid, start);
}

void hsi::watch_historian(int tid) {
  hsi::State::Watch* w = nullptr;
  for (hsi::State::Watch& x : g.watches)
    if (x.tid == tid) w = &x;
  if (!w) {
    g.watches.push_back(hsi::State::Watch{tid, 0, 0, -1});
    w = &g.watches.back();
  }
  // The slot's process by its pid and start time: a process started again
  // under the old pid is another process, and gets a pidfd of its own.
  pid_t pid = 0;
  uint64_t start = 0;
  if (!task_process(tid, &pid, &start)) pid = 0;
  if (static_cast<uint32_t>(pid) == w->pid && start == w->start && w->fd >= 0) return;
  if (w->fd >= 0) close(w->fd);
  w->pid = static_cast<uint32_t>(pid);
  w->start = start;
  w->fd = pid ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)) : -1;
  if (w->fd >= 0) fcntl(w->fd, F_SETFD, FD_CLOEXEC);
  // Opened after the recorded process ended and its pid was taken by
  // another: that pidfd names the other process, so none is kept (the
  // slower look by pid and start time serves instead).
  if (w->fd >= 0 && start != 0 && kxos_proc_start(pid) != start) {
    close(w->fd);
    w->fd = -1;
  }
}

bool hs_historian_died(bool* untaken) {
  if (untaken) *untaken = g.request_untaken;
  return g.historian_died;
}

int hs_rows_not_taken() { return g.rows_not_taken; }

uint32_t hs_mailbox_room(int tid, uint32_t mbx) {
  uint16_t kb = 0;
  if (kx_limit_mbx(tid, 0, &mbx, 1, &kb) != 0) return 0;
  if (kb == 0 && kx_limit_mbx_default(0, &kb) != 0) return 0;
  return static_cast<uint32_t>(kb) * 1024u;
}

size_t hs_body_room(uint32_t room) {
  constexpr size_t kMessage = 30;  // the mailbox's bytes beside each message
  constexpr size_t kPartHead = 8;  // parts to come, total
  if (room == 0) return SIZE_MAX;
  if (room <= kMessage) return 0;
  const size_t whole = room - kMessage < 60000 ? room - kMessage : 60000;
  // A body in parts: the fewest parts that its bytes and their heads fill.
  size_t best = whole;
  for (size_t parts = 2; parts * (kMessage + kPartHead) < room; ++parts) {
    const size_t body = room - parts * (kMessage + kPartHead);
    if ((body + 59999) / 60000 > parts) continue;
    if (body > 60000 && body > best) best = body;
    break;
  }
  return best;
}

int hs_set_timeout(int seconds) {
  const int old = g.timeout;
  if (seconds == 0) {
    g.timeout = g.open_timeout = 0;
  } else {
    g.timeout = seconds < 5 ? 5 : seconds > 36000 ? 36000 : seconds;
    g.open_timeout = g.timeout > 30 ? g.timeout : 30;
  }
  return old;
}

HsWaitHook hs_set_wait_hook(HsWaitHook hook) {
  HsWaitHook was = g.wait_hook;
  g.wait_hook = hook;
  return was;
}

int hs_set_trace(int on) {
  const int old = g.trace;
  g.trace = on;
  return old;
}

void hs_set_request_cycle(int32_t q) {
  if (q >= 1 && q <= 32767) g.q = q;
}

HsRandom hs_set_random(HsRandom r) {
  const HsRandom old = g.random;
  g.random = r;
  return old;
}

void hs_set_term_seen(int flag) { g.term_seen = flag; }
int hs_term_seen() { return g.term_seen; }

HsCallback hs_set_error_callback(HsCallback cb) {
  const HsCallback old = g.error_cb;
  g.error_cb = cb;
  return old;
}

HsNotifyCallback hs_set_notify_callback(HsNotifyCallback cb) {
  const HsNotifyCallback old = g.notify;
  g.notify = cb;
  return old;
}

const char* hs_result_name(int code) { return code >= 0 && code <= 28 ? hsi::kResultNames[code] : "KXERROR"; }
const char* hs_function_name(int code) { return code >= 1 && code <= 22 ? hsi::kFunctionNames[code] : "FNC_HS_UNKN"; }

void hs_report(uint16_t function, char* text, int16_t result, uint32_t code) {
  if (!text || text[0]) return;
  if (result == -1) {
    if (g.term_seen) {
      g.result = 0;
      return;
    }
    code = static_cast<uint32_t>(kx_errno(g.first_tid));
  }
  if (result == 0) return;
  char key[40];
  snprintf(key, sizeof key, "HSIPC_%s", hs_result_name(result));
  char head[64];
  snprintf(head, sizeof head, "%s(%d,%ld): ", hs_function_name(function) + 7, result,
           static_cast<long>(static_cast<int32_t>(code)));
  snprintf(text, 256, "%s%s", head, msg_get(key));
}

int16_t hs_default_reporter(uint16_t function, int16_t result, uintptr_t arg) {
  hs_report(function, g.text, result, g.code);
  if (g.error_cb == hs_default_reporter) {
    if (g.text[0]) tasklog_write(g.text);
  } else if (g.error_cb && function != FNC_HS_CLOS) {
    g.error_cb(function, result, arg);
  }
  g.result = result;
  return result;
}

int hs_register_handle(uint32_t handle) {
  if (handle == 0) return -1;
  for (uint32_t h : g.handles)
    if (h == handle) return 0;
  g.handles.push_back(handle);
  return 0;
}

int hs_check_handle(uint32_t handle) {
  if (handle == 0) return -1;
  for (uint32_t h : g.handles)
    if (h == handle) return 0;
  return -1;
}

void hs_forget_handle(uint32_t handle) {
  for (size_t i = 0; i < g.handles.size(); ++i) {
    if (g.handles[i] == handle) {
      g.handles[i] = g.handles.back();
      g.handles.pop_back();
      return;
    }
  }
}

namespace {

// Piece i of a body of `total` bytes: u32 parts still to come after it, u32
// total, then up to 60000 body bytes; the part's length.
uint16_t fill_part(uint8_t* part, const char* text, uint32_t i, uint32_t total) {
  const uint32_t parts = (total + 59999) / 60000;
  const uint32_t off = 60000 * i;
  const uint32_t n = total - off < 60000 ? total - off : 60000;
  const uint32_t rem = parts - 1 - i;
  for (int b = 0; b < 4; ++b) {
    part[b] = static_cast<uint8_t>(rem >> (8 * b));
    part[4 + b] = static_cast<uint8_t>(total >> (8 * b));
  }
  memcpy(part + 8, text + off, n);
  return static_cast<uint16_t>(8 + n);
}

}  // namespace

int hs_send(HsConnection* c, kx_mbxdesc* d) { return hsi::send_message(c, d); }

int hs_send_parts(HsConnection* c, kx_mbxdesc* d, uint32_t total) {
  char* const text = d->text;
  const uint32_t parts = (total + 59999) / 60000;
  static uint8_t part[60008];
  int rc = 0;
  for (uint32_t i = 0; i < parts && rc == 0; ++i) {
    d->text = reinterpret_cast<char*>(part);
    d->len = fill_part(part, text, i, total);
    rc = hsi::send_message(c, d);
  }
  d->text = text;
  return rc;
}

const uint8_t* hs_wait_reply(HsConnection* c, uint32_t id, size_t* length, int16_t* result) {
  size_t len = 0;
  int16_t res = 0;
  const uint8_t* body = hsi::wait_reply(c, id, id == 0 ? 1 : 0, &len, &res, false);
  if (length) *length = len;
  if (result) *result = res;
  return body;
}

void hs_drain(HsConnection* c) {
  size_t len;
  int16_t res;
  hsi::wait_reply(c, 0, 1, &len, &res, false);
}

void hs_wait_slot(HsConnection* c) { hsi::wait_slot(c); }

// ---- offered, not used by the logger -------------------------------------------------------
int hs_discard_mailbox(int tid, uint32_t mbx) {
  int n = 0;
  for (;;) {
    uint32_t count = 0;
    if (kx_test_term_flag(tid) == 1 || kx_count_mbx(tid, mbx, &count) != 0 || count == 0) return n;
    kx_mbxdesc d{};  // no text: only the header is taken
    if (kx_read_mbx(tid, mbx, &d, 0) != 0) return n;
    ++n;
  }
}

int hs_flush_replies(int tid, uint32_t mbx) {
  if (!g.conns) return hs_discard_mailbox(tid, mbx);
  for (HsConnection* c = g.conns; c; c = c->next)
    if (c->reply_mbx == mbx && c->tid == tid) hs_drain(c);
  return 0;
}

int hs_write_mbx(int tid, uint32_t tag, kx_mbxdesc desc) { return kx_write_mbx(tid, tag, &desc); }
int hs_read_mbx(int tid, uint32_t tag, kx_mbxdesc* desc) { return kx_read_mbx(tid, tag, desc, 0); }
int hs_read_app_mbx(int tid, int target, uint32_t tag, kx_mbxdesc* desc) {
  return kx_read_app_mbx(tid, target, tag, desc, 0);
}

int hs_write_app_parts(int tid, int target, uint32_t tag, kx_mbxdesc* desc, uint32_t total) {
  char* const text = desc->text;
  static uint8_t part[60008];
  const uint32_t parts = (total + 59999) / 60000;
  int rc = 0;
  kx_lock(tid);
  for (uint32_t i = 0; i < parts && rc == 0; ++i) {
    desc->text = reinterpret_cast<char*>(part);
    desc->cap = desc->len = fill_part(part, text, i, total);
    if (kx_write_app_mbx(tid, target, tag, desc) != 0) rc = kx_errno(tid) ? kx_errno(tid) : -1;
  }
  kx_unlock(tid);
  desc->text = text;
  return rc;
}

int hs_debug_dump(int kind, const void* bytes, size_t n) {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  char path[512];
  if (snprintf(path, sizeof path, "%s/%s", dir, kind == 1 ? "dpsend.buf" : "dprecv.buf") >= static_cast<int>(sizeof path))
    return -1;
  FILE* f = fopen(path, "a+");
  if (!f) return -1;
  const bool ok = fputs("START***", f) >= 0 && (n == 0 || fwrite(bytes, 1, n, f) == n) && fputs("***END", f) >= 0;
  return fclose(f) == 0 && ok ? 0 : -1;
}
