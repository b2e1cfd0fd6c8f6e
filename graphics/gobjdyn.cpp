// Records of the dynamic types, TVR and CTOBJ (see gobjdyn.h).
#include "graphics/gobjdyn.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "graphics/drwfile.h"
#include "graphics/gobjchart.h"
#include "graphics/gobjdynwork.h"
#include "graphics/drwio.h"
#include "graphics/grhost.h"

// Stores, copies and edits the records of the dynamic object types, the TVR and the CTOBJ, with
// gobj_dyn_message as the entry point that picks the helper by object type and message. Block
// types keep an allocated definition block behind a DrwDefRecord, while RTGBEEP and RTGPRINT use
// the record itself as the block; attribute tables of id, size, kind and offset drive their
// storage and attribute access. TVR has a fixed byte layout with its own field table, and CTOBJ
// owns a data buffer and a linked item list. The drawing's format level selects the stored form to
// be read, while writing produces just the current one.
int gr_template_switch = 0;

static_assert(sizeof(DrwTableRecord) <= 16 + 32);
static_assert(sizeof(DrwBeepRecord) <= INLINE_DEF_SIZE + 32);

namespace {

// A row gives id, size in bytes, kind and offset. A tag field takes 54 bytes, so neighbouring tags
// lie 54 apart, as 1110 and 1164 in kPaint.
#define TAG(id, off) {id, 54, ATTR_TAG, off}
#define NUM(id, off) {id, 4, ATTR_LONG, off}
#define SHORT(id, off) {id, 2, ATTR_SHORT, off}
#define VAL(id, off) {id, 24, ATTR_VALUE, off}
#define TEXT(id, size, off) {id, size, ATTR_TEXT, off}
#define END {ATTR_END, 0, 0, 0}

// The 16 threshold items of 66 bytes fill 54 to 1110, exactly up to the tag at 1110. The array row
// still comes last, after scalars that lie behind it in the block.
const AttrRow kPaint[] = {TAG(0x548, 0), TAG(0x54E, 1110), TAG(0x54F, 1164), TAG(0x5E9, 1218), TAG(0x5EA, 1272),
                          {0x768, 16 * 66, ATTR_THRESHOLDS, 54}, END};
const AttrRow kBar[] = {TAG(0x548, 0), TAG(0x5E8, 54), TAG(0x5E6, 108), TAG(0x5E7, 162), NUM(0x566, 216),
                        NUM(0x672, 220), TAG(0x54E, 1280), TAG(0x54F, 1334), TAG(0x5E9, 1388), TAG(0x5EA, 1442),
                        {0x768, 16 * 66, ATTR_THRESHOLDS, 224}, END};
const AttrRow kMessage[] = {TAG(0x548, 0),    NUM(0x7B8, 54),    TAG(0x7B5, 90),    TAG(0x5F6, 144),
                            NUM(0x5EF, 198),  TAG(0x5ED, 202),   NUM(0x5F0, 256),   TAG(0x5EE, 260),
                            NUM(0x5F2, 314),  TAG(0x5F1, 318),   TAG(0x54E, 1428),  TAG(0x54F, 1482),
                            TAG(0x5E9, 1536), TAG(0x5EA, 1590),  {0x768, 16 * 66, ATTR_THRESHOLDS, 372}, END};
const AttrRow kSymbol[] = {TAG(0x548, 0), TAG(0x54E, 646), TAG(0x54F, 700), TAG(0x5E9, 754), TAG(0x5EA, 808),
                           {0x5FA, 8 * 74, ATTR_SYMBOLS, 54}, END};
const AttrRow kInput[] = {TAG(0x548, 0),   NUM(0x5F8, 54),  NUM(0x5FC, 58),        NUM(0x5F7, 62),
                          NUM(0x5F5, 66),  NUM(0x7B8, 70),  TEXT(0x5E6, 16, 74),   TEXT(0x5E8, 16, 90),
                          TEXT(0x5EB, 32, 106), TAG(0x7B5, 138), TAG(0x5EC, 192),  TAG(0x7B6, 246),
                          TAG(0x7B7, 300), TAG(0x5ED, 354), NUM(0x5EF, 408),       TAG(0x5EE, 412),
                          NUM(0x5F0, 466), TAG(0x5F1, 470), NUM(0x5F2, 524),       TAG(0x54E, 528),
                          TAG(0x54F, 582), TAG(0x5E9, 636), TAG(0x5EA, 690),       TEXT(0x7E5, 33, 744),
                          TEXT(0x7E6, 81, 777), END};
const AttrRow kChart[] = {SHORT(0x647, 32), SHORT(0x648, 36), SHORT(0x64D, 38), SHORT(0x64E, 40), SHORT(0x64C, 42),
                          SHORT(0x652, 44), SHORT(0x657, 48), SHORT(0x802, 50), VAL(0x65D, 52),   VAL(0x656, 76),
                          TAG(0x640, 100),  TAG(0x646, 154),  TAG(0x64F, 208),  TAG(0x650, 262),  TAG(0x649, 316),
                          TAG(0x64B, 370),  TAG(0x645, 424),  TAG(0x643, 478),  TAG(0x644, 532),  TAG(0x54E, 640),
                          TAG(0x54F, 694),  TAG(0x5E9, 748),  TAG(0x5EA, 802),  TAG(0x653, 856),  TAG(0x654, 910),
                          TAG(0x655, 964),  END};
// The 16 items of 58 bytes run from 384 to 1312. No row covers the 16 bytes at 96, the gap
// read_raw leaves for older pens.
const AttrRow kPen[] = {TEXT(0x661, 32, 0), TEXT(0x662, 32, 32), TEXT(0x663, 32, 64), TAG(0x548, 112),
                        TAG(0x660, 166),    NUM(0x6AF, 220),     NUM(0x6A4, 224),     VAL(0x5E6, 228),
                        VAL(0x5E8, 252),    TAG(0x665, 276),     TAG(0x666, 330),     NUM(0x6BC, 1316),
                        NUM(0x6BE, 1320),   {0x5FA, 16 * 58, ATTR_PENS, 384}, END};
// The second text at 344 shares its id with the number format and gets no
// row: files keep their number format, written first.
const AttrRow kAntleg[] = {VAL(0x5E8, 0),   TAG(0x666, 24),  VAL(0x5E6, 78),       TAG(0x665, 102),
                           VAL(0x690, 156), TAG(0x691, 180), VAL(0x692, 234),      TAG(0x693, 258),
                           TEXT(0x694, 32, 312), NUM(0x566, 360), NUM(0x696, 364), NUM(0x69A, 368), END};
const AttrRow kInline[] = {TAG(0x548, 0), END};

#undef TAG
#undef NUM
#undef SHORT
#undef VAL
#undef TEXT
#undef END

// The level is the low byte of the version. Without a drawing the current level is assumed, so the
// reader expects the newest form.
int format_level(const DrwDrawing* d) { return d ? (d->version & 0xff) : DRW_FORMAT_LEVEL; }

bool is_inline(int code) { return code == OBJ_RTGBEEP || code == OBJ_RTGPRINT; }

// Raw bytes of a definition block below level 3.
int raw_size(int code) {
  switch (code) {
    case OBJ_CHART: return 856;
    case OBJ_PEN: return 1300;
    default: return static_cast<int>(obj_type_block_size(code));
  }
}

// Fills a block from the layout used below level 3, which is a plain byte image without attribute
// ids. Bytes the old layout lacks are left as they are, apart from the chart tags set below.
bool read_raw(GzStream* in, int code, uint8_t* block) {
  if (code == OBJ_PEN) {
    // The older pen had no 16 bytes at 96: its rest moves behind them.
    return drw_read_exact(in, block, 96) && drw_read_exact(in, block + 112, 1300 - 96);
  }
  if (!drw_read_exact(in, block, raw_size(code))) return false;
  if (code == OBJ_CHART)
    for (int off : {856, 910, 964}) attr_set_tag_text(block + off, "");
  return true;
}

// ---- Definition block types.

// The display build step of a run-time read (a display program's): the
// workers take what they keep from the definition, which is a scratch block
// here and goes right after.
void runtime_build(DrwDrawing* d, DrwObject* o, uint8_t* scratch) {
  if (gobj_code(o) == OBJ_CHART) {
    chart_object_build_from(d, o, scratch);
    return;
  }
  DrwDefRecord& r = *gobj_rec<DrwDefRecord>(o);
  // The scratch block is lent to the record only for the build call. def_read frees it right
  // afterwards, so the pointer must be cleared again or the record would point at freed memory.
  r.block = scratch;
  gobj_dynamic_build(d, o);
  r.block = nullptr;
}

// Reads one definition in stream order: size word above level 2, head, then block. The size word
// is read and ignored; the type code alone decides how many head bytes follow. A failure part way
// leaves the head already changed and the block possibly half filled.
bool def_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  const int code = gobj_code(o);
  DrwDefRecord& r = *gobj_rec<DrwDefRecord>(o);
  uint32_t word;
  if (format_level(d) > 2 && !drw_read_u32(in, &word)) return false;
  const int head = dyn_head_size(code);
  uint8_t h[4] = {};
  if (!drw_read_exact(in, h, head)) return false;
  // A 2-byte head is widened to 32 bits. For types with head size 0 nothing is read and r.head
  // keeps its value.
  if (head == 4) r.head = drw_get_u32(h);
  if (head == 2) r.head = drw_get_u16(h);
  const size_t size = obj_type_block_size(code);
  uint8_t* block = r.block;
  uint8_t* scratch = nullptr;
  // The block must be consumed even when the object keeps none, otherwise the next object would be
  // read from the middle of this one. Outside run-time mode a missing block is an error.
  if (!block) {
    // Run-time objects keep no block; the stored one is read past.
    if (!gr_runtime_mode) return false;
    block = scratch = static_cast<uint8_t*>(gr_alloc_zero(size));
    if (!block) return false;
  }
  bool ok;
  if (format_level(d) < 3) {
    ok = read_raw(in, code, block);
  } else {
    // The attribute form sets fields one by one, so the block is cleared first to keep no earlier
    // contents in fields that are not set.
    std::memset(block, 0, size);
    ok = attr_read_block(block, dyn_attr_table(code), in) == 0;
  }
  // SINPUT does not mark its parent, although it shares its attribute table with TINPUT.
  if (ok && o->parent && (code == OBJ_MESSAGE || code == OBJ_TINPUT || code == OBJ_CHART)) o->parent->flags |= 4;
  // This has to come before the free below, as the build takes its values from the scratch block.
  // An object with its own block is not built here.
  if (ok && scratch && gr_display_context) runtime_build(d, o, scratch);
  gr_free(scratch);
  return ok;
}

