// Socket operations of the session layer: the listening socket, accept with
// the two-byte port message, exact receive, send with a time-out, hang-up,
// and the calling side's connect.
//
// Every socket is non-blocking and close-on-exec, before and after accept:
// the send time-out (ST) relies on EAGAIN. No receive waits for a peer: an
// exact receive takes what the socket holds and keeps a partial request in
// the session's area, bounded in total by SELECT_TIME from its first bytes;
// the port message of a new connection is waited for by the event loop
// (100 tries of 100 ms, counted as 10 s), so neither a peer that stops
// sending nor one that trickles bytes holds up the other sessions.
// Sends never raise SIGPIPE (MSG_NOSIGNAL). A close is made once: Linux
// releases the descriptor even when close() reports an error. A session's
// connection ends in order (every byte sent before the close arrives); only
// refused connections and those ended by a socket error are reset.
//
// Trust boundary: a connection belongs to the first listening session whose
// remote address equals the peer's source address (or that listens for "*").
// The source address is all the protocol offers; each accept is traced with
// the peer's address and port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/strcopy.h"
#include "lanrecv/session/landiag.h"
#include "lanrecv/session/lannames.h"
#include "lanrecv/session/nsi_internal.h"

namespace {

constexpr int kPortMsgTries = 100;
constexpr int kPortMsgPauseMs = 100;
constexpr uint32_t kPortMsgWaitMs = kPortMsgTries * kPortMsgPauseMs;
constexpr int kBindTries = 10;
constexpr int kPortSearchSteps = 30;
constexpr int kBacklog = 5;

void pause_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* dotted(uint32_t addr_net, char* buf, size_t size) {
  in_addr a{};
  a.s_addr = addr_net;
  if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size))) str_copy_cut(buf, size, "?");
  return buf;
}

// Waits up to ms milliseconds (0: just looks) for fd to become readable.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Creates, binds and listens the mailbox's socket. 0, -1 or -2 (bind).
int create_listen_socket(NsiMailbox* mb) {
  int fd = so_open_socket();
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  mb->lsock_prep = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  uint16_t port = ntohs(mb->lport);
  int tries = mb->bind_retry == 1 ? kBindTries : 1;
  bool bound = false;
  for (int t = 0; t < tries && !bound; t++) {
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bound = true;
      break;
    }
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: bind to port %u failed, errno = %d", port, errno);
    if (t + 1 >= tries) break;
    // Next lower port that no service claims.
    uint16_t next = 0;
    for (int step = 1; step <= kPortSearchSteps && port > step; step++) {
      uint16_t cand = static_cast<uint16_t>(port - step);
      if (!lan_port_has_service(htons(cand))) {
        next = cand;
        break;
      }
    }
    if (next == 0) break;
    port = next;
  }
  if (!bound) {
    so_close_socket(fd);
    mb->lsock_prep = -1;
    return -2;
  }
  if (listen(fd, kBacklog) != 0) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: listen failed, errno = %d", errno);
    so_close_socket(fd);
    mb->lsock_prep = -1;
    return -1;
  }
  sockaddr_in got{};
  socklen_t gl = sizeof got;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0) mb->lport = got.sin_port;
  mb->lsock_prep = -1;
  mb->lsock = fd;
  set_add(mb, fd, SET_READ | SET_EXC);
  LAN_TRACE(LAN_NET, 'C', 2, "listening on port %u", ntohs(mb->lport));
  return 0;
}

// Hands out up to n bytes read ahead earlier; how many.
int take_ahead(NsiSession* s, uint8_t* buf, int n) {
  int k = so_ahead(s) < n ? so_ahead(s) : n;
  if (k <= 0) return 0;
  memcpy(buf, s->ahead + s->ahead_pos, static_cast<size_t>(k));
  s->ahead_pos += k;
  if (s->ahead_pos == s->ahead_len) so_drop_ahead(s);
  return k;
}

}  // namespace

int so_open_socket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: socket() failed, errno = %d", errno);
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    LAN_TRACE(LAN_NET, 'C', 1, "WARNING: SO_KEEPALIVE failed, errno = %d", errno);
  return fd;
}

