// Script libraries: a script kept in a file family of its own, handled in
// memory as a small drawing whose root holds one PLO object "LIBRARY".
// PlLibrary is the short-lived handle through which the drawing library
// creates that object and loads and saves the library's script; the
// process-wide library list (the drawing library's drw_library_list)
// holds the libraries a display program keeps loaded.
//
// Construction, load and save raise through the drawing library's error
// object; the list operations never raise.
#pragma once

#include <cstdint>

#include "graphics/grcheckfile.h"
#include "graphics/grobject.h"
#include "graphics/grtree.h"
#include "scripthost/plcompile/plobject.h"

class PlLibrary : public GrObject {
 public:
  // Creates the "LIBRARY" PLO object with its script object for the
  // library (drawing path, library name), which are current meanwhile.
  // The current drawing is restored on every path, a failure included;
  // raises -2 "gro_nomem" (or "gro_noplobj").
  PlLibrary(const char* drawing_path, const char* library_name);
  // Drops the handle's reference to the script object (unless the opened
  // drawing took the object over and the handle was cleared).
  ~PlLibrary() override;

  // Reads the script files; outside the table generator compiles code that
  // no compile made (raises -1 "gro_impcomperr" when that fails); then
  // keeps the newest time of the script files.
  void load(uint32_t file_id, GrStreamFile& source, GrStreamFile& code_file);
  void save(uint32_t file_id, GrStreamFile& source, GrStreamFile& code_file);
  // 1 when the script files' time (as the display layer gives it) differs
  // from the time at loading.
  int is_stale() const;
  // 0 when both texts equal the script object's (without regard to case).
  int matches(const char* drawing_path, const char* drawing_name) const;
  int has_error() const;
  void set_source(const char* code_text);
  PlTagRecord* next_tag(int32_t* state);

  // Forgets the object and its script object (the drawing took them).
  void detach() { object = nullptr, script = nullptr; }

  int32_t script_time = 0;
  DrwObject* object = nullptr;
  PlObject* script = nullptr;
};

// The first listed library that matches, or null.
PlLibrary* plib_find(const char* drawing_path, const char* library_name);
int32_t plib_any_stale();
int32_t plib_count();
// Runs the first load of every library that gets a script thread.
void plib_start_all();
