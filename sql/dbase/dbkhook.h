// The kit's storage error hook and severe hook as the SQL engine installs
// them, with the kit's code table (E4 codes and their message keys).
//
// Process-wide state (one program, one thread): the engine text (at most 255
// characters) and engine code that the last hook call left, whether the
// message file "cbase45" is loaded, the message switch (0 on), the
// duplicate-key quiet flag, and the texts printed since the last flush.
//
// Texts come from the message files (the common library's msg_get and
// msg_load unless the kit's user installs others): "CB4_DBERR" is a format
// taking the code (%d) and the code key's text (%s); "CB4_SEVERR" heads a
// severe error.
#pragma once

#include "sql/dbase/dbkit.h"

constexpr int kDbkEngineTextMax = 255;

struct DbkCodeKey {
  int code;
  const char* key;
};
// The kit's code table, ended by a row of code 0.
extern const DbkCodeKey kDbkCodeTable[];
// The message key of a code, or null.
const char* dbk_code_key(int code);

typedef const char* (*DbkMsgGet)(const char* key);  // text or the key itself
typedef int (*DbkMsgLoad)(const char* name);        // keys loaded, or -1

// Installs the message lookup; null functions: the message library's.
void dbk_hook_set_messages(DbkMsgGet get, DbkMsgLoad load);

// The hooks: install them into a context with dbk_hook_install.
int dbk_hook_error(DbkContext* ctx, int code, const char* const* texts);
void dbk_hook_severe(int code, const char* const* texts);
void dbk_hook_install(DbkContext* ctx);

const char* dbk_hook_text();      // engine text of the last failure
int dbk_hook_code();              // engine code of the last failure (0 none)
void dbk_hook_clear_code();
// -1 asks; 0 turns messages on; other values turn them off. Returns the
// previous setting (0 on, 1 off).
int dbk_hook_display(int mode);
// Prints a warning of the kit's user (at most 255 characters kept) on
// standard error, as failures are printed: not while messages are off, and
// once until the next flush (repeats are not counted). The failure's code
// and text stay as they were.
void dbk_hook_note(const char* text);
// Non-zero: a -340 (duplicate key) failure is recorded but not printed.
void dbk_hook_unique_quiet(int flag);
// Prints, once each, the texts that were met again since they were printed,
// with their counts ("<text> (N more times)"), and forgets them: they are
// printed again when they come back. Runs at exit too.
void dbk_hook_flush();
// Forgets the message-file flag and the state (tests).
void dbk_hook_reset();
