// Machine format conversion (see lancvt.h).
//
// D_floating as it arrives: word 0 bit 15 sign, bits 14..7 exponent d
// (excess 128), bits 6..0 the 7 highest fraction bits; words 1..3 the other
// 48 fraction bits, most significant first; value 0.1f x 2^(d-128), which
// is 1.f x 2^(d-129): the IEEE exponent is d + 894 (1023 - 129).
#include "lanrecv/convert/lancvt.h"

#include <cstring>

#include "lanrecv/config/lanpkt.h"
#include "lanrecv/session/landiag.h"

namespace {

constexpr int kIeeeBias = 894;

uint16_t word(const uint8_t* p, int i) { return static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8); }
void put_word(uint8_t* p, int i, uint16_t v) {
  p[2 * i] = static_cast<uint8_t>(v);
  p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

uint64_t get64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void put64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void cvt_swap16(uint8_t* dst, const uint8_t* src) {
  uint8_t a = src[0], b = src[1];
  dst[0] = b;
  dst[1] = a;
}

void cvt_swap32(uint8_t* dst, const uint8_t* src) {
  uint8_t t[4] = {src[3], src[2], src[1], src[0]};
  memcpy(dst, t, 4);
}

void cvt_reverse8(uint8_t* dst, const uint8_t* src) {
  uint8_t t[8];
  for (int i = 0; i < 8; i++) t[i] = src[7 - i];
  memcpy(dst, t, 8);
}

void cvt_copy2(uint8_t* dst, const uint8_t* src) { memmove(dst, src, 2); }
void cvt_copy4(uint8_t* dst, const uint8_t* src) { memmove(dst, src, 4); }
void cvt_copy8(uint8_t* dst, const uint8_t* src) { memmove(dst, src, 8); }

void cvt_dfloat_to_ieee(uint8_t dst[8], const uint8_t src[8]) {
  static const uint8_t kZero[8] = {};
  if (memcmp(src, kZero, 8) == 0) {
    memset(dst, 0, 8);
    return;
  }
  uint16_t w0 = word(src, 0);
  uint64_t sign = w0 >> 15;
  uint64_t d = (w0 >> 7) & 0xFF;
  uint64_t fraction = static_cast<uint64_t>(w0 & 0x7F) << 48 | static_cast<uint64_t>(word(src, 1)) << 32 |
                      static_cast<uint64_t>(word(src, 2)) << 16 | word(src, 3);
  uint64_t bits = sign << 63 | (d + kIeeeBias) << 52 | fraction >> 3;
  put64le(dst, bits);
}

void cvt_ieee_to_dfloat(uint8_t dst[8], const uint8_t src[8]) {
  uint64_t bits = get64le(src);
  uint16_t sign = static_cast<uint16_t>(bits >> 63);
  int64_t e = static_cast<int64_t>((bits >> 52) & 0x7FF);
  uint64_t fraction = (bits & ((uint64_t{1} << 52) - 1)) << 3;
  int64_t d = e - kIeeeBias;
  if (e == 0 || d < 1) {  // zero, subnormal or below the D range
    memset(dst, 0, 8);
    return;
  }
  if (e == 0x7FF || d > 255) {  // beyond the D range: the largest value
    d = 255;
    fraction = (uint64_t{1} << 55) - 1;
  }
  put_word(dst, 0, static_cast<uint16_t>(sign << 15 | d << 7 | (fraction >> 48 & 0x7F)));
  put_word(dst, 1, static_cast<uint16_t>(fraction >> 32));
  put_word(dst, 2, static_cast<uint16_t>(fraction >> 16));
  put_word(dst, 3, static_cast<uint16_t>(fraction));
}

int cvt_convert(int src, int dst, int packet_type, int count, uint8_t* values, uint8_t* workcell) {
  if (src == dst || src < CVT_VAXVMS || src > CVT_RISC || dst < CVT_VAXVMS || dst > CVT_RISC) return 0;
  // Integers differ only between RISC and the two little-endian machines;
  // doubles between every pair.
  bool swap_ints = (src == CVT_RISC) != (dst == CVT_RISC);
  switch (packet_type & 0x7F) {
    case LPT_DIGITAL:
    case LPT_ANALOG:
      if (swap_ints)
        for (int i = 0; i < count; i++) cvt_swap16(values + 2 * i, values + 2 * i);
      return 0;
    case LPT_LANALOG:
      if (swap_ints)
        for (int i = 0; i < count; i++) cvt_swap32(values + 4 * i, values + 4 * i);
      return 0;
    case LPT_MESSAGE:
    case LPT_MAILBOX:
      if (swap_ints) cvt_swap16(workcell, workcell);
      return 0;
    case LPT_FLOAT:
      for (int i = 0; i < count; i++) {
        uint8_t* v = values + 8 * i;
        // Through IEEE little-endian: from the source, then to the target.
        if (src == CVT_RISC) cvt_reverse8(v, v);
        else if (src == CVT_VAXVMS) cvt_dfloat_to_ieee(v, v);
        if (dst == CVT_RISC) cvt_reverse8(v, v);
        else if (dst == CVT_VAXVMS) cvt_ieee_to_dfloat(v, v);
      }
      return 0;
    default:
      LAN_TRACE(LAN_MOD, 'D', 0, "ERROR: no conversion for packet type %d", packet_type & 0x7F);
      return -1;
  }
}
