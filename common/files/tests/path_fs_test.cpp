// The resolver, the file-system operations, the compressed-file test and
// re-rooting directories, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/files/gzfile.h"
#include "common/files/path.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

// Runs the path functions against real files below a temporary folder and compares the results
// with what lies on disk. Several cases build a tree in one spelling, address it in another
// through a PathObj, and then list the folder to show that no second entry appeared. Owned frees
// the record even when a check returns early, and the fixture points KXAPP at the temporary tree
// before each of its tests. The tests that change the descriptor limit or the current folder
// restore it on their normal way out.
struct Owned {
  PathObj* p;
  explicit Owned(PathObj* q) : p(q) {}
  ~Owned() { path_free(p); }
  PathObj* operator->() const { return p; }
};

void make_file(const std::string& path, const std::string& data = "x") {
  fs::create_directories(fs::path(path).parent_path());
  kxt::write_file(path, data);
}

// Directory iteration has no fixed order; the set sorts the names byte-wise, upper case before
// lower case, so they can be compared with a literal list.
std::vector<std::string> names_in(const std::string& dir) {
  std::set<std::string> s;
  for (auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return {s.begin(), s.end()};
}

// Returns the file's content, or a marker naming the stage that failed, so one comparison covers
// parsing, opening and reading. At most 63 bytes are read, enough for the short contents used
// here.
std::string read_via(const char* text) {
  Owned p(path_parse(nullptr, text));
  if (!p.p) return "<parse>";
  FILE* f = path_fopen(p.p, "rb");
  if (!f) return "<open>";
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, n);
}

// KXAPP names a folder App that is not created here; the tests make what they need in it. tmp is a
// member, so it exists before SetUp and outlives TearDown.
class PathFs : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KXAPP", tmp.file("App").c_str(), 1); }
  void TearDown() override { unsetenv("KXAPP"); }
  kxt::TempDir tmp;
};

TEST_F(PathFs, MixedCaseTreeOpensThroughSystemSpelling) {
  make_file(tmp.file("App/Shared/CT/Sys.ct"), "sys");
  EXPECT_EQ(read_via("{KXAPP}\\shared\\ct\\sys.ct"), "sys");
  EXPECT_EQ(read_via("c:{KXAPP}\\SHARED\\Ct\\SYS.CT"), "sys");
  char out[PATH_TEXT_SIZE];
  ASSERT_EQ(path_resolve_text("{KXAPP}\\shared\\ct\\sys.ct", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), tmp.file("App/Shared/CT/Sys.ct"));
  // A missing component keeps the given spelling from there on.
  ASSERT_EQ(path_resolve_text("{KXAPP}\\shared\\new\\Sys.ct", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), tmp.file("App/Shared/new/Sys.ct"));
  EXPECT_EQ(read_via("{KXAPP}\\shared\\new\\sys.ct"), "<open>");
}

TEST_F(PathFs, WritingLandsInExistingDirectoriesAndReplacesOtherCase) {
  make_file(tmp.file("App/Shared/CT/Sys.ct"), "old");
  Owned p(path_parse(nullptr, "{KXAPP}\\SHARED\\ct\\x.ct"));
  ASSERT_NE(p.p, nullptr);
  FILE* f = path_fopen(p.p, "wb");
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  fclose(f);
  EXPECT_EQ(kxt::read_file(tmp.file("App/Shared/CT/x.ct")), "new");
  EXPECT_EQ(names_in(tmp.file("App")), std::vector<std::string>{"Shared"});

  // SYS.CT does not exist in that spelling; writing through it must reuse Sys.ct, or the folder
  // would hold two files that differ only in case.
  Owned q(path_parse(nullptr, "{KXAPP}\\shared\\ct\\SYS.CT"));
  f = path_fopen(q.p, "wb");
  ASSERT_NE(f, nullptr);
  fputs("replaced", f);
  fclose(f);
  EXPECT_EQ(names_in(tmp.file("App/Shared/CT")), (std::vector<std::string>{"Sys.ct", "x.ct"}));
  EXPECT_EQ(kxt::read_file(tmp.file("App/Shared/CT/Sys.ct")), "replaced");

  ASSERT_EQ(path_create_file(q.p), 0);  // truncates the same file
  EXPECT_EQ(kxt::read_file(tmp.file("App/Shared/CT/Sys.ct")), "");
  ASSERT_EQ(path_delete_file(q.p), 0);
  EXPECT_EQ(names_in(tmp.file("App/Shared/CT")), std::vector<std::string>{"x.ct"});
  EXPECT_EQ(path_delete_file(q.p), -1);
}

