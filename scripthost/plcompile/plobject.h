// The script object of a drawing object of type PLO: the script's texts,
// its compiled code, its declaration lists, its names, and the compile.
//
// The script object belongs to a PLO drawing object, whose parent is the
// composite the script works on. Declaration list A holds the parent's
// children that the script uses by name, list B the tags it declares; the
// compile fills both (or keeps them) and generates the prologue that
// declares them in front of the user's source. Error lines reported by the
// engine are counted in the complete text and given back in the user's
// source (the prologue's lines subtracted).
//
// The compile never raises: failures land in the last-error record (error
// number, line, column, text) and the result. A failed compile leaves no
// code, empty declaration lists and the compiled flag clear.
//
// Reference counted: made with one reference; release() destroys it with
// the last one.
#pragma once

#include <cstdint>

#include "graphics/grcheckfile.h"
#include "graphics/grgzstream.h"
#include "graphics/grlist.h"
#include "graphics/grtree.h"
#include "scripthost/plcompile/plcode.h"
#include "scripthost/plcompile/plrequest.h"
#include "scripthost/plsubs/plguisubs.h"
#include "scripthost/plsubs/pltagsubs.h"
#include "scripthost/pltext/pltag.h"
#include "scripthost/pltext/pltext.h"

class PlObject : public GrObject {
 public:
  PlObject(DrwDrawing* drawing, DrwObject* object, const char* drawing_path, const char* drawing_name);
  // A new script object for the same owner drawing and object with copies
  // of everything copy_from takes; one reference, not loaded.
  GrObject* clone() const override;

  void add_ref() { refs_++; }
  // Drops one reference: 1 when that destroyed the object, else 0.
  int release();
  int32_t ref_count() const { return refs_; }

  void set_owner(DrwDrawing* drawing, DrwObject* object);
  DrwDrawing* drawing() const { return owner_drawing_; }
  DrwObject* owner() const { return owner_; }
  // The drawing path; with lower = 1 a lower-case copy kept process-wide.
  const GrString& drawing_path(int lower = 0) const;
  const GrString& drawing_name() const { return name_; }
  void set_drawing_name(const char* name) { name_.assign_cstr(name ? name : ""); }
  // The saved name while unloading, else the owner's identifier (or empty).
  GrString object_name() const;
  GrString routine_prefix() const;
  void copy_from(const PlObject& other);
  int text_contains(const char* text) const;

  // 0 success; -1 (or a check's code) on failure, with the last-error
  // record filled. keep_declarations = 1 keeps both declaration lists.
  int compile(DrwObject* object, int keep_declarations);

  // Events and requests.
  int has_event(int32_t event) const { return gui_subs.has_event(event); }
  // 1 when the script has a routine of a pointer event (0, 2, 5, 9, 10, 11).
  int wants_pointer_events() const;
  // Hands a request to the scheduler. Without a scheduler, or while the
  // object unloads, nothing is queued and the request is deleted.
  void post_request(PlRequest* request);
  // 1 when the code accepts the private start-up routine's entry.
  int has_startup_routine() const;
  // Once: posts the start-up routine (when the script has it), then
  // DrawLoad (when it has it and is not unloading).
  void on_load();
  // With a scheduler: marks the object unloading, keeps its name, and runs
  // DrawUnload at once (queued while the start-up is still pending).
  void on_unload();

  // The PLO record in the drawing stream (GUI_SUBS then TAG_SUBS, no size
  // word) and the object's records in the drawing's two script files.
  void read_sections(uint32_t file_id, GzStream& drawing, GrStreamFile& source, GrStreamFile& code_file,
                     DrwObject* object);
  void write_sections(uint32_t file_id, GzStream& drawing, GrStreamFile& source, GrStreamFile& code_file,
                      DrwObject* object);
  // Code file always; source file when the program mode is not 0 or the
  // code was not made by a compile.
  void load_script_files(uint32_t file_id, const char* owner, GrStreamFile& source, GrStreamFile& code_file);
  // Modes 2, 3 and 4: source file, then code file; mode 1: code file only.
  void save_script_files(uint32_t file_id, const char* owner, GrStreamFile& source, GrStreamFile& code_file);
  void read_script_data(GrStreamFile& stream, const char* owner);
  void write_script_data(GrStreamFile& stream, const char* owner);

