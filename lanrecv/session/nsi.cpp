// Session layer: mailboxes, sessions and the event loop (see nsi.h).
//
// Event loop (netreceive), per call:
//
//   NS <= PROC_CNT ? --yes--> poll() over the master sets -> working sets,
//        |                    NS := ready pairs, PROC_CNT := 0
//        v
//   walk the mailbox's sessions in list order; each armed session whose
//   socket is in a working set is handled (accept, receive, send, connect)
//   and taken out of that set (PROC_CNT + 1); the first handled session that
//   produces an event ends the call
//        |
//        v
//   nobody listened but the listening socket was ready: accept, and close
//   unless a session of that address will listen again (then the
//   connection waits for it); PROC_CNT := NS; no event
//
// A listening session first takes a connection that waits for it: one that
// came from its address while its previous connection had not yet been
// handed out to its end, so a station's last bytes and hang-up come before
// its new connection, and a station that reconnects at once is served.
//
// So a burst of ready sockets is handed out one event per call, in list
// order, with one poll() for all of them. No call waits for one peer: a
// partial request stays in its session (no event yet), a new connection
// waits for its port message in the loop, and each session's clocks
// (SELECT_TIME of a partial request, the port-message wait) are checked on
// every walk, poll() sleeping no longer than the nearest of them. Session
// life:
//
//   FREE -netopen-> LSTN -so_accept-> BOTH/RECV -hang-up-> HNGP -netclose-> FREE
//   FREE -netopen(call)-> RDCN -so_connect_poll-> BOTH/SEND
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "lanrecv/session/landiag.h"
#include "lanrecv/session/lannames.h"
#include "lanrecv/session/nsi_internal.h"

NsiLayer g_nsi;

namespace {

constexpr int kDefaultSelectTime = 15;
constexpr int kDefaultSt = 10;
constexpr int kDefaultSd = 10;

const char* const kStateNames[] = {"FREE", "USED", "LSTN", "CALL", "RECV", "SEND",
                                   "HNGP", "TERM", "WAIT", "RDCN", "RDLS", "BOTH"};

int sets_count(uint8_t bits) { return (bits & 1) + ((bits >> 1) & 1) + ((bits >> 2) & 1); }

SockEntry* find_entry(NsiMailbox* mb, int fd) {
  for (int i = 0; i < mb->nsocks; i++)
    if (mb->socks[i].fd == fd) return &mb->socks[i];
  return nullptr;
}

void drop_empty_entries(NsiMailbox* mb) {
  int j = 0;
  for (int i = 0; i < mb->nsocks; i++)
    if (mb->socks[i].master || mb->socks[i].work) mb->socks[j++] = mb->socks[i];
  mb->nsocks = j;
}

bool badsid(int sid) {
  if (!nsi_session(sid)) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR in badsid(): session ID %d is invalid", sid);
    return true;
  }
  return false;
}

void unlink_session(NsiSession* s) {
  NsiMailbox* mb = &g_nsi.mb[s->mbid];
  int* link = &mb->first;
  while (*link >= 0 && *link != s->sid) link = &g_nsi.sess[*link].next;
  if (*link == s->sid) *link = s->next;
  s->next = -1;
}

void free_session(NsiSession* s) {
  unlink_session(s);
  free(s->so);
  s->so = nullptr;
  s->flags = 0;
  s->state = OSS_FREE;
  s->has_deadline = false;
  s->want = 0;
  s->any_peer = false;
  s->port_got = 0;
  so_drop_ahead(s);
}

// A connected session that will take a receive (not waiting for its port
// message).
bool receiving(const NsiSession* s) {
  return (s->flags & NSF_ARMED) && !(s->flags & NSF_PORTMSG) &&
         (s->state == OSS_RECV || s->state == OSS_BOTH) && s->so && s->so->sock >= 0;
}

// A session that will take a receive and holds its whole next request
// read ahead (`len`: the caller's request).
bool holds_ahead(const NsiSession* s, int len) {
  return receiving(s) && so_ahead(s) > 0 && so_ahead(s) >= so_wanted(s, len);
}

