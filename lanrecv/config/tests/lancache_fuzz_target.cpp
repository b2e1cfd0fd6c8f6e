// Fuzz target of the cache reader: the input is a whole netwharf.dat. A
// cache that parses is searched for each of its names (a damaged order may
// make a search miss, never read out of bounds).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lanrecv/config/netcfg.h"
#include "lanrecv/config/tests/lancfg_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NwConfig cfg;
  static bool ready = false;
  if (!ready) {
    lct::memory_config(&cfg);
    ready = true;
  }
  if (lct::load_image(&cfg, std::string(reinterpret_cast<const char*>(data), size)) == NW_OK) {
    for (NwGroup* g = cfg.groups; g; g = g->next)
      for (NwRecvTable* t = g->tables; t; t = t->next)
        for (int ty = 0; ty < NW_TYPES; ty++)
          for (uint32_t k = 0; k < t->count[ty]; k++) {
            uint32_t id;
            if (strlen(t->entries[ty][k].name) > NW_BIND_NAME_MAX) abort();
            nw_find_tag(&cfg, &cfg.stations[1], t->entries[ty][k].name, ty, &id);
          }
  }
  nw_clear_recv_tables(&cfg);
  return 0;
}