int so_resolve_addr(const char* name, uint32_t* addr_net) {
  if (strcmp(name, "*") == 0) {
    *addr_net = 0;
    return 0;
  }
  bool found = false;
  if (name[0] >= '0' && name[0] <= '9') {
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) == 1) {
      char host[NSI_NAME_MAX + 1];
      found = lan_host_by_addr(a.s_addr, host, sizeof host) == 0;
      if (found) *addr_net = a.s_addr;
    } else {
      found = lan_host_by_name(name, addr_net) == 0;
    }
  } else {
    found = lan_host_by_name(name, addr_net) == 0;
  }
  if (!found) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR set_up_addr(): %s not found, errno = %d", name, errno);
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: 'hosts' file is missing node <%s> entry", name);
    return -1;
  }
  return 0;
}

int so_prepare(NsiSession* s, const char* remote) {
  NsiMailbox* mb = &g_nsi.mb[s->mbid];
  SoRecord* so = static_cast<SoRecord*>(calloc(1, sizeof(SoRecord)));
  if (!so) return -1;
  str_copy_cut(so->local_name, sizeof so->local_name, mb->name);
  str_copy_cut(so->remote_name, sizeof so->remote_name, remote);
  so->local.sin_family = AF_INET;
  so->remote.sin_family = AF_INET;
  so->sock = -1;
  uint32_t addr = 0;
  if (so_resolve_addr(remote, &addr) != 0) {
    free(so);
    return -1;
  }
  so->remote.sin_addr.s_addr = addr;
  so->local.sin_port = mb->lport;
  so->remote.sin_port = mb->rport;
  s->so = so;
  return 0;
}

int so_listen(NsiSession* s, const char* remote) {
  NsiMailbox* mb = &g_nsi.mb[s->mbid];
  if (!s->so && so_prepare(s, remote) != 0) return -1;
  if (mb->lsock >= 0) {
    set_add(mb, mb->lsock, SET_READ | SET_EXC);
  } else if (mb->lsock_prep < 0) {
    int rc = create_listen_socket(mb);
    if (rc != 0) return rc;
  }
  s->so->sock = -1;
  s->state = OSS_LSTN;
  s->flags |= NSF_ARMED;
  return 0;
}

namespace {

// The first listening session that takes a connection from addr_net.
NsiSession* listener_for(NsiMailbox* mb, uint32_t addr_net) {
  for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next) {
    NsiSession* c = &g_nsi.sess[sid];
    if (c->state == OSS_LSTN && c->so &&
        (c->so->remote_name[0] == '*' || c->so->remote.sin_addr.s_addr == addr_net))
      return c;
  }
  return nullptr;
}

// A session of addr_net that is not listening now but will be (connected,
// or hung up and not yet closed by its task).
bool will_listen(NsiMailbox* mb, uint32_t addr_net) {
  for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next) {
    const NsiSession* c = &g_nsi.sess[sid];
    if (c->state != OSS_LSTN && c->so && c->so->remote.sin_addr.s_addr == addr_net) return true;
  }
  return false;
}

void drop_waiting(NsiMailbox* mb, int index) {
  for (int k = index; k + 1 < mb->nwaiting; k++) mb->waiting[k] = mb->waiting[k + 1];
  mb->nwaiting--;
}

// A connection that no listening session takes: it waits for the session
// of its address when there is one (the newest connection of an address
// replaces an older one), else it is closed at once.
void wait_or_close(NsiMailbox* mb, int fd, const sockaddr_in& peer, const char* ptext) {
  if (!will_listen(mb, peer.sin_addr.s_addr)) {
    LAN_TRACE(LAN_NET, 'C', 0, "no session listens for %s: connection closed", ptext);
    so_close_socket(fd);
    return;
  }
  for (int k = 0; k < mb->nwaiting; k++)
    if (mb->waiting[k].peer.sin_addr.s_addr == peer.sin_addr.s_addr) {
      LAN_TRACE(LAN_NET, 'C', 1, "WARNING: an older connection from %s gives way to a newer one", ptext);
      so_close_socket(mb->waiting[k].fd);
      drop_waiting(mb, k);
      break;
    }
  if (mb->nwaiting == NSI_WAITING_MAX) {
    LAN_TRACE(LAN_NET, 'C', 0, "too many connections wait: the one from %s is closed", ptext);
    so_close_socket(fd);
    return;
  }
  mb->waiting[mb->nwaiting++] = NsiWaiting{fd, peer, nsi_now_ms() + kPortMsgWaitMs};
  LAN_TRACE(LAN_NET, 'C', 2, "connection from %s waits until its session ends", ptext);
}

