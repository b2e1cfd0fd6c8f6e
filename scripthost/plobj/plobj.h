// Script objects inside drawings: the handler of the PLO object type, which
// creates, reads, writes, clones, queries and releases the script object of
// a PLO drawing object and turns pointer, focus and key messages into event
// requests for the script scheduler; and the script host's table of
// operations that the drawing library calls.
//
// The script object is kept in the PLO object's type record (its pointer,
// stored byte-wise). Every message but 1 first fetches it; a PLO object
// without one raises "gro_noplobj". Every message runs guarded: a failure
// raised through the drawing library's error object is shown with
// plo_show_handler_error and the handler answers 0.
//
// Pointer state is process-wide and unguarded (one thread): the pressed
// object (the one that received the last button-down) and the pointed
// object with its drawing, which is the drawing library's current script
// object (drw_current_script), ended with message 1035.
#pragma once

#include <cstdint>

#include "graphics/grerror.h"
#include "graphics/grtree.h"
#include "scripthost/plcompile/plobject.h"

// Handler messages that only script objects answer.
enum PlMessage : int16_t {
  PLO_MSG_SET_LOCATION = 1024,
  PLO_MSG_EVENT_FLAG = 1026,
  PLO_MSG_CLEAR_PRESSED = 1032,
  PLO_MSG_WINDOW_FOCUS = 1033
};

// Query of message 7 that asks whether the script's code text is blank.
constexpr int16_t PLO_QUERY_BLANK = 0x1901;

// Argument of message 7: the query and the answer.
struct PloQuery {
  uint16_t query;
  uint16_t answer;
};

// Argument of message 1024 (and of PlObject::set_location_and_compile).
struct PloLocation {
  int32_t flags;  // PLO_LOC_PATH: replace the drawing path, PLO_LOC_NAME: the name
  const char* path;
  const char* name;
};
enum : int32_t { PLO_LOC_PATH = 0x1, PLO_LOC_NAME = 0x2 };

intptr_t plo_handler(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t argument);
// Shows a handler failure titled "gro_plerror" through pl_show_message.
void plo_show_handler_error(DrwObject* object, const uException& error);

// The script object stored in a PLO drawing object (null when none).
PlObject* plobj_of_object(DrwObject* object);
void plobj_store(DrwObject* object, PlObject* script);

// The pressed and the pointed object (tests and the display program read
// them; clearing the pressed one is message 1032's and 1034's work, the
// pointed one goes with drw_release_current_script).
DrwObject*& plo_pressed_object();
DrwObject* plo_pointed_object();
DrwDrawing* plo_pointed_drawing();

// Set by the text input when the enter key was pressed; message 53 reads it.
int32_t& plo_enter_key_flag();

// The drawing's pressed-button slot: the input object of the drawing whose
// button is held down (the text and button inputs set it); message 1034
// clears it. Kept in the drawing record's reserved pointer.
void*& plo_pressed_button(DrwDrawing* drawing);

// Installs the script host's table in the drawing library. Programs that
// never start the engine call it themselves; plo_engine_start calls it
// first once this library is linked in.
void plo_install_host();

// ---- Script libraries as drawings (state flag 0x40: a ROOT whose one
// generic child is the library's "LIBRARY" script object). Each catches
// what is raised inside, shows the error text and then the text of
// "gro_plrlibdwg" (opening) or "gro_plwlibdwg" (saving), both titled
// "gro_error", and answers -1.

class PlLibrary;
// Opens the library file `file_name` of `directory` into `drawing`: the
// handle loads the script (compiling only in a display program), then the
// drawing takes the object over. A display program (mode 0) opens no
// library files as drawings: -1 without a message.
int plo_library_load(DrwDrawing* drawing, const char* directory, const char* file_name);
// Saves the script of a library drawing through the two script streams
// (in mode 1 the code file only); no drawing file is written.
int plo_library_save(DrwDrawing* drawing);
// Makes `target` the drawing of the loaded library (directory, name): -1
// when the library list holds none.
int plo_library_find(const char* directory, const char* name, DrwDrawing* target);
// Zero-fills `drawing` and makes it the library drawing of the handle's
// object (the handle keeps pointing at it).
int plo_make_library_drawing(PlLibrary& lib, const char* directory, const char* name, DrwDrawing* drawing);

// ---- Operations on the script objects of a whole drawing or object.
// Each resets the drawing library's error object and answers -1 when a
// failure was raised inside, the error object keeping the reason.

// Sends a message to the script objects at and below `object`, or, with a
// null object, below every top-level object in list order: 0 or -1.
int32_t plo_send_scripts(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t argument);
// Retargets and compiles the script of the composite's first PLO child;
// composites without one are left alone: 0 or -1.
int32_t plo_compile_composite_script(DrwDrawing* drawing, DrwObject* composite);
// Message 1024 to the script objects under `object`: the drawing path when
// given, and the name part of `file_path` when given. -1 for a file path
// that does not parse (nothing sent) or a failure while sending.
int32_t plo_set_script_location(DrwDrawing* drawing, DrwObject* object, const char* drawing_path,
                                const char* file_path);
// Redraws an object that a script changed, only while the drawing is shown
// (state flag 0x1): flag 1 asks the object for its new action area
// (message 3), flag 2 for its new bounds (message 9, while
// plo_script_update() is set); the old and the new rectangle are marked
// for redraw together.
void plo_refresh_object(DrwDrawing* drawing, DrwObject* object, int32_t flags);
// Set while message 9 runs for a script's change (the handlers may tell it
// from the editor's own bounds requests).
int32_t& plo_script_update();
// Moves the source and the code script files of the drawing or library
// `file_name` after its file moved from old_path to new_path. Each is one
// rename(2), which replaces an existing target atomically; a missing source
// file is no failure. -1 when either rename failed otherwise (the other is
// still tried) or a path has no ".". The directory is not used.
int32_t plo_rename_script_files(const char* directory, const char* file_name, const char* old_path,
                                const char* new_path);
