// kxctl: a small control task for scripts and tests. It registers as a task
// of the instance named by KXNAME, KXDOMAIN and KXUSER, does one thing and
// leaves, so that a script can look at a running application and wait for
// what it expects instead of sleeping.
//
//   kxctl read TAG                       prints the value
//   kxctl write [--force] TAG VALUE      --force: the kernel's forced write,
//                                        so that the same value acts again
//   kxctl signal TASK N                  kernel signal N (1 to 31) to a task
//   kxctl term TASK                      sets the task's termination flag
//   kxctl list [--all]                   a header line, then one line per
//                                        active task other than kxctl calls
//                                        (--all: per named slot, kxctl's
//                                        own included): "<slot> <name>
//                                        <active> <pid>"
//   kxctl wait TAG VALUE [SECONDS]       until the tag reads VALUE
//   kxctl waittask TASK 1|0 [SECONDS]    until the task is active (1) or not (0)
//   kxctl proc PID [START]               whether the process PID lives
//                                        (with START: the one that started
//                                        then), without a database
//   kxctl --help                         this text on standard output
//
// TAG is a tag reference resolved through the application's object table
// (KXAPP): "NAME" for a single tag, "NAME[i]" or "NAME[i][j]" for an element
// of an array, each index below its declared dimension. Names are
// case-sensitive. VALUE is parsed whole and checked against the tag's kind:
// a digital tag takes 0 or 1, an analog tag a whole number from -32768 to
// 32767, a long tag one from -2147483648 to 2147483647, a float tag a finite
// number, a message tag any text; a text longer than the message tag's
// capacity is stored cut to it, with a warning on standard error.
//
// Several kxctl calls run side by side in one instance (a wait in a script,
// a write at the console): each registers under a name of the pool
// "kxctl-1", "kxctl-2", ..., the first one that no running kxctl holds. The
// kernel keeps a name in its slot after the task leaves, so that the name
// registers into the same slot again; a name per process (say with its pid)
// would therefore use up a slot per call, while the pool reuses the slots of
// ended calls, also of killed ones (the kernel frees a slot whose owner died
// when its name registers again). The pool takes as many slots as kxctl
// calls have run at the same time since the domain started; when every slot
// is named and held, a call fails with exit code 4 (a wait keeps trying
// within its time-out).
//
// Every failure prints one line "kxctl: ..." on standard error saying what
// failed and why. Exit codes: 0 done, 1 the operation failed, 2 bad
// arguments (usage, a tag or task that does not exist, an index or a value
// that does not fit), 3 the wait ran out, 4 cannot register as a task (no
// such database, or the environment does not name one). Arguments are
// checked before the program registers, as far as they can be without the
// database. Waits poll every 20 ms and give up after SECONDS (default 60);
// wait and waittask also wait that long for the database and the instance
// to exist, so they may be started before the domain, and end with exit
// code 1 when the domain stops while they wait.
//
// proc asks the system's one reader of a process's life (kxos_proc_life)
// for scripts, which must not read /proc themselves: it needs no database,
// no environment and no task slot. START is the start time (clock ticks
// since boot) that an earlier call printed; without it, the process that
// has the pid now is asked about. It prints one line "<verdict> <state>
// <start>": the state letter and start time that the look saw under the pid
// ("-" and 0 when it saw none), and the verdict, also its exit code:
//   lives   0  the process runs (a stopped one too; a process whose first
//              thread ended lives while another thread of it lives)
//   gone    5  proven: no process has the pid, it has ended (a zombie), or
//              the pid names a process with another start time
//   unseen  6  the look could not tell (no descriptor left, no permission,
//              a /proc that hides the process): it counts as alive
// A script takes a process for gone on exit code 5 alone; any other code,
// a crash of kxctl included, proves nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "common/base/progopt.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/timetext.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"
#include "platform/os/kxos.h"
#include "runtime/rtmenv.h"

