// The programs that print message texts, run with a message file that a user
// got wrong: texts with one conversion too many, %n, and %d where a text is
// passed. Every program prints the text as it stands with its arguments
// appended and ends with the same exit code as with the build's own message
// files. Each case runs twice as a real process, once with the installation
// root of the build and once with a temporary root whose message files are
// the build's with the hostile texts added at their ends (a key read later
// replaces the earlier text).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/kxtest.h"

namespace {

namespace fs = std::filesystem;

const std::string kHome = KX_HOME_DIR;

// Hostile texts per message file, one line per key.
const char* const kHostile[][2] = {
    {"master.txt", "cantopen \"Cannot open %d %s%n\\n\"\n"},
    {"ctwrite.txt", "CTW_NODOMAIN \"no such domain %s %s %n\\n\"\n"},
    {"ctdump.txt", "CTD_OPEN \"cannot open %d -- %s %n\\n\"\n"},
    {"overseer.txt",
     "envtoolong \"Value %d of %s%n is too long\\n\"\n"
     "cantopen \"Cannot open %s %s %n\\n\"\n"
     "nokxhomertdb \"database %d (%s) %n missing\"\n"
     "E_ARGCMD \"Bad argument %d%n\\n\"\n"},
};

// A temporary installation root: bin, lib and install of the build, and
// message files of its own.
struct HostileRoot {
  kxt::TempDir dir;
  HostileRoot() {
    for (const char* sub : {"bin", "lib", "install"})
      fs::create_directory_symlink(kHome + "/" + sub, dir.file(sub));
    fs::create_directories(dir.file("msg/en"));
    for (const auto& e : fs::directory_iterator(kHome + "/msg/en"))
      fs::copy_file(e.path(), dir.file("msg/en/" + e.path().filename().string()));
    for (const auto& h : kHostile) {
      std::string f = dir.file(std::string("msg/en/") + h[0]);
      kxt::write_file(f, kxt::read_file(f) + h[1]);
    }
  }
};

struct Outcome {
  kxt::ExitStatus st;
  std::string out;  // standard output, then standard error
};

// Runs a program with its standard error going to a file of `tmp`.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const kxt::TempDir& tmp) {
  const std::string err = tmp.file("stderr.txt");
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int saved = dup(2);
  EXPECT_TRUE(fd >= 0 && saved >= 0);
  dup2(fd, 2);  // the child inherits it; ours is put back at once
  close(fd);
  auto c = std::make_unique<kxt::Child>(argv, env);
  dup2(saved, 2);
  close(saved);
  kxt::ExitStatus st = c->wait();
  return {st, c->output() + kxt::read_file(err)};
}

TEST(HostileMessages, ProgramsPrintTheTextAsItStandsAndEndAsUsual) {
  kxt::ShmScope shm;
  HostileRoot root;
  kxt::TempDir tmp;
  const std::string app = tmp.file("app");
  fs::create_directories(app);
  // Two domains: PLANT attaches to the database of SHARED, which is not
  // running, so its manager stops at the kernel start.
  kxt::write_file(tmp.file("app.desc"),
                  "domain SHARED\ndomain PLANT parent=SHARED\n"
                  "task SHARED overseer flags=R program=overseer\n"
                  "task PLANT overseer flags=R program=overseer\n");
  kxt::Child gen({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")}, {"KXHOME=" + kHome});
  ASSERT_EQ(gen.wait().code, 0) << gen.output();
  kxt::write_file(tmp.file("bad.desc"), "domain A\ntag X ANALOG B\n");
  const std::string missing = tmp.file("missing.ct");
  const std::vector<std::string> app_env = {"KXAPP=" + app, "KXNAME=SAMPLE", "KXUSER=op"};

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to KXHOME
    std::string says;              // with the hostile texts
  } cases[] = {
      {"ctwrite, a text where %d is", {KX_HELPER_CTWRITE, "-A" + app, missing}, {},
       "Cannot open %d %s%n [" + missing + "]\n"},
      {"ctwrite, one %s too many", {KX_HELPER_CTWRITE, "-A" + tmp.file("gen"), tmp.file("bad.desc")}, {},
       ":2: no such domain %s %s %n [B]\n"},
      {"ctdump, texts and numbers swapped", {KX_HELPER_CTDUMP, missing}, {},
       "cannot open %d -- %s %n [" + missing + ", "},
      {"overseer, a setting too long", {KX_HELPER_OVERSEER, "-A" + app},
       {"KXDOMAIN=" + std::string(16, 'D')}, "Value %d of %s%n is too long [KXDOMAIN, 15]\n"},
      {"overseer, no task table", {KX_HELPER_OVERSEER, "-A" + app}, {"KXDOMAIN=NOSUCH"},
       "Cannot open %s %s %n [" + app + "/NOSUCH/ct/sys.ct]\n"},
      {"overseer, no database to attach to", {KX_HELPER_OVERSEER, "-A" + app}, {"KXDOMAIN=PLANT"},
       "database %d (%s) %n missing [SAMPLE]"},
      {"livemend, a bad argument", {KX_HELPER_LIVEMEND, "word"}, {}, "Bad argument %d%n [word]\n"},
      {"livemend, no database", {KX_HELPER_LIVEMEND, "-iNOSUCH"}, {},
       "database %d (%s) %n missing [NOSUCH]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = app_env;
    env.insert(env.end(), c.env.begin(), c.env.end());
    env.push_back("KXHOME=" + kHome);
    Outcome normal = run(c.argv, env, tmp);
    env.back() = "KXHOME=" + root.dir.path();
    Outcome hostile = run(c.argv, env, tmp);
    ASSERT_TRUE(normal.st.exited) << c.what << "\n" << normal.out;
    EXPECT_NE(normal.st.code, 0) << c.what << "\n" << normal.out;
    EXPECT_TRUE(hostile.st.exited) << c.what << " signal " << hostile.st.signal << "\n" << hostile.out;
    EXPECT_EQ(hostile.st.code, normal.st.code) << c.what << "\n" << hostile.out;
    EXPECT_NE(hostile.out.find(c.says), std::string::npos) << c.what << "\n" << hostile.out;
  }
  EXPECT_TRUE(shm.leftovers().empty());
}

}  // namespace
