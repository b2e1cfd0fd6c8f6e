// Machine format conversion: swaps, D_floating, and the choice by packet
// type and machine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lanrecv/config/lanpkt.h"
#include "lanrecv/convert/lancvt.h"

namespace {

double ieee(const uint8_t* b) {
  double d;
  memcpy(&d, b, 8);  // this machine is little-endian
  return d;
}

// Each word is stored low byte first, so dwords(0x4080) yields 80 40 and six zero bytes. w0
// carries the sign, the exponent and the top seven fraction bits.
std::vector<uint8_t> dwords(uint16_t w0, uint16_t w1 = 0, uint16_t w2 = 0, uint16_t w3 = 0) {
  return {static_cast<uint8_t>(w0), static_cast<uint8_t>(w0 >> 8), static_cast<uint8_t>(w1),
          static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(w2), static_cast<uint8_t>(w2 >> 8),
          static_cast<uint8_t>(w3), static_cast<uint8_t>(w3 >> 8)};
}

TEST(LanCvt, FloatFromRiscIsReversed) {
  uint8_t v[8] = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  ASSERT_EQ(cvt_convert(CVT_RISC, CVT_INTEL, LPT_FLOAT, 1, v, nullptr), 0);
  const uint8_t want[8] = {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40};
  EXPECT_EQ(memcmp(v, want, 8), 0);
  EXPECT_DOUBLE_EQ(ieee(v), M_PI);
}

TEST(LanCvt, DFloatToIeee) {
  // In 0x4080 the exponent field is 129; with bias 128 and a 0.1f mantissa that is 0.5 x 2 = 1.0.
  // 0x40C0 also sets the top fraction bit: 0.75 x 2 = 1.5.
  struct Case {
    std::vector<uint8_t> d;
    double want;
  } cases[] = {
      {dwords(0x4080), 1.0},
      {dwords(0xC080), -1.0},
      {dwords(0x4100), 2.0},
      {dwords(0x40C0), 1.5},
      {dwords(0), 0.0},
      {dwords(0x4149, 0x0FDA, 0xA221, 0x68C2), 3.141592653589793},
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    cvt_dfloat_to_ieee(out, c.d.data());
    EXPECT_DOUBLE_EQ(ieee(out), c.want) << c.want;
  }
  // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so exact bytes are compared from
  // here on.
  const uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  uint8_t out[8];
  cvt_dfloat_to_ieee(out, dwords(0x4080).data());
  EXPECT_EQ(memcmp(out, one, 8), 0);
  // The lowest three fraction bits are dropped.
  cvt_dfloat_to_ieee(out, dwords(0x4080, 0, 0, 0x0007).data());
  EXPECT_EQ(memcmp(out, one, 8), 0);
  // Bit 3 is the lowest one kept: 8 >> 3 = 1 lands in the lowest byte of the result.
  cvt_dfloat_to_ieee(out, dwords(0x4080, 0, 0, 0x0008).data());
  EXPECT_EQ(out[0], 1);
  // Exponent 0 with other bits is not special: exponent 894.
  cvt_dfloat_to_ieee(out, dwords(0x0001).data());
  // 894 - 1023 = -129, so the value is about 1.5e-39: tiny, yet still a normal double.
  EXPECT_GT(ieee(out), 0.0);
  EXPECT_LT(ieee(out), 1e-38);
}

TEST(LanCvt, IeeeToDFloatAndBack) {
  // The round trip loses nothing, since D_floating has three more fraction bits than IEEE. 1.7e38
  // lies just under the D limit of 2^127.
  for (double v : {1.0, -1.0, 0.5, 1234.5678, -3.25e-20, 1.7e38}) {
    uint8_t in[8], d[8], back[8];
    memcpy(in, &v, 8);
    cvt_ieee_to_dfloat(d, in);
    cvt_dfloat_to_ieee(back, d);
    EXPECT_DOUBLE_EQ(ieee(back), v) << v;
  }
  uint8_t in[8], d[8];
  double big = 1e300;
  memcpy(in, &big, 8);
  cvt_ieee_to_dfloat(d, in);
  // The mask removes the sign; the exponent's lowest bit sits in d[0] and is not checked.
  EXPECT_EQ(d[1] & 0x7F, 0x7F);  // the largest exponent
}

TEST(LanCvt, IntegersByMachineAndPacketType) {
  // ANALOG bytes 01 02: 258 from RISC, 513 from INTEL and VAX.
  for (int src : {CVT_VAXVMS, CVT_INTEL, CVT_RISC}) {
    uint8_t v[2] = {0x01, 0x02};
    ASSERT_EQ(cvt_convert(src, CVT_INTEL, LPT_ANALOG, 1, v, nullptr), 0);
    // The shift binds before the OR, so this reads the result as little-endian: 02 01 is 258.
    EXPECT_EQ(v[0] | v[1] << 8, src == CVT_RISC ? 258 : 513) << src;
  }
  uint8_t l[8] = {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4};
  cvt_convert(CVT_RISC, CVT_INTEL, LPT_LANALOG, 2, l, nullptr);
  const uint8_t lw[8] = {0x78, 0x56, 0x34, 0x12, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(l, lw, 8), 0);
  uint8_t cell[2] = {0x00, 0x05};
  // The force bit lies outside the type bits 0..6. A null values pointer works because MESSAGE
  // converts only the length cell.
  cvt_convert(CVT_RISC, CVT_INTEL, LPT_MESSAGE | LAN_FORCE_BIT, 1, nullptr, cell);
  EXPECT_EQ(cell[0], 5);
  // INTEL data is never converted; packet types without values are refused.
  uint8_t f[8] = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  EXPECT_EQ(cvt_convert(CVT_INTEL, CVT_INTEL, LPT_FLOAT, 1, f, nullptr), 0);
  EXPECT_EQ(f[0], 0x40);
  EXPECT_EQ(cvt_convert(CVT_RISC, CVT_INTEL, LPT_IASH, 1, f, nullptr), -1);
  EXPECT_EQ(cvt_convert(7, CVT_INTEL, LPT_FLOAT, 1, f, nullptr), 0);
  EXPECT_EQ(f[0], 0x40);
}

}  // namespace
