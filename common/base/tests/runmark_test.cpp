// The marker of a run in progress: a run cut short (a child process that
// ends without ending its run) is undone whole by the next recovery, a live
// run is left alone, and a journal that names a file outside the folder it
// may change is refused whole.
#include "common/base/runmark.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/base/atomicfile.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

// Every file under a folder: content and modification time.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    stat(e.path().c_str(), &st);
    m[e.path().string()] = kxt::read_file(e.path().string()) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

// Runs `body` in a child process and waits for its exit code.
template <typename F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Runmark : public ::testing::Test {
 protected:
  kxt::TempDir tmp;
  std::string root = tmp.file("app");
  std::string top = root + "/ct";
  std::string dom = root + "/line1/ct";
  void SetUp() override {
    fs::create_directories(top);
    fs::create_directories(dom);
    kxt::write_file(top + "/object.ct", "old object");
    kxt::write_file(dom + "/points.ct", "old points");
    kxt::write_file(dom + "/sys.ct", "old sys");
    kxt::write_file(root + "/object.dbf", "old rows");
  }
  // A run that changes every kind of thing and ends (cut) or not.
  int run(bool end) {
    return in_child([&] {
      AfileChanges set;
      if (runmark_begin(top.c_str(), RUNMARK_TABLES) != 0 || runmark_add_folder(dom.c_str()) != 0 ||
          runmark_add_folder((root + "/none/ct").c_str()) != 0 || afile_changes_open(&set) != AFILE_OK)
        return 2;
      const std::string db = kxt::read_file(root + "/object.dbf");
      struct stat st;
      stat((root + "/object.dbf").c_str(), &st);
      if (runmark_note_image((root + "/object.dbf").c_str(), db.data(), db.size(), true, st.st_mtim) != 0 ||
          runmark_note_image((root + "/type.dbf").c_str(), nullptr, 0, false, timespec{}) != 0)
        return 3;
      kxt::write_file(root + "/object.dbf", "new rows, longer");
      kxt::write_file(root + "/type.dbf", "a new table");
      const struct timespec later[2] = {{1, 0}, {2, 0}};
      if (afile_replace((top + "/object.ct").c_str(), "new object", 10, AFILE_MODE_TARGET, 0) != AFILE_OK ||
          afile_replace((dom + "/global.ct").c_str(), "new global", 10, AFILE_MODE_TARGET, 0) != AFILE_OK ||
          afile_remove((dom + "/sys.ct").c_str()) != AFILE_OK ||
          afile_keep_time((dom + "/points.ct").c_str()) != AFILE_OK ||
          utimensat(AT_FDCWD, (dom + "/points.ct").c_str(), later, 0) != 0)
        return 4;
      if (end) {
        afile_changes_close(&set);
        return runmark_end() == 0 ? 0 : 5;
      }
      return 0;  // cut short: the kept files and the markers stay
    });
  }
};

TEST_F(Runmark, ACutRunIsRefusedAndUndoneWholeAndAnEndedOneStays) {
  const auto before = snapshot(root);
  ASSERT_EQ(run(false), 0);
  EXPECT_EQ(runmark_look(top.c_str(), RUNMARK_TABLES), RUNMARK_CUT);
  EXPECT_EQ(runmark_look(dom.c_str(), RUNMARK_TABLES), RUNMARK_CUT);
  EXPECT_EQ(runmark_look(dom.c_str(), RUNMARK_CHANGE), RUNMARK_CLEAR);
  EXPECT_FALSE(fs::exists(root + "/none"));
  EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), RUNMARK_UNDONE);
  EXPECT_EQ(snapshot(root), before);  // markers, journal and kept names gone too
  EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), RUNMARK_NONE);

  ASSERT_EQ(run(true), 0);
  EXPECT_EQ(runmark_look(top.c_str(), RUNMARK_TABLES), RUNMARK_CLEAR);
  EXPECT_EQ(runmark_look(dom.c_str(), RUNMARK_TABLES), RUNMARK_CLEAR);
  EXPECT_EQ(kxt::read_file(top + "/object.ct"), "new object");
  EXPECT_FALSE(fs::exists(dom + "/sys.ct"));
  EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), RUNMARK_NONE);
}

