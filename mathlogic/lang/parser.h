// Procedure language parser and token streams.
//
// A source is parsed into postfix token streams: one per procedure (its
// ProcBody) and one top-level stream per source holding the lines of its
// top-level C blocks. Declarations go into the symbol tables as they are
// read. Syntax errors are reported with file, line and token ("PRSERROR")
// and counted in ctx->errors; parsing goes on after a recovery.
//
// Token blocks hold 513 cells: when the cell after the one just taken would
// be cell 512, the taken cell becomes a T_JUMP cell pointing to the first
// cell of a new block, which is used instead. Readers step with next_cell,
// which follows jump cells.
#pragma once

#include "mathlogic/lang/loom.h"

// Parses one source file (system path text). 1 when it was read, 0 when it
// could not be opened (nothing reported). At include depth 0 a new top-level
// stream is started and ended with an end cell (code T_EOF).
int parse_top_level(LoomCtx* ctx, const char* path);

// Prints "PRSERROR" filled with file name, line, the key's text and the
// token text, and counts the error.
void report_parse_error(LoomCtx* ctx, const char* key, const char* token_text);
// Reports, then skips tokens to a terminator, an END or the end of the file
// (a BEGIN on the way skips to the next END); the stopper stays current.
void resync_statement(LoomCtx* ctx, const char* key, const char* token_text);

// Copies the lines of an inline C block (after its T_CBEGIN token) into
// T_CCODE cells of the target stream, up to a line beginning with "cend" or
// "CEND" after blanks (dropped) or the end of the file.
void read_c_block(LoomCtx* ctx);

// Appends a cell to the current target stream; null when memory is short
// (fatal "NOMEMORY" recorded).
TokenCell* emit_cell(LoomCtx* ctx, int code);
// A T_NUMBER cell: converted to T_INT, T_LONG or T_FLOAT (code 0 when the
// text is no number).
TokenCell* emit_number(LoomCtx* ctx, const char* text);

// Hands the token blocks of a stream that has been written back for reuse;
// the stream is empty afterwards (its body's other fields stay).
void release_stream(LoomCtx* ctx, ProcBody* body);

// A new, empty procedure body (stream without blocks).
ProcBody* body_new(LoomCtx* ctx);

// The cell at `c`, following jump cells; and the cell after `c`.
inline TokenCell* cell_at(TokenCell* c) {
  while (c && c->code == T_JUMP) c = c->v.jump;
  return c;
}
inline TokenCell* next_cell(TokenCell* c) { return cell_at(c + 1); }
