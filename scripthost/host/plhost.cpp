// The script host's main engine instance, its callbacks and the memory guard
// (see plhost.h).
#include "scripthost/host/plhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/base/strcopy.h"
#include "graphics/grerror.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "scripthost/plext/plext.h"

namespace {

constexpr size_t kReserveSize = 64 * 1024;
constexpr int32_t kEngineSize = 10000;
constexpr intptr_t kEngineBudget = 1000000;

BasHandle g_main = 0;
int g_not_started = 1;
int g_not_stopped = 1;
int g_registered = 0;
// The answer every start after the first gives.
int32_t g_start_result = 0;

void* g_reserve = nullptr;
std::new_handler g_previous_handler = nullptr;

PloRuntimeError g_runtime_error = {0, 0, 0};

void default_output(const char* text, const char* title) {
  fprintf(stderr, "%s:\n\t%s\n", title ? title : "", text ? text : "");
  fflush(stderr);
}

PlMessageOutput g_output = default_output;

int32_t no_tag(const char*, void* info) {
  if (info) memset(info, 0, PL_TAG_INFO_SIZE);
  return 0;
}

PlTagLookup g_tag_lookup = no_tag;

// Copies the text of `key` from "grobj" into buffer: its copied length, or
// -1 when the key has no text (the lookup gives the key back) or the buffer
// has no room at all.
int32_t copy_text(const char* key, char* buffer, int32_t size) {
  if (!buffer || size < 1) return -1;
  const char* text = gro_msg(key);
  if (!text || strcmp(text, key) == 0) return -1;
  str_copy_cut(buffer, static_cast<size_t>(size), text);
  return static_cast<int32_t>(strlen(buffer));
}

// The main instance with its parameter block, budget and callbacks; 0 when
// a step fails (nothing is left allocated then).
BasHandle create_main_instance() {
  int32_t err = BAS_OK;
  const BasHandle inst = bas_instance_create(BAS_KIND_MAIN, 0, &err, 0, kEngineSize);
  if (!inst) return 0;
  if (err != BAS_OK) {
    bas_instance_destroy(inst);
    return 0;
  }
  uint8_t params[BAS_PARAM_SIZE];
  bool ok = bas_control(inst, BAS_CTL_PARAM_READ, 0, params) != 0;
  if (ok) {
    memcpy(params + BAS_PARAM_TEXT, ".", 2);
    ok = bas_control(inst, BAS_CTL_PARAM_WRITE, 0, params) != 0;
  }
  // Only the low 16 bits of the budget answer count.
  if (ok) ok = (bas_control(inst, BAS_CTL_BUDGET, kEngineBudget, nullptr) & 0xFFFF) != 0;
  if (ok) {
    bas_control(inst, BAS_CTL_COMPILE_ERROR_CB, reinterpret_cast<intptr_t>(&plo_on_compile_error),
                nullptr);
    bas_control(inst, BAS_CTL_RUNTIME_ERROR_CB, reinterpret_cast<intptr_t>(&plo_on_runtime_error),
                nullptr);
    bas_control(inst, BAS_CTL_RUNTIME_TEXT_CB,
                reinterpret_cast<intptr_t>(&plo_runtime_error_text), nullptr);
    bas_control(inst, BAS_CTL_COMPILE_TEXT_CB,
                reinterpret_cast<intptr_t>(&plo_compile_error_text), nullptr);
    return inst;
  }
  bas_instance_destroy(inst);
  return 0;
}

// Runs one registration step on the main instance as a guarded entry point:
// a non-zero result becomes "gro_efunc" naming `function`, and -1.
template <typename Step>
int32_t guarded_step(const char* function, Step step) {
  return gr_guarded_value(
      [&]() -> int32_t {
        const int32_t rc = step();
        if (rc != 0) gr_raise(rc, gro_msg("gro_efunc"), function, rc);
        return 0;
      },
      static_cast<int32_t>(-1));
}

}  // namespace

namespace {
void (*g_host_installer)() = nullptr;
}  // namespace

void plo_set_host_installer(void (*install)()) { g_host_installer = install; }

