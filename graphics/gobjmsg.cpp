// MESSAGE at run time: the parent TEXT's own text kept as the format of the
// value tag, the formatted value set as the parent's text, and threshold
// colours from a level tag.
//
// The format comes from a drawing file, so it is checked before use: a
// text with anything but one conversion that fits the value's type is shown
// as written instead of being handed to the C library.
#include <cstdio>
#include <cstring>

#include "graphics/drwio.h"
#include "graphics/dsp.h"
#include "graphics/gobjdynwork.h"
#include "graphics/grlists.h"
#include "kernel/kx.h"

namespace {

// Ties the run-time record to the room the type record gives it: 60 bytes plus 32 spare, so 92 in
// all. A new field in DrwMessageRecord that goes beyond this stops the build here instead of
// overrunning the record.
static_assert(sizeof(DrwMessageRecord) <= 60 + 32, "MESSAGE run-time record exceeds its type record");

// Definition block layout of MESSAGE.
constexpr int MSG_VALUE_TAG = 0;
// Byte offsets into the block. The threshold items fill the gap up to the x tag exactly: 372 + 16
// items of 66 bytes = 1428, so a changed item size or count shifts both position tags.
constexpr int MSG_LEVEL_TAG = 144;
constexpr int MSG_TEXT_COLOUR_TAG = 202;
constexpr int MSG_LINE_COLOUR_TAG = 260;
constexpr int MSG_BLINK_FLAGS = 314;
constexpr int MSG_BLINK_TAG = 318;
constexpr int MSG_ITEMS = 372;
constexpr int MSG_X_TAG = 1428;
constexpr int MSG_Y_TAG = 1482;
constexpr int TEXT_ATTR_TEXT = 0x400;
constexpr int TEXT_ATTR_COLOUR = 0x401;
constexpr size_t SHOWN_MAX = 256;
// Longest message value taken from a tag, without its terminator; the buffers that use it add one
// byte.
constexpr size_t MESSAGE_VALUE_MAX = 31;
constexpr uint32_t BLINK_MASK = 0x3;

inline intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

DrwMessageRecord& msgrec(DrwObject* o) { return *gobj_rec<DrwMessageRecord>(o); }

// The conversion must not be the terminating zero, because strchr finds a string's terminator too
// and would answer true. dyn_format_check tests for the end of the text before it calls this.
bool fits(char conversion, DynFormatKind kind) {
  switch (kind) {
    // Each of these letters reads one int-sized argument, which is what dyn_format_value passes
    // for whole-number types.
    case DYN_FORMAT_INTEGER: return std::strchr("diouxXc", conversion) != nullptr;
    case DYN_FORMAT_DOUBLE: return std::strchr("eEfgG", conversion) != nullptr;
    case DYN_FORMAT_TEXT: return conversion == 's';
  }
  return false;
}

int set_parent_text(DrwDrawing* d, DrwObject* parent, const char* text) {
  ObjAttrRequest req{TEXT_ATTR_TEXT, static_cast<int16_t>(std::strlen(text)), w(text)};
  return static_cast<int>(gobj_send(d, parent, OBJ_MSG_SET_ATTR, w(&req)));
}

// The request goes out with a zero value and comes back with the text's address in value and its
// length in status; without an address the length is 0. Callers go by the length and do not count
// on a terminator.
const char* parent_text(DrwDrawing* d, DrwObject* parent, int* length) {
  ObjAttrRequest req{TEXT_ATTR_TEXT, 0, 0};
  gobj_send(d, parent, OBJ_MSG_GET_ATTR, w(&req));
  *length = req.value ? req.status : 0;
  return reinterpret_cast<const char*>(req.value);
}

void bind_if_set(DrwDrawing* d, DrwObject* o, uint8_t* field, uint32_t element) {
  if (!dyn_field_empty(field)) dyn_bind(d, o, field, element);
}

// Answers 1 only when the parent's text was replaced; message_message redraws on that answer, so a
// value that formats to the same text costs no redraw.
intptr_t show_value(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwMessageRecord& r = msgrec(o);
  if (!r.saved) return 0;
  char shown[SHOWN_MAX + 1];
  dyn_format_value(r.saved, ev->type, ev->value, shown, sizeof shown);
  int length;
  const char* now = parent_text(d, o->parent, &length);
  // Lengths are compared first, so memcmp reads no more than both texts hold.
  if (now && static_cast<size_t>(length) == std::strlen(shown) && std::memcmp(now, shown, static_cast<size_t>(length)) == 0)
    return 0;
  set_parent_text(d, o->parent, shown);
  return 1;
}

intptr_t level_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwMessageRecord& r = msgrec(o);
  // The value is stored before the entry count is tested, so r.value follows the tag even without
  // threshold entries.
  if (dyn_value_to_double(ev->type, ev->value, &r.value) != 0 || !r.count) return 0;
  const int k = dyn_threshold_select(r.table, r.count, r.value);
  // After a build or a threshold change current is -1, which no selected index equals, so the next
  // level value applies its colours again.
  if (k == r.current) return 0;
  r.current = static_cast<int16_t>(k);
  const DynThreshold& e = r.table[k];
  uint32_t line[4];
  // Starts from the MESSAGE's own line attributes, copied from the parent at build, not from the
  // parent's present ones. Both colour words are then replaced, so a colour set earlier by the
  // line colour tag does not survive a change of level.
  std::memcpy(line, o->line, sizeof line);
  line[2] = line[3] = static_cast<uint32_t>(e.colour_b);
  gobj_send(d, o->parent, OBJ_MSG_SET_LINE, w(line));
  ObjAttrRequest req{TEXT_ATTR_COLOUR, 0, static_cast<intptr_t>(e.colour_a)};
  gobj_send(d, o->parent, OBJ_MSG_SET_ATTR, w(&req));
  // A blink tag's mode, once the tag has given one, wins over the entry's
  // (at run time the definition block is gone after the build).
  gobj_set_blink(d, o->parent, r.blink_value >= 0 ? r.blink_value : e.blink);
  return 1;
}

