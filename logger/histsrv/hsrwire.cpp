// The historian server's wire codec (see hsrwire.h).
#include "logger/histsrv/hsrwire.h"

#include <cstdlib>
#include <cstring>

namespace {

// The position in this table is the function code: "OPEN" is 1, "COMM" 3, "FLTR" 22. A name left
// out in the middle would shift all codes after it, and a list too short would leave null entries
// for the strcmp in hsr_function_code.
const char* const kFunctionNames[HSR_FN_LAST + 1] = {
    "UNKN", "OPEN", "CLOS", "COMM", "ROLL", "DESC", "DSQL", "UNIQ", "IMMD", "CLST", "PREP", "EXEC",
    "FTCH", "NXID", "RDID", "SUID", "SHUT", "ESMP", "FSMP", "MAXR", "SCHM", "OPER", "FLTR"};

uint16_t ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void st16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Room for n more bytes; false (and the writer failed) when none.
bool reserve(HsrWriter* w, size_t n) {
  // A failure sticks: later puts do nothing, so a caller can write a whole body and look at failed
  // once at the end.
  if (w->failed) return false;
  if (w->len + n <= w->cap) return true;
  // Doubling keeps repeated small puts cheap. With cap 256, len 250 and n 300, 550 bytes are
  // needed and the capacity goes 256, 512, 1024.
  size_t cap = w->cap ? w->cap : 256;
  while (cap < w->len + n) cap *= 2;
  // The result goes to its own pointer because a failed realloc leaves the old block allocated;
  // w->buf must still name it for hsr_writer_free.
  uint8_t* grown = static_cast<uint8_t*>(realloc(w->buf, cap));
  if (!grown) {
    w->failed = true;
    return false;
  }
  w->buf = grown;
  w->cap = cap;
  return true;
}

// An item count and that many 8-byte descriptions.
HsrWire get_items(HsrReader* r, int16_t* count, HsrItem* items) {
  if (!hsr_i16(r, count)) return HSR_WIRE_MALFORMED;
  if (*count < 0) return HSR_WIRE_MALFORMED;
  // Checked before the loop, since the callers' arrays have room for exactly HSR_MAX_ITEMS: 255
  // items pass, 256 do not.
  if (*count > HSR_MAX_ITEMS) return HSR_WIRE_TOO_MANY;
  for (int i = 0; i < *count; ++i) {
    HsrItem& it = items[i];
    if (!hsr_i16(r, &it.type) || !hsr_i16(r, &it.length) || !hsr_i16(r, &it.attr1) || !hsr_i16(r, &it.attr2))
      return HSR_WIRE_MALFORMED;
    // Row code relies on this check: hsr_get_row and hsr_put_row take 1 from a text item's length,
    // which would wrap for a length of 0.
    if (hsr_check_item(it) != 0) return HSR_WIRE_BAD_ITEM;
  }
  return HSR_WIRE_OK;
}

// A row capacity and, when it is not 0, the items with a data buffer.
HsrWire get_area_request(HsrReader* r, int16_t* rows, int16_t* count, HsrItem* items) {
  *count = 0;
  if (!hsr_i16(r, rows)) return HSR_WIRE_MALFORMED;
  if (*rows < 0) return HSR_WIRE_MALFORMED;
  // No item count follows a capacity of 0, so the next bytes belong to whatever comes after the
  // area. A PREP tail of 0, 10, 3 means no output area, then 10 parameter rows of 3 items.
  if (*rows == 0) return HSR_WIRE_OK;
  return get_items(r, count, items);
}

bool texts(HsrReader* r, HsrRequest* out, int n) {
  for (int i = 0; i < n; ++i)
    if (!hsr_text(r, &out->texts[i], nullptr)) return false;
  return true;
}

}  // namespace

const char* hsr_function_name(uint16_t code) { return code <= HSR_FN_LAST ? kFunctionNames[code] : "UNKN"; }

// Tries the names first, matching case exactly, then a decimal number that must fill the whole
// string: "EXEC" and "11" both give 11, "11x" and "70000" give 0. The loop starts at 1, so "UNKN"
// is no name here and also ends as 0.
uint16_t hsr_function_code(const char* name) {
  if (!name || !*name) return 0;
  for (uint16_t c = 1; c <= HSR_FN_LAST; ++c)
    if (strcmp(name, kFunctionNames[c]) == 0) return c;
  char* end = nullptr;
  const unsigned long v = strtoul(name, &end, 10);
  return (*end == '\0' && v >= 1 && v <= 0xFFFF) ? static_cast<uint16_t>(v) : 0;
}

