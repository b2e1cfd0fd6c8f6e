// The null display layer, the process binding and the generic caller.
#include "graphics/dsp.h"

namespace {

// Unnamed parameter lists, for null operations that ignore their arguments.
#define DSP_UNNAMED_0 void
#define DSP_UNNAMED_1 intptr_t
#define DSP_UNNAMED_2 intptr_t, intptr_t
#define DSP_UNNAMED_3 intptr_t, intptr_t, intptr_t
#define DSP_UNNAMED_4 intptr_t, intptr_t, intptr_t, intptr_t
#define DSP_UNNAMED_5 intptr_t, intptr_t, intptr_t, intptr_t, intptr_t
// The first argument named, the rest not.
#define DSP_FIRST_1 intptr_t a1
#define DSP_FIRST_2 intptr_t a1, intptr_t
#define DSP_FIRST_3 intptr_t a1, intptr_t, intptr_t
#define DSP_FIRST_4 intptr_t a1, intptr_t, intptr_t, intptr_t
#define DSP_FIRST_5 intptr_t a1, intptr_t, intptr_t, intptr_t, intptr_t

// One body for each kind of operation in DSP_OPERATIONS: nothing, a zero, or the first argument
// handed back.
#define DSP_NULL_BODY_NONE(n) (DSP_UNNAMED_##n) {}
#define DSP_NULL_BODY_ZERO(n) (DSP_UNNAMED_##n) { return 0; }
#define DSP_NULL_BODY_FIRST(n) (DSP_FIRST_##n) { return a1; }
// The file time of a script file: none is known, so the time is 0.
#define DSP_NULL_BODY_ZERO_STORE(n) (intptr_t, intptr_t time_out) { \
    if (time_out != 0) *reinterpret_cast<int64_t*>(time_out) = 0;     \
    return 0;                                                         \
  }

// The kind picks both the result type and the body by token pasting, so a new kind needs a
// DSP_RESULT_, a DSP_NULL_BODY_, a DSP_ANSWER_OF_ and a DSP_CALL_ macro.
#define DSP_NULL_FN(name, n, kind) DSP_RESULT_##kind null_##name DSP_NULL_BODY_##kind(n)
DSP_OPERATIONS(DSP_NULL_FN)
#undef DSP_NULL_FN

const DspFuncs* g_bound = &dsp_null_funcs;

struct OpFacts {
  const char* name;
  int nargs;
  DspAnswer answer;
};

#define DSP_ANSWER_OF_NONE DSP_ANSWER_NONE
#define DSP_ANSWER_OF_ZERO DSP_ANSWER_ZERO
// Storing a time is a side effect; the answer itself is zero, so it is reported as such.
#define DSP_ANSWER_OF_ZERO_STORE DSP_ANSWER_ZERO
#define DSP_ANSWER_OF_FIRST DSP_ANSWER_FIRST
#define DSP_FACTS(name, n, kind) {"dsp_" #name, n, DSP_ANSWER_OF_##kind},
// Filled in list order and indexed by operation number, so the numbers must follow the order of
// DSP_OPERATIONS.
const OpFacts kFacts[DSP_OP_COUNT] = {DSP_OPERATIONS(DSP_FACTS)};
#undef DSP_FACTS

// Calls with the words of `a`; a void operation answers 0.
#define DSP_CALL_ARGS_0
#define DSP_CALL_ARGS_1 a[0]
#define DSP_CALL_ARGS_2 a[0], a[1]
#define DSP_CALL_ARGS_3 a[0], a[1], a[2]
#define DSP_CALL_ARGS_4 a[0], a[1], a[2], a[3]
#define DSP_CALL_ARGS_5 a[0], a[1], a[2], a[3], a[4]
#define DSP_CALL_NONE(name, n) f->name(DSP_CALL_ARGS_##n); return 0;
#define DSP_CALL_ZERO(name, n) return f->name(DSP_CALL_ARGS_##n);
#define DSP_CALL_ZERO_STORE(name, n) return f->name(DSP_CALL_ARGS_##n);
#define DSP_CALL_FIRST(name, n) return f->name(DSP_CALL_ARGS_##n);

}  // namespace

// The entries are positional: the members of DspFuncs must stand in list order too.
const DspFuncs dsp_null_funcs = {
#define DSP_NULL_ENTRY(name, n, kind) null_##name,
    DSP_OPERATIONS(DSP_NULL_ENTRY)
#undef DSP_NULL_ENTRY
};

// Null brings back the null layer, so dsp_bound never answers null. The table is kept by address
// and must outlive the binding.
void dsp_bind(const DspFuncs* funcs) { g_bound = funcs != nullptr ? funcs : &dsp_null_funcs; }

const DspFuncs* dsp_bound() { return g_bound; }

const char* dsp_op_name(int op) { return op >= 0 && op < DSP_OP_COUNT ? kFacts[op].name : nullptr; }

// -1 marks an unknown operation, as 0 is a valid count.
int dsp_op_nargs(int op) { return op >= 0 && op < DSP_OP_COUNT ? kFacts[op].nargs : -1; }

DspAnswer dsp_op_answer(int op) {
  // An unknown number gives the same answer as a void operation; dsp_op_nargs tells them apart.
  return op >= 0 && op < DSP_OP_COUNT ? kFacts[op].answer : DSP_ANSWER_NONE;
}

// Calls through the table given, not the bound one. `a` must hold as many words as dsp_op_nargs
// reports, and may be null just for operations without arguments.
intptr_t dsp_call(const DspFuncs* f, int op, const intptr_t* a) {
  switch (op) {
// The pasted call text uses the parameter names `f` and `a`, so these cannot be renamed here
// alone. Each expansion ends in a return, so no case falls into the next.
#define DSP_CASE(name, n, kind) \
  case DSP_OP_##name: {         \
    DSP_CALL_##kind(name, n)    \
  }
    DSP_OPERATIONS(DSP_CASE)
#undef DSP_CASE
    default:
      return -1;
  }
}
