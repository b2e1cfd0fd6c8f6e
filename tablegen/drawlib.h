// The narrow interface through which the table generator reaches the
// drawing library: the script engine, the drawing pass over the drawing
// list, the clean-up of compiled drawing copies and the library's texts.
//
// The drawing library is not part of this installation: the only
// implementation, drawlib_bound(), reports it missing (available 0) and
// every operation fails. The driver therefore stops any run that would
// process a drawing before it changes anything, naming the library and the
// drawing; a configuration without drawings never calls it.
#pragma once

#include "tablegen/lists.h"

struct DrawLib {
  const char* name;  // the library's name in messages
  int available;     // 0: not installed
  int (*engine_start)(const char* app_dir);  // 0 or the library's error
  int (*engine_stop)();
  // Processes the entries of a drawing list (rebuild: resolve every
  // reference again); 0, or -1.
  int (*drawing_pass)(const DrawingEntry* list, int rebuild);
  // Removes the compiled copies of a compiled file whose source is gone
  // (a "*.go" or "*.lso" found by the clean-up); 0, or -1.
  int (*clean_compiled)(const char* compiled);
  // The library's own text of a message key (the key when it has none).
  const char* (*text)(const char* key);
};

const DrawLib* drawlib_bound();
