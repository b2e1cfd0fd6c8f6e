// TEXT editing: attributes, keys, alignment, bounds and drawing of a
// one-line text (see gobjwork.h). Double-byte characters move and delete
// whole, through common's dbcs_* functions.
//
// Display-layer calls: dsp_set_font (drawing, font block, object) selects
// the font; dsp_text_extent (drawing, text, rectangle, length) measures,
// filling in the rectangle (a layer that measures nothing leaves it empty);
// dsp_text_begin (drawing, object, 0) hides the cursor and dsp_text_end
// (drawing, object, position) shows it; dsp_text_span (drawing, object,
// position) places it; dsp_beep_request (drawing, 0) beeps; dsp_draw_text
// (text context, object) draws the text at its anchor and offsets, in the
// context dsp_text_context (drawing, object) gives.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/msg/lang.h"
#include "graphics/dsp.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"

namespace {

// Edits, measures and draws a one-line text kept in a buffer of capacity + 1 bytes, with length
// and cursor as byte offsets into it. Messages enter at text_handler; a key goes on to text_key,
// which changes the buffer or cursor through insert_char or key_code and then has text_align work
// out the offsets from the anchor again. Attribute requests replace the text through set_text or
// change flags and fields in the record. The cursor is taken off the display before the text
// changes or is drawn and put back afterwards, so an early return between the two steps must
// restore it.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Request codes shared by get_attr and text_set_attr. TA_GROW can be set but not read: a read
// falls to the default and gives 0.
enum : int16_t {
  TA_TEXT = 0x400, TA_COLOUR = 0x401, TA_MODIFIED = 0x402, TA_FONT = 0x403, TA_INPUT = 0x404,
  TA_ALIGN = 0x405, TA_FLAG8 = 0x406, TA_ANCHOR = 0x407, TA_GROW = 0x408, TA_KEEP = 0x409
};
constexpr int FONT_BLOCK = 40;
// A set writes the record from font up to, but not including, length.
constexpr size_t FONT_SET = offsetof(DrwTextRecord, length) - offsetof(DrwTextRecord, font);
// Growth step for typed text. set_text also keeps this much headroom below INT16_MAX, so its
// longest text is 32767 - 16 = 32751 bytes.
constexpr int TEXT_GROWTH = 16;

DrwTextRecord* rec(DrwObject* o) { return gobj_rec<DrwTextRecord>(o); }
bool editing(const DrwTextRecord* t) { return t->text_flags & TEXT_EDITING; }

void beep(DrwDrawing* d) { dsp_beep_request(w(d), 0); }
void cursor_hide(DrwDrawing* d, DrwObject* o) {
  if (editing(rec(o))) dsp_text_begin(w(d), w(o), 0);
}
void cursor_show(DrwDrawing* d, DrwObject* o) {
  if (editing(rec(o))) dsp_text_end(w(d), w(o), rec(o)->cursor);
}

// Width and height of `n` bytes of text as the display layer measures them.
void measure(DrwDrawing* d, const char* text, int n, int32_t* width, int32_t* height) {
  // Starting from an empty rectangle gives width and height 0 when the layer measures nothing.
  GrRect r{0, 0, 0, 0};
  dsp_text_extent(w(d), w(text), w(&r), n);
  *width = r.x2 - r.x1;
  *height = r.y2 - r.y1;
}

// A buffer of `capacity` + 1 bytes holding the text: false without memory.
bool regrow(DrwTextRecord* t, int capacity) {
  // The extra zeroed byte ends the text. The capacity asked for must be at least the present
  // length, since that many bytes are copied.
  char* p = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(capacity) + 1));
  if (!p) return false;
  if (t->text && t->length > 0) std::memcpy(p, t->text, static_cast<size_t>(t->length));
  // The old buffer goes only after the copy, so a failed allocation leaves the text as it was.
  gr_free(t->text);
  t->text = p;
  t->capacity = static_cast<int16_t>(capacity);
  return true;
}

