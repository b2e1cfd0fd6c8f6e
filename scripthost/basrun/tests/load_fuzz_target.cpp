// libFuzzer target of the module loader: any bytes load as a code block on
// a main instance with the system's extension. An odd first byte fixes the
// CRC of the rest up first, so that half the inputs reach the structure and
// code checks. Every routine of a block that loads is entry-checked and run
// for at most 100 slices of 1000 instructions; nothing may touch memory
// outside the engine's data.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "scripthost/engine/basic.h"
#include "scripthost/engine/codeblock.h"
#include "scripthost/engine/tests/fuzz_runs.h"
#include "scripthost/plext/plext.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string block(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) && block.size() >= BC_HEADER_SIZE) {
    const uint32_t crc = bc_crc32(0, reinterpret_cast<const uint8_t*>(block.data()) + BC_HEADER_SIZE,
                                  block.size() - BC_HEADER_SIZE);
    for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<char>(crc >> (8 * i));
  }
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst || pl_register_extension(inst, &pl_extension_callback) != 0) abort();
  bas_control(inst, BAS_CTL_BUDGET, 1000, nullptr);
  char why[256];
  const BasHandle module = bas_module_load_sized(inst, block.data(), block.size(), &err, why, sizeof why);
  if (module) {
    if (err != BAS_LOAD_OK) abort();
    bas_fuzz_run_all(module, block.data(), block.size());
    bas_module_free(module);
  } else if (err == BAS_LOAD_OK) {
    abort();
  }
  pl_unregister_extension(inst);
  bas_instance_destroy(inst);
  return 0;
}
