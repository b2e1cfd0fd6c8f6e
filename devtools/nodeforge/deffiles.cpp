// Writers of the device definition files (see deffiles.h).
#include "devtools/nodeforge/deffiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/base/atomicfile.h"
#include "common/files/path.h"

namespace {

// Writes `data` as the file `name` of the definition directory; 0, or the
// atomic writer's code.
int put_file(DefWriter* w, const char* name, const uint8_t* data, size_t size) {
  std::string text = std::string(w->dct_dir) + "/" + name;
  char real[PATH_TEXT_SIZE];
  // A path that cannot be resolved is given the code AFILE_EARG, which the callers report like a
  // file that could not be created.
  const int rc = path_resolve_text(text.c_str(), real, sizeof real) != 0
                     ? AFILE_EARG
                     : afile_replace(real, data, size, AFILE_MODE_TARGET, 0);
  // Stays set for the rest of the run. The generator reads it at the end and puts the old files
  // back, even where the writer itself only answered DEF_SKIPPED.
  if (rc != AFILE_OK) w->io_failed = 1;
  return rc;
}

}  // namespace

int write_lsta_def(DefWriter* w, const uint8_t* stations, uint32_t count, size_t stride) {
  char name[16];
  snprintf(name, sizeof name, "l%s.dct", w->stem);
  // With no stations one head is still allocated, since calloc of zero items may return null and
  // would pass for a lack of memory. The file is then written with length 0.
  uint8_t* heads = static_cast<uint8_t*>(calloc(count ? count : 1, LSTA_HEAD_SIZE));
  if (!heads) {
    printf("\n *****ERROR: Out of memory allocating LSTA \n\t\t\t  Error Tag file %s\n", name);
    return DEF_FATAL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = stations + stride * i;
    // Only the first 8 bytes of a record are kept: six as they are, then the u16 at offset 6. With
    // a stride of 40, station 2 is read at 80 and written at 16.
    memcpy(heads + LSTA_HEAD_SIZE * i, s, 6);
    ct_put_u16(heads + LSTA_HEAD_SIZE * i + 6, ct_get_u16(s + 6));
  }
  const int rc = put_file(w, name, heads, LSTA_HEAD_SIZE * count);
  free(heads);
  if (rc == AFILE_ECREATE || rc == AFILE_EARG) {
    printf("\n *****ERROR: Could not open Logical Station \t\t\t  Definition file %s\n", name);
    return DEF_FATAL;
  }
  if (rc != AFILE_OK) {
    printf("\n *****ERROR: Could not write LSTA \n\t\t\t  Error Tag file %s\n", name);
    return DEF_FATAL;
  }
  return DEF_OK;
}

int write_port_def(DefWriter* w, const uint8_t* s_header, size_t s_header_size,
                   const uint8_t* entries, uint16_t port_count) {
  char name[16];
  snprintf(name, sizeof name, "p%s.dct", w->stem);
  // The two bytes of the count keep the size above zero even without header and ports, so a null
  // from calloc can only mean that memory ran out.
  const size_t size = s_header_size + 2 + PORT_ENTRY_SIZE * static_cast<size_t>(port_count);
  uint8_t* buf = static_cast<uint8_t*>(calloc(size, 1));
  if (!buf) {
    printf("\n *****ERROR: Out of memory allocating PORT \t\t\t  Definition file %s\n", name);
    return DEF_FATAL;
  }
  // An empty header or entry block may come with a null pointer, which memcpy must not be given
  // even for zero bytes.
  if (s_header_size) memcpy(buf, s_header, s_header_size);
  ct_put_u16(buf + s_header_size, port_count);
  if (port_count) memcpy(buf + s_header_size + 2, entries, PORT_ENTRY_SIZE * port_count);
  const int rc = put_file(w, name, buf, size);
  free(buf);
  if (rc == AFILE_ECREATE || rc == AFILE_EARG) {
    printf("\n *****ERROR: Could not create PORT Definition file %s\n", name);
    return DEF_FATAL;
  }
  if (rc != AFILE_OK) {
    printf("\n *****ERROR: Could not write PORT Definition file %s\n", name);
    return DEF_FATAL;
  }
  return DEF_OK;
}

