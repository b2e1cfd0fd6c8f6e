// The narrow interface through which the table generator reaches the
// drawing library: the script engine, the drawing pass over the drawing
// list table, the clean-up of compiled drawing copies and the library's
// texts. The generator's own library sits below the drawing library, so
// the implementation lives above both (tablegen/drawpass) and the program
// takes it from drawlib_bound().
#pragma once

struct DrawLib {
  const char* name;                          // the library's name in messages
  int (*engine_start)(const char* app_dir);  // 0 or the engine's error
  int (*engine_stop)();                      // 0 or the engine's error
  // The drawing pass over NDISP for the application folder: the number of
  // drawing list entries taken (for drawings named on the command line,
  // the rows of those drawings), or -1 when NDISP could not be read.
  int (*drawing_pass)(const char* app_dir, int rebuild, int verbosity);
  // Removes the run-time copies of a "*.go" or "*.lso" found by the
  // clean-up when its source is gone; 0 (the walk goes on), or -1 when the
  // source could not be looked at or the copies not removed (the walk
  // ends and the run fails).
  int (*clean_compiled)(const char* compiled);
  // The library's own text of a message key (the key when it has none).
  const char* (*text)(const char* key);
};

const DrawLib* drawlib_bound();
