// Fault injection for tests: chosen engine operations fail on their n-th
// next call. Linked only into test programs (the kxbasic_failpoints object
// library); the engine of the installation has nofail.cpp instead and reads
// no environment variable.
#include <stdlib.h>
#include <string.h>

#include "scripthost/engine/basic.h"
#include "scripthost/engine/engine_int.h"

namespace {

// Calls still to go before each operation fails (0: not armed); the
// environment variable is read once, on the first look.
int32_t g_fail_countdown[5];
bool g_fail_env_read;

void read_fail_env() {
  g_fail_env_read = true;
  const char* v = getenv("KXBAS_FAIL");
  if (!v || !*v) return;
  static const struct { const char* name; int32_t op; } kOps[] = {
      {"create", BAS_FAIL_CREATE}, {"finish", BAS_FAIL_FINISH},
      {"add", BAS_FAIL_ADD},       {"control0", BAS_FAIL_BUDGET},
  };
  const char* colon = strchr(v, ':');
  const size_t len = colon ? static_cast<size_t>(colon - v) : strlen(v);
  int32_t n = 1;
  if (colon) {
    char* end = nullptr;
    const long k = strtol(colon + 1, &end, 10);
    if (!end || *end || k < 1 || k > 1000000) return;
    n = static_cast<int32_t>(k);
  }
  for (const auto& o : kOps)
    if (strlen(o.name) == len && memcmp(o.name, v, len) == 0) g_fail_countdown[o.op] = n;
}

}  // namespace

bool bas_fail_now(int32_t op) {
  if (op < BAS_FAIL_CREATE || op > BAS_FAIL_BUDGET) return false;
  if (!g_fail_env_read) read_fail_env();
  if (g_fail_countdown[op] <= 0) return false;
  return --g_fail_countdown[op] == 0;
}

void bas_inject_failure(int32_t op, int32_t n) {
  if (op < BAS_FAIL_CREATE || op > BAS_FAIL_BUDGET) return;
  if (!g_fail_env_read) read_fail_env();
  g_fail_countdown[op] = n > 0 ? n : 0;
}
