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
//           [--rcvbuf N] [--nodelay] STEP...
//
// Tag ids are written SSSS:OOOO, the segment and the offset in decimal
// (0007:0011), as ctdump prints them; bind prints the ids it gets so.
// Kinds are named DIGITAL, ANALOG, FLOAT, MESSAGE, LANALOG (long analog)
// and MAILBOX, in any case, or given by number: in bind the tag type of
// the request (0 digital, 1 analog, 2 float, 3 message, 4 long analog,
// 5 mailbox), in packet, values and stream the packet type (0, 1, 2, 3,
// 6 long analog, 7 mailbox; +0x80 the force bit).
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
//   reconnect     close and connect again at once (no pause), with a new
//                 port message; the sequence starts at 1 again
//   say:TEXT      prints TEXT (lets a test wait for a point in the run)
//   stamp         prints "stamp NS": the monotonic clock in nanoseconds
//                 (the same clock in every process of the machine)
//
// Protocol steps (12-byte headers, multi-byte header fields big-endian; the
// CONNECT body in the chosen machine's own byte order):
//   connect:SYS[:VERSION[:MAXLEN[:ACK]]]
//                 SYS intel, risc or vax; VERSION default 0x403, MAXLEN 512,
//                 ACK 0; LENGTH + CONNECT, then checks the LENGTH and the
//                 28-byte reply and prints "reply system S cvtdata C version
//                 0xVVVV ack A maxlen M bindtime T"; a refused version or
//                 length is an error; ACK non-zero turns on the ACK check
//                 for the packets that follow a LENGTH
//   bind:KIND:NAME[,NAME...]
//                 LENGTH + BIND; checks the LENGTH and the response and
//                 prints "ids SSSS:OOOO ..."; a name answered 0000:0000 is
//                 refused: an error line at once, the steps go on, and the
//                 exit code is 1
//   bound:CNT     BOUND header with the next sequence number, no LENGTH
//   iash:CNT      IASH keep-alive, likewise
//   packet:KIND:CNT[:HEX]
//                 LENGTH + a packet of that type with the next sequence
//                 number and the body given
//   nolength:TYPE a data header with no LENGTH before it
//   length:N      a LENGTH announcing N bytes, nothing after it
//   seq:N         the next sequence number (then +1 per packet, mod 256)
//   cut:K         close the connection after K more bytes of the next step
//   acks          prints "acks N": ACKs received so far, in order
//
// Value steps, encoded in the connected machine's format (DIGITAL, ANALOG
// 16-bit and LANALOG 32-bit integers in its byte order; FLOAT an IEEE
// double in its byte order, or a D_floating value for vax; MESSAGE and
// MAILBOX a text, which holds no comma; a mailbox message wants no reply):
//   values:KIND:SSSS:OOOO=V[,SSSS:OOOO=V...]
//                 one data packet of that kind with an entry per id and
//                 value. Once the run has bound names, every id must be one
//                 that a bind of the run returned, for the same kind; ids
//                 of a run without a bind are taken as given
//   stream:KIND:PACKETS[:COUNT]
//                 PACKETS data packets (DIGITAL, ANALOG, FLOAT or LANALOG),
//                 each with COUNT entries (default: every id of the last
//                 bind or ids step, repeated in turn); entry j of packet p
//                 carries p + j (a FLOAT p + j + 0.5), so every packet
//                 changes every value; one send per packet from one buffer;
//                 prints "streamed N packets"
//   ids:SSSS:OOOO[,SSSS:OOOO...]
//                 the ids a stream uses, without a bind (checked as values
//                 are)
//   ackmode:N     N non-zero: wait for an ACK after each packet, as after a
//                 connect that asked for them
//
// Output lines: "connected", "recv ...", "eof", "full", "done"; an error
// prints "error: ..." naming its cause (a refused connect or bind, an id
// not bound, a reset or close by the receiver) and the exit code is 1.
// Exit 0 when every step ran without one; 2 for a bad command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/base/linereader.h"
#include "common/base/progopt.h"

