// The folder lock: one holder at a time, also between processes; the lock
// goes with the holder's descriptor, or with the holder when it is killed.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/files/dirlock.h"
#include "testing/kxtest.h"

namespace {

TEST(DirLock, OneHolderAtATime) {
  kxt::TempDir dir;
  const std::string ct = dir.file("ct");
  ASSERT_EQ(mkdir(ct.c_str(), 0755), 0);
  int first = dir_lock_try(ct.c_str());
  ASSERT_GE(first, 0);
  // A second hold (its own descriptor) meets the first.
  errno = 0;
  EXPECT_EQ(dir_lock_try(ct.c_str()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(first);
  int again = dir_lock_try(ct.c_str());
  EXPECT_GE(again, 0);
  close(again);
  // No folder, no hold.
  errno = 0;
  EXPECT_EQ(dir_lock_try(dir.file("none").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dir_lock_try(""), -1);
}

TEST(DirLock, AKilledHolderLetsGo) {
  kxt::TempDir dir;
  const std::string ct = dir.file("ct");
  ASSERT_EQ(mkdir(ct.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = dir_lock_try(ct.c_str()) >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  errno = 0;
  EXPECT_EQ(dir_lock_try(ct.c_str()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  int fd = dir_lock_try(ct.c_str());
  EXPECT_GE(fd, 0);
  close(fd);
}

}  // namespace
