// Tag references: parsing, checks, formatting, element offsets and the
// resolution of a reference through the object table.
#include "common/tags/tagref.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Turns a textual tag reference into checked fixed-size fields and, on request, into a 32-bit tag
// id. tagref_parse cuts the text at ':', '[' and '.' and hands each piece to the matching setter,
// so parsed and individually set fields pass the same checks. tagref_resolve runs the rest:
// tagref_format builds the key, object_find supplies the record, tagref_element_offset reduces the
// indices to one number and offset_apply adds it to the upper half of the id. The state lives in
// the caller's TagRef, which must first go through tagref_init or tagref_new because its magic is
// tested.
constexpr const char* kNodeExtra = "@$_";
constexpr const char* kNameExtra = "@$_.";
constexpr const char* kMemberExtra = "@$_";
constexpr uint64_t kSaturate = 1u << 20;  // above every 16-bit limit

bool good(const TagRef* r) { return r && r->magic == TAGREF_MAGIC; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Shared by the node, name and member setters. The field must hold max + 1 bytes. It is written
// only after the checks pass, so a refused text leaves the old value in place. The setters pass a
// null field for a null record, which is harmless because good(r) is tested first.
int set_text(TagRef* r, const char* text, char* field, int max, const char* extra) {
  if (!good(r)) return TAGREF_EBADREC;
  if (!text) return TAGREF_ENULL;
  size_t n = strlen(text);
  if (n > static_cast<size_t>(max)) return TAGREF_ETOOLONG;
  if (!tagref_name_ok(text, extra)) return TAGREF_ECHAR;
  memcpy(field, text, n + 1);
  return TAGREF_OK;
}

// Copies text[from, to) into a NUL-terminated scratch of 49 bytes; the
// whole reference is at most 48 characters, so every part fits.
void part(char out[TAGREF_MAX_TEXT + 1], const char* text, size_t from, size_t to) {
  size_t n = to - from;
  memcpy(out, text + from, n);
  out[n] = '\0';
}

// Collects the decimal numbers of a text (any non-digit separates them),
// saturating each at kSaturate. Returns how many there are (at most cap are
// stored).
int numbers(const char* text, uint64_t* out, int cap) {
  int n = 0;
  for (const char* p = text; *p;) {
    if (!is_digit(*p)) {
      ++p;
      continue;
    }
    uint64_t v = 0;
    while (is_digit(*p)) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Clamping at each digit keeps a very long number from wrapping round to a small,
      // valid-looking value; the clamped result still fails the 16-bit limits.
      if (v > kSaturate) v = kSaturate;
      ++p;
    }
    if (n < cap) out[n] = v;
    ++n;
  }
  return n;
}

void store(uint16_t* out, int capacity, int n, uint16_t v) {
  if (out && n < capacity) out[n] = v;
}

int offset_apply(const TagRef* r, const uint32_t* id, const char* dims, uint32_t* out, bool add) {
  // The error id is written before *id is read, so id and out must not point to the same variable.
  if (out) *out = TAGREF_ERROR_ID;
  if (!good(r)) return TAGREF_EBADREC;
  if (!id || !dims || !out) return TAGREF_ENULL;
  uint16_t off = 0;
  int rc = tagref_element_offset(r->dims, dims, &off);
  if (rc != TAGREF_OK) return rc;
  uint32_t index = *id >> 16;
  // An element before the first or past the last index of the type names no
  // tag: refused rather than wrapped into another tag's index.
  if (add ? index + off > 0xFFFFu : off > index) return TAGREF_ERANGE;
  index = add ? index + off : index - off;
  *out = (*id & 0xFFFFu) | (index << 16);
  return TAGREF_OK;
}

}  // namespace

TagRef* tagref_init(void* memory) {
  if (!memory) return nullptr;
  memset(memory, 0, sizeof(TagRef));
  TagRef* r = static_cast<TagRef*>(memory);
  r->magic = TAGREF_MAGIC;
  return r;
}

TagRef* tagref_new() {
  void* m = malloc(sizeof(TagRef));
  return m ? tagref_init(m) : nullptr;
}

void tagref_free(TagRef* r) {
  // The record must come from tagref_new, as it goes to free; one set up by tagref_init in other
  // memory must not be passed here.
  if (!good(r)) return;
  r->magic = 0;
  free(r);
}

