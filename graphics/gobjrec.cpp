// Type records of the drawing root, the shapes, the text, the composite and
// the legend (see gobjrec.h): read, write and clone, each record's fields
// listed once for both directions of the codec.
#include "graphics/gobjrec.h"

#include <cstring>

#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/grgzstream.h"
#include "graphics/grlists.h"

// Moves typed object records between memory and a drawing stream, copies them, and gives builders
// checked ways to fill them. A message enters through gobj_record_message, or legend_handler for
// legends, and is routed by message and object code to a reader, writer or cloner. Fixed parts go
// through a field list; colours, points, characters and members follow directly behind them in the
// stream. Those variable parts belong to one record, so cloning duplicates them and the setters
// swap in a fresh copy.
static_assert(sizeof(DrwRootRecord) <= 88 + 32);
static_assert(sizeof(DrwBoxRecord) == BOX_STORED);
static_assert(sizeof(DrwEllipseRecord) == ELLIPSE_STORED);
static_assert(sizeof(DrwPolyRecord) <= 8 + 32);
static_assert(sizeof(DrwLineRecord) == LINE_STORED);
static_assert(sizeof(DrwParabolaRecord) == PARABOLA_STORED);
static_assert(sizeof(DrwLegendRecord) <= 312 + 32);

namespace {

// Size of the stack buffers in read_fixed and write_fixed, so no stored part passed to them may be
// longer. The older legend form, 198 bytes, sets it.
constexpr int kMaxStored = LEGEND_OLD_STORED;

// The level is the low byte of the version: 0x0205 gives 5. Without a drawing, DRW_FORMAT_LEVEL
// stands in.
int format_level(const DrwDrawing* d) { return d ? (d->version & 0xff) : DRW_FORMAT_LEVEL; }

// From level 3 on a u32 size word precedes the record; readers skip it.
bool skip_size_word(DrwDrawing* d, GzStream* in) {
  // Below level 3 nothing is consumed and the call succeeds, so readers can call it
  // unconditionally before the record bytes.
  if (format_level(d) < 3) return true;
  uint32_t word;
  return drw_read_u32(in, &word);
}

// ---- Field lists of the stored parts.

void root_fields(DrwCodec& c, DrwRootRecord& r) {
  // The calls follow stored order, so moving one shifts the fields after it in existing files. The
  // palette and extension pointers stay out; root_read and root_write handle what they point to.
  c.bytes(r.reserved0, 16);
  c.i32(r.width);
  c.i32(r.height);
  c.u16(r.flags);
  c.i16(r.palette_count);
  c.bytes(r.reserved1, 16);
  c.i32(r.origin[0]);
  c.i32(r.origin[1]);
  c.bytes(r.reserved2, 4);
}
void box_fields(DrwCodec& c, DrwBoxRecord& r) {
  for (GrPoint& p : r.corner) c.point(p.x, p.y);
  c.i32(r.style);
}
void ellipse_fields(DrwCodec& c, DrwEllipseRecord& r) {
  c.point(r.centre.x, r.centre.y);
  c.i32(r.rx);
  c.i32(r.ry);
  c.i32(r.start);
  c.i32(r.end);
  c.i32(r.arc_style);
  c.i16(r.arc);
  c.bytes(r.reserved, 2);
  for (int32_t& v : r.reset) c.i32(v);
  c.i32(r.reset_rotation);
  c.i32(r.rotation);
}
void line_fields(DrwCodec& c, DrwLineRecord& r) {
  c.point(r.from.x, r.from.y);
  c.point(r.to.x, r.to.y);
}
void parabola_fields(DrwCodec& c, DrwParabolaRecord& r) {
  for (GrPoint& p : r.point) c.point(p.x, p.y);
}
// The characters are not in this list; length tells text_read how many bytes follow the record.
void text_fields(DrwCodec& c, DrwTextRecord& r) {
  c.i32(r.anchor[0]);
  c.i32(r.anchor[1]);
  c.bytes(r.font, 32);
  c.u16(r.font_word);
  c.i16(r.height);
  c.i16(r.width);
  c.i16(r.length);
  c.i16(r.capacity);
  c.i16(r.cursor);
  c.u16(r.style);
  c.u16(r.text_flags);
  c.u32(r.colour);
}
// The rectangle takes the first 16 bytes and the label the rest, a split that the older-form
// conversion in legend_handler depends on.
void legend_fields(DrwCodec& c, DrwLegendRecord& r) {
  c.i32(r.rect.x1);
  c.i32(r.rect.y1);
  c.i32(r.rect.x2);
  c.i32(r.rect.y2);
  c.bytes(r.label, LEGEND_LABEL);
}

// A record whose stored part is `n` bytes of its field list.
template <class R>
bool read_fixed(DrwDrawing* d, GzStream* in, R& r, int n, void (*fields)(DrwCodec&, R&)) {
  // The record is touched only after all n bytes have arrived, so a short read leaves its fields
  // as they were.
  uint8_t buf[kMaxStored];
  if (!skip_size_word(d, in) || !drw_read_exact(in, buf, n)) return false;
  DrwCodec c(buf, false);
  fields(c, r);
  return true;
}
// The record is taken by value because the field lists need a modifiable reference even when
// writing; this lets callers pass const records. The size word counts only these n bytes, not the
// text or colours written after them.
template <class R>
bool write_fixed(GzStream* out, R r, int n, void (*fields)(DrwCodec&, R&)) {
  uint8_t buf[kMaxStored];
  DrwCodec c(buf, true);
  fields(c, r);
  return drw_write_u32(out, static_cast<uint32_t>(n)) && drw_write_exact(out, buf, n);
}

// Null means either no source or a failed allocation. Callers check the source first, so they can
// read null as out of memory.
void* copy_block(const void* src, size_t n) {
  if (!src) return nullptr;
  void* p = gr_alloc_zero(n);
  if (p) std::memcpy(p, src, n);
  return p;
}

// ---- ROOT.

bool root_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwRootRecord& r = *gobj_rec<DrwRootRecord>(o);
  // The old palette and extension go first: the field list does not touch their pointers, and a
  // new record without an extension would otherwise keep the old one.
  gobj_record_release(o);
  if (!read_fixed(d, in, r, ROOT_STORED, root_fields)) return false;
  if (r.palette_count > 0) {
    int n = r.palette_count;
    r.palette = static_cast<uint32_t*>(gr_alloc_zero(static_cast<size_t>(n) * 4));
    if (!r.palette || !drw_read_exact(in, r.palette, n * 4)) return false;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(r.palette);
    // Each colour is decoded in its own slot from stored to host byte order. Slot i is read whole
    // before it is overwritten, so no second buffer is needed.
    for (int i = 0; i < n; ++i) r.palette[i] = drw_get_u32(bytes + 4 * i);
  } else {
    // With no stored colours the default table is copied, not pointed to, because
    // gobj_record_release frees the palette.
    r.palette_count = DRW_DEFAULT_COLOURS;
    r.palette = static_cast<uint32_t*>(copy_block(drw_default_palette, sizeof drw_default_palette));
    if (!r.palette) return false;
  }
  if (r.flags & ROOT_HAS_EXTENSION) {
    r.extension = static_cast<uint8_t*>(gr_alloc_zero(ROOT_EXTENSION));
    if (!r.extension || !drw_read_exact(in, r.extension, ROOT_EXTENSION)) return false;
  }
  r.flags &= static_cast<uint16_t>(~ROOT_CLIP_SET);
  dsp_root_palette(reinterpret_cast<intptr_t>(d), reinterpret_cast<intptr_t>(r.palette), r.palette_count);
  if (d) {
    // The root only fills in dimensions that are still zero: a drawing already 800 wide stays 800
    // even if the record says 640.
    if (d->width == 0) d->width = r.width;
    if (d->height == 0) d->height = r.height;
    if (d->mode == 0) d->mode = 1;
  }
  return true;
}

