// Every program of the installation root's bin folder, run as a new user
// would first run it: with --help, with no argument and with a bad option.
// One table says what each must do; a program in bin/ that the table does
// not know fails the test, so a new program gets its row. No run may create
// or change anything: not in its current folder, not in the application
// directory, not in the installation root, not in /dev/shm.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/progrun.h"
#include "testing/kxfault.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

// What a run must give: its exit code, and a word its usage holds when the
// usage is expected on standard output ("out") or standard error ("err").
struct Expect {
  int code;
  const char* stream;  // "out", "err" or "" (no usage expected)
};

struct Program {
  const char* name;
  const char* usage_word;  // a word of its usage text
  Expect help;             // --help
  Expect none;             // no argument
  std::vector<std::string> bad;  // a wrong argument
  Expect wrong;
};

// The shared rules: --help prints the usage on standard output (exit 0),
// --version the version; an unknown option or a missing argument prints the
// usage on standard error naming the option, exit code 2. Programs whose
// own rules say otherwise keep them: the run-time manager and the on-line
// manager take options of either case and print the usage on standard
// output with exit code 1 for a wrong option (without arguments the manager
// tries to start the domain from the empty application directory, the
// on-line manager, which needs -I, prints its usage); the table generator,
// the procedure translator and builder end a wrong option with exit code 1;
// the device table generators, the device start-up program, the LAN receive
// task and the data point logger ignore letters they do not know (and then
// fail for want of a database or tables). demotask needs no argument: it
// tries to register and cannot.
const std::vector<Program> kPrograms = {
    {"basrun", "usage: basrun", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"ctdump", "usage: ctdump", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"kxctl", "usage: kxctl", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"lansend", "usage: lansend", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"drwdump", "usage: drwdump", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"demotask", "usage: demotask", {0, "out"}, {5, ""}, {"--bogus"}, {2, "err"}},
    {"devlaunch", "usage: devlaunch", {0, "out"}, {1, ""}, {"-Q"}, {1, ""}},
    {"histsrv", "usage: histsrv", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"valscribe", "usage: valscribe", {0, "out"}, {1, ""}, {"--bogus"}, {1, ""}},
    {"kxdemo_create", "usage: kxdemo_create", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"kxdemo_attach", "usage: kxdemo_attach", {0, "out"}, {1, ""}, {"--bogus"}, {2, "err"}},
    {"kxld", "usage: kxld", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"logicloom", "LOGICLOOM", {0, "out"}, {1, ""}, {"bogus"}, {1, ""}},
    {"livemend", "Usage: LIVEMEND", {0, "out"}, {1, "out"}, {"-Q"}, {1, "out"}},
    {"netwharf", "usage: netwharf", {0, "out"}, {1, ""}, {"--bogus"}, {1, ""}},
    {"logickiln", "Usage: LOGICKILN", {0, "out"}, {1, ""}, {"-Q"}, {1, "out"}},
    {"kelpforge", "usage: kelpforge", {0, "out"}, {0, ""}, {"-Q"}, {0, ""}},
    {"nodeforge", "usage: nodeforge", {0, "out"}, {0, ""}, {"-Q"}, {0, ""}},
    {"overseer", "Usage: OVERSEER", {0, "out"}, {1, ""}, {"-Q"}, {1, "out"}},
    {"sqlrun", "usage: sqlrun", {0, "out"}, {2, "err"}, {"--bogus"}, {2, "err"}},
    {"tabmill", "usage: tabmill", {0, "out"}, {1, ""}, {"-Q"}, {1, "err"}},
    {"tovren", "usage: tovren", {0, "out"}, {1, ""}, {"--bogus"}, {2, "err"}},
};

// kxld hands every argument but its own to the linker driver: a wrong
// option is not its to name.
const std::vector<std::string> kPassesOptionsOn = {"kxld"};

// The programs whose usage comes from a message file.
const std::vector<std::string> kMessageUsage = {"ctdump", "drwdump", "histsrv", "livemend",
                                                "logicloom", "logickiln", "overseer", "tabmill"};

// Every file and folder under a root with its size and modification time.
void snapshot(const std::string& root, std::map<std::string, std::string>* out) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n.rfind(".progrun.", 0) == 0) continue;
    std::string p = root + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    (*out)[p] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) snapshot(p, out);
  }
  closedir(d);
}

