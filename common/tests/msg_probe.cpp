// Test helper: starts the message library the way every program does and
// prints what it finds.
//   msg_probe <name> [key...]        msg_init(name), then "key=text" per key
//   msg_probe -xlat <cp> <name> key  builds the console table for <cp>, loads
//                                    <name> and prints the text's bytes in hex
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg.h"

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[1], "-xlat") == 0) {
    msg_console_table(atoi(argv[2]));
    int n = msg_load(argv[3]);
    printf("load %d\n", n);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(msg_get(argv[4]));
    printf("hex=");
    for (; *t; t++) printf("%02x", *t);
    printf("\n");
    return 0;
  }
  if (argc < 2) return 2;
  int n = msg_init(argv[1]);
  printf("init %d\n", n);
  for (int i = 2; i < argc; i++) printf("%s=%s\n", argv[i], msg_get(argv[i]));
  return n < 0 ? 1 : 0;
}
