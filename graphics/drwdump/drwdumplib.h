// Canonical text of a drawing: the header, every object with its common
// header and decoded type record, composite members and generic children,
// nested by indentation. Two drawings with equal text hold equal files'
// worth of data, which makes it the oracle of the round-trip tests.
#pragma once

#include <cstdio>

#include "graphics/drwfile.h"

// A printer of the type record of one object type that the dump routines
// cannot decode themselves (the script host's PLO): called with the
// object and the depth of its record line, it prints that line and any
// lines below it, indented one step deeper.
typedef void (*DrwDumpHook)(FILE* out, const DrwObject* object, int depth);
// Hands the dump routines the printer of one type code (null removes it):
// 0, or -1 when the table of printers is full.
int drwdump_set_hook(int type_code, DrwDumpHook hook);
// Prints the indentation of a record line at `depth`, as the dump does.
void drwdump_indent(FILE* out, int depth);
// Prints bytes as a quoted text, as the dump does.
void drwdump_quoted(FILE* out, const char* text, size_t n);

void drwdump_header(FILE* out, const DrwHeader* header);
// The objects of a drawing that has been read (or built).
void drwdump_objects(FILE* out, const DrwDrawing* drawing);
// Reads `file_name` as the table generator does and prints it: 0, or the
// reader's code (-1, -4, -5, -6, -7), after which nothing of the objects
// is printed.
int drwdump_file(FILE* out, const char* file_name);