bool def_write(DrwObject* o, GzStream* out) {
  const int code = gobj_code(o);
  const DrwDefRecord& r = *gobj_rec<DrwDefRecord>(o);
  const int head = dyn_head_size(code);
  uint8_t h[4];
  drw_put_u32(h, r.head);
  // The size word holds the head size and not the length of what follows. Only the first head
  // bytes of h are written, and none for head size 0.
  if (!drw_write_u32(out, static_cast<uint32_t>(head)) || !drw_write_exact(out, h, head)) return false;
  if (r.block) return attr_write_block(r.block, dyn_attr_table(code), out) == 0;
  // An object without a block still writes an attribute block, made from zeros, because def_read
  // expects one after the head.
  uint8_t* empty = static_cast<uint8_t*>(gr_alloc_zero(obj_type_block_size(code)));
  if (!empty) return false;
  const bool ok = attr_write_block(empty, dyn_attr_table(code), out) == 0;
  gr_free(empty);
  return ok;
}

bool def_clone(DrwObject* o, void* to) {
  const DrwDefRecord& r = *gobj_rec<DrwDefRecord>(o);
  DrwDefRecord* t = static_cast<DrwDefRecord*>(to);
  std::memcpy(t, &r, sizeof r);
  // The byte copy brought over the original's block pointer. Clearing it before the allocation
  // makes sure that a failed clone does not share the original's block.
  t->block = nullptr;
  if (!r.block) return true;
  const size_t size = obj_type_block_size(gobj_code(o));
  t->block = static_cast<uint8_t*>(gr_alloc_zero(size));
  if (!t->block) return false;
  std::memcpy(t->block, r.block, size);
  return true;
}

