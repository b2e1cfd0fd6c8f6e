// Little-endian fields of drawing files, and the typed reads and writes of
// records over a GzStream.
//
// Every record of a drawing file is encoded field by field with explicit
// widths; nothing is dumped from a compiler-laid-out struct. The put/get
// helpers work on byte buffers; the stream helpers answer true only when
// every byte was read or written.
#pragma once

#include <cstdint>

#include "graphics/grgzstream.h"

inline void drw_put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void drw_put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t drw_get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t drw_get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int16_t drw_get_i16(const uint8_t* p) { return static_cast<int16_t>(drw_get_u16(p)); }
inline int32_t drw_get_i32(const uint8_t* p) { return static_cast<int32_t>(drw_get_u32(p)); }

// Exactly n bytes, or false.
inline bool drw_read_exact(GzStream* s, void* buf, int n) { return n == 0 || s->read(buf, n) == n; }
inline bool drw_write_exact(GzStream* s, const void* buf, int n) { return n == 0 || s->write(buf, n) == n; }

inline bool drw_read_u32(GzStream* s, uint32_t* v) {
  uint8_t b[4];
  if (!drw_read_exact(s, b, 4)) return false;
  *v = drw_get_u32(b);
  return true;
}
inline bool drw_write_u32(GzStream* s, uint32_t v) {
  uint8_t b[4];
  drw_put_u32(b, v);
  return drw_write_exact(s, b, 4);
}

// One field list serves both directions: a codec walks a byte buffer and
// either stores each field into it (put) or takes each field from it.
class DrwCodec {
 public:
  DrwCodec(uint8_t* buffer, bool put) : p_(buffer), put_(put) {}
  void u32(uint32_t& v) {
    if (put_) drw_put_u32(p_, v); else v = drw_get_u32(p_);
    p_ += 4;
  }
  void i32(int32_t& v) {
    if (put_) drw_put_u32(p_, static_cast<uint32_t>(v)); else v = drw_get_i32(p_);
    p_ += 4;
  }
  void u16(uint16_t& v) {
    if (put_) drw_put_u16(p_, v); else v = drw_get_u16(p_);
    p_ += 2;
  }
  void i16(int16_t& v) {
    if (put_) drw_put_u16(p_, static_cast<uint16_t>(v)); else v = drw_get_i16(p_);
    p_ += 2;
  }
  void point(int32_t& x, int32_t& y) {
    i32(x);
    i32(y);
  }
  void bytes(void* v, int n);
  const uint8_t* at() const { return p_; }

 private:
  uint8_t* p_;
  bool put_;
};

inline void DrwCodec::bytes(void* v, int n) {
  uint8_t* b = static_cast<uint8_t*>(v);
  for (int i = 0; i < n; ++i) {
    if (put_) p_[i] = b[i]; else b[i] = p_[i];
  }
  p_ += n;
}
