// The historian storing rows while sqlrun reads the same table over and
// over, as an operator querying a running plant's history does: histsrv
// keeps the table open across its statements and takes the table kit's
// locks per statement, so no committed row is lost and no read is refused.
//
// The reads run as separate sqlrun processes beside the requests; a read
// that has ended is checked and the next one started between two blocks of
// rows. Every wait is for a reply or a process exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logger/histsrv/tests/hsrapp.h"
#include "logger/histsrv/tests/hsrclient.h"
#include "testing/kxtest.h"

extern char** environ;

namespace {

using hct::Body;
using hct::Reply;

constexpr int kBlocks = 150;
constexpr int kRowsPerBlock = 8;

// A sqlrun read of the table, with its output and errors in files.
struct Read {
  pid_t pid = -1;
  std::string out, err;
  int code = -1;
  bool done = false;

  Read(const std::string& db, const std::string& script, const std::string& stem)
      : out(stem + ".out"), err(stem + ".err") {
    std::vector<std::string> argv = {KX_HELPER_SQLRUN, db, script};
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Read() {
    if (pid > 0 && !done) {
      ::kill(pid, SIGKILL);
      finish(true);
    }
  }
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;

  // true once the process has ended (blocking: waits for it).
  bool finish(bool block) {
    if (done || pid <= 0) return true;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != pid) return false;
    done = true;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class HistsrvLock : public hct::HistApp {};

TEST_F(HistsrvLock, StoringWhileSqlrunReadsLosesNoRowAndRefusesNoRead) {
  kxt::Child* h = start();
  hct::Requester rq(me, reply, hist, 7);
  Reply r = rq.call(hct::OPEN, Body().text("KXHOME").text("KXHOME").text("Plant").text("tester").text("WRITER"));
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t conn = r.u32();
  ASSERT_EQ(rq.call(hct::SCHM, Body().u32(conn).text("LOGS").text("T")).result, 0);
  Body prep;
  prep.u32(conn).u32(77).text("LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)").text("Plant");
  prep.i16(0).i16(kRowsPerBlock);
  prep.i16(3).item(3, 13, 50, 12).item(4, 4, 52, 14).item(2, 8, 51, 20);
  r = rq.call(hct::PREP, prep);
  ASSERT_EQ(r.result, 1) << r.text;
  const uint32_t stmt = r.u32();

  const std::string db = root + "/plant";
  const std::string script = tmp.file("read.sql");
  kxt::write_file(script, "SELECT TAGNAME FROM T;\n");
  int started = 0;
  std::vector<std::vector<std::string>> reads;
  std::unique_ptr<Read> reader;
  auto start_read = [&]() {
    reader = std::make_unique<Read>(db, script, tmp.file("read" + std::to_string(started++)));
    ASSERT_GT(reader->pid, 0);
  };
  auto take_read = [&]() {
    EXPECT_EQ(reader->code, 0) << kxt::read_file(reader->err);
    EXPECT_EQ(kxt::read_file(reader->err), "");
    reads.push_back(lines_of(kxt::read_file(reader->out)));
  };
  start_read();
  std::vector<std::string> stored;
  for (int blk = 0; blk < kBlocks; ++blk) {
    Body b;
    b.u32(stmt).i16(kRowsPerBlock);
    for (int i = 0; i < kRowsPerBlock; ++i) {
      const std::string name = "B" + std::to_string(blk) + "R" + std::to_string(i);
      b.raw(std::string("\x01\x01\x01", 3)).text(name).u32(600000000u + static_cast<uint32_t>(blk)).f64(i);
      stored.push_back(name);
    }
    ASSERT_EQ(rq.wait(rq.send(hct::EXEC, b.b)).result, 0);
    ASSERT_EQ(rq.call(hct::COMM, Body().u32(conn)).result, 0);
    if (reader->finish(false)) {
      take_read();
      start_read();
    }
  }
  reader->finish(true);
  take_read();
  // Every read is whole rows in the order they were stored: a prefix.
  for (const auto& read : reads) {
    ASSERT_LE(read.size(), stored.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), stored.begin())) << "a read of " << read.size() << " rows";
  }
  // Every committed row is there, once.
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), stored);
  stop(h);
}

}  // namespace