// ---- RTGBEEP and RTGPRINT: the definition lies in the record.

size_t inline_bytes(int code) { return code == OBJ_RTGBEEP ? sizeof(DrwBeepRecord) : INLINE_DEF_SIZE; }

// Below level 3 only the tag field at the start of the record is replaced and the rest stays. From
// level 3 on the whole record is cleared first, which for RTGBEEP includes the fields behind its
// definition.
bool inline_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  uint8_t* rec = static_cast<uint8_t*>(gobj_record(o));
  if (format_level(d) < 3) return drw_read_exact(in, rec, ATTR_TAG_SIZE);
  uint32_t word;
  if (!drw_read_u32(in, &word)) return false;
  std::memset(rec, 0, inline_bytes(gobj_code(o)));
  return attr_read_block(rec, kInline, in) == 0;
}

bool inline_write(DrwObject* o, GzStream* out) {
  return drw_write_u32(out, 0) && attr_write_block(static_cast<uint8_t*>(gobj_record(o)), kInline, out) == 0;
}

// ---- TVR.

struct TvrField {
  uint16_t id;
  uint16_t offset;
  uint16_t width;   // 0: a number (i16); 0xFFFF: the pair at 4
};
// The text fields lie back to back, for example 8 + 49 = 57 where the next begins. A text that
// fills its width therefore has no terminator in the record, and tvr_get adds one on the way out.
const TvrField kTvr[] = {{0x7C6, 0, 0},    {0x7C7, 2, 0},    {0x7C8, 4, 0xFFFF}, {0x7C9, 8, 49},  {0x7CA, 57, 49},
                         {0x7CB, 106, 16}, {0x7CC, 122, 8},  {0x7CD, 130, 80},   {0x7CE, 210, 80}, {0x7CF, 290, 16},
                         {0x7D0, 306, 16}, {0x7D1, 322, 5},  {0x7D2, 327, 6}};

