// Device definition files of the device table generator: the port file
// "p<stem>.dct", the logical-station file "l<stem>.dct" and the section
// files "<u|e|r|w><stem><type><ordinal>.dct" of each device table, written
// field by field (little-endian) into the definition directory.
//
// Section file layout: an 86-byte header (the device table header's carried
// fields, the section's own fields, u16 tag index size at 80, u32 DSDEF size
// at 82), the tag index (u32 tag ids) and the DSDEF area (DS blocks), both
// from the last-made packet to the first, then one 22-byte packet record per
// packet from the first-made to the last.
//
// Every file is written whole into a temporary file and renamed into place
// (common/base atomicfile), so a failed write leaves no partial file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devtools/dtl/forge.h"

constexpr size_t DEF_HEADER_SIZE = 86;
constexpr uint32_t DSDEF_LIMIT = 65535;

// Result of a writer: 0 written (or nothing to write), 1 a file left out,
// -1 a failure that ends the program.
enum DefRc : int { DEF_OK = 0, DEF_SKIPPED = 1, DEF_FATAL = -1 };

struct DefWriter {
  ForgeCtx* ctx;
  const char* dct_dir;  // definition directory (system path text)
  const char* stem;     // "ntl" or "ktl"
  int verbose;
  int io_failed;  // a file could not be written (the run's changes are undone)
  // per device table
  const char* table_name;
  char file_name[32];
  uint8_t header[DEF_HEADER_SIZE];
};

// Logical-station file: the 8-byte heads of `count` station records laid
// `stride` bytes apart.
int write_lsta_def(DefWriter* w, const uint8_t* stations, uint32_t count, size_t stride);
// Port file: the S table's header block, the u16 port count, the entries.
int write_port_def(DefWriter* w, const uint8_t* s_header, size_t s_header_size,
                   const uint8_t* entries, uint16_t port_count);
// Every enabled section of one device table. `device_header` holds the
// table's header block (at least DEVICE_HEADER_SIZE bytes, zero-padded).
int build_table_sections(DefWriter* w, const char* table_name, char type_letter,
                         int ordinal, const uint8_t* device_header,
                         const uint8_t* records, uint32_t count);
// Writes the packet list as the section file of `section` and empties it.
int write_def_file(DefWriter* w, char section);

// The section file's bytes for the packet list (header already set);
// exposed for tests. Returns the DSDEF size; `out` gets the file.
uint32_t def_file_bytes(const DefWriter* w, PacketList* list, uint8_t** out, size_t* size);