// The fields sit at offsets 0, 4, 6, 8 and 12. They are read singly because the struct is usually
// padded beyond the 14 bytes on the wire; hsr_put_header must keep the same offsets.
void hsr_get_header(const uint8_t in[HSR_HEADER_SIZE], HsrHeader* out) {
  out->mailbox = ld32(in);
  out->zero = ld16(in + 4);
  out->code = ld16(in + 6);
  out->id = ld32(in + 8);
  out->sender = ld16(in + 12);
}

void hsr_put_header(uint8_t out[HSR_HEADER_SIZE], const HsrHeader& h) {
  st32(out, h.mailbox);
  st16(out + 4, h.zero);
  st16(out + 6, h.code);
  st32(out + 8, h.id);
  st16(out + 12, h.sender);
}

// Only splits the message: the counts are not judged here, and data points into msg, so the part
// is usable only as long as msg is.
int hsr_get_part(const uint8_t* msg, size_t len, HsrPart* out) {
  if (!msg || len < HSR_PART_HEADER) return -1;
  out->remaining = ld32(msg);
  out->total = ld32(msg + 4);
  out->data = msg + HSR_PART_HEADER;
  out->length = len - HSR_PART_HEADER;
  return 0;
}

bool hsr_later_part(const HsrPart& part) {
  if (part.total <= HSR_PART_DATA || part.total > HSR_MAX_BODY) return false;
  // Rounds up. A total of 130000 makes 3 parts, so a later part may have 1 or 0 still to come; it
  // holds 60000 bytes, or 10000 when it is the last.
  const uint64_t parts = (static_cast<uint64_t>(part.total) + HSR_PART_DATA - 1) / HSR_PART_DATA;
  // The addition is done in 64 bits, as a remaining of 0xFFFFFFFF would otherwise wrap to 0 and
  // pass.
  if (static_cast<uint64_t>(part.remaining) + 1 >= parts) return false;
  const size_t last = part.total - (parts - 1) * HSR_PART_DATA;
  return part.length == (part.remaining == 0 ? last : HSR_PART_DATA);
}

// ---- reader ---------------------------------------------------------------------------
HsrReader hsr_reader(const uint8_t* p, size_t len) { return HsrReader{p, p ? len : 0, 0, false}; }

size_t hsr_left(const HsrReader* r) { return r->len - r->pos; }

// Every bounded read but hsr_text comes through here. Comparing n with what is left, rather than
// adding it to pos, cannot overflow. A refused read leaves pos alone and makes all later reads
// fail, so calls can be chained with &&.
bool hsr_bytes(HsrReader* r, const uint8_t** p, size_t n) {
  if (r->bad || n > hsr_left(r)) {
    r->bad = true;
    return false;
  }
  if (p) *p = r->p + r->pos;
  r->pos += n;
  return true;
}

bool hsr_u16(HsrReader* r, uint16_t* v) {
  const uint8_t* p;
  if (!hsr_bytes(r, &p, 2)) return false;
  *v = ld16(p);
  return true;
}

bool hsr_i16(HsrReader* r, int16_t* v) {
  uint16_t u;
  if (!hsr_u16(r, &u)) return false;
  *v = static_cast<int16_t>(u);
  return true;
}

bool hsr_u32(HsrReader* r, uint32_t* v) {
  const uint8_t* p;
  if (!hsr_bytes(r, &p, 4)) return false;
  *v = ld32(p);
  return true;
}

// The search for the NUL stops at the end of the body. The text is not copied: the pointer
// returned lives only as long as the body.
bool hsr_text(HsrReader* r, const char** text, size_t* length) {
  if (r->bad) return false;
  const uint8_t* start = r->p + r->pos;
  const void* nul = memchr(start, 0, hsr_left(r));
  if (!nul) {
    r->bad = true;
    return false;
  }
  const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
  if (text) *text = reinterpret_cast<const char*>(start);
  if (length) *length = n;
  // Steps over the NUL too, so an empty text still takes one byte.
  r->pos += n + 1;
  return true;
}

// ---- writer ---------------------------------------------------------------------------
void hsr_writer_init(HsrWriter* w) { *w = HsrWriter{nullptr, 0, 0, false}; }

// Resetting the writer makes a second free harmless and lets it be used again, with failed
// cleared.
void hsr_writer_free(HsrWriter* w) {
  free(w->buf);
  hsr_writer_init(w);
}

// An empty put returns before memcpy, so p may be null when n is 0, as for an empty text value.
void hsr_put_bytes(HsrWriter* w, const void* p, size_t n) {
  if (n == 0 || !reserve(w, n)) return;
  memcpy(w->buf + w->len, p, n);
  w->len += n;
}

