// Script tags and lists of script tags (see pltag.h).
#include "scripthost/pltext/pltag.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tags/kxfuncs.h"
#include "common/tags/tagref.h"
#include "graphics/dsp.h"
#include "graphics/grhost.h"

namespace {

// Resolves tags to kernel ids and converts their values between the kernel's types and long,
// double or text. A value operation first makes sure the kernel knows a type for the tag, looking
// it up by name through the display layer if not, then checks that the type is one of 0 to 4 and
// passes the value through the shared g_value. The buffers are shared by all tags, so what read()
// returns lasts only until the next read or set. The kernel's value calls run under the task id
// kept here, which pl_set_task_id sets.
uint16_t g_task_id = PL_TASK_NONE;

// The shared value buffer: one value in the kernel's caller layout. It is
// large enough for any descriptor the kernel may fill, so a read of a tag of
// an unexpected type cannot run past it.
union PlValue {
  int16_t i16;
  int32_t i32;
  double f64;
  kx_msgdesc msg;
  kx_mbxdesc mbx;
  unsigned char bytes[32];
};
PlValue g_value;
// Texts read and texts written; one byte more than the kernel is told, so a
// text of the full capacity still gets its terminator.
char g_text[PL_TAG_TEXT_MAX + 1];
char g_number_text[PL_TAG_NUMTEXT_MAX + 1];

// While this is true no name is looked up and is_usable() accepts every tag, so tags can be built
// from names alone.
bool generator() { return in_table_generator() == 1; }

const KxFuncs* kx() { return kxfuncs_bound(); }

// Cuts the name at PL_TAG_NAME_MAX and fills the rest of the field with zeros, so it is terminated
// and keeps nothing of an earlier name. A null name gives an empty one.
void copy_name(char* out, const char* name) {
  size_t n = name ? strnlen(name, PL_TAG_NAME_MAX) : 0;
  memcpy(out, name, n);
  memset(out + n, 0, PL_TAG_NAME_MAX + 1 - n);
}

// Truncation toward zero that never leaves the 64-bit range (a NaN gives 0),
// so out-of-range doubles convert to defined values.
long long truncate_double(double d) {
  if (std::isnan(d)) return 0;
  // The limits lie just inside the 64-bit range (2^63 is about 9.223e18), which keeps the cast
  // below defined. 1e19 gives INT64_MAX, whose low 32 bits are then stored as -1.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<long long>(d);
}

// Excess bits are dropped, not clamped: 70000 becomes 4464 and 40000 becomes -25536.
int16_t low16(long long v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
int32_t low32(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFFu)); }

[[noreturn]] void raise_kernel(const char* function) {
  // The error is asked for under the same task id as the failed call, before any other kernel
  // call.
  int err = kx()->error(g_task_id);
  gr_raise(-1, gro_msg("gro_efunc"), function, err);
}

}  // namespace

void pl_set_task_id(uint16_t tid) { g_task_id = tid; }
uint16_t pl_task_id() { return g_task_id; }

void pl_tag_record_decode(const uint8_t in[PL_TAG_RECORD_SIZE], PlTagRecord* out) {
  // Each byte is widened before it is shifted, so a high byte of 0x80 or more does not run into
  // the sign bit of an int.
  out->id = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
            static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
  // The name field holds 48 bytes; a name of full width has no terminator.
  memcpy(out->name, in + 4, PL_TAG_NAME_MAX);
  out->name[PL_TAG_NAME_MAX] = '\0';
  out->flag = in[53];
}

void pl_tag_record_encode(const PlTagRecord& r, uint8_t out[PL_TAG_RECORD_SIZE]) {
  memset(out, 0, PL_TAG_RECORD_SIZE);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(r.id >> (8 * i));
  // At full width the name takes all 48 bytes without a terminator; a shorter one is followed by
  // the zeros set above.
  memcpy(out + 4, r.name, strnlen(r.name, PL_TAG_NAME_MAX));
  out[52] = 0;
  out[53] = r.flag;
}

// ---- construction -------------------------------------------------------

void PlScriptTag::init_default() {
  memset(&rec_, 0, sizeof rec_);
  rec_.id = 0xFFFFu;
  rec_.flag = 1;
  type_word_ = PL_WORD_UNKNOWN;
  trigger_id_ = PL_WORD_UNKNOWN;
  dims_[0] = '\0';
}

// Type word, trigger id and dimensions are not part of a record and start out unknown. The id is
// trusted if the kernel gives it a type from 0 to 4; otherwise the name is looked up, which can
// raise.
void PlScriptTag::from_record() {
  type_word_ = PL_WORD_UNKNOWN;
  trigger_id_ = PL_WORD_UNKNOWN;
  dims_[0] = '\0';
  if (!is_usable()) resolve_by_name();
}

