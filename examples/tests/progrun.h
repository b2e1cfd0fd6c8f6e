// Runs a program to its end with its standard output and standard error
// kept apart (each into a file of the test's temporary folder), for tests
// that check which stream a text went to. The wait is bounded only against
// a hang: a program still running after the guard is killed and reported.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/kxtest.h"

extern char** environ;

namespace progrun {

struct Result {
  int code = -1;       // exit code, -1 when killed by a signal or not started
  bool hung = false;   // the hang guard ran out
  std::string out, err;
};

// argv[0] is the program's path; env entries "NAME=value" replace or join
// the current environment, an entry "-NAME" removes NAME. The output files
// go into `dir` and are removed afterwards; the program runs in `cwd` (when
// not empty).
inline Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& dir, const std::string& cwd = "") {
  Result r;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env) {
      std::string name = x[0] == '-' ? x.substr(1) : x.substr(0, x.find('='));
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) envs.push_back(entry);
  }
  for (const std::string& x : env)
    if (x[0] != '-') envs.push_back(x);
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  std::string out = dir + "/.progrun.out", err = dir + "/.progrun.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  bool done = kxt::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.hung = true;
  }
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = kxt::read_file(out);
  r.err = kxt::read_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

}  // namespace progrun