// Colour and blink tags are taken while the global-values switch is clear,
// or with it when the no-initial-writes switch is set too.
bool style_tags_taken() { return !gr_global_values || gr_no_initial_writes; }

intptr_t style_changed(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwMessageRecord& r = msgrec(o);
  double v;
  if (!style_tags_taken() || dyn_value_to_double(ev->type, ev->value, &v) != 0) return 0;
  // message_message sends the elements from the line colour to the blink tag here, so the default
  // branch is the blink tag's.
  switch (ev->element) {
    case MESSAGE_EL_LINE_COLOUR: {
      uint32_t line[4];
      // Here the parent's present line is the base and just word 2 changes; word 3 keeps what the
      // last level change gave it.
      std::memcpy(line, o->parent->line, sizeof line);
      line[2] = static_cast<uint32_t>(v);
      gobj_send(d, o->parent, OBJ_MSG_SET_LINE, w(line));
      return 1;
    }
    case MESSAGE_EL_TEXT_COLOUR: {
      ObjAttrRequest req{TEXT_ATTR_COLOUR, 0, static_cast<intptr_t>(v)};
      gobj_send(d, o->parent, OBJ_MSG_SET_ATTR, w(&req));
      return 1;
    }
    default:
      // The mask keeps the mode within 0 to 3, so a value of 6 gives 2. The result is never
      // negative, which is how level_changed knows that the tag has spoken; a mode of 0 counts too
      // and keeps the entries from blinking.
      r.blink_value = static_cast<int16_t>(static_cast<int32_t>(v) & static_cast<int32_t>(BLINK_MASK));
      gobj_set_blink(d, o->parent, r.blink_value);
      return 1;
  }
}

// 0xB19: the tag's text becomes the format of the value.
intptr_t format_changed(DrwObject* o, const DynElementEvent* ev) {
  DrwMessageRecord& r = msgrec(o);
  // A format must be text, so a numeric tag leaves the present format alone.
  if (ev->type != KX_LT_MESSAGE || !ev->value) return 0;
  char text[MESSAGE_VALUE_MAX + 1];
  std::snprintf(text, sizeof text, "%s", static_cast<const char*>(ev->value));
  const size_t n = std::strlen(text);
  // The copy is made before the old format is freed, so when memory runs out the MESSAGE keeps the
  // format it had. The extra zeroed byte is the terminator.
  char* copy = static_cast<char*>(gr_alloc_zero(n + 1));
  if (!copy) return 0;
  std::memcpy(copy, text, n);
  gr_free(r.saved);
  r.saved = copy;
  r.saved_length = static_cast<int16_t>(n);
  // Nothing is redrawn here: the new format is used, and checked by dyn_format_value, when the
  // value tag next changes.
  return 0;
}

