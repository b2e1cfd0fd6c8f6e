// The GUI_SUBS section of a script object: the event routines its script
// defines, as a list of routine names and a flag table by event number, and
// the tables of GUI events (routine names to numbers, and the routines each
// object type offers).
//
// Stream form (inside the drawing stream, little-endian):
//   u16 table size (200), 200 flag bytes when the size is 200,
//   u16 entry count, per entry u16 name length and the name's bytes.
// A section without its table rebuilds the flags from the names.
//
// Text form:
//   QLT_BEGIN GUI_SUBS        [GUI_SUBS BEGIN]
//   name "<routine>"          one line per entry
//   QLT_END GUI_SUBS          [END]
// A bad entry line costs only that entry (a warning is shown); an empty
// section writes nothing.
#pragma once

#include <cstdint>

#include "graphics/grfile.h"
#include "graphics/grgzstream.h"
#include "graphics/grlist.h"
#include "graphics/grobject.h"

constexpr int PL_GUI_FLAGS = 200;
constexpr int PL_GUI_EVENT_COUNT = 15;

// Event numbers of the GUI events.
enum PlGuiEvent : int32_t {
  PL_EV_BEGINPOINTEDAT = 0,
  PL_EV_CHANGE = 1,
  PL_EV_CLICK = 2,
  PL_EV_DRAWLOAD = 3,
  PL_EV_DRAWUNLOAD = 4,
  PL_EV_ENDPOINTEDAT = 5,
  PL_EV_ENTERKEY = 6,
  PL_EV_GOTFOCUS = 7,
  PL_EV_LOSTFOCUS = 8,
  PL_EV_MOUSEDOWN = 9,
  PL_EV_MOUSEMOVE = 10,
  PL_EV_MOUSEUP = 11,
  PL_EV_STARTUP = 12,
  PL_EV_WINGOTFOCUS = 13,
  PL_EV_WINLOSTFOCUS = 14,
  PL_EV_TAG = 16
};

struct GuiEventId {
  const char* name;
  int32_t number;
};
// By name (for halving) and, as the numbers run 0..14 in name order, by
// number too.
extern const GuiEventId gui_event_ids[PL_GUI_EVENT_COUNT];

struct GuiEventInfo {
  const char* name;
  const char* display_name;
  const char* parameters;
  GuiEventInfo* link;
  int32_t kind;  // 2 text input, 1 pointer, 0 window and load
};
extern const GuiEventInfo gui_event_infos[14];

struct GuiEventSet {
  int32_t type_code;  // -1 ends the table
  const GuiEventInfo* first;
  int32_t count;
};
extern const GuiEventSet gui_event_sets[];

// The event number of a routine name (ignoring case); raises -6
// "gro_badguievtnm" for a name that is no event.
int32_t gui_event_number(const char* name);
// The name requests report for an event number, or null.
const char* gui_event_name(int32_t number);

class PlGuiSub : public GrObject {
 public:
  PlGuiSub() = default;
  explicit PlGuiSub(const char* n) : name(GrString::from_cstr(n)) {}
  GrObject* clone() const override { return new PlGuiSub(name.c_str()); }
  void read_stream(GzStream& stream);
  void write_stream(GzStream& stream) const;
  // "name" "<routine>": raises -6 "gro_badimpfile" (empty text) otherwise.
  void parse_line(const GrString& line);
  void export_line(GrTextFile& file) const;
  GrString name;
};

class PlObject;

class PlGuiSubs : public GrList {
 public:
  PlGuiSubs();
  ~PlGuiSubs() override;
  GrObject* clone() const override;
  void assign(const PlGuiSubs& other);

  int has_event(int32_t number) const { return number >= 0 && number < PL_GUI_FLAGS ? flags_[number] : 0; }
  void set_flag(const char* routine);
  void clear_flags();
  int contains(const char* routine) const;
  // Replaces the entries by the names of a null-terminated array.
  void set_names(const char* const* names);

  void read_stream(GzStream& stream);
  void write_stream(GzStream& stream) const;
  void import_text(GrTextFile& file);
  void export_text(GrTextFile& file) const;
  // One report line per entry with the line of its routine: the number of
  // entries. Defined with the script object (scripthost/plcompile).
  int write_toc(const PlObject& script, GrTextFile& report) const;

 private:
  uint8_t* flags_;
};
