// Helpers of the tests that run sqlrun and other programs as real
// processes on a database directory: a process with its output in files,
// the lines of a text, a process's state letter, the temporary files of a
// folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kxtest.h"

extern char** environ;

namespace svt {

// A process with its standard output and error written to files.
struct Proc {
  pid_t pid = -1;
  std::string out_path, err_path;
  int code = -1;  // exit code once reaped (-1: killed or not yet)
  bool done = false;

  Proc(const kxt::TempDir& dir, const std::string& name, std::vector<std::string> argv)
      : out_path(dir.file(name + ".out")), err_path(dir.file(name + ".err")) {
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid > 0 && !done) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Reaps without blocking; true once the process has ended.
  bool ended() {
    if (done || pid <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) finish(status);
    return done;
  }
  int wait() {
    if (done || pid <= 0) return code;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    finish(status);
    return code;
  }
  std::string out() const { return kxt::read_file(out_path); }
  std::string err() const { return kxt::read_file(err_path); }

 private:
  void finish(int status) {
    done = true;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The state letter of a process, 0 when it does not exist.
using kxt::proc_state;

// The names in a folder that begin with a dot (temporary files).
inline std::vector<std::string> dot_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (const struct dirent* e = readdir(d))
    if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct SqlResult {
  int code;  // exit code (-1: killed)
  std::string out, err;
};

// One run of `program` (sqlrun, or its test build) with the options, the
// database directory and `script` to its end; the script and the output
// go to files "<name>.*" in dir.
inline SqlResult run_sql(const kxt::TempDir& dir, const std::string& name, const std::string& program,
                         const std::string& db, const std::string& script,
                         const std::vector<std::string>& opts = {}) {
  const std::string file = dir.file(name + ".sql");
  kxt::write_file(file, script);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(db);
  argv.push_back(file);
  Proc p(dir, name, argv);
  p.wait();
  return SqlResult{p.code, p.out(), p.err()};
}

}  // namespace svt