// Replaces the whole text. The buffer is enlarged to exactly n when it is too small and is not
// shrunk here. Gives 0, with the old text kept, when n is too large or memory runs out.
int set_text(DrwDrawing* d, DrwObject* o, const char* bytes, int n) {
  DrwTextRecord* t = rec(o);
  if (n < 0) n = 0;
  if (n > INT16_MAX - TEXT_GROWTH) return 0;
  cursor_hide(d, o);
  if (n > t->capacity || !t->text) {
    char* p = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(n) + 1));
    if (!p) {
      // The cursor was hidden above and must come back on this path too.
      cursor_show(d, o);
      return 0;
    }
    gr_free(t->text);
    t->text = p;
    t->capacity = static_cast<int16_t>(n);
  }
  int copy = n < t->capacity ? n : t->capacity;
  if (copy > 0 && bytes) std::memcpy(t->text, bytes, static_cast<size_t>(copy));
  // Clears the tail together with the closing zero: with capacity 10 and 4 bytes copied, the 7
  // bytes from index 4 to 10.
  std::memset(t->text + copy, 0, static_cast<size_t>(t->capacity - copy) + 1);
  int old_cursor = t->cursor;
  t->length = static_cast<int16_t>(n);
  // Centred text gets the cursor in the middle, 2 for five bytes. Left-aligned text gets 0 if the
  // old cursor still lies within the new length, as 3 does in five bytes; an old cursor of 8 goes
  // to the end, 5, as it does for right-aligned text.
  if (t->text_flags & TEXT_CENTRED)
    t->cursor = static_cast<int16_t>(n / 2);
  else if (!(t->text_flags & TEXT_RIGHT) && old_cursor <= n)
    t->cursor = 0;
  else
    t->cursor = static_cast<int16_t>(n);
  // Needs the new length and cursor, so it follows both.
  text_align(d, o);
  cursor_show(d, o);
  // The script hears of the new text through the key message, with 0 in place of a key block.
  gobj_forward_to_script(d, o, OBJ_MSG_KEY, 0);
  return 1;
}

// Returns true in both cases, so a set request can pass the result on as its success.
bool set_bit(DrwTextRecord* t, uint16_t bit, intptr_t on) {
  if (on)
    t->text_flags |= bit;
  else
    t->text_flags &= static_cast<uint16_t>(~bit);
  return true;
}

intptr_t get_attr(DrwObject* o, ObjAttrRequest* req) {
  DrwTextRecord* t = rec(o);
  switch (req->code) {
    case TA_TEXT:
      // Hands out the record's own buffer, not a copy; the pointer holds until set_text or regrow
      // replaces the buffer. For an input text the result tells whether it was modified, for other
      // texts it is 1.
      req->value = w(t->text);
      req->status = t->length;
      return (t->text_flags & TEXT_INPUT) ? (t->text_flags & TEXT_MODIFIED) != 0 : 1;
    case TA_COLOUR:
      if (req->value) *reinterpret_cast<uint32_t*>(req->value) = t->colour;
      return t->colour;
    case TA_MODIFIED: {
      uint16_t m = (t->text_flags & TEXT_MODIFIED) ? 1 : 0;
      if (req->value) *reinterpret_cast<uint16_t*>(req->value) = m;
      return m;
    }
    case TA_FONT:
      // The font and anchor cases copy straight to the pointer in value, so the request must
      // supply one.
      std::memcpy(reinterpret_cast<void*>(req->value), t->font, FONT_BLOCK);
      return 1;
    // The flag reads below return the masked bits themselves, not 0 or 1.
    case TA_INPUT: return t->text_flags & TEXT_INPUT;
    case TA_ALIGN: return t->text_flags & TEXT_ALIGN_MASK;
    case TA_FLAG8: return t->text_flags & TEXT_ATTR8;
    case TA_ANCHOR:
      std::memcpy(reinterpret_cast<void*>(req->value), t->anchor, 8);
      return 1;
    case TA_KEEP: return t->text_flags & TEXT_KEEP_FOCUS;
    default: return 0;
  }
}