void message_bound(DrwDrawing* d, DrwObject* o, const DynElementEvent* ev) {
  DrwMessageRecord& r = msgrec(o);
  switch (ev->element) {
    case MESSAGE_EL_LINE_COLOUR: r.line_colour_tag = ev->tag; return;
    case MESSAGE_EL_TEXT_COLOUR: r.text_colour_tag = ev->tag; return;
    case MESSAGE_EL_BLINK: r.blink_tag = ev->tag; return;
    case MESSAGE_EL_X:
    case MESSAGE_EL_Y:
    case MESSAGE_EL_WIDTH:
    case MESSAGE_EL_HEIGHT: {
      // The position elements must stay consecutive in the order x, y, width, height, since this
      // difference is both the index into position_tags and the case number in dyn_write_position.
      const int which = static_cast<int>(ev->element - MESSAGE_EL_X);
      r.position_tags[which] = ev->tag;
      dyn_write_position(d, o, ev, o->rect, which);
      return;
    }
    default:
      // Entries are found by element number because sorting by threshold moves them away from
      // their build order.
      for (int i = 0; i < r.count; ++i)
        if (static_cast<uint32_t>(r.table[i].element) == ev->element) r.table[i].tag = ev->tag;
      return;
  }
}

}  // namespace

// Copies the text to out while checking it, and answers 0 only for exactly one conversion that
// fits the kind. For a double, "Level %5.1lf m" comes out as "Level %5.1f m". On -1 out may be
// partly filled and unterminated, so callers must not use it.
int dyn_format_check(const char* text, DynFormatKind kind, char* out, size_t size) {
  size_t n = 0;
  int conversions = 0;
  auto put = [&](char c) {
    // One byte is held back for the terminator, so a buffer of 257 takes 256 characters and a
    // longer text is refused, not cut.
    if (n + 1 >= size) return false;
    out[n++] = c;
    return true;
  };
  for (const char* p = text; *p; ++p) {
    if (*p != '%') {
      if (!put(*p)) return -1;
      continue;
    }
    // A doubled percent sign prints one and takes no argument, so it is copied whole and not
    // counted as a conversion.
    if (p[1] == '%') {
      if (!put('%') || !put('%')) return -1;
      ++p;
      continue;
    }
    if (!put(*p++)) return -1;
    // The test for the end comes first since strchr would match the terminating zero and run past
    // the text. A '*' is not in the set, so a width taken from an argument fails at the conversion
    // test below.
    while (*p && std::strchr("-+ #0", *p))
      if (!put(*p++)) return -1;
    while (*p >= '0' && *p <= '9')
      if (!put(*p++)) return -1;
    if (*p == '.') {
      if (!put(*p++)) return -1;
      while (*p >= '0' && *p <= '9')
        if (!put(*p++)) return -1;
    }
    while (*p && std::strchr("hlFLN", *p)) ++p;
    // Length letters were skipped without being copied, so "%ld" becomes "%d" and matches the int
    // that is passed. A text ending inside a conversion, such as "%5", is refused here.
    if (!*p || !fits(*p, kind) || !put(*p)) return -1;
    ++conversions;
  }
  if (conversions != 1 || !size) return -1;
  out[n] = 0;
  return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Chooses the argument by the value's type and lets the text be used as a format only after
// dyn_format_check accepts it for that type. "%d pcs" with a long 12 gives "12 pcs"; with an
// analog value the same text is shown as it stands.
int dyn_format_value(const char* text, int32_t type, const void* value, char* out, size_t size) {
  if (!size) return 0;
  char format[SHOWN_MAX + 1];
  // Stays negative until a format has been applied, which makes the fallback below cover a refused
  // text, a null value and an unknown type alike.
  int n = -1;
  double v = 0;
  if (type == KX_LT_MESSAGE && value) {
    char s[MESSAGE_VALUE_MAX + 1];
    std::snprintf(s, sizeof s, "%s", static_cast<const char*>(value));
    if (dyn_format_check(text, DYN_FORMAT_TEXT, format, sizeof format) == 0) n = std::snprintf(out, size, format, s);
  } else if ((type == KX_LT_DIGITAL || type == KX_LT_LONG) && dyn_value_to_double(type, value, &v) == 0) {
    if (dyn_format_check(text, DYN_FORMAT_INTEGER, format, sizeof format) == 0)
      n = std::snprintf(out, size, format, static_cast<int>(v));
  } else if (dyn_value_to_double(type, value, &v) == 0) {
    if (dyn_format_check(text, DYN_FORMAT_DOUBLE, format, sizeof format) == 0) n = std::snprintf(out, size, format, v);
  }
  // The text is passed as an argument here, so its percent signs are printed and not interpreted.
  if (n < 0) n = std::snprintf(out, size, "%s", text);
  // snprintf reports the length it would have needed; a result of 300 for a buffer of 257 is
  // brought down to the 256 characters really stored.
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}
#pragma GCC diagnostic pop

// The pointers and the count are cleared together, so no later event can reach the freed table or
// format. message_build relies on this to start again on a record that was built before.
void message_release(DrwObject* o) {
  DrwMessageRecord& r = msgrec(o);
  gr_free(r.table);
  gr_free(r.saved);
  r.table = nullptr;
  r.saved = nullptr;
  r.count = 0;
  r.saved_length = 0;
}

// Sets up the run-time state from the definition block and the parent TEXT; the preview calls it
// with bind_tags false to get the table without binding any tag. Answers 0 without a block or a
// TEXT parent, or when memory runs out.
int message_build(DrwDrawing* d, DrwObject* o, bool bind_tags) {
  DrwMessageRecord& r = msgrec(o);
  DrwObject* parent = o->parent;
  uint8_t* block = r.def.block;
  if (!block || !parent || gobj_code(parent) != OBJ_TEXT) return 0;
  message_release(o);
  int length;
  // The parent's text must be read before it is blanked below, because it is the only source of
  // the value's format.
  const char* text = parent_text(d, parent, &length);
  r.saved = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(length) + 1));
  if (!r.saved) return 0;
  if (text) std::memcpy(r.saved, text, static_cast<size_t>(length));
  r.saved_length = static_cast<int16_t>(length);
  // With a value tag the parent stays blank until the first value arrives, so the raw format is
  // not shown.
  if (!dyn_field_empty(block + MSG_VALUE_TAG)) set_parent_text(d, parent, "");
  // Set before the copy, so that the line attributes kept in the MESSAGE, the base for later level
  // colours, carry it too.
  parent->line[0] = 1;
  std::memcpy(o->line, parent->line, sizeof o->line);
  std::memcpy(o->fill, parent->fill, sizeof o->fill);
  const int n = dyn_build_thresholds(d, o, block + MSG_ITEMS, MESSAGE_EL_FIRST, bind_tags, &r.table);
  if (n < 0) return 0;
  r.count = static_cast<int16_t>(n);
  r.current = -1;
  // Means that no blink tag value has arrived yet, so the threshold entries' own modes are used.
  r.blink_value = -1;
  // These tags are bound once the format, the table and the markers are in place, so an event that
  // comes with the binding finds a complete record.
  if (bind_tags) {
    bind_if_set(d, o, block + MSG_VALUE_TAG, MESSAGE_EL_VALUE);
    bind_if_set(d, o, block + MSG_X_TAG, MESSAGE_EL_X);
    bind_if_set(d, o, block + MSG_Y_TAG, MESSAGE_EL_Y);
    bind_if_set(d, o, block + MSG_LINE_COLOUR_TAG, MESSAGE_EL_LINE_COLOUR);
    bind_if_set(d, o, block + MSG_TEXT_COLOUR_TAG, MESSAGE_EL_TEXT_COLOUR);
    bind_if_set(d, o, block + MSG_BLINK_TAG, MESSAGE_EL_BLINK);
    bind_if_set(d, o, block + MSG_LEVEL_TAG, MESSAGE_EL_LEVEL);
  }
  const uint32_t blink = drw_get_u32(block + MSG_BLINK_FLAGS) & BLINK_MASK;
  if (blink) {
    // The block's blink mode is added to the parent's flags, and the watch is registered with the
    // combined mode.
    parent->flags |= blink;
    gobj_add_watch(d, parent, static_cast<uint16_t>(parent->flags & BLINK_MASK));
  }
  return 1;
}

