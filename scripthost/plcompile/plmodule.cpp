// Compiled code as engine modules: entry records, loading a block as a
// module, checking entries and the lines of routines (plcode.h). Every
// engine call is given the byte count the holder keeps, so a block whose
// header claims more than was read is refused rather than read past.
#include <strings.h>

#include <cstring>

#include "graphics/dsp.h"
#include "scripthost/plcompile/plcode.h"

void pl_make_entry(BasEntry* entry, const char* name) {
  memset(entry, 0, sizeof *entry);
  size_t n = name ? strnlen(name, PL_ENTRY_NAME_MAX) : 0;
  if (n) memcpy(entry->name, name, n);
}

BasHandle ScriptCode::load_module(BasHandle instance) const {
  if (block_ == nullptr) gr_raise(-6, gro_msg("gro_invnullexe"));
  int32_t error = 0;
  char text[256] = {0};
  BasHandle module = bas_module_load_sized(instance, block_, size_, &error, text, 255);
  if (error == 0 && module != 0) return module;
  if (module != 0) bas_module_free(module);
  if (error == 0) error = BAS_LOAD_HANDLE;
  // The display program may put its own text for the number into the
  // buffer; without one the buffer keeps the engine's text.
  char key[64];
  MsgArg arg = msg_arg(error);
  msg_fill(key, sizeof key, "create script err # %d\n %%s", &arg, 1);
  dsp_lookup_text(reinterpret_cast<intptr_t>(key), reinterpret_cast<intptr_t>(text), 3);
  text[255] = '\0';
  gr_raise(-6, gro_msg("gro_errmkscript"), error, static_cast<const char*>(text));
}

int32_t ScriptCode::check_entry(BasEntry* entry) const {
  if (block_ == nullptr || entry == nullptr) return -1;
  BasEntry work = *entry;
  int32_t status = bas_entry_check_sized(block_, size_, &work);
  entry->entry = work.entry;
  return status;
}

int32_t ScriptCode::routine_line(const char* name) const {
  if (block_ == nullptr || name == nullptr) return -1;
  // The walk below reads the block by the size its header gives, so the
  // block is first checked within the bytes the holder keeps.
  BasEntry probe;
  pl_make_entry(&probe, "");
  if (bas_entry_check_sized(block_, size_, &probe) == BAS_ENTRY_SYMBOLS) return -1;
  uint8_t record[BAS_PROC_RECORD];
  BasHandle e = bas_proc_first(reinterpret_cast<BasHandle>(block_), record);
  if (e == 0) return -1;
  int32_t line = -1;
  do {
    char own[BAS_ENTRY_NAME];
    memcpy(own, record, sizeof own);
    own[BAS_ENTRY_NAME - 1] = '\0';
    if (strcasecmp(own, name) == 0) {
      line = static_cast<int32_t>(record[BAS_PROC_FIRST] | record[BAS_PROC_FIRST + 1] << 8) - prologue_;
      break;
    }
  } while (bas_proc_next(e, record));
  bas_enum_end(e);
  return line;
}
