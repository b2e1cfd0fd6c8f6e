// Mailboxes between two processes, beside a Unix-domain socket pair doing
// the same work in the same run.
//
//   BM_MailboxThroughput/B   one process appends B-byte messages to a
//                            mailbox that the other owns and takes them
//                            from: items_per_second, bytes_per_second
//   BM_UnixThroughput/B      baseline: the same messages through an
//                            AF_UNIX SOCK_SEQPACKET pair
//   BM_MailboxRoundTrip/B    request and reply: A writes a B-byte request
//                            (14-byte header naming A's reply mailbox) into
//                            B's mailbox; B wakes in kx_change_wait, takes
//                            it with kx_read_mbx and replies B bytes with
//                            kx_write_app_mbx into A's mailbox; A waits for
//                            the reply in kx_change_wait and takes it:
//                            rt_ns (mean), p50_ns, p99_ns, items_per_second
//   BM_UnixRoundTrip/B       baseline: the same exchange over a socket pair
//
// B is 16, 1024 and 61440 (60 KiB). A 60 KiB text takes a whole memory
// pool, so the database may have kPools pools. The writer of the throughput
// runs keeps at most a window of messages in flight: the reader counts the
// messages it has taken into a LONG tag every half window, and the writer
// waits on that tag in kx_change_wait when the window is full. Each mailbox
// gets a size limit just above the window, so a refused append (error 46)
// shows a fault in the flow control rather than throttling the writer.
// The windows are of the order of what a default Unix socket buffer queues
// of messages of that size.
//
// Every mailbox call takes the database lock, which is handed to the first
// waiter in queue order: with both sides busy on two cores, nearly every
// append and take finds the other side holding the lock and sleeps until it
// is handed over, so small messages go at the pace of process wake-ups. Run
// under `taskset -c 0` to see the same calls without that.
//
// The two sides are forked children; the benchmark process only starts
// them together, waits for both (bounded by kHangGuardSec: a child that
// dies or hangs gets the other one killed) and reaps them. The time is the
// children's own, from the first write to the last take. The database lives
// under a private KXSHMPREFIX and goes when the program ends.
// Run: build/bench/kx_mbx_bench
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_db.h"
#include "kernel/kx.h"