const TvrField* tvr_field(int id) {
  for (const TvrField& f : kTvr)
    if (f.id == id) return &f;
  return nullptr;
}

bool tvr_read(DrwDrawing* d, DrwObject* o, GzStream* in) {
  uint8_t* rec = static_cast<uint8_t*>(gobj_record(o));
  uint32_t word;
  if (format_level(d) > 2 && !drw_read_u32(in, &word)) return false;
  if (format_level(d) >= 4) return drw_read_exact(in, rec, TVR_SIZE);
  // The old form has 4 bytes at 322 where the record now has a field of 5, so the last field moves
  // from 326 to 327. Bytes 321, 326 and 333 of the record are not written here and keep their
  // contents.
  uint8_t old[TVR_OLD_SIZE];
  if (!drw_read_exact(in, old, TVR_OLD_SIZE)) return false;
  std::memcpy(rec, old, 321);
  std::memcpy(rec + 322, old + 322, 4);
  std::memcpy(rec + 327, old + 326, 6);
  return true;
}

// Sets one field from text and answers 0 for an unknown id. A null text gives 0 or an empty field.
// Numbers are cut to 16 bits and read back signed, so "40000" comes back as -25536.
intptr_t tvr_set(DrwDrawing* d, DrwObject* o, const AttrValue* v) {
  const TvrField* f = tvr_field(v->id);
  if (!f) return 0;
  uint8_t* rec = static_cast<uint8_t*>(gobj_record(o));
  const char* text = static_cast<const char*>(v->value);
  if (f->width == 0) {
    drw_put_u16(rec + f->offset, static_cast<uint16_t>(text ? std::strtol(text, nullptr, 10) : 0));
  } else if (f->width == 0xFFFF) {
    // The second number starts after the first blank: "12 -3" stores 12 at 4 and -3 at 6. Without
    // a blank the second number becomes 0.
    const char* blank = text ? std::strchr(text, ' ') : nullptr;
    drw_put_u16(rec + 4, static_cast<uint16_t>(text ? std::strtol(text, nullptr, 10) : 0));
    drw_put_u16(rec + 6, static_cast<uint16_t>(blank ? std::strtol(blank + 1, nullptr, 10) : 0));
  } else {
    // The field takes the text's characters up to its width, never bytes
    // beyond the end of the text.
    std::memset(rec + f->offset, 0, f->width);
    if (text) std::memcpy(rec + f->offset, text, strnlen(text, f->width));
    // Setting 0x7CA also passes the text to the parent, under the attribute id held in the
    // record's first number. That number (0x7C6) must therefore be set before the text. The parent
    // gets the full text, not the 49 characters kept here, and it and its ancestors are flagged
    // whatever it answers.
    if (f->id == 0x7CA && !gr_template_switch && o->parent) {
      AttrValue target{drw_get_i16(rec), 0, const_cast<char*>(text)};
      gobj_set_entry_attr(d, o->parent, &target);
      for (DrwObject* p = o->parent; p; p = p->parent) p->flags |= 0x100 | 0x800;
    }
  }
  return 1;
}