int32_t plo_engine_start(const char* app_dir) {
  if (g_host_installer) g_host_installer();
  drw_app_dir() = app_dir ? app_dir : "";
  if (in_table_generator() != 2) plo_reserve_memory();
  if (!g_not_started) return g_start_result;
  g_not_started = 0;
  if (in_table_generator() == -1) return g_start_result = 0;
  g_main = create_main_instance();
  if (!g_main) return g_start_result = -1;
  const int32_t rc = pl_setup_extensions();
  if (rc == 0) {
    g_registered = 1;
  } else {
    // A start that fails leaves no instance behind.
    bas_instance_destroy(g_main);
    g_main = 0;
  }
  return g_start_result = rc;
}

int32_t plo_engine_stop() {
  if (!g_not_stopped || !g_registered) return 0;
  g_not_stopped = 0;
  pl_cleanup_extensions();
  bas_instance_destroy(g_main);
  g_main = 0;
  g_registered = 0;
  plo_release_memory();
  return 0;
}

BasHandle plo_engine_instance() { return g_main; }

int32_t pl_setup_extensions() {
  return guarded_step("pl_setup_extensions",
                      [] { return pl_register_extension(g_main, pl_extension_callback); });
}

int32_t pl_cleanup_extensions() {
  return guarded_step("pl_cleanup_extensions", [] { return pl_unregister_extension(g_main); });
}

void plo_on_compile_error(BasHandle, const char* text, int32_t number, int32_t line,
                          int32_t column, intptr_t, intptr_t, intptr_t) {
  TextRecord& rec = plo_compile_error();
  rec.number1 = number;
  rec.number2 = static_cast<int16_t>(line);
  rec.number3 = static_cast<uint16_t>(column);
  rec.text = text ? text : "";
}

void plo_on_runtime_error(BasHandle, BasHandle, int32_t number, int32_t line, intptr_t, intptr_t,
                          intptr_t, intptr_t) {
  g_runtime_error.pending = 1;
  g_runtime_error.number = number;
  g_runtime_error.line = static_cast<int16_t>(line);
}

PloRuntimeError& plo_runtime_error() { return g_runtime_error; }

int32_t plo_runtime_error_text(BasHandle, int32_t number, char* buffer, int32_t size) {
  char key[32];
  snprintf(key, sizeof key, "gro_rterr%d", static_cast<int>(static_cast<int16_t>(number)));
  return copy_text(key, buffer, size);
}

int32_t plo_compile_error_text(BasHandle, int32_t number, char* buffer, int32_t size) {
  const int16_t n = static_cast<int16_t>(number);
  for (const PloErrorKey& row : plo_error_keys) {
    if (row.number == n) return copy_text(row.key, buffer, size);
  }
  return -1;
}

void pl_show_message(const char* text, const char* title) { g_output(text, title); }

PlMessageOutput pl_set_message_output(PlMessageOutput output) {
  const PlMessageOutput previous = g_output;
  g_output = output ? output : default_output;
  return previous;
}

int32_t pl_lookup_tag(const char* name, void* info) { return g_tag_lookup(name, info); }

PlTagLookup pl_set_tag_lookup(PlTagLookup lookup) {
  const PlTagLookup previous = g_tag_lookup;
  g_tag_lookup = lookup ? lookup : no_tag;
  return previous;
}

void plo_reserve_memory() {
  if (!g_reserve) g_reserve = malloc(kReserveSize);
  plo_nomem_text() = gro_msg("gro_nomem");
  plo_fatal_title() = gro_msg("gro_fatal");
  const std::new_handler previous = std::set_new_handler(plo_out_of_memory);
  if (previous != plo_out_of_memory) g_previous_handler = previous;
}

void plo_release_memory() {
  free(g_reserve);
  g_reserve = nullptr;
}

void plo_out_of_memory() {
  plo_release_memory();
  pl_show_message(plo_nomem_text().c_str(), plo_fatal_title().c_str());
  // Static destructors are skipped: the heap is exhausted and may be in use.
  fflush(stdout);
  std::_Exit(1);
}
