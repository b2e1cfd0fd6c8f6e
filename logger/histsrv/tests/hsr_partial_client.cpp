// Test helper: a client of the historian in a process of its own.
//
//   hsr_partial_client NAME HIST REPLY ID kill|exit|hold
//   hsr_partial_client NAME HIST REPLY ID whole BODYFILE
//
// Registers as task NAME of the instance the environment names (KXNAME,
// KXDOMAIN, KXUSER) and writes an execute request with message id ID (the
// first request of session ID >> 16: its low 16 bits are 0) into the
// mailbox tag HIST, naming the mailbox tag REPLY for the reply (tag ids as
// numbers), through the tests' requester. "kill" and "exit" write only the
// first part of a body of 120000 bytes, print "sent", and then die: "kill"
// by SIGKILL with its task still registered, "exit" after leaving the
// kernel. "hold" writes the same first part, prints "sent" and stays a
// live client in the middle of its body until SIGTERM, then leaves the
// kernel and exits 0. "whole" owns REPLY, sends the body of BODYFILE (in parts above
// 60000 bytes), waits for the reply with its id and prints "result R" (the
// reply's result); exit 1 when a kernel call fails or no reply comes.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/kx.h"
#include "logger/histsrv/tests/hsrclient.h"

namespace {

constexpr uint32_t kPart = 60000;

volatile sig_atomic_t g_end = 0;

void on_term(int) { g_end = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: hsr_partial_client NAME HIST REPLY ID kill|exit|hold|whole [BODYFILE]\n");
    return 2;
  }
  const uint32_t hist = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
  const uint32_t reply = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  const uint32_t id = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
  const std::string mode = argv[5];
  if ((id & 0xFFFF) != 0) return 2;
  const int tid = kx_proc_init(argv[1], "historian client");
  if (tid < 0) {
    fprintf(stderr, "hsr_partial_client: cannot register: %d\n", tid);
    return 1;
  }
  hct::Requester rq(tid, reply, hist, static_cast<uint16_t>(id >> 16));
  if (mode == "hold") {
    // SIGTERM is blocked until the wait, so that one sent at any moment
    // ends it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    signal(SIGTERM, on_term);
  }
  if (mode == "kill" || mode == "exit" || mode == "hold") {
    // The first of two parts: u32 parts still to come, u32 total, bytes.
    hct::Body first;
    first.u32(1).u32(2 * kPart).raw(std::string(kPart, '\0'));
    if (rq.write_raw(hct::EXEC, id, first.b) != 0) return 1;
    if (mode == "exit") kx_proc_exit(tid);
    printf("sent\n");
    fflush(stdout);
    if (mode == "kill") raise(SIGKILL);
    if (mode == "hold") {
      sigset_t none;
      sigemptyset(&none);
      while (!g_end) sigsuspend(&none);
      kx_proc_exit(tid);
    }
    _exit(0);
  }
  if (mode != "whole" || argc < 7) return 2;
  std::ifstream in(argv[6], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (kx_set_owner_mbx(tid, reply, 1) != 0) return 1;
  const hct::Reply r = rq.wait(rq.send(hct::EXEC, ss.str()));
  printf("result %d\n", r.got ? r.result : -1);
  fflush(stdout);
  kx_proc_exit(tid);
  return r.got ? 0 : 1;
}
