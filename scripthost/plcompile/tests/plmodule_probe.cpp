// Loads the code file given as argv[1] (file id 9) as a module of the main
// engine instance and prints one line per entry name in argv[2..]:
// "<name> <check status>". Exit 0, or 1 when the module does not load.
#include <cstdio>

#include "graphics/grerror.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plcode.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  grt_set_program_mode(1);
  if (plo_engine_start(argv[2]) != 0) return 1;
  int rc = gr_guarded(
      [&]() -> int {
        ScriptCode code;
        GrStreamFile s;
        s.open(9, argv[1], 1);
        code.read_stream(s);
        s.close();
        BasHandle module = code.load_module(plo_engine_instance());
        for (int i = 3; i < argc; ++i) {
          BasEntry e;
          pl_make_entry(&e, argv[i]);
          std::printf("%s %d\n", argv[i], code.check_entry(&e));
        }
        bas_module_free(module);
        return 0;
      },
      [](const uException& e) -> int {
        std::printf("error %d %s\n", e.code(), e.text());
        return 1;
      });
  plo_engine_stop();
  return rc;
}