// Sessions holding their next request read ahead join the working read
// set; the ready pairs this adds.
int add_ahead_ready(NsiMailbox* mb, int len) {
  int added = 0;
  for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next) {
    const NsiSession* s = &g_nsi.sess[sid];
    if (!holds_ahead(s, len)) continue;
    SockEntry* se = find_entry(mb, s->so->sock);
    if (!se || !(se->master & SET_READ) || (se->work & SET_READ)) continue;
    se->work |= SET_READ;
    added++;
  }
  return added;
}

// The wait `wait` (ms, -1 none) cut to the nearest session clock of the
// mailbox: a partial request's SELECT_TIME or a port-message wait.
int clock_wait(const NsiMailbox* mb, int wait, int len) {
  uint32_t now = nsi_now_ms();
  for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next) {
    const NsiSession* s = &g_nsi.sess[sid];
    uint32_t deadline;
    if (s->flags & NSF_PORTMSG) {
      deadline = s->port_deadline;
    } else if (receiving(s) && s->part_clock && so_ahead(s) < so_wanted(s, len)) {
      deadline = s->part_deadline;
    } else {
      continue;
    }
    int32_t left = static_cast<int32_t>(deadline - now);
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return wait;
}

// poll() over the mailbox's master sets; fills the working sets.
void poll_mailbox(NsiMailbox* mb, int timeout_ms, int len) {
  int n = 0;
  for (int i = 0; i < mb->nsocks; i++) {
    SockEntry* se = &mb->socks[i];
    se->work = 0;
    if (!se->master) continue;
    short ev = 0;
    if (se->master & SET_READ) ev |= POLLIN;
    if (se->master & SET_WRITE) ev |= POLLOUT;
    if (se->master & SET_EXC) ev |= POLLPRI;
    mb->pfds[n].fd = se->fd;
    mb->pfds[n].events = ev;
    mb->pfds[n].revents = 0;
    n++;
  }
  int wait = nsi_wait_ms(timeout_ms);
  if (mb->first >= 0 && g_nsi.sess[mb->first].state == OSS_RDCN) wait = 1000;
  for (int sid = mb->first; sid >= 0 && wait != 0; sid = g_nsi.sess[sid].next) {
    const NsiSession* s = &g_nsi.sess[sid];
    // A request is waiting already, or a connection for a listening session.
    if (holds_ahead(s, len) || ((s->flags & NSF_ARMED) && so_waiting_for(mb, s) >= 0)) wait = 0;
  }
  if (wait != 0) wait = clock_wait(mb, wait, len);  // no clock to read when poll() does not sleep
  LAN_TRACE(LAN_NET, 'N', 4, "poll over %d sockets, wait %d ms", n, wait);
  mb->polls++;
  int r = poll(mb->pfds, static_cast<nfds_t>(n), wait);
  mb->proc_cnt = 0;
  if (r < 0) {
    if (errno != EINTR) LAN_TRACE(LAN_NET, 'N', 0, "ERROR: poll failed, errno = %d", errno);
    mb->ns = add_ahead_ready(mb, len);
    return;
  }
  int ready = 0;
  for (int k = 0; k < n; k++) {
    short rv = mb->pfds[k].revents;
    if (!rv) continue;
    SockEntry* se = find_entry(mb, mb->pfds[k].fd);
    uint8_t w = 0;
    if ((se->master & SET_READ) && (rv & (POLLIN | POLLHUP | POLLERR))) w |= SET_READ;
    if ((se->master & SET_WRITE) && (rv & (POLLOUT | POLLHUP | POLLERR))) w |= SET_WRITE;
    if ((se->master & SET_EXC) && (rv & (POLLPRI | ((se->master & SET_WRITE) ? POLLERR : 0))))
      w |= SET_EXC;
    se->work = w;
    ready += sets_count(w);
  }
  mb->ns = ready + add_ahead_ready(mb, len);
}

// Receive error post and listen error post: the session hangs up.
int error_post(NsiSession* s, netbuf* e) {
  s->flags = NSF_HUNGUP;
  return process_session(s, e);
}

int receive_post(NsiSession* s, netbuf* e) {
  s->flags &= ~NSF_ARMED;
  int n = so_wanted(s, e->len);
  int rc = so_recv_exact(s, e->data, n);
  if (rc == -2) {  // not (all) there yet: nothing to report
    s->flags |= NSF_ARMED;
    return -1;
  }
  if (rc != 0) return error_post(s, e);
  e->len = n;
  int r = process_session(s, e);
  s->flags |= NSF_ARMED;
  return r;
}

