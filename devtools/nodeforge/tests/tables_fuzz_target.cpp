// libFuzzer target of the generator's table reading path: the input gives
// the element limit, the variant, up to four station records and any number
// of tag records (as they stand in the configuration table). Every section
// builder runs over the records and each packet list is laid out as a
// definition file; a packet or file whose sizes disagree aborts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/dtl/forge.h"
#include "devtools/nodeforge/deffiles.h"

namespace {

int g_limit = 0;
int fuzz_limit(ForgeCtx*, const TagNode*) { return g_limit; }

void check_file(DefWriter* w) {
  PacketList* list = &w->ctx->list;
  uint32_t tags = 0, ds = 0;
  for (const Packet* p = list->head; p; p = p->next) {
    if (p->ds_size != DS_HEADER_SIZE + TAG_ENTRY_SIZE * p->ntags) abort();
    if (p->ntags > FORGE_MAX_PACKET_TAGS) abort();
    if (p->ds[DS_HEADER_SIZE - 1] != 0) abort();  // address text terminated
    tags += p->ntags;
    ds += p->ds_size;
  }
  uint8_t* buf = nullptr;
  size_t size = 0;
  const uint32_t dsdef = def_file_bytes(w, list, &buf, &size);
  if (dsdef != ds) abort();
  if (buf && size != DEF_HEADER_SIZE + 4 * static_cast<size_t>(tags) + ds +
                         PACKET_RECORD_SIZE * static_cast<size_t>(list->count))
    abort();
  free(buf);
  packet_list_clear(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  g_limit = data[0] == 255 ? 32767 : data[0];
  const int kt = data[1] & 1;
  const int nstations = 1 + (data[2] & 3);
  data += 3;
  size -= 3;
  if (size < STATION_RECORD_SIZE * static_cast<size_t>(nstations)) return 0;
  FILE* saved = stdout;
  FILE* null = fopen("/dev/null", "w");
  if (null) stdout = null;
  ForgeCtx ctx;
  forge_init(&ctx, kt);
  ctx.limit = fuzz_limit;
  StationRec* recs = static_cast<StationRec*>(calloc(nstations, sizeof(StationRec)));
  for (int i = 0; i < nstations; ++i) station_decode(&recs[i], data + STATION_RECORD_SIZE * i);
  data += STATION_RECORD_SIZE * nstations;
  size -= STATION_RECORD_SIZE * nstations;
  if (station_table_set(&ctx, recs, static_cast<uint16_t>(nstations)) == 0) {
    DefWriter w{};
    w.ctx = &ctx;
    w.stem = kt ? "ktl" : "ntl";
    const uint32_t count = static_cast<uint32_t>(size / TAG_RECORD_SIZE);
    void (*const builders[])(ForgeCtx*, const uint8_t*, uint32_t) = {
        unsolicited_read, exception_write, block_read, block_write};
    for (auto* build : builders) {
      build(&ctx, data, count);
      check_file(&w);
    }
  }
  forge_free(&ctx);
  if (null) {
    stdout = saved;
    fclose(null);
  }
  return 0;
}