// A look that fails says so, never "no marker" nor "cut short": a reader
// refuses the set for that reason.
TEST_F(Runmark, AMarkerThatCannotBeLookedAtIsNoAnswer) {
  const std::string plain = root + "/plain";
  kxt::write_file(plain, "");
  errno = 0;
  EXPECT_EQ(runmark_look(plain.c_str(), RUNMARK_TABLES), RUNMARK_UNSEEN);
  EXPECT_EQ(errno, ENOTDIR);
  const std::string deep = root + "/" + std::string(5000, 'd');
  errno = 0;
  EXPECT_EQ(runmark_look(deep.c_str(), RUNMARK_TABLES), RUNMARK_UNSEEN);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Runmark, ALiveRunIsSeenAndLeftAlone) {
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    char c = 0;
    const bool ok = runmark_begin(top.c_str(), RUNMARK_TABLES) == 0 && runmark_add_folder(dom.c_str()) == 0;
    if (write(ready[1], ok ? "1" : "0", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    _exit(runmark_end() == 0 ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(runmark_look(top.c_str(), RUNMARK_TABLES), RUNMARK_LIVE);
  EXPECT_EQ(runmark_look(dom.c_str(), RUNMARK_TABLES), RUNMARK_LIVE);
  EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), RUNMARK_BUSY);
  // Only one run at a time: a second begin finds the journal there.
  EXPECT_NE(in_child([&] { return runmark_begin(top.c_str(), RUNMARK_TABLES) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(runmark_look(top.c_str(), RUNMARK_TABLES), RUNMARK_CLEAR);
  EXPECT_EQ(runmark_look(dom.c_str(), RUNMARK_TABLES), RUNMARK_CLEAR);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

// A journal written by a run whose change of a file outside the folder was
// recorded (a planted journal) is refused whole, by the path refused; so is
// one whose path reaches outside through a symbolic link under the
// application (a file's link, a folder's link), the outside files
// untouched. One whose last record was cut short undoes the records before
// it.
TEST_F(Runmark, JournalsThatNameOutsideFilesAreRefusedAndCutRecordsAreNone) {
  const std::string outside = tmp.file("outside.txt");
  const std::string away = tmp.file("away");
  kxt::write_file(outside, "keep me");
  fs::create_directories(away);
  kxt::write_file(away + "/x.ct", "keep me too");
  ASSERT_EQ(symlink(outside.c_str(), (top + "/evil.ct").c_str()), 0);
  ASSERT_EQ(symlink(away.c_str(), (root + "/ext").c_str()), 0);
  struct Case {
    const char* what;
    std::string target;   // the image recorded last
    long cut;             // bytes taken off the journal's end
    int want;
    std::string refused;  // the path named as refused
  } cases[] = {
      {"outside file", outside, 0, RUNMARK_FAILED, outside},
      {"dot-dot part", root + "/ct/../../outside.txt", 0, RUNMARK_FAILED, root + "/ct/../../outside.txt"},
      {"link to an outside file", top + "/evil.ct", 0, RUNMARK_FAILED, top + "/evil.ct"},
      {"link to an outside folder", root + "/ext/x.ct", 0, RUNMARK_FAILED, root + "/ext"},
      {"a new file under a folder link", root + "/ext/new/y.ct", 0, RUNMARK_FAILED, root + "/ext"},
      {"cut last record", outside, 3, RUNMARK_UNDONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string journal = top + "/" + RUNMARK_TABLES;
    ASSERT_EQ(in_child([&] {
                const std::string db = kxt::read_file(root + "/object.dbf");
                if (runmark_begin(top.c_str(), RUNMARK_TABLES) != 0 ||
                    runmark_note_image((root + "/object.dbf").c_str(), db.data(), db.size(), true, timespec{}) != 0 ||
                    runmark_note_image(c.target.c_str(), "gone", 4, true, timespec{}) != 0)
                  return 1;
                return 0;
              }),
              0);
    kxt::write_file(root + "/object.dbf", "changed");
    ASSERT_EQ(truncate(journal.c_str(), static_cast<off_t>(fs::file_size(journal)) - c.cut), 0);
    EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), c.want);
    EXPECT_EQ(runmark_refused(), c.refused);
    EXPECT_EQ(kxt::read_file(outside), "keep me");
    EXPECT_EQ(kxt::read_file(away + "/x.ct"), "keep me too");
    EXPECT_FALSE(fs::exists(away + "/new"));
    EXPECT_EQ(kxt::read_file(root + "/object.dbf"), c.want == RUNMARK_UNDONE ? "old rows" : "changed");
    fs::remove(journal);
    kxt::write_file(root + "/object.dbf", "old rows");
  }
}

}  // namespace

namespace {

// The records of a journal, in order: their kinds.
std::string kinds_of(const std::string& journal) {
  std::string kinds;
  runmark_parse(
      reinterpret_cast<const uint8_t*>(journal.data()), journal.size(),
      [](char kind, const uint8_t*, size_t, void* arg) {
        static_cast<std::string*>(arg)->push_back(kind);
        return 0;
      },
      &kinds);
  return kinds;
}

// One record as the journals of earlier builds wrote it: kind, u32 length,
// payload and the byte-wise FNV-1a of kind and payload, little-endian.
std::string fnv_record(char kind, const std::string& payload) {
  std::string r(1, kind);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>(payload.size() >> (8 * i)));
  r += payload;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : std::string(1, kind) + payload) h = (h ^ c) * 1099511628211ull;
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>(h >> (8 * i)));
  return r;
}

}  // namespace

