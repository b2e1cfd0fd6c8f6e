// The TAG_SUBS section with its TRIGGERS blocks (pltagsubs.h).
#include "scripthost/plsubs/pltagsubs.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "graphics/dsp.h"
#include "scripthost/plsubs/plsection.h"
#include "scripthost/pltext/pltext.h"

namespace {

// Keeps an ordered list of routines, each with its own list of triggers, and moves them through a
// stream, a text section and the display layer. Triggers read from either form end up in
// add_trigger, straight from a stored record or through add_trigger_by_name. Text import is
// nested: the section reads a routine's line, appends the entry, then hands the file to
// import_triggers, which gets the section back so that a free id can be sought across the entries
// read so far.
[[noreturn]] void bad_import(const GrTextFile& file) {
  gr_raise(-3, gro_msg("gro_badimpfile"), file.name().c_str());
}

const PlTagSub* entry_of(const GrListNode* n) { return static_cast<const PlTagSub*>(n->item); }

}  // namespace

// ---- one entry ------------------------------------------------------------------

GrObject* PlTagSub::clone() const {
  PlTagSub* s = new PlTagSub(name.c_str());
  s->triggers.assign(triggers);
  return s;
}

// The trigger id is not part of the tag record, so it is set separately; the stream stores it as
// two bytes behind the record.
void PlTagSub::add_trigger(const uint8_t record[PL_TAG_RECORD_SIZE], int16_t trigger_id) {
  PlScriptTag* t = new PlScriptTag(record);
  t->set_trigger_id(trigger_id);
  triggers.append(t);
}

void PlTagSub::add_trigger_by_name(const char* tag, int16_t trigger_id, uint8_t flag,
                                   const uint32_t* tag_id) {
  PlTagRecord r;
  // Clears the fields the caller may leave out: without tag_id the id stays 0, and a null tag
  // gives an empty name.
  memset(&r, 0, sizeof r);
  if (tag) memcpy(r.name, tag, strnlen(tag, PL_TAG_NAME_MAX));
  r.flag = flag;
  if (tag_id) r.id = *tag_id;
  uint8_t record[PL_TAG_RECORD_SIZE];
  pl_tag_record_encode(r, record);
  add_trigger(record, trigger_id);
}

void PlTagSub::write_stream(GzStream& stream) const {
  // 32766 characters plus the ending zero make 32767, the largest size the signed field in
  // read_stream accepts.
  int n = name.length() > 32766 ? 32766 : name.length();
  pl_write_u16(stream, static_cast<uint16_t>(n + 1));
  pl_write_all(stream, name.c_str(), n);
  pl_write_all(stream, "", 1);
  pl_write_u16(stream, static_cast<uint16_t>(triggers.count()));
  for (const GrListNode* t = triggers.head; t; t = t->next) {
    const PlScriptTag* tag = static_cast<const PlScriptTag*>(t->item);
    // Room for the record and its id, low byte first: 2301 (0x08FD) is stored as FD 08.
    uint8_t rec[PL_TAG_RECORD_SIZE + 2];
    tag->to_record(rec);
    uint16_t id = static_cast<uint16_t>(tag->trigger_id());
    rec[PL_TAG_RECORD_SIZE] = static_cast<uint8_t>(id);
    rec[PL_TAG_RECORD_SIZE + 1] = static_cast<uint8_t>(id >> 8);
    pl_write_all(stream, rec, sizeof rec);
  }
}

// Every count and size is served by reading exactly what it names: a field
// that is short fails at its end with "gro_badfile", and nothing is made
// for bytes that did not arrive.
void PlTagSub::read_stream(GzStream& stream) {
  triggers.clear();
  name.clear();
  // Read as signed, so sizes from 0x8000 up turn negative and are refused together with 0. What
  // remains is at most 32767 and fits the buffer below.
  int16_t size = static_cast<int16_t>(pl_read_u16(stream));
  if (size < 1) pl_short_read();
  char buf[32768];
  pl_read_all(stream, buf, size);
  // The stored zero ends the name; if it is missing, the size does.
  name.assign_bytes(buf, static_cast<int>(strnlen(buf, static_cast<size_t>(size))));
  uint16_t count = pl_read_u16(stream);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t rec[PL_TAG_RECORD_SIZE + 2];
    pl_read_all(stream, rec, sizeof rec);
    // The cast restores negative ids: FF FF becomes -1, PL_TRIGGER_NONE.
    add_trigger(rec, static_cast<int16_t>(rec[PL_TAG_RECORD_SIZE] | rec[PL_TAG_RECORD_SIZE + 1] << 8));
  }
}

