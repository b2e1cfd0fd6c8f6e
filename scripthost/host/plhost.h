// The script host's main engine instance: start and stop, the engine's four
// callbacks, engine error numbers turned into message texts, the titled
// message output, the tag lookup hook and the out-of-memory guard.
//
// The process keeps one main instance for its whole life. plo_engine_start
// creates it (kind 3), sets its parameter block and slice budget, installs
// the callbacks and registers the system's extension; plo_engine_stop
// removes the extension and destroys the instance. Failures inside the
// registration steps are raised through the drawing library's error object
// and caught by the guarded entry points pl_setup_extensions and
// pl_cleanup_extensions.
//
// State is process-wide and unguarded: the host runs on one thread.
#pragma once

#include <cstdint>

#include "scripthost/engine/basic.h"

// 0 on success; -1 when the engine could not be started. Every later call
// answers as the first did: 0 after a success, -1 after a failure (no new
// attempt is made). In program mode -1 no engine is created and the answer
// is 0. Unless the program mode is 2, the memory guard is installed first.
int32_t plo_engine_start(const char* app_dir);
// The step plo_engine_start takes first, in every program mode: the script
// host's library above this one sets it to install its drawing-library
// table.
void plo_set_host_installer(void (*install)());
// Removes the extension and destroys the main instance after a successful
// start, and releases the memory reserve; does nothing otherwise. Always 0.
int32_t plo_engine_stop();
// The main instance, or 0 when none exists.
BasHandle plo_engine_instance();

// Register / remove the system's extension on the main instance. 0, or -1
// with "gro_efunc" (naming the function and the engine's result) left in
// the error object.
int32_t pl_setup_extensions();
int32_t pl_cleanup_extensions();

// Engine callbacks, installed with control codes 7, 2, 22 and 23.
void plo_on_compile_error(BasHandle instance, const char* text, int32_t number, int32_t line,
                          int32_t column, intptr_t, intptr_t, intptr_t);
void plo_on_runtime_error(BasHandle instance, BasHandle run, int32_t number, int32_t line,
                          intptr_t, intptr_t, intptr_t, intptr_t);
// Both copy at most size - 1 characters of the text and answer its copied
// length, or -1 when the number has no text (or buffer/size leave no room).
int32_t plo_runtime_error_text(BasHandle instance, int32_t number, char* buffer, int32_t size);
int32_t plo_compile_error_text(BasHandle instance, int32_t number, char* buffer, int32_t size);

// The last run-time error the engine reported; the scheduler consumes it
// (clears pending).
struct PloRuntimeError {
  int32_t pending;
  int32_t number;
  int16_t line;
};
PloRuntimeError& plo_runtime_error();

// Compile and run-time error numbers and the "grobj" keys of their texts.
struct PloErrorKey {
  int16_t number;
  const char* key;
};
constexpr int PLO_ERROR_KEY_COUNT = 189;
extern const PloErrorKey plo_error_keys[PLO_ERROR_KEY_COUNT];

// A titled message that reaches no caller. The default output writes
// "<title>:\n\t<text>\n" on standard error; a tool or test may replace it.
typedef void (*PlMessageOutput)(const char* text, const char* title);
void pl_show_message(const char* text, const char* title);
// Installs an output (null restores the default); answers the previous one.
PlMessageOutput pl_set_message_output(PlMessageOutput output);

// Whether a name declared in a script is a real-time database tag: fills the
// 12-byte description `info` and answers 0. By default no name is a tag (all
// zeros); a tool or test may install its own lookup.
constexpr int PL_TAG_INFO_SIZE = 12;
typedef int32_t (*PlTagLookup)(const char* name, void* info);
int32_t pl_lookup_tag(const char* name, void* info);
PlTagLookup pl_set_tag_lookup(PlTagLookup lookup);

// The memory guard: a 64 KB reserve and the texts of "gro_nomem" and
// "gro_fatal" (into plo_nomem_text / plo_fatal_title), with
// plo_out_of_memory installed as the new-handler. Installing twice keeps
// one reserve.
void plo_reserve_memory();
// Frees the reserve (the handler stays installed).
void plo_release_memory();
// The new-handler: frees the reserve, shows the out-of-memory text titled
// with the fatal-error title and ends the process with exit code 1.
[[noreturn]] void plo_out_of_memory();
