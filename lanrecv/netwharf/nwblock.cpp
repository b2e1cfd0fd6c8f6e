// Data blocks of NETWHARF: a packet that passed the sequence test is walked
// by its count, each entry checked, its value converted from the sender's
// machine format and all values written with one kernel call.
//
// Entry layouts (tag ids as the bind response gave them, little-endian):
//   DIGITAL, ANALOG  6 bytes: +0 16-bit value (sender order), +2 tag id
//   FLOAT           12 bytes: +0 8-byte value (sender format), +8 tag id
//   LANALOG          8 bytes: +0 32-bit value (sender order), +4 tag id
//   MESSAGE   6 + n rounded up to even: +0 u16 n, +2 tag id, +6 text
//   MAILBOX  26 + n rounded up to even: +0 u16 n, +2/+4 the writer's reply
//            mailbox, +6/+8/+10 header bytes 12..13, 4..5, 6..7, +12
//            routing (0xFFFF regular, else the segment of a reply's
//            destination), +14/+16 message id high/low, +18 tag id, +22
//            offset of a reply's destination, +24 reply id; then the text
//
// A regular mailbox message that wants a reply (reply mailbox not 0xFFFF)
// is forwarded with the local sending task's mailbox (global tag 39) as its
// reply mailbox and a new local message id, and that task gets a 276-byte
// routing message telling it where the answer goes. A reply message goes
// at once to its destination task, and only to a mailbox tag published to
// the station.
//
// Bounds and rights, checked before anything is written:
// - the count must fit the work areas and every entry (with its text) must
//   end inside the announced packet, else the whole packet is dropped with
//   "BADBLOCK" and nothing is written;
// - an entry is written only when its tag id is published to the station
//   under the packet's logical type ("BADTAGID" otherwise, entry skipped);
//   tag id 0:0 means "no tag" and is skipped quietly.
// Texts are not copied: the message descriptors point into the receive
// buffer and the kernel copies them during the write.
#include <cstdio>
#include <cstring>

#include "runtime/rtmtables.h"

#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "lanrecv/config/lanpkt.h"
#include "lanrecv/convert/lancvt.h"
#include "lanrecv/netwharf/nwtask.h"
#include "lanrecv/session/landiag.h"

