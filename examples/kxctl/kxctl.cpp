// kxctl: a small control task for scripts and tests. It registers as a task
// of the instance named by KXNAME, KXDOMAIN and KXUSER, does one thing and
// leaves, so that a script can look at a running application and wait for
// what it expects instead of sleeping.
//
//   kxctl read TAG                       prints the value
//   kxctl write TAG VALUE
//   kxctl signal TASK N                  kernel signal N to a task
//   kxctl term TASK                      sets the task's termination flag
//   kxctl list                           one line per configured slot:
//                                        "<slot> <name> <active 0/1> <pid>"
//   kxctl wait TAG VALUE [SECONDS]       until the tag reads VALUE
//   kxctl waittask TASK 1|0 [SECONDS]    until the task is active (1) or not (0)
//
// TAG is a name of the application's object table (KXAPP), "NAME[i]" for
// element i; VALUE is a number, or the text of a message tag. Waits poll
// every 20 ms and give up after SECONDS (default 60). Exit codes: 0 done,
// 1 bad arguments or a failed operation, 2 cannot register, 3 the wait ran
// out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/timetext.h"
#include "kernel/kx.h"

namespace {

constexpr uint32_t kNoTag = 0xFFFFFFFFu;

uint32_t find_tag(const char* text) {
  const char* app = getenv("KXAPP");
  if (!app || !text || strlen(text) >= 64) return kNoTag;
  char name[64];
  snprintf(name, sizeof name, "%s", text);
  unsigned index = 0;
  if (char* b = strchr(name, '[')) {
    index = static_cast<unsigned>(strtoul(b + 1, nullptr, 10));
    *b = 0;
  }
  CtFile ct{};
  if (object_open(&ct, app) != CT_OK) return kNoTag;
  ObjectRecord r{};
  int found = object_find(&ct, name, &r);
  ct_close(&ct);
  if (found != 0 || r.offset + index > 0xFFFE) return kNoTag;
  return static_cast<uint32_t>(r.segment) | (static_cast<uint32_t>(r.offset + index) << 16);
}

// The value of a tag as text. 0, or -1 when it cannot be read.
int read_text(int tid, uint32_t tag, char* out, size_t size) {
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&tag, 1, &lt, &off) != 0) return -1;
  uint8_t buf[16] = {0};
  char text[256];
  if (lt == KX_LT_MESSAGE) {
    kx_msgdesc d{text, static_cast<uint16_t>(sizeof text - 1), 0};
    memcpy(buf, &d, sizeof d);
  }
  if (kx_read_no_clear(tid, &tag, 1, buf) != 0) return -1;
  switch (lt) {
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
      snprintf(out, size, "%g", v);
      return 0;
    }
    case KX_LT_MESSAGE: {
      kx_msgdesc d;
      memcpy(&d, buf, sizeof d);
      text[d.len < sizeof text ? d.len : sizeof text - 1] = 0;
      snprintf(out, size, "%s", text);
      return 0;
    }
    default:
      return -1;
  }
}

int write_text(int tid, uint32_t tag, const char* value) {
  int16_t lt = -1, off = 0;
  if (kx_get_tag_info(&tag, 1, &lt, &off) != 0) return -1;
  uint8_t buf[16] = {0};
  char copy[256];
  switch (lt) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG: {
      int16_t v = static_cast<int16_t>(strtol(value, nullptr, 10));
      memcpy(buf, &v, sizeof v);
      break;
    }
    case KX_LT_LONG: {
      int32_t v = static_cast<int32_t>(strtol(value, nullptr, 10));
      memcpy(buf, &v, sizeof v);
      break;
    }
    case KX_LT_FLOAT: {
      double v = strtod(value, nullptr);
      memcpy(buf, &v, sizeof v);
      break;
    }
    case KX_LT_MESSAGE: {
      if (strlen(value) >= sizeof copy) return -1;
      snprintf(copy, sizeof copy, "%s", value);
      kx_msgdesc d{copy, static_cast<uint16_t>(sizeof copy), static_cast<uint16_t>(strlen(copy))};
      memcpy(buf, &d, sizeof d);
      break;
    }
    default:
      return -1;
  }
  return kx_write(tid, &tag, 1, buf) == 0 ? 0 : -1;
}

