// Helper of the file object test: writes a long line to the file named by
// its argument under a 1000-byte file-size limit and prints what the write
// raised:  raised=<code>:<text>  (empty when nothing was raised).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "graphics/grfile.h"
#include "graphics/tests/grtest_support.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit lim{1000, 1000};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
  GrString line('x', 20000);
  std::string got = grtest::raised([&] {
    GrTextFile f(argv[1], GR_FILE_WRITE);
    f.write_line(line.c_str());
    f.close();
  });
  printf("raised=%s\n", got.c_str());
  return 0;
}
