// lansend: a sending station for the LAN receive task.
//
// It stands in for the remote station: it connects over TCP from a chosen
// source address, sends the two-byte port message that opens every
// connection (its own port number in this machine's byte order) and then
// runs the steps of its command line in order, printing one line per thing
// that arrives. It speaks only what goes over the wire and links nothing of
// the receiver.
//
//   lansend freeport
//   lansend [--from ADDR] --to ADDR --port N [--portmsg N | --no-portmsg]
//           [--rcvbuf N] STEP...
//
// Steps:
//   send:HEX      raw bytes (hex digits, blanks and '.' ignored)
//   pause:MS      sleep
//   read:N        read exactly N bytes; prints "recv HEX" or "eof"
//   waiteof       read until the peer closes; prints "eof by peer" or
//                 "reset by peer"
//   stdin         wait for a line on standard input (a go from the caller)
//   shutrd        stop reading (shutdown of the receive side)
//   fill          send until the socket takes no more; prints "full"
//   close         orderly close     reset   close with a reset
//   say:TEXT      prints TEXT (lets a test wait for a point in the run)
//
// Output lines: "connected", "recv ...", "eof", "full", "done"; an
// error prints "error: ..." and exits with 1. Exit 0 when every step ran.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kReadGuardMs = 60000;  // against a hang only

struct Station {
  int fd = -1;
  bool closed = false;
};

int fail(const char* what) {
  int err = errno;
  printf("error: %s (%s)\n", what, strerror(err));
  if (err == ECONNRESET || err == EPIPE) printf("reset by peer\n");
  fflush(stdout);
  return 1;
}

void pause_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool parse_hex(const char* s, std::vector<uint8_t>* out) {
  int hi = -1;
  for (; *s; s++) {
    char c = *s;
    if (c == ' ' || c == '.' || c == ':') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return hi < 0;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly n bytes: 1 done, 0 the peer closed, -1 error or hang guard.
int read_exact(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, kReadGuardMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) return 0;
    got += static_cast<size_t>(k);
  }
  return 1;
}

void print_hex(const char* tag, const uint8_t* p, size_t n) {
  printf("%s", tag);
  for (size_t i = 0; i < n; i++) printf("%s%02X", i ? " " : " ", p[i]);
  printf("\n");
}

int freeport() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return fail("bind");
  printf("%u\n", ntohs(a.sin_port));
  close(fd);
  return 0;
}

// ---- steps ---------------------------------------------------------------------

using StepFn = int (*)(Station* st, const char* arg);

int step_send(Station* st, const char* arg) {
  std::vector<uint8_t> bytes;
  if (!parse_hex(arg, &bytes)) {
    printf("error: bad hex '%s'\n", arg);
    return 1;
  }
  return send_all(st->fd, bytes.data(), bytes.size()) ? 0 : fail("send");
}

int step_pause(Station*, const char* arg) {
  pause_ms(atol(arg));
  return 0;
}

