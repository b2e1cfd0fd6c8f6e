// libFuzzer target of the dependency list reader: the input is the list
// tabmill/ctlist of an installation root, checked whole and line by line
// (-D) against an application folder without a database.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tablegen/ctlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char root[] = "/tmp/ctlistfuzzXXXXXX";
  if (!mkdtemp(root)) return 0;
  const std::string dir = std::string(root) + "/tabmill";
  const std::string list = dir + "/ctlist";
  mkdir(dir.c_str(), 0755);
  if (FILE* f = fopen(list.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  setenv("KXHOME", root, 1);
  unsetenv("KXPATH");
  // Messages about lines without ':' go to standard error; keep it quiet.
  fflush(stderr);
  ctlist_check("/nonexistent-kx-app", 0);
  ctlist_check("/nonexistent-kx-app", 1);
  ctlist_one("sys.ct", "/nonexistent-kx-app", 0);
  build_list_free();
  unlink(list.c_str());
  rmdir(dir.c_str());
  rmdir(root);
  return 0;
}