bool root_write(GzStream* out, DrwObject* o) {
  // Works on a copy, so the corrections below shape the file and leave the live object unchanged.
  DrwRootRecord r = *gobj_rec<DrwRootRecord>(o);
  r.flags &= static_cast<uint16_t>(~ROOT_CLIP_SET);
  // The flag promises root_read another ROOT_EXTENSION bytes, so it goes when there is no block to
  // supply them.
  if (!r.extension) r.flags &= static_cast<uint16_t>(~ROOT_HAS_EXTENSION);
  // A count without colours would make the file claim bytes it lacks.
  if (!r.palette || r.palette_count < 0) r.palette_count = 0;
  if (!write_fixed(out, r, ROOT_STORED, root_fields)) return false;
  for (int i = 0; i < r.palette_count; ++i)
    if (!drw_write_u32(out, r.palette[i])) return false;
  return !(r.flags & ROOT_HAS_EXTENSION) || drw_write_exact(out, r.extension, ROOT_EXTENSION);
}

bool root_clone(DrwObject* o, DrwRootRecord* to) {
  const DrwRootRecord& r = *gobj_rec<DrwRootRecord>(o);
  *to = r;
  // Cleared before an allocation can fail, so the clone never ends up owning the source's blocks.
  to->palette = nullptr;
  to->extension = nullptr;
  if (r.palette && r.palette_count > 0) {
    to->palette = static_cast<uint32_t*>(copy_block(r.palette, static_cast<size_t>(r.palette_count) * 4));
    if (!to->palette) {
      to->palette_count = 0;
      return false;
    }
  }
  if (r.extension) {
    to->extension = static_cast<uint8_t*>(copy_block(r.extension, ROOT_EXTENSION));
    if (!to->extension) return false;
  }
  return true;
}

