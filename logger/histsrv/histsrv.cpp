// histsrv: the historian task. It answers the data point logger's requests,
// which arrive in its mailbox tag, and keeps the logged rows in databases of
// the SQL engine.
//
//   histsrv -m TAG [-n NAME] [-r DIR] [-F FLAGS] [-j FILE] [-C TAG] [-w MS]
//
//   -m TAG    the request mailbox (a tag name from the object table, "NAME"
//             or "NAME[i]"); histsrv owns it while it runs
//   -n NAME   task name (default "histsrv")
//   -r DIR    root of the databases (default $KXAPP/hist): database NAME is
//             the directory DIR/<name in lower case>, schema files are
//             DIR/schema/<schema>.sql
//   -F FLAGS  connection flags given to every open (default 0x3000)
//   -j FILE   journal: one line per request and per reply
//   -C TAG    a long analog tag that holds the rows committed so far
//   -w MS     the silence after which a body in parts gives way (default
//             30000; 0: at once)
//
// The test build (histsrv_faults, built with HISTSRV_FAULTS; never
// installed) takes fault options besides (FN is a function name such as
// EXEC, or its code):
//   -d MS     every reply waits MS milliseconds first
//   -q FN     requests of FN are never answered (nor acted on)
//   -e FN:RESULT[:N]  FN is answered with RESULT without acting (only the
//             first N times when N is given)
//   -g FN     replies to FN lose the second half of their body
//   -D        every reply is sent twice
//   -i        replies carry a wrong message id
//   -k N      the process kills itself (SIGKILL) once it has answered the
//             Nth EXEC, before it reads the next request
//   -x N      the process kills itself (SIGKILL) after storing the Nth
//             commit, before replying to it
// and named fault points for the shared fault injector (testing/kxfault):
// histsrv.take.part (a part of a body in parts: failed, the body is let go
// and its last part answered "not taken"), histsrv.take.exec and
// histsrv.take.commit (failed, the request is answered "not taken" and
// does nothing), histsrv.answer (failed, no answer goes); a kill or stop
// acts before the step.
//
// A reply goes to the mailbox named at offset 0 of the request's header, as
// the requesting task's instance sees it, with the request's message id and
// histsrv's task id as sender; bodies above 60000 bytes leave in parts.
// Requests that arrive in parts are put together first (at most 6 + 614400
// bytes), at most 8 at once. A body being put together belongs to its
// client's process: a part of another process in the same task slot (the
// client died and a new one took its slot, message id and all) never joins
// it, and a first part of a new body drops the one before. The bodies of
// clients that are gone (their task ended, their process died, or their
// slot was taken again) are dropped whenever a new body begins; when all 8
// are still taken, the one whose client has been silent longest gives way
// once that silence passes a bound (-w), so no client, dead or alive, can
// keep the others' requests from being served for good. A part of a body
// the historian does not hold (its first part was refused for want of a
// slot or of memory, or the body gave way, or was dropped with its dead
// client) is never served as a request: the parts after the first are
// known by their form (a total, the parts to come and a length that fit
// only a later part; a client never sends a request whose first four
// bytes, a handle, are 0), and the last one is answered with result 29,
// "not taken", which tells the client that the request did nothing and
// may go again. The termination flag, SIGTERM and SIGINT end the program
// with exit code 0; a bad option, or a missing -m, exits with 2 after the
// usage text.
//
// Requests already waiting in the mailbox when histsrv starts (sent while
// no historian ran) are answered first, before it waits for new ones. Like
// every task it shows its state in the status and message tags of its task
// record: 1 with "historian running" while it serves, 0 with "historian shut
// down" when it ends, 2 with the error's text when a failure ends it.
//
// Journal lines (each written whole with one append):
//   req FN SESSION:SLOT sender TASK bytes N rows R
//   rep FN SESSION:SLOT sender TASK bytes N rows R result X
//   err FN SESSION:SLOT kernel error E        (a reply could not be written)
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/fullio.h"
#include "common/base/progopt.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"
#include "logger/histsrv/hsrstore.h"
#include "logger/histsrv/hsrwire.h"
#include "platform/os/kxfault_point.h"
#include "platform/os/kxos.h"
#include "runtime/rtmenv.h"
#include "runtime/rtmlib.h"

