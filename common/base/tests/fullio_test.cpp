// Full reads and writes: positional forms on a real file (offsets, the end of
// the file), and the interrupted cases on a pipe. For those a thread blocks in
// the call, the test waits until the kernel shows it blocked in that system
// call (/proc/self/task/<tid>/syscall; no sleeping, no timing) and sends it a
// signal whose handler was installed without SA_RESTART, so the blocked call
// really returns EINTR or a short count.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/base/fullio.h"
#include "testing/kxtest.h"

namespace {

TEST(FullIo, PositionalFormsOnAFile) {
  kxt::TempDir tmp;
  int fd = open(tmp.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(io_pwrite_full(fd, "world", 5, 6), IO_OK);
  EXPECT_EQ(io_pwrite_full(fd, "hello ", 6, 0), IO_OK);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the offset did not move
  char buf[12] = {};
  EXPECT_EQ(io_pread_full(fd, buf, 11, 0), IO_OK);
  EXPECT_STREQ(buf, "hello world");
  // Past the end: IO_EOF with errno EIO.
  errno = 0;
  EXPECT_EQ(io_pread_full(fd, buf, 4, 9), IO_EOF);
  EXPECT_EQ(errno, EIO);
  // The plain forms move the offset.
  EXPECT_EQ(io_write_full(fd, "HELLO", 5), IO_OK);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(io_read_full(fd, buf, 11), IO_OK);
  EXPECT_STREQ(buf, "HELLO world");
  EXPECT_EQ(io_read_full(fd, buf, 1), IO_EOF);
  close(fd);
  // A descriptor that is not open: IO_ERROR with the system's errno.
  EXPECT_EQ(io_write_full(fd, "x", 1), IO_ERROR);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(io_read_full(-1, buf, 1), IO_ERROR);
  EXPECT_EQ(errno, EBADF);
}

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

// Installs the handler without SA_RESTART for the test's life.
struct NoRestart {
  struct sigaction old {};
  NoRestart() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~NoRestart() { sigaction(SIGUSR1, &old, nullptr); }
};

// The number of the system call the thread is blocked in, -1 while it runs
// or when the kernel does not show it.
long blocked_in(pid_t tid) {
  std::string s = kxt::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
  return strtol(s.c_str(), nullptr, 10);
}

bool proc_shows_syscalls() {
  return !kxt::read_file("/proc/self/task/" + std::to_string(gettid()) + "/syscall").empty();
}

// A thread that runs `body`, with its kernel id.
struct Worker {
  std::atomic<pid_t> tid{0};
  std::thread t;
  template <typename F>
  explicit Worker(F body) : t([this, body] { tid = gettid(); body(); }) {}
  // Waits until the thread is blocked in system call `nr`; then, when a
  // signal is to come, sends it and waits for the handler to have run.
  bool interrupt_in(long nr) {
    if (!kxt::wait_until([&] { return tid.load() != 0 && blocked_in(tid) == nr; })) return false;
    int before = g_signals.load();
    pthread_kill(t.native_handle(), SIGUSR1);
    return kxt::wait_until([&] { return g_signals.load() > before; });
  }
};

TEST(FullIo, ReadGoesOnAfterASignal) {
  if (!proc_shows_syscalls()) GTEST_SKIP() << "the kernel does not show blocked system calls";
  NoRestart guard;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // The set-up is real: a plain read() interrupted this way fails with EINTR.
  ssize_t raw = 0;
  int raw_errno = 0;
  {
    Worker w([&] {
      char c;
      raw = read(p[0], &c, 1);
      raw_errno = errno;
    });
    ASSERT_TRUE(w.interrupt_in(SYS_read));
    w.t.join();
  }
  EXPECT_EQ(raw, -1);
  EXPECT_EQ(raw_errno, EINTR);
  // io_read_full is interrupted the same way, twice: once before any byte
  // came and once after a part of the buffer; it still returns it whole.
  char buf[7] = {};
  IoRc rc = IO_ERROR;
  Worker w([&] { rc = io_read_full(p[0], buf, 6); });
  ASSERT_TRUE(w.interrupt_in(SYS_read));
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  // Once the pipe is empty the reader has the part, and the next read it
  // blocks in is the one for the rest.
  ASSERT_TRUE(kxt::wait_until([&] {
    int queued = -1;
    return ioctl(p[0], FIONREAD, &queued) == 0 && queued == 0;
  }));
  ASSERT_TRUE(w.interrupt_in(SYS_read));
  ASSERT_EQ(write(p[1], "def", 3), 3);
  w.t.join();
  EXPECT_EQ(rc, IO_OK);
  EXPECT_STREQ(buf, "abcdef");
  close(p[0]);
  close(p[1]);
}

TEST(FullIo, WriteGoesOnAfterAShortWrite) {
  if (!proc_shows_syscalls()) GTEST_SKIP() << "the kernel does not show blocked system calls";
  NoRestart guard;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // More than the pipe holds: the writer blocks with part of it taken, and
  // the signal makes write() return that part (a short write).
  const size_t size = static_cast<size_t>(fcntl(p[1], F_GETPIPE_SZ)) * 4;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
  IoRc rc = IO_ERROR;
  Worker w([&] { rc = io_write_full(p[1], data.data(), data.size()); });
  ASSERT_TRUE(w.interrupt_in(SYS_write));
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    ssize_t n = read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  w.t.join();
  EXPECT_EQ(rc, IO_OK);
  EXPECT_EQ(got, data);
  close(p[0]);
  close(p[1]);
}

}  // namespace
