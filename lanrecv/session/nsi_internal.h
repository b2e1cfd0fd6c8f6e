// Records of the session layer, shared by its event loop (nsi.cpp) and its
// socket operations (soops.cpp). Internal to lanrecv/session.
//
// Socket sets: each mailbox keeps one entry per socket it watches, with the
// master sets the socket belongs to and the working sets that the last
// poll() found it ready in. NS counts the (socket, set) pairs found ready;
// PROC_CNT counts those handled since, so that a burst of ready sockets is
// handed out one event per call without a new poll() until NS <= PROC_CNT.
// Every removal from a working set counts as handled (so_hangup and
// so_close_listen included), which keeps PROC_CNT in step with NS.
//
// Read-ahead: a receive takes whatever the socket holds into the session's
// read-ahead area and serves exact requests from it, so a header and the
// packet behind it (or a whole burst of packets) cost one recv() instead of
// one each. A session whose area holds its whole next request is ready for
// reading whatever its socket says: poll() then does not wait, and the
// session joins the working read set.
//
// Nothing waits for one peer: a request that is only partly there stays in
// the area (the receive reports nothing yet) and the mailbox's one poll()
// goes on serving every other session. Each session keeps its own clocks,
// run from that loop: SELECT_TIME from the first bytes of a partial request
// (then the session hangs up with ETIMEDOUT), and the port-message wait of
// a new connection (then the connection is given back and the session
// listens again). poll() never sleeps past the nearest of them.
//
// Waiting connections: a station that closes and connects again at once may
// be accepted before its old connection's end has been handed out. Such a
// connection (its address is that of a session that is connected or hung
// up, not listening) waits in the mailbox instead of being closed; the
// session takes it the next time the walk finds it listening, so the old
// connection's last bytes and its hang-up always come first. A waiting
// connection not taken within the port-message wait is closed.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>

#include "lanrecv/session/nsi.h"

constexpr uint8_t SET_READ = 1;
constexpr uint8_t SET_WRITE = 2;
constexpr uint8_t SET_EXC = 4;

struct SoRecord {
  char local_name[NSI_NAME_MAX + 1];
  char remote_name[NSI_NAME_MAX + 1];
  sockaddr_in local;
  sockaddr_in remote;
  int sock;             // -1 when none
  uint16_t port_msg;    // the peer's port message as it arrived
  int so_retcode;       // last error of the socket (errno values; 32 closed)
};

struct NsiSession {
  SoRecord* so;         // null while closed
  uint32_t flags;
  int state;
  int mbid;
  int sid;
  int conn_polls;
  uint32_t conn_deadline;
  bool has_deadline;
  int next;             // next session of the mailbox, -1 at the end
  uint8_t* ahead;       // read-ahead area of g_nsi.area bytes (layer-owned)
  int ahead_pos;        // first byte not yet handed out
  int ahead_len;        // bytes in the area
  int want;             // length of the next data event (0: the caller's len)
  bool part_clock;      // a partial request is held: part_deadline runs
  uint32_t part_deadline;
  bool any_peer;        // accepted as "*": the name goes back when given up
  int port_got;         // bytes of the port message read (NSF_PORTMSG)
  uint8_t port_buf[2];
  uint32_t port_deadline;
};

// The session waits for the port message of its new connection; it is not
// reported connected before it has come.
constexpr uint32_t NSF_PORTMSG = 0x400;

struct SockEntry {
  int fd;
  uint8_t master;       // SET_* bits
  uint8_t work;         // SET_* bits ready in the last poll, not yet handled
};

// A connection accepted for a session that was not listening yet.
struct NsiWaiting {
  int fd;
  sockaddr_in peer;
  uint32_t deadline;    // closed when not taken by then
};
constexpr int NSI_WAITING_MAX = 8;

struct NsiMailbox {
  bool free;
  int index;
  char name[NSI_NAME_MAX + 1];
  int first;            // first session, -1 when none
  SockEntry* socks;
  pollfd* pfds;
  int nsocks;
  int ns;               // ready pairs of the last poll (-2 before the first)
  int proc_cnt;         // pairs handled since (-1 before the first)
  int lsock;            // listening socket or -1
  int lsock_prep;       // listening socket being prepared or -1
  uint16_t lport;       // network order
  uint16_t rport;       // network order
  int connected;
  int bind_retry;
  uint32_t polls;       // poll() calls made (diagnosis and tests)
  NsiWaiting waiting[NSI_WAITING_MAX];  // oldest first
  int nwaiting;
};