int send_side(NsiMailbox* mb, NsiSession* s, netbuf* e) {
  int fd = s->so ? s->so->sock : -1;
  if (fd < 0) return -1;
  s->so->so_retcode = 0;
  if (work_take(mb, fd, SET_EXC)) {
    mb->proc_cnt++;
    return error_post(s, e);
  }
  if (set_master_has(mb, fd, SET_WRITE) && work_take(mb, fd, SET_WRITE)) {
    mb->proc_cnt++;
    sockaddr_in pa{};
    socklen_t pl = sizeof pa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&pa), &pl) != 0) {
      s->so->so_retcode = errno;
      s->flags |= NSF_HUNGUP;
    }
    return process_session(s, e);
  }
  return -1;
}

// A new connection waiting for its port message: readable, take what came;
// complete, report it connected; failed or past the wait (100 tries of
// 100 ms), give the connection back and listen again, with no event.
int port_msg_post(NsiMailbox* mb, NsiSession* s, netbuf* e) {
  int fd = s->so->sock;
  bool readable = work_take(mb, fd, SET_READ);
  if (work_take(mb, fd, SET_EXC)) mb->proc_cnt++;
  int got = 0;
  if (readable) {
    mb->proc_cnt++;
    got = so_port_msg_step(s);
  }
  if (got == 0 && static_cast<int32_t>(nsi_now_ms() - s->port_deadline) >= 0) {
    s->so->so_retcode = ETIMEDOUT;
    got = -1;
  }
  if (got < 0) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: no port message from <%s>, errno = %d",
              s->so->remote_name, s->so->so_retcode);
    so_undo_accept(mb, s);
    return -1;
  }
  if (got == 0) return -1;
  s->flags &= ~NSF_PORTMSG;
  LAN_TRACE(LAN_NET, 'C', 2, "session %d connected to <%s>", s->sid, s->so->remote_name);
  return process_session(s, e);
}

// Handles one armed session of the walk; 0 when it produced an event.
int dispatch(NsiMailbox* mb, NsiSession* s, netbuf* e, bool* listened) {
  switch (s->state) {
    case OSS_LSTN: {
      *listened = true;
      // A connection from its address that came while it was still
      // connected is the session's first.
      int w = so_waiting_for(mb, s);
      if (w >= 0) return so_take_waiting(mb, s, w, e);
      if (mb->ns == 0 || mb->lsock < 0) return -1;
      if (work_take(mb, mb->lsock, SET_READ)) {
        mb->proc_cnt++;
        return so_accept(mb, e);
      }
      if (work_take(mb, mb->lsock, SET_EXC)) {
        mb->proc_cnt++;
        return error_post(s, e);
      }
      return -1;
    }
    case OSS_CALL:
    case OSS_RDCN:
      return so_connect_poll(mb, s, e);
    case OSS_RECV:
    case OSS_BOTH: {
      int fd = s->so ? s->so->sock : -1;
      if (s->flags & NSF_PORTMSG) return port_msg_post(mb, s, e);
      if (fd >= 0 && work_take(mb, fd, SET_READ)) {
        mb->proc_cnt++;
        return receive_post(s, e);
      }
      if (fd >= 0 && work_take(mb, fd, SET_EXC)) {
        mb->proc_cnt++;
        return error_post(s, e);
      }
      if (fd >= 0 && so_partial_expired(s, e->len, nsi_now_ms())) {
        LAN_TRACE(LAN_NET, 'R', 0, "ERROR: Can't select for the additional recv (%d of %d bytes)",
                  so_ahead(s), so_wanted(s, e->len));
        s->so->so_retcode = ETIMEDOUT;
        return error_post(s, e);
      }
      if (s->state == OSS_BOTH) return send_side(mb, s, e);
      return -1;
    }
    case OSS_SEND:
      return send_side(mb, s, e);
    default:
      LAN_TRACE(LAN_NET, 'N', 0, "ERROR: session %d in invalid state %d", s->sid, s->state);
      return -1;
  }
}

void no_event(netbuf* e) {
  e->sid = -1;
  e->msg = MBM_NOMESS;
  e->error = 0;
  e->len = 0;
}

