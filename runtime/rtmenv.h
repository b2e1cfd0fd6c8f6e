// Environment utilities of the run-time management programs.
//
// The on-line manager (and the math-and-logic tools) put the installation
// root and the application directory into the process environment so that
// every program they start afterwards inherits them. (Directory texts are
// made absolute by path_reroot in common/files/path.h, bounded text copies
// are in common/base/strcopy.h.)
//
// Invariants:
//   - putenv() keeps the caller's buffer as part of the environment, so every
//     buffer handed to putenv_pair must outlive its entry; set_kxhome_env and
//     set_kxapp_env use one block each that lives as long as the process;
//   - nothing here writes past a size it was given: a text that would not fit
//     is an error (null or -1) and leaves buffers and environment unchanged,
//     it is never cut silently.
#pragma once

#include <stddef.h>

// Size of the block that set_kxhome_env / set_kxapp_env keep per variable:
// the entry NAME=value at its start, the previous value at
// ENV_BLOCK_PREV_OFFSET (at most ENV_BLOCK_PREV_SIZE - 1 characters).
constexpr size_t ENV_BLOCK_SIZE = 1032;
constexpr size_t ENV_BLOCK_PREV_OFFSET = 520;
constexpr size_t ENV_BLOCK_PREV_SIZE = ENV_BLOCK_SIZE - ENV_BLOCK_PREV_OFFSET;

// Puts KXHOME=<value> into the process environment. Returns the previous
// value of KXHOME (a copy kept in the variable's block), or, when KXHOME was
// unset, the text an earlier call left there ("" on the first call). Null
// when value is null, memory is short, the entry NAME=value would not fit in
// the ENV_BLOCK_PREV_OFFSET bytes before the previous-value area, the
// previous value would not fit its area, or the environment update fails;
// the environment is then unchanged.
const char* set_kxhome_env(const char* value);
// The same for KXAPP, with a block of its own.
const char* set_kxapp_env(const char* value);

// Writes "name=value" into buf (size bytes) and puts it into the environment.
// With a second buffer (size2 bytes) it also puts "$" followed by the same
// text in which the last ']' is replaced by ".]" and the text ends there
// (value [a.b] also sets $NAME=[a.b.]). Both buffers become part of the
// environment and must stay alive. -1 when name, value or buf is null, the
// name is empty or holds '=', a text would not fit its buffer (nothing is put
// then), or the environment update fails; else 0.
int putenv_pair(const char* name, const char* value, char* buf, size_t size,
                char* buf2, size_t size2);

// Sets NAME=value in the process environment (a copy; the caller's texts are
// not kept). 0, or -1 when name is null, empty or holds '=', value is null,
// the entry would be longer than two path texts, or the update fails.
int rtm_setenv(const char* name, const char* value);
// Copies the value of NAME into buf (size bytes). 0, or -1 when an argument
// is null, size is 0, NAME is unset or its value does not fit; buf is then
// unchanged.
int rtm_getenv(const char* name, char* buf, size_t size);

// Why a task could not register, as one line for its user: the negative
// result `rc` of kx_proc_init (which reads KXNAME, KXDOMAIN and KXUSER)
// described from those variables into out (size bytes, always terminated).
// A database that does not exist gets the "no such database" wording of its
// error number KX_ENORTDB and a hint; other results name their kernel code.
void rtm_register_failure(int rc, char* out, size_t size);
