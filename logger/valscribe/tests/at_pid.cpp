// at_pid: starts a program under a pid of the test's choosing, so that a
// test can start a process again under the pid of one that has ended.
//
//   at_pid FILE PROGRAM [ARG...]
//
// When FILE holds a pid, the program runs under that pid (clone3 with
// set_tid: root in the machine's pid namespace); when it cannot (the pid is
// taken, or no permission), or FILE does not exist, it runs under the pid
// the system gives, and "moved" is appended to FILE.note in the first case.
// FILE then holds the program's pid. at_pid waits for the program, passes
// SIGTERM and SIGINT on to it, and ends as it ended: with its exit code, or
// by its signal.
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

volatile pid_t g_child = 0;

void pass_on(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

void write_text(const std::string& file, const std::string& text, int flags) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

pid_t start_at(pid_t want) {
  struct clone_args args;
  memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  pid_t tid[1] = {want};
  if (want > 0) {
    args.set_tid = reinterpret_cast<uintptr_t>(tid);
    args.set_tid_size = 1;
  }
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: at_pid FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string file = argv[1];
  pid_t want = 0;
  if (FILE* f = fopen(file.c_str(), "re")) {
    long p = 0;
    if (fscanf(f, "%ld", &p) == 1) want = static_cast<pid_t>(p);
    fclose(f);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pass_on;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  pid_t pid = start_at(want);
  if (pid < 0 && want > 0) {
    write_text(file + ".note", std::string("moved: ") + strerror(errno) + "\n", O_APPEND);
    pid = start_at(0);
  }
  if (pid < 0) {
    perror("at_pid: clone3");
    return 2;
  }
  if (pid == 0) {
    execv(argv[2], argv + 2);
    perror("at_pid: exec");
    _exit(127);
  }
  g_child = pid;
  write_text(file, std::to_string(pid) + "\n", O_TRUNC);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) {
    signal(WTERMSIG(st), SIG_DFL);
    raise(WTERMSIG(st));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
