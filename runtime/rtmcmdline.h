// Command-line texts split into argument vectors by the Windows rules.
//
// Programs of the system are started from argument vectors, never through a
// shell; where a configuration gives a command line as one text (a task's
// argument string, a compiler command of a make file, a linker response
// file) this is the one routine that cuts it into arguments. It uses no
// kernel service, so build tools that link no kernel use it too.
#pragma once

#include <stddef.h>

// Splits a command-line text by the Windows rules into argv[0 .. n-1] (and a
// null argv[n]), the texts stored in buf (size bytes):
//   - blanks and tabs separate arguments outside double quotes;
//   - a double quote starts or ends a quoted part (it is not kept), also in
//     the middle of an argument (-out:"a b" gives -out:a b); inside a quoted
//     part two double quotes give one literal double quote;
//   - 2n backslashes before a double quote give n backslashes and the quote
//     acts as above; 2n+1 backslashes give n backslashes and a literal quote;
//   - backslashes not followed by a double quote are kept as they are.
// Returns n, or -1 when buf or argv (maxargs entries, the null included) is
// too small or an argument is null.
int rtm_split_cmdline(const char* text, char* buf, size_t size, char** argv, int maxargs);