// Works in two passes: the first sets every packet's offsets and adds up the sizes, the second
// fills one zeroed buffer. When memory runs out `out` stays null while the DSDEF size is still
// returned, so callers must test the buffer. A buffer that is returned belongs to the caller.
uint32_t def_file_bytes(const DefWriter* w, PacketList* list, uint8_t** out, size_t* size) {
  uint32_t tags = 0, dsdef = 0, packets = 0;
  for (Packet* p = list->head; p; p = p->next) {
    // Offsets are taken before the packet's own sizes are added, and count from the start of their
    // own area. Packets with 3 and 2 tags and DS blocks of 10 and 4 bytes get tag offsets 0 and 12
    // and DS offsets 0 and 10.
    p->ds_offset = dsdef;
    p->tag_offset = tags * 4;
    tags += p->ntags;
    dsdef += p->ds_size;
    ++packets;
  }
  *out = nullptr;
  *size = 0;
  // For those two packets: 86 + 4 * 5 + 14 + 22 * 2 = 164 bytes.
  const size_t total = DEF_HEADER_SIZE + 4 * static_cast<size_t>(tags) + dsdef +
                       PACKET_RECORD_SIZE * static_cast<size_t>(packets);
  uint8_t* buf = static_cast<uint8_t*>(calloc(total, 1));
  if (!buf) return dsdef;
  memcpy(buf, w->header, DEF_HEADER_SIZE);
  // The two sizes go over the copied header, so they must follow the memcpy.
  ct_put_u16(buf + 80, static_cast<uint16_t>(4 * tags));
  ct_put_u32(buf + 82, dsdef);
  // In the example the index starts at 86, the DSDEF area at 106 and the records at 120.
  uint8_t* index = buf + DEF_HEADER_SIZE;
  uint8_t* area = index + 4 * static_cast<size_t>(tags);
  uint8_t* records = area + dsdef;
  for (const Packet* p = list->head; p; p = p->next) {
    for (int i = 0; i < p->ntags; ++i) ct_put_u32(index + p->tag_offset + 4 * i, p->tag_ids[i]);
    memcpy(area + p->ds_offset, p->ds, p->ds_size);
  }
  // Packet records from the first-made packet (the list's end) forward.
  uint32_t slot = packets;
  for (const Packet* p = list->head; p; p = p->next) {
    // The list runs from the last-made packet back, so slots are filled from the end: of two
    // packets the head goes to slot 1 and the tail to slot 0.
    uint8_t* r = records + PACKET_RECORD_SIZE * static_cast<size_t>(--slot);
    // Bytes 0 to 5 of each record are not set here and stay zero from calloc.
    ct_put_u16(r + 6, p->lsta);
    ct_put_u16(r + 8, p->kind);
    ct_put_u16(r + 10, p->ntags);
    ct_put_u16(r + 12, p->ds_size);
    ct_put_u32(r + 14, p->ds_offset);
    ct_put_u32(r + 18, p->tag_offset);
  }
  *out = buf;
  *size = total;
  return dsdef;
}