// ---- BOX and ELLIPSE.

bool box_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwBoxRecord& r = *gobj_rec<DrwBoxRecord>(o);
  if (!read_fixed(d, in, r, BOX_STORED, box_fields)) return false;
  // Older editors stored two corners only.
  if (r.corner[2].x == 0 && r.corner[2].y == 0 && r.corner[3].x == 0 && r.corner[3].y == 0) {
    // The first two corners are diagonal: (10,20) and (50,80) give (50,20) and (10,80) for the
    // others.
    r.corner[2] = GrPoint{r.corner[1].x, r.corner[0].y};
    r.corner[3] = GrPoint{r.corner[0].x, r.corner[1].y};
  }
  return true;
}

bool ellipse_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwEllipseRecord& r = *gobj_rec<DrwEllipseRecord>(o);
  if (!read_fixed(d, in, r, ELLIPSE_STORED, ellipse_fields)) return false;
  // The reset values from the file are replaced with the geometry just read.
  r.reset[0] = r.centre.x;
  r.reset[1] = r.centre.y;
  r.reset[2] = r.rx;
  r.reset[3] = r.ry;
  r.reset_rotation = r.rotation;
  // Older files kept a rectangle that the record's geometry now decides.
  if (format_level(d) < 6) gobj_send(d, o, OBJ_MSG_BOUNDS, reinterpret_cast<intptr_t>(&o->rect));
  return true;
}

// ---- POLYGON.

bool poly_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwPolyRecord& r = *gobj_rec<DrwPolyRecord>(o);
  uint8_t head[POLY_HEAD];
  if (!skip_size_word(d, in) || !drw_read_exact(in, head, POLY_HEAD)) return false;
  int16_t count = drw_get_i16(head);
  // A count the reader cannot take would leave its points to be read as
  // the next records.
  if (count < 0 || count >= POLY_READ_MAX) return false;
  gr_free(r.points);
  r.points = nullptr;
  // The count stays zero until the new array exists, so a failed allocation leaves an empty
  // polygon. If a later point read fails, the array still belongs to the record.
  r.count = 0;
  r.style = drw_get_u16(head + 2);
  if (count == 0) return true;
  r.points = static_cast<GrPoint*>(gr_alloc_zero(static_cast<size_t>(count) * sizeof(GrPoint)));
  if (!r.points) return false;
  r.count = count;
  for (int i = 0; i < count; ++i) {
    uint8_t b[8];
    if (!drw_read_exact(in, b, 8)) return false;
    r.points[i] = GrPoint{drw_get_i32(b), drw_get_i32(b + 4)};
  }
  return true;
}

