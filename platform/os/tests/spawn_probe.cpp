// A program that kxos_spawn starts in the platform tests.
//
//   spawn_probe exit N        ends with exit code N
//   spawn_probe report FILE   writes "<open descriptors> sid=<0|1>" to FILE
//                             (sid=1: it leads its own session)
//   spawn_probe echo          copies standard input to standard output
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "report") == 0) {
    std::string text;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 2;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      text += e->d_name;
      text += ' ';
    }
    closedir(d);
    text += getsid(0) == getpid() ? "sid=1" : "sid=0";
    FILE* f = fopen(argv[2], "w");
    if (!f) return 3;
    fputs(text.c_str(), f);
    return fclose(f) == 0 ? 0 : 4;
  }
  if (argc >= 2 && strcmp(argv[1], "echo") == 0) {
    int c;
    while ((c = getchar()) != EOF) putchar(c);
    return 0;
  }
  return 9;
}
