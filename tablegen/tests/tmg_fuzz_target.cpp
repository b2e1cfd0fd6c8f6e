// libFuzzer target of the script reader: the input is written to a file and
// read as a script, every TABLE definition in turn, as the driver does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tablegen/tmg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/tmgfuzzXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // Key files are looked for under an installation root that has none.
  setenv("KXHOME", "/nonexistent-kx-root", 1);
  unsetenv("KXPATH");
  if (tmg_open_path(path) == 0) {
    TableDef* list = nullptr;
    int tok = tmg_token();
    while (tok != TK_EOF) tok = tok == TK_TABLE ? tmg_table(&list, "FUZZ") : tmg_token();
    tmg_close();
  }
  tmg_release();
  unlink(path);
  return 0;
}