// Past the empty-list return, the list is cleared on every path, failures included, so the next
// section cannot pick up this one's packets.
int write_def_file(DefWriter* w, char section) {
  PacketList* list = &w->ctx->list;
  if (!list->head) {
    printf("No valid entries\n");
    return DEF_OK;
  }
  uint32_t tags = 0;
  for (const Packet* p = list->head; p; p = p->next) tags += p->ntags;
  uint8_t* buf = nullptr;
  size_t size = 0;
  const uint32_t dsdef = def_file_bytes(w, list, &buf, &size);
  // Replaces the leading placeholder that build_table_sections put into the name.
  w->file_name[0] = section;
  if (w->verbose)
    printf("    Definition file : %s\n \t\tTags    %d\n \t\tPackets %d\n \t\t  DSDEF area %d\n",
           w->file_name, static_cast<int>(tags), list->count, static_cast<int>(dsdef));
  int rc = DEF_OK;
  // Tested before the size limit, because the DSDEF size is valid even when no buffer could be
  // had.
  if (!buf) {
    printf("\n ***** ERROR : Out of memory\n");
    rc = DEF_FATAL;
  } else if (dsdef > DSDEF_LIMIT) {
    // A DSDEF area of exactly 65535 bytes is still written; 65536 leaves the file out.
    printf("\n ***** ERROR : DSDEF area exceeded 64K \n");
    rc = DEF_SKIPPED;
  } else {
    const int wr = put_file(w, w->file_name, buf, size);
    if (wr == AFILE_ECREATE || wr == AFILE_EARG) {
      printf("\n ***** ERROR : Unable to open file %s for writing \n", w->table_name);
      // Not fatal: the remaining sections are still built, although put_file has already marked
      // the run as failed.
      rc = DEF_SKIPPED;
    } else if (wr != AFILE_OK) {
      printf("\n ***** ERROR : Bad write on file %s\n   file deleted\n", w->table_name);
      rc = DEF_SKIPPED;
    }
  }
  free(buf);
  packet_list_clear(list);
  return rc;
}

int build_table_sections(DefWriter* w, const char* table_name, char type_letter,
                         int ordinal, const uint8_t* device_header,
                         const uint8_t* records, uint32_t count) {
  w->table_name = table_name;
  // With stem "ntl", type 'E' and ordinal 7 this gives "xntlE007.dct"; the section letter later
  // replaces the x, as in "untlE007.dct".
  snprintf(w->file_name, sizeof w->file_name, "x%s%c%03d.dct", w->stem, type_letter, ordinal);
  DeviceHeader h;
  device_header_decode(&h, device_header);
  // The fixed part: carried fields, sections' own fields cleared.
  const DeviceTrigger none[4] = {{0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu},
                                 {0, 0xFFFFFFFFu}};
  // `h` keeps the decoded values, which decide below what is enabled and supply each section's own
  // fields; only the copy is cleared.
  DeviceHeader fixed = h;
  fixed.unsolicited = 0;
  fixed.exception = 0;
  memcpy(fixed.read, none, sizeof none);
  memcpy(fixed.write, none, sizeof none);
  struct Section {
    char letter;
    bool enabled;
    void (*builder)(ForgeCtx*, const uint8_t*, uint32_t);
  };
  // The order here is the order in which the files are built. The read and write sections depend
  // on their first trigger alone.
  const Section sections[] = {
      {'u', h.unsolicited != 0, unsolicited_read},
      {'e', h.exception != 0, exception_write},
      {'r', fr_is_tag(h.read[0].tag_id), block_read},
      {'w', fr_is_tag(h.write[0].tag_id), block_write},
  };
  int worst = DEF_OK;
  for (const Section& s : sections) {
    if (!s.enabled) continue;
    // A fresh copy for each section, so no field of the section before remains in this header.
    DeviceHeader own = fixed;
    if (s.letter == 'u') own.unsolicited = h.unsolicited;
    // Any non-zero exception value is written as 1, whereas the unsolicited value is carried over
    // unchanged.
    if (s.letter == 'e') own.exception = 1;
    if (s.letter == 'r') memcpy(own.read, h.read, sizeof h.read);
    if (s.letter == 'w') memcpy(own.write, h.write, sizeof h.write);
    // The header must be complete before write_def_file copies it; the sizes at 80 and 82 are
    // added only in that copy.
    memset(w->header, 0, DEF_HEADER_SIZE);
    device_header_encode(w->header, &own);
    // The builder makes the packets in the context's list, which write_def_file then writes and
    // empties.
    s.builder(w->ctx, records, count);
    const int rc = write_def_file(w, s.letter);
    // A fatal result stops at once, while a skipped file is remembered: if 'u' is skipped and 'e'
    // is written, the table still answers DEF_SKIPPED.
    if (rc == DEF_FATAL) return DEF_FATAL;
    if (rc != DEF_OK) worst = rc;
  }
  return worst;
}
