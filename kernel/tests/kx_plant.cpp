// Helper program of the kernel tests, linked with librtcore as every program
// of the system is. Each mode prints what it sees, one fact per line.
//   kx_plant create <name>       creates the database, waits for a line on stdin
//   kx_plant attach <name> <domain> <user>
//                                 finds the database by enumeration, attaches an
//                                 instance, waits for a line, leaves
//   kx_plant try-create <name>    creates and exits at once, printing the result
//   kx_plant find <name>          enumerates, prints what it finds
//   kx_plant fork <long A> <long B>
//                                 creates PLANT with the manager "overseer"
//                                 registered and CONTROL's slots "overseer"
//                                 and "writer", writes 4711 into A, forks a
//                                 child that ends by exit(0) and prints
//                                 "child left" once it is collected; then
//                                 prints "values <A> <B> (<rc> <rc>)" for
//                                 each line "read" on stdin, until another
//                                 line or the end
//   kx_plant fork-task <long A> <long B> exit|kill
//                                 creates PLANT as "fork" does (slots
//                                 "overseer", "writer" and "worker"), forks
//                                 a child (no exec) that registers "worker"
//                                 and prints "worker registered <tid> pid
//                                 <pid>"; then the parent prints "parent
//                                 leaves" and exits, or kills itself. The
//                                 worker, for each line "write <v>" on stdin,
//                                 writes v into A and prints "worker values
//                                 <A> <B> (<rc> <rc> <rc>)"; it exits at
//                                 another line or the end
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kx.h"
#include "kernel/tests/plant.h"

static void wait_line() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

// True for a line "read" on stdin; false for any other line or the end.
static bool read_asked() {
  std::string line;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') line += c;
  return line == "read";
}

// The parent stays attached and registered across its child's exit.
static int fork_child(uint32_t a, uint32_t b) {
  ktype t[6];
  plant_types(t);
  int tid = plant_open_control(t, 6, 0, {"overseer", "writer"});
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int32_t v = 4711;
  if (kx_write(tid, &a, 1, &v) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) exit(0);  // runs the exit path of a process, the kernel's too
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  printf("child left\n");
  while (read_asked()) {
    int32_t va = -1, vb = -1;
    int ra = kx_read_no_clear(tid, &a, 1, &va), rb = kx_read_no_clear(tid, &b, 1, &vb);
    printf("values %d %d (%d %d)\n", va, vb, ra, rb);
  }
  kx_exit_trap();
  return 0;
}

// The worker of fork-task: a task of the database its parent had when it
// forked it. Tells its parent through `ready` once it has registered.
static int worker(uint32_t a, uint32_t b, int ready) {
  int tid = kx_proc_init_app("worker", "forked", "PLANT", "CONTROL", "op");
  printf("worker registered %d pid %d\n", tid, static_cast<int>(getpid()));
  char c = 1;
  if (write(ready, &c, 1) != 1) return 1;
  close(ready);
  if (tid < 0) return 1;
  std::string line;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.compare(0, 6, "write ") != 0) break;
    int32_t v = static_cast<int32_t>(strtol(line.c_str() + 6, nullptr, 10)), va = -1, vb = -1;
    int rw = kx_write(tid, &a, 1, &v);
    int ra = kx_read_no_clear(tid, &a, 1, &va), rb = kx_read_no_clear(tid, &b, 1, &vb);
    printf("worker values %d %d (%d %d %d)\n", va, vb, rw, ra, rb);
    line.clear();
  }
  return 0;  // leaves by exit(), as the process's task and holder
}

// The parent of fork-task leaves once its forked child has registered.
static int fork_task(uint32_t a, uint32_t b, bool killed) {
  ktype t[6];
  plant_types(t);
  int tid = plant_open_control(t, 6, 0, {"overseer", "writer", "worker"});
  printf("registered %d\n", tid);
  int ready[2];
  if (tid < 0 || pipe(ready) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(ready[0]);
    return worker(a, b, ready[1]);
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) return 1;
  printf("parent leaves\n");
  if (killed) raise(SIGKILL);
  return 0;  // exit(): the kernel's exit path of the attached process
}

static void print_segs() {
  char buf[4096];
  kx_dump_segs(buf, sizeof buf);
  fputs(buf, stdout);
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "fork-task" && argc == 5)
    return fork_task(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)),
                     static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), std::string(argv[4]) == "kill");
  if (mode == "fork" && argc == 4)
    return fork_child(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)),
                      static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)));
  const char* name = argv[2];
  kusr d[2];
  ktype t[6];
  plant_domains(d);
  plant_types(t);
  if (mode == "create" || mode == "try-create") {
    int n = kx_create_rtdb("/tmp/pgm", "/tmp/app", name, d, 2, t, 6, 2, 0, 0);
    printf("created %d\n", n);
    if (n < 0) return 1;
    kseginfo s;
    kx_get_seg(0, &s);
    printf("header x%08X\n", s.base);
    print_segs();
    if (mode == "create") wait_line();
    return 0;
  }
  if (mode == "find" || mode == "attach") {
    int idx = -1, rc = kx_map_firstkgd(&idx);
    while (rc == 0) {
      char got[16];
      if (kx_get_name(got, sizeof got) == 0 && strcmp(got, name) == 0) break;
      kx_unmap_kgd();
      rc = kx_map_nextkgd(&idx);
    }
    if (rc != 0) {
      printf("not found %d\n", rc);
      return 1;
    }
    char dir[64];
    kx_get_app_dir(0, dir);
    printf("found %d app %s version %x\n", idx, dir, kx_get_version());
    kx_unmap_kgd();
    if (mode == "find") return 0;
    if (argc < 5) return 2;
    static kproc templates[KX_NSLOTS];
    int inst = kx_init_app(name, argv[3], argv[4], templates);
    printf("instance %d\n", inst);
    if (inst < 0) return 1;
    print_segs();
    wait_line();
    printf("exit %d\n", kx_exit_app(inst << 8));
    return 0;
  }
  return 2;
}
