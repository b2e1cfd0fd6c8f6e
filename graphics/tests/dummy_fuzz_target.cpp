// libFuzzer target of the record skip of objects of unknown type: the input
// is the stored data that follows such an object's header. The skip must
// answer 0 or 1 and never read past the data, whatever the lengths say.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/grgzstream.h"
#include "graphics/grtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/dummy_fuzz_" + std::to_string(getpid()) + ".bin";
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  DrwDrawing d{};
  d.version = 0x207;
  DrwObject* o = gobj_create(&d, "no-such-type");
  GzStream* in = GzStream::open(path.c_str(), "rb");
  if (o && in) {
    intptr_t r = gobj_send(&d, o, OBJ_MSG_READ, reinterpret_cast<intptr_t>(in));
    if (r != 0 && r != 1) abort();
  }
  if (in) in->close();
  gobj_free(&d, o);
  std::remove(path.c_str());
  return 0;
}