std::vector<std::string> programs_in_bin() {
  std::vector<std::string> names;
  DIR* d = opendir((kHome + "/bin").c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Programs : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string work, app;

  void SetUp() override {
    work = tmp.file("work");
    app = tmp.file("app");
    mkdir(work.c_str(), 0755);
    mkdir(app.c_str(), 0755);
  }

  std::map<std::string, std::string> state() {
    std::map<std::string, std::string> s;
    snapshot(work, &s);
    snapshot(app, &s);
    snapshot(kHome, &s);
    return s;
  }

  // `home` is the KXHOME to give; empty: KXHOME unset.
  progrun::Result check(const Program& p, const char* what, const std::vector<std::string>& args, const Expect& e,
                        const std::string& home = kHome) {
    std::vector<std::string> argv = {kHome + "/bin/" + p.name};
    argv.insert(argv.end(), args.begin(), args.end());
    // A database name that no process created: nothing can attach to it.
    progrun::Result r = progrun::run(argv,
                                     {home.empty() ? "-KXHOME" : "KXHOME=" + home, "KXAPP=" + app,
                                      "KXNAME=NOSUCHDB", "KXDOMAIN=SHARED", "KXUSER=op", "-KXPATH"},
                                     tmp.path(), work);
    std::string label = std::string(p.name) + " " + what;
    EXPECT_FALSE(r.hung) << label;
    if (r.hung) return r;
    EXPECT_EQ(r.code, e.code) << label << "\nout: " << r.out << "\nerr: " << r.err;
    std::string stream = e.stream;
    if (stream == "out") {
      EXPECT_NE(r.out.find(p.usage_word), std::string::npos) << label << ": " << r.out;
      if (e.code == 0) {
        EXPECT_EQ(r.err, "") << label;
      }
    } else if (stream == "err") {
      EXPECT_NE(r.err.find(p.usage_word), std::string::npos) << label << ": " << r.err;
      EXPECT_EQ(r.out.find(p.usage_word), std::string::npos) << label << ": usage also on standard output";
    } else {
      EXPECT_FALSE(r.out.empty() && r.err.empty()) << label << ": a failure without a word";
    }
    // A wrong option answered with the usage on standard error is named.
    bool passes_on = std::find(kPassesOptionsOn.begin(), kPassesOptionsOn.end(), p.name) != kPassesOptionsOn.end();
    if (!args.empty() && args[0] != "--help" && stream == "err" && !passes_on) {
      EXPECT_NE(r.err.find(args[0]), std::string::npos) << label << ": the option is not named: " << r.err;
    }
    return r;
  }
};

TEST_F(Programs, HelpNoArgumentsAndABadOptionChangeNothing) {
  std::vector<std::string> known;
  for (const Program& p : kPrograms) known.push_back(p.name);
  for (const std::string& name : programs_in_bin()) {
    bool listed = std::find(known.begin(), known.end(), name) != known.end();
    EXPECT_TRUE(listed) << "bin/" << name << " has no row in the table";
  }

  const std::map<std::string, std::string> before = state();
  for (const Program& p : kPrograms) {
    check(p, "--help", {"--help"}, p.help);
    check(p, "(no argument)", {}, p.none);
    check(p, "(bad option)", p.bad, p.wrong);
    progrun::Result v = check(p, "--version", {"--version"}, {0, ""});
    EXPECT_EQ(v.out, std::string(p.name) + " (Tavolan) " KX_VERSION "\n") << p.name;
    EXPECT_EQ(v.err, "") << p.name;
    // Without KXHOME the program finds the installation it runs from: the
    // usage shows its texts, and nothing says a message file is missing.
    check(p, "--help without KXHOME", {"--help"}, p.help, "");
    const std::map<std::string, std::string> after = state();
    for (const auto& [path, what] : after)
      EXPECT_TRUE(before.count(path) && before.at(path) == what) << p.name << " created or changed " << path;
    for (const auto& [path, what] : before) EXPECT_TRUE(after.count(path)) << p.name << " removed " << path;
    EXPECT_TRUE(shm.leftovers().empty()) << p.name << " left shared objects";
  }
}

// An installation without message files (KXHOME names an empty folder): the
// programs print their usage in the English built into them, not as keys.
TEST_F(Programs, WithoutMessageFilesTheUsageIsPlainEnglish) {
  const std::string empty = tmp.file("emptyhome");
  mkdir(empty.c_str(), 0755);
  for (const Program& p : kPrograms) {
    if (std::find(kMessageUsage.begin(), kMessageUsage.end(), p.name) == kMessageUsage.end()) continue;
    progrun::Result r = progrun::run({kHome + "/bin/" + p.name, "--help"}, {"KXHOME=" + empty, "-KXPATH"},
                                     tmp.path(), work);
    EXPECT_EQ(r.code, 0) << p.name << ": " << r.err;
    EXPECT_NE(r.out.find(p.usage_word), std::string::npos) << p.name << ": " << r.out;
    EXPECT_NE(r.err.find("English texts built into the program"), std::string::npos) << p.name << ": " << r.err;
  }
}

// A run-time manager that finds no installation (no KXHOME, no -P, and not
// in the bin folder of one) refuses to start and says why; it starts no
// task and creates nothing.
TEST_F(Programs, OverseerWithoutAnInstallationRefusesToStart) {
  const std::string loose = tmp.file("loose");
  mkdir(loose.c_str(), 0755);
  mkdir((loose + "/tools").c_str(), 0755);
  ASSERT_EQ(symlink((kHome + "/lib").c_str(), (loose + "/lib").c_str()), 0);
  const std::string copy = loose + "/tools/overseer";
  kxt::write_file(copy, kxt::read_file(kHome + "/bin/overseer"));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::map<std::string, std::string> before = state();
  progrun::Result r = progrun::run({copy}, {"-KXHOME", "KXAPP=" + app, "KXNAME=NOSUCHDB", "KXDOMAIN=SHARED",
                                            "KXUSER=op", "-KXPATH"},
                                   tmp.path(), work);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("no installation found"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("KXHOME/bin"), std::string::npos) << r.out;
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(shm.leftovers().empty());
}

// The programs whose rules ignore option letters they do not know go on,
// but name the letter on standard error.
TEST_F(Programs, IgnoredOptionsAreNamed) {
  const std::string scratch = tmp.file("scratch");
  mkdir(scratch.c_str(), 0755);
  for (const char* name : {"devlaunch", "nodeforge", "kelpforge", "logicloom"}) {
    progrun::Result r = progrun::run({kHome + "/bin/" + name, "-Q"},
                                     {"KXHOME=" + kHome, "KXAPP=" + scratch, "KXDOMAIN=SHARED", "-KXPATH"},
                                     tmp.path(), work);
    EXPECT_FALSE(r.hung) << name;
    EXPECT_NE(r.err.find(std::string(name) + ": unknown option -Q ignored"), std::string::npos) << name << ": " << r.err;
  }
}

// ctdump says in words why a file cannot be read, after the line with its
// code: the system's text for a file that cannot be opened, and what is
// wrong with one that is not a table file.
TEST_F(Programs, CtdumpSaysWhyAFileCannotBeRead) {
  kxt::write_file(tmp.file("text.ct"), "hello\n");
  struct Case {
    std::string file;
    const char* says;
  } cases[] = {{tmp.file("nosuch.ct"), "No such file or directory"},
               {tmp.file("text.ct"), "not a configuration table file"}};
  for (const Case& c : cases) {
    progrun::Result r = progrun::run({kHome + "/bin/ctdump", c.file}, {"KXHOME=" + kHome, "-KXPATH"}, tmp.path(), work);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("ctdump: " + c.file + ": " + c.says), std::string::npos) << r.err;
  }
}

