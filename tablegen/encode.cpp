// Field encoding of configuration table blocks (see encode.h).
#include "tablegen/encode.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"
#include "tablegen/service.h"

namespace {

unsigned char g_buf[REC_BUF_SIZE];
int g_pos = 0;         // next byte asked for; may pass REC_BUF_SIZE
int g_check_size = 0;  // size of the block being assembled

constexpr int TAG_VALUE_MAX = 48;

void say(const char* key) { fputs(msg_get(key), stdout); }

void say(const char* key, const char* arg) {
  char line[512];
  msg_format(line, sizeof line, msg_get(key), arg);
  fputs(line, stdout);
}

// Moves the write position on; it stops at the largest int.
void advance(int count) {
  g_pos = count > 0x7fffffff - g_pos ? 0x7fffffff : g_pos + count;
}

// Stores count bytes (data null: the fill byte); drops what passes the buffer.
int store(const unsigned char* data, int fill, int count, const char* key) {
  int rc = ENC_OK;
  const int start = g_pos;
  for (int i = 0; i < count; ++i) {
    if (start + i >= REC_BUF_SIZE) {
      rc = ENC_CUT;
      break;
    }
    g_buf[start + i] = data ? data[i] : static_cast<unsigned char>(fill);
  }
  advance(count);
  if (g_pos > g_check_size) say(key);
  return rc;
}

int is_blank(const char* v) {
  for (; *v; ++v)
    if (*v != ' ') return 0;
  return 1;
}

int is_name(const char* v) { return v[0] != '\0' && tagref_first_char_ok(v) == 0; }

void cut_copy(char* out, const char* in, size_t size) {
  snprintf(out, size, "%s", in ? in : "");
}

void strip_trailing(char* v) {
  size_t n = strlen(v);
  while (n > 0 && v[n - 1] == ' ') v[--n] = '\0';
}

// Replaces the value by its substitution when the field has one ready.
void substitute(const FieldDef* f, char* v, size_t size) {
  if (!f->subst_table || !f->subst_ready || is_blank(v) || !is_name(v)) return;
  char out[48];
  if (subst_lookup(f->subst_table, f->subst_key, f->subst_value, nullptr, v, out) != 0) return;
  if (cd_verbosity() >= 4) printf("subst_tag \"%s\"\n", out);
  cut_copy(v, out, size);
}

int fill_ff(const FieldDef* f) { return put_fill(f->size, 0xFF); }

int32_t read_octal(const char* t) {
  while (*t == ' ' || *t == '\t') ++t;
  uint32_t v = 0;
  for (; *t >= '0' && *t <= '7'; ++t) v = v * 8u + static_cast<uint32_t>(*t - '0');
  return static_cast<int32_t>(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t read_hex(const char* t) {
  while (*t == ' ' || *t == '\t') ++t;
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t += 2;
  uint32_t v = 0;
  for (int d; (d = hex_digit(*t)) >= 0; ++t) v = v * 16u + static_cast<uint32_t>(d);
  return static_cast<int32_t>(v);
}

int32_t read_decimal(const char* t) {
  return static_cast<int32_t>(strtol(t, nullptr, 10));
}

// The range a D field of `size` bytes stores without changing the value:
// sizes 1 to 3 take the signed and the unsigned values of their width,
// size 4 and above the signed 32-bit values that the text is read as.
void decimal_range(int size, long long* low, long long* high) {
  if (size >= 1 && size <= 3) {
    *low = -(1LL << (8 * size - 1));
    *high = (1LL << (8 * size)) - 1;
  } else {
    *low = INT32_MIN;
    *high = INT32_MAX;
  }
}

// Checks a plain value of a numeric field before it is stored: D must be a
// decimal integer (blanks around it allowed) within the field's range, F a
// finite number. Anything else would be stored as another value, so it is
// reported (table, column, value and range) and fails the step. Empty texts
// are the value 0 and pass.
void check_number(const CdTable* cursor, const FieldDef* f, const char* v) {
  if (f->format != 'D' && f->format != 'F') return;
  const char* p = v;
  while (*p == ' ') ++p;
  if (!*p) return;
  char* end = nullptr;
  errno = 0;
  bool ok;
  char range[64];
  if (f->format == 'D') {
    long long low, high;
    decimal_range(f->size, &low, &high);
    snprintf(range, sizeof range, "%lld .. %lld", low, high);
    const long long n = strtoll(p, &end, 10);
    while (end && *end == ' ') ++end;
    ok = end != p && !*end && errno == 0 && n >= low && n <= high &&
         (isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+');
  } else {
    snprintf(range, sizeof range, "%s", "a finite number");
    const double d = strtod(p, &end);
    while (end && *end == ' ') ++end;
    ok = end != p && !*end && std::isfinite(d);
  }
  if (ok) return;
  char where[160];
  snprintf(where, sizeof where, "%s.%s", cursor ? cursor->name : "", f->column_name ? f->column_name : "");
  char line[512];
  msg_format(line, sizeof line, msg_get("EVALUE"), where, v, range);
  fprintf(stderr, "%s\n", line);
  tabmill_step_failed();
}

}  // namespace

void enc_reset(int check_size) {
  g_pos = 0;
  g_check_size = check_size;
}

const unsigned char* enc_buffer() { return g_buf; }
int enc_position() { return g_pos; }

int put_int(int32_t value, int size) {
  // Bytes beyond the fourth repeat the sign (arithmetic shift).
  int64_t v = value;
  const int start = g_pos;
  int rc = ENC_OK;
  for (int i = 0; i < size; ++i) {
    if (start + i >= REC_BUF_SIZE) {
      rc = ENC_CUT;
      break;
    }
    g_buf[start + i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  if (size > 0) advance(size);
  if (g_pos > g_check_size) say("EWRBUF");
  return rc;
}

int put_text(const char* text, int size) {
  if (!text) text = "";
  if (text[0] == '\'') ++text;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  const int len = size < 0 ? 0 : (n < static_cast<size_t>(size) ? static_cast<int>(n) : size);
  // One check for the whole field, so a long text is reported once.
  const int start = g_pos;
  int rc = ENC_OK;
  for (int i = 0; i < size; ++i) {
    const int at = start + i;
    if (at >= REC_BUF_SIZE) {
      rc = ENC_CUT;
      break;
    }
    g_buf[at] = i < len ? static_cast<unsigned char>(text[i]) : 0;
  }
  if (size > 0) advance(size);
  if (g_pos > g_check_size) say("ESTRLEN");
  return rc;
}

int put_fill(int count, int byte_value) {
  if (count <= 0) return ENC_OK;
  return store(nullptr, byte_value, count, "EPAD");
}

int put_bytes(const void* data, int count) {
  if (count <= 0) return ENC_OK;
  return store(static_cast<const unsigned char*>(data), 0, count, "EWRBUF");
}

int output_value(const FieldDef* f, const char* text) {
  if (!text) text = "";
  switch (f->format) {
    case 'D':
      return put_int(read_decimal(text), f->size);
    case 'O':
      return put_int(read_octal(text), f->size);
    case 'X':
      return put_int(read_hex(text), f->size);
    case 'F': {
      if (f->size < 8) return put_fill(f->size, 0);
      const double d = strtod(text, nullptr);
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      unsigned char b[8];
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
      const int rc = put_bytes(b, 8);
      const int rc2 = put_fill(f->size - 8, 0);
      return rc != ENC_OK ? rc : rc2;
    }
    default:
      return put_text(text, f->size);
  }
}

// Whether the tag table (OBJECT) has a row for the tag the reference names:
// 1 it has, 0 it has none, -1 the look failed (reported). Asked only of a
// reference that got no address, so that a tag the configuration never
// defined is told from one it defines but could not place.
int tag_in_object(const char* reference) {
  static SvCursor* look = nullptr;
  if (!look) {
    look = cd_prepare_once("SELECT TAGNAME FROM OBJECT WHERE TAGNAME = ?", "LOOKUP -- sv_describe_sql",
                           "LOOKUP -- sv_prepare");
    if (!look) {
      cd_fail("OBJECT", "LOOKUP -- sv_prepare");
      return -1;
    }
    if (cd_keep(&look) != 0) {
      sv_close_cursor(look);
      look = nullptr;
      return -1;
    }
  }
  cd_set_param(look, 0, tag_name_key(reference));
  const int got = cd_exec_fetch(look);
  if (got < 0) cd_fail("OBJECT", "LOOKUP -- sv_exec");
  return got < 0 ? -1 : got;
}

int output_tag(const FieldDef* f, const char* value, const char* domain) {
  if (f->format == 'S') return put_text(value, f->size);
  uint16_t seg = TAG_UNASSIGNED;
  uint16_t off = TAG_UNASSIGNED;
  if (!is_blank(value) && is_name(value)) {
    TagAddress a{};
    if (ALLOC_TAG(domain, value, &a) == 1) {
      seg = a.segment;
      off = a.offset;
    } else if (tag_in_object(value) == 0) {
      say("EFNDTAG", tag_name_key(value));
      tabmill_no_tag(tag_name_key(value));
    } else {
      say("EFINDTAG", value);
      tabmill_no_address(value);
    }
  }
  char text[32];
  switch (f->format) {
    case 'D':
      snprintf(text, sizeof text, "%d:%d", seg, off);
      return put_text(text, f->size);
    case 'O':
      snprintf(text, sizeof text, "%o:%o", static_cast<unsigned>(seg), static_cast<unsigned>(off));
      return put_text(text, f->size);
    case 'X':
      snprintf(text, sizeof text, "%x:%x", static_cast<unsigned>(seg), static_cast<unsigned>(off));
      return put_text(text, f->size);
    default: {
      const unsigned char id[4] = {static_cast<unsigned char>(seg & 0xFF),
                                   static_cast<unsigned char>(seg >> 8),
                                   static_cast<unsigned char>(off & 0xFF),
                                   static_cast<unsigned char>(off >> 8)};
      const int rc = put_bytes(id, 4);
      const int rc2 = put_fill(f->size - 4, 0);
      return rc != ENC_OK ? rc : rc2;
    }
  }
}

int output_type(const FieldDef* f, const char* value) {
  char type[8];
  char number[5];
  if (is_blank(value) || !is_name(value) || tag_type_lookup(value, type, number) != 0)
    return fill_ff(f);
  switch (f->format) {
    case 'D':
    case 'F':
    case 'O':
    case 'X':
      return output_value(f, number);
    default:
      return output_value(f, type);
  }
}

int output_desc(const FieldDef* f, const char* value) {
  char text[80];
  if (tag_descr_lookup(value, text) != 0) return put_fill(f->size, 0);
  return output_value(f, text);
}

int output_dim(const FieldDef* f, const char* value) {
  char text[80];
  if (is_blank(value) || !is_name(value) || tag_dimen_lookup(value, text) != 0)
    return fill_ff(f);
  switch (f->format) {
    case 'D':
      return put_int(read_decimal(text), f->size);
    case 'O':
      return put_int(read_octal(text), f->size);
    case 'X':
      return put_int(read_hex(text), f->size);
    default:
      return put_text(text, f->size);
  }
}

// The tag's domain is written whole or not at all: a field too small for
// it is named, the step fails and the field holds 0xFF bytes.
int output_dom(const FieldDef* f, const char* value) {
  char text[TG_DOMAIN_TEXT_SIZE];
  if (f->format != 'S' || is_blank(value) || !is_name(value) ||
      tag_domain_lookup(value, text) != 0)
    return fill_ff(f);
  if (strlen(text) > static_cast<size_t>(f->size < 0 ? 0 : f->size)) {
    char line[512];
    msg_format(line, sizeof line, msg_get("DOMFIELD"), value, text, f->size);
    fprintf(stderr, "%s\n", line);
    tabmill_step_failed();
    return fill_ff(f);
  }
  return put_text(text, f->size);
}

int output_key(const FieldDef* f, const char* value) {
  if (!value) value = "";
  if (cd_verbosity() >= 3)
    printf("Output key: field = %s, key = %s\n", f->column_name ? f->column_name : "", value);
  if (value[0] == '\0') return put_fill(f->size, 0);
  for (const KeyEntry* k = f->keys; k; k = k->next) {
    const size_t n = static_cast<size_t>(k->match_len);
    if (strncmp(value, k->match, n) == 0 && (value[n] == '\0' || value[n] == ' '))
      return output_value(f, k->output);
  }
  if (f->kind == FK_KEYCHAR) return output_value(f, "-1");
  tabmill_warning("INVKEY", value);
  return put_fill(f->size, 0);
}

int build_record(CdTable* cursor, FieldDef* fields, int size, const char* domain) {
  if (size < 0 || size > REC_BUF_SIZE) return ENC_CUT;
  g_check_size = size;
  int rc = ENC_OK;
  int done = 0;
  for (FieldDef* f = fields; f; f = f->next) {
    int r;
    if (f->kind == FK_SKIP) {
      r = put_fill(f->size, static_cast<int>(strtol(f->dflt ? f->dflt : "0", nullptr, 10)));
    } else {
      if (f->column == FIELD_COLUMN_UNKNOWN)
        f->column = cursor ? cd_field_index(cursor, f->column_name) : -1;
      if (f->column == FIELD_COLUMN_UNKNOWN) f->column = FIELD_COLUMN_ABSENT;
      char v[CD_VALUE_SIZE];
      cut_copy(v, f->column >= 0 ? cd_get_field(cursor, f->column) : "", sizeof v);
      strip_trailing(v);
      if (is_blank(v) && f->dflt) cut_copy(v, f->dflt, sizeof v);
      if (f->kind == FK_TAG || f->kind == FK_TYPE || f->kind == FK_DESC || f->kind == FK_DIM) {
        v[TAG_VALUE_MAX] = '\0';
        if (cd_verbosity() >= 4) {
          const char* what = f->kind == FK_TAG    ? "output_tag"
                             : f->kind == FK_TYPE ? "output_type"
                             : f->kind == FK_DESC ? "output_desc"
                                                  : "output_dim";
          printf("%s \"%s\"\n", what, v);
        }
        substitute(f, v, TAG_VALUE_MAX + 1);
      }
      switch (f->kind) {
        case FK_TAG: r = output_tag(f, v, domain); break;
        case FK_TYPE: r = output_type(f, v); break;
        case FK_DESC: r = output_desc(f, v); break;
        case FK_DIM: r = output_dim(f, v); break;
        case FK_DOM: r = output_dom(f, v); break;
        case FK_KEY:
        case FK_KEYCHAR: r = output_key(f, v); break;
        case FK_KEYCONST: r = output_key(f, v[0] == '\'' ? v + 1 : ""); break;
        case FK_CONST: {
          const char* c = is_name(v) ? "" : (v[0] == '\'' ? v + 1 : v);
          check_number(cursor, f, c);
          r = output_value(f, c);
          break;
        }
        default:
          check_number(cursor, f, v);
          r = output_value(f, v);
          break;
      }
    }
    if (r != ENC_OK) rc = r;
    done += f->size > 0 ? f->size : 0;
  }
  if (done < size && put_fill(size - done, 0) != ENC_OK) rc = ENC_CUT;
  return rc;
}
