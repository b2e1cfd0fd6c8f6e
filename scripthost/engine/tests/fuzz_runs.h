// Shared by the fuzz targets: runs every routine of a loaded module (entry
// checked against its block first) for at most 100 slices, with zeroed
// numeric arguments and a short text for text arguments.
#pragma once

#include <string.h>

#include "scripthost/engine/basic.h"

inline void bas_fuzz_run_all(BasHandle module, const void* block, size_t size) {
  uint8_t proc[BAS_PROC_RECORD];
  for (BasHandle en = bas_proc_first(module, proc); en;) {
    BasEntry e{};
    BasArgDesc args[BAS_ENTRY_ARGS_MAX];
    if (bas_entry_fill(module, reinterpret_cast<const char*>(proc), &e, args)) {
      bas_entry_check_sized(block, size, &e);
      int32_t err;
      const BasHandle run = bas_run_create(module, &e, 4, &err);
      if (run) {
        const char* text = "fuzz";
        for (uint16_t i = 1; i <= e.nargs; ++i)
          if (void* slot = bas_run_arg(run, i)) {
            if (args[i - 1].type == BAS_T_STRING) memcpy(slot, &text, sizeof text);
            else memset(slot, 0, sizeof(double));
          }
        for (int s = 0; s < 100 && bas_run_slice(run) == BAS_RUN_READY; ++s) {
        }
        bas_run_free(run);
      }
    }
    if (!bas_proc_next(en, proc)) {
      bas_enum_end(en);
      en = 0;
    }
  }
}
