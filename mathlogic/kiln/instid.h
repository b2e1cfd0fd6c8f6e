// The identity of the installation a procedure program is built on: the
// build driver records it beside the program it links, and the launcher
// compares it with its own installation's before it runs the program. A
// program links the run-time library of the installation it was built
// against by that installation's path, and carries the shared records'
// layout of its build: after an upgrade or a move of the installation it
// would run on the old library, or on none, or read the database at another
// layout's offsets.
//
// The identity is a short text of three lines:
//   layout L<the kernel's layout mark, 8 hex digits>
//   installation <the installation folder, every link resolved>
//   librtcore.so <size> bytes <FNV-1a 64 of its content, 16 hex digits>
// The record is the file "<program>.installation" (INSTID_SUFFIX).
#pragma once

#include <stddef.h>

constexpr const char* INSTID_SUFFIX = ".installation";
// Room for an identity text (the folder is at most a whole path text).
constexpr size_t INSTID_TEXT_SIZE = 4096 + 128;

// The identity of the installation folder `home` into out: 0, or -1 with
// errno set (the folder or its library cannot be looked at or read; ENOSPC
// when the text would not fit).
int instid_text(const char* home, char* out, size_t size);

// The record of `path` (a whole file of at most size - 1 bytes) into out:
// 1 read, 0 there is none (no such file), -1 it could not be read (errno).
int instid_read(const char* path, char* out, size_t size);

// Whether two identities differ, and when they do, how, in words for a
// message ("" when the record is empty: a program built before the record
// was kept): the first line that differs, recorded and present.
bool instid_differs(const char* recorded, const char* present, char* how, size_t size);
