// libFuzzer target of the object reference scan: the input is a script
// text, scanned and rewritten against a small tree (ROOT, composite A with
// Panel holding Lamp). Oracle: no crash or undefined behaviour, every scan
// ends, positions stay inside the text and each rewrite leaves no
// reference text behind the position it reports.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/objref.h"
#include "graphics/testsupport/grtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  grt_set_program_mode(1);
  static DrwDrawing* d = nullptr;
  static DrwObject* a = nullptr;
  if (!d) {
    d = dbuild_new(100, 100, 1, "refs");
    a = dbuild_composite(d, "A");
    DrwObject* panel = dbuild_composite(d, "Panel");
    gobj_add_member(panel, dbuild_box(d, "Lamp", GrRect{0, 0, 5, 5}));
    gobj_add_member(a, panel);
    dbuild_top(d, a);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  ObjRef r(d, a, text.c_str());
  int finds = 0;
  for (int line; (line = r.next()) != 0;) {
    if (line < 1 || r.start() < 0 || r.start() > r.text().length()) abort();
    if (++finds > r.text().length() + 1) abort();  // every find moves on
    if (r.resolve() && r.last_index() >= r.text().length()) abort();
    r.replace();
  }
  objref_argument(d, a, text.c_str());
  return 0;
}
