// Test helper: a client of the historian in a process of its own.
//
//   hsr_partial_client NAME HIST REPLY ID kill|exit
//   hsr_partial_client NAME HIST REPLY ID whole BODYFILE
//
// Registers as task NAME of the instance the environment names (KXNAME,
// KXDOMAIN, KXUSER) and writes an execute request with message id ID into
// the mailbox tag HIST, naming the mailbox tag REPLY for the reply (tag ids
// as numbers). "kill" and "exit" write only the first part of a body of
// 120000 bytes, print "sent", and then die: "kill" by SIGKILL with its task
// still registered, "exit" after leaving the kernel. "whole" owns REPLY,
// sends the body of BODYFILE (in parts above 60000 bytes), waits for the
// reply with its id and prints "result R" (the reply's result); exit 1 when
// a kernel call fails.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/kx.h"

namespace {

constexpr uint16_t kExec = 11;
constexpr size_t kPart = 60000;

void put_le(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

int write_message(int tid, uint32_t hist, uint32_t reply, uint32_t id, const std::string& text) {
  kx_mbxdesc d{};
  d.text = const_cast<char*>(text.data());
  d.cap = d.len = static_cast<uint16_t>(text.size());
  std::string h;
  put_le(&h, reply, 4);
  put_le(&h, 0, 2);
  put_le(&h, kExec, 2);
  put_le(&h, id, 4);
  put_le(&h, static_cast<uint16_t>(tid), 2);
  memcpy(d.hdr, h.data(), 14);
  return kx_write_mbx(tid, hist, &d);
}

// Part i of a body: u32 parts still to come, u32 total, the bytes.
std::string part(const std::string& body, size_t i) {
  const size_t n = (body.size() + kPart - 1) / kPart;
  std::string p;
  put_le(&p, n - 1 - i, 4);
  put_le(&p, body.size(), 4);
  p += body.substr(i * kPart, kPart);
  return p;
}

// Waits for the reply with this id in the owned mailbox; its result, or -1.
int wait_reply(int tid, uint32_t reply, uint32_t id) {
  for (;;) {
    uint32_t count = 0;
    if (kx_count_mbx(tid, reply, &count) != 0) return -1;
    if (count == 0) {
      uint32_t index = 0;
      kx_mbxdesc first{};
      if (kx_change_wait(tid, &reply, 1, &index, &first) != 0 && kx_errno(tid) != KX_ESIGNAL) return -1;
      continue;
    }
    kx_mbxdesc peek{};
    uint32_t copied = 0;
    if (kx_query_mbx(tid, reply, &peek, 0, 1, &copied) != 0 || copied == 0) return -1;
    std::string buf(peek.len + 1u, '\0');
    kx_mbxdesc in{};
    in.text = buf.data();
    in.cap = peek.len;
    if (kx_read_mbx(tid, reply, &in, 0) != 0) return -1;
    if (static_cast<uint32_t>(get_le(in.hdr + 8, 4)) == id) return static_cast<int16_t>(get_le(in.hdr + 6, 2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: hsr_partial_client NAME HIST REPLY ID kill|exit|whole [BODYFILE]\n");
    return 2;
  }
  const uint32_t hist = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  const uint32_t reply = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const uint32_t id = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
  const std::string mode = argv[5];
  const int tid = kx_proc_init(argv[1], "historian client");
  if (tid < 0) {
    fprintf(stderr, "hsr_partial_client: cannot register: %d\n", tid);
    return 1;
  }
  if (mode == "kill" || mode == "exit") {
    if (write_message(tid, hist, reply, id, part(std::string(2 * kPart, '\0'), 0)) != 0) return 1;
    if (mode == "exit") kx_proc_exit(tid);
    printf("sent\n");
    fflush(stdout);
    if (mode == "kill") raise(SIGKILL);
    _exit(0);
  }
  if (mode != "whole" || argc < 7) return 2;
  std::ifstream in(argv[6], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  if (kx_set_owner_mbx(tid, reply, 1) != 0) return 1;
  if (body.size() <= kPart) {
    if (write_message(tid, hist, reply, id, body) != 0) return 1;
  } else {
    for (size_t i = 0; i * kPart < body.size(); ++i)
      if (write_message(tid, hist, reply, id, part(body, i)) != 0) return 1;
  }
  const int result = wait_reply(tid, reply, id);
  printf("result %d\n", result);
  fflush(stdout);
  kx_proc_exit(tid);
  return result < 0 ? 1 : 0;
}