PlScriptTag::PlScriptTag() { init_default(); }

PlScriptTag::PlScriptTag(const char* name) {
  // The defaults must be in place first, because the lookup is handed the current id and type word
  // as starting values.
  init_default();
  copy_name(rec_.name, name);
  resolve_by_name();
}

PlScriptTag::PlScriptTag(const uint8_t record[PL_TAG_RECORD_SIZE]) : GrObject() {
  pl_tag_record_decode(record, &rec_);
  from_record();
}

PlScriptTag::PlScriptTag(const PlTagRecord& record) : GrObject() {
  rec_ = record;
  rec_.name[PL_TAG_NAME_MAX] = '\0';
  from_record();
}

// Takes over the record only: type word and trigger id start out unknown in the copy. Use clone()
// or assignment where they must be kept.
PlScriptTag::PlScriptTag(const PlScriptTag& other) : GrObject() {
  rec_ = other.rec_;
  from_record();
}

// Makes an element of an array from a name with subscripts, without a lookup by name: the id is
// worked out from the array's id and its dimensions. Those dimensions are filled by a lookup, so
// the array must have been resolved by name before. The type word stays unknown until type_word()
// asks for it.
PlScriptTag::PlScriptTag(const char* name, const PlScriptTag& array) : GrObject() {
  init_default();
  copy_name(rec_.name, name);
  unsigned char mem[sizeof(TagRef)];
  TagRef* ref = tagref_init(mem);
  uint32_t id = 0;
  // Subscripts outside the array name no element of it: refused rather than
  // turned into the address of whatever tag follows.
  if (tagref_parse(ref, rec_.name) != TAGREF_OK ||
      tagref_offset_add(ref, &array.rec_.id, array.dims_, &id) != TAGREF_OK)
    gr_raise(-5, gro_msg("gro_ebadsubscrpt"), rec_.name);
  rec_.id = id;
  rec_.flag = array.rec_.flag;
}

GrObject* PlScriptTag::clone() const {
  PlScriptTag* t = new PlScriptTag(rec_);
  t->type_word_ = type_word_;
  t->trigger_id_ = trigger_id_;
  return t;
}

PlScriptTag& PlScriptTag::operator=(const PlScriptTag& other) {
  rec_ = other.rec_;
  type_word_ = other.type_word_;
  trigger_id_ = other.trigger_id_;
  return *this;
}

// ---- queries and resolution ---------------------------------------------

void PlScriptTag::reset() {
  // Only the low 16 bits are overwritten: 0x00050001 becomes 0x0005FFFF. The name stays, so the
  // tag can be looked up again.
  rec_.id |= 0xFFFFu;
  rec_.flag = 1;
}

int PlScriptTag::kernel_type() const {
  if (is_unset()) return -1;
  // Preset beyond any code: a layer that fills nothing leaves it, so "no
  // type given" and "the call failed without a word" stay apart.
  constexpr int16_t kUntouched = 0x7FFF;
  int16_t type = kUntouched, offset = 0;
  int rc = kx()->get_tag_info(&rec_.id, 1, &type, &offset);
  // A type that was filled in counts even if the call reports an error. With nothing filled in, an
  // error raises, while success gives -1, as does a negative type.
  if (rc != 0 && type == kUntouched) gr_raise(-6, gro_msg("gro_egettagtype"));
  if (type == kUntouched || type < 0) return -1;
  return type;
}

int PlScriptTag::is_usable() const {
  if (generator()) return 1;
  int t = kernel_type();
  return t >= 0 && t <= 4;
}

void PlScriptTag::resolve_by_name() {
  if (generator()) return;
  // The lookup works on local copies, and the members are set only after the type check, so a
  // raised error leaves the tag as it was.
  uint32_t id = rec_.id;
  int16_t word = type_word_;
  char dims[PL_TAG_DIMS_MAX + 1] = {0};
  intptr_t rc = dsp_tag_lookup(reinterpret_cast<intptr_t>(rec_.name), reinterpret_cast<intptr_t>(&id),
                               reinterpret_cast<intptr_t>(&word), reinterpret_cast<intptr_t>(dims));
  if (rc != 0) gr_raise(-6, gro_msg("gro_elkptagname"), rec_.name);
  dims[PL_TAG_DIMS_MAX] = '\0';
  // A default tag does no lookup of its own, so it can carry the new id to the kernel without
  // recursion and without touching this tag.
  PlScriptTag probe;
  probe.rec_.id = id;
  int type = probe.kernel_type();
  if (type < 0 || type > 4) gr_raise(-5, gro_msg("gro_eunktagtype"), type);
  rec_.id = id;
  type_word_ = word;
  memcpy(dims_, dims, sizeof dims_);
}

