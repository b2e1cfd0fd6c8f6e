// The historian server's side of the request/reply wire: the 14-byte
// message header, the request bodies it receives, the reply bodies it
// sends, descriptor areas and rows, and bodies that travel in parts.
//
// Everything is read and written field by field, little-endian, with
// explicit widths. One bounded reader (HsrReader) serves every decoder: a
// count, a length or a text that would reach past the body marks the reader
// bad and is never read, so a decoder answers HSR_WIRE_MALFORMED instead.
// The writer (HsrWriter) grows its buffer as needed; a failed allocation
// marks it failed and nothing more is written.
//
// This codec is the server's own: the client library keeps its own, so
// that each side checks the other against the same tables.
#pragma once

#include <cstddef>
#include <cstdint>

// Function codes of the header (requests).
enum HsrFunction : uint16_t {
  HSR_FN_OPEN = 1,
  HSR_FN_CLOS = 2,
  HSR_FN_COMM = 3,
  HSR_FN_DESC = 5,
  HSR_FN_DSQL = 6,
  HSR_FN_CLST = 9,
  HSR_FN_PREP = 10,
  HSR_FN_EXEC = 11,
  HSR_FN_FTCH = 12,
  HSR_FN_MAXR = 19,
  HSR_FN_SCHM = 20,
  HSR_FN_LAST = 22,  // highest code with a name
};

// Result codes of the header (replies).
enum HsrResult : int16_t {
  HSR_SUCCN = 0,
  HSR_SUCCY = 1,
  HSR_CONNECT = 5,
  HSR_STMTID = 7,
  HSR_ENDOFFETCH = 8,
  HSR_INVOPEN = 11,
  HSR_NOTSUPPORTED = 16,
  HSR_DBERROR = 17,
  HSR_UNKNOWN = 18,
  HSR_TBLEXISTS = 20,
  HSR_NOTABLE = 22,
  HSR_SCHNOMATCH = 25,
  // A part of a body in parts that the historian does not hold (its first
  // part was refused, or the body gave way or was dropped): the request was
  // not taken and did nothing. Told once, at the body's last part.
  HSR_NOTTAKEN = 29,
};

// The name of a function code without its prefix ("OPEN" .. "FLTR"), or
// "UNKN"; and the code of such a name (or of a decimal number), 0 if none.
const char* hsr_function_name(uint16_t code);
uint16_t hsr_function_code(const char* name);

// ---- header -------------------------------------------------------------------
constexpr size_t HSR_HEADER_SIZE = 14;

struct HsrHeader {
  uint32_t mailbox;  // request: tag id of the reply mailbox
  uint16_t zero;
  uint16_t code;     // request: function code; reply: result (as u16)
  uint32_t id;       // message id: session x 65536 + slot
  uint16_t sender;   // task id of the writer
};

void hsr_get_header(const uint8_t in[HSR_HEADER_SIZE], HsrHeader* out);
void hsr_put_header(uint8_t out[HSR_HEADER_SIZE], const HsrHeader& h);

// ---- bodies in parts -------------------------------------------------------------
constexpr size_t HSR_PART_DATA = 60000;          // body bytes per part
constexpr size_t HSR_PART_HEADER = 8;            // u32 parts to come, u32 total
constexpr size_t HSR_MAX_BODY = 6 + 614400;      // largest body accepted
constexpr size_t HSR_ROW_BYTES = 614400;         // row bytes per message at most

struct HsrPart {
  uint32_t remaining;  // parts still to come after this one
  uint32_t total;      // whole body length
  const uint8_t* data;
  size_t length;
};
// 0, or -1 when the message is shorter than a part header.
int hsr_get_part(const uint8_t* msg, size_t len, HsrPart* out);
// Whether a part has the form of a part after the first of its body: a
// total in range, fewer parts to come than the total gives after its first,
// and the length that leaves (60000 bytes, the rest at the last).
bool hsr_later_part(const HsrPart& part);

// ---- reader and writer -------------------------------------------------------------
struct HsrReader {
  const uint8_t* p;
  size_t len;
  size_t pos;
  bool bad;  // something was asked past the end
};

HsrReader hsr_reader(const uint8_t* p, size_t len);
bool hsr_u16(HsrReader* r, uint16_t* v);
bool hsr_i16(HsrReader* r, int16_t* v);
bool hsr_u32(HsrReader* r, uint32_t* v);
// A NUL-terminated text; its NUL must lie inside the body.
bool hsr_text(HsrReader* r, const char** text, size_t* length);
bool hsr_bytes(HsrReader* r, const uint8_t** p, size_t n);
size_t hsr_left(const HsrReader* r);