// Accept steps 4 to 9: session s takes the new connection fd from peer.
int take_connection(NsiMailbox* mb, NsiSession* s, int fd, const sockaddr_in& peer, netbuf* e) {
  char ptext[32];
  dotted(peer.sin_addr.s_addr, ptext, sizeof ptext);
  bool any_peer = s->so->remote_name[0] == '*';
  s->any_peer = any_peer;
  if (any_peer) {
    if (lan_host_by_addr(peer.sin_addr.s_addr, s->so->remote_name, sizeof s->so->remote_name) != 0)
      str_copy_cut(s->so->remote_name, sizeof s->so->remote_name, ptext);
    s->so->remote.sin_addr.s_addr = peer.sin_addr.s_addr;
    // The listening socket stays watched while another session listens.
    bool other = false;
    for (int sid = mb->first; sid >= 0; sid = g_nsi.sess[sid].next)
      if (&g_nsi.sess[sid] != s && g_nsi.sess[sid].state == OSS_LSTN) other = true;
    if (!other) mb->proc_cnt += set_del(mb, mb->lsock, SET_READ | SET_EXC);
  }
  s->so->sock = fd;
  s->so->so_retcode = 0;
  so_drop_ahead(s);
  set_add(mb, fd, SET_READ);
  s->state = (s->flags & NSF_SEND) ? OSS_BOTH : OSS_RECV;
  s->flags |= NSF_CONNECTED | NSF_ARMED;
  mb->connected++;
  s->port_got = 0;
  int got = so_port_msg_step(s);
  if (got < 0) {
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: no port message from <%s>, errno = %d",
              s->so->remote_name, s->so->so_retcode);
    so_undo_accept(mb, s);
    return -1;
  }
  if (got == 0) {  // the event loop waits for it; the other sessions go on
    s->flags |= NSF_PORTMSG;
    s->port_deadline = nsi_now_ms() + kPortMsgWaitMs;
    return -1;
  }
  LAN_TRACE(LAN_NET, 'C', 2, "session %d connected to <%s>", s->sid, s->so->remote_name);
  return process_session(s, e);
}

}  // namespace

int so_accept(NsiMailbox* mb, netbuf* e) {
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int fd = accept4(mb->lsock, reinterpret_cast<sockaddr*>(&peer), &pl,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    LAN_TRACE(LAN_NET, 'C', 1, "WARNING: accept failed, errno = %d", errno);
    return -1;
  }
  char ptext[32];
  dotted(peer.sin_addr.s_addr, ptext, sizeof ptext);
  LAN_TRACE(LAN_NET, 'C', 0, "accept from %s port %u", ptext, ntohs(peer.sin_port));
  NsiSession* s = listener_for(mb, peer.sin_addr.s_addr);
  if (!s) {
    wait_or_close(mb, fd, peer, ptext);
    return -1;
  }
  return take_connection(mb, s, fd, peer, e);
}

int so_waiting_for(const NsiMailbox* mb, const NsiSession* s) {
  if (s->state != OSS_LSTN || !s->so) return -1;
  for (int k = 0; k < mb->nwaiting; k++)
    if (s->so->remote_name[0] == '*' || s->so->remote.sin_addr.s_addr == mb->waiting[k].peer.sin_addr.s_addr)
      return k;
  return -1;
}

int so_take_waiting(NsiMailbox* mb, NsiSession* s, int index, netbuf* e) {
  NsiWaiting w = mb->waiting[index];
  drop_waiting(mb, index);
  char ptext[32];
  LAN_TRACE(LAN_NET, 'C', 2, "session %d takes the waiting connection from %s", s->sid,
            dotted(w.peer.sin_addr.s_addr, ptext, sizeof ptext));
  return take_connection(mb, s, w.fd, w.peer, e);
}