struct NsiLayer {
  bool started;
  NsiMailbox mb[NSI_MAX_MAILBOXES];
  NsiSession* sess;
  uint8_t* ahead_area;  // every session's read-ahead area, one allocation
  int area;             // bytes per session: the larger of a chunk and the buffer size
  int nsess;
  int nbufs;
  int bufsize;
  int select_time;      // seconds
  int st;               // seconds
  int sd;               // milliseconds
  NsiStopCheck stop_check;  // asked while a send waits (null: none)
  void* stop_ctx;
};

extern NsiLayer g_nsi;

// Socket sets of a mailbox.
void set_add(NsiMailbox* mb, int fd, uint8_t sets);
// Removes fd from the given master sets and the same working sets; returns
// how many working sets held it (each counts as one handled pair).
int set_del(NsiMailbox* mb, int fd, uint8_t sets);
bool set_master_has(const NsiMailbox* mb, int fd, uint8_t set);
// Takes fd out of one working set; true when it was there.
bool work_take(NsiMailbox* mb, int fd, uint8_t set);

uint32_t nsi_now_ms();
NsiSession* nsi_session(int sid);  // a used session or null
NsiMailbox* nsi_mailbox(int mbid); // a used mailbox or null

// Produces the event of a handled session (see nsi.cpp); 0 with an event.
int process_session(NsiSession* s, netbuf* e);

// Socket operations (soops.cpp).
int so_open_socket();
int so_prepare(NsiSession* s, const char* remote);
int so_resolve_addr(const char* name, uint32_t* addr_net);
int so_listen(NsiSession* s, const char* remote);
int so_call(NsiSession* s, const char* remote);
int so_accept(NsiMailbox* mb, netbuf* e);
// Pending connection accepted while nobody listens: it waits when a
// session of its address will listen again, else it is closed at once.
void so_accept_and_drop(NsiMailbox* mb);
// The index of the first connection waiting for the listening session s,
// or -1.
int so_waiting_for(const NsiMailbox* mb, const NsiSession* s);
// Waiting connection `index` becomes the session's own, as an accept would
// make it: 0 with an event, -1 without (port message still to come, or
// failed).
int so_take_waiting(NsiMailbox* mb, NsiSession* s, int index, netbuf* e);
// Closes the waiting connections past their time (all of them with
// `all`).
void so_expire_waiting(NsiMailbox* mb, uint32_t now, bool all);
// Never waits for more bytes than the socket holds: 0 all n bytes are in
// buf, -1 failure (so_retcode set), -2 not (all) there yet: the bytes that
// came stay in the session's area and its SELECT_TIME clock runs.
int so_recv_exact(NsiSession* s, uint8_t* buf, int n);
// Bytes read ahead and not yet handed out; dropping them (a new or closed
// connection) empties the area.
inline int so_ahead(const NsiSession* s) { return s->ahead_len - s->ahead_pos; }
inline void so_drop_ahead(NsiSession* s) {
  s->ahead_pos = s->ahead_len = 0;
  s->part_clock = false;
}
// Length of the session's next data event for a caller asking `len`.
inline int so_wanted(const NsiSession* s, int len) { return s->want > 0 ? s->want : len; }
// The SELECT_TIME of a partial request held by the session has passed.
bool so_partial_expired(const NsiSession* s, int len, uint32_t now);
// One step of the port-message wait (the socket was readable): 1 complete,
// 0 not yet, -1 failed (so_retcode set).
int so_port_msg_step(NsiSession* s);
// Gives an accepted connection back: the session listens again.
void so_undo_accept(NsiMailbox* mb, NsiSession* s);
int so_send_all(NsiSession* s, const uint8_t* buf, int len);
// Acknowledges what the socket has received at once. Used before waiting
// for the rest of something whose first part came alone: a sender that
// holds small writes back until they are acknowledged (Nagle) would
// otherwise wait for our delayed ACK, about 40 ms, before sending it.
void so_quickack(int fd);
// Ends the session's connection: an orderly close that lets every byte
// already handed to send() reach the peer, or a reset after a socket error.
int so_hangup(NsiSession* s);
// Closes with a reset (no draining): refused and failed connections.
void so_close_socket(int fd);
void so_close_listen(NsiMailbox* mb);
// Connect completion of a calling session (RDCN / CALL); 0 with an event.
int so_connect_poll(NsiMailbox* mb, NsiSession* s, netbuf* e);
