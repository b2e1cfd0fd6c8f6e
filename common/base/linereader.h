// Line, byte and block reads from a stdio stream that tell a failed read
// from the end of the file. A stdio read returns the same thing (null, EOF,
// -1, a short count) whether the file ended or the read failed; a reader
// that loops until "nothing more" takes a failed read for the end and goes
// on with half a file. Every reader of the system's own text files (lists,
// templates, key files, message files, procedure sources, device lists,
// name files) reads through these, so that a failed read stops it.
//
// Return codes (ReadRc):
//   RD_DATA   a line, a byte or a block was read;
//   RD_END    the file ended, nothing more was read;
//   RD_ERROR  a read failed (errno holds why, never 0): what was read before
//             it in the same call is not to be used.
// No state is kept beyond the stream's own: the functions are as safe from
// threads as the stream is.
#pragma once

#include <stddef.h>
#include <stdio.h>

enum ReadRc : int {
  RD_ERROR = -1,  // a read failed; errno holds why
  RD_END = 0,     // the file ended
  RD_DATA = 1,    // something was read
};

// What a stdio read that returned its failure value (null, EOF, -1, a short
// count) met: RD_ERROR when the stream's error indicator is set (errno as the
// failed read left it, EIO if that was 0), else RD_END.
ReadRc rd_ended(FILE* f);

// One line as fgets reads it: at most size-1 bytes, ending at and keeping
// its '\n'; buf always ends with '\0' (empty unless RD_DATA). size >= 2.
ReadRc rd_line(FILE* f, char* buf, size_t size);

// Drops the rest of a line that did not fit, up to and including its '\n'.
// RD_DATA when the '\n' was read, RD_END when the file ended first.
ReadRc rd_skip_line(FILE* f);

// One line of any length (getline): *buf grows as needed (free() it), *len
// is the line's length with its '\n' if it had one.
ReadRc rd_getline(FILE* f, char** buf, size_t* cap, size_t* len);

// Up to size bytes: RD_DATA with *got > 0 (fewer than size only at the end
// of the file), RD_END with *got == 0, or RD_ERROR.
ReadRc rd_block(FILE* f, void* buf, size_t size, size_t* got);

// One byte into *c (0..255). Inline: a reader that takes a file byte by
// byte pays one comparison for it.
inline ReadRc rd_char(FILE* f, int* c) {
  const int v = fgetc(f);
  if (v != EOF) {
    *c = v;
    return RD_DATA;
  }
  *c = EOF;
  return rd_ended(f);
}

// Reads the whole rest of a stream into a new buffer (malloc'd, with a '\0'
// after the data, which is not counted in *len). RD_DATA (even for an empty
// file: *len 0) or RD_ERROR (errno; ENOMEM when the buffer could not grow),
// *text null then.
ReadRc rd_all(FILE* f, char** text, size_t* len);