void so_expire_waiting(NsiMailbox* mb, uint32_t now, bool all) {
  for (int k = 0; k < mb->nwaiting;) {
    if (all || static_cast<int32_t>(now - mb->waiting[k].deadline) >= 0) {
      char ptext[32];
      if (!all)
        LAN_TRACE(LAN_NET, 'C', 0, "the connection from %s waited in vain: closed",
                  dotted(mb->waiting[k].peer.sin_addr.s_addr, ptext, sizeof ptext));
      so_close_socket(mb->waiting[k].fd);
      drop_waiting(mb, k);
    } else {
      k++;
    }
  }
}

int so_port_msg_step(NsiSession* s) {
  for (;;) {
    ssize_t r = recv(s->so->sock, s->port_buf + s->port_got, static_cast<size_t>(2 - s->port_got), 0);
    if (r > 0) {
      s->port_got += static_cast<int>(r);
      if (s->port_got < 2) continue;
      memcpy(&s->so->port_msg, s->port_buf, 2);  // the caller's own byte order
      return 1;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    s->so->so_retcode = r == 0 ? NSI_ECLOSED : errno;
    return -1;
  }
}

void so_undo_accept(NsiMailbox* mb, NsiSession* s) {
  mb->proc_cnt += set_del(mb, s->so->sock, SET_READ | SET_WRITE | SET_EXC);
  so_close_socket(s->so->sock);
  s->so->sock = -1;
  so_drop_ahead(s);
  mb->connected--;
  s->state = OSS_LSTN;
  s->flags = (s->flags & (NSF_SEND | NSF_RECV)) | NSF_ARMED;
  if (mb->lsock >= 0) set_add(mb, mb->lsock, SET_READ | SET_EXC);
  if (s->any_peer) {
    str_copy_cut(s->so->remote_name, sizeof s->so->remote_name, "*");
    s->so->remote.sin_addr.s_addr = 0;
  }
  s->any_peer = false;
}

void so_accept_and_drop(NsiMailbox* mb) {
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int fd = accept4(mb->lsock, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  char ptext[32];
  dotted(peer.sin_addr.s_addr, ptext, sizeof ptext);
  LAN_TRACE(LAN_NET, 'C', 0, "accept from %s port %u while nobody listens", ptext, ntohs(peer.sin_port));
  wait_or_close(mb, fd, peer, ptext);
}

void so_quickack(int fd) {
  int one = 1;
  if (fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0)
    LAN_TRACE(LAN_NET, 'R', 1, "WARNING: TCP_QUICKACK failed, errno = %d", errno);
}

namespace {

void start_clock(NsiSession* s) {
  s->part_clock = true;
  s->part_deadline = nsi_now_ms() + static_cast<uint32_t>(g_nsi.select_time) * 1000u;
}

}  // namespace

bool so_partial_expired(const NsiSession* s, int len, uint32_t now) {
  return s->part_clock && so_ahead(s) < so_wanted(s, len) &&
         static_cast<int32_t>(now - s->part_deadline) >= 0;
}

int so_recv_exact(NsiSession* s, uint8_t* buf, int n) {
  int fd = s->so->sock;
  if (n > g_nsi.area) {
    LAN_TRACE(LAN_NET, 'R', 0, "ERROR: a receive of %d bytes exceeds the session area", n);
    s->so->so_retcode = EMSGSIZE;
    return -1;
  }
  for (;;) {
    if (so_ahead(s) >= n) {
      take_ahead(s, buf, n);
      // Bytes of the next request are here already: its clock runs from now.
      if (so_ahead(s) > 0) start_clock(s);
      return 0;
    }
    if (s->ahead_pos > 0) {  // keep the partial request at the start of the area
      int held = so_ahead(s);
      memmove(s->ahead, s->ahead + s->ahead_pos, static_cast<size_t>(held));
      s->ahead_pos = 0;
      s->ahead_len = held;
    }
    ssize_t r = recv(fd, s->ahead + s->ahead_len, static_cast<size_t>(g_nsi.area - s->ahead_len), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s->so->so_retcode = errno;
        return -1;
      }
      if (so_ahead(s) == 0) return -2;  // readiness without bytes
      if (g_nsi.select_time == 0) {
        // SELECT_TIME 0: the rest must be there already (after a 10 ms pause).
        bool ready = wait_readable(fd, 0);
        pause_ms(10);
        if (!ready) {
          LAN_TRACE(LAN_NET, 'R', 0, "ERROR: Can't select for the additional recv (%d of %d bytes)",
                    so_ahead(s), n);
          s->so->so_retcode = ETIMEDOUT;
          return -1;
        }
        continue;
      }
      LAN_TRACE(LAN_NET, 'R', 1, "WARNING: received %d of %d bytes", so_ahead(s), n);
      so_quickack(fd);  // the rest may wait for our ACK (see so_quickack)
      return -2;
    }
    if (r == 0) {
      s->so->so_retcode = NSI_ECLOSED;
      s->flags |= NSF_HUNGUP;
      s->flags &= ~(NSF_SEND | NSF_RECV);
      return -1;
    }
    // SELECT_TIME bounds the whole request from its first bytes.
    if (!s->part_clock) start_clock(s);
    s->ahead_len += static_cast<int>(r);
  }
}

int so_send_all(NsiSession* s, const uint8_t* buf, int len) {
  int fd = s->so->sock;
  uint32_t st_ms = static_cast<uint32_t>(g_nsi.st > 0 ? g_nsi.st - 1 : 0) * 1000u;
  uint32_t deadline = nsi_now_ms() + st_ms;
  bool blocked = false;
  int sent = 0;
  while (sent < len) {
    int chunk = len - sent < NSI_CHUNK ? len - sent : NSI_CHUNK;
    ssize_t r = send(fd, buf + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s->so->so_retcode = errno;
        return -1;
      }
      if (blocked && static_cast<int32_t>(nsi_now_ms() - deadline) >= 0) {
        s->so->so_retcode = EAGAIN;
        LAN_TRACE(LAN_NET, 'S', 0, "ERROR: send timeout (ST = %d sec) expired for node <%s>",
                  g_nsi.st, s->so->remote_name);
        return -1;
      }
      if (!blocked)
        LAN_TRACE(LAN_NET, 'S', 1, "WARNING: send to node <%s> held up: waiting up to ST = %d sec",
                  s->so->remote_name, g_nsi.st);
      blocked = true;
      // Wait at most SD ms (and never over a second), less when the socket
      // can take bytes again; then ask whether the task stops.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, g_nsi.sd <= 0 ? 1 : g_nsi.sd < 1000 ? g_nsi.sd : 1000);
      if (g_nsi.stop_check && g_nsi.stop_check(g_nsi.stop_ctx)) {
        s->so->so_retcode = EINTR;
        LAN_TRACE(LAN_NET, 'S', 0, "ERROR: send to node <%s> given up: the task stops", s->so->remote_name);
        return -1;
      }
      continue;
    }
    blocked = false;
    sent += static_cast<int>(r);
    deadline = nsi_now_ms() + st_ms;
  }
  s->so->so_retcode = 0;
  return 0;
}