namespace {

// The longest domain and user name the kernel keeps.
constexpr size_t kNameMax = 15;

enum ExitCode {
  EXIT_DONE = 0,
  EXIT_FAILED = 1,
  EXIT_BADARG = 2,
  EXIT_TIMEOUT = 3,
  EXIT_NOREG = 4,
  EXIT_GONE = 5,    // proc: the process is proven gone
  EXIT_UNSEEN = 6,  // proc: the look could not tell (counts as alive)
};

constexpr size_t kMaxText = 4096;  // longest message text kxctl reads or writes

const char kUsage[] =
    "usage: kxctl read TAG\n"
    "       kxctl write [--force] TAG VALUE\n"
    "       kxctl signal TASK N\n"
    "       kxctl term TASK\n"
    "       kxctl list [--all]\n"
    "       kxctl wait TAG VALUE [SECONDS]\n"
    "       kxctl waittask TASK 1|0 [SECONDS]\n"
    "       kxctl proc PID [START]\n"
    "TAG is NAME or NAME[i]... of the object table in $KXAPP (case-sensitive);\n"
    "the task instance is named by KXNAME, KXDOMAIN and KXUSER.\n"
    "write acts only when the value changes; --force writes it even when it is\n"
    "the same, so that a command value (domain command 6, a shutdown tag of 1)\n"
    "acts again without writing 0 first.\n"
    "list shows the active tasks but kxctl calls; --all every named slot.\n"
    "wait and waittask also wait for the domain to start; they fail when it stops.\n"
    "kxctl calls run side by side: each takes a slot of the instance's 31.\n"
    "proc prints \"<lives|gone|unseen> <state letter or -> <start time or 0>\" for\n"
    "the process PID (with START: the one that started then); it needs no database.\n"
    "Exit codes: 0 done, 1 failed, 2 bad arguments, 3 wait ran out, 4 cannot register;\n"
    "proc: 0 lives, 5 gone (proven), 6 cannot be told (counts as alive).\n";

int usage(FILE* out, int code) {
  fputs(kUsage, out);
  return code;
}

// ---- numbers ---------------------------------------------------------------

// A whole decimal number, nothing before or after it, within [lo, hi].
bool whole_number(const char* text, long long lo, long long hi, long long* out) {
  if (!text || !*text || (*text != '-' && *text != '+' && (*text < '0' || *text > '9'))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A finite number, nothing before or after it.
bool real_number(const char* text, double* out) {
  if (!text || !*text || *text == ' ' || *text == '\t') return false;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (*end != '\0' || !isfinite(v)) return false;
  *out = v;
  return true;
}

// ---- tags --------------------------------------------------------------------

// A tag named on the command line: its reference, its object record and,
// once registered, its id and logical type.
struct Tag {
  const char* text;
  ObjectRecord rec;
  uint32_t id;
  int16_t ltype;
};

// The declared dimensions of a record as "[3]" or "[2][4]" ("" when none).
void dims_text(const ObjectRecord* rec, char* out, size_t size) {
  uint16_t d[TAGREF_MAX_DIMS] = {0};
  int n = tagref_parse_dim_list(rec->dimensions, d, TAGREF_MAX_DIMS);
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < n && i < TAGREF_MAX_DIMS && used < size; ++i)
    used += static_cast<size_t>(snprintf(out + used, size - used, "[%u]", d[i]));
}

// Says why the indices of `text` do not fit the record's dimensions (rc
// from the element offset).
void index_refused(const char* text, const ObjectRecord* rec, const TagRef* ref, int rc) {
  char dims[64];
  dims_text(rec, dims, sizeof dims);
  if (!dims[0])
    fprintf(stderr, "kxctl: %s: %s is a single tag, not an array; name it without an index\n", text, rec->name);
  else if (!ref->dims[0])
    fprintf(stderr, "kxctl: %s: %s is an array %s%s; name one element, each index from 0 to its dimension - 1\n",
            text, rec->name, rec->name, dims);
  else
    fprintf(stderr, "kxctl: %s: %s; %s has dimensions %s%s (each index from 0 to its dimension - 1)\n", text,
            rc == TAGREF_ECOUNT ? "wrong number of indices" : "index out of range", rec->name, rec->name, dims);
}

// Resolves `text` through the object table into tag->id. EXIT_DONE, or
// EXIT_BADARG after a line on standard error.
// The object table could not be opened or read: said with the cause (the
// error of the call that failed; 0 when the file was no whole table).
void table_unread(const char* app, int cause) {
  fprintf(stderr, "kxctl: cannot read the object table %s/ct/object.ct: %s\n", app,
          cause ? strerror(cause) : "not a whole object table");
}

int resolve_tag(const char* text, Tag* tag) {
  tag->text = text;
  tag->id = TAGREF_ERROR_ID;
  tag->ltype = -1;
  const char* app = getenv("KXAPP");
  if (!app || !*app) {
    fprintf(stderr, "kxctl: KXAPP is not set: it names the application directory that holds ct/object.ct\n");
    return EXIT_BADARG;
  }
  TagRef ref;
  tagref_init(&ref);
  int rc = tagref_parse_plain(&ref, text);
  if (rc == TAGREF_OK && ref.node[0]) rc = TAGREF_ESYNTAX;
  CtFile ct{};
  errno = 0;
  if (object_open(&ct, app) != CT_OK) {
    table_unread(app, errno);
    return EXIT_FAILED;
  }
  if (rc != TAGREF_OK) {
    // An index text that is no list of whole numbers: name the declared
    // dimensions when the name itself is known.
    bool known = (rc == TAGREF_EDIMS || rc == TAGREF_EDIMSLONG || rc == TAGREF_ERANGE) && ref.name[0] &&
                 tagref_find_object(&ref, &ct, &tag->rec) == TAGREF_OK;
    ct_close(&ct);
    if (known) {
      char dims[64];
      dims_text(&tag->rec, dims, sizeof dims);
      fprintf(stderr, "kxctl: %s: bad index; an index is a whole number in brackets from 0 up; %s has %s%s%s\n",
              text, ref.name, dims[0] ? "dimensions " : "no dimensions", dims[0] ? ref.name : "", dims);
    } else {
      fprintf(stderr,
              "kxctl: '%s' is not a tag reference: NAME or NAME[i]... expected (letters, digits, '_', '@', '$', '.';"
              " indices are whole numbers in brackets; code %d)\n",
              text, rc);
    }
    return EXIT_BADARG;
  }
  errno = 0;
  rc = tagref_find_object(&ref, &ct, &tag->rec);
  if (rc == TAGREF_EREAD) {
    // A table that cannot be read is no answer: the name may be there.
    const int cause = errno;
    ct_close(&ct);
    table_unread(app, cause);
    return EXIT_FAILED;
  }
  if (rc == TAGREF_ENOTFOUND) {
    // Names are case-sensitive: point at a spelling that exists.
    TagRef upper = ref;
    for (char* p = upper.name; *p; ++p)
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    ObjectRecord other;
    bool hint = strcmp(upper.name, ref.name) != 0 && tagref_find_object(&upper, &ct, &other) == TAGREF_OK;
    ct_close(&ct);
    fprintf(stderr, "kxctl: no tag %s in the object table of %s (names are case-sensitive)%s%s%s\n", ref.name, app,
            hint ? "; did you mean " : "", hint ? other.name : "", hint ? "?" : "");
    return EXIT_BADARG;
  }
  ct_close(&ct);
  if (rc != TAGREF_OK) {
    fprintf(stderr, "kxctl: %s: the tag cannot be looked up (code %d)\n", text, rc);
    return EXIT_BADARG;
  }
  uint32_t base = static_cast<uint32_t>(tag->rec.segment) | (static_cast<uint32_t>(tag->rec.offset) << 16);
  rc = tagref_offset_add(&ref, &base, tag->rec.dimensions, &tag->id);
  if (rc != TAGREF_OK) {
    index_refused(text, &tag->rec, &ref, rc);
    return EXIT_BADARG;
  }
  return EXIT_DONE;
}

// The tag's logical type from the kernel (needs the database).
int tag_kind(Tag* tag) {
  int16_t off = 0;
  if (kx_get_tag_info(&tag->id, 1, &tag->ltype, &off) != 0) {
    fprintf(stderr, "kxctl: %s (type %s) is not a tag of the running database; are its tables the ones loaded?\n",
            tag->text, tag->rec.type);
    return EXIT_FAILED;
  }
  if (tag->ltype == KX_LT_MAILBOX) {
    fprintf(stderr, "kxctl: %s is a mailbox; kxctl reads and writes digital, analog, long, float and message tags\n",
            tag->text);
    return EXIT_BADARG;
  }
  return EXIT_DONE;
}

const char* kind_rule(int16_t ltype) {
  switch (ltype) {
    case KX_LT_DIGITAL:
      return "digital: 0 or 1";
    case KX_LT_ANALOG:
      return "analog: a whole number from -32768 to 32767";
    case KX_LT_LONG:
      return "long: a whole number from -2147483648 to 2147483647";
    case KX_LT_FLOAT:
      return "float: a finite number";
    default:
      return "message: a text";
  }
}

// A value as it goes into the kernel's caller buffer.
struct Value {
  uint8_t buf[16];
  char* text;  // message tags: a copy of the text
  size_t len;
};

// Parses `text` whole against the tag's kind into *v. EXIT_DONE, or
// EXIT_BADARG after a line naming the tag, its kind and its range.
int parse_value(const Tag* tag, const char* text, Value* v) {
  memset(v, 0, sizeof *v);
  long long n = 0;
  double d = 0;
  bool ok = false;
  switch (tag->ltype) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG: {
      bool digital = tag->ltype == KX_LT_DIGITAL;
      ok = whole_number(text, digital ? 0 : -32768, digital ? 1 : 32767, &n);
      int16_t s = static_cast<int16_t>(n);
      memcpy(v->buf, &s, sizeof s);
      break;
    }
    case KX_LT_LONG: {
      ok = whole_number(text, -2147483648LL, 2147483647LL, &n);
      int32_t l = static_cast<int32_t>(n);
      memcpy(v->buf, &l, sizeof l);
      break;
    }
    case KX_LT_FLOAT:
      ok = real_number(text, &d);
      memcpy(v->buf, &d, sizeof d);
      break;
    case KX_LT_MESSAGE:
      v->len = strlen(text);
      ok = v->len <= kMaxText;
      if (!ok) {
        fprintf(stderr, "kxctl: %s: a text of %zu characters is longer than kxctl takes (%zu)\n", tag->text, v->len,
                kMaxText);
        return EXIT_BADARG;
      }
      v->text = const_cast<char*>(text);
      break;
    default:
      break;
  }
  if (!ok) {
    fprintf(stderr, "kxctl: %s: '%s' does not fit the tag's kind (%s, type %s)\n", tag->text, text,
            kind_rule(tag->ltype), tag->rec.type);
    return EXIT_BADARG;
  }
  return EXIT_DONE;
}

// The value of a tag as text. 0, or -1 when it cannot be read.
int read_text(int tid, const Tag* tag, char* out, size_t size) {
  uint8_t buf[16] = {0};
  if (tag->ltype == KX_LT_MESSAGE) {
    kx_msgdesc d{out, static_cast<uint16_t>(size - 1), 0};
    memcpy(buf, &d, sizeof d);
  }
  if (kx_read_no_clear(tid, &tag->id, 1, buf) != 0) return -1;
  switch (tag->ltype) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG: {
      int16_t v;
      memcpy(&v, buf, sizeof v);
      snprintf(out, size, "%d", v);
      return 0;
    }
    case KX_LT_LONG: {
      int32_t v;
      memcpy(&v, buf, sizeof v);
      snprintf(out, size, "%d", v);
      return 0;
    }
    case KX_LT_FLOAT: {
      double v;
      memcpy(&v, buf, sizeof v);
      // The shortest text that reads back as the same number.
      for (int digits = 6; digits <= 17; ++digits) {
        snprintf(out, size, "%.*g", digits, v);
        if (strtod(out, nullptr) == v) break;
      }
      return 0;
    }
    case KX_LT_MESSAGE: {
      kx_msgdesc d;
      memcpy(&d, buf, sizeof d);
      out[d.len < size ? d.len : size - 1] = 0;
      return 0;
    }
    default:
      return -1;
  }
}