void print_banner(const char* node, int level) {
  char line[512];
  for (int k = 15; k <= 27; k++) {
    char key[24];
    snprintf(key, sizeof key, "WINSOCK_%03d", k);
    const char* text = msg_get(key);
    switch (k) {
      case 19: msg_format(line, sizeof line, text, node); break;
      case 20: msg_format(line, sizeof line, text, g_nsi.nsess); break;
      case 21: msg_format(line, sizeof line, text, g_nsi.nbufs); break;
      case 22: msg_format(line, sizeof line, text, g_nsi.bufsize); break;
      case 23: msg_format(line, sizeof line, text, level); break;
      case 25: msg_format(line, sizeof line, text, "BSD sockets"); break;
      case 26: msg_format(line, sizeof line, text, "Running"); break;
      default: msg_format(line, sizeof line, text); break;
    }
    printf("%s\n", line);
  }
  fflush(stdout);
}

int start_layer(int buffers, int bufsize, int sessions) {
  g_nsi.nsess = sessions > 0 ? sessions : NSI_DEFAULT_SESSIONS;
  g_nsi.nbufs = buffers > NSI_MIN_BUFFERS ? buffers : NSI_MIN_BUFFERS;
  g_nsi.bufsize = bufsize == 0 ? NSI_DEFAULT_BUFSIZE
                               : (bufsize < NSI_MIN_BUFSIZE ? NSI_MIN_BUFSIZE : bufsize);
  g_nsi.sess = static_cast<NsiSession*>(calloc(static_cast<size_t>(g_nsi.nsess), sizeof(NsiSession)));
  if (!g_nsi.sess) return -1;
  // Each session's area holds a whole request of the largest buffer, so a
  // partial packet can wait in it while the others are served.
  g_nsi.area = g_nsi.bufsize > NSI_CHUNK ? g_nsi.bufsize : NSI_CHUNK;
  g_nsi.ahead_area = static_cast<uint8_t*>(malloc(static_cast<size_t>(g_nsi.nsess) *
                                                  static_cast<size_t>(g_nsi.area)));
  if (!g_nsi.ahead_area) return -1;
  for (int i = 0; i < g_nsi.nsess; i++) {
    g_nsi.sess[i].sid = i;
    g_nsi.sess[i].next = -1;
    g_nsi.sess[i].ahead = g_nsi.ahead_area + static_cast<size_t>(i) * static_cast<size_t>(g_nsi.area);
  }
  int cap = g_nsi.nsess + 2;
  for (int m = 0; m < NSI_MAX_MAILBOXES; m++) {
    NsiMailbox* mb = &g_nsi.mb[m];
    mb->free = true;
    mb->index = m;
    mb->socks = static_cast<SockEntry*>(calloc(static_cast<size_t>(cap), sizeof(SockEntry)));
    mb->pfds = static_cast<pollfd*>(calloc(static_cast<size_t>(cap), sizeof(pollfd)));
    if (!mb->socks || !mb->pfds) return -1;
  }
  const char* st = getenv("SELECT_TIME");
  g_nsi.select_time = st && *st ? atoi(st) : kDefaultSelectTime;
  if (g_nsi.select_time < 0) g_nsi.select_time = kDefaultSelectTime;
  if (g_nsi.st == 0) g_nsi.st = kDefaultSt;
  if (g_nsi.sd == 0) g_nsi.sd = kDefaultSd;
  g_nsi.started = true;
  return 0;
}

}  // namespace

// ---- socket sets -------------------------------------------------------------

void set_add(NsiMailbox* mb, int fd, uint8_t sets) {
  SockEntry* se = find_entry(mb, fd);
  if (!se) {
    se = &mb->socks[mb->nsocks++];
    se->fd = fd;
    se->master = 0;
    se->work = 0;
  }
  se->master |= sets;
}

int set_del(NsiMailbox* mb, int fd, uint8_t sets) {
  SockEntry* se = find_entry(mb, fd);
  if (!se) return 0;
  int handled = sets_count(static_cast<uint8_t>(se->work & sets));
  se->master &= static_cast<uint8_t>(~sets);
  se->work &= static_cast<uint8_t>(~sets);
  drop_empty_entries(mb);
  return handled;
}

bool set_master_has(const NsiMailbox* mb, int fd, uint8_t set) {
  for (int i = 0; i < mb->nsocks; i++)
    if (mb->socks[i].fd == fd) return (mb->socks[i].master & set) != 0;
  return false;
}

