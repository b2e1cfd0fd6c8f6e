// libFuzzer target of kxld's response-file reader.
#include <stdio.h>

#include <cstdint>

#include "mathlogic/kiln/kxld/respfile.h"

#ifdef KILN_FUZZ_REPLAY
#define FUZZ_ENTRY kxld_resp_fuzz_one
#else
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  // An empty input leaves before fmemopen, which may refuse a size of 0, so the response reader is
  // entered with at least one byte.
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  KxldArgs a{};
  kxld_read_response(&a, in);
  kxld_args_free(&a);
  fclose(in);
  return 0;
}
