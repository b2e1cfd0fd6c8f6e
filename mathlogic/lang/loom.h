// The procedure language translator's front end: its data model.
//
// One translator context (LoomCtx) holds everything a translation needs: the
// memory arena from which symbols, names, dimension records, token blocks and
// texts are taken, the 16 scope lists of symbols, the tag index, the source
// reader and lexer state, and the token streams. Nothing lives outside it, so
// a process may translate many times (tests, the fuzz target); loom_ctx_free
// releases all of it at once.
//
// Fatal conditions do not end the process here: loom_fatal records the first
// one (its key and formatted text) and sets ctx->fatal; from then on the
// lexer answers T_EOF, so every parsing loop ends and the call returns to the
// program's main, which prints the text and exits 1.
//
// Messages that are reported and continued (syntax errors, skipped tag
// records) go through ctx->say, one line at a time; it prints on standard
// output unless a test replaces it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "mathlogic/lang/tokens.h"

// ---- symbol flags ------------------------------------------------------------
enum : uint16_t {
  SYM_GLOBAL = 0x0001,
  SYM_LOCAL = 0x0002,
  SYM_PARAM = 0x0004,
  SYM_TAG = 0x0008,  // also: a procedure or C function known only by name
  SYM_KEYWORD = 0x0010,
  SYM_CONST = 0x0020,
  SYM_VAR_ARRAY = 0x0100,
  SYM_HAS_BODY = 0x0200,
  SYM_TAG_ARRAY = 0x0400,
  SYM_CF_VOID = 0x0800,
  SYM_CF_INT = 0x1000,
  SYM_CF_LONG = 0x2000,
  SYM_CF_DOUBLE = 0x4000,
  SYM_CF_TEXT = 0x8000,
};

constexpr int LOOM_SCOPES = 16;
constexpr int LOOM_MAX_DIMS = 8;
constexpr int LOOM_LINE_MAX = 1023;       // characters of a source line
constexpr int LOOM_NAME_MAX = 127;        // characters of a name or number
constexpr int LOOM_TEXT_SIZE = 130;       // token text: 127 + two quotes + NUL
constexpr int LOOM_INCLUDE_MAX = 32;      // nested include levels
constexpr int LOOM_BLOCK_CELLS = 513;     // cells per token block
constexpr int LOOM_TEXT_ELEM = 1026;      // bytes of a text variable (MAXMSG)
constexpr int LOOM_NEST_MAX = 200;
constexpr int LOOM_HASH = 4096;           // buckets of the scope 0 hash        // nested expressions and statements

// Dimensions of an array: for a tag array its tag id as base, for a variable
// array its byte offset; element size 2, 4, 8 or 1026 for variables.
struct DimRecord {
  int32_t base;
  int16_t count;
  int16_t elem_size;
  int16_t sizes[LOOM_MAX_DIMS];
};

struct ProcBody;

// One name: keyword, variable, array, tag, constant, procedure or C function.
struct PrgSymbol {
  int32_t value;      // a tag's ordinal; a procedure: 1 once its C was written
  char* name;
  uint16_t flags;     // SYM_*
  int16_t type;       // token code
  ProcBody* body;     // procedure or C function
  DimRecord* dims;    // arrays
  uint32_t tag_id;    // tag without dimensions
  char* text;         // constant: its value text
  int32_t offset;     // variable: byte offset
  int32_t value2;
  PrgSymbol* next;    // next (older) entry of the same scope list
  PrgSymbol* hnext;   // scope 0: next (older) entry of the same hash bucket
};

// ---- tag index -----------------------------------------------------------------
struct TagNode {
  PrgSymbol sym;
  TagNode* parent;
  TagNode* left;   // names that compare equal or above
  TagNode* right;  // names that compare below
};

struct LoomArena;

struct TagIndex {
  TagNode* root;
  int32_t count;         // entries in the tree
  int32_t next_ordinal;  // ordinal of the next tag added
  LoomArena* arena;
};

// ---- token streams -------------------------------------------------------------
struct TokenCell {
  int32_t code;
  int32_t has_text;  // T_DOT: the value is a source line text, not a line number
  int32_t line_no;   // T_DOT: the line number (also when the value is a text)
  PrgSymbol* ref;    // T_CALL: the symbol named (the value holds the name)
  union {
    PrgSymbol* sym;
    char* text;
    ProcBody* body;
    TokenCell* jump;
    int16_t i;
    int32_t l;
    double f;
    long line;
  } v;
};