bool work_take(NsiMailbox* mb, int fd, uint8_t set) {
  SockEntry* se = find_entry(mb, fd);
  if (!se || !(se->work & set)) return false;
  se->work &= static_cast<uint8_t>(~set);
  return true;
}

uint32_t nsi_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

NsiSession* nsi_session(int sid) {
  if (!g_nsi.started || sid < 0 || sid >= g_nsi.nsess) return nullptr;
  NsiSession* s = &g_nsi.sess[sid];
  return s->state == OSS_FREE ? nullptr : s;
}

NsiMailbox* nsi_mailbox(int mbid) {
  if (!g_nsi.started || mbid < 0 || mbid >= NSI_MAX_MAILBOXES || g_nsi.mb[mbid].free) return nullptr;
  return &g_nsi.mb[mbid];
}

int process_session(NsiSession* s, netbuf* e) {
  e->sid = s->sid;
  e->state = s->state;
  e->error = (s->flags & NSF_HUNGUP) && s->so ? s->so->so_retcode : 0;
  if (s->flags & NSF_CONNECTED) {
    s->flags &= ~NSF_CONNECTED;
    e->msg = MBM_CONNECT;
    e->len = 0;
  } else if (s->flags & NSF_RECV) {
    e->msg = MBM_DATA;
  } else if (s->flags & NSF_HUNGUP) {
    e->msg = MBM_HANGUP;
    e->len = 0;
  } else {
    e->msg = MBM_NOMESS;
    e->len = 0;
    return -1;
  }
  return 0;
}

int nsi_wait_ms(int timeout_ms) {
  if (timeout_ms < 0) return -1;
  return timeout_ms >= 1000 ? timeout_ms / 1000 * 1000 : timeout_ms;
}

const char* nsi_state_name(int state) {
  return state >= 0 && state <= OSS_BOTH ? kStateNames[state] : "?";
}

void so_set_send_times(int st_seconds, int sd_ms) {
  g_nsi.st = st_seconds > 0 ? st_seconds : kDefaultSt;
  g_nsi.sd = sd_ms >= 0 ? sd_ms : kDefaultSd;
}

void nsi_set_stop_check(NsiStopCheck check, void* ctx) {
  g_nsi.stop_check = check;
  g_nsi.stop_ctx = ctx;
}

// ---- operations --------------------------------------------------------------

int netinit(int* mbid, const char* node, int buffers, int bufsize, int sessions, int level) {
  if (!g_nsi.started) {
    if (start_layer(buffers, bufsize, sessions) != 0) {
      LAN_TRACE(LAN_NET, 'I', 0, "ERROR in netinit(): no memory for the tables");
      return -1;
    }
    if (msg_load("winsock") < 0) LAN_TRACE(LAN_NET, 'I', 0, "ERROR: winsock message file is missing");
  }
  char host[NSI_NAME_MAX + 1];
  if (!node || !*node) {
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    node = host;
  }
  print_banner(node, level);
  for (int m = 0; m < NSI_MAX_MAILBOXES; m++) {
    NsiMailbox* mb = &g_nsi.mb[m];
    if (!mb->free) continue;
    mb->free = false;
    str_copy_cut(mb->name, sizeof mb->name, node);
    mb->first = -1;
    mb->nsocks = 0;
    mb->ns = -2;
    mb->proc_cnt = -1;
    mb->lsock = -1;
    mb->lsock_prep = -1;
    mb->lport = 0;
    mb->rport = 0;
    mb->connected = 0;
    mb->bind_retry = 0;
    mb->nwaiting = 0;
    *mbid = m;
    LAN_TRACE(LAN_NET, 'I', 2, "mailbox %d named <%s>", m, mb->name);
    return 0;
  }
  LAN_TRACE(LAN_NET, 'I', 0, "ERROR in netinit(): netcrmb failed.");
  return -1;
}

int netname(int mbid, const char* node, int op, const char* service, const char* second,
            int bind_retry) {
  (void)second;
  NsiMailbox* mb = nsi_mailbox(mbid);
  if (!mb || !node) return -1;
  mb->bind_retry = bind_retry;
  switch (op) {
    case 0: case 1: case 2: case 4: {
      uint16_t port;
      if (lan_service_port(service, &port) != 0) {
        LAN_TRACE(LAN_NET, 'I', 0, "ERROR: KXLAN can't find 'services' file or KXLAN entries are missing");
        return -1;
      }
      mb->lport = port;
      return 0;
    }
    case 5: case 6: case 7: case 9:
      so_close_listen(mb);
      return 0;
    default:
      return 0;
  }
}