// The caller's buffer needs 82 bytes to suit every field: numbers are printed with that limit, and
// the widest text takes 80 bytes plus a terminator.
intptr_t tvr_get(DrwObject* o, const AttrValue* v) {
  const TvrField* f = tvr_field(v->id);
  char* out = static_cast<char*>(v->value);
  if (!f || !out) return 0;
  const uint8_t* rec = static_cast<const uint8_t*>(gobj_record(o));
  if (f->width == 0) {
    std::snprintf(out, 82, "%d", drw_get_i16(rec + f->offset));
  } else if (f->width == 0xFFFF) {
    std::snprintf(out, 82, "%d %d", drw_get_i16(rec + 4), drw_get_i16(rec + 6));
  } else {
    std::memcpy(out, rec + f->offset, f->width);
    out[f->width] = '\0';
  }
  return 1;
}

// ---- CTOBJ.

// Reads n bytes into a new buffer of n + 1 (terminated), growing it as the
// bytes arrive so that a length from the file never allocates more than
// the file holds.
uint8_t* read_grown(GzStream* in, uint32_t n) {
  size_t have = 0, cap = 0;
  uint8_t* buf = nullptr;
  while (true) {
    const size_t want = n - have;
    const size_t step = want < 65536 ? want : 65536;
    if (have + step + 1 > cap) {
      cap = have + step + 1;
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(buf, cap));
      if (!grown) {
        std::free(buf);
        return nullptr;
      }
      buf = grown;
    }
    if (step == 0) break;
    if (!drw_read_exact(in, buf + have, static_cast<int>(step))) {
      std::free(buf);
      return nullptr;
    }
    have += step;
  }
  buf[have] = 0;
  return buf;
}

void free_items(CtItem* item) {
  while (item) {
    // The link is read before the item is freed, since it lies inside the item.
    CtItem* next = item->next;
    gr_free(item->bytes);
    gr_free(item);
    item = next;
  }
}

// Replaces the table with the stored one. The old contents are released first, so the record must
// already be zeroed or hold a valid table. After a failure the items read so far stay in the
// record, for gobj_dyn_release to free.
bool table_read(DrwObject* o, GzStream* in) {
  DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  gobj_dyn_release(o);
  uint32_t word, count;
  if (!drw_read_u32(in, &word) || !drw_read_u32(in, &r.length)) return false;
  r.data = read_grown(in, r.length);
  if (!r.data) {
    r.length = 0;
    return false;
  }
  if (!drw_read_u32(in, &count)) return false;
  CtItem** tail = &r.first;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length;
    if (!drw_read_u32(in, &word) || !drw_read_u32(in, &length)) return false;
    CtItem* item = static_cast<CtItem*>(gr_alloc_zero(sizeof(CtItem)));
    if (!item) return false;
    *tail = item;
    // The item joins the list before its bytes are read, so a failure from here on leaves it where
    // a release can find it.
    tail = &item->next;
    r.count++;
    item->bytes = read_grown(in, length);
    if (!item->bytes) return false;
    // The length is set only once the bytes are there; until then the item has length 0 and a null
    // pointer.
    item->length = length;
    // One kind byte and 11 name bytes. A name using all 11 has no terminator.
    uint8_t tailbytes[12];
    if (!drw_read_exact(in, tailbytes, 12)) return false;
    item->kind = tailbytes[0];
    std::memcpy(item->name, tailbytes + 1, 11);
  }
  return true;
}

