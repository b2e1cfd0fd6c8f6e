// Session layer over real loopback sockets, with lansend (and nsi_peer for
// the calling side) as separate processes. Stations are named through a
// hosts file (ALPHA 127.0.0.11, BETA 127.0.0.12, GAMMA 127.0.0.13); the
// service KXLAN has port 0 in the services file, so the listening socket
// takes a free port, read back with netmbport.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lanrecv/session/landiag.h"
#include "lanrecv/session/nsi.h"
#include "lanrecv/session/nsi_internal.h"
#include "testing/kxtest.h"

namespace {

const char* kHeader = "AA0109000300000000001C55";

class Nsi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    kxt::write_file(dir_.file("hosts"),
                    "# test stations\n127.0.0.1 LOCALNODE\n127.0.0.11 alpha\n"
                    "127.0.0.12 BETA beta-alias\n127.0.0.13 GAMMA\n");
    kxt::write_file(dir_.file("services"), "KXLAN 0/tcp\nKXPEER 0/tcp # peer\n");
    setenv("KXHOSTS", dir_.file("hosts").c_str(), 1);
    setenv("KXSERVICES", dir_.file("services").c_str(), 1);
    setenv("SELECT_TIME", "5", 1);
    lan_reset_diag();
    so_set_send_times(10, 10);
  }
  void TearDown() override {
    netterm();
    lan_close_log();
    lan_reset_diag();
  }

  void start(int sessions = 8) {
    ASSERT_EQ(netinit(&mb_, "LOCALNODE", 0, 0, sessions, 0), 0);
    ASSERT_EQ(netname(mb_, "LOCALNODE", NSI_NAME_ADD, "KXLAN", "", 0), 0);
  }
  int listen(const char* who) { return netopen(mb_, who, "KXLAN", "", NSI_LISTEN_BOTH); }
  std::string port() const { return std::to_string(netmbport(mb_)); }

  std::vector<std::string> sender(const char* from, std::vector<std::string> steps,
                                  std::vector<std::string> opts = {}) {
    std::vector<std::string> argv = {KX_HELPER_LANSEND, "--from", from, "--to", "127.0.0.1",
                                     "--port", port()};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }

  // Starts the layer with send times ST (s) and SD (ms) and writes 32 MiB to
  // session ALPHA, whose station (127.0.0.11) connects and reads nothing, with
  // a send buffer so small that the write is held up at once; `check` (with
  // `ctx`) is the stop check during the write. netwrite's result; *sid the
  // session.
  int write_to_peer_that_never_reads(int st, int sd, int* sid, NsiStopCheck check = nullptr,
                                     void* ctx = nullptr) {
    so_set_send_times(st, sd);
    start();
    *sid = listen("ALPHA");
    kxt::Child s(sender("127.0.0.11", {"say:waiting", "pause:60000"}, {"--rcvbuf", "4096"}));
    if (event().msg != MBM_CONNECT) {
      ADD_FAILURE() << "no connect";
      return 0;
    }
    int32_t small = 4096;
    netctl(*sid, NSI_CTL_SNDBUF, &small);
    std::vector<uint8_t> big(32 << 20);
    nsi_set_stop_check(check, ctx);
    const int written = netwrite(*sid, big.data(), static_cast<int>(big.size()));
    nsi_set_stop_check(nullptr, nullptr);
    return written;
  }

  // The next event, pumping netreceive with short waits (a hang guard only).
  netbuf event(int len = 12) {
    netbuf e{};
    for (int i = 0; i < 120; i++) {
      e.len = len;
      e.timeout_ms = 500;
      e.data = buf_;
      if (netreceive(mb_, &e) == 0) return e;
    }
    ADD_FAILURE() << "no event";
    return e;
  }

  int state(int sid) {
    int32_t st = -1;
    netctl(sid, NSI_CTL_STATE, &st);
    return st;
  }

  kxt::TempDir dir_;
  int mb_ = -1;
  uint8_t buf_[1 << 16] = {};
};

