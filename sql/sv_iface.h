// The engine's call interface: connections to database directories and
// cursors over prepared statements. So far: open, close, commit, rollback
// and closing a cursor; prepare, execute and fetch follow with the
// statement executor.
#pragma once

#include "sql/sv_table.h"

// Supplied by the caller of sv_open and not copied: only the directory and
// the program name are read.
struct SvConnectBlock {
  const char* ident1;
  const char* ident2;
  const char* directory;
  const char* program;
  const void* extra1;
  const void* extra2;
};

struct SvCursor {
  SvDescArea* parameters;
  SvDescArea* outputs;
  SvConnection* connection;
  SvCursor* next;
  char* text;
  SvStatementState state;
};

constexpr int16_t SV_CONNECTION_MARK = 0x3000 | 4;

SvConnection* sv_open(const SvConnectBlock* block);
int sv_close(SvConnection* conn);
int sv_commit(SvConnection* conn);
int sv_rollback(SvConnection* conn);
int sv_close_cursor(SvCursor* cursor);
