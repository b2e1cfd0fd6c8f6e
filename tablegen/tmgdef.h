// The in-memory description of a table-generation script: one TableDef per
// TABLE, its HEADER and RECORD sections, their fields and skips, and the
// key-file entries a KEY, KEYCONST or KEYCHAR field translates through.
//
// All texts are copies owned by the description; a description lives until
// the program ends.
#pragma once

#include <cstdint>

struct CdTable;

// Field kinds.
enum FieldKind {
  FK_VALUE = 0,
  FK_TAG = 1,
  FK_TYPE = 2,
  FK_DESC = 3,
  FK_KEY = 4,
  FK_SKIP = 6,
  FK_DIM = 7,
  FK_DOM = 8,
  FK_CONST = 9,
  FK_KEYCONST = 10,
  FK_KEYCHAR = 11,
};

constexpr int32_t FIELD_COLUMN_UNKNOWN = -1;  // not looked up yet
constexpr int32_t FIELD_COLUMN_SKIP = -2;
constexpr int32_t FIELD_COLUMN_ABSENT = -3;   // looked up; the table has none

// One line of a key file: the value's leading word(s) and what they become.
struct KeyEntry {
  char* match;
  char* output;
  int32_t match_len;
  KeyEntry* next;
};

struct FieldDef {
  int32_t column;       // column index, or FIELD_COLUMN_*
  char* column_name;
  char format;          // D F O S T X, 0 for a skip
  int32_t size;
  int32_t kind;         // FieldKind
  char* dflt;           // default text; for a skip its fill value
  KeyEntry* keys;       // last key-file line first
  char* subst_table;    // null: no substitution
  char* subst_key;
  char* subst_value;
  int32_t subst_ready;  // set when the substitution table could be opened
  FieldDef* next;
};

// A HEADER or RECORD section.
struct SectionDef {
  char* table;         // configuration database table read
  char* name_column;   // HEADER: names the table written for each row
  char* join_column;   // RECORD: must equal the header row's name value
  char* spare;         // read, not used
  char** sort;         // column names, ended by a null entry; null: none
  int32_t sort_count;
  FieldDef* fields;
  int32_t domain_index;  // -1 until looked up
  char* domain_column;   // null: no DOMAIN line
  char domain_format;
  int32_t domain_size;
  CdTable* cursor;
  SectionDef* next;      // RECORD: the next record section
};

struct TableDef {
  void* output;          // the domain output written to (record writers)
  char* name;
  char* file_name;       // the text after FILE, kept and not used
  int32_t record_size;   // fields and skips of the first record section
  int32_t header_size;   // fields and skips of the header (0 without one)
  int32_t type_number;
  SectionDef* header;
  SectionDef* records;
  void* substs;          // substitution tables opened for this table
  TableDef* next;
};
