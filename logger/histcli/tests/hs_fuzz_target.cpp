// Fuzz target for the historian client's reply decoders: the input is read
// as an area (item count, descriptions and names); an area that decodes is
// given buffers for 4 rows and the rest of the input is read as up to 4
// reply rows. Nothing may be read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logger/histcli/hslib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  uint8_t* body = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!body) return 0;
  if (size) memcpy(body, data, size);
  size_t pos = 0;
  HsDescArea* a = nullptr;
  if (hs_get_area(body, size, &pos, &a) == 0 && a) {
    bool sane = a->item_count <= 64;
    for (int i = 0; sane && i < a->item_count; ++i) sane = a->items[i].length <= 4096;
    if (sane && hs_alloc_area_data(a, 4) == 0) (void)hs_get_rows(a, body, size, &pos, 4, 0);
    hs_free_area(a);
  }
  free(body);
  return 0;
}