std::string hex(const uint8_t* p, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST_F(Nsi, ConnectAssembledDataAndHangupOnPeerClose) {
  start();
  int alpha = listen("ALPHA");
  int beta = listen("BETA");
  ASSERT_GE(alpha, 0);
  ASSERT_GE(beta, 0);
  EXPECT_EQ(state(alpha), OSS_LSTN);
  kxt::Child s(sender("127.0.0.11", {"send:AA0109000300", "pause:2000", "send:000000001C55",
                                     "read:4", "close"}));
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(e.state, OSS_BOTH);
  EXPECT_EQ(e.len, 0);
  e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(hex(buf_, 12), kHeader);
  EXPECT_EQ(netwrite(alpha, reinterpret_cast<const uint8_t*>("pong"), 4), 4);
  e = event();
  EXPECT_EQ(e.msg, MBM_HANGUP);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(e.error, NSI_ECLOSED);
  EXPECT_TRUE(s.wait_line("recv 70 6F 6E 67"));
  EXPECT_EQ(s.wait().code, 0);
  EXPECT_EQ(state(beta), OSS_LSTN);
  // Closed and opened again, the station is listened for once more.
  ASSERT_EQ(netclose(alpha), 0);
  alpha = listen("ALPHA");
  kxt::Child again(sender("127.0.0.11", {"send:" + std::string(kHeader), "close"}));
  e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, alpha);
}

TEST_F(Nsi, ReadySessionsAreHandedOutInListOrderWithOnePoll) {
  start();
  int alpha = listen("ALPHA");
  int beta = listen("BETA");
  std::vector<std::string> steps = {"stdin", "send:" + std::string(kHeader), "say:sent", "waiteof"};
  kxt::Child b(sender("127.0.0.12", steps));
  ASSERT_EQ(event().sid, beta);
  kxt::Child a(sender("127.0.0.11", steps));
  ASSERT_EQ(event().sid, alpha);
  b.send_line("go");
  a.send_line("go");
  ASSERT_TRUE(a.wait_line("sent"));
  ASSERT_TRUE(b.wait_line("sent"));
  // Both sockets readable: one poll serves the two calls, in list order.
  int fa = g_nsi.sess[alpha].so->sock, fb = g_nsi.sess[beta].so->sock;
  ASSERT_TRUE(kxt::wait_until([&] {
    pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
    return poll(p, 2, 0) == 2;
  }));
  NsiMailbox* mb = &g_nsi.mb[mb_];
  uint32_t polls = mb->polls;
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, alpha);
  e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, beta);
  EXPECT_EQ(mb->polls, polls + 1);
}

// Three headers in one write, then the peer closes: each request gets its
// own bytes, in order, whether the mailbox or the one session is asked,
// and the hang-up comes only after the last of them.
TEST_F(Nsi, BytesOfOneWriteAreHandedOutRequestByRequestBeforeTheHangup) {
  start();
  int alpha = listen("ALPHA");
  const std::string a = "AA0108000000000000001C55", b = "AA0201000100000000001255",
                    c = "AA0304000000000000000C55";
  kxt::Child s(sender("127.0.0.11", {"stdin", "send:" + a + b + c, "say:sent", "stdin", "close"}));
  ASSERT_EQ(event().msg, MBM_CONNECT);
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("sent"));
  netbuf e = event();
  ASSERT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(hex(buf_, 12), a);
  // One recv() took the whole write: the socket is empty, the rest waits
  // in the session.
  pollfd p{g_nsi.sess[alpha].so->sock, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  e = netbuf{};
  e.len = 12;
  e.timeout_ms = 5000;
  e.data = buf_;
  ASSERT_EQ(netrec_one(mb_, &e, alpha), 0);
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(hex(buf_, 12), b);
  e = event();
  ASSERT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(hex(buf_, 12), c);
  s.send_line("go");
  e = event();
  EXPECT_EQ(e.msg, MBM_HANGUP);
  EXPECT_EQ(e.error, NSI_ECLOSED);
  // Reopened, the session starts from the new connection's bytes only.
  ASSERT_EQ(netclose(alpha), 0);
  alpha = listen("ALPHA");
  kxt::Child again(sender("127.0.0.11", {"send:" + c, "waiteof"}));
  ASSERT_EQ(event().msg, MBM_CONNECT);
  e = event();
  ASSERT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(hex(buf_, 12), c);
}

TEST_F(Nsi, UnknownHostIsAcceptedAndClosedWithoutEvent) {
  start();
  int alpha = listen("ALPHA");
  kxt::Child g(sender("127.0.0.13", {"waiteof"}));
  bool seen = false;
  bool ended = false;
  ASSERT_TRUE(kxt::wait_until([&] {
    netbuf e{};
    e.len = 12;
    e.timeout_ms = 100;
    e.data = buf_;
    if (netreceive(mb_, &e) == 0) seen = true;
    if (!ended) ended = g.wait_line("by peer", std::chrono::milliseconds(20));
    return ended;
  })) << g.output();
  EXPECT_FALSE(seen) << g.output();
  EXPECT_EQ(state(alpha), OSS_LSTN);
}

