// The recording display layer, for tests of the drawing library and the
// script host. There is no window system here: tests check what the library
// asks of the display program instead.
//
// grt_install binds the layer (dsp_bind) and clears it. Every call is then
// recorded in order with its name and arguments. By default each operation
// answers as the null layer; a test gives an operation a fixed answer
// (grt_set_answer) or a callback (grt_set_hook) that may also fill
// out-values through pointer arguments (text extents, visibility, file
// times, value conversions, binding answers).
//
// The program mode that in_table_generator answers is also set here
// (grt_set_program_mode; 1 until set). Linking this library supplies the
// query's definition for test programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/dsp.h"

struct GrtCall {
  int op;                          // DspOp
  std::string name;                // "dsp_..."
  std::vector<intptr_t> args;      // as passed
};

// A callback answering operation calls: (op, arguments, count) -> answer.
typedef intptr_t (*GrtHook)(int op, const intptr_t* args, int nargs, void* user);

extern const DspFuncs grt_record_funcs;

// Binds the recording layer and clears calls, answers and hooks.
void grt_install();
// Rebinds the null layer.
void grt_uninstall();
// Clears the recorded calls only.
void grt_clear_calls();
const std::vector<GrtCall>& grt_calls();
// Names of the recorded calls, in order.
std::vector<std::string> grt_call_names();

// A fixed answer for `op` (any answer kind; a void operation ignores it).
void grt_set_answer(int op, intptr_t answer);
// A callback for `op`; it wins over a fixed answer. Null removes it.
void grt_set_hook(int op, GrtHook hook, void* user = nullptr);

// What in_table_generator answers: 1, 0, 2, 3, 4 or -1.
void grt_set_program_mode(int mode);