int netcrmb(int mbid) {
  NsiMailbox* mb = nsi_mailbox(mbid);
  if (!mb) return -1;
  if (mb->first >= 0) {
    LAN_TRACE(LAN_NET, 'I', 1, "WARNING: mailbox %d still has sessions", mbid);
    return -1;
  }
  mb->free = true;
  mb->name[0] = '\0';
  return 0;
}

int netopen(int mbid, const char* remote, const char* service, const char* unused, int mode) {
  (void)unused;
  NsiMailbox* mb = nsi_mailbox(mbid);
  if (!mb || !remote || mode < NSI_LISTEN_RECV || mode > NSI_LISTEN_BOTH) return -1;
  NsiSession* s = nullptr;
  for (int i = 0; i < g_nsi.nsess && !s; i++)
    if (g_nsi.sess[i].state == OSS_FREE) s = &g_nsi.sess[i];
  if (!s) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: no free session for <%s>", remote);
    return -1;
  }
  s->mbid = mbid;
  s->state = OSS_USED;
  s->so = nullptr;
  s->conn_polls = 0;
  s->has_deadline = false;
  s->next = mb->first;
  mb->first = s->sid;
  // The remote port: digits are a port number, else a service name.
  uint16_t port = 0;
  if (service && service[0] >= '0' && service[0] <= '9') {
    port = htons(static_cast<uint16_t>(atoi(service)));
  } else if (lan_service_port(service, &port) != 0) {
    LAN_TRACE(LAN_NET, 'I', 0, "ERROR: KXLAN can't find 'services' file or KXLAN entries are missing");
    free_session(s);
    return -1;
  }
  mb->rport = port;
  s->flags = mode == NSI_LISTEN_RECV ? NSF_RECV : mode == NSI_CALL_SEND ? NSF_SEND : NSF_SEND | NSF_RECV;
  int rc = (mode == NSI_LISTEN_RECV || mode == NSI_LISTEN_BOTH) ? so_listen(s, remote)
                                                                : so_call(s, remote);
  if (rc != 0) {
    free_session(s);
    return rc;
  }
  // Move to the end: the list is in opening order.
  unlink_session(s);
  int* link = &mb->first;
  while (*link >= 0) link = &g_nsi.sess[*link].next;
  *link = s->sid;
  LAN_TRACE(LAN_NET, 'C', 2, "session %d opened for <%s>, mode %d", s->sid, remote, mode);
  return s->sid;
}

int netclose(int sid) {
  NsiSession* s = nsi_session(sid);
  if (!s) return -1;
  switch (s->state) {
    case OSS_LSTN: case OSS_CALL: case OSS_RECV: case OSS_SEND: case OSS_RDCN: case OSS_BOTH:
      so_hangup(s);
      break;
    default:
      break;
  }
  if (s->so && s->so->sock >= 0) {  // a socket left by a failed post
    NsiMailbox* mb = &g_nsi.mb[s->mbid];
    mb->proc_cnt += set_del(mb, s->so->sock, SET_READ | SET_WRITE | SET_EXC);
    so_close_socket(s->so->sock);
  }
  free_session(s);
  return 0;
}

int netreceive(int mbid, netbuf* e) {
  NsiMailbox* mb = nsi_mailbox(mbid);
  if (!mb) {
    no_event(e);
    return -1;
  }
  if (mb->nwaiting > 0) so_expire_waiting(mb, nsi_now_ms(), false);
  if (mb->ns <= mb->proc_cnt) poll_mailbox(mb, e->timeout_ms, e->len);
  bool listened = false;
  for (int sid = mb->first; sid >= 0;) {
    NsiSession* s = &g_nsi.sess[sid];
    int next = s->next;
    if ((s->flags & NSF_ARMED) && dispatch(mb, s, e, &listened) == 0) return 0;
    sid = next;
  }
  if (mb->lsock >= 0 && !listened && work_take(mb, mb->lsock, SET_READ)) so_accept_and_drop(mb);
  mb->proc_cnt = mb->ns;
  no_event(e);
  return -1;
}