bool poly_write(GzStream* out, DrwObject* o) {
  const DrwPolyRecord& r = *gobj_rec<DrwPolyRecord>(o);
  // These checks come before the first write, so a refused polygon puts nothing in the stream.
  if (r.count < 0 || r.count > POLY_WRITE_MAX || (r.count > 0 && !r.points)) return false;
  uint8_t head[POLY_HEAD];
  drw_put_u16(head, static_cast<uint16_t>(r.count));
  drw_put_u16(head + 2, r.style);
  // The size word covers the head alone; three points add 24 bytes that it does not count.
  if (!drw_write_u32(out, POLY_HEAD) || !drw_write_exact(out, head, POLY_HEAD)) return false;
  for (int i = 0; i < r.count; ++i) {
    uint8_t b[8];
    drw_put_u32(b, static_cast<uint32_t>(r.points[i].x));
    drw_put_u32(b + 4, static_cast<uint32_t>(r.points[i].y));
    if (!drw_write_exact(out, b, 8)) return false;
  }
  return true;
}

// ---- TEXT.

bool text_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwTextRecord& r = *gobj_rec<DrwTextRecord>(o);
  if (!read_fixed(d, in, r, TEXT_STORED, text_fields)) return false;
  gr_free(r.text);
  r.text = nullptr;
  // The old text is already gone, so length and capacity are cleared to match the null pointer.
  if (r.length < 0) {
    r.length = r.capacity = 0;
    return false;
  }
  r.text = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(r.length) + 1));
  if (!r.text) return false;
  // The file's capacity is ignored, since the buffer was sized from length: a length of 5 gives 6
  // bytes and a capacity of 5, the terminator's byte not counted.
  r.capacity = r.length;
  if (!drw_read_exact(in, r.text, r.length)) return false;
  // Only the low 8 bits survive: 0x1234 becomes 0x34.
  r.colour &= 0xff;
  r.text_flags &= static_cast<uint16_t>(~(TEXT_INPUT | TEXT_EDITING | TEXT_MODIFIED | TEXT_GROWING));
  // The frame flag is derived from the object's line attribute and overrides the stored bit, so
  // that attribute must be loaded before the record.
  if (o->line[0] == 0)
    r.text_flags |= TEXT_NO_FRAME;
  else
    r.text_flags &= static_cast<uint16_t>(~TEXT_NO_FRAME);
  return true;
}

bool text_write(GzStream* out, DrwObject* o) {
  const DrwTextRecord& r = *gobj_rec<DrwTextRecord>(o);
  // An empty text may have no buffer; any other needs one that holds length bytes.
  if (r.length < 0 || (r.length > 0 && (!r.text || r.length > r.capacity))) return false;
  return write_fixed(out, r, TEXT_STORED, text_fields) && drw_write_exact(out, r.text, r.length);
}

// ---- COMPOSITE.

bool composite_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  DrwCompositeRecord& r = *gobj_rec<DrwCompositeRecord>(o);
  uint8_t head[COMPOSITE_HEAD];
  if (!skip_size_word(d, in) || !drw_read_exact(in, head, COMPOSITE_HEAD)) return false;
  int16_t count = drw_get_i16(head);
  r.flags = drw_get_u16(head + 2);
  r.count = 0;
  if (count < 0) return false;
  // The returned number, not the head's, becomes the count, so it matches the list: 5 stored and 4
  // kept gives 4. A negative result fails and leaves the count at 0.
  int kept = drw_read_objects(d, in, o, &r.first, static_cast<uint32_t>(count));
  if (kept < 0) return false;
  r.count = static_cast<int16_t>(kept);
  return true;
}

bool composite_write(DrwDrawing* d, GzStream* out, DrwObject* o) {
  const DrwCompositeRecord& r = *gobj_rec<DrwCompositeRecord>(o);
  uint8_t head[COMPOSITE_HEAD];
  drw_put_u16(head, static_cast<uint16_t>(r.count));
  drw_put_u16(head + 2, r.flags);
  if (!drw_write_u32(out, COMPOSITE_HEAD) || !drw_write_exact(out, head, COMPOSITE_HEAD)) return false;
  // The head has already promised r.count members, so a list that writes a different number is a
  // failure. The bytes written by then stay in the stream.
  return gobj_write_list(d, out, r.first) == r.count;
}