bool table_write(DrwObject* o, GzStream* out) {
  const DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  uint32_t count = 0;
  // The item count is taken from the list itself, so the number written matches the items that
  // follow.
  for (const CtItem* i = r.first; i; i = i->next) ++count;
  // The 8 covers the length word and the count word around the data. The items are not included,
  // as each has its own size word.
  if (!drw_write_u32(out, r.length + 8) || !drw_write_u32(out, r.length) ||
      (r.length && !drw_write_exact(out, r.data, static_cast<int>(r.length))) || !drw_write_u32(out, count))
    return false;
  for (const CtItem* i = r.first; i; i = i->next) {
    uint8_t tailbytes[12];
    tailbytes[0] = i->kind;
    std::memcpy(tailbytes + 1, i->name, 11);
    // The 16 is the 4-byte length word plus the 12 bytes of kind and name.
    if (!drw_write_u32(out, i->length + 16) || !drw_write_u32(out, i->length) ||
        !drw_write_exact(out, i->bytes, static_cast<int>(i->length)) || !drw_write_exact(out, tailbytes, 12))
      return false;
  }
  return true;
}

// Copies n bytes into a zeroed buffer of n + 1, which leaves a terminator behind them. A null
// source gives n zero bytes, and null comes back only when the allocation fails.
uint8_t* copy_bytes(const uint8_t* src, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(gr_alloc_zero(static_cast<size_t>(n) + 1));
  if (p && src && n) std::memcpy(p, src, n);
  return p;
}

// Makes a deep copy into t, whose former contents are overwritten without being freed. On failure
// t holds a partial copy that the caller must free, as the clone case of gobj_dyn_message does.
bool table_clone(DrwObject* o, DrwTableRecord* t) {
  const DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  *t = DrwTableRecord{};
  t->data = copy_bytes(r.data, r.length);
  if (!t->data) return false;
  t->length = r.length;
  CtItem** tail = &t->first;
  for (const CtItem* i = r.first; i; i = i->next) {
    CtItem* c = static_cast<CtItem*>(gr_alloc_zero(sizeof(CtItem)));
    if (!c) return false;
    *c = *i;
    // The struct copy brought the original's link and buffer pointer. Both are replaced before the
    // item is linked, so freeing a partial copy cannot reach the original's memory.
    c->next = nullptr;
    c->bytes = copy_bytes(i->bytes, i->length);
    *tail = c;
    tail = &c->next;
    t->count++;
    if (!c->bytes) {
      // The item is already in the list, so its length is set to match the missing bytes.
      c->length = 0;
      return false;
    }
  }
  return true;
}

intptr_t table_set(DrwObject* o, const AttrValue* v) {
  DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  if (v->id == 0x898) {
    // A new length resizes the data, so no later copy runs past it.
    const char* text = static_cast<const char*>(v->value);
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    // The upper limit keeps the length within an int, which table_write needs when it passes it
    // on. A null text counts as 0 and empties the data.
    if (n < 0 || n > INT32_MAX) return 0;
    uint8_t* data = static_cast<uint8_t*>(std::realloc(r.data, static_cast<size_t>(n) + 1));
    if (!data) return 0;
    // Growing from 4 to 10 clears bytes 4 to 10, the last being the terminator. Shrinking keeps
    // the first n bytes.
    if (static_cast<uint32_t>(n) > r.length) std::memset(data + r.length, 0, static_cast<size_t>(n) - r.length + 1);
    r.data = data;
    r.length = static_cast<uint32_t>(n);
    r.data[r.length] = 0;
    return 1;
  }
  if (v->id == 0x899) {
    // Exactly r.length bytes are taken from the caller, so 0x898 has to be set first and the
    // source must hold that many. The answer is 1 even when nothing was copied.
    if (v->value && r.data) std::memcpy(r.data, v->value, r.length);
    return 1;
  }
  return 0;
}