int do_write(int tid, const Tag* tag, const char* text, bool force) {
  Value v;
  int rc = parse_value(tag, text, &v);
  if (rc != EXIT_DONE) return rc;
  if (tag->ltype == KX_LT_MESSAGE) {
    // A tag without storage yet reserves the text's own length.
    kx_msgdesc d{v.text, static_cast<uint16_t>(v.len), static_cast<uint16_t>(v.len)};
    memcpy(v.buf, &d, sizeof d);
  }
  if ((force ? kx_forced_write(tid, &tag->id, 1, v.buf) : kx_write(tid, &tag->id, 1, v.buf)) != 0) {
    fprintf(stderr, "kxctl: write %s: the kernel refused the value (error %d)\n", tag->text, kx_errno(tid));
    return EXIT_FAILED;
  }
  if (tag->ltype == KX_LT_MESSAGE) {
    // The kernel stores at most the tag's capacity: say when the text was cut.
    static char back[kMaxText + 1];
    if (read_text(tid, tag, back, sizeof back) == 0 && strlen(back) < v.len)
      fprintf(stderr, "kxctl: warning: %s holds at most %zu characters; the text was cut to '%s'\n", tag->text,
              strlen(back), back);
  }
  return EXIT_DONE;
}

// Numbers compare by value (written as the kind reads them back), texts as
// they are.
bool same_value(const Tag* tag, const char* read, const char* want) {
  if (tag->ltype == KX_LT_MESSAGE) return strcmp(read, want) == 0;
  double x = 0, y = 0;
  return real_number(read, &x) && real_number(want, &y) && x == y;
}

