// libFuzzer target of the drawing file reader. Input: a flags byte (bit 0:
// store the rest gzip-compressed) and the bytes of a drawing file. The file
// is read as the table generator reads it (program mode 1, null layers).
// Oracle: no crash, leak or undefined behaviour, and a drawing that reads
// and writes reaches a fixed point: written, read and written again, then
// once more, its second and third images are equal.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Reads `in` and writes it to `out`; the written image, or "" when either
// failed.
std::string pass(const std::string& in, const std::string& out) {
  DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  if (!d) abort();
  std::string image;
  if (drw_load_file(d, in.c_str(), DRW_ANY_FILE_ID) == 0 && drw_write_file(d, out.c_str()) == 0 &&
      dbuild_load_image(out.c_str(), &image) != 0)
    abort();
  dbuild_free(d);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  grt_set_program_mode(1);
  char dir[] = "/tmp/drwfile-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  const std::string base(dir);
  const std::string f0 = base + "/in.g", f1 = base + "/one.g", f2 = base + "/two.g", f3 = base + "/three.g";
  if (dbuild_store(f0.c_str(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1) != 0)
    abort();
  // A drawing left without objects (all of unknown type) is written with
  // count 0, which no reader takes: only drawings with objects must read
  // back.
  const std::string first = pass(f0, f1);
  if (first.size() >= 20 && drw_get_u32(reinterpret_cast<const uint8_t*>(first.data()) + 16) > 0) {
    const std::string second = pass(f1, f2);
    if (second.empty()) abort();  // what we wrote must read back
    if (pass(f2, f3) != second) abort();
  }
  for (const std::string& f : {f0, f1, f2, f3}) unlink(f.c_str());
  rmdir(dir);
  return 0;
}
