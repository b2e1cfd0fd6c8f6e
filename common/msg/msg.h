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

#include <cstdarg>
#include <cstddef>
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

// Start-up: double-byte decision, console adaptation, the installation root
// found (KXHOME, else the folder above the program's bin/, put into KXHOME)
// and a relative KXHOME made absolute (against the current directory) in
// the environment, then "master" and the program's own file into a fresh
// process-wide tree, each from the English texts built into the library
// (msgbuiltin.h) when found under no root. A file that is not found
// is named once on standard error, with the roots searched; one found but
// not read whole (a failed read) is named and ends the program at its
// start (exit 1), since its texts would be half there. Returns -1 when
// the program's own file fails to load, else the number of messages added.
int msg_init(const char* name);

// The text of `key` in the process-wide tree, or `key` itself. No allocation;
// the text stays valid until its tree is freed or its key's text replaced.
const char* msg_get(const char* key);

// Loads one more message file (current language) into the process-wide tree.
// When msg_init found no "master" file under any root (a program without
// its installation's message files), a file found under no root is taken
// from the English texts built into the library (msgbuiltin.h) when it is
// one of them. Returns the number of keys added, or -1.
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

// ---- Filling a message text with its arguments ------------------------------
//
// A message text comes from a file that users edit and translate, so it is
// never handed to a printf-style function as the format. msg_fill fills it
// with arguments that carry their kinds, and checks every conversion of the
// text against the argument it would take:
//
// - %d %i %u %o %x %X %c take an integer (MSG_ARG_INT, MSG_ARG_UINT or
//   MSG_ARG_CHAR), %s a text, %e %E %f %g %G a double; %% is a percent sign.
// - Flags (one of - or +, then 0), a width (digits, or * taking an integer
//   argument), a precision (.digits, or .* taking an integer argument) and an
//   l before an integer or floating-point conversion are allowed; a negative
//   * width or precision counts as absent.
// - The conversion itself is done by the system's formatter (fmt.h), so the
//   texts look as they did: integers are 32-bit, exponents have three digits.
//
// When any conversion does not match its argument, an argument is missing, or
// the text holds anything else after a % (%n, %p, %ls, a lone % at the end),
// nothing of the text is converted: the result is the text as it stands with
// every argument appended, " [first, second]". Arguments that the text does
// not use are appended to the filled text the same way. An appended list goes
// before the line ends that close the text, so a line stays a line.
//
// The output is bounded like snprintf: at most `size` bytes including the
// terminating NUL (always terminated when size > 0); the result is the length
// of the whole text, NUL not counted.

enum MsgArgKind {
  MSG_ARG_TEXT,    // const char* (null prints "(null)")
  MSG_ARG_INT,     // signed integer
  MSG_ARG_UINT,    // unsigned integer
  MSG_ARG_DOUBLE,  // floating point
  MSG_ARG_CHAR,    // one character (an integer for the integer conversions)
};

// One argument of a message text, with its kind.
struct MsgArg {
  MsgArgKind kind;
  union {
    const char* text;
    long long i;           // MSG_ARG_INT, MSG_ARG_CHAR
    unsigned long long u;  // MSG_ARG_UINT
    double d;              // MSG_ARG_DOUBLE
  };
};

// Most arguments msg_vfill reads from its list.
constexpr int MSG_VFILL_MAX = 32;

// Fills `text` with the `nargs` arguments of `args` into buf (see above).
// A null text counts as "", a null args as no arguments.
int msg_fill(char* buf, size_t size, const char* text, const MsgArg* args, int nargs);

// The same with the arguments in a va_list: `nargs` MsgArg records (passed by
// value), of which at most MSG_VFILL_MAX are read.
int msg_vfill(char* buf, size_t size, const char* text, int nargs, va_list args);

// An argument of the kind that matches a C++ value. Types not listed promote
// to one of these (short, bool and unscoped enums to int, float to double);
// other types, std::string included, are refused at compile time.
inline MsgArg msg_arg(const char* v) { MsgArg a; a.kind = MSG_ARG_TEXT; a.text = v; return a; }
inline MsgArg msg_arg(char v) { MsgArg a; a.kind = MSG_ARG_CHAR; a.i = v; return a; }
inline MsgArg msg_arg(int v) { MsgArg a; a.kind = MSG_ARG_INT; a.i = v; return a; }
inline MsgArg msg_arg(long v) { MsgArg a; a.kind = MSG_ARG_INT; a.i = v; return a; }
inline MsgArg msg_arg(long long v) { MsgArg a; a.kind = MSG_ARG_INT; a.i = v; return a; }
inline MsgArg msg_arg(unsigned v) { MsgArg a; a.kind = MSG_ARG_UINT; a.u = v; return a; }
inline MsgArg msg_arg(unsigned long v) { MsgArg a; a.kind = MSG_ARG_UINT; a.u = v; return a; }
inline MsgArg msg_arg(unsigned long long v) { MsgArg a; a.kind = MSG_ARG_UINT; a.u = v; return a; }
inline MsgArg msg_arg(double v) { MsgArg a; a.kind = MSG_ARG_DOUBLE; a.d = v; return a; }

// msg_fill with the arguments given as C++ values, each taking its kind from
// its type:  msg_format(buf, sizeof buf, msg_get("createrr"), name, rc);
template <typename... A>
int msg_format(char* buf, size_t size, const char* text, A... args) {
  const MsgArg list[sizeof...(A) + 1] = {msg_arg(args)..., msg_arg(0)};
  return msg_fill(buf, size, text, list, static_cast<int>(sizeof...(A)));
}