// ---- tasks ---------------------------------------------------------------------

// kxctl's own task names: "kxctl-1" up to "kxctl-31".
constexpr char kPoolPrefix[] = "kxctl-";

// True for a name of kxctl's pool. The kernel compares names without
// regard to case, so neither does this.
bool pool_name(const char* name) {
  const size_t n = sizeof kPoolPrefix - 1;
  if (strncasecmp(name, kPoolPrefix, n) != 0) return false;
  const char* d = name + n;
  if (*d < '1' || *d > '9') return false;
  long k = 0;
  for (; *d >= '0' && *d <= '9' && k <= KX_NSLOTS; ++d) k = k * 10 + (*d - '0');
  return *d == '\0' && k <= KX_NSLOTS;
}

const char* env_text(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The slot of a configured task of the caller's instance, or -1.
int find_slot(int tid, const char* task) {
  for (int s = 0; s < KX_NSLOTS; ++s) {
    kproc p;
    if (kx_get_proc((tid & ~0xFF) | s, &p) != 0 || !p.name[0]) continue;
    if (strncmp(p.name, task, sizeof p.name) == 0 && strlen(task) <= sizeof p.name) return s;
  }
  return -1;
}

int need_task(int tid, const char* task) {
  if (find_slot(tid, task) >= 0) return EXIT_DONE;
  fprintf(stderr, "kxctl: no task %s in domain %s, user %s (task names are case-sensitive; see kxctl list)\n", task,
          env_text("KXDOMAIN"), env_text("KXUSER"));
  return EXIT_BADARG;
}

bool task_active(int tid, const char* task) {
  int target = kx_name_to_id(tid, task);
  if (target < 0) return false;
  kglobals g;
  return kx_get_app_globals(target, &g) == 0 && ((g.active >> (target & 0xFF)) & 1u);
}

const char* task_error(int err) {
  switch (err) {
    case KX_ENOTARGET:
      return "no such task";
    case KX_ENOTASK:
      return "the task is not running";
    case KX_EINVAL:
      return "the signal number is not from 1 to 31";
    default:
      return "the kernel refused";
  }
}

// ---- waits ---------------------------------------------------------------------

// Whether the domain of the caller's instance has stopped. Its run-time
// manager attaches the instance first and registers as its slot 0 a little
// later, so a caller that registered in between finds slot 0 empty before
// the manager ever ran: only an instance let go of, or a slot 0 seen held
// and then empty, is a stopped domain. *seen records the manager once held.
bool domain_stopped(int tid, bool* seen) {
  kglobals g;
  if (kx_get_app_globals(tid & ~0xFF, &g) != 0) return true;
  bool runs = (g.active & 1u) != 0;
  if (runs) *seen = true;
  return *seen && !runs;
}

// Polls `done` until it holds (EXIT_DONE), SECONDS run out (EXIT_TIMEOUT)
// or the domain stops (EXIT_FAILED): a stopping manager sets the
// termination flag of every task of its instance, kxctl's too, and waits
// for them to leave; a stopped domain never brings the value, and a new
// start of it is another database.
int until(long seconds, int tid, bool (*done)(int, const void*), const void* arg) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool seen = false;
  for (;;) {
    if (done(tid, arg)) return EXIT_DONE;
    if (kx_test_term_flag(tid) != 0 || domain_stopped(tid, &seen)) return EXIT_FAILED;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) return EXIT_TIMEOUT;
    sleep_ms(20);
  }
}

