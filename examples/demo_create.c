/* Sample program 1: creates the real-time database "DEMO" from the tables in
 * demo_tables.h, shows its segments and types, and keeps it until a line
 * arrives on standard input. Usage: kxdemo_create <application directory> */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/progopt.h"
#include "demo_tables.h"

int main(int argc, char **argv) {
  kusr dom[2];
  ktype types[4];
  char text[4096];
  setvbuf(stdout, NULL, _IONBF, 0);
  static const char usage[] = "usage: kxdemo_create <application directory>\n";
  /* The usage when asked for (--help) on standard output; without the
   * directory or after a wrong argument on standard error with exit code 2.
   * Nothing is created then. */
  const KxProg prog = {"kxdemo_create", usage, NULL};
  kx_prog_start(&prog, argc, argv);
  if (argc < 2) {
    fputs("kxdemo_create: the application directory is missing\n", stderr);
    fputs(usage, stderr);
    return KX_EXIT_USAGE;
  }
  if (argc == 2 && argv[1][0] == '-') kx_prog_bad_option(&prog, argv[1], KX_EXIT_USAGE);
  if (argc > 2 || argv[1][0] == '-') {
    fprintf(stderr, "kxdemo_create: %s '%s'\n", argc > 2 ? "one directory only, not" : "unknown option",
            argc > 2 ? argv[2] : argv[1]);
    fputs(usage, stderr);
    return 2;
  }
  /* Only a folder that is not there (or no folder) is a wrong argument; one
     that cannot be looked at fails the run with the cause. */
  struct stat st;
  const int looked = stat(argv[1], &st);
  if (looked != 0 && errno != ENOENT && errno != ENOTDIR) {
    fprintf(stderr, "kxdemo_create: cannot look at %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (looked != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "kxdemo_create: %s is not a directory\n", argv[1]);
    return 2;
  }
  demo_tables(dom, types);
  int n = kx_create_rtdb(argv[1], argv[1], "DEMO", dom, 2, types, 4, 1, 0, 0);
  if (n < 0) {
    printf("create: could not create DEMO (%d)\n", n);
    return 1;
  }
  printf("create: database DEMO is number %d, %d types, %d instances\n", n, kx_get_ntypes(),
         kx_get_nkinsts());
  kx_dump_segs(text, sizeof text);
  fputs(text, stdout);
  kx_dump_types(text, sizeof text);
  fputs(text, stdout);
  printf("create: ready\n");
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  printf("create: done\n");
  return 0; /* the kernel lets go of the database at exit */
}
