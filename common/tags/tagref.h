// TagRef: the parsed form of a textual tag reference
//   [node:]name[i][j]...[.member]
// in a fixed 78-byte record that begins with the magic 0x9999, and the
// operations on it: parsing and checking each part, writing it back, the
// element offset of indices against declared dimensions, and resolving a
// reference to a tag id through the application's object table.
//
// Invariants of a record that has its magic: every text field is
// NUL-terminated within its field; node and member hold letters, digits and
// "@$_" only, the name also '.'; none of them begins with a digit; the index
// text, when not empty, parses as [n][m]...
//
// Result codes (enum TagRefResult below; a scheme of its own, apart from the
// tag lists' TL_ codes): TAGREF_OK (0) success; failures are negative:
// TAGREF_ENOTFOUND (-1) no such object in the object table, TAGREF_EBADREC
// (-2) record null or without magic, TAGREF_ENULL (-3) a required argument
// is null, TAGREF_ESYNTAX (-5) syntax error, TAGREF_ECHAR (-6) a character
// not allowed, TAGREF_ETOOLONG (-7) too long, TAGREF_EDIMS (-8) bad index or
// dimension syntax, TAGREF_EDIMSLONG (-9) index text too long,
// TAGREF_ECOUNT (-10) a different number of indices than declared,
// TAGREF_ERANGE (-11) an index or dimension out of range, TAGREF_EMEMBER
// (-12) a member where none is allowed. Calls that answer a count or a
// length give it in place of TAGREF_OK.
//
// Threads: the functions keep no state of their own; a record must not be
// changed by one thread while another uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/ct/objtable.h"

constexpr uint16_t TAGREF_MAGIC = 0x9999;
constexpr int TAGREF_MAX_TEXT = 48;  // whole reference text
constexpr int TAGREF_MAX_NODE = 8;
constexpr int TAGREF_MAX_NAME = 32;
constexpr int TAGREF_MAX_DIMS = 16;
constexpr int TAGREF_MAX_MEMBER = 16;
constexpr int TAGREF_MAX_KEY = 32;  // node:name.member together

// Error tag id: data-type half 0xFFFF, index half 0xFFFE.
constexpr uint32_t TAGREF_ERROR_ID = 0xFFFEFFFFu;

enum TagRefResult {
  TAGREF_OK = 0,
  TAGREF_ENOTFOUND = -1,   // not in the object table
  TAGREF_EBADREC = -2,     // record null or without magic
  TAGREF_ENULL = -3,       // a required argument is null
  TAGREF_ESYNTAX = -5,     // syntax error
  TAGREF_ECHAR = -6,       // a character not allowed
  TAGREF_ETOOLONG = -7,    // too long
  TAGREF_EDIMS = -8,       // bad index or dimension syntax
  TAGREF_EDIMSLONG = -9,   // index text too long
  TAGREF_ECOUNT = -10,     // a different number of indices than declared
  TAGREF_ERANGE = -11,     // an index or dimension out of range
  TAGREF_EMEMBER = -12,    // a member where none is allowed
  TAGREF_EREAD = -13,      // the object table could not be read
};

// Kinds of value_text_kind.
enum TagRefValueKind {
  VALUE_TEXT_OTHER = -1,  // anything else, or null
  VALUE_TEXT_TAG = 1,     // a tag name
  VALUE_TEXT_NUMBER = 2,
  VALUE_TEXT_STRING = 3,  // a quoted string
};

// Which pieces of a reference tagref_format prints (or-ed together).
enum { TAGREF_NODE = 1, TAGREF_NAME = 2, TAGREF_DIMS = 4, TAGREF_MEMBER = 8 };

struct TagRef {
  uint16_t magic;
  char node[TAGREF_MAX_NODE + 1];
  char name[TAGREF_MAX_NAME + 1];
  char dims[TAGREF_MAX_DIMS + 1];
  char member[TAGREF_MAX_MEMBER + 1];
};
static_assert(sizeof(TagRef) == 78, "TagRef is 78 bytes");
static_assert(offsetof(TagRef, node) == 2 && offsetof(TagRef, name) == 11 &&
                  offsetof(TagRef, dims) == 44 && offsetof(TagRef, member) == 61,
              "TagRef field offsets");

TagRef* tagref_new();         // initialised record, null when out of memory
void tagref_free(TagRef* r);  // clears the magic and frees; no magic: left alone
TagRef* tagref_init(void* memory);  // clears 78 bytes, sets the magic

int tagref_parse(TagRef* r, const char* text);
// tagref_parse, then TAGREF_EMEMBER (member emptied) when a member was given.
int tagref_parse_plain(TagRef* r, const char* text);

// Store one part after checking it; an empty text empties the field.
int tagref_set_node(TagRef* r, const char* text);
int tagref_set_name(TagRef* r, const char* text);
int tagref_set_member(TagRef* r, const char* text);
int tagref_set_dims(TagRef* r, const char* text);

// 1 when the text is empty or begins with an allowed non-digit and goes on
// with allowed characters, else 0. Letters are A-Z and a-z only.
int tagref_name_ok(const char* text, const char* extra);
int tagref_char_ok(int c, const char* extra);

// "[n][m]..." or "n,m,...": the number of values (up to `capacity` of them
// stored, the rest of the array zeroed) or a negative code.
int tagref_parse_dims(const char* text, uint16_t* out, int capacity);
int tagref_parse_dim_list(const char* text, uint16_t* out, int capacity);

// Row-major offset of `indices` within `dims` (numbers taken pairwise from
// the right; any non-digit separates numbers).
int tagref_element_offset(const char* indices, const char* dims, uint16_t* offset);
// The record's element offset added to (subtracted from) the index half of
// *id; on failure *out is TAGREF_ERROR_ID.
int tagref_offset_add(const TagRef* r, const uint32_t* id, const char* dims, uint32_t* out);
int tagref_offset_sub(const TagRef* r, const uint32_t* id, const char* dims, uint32_t* out);

// Writes the selected parts; returns the length they need (so a null buffer
// measures), TAGREF_EBADREC for a bad record. At most size - 1 characters and a NUL go
// into the buffer.
int tagref_format(const TagRef* r, int mask, char* buf, int size);

// Looks the reference (node:name.member, no indices) up in an open object
// table: TAGREF_OK found, TAGREF_ENOTFOUND absent (also when the table
// cannot be read).
int tagref_find_object(const TagRef* r, CtFile* ct, ObjectRecord* out);
// tagref_find_object, then the element offset of the reference's indices
// against the record's dimensions added to the record's tag id.
int tagref_resolve(const TagRef* r, CtFile* ct, uint32_t* id);

// 0 when the first character alone may begin a tag reference, else -1 (a
// yes/no answer, not a result code).
int tagref_first_char_ok(const char* text);
// What a value text begins as: VALUE_TEXT_TAG, _STRING, _NUMBER or _OTHER.
int value_text_kind(const char* text);
