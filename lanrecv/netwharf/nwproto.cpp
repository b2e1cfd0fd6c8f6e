// Receive protocol of NETWHARF: sessions per station, the receive step with
// the length-first rule and sequence numbers, the connect and bind replies,
// acknowledgements, station supervision and the monitor tags.
//
// Station life (state values are the session states, 12 is "bound"):
//
//   -1 --nw_open_session--> 2 LSTN --connect event--> 11 BOTH --BOUND--> 12
//   any failure: nw_close_session (6 HNGP) then nw_open_session (2 again);
//   a session that cannot be opened: 7 TERM ("TERMINATED").
//
// No station waits for another: a LENGTH packet only tells the station's
// session how long its next packet is; the session gathers it while the
// one poll loop serves every other station, and the receive step sees it
// only when it is whole. The data-packet wait (2 tries of 5000 ms while
// nothing of the packet has come) and the receive time-out RX are run by
// the supervision; a packet begun and left unfinished is ended by the
// session layer's SELECT_TIME. One receive step waits at most a second, so
// the termination flag is tested at least that often.
//
// Bounds: an announced length is checked against 12 .. MAXLEN before the
// receive buffer is cleared or read ("BADLENGTH"), so a packet always lies
// inside the buffer; a CONNECT body is read within the announced packet.
// Tick comparisons use the signed difference, so they survive the 32-bit
// wrap of the millisecond tick.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "lanrecv/config/lanpkt.h"
#include "lanrecv/netwharf/nwtask.h"
#include "lanrecv/session/landiag.h"
#include "lanrecv/session/nsi.h"