void hsr_put_u16(HsrWriter* w, uint16_t v) {
  uint8_t b[2];
  st16(b, v);
  hsr_put_bytes(w, b, 2);
}

void hsr_put_i16(HsrWriter* w, int16_t v) { hsr_put_u16(w, static_cast<uint16_t>(v)); }

void hsr_put_u32(HsrWriter* w, uint32_t v) {
  uint8_t b[4];
  st32(b, v);
  hsr_put_bytes(w, b, 4);
}

void hsr_put_text(HsrWriter* w, const char* text) {
  if (!text) text = "";
  hsr_put_bytes(w, text, strlen(text) + 1);
}

// Changes only bytes already written; an offset past them is ignored and never grows the buffer.
void hsr_patch_u16(HsrWriter* w, size_t at, uint16_t v) {
  if (!w->failed && at + 2 <= w->len) st16(w->buf + at, v);
}

// ---- areas and rows ----------------------------------------------------------------------
int hsr_check_item(const HsrItem& it) {
  switch (it.type) {
    case HSR_T_LOGICAL:
    case HSR_T_INT16: return it.length == 2 ? 0 : -1;
    case HSR_T_DOUBLE: return it.length == 8 ? 0 : -1;
    case HSR_T_INT32: return it.length == 4 ? 0 : -1;
    case HSR_T_TEXT: return it.length >= 1 && it.length <= HSR_MAX_TEXT ? 0 : -1;
    default: return -1;
  }
}

// All n indicators come before the first value, and a null item has no value bytes. For a text, an
// int32 and a double with indicators 1, 0, 1, the body holds 3 bytes, the text with its NUL, then
// 8 bytes. The values point into the body without regard to alignment, and after a false return
// they are only partly filled.
bool hsr_get_row(HsrReader* r, const HsrItem* items, int n, HsrValue* values) {
  const uint8_t* ind = nullptr;
  if (!hsr_bytes(r, &ind, static_cast<size_t>(n))) return false;
  for (int i = 0; i < n; ++i) {
    HsrValue& v = values[i];
    v = HsrValue{true, nullptr, 0};
    if (ind[i] == 0) continue;
    if (ind[i] != 1) {
      r->bad = true;
      return false;
    }
    v.null = false;
    if (items[i].type == HSR_T_TEXT) {
      const char* t = nullptr;
      if (!hsr_text(r, &t, &v.length)) return false;
      // The item's length counts the NUL: an item of 13 takes 12 characters, and a 13th refuses
      // the row.
      if (v.length > static_cast<size_t>(items[i].length) - 1) {
        r->bad = true;
        return false;
      }
      v.data = reinterpret_cast<const uint8_t*>(t);
    } else {
      v.length = static_cast<size_t>(items[i].length);
      if (!hsr_bytes(r, &v.data, v.length)) return false;
    }
  }
  return true;
}

void hsr_put_row(HsrWriter* w, const HsrItem* items, int n, const HsrValue* values) {
  for (int i = 0; i < n; ++i) {
    const uint8_t flag = values[i].null ? 0 : 1;
    hsr_put_bytes(w, &flag, 1);
  }
  for (int i = 0; i < n; ++i) {
    const HsrValue& v = values[i];
    if (v.null) continue;
    if (items[i].type == HSR_T_TEXT) {
      size_t len = v.length;
      const size_t most = static_cast<size_t>(items[i].length) - 1;
      // A reply text that is too long is cut, where a request's is refused: 20 characters for an
      // item of 13 go out as 12 and a NUL.
      if (len > most) len = most;
      hsr_put_bytes(w, v.data, len);
      const uint8_t nul = 0;
      hsr_put_bytes(w, &nul, 1);
    } else {
      // The byte count comes from the item, not from v.length, so data must hold that many bytes.
      hsr_put_bytes(w, v.data, static_cast<size_t>(items[i].length));
    }
  }
}

size_t hsr_row_size(const HsrItem* items, int n) {
  size_t size = 0;
  // The 1 is the indicator. A text of 13 and a double give 14 + 9 = 23 bytes; nulls and short
  // texts take less.
  for (int i = 0; i < n; ++i) size += 1 + static_cast<size_t>(items[i].length);
  return size;
}