namespace {

// Orderly close. Input that nobody will read is drained first: close() with
// unread bytes resets the connection and throws away what is still queued
// for sending. Then FIN goes out behind the queued bytes, which the system
// keeps delivering after the descriptor is gone, so a peer gets everything
// netwrite accepted before the close.
void close_orderly(int fd) {
  uint8_t sink[4096];
  for (int i = 0; i < 16; i++)
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  shutdown(fd, SHUT_WR);
  if (close(fd) != 0) LAN_TRACE(LAN_NET, 'C', 0, "ERROR: close failed, errno = %d", errno);
}

}  // namespace

int so_hangup(NsiSession* s) {
  if (!s->so || s->so->sock < 0) return 0;
  NsiMailbox* mb = &g_nsi.mb[s->mbid];
  int fd = s->so->sock;
  bool was_read = set_master_has(mb, fd, SET_READ);
  mb->proc_cnt += set_del(mb, fd, SET_READ | SET_WRITE | SET_EXC);
  if (was_read && mb->connected > 0) mb->connected--;
  s->state = OSS_HNGP;
  // A healthy connection, or one its peer closed, ends in order; after a
  // socket error (a send time-out, a stalled packet) it is reset.
  int rc = s->so->so_retcode;
  if (rc == 0 || rc == NSI_ECLOSED) close_orderly(fd);
  else so_close_socket(fd);
  s->so->sock = -1;
  so_drop_ahead(s);
  LAN_TRACE(LAN_NET, 'C', 2, "session %d to <%s> hung up", s->sid, s->so->remote_name);
  return 0;
}