// Line block from message 12 or 20: the frame flag follows its first word.
void set_line(DrwObject* o, const void* block) {
  DrwTextRecord* t = rec(o);
  std::memcpy(o->line, block, sizeof o->line);
  // An object with GOBJ_FORCE_LINE keeps its frame even when the block asks for none.
  if (o->flags & GOBJ_FORCE_LINE) o->line[0] = 1;
  if (o->line[0] == 0) {
    t->text_flags |= TEXT_NO_FRAME;
  } else {
    t->text_flags &= static_cast<uint16_t>(~TEXT_NO_FRAME);
    // Any nonzero first word is stored as 1, so 5 becomes 1.
    o->line[0] = 1;
  }
}

// Insertion of one character (n bytes) at the cursor.
int insert_char(DrwDrawing* d, DrwObject* o, const char* bytes, int n) {
  DrwTextRecord* t = rec(o);
  // True when n more bytes would pass the capacity. With capacity 16 and length 15, one byte fits
  // but a double-byte character needs a larger buffer.
  if (!t->text || t->capacity - (n - 1) <= t->length || t->capacity - (n - 1) < t->cursor + 1) {
    // A text without TEXT_GROWING refuses the character with a beep. The limit keeps the enlarged
    // capacity within 16 bits, and one step of 16 is ample for the one or two bytes of a
    // character.
    if (!(t->text_flags & TEXT_GROWING) || t->capacity > INT16_MAX - 2 * TEXT_GROWTH ||
        !regrow(t, t->capacity + TEXT_GROWTH)) {
      beep(d);
      return 0;
    }
  }
  // The cursor is brought into 0 to length first, because the move below takes its size from the
  // difference.
  int cursor = t->cursor < 0 ? 0 : (t->cursor > t->length ? t->length : t->cursor);
  // The extra byte carries the closing zero along: a "c" put at 2 in "abd" moves the "d" and the
  // zero.
  std::memmove(t->text + cursor + n, t->text + cursor, static_cast<size_t>(t->length - cursor) + 1);
  std::memcpy(t->text + cursor, bytes, static_cast<size_t>(n));
  t->length = static_cast<int16_t>(t->length + n);
  t->text_flags |= TEXT_MODIFIED;
  t->cursor = static_cast<int16_t>(cursor + n);
  dsp_text_span(w(d), w(o), t->cursor);
  return 1;
}

// Deletion of the character at the cursor (whole when double-byte).
int delete_at_cursor(DrwDrawing* d, DrwTextRecord* t) {
  if (t->length <= 0 || !t->text) {
    beep(d);
    return 0;
  }
  if (t->cursor < t->length) {
    int k = dbcs_char_len(t->text + t->cursor);
    // A double-byte lead at the very end may have no second byte; then only what is left is
    // removed.
    if (t->cursor + k > t->length) k = t->length - t->cursor;
    std::memmove(t->text + t->cursor, t->text + t->cursor + k, static_cast<size_t>(t->length - t->cursor - k));
    t->length = static_cast<int16_t>(t->length - k);
  }
  // The move above does not bring the closing zero along, so it is written at the new length.
  t->text[t->length] = 0;
  t->text_flags |= TEXT_MODIFIED;
  if (t->cursor > t->length) t->cursor = t->length;
  return 1;
}

