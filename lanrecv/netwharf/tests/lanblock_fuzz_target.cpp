// Fuzz target of the block processor: the input is a whole packet (header
// and entries) as it lies in the receive buffer of a 512-byte MAXLEN task,
// from station BETA; the first byte chooses the sender's machine. No
// database is attached, so nothing is written: the target exercises the
// walk, the bounds, the rights and the conversion.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lanrecv/config/lanpkt.h"
#include "lanrecv/config/tests/lancfg_fixture.h"
#include "lanrecv/netwharf/nwtask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NwTask t;
  static bool ready = false;
  if (!ready) {
    lct::memory_config(&t.cfg);
    lct::CacheTable all;
    all.by_type[0] = {{lct::tag(0, 1), "D1"}};
    all.by_type[1] = {{lct::tag(1, 1), "A1"}};
    all.by_type[2] = {{lct::tag(2, 1), "F1"}};
    all.by_type[3] = {{lct::tag(3, 1), "M1"}};
    all.by_type[4] = {{lct::tag(4, 1), "L1"}};
    lct::load_image(&t.cfg, lct::cache_image(1, 2, {{"ALL", {all}}}));
    nw_index_published(&t.cfg);
    t.bufsize = 512;
    t.max_entries = (512 - LAN_HDR_SIZE) / 6 + 1;
    t.sendbuf = static_cast<uint8_t*>(calloc(512, 1));
    t.recvbuf = static_cast<uint8_t*>(calloc(513, 1));
    t.valbuf = static_cast<uint8_t*>(calloc(t.max_entries, 26));
    t.idlist = static_cast<uint32_t*>(calloc(t.max_entries, sizeof(uint32_t)));
    ready = true;
  }
  if (size < 1 + LAN_HDR_SIZE || size - 1 > 512) return 0;
  NwStation* st = &t.cfg.stations[1];
  st->system = data[0] % 3;
  st->cvtdata = st->system != 1;
  memset(t.recvbuf, 0, 513);
  memcpy(t.recvbuf, data + 1, size - 1);
  t.pkt_len = static_cast<uint32_t>(size - 1);
  nw_process_packet(&t, st);
  return 0;
}
