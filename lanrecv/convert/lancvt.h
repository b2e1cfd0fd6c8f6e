// Machine format conversion of received values.
//
// Sending stations write values in their own machine's representation:
//   0 VAXVMS  little-endian integers, VAX D_floating doubles
//   1 INTEL   little-endian integers, IEEE 754 doubles little-endian
//   2 RISC    big-endian integers, IEEE 754 doubles big-endian
// The receive task runs on, and converts to, INTEL. Every operation works
// in place or between two buffers of the stated width; nothing allocates.
#pragma once

#include <cstdint>

enum CvtMachine { CVT_VAXVMS = 0, CVT_INTEL = 1, CVT_RISC = 2 };

// Converts `count` values of a packet of type `packet_type` (bits 0..6 of
// ph_type) in place: DIGITAL/ANALOG 16-bit values, LANALOG 32-bit values,
// FLOAT 8-byte values in `values`; MESSAGE/MAILBOX the one 16-bit length in
// `workcell`. Returns 0, or -1 for a packet type that carries no values (or
// machine types it does not convert between; nothing is changed then).
int cvt_convert(int src, int dst, int packet_type, int count, uint8_t* values, uint8_t* workcell);

// dst bytes = src bytes 1, 0 / 3, 2, 1, 0 / 7 .. 0 (dst may equal src).
void cvt_swap16(uint8_t* dst, const uint8_t* src);
void cvt_swap32(uint8_t* dst, const uint8_t* src);
void cvt_reverse8(uint8_t* dst, const uint8_t* src);
void cvt_copy2(uint8_t* dst, const uint8_t* src);
void cvt_copy4(uint8_t* dst, const uint8_t* src);
void cvt_copy8(uint8_t* dst, const uint8_t* src);

// VAX D_floating (four little-endian 16-bit words) to an IEEE double in
// little-endian byte order: the lowest 3 of the 55 fraction bits are
// dropped; all-zero bytes give +0.0; exponent 0 is not special.
void cvt_dfloat_to_ieee(uint8_t dst[8], const uint8_t src[8]);
// The reverse: an IEEE double (little-endian) to D_floating. Zero, and
// values too small for D_floating, give zero; too large ones the largest
// D value of their sign; infinities and NaN the largest value.
void cvt_ieee_to_dfloat(uint8_t dst[8], const uint8_t src[8]);