// The preview: the parent filled with the preview character, and the
// threshold entries' colours in turn from the first to the last.
intptr_t message_preview_step(DrwDrawing* d, DrwObject* o, DynPreviewStep* step) {
  DrwMessageRecord& r = msgrec(o);
  if (!step || !o->parent || gobj_code(o->parent) != OBJ_TEXT) return 0;
  // Phase 0 builds, phase 2 releases, and any other phase shows one step.
  if (step->phase == 0) {
    r.preview = 0;
    return message_build(d, o, false);
  }
  if (step->phase == 2) {
    message_release(o);
    return 1;
  }
  DrwObject* parent = o->parent;
  preview_fill_text(d, parent, gobj_rec<DrwTextRecord>(parent), step);
  parent->line[0] = 1;
  if (r.def.block && !dyn_field_empty(r.def.block + MSG_LEVEL_TAG) && r.count > 0) {
    // The table is sorted with the highest threshold first, so three entries are shown as 0, 1, 2
    // and then 0 again, from the highest level down.
    const DynThreshold& e = r.table[r.preview % static_cast<uint32_t>(r.count)];
    uint32_t line[4];
    std::memcpy(line, o->line, sizeof line);
    line[2] = line[3] = static_cast<uint32_t>(e.colour_b);
    gobj_send(d, parent, OBJ_MSG_SET_LINE, w(line));
    ObjAttrRequest req{TEXT_ATTR_COLOUR, 0, static_cast<intptr_t>(e.colour_a)};
    gobj_send(d, parent, OBJ_MSG_SET_ATTR, w(&req));
    gobj_set_blink(d, parent, e.blink);
    r.preview = (r.preview + 1) % static_cast<uint32_t>(r.count);
  }
  step->phase = 1;
  return 1;
}