int netrec_one(int mbid, netbuf* e, int sid) {
  NsiMailbox* mb = nsi_mailbox(mbid);
  NsiSession* s = nsi_session(sid);
  if (!mb || !s || s->mbid != mbid) {
    no_event(e);
    return -1;
  }
  // Polls this socket alone until it produces an event or the time-out
  // (counted as netreceive counts it) has passed. A look without waiting
  // (total 0, the usual case: the packet behind its LENGTH) or an endless
  // wait reads no clock.
  int total = nsi_wait_ms(e->timeout_ms);
  uint32_t start = total > 0 ? nsi_now_ms() : 0;
  for (;;) {
    if (!s->so || s->so->sock < 0 || !(s->flags & NSF_ARMED)) break;
    SockEntry* se = find_entry(mb, s->so->sock);
    if (!se || !se->master) break;
    int32_t left = total <= 0 ? total : total - static_cast<int32_t>(nsi_now_ms() - start);
    if (left < 0 && total >= 0) left = 0;
    uint8_t w = 0;
    if (holds_ahead(s, e->len)) {
      w = SET_READ;
    } else {
      // The rest may wait for our ACK of what came (see so_quickack).
      if (receiving(s)) so_quickack(se->fd);
      pollfd p{se->fd, 0, 0};
      if (se->master & SET_READ) p.events |= POLLIN;
      if (se->master & SET_WRITE) p.events |= POLLOUT;
      if (se->master & SET_EXC) p.events |= POLLPRI;
      int wait = left;
      uint32_t now = nsi_now_ms();
      uint32_t deadline = 0;
      bool clock = false;
      if (s->flags & NSF_PORTMSG) {
        deadline = s->port_deadline;
        clock = true;
      } else if (s->part_clock) {
        deadline = s->part_deadline;
        clock = true;
      }
      if (clock) {
        int32_t c = static_cast<int32_t>(deadline - now);
        if (c < 0) c = 0;
        if (wait < 0 || c < wait) wait = c;
      }
      int r;
      do {
        r = poll(&p, 1, wait);
      } while (r < 0 && errno == EINTR);
      if (r > 0) {
        if ((se->master & SET_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR))) w |= SET_READ;
        if ((se->master & SET_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) w |= SET_WRITE;
        if ((se->master & SET_EXC) && (p.revents & POLLPRI)) w |= SET_EXC;
      }
    }
    // The socket joins the working sets as if the mailbox's poll had found it.
    w &= static_cast<uint8_t>(~se->work);
    se->work |= w;
    mb->ns += sets_count(w);
    bool listened = false;
    if (dispatch(mb, s, e, &listened) == 0) return 0;
    if (total == 0 || (total > 0 && static_cast<int32_t>(nsi_now_ms() - start) >= total)) break;
  }
  no_event(e);
  return -1;
}

int netwant(int sid, int len) {
  NsiSession* s = nsi_session(sid);
  if (!s || len < 0 || len > g_nsi.area) return -1;
  s->want = len;
  return 0;
}

int netheld(int sid) {
  NsiSession* s = nsi_session(sid);
  if (!s || !s->so || s->so->sock < 0) return 0;
  return so_ahead(s);
}

int netwrite(int sid, const uint8_t* buf, int len) {
  NsiSession* s = nsi_session(sid);
  if (!s || !s->so) return -1;
  if (s->state != OSS_SEND && s->state != OSS_BOTH) {
    if (s->state != OSS_HNGP)
      LAN_TRACE(LAN_NET, 'S', 0, "ERROR: netwrite on session %d in state %s", sid,
                nsi_state_name(s->state));
    return -1;
  }
  if (!(s->flags & NSF_SEND) || (s->flags & NSF_HUNGUP)) return -1;
  LAN_TRACE(LAN_NET, 'S', 3, "send %d bytes to <%s>", len, s->so->remote_name);
  return so_send_all(s, buf, len) == 0 ? len : -1;
}

