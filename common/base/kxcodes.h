// The kernel's error numbers in words: the name of each KX_E... code and
// what it means, for messages that would otherwise show a bare number.
#pragma once

#include <cstddef>

// "KX_EACTIVE" for 22 or -22; "KX_E?" for a number the kernel does not use.
const char* kx_code_name(int code);

// What the code means, in a few words ("already active"); "unknown kernel
// code" for a number the kernel does not use.
const char* kx_code_text(int code);

// "kernel code -22 (KX_EACTIVE: already active)" into out; returns out.
char* kx_code_words(int code, char* out, size_t size);
