// A device's own programs as DEVLAUNCH's tests install them: the same
// program under the names <d>init.exe, <d>cust.exe and msvc.exe, telling by
// its name which one it is. Every run appends lines to the file named by
// DEVPROG_LOG (fields separated by '|'):
//   <name>|<argument 1>|<argument 2>|...       every run; the program's
//                                               name without ".exe"
//   obj|<name>|<size>|<bytes in hex>            the customisation program,
//                                               for each object it opened
// The customisation program opens the table and station objects named by
// its third and fourth arguments through MEMSHRS, as a device's own program
// does. The debugger stand-in runs its first argument with the rest, as a
// debugger runs the program it is given. DEVPROG_EXIT, when set, is the exit
// code of the customisation program.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "devtools/memshrs/memshrs.h"

namespace {

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string dump(const char* name) {
  void* view = nullptr;
  size_t size = 0;
  if (open_shared_mem(name, &view, &size) != MEM_OK) return std::string("obj|") + name + "|absent";
  std::string line = std::string("obj|") + name + "|" + std::to_string(size) + "|";
  char hex[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(view)[i]);
    line += hex;
  }
  release_shared_mem(view);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const char* role = ends_with(self, "init.exe") ? "init"
                     : ends_with(self, "cust.exe") ? "cust"
                     : ends_with(self, "msvc.exe") ? "msvc"
                                                   : nullptr;
  const char* log = getenv("DEVPROG_LOG");
  if (!role || !log) return 2;
  const size_t slash = self.rfind('/');
  std::string text = self.substr(slash == std::string::npos ? 0 : slash + 1);
  text.resize(text.size() - 4);
  for (int i = 1; i < argc; ++i) text += std::string("|") + argv[i];
  text += "\n";
  if (strcmp(role, "cust") == 0 && argc >= 5) text += dump(argv[3]) + "\n" + dump(argv[4]) + "\n";
  FILE* f = fopen(log, "ae");
  if (!f) return 2;
  fputs(text.c_str(), f);
  fclose(f);
  if (strcmp(role, "msvc") == 0) {
    if (argc < 2) return 2;
    execv(argv[1], argv + 1);
    return 2;
  }
  const char* code = getenv("DEVPROG_EXIT");
  return strcmp(role, "cust") == 0 && code ? atoi(code) : 0;
}
