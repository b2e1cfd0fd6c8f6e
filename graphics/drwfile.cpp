// Drawing files: header, object records, whole-drawing write (see drwfile.h).
#include "graphics/drwfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/grhost.h"

namespace {

int format_level(const DrwDrawing* d) { return d ? (d->version & 0xff) : DRW_FORMAT_LEVEL; }

// The fields of the common object header up to the spare word (80 bytes);
// the flags word and the name follow in the current form.
void common_fields(DrwCodec& c, DrwObject& o) {
  c.bytes(o.ident, GR_NAME_LEN);
  c.i32(o.rect.x1);
  c.i32(o.rect.y1);
  c.i32(o.rect.x2);
  c.i32(o.rect.y2);
  for (uint32_t& w : o.line) c.u32(w);
  for (uint32_t& w : o.fill) c.u32(w);
  c.bytes(o.spare, sizeof o.spare);
  c.i16(o.layer);
  c.i16(o.spare_word);
}

bool read_common(DrwDrawing* d, DrwObject* o, GzStream* in) {
  uint8_t buf[DRW_OBJ_HEADER];
  const bool old = format_level(d) < 5;
  if (!drw_read_exact(in, buf, old ? DRW_OBJ_HEADER_OLD + 2 : DRW_OBJ_HEADER)) return false;
  DrwCodec c(buf, false);
  common_fields(c, *o);
  if (!old) {
    c.u32(o->flags);
    c.bytes(o->name, GR_NAME_LEN);
    return true;
  }
  // The old form: 16-bit flags, sign-extended; the name is the identifier
  // with a leading "#" turned into "h".
  o->flags = static_cast<uint32_t>(static_cast<int32_t>(drw_get_i16(buf + DRW_OBJ_HEADER_OLD)));
  std::memset(o->name, 0, GR_NAME_LEN);
  std::memcpy(o->name, o->ident, strnlen(o->ident, GR_NAME_LEN));
  if (o->name[0] == '#') o->name[0] = 'h';
  return true;
}

// Outside run-time mode "#N" identifiers raise the drawing's last automatic
// number; an object without identifier marks the drawing.
void note_identifier(DrwDrawing* d, const DrwObject* o) {
  if (!d || gr_runtime_mode) return;
  if (o->ident[0] == '\0') {
    d->state |= DRW_STATE_UNNAMED;
    return;
  }
  if (o->ident[0] != '#') return;
  char digits[GR_NAME_LEN + 1] = {};
  std::memcpy(digits, o->ident + 1, GR_NAME_LEN - 1);
  errno = 0;
  long v = std::strtol(digits, nullptr, 10);  // leading digits, as atoi takes them
  if (v > INT32_MAX) v = INT32_MAX;
  if (v > static_cast<long>(d->last_number)) d->last_number = static_cast<uint32_t>(v);
}

int depth_of(const DrwObject* parent) {
  int n = 0;
  for (const DrwObject* p = parent; p && n <= GOBJ_MAX_DEPTH; p = p->parent) ++n;
  return n;
}

int list_length(const DrwObject* first) {
  int n = 0;
  for (const DrwObject* o = first; o; o = o->next) ++n;
  return n;
}

void header_fields(DrwCodec& c, DrwHeader& h) {
  c.bytes(h.magic, 4);
  c.u16(h.major);
  c.u16(h.minor);
  c.u32(h.object_header_size);
  c.u32(h.flags);
  c.u32(h.count);
  c.u32(h.header_size);
  c.i16(h.width);
  c.i16(h.height);
  c.u16(h.mode);
  c.u16(h.layout);
  c.u32(h.file_id);
  c.bytes(h.title, 16);
}

}  // namespace

void drw_header_encode(const DrwHeader* header, uint8_t out[DRW_HEADER_SIZE]) {
  DrwHeader h = *header;
  DrwCodec c(out, true);
  header_fields(c, h);
}

void drw_header_decode(const uint8_t in[DRW_HEADER_SIZE], DrwHeader* header) {
  DrwCodec c(const_cast<uint8_t*>(in), false);
  header_fields(c, *header);
}

int drw_read_header(GzStream* in, uint32_t file_id, DrwHeader* header) {
  uint8_t buf[DRW_HEADER_SIZE] = {};
  if (!in || !header || !drw_read_exact(in, buf, DRW_HEADER_FIRST)) return DRW_FAILED;
  if (std::memcmp(buf, "GOBJ", 4) != 0 || static_cast<int32_t>(drw_get_u32(buf + 16)) < 1) return DRW_FAILED;
  // The rest of the header up to its own size; missing fields stay zero and
  // a longer header is skipped, so the first record is read whole.
  const uint32_t size = drw_get_u32(buf + 20);
  if (size < static_cast<uint32_t>(DRW_HEADER_FIRST)) return DRW_FAILED;
  const int have = size < static_cast<uint32_t>(DRW_HEADER_SIZE) ? static_cast<int>(size) : DRW_HEADER_SIZE;
  if (!drw_read_exact(in, buf + DRW_HEADER_FIRST, have - DRW_HEADER_FIRST)) return DRW_FAILED;
  if (size > static_cast<uint32_t>(DRW_HEADER_SIZE) && in->seek(static_cast<long>(size - DRW_HEADER_SIZE), 1) != 0)
    return DRW_FAILED;
  drw_header_decode(buf, header);
  if (file_id != DRW_ANY_FILE_ID && header->file_id != file_id) return DRW_FAILED;
  if (gr_runtime_mode) {
    if (header->flags & DRW_FILE_NO_RUNTIME) return DRW_NOT_FOR_RUNTIME;
    if (header->flags & DRW_FILE_SCRIPT_FAILED) return DRW_SCRIPT_FAILED;
  }
  if (header->minor > 2) {
    if (header->layout < DRW_LAYOUT) return DRW_LAYOUT_OLDER;
    if (header->layout > DRW_LAYOUT) return DRW_LAYOUT_NEWER;
  }
  return DRW_OK;
}

