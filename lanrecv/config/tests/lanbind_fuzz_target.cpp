// Fuzz target of the bind response builder: the input is a whole BIND packet
// (12-byte header, then the body) from station BETA, answered into a
// response buffer of exactly 512 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lanrecv/config/netcfg.h"
#include "lanrecv/config/tests/lancfg_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  static NwConfig cfg;
  static bool ready = false;
  if (!ready) {
    lct::memory_config(&cfg);
    lct::CacheTable all, g1;
    all.by_type[0] = {{lct::tag(0, 1), "A"}, {lct::tag(0, 2), "DIG"}};
    all.by_type[1] = {{lct::tag(1, 1), "A"}, {lct::tag(1, 2), "B"}, {lct::tag(1, 3), "C"}};
    g1.by_type[5] = {{lct::tag(5, 1), "MBX"}};
    lct::load_image(&cfg, lct::cache_image(1, 2, {{"G1", {g1}}, {"ALL", {all}}}));
    ready = true;
  }
  // The packet in a buffer of its own size, so a read past it is caught.
  uint8_t* packet = static_cast<uint8_t*>(malloc(size));
  memcpy(packet, data, size);
  uint8_t* resp = static_cast<uint8_t*>(malloc(512));
  int n = nw_build_bind_response(&cfg, &cfg.stations[1], packet, static_cast<uint32_t>(size - 12),
                                 resp, 512);
  if (n < 0 || 12 + 4 * n > 512) abort();
  free(resp);
  free(packet);
  return 0;
}