// Says why a wait ended without its value; passes the code on.
int wait_failed(int rc, const char* what, const char* a, const char* b, long seconds) {
  if (rc == EXIT_TIMEOUT)
    fprintf(stderr, "kxctl: %s %s %s: not reached within %ld s\n", what, a, b, seconds);
  else
    fprintf(stderr, "kxctl: %s %s %s: the domain %s stopped before it was reached\n", what, a, b,
            env_text("KXDOMAIN"));
  return rc;
}

struct TagWait {
  const Tag* tag;
  const char* value;
};
struct TaskWait {
  const char* task;
  bool active;
};

bool tag_reached(int tid, const void* arg) {
  const TagWait* w = static_cast<const TagWait*>(arg);
  static char text[kMaxText + 1];
  return read_text(tid, w->tag, text, sizeof text) == 0 && same_value(w->tag, text, w->value);
}

bool task_reached(int tid, const void* arg) {
  const TaskWait* w = static_cast<const TaskWait*>(arg);
  return task_active(tid, w->task) == w->active;
}

// ---- a process's life -------------------------------------------------------

// kxctl proc PID [START] (argv[2], argv[3]): one look through the one
// reader. Without START the start time of that look is the one asked
// about, so that "lives" proves that the process seen runs.
int do_proc(int argc, char** argv) {
  const int n = argc - 2;
  if (n < 1 || n > 2) {
    fprintf(stderr, "kxctl: proc takes 1 to 2 arguments, not %d\n", n);
    return usage(stderr, EXIT_BADARG);
  }
  long long pid = 0, start = 0;
  if (!whole_number(argv[2], 1, INT_MAX, &pid)) {
    fprintf(stderr, "kxctl: proc: PID '%s' is not a whole number from 1 to %d\n", argv[2], INT_MAX);
    return EXIT_BADARG;
  }
  if (n == 2 && !whole_number(argv[3], 1, LLONG_MAX, &start)) {
    fprintf(stderr, "kxctl: proc: START '%s' is not a whole number from 1 to %lld\n", argv[3], LLONG_MAX);
    return EXIT_BADARG;
  }
  uint64_t now = 0;
  const char state = kxos_proc_state(static_cast<pid_t>(pid), &now);
  const uint64_t asked = n == 2 ? static_cast<uint64_t>(start) : now;
  const int life = kxos_proc_life(static_cast<pid_t>(pid), asked);
  const char* verdict = life == KXOS_GONE ? "gone" : life == KXOS_LIVES ? "lives" : "unseen";
  char letter[2] = {state ? state : '-', 0};
  printf("%s %s %llu\n", verdict, letter, static_cast<unsigned long long>(now));
  if (fflush(stdout) != 0) return EXIT_FAILED;
  return life == KXOS_GONE ? EXIT_GONE : life == KXOS_LIVES ? EXIT_DONE : EXIT_UNSEEN;
}