bool composite_clone(DrwDrawing* d, DrwObject* o, DrwCompositeRecord* to) {
  const DrwCompositeRecord& r = *gobj_rec<DrwCompositeRecord>(o);
  *to = r;
  // Cleared first, so an early return cannot leave the clone pointing at the source's members or
  // block.
  to->first = nullptr;
  to->count = 0;
  to->block = nullptr;
  to->image = 0;  // the cached image belongs to the display of the source
  if (r.block) {
    to->block = copy_block(r.block, 28);
    if (!to->block) return false;
  }
  DrwObject* last = nullptr;
  // Clones are appended in source order and counted as they are linked, so a failure leaves a
  // consistent partial list: if the third of five fails, the count is 2.
  for (DrwObject* m = r.first; m; m = m->next) {
    DrwObject* c = gobj_clone(d, m);
    if (!c) return false;
    c->next = nullptr;
    c->prev = last;
    if (last)
      last->next = c;
    else
      to->first = c;
    last = c;
    to->count++;
  }
  return true;
}

// ---- Dispatch.

bool record_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  // Lines and parabolas have nothing behind the fixed part, so they need no reader of their own.
  // Legends are read in legend_handler.
  switch (gobj_code(o)) {
    case OBJ_ROOT: return root_read(d, o, in);
    case OBJ_BOX: return box_read(d, o, in);
    case OBJ_ELLIPSE: return ellipse_read(d, o, in);
    case OBJ_POLYGON: return poly_read(d, o, in);
    case OBJ_TEXT: return text_read(d, o, in);
    case OBJ_COMPOSITE: return composite_read(d, o, in);
    case OBJ_LINE: return read_fixed(d, in, *gobj_rec<DrwLineRecord>(o), LINE_STORED, line_fields);
    case OBJ_PARABOLA:
      return read_fixed(d, in, *gobj_rec<DrwParabolaRecord>(o), PARABOLA_STORED, parabola_fields);
    default: return false;
  }
}

bool record_write(DrwDrawing* d, DrwObject* o, GzStream* out) {
  switch (gobj_code(o)) {
    case OBJ_ROOT: return root_write(out, o);
    case OBJ_BOX: return write_fixed(out, *gobj_rec<DrwBoxRecord>(o), BOX_STORED, box_fields);
    case OBJ_ELLIPSE: return write_fixed(out, *gobj_rec<DrwEllipseRecord>(o), ELLIPSE_STORED, ellipse_fields);
    case OBJ_POLYGON: return poly_write(out, o);
    case OBJ_TEXT: return text_write(out, o);
    case OBJ_COMPOSITE: return composite_write(d, out, o);
    case OBJ_LINE: return write_fixed(out, *gobj_rec<DrwLineRecord>(o), LINE_STORED, line_fields);
    case OBJ_PARABOLA:
      return write_fixed(out, *gobj_rec<DrwParabolaRecord>(o), PARABOLA_STORED, parabola_fields);
    default: return false;
  }
}

// The target is overwritten without freeing what it held, so it must not own blocks beforehand.
// After a failed allocation it is left partly filled.
bool record_clone(DrwDrawing* d, DrwObject* o, void* to) {
  switch (gobj_code(o)) {
    case OBJ_ROOT: return root_clone(o, static_cast<DrwRootRecord*>(to));
    case OBJ_POLYGON: {
      const DrwPolyRecord& r = *gobj_rec<DrwPolyRecord>(o);
      DrwPolyRecord* t = static_cast<DrwPolyRecord*>(to);
      *t = r;
      t->points = nullptr;
      if (r.count <= 0 || !r.points) return true;
      t->points = static_cast<GrPoint*>(copy_block(r.points, static_cast<size_t>(r.count) * sizeof(GrPoint)));
      // The count must not claim points that a null pointer cannot supply.
      if (!t->points) t->count = 0;
      return t->points != nullptr;
    }
    case OBJ_TEXT: {
      const DrwTextRecord& r = *gobj_rec<DrwTextRecord>(o);
      DrwTextRecord* t = static_cast<DrwTextRecord*>(to);
      *t = r;
      t->text = nullptr;
      if (!r.text) return true;
      // The whole capacity plus the terminator's byte is copied, not just length: a capacity of 10
      // copies 11 bytes, so the clone's capacity stays true.
      t->text = static_cast<char*>(copy_block(r.text, static_cast<size_t>(r.capacity > 0 ? r.capacity : 0) + 1));
      if (!t->text) t->length = t->capacity = 0;
      return t->text != nullptr;
    }
    case OBJ_COMPOSITE: return composite_clone(d, o, static_cast<DrwCompositeRecord*>(to));
    // These four records hold their state inline, so a byte copy shares no heap block with the
    // source.
    case OBJ_BOX: std::memcpy(to, gobj_record(o), sizeof(DrwBoxRecord)); return true;
    case OBJ_ELLIPSE: std::memcpy(to, gobj_record(o), sizeof(DrwEllipseRecord)); return true;
    case OBJ_LINE: std::memcpy(to, gobj_record(o), sizeof(DrwLineRecord)); return true;
    case OBJ_PARABOLA: std::memcpy(to, gobj_record(o), sizeof(DrwParabolaRecord)); return true;
    default: return false;
  }
}

}  // namespace

