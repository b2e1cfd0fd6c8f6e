// demotask: a small task of the sample application, also used by the tests
// of the task-control library and the run-time manager.
//
//   demotask [-n NAME] [-d DESC] [-r FILE] [-b TAG] [-c TAG] [-s TAG] [-i] [-x]
//
//   -n NAME  task name to register under (default "demotask")
//   -d DESC  task description
//   -r FILE  record file: lines "start NAME", "signal NAME N", "stop NAME",
//            "crash NAME" are appended to it as they happen (the file may be
//            shared by several tasks; every line is one append)
//   -b TAG   heartbeat tag (name from the object table, "NAME[i]" for an
//            element): counts up while the task runs
//   -c TAG   clock tag: once a second the local time as seconds since
//            1980-01-01 (the SQL engine's base of seconds)
//   -s TAG   once the digital or analog TAG reads non-zero, stop with
//            SIGSTOP while holding the database lock (a test switch: a task
//            frozen by a debugger or a terminal as it holds the lock)
//   -i       ignore the termination flag (the task then ends only when its
//            manager is gone or it is killed)
//   -x       crash at once after registering (ends by SIGKILL)
//
// The task registers with KXNAME, KXDOMAIN and KXUSER from the environment
// (the manager's task start passes them on), enables kernel signal 15,
// reports status 1 and the text "running" in its status and message tags,
// and on termination reports status 0 and "stopping", records its stop and
// leaves. It also leaves, with exit code 4, when its manager (slot 0 of its
// instance) is no longer registered, so a test that fails half-way never
// leaves a task behind. Exit codes: 0 stopped (or --help), 2 bad arguments
// (the usage on standard error), 3 the database went away, 4 the manager is
// gone, 5 cannot register (the reason on standard error), 6 a tag named by
// -b, -c or -s cannot be looked up because the object table cannot be
// opened or read (said on standard error), 7 stopped, but a line could not
// be appended to the record file (said on standard error).
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/base/progopt.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "common/msg/timetext.h"
#include "kernel/kx.h"
#include "runtime/rtmenv.h"

namespace {

const char* g_record = nullptr;
bool g_record_failed = false;  // a line could not be appended

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
  if (!g_record) return;
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof line) return;
  // One whole line per append, so the lines of several tasks never mix: the
  // stream's buffer holds the line until the close writes it in one go.
  // The line is there only once the close has succeeded (the write may
  // happen, or fail, only there).
  FILE* f = fopen(g_record, "ae");
  const bool ok = f && fputs(line, f) >= 0;
  const int err = errno;
  const bool closed = !f || fclose(f) == 0;
  if (!ok || !closed) {
    // A line that is not there is no event that did not happen: said, and
    // the run's exit code tells it.
    fprintf(stderr, "demotask: cannot append to the record file %s: %s\n", g_record, strerror(ok ? errno : err));
    g_record_failed = true;
  }
}

// The tag id, 0xFFFFFFFF when there is no such tag, kUnread when the
// object table cannot be opened or read.
constexpr uint32_t kUnread = 0xFFFFFFFEu;
int g_lookup_errno = 0;  // the cause of the last kUnread (0: none known)
uint32_t find_tag_id(const char* text) {
  const char* app = getenv("KXAPP");
  if (!app || !text) return 0xFFFFFFFFu;
  char name[64];
  snprintf(name, sizeof name, "%s", text);
  unsigned index = 0;
  if (char* b = strchr(name, '[')) {
    index = static_cast<unsigned>(strtoul(b + 1, nullptr, 10));
    *b = 0;
  }
  CtFile ct{};
  errno = 0;
  if (object_open(&ct, app) != CT_OK) {
    g_lookup_errno = errno;
    return kUnread;
  }
  ObjectRecord r{};
  errno = 0;
  int found = object_find(&ct, name, &r);
  g_lookup_errno = errno;
  ct_close(&ct);
  if (found == -2) return kUnread;
  if (found != 0 || r.offset + index > 0xFFFE) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(r.segment) | (static_cast<uint32_t>(r.offset + index) << 16);
}

// Tag id of "NAME" or "NAME[i]" from the application's object table
// (0xFFFFFFFF when there is no such tag); false when the table cannot be
// opened or read, which is no answer (said on standard error).
bool find_tag(const char* text, uint32_t* id) {
  *id = find_tag_id(text);
  if (*id != kUnread) return true;
  *id = 0xFFFFFFFFu;
  fprintf(stderr, "demotask: cannot read the object table %s/ct/object.ct to find %s: %s\n", getenv("KXAPP"), text,
          g_lookup_errno ? strerror(g_lookup_errno) : "not a whole object table");
  return false;
}

// Writes a number into a tag of any numeric or digital type.
void write_number(int tid, uint32_t tag, double v) {
  int16_t lt = -1, off = 0;
  if ((tag & 0xFFFF) == 0xFFFF || kx_get_tag_info(&tag, 1, &lt, &off) != 0) return;
  uint8_t buf[8] = {0};
  if (lt == KX_LT_DIGITAL || lt == KX_LT_ANALOG) {
    int16_t x = static_cast<int16_t>(v);
    memcpy(buf, &x, sizeof x);
  } else if (lt == KX_LT_LONG) {
    int32_t x = static_cast<int32_t>(v);
    memcpy(buf, &x, sizeof x);
  } else if (lt == KX_LT_FLOAT) {
    memcpy(buf, &v, sizeof v);
  } else {
    return;
  }
  kx_write(tid, &tag, 1, buf);
}

