// The script host's printer of script objects for the drawing dump: a PLO
// object's record line names its event routines (GUI_SUBS) and the sizes
// of its code and source; below it one line per tag routine trigger (with
// its trigger id and tag address), per declared tag (with its position and
// tag address) and per declared drawing object.
#pragma once

#include <cstdio>

#include "graphics/grtree.h"

// Prints the script object of a PLO drawing object at `depth`.
void plodump_object(FILE* out, const DrwObject* object, int depth);
// Hands the printer to the dump routines for the PLO type: 0 or -1.
int plodump_install();