TEST_F(PathFs, NamesDifferingOnlyInCaseResolveDeterministically) {
  make_file(tmp.file("d/data.txt"), "lower");
  make_file(tmp.file("d/DATA.txt"), "upper");
  make_file(tmp.file("d/Data.TXT"), "mixed");
  std::string d = tmp.file("d/");
  EXPECT_EQ(read_via((d + "data.txt").c_str()), "lower");  // as written wins
  EXPECT_EQ(read_via((d + "Data.TXT").c_str()), "mixed");
  // No entry has this exact spelling, so the byte order decides: DATA.txt precedes Data.TXT
  // because 'A' (65) is less than 'a' (97), and data.txt comes last.
  EXPECT_EQ(read_via((d + "dAtA.tXt").c_str()), "upper");  // first byte-wise
}

// With no descriptor to spare a folder cannot be read for the spelling of
// a name given in another case: the resolution fails, and no folder is made
// in the given spelling beside the existing one (a writer would put its file
// there, where no reader finds it).
TEST_F(PathFs, AFolderThatCannotBeReadForWantOfADescriptorFailsTheResolution) {
  make_file(tmp.file("App/Shared/CT/Sys.ct"), "sys");
  Owned p(path_parse(nullptr, "{KXAPP}\\shared\\ct\\new\\x.ct"));
  ASSERT_NE(p.p, nullptr);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // A low soft limit keeps the number of descriptors to use up small; the minimum avoids raising a
  // limit that is already lower.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(2)) >= 0;) held.push_back(fd);
  // Saved at once, since later calls may overwrite errno.
  const int dup_error = errno;
  char out[PATH_TEXT_SIZE];
  const int resolved = path_resolve_text("{KXAPP}\\shared\\ct\\sys.ct", out, sizeof out);
  const int made = path_mkdirs(p.p);
  // The descriptors go back before any check runs: names_in has to open a folder and would itself
  // fail during the shortage.
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(dup_error, EMFILE);
  EXPECT_EQ(resolved, -1);
  EXPECT_EQ(made, -1);
  EXPECT_EQ(names_in(tmp.file("App")), std::vector<std::string>{"Shared"});
  // With descriptors again the same texts find the existing folders.
  ASSERT_EQ(path_resolve_text("{KXAPP}\\shared\\ct\\sys.ct", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), tmp.file("App/Shared/CT/Sys.ct"));
  ASSERT_EQ(path_mkdirs(p.p), 0);
  EXPECT_TRUE(fs::is_directory(tmp.file("App/Shared/CT/new")));
  EXPECT_EQ(names_in(tmp.file("App")), std::vector<std::string>{"Shared"});
}

