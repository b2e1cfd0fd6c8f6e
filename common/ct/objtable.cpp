// Object table lookup and the object / default-value record formats.
//
// Lookup by name probes the last record of each table in order: the first
// table whose last name is not below the wanted name is the only one that
// can hold it, and a binary search in that table finds the record.  This
// relies on the writer's order: ascending byte order across all tables.
#include "common/ct/objtable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- codecs

namespace {

// Text field with its last byte always NUL.
void put_field(uint8_t* p, size_t size, const char* text) {
  ct_put_text(p, size - 1, text);
  p[size - 1] = 0;
}

void get_field(char* out, const uint8_t* p, size_t size) { ct_get_text(out, p, size - 1); }

bool begins_with(const char* s, const char* prefix) {
  return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Copy of a text without its trailing blanks, at most max characters.
void trimmed(char* out, size_t max, const char* text) {
  size_t n = 0;
  if (text)
    while (n < max && text[n]) ++n;
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void object_record_encode(uint8_t out[OBJECT_RECORD_SIZE], const ObjectRecord* r) {
  memset(out, 0, OBJECT_RECORD_SIZE);
  put_field(out + 0, 33, r->name);
  put_field(out + 33, 17, r->domain);
  put_field(out + 50, 9, r->type);
  put_field(out + 59, 81, r->description);
  put_field(out + 140, 17, r->dimensions);
  put_field(out + 157, 5, r->flags);
  ct_put_u16(out + 162, r->persistence);
  ct_put_u16(out + 164, r->change_bits);
  ct_put_u16(out + 166, r->segment);
  ct_put_u16(out + 168, r->offset);
}

void object_record_decode(ObjectRecord* r, const uint8_t in[OBJECT_RECORD_SIZE]) {
  get_field(r->name, in + 0, 33);
  get_field(r->domain, in + 33, 17);
  get_field(r->type, in + 50, 9);
  get_field(r->description, in + 59, 81);
  get_field(r->dimensions, in + 140, 17);
  get_field(r->flags, in + 157, 5);
  r->persistence = ct_get_u16(in + 162);
  r->change_bits = ct_get_u16(in + 164);
  r->segment = ct_get_u16(in + 166);
  r->offset = ct_get_u16(in + 168);
}

void defval_record_encode(uint8_t out[DEFVAL_RECORD_SIZE], const DefvalRecord* r) {
  ct_put_u16(out + 0, r->segment);
  ct_put_u16(out + 2, r->offset);
  ct_put_u16(out + 4, r->message_length);
  ct_put_u16(out + 6, r->element_count);
  memcpy(out + 8, r->value, sizeof r->value);
}

void defval_record_decode(DefvalRecord* r, const uint8_t in[DEFVAL_RECORD_SIZE]) {
  r->segment = ct_get_u16(in + 0);
  r->offset = ct_get_u16(in + 2);
  r->message_length = ct_get_u16(in + 4);
  r->element_count = ct_get_u16(in + 6);
  memcpy(r->value, in + 8, sizeof r->value);
}

uint16_t object_persistence_code(const char* word) {
  static const char* const kWords[] = {"NONE", "TIMED", "EXCEPT", "BOTH", "DOMAIN"};
  char w[7];
  trimmed(w, 6, word);
  for (uint16_t i = 0; i < 5; ++i)
    if (begins_with(w, kWords[i])) return i;
  return OBJ_PERSIST_NONE;
}

uint16_t object_change_bits(const char* word) { return begins_with(word, "ON") ? 1 : 0; }

namespace {

// The longest dimension text the object record keeps: a longer one would
// reach the tables cut, with another element count.
constexpr size_t kDimensionText = sizeof(ObjectRecord::dimensions) - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Multiplies the running product by one dimension of digits [p, end):
// OBJ_DIM_TOO_MANY as soon as the dimension or the product reaches 65535
// (a 0 met later does not take that back, as a 0 met earlier does not).
long times_dimension(long product, const char* p, const char* end) {
  long value = 0;
  for (; p < end; ++p) {
    value = value * 10 + (*p - '0');
    if (value > OBJECT_ELEMENTS_MAX) return OBJ_DIM_TOO_MANY;
  }
  product *= value;
  return product > OBJECT_ELEMENTS_MAX ? OBJ_DIM_TOO_MANY : product;
}

}  // namespace

long object_element_count(const char* dimensions) {
  if (!dimensions) return 1;
  size_t n = strlen(dimensions);
  while (n > 0 && dimensions[n - 1] == ' ') --n;
  if (n > kDimensionText) return OBJ_DIM_TEXT;
  const char* p = dimensions;
  const char* const end = dimensions + n;
  while (p < end && *p == ' ') ++p;
  if (p == end) return 1;
  const bool brackets = *p == '[';
  long product = 1;
  bool too_many = false;
  for (;;) {
    if (brackets && *p++ != '[') return OBJ_DIM_TEXT;
    const char* first = p;
    while (p < end && is_digit(*p)) ++p;
    if (p == first) return OBJ_DIM_TEXT;  // an empty dimension or another character
    if (!too_many) {
      product = times_dimension(product, first, p);
      too_many = product == OBJ_DIM_TOO_MANY;
    }
    if (brackets && (p == end || *p++ != ']')) return OBJ_DIM_TEXT;
    if (p == end) break;
    if (!brackets && *p++ != ',') return OBJ_DIM_TEXT;
    if (!brackets && p == end) return OBJ_DIM_TEXT;  // a trailing comma
  }
  if (too_many) return OBJ_DIM_TOO_MANY;
  return product == 0 ? OBJ_DIM_NONE : product;
}

int defval_build(DefvalRecord* out, const char* type_name, uint16_t segment, uint16_t offset,
                 uint16_t message_length, const char* dimensions, const char* default_text) {
  char text[81];
  trimmed(text, 80, default_text);
  memset(out, 0, sizeof *out);
  out->segment = segment;
  out->offset = offset;
  out->message_length = message_length;
  const long count = object_element_count(dimensions);
  if (count < 1) return -1;
  out->element_count = static_cast<uint16_t>(count);
  bool has_text = text[0] != '\0';
  if (begins_with(type_name, "MESSAGE") || begins_with(type_name, "MAILBOX")) {
    bool message = begins_with(type_name, "MESSAGE");
    if (!(message_length >= 2 || (message && has_text))) return 0;
    memcpy(out->value, text, strlen(text));  // NUL-padded; 80 characters fill it
    return 1;
  }
  if (!has_text) return 0;
  if (begins_with(type_name, "DIGITAL") || begins_with(type_name, "ANALOG")) {
    ct_put_u16(out->value, static_cast<uint16_t>(strtol(text, nullptr, 10)));
  } else if (begins_with(type_name, "LONGANA")) {
    ct_put_u32(out->value, static_cast<uint32_t>(strtol(text, nullptr, 10)));
  } else if (begins_with(type_name, "FLOAT")) {
    double d = strtod(text, nullptr);
    uint64_t bits;
    static_assert(sizeof bits == sizeof d);
    memcpy(&bits, &d, sizeof d);
    ct_put_u32(out->value, static_cast<uint32_t>(bits));
    ct_put_u32(out->value + 4, static_cast<uint32_t>(bits >> 32));
  } else {
    return 0;
  }
  return 1;
}

int object_name_cmp(const char* a, const char* b) { return strncmp(a, b, OBJECT_NAME_CMP); }

// ---------------------------------------------------------------- lookup

int object_open_ext(CtFile* ct, const char* app_dir, const char* ext) {
  if (!ct || !app_dir) return CT_EARG;
  char name[64];
  snprintf(name, sizeof name, "ct/object.%s", ext ? ext : "ct");
  int rc = ct_open(ct, app_dir, name);
  if (rc != CT_OK) return rc;
  rc = ct_select_table(ct, 0);
  if (rc == CT_OK && ct->entry.record_size != OBJECT_RECORD_SIZE) rc = CT_ERANGE;
  if (rc != CT_OK) ct_close(ct);
  return rc;
}

int object_open(CtFile* ct, const char* app_dir) { return object_open_ext(ct, app_dir, nullptr); }

int object_open_ok(CtFile* ct, const char* app_dir) {
  return object_open(ct, app_dir) == CT_OK ? 0 : -1;
}

int object_find(CtFile* ct, const char* name, ObjectRecord* out) {
  if (!ct || !name || !out || !ct->state) return -1;
  uint8_t rec[OBJECT_RECORD_SIZE];
  for (uint32_t t = 0; t < ct->table_count; ++t) {
    if (ct_select_table(ct, t) != CT_OK) return -2;
    if (ct->entry.record_size != OBJECT_RECORD_SIZE || ct->entry.record_count == 0) return -1;
    int64_t high = static_cast<int64_t>(ct->entry.record_count) - 1;
    if (ct_read_record(ct, rec, static_cast<uint32_t>(high)) != CT_OK) return -2;
    int c = object_name_cmp(name, reinterpret_cast<const char*>(rec));
    if (c == 0) {
      object_record_decode(out, rec);
      return 0;
    }
    if (c > 0) continue;  // beyond this table: try the next one
    int64_t low = 0;
    --high;  // the last record is known to be greater
    while (low <= high) {
      int64_t middle = low + (high - low) / 2;
      if (ct_read_record(ct, rec, static_cast<uint32_t>(middle)) != CT_OK) return -2;
      c = object_name_cmp(name, reinterpret_cast<const char*>(rec));
      if (c == 0) {
        object_record_decode(out, rec);
        return 0;
      }
      if (c < 0)
        high = middle - 1;
      else
        low = middle + 1;
    }
    return -1;
  }
  return -1;
}

int object_count(CtFile* ct, uint32_t* total) {
  if (!ct || !total || !ct->state) return -1;
  uint64_t sum = 0;
  for (uint32_t t = 0; t < ct->table_count; ++t) {
    if (ct_select_table(ct, t) != CT_OK || ct->entry.record_count == 0) return -1;
    sum += ct->entry.record_count;
  }
  if (sum > UINT32_MAX) return -1;
  *total = static_cast<uint32_t>(sum);
  return 0;
}

int object_read_range(CtFile* ct, void* buffer, uint32_t first_index, uint32_t count) {
  if (!ct || !buffer || !ct->state) return -1;
  uint64_t first = first_index;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t base = 0;  // global index of the current table's record 0
  for (uint32_t t = 0; t < ct->table_count && count > 0; ++t) {
    if (ct_select_table(ct, t) != CT_OK) return -1;
    const CtIndexEntry& e = ct->entry;
    if (e.record_count == 0 || e.record_size != OBJECT_RECORD_SIZE) return -1;
    uint64_t end = base + e.record_count;
    if (first < end) {
      uint32_t local = static_cast<uint32_t>(first - base);
      uint32_t n = e.record_count - local;
      if (n > count) n = count;
      if (ct_read_records(ct, out, local, n) != CT_OK) return -1;
      out += static_cast<size_t>(n) * OBJECT_RECORD_SIZE;
      first += n;
      count -= n;
    }
    base = end;
  }
  return count == 0 ? 0 : -1;
}
