// The recording display layer.
#include "graphics/testsupport/grtest.h"

#include "graphics/grhost.h"

namespace {

// Stands in for the display program by logging operations and giving scripted answers. The
// DSP_OPERATIONS list is expanded twice, into functions that pack their arguments for dispatch and
// into the table that grt_install binds. Calls and scripts are unlocked globals; installing resets
// both but leaves the program mode as it was.
struct Script {
  bool has_answer = false;
  intptr_t answer = 0;
  GrtHook hook = nullptr;
  void* user = nullptr;
};

std::vector<GrtCall> g_calls;
Script g_script[DSP_OP_COUNT];
int g_program_mode = 1;

// Records the call and answers it: hook, fixed answer, else the null layer.
intptr_t dispatch(int op, const intptr_t* args, int nargs) {
  // Logged before it is answered, so a hook already finds its own call at the end of the log.
  g_calls.push_back(GrtCall{op, dsp_op_name(op), std::vector<intptr_t>(args, args + nargs)});
  const Script& s = g_script[op];
  if (s.hook != nullptr) return s.hook(op, args, nargs, s.user);
  if (s.has_answer) return s.answer;
  // The null layer gets a full-length argument array, with zeros behind the arguments passed.
  intptr_t padded[DSP_MAX_ARGS] = {0, 0, 0, 0, 0};
  for (int i = 0; i < nargs; i++) padded[i] = args[i];
  return dsp_call(&dsp_null_funcs, op, padded);
}

// C++ has no zero-length arrays, so an operation without arguments passes a null pointer and count
// 0.
#define GRT_PACK_0 intptr_t* a = nullptr;
#define GRT_PACK_1 intptr_t a[] = {a1};
#define GRT_PACK_2 intptr_t a[] = {a1, a2};
#define GRT_PACK_3 intptr_t a[] = {a1, a2, a3};
#define GRT_PACK_4 intptr_t a[] = {a1, a2, a3, a4};
#define GRT_PACK_5 intptr_t a[] = {a1, a2, a3, a4, a5};
#define GRT_RETURN_NONE(expr) (void)(expr);
#define GRT_RETURN_ZERO(expr) return (expr);
#define GRT_RETURN_ZERO_STORE(expr) return (expr);
#define GRT_RETURN_FIRST(expr) return (expr);

#define GRT_FN(name, n, kind)                          \
  DSP_RESULT_##kind rec_##name(DSP_PARAMS_##n) {       \
    GRT_PACK_##n GRT_RETURN_##kind(dispatch(DSP_OP_##name, a, n)) \
  }
DSP_OPERATIONS(GRT_FN)
#undef GRT_FN

}  // namespace

const DspFuncs grt_record_funcs = {
#define GRT_ENTRY(name, n, kind) rec_##name,
    DSP_OPERATIONS(GRT_ENTRY)
#undef GRT_ENTRY
};

void grt_install() {
  g_calls.clear();
  for (Script& s : g_script) s = Script();
  dsp_bind(&grt_record_funcs);
}

void grt_uninstall() { dsp_bind(nullptr); }

void grt_clear_calls() { g_calls.clear(); }

const std::vector<GrtCall>& grt_calls() { return g_calls; }

std::vector<std::string> grt_call_names() {
  std::vector<std::string> names;
  for (const GrtCall& c : g_calls) names.push_back(c.name);
  return names;
}

void grt_set_answer(int op, intptr_t answer) {
  // The number indexes g_script, so one outside the table is ignored.
  if (op < 0 || op >= DSP_OP_COUNT) return;
  // A separate flag lets 0 be a fixed answer too.
  g_script[op].has_answer = true;
  g_script[op].answer = answer;
}

void grt_set_hook(int op, GrtHook hook, void* user) {
  if (op < 0 || op >= DSP_OP_COUNT) return;
  g_script[op].hook = hook;
  g_script[op].user = user;
}

void grt_set_program_mode(int mode) { g_program_mode = mode; }

int in_table_generator() { return g_program_mode; }
