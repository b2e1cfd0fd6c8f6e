// Helper program of the attribute tests, linked with
// librtcore. It registers with kx_proc_init (KXNAME, KXDOMAIN, KXUSER from
// the environment) under the given name, prints "registered <tid>", then:
//   kx_lister attr <name> <change mask> <analog tag>
//       sets its attribute change mask and waits in kx_change_wait on the
//       tag: "changed <rc> <errno> <index> <value>"
// Each line is printed once the step it names is done; "waiting" comes just
// before the blocking call.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/kx.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int tid = kx_proc_init(argv[2], "list test helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 2;
  if (mode == "attr" && argc == 5) {
    uint32_t mask = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    uint32_t id = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    kx_set_change_mask(tid, &mask);
    uint32_t index = 0;
    int16_t v = -1;
    printf("waiting\n");
    int r = kx_change_wait(tid, &id, 1, &index, &v);
    printf("changed %d %d %u %d\n", r, kx_errno(tid), index, v);
    rc = 0;
  }
  kx_exit_trap();
  return rc;
}