  // The script as text: GUI_SUBS, TAG_SUBS and SOURCE sections. Import
  // retargets the code to this object and compiles it: 1 when the compile
  // failed (a warning is shown), else 0.
  int import_text(GrTextFile& file);
  void export_text(GrTextFile& file) const;
  // Marks the drawing and objects as holding an imported script and sets
  // the script from the names, the text, the routine names and the tags.
  void mark_imported(DrwDrawing* drawing, DrwObject* object, const char* code_text,
                     const char* const* routines, const PlTagSubs& tag_list);

  // Script editing services (defined in scripthost/pledit). Reports go to
  // a text report file; the tag-substitution access takes a PlTagSubArg;
  // rename_tag answers 0, or -1 with the reason in the error object and
  // the script unchanged.
  GrString full_object_name() const;
  void write_toc(GrTextFile& report) const;
  void write_compile_report(GrTextFile& report) const;
  int rename_tag(const char* old_name, const char* new_name);
  int get_tag_sub(intptr_t argument);
  int set_tag_sub(intptr_t argument);

  // Drawing services of the PLO handler (defined in scripthost/plobj).
  // 1 when the owner's parent rectangle holds the point; 0 without owner
  // or parent.
  int point_in_area(const GrPoint& point) const;
  // Enumerates the TAG_SUBS triggers, then declaration list B: the next
  // {tag id, tag name} record, or null at the end. state[1] is the caller's
  // cursor (0 starts over).
  PlTagRecord* next_tag_sub(DrwDrawing* drawing, DrwObject* object, int32_t* state);
  // One tag request per TAG_SUBS entry for the change described by `info`.
  void post_tag_sub_requests(const int32_t* info);
  void show_tag_subs();
  // Moves the routine prefix to the drawing's name and the object, then
  // compiles with a declaration scan: the compile's result.
  int retarget_and_compile(DrwDrawing* drawing, DrwObject* object);
  // Flag 1 of the argument replaces the drawing path, flag 2 the drawing name.
  int set_location_and_compile(DrwDrawing* drawing, DrwObject* object, intptr_t argument);

  TextRecord last_error;
  PlScriptText text;
  ScriptCode code;
  GrList objects;        // declaration list A: PlDeclObject items
  PlScriptTagList tags;  // declaration list B
  PlGuiSubs gui_subs;
  PlTagSubs tag_subs;
  uint32_t copied_word = 0;
  int32_t compiled = 0;
  GrString saved_object_name;
  int32_t unloading = 0;
  int32_t loaded = 0;

 private:
  GrString path_;
  GrString name_;
  DrwDrawing* owner_drawing_;
  DrwObject* owner_;
  int32_t refs_ = 1;
};

// The argument of getting and setting a tag-substitution entry: an id
// (2301-2350 a TAG_SUBS entry, 2299 an item of declaration list B counted
// from 1, 2298 accepted without effect) and a text of at least
// PL_TAG_SUB_TEXT bytes.
struct PlTagSubArg {
  int16_t id;
  int16_t position;
  char* text;
};
constexpr int PL_TAG_SUB_TEXT = 82;

// Compiles one complete text on the main engine instance: 0 with the block
// in *block, or -1 with the error record filled ("gro_badsrc_empty" for no
// text (-1) or a text of blanks and line ends (18), the engine's callback's
// error, or "gro_badcompunk" with the status).
int32_t plo_compile_text(const char* text, void** block, TextRecord& error);

// Posts the request of a tag routine entry for a change of the tag whose id
// is the fifth word of `info`; nothing when no trigger of the entry has it.
void pl_post_tag_request(PlObject* script, const PlTagSub& entry, const int32_t* info);
// The same for the entry at the 0-based index in the third word of `info`.
void pl_post_tag_request_at(PlObject* script, const PlTagSubs& section, const int32_t* info);

// The user line of the script's routine `routine` (by its qualified name),
// or -1.
int32_t plo_routine_line(const PlObject* script, const char* routine);
