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

// ---- The drawing's background (display program only).
//
// The context that DrwDrawing::background points to. Its third u32 is a
// value the script host hands to its engine; the library does not use it.
struct DrwDrawing;
struct DrwBackground {
  uint32_t flags;              // BG_WANTED: draw a background even without a name
  uint32_t failed;             // the last load failed; not retried until released
  uint32_t script_value;
  const BmpImage* image;       // the loaded image, or null
  char name[260];              // the bitmap file loaded last
  // The stretch the display layer performs (stretch mode 3, copy raster
  // operation 0xCC0020): source rectangle in image pixels, bottom-up (the
  // vertical flip), and destination rectangle in drawing units.
  int32_t src[4];              // x, y, width, height (height negative: flipped)
  int32_t dst[4];
  int32_t stretch_mode;
  uint32_t raster_op;
  intptr_t surface;            // the display layer's device context and bitmap, or 0
};
enum : uint32_t { BG_WANTED = 0x20 };
// Drawing flag choosing the image's own size over the drawing's.
constexpr uint32_t DRW_BACKGROUND_NATURAL = 0x80;

// The process-wide switch between the two scalings of each drawing flag
// setting (see drw_draw_background). Off by default.
void drw_set_background_fit(int on);

// Draws the background bitmap: -1 without a context or anything to draw,
// or when the bitmap cannot be loaded (remembered: later paints do not
// retry); 0 otherwise, also when an earlier load failed.
int drw_draw_background(DrwDrawing* d);
// Frees the image and the display layer's surface and clears the failed
// mark.
void drw_release_background(DrwDrawing* d);