// ---- the command line ------------------------------------------------------

enum Command { CMD_NONE, CMD_READ, CMD_WRITE, CMD_SIGNAL, CMD_TERM, CMD_LIST, CMD_WAIT, CMD_WAITTASK };

struct Args {
  Command cmd;
  Tag tag;             // read, write, wait
  const char* task;    // signal, term, waittask
  const char* value;   // write, wait
  long number;         // signal number; waittask 1|0
  long seconds;        // waits
  bool force;          // write --force
  bool all;            // list --all
};

// Checks the command line as far as it can without the database.
// EXIT_DONE, or the exit code after a line on standard error.
int parse_args(int argc, char** argv, Args* a) {
  memset(a, 0, sizeof *a);
  a->seconds = 60;
  const char* cmd = argv[1];
  // "write --force" and "list --all": the switch comes right after the
  // command; the arguments that follow keep their places.
  int first = 2;
  if (argc > 2 && ((strcmp(cmd, "write") == 0 && strcmp(argv[2], "--force") == 0) ||
                   (strcmp(cmd, "list") == 0 && strcmp(argv[2], "--all") == 0))) {
    (cmd[0] == 'w' ? a->force : a->all) = true;
    first = 3;
  }
  argv += first - 2;
  argc -= first - 2;
  struct {
    const char* name;
    Command cmd;
    int min, max;  // argument counts after the command
  } const table[] = {{"read", CMD_READ, 1, 1},     {"write", CMD_WRITE, 2, 2}, {"signal", CMD_SIGNAL, 2, 2},
                     {"term", CMD_TERM, 1, 1},     {"list", CMD_LIST, 0, 0},   {"wait", CMD_WAIT, 2, 3},
                     {"waittask", CMD_WAITTASK, 2, 3}};
  int n = argc - 2;
  for (const auto& e : table) {
    if (strcmp(cmd, e.name) != 0) continue;
    if (n < e.min || n > e.max) {
      if (e.min == e.max)
        fprintf(stderr, "kxctl: %s takes %d argument%s, not %d\n", cmd, e.min, e.min == 1 ? "" : "s", n);
      else
        fprintf(stderr, "kxctl: %s takes %d to %d arguments, not %d\n", cmd, e.min, e.max, n);
      return usage(stderr, EXIT_BADARG);
    }
    a->cmd = e.cmd;
    break;
  }
  if (a->cmd == CMD_NONE) {
    fprintf(stderr, "kxctl: unknown command '%s'\n", cmd);
    return usage(stderr, EXIT_BADARG);
  }
  long long v = 0;
  if ((a->cmd == CMD_WAIT || a->cmd == CMD_WAITTASK) && n == 3) {
    if (!whole_number(argv[4], 0, 86400, &v)) {
      fprintf(stderr, "kxctl: SECONDS '%s' is not a whole number from 0 to 86400\n", argv[4]);
      return EXIT_BADARG;
    }
    a->seconds = static_cast<long>(v);
  }
  switch (a->cmd) {
    case CMD_READ:
    case CMD_WRITE:
    case CMD_WAIT:
      if (n >= 2) a->value = argv[3];
      return resolve_tag(argv[2], &a->tag);
    case CMD_SIGNAL:
      a->task = argv[2];
      if (!whole_number(argv[3], 1, 31, &v)) {
        fprintf(stderr, "kxctl: signal number '%s' is not a whole number from 1 to 31\n", argv[3]);
        return EXIT_BADARG;
      }
      a->number = static_cast<long>(v);
      return EXIT_DONE;
    case CMD_WAITTASK:
      a->task = argv[2];
      if (!whole_number(argv[3], 0, 1, &v)) {
        fprintf(stderr, "kxctl: waittask %s: '%s' is not 1 (active) or 0 (not active)\n", argv[2], argv[3]);
        return EXIT_BADARG;
      }
      a->number = static_cast<long>(v);
      return EXIT_DONE;
    case CMD_TERM:
      a->task = argv[2];
      return EXIT_DONE;
    default:
      return EXIT_DONE;
  }
}

