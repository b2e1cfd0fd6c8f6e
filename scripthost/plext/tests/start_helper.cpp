// A host's engine start and stop in a process of its own: creates the main
// instance, sets the parameter block and the slice budget, registers the
// extension, then removes it and destroys the instance. A failing step is
// printed ("<step> failed") and ends the program with exit code 1 after
// everything made so far is released; a full run prints "stopped" and exits 0.
// Failures come from the environment (KXBAS_FAIL).
#include <stdio.h>
#include <string.h>

#include "scripthost/plext/plext.h"

namespace {

int fail(const char* step, BasHandle inst) {
  printf("%s failed\n", step);
  if (inst) bas_instance_destroy(inst);
  return 1;
}

}  // namespace

int main() {
  int32_t err = 0;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, 10000);
  if (!inst || err != BAS_OK) return fail("create", 0);
  uint8_t params[BAS_PARAM_SIZE];
  if (!bas_control(inst, BAS_CTL_PARAM_READ, 0, params)) return fail("parameters", inst);
  memcpy(params + BAS_PARAM_TEXT, ".", 2);
  if (!bas_control(inst, BAS_CTL_PARAM_WRITE, 0, params)) return fail("parameters", inst);
  if (!bas_control(inst, BAS_CTL_BUDGET, 1000000, nullptr)) return fail("budget", inst);
  if (pl_register_extension(inst, pl_extension_callback) != 0) return fail("register", inst);
  printf("started\n");
  if (pl_unregister_extension(inst) != 0) return fail("unregister", inst);
  bas_instance_destroy(inst);
  printf("stopped\n");
  return 0;
}
