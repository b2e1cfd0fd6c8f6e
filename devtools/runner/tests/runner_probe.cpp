// A program that the runner tests start.
//
//   runner_probe exit N           ends with exit code N
//   runner_probe kill             ends by SIGKILL
//   runner_probe report FILE ...  writes its arguments (one a line), then the
//                                 open descriptors and "sid=<0|1>" to FILE
//   runner_probe gate A B         waits until file A exists, then writes B
//   runner_probe block            sleeps until a signal ends it
//   runner_probe nested           prints "before", runs itself with "say"
//                                 through the runner, then prints "after"
//   runner_probe say              prints "child"
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "devtools/runner/runner.h"

namespace {

int report(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 2;
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    text += std::string("fd ") + e->d_name + "\n";
  }
  closedir(d);
  text += getsid(0) == getpid() ? "sid=1\n" : "sid=0\n";
  FILE* f = fopen(argv[2], "w");
  if (!f) return 3;
  fputs(text.c_str(), f);
  return fclose(f) == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  std::string op = argc >= 2 ? argv[1] : "";
  if (op == "exit" && argc >= 3) return atoi(argv[2]);
  if (op == "kill") raise(SIGKILL);
  if (op == "report" && argc >= 3) return report(argc, argv);
  if (op == "gate" && argc >= 4) {
    struct stat st;
    while (stat(argv[2], &st) != 0) usleep(2000);
    FILE* f = fopen(argv[3], "w");
    return f && fclose(f) == 0 ? 0 : 3;
  }
  if (op == "block") {
    for (;;) pause();
  }
  if (op == "nested") {
    printf("before\n");  // stdout is a pipe: fully buffered until flushed
    const char* child[] = {argv[0], "say", nullptr};
    int code = run_program_v(child, 0);
    printf("after\n");
    return code;
  }
  if (op == "say") {
    printf("child\n");
    return 0;
  }
  return 9;
}