// For 0x899 the caller should ask for 0x898 first and provide that many bytes, since the data is
// copied without a terminator.
intptr_t table_get(DrwObject* o, const AttrValue* v) {
  const DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  if (!v->value) return 0;
  if (v->id == 0x898) {
    std::snprintf(static_cast<char*>(v->value), 82, "%u", r.length);
    return 1;
  }
  if (v->id == 0x899) {
    if (r.data) std::memcpy(v->value, r.data, r.length);
    return 1;
  }
  return 0;
}

}  // namespace

const AttrRow* dyn_attr_table(int code) {
  switch (code) {
    case OBJ_PAINT: return kPaint;
    case OBJ_BAR: return kBar;
    case OBJ_MESSAGE: return kMessage;
    case OBJ_SYMBOL: return kSymbol;
    case OBJ_TINPUT:
    case OBJ_SINPUT: return kInput;
    case OBJ_CHART: return kChart;
    case OBJ_PEN: return kPen;
    case OBJ_ANTLEG: return kAntleg;
    case OBJ_RTGBEEP:
    case OBJ_RTGPRINT: return kInline;
    default: return nullptr;
  }
}

int dyn_head_size(int code) {
  switch (code) {
    case OBJ_PAINT:
    case OBJ_CHART: return 4;
    case OBJ_PEN:
    case OBJ_ANTLEG:
    case OBJ_RTGBEEP:
    case OBJ_RTGPRINT: return 0;
    // Any code not listed gets 2, including types that are not dynamic, so the answer does not
    // tell whether a type belongs here.
    default: return 2;
  }
}

// These counts must match the entry arrays in the attribute tables, such as 8 * 74 for SYMBOL and
// 16 * 58 for PEN.
int dyn_tag_entries(int code) {
  switch (code) {
    case OBJ_PAINT:
    case OBJ_BAR:
    case OBJ_MESSAGE:
    case OBJ_PEN: return 16;
    case OBJ_SYMBOL: return 8;
    default: return 0;
  }
}

// The meaning of arg depends on the message: a stream for read and write, the target record for a
// clone, an attribute value for set and get, an iterator for the tag walk. A zero arg is refused
// before any of these casts is used.
intptr_t gobj_dyn_message(DrwDrawing* d, DrwObject* o, int16_t message, intptr_t arg) {
  const int code = gobj_code(o);
  if (!arg) return 0;
  GzStream* s = reinterpret_cast<GzStream*>(arg);
  const AttrValue* v = reinterpret_cast<const AttrValue*>(arg);
  if (code == OBJ_TVR) {
    switch (message) {
      case OBJ_MSG_READ: return tvr_read(d, o, s) ? 1 : 0;
      case OBJ_MSG_WRITE:
        return drw_write_u32(s, TVR_SIZE) && drw_write_exact(s, gobj_record(o), TVR_SIZE) ? 1 : 0;
      case OBJ_MSG_CLONE: std::memcpy(reinterpret_cast<void*>(arg), gobj_record(o), TVR_SIZE); return 1;
      case OBJ_MSG_SET_BY_ID: return tvr_set(d, o, v);
      case OBJ_MSG_GET_BY_ID: return tvr_get(o, v);
      default: return 0;
    }
  }
  if (code == OBJ_CTOBJ) {
    switch (message) {
      case OBJ_MSG_READ: return table_read(o, s) ? 1 : 0;
      case OBJ_MSG_WRITE: return table_write(o, s) ? 1 : 0;
      case OBJ_MSG_CLONE: {
        DrwTableRecord* t = reinterpret_cast<DrwTableRecord*>(arg);
        if (table_clone(o, t)) return 1;
        // A failed clone is freed and reset here, so the caller gets an empty record rather than a
        // partial one.
        free_items(t->first);
        gr_free(t->data);
        *t = DrwTableRecord{};
        return 0;
      }
      case OBJ_MSG_SET_BY_ID: return table_set(o, v);
      case OBJ_MSG_GET_BY_ID: return table_get(o, v);
      default: return 0;
    }
  }
  const AttrRow* table = dyn_attr_table(code);
  if (!table) return 0;
  // The block is null for a run-time object that kept no definition. Attribute and tag messages
  // then answer 0, while read, write and clone still work.
  uint8_t* block = is_inline(code) ? static_cast<uint8_t*>(gobj_record(o)) : gobj_rec<DrwDefRecord>(o)->block;
  switch (message) {
    case OBJ_MSG_READ: return (is_inline(code) ? inline_read(d, o, s) : def_read(d, o, s)) ? 1 : 0;
    case OBJ_MSG_WRITE: return (is_inline(code) ? inline_write(o, s) : def_write(o, s)) ? 1 : 0;
    case OBJ_MSG_CLONE:
      if (!is_inline(code)) return def_clone(o, reinterpret_cast<void*>(arg)) ? 1 : 0;
      std::memcpy(reinterpret_cast<void*>(arg), gobj_record(o), inline_bytes(code));
      if (code == OBJ_RTGBEEP) reinterpret_cast<DrwBeepRecord*>(arg)->sounding = 0;  // the copy is silent
      return 1;
    case OBJ_MSG_SET_BY_ID: return block ? attr_table_set(table, block, v) : 0;
    case OBJ_MSG_GET_BY_ID: return block ? attr_table_get(table, block, v) : 0;
    case OBJ_MSG_NEXT_TAG:
      // The walk hands out addresses inside the block, so they are valid only as long as the block
      // is.
      if (!block) return 0;
      return reinterpret_cast<intptr_t>(
          attr_next_tag_field(reinterpret_cast<AttrIter*>(arg), table, block, dyn_tag_entries(code)));
    default: return 0;
  }
}

