// The generator's hold of the configuration database, with real processes:
// tabmill holds the catalogue and every table it opens for its run, so a
// second process's statement waits until the run lets go and then
// proceeds, and one that may not wait is refused naming the table in use;
// and tabmill itself waits for a process that holds the database, then
// runs. The run is kept at a known point by a dependency list that is a
// FIFO: tabmill opens it only once it holds the database, and goes on when
// the test writes the list into it. "Waiting" is seen, not timed: a process
// that waits for a table kit lock holds the file's turnstile byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "sql/sv_iface.h"
#include "tablegen/cdb.h"
#include "tablegen/tests/run_fixture.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

class RunHold : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::string root = tmp.file("root");

  void SetUp() override {
    unsetenv("KXPATH");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/tabmill").c_str(), 0755), 0);
    sql_file(std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/small_app.sql");
  }
  void sql_file(const std::string& file) {
    kxt::Child c({KX_HELPER_SQLRUN, app, file});
    const kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << file << c.output();
  }
  // sqlrun with a lock wait of `seconds` on one statement, both output
  // streams captured.
  std::unique_ptr<kxt::Child> sqlrun(const std::string& name, const std::string& seconds,
                                     const std::string& text) {
    const std::string file = tmp.file(name);
    kxt::write_file(file, text);
    return std::make_unique<kxt::Child>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_SQLRUN, "-w", seconds, app, file});
  }
  std::unique_ptr<kxt::Child> tabmill(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"KXHOME=" + kHome, "KXAPP=" + app};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<kxt::Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_TABMILL,
                                 "-A" + app, "-Gi"},
        all);
  }
};

TEST_F(RunHold, AWriterWaitsWhileTabmillHoldsItsRunAndProceedsAfter) {
  signal(SIGPIPE, SIG_IGN);  // a reader gone early fails the write below
  const std::string list = root + "/tabmill/ctlist";
  ASSERT_EQ(mkfifo(list.c_str(), 0644), 0);
  auto mill = tabmill({"KXPATH=" + root + "," + kHome});
  // tabmill opens the list for reading once it holds the database.
  int fifo = -1;
  ASSERT_TRUE(kxt::wait_until([&] {
    fifo = open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fifo >= 0;
  })) << mill->output();

  // A reader that may not wait is refused: it cannot even read the
  // catalogue, which the run holds with every table.
  auto refused = sqlrun("read.sql", "0", "SELECT TAGNAME FROM OBJECT;\n");
  const kxt::ExitStatus r = refused->wait();
  EXPECT_TRUE(r.exited && r.code != 0) << refused->output();
  EXPECT_NE(refused->output().find("table SYSTEM_TABLE is in use by another process"), std::string::npos)
      << refused->output();

  // A writer that may wait waits for the run: it queues at the
  // catalogue's turnstile.
  auto writer = sqlrun("write.sql", "600", "UPDATE OBJECT SET TAGDESCR = 'changed' WHERE TAGNAME = 'CMD';\n");
  EXPECT_TRUE(kxt::wait_until([&] { return someone_waits(app + "/sys_file.cdb"); }))
      << writer->output();

  // The list as a plain file for the run's later reads, and into the FIFO
  // that the run has open: tabmill goes on, ends its run and lets go.
  const std::string text = kxt::read_file(kHome + "/tabmill/ctlist");
  kxt::write_file(list + ".new", text);
  ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0);
  ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);
  ASSERT_EQ(write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fifo);

  const kxt::ExitStatus m = mill->wait();
  EXPECT_TRUE(m.exited && m.code == 0) << mill->output();
  const kxt::ExitStatus w = writer->wait();
  EXPECT_TRUE(w.exited && w.code == 0) << writer->output();
  auto check = sqlrun("check.sql", "10", "SELECT TAGDESCR FROM OBJECT WHERE TAGNAME = 'CMD';\n");
  const kxt::ExitStatus c = check->wait();
  EXPECT_TRUE(c.exited && c.code == 0) << check->output();
  EXPECT_NE(check->output().find("changed"), std::string::npos) << check->output();
}

TEST_F(RunHold, TabmillWaitsForAHolderAndRunsWhenItLetsGo) {
  // This process holds the database as a run of tabmill does.
  setenv("KXHOME", KX_HOME_DIR, 1);
  msg_init("tabmill");
  ASSERT_EQ(cd_connect(app.c_str()), 0);
  ASSERT_EQ(cd_hold_run(), 0);
  auto mill = tabmill();
  EXPECT_TRUE(kxt::wait_until([&] { return someone_waits(app + "/sys_file.cdb"); }))
      << mill->output();
  EXPECT_EQ(cd_release_run(), 0);
  cd_release_lookups();
  cd_disconnect();
  const kxt::ExitStatus m = mill->wait();
  EXPECT_TRUE(m.exited && m.code == 0) << mill->output();
  EXPECT_FALSE(kxt::read_file(app + "/ct/object.ct").empty());
}