bool same_value(const char* a, const char* b) {
  char* ea;
  char* eb;
  double x = strtod(a, &ea), y = strtod(b, &eb);
  if (*a && *b && !*ea && !*eb) return x == y;
  return strcmp(a, b) == 0;
}

bool task_active(int tid, const char* task) {
  int target = kx_name_to_id(tid, task);
  if (target < 0) return false;
  kglobals g;
  return kx_get_app_globals(target, &g) == 0 && ((g.active >> (target & 0xFF)) & 1u);
}

long seconds_arg(int argc, char** argv, int i) { return argc > i ? strtol(argv[i], nullptr, 10) : 60; }

bool until(long seconds, int tid, bool (*done)(int, const char*, const char*), const char* a, const char* b) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done(tid, a, b)) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) return false;
    sleep_ms(20);
  }
}

int usage() {
  fprintf(stderr,
          "usage: kxctl read TAG | write TAG VALUE | signal TASK N | term TASK | list |\n"
          "             wait TAG VALUE [SECONDS] | waittask TASK 1|0 [SECONDS]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  int tid = kx_proc_init("kxctl", "control task");
  if (tid < 0) {
    fprintf(stderr, "kxctl: cannot register as a task (%d)\n", tid);
    return 2;
  }
  int rc = 1;
  if (!strcmp(cmd, "read") && argc == 3) {
    char text[256];
    uint32_t tag = find_tag(argv[2]);
    if (tag != kNoTag && read_text(tid, tag, text, sizeof text) == 0) {
      printf("%s\n", text);
      rc = 0;
    }
  } else if (!strcmp(cmd, "write") && argc == 4) {
    uint32_t tag = find_tag(argv[2]);
    rc = tag != kNoTag && write_text(tid, tag, argv[3]) == 0 ? 0 : 1;
  } else if (!strcmp(cmd, "signal") && argc == 4) {
    rc = kx_send_sig(tid, argv[2], atoi(argv[3])) == 0 ? 0 : 1;
  } else if (!strcmp(cmd, "term") && argc == 3) {
    rc = kx_set_term_flag(tid, argv[2]) == 0 ? 0 : 1;
  } else if (!strcmp(cmd, "list") && argc == 2) {
    kglobals g{};
    kx_get_app_globals(tid, &g);
    for (int s = 0; s < KX_NSLOTS; ++s) {
      kproc p;
      int target = (tid & ~0xFF) | s;
      if (kx_get_proc(target, &p) != 0 || !p.name[0]) continue;
      char name[33];
      memcpy(name, p.name, 32);
      name[32] = 0;
      printf("%d %s %u %u\n", s, name, (g.active >> s) & 1u, static_cast<unsigned>(p.pid));
    }
    rc = 0;
  } else if (!strcmp(cmd, "wait") && (argc == 4 || argc == 5)) {
    uint32_t tag = find_tag(argv[2]);
    if (tag != kNoTag) {
      static uint32_t wait_tag;
      wait_tag = tag;
      auto done = [](int t, const char* value, const char*) {
        char text[256];
        return read_text(t, wait_tag, text, sizeof text) == 0 && same_value(text, value);
      };
      rc = until(seconds_arg(argc, argv, 4), tid, done, argv[3], nullptr) ? 0 : 3;
    }
  } else if (!strcmp(cmd, "waittask") && (argc == 4 || argc == 5)) {
    auto done = [](int t, const char* task, const char* want) { return task_active(t, task) == (atoi(want) != 0); };
    rc = until(seconds_arg(argc, argv, 4), tid, done, argv[2], argv[3]) ? 0 : 3;
  } else {
    kx_proc_exit(tid);
    return usage();
  }
  kx_proc_exit(tid);
  return rc;
}