// ---- requests ------------------------------------------------------------------------------
const char* hsr_wire_text(HsrWire rc) {
  switch (rc) {
    case HSR_WIRE_OK: return "";
    case HSR_WIRE_MALFORMED: return "counts or texts reach past the body";
    case HSR_WIRE_BAD_ITEM: return "unknown area type or item length";
    case HSR_WIRE_TOO_MANY: return "too many items in an area";
  }
  return "";
}

HsrWire hsr_decode_request(uint16_t function, const uint8_t* body, size_t len, HsrRequest* out) {
  out->function = function;
  out->handle = 0;
  // Fields that a function does not carry stay null or 0. The item arrays and rest are not
  // cleared: use items only up to their count, and rest only after an EXEC.
  for (const char*& t : out->texts) t = nullptr;
  out->number = 0;
  out->rows = out->out_rows = out->out_count = out->par_rows = out->par_count = 0;
  HsrReader r = hsr_reader(body, len);
  bool ok = true;
  // Bytes left over after the known fields are not looked at and do not make a request malformed.
  switch (function) {
    case HSR_FN_OPEN: ok = texts(&r, out, 5); break;
    case HSR_FN_CLOS:
    case HSR_FN_CLST:
    case HSR_FN_DESC:
    case HSR_FN_DSQL: ok = hsr_u32(&r, &out->handle) && texts(&r, out, 1); break;
    case HSR_FN_COMM: ok = hsr_u32(&r, &out->handle); break;
    case HSR_FN_SCHM: ok = hsr_u32(&r, &out->handle) && texts(&r, out, 2); break;
    case HSR_FN_MAXR: ok = hsr_u32(&r, &out->handle) && texts(&r, out, 1) && hsr_u32(&r, &out->number); break;
    case HSR_FN_FTCH: ok = hsr_u32(&r, &out->handle) && hsr_i16(&r, &out->rows) && out->rows >= 0; break;
    case HSR_FN_EXEC:
      ok = hsr_u32(&r, &out->handle) && hsr_i16(&r, &out->rows) && out->rows >= 0;
      // The rows stay undecoded because their layout depends on the statement's parameter items,
      // which this body does not carry. The reader is copied at offset 6, after handle and count.
      out->rest = r;
      break;
    case HSR_FN_PREP: {
      ok = hsr_u32(&r, &out->handle) && hsr_u32(&r, &out->number) && hsr_text(&r, &out->texts[0], nullptr) &&
           hsr_text(&r, &out->texts[1], nullptr);
      if (!ok) break;
      HsrWire rc = get_area_request(&r, &out->out_rows, &out->out_count, out->out_items);
      // Read only after a good output area; after a bad one the reader stands at no known place.
      // Returning rc directly keeps the more exact reason, which ok could not carry.
      if (rc == HSR_WIRE_OK) rc = get_area_request(&r, &out->par_rows, &out->par_count, out->par_items);
      return rc;
    }
    default: break;
  }
  return ok ? HSR_WIRE_OK : HSR_WIRE_MALFORMED;
}

// ---- replies --------------------------------------------------------------------------------
void hsr_put_prefix(HsrWriter* w, uint32_t code, const char* text) {
  hsr_put_u32(w, code);
  // Without a text the prefix is always 7 bytes: the code, a flag of 0 and one zero byte.
  if (!text || !*text) {
    hsr_put_i16(w, 0);
    const uint8_t zero = 0;
    hsr_put_bytes(w, &zero, 1);
    return;
  }
  hsr_put_i16(w, 1);
  // Cuts the text at 255 characters, so that with its NUL it takes at most 256 bytes.
  const size_t n = strnlen(text, 255);
  hsr_put_bytes(w, text, n);
  const uint8_t nul = 0;
  hsr_put_bytes(w, &nul, 1);
}

// The count is written as an i16, so n must fit one. Without names each item still gets a lone
// NUL, which keeps the layout the same for the reader.
void hsr_put_area(HsrWriter* w, const HsrItem* items, const char* const* names, int n) {
  hsr_put_i16(w, static_cast<int16_t>(n));
  for (int i = 0; i < n; ++i) {
    hsr_put_i16(w, items[i].type);
    hsr_put_i16(w, items[i].length);
    hsr_put_i16(w, items[i].attr1);
    hsr_put_i16(w, items[i].attr2);
    hsr_put_text(w, names ? names[i] : nullptr);
  }
}

// Takes 8 bytes. The tests read rows numbered from 1 and take row 0 with result 0 as the end mark,
// so a failed row must not be given number 0.
void hsr_put_row_result(HsrWriter* w, int16_t row, int16_t result, uint32_t code) {
  hsr_put_i16(w, row);
  hsr_put_i16(w, result);
  hsr_put_u32(w, code);
}
