// Bounded text copies: copying and appending C texts into buffers of a known
// size, in two kinds named for what they do with a text that does not fit.
//
//   *_whole  REFUSES: the whole text is copied, or nothing is written at all
//            and STR_ENOROOM comes back. For texts whose cut form would mean
//            something else (a path, a file name, a pattern).
//   *_cut    CUTS: copies what fits, always NUL-terminated, and says so with
//            STR_CUT. For texts meant for people (messages, labels).
//
// Return codes (StrRc): 0 the whole text is in place; positive: something
// was written but it is cut; negative: nothing was written. So `== STR_OK`
// asks "is the whole text there", `>= 0` asks "is dst a terminated text".
//
// Invariants: no function writes at or past dst + size; every text written
// ends with a NUL within the size; a negative code leaves dst untouched.
// There is no state: every function is safe to call from any thread (on
// buffers that thread owns).
#pragma once

#include <stddef.h>

enum StrRc : int {
  STR_OK = 0,         // the whole text was copied
  STR_CUT = 1,        // a cut text was written (a prefix, NUL-terminated)
  STR_ENOROOM = -1,   // the text does not fit (or size is 0): nothing written
  STR_EARG = -2,      // a null pointer, or (appending) dst holds no NUL
                      // within size: nothing written
};

// Copies src into dst (size bytes, NUL included), or nothing.
StrRc str_copy_whole(char* dst, size_t size, const char* src);
// The same for the first n characters of src (fewer when src ends first);
// src need not be terminated after them. For parts of a longer text.
StrRc str_copy_whole_n(char* dst, size_t size, const char* src, size_t n);
// Copies at most size - 1 characters of src and a NUL. STR_CUT when src was
// longer; size 0 writes nothing (STR_ENOROOM).
StrRc str_copy_cut(char* dst, size_t size, const char* src);
// The same for the first n characters of src (fewer when src ends first).
StrRc str_copy_cut_n(char* dst, size_t size, const char* src, size_t n);

// Appends src to the text in dst so that the result, counted from dst, uses
// at most `size` bytes with its NUL; or appends nothing.
StrRc str_append_whole(char* dst, size_t size, const char* src);
// Appends what fits of src (STR_CUT when not all of it did; a text already
// filling the size gets nothing appended, and STR_CUT unless src is empty).
StrRc str_append_cut(char* dst, size_t size, const char* src);

// A new allocation holding a copy of text (free() it); null for null or when
// memory is short.
char* str_dup(const char* text);
// Pointer to the terminating NUL of text; null for null.
char* str_end(char* text);
const char* str_end(const char* text);

// White space (blank, tab, line ends, form feed, vertical tab) cut in place:
// str_rtrim at the end, str_ltrim at the start (the text moves left),
// str_trim both. Each returns text (null for null).
char* str_rtrim(char* text);
char* str_ltrim(char* text);
char* str_trim(char* text);
