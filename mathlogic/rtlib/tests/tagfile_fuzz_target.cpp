// Fuzz target of the tag definition file reader: any bytes are parsed; a
// parsed list must hold at most 500 tags, each within its declared limits.
#include <stdint.h>
#include <stdlib.h>

#include "mathlogic/rtlib/tovrt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tov_taglist list;
  if (tov_parse_tag_file(data, size, &list) != 0) {
    if (list.count != 0) abort();
    return 0;
  }
  if (list.count < 0 || list.count > TOV_TAGS_PER_LIST) abort();
  for (int i = 0; i < list.count; ++i) {
    const TovTag& t = list.tags[i];
    if (t.ndims < 0 || t.ndims > TOV_MAX_DIMS || (t.id & 0xFFFF) != static_cast<uint32_t>(t.type)) abort();
    for (int d = 0; d < t.ndims; ++d)
      if (t.dims[d] <= 0 || t.dims[d] > 0xFFFF) abort();
  }
  return 0;
}
