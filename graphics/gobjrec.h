// Type records of the drawing root, the shapes, the text, the composite and
// the legend: their layout in memory and their file forms.
//
// A record lies right behind its object's common part (gobj_record). The
// stored part of each record is encoded field by field; the memory-only
// fields (pointers and display state) follow it. Records that own buffers
// (ROOT palette and extension, POLYGON points, TEXT text, COMPOSITE
// members) free them at release and deep-copy them at clone (message 64).
//
// File forms (from format level 3 on each record is preceded by a u32 size
// word that readers skip):
//   ROOT       size 56; 56 bytes; palette (count x u32) when count > 0;
//              20 extension bytes when flag bit 1 is set
//   BOX        size 36; 4 points, style
//   ELLIPSE    size 56; 56 bytes
//   POLYGON    size 4; i16 count, u16 style, count points
//   LINE       size 16; 2 points      PARABOLA  size 24; 3 points
//   TEXT       size 60; 60 bytes, then `length` text bytes
//   COMPOSITE  size 4; i16 count, u16 flags, count object records
//   LEGEND     size 108; 108 bytes (198 older bytes below version 0x102)
// Invariants: a POLYGON holds 0 <= count < 8192 points after a read; a
// TEXT buffer holds length + 1 bytes, zero-terminated, after a read.
#pragma once

#include <cstdint>

#include "graphics/grtree.h"

// Counts and sizes of the file forms.
constexpr int ROOT_STORED = 56;
constexpr int ROOT_EXTENSION = 20;
constexpr int BOX_STORED = 36;
constexpr int ELLIPSE_STORED = 56;
constexpr int POLY_HEAD = 4;
constexpr int POLY_READ_MAX = 8192;    // counts from this on fail the read
constexpr int POLY_WRITE_MAX = 4095;   // more points do not fit the byte count
constexpr int LINE_STORED = 16;
constexpr int PARABOLA_STORED = 24;
constexpr int TEXT_STORED = 60;
constexpr int COMPOSITE_HEAD = 4;
constexpr int LEGEND_STORED = 108;
constexpr int LEGEND_OLD_STORED = 198;
constexpr int LEGEND_LABEL = 92;
constexpr uint16_t LEGEND_OLD_VERSION = 0x102;

// ROOT record flags.
enum : uint16_t { ROOT_CLIP_SET = 0x1, ROOT_HAS_EXTENSION = 0x2 };
// TEXT flags the reader clears, and the frame flag it derives.
enum : uint16_t {
  TEXT_INPUT = 0x1, TEXT_EDITING = 0x2, TEXT_MODIFIED = 0x4, TEXT_NO_FRAME = 0x800,
  TEXT_GROWING = 0x1000, TEXT_ON_FOCUS_LIST = 0x8000
};

struct DrwRootRecord {
  uint8_t reserved0[16];
  int32_t width, height;
  uint16_t flags;
  int16_t palette_count;
  uint8_t reserved1[16];
  int32_t origin[2];
  uint8_t reserved2[4];
  // memory only
  uint32_t* palette;           // palette_count colours 0x00RRGGBB
  uint8_t reserved3[8];
  GrRect clip;
  uint8_t* extension;          // ROOT_EXTENSION bytes, or null
};
struct DrwBoxRecord {
  GrPoint corner[4];           // P0, P1 (opposite), P2, P3
  int32_t style;
};
struct DrwEllipseRecord {
  GrPoint centre;
  int32_t rx, ry;
  int32_t start, end;          // degrees, 16.16 fixed point
  int32_t arc_style;
  int16_t arc;
  uint8_t reserved[2];
  int32_t reset[4];            // centre and radii at the last reset
  int32_t reset_rotation;
  int32_t rotation;            // whole degrees 0..359
};
struct DrwPolyRecord {
  int16_t count;
  uint16_t style;
  GrPoint* points;
};
struct DrwLineRecord {
  GrPoint from, to;
};
struct DrwParabolaRecord {
  GrPoint point[3];            // end point, control point, end point
};
struct DrwLegendRecord {
  GrRect rect;
  uint8_t label[LEGEND_LABEL]; // label text record, kept as stored
  double minimum, maximum;
  double major, minor;
  int32_t label_offset;
  char format[32];
  char saved_format[32];
  int16_t scale_mode;
  int16_t label_mode;
  int16_t orientation;
  char* label_table;
  uint8_t history[72];
  uint32_t tags[4];
  uint16_t legend_flags;
};

// Messages 10 (read), 11 (write) and 64 (clone) of ROOT, BOX, ELLIPSE,
// POLYGON, TEXT, COMPOSITE, LINE and PARABOLA: nonzero for success. Any
// other type or message answers 0.
intptr_t gobj_record_message(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
// Frees what a record reader allocated beyond the type's own release
// (ROOT palette and extension).
void gobj_record_release(DrwObject* object);
// The LEGEND handler: creation defaults, release, read, write and clone.
intptr_t legend_handler(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);

// Builders' setters that keep the record invariants: 0, or -1 without
// memory (or for a count out of range).
int gobj_set_polygon_points(DrwObject* polygon, const GrPoint* points, int count);
int gobj_set_text(DrwObject* text, const char* bytes, int length);
int gobj_set_palette(DrwObject* root, const uint32_t* colours, int count);
int gobj_set_root_extension(DrwObject* root, const uint8_t* bytes);
// Appends a member to a composite and counts it.
void gobj_add_member(DrwObject* composite, DrwObject* member);
