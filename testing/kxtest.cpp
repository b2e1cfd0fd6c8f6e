// Test support: see kxtest.h.
#include "testing/kxtest.h"

#include "common/base/fullio.h"
#include "platform/os/kxos.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives tests their own temporary folders, shared-memory name prefixes and child programs, with
// bounded waits, file helpers and lookup of build tree files. A child's output flows through one
// pipe into a buffer that grows; read_some alone reads that pipe, on behalf of both wait_line and
// wait. Those two and wait_until measure themselves against a HangDeadline, which stretches with
// the machine's load. The process environment is shared state: ShmScope and set_app_env change it
// and Child copies it at its start, so they must come before the child that is to see their
// values.
extern char** environ;

namespace kxt {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kxt.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so the string must be writable and
  // is copied to path_ only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ShmScope::ShmScope() {
  static std::atomic<unsigned> counter{0};
  const char* old = getenv("KXSHMPREFIX");
  if (old) {
    had_old_ = true;
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
    old_ = old;
  }
  // The process id alone is not unique: ids are reused, and a program that
  // a finished test left running (a daemon) still holds objects under the
  // prefix of the test that started it. A random part per process keeps a
  // later test with the same id away from them.
  static const unsigned nonce = std::random_device{}();
  char buf[64];
  // At most 34 characters, so the buffer holds it. The counter tells scopes of one process apart,
  // and the closing underscore keeps scope 1 from matching the names of scope 12 in leftovers().
  snprintf(buf, sizeof buf, "kxt%d_%08x_%u_", static_cast<int>(getpid()), nonce, counter++);
  prefix_ = buf;
  setenv("KXSHMPREFIX", prefix_.c_str(), 1);
}

std::vector<std::string> ShmScope::leftovers() const {
  std::vector<std::string> names;
  DIR* d = opendir("/dev/shm");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix_.c_str(), prefix_.size()) == 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Puts back the value this scope found, so nested scopes must end innermost first.
ShmScope::~ShmScope() {
  for (const auto& n : leftovers()) unlink(("/dev/shm/" + n).c_str());
  if (had_old_)
    setenv("KXSHMPREFIX", old_.c_str(), 1);
  else
    unsetenv("KXSHMPREFIX");
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, Session session,
             Stderr err) {
  if (!argv.empty()) program_ = argv[0];
  int out[2], in[2];
  // Close-on-exec keeps these ends out of other children; one that inherited a write end would
  // hold back the end of file. The dup2 actions below give this child copies without the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (const auto& x : env) {
      auto eq = x.find('=');
      // Compares up to and including the '=': for "KXAPP=b" the first 6 characters, so "KXAPP=a"
      // is dropped but "KXAPP2=a" stays.
      if (s.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) envs.push_back(s);
  }
  for (const auto& x : env) envs.push_back(x);
  std::vector<char*> av, ev;
  // The pointers lead into argv and envs, which must stay unchanged until posix_spawn returns.
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err == Stderr::kMerged) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (session == Session::kOwn) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends: while it held out[1] itself, reading would never meet
  // the end of the output.
  close(out[1]);
  close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + strerror(rc));
  }
}

// Kills and collects a child that was not waited for, so that neither a running process nor a
// zombie outlasts the object.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

// Makes at most one read of up to 4096 bytes. False means nothing came in time or the output is
// over; only the latter sets out_fd_ to -1, which is how wait_line tells the two apart.
bool Child::read_some(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

// With 4 CPUs a load of 16 gives 16 / 8 = 2, so a 60 s guard lasts 120 s; a load of 6 gives 0.75,
// raised to 1. An unreadable load counts as 1.
double load_factor() {
  double load[1];
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(load, 1) != 1 || cpus <= 0) return 1.0;
  // Two tests per CPU is the load the suite runs at: a guard stretches only
  // beyond that.
  return std::max(1.0, load[0] / (2.0 * static_cast<double>(cpus)));
}

HangDeadline::HangDeadline(std::chrono::milliseconds guard)
    : start_(std::chrono::steady_clock::now()), guard_(guard) {}

// The load is read anew at each call, so the time left can grow between two looks.
std::chrono::milliseconds HangDeadline::left() const {
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(guard_ * load_factor());
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  return bound - spent;
}