// A table's image is a record of its own: one byte changed anywhere in it
// (its length, a word of a 32-byte block, the bytes after the last block,
// the sum) makes it and what follows no record, and a journal of an earlier
// build, summed byte by byte, is read and undone the same.
TEST_F(Runmark, AnyChangedByteOfAnImageEndsTheJournalAndEarlierJournalsAreUndone) {
  std::string db;
  for (int i = 0; db.size() < 1000; ++i) db += "row " + std::to_string(i) + ";";
  kxt::write_file(root + "/object.dbf", db);
  const std::string journal = top + "/" + RUNMARK_TABLES;
  ASSERT_EQ(in_child([&] {
              struct stat st;
              stat((root + "/object.dbf").c_str(), &st);
              return runmark_begin(top.c_str(), RUNMARK_TABLES) == 0 &&
                             runmark_note_image((root + "/object.dbf").c_str(), db.data(), db.size(), true,
                                                st.st_mtim) == 0 &&
                             runmark_note_file((top + "/object.ct").c_str(), "") == 0
                         ? 0
                         : 1;
            }),
            0);
  const std::string whole = kxt::read_file(journal);
  ASSERT_EQ(kinds_of(whole), "MDF");
  const size_t image = whole.size() - (5 + top.size() + 11 + 8);  // the 'F' record's start
  const size_t start = 5 + top.size() + 8;                         // the 'D' record's start
  ASSERT_EQ(whole[start], 'D');
  ASSERT_EQ(whole[image], 'F');
  for (size_t at : {start + 1, start + 5, start + 40, start + 64 + 3, (start + image) / 2, image - 20, image - 9,
                    image - 1}) {
    SCOPED_TRACE(at);
    std::string bad = whole;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    EXPECT_EQ(kinds_of(bad), "M");
  }

  // The same run's records as an earlier build summed them.
  fs::remove(journal);
  std::string payload = root + "/object.dbf";
  payload.push_back('\0');
  payload.push_back('\1');
  payload += std::string(16, '\0');
  payload += db;
  const std::string old = fnv_record('M', top) + fnv_record('D', payload);
  ASSERT_EQ(kinds_of(old), "MD");
  kxt::write_file(journal, old);
  kxt::write_file(root + "/object.dbf", "changed");
  EXPECT_EQ(runmark_recover(top.c_str(), RUNMARK_TABLES, root.c_str()), RUNMARK_UNDONE);
  EXPECT_EQ(kxt::read_file(root + "/object.dbf"), db);
  EXPECT_FALSE(fs::exists(journal));
}