// kxdemo_create's folder that cannot be looked at is no wrong argument:
// the run fails (1) with the cause, not "is not a directory" (2).
TEST_F(Programs, DemoCreateSaysWhenItsFolderCannotBeLookedAt) {
  kxt::FaultPlan plan;
  plan.calls = "stat";
  plan.path = tmp.path();
  plan.prog = "kxdemo_create";
  plan.at = 1;
  plan.log = tmp.file("fault.log");
  std::vector<std::string> env = kxt::fault_env(plan);
  env.insert(env.end(), {"KXHOME=" + kHome, "-KXPATH"});
  progrun::Result r = progrun::run({kHome + "/bin/kxdemo_create", tmp.path()}, env, tmp.path(), work);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot look at " + tmp.path() + ": Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1);
}

// tabmill over a configuration database it may read but not write says
// that it cannot write, not that there is no database. As root, which may
// write anywhere, it runs as the user nobody.
TEST_F(Programs, TabmillSaysWhenItCannotWrite) {
  const std::string db = tmp.file("rodb");
  mkdir(db.c_str(), 0755);
  kxt::write_file(tmp.file("d.sql"),
                  "CREATE TABLE DOMAIN (DMNNAME CHAR(16), DMNPARENT CHAR(16), DMNDESCR CHAR(40), DMNINST CHAR(4));\n"
                  "INSERT INTO DOMAIN VALUES ('SHARED', ' ', 'x', '1');\n");
  progrun::Result made = progrun::run({kHome + "/bin/sqlrun", db, tmp.file("d.sql")}, {}, tmp.path(), work);
  ASSERT_EQ(made.code, 0) << made.err;
  std::vector<std::string> argv = {kHome + "/bin/tabmill", "-Gi"};
  if (geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (geteuid() == 0 && access(argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to run as another user";
  // The test's folders must be open to that user: read, not write.
  for (const std::string& d : {tmp.path(), work, db}) chmod(d.c_str(), 0755);
  DIR* dir = opendir(db.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') chmod((db + "/" + e->d_name).c_str(), 0444);
  closedir(dir);
  chmod(db.c_str(), 0555);
  progrun::Result r = progrun::run(argv, {"KXHOME=" + kHome, "KXAPP=" + db, "-KXPATH"}, tmp.path(), work);
  chmod(db.c_str(), 0755);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot write the configuration database in " + db), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no configuration database"), std::string::npos) << r.err;
}

// A relative KXHOME, as in "KXHOME=build/home" from the repository, finds
// the message texts: the programs that print them show the usage text, not
// its key, and say nothing about a missing message file.
TEST_F(Programs, RelativeKxhomeFindsTheMessageTexts) {
  std::string parent = kHome.substr(0, kHome.rfind('/'));
  std::string relative = kHome.substr(kHome.rfind('/') + 1);
  for (const Program& p : kPrograms) {
    std::string name = p.name;
    if (name != "tabmill" && name != "ctdump" && name != "overseer" && name != "livemend") continue;
    progrun::Result r = progrun::run({kHome + "/bin/" + name, "--help"}, {"KXHOME=" + relative, "-KXPATH"},
                                     tmp.path(), parent);
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find(p.usage_word), std::string::npos) << name << ": " << r.out;
    EXPECT_EQ(r.err, "") << name;
  }
}

// The usage lines of a program's --help, each as it stands.
std::vector<std::string> help_lines(const std::string& name, const std::string& dir) {
  progrun::Result r = progrun::run({kHome + "/bin/" + name, "--help"}, {"KXHOME=" + kHome, "-KXPATH"}, dir);
  EXPECT_EQ(r.code, 0) << name << ": " << r.err;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Whether one line of the usage begins with the option (after its indent)
// and says something after it.
bool has_option_line(const std::vector<std::string>& lines, const std::string& option) {
  for (const std::string& l : lines) {
    size_t first = l.find_first_not_of(' ');
    if (first == std::string::npos || l.compare(first, option.size(), option) != 0) continue;
    size_t rest = l.find_first_not_of(' ', first + option.size());
    if (rest != std::string::npos && rest > first + option.size()) return true;
  }
  return false;
}

// The LAN receive task's --help gives every option it reads a line of its
// own with its meaning, the tracing options that the README shows among
// them, and no line runs past 80 columns.
TEST_F(Programs, NetwharfHelpGivesEachOptionALine) {
  const std::vector<std::string> lines = help_lines("netwharf", tmp.path());
  for (const char* option : {"-d<n>", "-x<n>", "-<L><n>", "-<L>N<n>", "-f", "-t", "-l", "-s<n>", "-w<n>", "-n", "-m"})
    EXPECT_TRUE(has_option_line(lines, option)) << option;
  std::string all;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 80u) << l;
    all += l + "\n";
  }
  const std::string readme = kxt::read_file(std::string(KX_SOURCE_DIR) + "/README.md");
  for (const char* example : {"-R4", "-CN3"}) {
    EXPECT_NE(all.find(example), std::string::npos) << example << " is not in netwharf --help";
    EXPECT_NE(readme.find(std::string("`") + example + "`"), std::string::npos) << example << " is not in README.md";
  }
}

// The run-time manager has two -M: the command line's (fatal texts shown
// once more) and the sizing values of its own row 00 in SYS. Its --help
// says which is which.
TEST_F(Programs, OverseerHelpSaysWhichMAppliesWhere) {
  const std::vector<std::string> lines = help_lines("overseer", tmp.path());
  EXPECT_TRUE(has_option_line(lines, "-M")) << "no line for the command line's -M";
  std::string all;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 80u) << l;
    all += l + "\n";
  }
  EXPECT_NE(all.find("row 00"), std::string::npos) << all;
  EXPECT_NE(all.find("-M<text>[:<pools>[:<KB>]]"), std::string::npos) << all;
}

}  // namespace
