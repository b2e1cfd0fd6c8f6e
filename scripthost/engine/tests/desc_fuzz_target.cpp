// libFuzzer target of the description block reader: any bytes are offered to
// an instance as an extension block (in a buffer of exactly their length, so
// a read past the end is caught); what is accepted is listed and removed.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "scripthost/engine/engine_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (copy) {
    if (size) memcpy(copy, data, size);
    if (bas_extension_add_sized(inst, "fuzz", copy, size, nullptr) == BAS_EXT_OK) {
      char listing[256];
      if (bas_extension_dump(inst, listing, sizeof listing) < 0) abort();
      if (bas_extension_remove(inst, "fuzz") != BAS_EXT_OK) abort();
    }
    free(copy);
  }
  bas_instance_destroy(inst);
  return 0;
}
