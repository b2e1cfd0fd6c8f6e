// The application's object table "ct/object.ct" (tag name -> tag id) and
// the per-domain default-value tables "<domain>/ct/defval.ct".
//
// Object table: one or more tables "TAG" (type 0, no header, 170-byte
// records), at most 65535 records each, the records in ascending byte order
// of their names (compared over at most 32 bytes) across all tables.
// Records are numbered across the tables in order, from 0.
//
// ObjectRecord (170 bytes, every text NUL-padded with its last byte NUL):
//   0 name[33]  33 domain[17]  50 type[9]  59 description[81]
//   140 dimensions[17]  157 flags[5]  162 u16 persistence
//   164 u16 change bits  166 u16 segment  168 u16 offset
// DefvalRecord (88 bytes, tables "DEF"): 0 u16 segment, 2 u16 offset,
//   4 u16 message length, 6 u16 element count, 8 value[80].
#pragma once

#include <cstdint>

#include "common/ct/ct.h"

constexpr uint32_t OBJECT_RECORD_SIZE = 170;
constexpr uint32_t DEFVAL_RECORD_SIZE = 88;
constexpr uint32_t CT_TABLE_MAX_RECORDS = 65535;
constexpr size_t OBJECT_NAME_CMP = 32;  // names compare over at most 32 bytes

// Persistence codes of the object record.
enum : uint16_t {
  OBJ_PERSIST_NONE = 0,
  OBJ_PERSIST_TIMED = 1,
  OBJ_PERSIST_EXCEPT = 2,
  OBJ_PERSIST_BOTH = 3,
  OBJ_PERSIST_DOMAIN = 4,
};

struct ObjectRecord {
  char name[33];
  char domain[17];
  char type[9];
  char description[81];
  char dimensions[17];
  char flags[5];
  uint16_t persistence;
  uint16_t change_bits;
  uint16_t segment;
  uint16_t offset;
};

struct DefvalRecord {
  uint16_t segment;
  uint16_t offset;
  uint16_t message_length;
  uint16_t element_count;
  uint8_t value[80];
};

// Record codecs.  Texts longer than their field are cut; the last byte of
// every text field of an object record is NUL.
void object_record_encode(uint8_t out[OBJECT_RECORD_SIZE], const ObjectRecord* r);
void object_record_decode(ObjectRecord* r, const uint8_t in[OBJECT_RECORD_SIZE]);
void defval_record_encode(uint8_t out[DEFVAL_RECORD_SIZE], const DefvalRecord* r);
void defval_record_decode(DefvalRecord* r, const uint8_t in[DEFVAL_RECORD_SIZE]);

// Rules that fill the object and default-value records from the texts of a
// tag's description.
uint16_t object_persistence_code(const char* word);  // prefix of NONE/TIMED/...
uint16_t object_change_bits(const char* word);        // 1 when it begins "ON"
// The element count a tag's dimension text declares: the one reading of
// the text for the storage a tag gets, the check of its address, its
// default values and every tool that writes the tables. The text is a list
// of decimal dimensions "2,3" or the bracket form "[2][3]", blanks around it
// allowed, of at most the 16 characters the object record keeps; a blank
// text declares one element. The product of the dimensions, 1 to
// OBJECT_ELEMENTS_MAX, or one of the codes below.
constexpr long OBJECT_ELEMENTS_MAX = 65534;  // a segment's count stays below 65535
enum : long {
  OBJ_DIM_TEXT = -1,      // not such a list (or longer than the record keeps)
  OBJ_DIM_TOO_MANY = -2,  // a dimension or the product of 65535 or more
  OBJ_DIM_NONE = -3,      // a dimension of 0: no element at all
};
long object_element_count(const char* dimensions);
// Default-value record of a tag: 1 when the tag gets one (filled into *out),
// 0 when it gets none, -1 when its dimension text gives no element count
// (object_element_count; *out is then cleared).  `message_length` is the
// tag's message length.
int defval_build(DefvalRecord* out, const char* type_name, uint16_t segment, uint16_t offset,
                 uint16_t message_length, const char* dimensions, const char* default_text);

// Compares two tag names the way the object table is ordered.
int object_name_cmp(const char* a, const char* b);

// ---- lookup in an object table ----
// Opens "ct/object.ct" under the application directory; the first table must
// have 170-byte records (else 11).  Codes of ct.h; the file is closed on
// every failure.
int object_open(CtFile* ct, const char* app_dir);
// The same for "ct/object.<ext>" (ext null: "ct").
int object_open_ext(CtFile* ct, const char* app_dir, const char* ext);
int object_open_ok(CtFile* ct, const char* app_dir);  // 0 or -1
// 0 found (record decoded into *out); -1 absent, or for a null argument;
// -2 when the table could not be read (a failed read is no answer: the
// name may lie in the part not read).
int object_find(CtFile* ct, const char* name, ObjectRecord* out);
// 0 with the number of records of all tables, or -1.
int object_count(CtFile* ct, uint32_t* total);
// 0 when `count` raw 170-byte records from global index `first` were copied
// into `buffer` one after another, else -1.
int object_read_range(CtFile* ct, void* buffer, uint32_t first, uint32_t count);