// arg is the stream for reading and writing, and the target record for cloning. A null argument,
// an unhandled message and an unhandled object code all give 0, the same answer as a failure.
intptr_t gobj_record_message(DrwDrawing* d, DrwObject* o, int16_t message, intptr_t arg) {
  if (!o || !arg) return 0;
  switch (message) {
    case OBJ_MSG_READ: return record_read(d, o, reinterpret_cast<GzStream*>(arg)) ? 1 : 0;
    case OBJ_MSG_WRITE: return record_write(d, o, reinterpret_cast<GzStream*>(arg)) ? 1 : 0;
    case OBJ_MSG_CLONE: return record_clone(d, o, reinterpret_cast<void*>(arg)) ? 1 : 0;
    default: return 0;
  }
}

// Frees blocks for a root only; other codes return at once. Clearing the pointers leaves nothing
// to free twice. palette_count is not reset, so a caller that keeps the record must refill it, as
// root_read does.
void gobj_record_release(DrwObject* o) {
  if (gobj_code(o) != OBJ_ROOT) return;
  DrwRootRecord& r = *gobj_rec<DrwRootRecord>(o);
  gr_free(r.palette);
  gr_free(r.extension);
  r.palette = nullptr;
  r.extension = nullptr;
}

// ---- LEGEND.

intptr_t legend_worker(DrwDrawing* d, DrwObject* o, int16_t message, intptr_t arg);

intptr_t legend_handler(DrwDrawing* d, DrwObject* o, int16_t message, intptr_t arg) {
  DrwLegendRecord& r = *gobj_rec<DrwLegendRecord>(o);
  switch (message) {
    case OBJ_MSG_INIT:
      o->fill[3] = 1;
      r.minimum = 0;
      r.maximum = 100;
      r.major = 20;
      r.minor = 5;
      // Six bytes are the five format characters and the terminator. In printf terms the value is
      // padded to three places without decimals, so 5 becomes two spaces and a 5.
      std::memcpy(r.format, "%3.0f", 6);
      r.scale_mode = 1;
      r.label_mode = 0;
      r.orientation = -1;
      return 1;
    case OBJ_MSG_RELEASE:
      return 1;
    case OBJ_MSG_READ: {
      GzStream* in = reinterpret_cast<GzStream*>(arg);
      if (!in) return 0;
      // Without a drawing, today's form is assumed.
      if (!d || d->version >= LEGEND_OLD_VERSION) return read_fixed(d, in, r, LEGEND_STORED, legend_fields) ? 1 : 0;
      // The older form: its bytes 0..15 and 106..197 are today's 0..107.
      uint8_t old[LEGEND_OLD_STORED];
      if (!skip_size_word(d, in) || !drw_read_exact(in, old, LEGEND_OLD_STORED)) return 0;
      uint8_t now[LEGEND_STORED];
      std::memcpy(now, old, 16);
      // Old bytes 16..105 are dropped: 16 bytes from the front and 92 from offset 106 make up the
      // 108 that legend_fields decodes.
      std::memcpy(now + 16, old + 106, LEGEND_STORED - 16);
      DrwCodec c(now, false);
      legend_fields(c, r);
      return 1;
    }
    case OBJ_MSG_WRITE: {
      GzStream* out = reinterpret_cast<GzStream*>(arg);
      return out && write_fixed(out, r, LEGEND_STORED, legend_fields) ? 1 : 0;
    }
    case OBJ_MSG_CLONE:
      if (!arg) return 0;
      std::memcpy(reinterpret_cast<void*>(arg), &r, sizeof r);
      return 1;
    default:
      return legend_worker(d, o, message, arg);  // gobjlegend.cpp
  }
}

