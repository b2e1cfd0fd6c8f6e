// The builder's script steps: drawings with script objects and script
// libraries made through the script host's own operations, since no
// drawing editor exists here. Drawings themselves come from kxdrwbuild
// (graphics/drwbuild), which knows nothing of scripts.
//
// Where the files go. A drawing or library named N of domain D lives at
// <app>/D/drw/N, and its script files beside it (N's stem with "gs"/"gc"
// for a drawing, "pls"/"plc" for a library). The script object of a PLO
// takes D and N from the drawing library's current drawing when it is
// made, so:
//
//   1. The program answers 3 from in_table_generator() (both script files
//      are written in mode 3; in mode 1 only the code files would be).
//   2. pbuild_start(app) once: the script host's table is installed, the
//      engine started (the compile needs it), <app> is the application
//      directory.
//   3. Per drawing: drw_set_current(D, N); build the drawing with
//      kxdrwbuild; pbuild_script for each scripted composite; then
//      drw_write_file(d, "<app>/D/drw/N") writes N and its two script
//      files.
//   4. Per library: pbuild_library(D, "name.pls", code, tags).
//
// Routine names in a script's code carry its routine prefix: the drawing
// name without its extension and the PLO's identifier
// (pbuild_prefix("tank.g", "Script") is "tank_Script_"); event routines
// are found by it at run time. Tags are the names the caller lists: the compile
// declares exactly those of the script's names that are listed (their tag
// ids stay unresolved, type word 0, until the table generator gives them
// addresses); other names are the composite's children, found by their
// name field (DrwObject::name, which dbuild_* leaves empty: set it), or
// variables, which the code must Dim.
//
// Example (a script on composite "Panel" with a Click routine and a tag
// routine Tick that PUMP_COUNT starts):
//
//   const std::string p = pbuild_prefix("tank.g", "Script");
//   const std::string code = "Sub " + p + "Click(Button As Integer, X As Long, Y As Long)\n"
//                            "  LEVEL.Value = Lamp.Width + TEMP.Value\nEnd Sub\n"
//                            "Sub " + p + "Tick()\nEnd Sub\n";
//   const char* const events[] = {"CLICK", nullptr};
//   const char* const ticks[] = {"PUMP_COUNT", nullptr};
//   const PbTagRoutine tick{"Tick", ticks};
//   const char* const tags[] = {"LEVEL", "TEMP", "PUMP_COUNT", nullptr};
//   PbScript s{code.c_str(), events, &tick, 1, tags};
//   DrwObject* plo = pbuild_script(d, panel, "Script", s);   // null: pbuild_error()
#pragma once

#include <string>

#include "graphics/grtree.h"

// A tag routine: the routine's own name (without prefix) and the tag names
// whose changes start it, ending with a null.
struct PbTagRoutine {
  const char* routine;
  const char* const* triggers;
};

struct PbScript {
  const char* code;                  // the script's source text
  const char* const* events;         // event routine names ("CLICK", "DRAWLOAD", ...), null-ended; may be null
  const PbTagRoutine* tag_routines;  // may be null
  int tag_routine_count;
  const char* const* tags;           // names declared as tags, null-ended; may be null
};

// Installs the script host's table, sets the application directory and
// starts the script engine: 0, or -1 when the engine does not start.
int pbuild_start(const char* app_dir);

// The routine prefix of a script in drawing `drawing_name` on the PLO with
// identifier `ident`.
std::string pbuild_prefix(const char* drawing_name, const char* ident);

// Adds a PLO object with identifier `ident` as a generic child of
// `composite` (which must already be in `drawing`), gives its script
// object the code, the event routines and the tag routines (their triggers
// numbered from 2301), marks the drawing as holding an imported script and
// compiles with `tags` declared. The PLO, or null with the reason in
// pbuild_error() (the PLO is then removed again).
DrwObject* pbuild_script(DrwDrawing* drawing, DrwObject* composite, const char* ident, const PbScript& script);

// Makes the script library `library_name` (a "pls" name) of `domain`: its
// source set, compiled with `tags` declared, and both script files
// written. 0, or -1 with the reason in pbuild_error().
int pbuild_library(const char* domain, const char* library_name, const char* code, const char* const* tags);

// The reason of the last failure of a step ("" when none).
const char* pbuild_error();
