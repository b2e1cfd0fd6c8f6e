// libFuzzer target of LOGICKILN's make-file reader: the input is read as a
// make file through a memory stream, then its values are cut into items.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "common/files/ptrlist.h"
#include "mathlogic/kiln/kiln.h"

#ifdef KILN_FUZZ_REPLAY
#define FUZZ_ENTRY kiln_make_fuzz_one
#else
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  KilnMake mk{};
  char err[KILN_ERRTEXT_SIZE];
  setenv("KILNFUZZ", "{x}", 1);
  if (kiln_read_make_stream(&mk, in, "fuzz.mak", err) == KILN_OK) {
    PtrList* items = list_create();
    // No "*" pattern reaches a folder: items only.
    for (int kw = 0; kw < KW_COUNT && items; ++kw)
      if (mk.value[kw] && !strchr(mk.value[kw], '*')) kiln_expand_items(items, mk.value[kw], kw, "c", "/nonexistent");
    list_destroy(items, kiln_item_free);
  }
  kiln_make_free(&mk);
  fclose(in);
  return 0;
}
