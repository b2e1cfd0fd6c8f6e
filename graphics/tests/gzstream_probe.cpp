// Helper of the compressed stream test: writes 5000 bytes that do not
// compress to the file named by its argument through a GzStream, under a
// file-size limit that the temporary file fits and the compressed file does
// not, and prints the result of the close:  close=<rc>
// With "stream" first, the same bytes go as one string through a checked
// stream file, and the raise of its close is printed:  raised=<code>:<text>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "graphics/grcheckfile.h"
#include "graphics/grgzstream.h"
#include "graphics/testsupport/grtest.h"
#include "graphics/tests/grtest_support.h"

int main(int argc, char** argv) {
  bool stream = argc == 3 && std::string(argv[1]) == "stream";
  if (argc != 2 && !stream) return 2;
  const char* target = argv[argc - 1];
  grt_set_program_mode(1);
  grtest::keys_as_texts();
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  // The temporary content (16 bytes more with a stream's header and length)
  // fits under the limit; the compressed file, a little longer, does not.
  rlimit lim{5020, 5020};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
  unsigned char data[5000];
  unsigned x = 12345;
  for (unsigned char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  if (stream) {
    std::string text(reinterpret_cast<const char*>(data), sizeof data);
    for (char& c : text)
      if (c == 0) c = 1;
    std::string got = grtest::raised([&] {
      GrStreamFile f;
      f.open(1, target, 0);
      f.write_string(text.c_str());
      f.close();
    });
    printf("raised=%s\n", got.c_str());
    return 0;
  }
  GzStream* s = GzStream::open(target, "wb");
  if (s == nullptr) return 1;
  int w = s->write(data, sizeof data);
  printf("write=%d close=%d\n", w, s->close());
  return 0;
}