// Gives 1 when text_key should place the cursor and align again, 0 when the key had no effect.
int key_code(DrwDrawing* d, DrwObject* o, uint16_t code) {
  DrwTextRecord* t = rec(o);
  switch (code) {
    case GR_KEY_BACKSPACE:
      if (t->cursor <= 0 || !t->text) {
        beep(d);
        return 0;
      }
      // Steps back over a whole character and then deletes forwards: in "ab" with the cursor at 2,
      // the cursor goes to 1 and "b" is removed.
      t->cursor = static_cast<int16_t>(t->cursor - dbcs_prev_char_len(t->text, t->text + t->cursor));
      return delete_at_cursor(d, t);
    case GR_KEY_DELETE: return delete_at_cursor(d, t);
    case GR_KEY_CLEAR:
      if (t->text) std::memset(t->text, 0, static_cast<size_t>(t->capacity) + 1);
      t->length = 0;
      t->cursor = 0;
      t->text_flags |= TEXT_MODIFIED;
      return 1;
    // Goes through insert_char, so a blank meets the same capacity rules as a typed character.
    case GR_KEY_BLANK: return insert_char(d, o, " ", 1);
    case GR_KEY_END:
      t->cursor = t->length;
      return 1;
    case GR_KEY_HOME:
      t->cursor = 0;
      return 1;
    case GR_KEY_LEFT:
      if (t->cursor <= 0 || !t->text) {
        beep(d);
        return 0;
      }
      t->cursor = static_cast<int16_t>(t->cursor - dbcs_prev_char_len(t->text, t->text + t->cursor));
      return 1;
    case GR_KEY_RIGHT:
      if (t->cursor >= t->length || !t->text) {
        beep(d);
        return 0;
      }
      t->cursor = static_cast<int16_t>(t->cursor + dbcs_char_len(t->text + t->cursor));
      // A character length that reaches past the end is cut to the end.
      if (t->cursor > t->length) t->cursor = t->length;
      return 1;
    // These codes are ignored without the beep an unknown code gets.
    case 1: case 2: case 3: case 9: case 10: case 11: case 30: return 0;
    default:
      beep(d);
      return 0;
  }
}

void scale_text(DrwDrawing* d, DrwObject* o, const GrScaleBlock* s) {
  DrwTextRecord* t = rec(o);
  // The anchor is scaled with the block's own point, the sizes below with 0, since they are
  // distances and not positions. abs keeps the sizes positive when the factor turns them negative.
  t->anchor[0] = gr_scale_coord(t->anchor[0], s->x, s->fx);
  t->anchor[1] = gr_scale_coord(t->anchor[1], s->y, s->fy);
  t->height = static_cast<int16_t>(std::abs(gr_scale_coord(t->height, 0, s->fy)));
  t->width = static_cast<int16_t>(std::abs(gr_scale_coord(t->width, 0, s->fx)));
  if (t->width < 2) t->width = 2;
  // The argument 0 makes the prepare step compute the rectangle again at run time.
  text_handler(d, o, OBJ_MSG_PREPARE, 0);
}

// Acts on a change of state: a repeated gain or loss of focus does nothing and the script is not
// told.
void focus(DrwDrawing* d, DrwObject* o, intptr_t gained) {
  DrwTextRecord* t = rec(o);
  bool was = editing(t);
  if (!gained && was) {
    dsp_text_begin(w(d), w(o), 0);
    t->text_flags &= static_cast<uint16_t>(~TEXT_EDITING);
    // With TEXT_EDITING cleared, text_align no longer shifts the text to keep the cursor in view,
    // so right-aligned text returns to its plain offset.
    if (t->text_flags & TEXT_RIGHT) text_align(d, o);
    // Outside run mode, objects later in the chain that overlap the text's rectangle are drawn
    // again.
    if (!gr_runtime_mode && t->length > 0 && !(t->text_flags & TEXT_NO_FRAME))
      for (DrwObject* s = o->next; s; s = s->next)
        if (rect_intersects(&s->rect, &o->rect)) gobj_send(d, s, OBJ_MSG_DRAW, 0);
  } else if (gained && !was) {
    t->text_flags |= TEXT_EDITING;
    dsp_text_span(w(d), w(o), t->cursor);
    if (!(t->text_flags & TEXT_RIGHT)) text_align(d, o);
    cursor_show(d, o);
    text_draw(d, o, nullptr);
  }
  if (was != editing(t)) gobj_forward_to_script(d, o, OBJ_MSG_FOCUS, gained);
}

}  // namespace