namespace {

constexpr uint32_t kMbxType = 0;
constexpr uint32_t kLongType = 1;
constexpr uint32_t kServerBox = kMbxType;              // the taker's / B's mailbox
constexpr uint32_t kReplyBox = kMbxType | (1u << 16);  // A's mailbox
constexpr uint32_t kAckTag = kLongType;                // messages taken so far
constexpr int kPools = 16;
constexpr int kHangGuardSec = 120;

// Per message size: the throughput window and message count, and the number
// of round trips.
struct SizeCase {
  int bytes;
  int window;
  int messages;
  int trips;
};
constexpr SizeCase kCases[] = {
    {16, 256, 200000, 20000},
    {1024, 64, 100000, 20000},
    {61440, 4, 10000, 5000},
};

const SizeCase* case_of(int64_t bytes) {
  for (const SizeCase& c : kCases)
    if (c.bytes == bytes) return &c;
  return nullptr;
}

int g_task = -1;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the two processes ---------------------------------------------------

// Shared with the children: their start and end times, a failure text per
// side, and the round-trip samples.
struct Run {
  int64_t t0;
  int64_t t1;
  char why[2][160];
  int64_t samples[1];
};

struct Job {
  Run* run;
  const SizeCase* sc;
  int role;     // 0 the writer / A, 1 the taker / B
  int fd;       // the child's socket end, -1 for the mailbox runs
  int ready_w;  // one byte when set up
  int go_r;     // one byte to start
};

__attribute__((format(printf, 2, 3))) int fail(const Job& j, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(j.run->why[j.role], sizeof j.run->why[j.role], fmt, ap);
  va_end(ap);
  return 1;
}

// Announces that the child is set up and waits for the start; false when
// the benchmark process gave up on the run.
bool ready_and_go(const Job& j) {
  char c = 'r';
  if (write(j.ready_w, &c, 1) != 1) return false;
  return read(j.go_r, &c, 1) == 1;
}

using Body = int (*)(const Job&);

size_t run_bytes(int samples) { return sizeof(Run) + sizeof(int64_t) * static_cast<size_t>(samples); }

Run* map_run(int samples) { return static_cast<Run*>(bench_shared_area(run_bytes(samples))); }

// Waits for SIGCHLD (blocked in this process) at most `ms` milliseconds.
void await_child_event(int ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  sigtimedwait(&set, nullptr, &ts);
}

// Collects whichever children have ended: status in st[i], done[i] set.
// True when one of them ended other than with status 0.
bool reap_some(const pid_t pid[2], bool done[2], int st[2]) {
  bool bad = false;
  for (int i = 0; i < 2; ++i) {
    if (done[i]) continue;
    if (waitpid(pid[i], &st[i], WNOHANG) == pid[i]) done[i] = true;
    if (done[i] && !(WIFEXITED(st[i]) && WEXITSTATUS(st[i]) == 0)) bad = true;
  }
  return bad;
}

void describe(const pid_t pid[2], const int st[2], const bool done[2], const bool stopped[2], const Run* run,
              std::string* why) {
  for (int i = 0; i < 2; ++i) {
    if (stopped[i]) continue;
    if (run->why[i][0]) {
      *why += run->why[i];
      *why += "; ";
    } else if (done[i] && WIFSIGNALED(st[i])) {
      *why += "child " + std::to_string(pid[i]) + " killed by signal " + std::to_string(WTERMSIG(st[i])) + "; ";
    } else if (done[i] && WIFEXITED(st[i]) && WEXITSTATUS(st[i]) != 0) {
      *why += "child " + std::to_string(pid[i]) + " exit " + std::to_string(WEXITSTATUS(st[i])) + "; ";
    }
  }
}

// Runs two bodies in two forked children, starts them together once both
// are set up, and waits for both. When one fails, dies or the hang guard
// runs out, the other is killed; both are always reaped. True when both
// ended with status 0; else `why` tells.
bool run_pair(Body body0, Body body1, Run* run, const SizeCase* sc, const int fds[2], std::string* why) {
  int ready[2], go[2];
  if (pipe(ready) != 0) {
    *why = "pipe failed";
    return false;
  }
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    *why = "pipe failed";
    return false;
  }
  const pid_t parent = getpid();
  pid_t pid[2] = {-1, -1};
  Body body[2] = {body0, body1};
  for (int i = 0; i < 2; ++i) {
    pid[i] = fork();
    if (pid[i] == 0) {
      // A child never outlives the benchmark process.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(3);
      close(ready[0]);
      close(go[1]);
      if (fds) close(fds[1 - i]);
      Job j = {run, sc, i, fds ? fds[i] : -1, ready[1], go[0]};
      _exit(body[i](j));
    }
    if (pid[i] < 0) break;
  }
  close(ready[1]);
  close(go[0]);
  if (fds) {
    close(fds[0]);
    close(fds[1]);
  }
  bool done[2] = {pid[0] < 0, pid[1] < 0};
  bool stopped[2] = {false, false};  // killed here, after the other failed
  int st[2] = {0, 0};
  bool ok = pid[0] > 0 && pid[1] > 0;
  if (!ok) *why = "fork failed; ";
  const int64_t deadline = now_ns() + static_cast<int64_t>(kHangGuardSec) * 1000000000;
  // Set-up: one byte from each child, or a child that ended, or the guard.
  for (int got = 0; ok && got < 2;) {
    pollfd p = {ready[0], POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r > 0) {
      char c[2];
      ssize_t n = read(ready[0], c, static_cast<size_t>(2 - got));
      if (n > 0) got += static_cast<int>(n);
    }
    if (reap_some(pid, done, st) || done[0] || done[1]) ok = false;
    if (now_ns() > deadline) {
      *why += "set-up hung; ";
      ok = false;
    }
  }
  if (ok) {
    const char start[2] = {'g', 'g'};
    ok = write(go[1], start, 2) == 2;
  }
  close(go[1]);  // a child still waiting for the start gives up
  close(ready[0]);
  // The run itself: wait for both, bounded.
  while (!done[0] || !done[1]) {
    if (reap_some(pid, done, st)) ok = false;
    if (done[0] && done[1]) break;
    bool late = now_ns() > deadline;
    if (late) *why += "hung; ";
    if (!ok || late) {
      ok = false;
      for (int i = 0; i < 2; ++i)
        if (!done[i] && kill(pid[i], SIGKILL) == 0) stopped[i] = true;
      for (int i = 0; i < 2; ++i)
        if (!done[i] && waitpid(pid[i], &st[i], 0) == pid[i]) done[i] = true;
      break;
    }
    await_child_event(1000);
  }
  if (!ok) describe(pid, st, done, stopped, run, why);
  return ok;
}