namespace {

const char* const kTypeNames[NW_TYPES] = {"Digital", "Analog", "Float", "Message", "Long Analog",
                                          "Mailbox"};

struct BlockKind {
  uint8_t packet_type;
  int ltype;       // logical tag type of its entries
  int value_size;  // bytes of a value on the wire and in the value buffer
};

const BlockKind kKinds[] = {
    {LPT_DIGITAL, KX_LT_DIGITAL, 2}, {LPT_ANALOG, KX_LT_ANALOG, 2}, {LPT_FLOAT, KX_LT_FLOAT, 8},
    {LPT_LANALOG, KX_LT_LONG, 4},    {LPT_MESSAGE, KX_LT_MESSAGE, 0},
};

const BlockKind* kind_of(uint8_t type) {
  for (const BlockKind& k : kKinds)
    if (k.packet_type == type) return &k;
  return nullptr;
}

template <typename... A>
void station_key(NwTask* t, NwStation* st, const char* key, A... args) {
  char text[NW_MESSAGE_MAX * 4];
  msg_format(text, sizeof text, msg_get(key), args...);
  nw_station_message(t, st, text);
}

uint32_t get_id(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Walks the entries; false (and BADBLOCK) when one runs past the packet.
bool gather(NwTask* t, NwStation* st, const BlockKind* k, uint16_t count, uint32_t* n_out) {
  const uint8_t* pkt = t->recvbuf;
  uint32_t len = t->pkt_len, off = LAN_HDR_SIZE, n = 0;
  for (uint32_t e = 0; e < count; e++) {
    uint32_t size, id_at, text_len = 0;
    if (k->packet_type == LPT_MESSAGE) {
      if (off + 6 > len) return false;
      uint8_t* cell = t->sendbuf;  // the work cell of the length conversion
      memcpy(cell, pkt + off, 2);
      if (st->cvtdata) cvt_convert(st->system, CVT_INTEL, LPT_MESSAGE, 1, nullptr, cell);
      text_len = static_cast<uint32_t>(cell[0] | cell[1] << 8);
      size = 6 + ((text_len + 1) & ~1u);
      id_at = 2;
    } else {
      size = static_cast<uint32_t>(k->value_size) + 4;
      id_at = static_cast<uint32_t>(k->value_size);
    }
    if (off + size > len) return false;
    uint32_t id = get_id(pkt + off + id_at);
    if (id != 0) {
      if (!nw_is_published(&t->cfg, st, id, k->ltype)) {
        char idtext[16];
        lan_sprintf(idtext, sizeof idtext, "%p", id);
        station_key(t, st, "BADTAGID", idtext, kTypeNames[k->ltype], st->name);
      } else {
        t->idlist[n] = id;
        if (k->packet_type == LPT_MESSAGE) {
          kx_msgdesc d{reinterpret_cast<char*>(t->recvbuf + off + 6),
                       static_cast<uint16_t>(text_len > NW_MESSAGE_MAX ? text_len : NW_MESSAGE_MAX),
                       static_cast<uint16_t>(text_len)};
          memcpy(t->valbuf + static_cast<size_t>(n) * KX_MSG_DESC_SIZE, &d, KX_MSG_DESC_SIZE);
        } else {
          memcpy(t->valbuf + static_cast<size_t>(n) * static_cast<size_t>(k->value_size), pkt + off,
                 static_cast<size_t>(k->value_size));
        }
        n++;
      }
    }
    off += size;
  }
  *n_out = n;
  return true;
}

void data_block(NwTask* t, NwStation* st, const BlockKind* k, uint16_t count, bool force) {
  // The smallest entry is 6 bytes, so a packet within MAXLEN never holds
  // more than max_entries; a larger count cannot fit the packet either.
  uint32_t n = 0;
  if (count > t->max_entries || !gather(t, st, k, count, &n)) {
    station_key(t, st, "BADBLOCK", static_cast<int>(k->packet_type), st->name);
    return;
  }
  if (k->packet_type != LPT_MESSAGE && st->cvtdata && n > 0)
    cvt_convert(st->system, CVT_INTEL, k->packet_type, static_cast<int>(n), t->valbuf, nullptr);
  if (n == 0) return;
  int rc = force ? kx_forced_write(t->tid, t->idlist, static_cast<int>(n), t->valbuf)
                 : kx_write(t->tid, t->idlist, static_cast<int>(n), t->valbuf);
  if (rc == -1) station_key(t, st, "BADWRITE", kTypeNames[k->ltype], kx_errno(t->tid));
  LAN_TRACE(LAN_MOD, 'D', 3, "%s: %u values of type %d written (%d)", st->name, n, k->packet_type, rc);
}

constexpr int kMbxEntry = 26;
constexpr int kRoutingSize = 276;
constexpr uint32_t kGlobalSeconds = 24;
constexpr uint32_t kGlobalSendMbx = 39;
constexpr int kExpirySeconds = 600;

uint16_t get16(const uint8_t* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t global_tag(uint32_t number) {
  uint32_t id = 0xFFFFFFFFu;
  if (kx_global_tag(&id, 1, &number) <= 0) return 0xFFFFFFFFu;
  return id;
}

// Tells the local sending task where the answer to a forwarded message goes.
void route_reply(NwTask* t, NwStation* st, const uint8_t* entry, bool big, kx_mbxdesc* d) {
  uint8_t msg[kRoutingSize] = {};
  memcpy(msg, st->name, strnlen(st->name, NW_NAME_MAX - 1));  // zero-terminated: msg is cleared
  memcpy(msg + 256, entry + 2, 4);  // the reply mailbox halves as they arrived
  put16(msg + 260, get16(entry + 24, big));
  put32(msg + 262, static_cast<uint32_t>(get16(entry + 14, big)) << 16 | get16(entry + 16, big));
  uint32_t local_id = t->local_msg_id++;
  put32(msg + 266, local_id);
  put32(d->hdr + 8, local_id);
  uint32_t expiry = 0;
  uint32_t seconds_tag = global_tag(kGlobalSeconds);
  int32_t seconds = 0;
  if ((seconds_tag & 0xFFFF) != NW_NO_SEGMENT && kx_read(t->tid, &seconds_tag, 1, &seconds) == 0)
    expiry = static_cast<uint32_t>(seconds) + kExpirySeconds;
  else
    LAN_TRACE(LAN_MOD, 'D', 1, "WARNING: no system seconds (global tag 24): expiry 0");
  put32(msg + 270, expiry);
  uint32_t send_mbx = global_tag(kGlobalSendMbx);
  if ((send_mbx & 0xFFFF) == NW_NO_SEGMENT) {
    nw_task_message(t, msg_get("NOGTSNDMBX"));
    return;
  }
  put32(d->hdr, send_mbx);
  kx_mbxdesc r{reinterpret_cast<char*>(msg), kRoutingSize, kRoutingSize, {}};
  r.hdr[4] = 0x79;
  r.hdr[5] = 0x20;
  if (kx_write_mbx(t->tid, send_mbx, &r) != 0) nw_task_message(t, msg_get("BADSNDMBX"));
}

// Mailbox entries: false (BADBLOCK) when one runs past the packet.
bool gather_mailbox(NwTask* t, NwStation* st, uint16_t count, uint32_t* n_out) {
  uint8_t* pkt = t->recvbuf;
  uint32_t len = t->pkt_len, off = LAN_HDR_SIZE, n = 0;
  bool big = st->cvtdata && st->system == CVT_RISC;
  // Check every entry's bounds before anything is delivered.
  for (uint32_t e = 0; e < count; e++) {
    if (off + kMbxEntry > len) return false;
    uint32_t text = get16(pkt + off, big);
    uint32_t size = kMbxEntry + ((text + 1) & ~1u);
    if (off + size > len) return false;
    off += size;
  }
  off = LAN_HDR_SIZE;
  for (uint32_t e = 0; e < count; e++) {
    const uint8_t* entry = pkt + off;
    uint16_t text = get16(entry, big);
    kx_mbxdesc d{reinterpret_cast<char*>(pkt + off + kMbxEntry),
                 static_cast<uint16_t>(text > NW_MESSAGE_MAX ? text : NW_MESSAGE_MAX), text, {}};
    put16(d.hdr, get16(entry + 2, big));
    put16(d.hdr + 2, get16(entry + 4, big));
    put16(d.hdr + 4, get16(entry + 8, big));
    put16(d.hdr + 6, get16(entry + 10, big));
    put32(d.hdr + 8, static_cast<uint32_t>(get16(entry + 14, big)) << 16 | get16(entry + 16, big));
    put16(d.hdr + 12, get16(entry + 6, big));
    uint16_t routing = get16(entry + 12, big);
    off += kMbxEntry + ((text + 1u) & ~1u);
    if (routing != 0xFFFF) {
      // A reply to a task here: only into a mailbox published to the station.
      uint32_t dest = routing | static_cast<uint32_t>(get16(entry + 22, big)) << 16;
      int task = get16(entry + 24, big);
      if (!nw_is_published(&t->cfg, st, dest, KX_LT_MAILBOX)) {
        char idtext[16];
        lan_sprintf(idtext, sizeof idtext, "%p", dest);
        station_key(t, st, "BADTAGID", idtext, kTypeNames[KX_LT_MAILBOX], st->name);
      } else if (kx_write_app_mbx(t->tid, task, dest, &d) != 0) {
        station_key(t, st, "BADWRITE", kTypeNames[KX_LT_MAILBOX], kx_errno(t->tid));
      }
      continue;
    }
    uint32_t id = get_id(entry + 18);
    if (id == 0) continue;
    if (!nw_is_published(&t->cfg, st, id, KX_LT_MAILBOX)) {
      char idtext[16];
      lan_sprintf(idtext, sizeof idtext, "%p", id);
      station_key(t, st, "BADTAGID", idtext, kTypeNames[KX_LT_MAILBOX], st->name);
      continue;
    }
    if (get16(entry + 2, big) != 0xFFFF) route_reply(t, st, entry, big, &d);
    t->idlist[n] = id;
    memcpy(t->valbuf + static_cast<size_t>(n) * KX_MBX_DESC_SIZE, &d, KX_MBX_DESC_SIZE);
    n++;
  }
  *n_out = n;
  return true;
}

void mailbox_block(NwTask* t, NwStation* st, uint16_t count, bool force) {
  uint32_t n = 0;
  if (count > t->max_entries || !gather_mailbox(t, st, count, &n)) {
    station_key(t, st, "BADBLOCK", static_cast<int>(LPT_MAILBOX), st->name);
    return;
  }
  if (n == 0) return;
  int rc = force ? kx_forced_write(t->tid, t->idlist, static_cast<int>(n), t->valbuf)
                 : kx_write(t->tid, t->idlist, static_cast<int>(n), t->valbuf);
  if (rc == -1) station_key(t, st, "BADWRITE", kTypeNames[KX_LT_MAILBOX], kx_errno(t->tid));
}

}  // namespace

void nw_process_packet(NwTask* t, NwStation* st) {
  LanPacketHeader h;
  lan_decode_header(&h, t->recvbuf);
  uint8_t type = h.type & 0x7F;
  if (h.cnt == 0) return;
  switch (type) {
    case LPT_IASH:
      st->expire_tick = nw_tick() + static_cast<uint32_t>(t->cfg.settings.rx_ms);
      return;
    case LPT_BOUND:
      st->state = NW_STATE_BOUND;
      nw_monitor_update(t, st);
      return;
    case LPT_MAILBOX:
      mailbox_block(t, st, h.cnt, (h.type & LAN_FORCE_BIT) != 0);
      return;
    default:
      break;
  }
  if (const BlockKind* k = kind_of(type)) {
    data_block(t, st, k, h.cnt, (h.type & LAN_FORCE_BIT) != 0);
    return;
  }
  station_key(t, st, "BADTYPE", static_cast<int>(type), st->name);
}
