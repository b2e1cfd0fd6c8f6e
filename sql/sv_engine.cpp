// The engine's side of the table kit's error hook: a kit failure becomes the
// SQL code -1200 with the kit's code and text kept for sv_set_error, and the
// kit's message switches are offered under the engine's names.
#include "sql/dbase/dbkhook.h"
#include "sql/sv.h"

void sv_engine_failure() {
  sv_note_engine_failure(dbk_hook_code(), dbk_hook_text());
  dbk_hook_clear_code();
}

int sv_engine_error_display(int mode) { return dbk_hook_display(mode); }

void sv_engine_unique_quiet(int flag) { dbk_hook_unique_quiet(flag); }
