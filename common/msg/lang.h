// Language, code pages, double-byte text and the debug trace.
//
// The installation has one current language, a two-letter code kept in
// ROOT/install/kxlang.lst (ROOT: KXPATH taken as one directory, else KXHOME).
// It selects the directory of the message files and key files. Installed
// languages are the subdirectories of ROOT/dll that hold "lexhost.vr".
//
// Double-byte mode is decided once per process from KXCODEPAGE: on for the
// East Asian code pages 932, 936, 949 and 950. Without KXCODEPAGE the
// system's single-byte code page is 1252.
//
// The debug trace goes to a per-user file in the system temporary directory
// ($TMPDIR, else /tmp): idebug-<uid>.out, opened without following links.
//
// All state is process-wide and unguarded (one thread per program).
#pragma once

// The current language code (two lower-case letters) or null when neither
// KXPATH nor KXHOME is set or the language file cannot be opened. The file
// is read on every call; the text stays valid until the next call.
const char* lang_get();

// Writes the first two characters of `code` in upper case, without a line
// end, to the language file (creating the install directory when missing).
// Returns -1 on failure, else 0 or more.
int lang_set(const char* code);

// The installed languages as a null-terminated array (valid until the next
// call), the count through `count` when not null; null (count 0) when none.
char** lang_list(int* count);

struct PathObj;

// 1 when the subdirectory named by the record's name holds the file
// "lexhost.vr", else 0. The record is left as it was.
int lang_dir_has_help(const PathObj* dir);

// 0 when the system code page suits the language (always for "EN"), else 1:
// the code page's decimal digits must occur in the text of <code>_CODEPAGES.
int lang_codepage_mismatch(const char* code);

// The system's single-byte (ANSI) code page: KXCODEPAGE when set, else 1252.
int lang_system_codepage();

// Reads KXCODEPAGE: 0 with the number stored through `number` (and kept),
// -1 when the variable is unset.
int codepage_from_env(int* number);

// Decides double-byte mode once per process: -1 (nothing decided) while
// KXCODEPAGE is unset, else 0.
int dbcs_font_init();

// 1 when double-byte mode is on.
int dbcs_mode();

// Non-zero when the byte at `p` is a lead byte of a double-byte character.
int dbcs_is_lead(const char* p);
// 2 for a lead byte, else 1.
int dbcs_char_len(const char* p);
// Start of the character before `pos` (never before `start`).
const char* dbcs_prev_char(const char* start, const char* pos);
// pos minus dbcs_prev_char(start, pos).
int dbcs_prev_char_len(const char* start, const char* pos);
// Case folding in place that leaves double-byte characters alone.
char* dbcs_str_upper(char* text);
char* dbcs_str_lower(char* text);

// Appends printf-formatted text to the debug trace file and flushes it.
// Returns the result of the flush; 0 (nothing written) when the file cannot
// be opened, which is tried again on the next call.
int debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Path of the debug trace file of this user.
const char* debug_trace_path();
