// libFuzzer target of the compiler: any bytes up to the first NUL are
// compiled on an instance with a small extension. The status must be 0, 1
// or 18; a failure makes exactly one error callback with a known number and
// a line inside the text; a success gives a block whose size and CRC check,
// which loads (what the compiler writes always passes the loader's checks)
// and whose routines run for at most 100 slices of 1000 instructions.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/engine_int.h"
#include "scripthost/engine/tests/fuzz_runs.h"

namespace {

int g_calls;
int32_t g_number, g_line;

void on_error(BasHandle, const char*, int32_t number, int32_t line, int32_t, intptr_t, intptr_t,
              intptr_t) {
  ++g_calls;
  g_number = number;
  g_line = line;
}

void define(BasHandle d) {
  const int32_t s1[] = {BAS_T_STRING};
  const int32_t l2[] = {BAS_T_LONG, BAS_T_LONG};
  bas_def_constant(d, "RED", BAS_T_INTEGER, nullptr, 0);
  bas_def_class(d, "GraphicObject", 2, 0);
  bas_def_property(d, 0, "name", BAS_NO_ID, 3, BAS_T_STRING, nullptr);
  bas_def_property(d, 0, "left", 8, 9, BAS_T_LONG, nullptr);
  bas_def_method_result(d, 0, "c", 7, BAS_T_OBJECT, "GraphicObject", 1, 1, 1, s1);
  bas_def_method(d, 0, "move", 24, 1, 2, 2, l2);
  bas_def_class(d, "RTDBObject", 44, 0);
  bas_def_property(d, BAS_FLAG_DEFAULT, "value", 45, 46, BAS_T_VARIANT, nullptr);
  bas_def_function(d, 0, "Init", 52, BAS_T_OBJECT, "RTDBObject", 0, 0, 0, nullptr);
  bas_def_procedure(d, 0, "Wait", 78, 1, 2, 2, l2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst) return 0;
  bas_control(inst, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&on_error), nullptr);
  BasHandle d = bas_desc_new();
  define(d);
  void* ext = nullptr;
  uint32_t ext_size = 0;
  if (!bas_desc_finish(d, &ext, &ext_size) ||
      bas_extension_add(inst, "fuzz", ext, nullptr) != BAS_EXT_OK)
    abort();
  bas_block_free(ext);
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  int32_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  g_calls = 0;
  BasRequest r{BAS_REQ_COMPILE, BAS_REQ_FLAG, 0, inst, reinterpret_cast<intptr_t>(text.c_str()), 0};
  const int32_t st = bas_request(&r);
  void* block = reinterpret_cast<void*>(r.result);
  if (st == BAS_ST_OK) {
    const intptr_t n = bas_control(reinterpret_cast<BasHandle>(block), 0, 0, nullptr);
    if (!block || n < static_cast<intptr_t>(BC_HEADER_SIZE) || g_calls) abort();
    if (bc_checked_size(static_cast<const uint8_t*>(block), static_cast<size_t>(n)) !=
        static_cast<uint32_t>(n))
      abort();
    int32_t lerr = 0;
    const BasHandle module = bas_module_load(inst, block, &lerr, nullptr, 0);
    if (!module) abort();
    bas_control(inst, BAS_CTL_BUDGET, 1000, nullptr);
    bas_fuzz_run_all(module, block, static_cast<size_t>(n));
    bas_module_free(module);
  } else if (st == BAS_ST_COMPILE_ERROR) {
    if (block || g_calls != 1 || !bas_compile_error_text(g_number) || g_line < 1 || g_line > lines)
      abort();
  } else if (st != BAS_ST_EMPTY || block || g_calls) {
    abort();
  }
  bas_block_free(block);
  bas_instance_destroy(inst);
  return 0;
}