int text_set_attr(DrwDrawing* d, DrwObject* o, ObjAttrRequest* req) {
  DrwTextRecord* t = rec(o);
  switch (req->code) {
    // The request's status field carries the length in bytes.
    case TA_TEXT: return set_text(d, o, reinterpret_cast<const char*>(req->value), req->status);
    case TA_COLOUR:
      t->colour = static_cast<uint32_t>(req->value);
      return 1;
    case TA_MODIFIED: return set_bit(t, TEXT_MODIFIED, req->value);
    case TA_FONT: {
      // The block's last word lies over the length field in the record:
      // the length stays the record's own, so that it never passes the
      // buffer.
      uint8_t* block = reinterpret_cast<uint8_t*>(req->value);
      std::memcpy(t->font, block, FONT_SET);
      if (t->width < 2) {
        t->width = 2;
        // The raised width is written back into the caller's block, so that block and record
        // agree.
        std::memcpy(block + offsetof(DrwTextRecord, width) - offsetof(DrwTextRecord, font), &t->width, 2);
      }
      return 1;
    }
    case TA_INPUT: return set_bit(t, TEXT_INPUT, req->value);
    case TA_ALIGN:
      // Replaces the alignment bits and leaves the other flags alone.
      t->text_flags = static_cast<uint16_t>((t->text_flags & ~TEXT_ALIGN_MASK) | (req->value & TEXT_ALIGN_MASK));
      return 1;
    case TA_FLAG8: return set_bit(t, TEXT_ATTR8, req->value);
    case TA_ANCHOR:
      std::memcpy(t->anchor, reinterpret_cast<const void*>(req->value), 8);
      return 1;
    case TA_GROW:
      if (req->value) {
        t->text_flags |= TEXT_INPUT | TEXT_GROWING;
        return 1;
      }
      t->text_flags &= static_cast<uint16_t>(~(TEXT_INPUT | TEXT_GROWING));
      // Growing ends by trimming the buffer to the text, so a typed character then beeps until a
      // deletion makes room. Without memory the flags are already cleared and the result is 0.
      if (t->text && t->capacity > t->length) return regrow(t, t->length) ? 1 : 0;
      return 1;
    case TA_KEEP: return set_bit(t, TEXT_KEEP_FOCUS, req->value);
    default: return 0;
  }
}

int text_key(DrwDrawing* d, DrwObject* o, const GrKeyBlock* key) {
  DrwTextRecord* t = rec(o);
  // Not conditional on TEXT_EDITING as cursor_hide is; text_handler tests for editing before it
  // calls this.
  dsp_text_begin(w(d), w(o), 0);
  int changed;
  if (!(key->flags & GR_KEY_CODE)) {
    if (key->first == 0) {
      beep(d);
      changed = 0;
    } else {
      // A nonzero second byte marks a double-byte character, which is inserted as one unit.
      char bytes[2] = {static_cast<char>(key->first), static_cast<char>(key->second)};
      changed = insert_char(d, o, bytes, key->second ? 2 : 1);
    }
  } else {
    changed = key_code(d, o, key->code);
  }
  if (changed) {
    dsp_text_span(w(d), w(o), t->cursor);
    if (text_align(d, o)) changed = 1;
  }
  dsp_text_end(w(d), w(o), t->cursor);
  return changed;
}

