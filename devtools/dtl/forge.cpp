// Station table, element probe and packet list of the device table
// generator (see forge.h).
//
// Invariants: `st.sorted` has `st.count` entries in ascending order and no
// two equal (station_table_set refuses duplicates); `st.current` is null or
// points into `st.recs`. The packet list holds packets newest first; each
// packet owns its DS block and tag id copies.
#include "devtools/dtl/forge.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/dtl/dtl32.h"

// Zeroing the context already gives an empty station table, empty chains and an empty packet list,
// so only the limit function and the two working arrays need setting up.
void forge_init(ForgeCtx* ctx, int kt) {
  memset(ctx, 0, sizeof *ctx);
  ctx->kt = kt;
  ctx->limit = max_elements;
  ctx->wp_capacity = FORGE_MAX_PACKET_TAGS;
  ctx->wp_ids = static_cast<uint32_t*>(calloc(FORGE_MAX_PACKET_TAGS, sizeof(uint32_t)));
  ctx->wp_entries = static_cast<TagEntry*>(calloc(FORGE_MAX_PACKET_TAGS, sizeof(TagEntry)));
  // If either array is missing the capacity drops to 0, while the one that was obtained stays in
  // the context for forge_free to release.
  if (!ctx->wp_ids || !ctx->wp_entries) ctx->wp_capacity = 0;
}

void forge_free(ForgeCtx* ctx) {
  free_chains(ctx);
  packet_list_clear(&ctx->list);
  station_table_free(ctx);
  free(ctx->wp_ids);
  free(ctx->wp_entries);
  ctx->wp_ids = nullptr;
  ctx->wp_entries = nullptr;
  ctx->wp_capacity = 0;
}

// ---- station table ----

