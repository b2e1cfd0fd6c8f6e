// The GUI_SUBS section and the GUI event tables (plguisubs.h).
#include "scripthost/plsubs/plguisubs.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "scripthost/host/plhost.h"
#include "scripthost/plsubs/plsection.h"
#include "scripthost/pltext/pltext.h"

// Keeps a script's event routines as a list of names plus a table of 200 flags indexed by event
// number, and moves both through a binary stream or a text section. gui_event_number turns a name
// into its number and raises for an unknown one; set_flag relies on it, so the paths that derive
// flags from names also check those names. Appending an entry sets no flag, so callers do both.
// This table must stay sorted by name ignoring case for the halving search, and each number must
// equal its row because gui_event_name indexes by it.
const GuiEventId gui_event_ids[PL_GUI_EVENT_COUNT] = {
    {"BEGINPOINTEDAT", 0},
    {"CHANGE", 1},
    {"CLICK", 2},
    {"DRAWLOAD", 3},
    {"DRAWUNLOAD", 4},
    {"ENDPOINTEDAT", 5},
    {"ENTERKEY", 6},
    {"GOTFOCUS", 7},
    {"LOSTFOCUS", 8},
    {"MOUSEDOWN", 9},
    {"MOUSEMOVE", 10},
    {"MOUSEUP", 11},
    {"PRIVATESPECIALSTARTUPxxxxxxxxxx", 12},
    {"WINGOTFOCUS", 13},
    {"WINLOSTFOCUS", 14},
};

const GuiEventInfo gui_event_infos[14] = {
    {"Change", "Change", "", nullptr, 2},
    {"GotFocus", "Got Focus", "", nullptr, 2},
    {"LostFocus", "Lost Focus", "", nullptr, 2},
    {"EnterKey", "Enter Key", "", nullptr, 2},
    {"BeginPointedAt", "Begin Pointed At", "(X As Long, Y As Long)", nullptr, 1},
    {"Click", "Click", "(Button As Integer, X As Long, Y As Long)", nullptr, 1},
    {"EndPointedAt", "End Pointed At", "(X As Long, Y As Long)", nullptr, 1},
    {"MouseDown", "Mouse Down", "(Button As Integer, X As Long, Y As Long)", nullptr, 1},
    {"MouseUp", "Mouse Up", "(Button As Integer, X As Long, Y As Long)", nullptr, 1},
    {"MouseMove", "Mouse Move", "(X As Long, Y As Long)", nullptr, 1},
    {"WinGotFocus", "Win Got Focus", "", nullptr, 0},
    {"WinLostFocus", "Win Lost Focus", "", nullptr, 0},
    {"DrawLoad", "Drawing Load", "", nullptr, 0},
    {"DrawUnload", "Drawing Unload", "", nullptr, 0},
};

// Each row names a slice of gui_event_infos: type 9 takes 4 rows from index 0 (Change to
// EnterKey), the others take 10 rows from index 4 (BeginPointedAt to DrawUnload). Moving a row in
// that table changes these slices.
const GuiEventSet gui_event_sets[] = {
    {9, &gui_event_infos[0], 4},   {17, &gui_event_infos[4], 10},
    {1, &gui_event_infos[4], 10},  {2, &gui_event_infos[4], 10},
    {3, &gui_event_infos[4], 10},  {4, &gui_event_infos[4], 10},
    {5, &gui_event_infos[4], 10},  {20, &gui_event_infos[4], 10},
    {18, &gui_event_infos[4], 10}, {-1, nullptr, 0},
};

