// Device-independent bitmaps for drawing backgrounds.
//
// bmp_load reads a bitmap file ("BM", a 14-byte file header, then the
// image: its own header, an optional colour table and the bits) through the
// compressed stream, so a gzip-compressed bitmap loads as well as a plain
// one. The image is everything after the file header, in one allocation
// that the process keeps: it stays valid until the next bmp_load or
// bmp_release, which free it.
//
// Every offset the accessors use is checked against the allocation at load
// time: the size field must cover the file header and lie within the file,
// the image header must fit, and the colour table and the bits must start
// inside the image. A file that breaks any of this is refused (null).
#pragma once

#include <cstdint>

struct BmpImage {
  uint32_t size;               // bytes of `data`
  uint8_t* data;               // the image after the 14-byte file header
};

// Image header sizes: the old core header, and the least of the others.
constexpr uint32_t BMP_CORE_HEADER = 12;
constexpr uint32_t BMP_MIN_HEADER = 16;
constexpr int BMP_FILE_HEADER = 14;

// Loads `file_name` (a name for the path resolver), replacing the image the
// process kept. Null for a read failure or a bad header; the old image is
// freed either way.
const BmpImage* bmp_load(const char* file_name);
// Frees the kept image.
void bmp_release();

uint32_t bmp_header_size(const BmpImage* image);
int bmp_width(const BmpImage* image);
int bmp_height(const BmpImage* image);
// Offset of the bits in the image: the header plus the colour table.
uint32_t bmp_bits_offset(const BmpImage* image);
const uint8_t* bmp_bits(const BmpImage* image);
