// Small routines of the drawing library: wildcard comparison, the library's
// quicksort and the empty hooks of the parts this build leaves out.
#pragma once

#include <cstddef>
#include <cstdint>

// Compares text with a wildcard pattern: 0 when it matches, otherwise 1 or
// -1 as an ordering of pattern against text (positive: the pattern sorts
// after the text). Case-sensitive.
//   *      any run of characters (the rest matches when it ends the pattern)
//   ?      any one character
//   [set]  one character of the set: a leading ^ negates it, \ takes the next
//          character literally, a-b adds a..b counting up in 8 bits (wrapping
//          through 255 to 0), at most 256 members; a - at the start or just
//          before ] is a member. A character outside the set answers 1.
//   \c     c compared literally
// A pattern that ends inside a set answers 1 and one that ends in a single
// \ answers -1: the pattern is never read past its end.
int wild_match(const char* pattern, const char* text);

// The same, comparing letters without regard to case (a-z as A-Z, set
// members too); a run of * counts as one.
int wild_match_ex(const char* pattern, const char* text);

// Sorts count elements of `size` bytes in place. The pivot of each range is
// its first element; compare(a, b) answers negative, 0 or positive. The
// smaller side of a split is sorted first by recursion and the larger one by
// the loop, so the stack stays shallow whatever the input order.
void gr_qsort(void* base, int count, size_t size, int (*compare)(const void*, const void*));

// Empty hooks through which text input and output objects call into parts
// this build leaves out.
int gobj_hook_none(intptr_t a, intptr_t b);
int gobj_hook_zero(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e);
void gobj_hook_void(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e);
void gobj_hook_begin();
void gobj_hook_notify(intptr_t a, intptr_t b, intptr_t c);
void gobj_hook_end(intptr_t a);

struct DrwDrawing;
struct DrwObject;

// The handler of the SECURE object type: answers 0 (not handled) to every
// message, so no SECURE object can be created.
uint32_t secure_handler(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t arg);