int netctl(int sid, int request, void* arg) {
  if (request == NSI_CTL_MSGFILE) {
    str_copy_cut(static_cast<char*>(arg), NSI_NAME_MAX + 1, "WinSock");
    return 0;
  }
  if (request == NSI_CTL_NUMBERS) {
    int32_t* v = static_cast<int32_t*>(arg);
    v[0] = g_nsi.nsess;
    v[1] = g_nsi.nbufs;
    v[2] = g_nsi.bufsize;
    return 0;
  }
  if (badsid(sid)) return -1;
  NsiSession* s = &g_nsi.sess[sid];
  int32_t* iv = static_cast<int32_t*>(arg);
  int fd = s->so ? s->so->sock : -1;
  switch (request) {
    case NSI_CTL_STATE: *iv = s->state; return 0;
    case NSI_CTL_FLAGS: *iv = static_cast<int32_t>(s->flags); return 0;
    case NSI_CTL_REMOTE_NAME:
      str_copy_cut(static_cast<char*>(arg), NSI_NAME_MAX + 1, s->so ? s->so->remote_name : "");
      return 0;
    case NSI_CTL_REMOTE_ADDR: *iv = s->so ? static_cast<int32_t>(s->so->remote.sin_addr.s_addr) : 0; return 0;
    case NSI_CTL_REMOTE_PORT:
      snprintf(static_cast<char*>(arg), NSI_NAME_MAX + 1, "%u",
               s->so ? ntohs(s->so->remote.sin_port) : 0u);
      return 0;
    case NSI_CTL_NODELAY:
    case NSI_CTL_RCVBUF:
    case NSI_CTL_SNDBUF: {
      int level = request == NSI_CTL_NODELAY ? IPPROTO_TCP : SOL_SOCKET;
      int opt = request == NSI_CTL_NODELAY ? TCP_NODELAY : request == NSI_CTL_RCVBUF ? SO_RCVBUF : SO_SNDBUF;
      int v = *iv;
      if (fd < 0 || setsockopt(fd, level, opt, &v, sizeof v) != 0) {
        LAN_TRACE(LAN_NET, 'C', 0, "ERROR: socket option %d on session %d failed, errno = %d",
                  request, sid, fd < 0 ? EBADF : errno);
        return -1;
      }
      return 0;
    }
    case NSI_CTL_CONNECT_DEADLINE:
      s->conn_deadline = nsi_now_ms() + static_cast<uint32_t>(*iv);
      s->has_deadline = true;
      s->conn_polls = 0;
      return 0;
    default:
      return -1;
  }
}

int netmbport(int mbid) {
  NsiMailbox* mb = nsi_mailbox(mbid);
  return mb ? ntohs(mb->lport) : -1;
}

const char* netmbname(int mbid) {
  NsiMailbox* mb = nsi_mailbox(mbid);
  return mb ? mb->name : nullptr;
}

void netterm() {
  if (!g_nsi.started) return;
  for (int i = 0; i < g_nsi.nsess; i++)
    if (g_nsi.sess[i].state != OSS_FREE) netclose(i);
  for (int m = 0; m < NSI_MAX_MAILBOXES; m++) {
    NsiMailbox* mb = &g_nsi.mb[m];
    if (mb->lsock >= 0) so_close_listen(mb);
    so_expire_waiting(mb, 0, true);
    free(mb->socks);
    free(mb->pfds);
  }
  free(g_nsi.sess);
  free(g_nsi.ahead_area);
  int st = g_nsi.st, sd = g_nsi.sd;
  memset(&g_nsi, 0, sizeof g_nsi);
  g_nsi.st = st;
  g_nsi.sd = sd;
}

void so_dump() {
  for (int m = 0; m < NSI_MAX_MAILBOXES; m++) {
    const NsiMailbox* mb = &g_nsi.mb[m];
    if (!g_nsi.started || mb->free) continue;
    lan_trace_at(__FILE__, __LINE__, "mailbox %d <%s> listen %d port %u connected %d", m, mb->name,
                 mb->lsock, ntohs(mb->lport), mb->connected);
    for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next) {
      const NsiSession* s = &g_nsi.sess[sid];
      lan_trace_at(__FILE__, __LINE__, "  id %d %s flags %04x <%s> sock %d lport %u rport %u next %d",
                   sid, nsi_state_name(s->state), s->flags,
                   s->so ? s->so->remote_name : "", s->so ? s->so->sock : -1,
                   s->so ? ntohs(s->so->local.sin_port) : 0u, s->so ? ntohs(s->so->remote.sin_port) : 0u,
                   s->next);
    }
  }
}
