// Message files and lookup by key.
//
// Every user-visible text is looked up by a key in msg/<language>/<name>.txt
// under the installation root. A program calls msg_init with the name of its
// own message file at start-up: the shared file "master" is loaded first and
// the program's own file second, so its keys replace those of "master".
// msg_get turns a key into its text; a key that is not found yields the key
// itself. Keys compare without regard to case.
//
// Message file lines: `KEY text`, `KEY|text` or `KEY "quoted text"`; lines
// beginning with * or # are comments; escapes \\ \a \b \n \r \t in texts.
//
// All state is process-wide and unguarded: every program uses it from its
// single thread.
#pragma once

#include <cstdint>

// One node of an unbalanced binary search tree of messages. Key and text are
// the node's own heap copies.
struct MsgTree {
  MsgTree* less;
  MsgTree* greater;
  char* key;
  char* text;
};

// Longest message root override kept, in characters.
constexpr int MSG_ROOT_MAX = 511;
// Longest relative message file name (msg/<language>/<name>.txt).
constexpr int MSG_RELNAME_MAX = 127;

// Start-up: double-byte decision, console adaptation, then "master" and the
// program's own file into a fresh process-wide tree. Returns -1 when the
// program's own file fails to load, else the number of messages added.
int msg_init(const char* name);

// The text of `key` in the process-wide tree, or `key` itself. No allocation;
// the text stays valid until its tree is freed or its key's text replaced.
const char* msg_get(const char* key);

// Loads one more message file (current language) into the process-wide tree.
// Returns the number of keys added, or -1.
int msg_load(const char* name);

// Loads message file `name` into the tree *tree (updated in place) for
// `language`: null means the current language, "" adds no language directory.
// Returns the number of keys added, or -1 (keys loaded before a failure stay).
int msg_load_file(MsgTree** tree, const char* name, const char* language);

// Loads into `tree` (null: a new one) and returns the resulting root.
MsgTree* msg_load_tree(MsgTree* tree, const char* name);
MsgTree* msg_load_tree_lang(MsgTree* tree, const char* name, const char* language);

// The text of `key` in `tree`, or `key` itself.
const char* msg_find(const MsgTree* tree, const char* key);
const char* msg_tree_find(const MsgTree* tree, const char* key);

// A new node with copies of key and text; null when memory runs out.
MsgTree* msg_node_new(const char* key, const char* text);

// Inserts a key or replaces the text of an equal key. Returns the node, or
// null when memory runs out (a replaced key then keeps its old text).
MsgTree* msg_tree_insert(MsgTree** tree, const char* key, const char* text);

// Frees a whole tree; freeing the process-wide root empties the process tree.
void msg_free_tree(MsgTree* tree);

// Reads / replaces the process-wide root (nothing is freed); msg_set_tree
// returns the root it replaced.
MsgTree* msg_get_tree();
MsgTree* msg_set_tree(MsgTree* tree);

// Sets the message root override (a list of directories searched before
// KXPATH / KXHOME); an empty text or null clears it. Returns 0.
int msg_set_root(const char* directory);

// Console translation switch: -1 decide automatically, 0 off, 1 on. Takes
// effect at the next msg_console_adapt. Returns the mode set.
int msg_set_console_mode(int mode);

// Decides the switch (off when the kernel library is loaded in the process)
// and, when on and the console code page is known and not 1252, builds the
// translation table for it.
void msg_console_adapt();

// Builds the translation table for console code page 437 or 850; any other
// code page leaves the table as it is.
void msg_console_table(int codepage);

// A new 256-entry table mapping every byte to itself, then each (from, to)
// pair with both values in 0..255; the list ends at a pair whose from is 0.
// The caller frees it with free(). Null when memory runs out.
unsigned char* msg_build_xlat(const int32_t* pairs);

// The current console translation table (256 entries) or null.
const unsigned char* msg_console_xlat();

// The console code page of the process: 0 when unknown (always on Linux).
int msg_console_codepage();
