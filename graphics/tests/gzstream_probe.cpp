// Helper of the compressed stream test: writes 5000 bytes that do not
// compress to the file named by its argument through a GzStream, under a
// file-size limit that the temporary file fits and the compressed file does
// not, and prints the result of the close:  close=<rc>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "graphics/grgzstream.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit lim{5010, 5010};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
  unsigned char data[5000];
  unsigned x = 12345;
  for (unsigned char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  GzStream* s = GzStream::open(argv[1], "wb");
  if (s == nullptr) return 1;
  int w = s->write(data, sizeof data);
  printf("write=%d close=%d\n", w, s->close());
  return 0;
}
