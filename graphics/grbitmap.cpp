// Bitmap loading (see grbitmap.h).
#include "graphics/grbitmap.h"

#include <cstdlib>
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/grgzstream.h"
#include "graphics/grtree.h"

namespace {

BmpImage g_image = {0, nullptr};

uint32_t get_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `n` bytes into a buffer that grows with what arrives (1 MiB
// first, then doubling), so a size field larger than the file costs about
// no more memory than the file holds. Null when the data ends early.
uint8_t* read_rest(GzStream* in, uint32_t n) {
  uint32_t have = 0, cap = 0;
  uint8_t* buf = nullptr;
  while (have < n) {
    if (have == cap) {
      uint32_t grow = cap < (1u << 20) ? (1u << 20) : cap;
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

// ---- Background.

namespace {

int g_background_fit = 0;

intptr_t word(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The background name with its extension (from the last ".") replaced by
// ".BMP", or ".BMP" appended. False when it does not fit.
bool bitmap_name(const char* background, char* out, size_t cap) {
  const char* dot = std::strrchr(background, '.');
  size_t stem = dot ? static_cast<size_t>(dot - background) : std::strlen(background);
  if (stem + 5 > cap) return false;
  std::memcpy(out, background, stem);
  std::memcpy(out + stem, ".BMP", 5);
  return true;
}

// The four scalings, by the drawing flag 0x80 (N) and the process switch
// (S); the source is the whole image read bottom-up:
//   !N !S  stretched over the drawing's width and height;
//   !N  S  the drawing's height, the width keeping the image's proportion;
//    N !S  the image's own size, standing on the drawing's bottom edge;
//    N  S  the image's own size scaled by the first object's rectangle
//          against the drawing's size (the view's zoom).
void choose_stretch(const DrwDrawing* d, DrwBackground* bg) {
  int32_t iw = bmp_width(bg->image), ih = bmp_height(bg->image);
  int32_t dw = d->width > 0 ? d->width : iw, dh = d->height > 0 ? d->height : ih;
  bg->src[0] = 0, bg->src[1] = ih, bg->src[2] = iw, bg->src[3] = -ih;
  bool natural = d->flags & DRW_BACKGROUND_NATURAL;
  int32_t w = dw, h = dh;
  if (!natural && g_background_fit) {
    w = ih > 0 ? static_cast<int32_t>(static_cast<int64_t>(iw) * dh / ih) : dw;
  } else if (natural && !g_background_fit) {
    w = iw, h = ih;
  } else if (natural) {
    const GrRect* r = d->first ? &d->first->rect : nullptr;
    int32_t rw = r ? r->x2 - r->x1 : dw, rh = r ? r->y2 - r->y1 : dh;
    w = dw > 0 ? static_cast<int32_t>(static_cast<int64_t>(iw) * rw / dw) : iw;
    h = dh > 0 ? static_cast<int32_t>(static_cast<int64_t>(ih) * rh / dh) : ih;
  }
  bg->dst[0] = 0, bg->dst[1] = dh - h, bg->dst[2] = w, bg->dst[3] = h;
  bg->stretch_mode = 3;
  bg->raster_op = 0xCC0020;
}

}  // namespace

void drw_set_background_fit(int on) { g_background_fit = on ? 1 : 0; }

int drw_draw_background(DrwDrawing* d) {
  DrwBackground* bg = static_cast<DrwBackground*>(d->background);
  if (!bg || (!(bg->flags & BG_WANTED) && !d->background_name)) return -1;
  if (bg->failed) return 0;
  char name[sizeof bg->name];
  if (!d->background_name || !bitmap_name(d->background_name, name, sizeof name)) {
    bg->failed = 1;
    return -1;
  }
  if (!bg->image || std::strcmp(name, bg->name) != 0) {
    drw_release_background(d);
    bg->image = bmp_load(name);
    if (!bg->image) {
      bg->failed = 1;
      return -1;
    }
    std::memcpy(bg->name, name, sizeof name);
  }
  // The display layer makes its surface from the image at begin and
  // stretch-copies it as the context says at end.
  choose_stretch(d, bg);
  dsp_paint_begin(word(bg));
  dsp_paint_end(word(bg));
  return 0;
}

void drw_release_background(DrwDrawing* d) {
  DrwBackground* bg = static_cast<DrwBackground*>(d->background);
  if (!bg || (!(bg->flags & BG_WANTED) && !d->background_name)) return;
  bg->failed = 0;
  if (bg->image) bmp_release();
  bg->image = nullptr;
  bg->name[0] = 0;
  if (bg->surface) dsp_release_handle(word(d), bg->surface);
  bg->surface = 0;
}