TEST_F(PathFs, MakeAndRemoveDirectories) {
  make_file(tmp.file("App/Shared/keep"));
  // path_mkdirs creates the directory part only; ignored.txt is the name and is not made. NEW and
  // deeper do not exist yet, so they take the given spelling.
  Owned p(path_parse(nullptr, "{KXAPP}\\shared\\NEW\\deeper\\ignored.txt"));
  ASSERT_EQ(path_mkdirs(p.p), 0);
  EXPECT_TRUE(fs::is_directory(tmp.file("App/Shared/NEW/deeper")));
  ASSERT_EQ(path_mkdirs(p.p), 0);  // existing: no failure
  EXPECT_EQ(names_in(tmp.file("App")), std::vector<std::string>{"Shared"});

  Owned f(path_parse(nullptr, "{KXAPP}\\shared\\keep\\sub\\x"));
  EXPECT_EQ(path_mkdirs(f.p), -1);  // a file stands in the way

  Owned d(path_parse(nullptr, "{KXAPP}\\SHARED\\new\\DEEPER"));
  ASSERT_EQ(path_rmdir(d.p), 0);
  EXPECT_FALSE(fs::exists(tmp.file("App/Shared/NEW/deeper")));
  EXPECT_EQ(path_rmdir(d.p), -1);
}

