/* Sample program 2: finds the database "DEMO" by enumeration, attaches an
 * instance of the domain PANEL, shows what it sees and leaves; the last
 * instance out removes the database. */
#include <stdio.h>
#include <string.h>

#include "common/base/progopt.h"
#include "demo_tables.h"

/* Lists the databases it can map, joins DEMO by name, prints its domains, instances and segments,
   then leaves and lists again to see whether DEMO is gone. The first listing only informs: the
   attach is tried whatever it found. Each enumeration maps one database at a time and unmaps it
   before the next step. */
int main(int argc, char **argv) {
  /* Static storage starts zeroed, so the slots not filled in below keep an empty name and status
     0. */
  static kproc templates[KX_NSLOTS]; /* no configured tasks */
  static const char usage[] = "usage: kxdemo_attach   (attaches to the database DEMO of kxdemo_create)\n";
  char name[16], dir[64], text[4096];
  int idx = -1, rc;
  /* Unbuffered, so each line appears at once and in order with standard error, also through a
     pipe. */
  setvbuf(stdout, NULL, _IONBF, 0);
  /* It takes no argument: --help prints the usage, anything else is wrong. */
  const KxProg prog = {"kxdemo_attach", usage, NULL};
  kx_prog_start(&prog, argc, argv);
  if (argc > 1 && argv[1][0] == '-') kx_prog_bad_option(&prog, argv[1], KX_EXIT_USAGE);
  if (argc > 1) {
    fprintf(stderr, "kxdemo_attach: unexpected argument '%s'\n", argv[1]);
    fputs(usage, stderr);
    return 2;
  }
  for (rc = kx_map_firstkgd(&idx); rc == 0; rc = kx_map_nextkgd(&idx)) {
    if (kx_get_name(name, sizeof name) == 0) {
      kx_get_app_dir(0, dir);
      printf("attach: found database %d \"%s\" of %s, kernel version %x\n", idx, name, dir, kx_get_version());
    }
    kx_unmap_kgd();
  }
  strcpy(templates[0].name, "demo");
  templates[0].status = 1;
  int inst = kx_init_app("DEMO", "PANEL", "operator", templates);
  /* Failures are negated error codes; 0 counts as a valid instance number. */
  if (inst < 0) {
    if (inst == -KX_ENORTDB)
      fprintf(stderr, "attach: no such database DEMO (%d): is kxdemo_create running with the same KXSHMPREFIX?\n",
              inst);
    else
      fprintf(stderr, "attach: kx_init_app failed (%d)\n", inst);
    return 1;
  }
  printf("attach: instance %d of domain PANEL for user operator\n", inst);
  for (int i = 0; i < kx_get_nkusrs(); ++i) {
    kusr u;
    kx_nth_kusr(i, &u);
    printf("attach: domain %d %s (parent \"%s\") with %u instance(s)\n", i, u.name, u.parent, u.ninst);
  }
  for (int i = 0; i < kx_get_nkinsts(); ++i) {
    /* One static record serves all passes, and each call overwrites it. */
    static kinst k;
    kx_nth_kinst(i, &k);
    printf("attach: instance %d domain %u %s\n", i, k.domain, k.in_use ? k.user : "(free)");
  }
  kx_dump_segs(text, sizeof text);
  fputs(text, stdout);
  /* The leaving happens inside this argument. The instance number is passed above the low 8 bits:
     instance 2 gives 512. */
  printf("attach: leaving, result %d\n", kx_exit_app(inst << 8));
  int listed = 0;
  for (rc = kx_map_firstkgd(&idx); rc == 0; rc = kx_map_nextkgd(&idx)) {
    /* The name is compared only after a successful read, since the buffer may still hold an
       earlier one. */
    if (kx_get_name(name, sizeof name) == 0 && strcmp(name, "DEMO") == 0) listed = 1;
    kx_unmap_kgd();
  }
  printf("attach: DEMO %s\n", listed ? "is still listed" : "is removed; no lookup finds it");
  return 0;
}
