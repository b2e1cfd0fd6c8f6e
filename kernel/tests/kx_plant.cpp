// Helper program of the kernel tests, linked with librtcore as every program
// of the system is. Each mode prints what it sees, one fact per line.
//   kx_plant create <name>       creates the database, waits for a line on stdin
//   kx_plant attach <name> <domain> <user>
//                                 finds the database by enumeration, attaches an
//                                 instance, waits for a line, leaves
//   kx_plant try-create <name>    creates and exits at once, printing the result
//   kx_plant find <name>          enumerates, prints what it finds
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/kx.h"
#include "kernel/tests/plant.h"

static void wait_line() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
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
