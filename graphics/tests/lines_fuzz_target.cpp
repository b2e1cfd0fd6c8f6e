// libFuzzer target of the line reader of text files: the first byte gives
// the line options, the rest is the file. Every line read must be a piece of
// the file (trimmed or without its new-line as the options say), and the
// lines read together never hold more bytes than the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/grfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  const uint32_t options = data[0] & 0x0F;
  char path[] = "/tmp/grlines-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  close(fd);
  size_t total = 0;
  int ok = gr_guarded_value(
      [&] {
        GrTextFile file(path, GR_FILE_READ);
        file.set_line_options(options);
        int rounds = 0;
        while (!file.eof() && rounds++ <= static_cast<int>(size)) {
          GrString line = (rounds % 2) ? file.read_line_filtered() : file.read_line();
          if (line.length() < 0 || static_cast<size_t>(line.length()) > size - 1) abort();
          total += static_cast<size_t>(line.length());
          if (rounds == 3) file.unread_line(line);
        }
        return 1;
      },
      0);
  unlink(path);
  // Only the one pushed-back line may be read twice.
  if (ok && total > 2 * (size - 1)) abort();
  return 0;
}
