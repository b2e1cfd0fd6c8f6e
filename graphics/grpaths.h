// Drawing paths, file kinds and run-time copies.
//
// A drawing or script library is a family of files in a domain's "drw"
// folder sharing one base name:
//   g drawing, gs / gc its script source / code streams, pls / plc a script
//   library's source / code, gp gps gpc drawing parts, and the template
//   variants ts tc tps tpc tls tlc.
// A display program reads run-time copies beside the sources: g->go,
// gs->gso, gc->gco, pls->lso, plc->lco. The table generator uses every file
// under its own name and keeps the copies current.
//
// Copies are made safely: the bytes go to a temporary file in the target's
// folder, which takes the source's modification time to the nanosecond and
// is then renamed into place only when no target exists (renameat2 with
// RENAME_NOREPLACE). A half copy never carries a run-time name, and a copy
// is current only when both full time stamps are equal.
//
// drw_build_path and drw_map_file_kind raise (grerror.h); every other
// operation answers 0 / -1 or 1 / 0 and raises nothing. Names built here
// are lower-case; existing files are found without regard to case by the
// path resolver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/grgzstream.h"
#include "graphics/grobject.h"

// Raises -1 "gro_empappdir" when the application directory is empty; -6
// "gro_badpath" for a path that does not parse or would be cut; -2
// "gro_nomem" without memory for a path object.
GrString drw_build_path(const char* directory, const char* name, const char* ext);
// The script stream kind for a file name (see the mapping in grpaths.cpp).
// Raises -6 "gro_badfilespot" without a ".", -6 "gro_badfile" for another
// extension.
const char* drw_map_file_kind(const char* file_name, int source, int template_kinds);
GrString drw_kind_path(const char* directory, const char* name, int source);

int drw_is_gp_name(const char* file_name);
int drw_is_pls_name(const char* file_name);
int drw_file_exists(const char* file_name);
// Mask bits: 0x1 source, 0x2 code, 0x4 drawing scripts, 0x8 drawing part,
// 0x10 script library.
int drw_classify_file(const char* file_name, int mask);

int drw_set_current(const char* directory, const char* file_name);
int drw_get_current(char* dir_buf, size_t dir_size, char* name_buf, size_t name_size);
void drw_set_template_kinds(int value);
int drw_template_kinds();

GzStream* drw_open_stream(const char* file_name);
int drw_file_time(const char* file_name, int64_t* time);
// The newest time of a script library's files (seconds): 0, -1 none
// found, -2 a file could not be looked at (off the display layer).
int drw_newest_script_time(const char* directory, const char* library, int64_t* time,
                           int display);

// 0 the run-time copy (.go, .lso) has the source's time stamp; -1 it has
// not, or is missing; -2 a name or a file could not be looked at (the
// caller cannot tell).
int drw_compiled_is_current(const char* drawing_path);
int drw_delete_compiled(const char* drawing_path);
// 0, or -1 when a copy failed or a script stream (.gs, .gc) could not be
// looked at (one that is not there has no copy).
int drw_copy_compiled(const char* drawing_path);
// The copy step over Linux paths: 0, or -1 (also when dst exists).
int drw_copy_file(const char* src, const char* dst);
