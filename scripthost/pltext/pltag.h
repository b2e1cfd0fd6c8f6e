// Script tags: a real-time database tag named by a script, its address once
// resolved, and its value read and written with conversions.
//
// A script tag keeps the 54-byte tag record its owners store (u32 tag id,
// the name in 48 bytes, a zero byte, the flag byte), the type word and the
// dimension text that the display program's tag lookup gave, and the
// trigger id of a tag routine entry. In memory the name always has a
// terminator, so a 48-character name read from a record is cut at its field
// and never runs into the next bytes.
//
// Kernel calls go through the kernel layer bound for the process
// (common/tags/kxfuncs.h): the null layer in the table generator, the real
// kernel where a database is attached. They run with the host's task id,
// 0xFFFF until the hosting program sets it. Tag lookups by name go through
// the display layer (dsp_tag_lookup, dsp_tag_resolve); inside the table
// generator no tag is ever resolved by name and every tag counts as usable.
//
// Values pass through one shared value buffer and shared text buffers (4096
// bytes for read and written texts, 80 bytes for numbers written as text),
// so the value operations belong to one thread. The conversion tables:
//   type      long          double           text
//   0, 1      16-bit value  16-bit value     "%ld"
//   2         truncated     the double       "%.10g"
//   3         leading int   leading number   the text (at most 4095 written)
//   4         32-bit value  32-bit value     "%ld"
// Any other type raises "gro_eunktagtype" (reads) or "gro_unktagtype"
// (writes), code -6. Kernel failures raise "gro_efunc" with the function's
// name and the kernel's error number, code -1.
#pragma once

#include <cstdint>

#include "graphics/grlist.h"
#include "graphics/grobject.h"

constexpr int PL_TAG_RECORD_SIZE = 54;
constexpr int PL_TAG_NAME_MAX = 48;
constexpr int PL_TAG_DIMS_MAX = 16;
constexpr int PL_TAG_TEXT_MAX = 4096;   // shared text buffer (reads and text writes)
constexpr int PL_TAG_NUMTEXT_MAX = 80;  // shared buffer of numbers written as text
constexpr uint16_t PL_TASK_NONE = 0xFFFF;
constexpr int16_t PL_WORD_UNKNOWN = -1;  // type word / trigger id 0xFFFF

// The host's task id for every kernel call; PL_TASK_NONE until set.
void pl_set_task_id(uint16_t tid);
uint16_t pl_task_id();

// The tag record as its owners store it, decoded. The name holds at most
// PL_TAG_NAME_MAX characters and always ends with a zero.
struct PlTagRecord {
  uint32_t id;
  char name[PL_TAG_NAME_MAX + 1];
  uint8_t flag;
};
void pl_tag_record_decode(const uint8_t in[PL_TAG_RECORD_SIZE], PlTagRecord* out);
void pl_tag_record_encode(const PlTagRecord& r, uint8_t out[PL_TAG_RECORD_SIZE]);

class PlScriptTag : public GrObject {
 public:
  // Record cleared, id unset (low half 0xFFFF), flag 1, words unknown.
  PlScriptTag();
  // The default, then the name (cut to 48 characters) and resolve_by_name.
  explicit PlScriptTag(const char* name);
  // The stored record; resolved by name unless usable.
  explicit PlScriptTag(const uint8_t record[PL_TAG_RECORD_SIZE]);
  explicit PlScriptTag(const PlTagRecord& record);
  // Another tag's record, as from a record.
  PlScriptTag(const PlScriptTag& other);
  // An element of `array`: `name` carries subscripts ("Level[2][3]"); the
  // id is the array's id plus the element offset of the subscripts within
  // the array's dimension text. Subscripts that do not parse or fall outside
  // the dimensions raise -5 "gro_ebadsubscrpt" and make no tag.
  PlScriptTag(const char* name, const PlScriptTag& array);
  GrObject* clone() const override;  // type word and trigger id copied
  PlScriptTag& operator=(const PlScriptTag& other);

  const PlTagRecord& record() const { return rec_; }
  void to_record(uint8_t out[PL_TAG_RECORD_SIZE]) const { pl_tag_record_encode(rec_, out); }
  uint32_t id() const { return rec_.id; }
  const char* name() const { return rec_.name; }
  uint8_t flag() const { return rec_.flag; }
  void set_flag(uint8_t flag) { rec_.flag = flag; }
  int16_t trigger_id() const { return trigger_id_; }
  void set_trigger_id(int16_t id) { trigger_id_ = id; }
  const char* dims() const { return dims_; }

  int is_unset() const { return (rec_.id & 0xFFFFu) == 0xFFFFu; }
  void reset();
  // The logical type of the tag id: -1 when unset or the kernel names none;
  // a failing kernel call raises -6 "gro_egettagtype".
  int kernel_type() const;
  int is_usable() const;
  void resolve_by_name();
  intptr_t resolve_with(intptr_t arg);
  int16_t type_word();
  void set_type_word(int16_t word);
  int has_type_word() const { return type_word_ > 0; }
  int16_t stored_type_word() const { return type_word_; }

  // Values.
  int changed();
  // The raw kernel transfers through the shared value buffer.
  void* read();
  void write(const void* buffer, int forced);
  long get_long();
  double get_double();
  void get_text(GrString& out);
  void set_long(long value, int forced);
  void set_double(double value, int forced);
  void set_text(const char* text, int forced);

 private:
  void init_default();
  void from_record();
  void ensure_usable();
  int checked_type(const char* key);

  PlTagRecord rec_;
  int16_t type_word_;
  int16_t trigger_id_;
  char dims_[PL_TAG_DIMS_MAX + 1];
};

// A list of script tags with lookups from the head; names compare
// case-sensitively. The list owns its tags.
class PlScriptTagList : public GrList {
 public:
  GrObject* clone() const override;
  int contains_name_of(const PlScriptTag& tag) const { return find_by_name(tag.name()) != nullptr; }
  int contains_name(const char* name) const { return find_by_name(name) != nullptr; }
  int contains_id(uint32_t id) const { return find_by_id(id) != nullptr; }
  PlScriptTag* find_by_trigger_id(int16_t trigger) const;
  PlScriptTag* find_by_id(uint32_t id) const;
  PlScriptTag* find_by_name(const char* name) const;
};