TEST_F(Nsi, NoPortMessageListensAgain) {
  start();
  int alpha = listen("ALPHA");
  kxt::Child s(sender("127.0.0.11", {"pause:15000"}, {"--no-portmsg"}));
  ASSERT_TRUE(s.wait_line("connected"));
  // The event loop waits for the port message without blocking: the
  // connection is taken, no event comes, and after 100 tries of 100 ms the
  // session listens again.
  bool seen = false;
  auto pump = [&] {
    netbuf e{};
    e.len = 12;
    e.timeout_ms = 500;
    e.data = buf_;
    if (netreceive(mb_, &e) == 0) seen = true;
  };
  ASSERT_TRUE(kxt::wait_until([&] {
    pump();
    return state(alpha) != OSS_LSTN;
  }));
  ASSERT_TRUE(kxt::wait_until([&] {
    pump();
    return state(alpha) == OSS_LSTN;
  }));
  EXPECT_FALSE(seen);
  kxt::Child ok(sender("127.0.0.11", {"waiteof"}));
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, alpha);
}

// A peer that stops in the middle of a request or of its port message holds
// up nobody: the other session's data comes at once, with a single call
// that waits no longer than asked.
TEST_F(Nsi, StalledPeersDoNotHoldUpTheOthers) {
  start();
  int alpha = listen("ALPHA");
  int beta = listen("BETA");
  int gamma = listen("GAMMA");
  kxt::Child a(sender("127.0.0.11", {"send:AA0109", "say:half", "pause:20000"}));
  ASSERT_EQ(event().sid, alpha);
  ASSERT_TRUE(a.wait_line("half"));
  kxt::Child g(sender("127.0.0.13", {"say:silent", "pause:20000"}, {"--no-portmsg"}));
  ASSERT_TRUE(g.wait_line("silent"));
  kxt::Child b(sender("127.0.0.12", {"send:" + std::string(kHeader), "say:sent", "waiteof"}));
  ASSERT_TRUE(b.wait_line("sent"));
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, beta);
  e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, beta);
  EXPECT_EQ(hex(buf_, 12), kHeader);
  // ALPHA holds its partial header; GAMMA is not reported connected.
  EXPECT_EQ(netheld(alpha), 3);
  EXPECT_EQ(state(alpha), OSS_BOTH);
  EXPECT_NE(state(gamma), OSS_LSTN);
}

// A session told its own length delivers events of that length while the
// others keep the caller's.
TEST_F(Nsi, SessionLengthAppliesToThatSessionOnly) {
  start();
  int alpha = listen("ALPHA");
  int beta = listen("BETA");
  kxt::Child a(sender("127.0.0.11", {"stdin", "send:" + std::string(kHeader) + "0102030405", "waiteof"}));
  ASSERT_EQ(event().sid, alpha);
  kxt::Child b(sender("127.0.0.12", {"stdin", "send:" + std::string(kHeader), "waiteof"}));
  ASSERT_EQ(event().sid, beta);
  EXPECT_EQ(netwant(alpha, 17), 0);
  EXPECT_EQ(netwant(alpha, 1 << 20), -1);
  a.send_line("go");
  b.send_line("go");
  std::vector<netbuf> got;
  for (int i = 0; i < 2; i++) got.push_back(event());
  for (const netbuf& e : got) {
    ASSERT_EQ(e.msg, MBM_DATA);
    EXPECT_EQ(e.len, e.sid == alpha ? 17 : 12);
  }
}

TEST_F(Nsi, TricklingPeerIsCutAfterSelectTimeInTotal) {
  setenv("SELECT_TIME", "1", 1);
  start();
  int alpha = listen("ALPHA");
  std::vector<std::string> steps;
  for (int i = 0; i < 12; i++) {
    steps.push_back("send:AA");
    steps.push_back("pause:400");
  }
  steps.push_back("waiteof");
  kxt::Child s(sender("127.0.0.11", steps));
  netbuf e = event();
  ASSERT_EQ(e.msg, MBM_CONNECT);
  e = event();
  EXPECT_EQ(e.msg, MBM_HANGUP);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(e.error, ETIMEDOUT);
}

