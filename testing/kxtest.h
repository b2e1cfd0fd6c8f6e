// Test support shared by every subsystem's tests.
//
// - TempDir: a fresh folder under the system temporary directory, removed
//   with everything in it when the object goes.
// - ShmScope: gives the test a unique KXSHMPREFIX so that parallel test runs
//   never see each other's shared objects, and tells what the test left in
//   /dev/shm under that prefix.
// - Child: a helper program started by argument vector (never a shell), with
//   its standard output captured through a pipe; waits are bounded only as a
//   guard against hangs, never as a timing assertion.
// - proc_state: the state letter of a process (stopped, ended, ...).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kxt {

// Whether this test program runs in the sanitizer tree: there every process
// starts and runs several times slower, and the longest fault loops take a
// share of their N (each says which). Told at run time (the sanitizer's
// run-time is linked into the program), not by the compiler: the tests' own
// code compiles without the sanitizers' checks and to the same object in
// both trees (cmake/kx.cmake), so that one compile serves both.
bool sanitized();

// A file of the build tree that holds this test program: TREE_RELATIVE is
// its path from the tree's top folder (the one with CMakeCache.txt), as
// "home/bin/sqlrun". The tree is found from the program's own path, so that
// the same object serves both trees; the answer lives as long as the
// program. The macros KX_HOME_DIR and KX_HELPER_<NAME> of a test program
// (cmake/kx.cmake) call it.
const char* tree_file(const char* tree_relative);

// Generous bound for every wait in tests: only a guard against a hang.
// Every guard (kHangGuard, kCompileGuard and any a test names) is counted
// on an idle machine: HangDeadline stretches it by the machine's load
// beyond two runnable processes per CPU, so that a guard ends a hang and
// never a test on a busy machine.
constexpr std::chrono::milliseconds kHangGuard{60000};
// The bound of a C or C++ compile (or a build driver running one) inside a
// test: alone one takes up to about 40 s on 2 cores, and several times that
// on a loaded machine; it stays below ctest's 300 s for the whole test.
constexpr std::chrono::milliseconds kCompileGuard{240000};

// The machine's load as a factor of a guard: the one-minute load average
// over two per CPU, at least 1.
double load_factor();

// A hang guard's end: `guard` after its start, times the load factor as it
// stands at each look.
class HangDeadline {
 public:
  explicit HangDeadline(std::chrono::milliseconds guard);
  // The time left (negative once passed).
  std::chrono::milliseconds left() const;
  bool passed() const { return left().count() <= 0; }
  std::chrono::milliseconds spent() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds guard_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class ShmScope {
 public:
  ShmScope();   // sets KXSHMPREFIX for this process and its children
  ~ShmScope();  // removes leftovers and restores the old value
  ShmScope(const ShmScope&) = delete;
  ShmScope& operator=(const ShmScope&) = delete;
  const std::string& prefix() const { return prefix_; }
  // Names in /dev/shm that begin with the prefix.
  std::vector<std::string> leftovers() const;

 private:
  std::string prefix_;
  std::string old_;
  bool had_old_ = false;
};

struct ExitStatus {
  bool exited = false;    // normal exit
  int code = -1;          // exit code when exited
  int signal = 0;         // terminating signal otherwise
  bool timed_out = false; // the hang guard ran out (the child was killed; its
                          // output then ends with a line that says so)
};

// Where a child runs. kTest: in the test's process group. kOwn: as the
// leader of a session of its own, for a child that the test stops
// (SIGSTOP), or that starts processes the test stops. The group of whoever
// runs the tests may be orphaned while they run (the shell that started the
// run in the background ends), and the kernel then sends SIGHUP and SIGCONT
// to every process of that group once one of them is stopped: a stopped
// process would run on, and its fellows end by the hang-up. A session of
// its own is never orphaned after its start, so nothing outside it reaches
// its processes that way.
enum class Session { kTest, kOwn };

// A child's standard error: the test's own (kInherit), or the same pipe as
// its standard output (kMerged, as a shell's 2>&1 gives without a shell).
enum class Stderr { kInherit, kMerged };

class Child {
 public:
  // Starts argv[0] with the given arguments; env entries "NAME=value" are
  // added to (or replace in) the current environment.
  explicit Child(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {}, Session session = Session::kTest,
                 Stderr err = Stderr::kInherit);
  ~Child();  // kills a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until a line containing `text` arrives; true when it did.
  bool wait_line(const std::string& text,
                 std::chrono::milliseconds guard = kHangGuard);
  // Everything read from the child's standard output so far.
  const std::string& output() const { return out_; }
  // Writes a line to the child's standard input.
  void send_line(const std::string& line);
  ExitStatus wait(std::chrono::milliseconds guard = kHangGuard);
  void kill(int sig);

 private:
  bool read_some(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
  std::string program_;  // argv[0], for the hang guard's line
  size_t scanned_ = 0;
  bool reaped_ = false;
  ExitStatus status_;
};

// Polls pred until it holds or the guard runs out; true when it held.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds guard = kHangGuard);

// Points the environment at one application instance, as a task started by
// the run-time manager sees it: KXHOME, KXAPP, KXNAME, KXDOMAIN and KXUSER
// set, KXPATH unset (so messages come from KXHOME).
void set_app_env(const std::string& home, const std::string& app, const char* name,
                 const char* domain, const char* user);

// Makes `to` (removed first when it exists) a copy of the folder `from`,
// in this process: folders, regular files and links (as links), each with
// its mode and its access and modification times (programs under test
// compare times, as `cp -a` keeps them); anything else (a socket, a pipe)
// is refused with std::runtime_error, as is a failure.
void copy_tree(const std::string& from, const std::string& to);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Runs a program to its end; its exit code, -1 when a signal ended it.
int run_exit_code(const std::vector<std::string>& argv);

// The state letter of a process, as the platform layer reads it ('T'
// stopped by a signal, 't' by a debugger, 'Z' ended but not collected,
// ...); 0 when it does not exist.
char proc_state(pid_t pid);

// ctwrite's description of a domain that overseer runs with one more task:
// the manager's tags with their globals (1..5 and 50..54), the status tags
// of two task slots, overseer's row in slot 0 and, in slot 1, the row
// `task` ("NAME flags=R program=... order=1 desc=...") with its tag columns
// added.
std::string managed_domain_desc(const std::string& domain, const std::string& task);

}  // namespace kxt
