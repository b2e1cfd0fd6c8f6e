// Helper of the drawing file test: builds a large drawing and writes it
// over the file named by its argument under a 4096-byte file-size limit,
// then prints what the write answered:  write=<result>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/testsupport/grtest.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  grt_set_program_mode(1);
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  DrwDrawing* d = dbuild_sample(2000);
  if (!d) return 1;
  rlimit lim{4096, 4096};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
  int rc = drw_write_file(d, argv[1]);
  std::printf("write=%d\n", rc);
  dbuild_free(d);
  return 0;
}
