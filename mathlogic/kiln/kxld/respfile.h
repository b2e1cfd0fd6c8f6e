// The argument list of kxld: command-line arguments and the contents of
// response files ("@file"), cut into tokens by the Windows rules.
//
// A response file holds tokens separated by white space, line ends
// included; double quotes group, also from the middle of a token
// (-out:"a b" is the one token -out:a b), as rtm_split_cmdline cuts a
// command line. A response file is read whole (at most KXLD_RESPONSE_MAX
// bytes); "@" inside a response file is an ordinary character.
#pragma once

#include <stddef.h>
#include <stdio.h>

constexpr size_t KXLD_RESPONSE_MAX = 16u << 20;

// A growable list of tokens; every text is an allocation of the list.
struct KxldArgs {
  char** v;  // null-terminated when n > 0
  int n;
  int cap;
};

enum KxldRc : int {
  KXLD_OK = 0,
  KXLD_EREAD = 1,   // a response file cannot be read (errno tells)
  KXLD_ETOOBIG = 2, // a response file larger than KXLD_RESPONSE_MAX
  KXLD_ENOMEM = 3,
};

void kxld_args_free(KxldArgs* a);
int kxld_args_push(KxldArgs* a, const char* text);
// Cuts `text` (len bytes; NUL bytes count as white space) into tokens and
// appends them.
int kxld_split(KxldArgs* a, const char* text, size_t len);
// Appends the tokens of an open response file.
int kxld_read_response(KxldArgs* a, FILE* in);
// Appends argv[0 .. argc-1], each "@file" replaced by the file's tokens.
// On KXLD_EREAD / KXLD_ETOOBIG *bad names the file.
int kxld_collect(KxldArgs* a, int argc, char* const* argv, const char** bad);