int do_list(int tid, bool all) {
  kglobals g{};
  kx_get_app_globals(tid, &g);
  printf("slot name active pid\n");
  for (int s = 0; s < KX_NSLOTS; ++s) {
    kproc p;
    int target = (tid & ~0xFF) | s;
    if (kx_get_proc(target, &p) != 0 || !p.name[0]) continue;
    unsigned active = (g.active >> s) & 1u;
    char name[33];
    memcpy(name, p.name, 32);
    name[32] = 0;
    if (!all && (!active || pool_name(name))) continue;
    printf("%d %s %u %u\n", s, name, active, active ? static_cast<unsigned>(p.pid) : 0u);
  }
  return EXIT_DONE;
}

// Registers under the first name of the pool that no running kxctl holds
// (the kernel answers KX_EACTIVE for a held one). The task id, or the
// kernel's negative code of the last name tried.
int register_pooled() {
  int tid = -KX_EACTIVE;
  for (int k = 1; k <= KX_NSLOTS && tid == -KX_EACTIVE; ++k) {
    char name[32];  // a task name holds up to 31 characters
    snprintf(name, sizeof name, "%s%d", kPoolPrefix, k);
    tid = kx_proc_init(name, "control task");
  }
  return tid;
}

// Registers as a task of the instance. The waits give the database, the
// instance and a free slot their whole time-out to appear (a script may
// start them before the domain); the other commands try once. The task id,
// or the kernel's negative code.
int register_task(const Args* a) {
  bool wait = a->cmd == CMD_WAIT || a->cmd == CMD_WAITTASK;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int tid = register_pooled();
    bool later = tid == -KX_ENOTREADY || tid == -KX_ENORTDB || tid == -KX_ENOTASK || tid == -KX_ENOSLOT ||
                 tid == -KX_EACTIVE;
    if (tid >= 0 || !wait || !later) return tid;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= a->seconds) return tid;
    sleep_ms(20);
  }
}

