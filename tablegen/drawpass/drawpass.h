// The table generator's drawing pass: every drawing ("g") and script
// library ("pls") listed in NDISP is read with the drawing library, each
// tag name in its tag fields gets its address from the tag allocator, a
// changed drawing is written back, and the run-time copies beside it (go,
// gso, gco; lso, lco) are kept current.
//
// Every path the pass reads, writes, copies or deletes is
// <application>/<domain>/drw/<name>: a domain or drawing name that is
// absolute or holds "..", a backslash or a control character is refused
// with "INVFILE". A drawing whose write-back fails keeps its file and its
// old copies and gets no new copy.
//
// Drawings named on the command line (the named list) are found by the
// drawing column of NDISP; their rows give the domains, and their tag
// fields are all resolved again.
#pragma once

#include "graphics/grtree.h"

// DISPL_REFUSED: the file is no drawing (its header is refused), said so
// by name.
enum DisplOpenCode { DISPL_FAILED = -1, DISPL_NOTHING = -5, DISPL_REFUSED = -6 };

// What a pass run knows: the application folder, the rebuild flag (every
// tag field resolved again) and the verbosity of the traces.
struct DrawPass {
  const char* app;
  int rebuild;
  int verbosity;
};

// The pass as the program runs it: the named list when it holds
// drawings (rebuilding them), else every NDISP row. The number of entries
// taken, or -1 when NDISP could not be read.
int drawing_pass(const char* app, int rebuild, int verbosity);

// Fills the drawing record from a file: -1 failure (any header refusal,
// unreadable objects), -5 nothing to resolve (flag 0x800 clear without
// rebuild), otherwise the number of objects read (0 for a script library).
// *reresolve is 1 when the header asks for every field to be resolved.
int displ_open(const DrawPass* pass, DrwDrawing* drawing, const char* domain, const char* full_name,
               int* reresolve);

// Walks the objects depth-first (composite members through message 7 with
// 0x500) and resolves every object with flag 0x100 and generic children
// when flag 0x800, the re-resolve flag or the rebuild flag is set; clears
// 0x800 of each object resolved. 1 when any object was resolved.
int drw_walk_tag_objects(const DrawPass* pass, const char* domain, DrwDrawing* drawing,
                         DrwObject* first, int reresolve);
// Gives every tag-name field of the object's generic children (and theirs,
// recursively) its address: segment then offset, little-endian, in the
// field's first four bytes; 0xFFFF:0xFFFF when the allocator has none.
void drw_resolve_tags(const DrawPass* pass, const char* domain, DrwDrawing* drawing, DrwObject* object);

// Processes one drawing: 0, or -1 (not readable, not written back).
int drawpass_one(const DrawPass* pass, const char* domain, const char* name, const char* full_name);

// 1 when a domain or file name may form part of a drawing path.
int drawpass_name_safe(const char* name);

// The clean-up of a full build: a "*.go" / "*.lso" whose "g" / "pls" is
// gone loses its copies. 0, so that the walk goes on; -1 (named on the
// error output) when the source cannot be looked at or the copies cannot
// be removed: the walk ends and the run fails.
int drawpass_clean_compiled(const char* compiled);