// Unlike resolve_by_name, this returns the layer's code instead of raising and does not check the
// type. On a code other than 0 the tag is unchanged.
intptr_t PlScriptTag::resolve_with(intptr_t arg) {
  if (generator()) return 0;
  uint32_t id = rec_.id;
  int16_t word = type_word_;
  char dims[PL_TAG_DIMS_MAX + 1] = {0};
  intptr_t rc = dsp_tag_resolve(reinterpret_cast<intptr_t>(rec_.name), reinterpret_cast<intptr_t>(&id),
                                reinterpret_cast<intptr_t>(&word), reinterpret_cast<intptr_t>(dims), arg);
  if (rc == 0) {
    rec_.id = id;
    type_word_ = word;
    dims[PL_TAG_DIMS_MAX] = '\0';
    memcpy(dims_, dims, sizeof dims_);
  }
  return rc;
}

int16_t PlScriptTag::type_word() {
  // The word is fetched on first use and then kept. In generator mode the lookup does nothing, so
  // the word stays unknown.
  if (type_word_ == PL_WORD_UNKNOWN) resolve_by_name();
  return type_word_;
}

void PlScriptTag::set_type_word(int16_t word) {
  // Setting the unknown word is a request to look it up, not a way to clear it.
  if (word == PL_WORD_UNKNOWN)
    resolve_by_name();
  else
    type_word_ = word;
}

// ---- values -------------------------------------------------------------

// A tag the kernel names no type for is looked up by its name first. A tag
// of a type the conversions do not serve (a mailbox) is kept as it is, so
// that the operation raises its own key for the type.
void PlScriptTag::ensure_usable() {
  if (!generator() && kernel_type() < 0) resolve_by_name();
}

// The caller passes the message key, since reading and writing report an unsupported type under
// different ones.
int PlScriptTag::checked_type(const char* key) {
  int t = kernel_type();
  if (t < 0 || t > 4) gr_raise(-6, gro_msg(key), t);
  return t;
}

int PlScriptTag::changed() {
  ensure_usable();
  uint16_t flag = 0;
  kx()->test_chng(g_task_id, &rec_.id, 1, &flag);
  return static_cast<int16_t>(flag);
}

void* PlScriptTag::read() {
  memset(&g_value, 0, sizeof g_value);
  g_text[0] = '\0';
  // The descriptor is prepared for every read, whatever the type: a message needs to know where
  // its text goes and how much fits, and a number simply overwrites these bytes.
  g_value.msg.text = g_text;
  g_value.msg.cap = PL_TAG_TEXT_MAX;
  g_value.msg.len = 0;
  if (kx()->read(g_task_id, &rec_.id, 1, &g_value) != 0) raise_kernel("kx_read");
  return &g_value;
}

void PlScriptTag::write(const void* buffer, int forced) {
  const KxFuncs* f = kx();
  int rc =
      forced ? f->forced_write(g_task_id, &rec_.id, 1, buffer) : f->write(g_task_id, &rec_.id, 1, buffer);
  if (rc != 0) raise_kernel(forced ? "kx_forced_write" : "kx_write");
}

namespace {

// The text the last read left in the shared buffer, terminated.
const char* read_text() {
  // Another pointer here means that the value is not a text in our buffer, so there is none to
  // return.
  if (g_value.msg.text != g_text) return "";
  // The reported length is held to the capacity, and the extra byte of g_text then takes the
  // terminator.
  int n = g_value.msg.len > PL_TAG_TEXT_MAX ? PL_TAG_TEXT_MAX : g_value.msg.len;
  g_text[n] = '\0';
  return g_text;
}

}  // namespace

long PlScriptTag::get_long() {
  ensure_usable();
  // The type is settled before the value is read, since it alone tells which member of the union
  // holds the value.
  int t = checked_type("gro_eunktagtype");
  read();
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      return g_value.i16;
    case KX_LT_FLOAT:
      return static_cast<long>(truncate_double(g_value.f64));
    case KX_LT_MESSAGE:
      // Leading digits count and the rest is ignored: "12abc" gives 12, "abc" gives 0.
      return strtol(read_text(), nullptr, 10);
    default:
      return g_value.i32;
  }
}

double PlScriptTag::get_double() {
  ensure_usable();
  int t = checked_type("gro_eunktagtype");
  read();
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      return g_value.i16;
    case KX_LT_FLOAT:
      return g_value.f64;
    case KX_LT_MESSAGE:
      return strtod(read_text(), nullptr);
    default:
      return g_value.i32;
  }
}

void PlScriptTag::get_text(GrString& out) {
  ensure_usable();
  int t = checked_type("gro_eunktagtype");
  read();
  char buf[64];
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      snprintf(buf, sizeof buf, "%ld", static_cast<long>(g_value.i16));
      break;
    case KX_LT_FLOAT:
      // Ten significant digits hide binary rounding: 0.1 + 0.2 comes out as 0.3.
      snprintf(buf, sizeof buf, "%.10g", g_value.f64);
      break;
    case KX_LT_MESSAGE:
      out.assign_cstr(read_text());
      return;
    default:
      snprintf(buf, sizeof buf, "%ld", static_cast<long>(g_value.i32));
      break;
  }
  out.assign_cstr(buf);
}

