// Helper program of the stored-list and attribute tests, linked with
// librtcore. It registers with kx_proc_init (KXNAME, KXDOMAIN, KXUSER from
// the environment) under the given name, prints "registered <tid>", then:
//   kx_lister list <name> <start>
//       enables signal 2, waits for it ("signal <n>"), reads its stored list
//       ("list <count> <first id>"), then waits on the list from <start> with
//       kx_change_wait_tag_list on analog tags:
//       "changed <rc> <errno> <index> <tag> <value>"
//   kx_lister attr <name> <change mask> <analog tag>
//       sets its attribute change mask and waits in kx_change_wait on the
//       tag: "changed <rc> <errno> <index> <value>"
// Each line is printed once the step it names is done; "waiting" comes just
// before the blocking call.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/kx.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int tid = kx_proc_init(argv[2], "list test helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 2;
  if (mode == "list") {
    kx_hold_sig(tid, KX_SIG_TAGLIST, 0);
    printf("waiting\n");
    int sig = -1;
    // A list stored before the wait leaves its signal pending: the wait then
    // returns at once.
    if (kx_wait(tid, 3) == -1 && kx_errno(tid) == KX_ESIGNAL) sig = kx_recv_sig(tid);
    printf("signal %d\n", sig);
    std::vector<uint32_t> ids(16);
    uint32_t n = 0;
    int r = kx_get_tag_list(tid, ids.data(), static_cast<int>(ids.size()), &n);
    printf("list %d %u %u\n", r, n, n ? ids[0] : 0u);
    uint32_t index = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), tag = 0;
    int16_t v = -1;
    printf("waiting\n");
    r = kx_change_wait_tag_list(tid, &tag, &index, &v);
    printf("changed %d %d %u %u %d\n", r, kx_errno(tid), index, tag, v);
    rc = 0;
  } else if (mode == "attr" && argc == 5) {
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