int tagref_char_ok(int c, const char* extra) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c)) return 1;
  // strchr also finds the terminating NUL, so without the first test a zero character would count
  // as allowed.
  return c != '\0' && extra && strchr(extra, c) ? 1 : 0;
}

int tagref_name_ok(const char* text, const char* extra) {
  if (!text || !*text) return 1;
  if (is_digit(static_cast<unsigned char>(text[0]))) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (!tagref_char_ok(*p, extra)) return 0;
  return 1;
}

int tagref_set_node(TagRef* r, const char* text) {
  return set_text(r, text, r ? r->node : nullptr, TAGREF_MAX_NODE, kNodeExtra);
}
int tagref_set_name(TagRef* r, const char* text) {
  return set_text(r, text, r ? r->name : nullptr, TAGREF_MAX_NAME, kNameExtra);
}
int tagref_set_member(TagRef* r, const char* text) {
  return set_text(r, text, r ? r->member : nullptr, TAGREF_MAX_MEMBER, kMemberExtra);
}

int tagref_set_dims(TagRef* r, const char* text) {
  if (!good(r)) return TAGREF_EBADREC;
  if (!text) return TAGREF_ENULL;
  // Called without an output array, the parser only validates. Each of its failures becomes
  // TAGREF_EDIMS, an index out of range included, and bad syntax is reported before excess length.
  if (tagref_parse_dims(text, nullptr, 0) < 0) return TAGREF_EDIMS;
  size_t n = strlen(text);
  if (n > static_cast<size_t>(TAGREF_MAX_DIMS)) return TAGREF_EDIMSLONG;
  memcpy(r->dims, text, n + 1);
  return TAGREF_OK;
}

// Reads bracketed indices with a two-state scan, inside or outside a bracket. Values beyond
// capacity are still counted, so a null array can be used to count. An empty text gives 0.
int tagref_parse_dims(const char* text, uint16_t* out, int capacity) {
  if (!text) return TAGREF_ENULL;
  if (out)
    for (int i = 0; i < capacity; ++i) out[i] = 0;
  int n = 0;
  uint64_t product = 1, value = 0;
  bool inside = false, digits = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '[') {
      if (inside) return TAGREF_EDIMS;
      inside = true;
      digits = false;
      value = 0;
    } else if (c == ']') {
      if (!inside || !digits) return TAGREF_EDIMS;
      if (value >= 65534) return TAGREF_ERANGE;
      // An index v needs a dimension of at least v + 1, so the product is the smallest array that
      // could hold this element: "[2][3]" gives 3 * 4 = 12.
      product *= value + 1;
      if (product >= 65535) return TAGREF_ERANGE;
      store(out, capacity, n++, static_cast<uint16_t>(value));
      inside = false;
    } else if (is_digit(c) && inside) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > kSaturate) value = kSaturate;
      digits = true;
    } else {
      return TAGREF_EDIMS;
    }
  }
  if (inside) return TAGREF_EDIMS;
  return n;
}

int tagref_parse_dim_list(const char* text, uint16_t* out, int capacity) {
  if (!text) return TAGREF_ENULL;
  if (out)
    for (int i = 0; i < capacity; ++i) out[i] = 0;
  if (!*text) return 0;
  int n = 0;
  uint64_t product = 1;
  const char* p = text;
  for (;;) {
    if (!is_digit(*p)) return TAGREF_EDIMS;  // empty element or another character
    uint64_t value = 0;
    while (is_digit(*p)) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > kSaturate) value = kSaturate;
      ++p;
    }
    if (value >= 65535) return TAGREF_ERANGE;
    // These are sizes rather than indices, so they are multiplied as they stand: "2,3" gives 6.
    product *= value;
    if (product >= 65535) return TAGREF_ERANGE;
    store(out, capacity, n++, static_cast<uint16_t>(value));
    if (*p == '\0') return n;
    if (*p != ',') return TAGREF_EDIMS;
    ++p;  // a trailing comma meets the end as an empty element
  }
}