struct HsrWriter {
  uint8_t* buf;
  size_t len;
  size_t cap;
  bool failed;
};

void hsr_writer_init(HsrWriter* w);
void hsr_writer_free(HsrWriter* w);
void hsr_put_u16(HsrWriter* w, uint16_t v);
void hsr_put_i16(HsrWriter* w, int16_t v);
void hsr_put_u32(HsrWriter* w, uint32_t v);
void hsr_put_text(HsrWriter* w, const char* text);  // with its NUL; none: a lone NUL
void hsr_put_bytes(HsrWriter* w, const void* p, size_t n);
// Rewrites a u16 already written at offset at.
void hsr_patch_u16(HsrWriter* w, size_t at, uint16_t v);

// ---- areas and rows ----------------------------------------------------------------
// Value types of an item: 0 16-bit logical, 1 16-bit integer, 2 double,
// 3 NUL-terminated text, 4 32-bit integer.
enum : int16_t { HSR_T_LOGICAL = 0, HSR_T_INT16 = 1, HSR_T_DOUBLE = 2, HSR_T_TEXT = 3, HSR_T_INT32 = 4 };
constexpr int HSR_MAX_ITEMS = 255;  // items of one area (columns of a table)
constexpr int16_t HSR_MAX_TEXT = 4096;  // bytes of a text item, NUL included

struct HsrItem {
  int16_t type;
  int16_t length;  // bytes per row (a text's NUL included)
  int16_t attr1;   // column class
  int16_t attr2;   // declared length
};

// 0 when the item's type is known and its length fits the type.
int hsr_check_item(const HsrItem& item);

// One value of a decoded request row.
struct HsrValue {
  bool null;
  const uint8_t* data;  // fixed items: length bytes; texts: the characters
  size_t length;        // text characters (NUL not counted)
};

// Reads one request row of n items: n indicators (0 null, 1 value), then
// the values present. False (reader bad) for anything past the body, an
// indicator other than 0 or 1, or a text longer than its item allows.
bool hsr_get_row(HsrReader* r, const HsrItem* items, int n, HsrValue* values);

// Reply rows: an indicator per item (0 null, 1 value) and the values.
void hsr_put_row(HsrWriter* w, const HsrItem* items, int n, const HsrValue* values);
// Bytes a reply row of these items takes at most.
size_t hsr_row_size(const HsrItem* items, int n);

// ---- requests ---------------------------------------------------------------------
enum HsrWire : int {
  HSR_WIRE_OK = 0,
  HSR_WIRE_MALFORMED = 1,   // counts or texts past the body
  HSR_WIRE_BAD_ITEM = 2,    // unknown area type or a length that does not fit it
  HSR_WIRE_TOO_MANY = 3,    // more items than an area may hold
};
// The reason as text (for the reply's text).
const char* hsr_wire_text(HsrWire rc);

// One request body, decoded. Texts point into the body.
struct HsrRequest {
  uint16_t function;
  uint32_t handle;         // connection or statement handle (all but OPEN)
  const char* texts[5];    // OPEN: home, home, database, task, mode;
                           // CLOS/CLST: database; DESC/MAXR: table;
                           // DSQL: SQL; PREP: SQL, database; SCHM: schema, table
  uint32_t number;         // PREP: statement reference; MAXR: maximum records
  int16_t rows;            // EXEC: row count; FTCH: rows wanted
  int16_t out_rows;        // PREP: output row capacity
  int16_t out_count;       // PREP: output items
  HsrItem out_items[HSR_MAX_ITEMS];
  int16_t par_rows;        // PREP: parameter row capacity
  int16_t par_count;       // PREP: parameter items
  HsrItem par_items[HSR_MAX_ITEMS];
  HsrReader rest;          // EXEC: positioned at the first row
};

// Decodes the body of a request of the given function. Functions without a
// known body decode as HSR_WIRE_OK with nothing read.
HsrWire hsr_decode_request(uint16_t function, const uint8_t* body, size_t len, HsrRequest* out);

// ---- replies ------------------------------------------------------------------------
// Reply body prefix: u32 code, i16 text flag, then the text (at most 255
// characters) or one zero byte.
void hsr_put_prefix(HsrWriter* w, uint32_t code, const char* text);
// An area: i16 item count, per item its description and name.
void hsr_put_area(HsrWriter* w, const HsrItem* items, const char* const* names, int n);
// A per-row result of an execute.
void hsr_put_row_result(HsrWriter* w, int16_t row, int16_t result, uint32_t code);