namespace {

// Compares instead of subtracting, because an unsigned difference would wrap. qsort and bsearch
// share it, so the search follows the order of the sort.
int cmp_u32(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

// The old table goes first, whatever the outcome. On -1 the new records have not been taken over
// and still belong to the caller.
int station_table_set(ForgeCtx* ctx, StationRec* recs, uint16_t count) {
  station_table_free(ctx);
  // One slot is asked for even with no stations, so that a null result can only mean that memory
  // ran out.
  uint32_t* sorted = static_cast<uint32_t*>(calloc(count ? count : 1, sizeof(uint32_t)));
  if (!sorted) return -1;
  for (uint16_t i = 0; i < count; ++i) sorted[i] = recs[i].lsta;
  qsort(sorted, count, sizeof(uint32_t), cmp_u32);
  // After the sort equal numbers are neighbours: stations 5, 3, 5 become 3, 5, 5 and the result is
  // 6. The + 1 keeps a duplicated station 0 apart from success.
  for (uint16_t i = 1; i < count; ++i)
    if (sorted[i] == sorted[i - 1]) {
      const int dup = static_cast<int>(sorted[i]);
      free(sorted);
      free(recs);
      return dup + 1;
    }
  ctx->st.recs = recs;
  ctx->st.count = count;
  ctx->st.sorted = sorted;
  ctx->st.current = nullptr;
  return 0;
}

void station_table_free(ForgeCtx* ctx) {
  free(ctx->st.recs);
  free(ctx->st.sorted);
  memset(&ctx->st, 0, sizeof ctx->st);
}

// The sorted list holds bare numbers without positions, so it only settles whether the station
// exists; the scan then finds its record. After a miss `current` keeps its earlier value.
int find_lsta(ForgeCtx* ctx, uint16_t lsta) {
  const uint32_t key = lsta;
  if (!ctx->st.sorted ||
      !bsearch(&key, ctx->st.sorted, ctx->st.count, sizeof(uint32_t), cmp_u32))
    return -1;
  for (uint16_t i = 0; i < ctx->st.count; ++i)
    if (ctx->st.recs[i].lsta == lsta) {
      ctx->st.current = &ctx->st.recs[i];
      return 0;
    }
  return -1;
}

uint16_t kt_prefix(const ForgeCtx* ctx, const StationRec* station) {
  if (!ctx->kt) return 0;
  const long v = strtol(station->text, nullptr, 10);
  // strtol yields 0 for a text without leading digits, so such a text is also reported and gets
  // prefix 1.
  if (v < 1 || v > 9) {
    printf("The KT prefix out of range (%s) in Logical station Info table, must be 1..9",
           station->text);
    return 1;
  }
  return static_cast<uint16_t>(v);
}

// ---- element probe ----

int max_elements(ForgeCtx* ctx, const TagNode* node) {
  const int words = node->elem_words > 0 ? node->elem_words : 1;
  const DsHeader& h = ctx->wp_ds;
  // Without a station text there is nothing to probe with, so a fixed 1024 words is divided by the
  // element size.
  if (!isgraph(static_cast<unsigned char>(h.station[0]))) return 1024 / words;
  if (ctx->op == OP_UNSOLICITED_READ) return 120 / words;
  if (words > 100) return 1;
  const int family = h.family < PLC_FAMILIES ? h.family : 0;
  const char* access = family == 0 ? "UNPROTW" : family == 1 ? "PROTW" : "MODIFY";
  // The data-bytes field of a DS block is 16 bits: no count beyond it is
  // asked for, so a library that never refuses still ends the probe.
  const int cap = 65535 / (2 * words);
  // The probe starts at 100 words and asks for one element more each time: with 3-word elements it
  // begins at 33 and goes no further than 65535 / 6 = 10922.
  int n = 100 / words;
  while (n <= cap) {
    char def[160];
    snprintf(def, sizeof def, "%s,%d,RAW,%s,%s,%o,%s,%s", h.address, n, access, h.station,
             static_cast<unsigned>(h.station_address), kPlcFamily[family].dtl_name,
             ctx->kt ? "0" : "1");
    uint32_t id = 0;
    if (dtl_c_define(&id, def) != 0) break;
    // Undefining at once keeps the probe down to one live definition at a time.
    dtl_undef(id);
    ++n;
  }
  // n is the first count refused or beyond the cap, so the answer is one less. If the very first
  // request fails, the result is one below the start value, which may be 0.
  int result = n - 1;
  // An SLC500 station text with a slash is held to 224 bytes: 112 one-word elements, or 37 of
  // three words.
  if (family == 6 && strchr(h.station, '/'))
    while (result > 0 && words * result * 2 > 224) --result;
  return result;
}

// ---- packets ----

void ds_header_encode(uint8_t out[DS_HEADER_SIZE], const DsHeader* h) {
  // Clearing first leaves zeros behind short texts and in the gap from byte 34 to 61.
  memset(out, 0, DS_HEADER_SIZE);
  ct_put_u16(out, h->operation);
  memcpy(out + 2, h->station, strnlen(h->station, STATION_TEXT_SIZE));
  ct_put_u16(out + 62, h->station_address);
  ct_put_u16(out + 64, h->family);
  ct_put_u16(out + 66, h->kt_prefix);
  ct_put_u16(out + 68, h->port);
  ct_put_u16(out + 70, h->data_type);
  ct_put_u16(out + 72, h->extent);
  ct_put_u16(out + 74, h->caller_bytes);
  ct_put_u16(out + 76, h->message_bytes);
  ct_put_u16(out + 78, h->data_bytes);
  memcpy(out + 80, h->address, strnlen(h->address, DTL_ADDRESS_SIZE - 1));
}

void tag_entry_encode(uint8_t out[TAG_ENTRY_SIZE], const TagEntry* e) {
  out[0] = e->kind;
  out[1] = e->conversion;
  ct_put_u16(out + 2, e->plc_offset);
  ct_put_u16(out + 4, e->mask_or_length);
  ct_put_u16(out + 6, e->caller_offset);
}

int mk_ds(ForgeCtx* ctx) {
  const int n = ctx->wp_ntags;
  Packet* p = static_cast<Packet*>(calloc(1, sizeof(Packet)));
  const size_t ds_size = DS_HEADER_SIZE + static_cast<size_t>(TAG_ENTRY_SIZE) * n;
  if (p) {
    p->ds = static_cast<uint8_t*>(calloc(ds_size, 1));
    p->tag_ids = static_cast<uint32_t*>(calloc(n ? n : 1, sizeof(uint32_t)));
  }
  if (!p || !p->ds || !p->tag_ids) {
    printf("\nnodecust(mk_ds) malloc error (PANIC)\n");
    if (p) {
      free(p->ds);
      free(p->tag_ids);
      free(p);
    }
    ctx->failed = 1;
    return -1;
  }
  p->lsta = ctx->wp_lsta;
  p->kind = ctx->wp_kind;
  p->ntags = static_cast<uint16_t>(n);
  // Fits 16 bits as long as the tag count stays within FORGE_MAX_PACKET_TAGS: 102 + 8 x 8179 =
  // 65534.
  p->ds_size = static_cast<uint16_t>(ds_size);
  ds_header_encode(p->ds, &ctx->wp_ds);
  for (int i = 0; i < n; ++i) {
    tag_entry_encode(p->ds + DS_HEADER_SIZE + TAG_ENTRY_SIZE * i, &ctx->wp_entries[i]);
    p->tag_ids[i] = ctx->wp_ids[i];
  }
  add_packet(&ctx->list, p);
  return 0;
}

// The list takes over the packet; packet_list_clear later frees it with its two arrays.
void add_packet(PacketList* list, Packet* p) {
  p->next = list->head;
  list->head = p;
  ++list->count;
}

void packet_list_clear(PacketList* list) {
  Packet* p = list->head;
  while (p) {
    // The link must be read before the packet that holds it is freed.
    Packet* next = p->next;
    free(p->ds);
    free(p->tag_ids);
    free(p);
    p = next;
  }
  list->head = nullptr;
  list->count = 0;
}
