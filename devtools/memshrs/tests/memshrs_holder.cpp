// A process that holds a shared object for the MEMSHRS tests.
//
//   memshrs_holder create NAME SIZE  makes the object, fills it with 0x5A,
//                                    prints "held" and holds it until a line
//                                    (or the end) arrives on standard input
//   memshrs_holder open NAME         opens it, prints "held <size> <first
//                                    byte>" and holds it likewise
// Exit code 0 after letting go, 1 when the object could not be had.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/memshrs/memshrs.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* view = nullptr;
  size_t size = 0;
  if (strcmp(argv[1], "create") == 0 && argc == 4) {
    size = strtoul(argv[3], nullptr, 10);
    if (alloc_shared_mem(size, argv[2], &view) != MEM_OK) return 1;
    memset(view, 0x5A, size);
    printf("held\n");
  } else if (strcmp(argv[1], "open") == 0) {
    if (open_shared_mem(argv[2], &view, &size) != MEM_OK) return 1;
    printf("held %zu %d\n", size, size ? static_cast<const unsigned char*>(view)[0] : -1);
  } else {
    return 2;
  }
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof line, stdin)) line[0] = 0;
  release_shared_mem(view);
  if (strcmp(argv[1], "create") == 0) free_shared_mem(view);
  return 0;
}