struct TokenBlock {
  TokenBlock* next;  // older block
  TokenCell cells[LOOM_BLOCK_CELLS];
};

// A procedure or C function (or a source's top-level stream).
struct ProcBody {
  TokenBlock* blocks;     // newest first
  TokenCell* first;       // first cell of the stream
  TokenCell* cursor;      // next cell to take
  TokenCell* block_end;   // end of the current block
  PrgSymbol* locals;      // parameters and local declarations, newest first
  PrgSymbol* param_types; // one copy per parameter, last parameter first
  int16_t nparams;
  int32_t total;          // running byte total of locals (globals at top level)
};

// ---- source reader and lexer ----------------------------------------------------
struct LoomSource {
  FILE* f;
  char name[512];
  int line;
  char buf[LOOM_LINE_MAX + 2];
  int len;
  int pos;
  int at_eof;
  int lookahead;  // one saved character, 0 none
};

struct LoomLexer {
  LoomSource src;
  int pushed_code;  // valid while pushed_valid is set
  int pushed_valid;
  char pushed_text[LOOM_TEXT_SIZE];
  int last;         // code of the last token returned
  int depth;        // include depth
  int dot_no;       // line number of the last terminator
  int tok_line;     // line where the last token began (used in reports)
  int pushed_line;
  long ntok;        // tokens returned so far (progress check of the parser)
  char dot_line[LOOM_LINE_MAX + 2];  // the line of the last terminator
};

typedef void (*LoomSay)(void* user, const char* line);

struct LoomMailboxTag {
  char* name;
  int said;
  LoomMailboxTag* next;
};

struct LoomCtx {
  LoomArena* arena;
  PrgSymbol* scopes[LOOM_SCOPES];
  int scope;  // current scope index
  // Scope 0 also hashed by the lower-cased name (LOOM_HASH buckets, each
  // newest first), so lookups cost the same with thousands of procedures.
  PrgSymbol** hash0;
  TagIndex tags;
  LoomLexer lex;
  ProcBody* target;  // stream cells go to
  ProcBody* top;     // top-level stream of the current source
  TokenBlock* free_blocks;  // blocks of streams already written, for reuse
  int verbosity;
  char srcdir[512];  // folder of includes (a system path text)
  int errors;        // syntax errors reported so far
  int nest;          // depth of nested expressions and statements
  int tok;           // the parser's current token (not yet consumed)
  char tok_text[LOOM_TEXT_SIZE];
  int fatal;
  char fatal_key[32];
  char fatal_text[1200];
  LoomSay say;
  void* say_user;
  // Mailbox tags of the tag table (type 5): no procedure can use one, so
  // they are left out of the index without a word, and named only when a
  // procedure names one (report_parse_error), once each.
  LoomMailboxTag* mailboxes;
};

// ---- context -------------------------------------------------------------------
// A new context (null when memory is short); scope 0 current and empty.
LoomCtx* loom_ctx_new();
void loom_ctx_free(LoomCtx* ctx);

// Memory from the context's arena, zeroed; null when memory is short.
void* loom_alloc(LoomCtx* ctx, size_t size);
char* loom_strdup(LoomCtx* ctx, const char* text);
void* arena_alloc(LoomArena* a, size_t size);

// Prints one line through ctx->say.
void loom_say(LoomCtx* ctx, const char* line);
// The text of a message key filled with one text argument (or none) and
// printed as one line.
void loom_say_key(LoomCtx* ctx, const char* key, const char* arg);
// Records a fatal condition: `text` is the line the program prints. Only the
// first is kept; returns 0 for chaining into return statements.
int loom_fatal_text(LoomCtx* ctx, const char* key, const char* text);
// Fatal with the key's own text, or the key's text filled with one argument.
int loom_fatal(LoomCtx* ctx, const char* key);
int loom_fatal_arg(LoomCtx* ctx, const char* key, const char* arg);
int loom_fatal_int(LoomCtx* ctx, const char* key, long arg);