// Each line is looked at once across calls: scanned_ stays behind the last line examined, so a
// later call finds only later lines. With "a\nready\nx" read, a match on "ready" leaves scanned_
// at 8, and "x" waits for its newline.
bool Child::wait_line(const std::string& text, std::chrono::milliseconds guard) {
  const HangDeadline end(guard);
  for (;;) {
    // Look only at complete lines not yet matched.
    size_t nl;
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(text) != std::string::npos) return true;
    }
    const auto left = end.left();
    if (left.count() <= 0 || out_fd_ < 0) return false;
    // Waits of at most a second let the deadline follow a changing load.
    read_some(static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

void Child::send_line(const std::string& line) {
  std::string s = line + "\n";
  (void)io_write_full(in_fd_, s.data(), s.size());
}

// Polls for the child's end while emptying its pipe, then stores the status; a second call returns
// the stored one, since a process can be collected only once.
ExitStatus Child::wait(std::chrono::milliseconds guard) {
  if (reaped_) return status_;
  const HangDeadline end(guard);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    // Looked at only after waitpid, so a child that has already ended is not reported as timed
    // out.
    if (end.passed()) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_.timed_out = true;
      // The failure text of a test prints the child's output: it says that
      // the guard, not the child, ended the run, and after how long.
      while (read_some(0)) {
      }
      const std::string line = "\n[kxt: the hang guard killed " + program_ + " (pid " + std::to_string(pid_) +
                               ") after " + std::to_string(end.spent().count() / 1000) + " s; it had not ended]\n";
      out_ += line;
      fputs(line.c_str(), stderr);
      break;
    }
    // Drain output so that a chatty child never blocks on a full pipe.
    if (!read_some(20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Takes what the child wrote just before it ended. It stops at the first empty look instead of
  // waiting for end of file, because a process the child started may still hold the pipe open.
  while (read_some(0)) {
  }
  reaped_ = true;
  if (WIFEXITED(st)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.signal = WTERMSIG(st);
  }
  return status_;
}

void Child::kill(int sig) {
  // Once collected, the id may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
  const HangDeadline end(guard);
  // The condition is tested before the deadline, so it gets one look even when the guard is
  // already used up.
  while (!pred()) {
    if (end.passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

// Gives `to` the access and modification times of `from` (links as links).
void copy_times(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + from);
  const struct timespec t[2] = {st.st_atim, st.st_mtim};
  // Without the flag a link's times would be set on its target.
  if (utimensat(AT_FDCWD, to.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the times of " + to);
}

void copy_entries(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  // Naming `from` as the model gives the new folder its mode.
  fs::create_directory(to, from);
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string src = e.path().string(), dst = to + "/" + e.path().filename().string();
    // symlink_status does not follow links, so a link to a folder is copied as a link and never
    // descended into.
    const fs::file_status st = e.symlink_status();
    if (fs::is_directory(st)) {
      copy_entries(src, dst);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, dst);
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(src, dst);
    } else {
      throw std::runtime_error("neither a folder, a file nor a link: " + src);
    }
    // A folder's time after its entries: making an entry changes it.
    copy_times(src, dst);
  }
}

}  // namespace

void copy_tree(const std::string& from, const std::string& to) {
  // An existing target must go first: copy_file refuses to overwrite, and stale entries would
  // survive in the copy.
  std::filesystem::remove_all(to);
  copy_entries(from, to);
  // copy_entries sets the times of what lies inside a folder, not of the top folder itself.
  copy_times(from, to);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void set_app_env(const std::string& home, const std::string& app, const char* name,
                 const char* domain, const char* user) {
  setenv("KXHOME", home.c_str(), 1);
  setenv("KXAPP", app.c_str(), 1);
  setenv("KXNAME", name, 1);
  setenv("KXDOMAIN", domain, 1);
  setenv("KXUSER", user, 1);
  unsetenv("KXPATH");
}

int run_exit_code(const std::vector<std::string>& argv) {
  Child c(argv);
  ExitStatus st = c.wait();
  // A child killed by the hang guard also gives -1.
  return st.exited ? st.code : -1;
}

char proc_state(pid_t pid) { return kxos_proc_state(pid, nullptr); }

// `task` must be a single line without its newline, as the slot 1 columns are appended to it. The
// first loop numbers globals from 1, the second from 50, so i = 2 gives "PL_TEXT" as 3 and
// "PL_ENV[2]" as 52.
std::string managed_domain_desc(const std::string& domain, const std::string& task) {
  const std::string d = " " + domain;
  std::string s = "domain " + domain + "\n";
  s += "tag PL_CMD ANALOG" + d + "\ntag PL_ARG ANALOG" + d + "\ntag PL_TEXT MESSAGE" + d + " msglen=80\n";
  s += "tag PL_G4 DIGITAL" + d + "\ntag PL_SHUT DIGITAL" + d + "\n";
  s += "tag PL_ENV MESSAGE" + d + " dim=5 msglen=128\n";
  s += "tag PL_TCMD DIGITAL" + d + " dim=2\ntag PL_STAT ANALOG" + d + " dim=2\n";
  s += "tag PL_MSG MESSAGE" + d + " dim=2 msglen=80\ntag PL_STXT MESSAGE" + d + " dim=2 msglen=16\n";
  s += "tag PL_NAME MESSAGE" + d + " dim=2 msglen=32\ntag PL_DESC MESSAGE" + d + " dim=2 msglen=80\n";
  const char* globals[] = {"PL_CMD", "PL_ARG", "PL_TEXT", "PL_G4", "PL_SHUT"};
  for (int i = 0; i < 5; i++) s += "global" + d + " " + std::to_string(i + 1) + " " + globals[i] + "\n";
  for (int i = 0; i < 5; i++) s += "global" + d + " " + std::to_string(50 + i) + " PL_ENV[" + std::to_string(i) + "]\n";
  auto columns = [](int slot) {
    const std::string k = "[" + std::to_string(slot) + "]";
    return " command=PL_TCMD" + k + " status=PL_STAT" + k + " message=PL_MSG" + k + " stattext=PL_STXT" + k +
           " nametag=PL_NAME" + k + " desctag=PL_DESC" + k + "\n";
  };
  s += "task" + d + " overseer flags=R program=overseer" + columns(0);
  s += "task" + d + " " + task + columns(1);
  return s;
}

}  // namespace kxt

// AddressSanitizer's run-time defines this; elsewhere the weak reference
// stays null.
extern "C" int __asan_address_is_poisoned(void const volatile* addr) __attribute__((weak));

namespace kxt {

// Only the symbol's address is tested; calling it through a null weak reference would crash.
bool sanitized() { return __asan_address_is_poisoned != nullptr; }

namespace {

// One answer of tree_file: kept in a list that only grows, pushed without a
// lock so that a child forked while another thread asks can still ask.
struct TreeFile {
  std::string relative;
  std::string path;
  TreeFile* next;
};
// Entries are never changed or freed once pushed, which is why readers need no lock and returned
// pointers stay valid.
std::atomic<TreeFile*> g_tree_files{nullptr};

// The build tree's top folder: the nearest folder above this program that
// holds CMakeCache.txt.
std::string tree_top() {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at.string();
      // The parent of "/" is "/" itself, so without this stop the climb would never end.
      if (at == at.root_path()) break;
    }
  }
  std::fprintf(stderr, "kxtest: no build tree (a folder with CMakeCache.txt) holds this program\n");
  std::abort();
}

}  // namespace

const char* tree_file(const char* tree_relative) {
  TreeFile* head = g_tree_files.load(std::memory_order_acquire);
  for (;;) {
    for (TreeFile* f = head; f; f = f->next) {
      if (f->relative == tree_relative) return f->path.c_str();
    }
    auto* made = new TreeFile{tree_relative, tree_top() + "/" + tree_relative, head};
    // Succeeds only if the head is still the one searched, so no path is entered twice. On failure
    // it loads the current head into `head` for the next round.
    if (g_tree_files.compare_exchange_strong(head, made, std::memory_order_acq_rel)) return made->path.c_str();
    delete made;  // another thread pushed first: look again from the new head
  }
}

}  // namespace kxt