void so_close_socket(int fd) {
  if (fd < 0) return;
  linger l{1, 0};  // reset, do not drain
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (close(fd) != 0) LAN_TRACE(LAN_NET, 'C', 0, "ERROR: close failed, errno = %d", errno);
}

void so_close_listen(NsiMailbox* mb) {
  if (mb->lsock < 0 && mb->lsock_prep < 0) {
    LAN_TRACE(LAN_NET, 'C', 1, "WARNING: mailbox %d has no listening socket", mb->index);
    return;
  }
  if (mb->lsock >= 0) {
    mb->proc_cnt += set_del(mb, mb->lsock, SET_READ | SET_WRITE | SET_EXC);
    so_close_socket(mb->lsock);
  }
  if (mb->lsock_prep >= 0) so_close_socket(mb->lsock_prep);
  so_expire_waiting(mb, 0, true);
  mb->lsock = -1;
  mb->lsock_prep = -1;
  mb->connected = 0;
}

int so_call(NsiSession* s, const char* remote) {
  NsiMailbox* mb = &g_nsi.mb[s->mbid];
  if (!s->so && so_prepare(s, remote) != 0) return -1;
  if ((s->flags & (NSF_SEND | NSF_RECV)) == NSF_SEND && mb->lsock < 0) {
    int rc = create_listen_socket(mb);
    if (rc != 0) return rc;
  }
  int fd = so_open_socket();
  if (fd < 0) return -1;
  s->so->sock = fd;
  so_drop_ahead(s);
  set_add(mb, fd, SET_WRITE | SET_EXC);
  s->state = OSS_RDCN;
  s->flags |= NSF_ARMED;
  s->conn_polls = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&s->so->remote), sizeof s->so->remote) != 0 &&
      errno != EINPROGRESS) {
    s->so->so_retcode = errno;
    LAN_TRACE(LAN_NET, 'C', 0, "ERROR: connect to <%s> failed, errno = %d", remote, errno);
    set_del(mb, fd, SET_READ | SET_WRITE | SET_EXC);
    so_close_socket(fd);
    s->so->sock = -1;
    return -1;
  }
  return 0;
}

int so_connect_poll(NsiMailbox* mb, NsiSession* s, netbuf* e) {
  int fd = s->so->sock;
  bool w = work_take(mb, fd, SET_WRITE);
  bool x = work_take(mb, fd, SET_EXC);
  mb->proc_cnt += (w ? 1 : 0) + (x ? 1 : 0);
  if (!w && !x) {
    s->conn_polls++;
    bool expired = s->has_deadline ? static_cast<int32_t>(nsi_now_ms() - s->conn_deadline) >= 0
                                   : s->conn_polls > 10;
    if (!expired) return -1;
    s->so->so_retcode = ETIMEDOUT;
  } else {
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err == 0 && w) {
      // Connected: the port message tells the peer our listening port.
      s->state = OSS_CALL;
      uint16_t port = ntohs(mb->lport);
      uint8_t msg[2];
      memcpy(msg, &port, 2);  // this machine's own byte order
      set_del(mb, fd, SET_WRITE | SET_EXC);
      if (send(fd, msg, 2, MSG_NOSIGNAL) == 2) {
        if (s->flags & NSF_RECV) set_add(mb, fd, SET_READ);
        s->state = (s->flags & NSF_RECV) ? OSS_BOTH : OSS_SEND;
        s->flags |= NSF_CONNECTED | NSF_ARMED;
        mb->connected++;
        return process_session(s, e);
      }
      err = errno;
    }
    s->so->so_retcode = err ? err : ECONNREFUSED;
  }
  mb->proc_cnt += set_del(mb, fd, SET_READ | SET_WRITE | SET_EXC);
  LAN_TRACE(LAN_NET, 'C', 0, "ERROR: connect to <%s> failed, errno = %d", s->so->remote_name,
            s->so->so_retcode);
  s->flags = NSF_HUNGUP;
  return process_session(s, e);
}