TEST_F(Nsi, SecondPieceAfterSelectTimeEndsTheConnection) {
  setenv("SELECT_TIME", "1", 1);
  start();
  int alpha = listen("ALPHA");
  kxt::Child s(sender("127.0.0.11", {"send:AA0109000300", "pause:3000", "send:000000001C55",
                                     "waiteof"}));
  ASSERT_EQ(event().msg, MBM_CONNECT);
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_HANGUP);
  EXPECT_EQ(e.sid, alpha);
  ASSERT_EQ(netclose(alpha), 0);
  EXPECT_TRUE(s.wait_line("by peer"));
}

// A port of our own in use; the one below it free.
int busy_port(int* holder) {
  for (int attempt = 0; attempt < 50; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t al = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    listen(fd, 1);
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b = a;
    b.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) - 1));
    bool below_free = bind(probe, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    close(probe);
    if (below_free) {
      *holder = fd;
      return ntohs(a.sin_port);
    }
    close(fd);
  }
  return -1;
}

TEST_F(Nsi, BusyPortFailsWithoutRetryAndTakesALowerOneWithRetry) {
  int holder = -1;
  int p = busy_port(&holder);
  ASSERT_GT(p, 0);
  kxt::write_file(dir_.file("services"), "KXLAN " + std::to_string(p) + "/tcp\n");
  start();
  EXPECT_EQ(netmbport(mb_), p);
  EXPECT_EQ(listen("ALPHA"), -2);
  ASSERT_EQ(netname(mb_, "LOCALNODE", NSI_NAME_ADD, "KXLAN", "", 1), 0);
  EXPECT_GE(listen("ALPHA"), 0);
  EXPECT_EQ(netmbport(mb_), p - 1);
  close(holder);
}

TEST_F(Nsi, AnyPeerSessionTakesThePeersNameAndOthersStillConnect) {
  start();
  int any = netopen(mb_, "*", "KXLAN", "", NSI_LISTEN_BOTH);
  int beta = listen("BETA");
  kxt::Child a(sender("127.0.0.11", {"waiteof"}));
  netbuf e = event();
  ASSERT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, any);
  char name[NSI_NAME_MAX + 1];
  ASSERT_EQ(netctl(any, NSI_CTL_REMOTE_NAME, name), 0);
  EXPECT_STREQ(name, "alpha");
  kxt::Child b(sender("127.0.0.12", {"waiteof"}));
  e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_EQ(e.sid, beta);
}

TEST_F(Nsi, PeerThatNeverReadsMakesTheWriteFailAfterSendTimeout) {
  int alpha = -1;
  EXPECT_EQ(write_to_peer_that_never_reads(1, 10, &alpha), -1);
  EXPECT_EQ(g_nsi.sess[alpha].so->so_retcode, EAGAIN);
}

// A send held up by a peer that reads nothing asks the task's stop check
// between its pauses (never over a second apart, whatever ST), and gives up
// once the task stops: a stop is never held for ST. Here ST is 10 minutes
// and the check says "stop" at its third question.
TEST_F(Nsi, HeldUpWriteGivesUpOnceTheTaskStops) {
  int alpha = -1;
  int asked = 0;
  const int written = write_to_peer_that_never_reads(
      600, 10, &alpha, [](void* ctx) { return ++*static_cast<int*>(ctx) >= 3; }, &asked);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(g_nsi.sess[alpha].so->so_retcode, EINTR);
}

TEST_F(Nsi, ManyOpenDescriptorsChangeNothing) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
  setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<int> fds;
  for (int i = 0; i < 1100; i++) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fds.back(), 1100);
  start();
  int alpha = listen("ALPHA");
  kxt::Child s(sender("127.0.0.11", {"send:" + std::string(kHeader), "close"}));
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_CONNECT);
  EXPECT_GE(g_nsi.sess[alpha].so->sock, 1024);
  e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(hex(buf_, 12), kHeader);
  EXPECT_EQ(event().msg, MBM_HANGUP);
  for (int fd : fds) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(Nsi, CallingSideBetweenTwoProcesses) {
  for (int mode : {NSI_CALL_BOTH, NSI_CALL_SEND}) {
    SCOPED_TRACE(mode);
    start();
    int local = listen("LOCALNODE");
    kxt::Child peer({KX_HELPER_NSI_PEER, "PEERNODE", std::to_string(mode), "LOCALNODE", port()});
    netbuf e = event();
    ASSERT_EQ(e.msg, MBM_CONNECT);
    ASSERT_EQ(e.sid, local);
    ASSERT_TRUE(peer.wait_line("sent"));
    e = event();
    ASSERT_EQ(e.msg, MBM_DATA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 12), "hello world!");
    if (mode == NSI_CALL_BOTH) {
      EXPECT_EQ(g_nsi.sess[local].so->port_msg, 0);  // no listening socket of its own
      EXPECT_EQ(netwrite(local, reinterpret_cast<const uint8_t*>("back to you!"), 12), 12);
      EXPECT_TRUE(peer.wait_line("data back to you!"));
    } else {
      // Send-only callers listen themselves and announce that port.
      std::string out = peer.output();
      size_t at = out.find("port ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(g_nsi.sess[local].so->port_msg, std::stoi(out.substr(at + 5)));
    }
    EXPECT_EQ(peer.wait().code, 0);
    netterm();
  }
}