namespace {

constexpr int kReadGuardMs = 60000;  // against a hang only

// An id that a bind of this run returned, with the tag type it was bound as.
struct BoundId {
  uint8_t id[4];
  int kind;
};

struct Station {
  int fd = -1;
  bool closed = false;
  int errors = 0;       // errors that did not stop the run (refused names)
  // How to connect (again).
  const char* from = nullptr;
  sockaddr_in dst{};
  long portmsg = -1;
  bool send_portmsg = true;
  long rcvbuf = 0;
  bool nodelay = false;
  bool bound_any = false;
  std::vector<BoundId> bound;
  int seq = 1;          // next sequence number
  bool ack_mode = false;
  long acks = 0;
  long cut_after = -1;  // bytes still allowed before the cut, -1 none
  int machine = 1;      // of the last connect
  std::vector<uint8_t> ids;  // 4 bytes per id of the last bind
};

// Machine types of the CONNECT packet.
enum Machine { M_VAX = 0, M_INTEL = 1, M_RISC = 2 };

int fail(const char* what) {
  int err = errno;
  if (err == ECONNRESET || err == EPIPE) {
    printf("error: %s: the receiver reset the connection (%s)\n", what, strerror(err));
    printf("reset by peer\n");
  } else {
    printf("error: %s (%s)\n", what, strerror(err));
  }
  fflush(stdout);
  return 1;
}

// The receiver ended the connection where an answer was due.
int closed_by_receiver(const char* what) {
  printf("eof\n");
  printf("error: %s: the receiver closed the connection\n", what);
  return 1;
}

// ---- kinds and tag ids ---------------------------------------------------------

// A kind by name: its tag type (bind) and its packet type (data packets).
struct KindName {
  const char* name;
  int tag_type;
  int packet_type;
};
const KindName kKinds[] = {{"DIGITAL", 0, 0}, {"ANALOG", 1, 1},  {"FLOAT", 2, 2},
                           {"MESSAGE", 3, 3}, {"LANALOG", 4, 6}, {"MAILBOX", 5, 7}};

// Reads a kind at s, a name or a number, up to *end: the tag type when
// `tag_type`, else the packet type. False when it is neither.
bool parse_kind(const char* s, const char** end, bool tag_type, int* out) {
  size_t n = strcspn(s, ":");
  *end = s + n;
  for (const KindName& k : kKinds)
    if (strlen(k.name) == n && strncasecmp(s, k.name, n) == 0) {
      *out = tag_type ? k.tag_type : k.packet_type;
      return true;
    }
  char* e = nullptr;
  long v = strtol(s, &e, 0);
  if (e == s || e != *end || v < 0 || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

// Name of a tag type, for messages.
const char* tag_kind_name(int tag_type) {
  for (const KindName& k : kKinds)
    if (k.tag_type == tag_type) return k.name;
  return "?";
}

// The tag type that a data packet type writes, or -1.
int tag_type_of_packet(int packet_type) {
  for (const KindName& k : kKinds)
    if (k.packet_type == (packet_type & 0x7F)) return k.tag_type;
  return -1;
}

// A tag id "SSSS:OOOO" (decimal segment and offset) to the 4 bytes that go
// on the wire (segment then offset, little-endian, as bind returned them).
bool parse_id(const char* s, const char** end, uint8_t id[4]) {
  unsigned long part[2];
  const char* p = s;
  for (int k = 0; k < 2; k++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    char* e = nullptr;
    part[k] = strtoul(p, &e, 10);
    if (part[k] > 0xFFFF) return false;
    p = e;
    if (k == 0) {
      if (*p != ':') return false;
      p++;
    }
  }
  *end = p;
  id[0] = static_cast<uint8_t>(part[0]);
  id[1] = static_cast<uint8_t>(part[0] >> 8);
  id[2] = static_cast<uint8_t>(part[1]);
  id[3] = static_cast<uint8_t>(part[1] >> 8);
  return true;
}

std::string id_text(const uint8_t id[4]) {
  char b[24];
  snprintf(b, sizeof b, "%04u:%04u", static_cast<unsigned>(id[0] | id[1] << 8),
           static_cast<unsigned>(id[2] | id[3] << 8));
  return b;
}

// An id that a data packet of tag type `kind` may carry: once the run has
// bound names, one of the ids they got, bound as that kind. 0 or 1
// (printed).
int check_id(const Station* st, const uint8_t id[4], int kind) {
  if (memcmp(id, "\0\0\0\0", 4) == 0) {
    printf("error: 0000:0000 is no tag (a refused name's id)\n");
    return 1;
  }
  if (!st->bound_any) return 0;
  for (const BoundId& b : st->bound)
    if (memcmp(b.id, id, 4) == 0) {
      if (kind < 0 || b.kind == kind) return 0;
      printf("error: %s was bound as %s, not %s\n", id_text(id).c_str(), tag_kind_name(b.kind),
             tag_kind_name(kind));
      return 1;
    }
  printf("error: %s was not bound in this run (bind its name first; ids are SSSS:OOOO in decimal)\n",
         id_text(id).c_str());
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

bool send_raw(int fd, const uint8_t* p, size_t n) {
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

// The low bound of the range from which the system hands out ports for
// bind to port 0 and for outgoing connections; 32768 when unreadable.
int ephemeral_low() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0 && lo <= 65535) low = lo;
    fclose(f);
  }
  return low;
}

// True when a listener on any address could bind port now, as the
// receive task does (SO_REUSEADDR, INADDR_ANY).
bool port_bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Prints a TCP port that a receiver can listen on. The port is chosen at
// random below the system's range for ephemeral ports and checked free, so
// that no outgoing connection of another program can take it between this
// answer and the receiver's bind (the system never hands such a port out
// by itself). Where that range starts too low to leave room, the system's
// own pick for port 0 is taken.
int freeport() {
  int low = ephemeral_low();
  int first = low - 16384 > 1024 ? low - 16384 : 1024;
  int span = low - first;
  if (span >= 256) {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    for (int tries = 0; tries < 256; tries++) {
      seed = seed * 1103515245u + 12345u;
      int port = first + static_cast<int>((seed >> 8) % static_cast<unsigned>(span));
      if (port_bindable(port)) {
        printf("%d\n", port);
        return 0;
      }
    }
  }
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

int usage_error(const char* arg) {
  printf("error: bad step argument '%s'\n", arg);
  return 1;
}

using StepFn = int (*)(Station* st, const char* arg);

// Sends bytes, honouring a pending cut: after the allowed bytes the
// connection is closed and the step fails with "cut".
bool send_bytes(Station* st, const uint8_t* p, size_t n) {
  if (st->cut_after >= 0 && static_cast<long>(n) >= st->cut_after) {
    send_raw(st->fd, p, static_cast<size_t>(st->cut_after));
    close(st->fd);
    st->closed = true;
    printf("cut\n");
    return false;
  }
  if (st->cut_after >= 0) st->cut_after -= static_cast<long>(n);
  return send_raw(st->fd, p, n);
}

void header(uint8_t* h, uint8_t seq, uint8_t type, uint16_t cnt, uint8_t rseq, uint32_t len) {
  h[0] = 0xAA;
  h[1] = seq;
  h[2] = type;
  h[3] = static_cast<uint8_t>(cnt >> 8);
  h[4] = static_cast<uint8_t>(cnt);
  h[5] = rseq;
  h[6] = 0;
  h[7] = static_cast<uint8_t>(len >> 24);
  h[8] = static_cast<uint8_t>(len >> 16);
  h[9] = static_cast<uint8_t>(len >> 8);
  h[10] = static_cast<uint8_t>(len);
  h[11] = 0x55;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A value in a machine's own byte order.
void put_machine(uint8_t* p, uint32_t v, int bytes, int machine) {
  for (int i = 0; i < bytes; i++) {
    int shift = machine == M_RISC ? 8 * (bytes - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

int bad(const char* what, const uint8_t* p, size_t n) {
  printf("error: %s:", what);
  for (size_t i = 0; i < n; i++) printf(" %02X", p[i]);
  printf("\n");
  return 1;
}

// Reads a 12-byte header from the receiver and checks its markers, type and
// fields that must be zero. 0 or 1 (printed).
int read_header(Station* st, uint8_t* h, uint8_t type) {
  int r = read_exact(st->fd, h, 12);
  if (r == 0) return closed_by_receiver("read");
  if (r < 0) return fail("read");
  if (h[0] != 0xAA || h[11] != 0x55 || h[2] != type || h[1] != 0) return bad("unexpected header", h, 12);
  return 0;
}

// LENGTH + packet (header and body), then the ACK when ACK mode is on.
int send_with_length(Station* st, uint8_t type, uint16_t cnt, uint8_t rseq,
                     const std::vector<uint8_t>& body, bool data) {
  std::vector<uint8_t> pkt(12 + body.size());
  uint8_t seq = data ? static_cast<uint8_t>(st->seq) : 0;
  header(pkt.data(), seq, type, cnt, rseq, static_cast<uint32_t>(pkt.size()));
  std::copy(body.begin(), body.end(), pkt.begin() + 12);
  uint8_t len[12];
  header(len, 0, 8, 0, 0, static_cast<uint32_t>(pkt.size()));
  if (!send_bytes(st, len, 12) || !send_bytes(st, pkt.data(), pkt.size())) return st->closed ? 1 : fail("send");
  if (data) st->seq = (st->seq + 1) & 0xFF;
  if (data && st->ack_mode) {
    uint8_t h[12];
    int r = read_exact(st->fd, h, 12);
    if (r <= 0) return r == 0 ? closed_by_receiver("read ack") : fail("read ack");
    if (h[0] != 0xAA || h[1] != 0 || h[2] != 13 || h[3] != 0 || be32(h + 7) != 0 || h[11] != 0x55)
      return bad("not an ACK", h, 12);
    st->acks++;
  }
  return 0;
}

int step_send(Station* st, const char* arg) {
  std::vector<uint8_t> bytes;
  if (!parse_hex(arg, &bytes)) {
    printf("error: bad hex '%s'\n", arg);
    return 1;
  }
  return send_bytes(st, bytes.data(), bytes.size()) ? 0 : (st->closed ? 1 : fail("send"));
}

int step_connect(Station* st, const char* arg) {
  char sys[16] = "";
  int version = 0x403, ack = 0;
  long maxlen = 512;
  sscanf(arg, "%15[a-z]:%i:%li:%i", sys, &version, &maxlen, &ack);
  int machine = strcmp(sys, "risc") == 0 ? M_RISC : strcmp(sys, "vax") == 0 ? M_VAX
              : strcmp(sys, "intel") == 0 ? M_INTEL : -1;
  if (machine < 0) {
    printf("error: machine '%s'\n", sys);
    return 1;
  }
  std::vector<uint8_t> body(16, 0);
  body[0] = static_cast<uint8_t>(machine);
  put_machine(&body[4], static_cast<uint32_t>(version), 2, machine);
  put_machine(&body[6], static_cast<uint32_t>(ack), 2, machine);
  put_machine(&body[8], static_cast<uint32_t>(maxlen), 4, machine);
  if (send_with_length(st, 9, 0, 0, body, false) != 0) return 1;
  uint8_t h[12], r[28];
  if (read_header(st, h, 8) != 0) return 1;
  if (be16(h + 3) != 0 || h[5] != 0 || h[6] != 0 || be32(h + 7) != 28) return bad("connect LENGTH", h, 12);
  if (read_header(st, r, 10) != 0) return 1;
  if (be32(r + 7) != 28 || r[3] || r[4] || r[5] || r[6]) return bad("connect reply header", r, 12);
  if (read_exact(st->fd, r + 12, 16) != 1) return fail("read connect reply");
  const uint8_t* b = r + 12;
  if (b[0] != M_INTEL || b[1] > 1 || b[2] || b[3]) return bad("connect reply body", b, 16);
  printf("reply system %u cvtdata %u version 0x%04X ack %u maxlen %u bindtime %u\n", b[0], b[1],
         le16(b + 4), le16(b + 6), le32(b + 8), le32(b + 12));
  st->ack_mode = ack != 0;
  st->machine = machine;
  if (le16(b + 4) == 0xFFFF) {
    printf("error: the receiver refused the connection: protocol version 0x%04X is not its 0x0403\n",
           static_cast<unsigned>(version & 0xFFFF));
    return 1;
  }
  if (le32(b + 8) == 0xFFFFFFFFu) {
    printf("error: the receiver refused the connection: packets of up to %ld bytes are longer than it takes\n",
           maxlen);
    return 1;
  }
  return 0;
}

int step_bind(Station* st, const char* arg) {
  const char* end = nullptr;
  int type = 0;
  if (!parse_kind(arg, &end, true, &type) || *end != ':') return usage_error(arg);
  std::vector<uint8_t> body;
  std::vector<std::string> names;
  for (const char* p = end + 1; *p;) {
    const char* comma = strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
    body.insert(body.end(), p, p + n);
    body.push_back(0);
    names.emplace_back(p, n);
    p += n + (comma ? 1 : 0);
  }
  int asked = static_cast<int>(names.size());
  if (send_with_length(st, 11, 0, static_cast<uint8_t>(type), body, false) != 0) return 1;
  uint8_t h[12];
  if (read_header(st, h, 8) != 0) return 1;
  uint16_t cnt = be16(h + 3);
  if (cnt != asked || be32(h + 7) != 12u + 4u * cnt || h[5] || h[6]) return bad("bind LENGTH", h, 12);
  std::vector<uint8_t> resp(12 + 4 * cnt);
  if (read_header(st, resp.data(), 12) != 0) return 1;
  if (memcmp(resp.data() + 3, h + 3, 8) != 0) return bad("bind response header", resp.data(), 12);
  if (cnt > 0) {
    int r = read_exact(st->fd, resp.data() + 12, 4u * cnt);
    if (r != 1) return r == 0 ? closed_by_receiver("read bind ids") : fail("read bind ids");
  }
  printf("ids");
  st->ids.assign(resp.begin() + 12, resp.end());
  for (int i = 0; i < cnt; i++) printf(" %s", id_text(&resp[12 + 4 * i]).c_str());
  printf("\n");
  st->bound_any = true;
  for (int i = 0; i < cnt; i++) {
    BoundId b;
    memcpy(b.id, &resp[12 + 4 * i], 4);
    b.kind = type;
    if (memcmp(b.id, "\0\0\0\0", 4) != 0) {
      st->bound.push_back(b);
      continue;
    }
    printf("error: bind refused: %s is not published to this station as %s\n", names[i].c_str(),
           tag_kind_name(type));
    st->errors++;
  }
  return 0;
}

int header_only(Station* st, uint8_t type, const char* arg) {
  uint8_t h[12];
  header(h, static_cast<uint8_t>(st->seq), type, static_cast<uint16_t>(atoi(arg)), 0, 12);
  if (!send_bytes(st, h, 12)) return st->closed ? 1 : fail("send");
  st->seq = (st->seq + 1) & 0xFF;
  return 0;
}

int step_bound(Station* st, const char* arg) { return header_only(st, 14, arg); }
int step_iash(Station* st, const char* arg) { return header_only(st, 4, arg); }

int step_packet(Station* st, const char* arg) {
  int type = 0, cnt = 0;
  char hex[4096] = "";
  const char* end = nullptr;
  if (!parse_kind(arg, &end, false, &type) || *end != ':' || sscanf(end + 1, "%i:%4095s", &cnt, hex) < 1)
    return usage_error(arg);
  std::vector<uint8_t> body;
  if (!parse_hex(hex, &body)) return usage_error(arg);
  return send_with_length(st, static_cast<uint8_t>(type), static_cast<uint16_t>(cnt), 0, body, true);
}

// ---- values in a machine's format -------------------------------------------

// A double as VAX D_floating: sign, 8-bit exponent with bias 128, and a
// 55-bit fraction below the hidden bit (3 more bits than IEEE, left zero),
// stored as four little-endian 16-bit words, the most significant first.
// Zero gives all zeros; values out of D's range give zero or the largest D
// value; NaN cannot be sent in D_floating and gives the largest value.
void dfloat_from_double(uint8_t out[8], double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  uint64_t sign = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t d = 0;
  if (exp == 0x7FF || (exp != 0 && exp - 1023 + 129 > 255)) {
    d = (exp == 0x7FF && frac != 0 ? 0 : sign << 63) | uint64_t{0xFF} << 55 | ((uint64_t{1} << 55) - 1);
  } else if (exp != 0 && exp - 1023 + 129 >= 1) {
    // IEEE 1.f x 2^(e-1023) equals D 0.1f x 2^(e-1023+1), bias 128.
    d = sign << 63 | static_cast<uint64_t>(exp - 1023 + 129) << 55 | frac << 3;
  }
  for (int w = 0; w < 4; w++) {
    uint16_t word = static_cast<uint16_t>(d >> (48 - 16 * w));
    out[2 * w] = static_cast<uint8_t>(word);
    out[2 * w + 1] = static_cast<uint8_t>(word >> 8);
  }
}

// Writes one value of a packet type in the station's format; its width.
size_t put_value(uint8_t* p, int type, double v, int machine) {
  switch (type & 0x7F) {
    case 2: {
      if (machine == M_VAX) {
        dfloat_from_double(p, v);
        return 8;
      }
      uint64_t bits;
      memcpy(&bits, &v, 8);
      for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(bits >> (machine == M_RISC ? 56 - 8 * i : 8 * i));
      return 8;
    }
    case 6:
      put_machine(p, static_cast<uint32_t>(static_cast<int64_t>(v)), 4, machine);
      return 4;
    default:
      put_machine(p, static_cast<uint32_t>(static_cast<int64_t>(v)), 2, machine);
      return 2;
  }
}

// Packet types of numeric values.
bool value_type(int type) {
  int t = type & 0x7F;
  return t == 0 || t == 1 || t == 2 || t == 6;
}

// Appends a 16-bit field in the machine's byte order.
void put16(std::vector<uint8_t>* body, uint32_t v, int machine) {
  uint8_t b[2];
  put_machine(b, v, 2, machine);
  body->insert(body->end(), b, b + 2);
}

// Appends one entry of packet type `type` (value text `v`, the id) in the
// station's format. False when the value does not fit its kind.
bool put_entry(Station* st, std::vector<uint8_t>* body, int type, const std::string& v, const uint8_t id[4]) {
  int t = type & 0x7F;
  if (t == 3 || t == 7) {  // a text
    if (v.size() > 0xFFFF) return false;
    uint32_t n = static_cast<uint32_t>(v.size());
    put16(body, n, st->machine);
    if (t == 7) {
      // No reply wanted (0xFFFF), header bytes 12..13, 4..5, 6..7 zero,
      // routing 0xFFFF (a regular message), message id 0.
      const uint32_t fields[7] = {0xFFFF, 0, 0, 0, 0, 0xFFFF, 0};
      for (int k = 0; k < 7; k++) put16(body, fields[k], st->machine);
      put16(body, 0, st->machine);  // the low half of the message id
      body->insert(body->end(), id, id + 4);
      put16(body, 0, st->machine);  // offset of a reply's destination
      put16(body, 0, st->machine);  // reply id
    } else {
      body->insert(body->end(), id, id + 4);
    }
    body->insert(body->end(), v.begin(), v.end());
    if (n % 2) body->push_back(0);
    return true;
  }
  char* e = nullptr;
  double d = strtod(v.c_str(), &e);
  if (v.empty() || *e != '\0') return false;
  if (t != 2) {
    // Integers: signed or unsigned within the kind's width.
    double lo = t == 6 ? -2147483648.0 : -32768.0, hi = t == 6 ? 4294967295.0 : 65535.0;
    if (!(d >= lo && d <= hi) || d != std::floor(d)) return false;  // NaN fails too
  }
  uint8_t val[8];
  size_t w = put_value(val, type, d, st->machine);
  body->insert(body->end(), val, val + w);
  body->insert(body->end(), id, id + 4);
  return true;
}

int step_values(Station* st, const char* arg) {
  const char* end = nullptr;
  int type = 0;
  if (!parse_kind(arg, &end, false, &type) || *end != ':' || tag_type_of_packet(type) < 0) return usage_error(arg);
  std::vector<uint8_t> body;
  int cnt = 0;
  for (const char* p = end + 1; *p;) {
    uint8_t id[4];
    const char* e = nullptr;
    if (!parse_id(p, &e, id) || *e != '=') {
      printf("error: bad tag id in '%s' (ids are SSSS:OOOO, segment and offset in decimal)\n", p);
      return 1;
    }
    if (check_id(st, id, tag_type_of_packet(type)) != 0) return 1;
    size_t n = strcspn(e + 1, ",");
    std::string v(e + 1, n);
    if (!put_entry(st, &body, type, v, id)) {
      printf("error: '%s' is no %s value\n", v.c_str(), tag_kind_name(tag_type_of_packet(type)));
      return 1;
    }
    cnt++;
    p = e + 1 + n;
    if (*p == ',') p++;
  }
  return send_with_length(st, static_cast<uint8_t>(type), static_cast<uint16_t>(cnt), 0, body, true);
}

int step_ids(Station* st, const char* arg) {
  std::vector<uint8_t> ids;
  for (const char* p = arg; *p;) {
    uint8_t id[4];
    const char* e = nullptr;
    if (!parse_id(p, &e, id) || (*e != ',' && *e != '\0')) return usage_error(arg);
    if (check_id(st, id, -1) != 0) return 1;
    ids.insert(ids.end(), id, id + 4);
    p = *e ? e + 1 : e;
  }
  st->ids = ids;
  return 0;
}

int step_ackmode(Station* st, const char* arg) {
  st->ack_mode = atoi(arg) != 0;
  return 0;
}

// Streams packets from one buffer: LENGTH and packet go out in one send, the
// sequence number and values are patched in place for each packet.
int step_stream(Station* st, const char* arg) {
  long packets = 0, count = -1;
  int type = 0;
  const char* end = nullptr;
  if (!parse_kind(arg, &end, false, &type) || *end != ':' || sscanf(end + 1, "%li:%li", &packets, &count) < 1 ||
      !value_type(type) || packets < 0 || st->ids.empty())
    return usage_error(arg);
  size_t nids = st->ids.size() / 4;
  if (count < 0) count = static_cast<long>(nids);
  if (count < 1 || count > 0xFFFF) return usage_error(arg);
  uint8_t probe[8];
  size_t w = put_value(probe, static_cast<int>(type), 0, st->machine);
  size_t plen = 12 + static_cast<size_t>(count) * (w + 4);
  std::vector<uint8_t> buf(12 + plen);
  header(buf.data(), 0, 8, 0, 0, static_cast<uint32_t>(plen));
  header(buf.data() + 12, 0, static_cast<uint8_t>(type), static_cast<uint16_t>(count), 0,
         static_cast<uint32_t>(plen));
  for (long j = 0; j < count; j++)
    memcpy(&buf[24 + static_cast<size_t>(j) * (w + 4) + w], &st->ids[4 * (static_cast<size_t>(j) % nids)], 4);
  for (long p = 0; p < packets; p++) {
    buf[13] = static_cast<uint8_t>(st->seq);
    for (long j = 0; j < count; j++) {
      double v = static_cast<double>((p + j) & 0x7FFF) + ((type & 0x7F) == 2 ? 0.5 : 0);
      put_value(&buf[24 + static_cast<size_t>(j) * (w + 4)], static_cast<int>(type), v, st->machine);
    }
    if (!send_bytes(st, buf.data(), buf.size())) return st->closed ? 1 : fail("send");
    st->seq = (st->seq + 1) & 0xFF;
    if (st->ack_mode) {
      uint8_t h[12];
      int r = read_exact(st->fd, h, 12);
      if (r <= 0) return r == 0 ? closed_by_receiver("read ack") : fail("read ack");
      if (h[0] != 0xAA || h[2] != 13 || h[11] != 0x55) return bad("not an ACK", h, 12);
      st->acks++;
    }
  }
  printf("streamed %ld packets\n", packets);
  return 0;
}

int step_nolength(Station* st, const char* arg) {
  uint8_t h[12];
  header(h, static_cast<uint8_t>(st->seq), static_cast<uint8_t>(strtol(arg, nullptr, 0)), 1, 0, 12);
  return send_bytes(st, h, 12) ? 0 : (st->closed ? 1 : fail("send"));
}

int step_length(Station* st, const char* arg) {
  uint8_t h[12];
  header(h, 0, 8, 0, 0, static_cast<uint32_t>(strtoul(arg, nullptr, 0)));
  return send_bytes(st, h, 12) ? 0 : (st->closed ? 1 : fail("send"));
}

int step_seq(Station* st, const char* arg) {
  st->seq = atoi(arg) & 0xFF;
  return 0;
}

int step_cut(Station* st, const char* arg) {
  st->cut_after = atol(arg);
  return 0;
}

int step_acks(Station* st, const char*) {
  printf("acks %ld\n", st->acks);
  return 0;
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

// Opens the connection: socket, source address, connect, port message.
// 0 or 1 (printed).
int open_connection(Station* st) {
  st->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->fd < 0) return fail("socket");
  if (st->rcvbuf > 0) setsockopt(st->fd, SOL_SOCKET, SO_RCVBUF, &st->rcvbuf, sizeof st->rcvbuf);
  int one = 1;
  if (st->nodelay) setsockopt(st->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (st->from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, st->from, &src.sin_addr);
    if (bind(st->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return fail("bind source");
  }
  if (connect(st->fd, reinterpret_cast<sockaddr*>(&st->dst), sizeof st->dst) != 0) return fail("connect");
  st->closed = false;
  st->seq = 1;
  printf("connected\n");
  if (st->send_portmsg) {
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(st->fd, reinterpret_cast<sockaddr*>(&me), &ml);
    uint16_t p = static_cast<uint16_t>(st->portmsg >= 0 ? st->portmsg : ntohs(me.sin_port));
    uint8_t msg[2];
    memcpy(msg, &p, 2);  // this machine's own byte order
    if (!send_raw(st->fd, msg, 2)) return fail("port message");
  }
  return 0;
}

int step_reconnect(Station* st, const char*) {
  if (!st->closed) close(st->fd);
  return open_connection(st);
}

int step_stdin(Station*, const char*) {
  char line[256];
  const ReadRc rc = rd_line(stdin, line, sizeof line);
  if (rc == RD_ERROR) fprintf(stderr, "lansend: cannot read standard input: %s\n", strerror(errno));
  return rc == RD_DATA ? 0 : 1;
}

int step_say(Station*, const char* arg) {
  printf("%s\n", arg);
  return 0;
}

int step_stamp(Station*, const char*) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("stamp %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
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
    {"connect", true, step_connect}, {"bind", true, step_bind}, {"bound", true, step_bound},
    {"iash", true, step_iash},     {"packet", true, step_packet}, {"nolength", true, step_nolength},
    {"length", true, step_length}, {"seq", true, step_seq},       {"cut", true, step_cut},
    {"acks", false, step_acks},    {"values", true, step_values}, {"stream", true, step_stream},
    {"ids", true, step_ids},       {"ackmode", true, step_ackmode}, {"stamp", false, step_stamp},
    {"reconnect", false, step_reconnect},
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
          "               [--rcvbuf N] [--nodelay] STEP...\n");
  if (to == stdout)
    fprintf(to,
            "A sending station for netwharf: connects from ADDR and runs its steps in order.\n"
            "Steps: connect:SYS[:VERSION[:MAXLEN[:ACK]]] (SYS intel, risc or vax), bind:KIND:NAME[,NAME...],\n"
            "  values:KIND:SSSS:OOOO=V[,SSSS:OOOO=V...], stream:KIND:PACKETS[:COUNT], ids:SSSS:OOOO[,...],\n"
            "  packet:KIND:CNT[:HEX], bound:CNT, iash:CNT, ackmode:N, acks, seq:N, nolength:TYPE, length:N,\n"
            "  cut:K, send:HEX, read:N, waiteof, shutrd, fill, pause:MS, stdin, say:TEXT, stamp,\n"
            "  close, reset, reconnect.\n"
            "Tag ids are SSSS:OOOO, the segment and the offset in decimal (0007:0011), as ctdump prints\n"
            "them; bind prints the ids it gets the same way. Once a run has bound names, values may\n"
            "use only the ids those binds returned, for the kind they were bound as.\n"
            "Kinds: DIGITAL, ANALOG, FLOAT, MESSAGE, LANALOG (long analog), MAILBOX, or a number\n"
            "(bind: the tag type 0..5; packet, values, stream: the packet type 0, 1, 2, 3, 6, 7,\n"
            "+0x80 to force the write). MESSAGE and MAILBOX values are texts without commas.\n"
            "Exit 0 when every step ran; 1 on an error, named on its line (a refused connect or bind,\n"
            "an id not bound, the receiver closing or resetting the connection); 2 bad command line.\n");
  return to == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "freeport") == 0) return freeport();
  const KxProg prog = {"lansend", nullptr, [](FILE* to) { usage(to); }};
  kx_prog_start(&prog, argc, argv);
  Station st;
  const char* to = nullptr;
  long port = -1;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    std::string o = argv[i];
    bool more = i + 1 < argc;
    if (o == "--from" && more) st.from = argv[++i];
    else if (o == "--to" && more) to = argv[++i];
    else if (o == "--port" && more) port = atol(argv[++i]);
    else if (o == "--portmsg" && more) st.portmsg = atol(argv[++i]);
    else if (o == "--no-portmsg") st.send_portmsg = false;
    else if (o == "--nodelay") st.nodelay = true;
    else if (o == "--rcvbuf" && more) st.rcvbuf = atol(argv[++i]);
    else if (o == "--from" || o == "--to" || o == "--port" || o == "--portmsg" || o == "--rcvbuf")
      kx_prog_missing_value(&prog, argv[i], KX_EXIT_USAGE);
    else kx_prog_bad_option(&prog, argv[i], KX_EXIT_USAGE);
  }
  if (!to || port <= 0 || port > 65535) return usage();
  // Check every step before connecting.
  for (int k = i; k < argc; k++) {
    const char* arg = "";
    if (!find_step(argv[k], &arg)) {
      fprintf(stderr, "lansend: unknown step '%s'\n", argv[k]);
      return 2;
    }
  }
  in_addr probe{};
  if (st.from && inet_pton(AF_INET, st.from, &probe) != 1) return usage();
  st.dst.sin_family = AF_INET;
  st.dst.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, to, &st.dst.sin_addr) != 1) return usage();
  if (open_connection(&st) != 0) return 1;
  for (; i < argc; i++) {
    const char* arg = "";
    const StepDef* d = find_step(argv[i], &arg);
    if (d->fn(&st, arg) != 0) return 1;
    if (st.closed && i + 1 < argc && strcmp(argv[i + 1], "reconnect") != 0) {
      fprintf(stderr, "lansend: steps after close\n");
      return 2;
    }
  }
  if (!st.closed) close(st.fd);
  if (st.errors > 0) {
    printf("failed: %d error%s above\n", st.errors, st.errors == 1 ? "" : "s");
    return 1;
  }
  printf("done\n");
  return 0;
}