// Sets the offsets from the anchor to the text's top left corner and tells whether the horizontal
// one changed. A measured width of 41 gives -20 centred, -41 right-aligned and 0 otherwise. The
// vertical offset uses the record's height, not the measured one.
int text_align(DrwDrawing* d, DrwObject* o) {
  DrwTextRecord* t = rec(o);
  int32_t width = 0, height = 0;
  measure(d, t->text, t->length, &width, &height);
  int32_t h = t->height;
  int32_t old = t->align[0];
  t->align[0] = (t->text_flags & TEXT_CENTRED) ? -width / 2 : (t->text_flags & TEXT_RIGHT) ? -width : 0;
  t->align[1] = (t->text_flags & TEXT_VCENTRED) ? -h / 2 : (t->text_flags & TEXT_BOTTOM) ? -h : 0;
  if (gr_runtime_mode && editing(t) && t->text) {
    // The character at the cursor (a blank at the end) must stay inside
    // the object's right edge.
    const char* at = t->cursor < t->length ? t->text + t->cursor : " ";
    int32_t before = 0, cw = 0, unused = 0;
    measure(d, t->text, t->cursor, &before, &unused);
    measure(d, at, t->cursor < t->length ? dbcs_char_len(at) : 1, &cw, &unused);
    // How far the character at the cursor passes the right edge. With anchor 100, offset 0, 90
    // before the cursor, a character 8 wide and the edge at 180, the excess is 18 and the text
    // moves left by 18.
    int32_t excess = t->anchor[0] + t->align[0] + before + cw - o->rect.x2;
    if (excess > 0) t->align[0] -= excess;
  }
  return t->align[0] != old;
}

void text_bounds(DrwDrawing* d, DrwObject* o, GrRect* r) {
  DrwTextRecord* t = rec(o);
  int32_t width = 0, height = 0;
  measure(d, t->text, t->length, &width, &height);
  int32_t h = t->height;
  int32_t x = t->anchor[0], y = t->anchor[1];
  // The halves are rounded down one by one, so a centred text 41 wide at anchor 100 spans 80 to
  // 120.
  if (t->text_flags & TEXT_CENTRED)
    r->x1 = x - width / 2, r->x2 = x + width / 2;
  else if (t->text_flags & TEXT_RIGHT)
    r->x1 = x - width, r->x2 = x;
  else
    r->x1 = x, r->x2 = x + width;
  if (t->text_flags & TEXT_VCENTRED)
    r->y1 = y - h / 2, r->y2 = y + h / 2;
  else if (t->text_flags & TEXT_BOTTOM)
    r->y1 = y - h, r->y2 = y;
  else
    r->y1 = y, r->y2 = y + h;
}

void text_draw(DrwDrawing* d, DrwObject* o, const GrRect* clip) {
  DrwTextRecord* t = rec(o);
  // Without a buffer neither the frame nor the text is drawn.
  if (!t->text) return;
  if (clip && !rect_intersects(clip, &o->rect)) return;
  // Comes after the early returns, so the hide is matched by the show at the end.
  cursor_hide(d, o);
  if (o->line[0] || o->fill[0]) {
    dsp_set_line(w(d), w(o->line), 2);
    dsp_set_fill(w(d), w(o->fill), 2);
    // The last argument combines 1 for the frame and 2 for the fill: a filled box with a frame
    // gets 3.
    dsp_draw_rect(w(d), w(&o->rect), 0, (o->line[0] ? 1 : 0) | (o->fill[0] ? 2 : 0));
  }
  // The text is drawn in the text context the display layer gives for the
  // drawing and the object.
  if (!(o->flags & GOBJ_HIDDEN)) dsp_draw_text(dsp_text_context(w(d), w(o)), w(o));
  cursor_show(d, o);
}

