// MEMSHRS: creation, opening, the per-process registry and the lifetime of
// objects across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devtools/memshrs/memshrs.h"
#include "testing/kxtest.h"

namespace {

// Each test ends with two checks, so a test must both empty the registry and let the last holder
// of each object go.
class Memshrs : public ::testing::Test {
 protected:
  kxt::ShmScope shm;

  // Looks for the prefixed name among the objects still in the system, not in the registry, so it
  // also sees those held by another process.
  bool present(const std::string& name) const {
    const std::vector<std::string> left = shm.leftovers();
    return std::find(left.begin(), left.end(), shm.prefix() + name) != left.end();
  }
  void TearDown() override {
    EXPECT_EQ(memshrs_registered(), 0);
    EXPECT_TRUE(shm.leftovers().empty());
  }
};

TEST_F(Memshrs, MadeObjectIsSeenByAnOpenerAndGoesWithItsLastHolder) {
  void* view = nullptr;
  MemHandle h = -1;
  ASSERT_EQ(alloc_shared_mem_ex(100, "001002.dat", &view, &h), MEM_OK);
  EXPECT_EQ(memshrs_registered(), 1);
  memset(view, 0x33, 100);

  void* seen = nullptr;
  size_t size = 0;
  ASSERT_EQ(open_shared_mem("001002.dat", &seen, &size), MEM_OK);
  EXPECT_EQ(size, 100u);
  // Two mappings of one object in one process have different addresses, yet byte 99, the last of
  // the 100 written through the first view, is read through the second.
  EXPECT_NE(seen, view);
  EXPECT_EQ(static_cast<unsigned char*>(seen)[99], 0x33);
  release_shared_mem(seen);

  // Another process holds it: letting go here leaves it to that process.
  kxt::Child child({KX_HELPER_MEMSHRS_HOLDER, "open", "001002.dat"});
  // The helper prints the first byte in decimal, so 0x33 arrives as 51. Waiting for the line also
  // ensures the child has the object open before this process lets go.
  ASSERT_TRUE(child.wait_line("held 100 51"));
  // After this call the view is no longer mapped; the next one uses its address only as the key of
  // the registry entry.
  EXPECT_EQ(release_shared_mem(view), 0);
  EXPECT_EQ(free_shared_mem_handle(view, h), MEM_OK);
  EXPECT_EQ(memshrs_registered(), 0);
  EXPECT_TRUE(present("001002.dat"));
  child.send_line("go");
  kxt::ExitStatus st = child.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_FALSE(present("001002.dat"));
}

TEST_F(Memshrs, RefusedNamesAndSizes) {
  // Starts non-null, so the check below proves that a failed open clears the view.
  void* view = reinterpret_cast<void*>(1);
  EXPECT_EQ(open_shared_mem("lport001.dat", &view), MEM_ENOTFOUND);
  EXPECT_EQ(view, nullptr);
  // With the closing zero, 31 characters just fill MEMSHRS_NAME_SIZE (32); 32 characters do not
  // fit.
  const std::string longest(31, 'x'), too_long(32, 'x');
  const struct {
    size_t size;
    const char* name;
    int rc;
  } cases[] = {{0, "zero.dat", MEM_EALLOC},     {8, "a/b.dat", MEM_EALLOC},
               {8, "", MEM_EALLOC},             {8, too_long.c_str(), MEM_EALLOC},
               {8, longest.c_str(), MEM_OK}};
  for (const auto& c : cases) {
    EXPECT_EQ(alloc_shared_mem(c.size, c.name, &view), c.rc) << c.name;
    if (c.rc == MEM_OK) {
      release_shared_mem(view);
      EXPECT_EQ(free_shared_mem(view), MEM_OK);
    }
  }
}

TEST_F(Memshrs, NameHeldByAnotherProcessGivesExistsThenStaleIsRemoved) {
  kxt::Child holder({KX_HELPER_MEMSHRS_HOLDER, "create", "003001.dat", "64"});
  ASSERT_TRUE(holder.wait_line("held"));
  void* view = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(alloc_shared_mem(64, "003001.dat", &view), MEM_EALLOC);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\nMEMSHRS : alloc_shared_mem : CreateFileMapping Error - EXISTS - " +
                     std::to_string(EEXIST) + "\n");
  EXPECT_EQ(memshrs_registered(), 0);

  // Killed while holding it: the object stays behind until the next creator.
  holder.kill(SIGKILL);
  // The killed holder must be gone before the next creation, or its name could still count as
  // held.
  holder.wait();
  EXPECT_TRUE(present("003001.dat"));
  // The helper had filled its object with 0x5A, so a zero byte here shows that the stale contents
  // were not reused.
  ASSERT_EQ(alloc_shared_mem(64, "003001.dat", &view), MEM_OK);
  EXPECT_EQ(static_cast<unsigned char*>(view)[0], 0);  // a fresh, zero-filled object
  release_shared_mem(view);
  EXPECT_EQ(free_shared_mem(view), MEM_OK);
}

TEST_F(Memshrs, EleventhRegistrationIsRefusedAndItsObjectRemoved) {
  std::vector<void*> views;
  // Takes all ten slots with r0 to r9, which makes r10 the eleventh.
  for (int i = 0; i < MEMSHRS_SLOTS; ++i) {
    void* v = nullptr;
    ASSERT_EQ(alloc_shared_mem(16, ("r" + std::to_string(i)).c_str(), &v), MEM_OK);
    views.push_back(v);
  }
  void* v = nullptr;
  EXPECT_EQ(alloc_shared_mem(16, "r10", &v), MEM_EALLOC);
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(present("r10"));
  EXPECT_EQ(shm.leftovers().size(), static_cast<size_t>(MEMSHRS_SLOTS));

  // Entries behind a removed one move forward and stay found by their view.
  EXPECT_EQ(free_shared_mem(views[4]), MEM_OK);
  EXPECT_EQ(free_shared_mem(views[4]), MEM_ENOTFOUND);
  EXPECT_FALSE(present("r4"));
  // The view alone would match; the wrong descriptor must refuse the call and keep the entry for
  // the loop below.
  EXPECT_EQ(free_shared_mem_handle(views[5], -7), MEM_ENOTFOUND);
  for (int i = 0; i < MEMSHRS_SLOTS; ++i)
    if (i != 4) {
      release_shared_mem(views[i]);
      EXPECT_EQ(free_shared_mem(views[i]), MEM_OK) << i;
    }
}

TEST_F(Memshrs, ReleasingAnUnknownViewIsReported) {
  int local = 0;
  testing::internal::CaptureStdout();
  // The result is 0 even on failure, so only the printed text can show that the address was no
  // view.
  EXPECT_EQ(release_shared_mem(&local), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MEMSHRS: release_shared_mem : Could not unmap file view:"), std::string::npos);
}

}  // namespace
