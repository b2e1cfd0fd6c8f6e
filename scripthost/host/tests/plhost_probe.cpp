// Helper of the script host test: sets the program mode named by its first
// argument, then carries out each further argument in order and prints one
// line per step (standard error goes to standard output too):
//   start / stop        start=<result> / stop=<result>
//   appdir              appdir=<the application directory stored>
//   instance            instance=<1 when a main instance exists, else 0>
//   dump                extension=<1 when the instance lists the extension>
//   guard               guard=<1 when the out-of-memory handler is installed>
//   error               error=<code>:<text of the error object>
//   ctext:<n> rtext:<n> ctext=<result>:<text> (compile / run-time text)
//   oom                 runs out of memory (never returns)
// Engine failures are injected through the environment (KXBAS_FAIL).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "graphics/grerror.h"
#include "graphics/grglobals.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plext/plext.h"

// AddressSanitizer's run-time defines this; elsewhere the weak reference
// stays null. Told at run time: this file compiles the same in both trees.
extern "C" int __asan_address_is_poisoned(void const volatile* addr) __attribute__((weak));

namespace {

void* volatile g_sink = nullptr;
volatile size_t g_huge = static_cast<size_t>(1) << 62;

bool lists_extension() {
  const BasHandle inst = plo_engine_instance();
  if (!inst) return false;
  const int32_t len = bas_extension_dump(inst, nullptr, 0);
  if (len < 0) return false;
  std::string text(static_cast<size_t>(len) + 1, '\0');
  bas_extension_dump(inst, text.data(), len + 1);
  return text.find(std::string("extension \"") + PL_EXTENSION_NAME + "\"") != std::string::npos;
}

void run_out_of_memory() {
  if (__asan_address_is_poisoned != nullptr) {
    // The sanitizer's allocator fails without calling the handler.
    std::new_handler handler = std::get_new_handler();
    if (handler) handler();
  } else {
    g_sink = new char[g_huge];
  }
  printf("oom survived\n");
}

void text_step(const char* what, int32_t n) {
  char buf[256];
  const int32_t rc = strcmp(what, "ctext") == 0 ? plo_compile_error_text(0, n, buf, sizeof buf)
                                                : plo_runtime_error_text(0, n, buf, sizeof buf);
  printf("%s=%d:%s\n", what, rc, rc >= 0 ? buf : "");
}

}  // namespace

int main(int argc, char** argv) {
  dup2(1, 2);
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  grt_set_program_mode(atoi(argv[1]));
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "start") {
      printf("start=%d\n", plo_engine_start("/tmp"));
    } else if (step == "stop") {
      printf("stop=%d\n", plo_engine_stop());
    } else if (step == "appdir") {
      printf("appdir=%s\n", drw_app_dir().c_str());
    } else if (step == "instance") {
      printf("instance=%d\n", plo_engine_instance() != 0 ? 1 : 0);
    } else if (step == "dump") {
      printf("extension=%d\n", lists_extension() ? 1 : 0);
    } else if (step == "guard") {
      printf("guard=%d\n", std::get_new_handler() == plo_out_of_memory ? 1 : 0);
    } else if (step == "error") {
      printf("error=%d:%s\n", gr_error_object()->code(), gr_error_object()->text());
    } else if (step.rfind("ctext:", 0) == 0 || step.rfind("rtext:", 0) == 0) {
      text_step(step.substr(0, 5).c_str(), atoi(step.c_str() + 6));
    } else if (step == "oom") {
      run_out_of_memory();
    } else {
      return 2;
    }
  }
  return 0;
}
