// Internal state of the math-and-logic run-time library.
//
// Everything the library keeps lives in one record, tov_rt: the value stack
// and its cell pool, the task's kernel identity and lock levels, the bound
// tag lists and the procedure table with its triggers.
//
// Cell pool invariants:
// - every cell ever allocated belongs to exactly one of: the stack (top ..
//   next), the free list (reusable now), the freed list (returned by nfree
//   or an operator since the last clrstack), or a caller that popped it and
//   has not freed it yet;
// - cells are allocated in blocks and never given back before tov_stop, so a
//   pointer into a freed cell stays readable until clrstack reuses it;
// - the stack never holds more than TOV_STACK_MAX cells; a push beyond that
//   is a run-time error and pushes nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mathlogic/rtlib/include/tovren.h"

constexpr int TOV_STACK_MAX = 4096;  // cells on the stack at most
constexpr int TOV_BLOCK_CELLS = 32;  // cells per pool block
constexpr int TOV_TAGS_PER_LIST = 500;
constexpr int TOV_MAX_DIMS = 8;
constexpr int TOV_TAGREC_SIZE = 44;  // one record of a tag definition file
constexpr int TOV_TEXT_MAX = MAXMSG - 1;

// One tag of a bound list, from its tag definition record, with the kernel's
// logical type and caller size of its data type.
struct TovTag {
  uint32_t id;  // base id; an element adds its row-major offset to the index half
  int32_t type;
  int32_t ndims;
  int32_t dims[TOV_MAX_DIMS];
  uint16_t ltype;
  uint16_t usize;
  // Set at the start when the tag of this entry can no longer be read as the
  // program was built (TovRefusal): a procedure that uses it is stopped at
  // that use, with the tag named in the task's message tag.
  uint8_t refused;
  char name[52];
};

// Why an entry's tag cannot be read as built. A tag that stays of its kind
// (digital, number, text, mailbox) and shape, or only grew, is followed where
// it is now; anything else would make the built code read or write it
// wrongly (a scalar read that pops a subscript that is not there, a value
// taken as another kind, an element that no longer exists).
enum TovRefusal : uint8_t {
  TOV_TAG_OK = 0,
  TOV_TAG_GONE,        // no longer in the tag table
  TOV_TAG_NOW_ARRAY,   // a single value made an array
  TOV_TAG_NOW_SCALAR,  // an array made a single value
  TOV_TAG_OTHER_DIMS,  // another number of dimensions
  TOV_TAG_FEWER,       // a dimension shrank
  TOV_TAG_OTHER_KIND,  // digital, number, text or mailbox changed
};

struct tov_taglist {
  int count;
  TovTag tags[TOV_TAGS_PER_LIST];
};

// A procedure of the flattened tables with its trigger tag (TOV_NO_TRIGGER
// when it has none).
struct TovProc {
  void (*proc)(void);
  uint32_t trigger;
};
constexpr uint32_t TOV_NO_TRIGGER = 0xFFFFFFFFu;

struct TovBlock {
  TovBlock* next;
  TOVCELL cells[TOV_BLOCK_CELLS];
};

struct TovRuntime {
  // value stack
  TOVCELL* top;
  TOVCELL* bottom;       // last cell of the stack (null when empty)
  int depth;
  TOVCELL* free_cells;   // reusable now
  TOVCELL* freed_cells;  // reusable after the next clrstack
  TOVCELL* freed_tail;   // last cell of freed_cells, so clrstack splices in O(1)
  TovBlock* blocks;
  TOVCELL scratch;       // answer of tos() below the bottom
  int errors;
  void* c_locale;        // locale_t of "C" for reading numbers, made once
  // program arguments
  int argc;
  char** argv;
  // kernel
  int tid = -1;     // -1 while not registered
  int locks;        // levels taken by dolock and not yet released
  int exit_hooked;  // the exit handler is installed
  volatile int interrupted;  // set by the signal handler only
  uint32_t stat_tag, msg_tag;
  // bindings
  tov_taglist** lists;  // owned, nlists entries
  int nlists;
  TAGLIST*** slots;     // where each list was stored (the program's KXtags<n>)
  TovProc* procs;
  int nprocs;
  uint32_t* triggers;   // distinct trigger ids, in first-use order
  int ntriggers;
  // While the loop runs a procedure: where a use of a refused tag returns
  // to, so that the procedure computes nothing further on it.
  void* refuse_jump;    // jmp_buf*
};

extern TovRuntime tov_rt;

// Parses a tag definition file's bytes into `list` (logical types and sizes
// left 0): 0, or -1 when the file breaks a rule (count 0 then).
int tov_parse_tag_file(const unsigned char* data, size_t size, tov_taglist* list);

// Run-time error: the text of `key` filled with the procedure name and one
// detail text, on standard output; counted.
void tov_error(const char* key, const char* detail);
void tov_error_num(const char* key, long detail);
// A use of a tag that cannot be read as built (t->refused): the run-time
// error naming it and what changed, also in the task's message tag, and
// status 2 (error), so that the task does not read "running" while its
// procedures miss a tag. Inside the loop the procedure ends here (the call
// does not return); outside it the caller goes on with nothing accessed.
void tov_tag_refused(const TovTag* t);

// Cells (tovstack.cpp).
TOVCELL* tov_new_cell(void);       // from the pool, or null when memory runs out
void tov_push_cell(TOVCELL* c);    // onto the stack (frees it when the stack is full)
void tov_set_text(TOVCELL* c, const char* s);  // cut at TOV_TEXT_MAX
void tov_cell_to_text(TOVCELL* c);
int32_t tov_cell_int(const TOVCELL* c);      // int or long value, converted
double tov_cell_flp(const TOVCELL* c);
int tov_num_kind(const TOVCELL* c);          // TOV_INT, TOV_LONG or TOV_FLP
int32_t tov_flp_to_int(double v);            // truncates and saturates; NaN: 0 and an error
int32_t tov_wrap(int64_t v);
void tov_free_pool(void);

// A value of a tag's logical type and caller size in a kernel value buffer
// (at least 16 bytes; a message value points at the cell's text). False for a
// kind that cannot be written.
bool tov_encode_value(uint16_t ltype, uint16_t usize, TOVCELL* value, unsigned char buf[16]);
