// The interpreter's value operations, shared by the run loop and the
// built-in functions. Each answers 0 or a run-time error number.
#pragma once

#include <stdint.h>

#include "scripthost/engine/engine_int.h"

// Run-time error numbers.
enum BasRuntimeError : int32_t {
  BAS_RT_ARG = 5,          // bad argument
  BAS_RT_OVERFLOW = 6,
  BAS_RT_NOMEM = 7,
  BAS_RT_SUBSCRIPT = 9,
  BAS_RT_DIV0 = 11,
  BAS_RT_TYPE = 13,
  BAS_RT_STACK = 28,       // the run's stack budget is spent
  BAS_RT_NOTHING = 91,     // a member of Nothing (or of no object)
  BAS_RT_NO_MEMBER = 438,  // a late-bound member the object's class lacks
  BAS_RT_ARG_COUNT = 450,  // a late-bound member called with a wrong count
};

// The longest text a script may build (longer ones are error 7).
constexpr uint32_t kBasTextMax = 1u << 26;

// The bytes of a text value (false for other values).
bool vm_text(const BasValue* v, const char** s, uint32_t* n);
int32_t vm_set_text(BasValue* out, const char* s, uint32_t n);
// A value as a number, a Long (rounded half to even), a truth value.
int32_t vm_number(const BasValue* v, double* d);
int32_t vm_round_long(double d, int32_t* out);
int32_t vm_long(const BasValue* v, int32_t* out);
int32_t vm_truth(const BasValue* v, bool* out);
// The text CStr gives for a non-text value; answers its length.
uint32_t vm_format(const BasValue* v, char* buf, size_t size);
int32_t vm_to_text(const BasValue* v, BasValue* out);
// Converts to a variable's type (BasType); `out` is fresh.
int32_t vm_convert(const BasValue* v, uint8_t type, BasValue* out);
// Operators (BcBin) and built-ins (BcBuiltin); `out` is fresh.
int32_t vm_binary(uint8_t op, const BasValue* a, const BasValue* b, BasValue* out);
int32_t vm_negate(const BasValue* a, BasValue* out);
int32_t vm_not(const BasValue* a, BasValue* out);
int32_t vm_builtin(uint8_t fn, const BasValue* args, uint8_t n, BasValue* out);
