// The 12-byte packet header of the LAN receive protocol, read and written
// field by field. Multi-byte header fields are big-endian on the wire
// whatever machine sends them.
//
//   +0 start marker (0xAA when sent by the receiver)   +1 ph_seq
//   +2 ph_type (bits 0..6; bit 7 force write)           +3 ph_cnt (u16 BE)
//   +5 ph_rseq (BIND: the logical tag type)             +6 reserved
//   +7 ph_len (u32 BE)                                  +11 end marker (0x55)
#pragma once

#include <cstdint>

constexpr int LAN_HDR_SIZE = 12;
constexpr uint8_t LAN_START_MARK = 0xAA;
constexpr uint8_t LAN_END_MARK = 0x55;
constexpr uint8_t LAN_FORCE_BIT = 0x80;

enum LanPacketType : uint8_t {
  LPT_DIGITAL = 0,
  LPT_ANALOG = 1,
  LPT_FLOAT = 2,
  LPT_MESSAGE = 3,
  LPT_IASH = 4,
  LPT_LANALOG = 6,
  LPT_MAILBOX = 7,
  LPT_LENGTH = 8,
  LPT_CONNECT = 9,
  LPT_CONNECT_REPLY = 10,
  LPT_BIND = 11,
  LPT_BINDRESP = 12,
  LPT_ACK = 13,
  LPT_BOUND = 14,
};

struct LanPacketHeader {
  uint8_t start;
  uint8_t seq;
  uint8_t type;  // with the force bit
  uint16_t cnt;
  uint8_t rseq;
  uint8_t reserved;
  uint32_t len;
  uint8_t end;
};

inline uint16_t lan_get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t lan_get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void lan_put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void lan_put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void lan_decode_header(LanPacketHeader* h, const uint8_t p[LAN_HDR_SIZE]) {
  h->start = p[0];
  h->seq = p[1];
  h->type = p[2];
  h->cnt = lan_get_be16(p + 3);
  h->rseq = p[5];
  h->reserved = p[6];
  h->len = lan_get_be32(p + 7);
  h->end = p[11];
}

inline void lan_encode_header(uint8_t p[LAN_HDR_SIZE], const LanPacketHeader* h) {
  p[0] = h->start;
  p[1] = h->seq;
  p[2] = h->type;
  lan_put_be16(p + 3, h->cnt);
  p[5] = h->rseq;
  p[6] = h->reserved;
  lan_put_be32(p + 7, h->len);
  p[11] = h->end;
}
