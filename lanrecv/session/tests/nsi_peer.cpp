// Calling side of the session layer, run as its own process by nsi_test:
//
//   nsi_peer NODE MODE REMOTE PORT
//
// Takes a mailbox named NODE, adds the name with the service "KXPEER" (its
// own listening port in mode 2), calls REMOTE at PORT in MODE (2 send only,
// 3 send and receive), reports the connect event, sends "hello world!",
// and in mode 3 waits for 12 bytes back. Prints one line per step; exit 0
// when all went as expected.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lanrecv/session/nsi.h"

namespace {

// Next event other than "no event", with a bound against hangs.
bool next_event(int mb, netbuf* e, int len, uint8_t* buf) {
  for (int i = 0; i < 120; i++) {
    e->len = len;
    e->timeout_ms = 500;
    e->data = buf;
    if (netreceive(mb, e) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 5) return 2;
  int mode = atoi(argv[2]);
  int mb;
  if (netinit(&mb, argv[1], 0, 0, 4, 0) != 0) return 1;
  if (netname(mb, argv[1], NSI_NAME_ADD, "KXPEER", "", 0) != 0) return 1;
  int sid = netopen(mb, argv[3], argv[4], "", mode);
  if (sid < 0) {
    printf("open failed %d\n", sid);
    return 1;
  }
  netbuf e{};
  uint8_t buf[64] = {};
  if (!next_event(mb, &e, 12, buf) || e.msg != MBM_CONNECT) {
    printf("no connect (%d)\n", e.msg);
    return 1;
  }
  printf("connected state %d port %d\n", e.state, netmbport(mb));
  const char* hello = "hello world!";
  if (netwrite(sid, reinterpret_cast<const uint8_t*>(hello), 12) != 12) return 1;
  printf("sent\n");
  if (mode == NSI_CALL_BOTH) {
    if (!next_event(mb, &e, 12, buf) || e.msg != MBM_DATA) {
      printf("no data (%d)\n", e.msg);
      return 1;
    }
    printf("data %.12s\n", reinterpret_cast<char*>(buf));
  }
  netclose(sid);
  netname(mb, argv[1], NSI_NAME_DELETE, "KXPEER", "", 0);
  netcrmb(mb);
  netterm();
  printf("done\n");
  return 0;
}