// Bytes handed to netwrite and then a close at once: the calling side's
// close lets every byte reach the peer before its end, and the listening
// side hands out every byte before the hang-up. The listening socket's
// small receive buffer keeps most of a large write queued at the sender
// when it closes. Many rounds, in one thread, no pauses.
TEST_F(Nsi, EveryByteSentBeforeACloseArrivesBeforeTheHangup) {
  start();
  int local = listen("LOCALNODE");
  ASSERT_GE(local, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(g_nsi.mb[mb_].lsock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  int cmb = -1;
  ASSERT_EQ(netinit(&cmb, "PEERNODE", 0, 0, 8, 0), 0);
  ASSERT_EQ(netname(cmb, "PEERNODE", NSI_NAME_ADD, "KXPEER", "", 0), 0);
  struct Case {
    int bytes;
    int rounds;
  };
  const Case cases[] = {{12, 60}, {1200, 20}, {36000, 5}};
  std::vector<uint8_t> out(36000), in(36000);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; round++) {
      SCOPED_TRACE(std::to_string(c.bytes) + " bytes, round " + std::to_string(round));
      int caller = netopen(cmb, "LOCALNODE", port().c_str(), "", NSI_CALL_BOTH);
      ASSERT_GE(caller, 0);
      netbuf e{};
      ASSERT_TRUE(kxt::wait_until([&] {
        e = netbuf{12, 100, buf_, 0, 0, 0, 0};
        return netreceive(cmb, &e) == 0;
      }));
      ASSERT_EQ(e.msg, MBM_CONNECT);
      e = event();
      ASSERT_EQ(e.msg, MBM_CONNECT);
      ASSERT_EQ(e.sid, local);
      ASSERT_EQ(netwrite(caller, out.data(), c.bytes), c.bytes);
      ASSERT_EQ(netclose(caller), 0);
      int got = 0;
      for (;;) {
        e = event(12);
        if (e.msg != MBM_DATA) break;
        ASSERT_LE(got + 12, c.bytes);
        memcpy(in.data() + got, buf_, 12);
        got += 12;
      }
      EXPECT_EQ(got, c.bytes);
      EXPECT_EQ(memcmp(in.data(), out.data(), static_cast<size_t>(got)), 0);
      EXPECT_EQ(e.msg, MBM_HANGUP);
      EXPECT_EQ(e.error, NSI_ECLOSED);
      ASSERT_EQ(netclose(local), 0);
      local = listen("LOCALNODE");
      ASSERT_GE(local, 0);
      if (HasFailure()) return;
    }
  }
}

