// PLC address grammar: parses a tag's address text for the station's PLC
// family into a tag node, checks it against the family's data-table layout
// (file-type and sub-element tables, which are data below), and writes the
// address back as a DTL address text.
//
// Families (station record word at 44): 0/1 PLC-2, 2/3 PLC-3, 4 PLC-5,
// 5 PLC-5/250, 6 SLC 500. Address styles: 0 word address (any family),
// 1 PLC-3, 2 PLC-5, 3 PLC-5/250, 4 SLC 500, -1 invalid.
//
// Invariants of a node that `address` accepted: file number, element,
// context and bit lie in 0..32767 (bit -1: none), count in 1..32767, file
// type and sub-element index name entries of the style's tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum PlcType : int16_t {
  PT_BIN = 0, PT_INT2 = 1, PT_INT4 = 2, PT_BCD3 = 3, PT_BCD4 = 4, PT_UBCD = 5,
  PT_FLT = 6, PT_ASC = 7, PT_DIG = 8, PT_STRUCT = 9, PT_ST = 10, PT_AS_RC = 11,
};
constexpr int PLC_TYPE_NAMES = 11;

enum TagKind : int16_t { TK_DIGITAL = 0, TK_ANALOG = 1, TK_FLOAT = 2, TK_MESSAGE = 3, TK_LONG = 4 };

enum AddrStyle : int16_t {
  STYLE_INVALID = -1, STYLE_WORD = 0, STYLE_PLC3 = 1, STYLE_PLC5 = 2, STYLE_PLC250 = 3,
  STYLE_SLC = 4,
};

// Current operation of a section builder.
enum ForgeOp : int { OP_BLOCK_READ = 0, OP_BLOCK_WRITE = 1, OP_EXCEPTION_WRITE = 2,
                     OP_UNSOLICITED_READ = 3 };

constexpr int PLC_FAMILIES = 7;
struct PlcFamily {
  const char* dtl_name;  // name in DTL definitions
  const char* access;    // write access word in DTL definitions
  int16_t style;         // style of a letter address, -1 none
};
extern const PlcFamily kPlcFamily[PLC_FAMILIES];

// Sub-element entry; entry 0 of each table is the element itself.
struct SubElement {
  const char* name;
  int16_t bit;       // bit number of a bit entry, -1 for a word entry
  int16_t word;      // word offset within the element
  int16_t type;      // data type (DIG for bit entries)
  uint8_t writable;  // may be written by block and exception write
};
struct SubTable {
  const SubElement* entries;
  int16_t count;
};
struct FileRow {
  const char* letters;
  uint8_t octal;         // element and bit numbers written in octal
  int16_t default_file;  // used for file number 0 (PLC-5, SLC 500); -1 none
  int16_t words;         // words per element
  const SubTable* subs;  // null: no sub-elements
};
struct FileTable {
  const FileRow* rows;
  int16_t count;
};

struct TagNode {
  int16_t lsta;
  int16_t kind;
  uint32_t tag_id;
  int16_t style;
  int16_t data_type;
  int16_t context;
  int16_t file_type;
  int16_t file_number;
  int16_t element;
  int16_t sub;
  int16_t sub_type;
  int16_t word_offset;
  int16_t bit;
  int16_t count;
  int16_t elem_words;
  TagNode* next;
};

// Name of a PLC data type code ("?" outside the table).
const char* plc_type_name(int code);
// File-type table of a letter style (1..4); null for others.
const FileTable* style_files(int style);
// Family code that a node's style stands for (style 0: the station's own).
int style_family(int style, int station_family);
// The node's file-type row, null for a word address.
const FileRow* node_row(const TagNode* n);
// The node's sub-element entry, null when none is addressed.
const SubElement* node_sub(const TagNode* n);

// Leading digits as octal; 0 when the text does not begin with a digit, -1
// when a digit 8 or 9 is among them (large values saturate).
int octal_to_int(const char* text);

// Parses `text` for the family into the node (the caller has set station,
// kind, tag id, data type, count 1 and element words 1). 0 parsed, -1
// invalid; printed failures also set the style to -1.
int address(int family, const char* text, TagNode* node, int op);

// The family completions; `bit_text` is the text behind "/" or null.
int plc3_add(const char* letters, const char* sub, TagNode* node, int op, const char* bit_text);
int plc5_add(const char* letters, const char* sub, TagNode* node, int op, const char* bit_text);
int plc250_add(const char* letters, const char* sub, TagNode* node, int op,
               const char* bit_text);
int slc500_add(const char* letters, const char* sub, TagNode* node, int op,
               const char* bit_text);

constexpr size_t DTL_ADDRESS_SIZE = 22;
// Writes the node's DTL address text into `out` (at most 21 characters and
// the terminator) and returns the length of the whole text, which is above
// 21 when it did not fit.
size_t dtl_address_text(const TagNode* node, char out[DTL_ADDRESS_SIZE]);
