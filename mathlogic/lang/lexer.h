// Procedure source reader, lexer and keyword file.
//
// Sources are read line by line: a line keeps at most 1023 characters (a
// longer one is reported "LINETOOLONG" and its rest skipped), trailing white
// space is cut and one newline appended, so every line, the last and a blank
// one too, ends with exactly one newline. Tokens are taken from the lines;
// a name's token is the code of the symbol it denotes (symtab.h).
#pragma once

#include "mathlogic/lang/loom.h"

// Empties scope 0, makes it current and enters the keyword pairs of the file
// (path: a system path text). 0, or -1 when the file cannot be opened.
// Entries that cannot be allocated are fatal "NOKEYMEM".
int load_keyword_file(LoomCtx* ctx, const char* path);
// The same over a text in memory (the fuzz target's fixed keywords).
int load_keyword_text(LoomCtx* ctx, const char* text, size_t size);

// Opens a source (system path text): name set, line 1. 0 or -1.
int open_source(LoomCtx* ctx, const char* path);
void close_source(LoomCtx* ctx);
// Next character of the current line, reading the next line at its end;
// -1 at the end of the file.
int read_char(LoomCtx* ctx);
// Code of the next token, its text in `text` (LOOM_TEXT_SIZE bytes).
int next_token(LoomCtx* ctx, char* text);
// Pushes one token back.
void unget_token(LoomCtx* ctx, int code, const char* text);
// Drops the rest of the current line (and a pending look-ahead), so reading
// goes on at the next line.
void lex_drop_line(LoomCtx* ctx);
// Reads one physical line whole, newline kept (one added when missing);
// 1, or 0 at the end of the file. The line number advances.
int lex_read_raw_line(LoomCtx* ctx, char* buf, size_t size);

// Converts a number text (a leading '-' negates): T_INT, T_LONG or T_FLOAT
// with the value in *cell (code and value set), or 0 after reporting
// "INVDIGIT" (bad characters) or "INVNUMBER" (out of range).
int lex_convert_number(LoomCtx* ctx, const char* text, TokenCell* cell);
