// hsfake MBX_TAG STEP...: a test helper task that plays a historian with
// replies fixed in advance. It owns the mailbox (a tag id) and works
// through its steps in order; a reply goes under the request's message id
// to the requester's mailbox as its instance sees it, with the result and
// the body (hex bytes) of the step:
//   R:HEX    take the next request and answer it
//   HOLD     take the next request and keep it unanswered
//   HR:HEX   take the next request and keep it; answer the one kept before
//   CR:HEX   answer the request kept
//   XR:HEX   answer the request kept under its session id but the next slot
// Then it ends. Exit codes: 0 done, 2 bad arguments, 3 kernel failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kx.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: hsfake MBX_TAG RESULT:HEX...\n", stderr);
    return 2;
  }
  uint32_t mbx = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
  const int tid = kx_proc_init("hsfake", "fixed replies");
  if (tid < 0 || kx_set_owner_mbx(tid, mbx, 1) != 0) return 3;
  printf("ready\n");
  fflush(stdout);
  kx_mbxdesc held{}, current{};
  static char buf[65536];
  for (int a = 2; a < argc; ++a) {
    const char* step = argv[a];
    const bool hold = strcmp(step, "HOLD") == 0;
    const bool take = step[0] != 'C' && step[0] != 'X';
    if (take) {
      uint32_t count = 0;
      while (kx_count_mbx(tid, mbx, &count) == 0 && count == 0) {
        uint32_t index = 0;
        uint8_t value[64];
        if (kx_change_wait(tid, &mbx, 1, &index, value) != 0) return 3;
      }
      current = kx_mbxdesc{};
      current.text = buf;
      current.cap = 65535;
      if (kx_read_mbx(tid, mbx, &current, 0) != 0) return 3;
    }
    if (hold) {
      held = current;
      continue;
    }
    const bool to_held = step[0] == 'H' || step[0] == 'C' || step[0] == 'X';
    const kx_mbxdesc in = to_held ? held : current;
    if (step[0] == 'H') held = current;
    const char* arg = to_held ? step + 1 : step;
    const char* colon = strchr(arg, ':');
    if (!colon) return 2;
    const int result = atoi(arg);
    std::string body;
    for (const char* p = colon + 1; p[0] && p[1]; p += 2) {
      char hex[3] = {p[0], p[1], 0};
      body.push_back(static_cast<char>(strtoul(hex, nullptr, 16)));
    }
    const uint32_t reply = in.hdr[0] | (in.hdr[1] << 8) | (in.hdr[2] << 16) | (static_cast<uint32_t>(in.hdr[3]) << 24);
    const int sender = in.hdr[12] | (in.hdr[13] << 8);
    kx_mbxdesc out{};
    memcpy(out.hdr, in.hdr, sizeof out.hdr);
    out.hdr[6] = static_cast<uint8_t>(result);
    out.hdr[7] = static_cast<uint8_t>(result >> 8);
    if (step[0] == 'X') {
      const uint16_t slot = static_cast<uint16_t>((in.hdr[8] | (in.hdr[9] << 8)) + 1);
      out.hdr[8] = static_cast<uint8_t>(slot);
      out.hdr[9] = static_cast<uint8_t>(slot >> 8);
    }
    out.hdr[12] = static_cast<uint8_t>(tid);
    out.hdr[13] = static_cast<uint8_t>(tid >> 8);
    out.text = body.data();
    out.cap = out.len = static_cast<uint16_t>(body.size());
    if (kx_write_app_mbx(tid, sender, reply, &out) != 0) return 3;
  }
  kx_proc_exit(tid);
  return 0;
}