// ---- mailbox sides -------------------------------------------------------

int mbx_register(const Job& j, const char* name, uint32_t own_box) {
  int tid = kx_proc_init_app(name, "bench", "BENCH", "MAIN", "op");
  if (tid < 0) return -1;
  if (kx_set_owner_mbx(tid, own_box, 1) != 0) {
    fail(j, "%s: kx_set_owner_mbx error %d", name, kx_errno(tid));
    kx_proc_exit(tid);
    return -1;
  }
  return tid;
}

// Waits until the mailbox (or tag) has changed: 0, or the error number.
// A wake-up with nothing changed waits again.
int wait_change(int tid, uint32_t tag, void* value) {
  for (;;) {
    uint32_t index = 0;
    if (kx_change_wait(tid, &tag, 1, &index, value) == 0) return 0;
    int e = kx_errno(tid);
    if (e != KX_ENOCHANGE) return e;
  }
}

int mbx_writer(const Job& j) {
  int tid = kx_proc_init_app("writer", "bench", "BENCH", "MAIN", "op");
  if (tid < 0) return fail(j, "writer: cannot register");
  const int size = j.sc->bytes, window = j.sc->window, n = j.sc->messages;
  std::vector<char> text(static_cast<size_t>(size), 'w');
  kx_mbxdesc d = {text.data(), 0, static_cast<uint16_t>(size), {0}};
  if (!ready_and_go(j)) return 4;
  j.run->t0 = now_ns();
  int32_t acked = 0;
  for (int32_t sent = 0; sent < n;) {
    if (sent - acked >= window) {
      int32_t v = 0;
      int e = wait_change(tid, kAckTag, &v);
      if (e) return fail(j, "writer: kx_change_wait error %d", e);
      acked = v;
      continue;
    }
    memcpy(d.hdr, &sent, sizeof sent);
    if (kx_write_mbx(tid, kServerBox, &d) != 0)
      return fail(j, "writer: kx_write_mbx error %d at message %d", kx_errno(tid), sent);
    ++sent;
  }
  kx_proc_exit(tid);
  return 0;
}

