// The reader of table-generation scripts: tabmill/<name>.tmg, found along
// the search root (KXPATH), else under the installation root (KXHOME), is
// read token by token into TableDef descriptions (tmgdef.h), and key files
// key/<lang>/<name>.key are loaded once per run into key-entry lists.
//
// Invariants:
// - The reader never stops on a fault of the text: it warns
//   (tabmill_warning) with the token's text and goes on with the token it
//   has. A file that cannot be read ends the run by name (tabmill_fatal),
//   never taken for the end of the file.
// - A token holds at most TMG_TOKEN_MAX characters; a longer one is cut with
//   the warning "TOKLONG". A key-file line holds at most TMG_KEYLINE_MAX
//   characters; the rest of a longer one is dropped with "KEYLONG", and a
//   line of one word is skipped with "KEYWORD".
// - Descriptions and key entries live in the reader's own store until
//   tmg_release.
#pragma once

#include <cstddef>

#include "tablegen/tmgdef.h"

constexpr int TMG_TOKEN_MAX = 31;
constexpr int TMG_KEYLINE_MAX = 127;

// Tokens.
enum TmgToken {
  TK_EOF = -1,
  TK_INVALID = 0,
  TK_TABLE = 1,
  TK_HEADER = 2,
  TK_RECORD = 3,
  TK_FIELD = 4,
  TK_TAG = 5,
  TK_TYPE = 6,
  TK_DESC = 7,
  TK_KEY = 8,
  TK_COMMA = 9,
  TK_NUMBER = 10,
  TK_WORD = 11,
  TK_DEFAULT = 12,
  TK_SKIP = 13,
  TK_FILE = 14,
  TK_SORT = 15,
  TK_DIM = 16,
  TK_DOM = 17,
  TK_DOMAIN = 18,
  TK_CONST = 19,
  TK_KEYCONST = 20,
  TK_SUBST = 21,
  TK_KEYCHAR = 22,
  TK_NO_ONLINE_EXT = 23,
};

// Finds and opens the script of a table file ("SYS" finds tabmill/sys.tmg);
// report: warn "SCRFILE" even at verbosity 0. 0 open, -1 not.
int tmg_open(const char* table_file, int report);
// Finds an installation file by its relative name: along the search root
// (KXPATH), else under the installation root (KXHOME); the name to open in
// out. 0, or -1 when the name does not fit.
int tg_find_file(const char* rel, char* out, size_t size);
// Opens a script by its own path (tests, fuzzing). 0 open, -1 not.
int tmg_open_path(const char* path);
int tmg_token();
const char* tmg_text();  // the text of the last token
// After TABLE: reads one definition, appends it to *list and returns the
// token that follows it.
int tmg_table(TableDef** list, const char* table_file);
void tmg_close();

// The entries of a key file (name in any case), loaded on first use.
KeyEntry* tmg_key_file(const char* name);

// Alignment check level (option -L): 0 off.
void tmg_set_align(int level);

// Frees every description, the key-file cache and the language asked.
void tmg_release();