// For indices "[1][2]" and dims "2,3" the loop starts at the right: 2 with size 3 gives offset 2
// and multiplier 3, then 1 with size 2 adds 3, so the result is 5. Two empty texts mean a plain
// tag with offset 0; just one empty text is a count mismatch.
int tagref_element_offset(const char* indices, const char* dims, uint16_t* offset) {
  if (!indices || !dims || !offset) return TAGREF_ENULL;
  *offset = 0;
  bool ie = *indices == '\0', de = *dims == '\0';
  if (ie && de) return TAGREF_OK;
  if (ie || de) return TAGREF_ECOUNT;
  // Every number takes at least one character and the texts are short, but
  // any text length is served: only the numbers that fit are compared.
  constexpr int kCap = 64;
  uint64_t iv[kCap], dv[kCap];
  int ni = numbers(indices, iv, kCap), nd = numbers(dims, dv, kCap);
  if (ni > kCap || nd > kCap) return TAGREF_ERANGE;
  uint64_t off = 0, mult = 1;
  for (int k = 1;; ++k) {
    bool iout = k > ni, dout = k > nd;
    if (iout && dout) break;
    if (iout || dout) return TAGREF_ECOUNT;
    uint64_t i = iv[ni - k], d = dv[nd - k];
    // A dimension of 0 is refused here too, since no index is below it.
    if (d >= 65535 || i >= d || off + mult * i >= 65535) return TAGREF_ERANGE;
    off += mult * i;
    mult *= d;
    // Past this cap only an index of 0 can still pass the range test, so clamping changes no
    // result and keeps the product from overflowing.
    if (mult > kSaturate) mult = kSaturate;
  }
  *offset = static_cast<uint16_t>(off);
  return TAGREF_OK;
}

int tagref_offset_add(const TagRef* r, const uint32_t* id, const char* dims, uint32_t* out) {
  return offset_apply(r, id, dims, out, true);
}
int tagref_offset_sub(const TagRef* r, const uint32_t* id, const char* dims, uint32_t* out) {
  return offset_apply(r, id, dims, out, false);
}

int tagref_format(const TagRef* r, int mask, char* buf, int size) {
  if (!good(r)) return TAGREF_EBADREC;
  int len = 0;
  // len advances even when nothing is stored, so the return value is the full length needed and a
  // caller can detect truncation by comparing it with size.
  auto put = [&](const char* s) {
    for (; *s; ++s, ++len)
      if (buf && len < size - 1) buf[len] = *s;
  };
  if ((mask & TAGREF_NODE) && r->node[0]) {
    put(r->node);
    // The colon is left out when the node alone is requested, and an empty node prints neither
    // text nor colon.
    if (mask != TAGREF_NODE) put(":");
  }
  if (mask & TAGREF_NAME) put(r->name);
  if (mask & TAGREF_DIMS) put(r->dims);
  if ((mask & TAGREF_MEMBER) && r->member[0]) {
    put(".");
    put(r->member);
  }
  if (buf && size > 0) buf[len < size - 1 ? len : size - 1] = '\0';
  return len;
}

