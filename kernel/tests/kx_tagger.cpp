// Helper program of the tag tests, linked with librtcore. It registers with
// kx_proc_init (KXNAME, KXDOMAIN, KXUSER from the environment), prints
// "registered <tid>", then:
//   kx_tagger wait <name> <start> <tag>...   waits in kx_change_wait on
//            analog tags and prints "changed <rc> <errno> <index> <value>"
//   kx_tagger write <name> <analog tag> <value> <long tag> <value>
//            writes both, reads the long tag back: "wrote <rc> long <value>"
//   kx_tagger echo <name> <long A> <long B> <n>   n times: waits for a change
//            of A and writes its value into B; prints "echoed <n>"
//   kx_tagger drive <name> <long A> <long B> <n>  for v = 1..n: writes v into
//            A and waits until B reads v; prints "at <v>" every 1,000 values
//            and "drove <n>"
//   kx_tagger churn <name>   registers and leaves in a loop until a line (or
//            the end) arrives on standard input; prints "churned <count>"
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kx.h"

namespace {

// Waits for a change of the long tag and gives its value; false on an error.
bool next_value(int tid, uint32_t id, int32_t* v) {
  uint32_t index = 0;
  if (kx_change_wait(tid, &id, 1, &index, v) == 0) return true;
  printf("wait failed %d\n", kx_errno(tid));
  return false;
}

// The two exchange partners: 0 when all n values went round.
int exchange(int tid, bool driver, uint32_t a, uint32_t b, int32_t n) {
  for (int32_t v = 1; v <= n; ++v) {
    int32_t got = 0;
    if (driver) {
      if (kx_write(tid, &a, 1, &v) != 0) return 1;
      do
        if (!next_value(tid, b, &got)) return 1;
      while (got != v);
      if (v % 1000 == 0) printf("at %d\n", v);
    } else {
      if (!next_value(tid, a, &got) || kx_write(tid, &b, 1, &got) != 0) return 1;
    }
  }
  printf("%s %d\n", driver ? "drove" : "echoed", n);
  return 0;
}

// Registration and exit in a loop until standard input has something to say.
int churn(const char* name) {
  long count = 0;
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  while (poll(&in, 1, 0) == 0) {
    int tid = kx_proc_init(name, "churn");
    if (tid < 0 || kx_proc_exit(tid) != 0) {
      printf("churn failed %d\n", tid);
      return 1;
    }
    ++count;
  }
  printf("churned %ld\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && std::string(argv[1]) == "churn") return churn(argv[2]);
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int tid = kx_proc_init(argv[2], "tag test helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 2;
  if (mode == "wait" && argc >= 5) {
    uint32_t index = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    std::vector<uint32_t> ids;
    for (int i = 4; i < argc; ++i) ids.push_back(static_cast<uint32_t>(strtoul(argv[i], nullptr, 0)));
    int16_t v = -1;
    printf("waiting\n");
    int r = kx_change_wait(tid, ids.data(), static_cast<int>(ids.size()), &index, &v);
    printf("changed %d %d %u %d\n", r, kx_errno(tid), index, v);
    rc = 0;
  } else if ((mode == "echo" || mode == "drive") && argc == 6) {
    rc = exchange(tid, mode == "drive", static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)),
                  static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)), atoi(argv[5]));
  } else if (mode == "write" && argc == 7) {
    uint32_t ids[2] = {static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)),
                       static_cast<uint32_t>(strtoul(argv[5], nullptr, 0))};
    unsigned char buf[6];
    int16_t a = static_cast<int16_t>(atoi(argv[4]));
    int32_t l = atoi(argv[6]);
    memcpy(buf, &a, 2);
    memcpy(buf + 2, &l, 4);
    int r = kx_write(tid, ids, 2, buf);
    int32_t back = 0;
    kx_read(tid, &ids[1], 1, &back);
    printf("wrote %d long %d\n", r, back);
    rc = 0;
  }
  kx_exit_trap();
  return rc;
}
