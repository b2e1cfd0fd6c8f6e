// Cross-process locks of the table kit, seen from two contexts of one
// process: each context opens the files with descriptions of its own, so
// their locks keep each other out exactly as two processes' do. What one
// context changed under its exclusive lock is what the other finds once it
// holds the lock: new records, changed keys (also when the table's time
// did not move, through the index's change counter), and a table packed
// into a new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sql/dbase/dbkindex.h"
#include "testing/kxtest.h"

namespace {

const DbfFieldSpec kFields[] = {{"K", 'N', 6, 0}, {"V", 'C', 8, 0}, {nullptr, 0, 0, 0}};
const DbkTagSpec kTags[] = {{"KEY", "K", "", E4UNIQUE, 0}, {"VAL", "V", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};

class IdxLockTest : public ::testing::Test {
 protected:
  kxt::TempDir dir_;
  std::string path_ = dir_.file("t.dbf");
  DbkContext a_, b_;
  DbfData* da_ = nullptr;
  DbfData* db_ = nullptr;

  void SetUp() override {
    for (DbkContext* c : {&a_, &b_}) {
      dbk_init(c);
      c->locking = 1;
      c->lock_wait_ms = 0;  // a lock held elsewhere is refused at once
    }
    DbfData* d = dbf_create(&a_, path_.c_str(), kFields);
    ASSERT_NE(d, nullptr);
    for (int k = 1; k <= 5; ++k) ASSERT_EQ(append(d, k, ("v" + std::to_string(k)).c_str()), 0);
    ASSERT_NE(idx_create(d, nullptr, kTags), nullptr);
    ASSERT_EQ(dbf_close(d), 0);
    da_ = dbf_open(&a_, path_.c_str());
    db_ = dbf_open(&b_, path_.c_str());
    ASSERT_TRUE(da_ && db_);
    ASSERT_NE(idx_open(da_, nullptr), nullptr);
    ASSERT_NE(idx_open(db_, nullptr), nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(dbk_close_all(&a_), 0);
    EXPECT_EQ(dbk_close_all(&b_), 0);
  }

  static int append(DbfData* d, int k, const char* v) {
    if (dbf_append_start(d) < 0) return -1;
    dbf_blank(d);
    fld_assign_long(dbf_field_by_name(d, "K"), k);
    fld_assign(dbf_field_by_name(d, "V"), v);
    return dbf_append(d);
  }
  // The record found by seeking `text` in tag `tag` (0 when not found).
  static int32_t seek(DbfData* d, const char* tag, const char* text) {
    idx_select(d, idx_tag(idx_of(d), tag));
    const int rc = idx_seek(d, text);
    idx_select(d, nullptr);
    return rc == 0 ? dbf_recno(d) : 0;
  }
};

TEST_F(IdxLockTest, ExclusiveKeepsOthersOutAndTheNextHolderSeesItsChanges) {
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "VAL", "v1"), 1);  // b holds the tag's pages in memory now
  ASSERT_EQ(dbf_release(db_), 0);

  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), E4LOCK);
  EXPECT_EQ(dbf_lock(db_, DBF_LOCK_EXCLUSIVE), E4LOCK);
  EXPECT_EQ(dbf_lock_mode(db_), DBF_LOCK_NONE);
  ASSERT_EQ(append(da_, 6, "six"), 0);
  ASSERT_EQ(dbf_go(da_, 1), 0);
  fld_assign(dbf_field_by_name(da_, "V"), "one");
  ASSERT_EQ(dbf_write(da_, 1), 0);
  ASSERT_EQ(dbf_release(da_), 0);

  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_lock(da_, DBF_LOCK_SHARED), 0);  // readers share
  EXPECT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), E4LOCK);
  EXPECT_EQ(dbf_lock_mode(da_), DBF_LOCK_SHARED);  // kept as it was
  EXPECT_EQ(dbf_record_count(db_), 6);
  EXPECT_EQ(seek(db_, "KEY", "6"), 6);
  EXPECT_EQ(seek(db_, "VAL", "one"), 1);
  EXPECT_EQ(seek(db_, "VAL", "v1"), 0);
  EXPECT_EQ(dbf_release(db_), 0);
  EXPECT_EQ(dbf_release(da_), 0);
  EXPECT_EQ(b_.index_repairs, 0);
}

// A change whose table keeps its size, record count and time (one tick of
// the clock) is seen through the index's change counter alone.
TEST_F(IdxLockTest, AChangeWithinOneTickIsSeenThroughTheCounter) {
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "VAL", "v3"), 3);
  ASSERT_EQ(dbf_release(db_), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(dbf_go(da_, 3), 0);
  fld_assign(dbf_field_by_name(da_, "V"), "three");
  ASSERT_EQ(dbf_write(da_, 3), 0);
  // The table's time put back to the one b saw before a saves the index:
  // the index's stamp of the table is the same as before the change.
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  ASSERT_EQ(dbf_release(da_), 0);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_size, before.st_size);

  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "VAL", "three"), 3);
  EXPECT_EQ(seek(db_, "VAL", "v3"), 0);
  EXPECT_EQ(dbf_release(db_), 0);
  EXPECT_EQ(b_.index_repairs, 0);
}

