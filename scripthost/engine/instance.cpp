// Engine instances: creation and the control codes of an instance. The
// fault injection that makes chosen operations fail lives in failpoints.cpp,
// which only test programs link (nofail.cpp answers "never" in the rest).
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/engine_int.h"

namespace {

// Instructions per run slice until the host sets its own budget.
constexpr uint32_t kDefaultBudget = 1000000;

void param_defaults(uint8_t* p) {
  memset(p, 0, BAS_PARAM_SIZE);
  // The block tells its own size in its first word.
  p[0] = static_cast<uint8_t>(BAS_PARAM_SIZE & 0xFF);
  p[1] = static_cast<uint8_t>(BAS_PARAM_SIZE >> 8);
}

// A written parameter block keeps its size word and a terminated text.
bool param_valid(const uint8_t* p) {
  if (p[0] != (BAS_PARAM_SIZE & 0xFF) || p[1] != (BAS_PARAM_SIZE >> 8) || p[2] || p[3])
    return false;
  return memchr(p + BAS_PARAM_TEXT, 0, BAS_PARAM_TEXT_MAX) != nullptr;
}

intptr_t instance_control(BasInstance* inst, int32_t code, intptr_t value, void* pointer) {
  switch (code) {
    case BAS_CTL_BUDGET:
      if (bas_fail_now(BAS_FAIL_BUDGET)) return 0;
      if (value <= 0 || value > INT32_MAX) return 0;
      inst->budget = static_cast<uint32_t>(value);
      return 1;
    case BAS_CTL_PARAM_READ:
      if (!pointer) return 0;
      memcpy(pointer, inst->params, BAS_PARAM_SIZE);
      return BAS_PARAM_SIZE;
    case BAS_CTL_PARAM_WRITE:
      if (!pointer || !param_valid(static_cast<const uint8_t*>(pointer))) return 0;
      memcpy(inst->params, pointer, BAS_PARAM_SIZE);
      return BAS_PARAM_SIZE;
    case BAS_CTL_CONTEXT:
      inst->context = value;
      return 1;
    case BAS_CTL_COMPILE_ERROR_CB:
      inst->on_compile_error = reinterpret_cast<BasCompileErrorFn>(value);
      return 1;
    case BAS_CTL_RUNTIME_ERROR_CB:
      inst->on_runtime_error = reinterpret_cast<BasRuntimeErrorFn>(value);
      return 1;
    case BAS_CTL_RUNTIME_TEXT_CB:
      inst->runtime_error_text = reinterpret_cast<BasErrorTextFn>(value);
      return 1;
    case BAS_CTL_COMPILE_TEXT_CB:
      inst->compile_error_text = reinterpret_cast<BasErrorTextFn>(value);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

BasInstance* bas_instance_of(BasHandle h) {
  if (!h) return nullptr;
  BasInstance* inst = reinterpret_cast<BasInstance*>(h);
  return inst->magic == BAS_MAGIC_INSTANCE ? inst : nullptr;
}

BasHandle bas_instance_create(int32_t kind, int32_t reserved1, int32_t* error,
                              int32_t reserved2, int32_t size) {
  (void)reserved1;
  (void)reserved2;
  int32_t dummy;
  int32_t* err = error ? error : &dummy;
  if (kind != BAS_KIND_MAIN && kind != BAS_KIND_SCRATCH) {
    *err = BAS_E_KIND;
    return 0;
  }
  if (bas_fail_now(BAS_FAIL_CREATE)) {
    *err = BAS_E_FAULT;
    return 0;
  }
  BasInstance* inst = static_cast<BasInstance*>(calloc(1, sizeof(BasInstance)));
  if (!inst) {
    *err = BAS_E_NOMEM;
    return 0;
  }
  inst->magic = BAS_MAGIC_INSTANCE;
  inst->kind = kind;
  inst->size = size;
  inst->budget = kDefaultBudget;
  param_defaults(inst->params);
  *err = BAS_OK;
  return reinterpret_cast<BasHandle>(inst);
}

int32_t bas_instance_destroy(BasHandle h) {
  BasInstance* inst = bas_instance_of(h);
  if (!inst) return -1;
  while (inst->exts) {
    BasExt* e = inst->exts;
    inst->exts = e->next;
    bas_deflist_free(&e->defs);
    free(e->name);
    free(e);
  }
  inst->magic = BAS_MAGIC_DEAD;
  free(inst);
  return 0;
}

intptr_t bas_control(BasHandle h, int32_t code, intptr_t value, void* pointer) {
  if (BasInstance* inst = bas_instance_of(h)) return instance_control(inst, code, value, pointer);
  bool handled = false;
  const intptr_t answer = bas_run_control(h, code, value, &handled);
  if (handled) return answer;
  // A compiled code block: code 0 tells the size its header holds. Only the
  // header is read here (the block's length is not known yet); the loader
  // checks the CRC against that size.
  if (h && code == 0 && memcmp(reinterpret_cast<const void*>(h), "KXBC", 4) == 0)
    return bc_header_size(reinterpret_cast<const uint8_t*>(h));
  return 0;
}
