// Drawing files: the 52-byte "GOBJ" header and the object records.
//
// A drawing file is a gzip stream (a plainly stored one reads too). Its
// uncompressed bytes: the header, then the top-level objects, each an object
// record that nests its generic children:
//   type name     char[16]
//   common header 100 bytes (80 + a 16-bit flags word below level 5)
//   child count   u32, only when the flags have 0x10, 0x100 or 0x10000
//   type record   the type's own form (gobjrec.h and the dynamic types)
//   children      child count object records of this same form
//
// Header fields, little-endian:
//   0 magic "GOBJ"   4 u16 major 2   6 u16 minor (format level) 7
//   8 u32 object header size 100   12 u32 file flags   16 u32 object count
//   20 u32 header size 52   24 i16 width   26 i16 height   28 u16 mode word
//   30 u16 layout word 2   32 u32 file id   36 char[16] title
//
// Reading the header takes 24 bytes, then the rest up to its header size:
// a shorter header counts its missing fields as zero and keeps its first
// object record whole, a longer one is skipped. Children and composite
// members nest at most GOBJ_MAX_DEPTH deep.
//
// Writing goes through a temporary file that replaces the drawing only
// when objects, header, the script streams' close and compression all
// succeeded: a failed write leaves the old drawing as it was. Nothing here
// raises; failures are return values.
#pragma once

#include <cstdint>

#include "graphics/grgzstream.h"
#include "graphics/grtree.h"

constexpr int DRW_HEADER_SIZE = 52;
constexpr int DRW_HEADER_FIRST = 24;     // read before the header size is known
constexpr int DRW_OBJ_HEADER = 100;
constexpr int DRW_OBJ_HEADER_OLD = 80;   // plus a 16-bit flags word
constexpr uint16_t DRW_FORMAT_MAJOR = 2;
constexpr uint16_t DRW_FORMAT_LEVEL = 7;
constexpr uint16_t DRW_LAYOUT = 2;
constexpr uint32_t DRW_ANY_FILE_ID = 0xFFFFFFFFu;
constexpr int GOBJ_MAX_DEPTH = 256;

// Answers of the header check (and of openers).
enum DrwFileCode {
  DRW_OK = 0,
  DRW_FAILED = -1,
  DRW_NOT_FOR_RUNTIME = -4,
  DRW_LAYOUT_OLDER = -5,
  DRW_LAYOUT_NEWER = -6,
  DRW_SCRIPT_FAILED = -7
};

// File flags of the header.
enum : uint32_t {
  DRW_FILE_SCRIPT_FAILED = 0x80,
  DRW_FILE_MODIFIED = 0x800,
  DRW_FILE_NO_RUNTIME = 0x2000,
  DRW_FILE_HAS_SCRIPTS = 0x4000,
  DRW_FILE_DRAWING_FLAG = 0x40000000
};

// The decoded header.
struct DrwHeader {
  char magic[4];
  uint16_t major;
  uint16_t minor;
  uint32_t object_header_size;
  uint32_t flags;
  uint32_t count;
  uint32_t header_size;
  int16_t width;
  int16_t height;
  uint16_t mode;
  uint16_t layout;
  uint32_t file_id;
  char title[16];
};

void drw_header_encode(const DrwHeader* header, uint8_t out[DRW_HEADER_SIZE]);
void drw_header_decode(const uint8_t in[DRW_HEADER_SIZE], DrwHeader* header);

// The header checks every opener performs: 0 with the header in *header,
// or -1 (short, foreign magic, object count below 1, header size below 24,
// another file id than `file_id` unless DRW_ANY_FILE_ID), -4 / -7 in
// run-time mode for file flags 0x2000 / 0x80, -5 / -6 for a layout word
// below / above 2 from level 3 on. The stream stays open.
int drw_read_header(GzStream* in, uint32_t file_id, DrwHeader* header);
// Takes size, mode, version, file id and object count into the drawing and,
// outside run-time mode, a non-empty title. 0, or -1 without memory.
int drw_apply_header(DrwDrawing* drawing, const DrwHeader* header);

// One object record (with its children): the object, or null.
DrwObject* gobj_read_record(DrwDrawing* drawing, DrwObject* parent, GzStream* in);
// `count` records appended to the list at *head: the number linked (DUMMY
// objects are skipped), or -1.
int drw_read_objects(DrwDrawing* drawing, GzStream* in, DrwObject* parent, DrwObject** head, uint32_t count);
// 0 or -1.
int gobj_write_record(DrwDrawing* drawing, GzStream* out, DrwObject* object);
// The object and its following siblings: the number written, or -1.
int gobj_write_list(DrwDrawing* drawing, GzStream* out, DrwObject* first);
// The whole drawing: 0 or -1.
int drw_write_file(DrwDrawing* drawing, const char* file_name);

// Opens `file_name`, checks and applies the header (handed back in
// *header when given) and reads the objects into the drawing's top-level
// list: 0 or a header code (-1 for any read failure; the objects read so
// far stay linked for the caller to free).
int drw_load_file(DrwDrawing* drawing, const char* file_name, uint32_t file_id, DrwHeader* header = nullptr);

// Saving a script library drawing (state flag 0x40) is the script host's:
// until it installs its saver such a save answers -1.
typedef int (*DrwLibrarySave)(DrwDrawing* drawing);
void drw_set_library_save(DrwLibrarySave save);