void write_text(int tid, uint32_t tag, const char* text) {
  int16_t lt = -1, off = 0;
  if ((tag & 0xFFFF) == 0xFFFF || kx_get_tag_info(&tag, 1, &lt, &off) != 0 || lt != KX_LT_MESSAGE) return;
  char copy[81];
  snprintf(copy, sizeof copy, "%s", text);
  size_t n = strlen(copy);
  while (n > 0 && copy[n - 1] == '\n') copy[--n] = 0;
  kx_msgdesc d{copy, static_cast<uint16_t>(sizeof copy), static_cast<uint16_t>(n)};
  kx_write(tid, &tag, 1, &d);
}

// Local time as seconds since 1980-01-01 00:00:00.
int32_t clock_seconds() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  constexpr int64_t k1980 = 315532800;  // 1980-01-01 in seconds since 1970
  return static_cast<int32_t>(static_cast<int64_t>(timegm(&local)) - k1980);
}

void report(int tid, int status, const char* key) {
  uint32_t tag;
  if (kx_get_stat_tag(tid, &tag) == 0) write_number(tid, tag, status);
  if (kx_get_msg_tag(tid, &tag) == 0) write_text(tid, tag, msg_get(key));
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = "demotask";
  const char* desc = "demo task";
  const char* beat_name = nullptr;
  const char* clock_name = nullptr;
  const char* freeze_name = nullptr;
  bool ignore_term = false, crash = false;
  static const char kUsage[] =
      "usage: demotask [-n NAME] [-d DESC] [-r FILE] [-b TAG] [-c TAG] [-s TAG] [-i] [-x]\n"
      "  -n NAME  register under the task name NAME (default demotask)\n"
      "  -d DESC  the task's description (default \"demo task\")\n"
      "  -r FILE  append a line to FILE at each start, kernel signal, stop and crash\n"
      "  -b TAG   count up in TAG (NAME or NAME[i]) while the task runs: a heartbeat\n"
      "  -c TAG   write the local time to TAG once a second, in seconds since 1980\n"
      "  -s TAG   stop (SIGSTOP) holding the database lock once TAG is non-zero\n"
      "  -i       ignore the termination flag: end only when the manager is gone\n"
      "  -x       crash (SIGKILL) at once after registering\n"
      "The instance is named by KXNAME, KXDOMAIN and KXUSER; tags come from $KXAPP.\n";
  const KxProg prog = {"demotask", kUsage, nullptr};
  kx_prog_start(&prog, argc, argv);
  int opt;
  opterr = 0;  // the one line below says what is wrong
  for (;;) {
    // The argument getopt reads next: named when it is wrong.
    const char* at = optind < argc ? argv[optind] : "";
    if ((opt = getopt(argc, argv, "n:d:r:b:c:s:ix")) == -1) break;
    switch (opt) {
      case 'n': name = optarg; break;
      case 'd': desc = optarg; break;
      case 'r': g_record = optarg; break;
      case 'b': beat_name = optarg; break;
      case 'c': clock_name = optarg; break;
      case 's': freeze_name = optarg; break;
      case 'i': ignore_term = true; break;
      case 'x': crash = true; break;
      default:
        char option[3] = {'-', static_cast<char>(optopt), '\0'};
        if (optopt && strchr("ndrbcs", optopt)) kx_prog_missing_value(&prog, option, 2);
        kx_prog_bad_option(&prog, at, 2);
    }
  }
  if (optind < argc) {
    fprintf(stderr, "demotask: unexpected argument '%s'\n", argv[optind]);
    fputs(kUsage, stderr);
    return 2;
  }
  msg_init("demotask");
  int tid = kx_proc_init(name, desc);
  if (tid < 0) {
    char why[256];
    rtm_register_failure(tid, why, sizeof why);
    fprintf(stderr, "demotask: %s %s: %s\n", msg_get("noreg"), name, why);
    return 5;
  }
  kx_hold_sig(tid, 15, 0);
  if (ignore_term) kx_hold_sig(tid, KX_SIG_TERM, 1);
  record("start %s\n", name);
  report(tid, 1, "running");
  if (crash) {
    record("crash %s\n", name);
    kill(getpid(), SIGKILL);
  }
  uint32_t beat = 0xFFFFFFFFu, clock = 0xFFFFFFFFu, freeze = 0xFFFFFFFFu;
  if ((beat_name && !find_tag(beat_name, &beat)) || (clock_name && !find_tag(clock_name, &clock)) ||
      (freeze_name && !find_tag(freeze_name, &freeze))) {
    report(tid, 0, "stopping");
    record("stop %s\n", name);
    kx_proc_exit(tid);
    return 6;
  }
  int32_t last_second = 0;
  double count = 0;
  int manager = tid & ~0xFF;
  for (;;) {
    if (beat != 0xFFFFFFFFu) write_number(tid, beat, ++count);
    if (clock != 0xFFFFFFFFu) {
      const int32_t now = clock_seconds();
      if (now != last_second) write_number(tid, clock, now);
      last_second = now;
    }
    for (int sig; (sig = kx_recv_sig(tid)) >= 2;) record("signal %s %d\n", name, sig);
    int16_t frozen = 0;
    if (freeze != 0xFFFFFFFFu && kx_lock(tid) == 0) {
      if (kx_read(tid, &freeze, 1, &frozen) == 0 && frozen != 0) {
        record("freeze %s\n", name);
        raise(SIGSTOP);
        freeze = 0xFFFFFFFFu;  // once
      }
      kx_unlock(tid);
    }
    int term = kx_test_term_flag(tid);
    if (term < 0) return 3;
    if (term == 1) break;
    kglobals g;
    if (kx_get_app_globals(manager, &g) != 0) return 3;
    if (!(g.active & 1u)) return 4;
    sleep_ms(20);
  }
  report(tid, 0, "stopping");
  record("stop %s\n", name);
  kx_proc_exit(tid);
  return g_record_failed ? 7 : 0;
}
