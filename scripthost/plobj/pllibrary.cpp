// Script libraries (see pllibrary.h).
#include "scripthost/plobj/pllibrary.h"

#include <cstring>

#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plsched/plsched.h"

namespace {

const char kLibraryIdent[] = "LIBRARY";

// Puts the saved current drawing back when it goes out of scope, also when
// a raise unwinds: later paths must not be built from the library's place.
struct CurrentDrawing {
  // Both texts are read when the guard is made, so it has to be declared before the current
  // drawing is changed.
  GrString dir = GrString::from_cstr(drw_current_dir().c_str());
  GrString name = GrString::from_cstr(drw_current_name().c_str());
  ~CurrentDrawing() {
    drw_current_dir().assign_cstr(dir.c_str());
    drw_current_name().assign_cstr(name.c_str());
  }
};

}  // namespace

PlLibrary::PlLibrary(const char* drawing_path, const char* library_name) {
  CurrentDrawing saved;
  // Must come before the object is created: on_create gives the script the current directory and
  // name, and load, save and matches later work from those.
  if (drw_set_current(drawing_path, library_name) != 0) gr_raise_nomem();
  object = gobj_create(nullptr, "PLO");
  if (!object) gr_raise_nomem();
  std::memcpy(object->ident, kLibraryIdent, sizeof kLibraryIdent);
  script = plobj_of_object(object);
  if (!script) {
    // A constructor that raises gets no destructor call, so the object has to be freed here.
    gobj_free(nullptr, object);
    object = nullptr;
    gr_raise(-6, gro_msg("gro_noplobj"), kLibraryIdent);
  }
}

// Clearing the record after the release keeps a later lookup through the object from finding the
// script this handle let go.
PlLibrary::~PlLibrary() {
  if (script) {
    script->release();
    plobj_store(object, nullptr);
  }
}

void PlLibrary::load(uint32_t file_id, GrStreamFile& source, GrStreamFile& code_file) {
  script->load_script_files(file_id, kLibraryIdent, source, code_file);
  // Compiles only outside the table generator, and only when the code read is not version 2. A
  // failed compile raises with the script's last error numbers and text, so load does not return
  // normally.
  if (in_table_generator() == 0 && script->code.version() != 2 && script->compile(object, 1) != 0) {
    MsgArg args[6] = {msg_arg(script->drawing_path().c_str()), msg_arg(script->drawing_name().c_str()),
                      msg_arg(kLibraryIdent),                   msg_arg(static_cast<int>(script->last_error.number1)),
                      msg_arg(static_cast<int>(script->last_error.number2)), msg_arg(script->last_error.text.c_str())};
    gr_raise_args(-1, gro_msg("gro_impcomperr"), args, 6);
  }
  // The time its staleness is judged by: a library whose files cannot be
  // looked at is not taken as loaded.
  int64_t t = 0;
  const int rc = drw_newest_script_time(script->drawing_path().c_str(), script->drawing_name().c_str(), &t, 0);
  if (rc == -2) {
    MsgArg args[1] = {msg_arg(script->drawing_name().c_str())};
    gr_raise_args(-1, gro_msg("gro_badfile"), args, 1);
  }
  // Kept as 32 bits; is_stale narrows the new time the same way, so the two compare equal for
  // unchanged files. A result other than 0 or -2 leaves the stored time alone.
  if (rc == 0) script_time = static_cast<int32_t>(t);
}

void PlLibrary::save(uint32_t file_id, GrStreamFile& source, GrStreamFile& code_file) {
  script->save_script_files(file_id, kLibraryIdent, source, code_file);
}

// Any difference counts, not only a newer time: with 1000 stored, both 1200 and 900 are stale.
// When the time cannot be obtained the answer is 0, so the library stays in use.
int PlLibrary::is_stale() const {
  int64_t t = 0;
  if (!script ||
      drw_newest_script_time(script->drawing_path().c_str(), script->drawing_name().c_str(), &t, 1) != 0)
    return 0;
  return static_cast<int32_t>(t) != script_time ? 1 : 0;
}

// Answers like a comparison: 0 is a match and -1 is not. Case is ignored in both the path and the
// name, and a null argument never matches.
int PlLibrary::matches(const char* drawing_path, const char* drawing_name) const {
  if (!script || !drawing_path || !drawing_name) return -1;
  return script->drawing_path().compare_nocase(drawing_path) == 0 &&
                 script->drawing_name().compare_nocase(drawing_name) == 0
             ? 0
             : -1;
}

int PlLibrary::has_error() const { return script && script->last_error.number1 != 0 ? 1 : 0; }

// Replaces only the code text; the two names are passed back as they stand. Nothing is compiled
// here.
void PlLibrary::set_source(const char* code_text) {
  object->flags |= GOBJ_TAGS | GOBJ_MODIFIED;
  script->text.set_texts(script->drawing_name().c_str(), script->object_name().c_str(), code_text);
}

PlTagRecord* PlLibrary::next_tag(int32_t* state) { return script->next_tag_sub(nullptr, object, state); }

PlLibrary* plib_find(const char* drawing_path, const char* library_name) {
  const GrLibraryList& list = drw_library_list();
  for (int i = 0; i < list.count(); i++) {
    PlLibrary* lib = static_cast<PlLibrary*>(list.at(i));
    // The first match wins, and the caller gets the list's own handle, not a copy.
    if (lib->matches(drawing_path, library_name) == 0) return lib;
  }
  return nullptr;
}

int32_t plib_any_stale() {
  const GrLibraryList& list = drw_library_list();
  for (int i = 0; i < list.count(); i++)
    if (static_cast<PlLibrary*>(list.at(i))->is_stale()) return 1;
  return 0;
}

int32_t plib_count() { return drw_library_list().count(); }

void plib_start_all() {
  const GrLibraryList& list = drw_library_list();
  for (int i = 0; i < list.count(); i++) {
    PlLibrary* lib = static_cast<PlLibrary*>(list.at(i));
    // Only libraries whose script has a scheduler thread get their load step; the others are
    // passed over.
    if (lib->script && pl_thread_for(lib->script)) lib->script->on_load();
  }
}