int drw_apply_header(DrwDrawing* d, const DrwHeader* h) {
  d->width = h->width;
  d->height = h->height;
  d->mode = h->mode;
  d->version = static_cast<uint16_t>(h->major * 256 + h->minor);
  d->file_id = h->file_id;
  d->object_count = h->count;
  if (!gr_runtime_mode && h->title[0]) {
    char* title = static_cast<char*>(gr_alloc_zero(42));
    if (!title) return DRW_FAILED;
    std::memcpy(title, h->title, sizeof h->title);
    gr_free(d->title);
    d->title = title;
  }
  return DRW_OK;
}

DrwObject* gobj_read_record(DrwDrawing* d, DrwObject* parent, GzStream* in) {
  // Nesting is bounded so that a crafted file fails the read, not the stack.
  if (!in || depth_of(parent) >= GOBJ_MAX_DEPTH) return nullptr;
  char type_name[GR_NAME_LEN + 1] = {};
  if (!drw_read_exact(in, type_name, GR_NAME_LEN)) return nullptr;
  DrwObject* o = gobj_create(d, type_name);
  if (!o) return nullptr;
  uint32_t children = 0;
  if (!read_common(d, o, in) || ((o->flags & GOBJ_HAS_CHILDREN_MASK) && !drw_read_u32(in, &children))) {
    gobj_free(d, o);
    return nullptr;
  }
  note_identifier(d, o);
  o->parent = parent;
  o->child_count = 0;
  if (gobj_send(d, o, OBJ_MSG_READ, reinterpret_cast<intptr_t>(in)) == 0) {
    gobj_free(d, o);
    return nullptr;
  }
  if (children != 0) {
    int kept = drw_read_objects(d, in, o, &o->first_child, children);
    if (kept < 0) {
      gobj_free(d, o);
      return nullptr;
    }
    o->child_count = kept;
  }
  return o;
}

int drw_read_objects(DrwDrawing* d, GzStream* in, DrwObject* parent, DrwObject** head, uint32_t count) {
  if (!head || count > static_cast<uint32_t>(INT32_MAX)) return DRW_FAILED;
  DrwObject* tail = *head;
  while (tail && tail->next) tail = tail->next;
  int skipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    DrwObject* o = gobj_read_record(d, parent, in);
    if (!o) return DRW_FAILED;
    if (gobj_code(o) == OBJ_DUMMY) {
      ++skipped;
      gobj_free(d, o);
      continue;
    }
    // The top bit of a colour's low byte is never taken from a file.
    o->line[2] &= ~0x80u;
    o->line[3] &= ~0x80u;
    o->fill[2] &= ~0x80u;
    o->next = nullptr;
    o->prev = tail;
    if (tail)
      tail->next = o;
    else
      *head = o;
    tail = o;
  }
  return static_cast<int>(count) - skipped;
}

int gobj_write_record(DrwDrawing* d, GzStream* out, DrwObject* o) {
  if (!out || !o || !o->type) return DRW_FAILED;
  uint8_t buf[DRW_OBJ_HEADER];
  DrwCodec c(buf, true);
  common_fields(c, *o);
  c.u32(o->flags);
  c.bytes(o->name, GR_NAME_LEN);
  if (!drw_write_exact(out, o->type->type_name, GR_NAME_LEN) || !drw_write_exact(out, buf, DRW_OBJ_HEADER))
    return DRW_FAILED;
  const bool children = (o->flags & GOBJ_HAS_CHILDREN_MASK) != 0;
  // The count written is that of the list written after the record, so the
  // file never promises children it lacks.
  if (children && !drw_write_u32(out, static_cast<uint32_t>(list_length(o->first_child)))) return DRW_FAILED;
  if (gobj_send(d, o, OBJ_MSG_WRITE, reinterpret_cast<intptr_t>(out)) == 0) return DRW_FAILED;
  if (children) {
    int n = gobj_write_list(d, out, o->first_child);
    if (n < 0) return DRW_FAILED;
    o->child_count = n;
  }
  return DRW_OK;
}

int gobj_write_list(DrwDrawing* d, GzStream* out, DrwObject* first) {
  int n = 0;
  for (DrwObject* o = first; o; o = o->next) {
    if (gobj_write_record(d, out, o) != DRW_OK) return DRW_FAILED;
    ++n;
  }
  return n;
}
