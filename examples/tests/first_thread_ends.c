// Helper of the check of examples/lib/proc.sh: a process whose first thread
// ends (pthread_exit) while a worker thread runs on. The worker prints
// "worker" once it runs, then reads its standard input to the end and ends
// the process with exit code 0; /proc shows the first thread, and so the
// process's own stat, in state Z all the while.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void* worker(void* arg) {
  (void)arg;
  printf("worker\n");
  fflush(stdout);
  char buf[256];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) exit(0);
    if (n < 0) exit(1);
  }
  return NULL;
}

int main(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0) return 2;
  pthread_exit(NULL);
}
