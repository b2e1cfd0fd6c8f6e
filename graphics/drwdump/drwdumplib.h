// Canonical text of a drawing: the header, every object with its common
// header and decoded type record, composite members and generic children,
// nested by indentation. Two drawings with equal text hold equal files'
// worth of data, which makes it the oracle of the round-trip tests.
#pragma once

#include <cstdio>

#include "graphics/drwfile.h"

void drwdump_header(FILE* out, const DrwHeader* header);
// The objects of a drawing that has been read (or built).
void drwdump_objects(FILE* out, const DrwDrawing* drawing);
// Reads `file_name` as the table generator does and prints it: 0, or the
// reader's code (-1, -4, -5, -6, -7), after which nothing of the objects
// is printed.
int drwdump_file(FILE* out, const char* file_name);