void PlTagSub::export_text(GrTextFile& file) const {
  GrString l = GrString::from_cstr("name \"") + name + "\"";
  file.write_line(l.c_str());
  // Without a block, import_triggers meets some other line, gives it back and leaves the routine
  // without triggers.
  if (triggers.count() == 0) return;
  file.write_line("QLT_BEGIN TRIGGERS");
  for (const GrListNode* t = triggers.head; t; t = t->next) {
    const PlScriptTag* tag = static_cast<const PlScriptTag*>(t->item);
    GrString line;
    // Only the tag's name and the trigger id go into the text. On import the record is built anew
    // with flag 1 and tag id 0.
    line.format("%s \"%s\" %s %ld", "name", tag->name(), "id", static_cast<long>(tag->trigger_id()));
    file.write_line(line.c_str());
  }
  file.write_line("QLT_END TRIGGERS");
}

void PlTagSub::import_triggers(GrTextFile& file, const PlTagSubs& section) {
  triggers.clear();
  const char* end = pl_section_start(file, "TRIGGERS BEGIN", "QLT_BEGIN TRIGGERS", "QLT_END TRIGGERS");
  if (end == nullptr) return;
  GrString line;
  for (;;) {
    // The end shows either before the read or as an empty read at the end.
    if (file.eof()) gr_raise(-3, msg_get("UNEXPECTED_END_OF_IMPORT_F"));
    line = file.read_line_filtered();
    if (line.is_empty() && file.eof()) gr_raise(-3, msg_get("UNEXPECTED_END_OF_IMPORT_F"));
    if (line.compare_nocase(end) == 0) return;
    GrString rest = line;
    if (pl_key_token(rest).compare_nocase("name") != 0) bad_import(file);
    GrString tag = pl_key_token(rest);
    if (tag.is_empty()) bad_import(file);
    int16_t id;
    GrString key = pl_key_token(rest);
    if (key.is_empty()) {
      // The section already contains this entry, so ids given earlier in the same block count as
      // taken: two lines without an id in an otherwise empty section get 2301 and 2302.
      id = section.free_trigger_id();
    } else {
      GrString value = pl_key_token(rest);
      if (key.compare_nocase("id") != 0 || value.is_empty()) bad_import(file);
      // Keeps the low 16 bits, so an exported "-1" becomes 65535 and then -1 again.
      id = static_cast<int16_t>(static_cast<uint16_t>(strtol(value.c_str(), nullptr, 10) & 0xFFFF));
    }
    add_trigger_by_name(tag.c_str(), id, 1);
  }
}

void PlTagSub::show(intptr_t display, void* object, int32_t index) const {
  for (const GrListNode* t = triggers.head; t; t = t->next) {
    // This copy lives for one pass of the loop, so the address handed over is valid only during
    // the call.
    uint8_t record[PL_TAG_RECORD_SIZE];
    static_cast<const PlScriptTag*>(t->item)->to_record(record);
    dsp_trigger_notify(display, reinterpret_cast<intptr_t>(object), index, reinterpret_cast<intptr_t>(record),
                       1);
  }
}

// ---- the section ------------------------------------------------------------

GrObject* PlTagSubs::clone() const {
  PlTagSubs* s = new PlTagSubs();
  s->assign(*this);
  return s;
}

void PlTagSubs::write_stream(GzStream& stream) const {
  pl_write_u16(stream, static_cast<uint16_t>(count()));
  for (const GrListNode* n = head; n; n = n->next) entry_of(n)->write_stream(stream);
}

void PlTagSubs::read_stream(GzStream& stream) {
  clear();
  uint16_t entries = pl_read_u16(stream);
  for (uint16_t i = 0; i < entries; ++i) {
    PlTagSub* e = new PlTagSub();
    // Appended before it is read, so the owning list holds the entry even if the read raises.
    append(e);
    e->read_stream(stream);
  }
}

