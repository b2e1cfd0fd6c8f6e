// libFuzzer target of the bitmap loader: any file contents. A loaded image
// must answer its accessors from inside its own allocation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/grbitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bitmap_fuzz_" + std::to_string(getpid()) + ".bmp";
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const BmpImage* image = bmp_load(path.c_str());
  if (image) {
    if (bmp_bits_offset(image) > image->size) abort();
    volatile int sum = bmp_width(image) + bmp_height(image);
    (void)sum;
    volatile uint8_t first = image->size > bmp_bits_offset(image) ? *bmp_bits(image) : 0;
    (void)first;
  }
  bmp_release();
  std::remove(path.c_str());
  return 0;
}
