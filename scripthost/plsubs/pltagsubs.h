// The TAG_SUBS section of a script object: tag routines, each with the
// tags whose changes start it (its triggers). Every trigger carries an id,
// 2301 to 2349 when assigned here, by which the drawing's objects refer to
// it.
//
// Stream form (inside the drawing stream, right after GUI_SUBS):
//   u16 entry count; per entry: i16 name size (length + 1, at least 1), the
//   name and its zero, u16 trigger count, per trigger the 54-byte tag record
//   and the i16 trigger id.
//
// Text form:
//   QLT_BEGIN TAG_SUBS                  [TAG_SUBS BEGIN]
//   name "<routine>"
//   QLT_BEGIN TRIGGERS                  [TRIGGERS BEGIN]   (only with triggers)
//   name "<tag>" id <trigger id>        (without an id: the lowest free one)
//   QLT_END TRIGGERS                    [END]
//   QLT_END TAG_SUBS                    [END]
// Malformed lines raise "gro_badimpfile" (-3); the end of the file inside a
// TRIGGERS block raises the program's "UNEXPECTED_END_OF_IMPORT_F" (-3).
#pragma once

#include <cstdint>

#include "graphics/grfile.h"
#include "graphics/grgzstream.h"
#include "graphics/grlist.h"
#include "scripthost/pltext/pltag.h"

constexpr int16_t PL_TRIGGER_FIRST = 2301;
constexpr int16_t PL_TRIGGER_LAST = 2349;
constexpr int16_t PL_TRIGGER_NONE = -1;  // 0xFFFF

class PlObject;
class PlTagSubs;

class PlTagSub : public GrObject {
 public:
  PlTagSub() { triggers.owning = 1; }
  explicit PlTagSub(const char* routine) : name(GrString::from_cstr(routine)) { triggers.owning = 1; }
  GrObject* clone() const override;

  void add_trigger(const uint8_t record[PL_TAG_RECORD_SIZE], int16_t trigger_id);
  // A trigger from a name (at most 48 characters), a flag byte and, when
  // given, a tag id.
  void add_trigger_by_name(const char* tag, int16_t trigger_id, uint8_t flag,
                           const uint32_t* tag_id = nullptr);

  void read_stream(GzStream& stream);
  void write_stream(GzStream& stream) const;
  void import_triggers(GrTextFile& file, const PlTagSubs& section);
  void export_text(GrTextFile& file) const;
  // Hands every trigger to the display layer's trigger notification:
  // (display handle, object, entry index, address of a copy of the 54-byte
  // tag record, 1). No effect in the table generator, whose layer is empty.
  void show(intptr_t display, void* object, int32_t index) const;

  GrString name;
  PlScriptTagList triggers;
};

class PlTagSubs : public GrList {
 public:
  PlTagSubs() { owning = 1; }
  GrObject* clone() const override;

  void read_stream(GzStream& stream);
  void write_stream(GzStream& stream) const;
  void import_text(GrTextFile& file);
  void export_text(GrTextFile& file) const;

  // The lowest id from 2301 to 2349 no trigger carries, else 0xFFFF.
  int16_t free_trigger_id() const;
  PlScriptTag* find_trigger_id(int16_t id) const;
  // The next trigger of an enumeration whose position the caller keeps in
  // state[1] (0 to start; 0 again after the last trigger). The drawing and
  // the object are not used.
  PlScriptTag* next_trigger(void* drawing, void* object, int32_t* state) const;
  void show(intptr_t display, void* object) const;
  PlTagSub* find_routine(const char* routine) const;
  PlScriptTag* find_trigger(const char* routine, const char* tag) const;
  // One report line per entry: the routine's line and its triggers. Defined
  // with the script object (scripthost/plcompile).
  int write_toc(const PlObject& script, GrTextFile& report) const;
};
