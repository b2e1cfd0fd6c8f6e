// kxld: response-file tokens by the Windows rules, and real links with the
// system toolchain into a temporary file that only success puts in place.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "devtools/runner/runner.h"
#include "mathlogic/kiln/kxld/respfile.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kKxld = KX_HELPER_KXLD;

std::vector<std::string> split(const std::string& text) {
  KxldArgs a{};
  EXPECT_EQ(kxld_split(&a, text.data(), text.size()), KXLD_OK);
  std::vector<std::string> out(a.v, a.v + a.n);
  kxld_args_free(&a);
  return out;
}

TEST(KxldArgs, ResponseTokensFollowTheWindowsRules) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"-Wl,-rpath,/h/lib \n\"mix.o\" \n\"glvars.o\"\n", {"-Wl,-rpath,/h/lib", "mix.o", "glvars.o"}},
      {"-out:\"a b/c d.exe\"\n", {"-out:a b/c d.exe"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\" a\r\n\tb", {"", "a", "b"}},
      {"a\\\"b c\\\\\"d e\"", {"a\"b", "c\\d e"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text), c.tokens) << c.text;
}

TEST(KxldArgs, ResponseFilesAreExpandedInPlace) {
  kxt::TempDir tmp;
  kxt::write_file(tmp.file("r.lnk"), "b \"c d\"\n@e\n");
  std::string at = "@" + tmp.file("r.lnk");
  char* argv[] = {const_cast<char*>("a"), at.data(), const_cast<char*>("f")};
  KxldArgs a{};
  const char* bad = nullptr;
  ASSERT_EQ(kxld_collect(&a, 3, argv, &bad), KXLD_OK);
  EXPECT_EQ(std::vector<std::string>(a.v, a.v + a.n), (std::vector<std::string>{"a", "b", "c d", "@e", "f"}));
  kxld_args_free(&a);
  std::string missing = "@" + tmp.file("none.lnk");
  char* argv2[] = {missing.data()};
  EXPECT_EQ(kxld_collect(&a, 1, argv2, &bad), KXLD_EREAD);
  EXPECT_EQ(std::string(bad), tmp.file("none.lnk"));
  kxld_args_free(&a);
}

// Names in a folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class KxldLink : public ::testing::Test {
 protected:
  kxt::TempDir tmp;
  std::string out_dir;

  void SetUp() override {
    out_dir = tmp.file("out dir");
    mkdir(out_dir.c_str(), 0755);
  }
  // Compiles a C source into <name>.o in the temporary folder.
  std::string object(const std::string& name, const std::string& source) {
    std::string c = tmp.file(name + ".c"), o = tmp.file(name + ".o");
    kxt::write_file(c, source);
    const char* argv[] = {"cc", "-c", c.c_str(), "-o", o.c_str(), nullptr};
    EXPECT_EQ(run_program_v(argv, 0), 0);
    return o;
  }
  int kxld(const std::string& response) {
    kxt::write_file(tmp.file("r.lnk"), response);
    std::string at = "@" + tmp.file("r.lnk");
    const char* argv[] = {kKxld.c_str(), at.c_str(), nullptr};
    return run_program_v(argv, 0);
  }
};

TEST_F(KxldLink, LinksIntoTheNamedProgram) {
  std::string o = object("main", "int main(void) { return 7; }\n");
  std::string prog = out_dir + "/c dom.exe";
  ASSERT_EQ(kxld("-Wl,-O1 \n\"" + o + "\"\n-out:\"" + prog + "\"\n"), 0);
  struct stat st;
  ASSERT_EQ(stat(prog.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  const char* argv[] = {prog.c_str(), nullptr};
  EXPECT_EQ(run_program_v(argv, 0), 7);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"c dom.exe"});
}

TEST_F(KxldLink, AFailedLinkLeavesTheOldProgramAndNoTemporaryFile) {
  std::string o = object("bad", "int missing_function(void);\nint main(void) { return missing_function(); }\n");
  std::string prog = out_dir + "/prog";
  kxt::write_file(prog, "old");
  EXPECT_NE(kxld("\"" + o + "\" -out:\"" + prog + "\""), 0);
  EXPECT_EQ(kxt::read_file(prog), "old");
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"prog"});
}

TEST_F(KxldLink, CommandLineErrors) {
  const char* no_out[] = {kKxld.c_str(), "a.o", nullptr};
  EXPECT_EQ(run_program_v(no_out, 0), 2);
  std::string missing = "@" + tmp.file("none.lnk");
  const char* no_file[] = {kKxld.c_str(), missing.c_str(), nullptr};
  EXPECT_EQ(run_program_v(no_file, 0), 1);
  std::string o = object("main", "int main(void) { return 0; }\n");
  EXPECT_NE(kxld("\"" + o + "\" -out:\"" + tmp.file("no such dir/prog") + "\""), 0);
}

// kxld over every call it makes under the folder of its response file and
// program (an older program in place): each call failed with EIO, each
// write with ENOSPC, and kxld killed before each. A failed link names what
// failed and leaves the old program; a killed one leaves at most its
// temporary file, which the next link of the program sweeps; the next
// normal link writes what a clean one does (kxfaultloop.h). The link is a
// partial one (-r): kxld's own calls are those of any link, and the
// driver's share of each run stays small.
class KxldFaults : public KxldLink, public ::testing::WithParamInterface<int> {};

TEST_P(KxldFaults, EveryFailedOrKilledCallLeavesTheOldProgramOrTheNewOne) {
  const std::string o = object("main", "int main(void) { return 7; }\n");
  const std::string root = tmp.file("t");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const std::string dir = root + "/out dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  kxt::write_file(dir + "/c dom.exe", "old");
  kxt::write_file(root + "/r.lnk", "-r \"" + o + "\"\n-out:\"" + dir + "/c dom.exe\"\n");
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(root, pristine);
  kxt::FaultLoop loop;
  loop.prog = "kxld";
  loop.path = root + "/";
  loop.log = tmp.file("fault.log");
  loop.outputs = dir;
  loop.min_calls = 2;
  loop.reset = [&] { kxt::copy_tree(pristine, root); };
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    kxt::Child c({kKxld, "@" + root + "/r.lnk"}, fault, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    if (st.exited && st.code != 0) {
      EXPECT_NE(c.output().find("kxld: "), std::string::npos) << c.output();
    }
    return kxt::LoopRun{st.exited ? st.code : -1, c.output()};
  };
  kxt::run_fault_loop(loop, kxt::kLoopSlices[GetParam()]);
  RecordProperty("points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(EachSlice, KxldFaults, ::testing::Range(0, kxt::kLoopSliceCount));


}  // namespace