// Every file of the folder: its content and its modification time.
std::map<std::string, std::string> files_and_times(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (!e.is_regular_file() || stat(e.path().c_str(), &st) != 0) continue;
    m[e.path().filename().string()] = kxt::read_file(e.path().string()) + "@" +
                                      std::to_string(st.st_mtim.tv_sec) + "." +
                                      std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

// A refused run gives back every table it wrote, whichever table: OBJECT
// and TYPE as the allocator writes them, and DOMAIN, GLOBAL and SYS
// besides; OBJECT's data file is named "OBJECT.a.cdb" in the catalogue, so
// that its index is "OBJECT.mdx" by the engine's name for it. The run is a
// child process of its own: a connection given back is not used again.
TEST_F(RunHold, AGivenBackRunLeavesEveryTableItWroteAsItWas) {
  std::string catalogue = kxt::read_file(app + "/sys_file.cdb");
  for (size_t at; (at = catalogue.find("OBJECT.cdb  ")) != std::string::npos;)
    catalogue.replace(at, 12, "OBJECT.a.cdb");
  kxt::write_file(app + "/sys_file.cdb", catalogue);
  ASSERT_EQ(rename((app + "/OBJECT.cdb").c_str(), (app + "/OBJECT.a.cdb").c_str()), 0);
  // A statement first: the catalogue's index follows the catalogue's new time.
  kxt::write_file(tmp.file("read.sql"), "SELECT TAGNAME FROM OBJECT WHERE TAGNAME = 'LEVEL';\n");
  sql_file(tmp.file("read.sql"));
  const auto before = files_and_times(app);
  ASSERT_TRUE(before.count("OBJECT.mdx"));

  const char* const writes[][2] = {
      {"OBJECT", "UPDATE OBJECT SET TAGSEGMENT = '1', TAGOFFSET = '9' WHERE TAGNAME = 'LEVEL'"},
      {"TYPE", "UPDATE TYPE SET SEGELEMCNT = '10' WHERE SEGTYPE = 'ANALOG'"},
      {"DOMAIN", "UPDATE DOMAIN SET DMNDESCR = 'changed' WHERE DMNNAME = 'SHARED'"},
      {"GLOBAL", "DELETE FROM GLOBAL"},
      {"SYS", "DELETE FROM SYS"},
  };
  EXPECT_EXIT(
      {
        setenv("KXHOME", KX_HOME_DIR, 1);
        msg_init("tabmill");
        if (cd_connect(app.c_str()) != 0 || cd_hold_run() != 0) _exit(2);
        for (const auto& w : writes) {
          if (cd_before_write(w[0]) != 0) _exit(3);
          SvCursor* c = sv_prepare(cd_connection(), w[1], nullptr, nullptr);
          if (!c || sv_exec(c) != 0) _exit(4);
          sv_close_cursor(c);
        }
        // The writes reached the files before they are given back.
        if (files_and_times(app) == before) _exit(5);
        _exit(cd_give_back() == 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
  const auto after = files_and_times(app);
  for (const auto& [file, content] : before)
    EXPECT_TRUE(after.count(file) && after.at(file) == content) << file;
  for (const auto& [file, content] : after) EXPECT_TRUE(before.count(file)) << file;
}

// Whether a connection of its own holds the database and lets it go.
bool another_holds(const std::string& app) {
  const SvConnectBlock block = {"", "", app.c_str(), "OTHER", nullptr, nullptr};
  SvConnection* other = sv_open(&block);
  if (!other) return false;
  const bool held = sv_hold_database(other) == 0;
  if (held) sv_release_database(other);
  return held;
}

// A run whose catalogue cannot be kept to be given back does not go on: the
// hold is refused with its reason and let go, and the run writes nothing.
// The catalogue's index becomes a folder once the connection is open (the
// engine keeps the file it opened), so its before-image cannot be read.
TEST_F(RunHold, ARunWhoseCatalogueCannotBeKeptDoesNotGoOn) {
  const std::string index = app + "/sys_file.mdx";
  const std::string aside = tmp.file("sys_file.mdx");
  const auto before = files_and_times(app);
  EXPECT_EXIT(
      {
        setenv("KXHOME", KX_HOME_DIR, 1);
        msg_init("tabmill");
        if (cd_connect(app.c_str()) != 0) _exit(2);
        if (rename(index.c_str(), aside.c_str()) != 0 || mkdir(index.c_str(), 0755) != 0) _exit(3);
        const int rc = cd_hold_run();
        if (rmdir(index.c_str()) != 0 || rename(aside.c_str(), index.c_str()) != 0) _exit(4);
        if (rc != -2) _exit(5);
        // Not held: another connection holds the database at once.
        if (!another_holds(app)) _exit(6);
        _exit(cd_give_back() == 0 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "SYSTEM_TABLE.*before-image");
  const auto after = files_and_times(app);
  for (const auto& [file, content] : before)
    EXPECT_TRUE(after.count(file) && after.at(file) == content) << file;
  for (const auto& [file, content] : after) EXPECT_TRUE(before.count(file)) << file;
}

}  // namespace