namespace {

constexpr int kConnectReplyLen = 28;

bool tag_set(uint32_t id) { return (id & 0xFFFFu) != NW_NO_SEGMENT; }

bool past(uint32_t tick, uint32_t deadline) { return static_cast<int32_t>(tick - deadline) > 0; }

void reopen(NwTask* t, NwStation* st) {
  nw_close_session(t, st);
  nw_open_session(t, st);
}

// Station message from a key with arguments.
template <typename... A>
void station_key(NwTask* t, NwStation* st, const char* key, A... args) {
  char text[NW_MESSAGE_MAX * 4];
  msg_format(text, sizeof text, msg_get(key), args...);
  nw_station_message(t, st, text);
}

void hangup(NwTask* t, NwStation* st, int error) {
  if (error != 0) {
    char key[24];
    snprintf(key, sizeof key, "NETERR%03d", error > 999 ? 999 : error);
    station_key(t, st, key);
  }
  st->net_errors++;
  reopen(t, st);
}

uint16_t get16(const uint8_t* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t get32(const uint8_t* p, bool big) {
  return big ? lan_get_be32(p)
             : static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void send_ack(NwTask* t, NwStation* st) {
  uint8_t* b = t->sendbuf;
  memset(b, 0, LAN_HDR_SIZE);
  b[0] = LAN_START_MARK;
  b[2] = LPT_ACK;
  b[11] = LAN_END_MARK;
  if (netwrite(st->rid, b, LAN_HDR_SIZE) != LAN_HDR_SIZE)
    LAN_TRACE(LAN_MOD, 'R', 0, "ERROR: ACK to %s not written", st->name);
}

void handle_connect(NwTask* t, NwStation* st, uint32_t len) {
  const uint8_t* body = t->recvbuf + LAN_HDR_SIZE;
  uint8_t sys = body[0];
  bool big = sys == 2;  // only a RISC sender writes big-endian fields
  int16_t version = static_cast<int16_t>(get16(body + 4, big));
  st->system = sys;
  st->cvtdata = sys != NW_OWN_SYSTEM ? 1 : 0;
  st->acktime = static_cast<int16_t>(get16(body + 6, big));
  uint32_t maxlen = get32(body + 8, big);
  st->packets = 0;
  LAN_TRACE(LAN_MOD, 'C', 2, "CONNECT from %s: system %d version 0x%X maxlen %u ack %d (%u bytes)",
            st->name, sys, static_cast<unsigned>(static_cast<uint16_t>(version)), maxlen,
            st->acktime, len);
  // "CONNECTED" only when the reply was written; else "WRITE" stays.
  if (nw_connect_reply(t, st, version == NW_PROTOCOL_VERSION, maxlen <= t->cfg.settings.maxlen))
    station_key(t, st, "CONNECTED", st->name);
}

void handle_bind(NwTask* t, NwStation* st, uint32_t len) {
  uint8_t* r = t->sendbuf;
  int n = nw_build_bind_response(&t->cfg, st, t->recvbuf, len - LAN_HDR_SIZE, r,
                                 static_cast<uint32_t>(t->bufsize));
  LAN_TRACE(LAN_MOD, 'B', 2, "BIND from %s: %d names of type %d", st->name, n, t->recvbuf[5]);
  r[2] = LPT_LENGTH;
  if (nw_send_packet(t, st, r, LAN_HDR_SIZE) != 0) return;
  r[2] = LPT_BINDRESP;
  nw_send_packet(t, st, r, static_cast<int>(lan_get_be32(r + 7)));
}

}  // namespace

volatile sig_atomic_t g_nw_stop = 0;

void nw_task_message(NwTask* t, const char* text) {
  if (t->tid < 0 || !tag_set(t->msg_tag)) return;
  char buf[NW_MESSAGE_MAX + 1];
  str_copy_cut(buf, sizeof buf, text);
  kx_msgdesc d{buf, NW_MESSAGE_MAX, static_cast<uint16_t>(strlen(buf))};
  kx_write(t->tid, &t->msg_tag, 1, &d);
}

void nw_set_status(NwTask* t, const char* key, int status) {
  if (t->tid < 0) return;
  nw_task_message(t, msg_get(key));
  int16_t v = static_cast<int16_t>(status);
  if (tag_set(t->stat_tag)) kx_write(t->tid, &t->stat_tag, 1, &v);
}

uint32_t nw_tick() {
  uint32_t tick = 0;
  kx_get_tick(&tick, nullptr);
  return tick;
}

void nw_station_message(NwTask* t, NwStation* st, const char* text) {
  snprintf(st->message, sizeof st->message, "%s", text);
  LAN_TRACE(LAN_MOD, 'F', 2, "%s: %s", st->name, st->message);
  if (t->tid < 0 || !tag_set(st->mon[NW_MON_MESSAGE])) return;
  kx_msgdesc d{st->message, NW_MESSAGE_MAX, static_cast<uint16_t>(strlen(st->message))};
  st->mon_message_written = kx_forced_write(t->tid, &st->mon[NW_MON_MESSAGE], 1, &d) == 0;
  if (st->mon_message_written) memcpy(st->mon_message, st->message, sizeof st->message);
}

void nw_monitor_update(NwTask* t, NwStation* st) {
  if (t->tid < 0) return;
  // Only the monitor tags that are set: one unset id in a kernel list would
  // end the kernel's walk and leave the tags after it unwritten. Values equal
  // to the last written are left out too, so a pass over quiet stations
  // makes no kernel call.
  const int16_t values[NW_MON_MESSAGE] = {st->state, st->packets, st->next_seq, st->seq_errors,
                                          st->net_errors};
  uint32_t ids[NW_MON_MESSAGE];
  int16_t vals[NW_MON_MESSAGE];
  int n = 0;
  for (int k = 0; k < NW_MON_MESSAGE; k++) {
    if (!tag_set(st->mon[k]) || (st->mon_written && st->mon_last[k] == values[k])) continue;
    ids[n] = st->mon[k];
    vals[n++] = values[k];
  }
  if (n > 0) {
    st->mon_written = kx_write(t->tid, ids, n, vals) == 0;
    if (st->mon_written) memcpy(st->mon_last, values, sizeof values);
  }
  if (tag_set(st->mon[NW_MON_MESSAGE]) &&
      (!st->mon_message_written || strcmp(st->mon_message, st->message) != 0)) {
    kx_msgdesc d{st->message, NW_MESSAGE_MAX, static_cast<uint16_t>(strlen(st->message))};
    st->mon_message_written = kx_write(t->tid, &st->mon[NW_MON_MESSAGE], 1, &d) == 0;
    if (st->mon_message_written) memcpy(st->mon_message, st->message, sizeof st->message);
  }
}

int nw_open_session(NwTask* t, NwStation* st) {
  int sid = netopen(t->mbid, st->name, "KXLAN", "", NSI_LISTEN_BOTH);
  if (sid < 0) {
    st->state = OSS_TERM;
    station_key(t, st, "OPEN");
    return -1;
  }
  st->rid = sid;
  st->pending_len = 0;
  st->next_seq = 1;
  st->expire_tick = nw_tick() + static_cast<uint32_t>(t->cfg.settings.call_ms);
  int32_t state = -1;
  netctl(sid, NSI_CTL_STATE, &state);
  st->state = static_cast<int16_t>(state);
  st->packets = 0;
  return 0;
}

void nw_close_session(NwTask* t, NwStation* st) {
  if (st->rid < 0) return;
  netclose(st->rid);
  st->rid = -1;
  st->pending_len = 0;
  st->state = OSS_HNGP;
  nw_monitor_update(t, st);
}

int nw_send_packet(NwTask* t, NwStation* st, uint8_t* buf, int len) {
  buf[0] = LAN_START_MARK;
  buf[11] = LAN_END_MARK;
  if (netwrite(st->rid, buf, len) != len) {
    station_key(t, st, "WRITE", st->name);
    reopen(t, st);
    return -1;
  }
  return 0;
}

bool nw_connect_reply(NwTask* t, NwStation* st, bool version_ok, bool length_ok) {
  uint8_t* b = t->sendbuf;
  memset(b, 0, 20);
  LanPacketHeader h{};
  h.type = LPT_LENGTH;
  h.len = kConnectReplyLen;
  lan_encode_header(b, &h);
  if (nw_send_packet(t, st, b, LAN_HDR_SIZE) != 0) return false;
  uint8_t* body = b + LAN_HDR_SIZE;
  memset(body, 0, 16);
  body[0] = NW_OWN_SYSTEM;
  body[1] = st->cvtdata;
  put16le(body + 4, version_ok ? static_cast<uint16_t>(NW_PROTOCOL_VERSION) : 0xFFFF);
  put16le(body + 6, static_cast<uint16_t>(t->cfg.settings.ack));
  put32le(body + 8, length_ok ? t->cfg.settings.maxlen : 0xFFFFFFFFu);
  put32le(body + 12, t->bindtime);
  b[2] = LPT_CONNECT_REPLY;
  return nw_send_packet(t, st, b, kConnectReplyLen) == 0;
}

void nw_await_announced(NwTask* t, NwStation* st, uint32_t len) {
  if (len < LAN_HDR_SIZE || len > static_cast<uint32_t>(t->bufsize)) {
    station_key(t, st, "BADLENGTH", len, st->name);
    st->net_errors++;
    reopen(t, st);
    return;
  }
  if (netwant(st->rid, static_cast<int>(len)) != 0) {
    reopen(t, st);
    return;
  }
  st->pending_len = len;
  st->fetch_tries = 0;
  st->fetch_deadline = nw_tick() + NW_FETCH_WAIT_MS;
}

bool nw_take_announced(NwTask* t, NwStation* st, uint32_t len) {
  st->pending_len = 0;
  netwant(st->rid, 0);
  t->recvbuf[len] = 0;  // the byte behind the packet reads as cleared
  uint8_t type = t->recvbuf[2] & 0x7F;
  if (st->acktime != 0 && type != LPT_CONNECT && type != LPT_BIND) send_ack(t, st);
  if (st->rid < 0) return true;  // the ACK failed and closed the session
  if (type == LPT_CONNECT) {
    handle_connect(t, st, len);
    return true;
  }
  if (type == LPT_BIND) {
    handle_bind(t, st, len);
    return true;
  }
  return false;
}

void nw_receive_step(NwTask* t) {
  netbuf e{};
  e.len = LAN_HDR_SIZE;
  // Never longer than a second, and never without a limit: the caller tests
  // the termination flag between steps. RX itself is run by the supervision.
  int32_t rx_ms = t->cfg.settings.rx_ms;
  e.timeout_ms = rx_ms > 0 && rx_ms < NW_STEP_WAIT_MS ? rx_ms : NW_STEP_WAIT_MS;
  e.data = t->recvbuf;
  if (netreceive(t->mbid, &e) != 0 || e.msg == MBM_NOMESS) return;
  NwStation* st = nw_find_station_by_rid(&t->cfg, e.sid);
  if (!st) return;
  uint32_t tick = nw_tick();
  uint32_t rx = static_cast<uint32_t>(t->cfg.settings.rx_ms);
  switch (e.msg) {
    case MBM_CONNECT: {
      int state = e.state;
      if (state < 0 || state > OSS_BOTH) {
        LAN_TRACE(LAN_MOD, 'C', 0, "ERROR: %s connected in state %d", st->name, state);
        state = OSS_BOTH;
      }
      st->state = static_cast<int16_t>(state);
      if (state == OSS_BOTH) st->expire_tick = tick + rx;
      if (t->opt_n) {
        int32_t one = 1;
        if (netctl(st->rid, NSI_CTL_NODELAY, &one) == 0)
          LAN_TRACE(LAN_MOD, 'C', 2, "TCP_NODELAY on for %s", st->name);
      }
      LAN_TRACE(LAN_MOD, 'C', 2, "%s connected", st->name);
      return;
    }
    case MBM_HANGUP:
      hangup(t, st, e.error);
      return;
    case MBM_DATA:
      break;
    default:
      return;
  }
  LanPacketHeader h;
  t->pkt_len = LAN_HDR_SIZE;
  if (st->pending_len != 0) {  // the packet announced by a LENGTH, whole
    t->pkt_len = st->pending_len;
    if (nw_take_announced(t, st, st->pending_len)) {
      st->expire_tick = tick + rx;
      return;
    }
    lan_decode_header(&h, t->recvbuf);
  } else {
    lan_decode_header(&h, t->recvbuf);
    uint8_t type = h.type & 0x7F;
    if (type == LPT_LENGTH) {
      nw_await_announced(t, st, h.len);
      // The packet usually came with its LENGTH: taken now when it is
      // already whole, without waiting (else the loop serves it later).
      if (st->pending_len == 0 || st->rid < 0) return;
      netbuf more{};
      more.len = LAN_HDR_SIZE;
      more.timeout_ms = 0;
      more.data = t->recvbuf;
      if (netrec_one(t->mbid, &more, st->rid) != 0) return;
      if (more.msg == MBM_HANGUP) {
        hangup(t, st, more.error);
        return;
      }
      if (more.msg != MBM_DATA) return;
      t->pkt_len = st->pending_len;
      if (nw_take_announced(t, st, st->pending_len)) {
        st->expire_tick = tick + rx;
        return;
      }
      lan_decode_header(&h, t->recvbuf);
    } else if (type != LPT_IASH && type != LPT_BOUND) {
      station_key(t, st, "NOLENGTHPKT");
      reopen(t, st);
      return;
    }
  }
  st->expire_tick = tick + rx;
  st->packets++;
  if (h.seq == static_cast<uint8_t>(st->next_seq)) {
    st->next_seq = static_cast<int16_t>((st->next_seq + 1) & 0xFF);
    nw_process_packet(t, st);
    return;
  }
  // Out of sequence: dropped, counted, and the count starts again after it.
  msg_format(st->message, sizeof st->message, msg_get("SEQERR"), st->name,
             static_cast<int>(st->next_seq), static_cast<int>(h.seq));
  nw_task_message(t, st->message);
  st->seq_errors++;
  st->next_seq = static_cast<int16_t>((h.seq + 1) & 0xFF);
}

void nw_supervise(NwTask* t) {
  for (int i = 0; i < t->cfg.nstations; i++) {
    NwStation* st = &t->cfg.stations[i];
    uint32_t tick = nw_tick();
    if (st->state == OSS_TERM) {
      station_key(t, st, "TERMINATED");
      continue;
    }
    if (st->state == OSS_HNGP) {
      reopen(t, st);
    } else if (st->pending_len != 0 && st->rid >= 0) {
      // Awaiting an announced packet: RX waits; while nothing of it has
      // come, each try of 5000 ms that passes counts (the first is a
      // warning, the second ends the connection). Once bytes have come the
      // session's SELECT_TIME bounds the rest.
      if (netheld(st->rid) == 0 && past(tick, st->fetch_deadline)) {
        if (++st->fetch_tries < 2) {
          LAN_TRACE(LAN_MOD, 'R', 1, "WARNING: no packet from %s yet", st->name);
          st->fetch_deadline = tick + NW_FETCH_WAIT_MS;
        } else {
          station_key(t, st, "RECVTIMEOUT");
          reopen(t, st);
        }
      }
    } else if ((st->state == OSS_BOTH || st->state == NW_STATE_BOUND) && past(tick, st->expire_tick) &&
               netheld(st->rid) == 0) {
      // A packet begun (bytes held) is bounded by SELECT_TIME instead.
      station_key(t, st, "RECVTIMEOUT");
      reopen(t, st);
    }
    nw_monitor_update(t, st);
  }
}

const char* nw_setup_sessions(NwTask* t) {
  NwConfig* cfg = &t->cfg;
  int mb = -1;
  if (netinit(&mb, cfg->local_name, cfg->settings.numbuf, static_cast<int>(cfg->settings.maxlen),
              cfg->settings.maxsess, 0) != 0)
    return "NETINIT";
  t->mbid = mb;
  for (int i = 0; i < cfg->nstations; i++) {
    cfg->stations[i].rid = -1;
    cfg->stations[i].state = -1;
  }
  int32_t numbers[3];
  netctl(-1, NSI_CTL_NUMBERS, numbers);
  if (numbers[0] < cfg->nstations + 1) {
    LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: Not enough sessions: have %d, need %d", numbers[0],
              cfg->nstations + 1);
    return "NUMSESS";
  }
  t->bufsize = numbers[2];
  // Work areas for the largest packet: (size - 12) / 6 entries, each value
  // at the largest caller size (a mailbox descriptor).
  t->max_entries = static_cast<uint32_t>((t->bufsize - LAN_HDR_SIZE) / 6 + 1);
  t->sendbuf = static_cast<uint8_t*>(calloc(static_cast<size_t>(t->bufsize), 1));
  t->recvbuf = static_cast<uint8_t*>(calloc(static_cast<size_t>(t->bufsize) + 1, 1));
  t->valbuf = static_cast<uint8_t*>(calloc(t->max_entries, KX_MBX_DESC_SIZE));
  t->idlist = static_cast<uint32_t*>(calloc(t->max_entries, sizeof(uint32_t)));
  if (!t->sendbuf || !t->recvbuf || !t->valbuf || !t->idlist) return "MEMORY";
  so_set_send_times(cfg->settings.st, cfg->settings.sd);
  if (netname(t->mbid, cfg->local_name, NSI_NAME_ADD, "KXLAN", "", 0) != 0) {
    LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: network name %s cannot be added", cfg->local_name);
    return "NETNAME";
  }
  t->net_up = true;
  int opened = 0;
  for (int i = 0; i < cfg->nstations; i++) {
    NwStation* st = &cfg->stations[i];
    station_key(t, st, "LISTEN", st->name);
    if (nw_open_session(t, st) == 0) opened++;
  }
  return opened > 0 ? nullptr : "NOSESS";
}