int mbx_taker(const Job& j) {
  int tid = mbx_register(j, "taker", kServerBox);
  if (tid < 0) return fail(j, "taker: cannot register");
  const int size = j.sc->bytes, n = j.sc->messages;
  const int32_t step = std::max(1, j.sc->window / 2);
  std::vector<char> text(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  for (int32_t taken = 0; taken < n;) {
    kx_mbxdesc d = {text.data(), static_cast<uint16_t>(size), 0, {0}};
    if (kx_read_mbx(tid, kServerBox, &d, 0) == 0) {
      int32_t seq;
      memcpy(&seq, d.hdr, sizeof seq);
      if (d.len != size || seq != taken) return fail(j, "taker: message %d has length %u, number %d", taken, d.len, seq);
      ++taken;
      if (taken % step == 0 && kx_write(tid, &kAckTag, 1, &taken) != 0)
        return fail(j, "taker: kx_write error %d", kx_errno(tid));
      continue;
    }
    if (kx_errno(tid) != KX_EMBXEMPTY) return fail(j, "taker: kx_read_mbx error %d", kx_errno(tid));
    kx_mbxdesc peek = {nullptr, 0, 0, {0}};
    int e = wait_change(tid, kServerBox, &peek);
    if (e) return fail(j, "taker: kx_change_wait error %d", e);
  }
  j.run->t1 = now_ns();
  kx_proc_exit(tid);
  return 0;
}

// Request header (14 bytes): u16 number, u16 reply task id, u32 reply
// mailbox tag, 6 zero.
void put_header(kx_mbxdesc* d, uint16_t number, uint16_t tid, uint32_t tag) {
  memset(d->hdr, 0, sizeof d->hdr);
  memcpy(d->hdr, &number, 2);
  memcpy(d->hdr + 2, &tid, 2);
  memcpy(d->hdr + 4, &tag, 4);
}

int mbx_asker(const Job& j) {
  int tid = mbx_register(j, "asker", kReplyBox);
  if (tid < 0) return fail(j, "asker: cannot register");
  const int size = j.sc->bytes, n = j.sc->trips;
  std::vector<char> out(static_cast<size_t>(size), 'q'), in(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  j.run->t0 = now_ns();
  for (int k = 0; k < n; ++k) {
    int64_t a = now_ns();
    kx_mbxdesc req = {out.data(), 0, static_cast<uint16_t>(size), {0}};
    put_header(&req, static_cast<uint16_t>(k), static_cast<uint16_t>(tid), kReplyBox);
    if (kx_write_mbx(tid, kServerBox, &req) != 0) return fail(j, "asker: kx_write_mbx error %d", kx_errno(tid));
    kx_mbxdesc peek = {nullptr, 0, 0, {0}};
    int e = wait_change(tid, kReplyBox, &peek);
    if (e) return fail(j, "asker: kx_change_wait error %d", e);
    kx_mbxdesc rep = {in.data(), static_cast<uint16_t>(size), 0, {0}};
    if (kx_read_mbx(tid, kReplyBox, &rep, 0) != 0) return fail(j, "asker: kx_read_mbx error %d", kx_errno(tid));
    uint16_t number;
    memcpy(&number, rep.hdr, 2);
    if (number != static_cast<uint16_t>(k) || rep.len != size)
      return fail(j, "asker: reply %u of length %u to request %d", number, rep.len, k);
    j.run->samples[k] = now_ns() - a;
  }
  j.run->t1 = now_ns();
  kx_proc_exit(tid);
  return 0;
}

int mbx_server(const Job& j) {
  int tid = mbx_register(j, "server", kServerBox);
  if (tid < 0) return fail(j, "server: cannot register");
  const int size = j.sc->bytes, n = j.sc->trips;
  std::vector<char> text(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  for (int k = 0; k < n; ++k) {
    kx_mbxdesc peek = {nullptr, 0, 0, {0}};
    int e = wait_change(tid, kServerBox, &peek);
    if (e) return fail(j, "server: kx_change_wait error %d", e);
    kx_mbxdesc req = {text.data(), static_cast<uint16_t>(size), 0, {0}};
    if (kx_read_mbx(tid, kServerBox, &req, 0) != 0) return fail(j, "server: kx_read_mbx error %d", kx_errno(tid));
    uint16_t to;
    uint32_t to_tag;
    memcpy(&to, req.hdr + 2, 2);
    memcpy(&to_tag, req.hdr + 4, 4);
    kx_mbxdesc rep = {text.data(), 0, req.len, {0}};
    memcpy(rep.hdr, req.hdr, sizeof rep.hdr);
    if (kx_write_app_mbx(tid, to, to_tag, &rep) != 0)
      return fail(j, "server: kx_write_app_mbx error %d", kx_errno(tid));
  }
  kx_proc_exit(tid);
  return 0;
}

// ---- socket sides --------------------------------------------------------

// Sends or receives one whole message; false on an error, an end of file
// or a cut message.
bool send_msg(int fd, const char* p, int size) {
  ssize_t n;
  do n = send(fd, p, static_cast<size_t>(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == size;
}
bool recv_msg(int fd, char* p, int size) {
  ssize_t n;
  do n = recv(fd, p, static_cast<size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  return n == size;
}

int sock_writer(const Job& j) {
  const int size = j.sc->bytes, n = j.sc->messages;
  std::vector<char> text(static_cast<size_t>(size), 'w');
  if (!ready_and_go(j)) return 4;
  j.run->t0 = now_ns();
  for (int32_t k = 0; k < n; ++k) {
    memcpy(text.data(), &k, std::min<size_t>(sizeof k, text.size()));
    if (!send_msg(j.fd, text.data(), size)) return fail(j, "socket writer: send failed at %d", k);
  }
  return 0;
}

int sock_taker(const Job& j) {
  const int size = j.sc->bytes, n = j.sc->messages;
  std::vector<char> text(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  for (int32_t k = 0; k < n; ++k) {
    int32_t seq;
    if (!recv_msg(j.fd, text.data(), size)) return fail(j, "socket taker: recv failed at %d", k);
    memcpy(&seq, text.data(), sizeof seq);
    if (seq != k) return fail(j, "socket taker: message %d has number %d", k, seq);
  }
  j.run->t1 = now_ns();
  return 0;
}

int sock_asker(const Job& j) {
  const int size = j.sc->bytes, n = j.sc->trips;
  std::vector<char> out(static_cast<size_t>(size), 'q'), in(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  j.run->t0 = now_ns();
  for (int32_t k = 0; k < n; ++k) {
    int64_t a = now_ns();
    memcpy(out.data(), &k, sizeof k);
    if (!send_msg(j.fd, out.data(), size) || !recv_msg(j.fd, in.data(), size))
      return fail(j, "socket asker: exchange %d failed", k);
    int32_t number;
    memcpy(&number, in.data(), sizeof number);
    if (number != k) return fail(j, "socket asker: reply %d to request %d", number, k);
    j.run->samples[k] = now_ns() - a;
  }
  j.run->t1 = now_ns();
  return 0;
}

int sock_server(const Job& j) {
  const int size = j.sc->bytes, n = j.sc->trips;
  std::vector<char> text(static_cast<size_t>(size));
  if (!ready_and_go(j)) return 4;
  for (int32_t k = 0; k < n; ++k)
    if (!recv_msg(j.fd, text.data(), size) || !send_msg(j.fd, text.data(), size))
      return fail(j, "socket server: exchange %d failed", k);
  return 0;
}

// ---- the benchmarks ------------------------------------------------------

// Empties both mailboxes (a failed run may leave messages), sets their size
// limits to just above `window` messages of `bytes` and zeroes the counter
// of messages taken. False when a mailbox cannot be emptied.
bool mbx_reset(int bytes, int window) {
  const uint32_t boxes[2] = {kServerBox, kReplyBox};
  // A child killed in a failed run still holds its slot and owns its
  // mailbox: looking at the instance frees the slots of processes that are
  // gone, which ends their ownership.
  kglobals g;
  kx_get_app_globals(g_task, &g);
  for (uint32_t box : boxes) {
    for (;;) {
      kx_mbxdesc d = {nullptr, 0, 0, {0}};
      if (kx_read_mbx(g_task, box, &d, 0) == 0) continue;
      if (kx_errno(g_task) != KX_EMBXEMPTY) return false;
      break;
    }
  }
  uint32_t kb = (static_cast<uint32_t>(window) * (static_cast<uint32_t>(bytes) + 30u) + 1023u) / 1024u + 1u;
  uint16_t limits[2] = {static_cast<uint16_t>(kb), static_cast<uint16_t>(kb)};
  int32_t zero = 0;
  return kx_limit_mbx(g_task, 1, boxes, 2, limits) == 0 && kx_write(g_task, &kAckTag, 1, &zero) == 0;
}

void report_round_trips(benchmark::State& state, const Run* run, int n) {
  std::vector<int64_t> v(run->samples, run->samples + n);
  std::sort(v.begin(), v.end());
  state.counters["rt_ns"] = static_cast<double>(run->t1 - run->t0) / n;
  state.counters["p50_ns"] = static_cast<double>(v[static_cast<size_t>(n) / 2]);
  state.counters["p99_ns"] = static_cast<double>(v[static_cast<size_t>(n) * 99 / 100]);
}

enum Kind { THROUGHPUT, ROUND_TRIP };

void run_case(benchmark::State& state, Kind kind, bool mailbox) {
  const SizeCase* sc = case_of(state.range(0));
  if (!sc) {
    state.SkipWithError("no such message size");
    return;
  }
  const int n = kind == THROUGHPUT ? sc->messages : sc->trips;
  Run* run = map_run(n);
  if (!run) {
    state.SkipWithError("mmap failed");
    return;
  }
  for (auto _ : state) {
    memset(run, 0, run_bytes(n));
    std::string why;
    bool ok = false;
    if (mailbox) {
      if (!mbx_reset(sc->bytes, sc->window)) {
        state.SkipWithError("cannot empty the mailboxes");
        break;
      }
      ok = kind == THROUGHPUT ? run_pair(mbx_writer, mbx_taker, run, sc, nullptr, &why)
                              : run_pair(mbx_asker, mbx_server, run, sc, nullptr, &why);
    } else {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        break;
      }
      ok = kind == THROUGHPUT ? run_pair(sock_writer, sock_taker, run, sc, fds, &why)
                              : run_pair(sock_asker, sock_server, run, sc, fds, &why);
    }
    if (!ok || run->t1 <= run->t0) {
      if (why.empty()) why = "no time taken";
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(run->t1 - run->t0) / 1e9);
  }
  if (!state.error_occurred()) {
    state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
    if (kind == THROUGHPUT) state.SetBytesProcessed(static_cast<int64_t>(n) * sc->bytes * state.iterations());
    if (kind == ROUND_TRIP) report_round_trips(state, run, n);
  }
  munmap(run, run_bytes(n));
}

void BM_MailboxThroughput(benchmark::State& state) { run_case(state, THROUGHPUT, true); }
void BM_UnixThroughput(benchmark::State& state) { run_case(state, THROUGHPUT, false); }
void BM_MailboxRoundTrip(benchmark::State& state) { run_case(state, ROUND_TRIP, true); }
void BM_UnixRoundTrip(benchmark::State& state) { run_case(state, ROUND_TRIP, false); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const SizeCase& c : kCases) b->Arg(c.bytes);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MailboxThroughput)->Apply(sizes);
BENCHMARK(BM_UnixThroughput)->Apply(sizes);
BENCHMARK(BM_MailboxRoundTrip)->Apply(sizes);
BENCHMARK(BM_UnixRoundTrip)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  // The children's ends are collected with sigtimedwait: SIGCHLD stays
  // blocked so that none is lost between two looks.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  ktype types[2] = {type_rec(KX_KIND_MAILBOX, 2, 22, KX_LT_MAILBOX, 0, "MAILBOX"),
                    type_rec(KX_KIND_NUMERIC, 1, 4, KX_LT_LONG, 0, "LONG")};
  g_task = bench_db_open_types("kx_mbx_bench", types, 2, kPools);
  if (g_task < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_db_close();
  return 0;
}
