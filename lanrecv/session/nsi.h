// Network service interface: the session layer of the LAN tasks.
//
// A task creates one mailbox (a named endpoint under its local node name),
// opens sessions to remote nodes in it (listening for a node, or calling
// it) and asks for the mailbox's next event: data received, a peer
// connected, or a session hung up. Under it are non-blocking TCP sockets and
// one poll() whose ready set is handed out one event per call. No peer can
// hold the others up: partial requests and port messages wait in their
// sessions, each with its own time-out run from the event loop.
//
// Trust boundary: a listening session is matched to a connection by the
// peer's IPv4 source address only (the protocol carries nothing more), so
// any process that can connect from a station's address is that station.
// Every accept is traced with the peer's address and port.
//
// Single-threaded: every operation runs in the caller's thread; poll() is the
// only wait besides the short pauses of the socket operations. The layer
// never ends the process; socket failures surface as hang-up events.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int NSI_MAX_MAILBOXES = 16;
constexpr int NSI_DEFAULT_SESSIONS = 32;
constexpr int NSI_MIN_BUFFERS = 8;
constexpr int NSI_MIN_BUFSIZE = 128;
constexpr int NSI_DEFAULT_BUFSIZE = 512;
constexpr int NSI_NAME_MAX = 256;
// Bytes per send() or recv() call.
constexpr int NSI_CHUNK = 32767;
// Error number of a connection closed by the peer.
constexpr int NSI_ECLOSED = 32;

// Session states (shown as OSS_<name> on the trace).
enum NsiState {
  OSS_FREE = 0,
  OSS_USED = 1,
  OSS_LSTN = 2,
  OSS_CALL = 3,
  OSS_RECV = 4,
  OSS_SEND = 5,
  OSS_HNGP = 6,
  OSS_TERM = 7,
  OSS_WAIT = 8,
  OSS_RDCN = 9,
  OSS_RDLS = 10,
  OSS_BOTH = 11,
};

// Session flags.
constexpr uint32_t NSF_SEND = 0x1;
constexpr uint32_t NSF_RECV = 0x2;
constexpr uint32_t NSF_ARMED = 0x10;
constexpr uint32_t NSF_HUNGUP = 0x100;
constexpr uint32_t NSF_CONNECTED = 0x200;

// Event kinds.
enum NsiEvent {
  MBM_NOMESS = -1,
  MBM_DATA = 1,
  MBM_CONNECT = 3,
  MBM_HANGUP = 5,
};

// Session modes of netopen.
enum NsiMode {
  NSI_LISTEN_RECV = 1,
  NSI_CALL_SEND = 2,
  NSI_CALL_BOTH = 3,
  NSI_LISTEN_BOTH = 4,
};

// Name operations of netname.
enum NsiNameOp { NSI_NAME_ADD = 0, NSI_NAME_DELETE = 5 };

// Session control requests of netctl.
enum NsiCtl {
  NSI_CTL_STATE = 1,
  NSI_CTL_MSGFILE = 3,
  NSI_CTL_NUMBERS = 7,
  NSI_CTL_FLAGS = 8,
  NSI_CTL_REMOTE_NAME = 10,
  NSI_CTL_REMOTE_ADDR = 11,
  NSI_CTL_REMOTE_PORT = 12,
  NSI_CTL_NODELAY = 13,
  NSI_CTL_RCVBUF = 14,
  NSI_CTL_SNDBUF = 15,
  NSI_CTL_CONNECT_DEADLINE = 16,
};

// Event record of netreceive / netrec_one: `len`, `timeout_ms` (-1: no limit)
// and `data` in; `sid`, `msg`, `state` and `error` out. A non-data event
// sets `len` to 0. The caller's buffer must hold `len` bytes.
struct netbuf {
  int32_t len;
  int32_t timeout_ms;
  uint8_t* data;
  int32_t sid;
  int32_t msg;
  int32_t state;
  int32_t error;
};

// Starts the layer on the first call (tables sized by `sessions` (<= 0: 32),
// `buffers` (reported only, at least 8) and `bufsize` (0: 512, at least
// 128); SELECT_TIME from the environment) and takes a free mailbox named
// `node` (null or empty: the host name). 0 and *mbid, or -1.
int netinit(int* mbid, const char* node, int buffers, int bufsize, int sessions, int level);
// Stores the bind-retry setting; add (0, 1, 2, 4): the service's port becomes
// the mailbox's local port; delete (5, 6, 7, 9): closes the listening socket.
int netname(int mbid, const char* node, int op, const char* service, const char* second,
            int bind_retry);
// Frees a mailbox that has no sessions; -1 (and a warning) otherwise.
int netcrmb(int mbid);
// Opens a session for `remote` (a node name, a dotted address or "*" for any
// peer); the remote port comes from `service` (digits: a port number). The
// session id, -1, or -2 when the listening socket could not be bound.
int netopen(int mbid, const char* remote, const char* service, const char* unused, int mode);
int netclose(int sid);
// Next event of the mailbox: 0 with an event, -1 without (MBM_NOMESS).
int netreceive(int mbid, netbuf* e);
// Next event of one session only (poll over its socket alone), waiting up
// to the event's time-out.
int netrec_one(int mbid, netbuf* e, int sid);
// The length of the session's next data events (0: the `len` of the
// caller's netbuf, as before); the caller's buffer must hold it. Lets a
// task wait for a packet of its own length on one session while the
// mailbox serves every other session with the usual length. -1 for an
// invalid session or a length above the session's area.
int netwant(int sid, int len);
// Bytes that the session has received and not yet handed out (a partial
// request, or read ahead).
int netheld(int sid);
// Sends all `len` bytes; the length, or -1.
int netwrite(int sid, const uint8_t* buf, int len);
// Session control (see NsiCtl); `arg` points to a 32-bit value, a text of at
// least NSI_NAME_MAX + 1 bytes, or three 32-bit values (request 7).
int netctl(int sid, int request, void* arg);
// The mailbox's local port (host order) or -1; its name or null.
int netmbport(int mbid);
const char* netmbname(int mbid);
// Ends the layer: closes every session and listening socket, frees tables.
void netterm();

// Send time-out ST (seconds) and send delay SD (milliseconds); defaults 10, 10.
void so_set_send_times(int st_seconds, int sd_ms);
// A send that the peer holds up waits up to ST; meanwhile `check` is asked
// at least once a second (and after every pause of SD), and when it says
// the task stops, the send is given up (netwrite -1) so that the task can
// end without waiting for ST. Null: no check.
typedef bool (*NsiStopCheck)(void* ctx);
void nsi_set_stop_check(NsiStopCheck check, void* ctx);
// The wait that a netbuf time-out asks for, in milliseconds (-1: no limit):
// at least a second counts in whole seconds.
int nsi_wait_ms(int timeout_ms);
// Trace rows of every used mailbox and its sessions.
void so_dump();
// Name of a state ("LSTN", ...) or "?".
const char* nsi_state_name(int state);
