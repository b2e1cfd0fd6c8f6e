// Writes the seed corpus of the drawing file fuzz target into the folder
// named by its argument: drawings from the builder and from the byte
// encoder (older levels, foreign headers, unknown types, truncations), each
// as one flags byte and the file bytes.
#include <cstdio>
#include <string>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Puts the flags byte in front and stores the result uncompressed; `gzip` only sets bit 0, on
// which the fuzz target compresses the file itself. The answer is dbuild_store's, 0 when it was
// stored.
int seed(const std::string& dir, const std::string& name, const std::string& bytes, bool gzip) {
  return dbuild_store((dir + "/" + name).c_str(), std::string(1, gzip ? '\1' : '\0') + bytes, false);
}

// Takes over the drawing and frees it. A null drawing, a failed write or a failed load gives an
// empty image, and the temporary file is removed so that it doesn't end up among the seeds.
std::string written(DrwDrawing* d, const std::string& dir) {
  const std::string f = dir + "/.tmp.g";
  std::string image;
  if (!d || drw_write_file(d, f.c_str()) != 0 || dbuild_load_image(f.c_str(), &image) != 0) image.clear();
  dbuild_free(d);
  std::remove(f.c_str());
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  grt_set_program_mode(1);
  const std::string dir = argv[1];
  // Gathered with |=, which doesn't stop at a failure: the later seeds are still written, and one
  // failed store is enough for exit code 1.
  int bad = 0;
  const std::string every = written(dbuild_every_shape(), dir);
  bad |= seed(dir, "every-shape", every, true);
  bad |= seed(dir, "every-shape-cut", every.substr(0, every.size() * 2 / 3), false);
  bad |= seed(dir, "sample", written(dbuild_sample(25), dir), false);
  const std::string types = written(dbuild_every_type(), dir);
  bad |= seed(dir, "every-type", types, true);
  bad |= seed(dir, "every-type-cut", types.substr(0, types.size() * 3 / 4), false);
  bad |= seed(dir, "raw-blocks", dbuild_fixture_raw_blocks(), false);
  for (int level = 2; level <= 6; ++level)
    bad |= seed(dir, "level-" + std::to_string(level), dbuild_fixture(level), level % 2 != 0);
  DencHeader h;
  h.header_size = 36;
  bad |= seed(dir, "short-header", dbuild_with_header(h), false);
  // Each header seed starts from the defaults again, so it differs from them in one field.
  h = DencHeader();
  h.header_size = 64;
  bad |= seed(dir, "long-header", dbuild_with_header(h), true);
  h = DencHeader();
  h.layout = 3;
  bad |= seed(dir, "layout-3", dbuild_with_header(h), false);
  h = DencHeader();
  h.count = 0;
  bad |= seed(dir, "count-0", dbuild_with_header(h), false);
  DrwEncoder old(0x0101);
  h = DencHeader();
  h.major = 1;
  h.minor = 1;
  // ROOT counts as an object, so the count is 2 for it and the legend.
  h.count = 2;
  old.header(h);
  old.object("ROOT", DencCommon());
  old.root(10, 10, 0, 0, nullptr, nullptr);
  old.object("LEGEND", DencCommon());
  old.legend(GrRect{1, 2, 3, 4}, 0x41);
  bad |= seed(dir, "legend-198", old.image(), false);
  return bad ? 1 : 0;
}