// ---- Setters for builders.

int gobj_set_polygon_points(DrwObject* o, const GrPoint* points, int count) {
  // The upper bound is the one poly_read enforces, so a polygon accepted here is not refused for
  // its count when read back. A count of 0 empties the polygon and may come with null points.
  if (gobj_code(o) != OBJ_POLYGON || count < 0 || count >= POLY_READ_MAX || (count > 0 && !points)) return -1;
  DrwPolyRecord& r = *gobj_rec<DrwPolyRecord>(o);
  GrPoint* copy = nullptr;
  if (count > 0) {
    copy = static_cast<GrPoint*>(copy_block(points, static_cast<size_t>(count) * sizeof(GrPoint)));
    if (!copy) return -1;
  }
  // The old array is freed only once the copy exists, so a failure leaves the polygon unchanged,
  // and points may even lie inside the old array.
  gr_free(r.points);
  r.points = copy;
  r.count = static_cast<int16_t>(count);
  return 0;
}

int gobj_set_text(DrwObject* o, const char* bytes, int length) {
  // Length and capacity are 16-bit fields, hence the limit of 32767.
  if (gobj_code(o) != OBJ_TEXT || length < 0 || length > INT16_MAX || (length > 0 && !bytes)) return -1;
  DrwTextRecord& r = *gobj_rec<DrwTextRecord>(o);
  // Allocated even for length 0, so the text pointer is non-null after success.
  char* copy = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(length) + 1));
  if (!copy) return -1;
  if (length) std::memcpy(copy, bytes, static_cast<size_t>(length));
  gr_free(r.text);
  r.text = copy;
  r.length = r.capacity = static_cast<int16_t>(length);
  return 0;
}

// A count of 0 removes the palette; root_write then stores 0, and root_read answers that with the
// default colours.
int gobj_set_palette(DrwObject* o, const uint32_t* colours, int count) {
  if (gobj_code(o) != OBJ_ROOT || count < 0 || count > INT16_MAX || (count > 0 && !colours)) return -1;
  DrwRootRecord& r = *gobj_rec<DrwRootRecord>(o);
  uint32_t* copy = nullptr;
  if (count > 0) {
    copy = static_cast<uint32_t*>(copy_block(colours, static_cast<size_t>(count) * 4));
    if (!copy) return -1;
  }
  gr_free(r.palette);
  r.palette = copy;
  r.palette_count = static_cast<int16_t>(count);
  return 0;
}

// bytes must supply ROOT_EXTENSION bytes, or be null to remove the extension. Flag and pointer
// change together, since root_write stores the block only when both are set.
int gobj_set_root_extension(DrwObject* o, const uint8_t* bytes) {
  if (gobj_code(o) != OBJ_ROOT) return -1;
  DrwRootRecord& r = *gobj_rec<DrwRootRecord>(o);
  uint8_t* copy = nullptr;
  if (bytes) {
    copy = static_cast<uint8_t*>(copy_block(bytes, ROOT_EXTENSION));
    if (!copy) return -1;
  }
  gr_free(r.extension);
  r.extension = copy;
  if (copy)
    r.flags |= ROOT_HAS_EXTENSION;
  else
    r.flags &= static_cast<uint16_t>(~ROOT_HAS_EXTENSION);
  return 0;
}

// The composite's type is not checked here. The member must not be in another list, because its
// links and parent are overwritten.
void gobj_add_member(DrwObject* composite, DrwObject* member) {
  DrwCompositeRecord& r = *gobj_rec<DrwCompositeRecord>(composite);
  // Addresses the link to fill: r.first for an empty list, otherwise the last member's next. One
  // store then serves both cases.
  DrwObject** tail = &r.first;
  DrwObject* last = nullptr;
  while (*tail) {
    last = *tail;
    tail = &last->next;
  }
  member->prev = last;
  member->next = nullptr;
  member->parent = composite;
  *tail = member;
  // composite_write fails unless the count equals the number of members written, so each one
  // linked must be counted.
  r.count++;
}