TEST_F(IdxLockTest, ATablePackedIntoANewFileIsOpenedAnewByTheNextHolder) {
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "KEY", "5"), 5);
  ASSERT_EQ(dbf_release(db_), 0);

  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(dbf_go(da_, 2), 0);
  dbf_delete(da_);
  ASSERT_EQ(dbf_write(da_, 2), 0);
  ASSERT_EQ(dbf_pack(da_), 0);
  // The new file is locked before it takes the old one's place.
  EXPECT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), E4LOCK);
  ASSERT_EQ(dbf_release(da_), 0);

  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_record_count(db_), 4);
  EXPECT_EQ(seek(db_, "KEY", "5"), 4);
  EXPECT_EQ(seek(db_, "KEY", "2"), 0);
  ASSERT_EQ(dbf_go(db_, 2), 0);
  char text[16];
  EXPECT_STREQ(fld_text(dbf_field_by_name(db_, "V"), text, sizeof text), "v3");
  EXPECT_EQ(dbf_release(db_), 0);
}

// A table is opened without a lock, so what the open read (the data
// header, then the index) may straddle another process's statement: here
// the data file is read before a's append and the index after a's save.
// The first lock looks at everything again instead of trusting the index's
// counter, which already shows a's save.
TEST_F(IdxLockTest, TheFirstLockLooksAgainAtWhatTheOpenReadWithoutALock) {
  DbkContext c;
  dbk_init(&c);
  c.locking = 1;
  c.lock_wait_ms = 0;
  DbfData* dc = dbf_open(&c, path_.c_str());
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dbf_record_count(dc), 5);

  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(append(da_, 6, "six"), 0);
  ASSERT_EQ(dbf_release(da_), 0);

  ASSERT_NE(idx_open(dc, nullptr), nullptr);
  ASSERT_EQ(dbf_lock(dc, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_record_count(dc), 6);
  EXPECT_EQ(seek(dc, "KEY", "6"), 6);
  EXPECT_EQ(dbf_release(dc), 0);
  EXPECT_EQ(dbk_close_all(&c), 0);
}

// Records appended by a context that has the data file open without its
// index leave the index's counter as it was: the next holder still finds
// them, through the data file's header.
TEST_F(IdxLockTest, RecordsAppendedWithoutTheIndexAreSeenByTheNextHolder) {
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "KEY", "5"), 5);
  ASSERT_EQ(dbf_release(db_), 0);

  DbkContext c;
  dbk_init(&c);
  c.locking = 1;
  c.lock_wait_ms = 0;
  DbfData* dc = dbf_open(&c, path_.c_str());
  ASSERT_NE(dc, nullptr);
  ASSERT_EQ(dbf_lock(dc, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(append(dc, 6, "six"), 0);
  ASSERT_EQ(dbf_release(dc), 0);
  ASSERT_EQ(dbk_close_all(&c), 0);

  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(dbf_record_count(db_), 6);
  ASSERT_EQ(dbf_go(db_, 6), 0);
  char text[16];
  EXPECT_STREQ(fld_text(dbf_field_by_name(db_, "V"), text, sizeof text), "six");
  EXPECT_EQ(seek(db_, "KEY", "6"), 6);
  EXPECT_EQ(dbf_release(db_), 0);
}

// An index file put in place of the one another context holds open (a new
// list of tags) or removed is seen at that context's next lock, which reads
// only the header of the file it holds: the file that goes is marked first.
TEST_F(IdxLockTest, AnIndexFileReplacedOrRemovedIsSeenByTheNextHolder) {
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "VAL", "v3"), 3);
  ASSERT_EQ(dbf_release(db_), 0);

  const DbkTagSpec others[] = {{"BYV", "V", "", 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  ASSERT_NE(idx_create(da_, nullptr, others), nullptr);
  ASSERT_EQ(dbf_release(da_), 0);
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_NE(idx_tag(idx_of(db_), "BYV"), nullptr);
  EXPECT_EQ(seek(db_, "BYV", "v4"), 4);
  ASSERT_EQ(dbf_release(db_), 0);

  // Removed as the engine removes it (its last index dropped): the holder
  // looks at the path, finds no file and builds its tags anew.
  ASSERT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  const std::string mdx = dir_.file("t.mdx");
  idx_retire_file(mdx.c_str());
  ASSERT_EQ(unlink(mdx.c_str()), 0);
  ASSERT_EQ(dbf_release(da_), 0);
  ASSERT_EQ(dbf_lock(db_, DBF_LOCK_SHARED), 0);
  EXPECT_EQ(seek(db_, "BYV", "v5"), 5);
  ASSERT_EQ(dbf_release(db_), 0);
  EXPECT_EQ(access(mdx.c_str(), F_OK), 0);
}

// With locking off (a program alone with its files) nothing is taken.
TEST_F(IdxLockTest, LockingOffTakesNothing) {
  a_.locking = 0;
  EXPECT_EQ(dbf_lock(da_, DBF_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(dbf_lock_mode(da_), DBF_LOCK_NONE);
  EXPECT_EQ(dbf_lock(db_, DBF_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(dbf_release(db_), 0);
}

}  // namespace
