// Bitmap loading (see grbitmap.h).
#include "graphics/grbitmap.h"

#include <cstdlib>
#include <cstring>

#include "graphics/grgzstream.h"

namespace {

BmpImage g_image = {0, nullptr};

uint32_t get_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `n` bytes into a buffer that grows with what arrives, so a
// size field larger than the file costs no more memory than the file
// holds. Null when the data ends early.
uint8_t* read_rest(GzStream* in, uint32_t n) {
  uint32_t have = 0, cap = 0;
  uint8_t* buf = nullptr;
  while (have < n) {
    if (have == cap) {
      uint32_t grow = cap < 65536 ? 65536 : cap;
      cap = (n - have < grow) ? n : have + grow;
      uint8_t* p = static_cast<uint8_t*>(std::realloc(buf, cap));
      if (!p) break;
      buf = p;
    }
    int r = in->read(buf + have, static_cast<int>(cap - have > 0x40000000u ? 0x40000000u : cap - have));
    if (r <= 0) break;
    have += static_cast<uint32_t>(r);
  }
  if (have < n) {
    std::free(buf);
    return nullptr;
  }
  if (!buf) buf = static_cast<uint8_t*>(std::malloc(1));
  return buf;
}

// Bytes of the colour table of a checked header; a count that cannot fit
// any image gives a value past every allocation.
uint64_t colour_table_size(const uint8_t* d, uint32_t size, uint32_t header) {
  if (header == BMP_CORE_HEADER) {
    uint32_t bits = get_u16(d + 10);
    if (bits == 24) return 0;
    return bits >= 32 ? UINT64_MAX / 2 : 3ull << bits;
  }
  uint64_t used = (header >= 36 && size >= 36) ? get_u32(d + 32) : 0;
  if (used == 0) {
    uint32_t bits = get_u16(d + 14);
    if (bits == 24) return 0;
    if (bits >= 32) return UINT64_MAX / 2;
    used = 1ull << bits;
  }
  return used * 4;
}

// The checks of the image against its allocation: true when every field
// the accessors read lies inside it.
bool image_sound(const uint8_t* d, uint32_t size) {
  if (size < 4) return false;
  uint32_t header = get_u32(d);
  if (header != BMP_CORE_HEADER && header < BMP_MIN_HEADER) return false;
  if (header > size) return false;
  uint64_t bits = header + colour_table_size(d, size, header);
  return bits <= size;
}

}  // namespace

void bmp_release() {
  std::free(g_image.data);
  g_image.data = nullptr;
  g_image.size = 0;
}

const BmpImage* bmp_load(const char* file_name) {
  bmp_release();
  GzStream* in = GzStream::open(file_name, "r+b");
  if (!in) return nullptr;
  uint8_t head[BMP_FILE_HEADER];
  uint8_t* data = nullptr;
  uint32_t rest = 0;
  if (in->read(head, BMP_FILE_HEADER) == BMP_FILE_HEADER && head[0] == 'B' && head[1] == 'M') {
    uint32_t size = get_u32(head + 2);
    if (size >= static_cast<uint32_t>(BMP_FILE_HEADER)) {
      rest = size - BMP_FILE_HEADER;
      data = read_rest(in, rest);
    }
  }
  in->close();
  if (!data) return nullptr;
  if (!image_sound(data, rest)) {
    std::free(data);
    return nullptr;
  }
  g_image.data = data;
  g_image.size = rest;
  return &g_image;
}

uint32_t bmp_header_size(const BmpImage* image) { return get_u32(image->data); }

int bmp_width(const BmpImage* image) { return static_cast<int>(get_u16(image->data + 4)); }

int bmp_height(const BmpImage* image) {
  return static_cast<int>(get_u16(image->data + (bmp_header_size(image) == BMP_CORE_HEADER ? 6 : 8)));
}

uint32_t bmp_bits_offset(const BmpImage* image) {
  uint32_t header = bmp_header_size(image);
  return static_cast<uint32_t>(header + colour_table_size(image->data, image->size, header));
}

const uint8_t* bmp_bits(const BmpImage* image) { return image->data + bmp_bits_offset(image); }