int tagref_parse(TagRef* r, const char* text) {
  if (!good(r)) return TAGREF_EBADREC;
  if (!text) return TAGREF_ENULL;
  size_t total = strlen(text);
  if (total > static_cast<size_t>(TAGREF_MAX_TEXT)) return TAGREF_ETOOLONG;
  // Clears the earlier contents, so text must not point into the record itself. A failure after
  // this point leaves the parts stored so far, with the magic still set.
  tagref_init(r);
  char scratch[TAGREF_MAX_TEXT + 1];
  bool node = false, dims = false, member = false;
  size_t start = 0, dims_start = 0;
  int rc;
  for (size_t i = 0; i < total; ++i) {
    char c = text[i];
    if (c == ':') {
      // A node must come first and must not be empty; i == start catches a leading colon.
      if (node || dims || member || i == start) return TAGREF_ESYNTAX;
      part(scratch, text, start, i);
      if ((rc = tagref_set_node(r, scratch)) != TAGREF_OK) return rc;
      node = true;
      start = i + 1;
    } else if (c == '[') {
      if (member) return TAGREF_ESYNTAX;
      // Only the first '[' ends the name. Later ones stay in the index text, which tagref_set_dims
      // checks as a whole, including stray characters between ']' and '.'.
      if (!dims) {
        part(scratch, text, start, i);
        if ((rc = tagref_set_name(r, scratch)) != TAGREF_OK) return rc;
        dims = true;
        dims_start = i;
      }
    } else if (c == '.') {
      // The first '.' outside the node starts the member, so a parsed name never contains a dot
      // although tagref_set_name accepts one.
      if (member || i + 1 == total) return TAGREF_ESYNTAX;
      if (dims) {
        part(scratch, text, dims_start, i);
        rc = tagref_set_dims(r, scratch);
      } else {
        part(scratch, text, start, i);
        rc = tagref_set_name(r, scratch);
      }
      if (rc != TAGREF_OK) return rc;
      member = true;
      start = i + 1;
    }
  }
  if (member) {
    part(scratch, text, start, total);
    rc = tagref_set_member(r, scratch);
  } else if (dims) {
    part(scratch, text, dims_start, total);
    rc = tagref_set_dims(r, scratch);
  } else {
    part(scratch, text, start, total);
    rc = tagref_set_name(r, scratch);
  }
  if (rc != TAGREF_OK) return rc;
  // Catches texts such as "[1]" or ".X", whose empty name the setter accepts.
  if (r->name[0] == '\0') return TAGREF_ESYNTAX;
  // Parts that fit singly can still be too long together: a node of 8, a name of 16 and a member
  // of 16 need 42 characters with separators, within the text limit but over the 32 of a key.
  if (tagref_format(r, TAGREF_NODE | TAGREF_NAME | TAGREF_MEMBER, nullptr, 0) > TAGREF_MAX_KEY) return TAGREF_ETOOLONG;
  return TAGREF_OK;
}

int tagref_parse_plain(TagRef* r, const char* text) {
  int rc = tagref_parse(r, text);
  // The other parts stay filled in, so the record remains usable without the member.
  if (rc == TAGREF_OK && r->member[0]) {
    r->member[0] = '\0';
    return TAGREF_EMEMBER;
  }
  return rc;
}

int tagref_find_object(const TagRef* r, CtFile* ct, ObjectRecord* out) {
  if (!good(r)) return TAGREF_EBADREC;
  if (!ct || !out) return TAGREF_ENULL;
  char key[TAGREF_MAX_KEY + 1];
  int mask = TAGREF_NODE | TAGREF_NAME | TAGREF_MEMBER;
  // Measured again because a record filled through the setters has not passed the length test in
  // tagref_parse; a truncated key could match another object.
  if (tagref_format(r, mask, nullptr, 0) > TAGREF_MAX_KEY) return TAGREF_ETOOLONG;
  tagref_format(r, mask, key, sizeof key);
  // The object table answers 0 found, -1 absent or -2 not read:
  // TAGREF_OK, TAGREF_ENOTFOUND and TAGREF_EREAD.
  const int rc = object_find(ct, key, out);
  return rc == 0 ? TAGREF_OK : rc == -2 ? TAGREF_EREAD : TAGREF_ENOTFOUND;
}

int tagref_resolve(const TagRef* r, CtFile* ct, uint32_t* id) {
  if (id) *id = TAGREF_ERROR_ID;
  if (!good(r)) return TAGREF_EBADREC;
  if (!ct || !id) return TAGREF_ENULL;
  ObjectRecord rec;
  int rc = tagref_find_object(r, ct, &rec);
  if (rc != TAGREF_OK) return rc;
  // The segment is the low half and the offset the high half: segment 5 with offset 10 gives
  // 0x000A0005, and element offset 5 then makes it 0x000F0005.
  uint32_t base = static_cast<uint32_t>(rec.segment) | (static_cast<uint32_t>(rec.offset) << 16);
  return tagref_offset_add(r, &base, rec.dimensions, id);
}

int tagref_first_char_ok(const char* text) {
  if (!text) return -1;
  char c = text[0];
  bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@' || c == '$' || c == '_';
  return ok ? 0 : -1;
}

// Only the first character decides, so "-" alone counts as a number and nothing after it is
// checked.
int value_text_kind(const char* text) {
  if (!text) return VALUE_TEXT_OTHER;
  if (tagref_first_char_ok(text) == 0) return VALUE_TEXT_TAG;
  if (text[0] == '\'') return VALUE_TEXT_STRING;
  if (is_digit(text[0]) || text[0] == '.' || text[0] == '-') return VALUE_TEXT_NUMBER;
  return VALUE_TEXT_OTHER;
}