// The answer to a changed tag has three meanings: 1 for a visible change, 0 for nothing to show,
// -1 for an element MESSAGE does not know.
intptr_t message_message(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!o->parent || gobj_code(o->parent) != OBJ_TEXT) return 1;
  switch (msg) {
    case OBJ_MSG_PREVIEW: return message_preview_step(d, o, reinterpret_cast<DynPreviewStep*>(arg));
    case OBJ_MSG_TAG_BOUND:
      if (arg) message_bound(d, o, reinterpret_cast<const DynElementEvent*>(arg));
      return 1;
    case OBJ_MSG_TAG_CHANGED: {
      const DynElementEvent* ev = reinterpret_cast<const DynElementEvent*>(arg);
      if (!ev) return 0;
      intptr_t answer;
      if (ev->element == MESSAGE_EL_VALUE) {
        answer = show_value(d, o, ev);
      } else if (ev->element == MESSAGE_EL_LEVEL) {
        answer = level_changed(d, o, ev);
      } else if (ev->element >= MESSAGE_EL_LINE_COLOUR && ev->element <= MESSAGE_EL_BLINK) {
        answer = style_changed(d, o, ev);
      } else if (ev->element == MESSAGE_EL_FORMAT) {
        return format_changed(o, ev);
      } else if (ev->element >= MESSAGE_EL_FIRST && ev->element <= MESSAGE_EL_LAST) {
        double v;
        DrwMessageRecord& r = msgrec(o);
        if (dyn_value_to_double(ev->type, ev->value, &v) != 0 || dyn_threshold_change(r.table, r.count, ev->element, v) != 0)
          return 0;
        // The table may have been sorted anew, so the remembered index could now name another
        // entry. The colours are not applied here but at the next level value, unlike PAINT, which
        // selects again at once.
        r.current = -1;
        return 0;
      } else if (ev->element == MESSAGE_EL_X || ev->element == MESSAGE_EL_Y) {
        dyn_move_by_tags(d, o->parent);
        return 0;
      } else {
        return -1;
      }
      // Format, threshold and position changes have returned before this point, so just the value,
      // level and style tags lead to a redraw.
      if (answer == 1) dyn_show_value(d, o, ev);
      return answer;
    }
    default: return 1;
  }
}
