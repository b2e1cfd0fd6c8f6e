// The code block the compiler writes and the loader reads: its layout, the
// operation codes of its stack code, and the small enumerations its records
// use. Everything is little-endian and position-free (no addresses).
//
// Layout:
//   header    "KXBC", u16 version (1), u16 0, u32 total size,
//             u32 CRC-32 (zlib polynomial) of every byte after the header
//   routines  u32 count; each: name, u8 kind (BcRoutineKind), u8 scope,
//             u8 result type, u16 result class ref, u8 parameter count,
//             per parameter u8 type and u16 class ref, u32 first line,
//             u32 last line, u32 code offset, u32 code length
//   variables u32 count; each: name, u16 owner routine (0xFFFF: module),
//             u8 scope (BcScope), u8 flags (BcVarFlag), u8 type,
//             u16 class ref, u8 dimensions, u32 upper bound per dimension
//   refs      u32 count; each: the extension class or member used: u8 kind
//             (BasDefKind), u8 type, u16 id, u16 get id, u8 min, u8 max,
//             u16 owner ref (the class ref of a member, else 0xFFFF), name
//   constants u32 count; each: name, u16 owner routine, u8 scope,
//             u16 literal index
//   literals  u32 count; each: u8 type; Integer, Long and Boolean an i32,
//             Double the 8 bytes of the IEEE value, String u32 length and
//             the bytes
//   code      u32 length, the bytes
//   lines     u32 count; each: u32 code offset, u32 source line (the code
//             from that offset on belongs to that line)
// A name is u8 length and the characters (no terminator). A class ref is an
// index into the refs section (0xFFFF: none).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  BC_VERSION = 1,
  BC_HEADER_SIZE = 16,
  BC_NO_REF = 0xFFFF,
};

enum BcRoutineKind : uint8_t { BC_SUB = 1, BC_FUNCTION = 2 };
enum BcScope : uint8_t { BC_SCOPE_PUBLIC = 1, BC_SCOPE_PRIVATE = 2, BC_SCOPE_LOCAL = 3 };
enum BcVarFlag : uint8_t {
  BC_VAR_PARAM = 1,   // a parameter (always by value)
  BC_VAR_RESULT = 2,  // the result slot of a Function (its first local)
  BC_VAR_HIDDEN = 4,  // a loop bound or Select value the compiler made
};

// Operation codes. Operands follow the code byte, little-endian:
// v = u16 variable index, l = u16 literal index, r = u16 ref index,
// n = u8 count, t = u32 code offset.
enum BcOp : uint8_t {
  BC_OP_INT = 1,        // i32: push an Integer
  BC_OP_LIT = 2,        // l: push a literal
  BC_OP_NOTHING = 3,    // push the empty object
  BC_OP_LOAD = 4,       // v: push a variable
  BC_OP_STORE = 5,      // v n(0): pop into a variable (converted to its type)
  BC_OP_SET = 6,        // v n(0): pop an object into a variable
  BC_OP_LOADX = 7,      // v n: pop n indexes, push the element
  BC_OP_STOREX = 8,     // v n: pop the value, then n indexes, store the element
  BC_OP_SETX = 9,       // v n: as STOREX for objects
  BC_OP_BIN = 10,       // u8 BcBin: pop b, pop a, push a op b
  BC_OP_NEG = 11,
  BC_OP_NOT = 12,
  BC_OP_JMP = 13,       // t
  BC_OP_JZ = 14,        // t: pop, jump when false
  BC_OP_JNZ = 15,       // t: pop, jump when true
  BC_OP_CALL = 16,      // u16 routine n: call a routine of the module
  BC_OP_BUILTIN = 17,   // u8 built-in n
  BC_OP_EXT = 18,       // r n: call an extension function or procedure; push an object constant
  BC_OP_MGET = 19,      // r n: pop args and receiver, push the member's value
  BC_OP_MPUT = 20,      // r n(0): pop value and receiver, put the property
  BC_OP_MCALL = 21,     // r n: pop args and receiver, call a method, drop any result
  BC_OP_LATE_GET = 22,  // l n: member named by a String literal, resolved at run time
  BC_OP_LATE_CALL = 23, // l n: as LATE_GET, the result dropped
  BC_OP_POP = 24,
  BC_OP_SWAP = 25,
  BC_OP_RET = 26,
  BC_OP_FORCHK = 27,    // v v v: push whether var is within end (by step's sign)
  BC_OP_FORSTEP = 28,   // v v: var = var + step
  BC_OP_RANGE = 29,     // pop hi, lo, value: push lo <= value <= hi
  BC_OP_PRINT = 30,     // pop a value and print it
  BC_OP_PRINTSEP = 31,  // u8 ',' or ';'
  BC_OP_PRINTEND = 32,
  BC_OP_RAISE = 33,     // pop an error number and raise it
};

// Built-in functions of BC_OP_BUILTIN, in the compiler's table order.
enum BcBuiltin : uint8_t {
  BC_FN_LEN, BC_FN_LEFT, BC_FN_RIGHT, BC_FN_MID, BC_FN_INSTR, BC_FN_UCASE, BC_FN_LCASE,
  BC_FN_TRIM, BC_FN_LTRIM, BC_FN_RTRIM, BC_FN_SPACE, BC_FN_STR, BC_FN_VAL, BC_FN_CHR, BC_FN_ASC,
  BC_FN_HEX, BC_FN_CINT, BC_FN_CLNG, BC_FN_CDBL, BC_FN_CSTR, BC_FN_CBOOL, BC_FN_ABS, BC_FN_INT,
  BC_FN_FIX, BC_FN_SGN, BC_FN_SQR, BC_FN_COUNT
};

enum BcBin : uint8_t {
  BC_BIN_OR = 1, BC_BIN_XOR, BC_BIN_AND, BC_BIN_EQ, BC_BIN_NE, BC_BIN_LT, BC_BIN_GT,
  BC_BIN_LE, BC_BIN_GE, BC_BIN_IS, BC_BIN_CAT, BC_BIN_ADD, BC_BIN_SUB, BC_BIN_MOD,
  BC_BIN_IDIV, BC_BIN_MUL, BC_BIN_DIV, BC_BIN_POW,
};

// The length of an instruction with operation code `op` (code byte and
// operands), or 0 for a code that is not an operation.
uint32_t bc_op_size(uint8_t op);

// CRC-32 with the zlib polynomial (reflected 0xEDB88320, initial and final
// inversion), continued from `crc` (0 to start).
uint32_t bc_crc32(uint32_t crc, const uint8_t* p, size_t n);

// The size in a code block's header when its magic and version are right and
// the size covers the header; 0 otherwise. Reads the header only.
uint32_t bc_header_size(const uint8_t* block);

// The size a code block's header claims when its magic, size and CRC check
// out against `avail` bytes; 0 otherwise.
uint32_t bc_checked_size(const uint8_t* block, size_t avail);