// A station that closes and connects again at once, before its old
// connection's end has been handed out: the new connection waits for the
// station's session instead of being closed, and comes after the old one's
// last bytes and hang-up. With another station listening earlier in the
// list its session is the one the walk meets first; alone, nobody listens
// when the new connection is accepted.
TEST_F(Nsi, StationThatReconnectsAtOnceIsServedAfterItsOldConnectionEnds) {
  const std::string h1 = kHeader, h2 = "AA0204000000000000000C55";
  for (bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "another station first" : "alone");
    start();
    int beta = other_first ? listen("BETA") : -1;
    int alpha = listen("ALPHA");
    kxt::Child s(sender("127.0.0.11", {"stdin", "send:" + h1, "reconnect", "send:" + h2, "say:again",
                                       "read:4", "close"}));
    netbuf e = event();
    ASSERT_EQ(e.msg, MBM_CONNECT);
    ASSERT_EQ(e.sid, alpha);
    s.send_line("go");
    ASSERT_TRUE(s.wait_line("again")) << s.output();
    e = event();
    ASSERT_EQ(e.msg, MBM_DATA);
    EXPECT_EQ(hex(buf_, 12), h1);
    e = event();
    ASSERT_EQ(e.msg, MBM_HANGUP);
    EXPECT_EQ(e.sid, alpha);
    EXPECT_EQ(e.error, NSI_ECLOSED);
    ASSERT_EQ(netclose(alpha), 0);
    alpha = listen("ALPHA");
    e = event();
    ASSERT_EQ(e.msg, MBM_CONNECT);
    EXPECT_EQ(e.sid, alpha);
    e = event();
    ASSERT_EQ(e.msg, MBM_DATA);
    EXPECT_EQ(hex(buf_, 12), h2);
    EXPECT_EQ(netwrite(alpha, reinterpret_cast<const uint8_t*>("pong"), 4), 4);
    EXPECT_EQ(s.wait().code, 0) << s.output();
    EXPECT_NE(s.output().find("recv 70 6F 6E 67"), std::string::npos) << s.output();
    if (beta >= 0) {
      EXPECT_EQ(state(beta), OSS_LSTN);
    }
    netterm();
  }
}

// A second connection from a station whose first one stays open waits for
// the port-message wait and is then closed; the first is untouched.
TEST_F(Nsi, SecondConnectionOfAConnectedStationIsClosedAfterTheWait) {
  start();
  int alpha = listen("ALPHA");
  kxt::Child first(sender("127.0.0.11", {"say:first", "stdin", "send:" + std::string(kHeader), "waiteof"}));
  ASSERT_EQ(event().msg, MBM_CONNECT);
  kxt::Child second(sender("127.0.0.11", {"waiteof"}));
  ASSERT_TRUE(kxt::wait_until([&] {
    netbuf e{12, 100, buf_, 0, 0, 0, 0};
    netreceive(mb_, &e);
    return second.wait_line("by peer", std::chrono::milliseconds(10));
  }, std::chrono::seconds(60))) << second.output();
  EXPECT_EQ(second.wait().code, 0);
  EXPECT_EQ(state(alpha), OSS_BOTH);
  first.send_line("go");
  netbuf e = event();
  EXPECT_EQ(e.msg, MBM_DATA);
  EXPECT_EQ(e.sid, alpha);
  EXPECT_EQ(hex(buf_, 12), kHeader);
}

TEST_F(Nsi, ControlRequestsAndMailboxLife) {
  std::string log = dir_.file("trace.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_set_level("CN1");
  start(4);
  int32_t v[3];
  ASSERT_EQ(netctl(-1, NSI_CTL_NUMBERS, v), 0);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], 8);
  EXPECT_EQ(v[2], 512);
  char text[NSI_NAME_MAX + 1];
  ASSERT_EQ(netctl(-1, NSI_CTL_MSGFILE, text), 0);
  EXPECT_STREQ(text, "WinSock");
  int32_t st;
  EXPECT_EQ(netctl(3, NSI_CTL_STATE, &st), -1);
  EXPECT_NE(kxt::read_file(log).find("ERROR in badsid(): session ID 3 is invalid"), std::string::npos);
  int alpha = listen("ALPHA");
  ASSERT_EQ(netctl(alpha, NSI_CTL_REMOTE_ADDR, &st), 0);
  EXPECT_EQ(st, static_cast<int32_t>(htonl(0x7F00000B)));
  EXPECT_EQ(netctl(alpha, 99, &st), -1);
  EXPECT_EQ(listen("NOSUCHHOST"), -1);
  EXPECT_EQ(netopen(mb_, "ALPHA", "NOSUCHSERVICE", "", NSI_LISTEN_BOTH), -1);
  EXPECT_EQ(netcrmb(mb_), -1);
  EXPECT_STREQ(netmbname(mb_), "LOCALNODE");
  ASSERT_EQ(netclose(alpha), 0);
  EXPECT_EQ(netclose(alpha), -1);
  EXPECT_EQ(netcrmb(mb_), 0);
  EXPECT_EQ(netmbname(mb_), nullptr);
}

TEST(NsiWait, TimeoutsOfASecondOrMoreCountInWholeSeconds) {
  EXPECT_EQ(nsi_wait_ms(1500), 1000);
  EXPECT_EQ(nsi_wait_ms(500), 500);
  EXPECT_EQ(nsi_wait_ms(2999), 2000);
  EXPECT_EQ(nsi_wait_ms(-1), -1);
}

}  // namespace