namespace {

constexpr uint32_t kNoTag = 0xFFFFFFFFu;
constexpr int kMaxPending = 8;  // bodies being put together at once
constexpr long kSilenceMs = 30000;  // a body in parts whose client is silent this long may give way
constexpr size_t kMessageMax = 65535;

#ifdef HISTSRV_FAULTS
constexpr int kMaxKnobs = 16;

struct Forced {
  uint16_t function;
  int16_t result;
  long left;  // answers still to force; -1 always
};

// The fault options of the test build.
struct Faults {
  long delay_ms = 0;
  uint16_t quiet[kMaxKnobs] = {};
  int nquiet = 0;
  Forced forced[kMaxKnobs] = {};
  int nforced = 0;
  uint16_t garbled[kMaxKnobs] = {};
  int ngarbled = 0;
  bool twice = false;
  bool wrong_id = false;
  long kill_at = 0;
  long kill_after_exec = 0;
};
#endif

struct Options {
  const char* name = "histsrv";
  const char* mailbox = nullptr;
  const char* root = nullptr;
  uint16_t flags = 0x3000;
  const char* journal = nullptr;
  const char* commit_tag = nullptr;
  long silence_ms = kSilenceMs;
#ifdef HISTSRV_FAULTS
  Faults f;
#endif
};

// A body arriving in parts, and the process of its client (the one that
// last registered in the sender's task slot when the first part came).
struct Pending {
  bool used;
  uint16_t sender;
  uint32_t id;
  uint32_t pid;
  uint64_t start;
  int64_t last_ms;  // when its last part came (monotonic clock)
  uint64_t last_seq;  // the order in which the last parts came
  uint32_t total;
  uint32_t next_remaining;
  size_t have;
  uint8_t* data;
};

struct Server {
  Options opt;
  int tid;
  uint32_t stat_tag;  // of the task record; kNoTag when it has none
  uint32_t msg_tag;
  uint32_t mailbox;
  uint32_t commit_tag;
  int journal;
  HsrStore* store;
  long commits;
  long execs;  // EXEC requests answered
  uint64_t parts_taken;  // parts put into pending bodies so far
  Pending pending[kMaxPending];
};

void on_interrupt(int) { kx_set_interrupt(); }

// A tag id of the task record that names a tag (offsets start at 1).
bool names_tag(uint32_t id) { return (id & 0xFFFF) != 0xFFFF && (id >> 16) != 0 && (id >> 16) != 0xFFFF; }

// The task's state: the text into its message tag, then the number into its
// status tag (of whatever numeric type it is), under one hold of the lock.
void report_state(Server* s, int status, const char* text) {
  kx_lock(s->tid);
  if (names_tag(s->msg_tag)) {
    char buf[81];
    snprintf(buf, sizeof buf, "%s", text);
    kx_msgdesc d{buf, 80, static_cast<uint16_t>(strlen(buf))};
    kx_write(s->tid, &s->msg_tag, 1, &d);
  }
  int16_t lt = -1, off = 0;
  uint32_t id = s->stat_tag;
  if (names_tag(id) && kx_get_tag_info(&id, 1, &lt, &off) == 0) {
    uint8_t buf[8] = {};
    if (lt == KX_LT_LONG) {
      const int32_t v = status;
      memcpy(buf, &v, sizeof v);
    } else if (lt == KX_LT_FLOAT) {
      const double v = status;
      memcpy(buf, &v, sizeof v);
    } else {
      const int16_t v = static_cast<int16_t>(status);
      memcpy(buf, &v, sizeof v);
    }
    kx_write(s->tid, &id, 1, buf);
  }
  kx_unlock(s->tid);
}

#ifdef HISTSRV_FAULTS
const char kFaultUsage[] =
    "test build, fault options:\n"
    "  -d MS     delay every reply\n"
    "  -q FN     never answer FN\n"
    "  -e FN:RESULT[:N]  answer FN with RESULT without acting (the first N times)\n"
    "  -g FN     cut the body of FN's replies in half\n"
    "  -D        send every reply twice\n"
    "  -i        send replies with a wrong message id\n"
    "  -k N      kill the process once it has answered the Nth EXEC\n"
    "  -x N      kill the process after storing the Nth commit, before its reply\n";
constexpr char kOptions[] = "m:n:r:F:j:C:w:d:q:e:g:Dix:k:";
#else
constexpr char kOptions[] = "m:n:r:F:j:C:w:";
#endif

void usage(FILE* to) {
  fputs(msg_get("HSR_USAGE"), to);
#ifdef HISTSRV_FAULTS
  fputs(kFaultUsage, to);
#endif
}

bool parse_long(const char* text, long lo, long hi, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

#ifdef HISTSRV_FAULTS
bool add_function(uint16_t* list, int* n, const char* text) {
  const uint16_t fn = hsr_function_code(text);
  if (fn == 0 || *n >= kMaxKnobs) return false;
  list[(*n)++] = fn;
  return true;
}

bool add_forced(Faults* o, const char* text) {
  char copy[64];
  if (snprintf(copy, sizeof copy, "%s", text) >= static_cast<int>(sizeof copy) || o->nforced >= kMaxKnobs)
    return false;
  char* result = strchr(copy, ':');
  if (!result) return false;
  *result++ = 0;
  char* count = strchr(result, ':');
  if (count) *count++ = 0;
  Forced f{hsr_function_code(copy), 0, -1};
  long v = 0;
  if (f.function == 0 || !parse_long(result, -32768, 32767, &v)) return false;
  f.result = static_cast<int16_t>(v);
  if (count && !parse_long(count, 1, 0x7FFFFFFF, &f.left)) return false;
  o->forced[o->nforced++] = f;
  return true;
}

// A fault option of the test build: true when c is one (*ok says whether
// its argument was good).
bool fault_option(int c, Faults* f, bool* ok) {
  switch (c) {
    case 'd': *ok = parse_long(optarg, 0, 3600000, &f->delay_ms); return true;
    case 'q': *ok = add_function(f->quiet, &f->nquiet, optarg); return true;
    case 'e': *ok = add_forced(f, optarg); return true;
    case 'g': *ok = add_function(f->garbled, &f->ngarbled, optarg); return true;
    case 'D': f->twice = true; return true;
    case 'i': f->wrong_id = true; return true;
    case 'x': *ok = parse_long(optarg, 1, 0x7FFFFFFF, &f->kill_at); return true;
    case 'k': *ok = parse_long(optarg, 1, 0x7FFFFFFF, &f->kill_after_exec); return true;
    default: return false;
  }
}
#endif

// 0, or 1 for bad options (the reason on standard error).
int parse_options(int argc, char** argv, Options* o) {
  opterr = 0;
  int c;
  long v = 0;
  for (;;) {
    // The argument getopt reads next: named when it is wrong.
    const char* at = optind < argc ? argv[optind] : "";
    if ((c = getopt(argc, argv, kOptions)) == -1) break;
    bool ok = true;
#ifdef HISTSRV_FAULTS
    if (fault_option(c, &o->f, &ok)) c = 0;
#endif
    switch (c) {
      case 0: break;
      case 'm': o->mailbox = optarg; break;
      case 'n': o->name = optarg; ok = *optarg != '\0' && strlen(optarg) < 32; break;
      case 'r': o->root = optarg; break;
      case 'F': ok = parse_long(optarg, 0, 0xFFFF, &v); o->flags = static_cast<uint16_t>(v); break;
      case 'j': o->journal = optarg; break;
      case 'C': o->commit_tag = optarg; break;
      case 'w': ok = parse_long(optarg, 0, 3600000, &o->silence_ms); break;
      default: ok = false; break;
    }
    if (!ok) {
      char text[128];
      const char* bad = c == '?' ? at : optarg;
      msg_format(text, sizeof text, msg_get("HSR_BADOPT"), bad ? bad : "");
      fprintf(stderr, "histsrv: %s\n", text);
      return 1;
    }
  }
  if (optind < argc || !o->mailbox) {
    fprintf(stderr, "histsrv: %s\n", msg_get(o->mailbox ? "HSR_EXTRA" : "HSR_NOMBX"));
    return 1;
  }
  return 0;
}

// Tag id of "NAME" or "NAME[i]" from the application's object table.
uint32_t find_tag(const char* text) {
  char app[512];
  if (!text || rtm_getenv("KXAPP", app, sizeof app) != 0) return kNoTag;
  TagRef ref;
  tagref_init(&ref);
  if (tagref_parse_plain(&ref, text) < 0) return kNoTag;
  CtFile ct{};
  if (object_open(&ct, app) != CT_OK) return kNoTag;
  uint32_t id = kNoTag;
  if (tagref_resolve(&ref, &ct, &id) != TAGREF_OK) id = kNoTag;
  ct_close(&ct);
  return id;
}

#ifdef HISTSRV_FAULTS
bool listed(const uint16_t* list, int n, uint16_t fn) {
  for (int i = 0; i < n; ++i)
    if (list[i] == fn) return true;
  return false;
}
#endif

void journal(const Server* s, const char* kind, uint16_t fn, uint32_t id, const char* rest) {
  if (s->journal < 0) return;
  char line[256];
  const int n = snprintf(line, sizeof line, "%s %s %u:%u %s\n", kind, hsr_function_name(fn), id >> 16, id & 0xFFFF,
                         rest);
  if (n > 0) (void)io_write_full(s->journal, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// Rows announced by an execute or asked for by a fetch, for the journal.
int request_rows(uint16_t fn, const uint8_t* body, size_t len) {
  if ((fn != HSR_FN_EXEC && fn != HSR_FN_FTCH) || len < 6) return 0;
  HsrReader r = hsr_reader(body, len);
  uint32_t handle = 0;
  int16_t rows = 0;
  hsr_u32(&r, &handle);
  hsr_i16(&r, &rows);
  return rows;
}

// Writes one message to the requester's mailbox; 0 or the kernel's error.
int write_message(Server* s, const HsrHeader& to, const uint8_t* text, size_t len) {
  kx_mbxdesc d{};
  d.text = reinterpret_cast<char*>(const_cast<uint8_t*>(text));
  d.cap = static_cast<uint16_t>(len);
  d.len = static_cast<uint16_t>(len);
  HsrHeader h{to.mailbox, 0, 0, to.id, static_cast<uint16_t>(s->tid)};
  h.code = to.code;
  hsr_put_header(d.hdr, h);
  if (kx_write_app_mbx(s->tid, to.sender, to.mailbox, &d) == 0) return 0;
  const int e = kx_errno(s->tid);
  return e ? e : -1;
}

// Sends a reply body, in parts when it is longer than one part.
int send_body(Server* s, const HsrHeader& to, const uint8_t* body, size_t len) {
  if (len <= HSR_PART_DATA) return write_message(s, to, body, len);
  static uint8_t part[HSR_PART_HEADER + HSR_PART_DATA];
  const uint32_t parts = static_cast<uint32_t>((len + HSR_PART_DATA - 1) / HSR_PART_DATA);
  for (uint32_t i = 0; i < parts; ++i) {
    const size_t off = static_cast<size_t>(i) * HSR_PART_DATA;
    const size_t n = len - off < HSR_PART_DATA ? len - off : HSR_PART_DATA;
    HsrWriter w{part, 0, sizeof part, false};
    hsr_put_u32(&w, parts - 1 - i);
    hsr_put_u32(&w, static_cast<uint32_t>(len));
    hsr_put_bytes(&w, body + off, n);
    if (const int e = write_message(s, to, part, w.len)) return e;
  }
  return 0;
}

void reply(Server* s, const HsrHeader& req, int16_t result, const uint8_t* body, size_t len, int rows) {
  HsrHeader to = req;
  to.code = static_cast<uint16_t>(result);
  int rounds = 1;
#ifdef HISTSRV_FAULTS
  const Faults& f = s->opt.f;
  if (f.delay_ms > 0) {
    timespec ts{f.delay_ms / 1000, (f.delay_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (f.wrong_id) to.id ^= 0x7FFF0000u;
  if (listed(f.garbled, f.ngarbled, req.code)) len /= 2;
  if (f.twice) rounds = 2;
#endif
  char rest[128];
  if (KX_FAULT_POINT("histsrv.answer")) {
    journal(s, "rep", req.code, req.id, "fault: no answer");
    return;
  }
  snprintf(rest, sizeof rest, "sender %d bytes %zu rows %d result %d", s->tid, len, rows, result);
  journal(s, "rep", req.code, req.id, rest);
  for (int round = 0; round < rounds; ++round) {
    if (const int e = send_body(s, to, body, len)) {
      snprintf(rest, sizeof rest, "kernel error %d", e);
      journal(s, "err", req.code, req.id, rest);
      return;
    }
  }
}

void reply_text(Server* s, const HsrHeader& req, int16_t result, const char* text) {
  HsrWriter w;
  hsr_writer_init(&w);
  hsr_put_prefix(&w, 0, text);
  reply(s, req, result, w.buf, w.len, 0);
  hsr_writer_free(&w);
}

// Takes one complete request.
void serve(Server* s, const HsrHeader& req, const uint8_t* body, size_t len) {
  const uint16_t fn = req.code;
  char rest[128];
  snprintf(rest, sizeof rest, "sender %u bytes %zu rows %d", req.sender, len, request_rows(fn, body, len));
  journal(s, "req", fn, req.id, rest);
  HsrAnswer a;
  hsr_answer_init(&a);
  bool forced = false;
#ifdef HISTSRV_FAULTS
  if ((fn == HSR_FN_EXEC && KX_FAULT_POINT("histsrv.take.exec")) ||
      (fn == HSR_FN_COMM && KX_FAULT_POINT("histsrv.take.commit"))) {
    reply_text(s, req, HSR_NOTTAKEN, "request not taken (fault point)");
    return;
  }
  if (listed(s->opt.f.quiet, s->opt.f.nquiet, fn)) return;
  for (int i = 0; i < s->opt.f.nforced && !forced; ++i) {
    Forced& f = s->opt.f.forced[i];
    if (f.function != fn || f.left == 0) continue;
    if (f.left > 0) --f.left;
    a.result = f.result;
    forced = true;
  }
#endif
  if (!forced) hsr_store_handle(s->store, fn, body, len, &a);
  if (fn == HSR_FN_COMM && !forced && a.result == HSR_SUCCN) {
    ++s->commits;
    if (s->commit_tag != kNoTag) {
      const int32_t rows = static_cast<int32_t>(hsr_store_committed(s->store));
      kx_write(s->tid, &s->commit_tag, 1, &rows);
    }
#ifdef HISTSRV_FAULTS
    if (s->opt.f.kill_at > 0 && s->commits == s->opt.f.kill_at) kill(getpid(), SIGKILL);
#endif
  }
  HsrWriter w;
  hsr_writer_init(&w);
  hsr_put_prefix(&w, a.code, a.text);
  hsr_put_bytes(&w, a.body.buf, a.body.len);
  if (w.failed)
    reply_text(s, req, HSR_DBERROR, "out of memory");
  else
    reply(s, req, a.result, w.buf, w.len, a.rows);
  hsr_writer_free(&w);
  hsr_answer_free(&a);
#ifdef HISTSRV_FAULTS
  if (fn == HSR_FN_EXEC && ++s->execs == s->opt.f.kill_after_exec) kill(getpid(), SIGKILL);
#endif
}

void drop_pending(Pending* p) {
  free(p->data);
  *p = Pending{};
}

// Whether the sender's task slot still belongs to the process that sent the
// pending body's first part.
bool same_client(const Pending& p) {
  uint32_t pid = 0;
  uint64_t start = 0;
  return kx_last_owner(p.sender, &pid, &start) == 0 && pid == p.pid && start == p.start;
}

// Whether the pending body's client still runs: its task is registered, by
// the same process, and that process lives.
bool client_alive(const Pending& p) {
  kproc rec{};
  if (kx_get_proc(p.sender, &rec) != 0 || (rec.status & 2) == 0 || !same_client(p)) return false;
  return kxos_proc_alive(static_cast<pid_t>(p.pid), p.start);
}

// A slot for a new body: pending bodies whose client is gone are dropped
// first; with every slot still taken, the one silent longest (its last part
// came first, in the order of arrival) gives way when its silence has
// passed the bound. None when every slot holds a body of a
// live client that spoke within the bound.
Pending* free_slot(Server* s) {
  Pending* free_one = nullptr;
  Pending* oldest = nullptr;
  for (Pending& p : s->pending) {
    if (p.used && !client_alive(p)) drop_pending(&p);
    if (!p.used) {
      free_one = &p;
    } else if (!oldest || p.last_seq < oldest->last_seq) {
      oldest = &p;
    }
  }
  if (free_one) return free_one;
  if (oldest && kxos_mono_ms() - oldest->last_ms >= s->opt.silence_ms) {
    drop_pending(oldest);
    return oldest;
  }
  return nullptr;
}

// Whether a part can begin a body: a total in range, the count of parts
// to come that the total gives, and a full part.
const char* first_part_fault(const HsrPart& part) {
  const uint64_t parts = (static_cast<uint64_t>(part.total) + HSR_PART_DATA - 1) / HSR_PART_DATA;
  if (part.total <= HSR_PART_DATA || part.total > HSR_MAX_BODY) return "the total of a body in parts is out of range";
  if (part.remaining + 1ull != parts || part.length != HSR_PART_DATA) return "the parts do not add up to their total";
  return nullptr;
}

// A part after the first of a body the historian does not hold: never
// served. The last one answers the request "not taken" (29), once: the
// request did nothing, and its client may send it again.
void not_held(Server* s, const HsrHeader& req, const HsrPart& part) {
  journal(s, "req", req.code, req.id, "part of a body not held");
  if (part.remaining == 0)
    reply_text(s, req, HSR_NOTTAKEN, "request not taken: the historian holds no body of its parts; send it again");
}

// A first part that cannot be held now (no slot, no memory): the body is
// not taken, and its last part will say so.
void not_taken(Server* s, const HsrHeader& req, const char* why) {
  char text[128];
  snprintf(text, sizeof text, "first part not held: %s", why);
  journal(s, "req", req.code, req.id, text);
}

// A message of a body in parts: the first one opens a pending body, the
// others must follow it in order, with the same total, each 60000 bytes
// but the last. A part that cannot follow the pending body but can begin
// one drops the pending body and begins anew. A first part for which no
// slot is free, or no memory, is not taken (not_taken). Anything else
// answers 18 and drops the body.
void take_part(Server* s, const HsrHeader& req, const uint8_t* msg, size_t len, Pending* p) {
  HsrPart part{};
  const char* why = nullptr;
  if (hsr_get_part(msg, len, &part) != 0) {
    why = "a part is shorter than its header";
  } else if (KX_FAULT_POINT("histsrv.take.part")) {
    // The body is let go, as one that gave way: its last part says so.
    if (p) drop_pending(p);
    not_held(s, req, part);
    return;
  } else {
    if (p) {
      const size_t expect = part.remaining == 0 ? p->total - p->have : HSR_PART_DATA;
      const bool follows =
          part.total == p->total && part.remaining + 1 == p->next_remaining && part.length == expect;
      if (!follows && !first_part_fault(part)) {
        drop_pending(p);
        p = nullptr;
      } else if (!follows) {
        why = "the parts do not add up to their total";
      }
    }
    if (!p && !why) {
      uint32_t pid = 0;
      uint64_t start = 0;
      why = first_part_fault(part);
      if (!why && (kx_last_owner(req.sender, &pid, &start) != 0 || pid == 0))
        why = "the sender of a body in parts is no task";
      if (!why && !(p = free_slot(s))) {
        not_taken(s, req, "too many bodies in parts at once");
        return;
      }
      if (!why) {
        p->data = static_cast<uint8_t*>(malloc(part.total));
        if (!p->data) {
          not_taken(s, req, "out of memory");
          return;
        }
        p->used = true;
        p->sender = req.sender;
        p->id = req.id;
        p->pid = pid;
        p->start = start;
        p->total = part.total;
        p->next_remaining = part.remaining;
        p->have = 0;
      }
    }
  }
  if (why) {
    if (p) drop_pending(p);
    char text[128];
    snprintf(text, sizeof text, "malformed request: %s", why);
    journal(s, "req", req.code, req.id, "part refused");
    reply_text(s, req, HSR_UNKNOWN, text);
    return;
  }
  memcpy(p->data + p->have, part.data, part.length);
  p->have += part.length;
  p->next_remaining = part.remaining;
  p->last_ms = kxos_mono_ms();
  p->last_seq = ++s->parts_taken;
  if (part.remaining == 0) {
    serve(s, req, p->data, p->have);
    drop_pending(p);
  }
}

void take_message(Server* s, const HsrHeader& req, const uint8_t* msg, size_t len) {
  for (Pending& p : s->pending) {
    if (!p.used || p.sender != req.sender || p.id != req.id) continue;
    // Another process in the sender's slot: the body's client is gone and
    // this message is none of its parts.
    if (!same_client(p)) {
      drop_pending(&p);
      break;
    }
    take_part(s, req, msg, len, &p);
    return;
  }
  HsrPart part{};
  if (hsr_get_part(msg, len, &part) == 0 && hsr_later_part(part)) {
    not_held(s, req, part);
    return;
  }
  if (len > HSR_PART_DATA)
    take_part(s, req, msg, len, nullptr);
  else
    serve(s, req, msg, len);
}

// Takes every queued message; false when the kernel call failed.
bool drain(Server* s) {
  static uint8_t buf[kMessageMax];
  for (;;) {
    kx_mbxdesc peek{};
    uint32_t copied = 0;
    if (kx_query_mbx(s->tid, s->mailbox, &peek, 0, 1, &copied) != 0)
      return kx_errno(s->tid) == KX_EMBXEMPTY;
    if (copied == 0) return true;
    kx_mbxdesc in{};
    in.text = reinterpret_cast<char*>(buf);
    in.cap = peek.len;
    if (kx_read_mbx(s->tid, s->mailbox, &in, 0) != 0) return kx_errno(s->tid) == KX_EMBXEMPTY;
    HsrHeader h{};
    hsr_get_header(in.hdr, &h);
    take_message(s, h, buf, in.len < peek.len ? in.len : peek.len);
  }
}

uint16_t random_epoch() {
  uint16_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint16_t>(time(nullptr) ^ (getpid() << 4));
  return v ? v : 1;
}

int run(Server* s) {
  for (;;) {
    const int term = kx_test_term_flag(s->tid);
    if (term == 1) return 0;
    if (term < 0) {
      fprintf(stderr, "histsrv: %s %d\n", msg_get("HSR_KXFAIL"), kx_errno(s->tid));
      return 3;
    }
    if (!drain(s)) {
      fprintf(stderr, "histsrv: %s %d\n", msg_get("HSR_KXFAIL"), kx_errno(s->tid));
      return 3;
    }
    uint32_t index = 0;
    kx_mbxdesc first{};
    if (kx_change_wait(s->tid, &s->mailbox, 1, &index, &first) == 0) continue;
    const int e = kx_errno(s->tid);
    if (e == KX_ETERM) return 0;  // termination flag or an interrupt
    if (e == KX_ESIGNAL) {
      while (kx_recv_sig(s->tid) >= 2) {
      }
      continue;
    }
    fprintf(stderr, "histsrv: %s %d\n", msg_get("HSR_KXFAIL"), e);
    return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  msg_init("histsrv");
  const KxProg prog = {"histsrv", nullptr, usage};
  kx_prog_start(&prog, argc, argv);
  static Server s{};
  if (parse_options(argc, argv, &s.opt) != 0) {
    usage(stderr);
    return KX_EXIT_USAGE;
  }
  char root[1024];
  if (!s.opt.root) {
    char app[768];
    if (rtm_getenv("KXAPP", app, sizeof app) != 0) {
      fprintf(stderr, "histsrv: %s\n", msg_get("HSR_NOROOT"));
      usage(stderr);
      return 1;
    }
    snprintf(root, sizeof root, "%s/hist", app);
    s.opt.root = root;
  }
  s.journal = -1;
  if (s.opt.journal) {
    s.journal = open(s.opt.journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s.journal < 0) {
      fprintf(stderr, "histsrv: %s %s: %s\n", msg_get("HSR_NOJOURNAL"), s.opt.journal, strerror(errno));
      return 1;
    }
  }
  rtm_install_interrupt_handler(on_interrupt);
  s.tid = kx_proc_init(s.opt.name, "historian");
  if (s.tid < 0) {
    char why[256];
    rtm_register_failure(s.tid, why, sizeof why);
    fprintf(stderr, "histsrv: %s %s: %s\n", msg_get("HSR_NOREG"), s.opt.name, why);
    return 2;
  }
  s.stat_tag = s.msg_tag = kNoTag;
  kenv env{};
  if (kx_get_env(s.tid, &env) == 0) {
    s.stat_tag = env.stat_tag;
    s.msg_tag = env.msg_tag;
  }
  s.mailbox = find_tag(s.opt.mailbox);
  s.commit_tag = s.opt.commit_tag ? find_tag(s.opt.commit_tag) : kNoTag;
  if (s.mailbox == kNoTag || (s.opt.commit_tag && s.commit_tag == kNoTag) ||
      kx_set_owner_mbx(s.tid, s.mailbox, 1) != 0) {
    fprintf(stderr, "histsrv: %s %s\n", msg_get("HSR_BADTAG"), s.commit_tag == kNoTag && s.opt.commit_tag
                                                                    ? s.opt.commit_tag
                                                                    : s.opt.mailbox);
    report_state(&s, 2, msg_get("HSR_BADTAG"));
    kx_proc_exit(s.tid);
    return 2;
  }
  s.store = hsr_store_new(s.opt.root, s.opt.flags, random_epoch());
  if (!s.store) {
    fprintf(stderr, "histsrv: %s\n", msg_get("HSR_NOROOT"));
    report_state(&s, 2, msg_get("HSR_NOROOT"));
    kx_proc_exit(s.tid);
    return 1;
  }
  report_state(&s, 1, msg_get("HSR_RUNNING"));
  printf("%s\n", msg_get("HSR_READY"));
  fflush(stdout);
  const int rc = run(&s);
  if (rc == 0)
    report_state(&s, 0, msg_get("HSR_SHUTDOWN"));
  else
    report_state(&s, 2, msg_get("HSR_KXFAIL"));
  hsr_store_free(s.store);
  for (Pending& p : s.pending) drop_pending(&p);
  kx_proc_exit(s.tid);
  kx_exit_trap();  // whatever an interrupted leave left registered
  if (s.journal >= 0) close(s.journal);
  return rc;
}