namespace {

// Points the shared value at a text of the given buffer.
void put_text(char* buffer, int capacity, const char* text, int max_len) {
  size_t n = text ? strnlen(text, static_cast<size_t>(max_len)) : 0;
  // The text may already lie in this buffer, for instance when a message just read is written
  // back, so the copy must allow overlap.
  if (n) memmove(buffer, text, n);
  buffer[n] = '\0';
  g_value.msg.text = buffer;
  g_value.msg.cap = static_cast<uint16_t>(capacity);
  g_value.msg.len = static_cast<uint16_t>(n);
}

}  // namespace

void PlScriptTag::set_long(long value, int forced) {
  ensure_usable();
  int t = checked_type("gro_unktagtype");
  // Cleared first, so that nothing of an earlier value remains in the bytes around the member set
  // below.
  memset(&g_value, 0, sizeof g_value);
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      g_value.i16 = low16(value);
      break;
    case KX_LT_FLOAT:
      g_value.f64 = static_cast<double>(value);
      break;
    case KX_LT_MESSAGE: {
      char buf[32];
      snprintf(buf, sizeof buf, "%ld", value);
      put_text(g_number_text, PL_TAG_NUMTEXT_MAX, buf, PL_TAG_NUMTEXT_MAX);
      break;
    }
    default:
      g_value.i32 = low32(value);
      break;
  }
  write(&g_value, forced);
}

void PlScriptTag::set_double(double value, int forced) {
  ensure_usable();
  int t = checked_type("gro_unktagtype");
  memset(&g_value, 0, sizeof g_value);
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      // Truncated first, then cut to 16 bits: 2.9 is stored as 2, 70000.9 as 4464.
      g_value.i16 = low16(truncate_double(value));
      break;
    case KX_LT_FLOAT:
      g_value.f64 = value;
      break;
    case KX_LT_MESSAGE: {
      char buf[PL_TAG_NUMTEXT_MAX];
      snprintf(buf, sizeof buf, "%.10g", value);
      put_text(g_number_text, PL_TAG_NUMTEXT_MAX, buf, PL_TAG_NUMTEXT_MAX);
      break;
    }
    default:
      g_value.i32 = low32(truncate_double(value));
      break;
  }
  write(&g_value, forced);
}

void PlScriptTag::set_text(const char* text, int forced) {
  ensure_usable();
  int t = checked_type("gro_unktagtype");
  if (!text) text = "";
  memset(&g_value, 0, sizeof g_value);
  switch (t) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      // Text without a leading number stores 0, and "70000" stores 4464, as the excess bits are
      // dropped here too.
      g_value.i16 = low16(strtoll(text, nullptr, 10));
      break;
    case KX_LT_FLOAT:
      g_value.f64 = strtod(text, nullptr);
      break;
    case KX_LT_MESSAGE:
      // A longer text is cut silently to one character less than the capacity told to the kernel.
      put_text(g_text, PL_TAG_TEXT_MAX, text, PL_TAG_TEXT_MAX - 1);
      break;
    default:
      g_value.i32 = low32(strtoll(text, nullptr, 10));
      break;
  }
  write(&g_value, forced);
}

// ---- lists --------------------------------------------------------------

GrObject* PlScriptTagList::clone() const {
  PlScriptTagList* l = new PlScriptTagList();
  l->owning = owning;
  l->assign(*this);
  return l;
}

namespace {

template <typename Pred>
PlScriptTag* find_tag(const GrList& list, Pred pred) {
  // The first match in list order wins, so with a repeated trigger id the later tags are not found
  // this way. Null items are passed over.
  for (GrListNode* n = list.head; n != nullptr; n = n->next) {
    PlScriptTag* t = static_cast<PlScriptTag*>(n->item);
    if (t != nullptr && pred(*t)) return t;
  }
  return nullptr;
}

}  // namespace

PlScriptTag* PlScriptTagList::find_by_trigger_id(int16_t trigger) const {
  return find_tag(*this, [&](const PlScriptTag& t) { return t.trigger_id() == trigger; });
}

PlScriptTag* PlScriptTagList::find_by_id(uint32_t id) const {
  return find_tag(*this, [&](const PlScriptTag& t) { return t.id() == id; });
}

PlScriptTag* PlScriptTagList::find_by_name(const char* name) const {
  if (name == nullptr) return nullptr;
  // The comparison is exact, case included.
  return find_tag(*this, [&](const PlScriptTag& t) { return strcmp(t.name(), name) == 0; });
}
