// Helper program of the tag tests, linked with librtcore. It registers with
// kx_proc_init (KXNAME, KXDOMAIN, KXUSER from the environment), prints
// "registered <tid>", then:
//   kx_tagger wait <name> <start> <tag>...   waits in kx_change_wait on
//            analog tags and prints "changed <rc> <errno> <index> <value>"
//   kx_tagger write <name> <analog tag> <value> <long tag> <value>
//            writes both, reads the long tag back: "wrote <rc> long <value>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kx.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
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
