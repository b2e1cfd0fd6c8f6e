// Helper program of the platform tests. Usage:
//   os_helper wait <object>   waits on the event word, prints "woken"
//   os_helper lock <object>   takes the mutex, prints "locked", then blocks
//   os_helper hold <object>   opens the object, prints "held", then blocks
// A blocked helper goes on when a line arrives on its standard input or it
// closes (it then unmaps the object and lets go of it, as a holder that ends
// does), or ends when it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/os/kxos.h"
#include "platform/os/tests/os_shared.h"

static void block_on_stdin() {
  char c;
  while (read(0, &c, 1) > 0 && c != '\n') {
  }
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = -1;
  size_t size = 0;
  if (kxos_obj_open(argv[2], &fd, &size) != KXOS_OK) return 3;
  auto* area = static_cast<OsTestArea*>(kxos_obj_map_any(fd, size));
  if (!area) return 4;
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (strcmp(argv[1], "wait") == 0) {
    if (kxos_event_wait(&area->event) != 0) return 5;
    printf("woken\n");
  } else if (strcmp(argv[1], "lock") == 0) {
    if (kxos_mutex_lock(&area->mutex) != 0) return 6;
    printf("locked\n");
    block_on_stdin();
  } else if (strcmp(argv[1], "hold") == 0) {
    printf("held\n");
    block_on_stdin();
  } else {
    return 2;
  }
  kxos_obj_unmap_any(area, size);
  kxos_obj_close(argv[2], fd);
  return 0;
}
