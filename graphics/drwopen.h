// Whole drawings: creating, opening (also as a view without dynamic
// objects), releasing, and the searches a display program uses.
//
// Life of a drawing record:
//   drw_new / caller's zero-filled record
//        |  drw_open, drw_open_view (a drawing that still holds objects is
//        v  emptied first)
//   filled --drw_write_file--> saved (still filled)
//        |  drw_free_objects
//        v
//   empty --drw_close--> freed
//
// drw_open always closes the two script streams before it returns, so the
// next open of a drawing reads them from their start. The current tag list
// exists only while drw_open reads objects: their handlers register the
// tags they need with it.
//
// Script library drawings (state flag 0x40) are the script host's: until it
// installs its operations, opening a script library source and saving such
// a drawing answer -1 with the error "gro_noscript".
#pragma once

#include <cstdint>

#include "common/tags/taglist.h"
#include "graphics/drwfile.h"

// A zero-filled drawing as a new one is: display handle set (and its size
// asked from the display layer when given), view word 16, mode word 1,
// version word 0x207, last automatic number 1000. Null without memory.
DrwDrawing* drw_new(intptr_t display);
// Empties a drawing. The display layer is told first (dsp_object_release,
// drawing); a script library drawing is then released as one. Otherwise, in
// run-time mode, the drawing-closed hooks run (drw_closed_hooks); the
// background bitmap is released when the drawing has a background context;
// the display layer is told again (dsp_object_destroyed, drawing); then the
// lists (with their removal notices and the background name,
// drw_free_lists), title and every top-level object go.
void drw_free_objects(DrwDrawing* drawing);

// Run-time mode only: when the drawing is the current script object's,
// drw_release_current_script (0); every script object of the drawing gets
// the closing message; the script host finishes the drawing's work; then
// the installed drawing-closed hook is called with the drawing.
void drw_closed_hooks(DrwDrawing* drawing);
// The drawing-closed hook a display program installs (null removes it);
// answers the hook installed before.
typedef void (*DrwClosedHook)(DrwDrawing* drawing);
DrwClosedHook drw_set_closed_hook(DrwClosedHook hook);
DrwClosedHook drw_closed_hook();

// The run-time state bits of an object: drawn in the current paint pass
// (0x40) and hidden by the blink phase (0x200). A drawing read for writing
// back must not keep them, or an object caught hidden would stay hidden.
constexpr uint32_t DRW_RUNTIME_STATE_BITS = 0x40 | 0x200;
// Clears the run-time state bits of an object, of its generic children and
// of its composite members, at every depth.
void drw_reset_state(DrwObject* object);
// drw_free_objects, then frees the record.
void drw_close(DrwDrawing* drawing);
void drw_free_extra_list(DrwDrawing* drawing);

// 0, or -1 (file missing, bad header or records, no tag list, scripts that
// fail to compile), -4, -5, -6, -7 (drwfile.h).
int drw_open(DrwDrawing* drawing, const char* directory, const char* file_name, uint32_t file_id);
// drw_open without scripts and library files, keeping only the geometric
// objects (drw_drop_dynamics); the script streams are closed at the end as
// by drw_open.
int drw_open_view(DrwDrawing* drawing, const char* directory, const char* file_name, uint32_t file_id);
// Releases the generic children of every top-level object and of every
// composite member.
void drw_drop_dynamics(DrwDrawing* drawing);
// 0: in the table generator, and while no script object needs compiling.
// A script that fails to compile makes it -1, with the text of "BADPL"
// (the object's identifier) handed to the display layer under the title
// "ERROR" in mode 2 (dsp_lookup_text).
int drw_compile_scripts(DrwDrawing* drawing);

// Script library drawings.
void drw_free_library(DrwDrawing* drawing);
int drw_detach_library(DrwDrawing* drawing);
// drw_detach_library when the state flags are exactly 0x40, else -1.
int drw_detach_library_if_plain(DrwDrawing* drawing);

