// Test support: statements run by sqlrun, a process of its own (under the
// fault injector, stopped, several at once), and the database checked
// afterwards in the test's own process through the engine's call
// interface, on a connection opened afresh on the folder, as the next
// process's first open would open it, with what that open printed (the
// repairs it made) captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sql/tests/sv_fixture.h"
#include "testing/kxtest.h"

namespace svt {

struct SqlRun {
  int code = -1;  // exit code; -1 ended by a signal
  std::string out;
};

// What this process writes on its standard error from its making to end().
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string end() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    return kxt::read_file(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class ReopenTest : public ConnectionTest {
 protected:
  ReopenTest() : ConnectionTest("SVCHECK", false) {}

  // The argument vector and environment of sqlrun on `dir` with
  // `statements` (written to a script file of its own).
  std::vector<std::string> sqlrun_argv(const std::string& dir, const std::string& statements) {
    const std::string script = tmp_.file("s" + std::to_string(++serial_) + ".sql");
    kxt::write_file(script, statements);
    return {KX_HELPER_SQLRUN, dir, script};
  }
  // sqlrun to its end, standard error joined to the output.
  SqlRun sqlrun(const std::string& dir, const std::string& statements, const std::vector<std::string>& env = {}) {
    kxt::Child c(sqlrun_argv(dir, statements), env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = c.wait();
    return SqlRun{st.exited ? st.code : -1, c.output()};
  }

  // Opens this process's connection on `dir` (the one before closes):
  // what the open printed (its repairs).
  std::string reopen(const std::string& dir) {
    sv_close(conn_);
    conn_ = nullptr;
    dir_text_ = dir;
    block_.directory = dir_text_.c_str();
    StderrCapture said(tmp_.file("open.err"));
    conn_ = sv_open(&block_);
    const std::string out = said.end();
    EXPECT_NE(conn_, nullptr) << sql_code;
    return out;
  }
  // Lets go of the folder opened last (back on the fixture's own).
  void release() { reopen(dir_.path()); }

  // The rows of a SELECT on the connection; false (none) when it fails.
  bool rows_of(const std::string& sql, Rows* rows) {
    rows->clear();
    SvCursor* c = open_select(sql);
    if (!c) return false;
    const bool ok = sv_exec(c) == 0;
    if (ok) *rows = fetch_all(c);
    sv_close_cursor(c);
    return ok;
  }

  kxt::TempDir tmp_;
  int serial_ = 0;
};

}  // namespace svt
