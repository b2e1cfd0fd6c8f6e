// Builder of real drawing files, since no drawing editor exists here.
//
// Two halves:
//  - drawings built through the library's own API (objects created with
//    gobj_create, records set through their setters, written with
//    drw_write_file): what our writer makes;
//  - a byte encoder that makes what our writer never writes: format levels
//    below 7 (no size words below 3, the 82-byte common header below 5),
//    the 198-byte LEGEND of version words below 0x102, objects of unknown
//    types, foreign headers (layout word, header size, zero magic, count
//    0), plain (uncompressed) files and truncations.
// Test programs, fuzz seeds and benchmarks use both.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/gobjdyn.h"
#include "graphics/gobjrec.h"
#include "graphics/grtree.h"

// ---- Through the API.

// A zero-filled drawing as a new one is (mode 1, version 0x207, last
// automatic number 1000) with a ROOT object of the given size whose palette
// is the 72 default colours. Null without memory.
DrwDrawing* dbuild_new(int width, int height, uint32_t file_id, const char* title);
// Releases the objects, the title and the drawing.
void dbuild_free(DrwDrawing* drawing);
// Frees the drawing's objects and title but keeps the record (zeroed).
void dbuild_clear(DrwDrawing* drawing);

// Creates an object of `type` with identifier and name (either may be null)
// and rectangle; null when creation fails.
DrwObject* dbuild_object(DrwDrawing* drawing, const char* type, const char* ident, GrRect rect);
// Appends an object to the top-level list.
void dbuild_top(DrwDrawing* drawing, DrwObject* object);
// Appends a generic child and sets the parent's flag 0x10.
void dbuild_child(DrwObject* parent, DrwObject* child);

DrwObject* dbuild_box(DrwDrawing* d, const char* ident, GrRect r);
DrwObject* dbuild_ellipse(DrwDrawing* d, const char* ident, GrPoint centre, int rx, int ry);
DrwObject* dbuild_polygon(DrwDrawing* d, const char* ident, const GrPoint* points, int count);
DrwObject* dbuild_line(DrwDrawing* d, const char* ident, GrPoint from, GrPoint to);
DrwObject* dbuild_parabola(DrwDrawing* d, const char* ident, GrPoint a, GrPoint control, GrPoint b);
DrwObject* dbuild_text(DrwDrawing* d, const char* ident, GrPoint anchor, const char* text);
DrwObject* dbuild_composite(DrwDrawing* d, const char* ident);
DrwObject* dbuild_legend(DrwDrawing* d, const char* ident, GrRect r);

// A drawing of `objects` objects: composites of BOX, TEXT, POLYGON and
// ELLIPSE members (five objects per composite), under one ROOT.
DrwDrawing* dbuild_sample(int objects);
// One object of every shape and container type, a composite inside a
// composite, and generic children nested under a box.
DrwDrawing* dbuild_every_shape();

// ---- Dynamic objects.

// Sets an attribute of an object by element id from text (entry element
// ids included), as the script host and the editors do.
void dbuild_attr(DrwDrawing* d, DrwObject* object, int id, const char* text);
// One object of every type but PLO, SECURE and TVO, with tag fields and
// entries set by attribute id.
DrwDrawing* dbuild_every_type();
// A TVO with a template name and `count` variables given as name,
// description, value triples; null when creation fails.
DrwObject* dbuild_tvo(DrwDrawing* d, const char* template_name, const char* const* triples, int count);
// A template drawing: top-level composite "Pump" carrying a TVO "PUMP"
// with SPEED and UNIT, whose member composite "Motor" carries a nested
// TVO "MOTOR" with POWER, and a BOX "Plain" with no template.
DrwDrawing* dbuild_template();
// A level-2 drawing whose BOX carries the raw definition blocks of CHART
// (856 bytes), PEN (1300), ANTLEG (372), RTGBEEP (54) and the 332-byte TVR.
std::string dbuild_fixture_raw_blocks();

// ---- The byte encoder.

struct DencHeader {
  char magic[4] = {'G', 'O', 'B', 'J'};
  uint16_t major = 2;
  uint16_t minor = 7;
  uint32_t flags = 0;
  uint32_t count = 1;
  uint32_t header_size = 52;   // fewer bytes (at least 24) below 52, filler above
  int16_t width = 640;
  int16_t height = 480;
  uint16_t mode = 1;
  uint16_t layout = 2;
  uint32_t file_id = 0;
  const char* title = "";
};

// The common object header's fields in file order.
struct DencCommon {
  const char* ident = "";
  GrRect rect{0, 0, 0, 0};
  uint32_t line[4] = {1, 0, 0, 0};
  uint32_t fill[4] = {0, 0, 0, 1};
  int16_t layer = 0;
  uint32_t flags = 0;          // only the low 16 bits below level 5
  const char* name = "";       // not stored below level 5
};

class DrwEncoder {
 public:
  // `version` is the file's major * 256 + minor; its low byte is the level.
  explicit DrwEncoder(uint16_t version) : version_(version) {}
  int level() const { return version_ & 0xff; }

  void header(const DencHeader& h);
  // Type name and common header in this level's form; `children` >= 0
  // adds the child count word.
  void object(const char* type, const DencCommon& c, int children = -1);
  void size_word(uint32_t n);  // from level 3 on
  void u16(uint16_t v);
  void u32(uint32_t v);
  void bytes(const void* p, size_t n);

  // Type records in this level's form.
  void root(int32_t width, int32_t height, uint16_t flags, int16_t palette_count, const uint32_t* palette,
            const uint8_t* extension);
  void box(const GrPoint corners[4], int32_t style);
  void ellipse(GrPoint centre, int32_t rx, int32_t ry, int32_t rotation);
  void polygon(const GrPoint* points, int16_t count, uint16_t style);
  void line(GrPoint from, GrPoint to);
  void parabola(GrPoint a, GrPoint control, GrPoint b);
  void text(GrPoint anchor, const char* text, int16_t length, uint16_t flags, uint32_t colour);
  void composite_head(int16_t count, uint16_t flags);
  // The 108-byte form, or the 198-byte one for version words below 0x102.
  void legend(GrRect r, uint8_t label_fill);
  // An object of a type that no row has, with its two length-prefixed
  // blocks.
  void unknown(const char* type, const char* block1, const char* block2);

  const std::string& image() const { return out_; }

 private:
  uint16_t version_;
  std::string out_;
};

// Fixture drawing of one format level (2 to 6): ROOT with palette count 0
// and header mode word 0; a two-corner BOX "#12" with 16-bit flags 0x8000
// (below level 5); a composite of an ELLIPSE, a POLYGON and a TEXT; LINE,
// PARABOLA and LEGEND; from level 3 on an unknown "CIRCLE" object too
// (counted in the header).
std::string dbuild_fixture(int level);
// A header of the given fields followed by a ROOT object.
std::string dbuild_with_header(const DencHeader& h);

// Stores bytes as a file, gzip-compressed or plain: 0 or -1.
int dbuild_store(const char* path, const std::string& bytes, bool gzip);
// The uncompressed bytes of a file (plain files pass through): 0 or -1.
int dbuild_load_image(const char* path, std::string* bytes);