int step_read(Station* st, const char* arg) {
  long n = atol(arg);
  if (n <= 0 || n > 1 << 20) {
    printf("error: bad length '%s'\n", arg);
    return 1;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  int r = read_exact(st->fd, buf.data(), buf.size());
  if (r == 0) {
    printf("eof\n");
    return 1;
  }
  if (r < 0) return fail("read");
  print_hex("recv", buf.data(), buf.size());
  return 0;
}

int step_waiteof(Station* st, const char*) {
  uint8_t buf[4096];
  for (;;) {
    pollfd pf{st->fd, POLLIN, 0};
    int r = poll(&pf, 1, kReadGuardMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("no end of connection");
    ssize_t k = recv(st->fd, buf, sizeof buf, 0);
    if (k > 0) {
      print_hex("recv", buf, static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    printf(k == 0 ? "eof by peer\n" : "reset by peer\n");
    return 0;
  }
}

int step_shutrd(Station* st, const char*) {
  shutdown(st->fd, SHUT_RD);
  return 0;
}

int step_fill(Station* st, const char*) {
  static uint8_t block[65536];
  for (;;) {
    ssize_t r = send(st->fd, block, sizeof block, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0) return fail("send");
  }
  printf("full\n");
  return 0;
}

int step_close(Station* st, const char*) {
  close(st->fd);
  st->closed = true;
  return 0;
}

int step_reset(Station* st, const char*) {
  linger l{1, 0};
  setsockopt(st->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(st->fd);
  st->closed = true;
  return 0;
}

int step_stdin(Station*, const char*) {
  char line[256];
  return fgets(line, sizeof line, stdin) ? 0 : 1;
}

int step_say(Station*, const char* arg) {
  printf("%s\n", arg);
  return 0;
}

struct StepDef {
  const char* name;
  bool has_arg;
  StepFn fn;
};

const StepDef kSteps[] = {
    {"send", true, step_send},     {"pause", true, step_pause}, {"read", true, step_read},
    {"waiteof", false, step_waiteof}, {"shutrd", false, step_shutrd}, {"fill", false, step_fill},
    {"close", false, step_close},  {"reset", false, step_reset}, {"say", true, step_say},
    {"stdin", false, step_stdin},
};

const StepDef* find_step(const char* word, const char** arg) {
  for (const StepDef& d : kSteps) {
    size_t n = strlen(d.name);
    if (strncmp(word, d.name, n) != 0) continue;
    if (d.has_arg && word[n] == ':') {
      *arg = word + n + 1;
      return &d;
    }
    if (!d.has_arg && word[n] == '\0') {
      *arg = "";
      return &d;
    }
  }
  return nullptr;
}

int usage(FILE* to = stderr) {
  fprintf(to,
          "usage: lansend freeport\n"
          "       lansend [--from ADDR] --to ADDR --port N [--portmsg N|--no-portmsg]\n"
          "               [--rcvbuf N] STEP...\n");
  return to == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "freeport") == 0) return freeport();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return usage(stdout);
  const char* from = nullptr;
  const char* to = nullptr;
  long port = -1;
  long portmsg = -1;
  bool send_portmsg = true;
  long rcvbuf = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    std::string o = argv[i];
    bool more = i + 1 < argc;
    if (o == "--from" && more) from = argv[++i];
    else if (o == "--to" && more) to = argv[++i];
    else if (o == "--port" && more) port = atol(argv[++i]);
    else if (o == "--portmsg" && more) portmsg = atol(argv[++i]);
    else if (o == "--no-portmsg") send_portmsg = false;
    else if (o == "--rcvbuf" && more) rcvbuf = atol(argv[++i]);
    else return usage();
  }
  if (!to || port <= 0 || port > 65535) return usage();
  // Check every step before connecting.
  for (int k = i; k < argc; k++) {
    const char* arg;
    if (!find_step(argv[k], &arg)) {
      fprintf(stderr, "lansend: unknown step '%s'\n", argv[k]);
      return 2;
    }
  }
  Station st;
  st.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st.fd < 0) return fail("socket");
  if (rcvbuf > 0) setsockopt(st.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &src.sin_addr) != 1) return usage();
    if (bind(st.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return fail("bind source");
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, to, &dst.sin_addr) != 1) return usage();
  if (connect(st.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return fail("connect");
  printf("connected\n");
  if (send_portmsg) {
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(st.fd, reinterpret_cast<sockaddr*>(&me), &ml);
    uint16_t p = static_cast<uint16_t>(portmsg >= 0 ? portmsg : ntohs(me.sin_port));
    uint8_t msg[2];
    memcpy(msg, &p, 2);  // this machine's own byte order
    if (!send_all(st.fd, msg, 2)) return fail("port message");
  }
  for (; i < argc; i++) {
    const char* arg;
    const StepDef* d = find_step(argv[i], &arg);
    if (d->fn(&st, arg) != 0) return 1;
    if (st.closed && i + 1 < argc) {
      fprintf(stderr, "lansend: steps after close\n");
      return 2;
    }
  }
  if (!st.closed) close(st.fd);
  printf("done\n");
  return 0;
}
