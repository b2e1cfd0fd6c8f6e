// Script libraries as drawings: opening a library file into a one-object
// drawing, saving such a drawing, and making a drawing of a loaded library
// (see plobj.h).
//
// A library drawing has state flag 0x40, version word 0x207, copies of the
// library's directory and name, and one top-level ROOT object whose only
// generic child is the "LIBRARY" PLO object holding the script. The ROOT
// carries that object's flags and identifier: the table generator resolves
// and clears the ROOT's flags, and a save hands them back to the object,
// whose flags word ends the library's code record.
#include <cstring>

#include "common/files/path.h"
#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"

namespace {

// A copy in the drawing library's allocation (gr_free releases it).
char* copy_text(const char* text) {
  const size_t n = std::strlen(text ? text : "");
  char* copy = static_cast<char*>(gr_alloc_zero(n + 1));
  if (!copy) gr_raise_nomem();
  std::memcpy(copy, text ? text : "", n);
  return copy;
}

// Shows a failure of a library open or save: the error text, then the
// text of `key`, both titled "gro_error".
void show_failure(const char* key) {
  const char* title = gro_msg("gro_error");
  pl_show_message(GrError.text(), title);
  pl_show_message(gro_msg(key), title);
}

// The name part of a file name; raises "gro_nomem" without memory and
// "gro_badpath" for a name that does not parse.
void name_part(const char* file_name, char (&name)[PATH_NAME_SIZE]) {
  PathObj* p = path_new();
  if (!p) gr_raise_nomem();
  if (!path_parse(p, file_name)) {
    path_free(p);
    gr_raise(-6, gro_msg("gro_badpath"), file_name ? file_name : "");
  }
  std::memcpy(name, p->name, sizeof name);
  name[sizeof name - 1] = '\0';
  path_free(p);
}

// Frees an object that no drawing holds, its script with it (the release
// message drops the script object's last reference).
void free_object(DrwObject* object) {
  if (!object) return;
  object->parent = object->next = object->prev = nullptr;
  gobj_free(nullptr, object);
}

// Frees a handle and the object it made.
void drop_handle(PlLibrary* lib) {
  if (!lib) return;
  DrwObject* object = lib->object;
  lib->detach();
  delete lib;
  free_object(object);
}

void close_streams() {
  gr_guarded_value([] {
    drw_close_script_streams();
    return 0;
  }, -1);
}

void make_drawing(PlLibrary& lib, const char* directory, const char* name, DrwDrawing* drawing) {
  // The record is zero-filled; what it still owns beyond its objects goes
  // first.
  drw_free_extra_list(drawing);
  drw_batch_free(drawing);
  std::memset(drawing, 0, sizeof *drawing);
  drawing->state = DRW_STATE_LIBRARY;
  drawing->version = 0x207;
  drawing->library_dir = copy_text(directory);
  drawing->library_name = copy_text(name);
  DrwObject* root = gobj_create(drawing, "ROOT");
  if (!root) gr_raise_nomem();
  drawing->first = root;
  drawing->object_count = 1;
  root->flags = lib.object->flags;
  root->first_child = lib.object;
  root->child_count = 1;
  lib.object->parent = root;
  lib.object->next = lib.object->prev = nullptr;
  std::memcpy(root->ident, lib.object->ident, GR_NAME_LEN);
}

}  // namespace

int plo_make_library_drawing(PlLibrary& lib, const char* directory, const char* name, DrwDrawing* drawing) {
  if (!drawing || !lib.object) return -1;
  return gr_guarded(
      [&]() -> int {
        make_drawing(lib, directory, name, drawing);
        return 0;
      },
      [&](const uException&) -> int {
        show_failure("gro_plrlibdwg");
        return -1;
      });
}

int plo_library_load(DrwDrawing* drawing, const char* directory, const char* file_name) {
  // Only the table generator opens library files as drawings; a display
  // program finds its libraries in the library list.
  if (in_table_generator() != 1 || !drawing) return -1;
  PlLibrary* lib = nullptr;
  bool made = false;
  const int rc = gr_guarded(
      [&]() -> int {
        char name[PATH_NAME_SIZE];
        name_part(file_name, name);
        lib = new PlLibrary(directory, name);
        lib->load(0, drw_script_source_stream(), drw_script_code_stream());
        drw_close_script_streams();
        made = true;
        make_drawing(*lib, directory, name, drawing);
        lib->detach();  // the drawing holds the object and its script now
        return 0;
      },
      [&](const uException&) -> int {
        show_failure("gro_plrlibdwg");
        return -1;
      });
  if (rc != 0 && made) {
    // The half-made drawing lets go of the object; the handle frees it.
    if (drawing->first) drawing->first->first_child = nullptr, drawing->first->child_count = 0;
    drw_detach_library(drawing);
    drawing->state = 0;
  }
  drop_handle(lib);
  close_streams();
  return rc;
}

int plo_library_save(DrwDrawing* drawing) {
  if (!drawing || !drawing->first || !drawing->first->first_child) return -1;
  DrwObject* root = drawing->first;
  DrwObject* object = root->first_child;
  PlObject* script = plobj_of_object(object);
  if (!script) return -1;
  PlLibrary* lib = nullptr;
  const int rc = gr_guarded(
      [&]() -> int {
        lib = new PlLibrary(drawing->library_dir, drawing->library_name);
        // The handle's own object is not wanted: the drawing's is saved.
        DrwObject* made = lib->object;
        lib->detach();
        free_object(made);
        lib->object = object;
        lib->script = script;
        object->flags = root->flags;
        lib->save(drawing->file_id, drw_script_source_stream(), drw_script_code_stream());
        drw_close_script_streams();
        return 0;
      },
      [&](const uException&) -> int {
        show_failure("gro_plwlibdwg");
        return -1;
      });
  // The object and its script stay with the drawing.
  if (lib) lib->detach();
  delete lib;
  close_streams();
  return rc;
}

int plo_library_find(const char* directory, const char* name, DrwDrawing* target) {
  PlLibrary* lib = plib_find(directory, name);
  if (!lib || !target) return -1;
  return plo_make_library_drawing(*lib, directory, name, target);
}