// Does nothing for types other than CTOBJ; definition blocks are not freed here. The reset leaves
// the record empty and ready for table_read to fill again.
void gobj_dyn_release(DrwObject* o) {
  if (gobj_code(o) != OBJ_CTOBJ) return;
  DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  free_items(r.first);
  gr_free(r.data);
  r = DrwTableRecord{};
}

// The bytes are copied, so the caller keeps its own buffer. The item is linked only when complete,
// so a failure leaves the table unchanged. A wrong object type also gives -1.
int ctobj_add_item(DrwObject* o, const void* bytes, uint32_t n, uint8_t kind, const char* name) {
  if (gobj_code(o) != OBJ_CTOBJ) return -1;
  DrwTableRecord& r = *gobj_rec<DrwTableRecord>(o);
  CtItem* item = static_cast<CtItem*>(gr_alloc_zero(sizeof(CtItem)));
  if (!item) return -1;
  item->bytes = copy_bytes(static_cast<const uint8_t*>(bytes), n);
  if (!item->bytes) {
    gr_free(item);
    return -1;
  }
  item->length = n;
  item->kind = kind;
  // At most 11 characters are kept, and a name of that length is stored without a terminator.
  if (name) std::memcpy(item->name, name, strnlen(name, sizeof item->name));
  // Walks to the end of the list so that items keep the order in which they were added.
  CtItem** tail = &r.first;
  while (*tail) tail = &(*tail)->next;
  *tail = item;
  r.count++;
  return 0;
}

int ctobj_write_items(const DrwObject* o, FILE* out, const char* prefix) {
  if (gobj_code(o) != OBJ_CTOBJ) return -1;
  const DrwTableRecord& r = *gobj_rec<DrwTableRecord>(const_cast<DrwObject*>(o));
  // Each text ends at its first zero byte, at the latest the terminator behind the item's bytes.
  // With the prefix "," the items a and b give ,"a","b" on one line.
  for (const CtItem* i = r.first; i; i = i->next)
    if (std::fprintf(out, "%s\"%s\"", prefix ? prefix : "", reinterpret_cast<const char*>(i->bytes)) < 0) return -1;
  // An empty table writes nothing, not even the new line, and answers 0.
  if (r.first && std::fputc('\n', out) == EOF) return -1;
  return 0;
}