void PlTagSubs::export_text(GrTextFile& file) const {
  if (count() == 0) return;
  file.write_line("QLT_BEGIN TAG_SUBS");
  for (const GrListNode* n = head; n; n = n->next) entry_of(n)->export_text(file);
  file.write_line("QLT_END TAG_SUBS");
}

void PlTagSubs::import_text(GrTextFile& file) {
  clear();
  const char* end = pl_section_start(file, "TAG_SUBS BEGIN", "QLT_BEGIN TAG_SUBS", "QLT_END TAG_SUBS");
  if (end == nullptr) return;
  GrString line;
  for (;;) {
    if (file.eof()) bad_import(file);
    line = file.read_line_filtered();
    if (line.is_empty() && file.eof()) bad_import(file);
    if (line.compare_nocase(end) == 0) return;
    GrString rest = line;
    if (pl_key_token(rest).compare_nocase("name") != 0) bad_import(file);
    GrString routine = pl_key_token(rest);
    if (routine.is_empty()) bad_import(file);
    PlTagSub* e = new PlTagSub(routine.c_str());
    // Must come before import_triggers, whose search for a free id walks this list and has to see
    // the entry's own triggers.
    append(e);
    e->import_triggers(file, *this);
  }
}

// Searches the whole section for each candidate. The range has 49 ids; once they are all carried
// the answer is PL_TRIGGER_NONE. Ids outside the range use none of them up.
int16_t PlTagSubs::free_trigger_id() const {
  for (int id = PL_TRIGGER_FIRST; id <= PL_TRIGGER_LAST; ++id)
    if (find_trigger_id(static_cast<int16_t>(id)) == nullptr) return static_cast<int16_t>(id);
  return PL_TRIGGER_NONE;
}

// If several triggers carry the id, the first in list order is found.
PlScriptTag* PlTagSubs::find_trigger_id(int16_t id) const {
  for (const GrListNode* n = head; n; n = n->next)
    if (PlScriptTag* t = entry_of(n)->triggers.find_by_trigger_id(id)) return t;
  return nullptr;
}

// Counts triggers across the entries up to the wanted ordinal. With entries of 2 and 3 triggers
// and state[1] at 2, want is 3: the first entry is passed (seen becomes 2) and the second gives
// its item 0. Only the ordinal is kept, so adding or removing triggers between calls shifts the
// enumeration.
PlScriptTag* PlTagSubs::next_trigger(void*, void*, int32_t* state) const {
  if (state == nullptr) return nullptr;
  int32_t want = state[1] + 1;  // the ordinal, from 1, of the trigger to give
  int32_t seen = 0;
  for (const GrListNode* n = head; n; n = n->next) {
    const PlScriptTagList& t = entry_of(n)->triggers;
    if (want <= seen + t.count()) {
      state[1] = want;
      return static_cast<PlScriptTag*>(t.at(want - seen - 1));
    }
    seen += t.count();
  }
  state[1] = 0;
  return nullptr;
}

void PlTagSubs::show(intptr_t display, void* object) const {
  int32_t index = 0;
  // The index advances for entries without triggers too, so it stays the routine's position in the
  // list.
  for (const GrListNode* n = head; n; n = n->next) entry_of(n)->show(display, object, index++);
}

// Ignores case, while find_trigger compares the routine with case.
PlTagSub* PlTagSubs::find_routine(const char* routine) const {
  for (const GrListNode* n = head; n; n = n->next)
    if (entry_of(n)->name.compare_nocase(routine ? routine : "") == 0) return static_cast<PlTagSub*>(n->item);
  return nullptr;
}

PlScriptTag* PlTagSubs::find_trigger(const char* routine, const char* tag) const {
  for (const GrListNode* n = head; n; n = n->next) {
    if (entry_of(n)->name.compare(routine ? routine : "") != 0) continue;
    // An entry without the tag does not end the search: a later entry with the same routine name
    // is still tried.
    if (PlScriptTag* t = entry_of(n)->triggers.find_by_name(tag)) return t;
  }
  return nullptr;
}