intptr_t text_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwTextRecord* t = rec(o);
  // Every message passes here first, so the cases below can count on a width of at least 2.
  if (t->width < 2) t->width = 2;
  switch (msg) {
    case OBJ_MSG_PREPARE:
      // The font is selected before the text is measured, and the rectangle is computed before
      // text_align, which compares the cursor with its right edge.
      dsp_set_font(w(d), w(t->font), w(o));
      if (editing(t)) dsp_text_span(w(d), w(o), t->cursor);
      if (gr_runtime_mode && arg == 0) text_bounds(d, o, &o->rect);
      text_align(d, o);
      cursor_show(d, o);
      gobj_broadcast_run(d, o, msg, arg);
      return 1;
    case OBJ_MSG_DRAW:
      if (!(o->flags & GOBJ_NOT_DRAWN)) text_draw(d, o, reinterpret_cast<const GrRect*>(arg));
      return 1;
    case OBJ_MSG_DRAW_CHILDREN:
      // The object's own text is drawn when the broadcast gives 0.
      if (!gobj_broadcast_run(d, o, OBJ_MSG_DRAW, arg) && !(o->flags & GOBJ_NOT_DRAWN))
        text_draw(d, o, reinterpret_cast<const GrRect*>(arg));
      return 1;
    case OBJ_MSG_OUTLINE:
      if (!(o->flags & (uint32_t{GOBJ_BLINK_SLOW} | GOBJ_BLINK_FAST))) {
        dsp_draw_rect(w(d), w(&o->rect), 0, 2);
      } else {
        text_draw(d, o, nullptr);
        if (d && d->first) {
          // text_draw may have selected the object's own line and fill, so those of the drawing's
          // first object are put back.
          dsp_set_line(w(d), w(d->first->line), 2);
          dsp_set_fill(w(d), w(d->first->fill), 2);
        }
      }
      return 1;
    case OBJ_MSG_OUTLINE2:
      dsp_draw_rect(w(d), w(&o->rect), 0, arg ? 0x102 : 2);
      return 1;
    case OBJ_MSG_GET_ATTR: return get_attr(o, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_SET_ATTR: return text_set_attr(d, o, reinterpret_cast<ObjAttrRequest*>(arg));
    case OBJ_MSG_BOUNDS: {
      GrRect* r = reinterpret_cast<GrRect*>(arg);
      // Without sizing the stored rectangle is the answer; otherwise the text is measured anew.
      if (!t->sizing) {
        *r = o->rect;
        return 1;
      }
      cursor_hide(d, o);
      text_bounds(d, o, r);
      text_align(d, o);
      rect_normalize(r);
      cursor_show(d, o);
      return 1;
    }
    case OBJ_MSG_SET_LINE:
    case 20:
      set_line(o, reinterpret_cast<const void*>(arg));
      return 1;
    case OBJ_MSG_SET_FILL:
    case 21:
      std::memcpy(o->fill, reinterpret_cast<const void*>(arg), sizeof o->fill);
      return 1;
    case OBJ_MSG_FOCUS:
      focus(d, o, arg);
      return 1;
    case 43: case 44: case 45: case 46:
      if (editing(t)) {
        dsp_text_begin(w(d), w(o), 0);
        if (!(t->text_flags & TEXT_RIGHT)) text_align(d, o);
        dsp_text_layout(w(d), w(o), msg, arg);
        cursor_show(d, o);
      }
      return 1;
    case OBJ_MSG_KEY:
      // A key that changed nothing causes no redraw and is not passed to the script.
      if (editing(t) && text_key(d, o, reinterpret_cast<const GrKeyBlock*>(arg))) {
        text_draw(d, o, nullptr);
        gobj_forward_to_script(d, o, OBJ_MSG_KEY, arg);
      }
      return 1;
    case OBJ_MSG_MOVE: {
      const GrPoint* p = reinterpret_cast<const GrPoint*>(arg);
      o->rect.x1 += p->x, o->rect.x2 += p->x, o->rect.y1 += p->y, o->rect.y2 += p->y;
      // The anchor moves with the rectangle; otherwise the text would be left behind its frame.
      t->anchor[0] += p->x, t->anchor[1] += p->y;
      return 1;
    }
    case OBJ_MSG_SCALE:
      scale_text(d, o, reinterpret_cast<const GrScaleBlock*>(arg));
      return 1;
    case OBJ_MSG_CLONE: return gobj_record_message(d, o, msg, arg);
    case OBJ_MSG_CAPABILITY: return -1;
    case 1028:
    case 1029:
      // For an input text the answer comes from the first OBJ_TINPUT child; without one, or for
      // other texts, it is 0.
      if (t->text_flags & TEXT_INPUT)
        for (DrwObject* c = o->first_child; c; c = c->next)
          if (gobj_code(c) == OBJ_TINPUT) return gobj_send(d, c, msg, arg);
      return 0;
    default: return 0;
  }
}