// The kernel answers "no such database" (KX_ENORTDB, KX_ENOTREADY) also
// when the machine's shared name table of databases cannot be locked or
// read: its lock object, or a database header that it names, which the
// kernel then passes by. Before kxctl says "no such database" it looks at
// that table itself, as the kernel does (the lock object "KXNT_LOCK", which
// exists while a process holds it, then each header object, whose name
// begins "KXNT_KX000", both under the KXSHMPREFIX of the objects): an object that is there but
// cannot be opened, locked or read is the cause, named with the system's
// words. False when the table reads (there is no such database).
bool name_table_fault(char* why, size_t size) {
  const char* prefix = getenv("KXSHMPREFIX");
  if (!prefix) prefix = "";
  char path[300];
  snprintf(path, sizeof path, "/%s%s", prefix, "KXNT_LOCK");
  int fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
  int err = fd < 0 && errno != ENOENT ? errno : 0;
  if (fd >= 0) {
    int r;
    while ((r = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (r != 0)
      err = errno;
    else
      flock(fd, LOCK_UN);
    close(fd);
  }
  if (err != 0) {
    snprintf(why, size, "the shared name table of the databases cannot be locked (/dev/shm%s): %s", path,
             strerror(err));
    return true;
  }
  // The header objects by the stem of their names (the number and the
  // build's layout mark follow it).
  char stem[300];
  snprintf(stem, sizeof stem, "%sKXNT_KX000", prefix);
  DIR* dir = opendir("/dev/shm");
  if (!dir) return false;
  bool fault = false;
  for (const dirent* e; !fault && (e = readdir(dir)) != nullptr;) {
    if (strncmp(e->d_name, stem, strlen(stem)) != 0) continue;
    snprintf(path, sizeof path, "/%s", e->d_name);
    fd = shm_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) continue;  // gone meanwhile
    char byte;
    const bool read = fd >= 0 && pread(fd, &byte, 1, 0) >= 0;
    err = errno;
    if (fd >= 0) close(fd);
    if (!read) {
      snprintf(why, size, "the shared name table of the databases cannot be read (/dev/shm%s): %s", path,
               strerror(err));
      fault = true;
    }
  }
  closedir(dir);
  return fault;
}

// Why registration failed, in words an operator can act on.
void register_failure(int rc, char* why, size_t size) {
  if ((rc == -KX_ENORTDB || rc == -KX_ENOTREADY) && name_table_fault(why, size)) return;
  const char* domain = env_text("KXDOMAIN");
  const char* user = env_text("KXUSER");
  if (rc == -KX_ENOTASK)
    snprintf(why, size,
             "no run-time manager of domain %s runs for user %s (kernel code %d): start one with "
             "KXDOMAIN=%s KXUSER=%s overseer (same KXAPP and KXNAME), or check KXDOMAIN and KXUSER",
             domain, user, rc, domain, user);
  else if (rc == -KX_ENOSLOT || rc == -KX_EACTIVE)
    snprintf(why, size,
             "all %d task slots of domain %s, user %s are taken (kernel code %d): the manager, each configured "
             "task and each program that has registered since the domain started keep one, and every kxctl "
             "running at the same time holds one; try again when one has ended",
             KX_NSLOTS, domain, user, -KX_ENOSLOT);
  else
    rtm_register_failure(rc, why, size);
}

// Runs the command for the registered task `tid`.
int run(int tid, Args* a) {
  int rc = EXIT_DONE;
  if (a->cmd == CMD_READ || a->cmd == CMD_WRITE || a->cmd == CMD_WAIT) {
    if ((rc = tag_kind(&a->tag)) != EXIT_DONE) return rc;
  }
  switch (a->cmd) {
    case CMD_READ: {
      static char text[kMaxText + 1];
      if (read_text(tid, &a->tag, text, sizeof text) != 0) {
        fprintf(stderr, "kxctl: read %s: the kernel refused (error %d)\n", a->tag.text, kx_errno(tid));
        return EXIT_FAILED;
      }
      printf("%s\n", text);
      return EXIT_DONE;
    }
    case CMD_WRITE:
      return do_write(tid, &a->tag, a->value, a->force);
    case CMD_WAIT: {
      Value v;
      if ((rc = parse_value(&a->tag, a->value, &v)) != EXIT_DONE) return rc;
      TagWait w{&a->tag, a->value};
      if ((rc = until(a->seconds, tid, tag_reached, &w)) == EXIT_DONE) return rc;
      return wait_failed(rc, "wait", a->tag.text, a->value, a->seconds);
    }
    case CMD_SIGNAL:
    case CMD_TERM: {
      if ((rc = need_task(tid, a->task)) != EXIT_DONE) return rc;
      bool sig = a->cmd == CMD_SIGNAL;
      if ((sig ? kx_send_sig(tid, a->task, static_cast<int>(a->number)) : kx_set_term_flag(tid, a->task)) == 0)
        return EXIT_DONE;
      fprintf(stderr, "kxctl: %s %s: %s (error %d)\n", sig ? "signal" : "term", a->task, task_error(kx_errno(tid)),
              kx_errno(tid));
      return EXIT_FAILED;
    }
    case CMD_LIST:
      return do_list(tid, a->all);
    case CMD_WAITTASK: {
      if ((rc = need_task(tid, a->task)) != EXIT_DONE) return rc;
      TaskWait w{a->task, a->number != 0};
      if ((rc = until(a->seconds, tid, task_reached, &w)) == EXIT_DONE) return rc;
      return wait_failed(rc, "waittask", a->task, a->number ? "1" : "0", a->seconds);
    }
    default:
      return EXIT_BADARG;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const KxProg prog = {"kxctl", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  if (argc >= 2 && !strcmp(argv[1], "-h")) return usage(stdout, EXIT_DONE);
  if (argc < 2) {
    fprintf(stderr, "kxctl: a command is missing\n");
    return usage(stderr, EXIT_BADARG);
  }
  if (argv[1][0] == '-') kx_prog_bad_option(&prog, argv[1], EXIT_BADARG);
  // Before the environment is looked at: proc is no task of an instance.
  if (!strcmp(argv[1], "proc")) return do_proc(argc, argv);
  Args a;
  int rc = parse_args(argc, argv, &a);
  if (rc != EXIT_DONE) return rc;
  // The kernel keeps a domain's and a user's name in 15 characters: a longer
  // one names no instance, and is refused by name with that limit.
  for (const char* var : {"KXDOMAIN", "KXUSER"}) {
    const char* value = getenv(var);
    if (value && strlen(value) > kNameMax) {
      fprintf(stderr, "kxctl: %s %s has %zu characters: a %s name has at most %zu\n", var, value, strlen(value),
              strcmp(var, "KXDOMAIN") == 0 ? "domain" : "user", kNameMax);
      return EXIT_BADARG;
    }
  }
  int tid = register_task(&a);
  if (tid < 0) {
    char why[512];  // the longest reason with names of 15 characters fits
    register_failure(tid, why, sizeof why);
    fprintf(stderr, "kxctl: cannot register as a task: %s\n", why);
    return EXIT_NOREG;
  }
  rc = run(tid, &a);
  kx_proc_exit(tid);
  return rc;
}