// ---- The script host's operations.
//
// The script host fills this table and installs it at engine start. Until
// it does, the library operations give -1 with the error "gro_noscript",
// counts and tests give 0, the work of the scheduler is nothing, and
// titled messages go to standard error as "title:\n\ttext\n".
struct DrwScriptOps {
  // Loads the script library file into `drawing` as a library drawing.
  int (*library_load)(DrwDrawing* drawing, const char* directory, const char* file_name);
  int (*library_save)(DrwDrawing* drawing);
  // Makes `target` the drawing of an already loaded library: 0 or -1.
  int (*library_find)(const char* directory, const char* name, DrwDrawing* target);
  int (*library_loaded)(const char* directory, const char* name);
  int (*libraries_stale)();
  int (*library_count)();
  // Compiles one script object: 0 or -1.
  int (*compile_object)(DrwDrawing* drawing, DrwObject* plo);
  void (*send_to_all)(DrwDrawing* drawing, int16_t message, intptr_t arg);
  void (*finish_work)(DrwDrawing* drawing);
  void (*run_work)(int passes);
  int (*rename_script_files)(const char* directory, const char* library, const char* old_name,
                             const char* new_name);
  int (*compile_object_script)(DrwObject* object, const void* error_record, DrwObject* named, char** text);
  int (*replace_script_text)(DrwObject* object, const char* old_text, const char* new_text);
  int (*script_mentions)(DrwObject* object, const char* text);
  void (*message)(const char* title, const char* text);
};
// Installs the table (null: none) and answers the previous one.
const DrwScriptOps* drw_set_script_ops(const DrwScriptOps* ops);
const DrwScriptOps* drw_script_ops();

int drw_open_loaded_library(const char* directory, const char* name, DrwDrawing* target);
int drw_library_loaded(const char* directory, const char* name);
int drw_libraries_stale();
int drw_library_count();
void drw_send_to_all_scripts(DrwDrawing* drawing, int16_t message, intptr_t arg);
void drw_finish_script_work(DrwDrawing* drawing);
void drw_run_scripts(int passes);
int drw_rename_script_files(const char* directory, const char* library, const char* old_name,
                            const char* new_name);
// Gives a script library drawing's file a new name: the file is renamed
// over any file of the new name in one step (a failed rename leaves both
// as they were), then the script host renames the script files along
// (library directory and name, old and new file names). 0, or -1 when the
// file or one of its script files could not be renamed.
int drw_rename_library_file(DrwDrawing* drawing, const char* old_name, const char* new_name);
int drw_compile_object_script(DrwObject* object, const void* error_record, DrwObject* named, char** text);
int drw_replace_script_text(DrwObject* object, const char* old_text, const char* new_text);
int drw_script_mentions(DrwObject* object, const char* text);
void drw_show_message(const char* title, const char* text);

// The current script object (the one under a display program's pointer)
// and its drawing.
void drw_set_current_script(DrwDrawing* drawing, DrwObject* plo);
DrwObject* drw_current_script();
DrwDrawing* drw_current_script_drawing();
// When a current script object exists, sends it message 1035 with `arg`
// (the address of an 8-byte zero block when 0) and forgets it; forgets its
// drawing in any case.
void drw_release_current_script(intptr_t arg);

// The tag list of the drawing being opened (null outside drw_open).
TagList* drw_current_tag_list();

// The first object (top-level objects and everything below each) whose
// identifier equals `ident` (without regard to case when case_flag is 0)
// and, unless type_code is -999, whose type code equals type_code.
DrwObject* gobj_search(DrwDrawing* drawing, const char* ident, int case_flag, int type_code);
// Objects whose identifier equals the first 15 characters of `text`,
// counted up to `limit`: a ROOT's SINPUT children first, then the object
// and its following siblings with composite members.
int gobj_count_id(DrwObject* object, const char* text, int limit, int case_flag);
// Sends a message to the object when it is a script object, and to every
// script object among its generic children (descending) and composite
// members.
void gobj_send_to_scripts(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