// Halves the sorted table. "Click" meets row 7 (GOTFOCUS), then 3 (DRAWLOAD), then 1 (CHANGE),
// then matches row 2. A null name skips the loop and raises with an empty text.
int32_t gui_event_number(const char* name) {
  int lo = 0, hi = PL_GUI_EVENT_COUNT - 1;
  while (name != nullptr && lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcasecmp(name, gui_event_ids[mid].name);
    if (c == 0) return gui_event_ids[mid].number;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  gr_raise(-6, gro_msg("gro_badguievtnm"), name ? name : "");
}

const char* gui_event_name(int32_t number) {
  return number >= 0 && number < PL_GUI_EVENT_COUNT ? gui_event_ids[number].name : nullptr;
}

// ---- one entry --------------------------------------------------------------

void PlGuiSub::read_stream(GzStream& stream) {
  uint16_t n = pl_read_u16(stream);
  // A u16 length is at most 65535, so the buffer holds the longest name.
  char buf[65536];
  if (n > 0 && stream.read(buf, n) != n) pl_short_read();
  // The name ends at its first zero byte or after n bytes. With n of 0 nothing is looked at and
  // the name becomes empty.
  name.assign_bytes(buf, static_cast<int>(strnlen(buf, n)));
}

void PlGuiSub::write_stream(GzStream& stream) const {
  // Capping keeps the length field equal to the bytes that follow; a longer name is cut to 65535
  // bytes instead of wrapping the field.
  uint16_t n = static_cast<uint16_t>(name.length() > 0xFFFF ? 0xFFFF : name.length());
  pl_write_u16(stream, n);
  pl_write_all(stream, name.c_str(), n);
}

void PlGuiSub::parse_line(const GrString& line) {
  GrString rest = line;
  GrString key = pl_key_token(rest);
  GrString routine = pl_key_token(rest);
  // The name member changes only after this check, so a refused line leaves the entry as it was.
  if (key.compare_nocase("name") != 0 || routine.is_empty()) gr_raise(-6, gro_msg("gro_badimpfile"), "");
  name = routine;
}

void PlGuiSub::export_line(GrTextFile& file) const {
  GrString l = GrString::from_cstr("name \"") + name + "\"";
  file.write_line(l.c_str());
}

// ---- the section --------------------------------------------------------------

PlGuiSubs::PlGuiSubs() : flags_(static_cast<uint8_t*>(gr_malloc(PL_GUI_FLAGS))) {
  memset(flags_, 0, PL_GUI_FLAGS);
}

PlGuiSubs::~PlGuiSubs() { free(flags_); }

GrObject* PlGuiSubs::clone() const {
  PlGuiSubs* s = new PlGuiSubs();
  s->assign(*this);
  return s;
}

// The flags are copied rather than derived again, since a table read from a stream may disagree
// with the names. Each section has its own buffer, which its destructor frees, so the bytes are
// copied and not the pointer.
void PlGuiSubs::assign(const PlGuiSubs& other) {
  if (&other == this) return;
  GrList::assign(other);
  memcpy(flags_, other.flags_, PL_GUI_FLAGS);
}

void PlGuiSubs::set_flag(const char* routine) {
  int32_t n = gui_event_number(routine);
  if (n >= 0 && n < PL_GUI_FLAGS) flags_[n] = 1;
}

void PlGuiSubs::clear_flags() { memset(flags_, 0, PL_GUI_FLAGS); }

// Compares with case, unlike gui_event_number: "click" does not find an entry "Click".
int PlGuiSubs::contains(const char* routine) const {
  for (GrListNode* n = head; n; n = n->next)
    if (static_cast<PlGuiSub*>(n->item)->name.compare(routine ? routine : "") == 0) return 1;
  return 0;
}

void PlGuiSubs::set_names(const char* const* names) {
  clear();
  clear_flags();
  for (; names && *names; ++names) {
    append(new PlGuiSub(*names));
    set_flag(*names);
  }
}

void PlGuiSubs::write_stream(GzStream& stream) const {
  pl_write_u16(stream, PL_GUI_FLAGS);
  pl_write_all(stream, flags_, PL_GUI_FLAGS);
  pl_write_u16(stream, static_cast<uint16_t>(count()));
  for (GrListNode* n = head; n; n = n->next) static_cast<PlGuiSub*>(n->item)->write_stream(stream);
}

void PlGuiSubs::read_stream(GzStream& stream) {
  // A size other than 200 means no table follows: the entry count is read right behind it and the
  // flags come from the names.
  bool rebuild = pl_read_u16(stream) != PL_GUI_FLAGS;
  if (!rebuild && stream.read(flags_, PL_GUI_FLAGS) != PL_GUI_FLAGS) pl_short_read();
  uint16_t entries = pl_read_u16(stream);
  for (uint16_t i = 0; i < entries; ++i) {
    PlGuiSub* e = new PlGuiSub();
    append(e);
    e->read_stream(stream);
    // Only a rebuild looks the names up, so an unknown name raises here but passes when the table
    // was stored.
    if (rebuild) set_flag(e->name.c_str());
  }
}

void PlGuiSubs::export_text(GrTextFile& file) const {
  if (count() == 0) return;
  file.write_line("QLT_BEGIN GUI_SUBS");
  for (GrListNode* n = head; n; n = n->next) static_cast<PlGuiSub*>(n->item)->export_line(file);
  file.write_line("QLT_END GUI_SUBS");
}

void PlGuiSubs::import_text(GrTextFile& file) {
  clear();
  clear_flags();
  const char* end = pl_section_start(file, "GUI_SUBS BEGIN", "QLT_BEGIN GUI_SUBS", "QLT_END GUI_SUBS");
  // An absent section is no error: the list and flags stay empty, and the line just read is back
  // in the file for the next reader.
  if (end == nullptr) return;
  GrString line;
  for (;;) {
    // The end shows either before the read or as an empty read at the end.
    if (file.eof()) gr_raise(-3, gro_msg("gro_badfile"), file.name().c_str());
    line = file.read_line_filtered();
    if (line.is_empty() && file.eof()) gr_raise(-3, gro_msg("gro_badfile"), file.name().c_str());
    if (line.compare_nocase(end) == 0) return;
    // A bad line costs only its entry: its error is shown as a warning.
    PlGuiSub* entry = new PlGuiSub();
    // The second function's 0 becomes ok when the first one raises. A line with key "routine"
    // fails in parse_line, and name "Nothing" passes there but fails in set_flag; neither is
    // appended. Because set_flag runs last, a refused line sets no flag.
    int ok = gr_guarded(
        [&]() -> int {
          entry->parse_line(line);
          set_flag(entry->name.c_str());
          return 1;
        },
        [&](const uException& e) -> int {
          pl_show_message(e.text(), gro_msg("gro_warning"));
          return 0;
        });
    if (ok)
      append(entry);
    else
      delete entry;
  }
}