TEST_F(PathFs, SearchListFindsFileInSecondDirectory) {
  make_file(tmp.file("two/sub/f.txt"), "2");
  fs::create_directories(tmp.file("one/sub"));
  // One list uses semicolons, drive letters and trailing blanks, the other a comma and a first
  // folder that does not exist. Both must lead to two.
  std::string semi = "c:" + tmp.file("one") + ";c:" + tmp.file("two") + "  ";
  std::string comma = tmp.file("missing") + "," + tmp.file("two");
  for (const std::string& list : {semi, comma}) {
    SCOPED_TRACE(list);
    Owned r(path_search(list.c_str(), "sub\\F.TXT"));
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(std::string(r->directory), tmp.file("two/sub"));
    FILE* f = path_fopen(r.p, "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  Owned none(path_search(tmp.file("one").c_str(), "sub\\f.txt"));
  EXPECT_EQ(none.p, nullptr);
  setenv("KXPATH", semi.c_str(), 1);
  Owned env(path_search(nullptr, "sub\\f.txt"));
  EXPECT_NE(env.p, nullptr);
  unsetenv("KXPATH");
  Owned unset(path_search(nullptr, "sub\\f.txt"));
  EXPECT_EQ(unset.p, nullptr);
}

// Each successful call puts the next entry into the record itself, so the name is copied before
// going on. Closing at the end lets the same record start another scan with a new pattern.
std::vector<std::string> scan_all(PathObj* p) {
  std::vector<std::string> out;
  for (int rc = path_find_first(p); rc == 0; rc = path_find_next(p)) out.push_back(p->name);
  path_find_close(p);
  return out;
}

TEST_F(PathFs, ScansAreSortedAndFiltered) {
  make_file(tmp.file("s/b.txt"), "12345");
  make_file(tmp.file("s/A.ct"));
  make_file(tmp.file("s/c"));
  fs::create_directories(tmp.file("s/Dir"));
  // The trailing backslash makes s the directory and leaves the name empty, which lists every
  // entry, the two dot entries included.
  Owned p(path_parse(nullptr, (tmp.file("s") + "\\").c_str()));
  EXPECT_EQ(scan_all(p.p),
            (std::vector<std::string>{".", "..", "A.ct", "Dir", "b.txt", "c"}));
  ASSERT_EQ(path_set_name_pattern(p.p, "*.CT"), p.p);
  EXPECT_EQ(scan_all(p.p), std::vector<std::string>{"A.ct"});
  ASSERT_EQ(path_set_name_pattern(p.p, "b*"), p.p);
  ASSERT_EQ(path_find_first(p.p), 0);
  EXPECT_EQ(p->kind, 0);
  EXPECT_EQ(p->size, 5u);
  EXPECT_GT(p->mtime, 0u);
  EXPECT_EQ(path_find_next(p.p), -1);
  path_find_close(p.p);
  EXPECT_EQ(path_find_next(p.p), -1);
  ASSERT_EQ(path_set_name_pattern(p.p, "D*"), p.p);
  ASSERT_EQ(path_find_first(p.p), 0);
  EXPECT_EQ(p->kind, 1);
  // The scan opened for D* has not been closed here; a path_find_first without a match still
  // leaves scan null.
  ASSERT_EQ(path_set_name_pattern(p.p, "*.none"), p.p);
  EXPECT_EQ(path_find_first(p.p), -1);
  EXPECT_EQ(p->scan, nullptr);
}

// The entries reported are those present at path_find_first: after f1, renaming f4 to f0 and f2 to
// f9 changes nothing, and the old names still come out in order. Reading the folder live could
// miss one file or report it twice.
TEST_F(PathFs, EntryRenamedDuringScanIsSeenOnce) {
  for (const char* n : {"f1", "f2", "f3", "f4", "f5"}) make_file(tmp.file("r/") + n);
  Owned p(path_parse(nullptr, tmp.file("r/f*").c_str()));
  std::vector<std::string> seen;
  ASSERT_EQ(path_find_first(p.p), 0);
  seen.push_back(p->name);
  fs::rename(tmp.file("r/f4"), tmp.file("r/f0"));  // moves behind the cursor
  fs::rename(tmp.file("r/f2"), tmp.file("r/f9"));  // moves ahead of it
  while (path_find_next(p.p) == 0) seen.push_back(p->name);
  path_find_close(p.p);
  EXPECT_EQ(seen, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
  // A record freed with an open scan releases it too.
  PathObj* q = path_parse(nullptr, tmp.file("r/f*").c_str());
  ASSERT_EQ(path_find_first(q), 0);
  path_free(q);
}

TEST_F(PathFs, StatAndAccess) {
  make_file(tmp.file("st/file.txt"), "abc");
  make_file(tmp.file("st/ro.txt"), "r");
  chmod(tmp.file("st/ro.txt").c_str(), 0444);
  // Kind is 1 for a folder, 0 for a file and -1 for nothing there. Access is 3 for the file that
  // can be written, 1 for the one with mode 0444, 0 for a folder and -1 for a missing entry.
  struct {
    std::string text;
    int kind;
    int access;
  } cases[] = {
      {tmp.file("st"), 1, 0},          {tmp.file("ST/FILE.TXT"), 0, 3},
      {tmp.file("st/ro.txt"), 0, 1},   {tmp.file("st/missing"), -1, -1},
      {"C:\\", 1, 0},                  {"\\", 1, 0},
      {".", 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Owned p(path_parse(nullptr, c.text.c_str()));
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(path_stat(p.p), c.kind);
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(path_access(p.p), c.access);
  }
  Owned p(path_parse(nullptr, tmp.file("st/file.txt").c_str()));
  ASSERT_EQ(path_stat(p.p), 0);
  EXPECT_EQ(p->size, 3u);
  char date[64], tod[64];
  EXPECT_EQ(path_date_text(p.p, date, sizeof date), p->mtime);
  EXPECT_EQ(path_time_text(p.p, tod, sizeof tod), p->mtime);
  EXPECT_NE(date[0], '\0');
  EXPECT_NE(tod[0], '\0');
  EXPECT_EQ(path_date_text(p.p, nullptr, 0), p->mtime);
}

TEST_F(PathFs, RemoteAndOverlongPathsTouchNothing) {
  make_file(tmp.file("n/f.txt"));
  // The record first names a missing f.txtx and is then turned to the existing f.txt, so the
  // failures below come from the node far and not from a missing file.
  Owned p(path_parse(nullptr, (tmp.file("n/f.txt") + "x").c_str()));
  ASSERT_EQ(path_set_name(p.p, "f.txt"), p.p);
  ASSERT_EQ(path_set_node(p.p, "far"), p.p);
  EXPECT_EQ(path_fopen(p.p, "rb"), nullptr);
  EXPECT_EQ(path_stat(p.p), -1);
  EXPECT_EQ(path_access(p.p), -1);
  EXPECT_EQ(path_create_file(p.p), -1);
  EXPECT_EQ(path_mkdirs(p.p), -1);
  EXPECT_EQ(path_find_first(p.p), -1);
  EXPECT_FALSE(fs::exists(tmp.file("n/f.txtx")));
  char out[PATH_TEXT_SIZE];
  EXPECT_EQ(path_resolve_text("f.txt@far", out, sizeof out), -1);

  // A text too long to expand or to resolve fails instead of being cut.
  std::string deep = tmp.path();
  while (deep.size() < 300) deep += "/abcdefghij";
  // deep has at least 300 characters, so two copies make 600 or more, while one copy already
  // exceeds the 255 characters of a record's directory.
  setenv("KX_T_DEEP", deep.c_str(), 1);
  EXPECT_EQ(path_resolve_text("{KX_T_DEEP}{KX_T_DEEP}\\f", out, sizeof out), -1);
  EXPECT_EQ(path_parse(nullptr, (deep + "/f").c_str()), nullptr);
  char small[16];
  EXPECT_EQ(path_resolve_text(tmp.file("n/f.txt").c_str(), small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST_F(PathFs, GzipCheck) {
  std::string gz = tmp.file("packed.gz");
  gzFile g = gzopen(gz.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  gzputs(g, "hello hello hello");
  gzclose(g);
  make_file(tmp.file("plain.txt"), "hello");
  EXPECT_EQ(gz_is_plain(gz.c_str()), 0);
  // PLAIN.TXT exists only as plain.txt, so the check has to find the name in another case. 0 means
  // compressed, 1 plain, and -1 that the file is missing.
  EXPECT_EQ(gz_is_plain(tmp.file("PLAIN.TXT").c_str()), 1);
  EXPECT_EQ(gz_is_plain(tmp.file("missing").c_str()), -1);
}

TEST(PathReroot, RelativeTextsGoUnderTheCurrentDirectory) {
  kxt::TempDir tmp;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  char cwd[4096];
  // Read back after chdir because getcwd resolves symbolic links and may differ from tmp.path().
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;

  struct Case {
    const char* text;
    std::string dir;
  } cases[] = {
      {"sub", here + "/sub"},
      {"sub\\deeper", here + "/sub/deeper"},
      {nullptr, here},
      {"", here},
      {".", here},
      {"/abs/dir", "/abs/dir"},
      {"c:\\abs\\dir", "/abs/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    PathObj* p = path_reroot(nullptr, c.text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->directory), c.dir);
    EXPECT_EQ(p->name[0], '\0');
    path_free(p);
  }

  // A given record keeps its name; a directory that would not fit leaves it
  // unchanged.
  PathObj* f = path_parse(nullptr, "/elsewhere/f.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(path_reroot(f, "sub"), f);
  EXPECT_EQ(std::string(f->directory), here + "/sub");
  EXPECT_STREQ(f->name, "f.txt");
  EXPECT_EQ(path_reroot(f, std::string(PATH_DIR_SIZE, 'd').c_str()), nullptr);
  EXPECT_EQ(std::string(f->directory), here + "/sub");
  // A copy with its magic cleared stands for a record that is not live. Its scan is nulled so that
  // it refers to no scan of f, and it is never freed.
  PathObj dead = *f;
  dead.magic = 0;
  dead.scan = nullptr;
  EXPECT_EQ(path_reroot(&dead, "sub"), nullptr);
  path_free(f);
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace

namespace {

// A folder of `length` characters under `root` (components of 100
// characters, then a last one of 5 to 105, mixed case), made on disk,
// whatever the length of `root` (the tests' temporary folder) below it.
std::string deep_folder(const std::string& root, size_t length) {
  std::string d = root;
  while (d.size() + 101 + 6 <= length) d += "/" + std::string(100, 'd');
  // The loop stops with 6 to 106 characters missing, and /Deep takes 5 of them. With a root of 20
  // and a length of 243, two components bring d to 222, and 16 x fill the rest. A length less than
  // 5 above the root would make the unsigned subtraction wrap; the caller skips such lengths.
  d += "/Deep" + std::string(length - d.size() - 5, 'x');
  fs::create_directories(d);
  return d;
}

// The text-level operations name folders deeper than a record's directory:
// the whole text may have PATH_TEXT_MAX characters, and one more fails
// without anything being cut. A record takes such a text only when its
// directory part fits (the name no longer counts against the directory).
TEST_F(PathFs, FoldersDeeperThanARecordByTheirWholeText) {
  const std::string root = tmp.path();
  const std::string name = "sys_file.cdb";
  // With its slash the 12-character name adds 13: 242 and 243 give whole texts of 255 and 256
  // characters, 255 and 256 lie on either side of the directory limit, and the last two give
  // exactly PATH_TEXT_MAX and one more.
  for (size_t length : {size_t{60}, size_t{242}, size_t{243}, size_t{255}, size_t{256}, size_t{400},
                        PATH_TEXT_MAX - 1 - name.size(), PATH_TEXT_MAX - name.size()}) {
    SCOPED_TRACE(length);
    if (length < root.size() + 6) continue;  // a temporary folder deeper than the case
    const std::string dir = deep_folder(root, length);
    ASSERT_EQ(dir.size(), length);
    make_file(dir + "/" + name, "cat");
    std::string lower = dir;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string text = lower + "/" + name;  // the folder in another case
    const bool fits = text.size() <= PATH_TEXT_MAX;
    // Larger than PATH_TEXT_SIZE, so a refusal comes from the length limit and not from a full
    // buffer.
    char out[PATH_TEXT_SIZE + 64];
    EXPECT_EQ(path_resolve_text(text.c_str(), out, sizeof out), fits ? 0 : -1);
    EXPECT_EQ(std::string(out), fits ? dir + "/" + name : "");
    char full[PATH_FULL_SIZE];
    EXPECT_EQ(path_make_full(full, lower.c_str(), name.c_str()), fits ? 0 : -1);
    // path_make_full joins texts without looking for the spelling on disk, unlike
    // path_resolve_text above.
    EXPECT_EQ(std::string(full), fits ? text : "");
    EXPECT_EQ(path_search_text(("/nowhere," + lower).c_str(), name.c_str(), out, sizeof out), fits ? 0 : -1);
    EXPECT_EQ(std::string(out), fits ? dir + "/" + name : "");
    // A record: the directory field holds 255 characters; the name beside.
    Owned p(path_parse(nullptr, text.c_str()));
    EXPECT_EQ(p.p != nullptr, fits && length <= PATH_DIR_MAX);
    if (p.p) {
      EXPECT_EQ(std::string(p->directory), lower);
      EXPECT_EQ(path_resolve(p.p, out, sizeof out), 0);
      EXPECT_EQ(std::string(out), dir + "/" + name);
    }
    Owned d(path_set_dir(nullptr, (lower + "/").c_str()));
    EXPECT_EQ(d.p != nullptr, length <= PATH_DIR_MAX);
  }
  // Relative to a deep current folder, full names and searches go on.
  const std::string dir = deep_folder(root + "/cwd", 400);
  make_file(dir + "/tabmill/ctlist");
  const std::string before = fs::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  char full[PATH_FULL_SIZE];
  const int made = path_make_full(full, "sub", "f.ct");
  char out[PATH_TEXT_SIZE];
  // The empty entry before the comma stands for the current folder, the one place in the list that
  // has the file.
  const int found = path_search_text(",/nowhere", "tabmill\\CTLIST", out, sizeof out);
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(std::string(full), dir + "/sub/f.ct");
  EXPECT_EQ(found, 0);
  EXPECT_EQ(std::string(out), dir + "/tabmill/ctlist");
}

}  // namespace
