// The logger's option reader: options from an argument vector, or from the
// task's argument string cut into words (a new word at every '-' outside
// double quotes, the character before it overwritten with NUL).
//
// An option is an argument that starts with '-'; its letter follows (either
// case: the reader gives it in upper case); its value is the rest of the
// argument, or, when that is empty, the next argument if that does not
// start with '-' or starts with '-' and a digit (that argument is then
// used up); leading blanks of a value are skipped. Arguments that do not
// start with '-' are passed over. Process-wide, single-threaded.
#pragma once

// Reads options from argv[0 .. argc-1] (not copied).
void opt_use_vector(int argc, char** argv);
// Cuts text in place into words and reads options from them; the number
// of words (at most 64; the rest stays in the last word).
int opt_cut_string(char* text);
// The next option's letter in upper case with its value ("" when none), or
// 0 when no argument is left.
int opt_next(const char** value);
