// The program runner with real processes: exit codes, signals, exec
// failures, argument vectors and texts, descriptors, detached children,
// waits with a time-out, and the order of output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files/path.h"
#include "devtools/runner/runner.h"
#include "testing/kxtest.h"

namespace {

// Each test starts the helper program through one of the runner's start calls and judges the
// outcome from the result, the exit code or a file the child leaves in a temporary folder. run_v
// covers the vector form, Prog supplies the path record for the text forms, and lines and has_line
// take the child's report apart. Where a child must still be running, it is held at a gate file
// that the test creates later, so its end does not hinge on sleep lengths.
const std::string kProbe = KX_HELPER_RUNNER_PROBE;

// A path record of a program text.
struct Prog {
  // The object owns the record, so it has to outlive the start calls that read p, and it is used
  // in place: a copy would free the same record again.
  explicit Prog(const std::string& text) : p(path_parse(nullptr, text.c_str())) {}
  ~Prog() { path_free(p); }
  PathObj* p;
};

// The vector holds pointers into kProbe and args, which stay alive until the runner returns.
// {"exit", "3"} becomes kProbe, "exit", "3" and the closing null.
int run_v(const std::vector<std::string>& args, int flags = 0) {
  std::vector<const char*> argv{kProbe.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return run_program_v(argv.data(), flags);
}

bool exists(const std::string& f) {
  struct stat st;
  return stat(f.c_str(), &st) == 0;
}

// Blank lines are kept, because an empty argument shows up as one: "a\n\nb" gives "a", "" and "b".
// A final newline adds no extra entry, and a last line without one still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Compares whole lines, so "fd 1" is not found in "fd 12".
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text))
    if (l == line) return true;
  return false;
}

TEST(Runner, VectorFormGivesTheExitCode) {
  // 255 is the largest code an exit status carries. RUN_SIGNALLED is -1, so a signal cannot be
  // mistaken for it.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}, {{"kill"}, RUN_SIGNALLED}};
  for (const Case& c : cases) EXPECT_EQ(run_v(c.args), c.code) << c.args[0];
}

TEST(Runner, AProgramThatCannotStartFailsAtOnce) {
  kxt::TempDir tmp;
  std::string plain = tmp.file("plain.exe");
  kxt::write_file(plain, "text\n");
  // A path that does not exist, a file that holds no program, and a bare name, which the vector
  // form looks up in PATH.
  for (const std::string& prog : {tmp.file("missing"), plain, std::string("no-such-program-anywhere")}) {
    const char* argv[] = {prog.c_str(), nullptr};
    EXPECT_EQ(run_program_v(argv, 0), -1) << prog;
    // Without waiting the child goes through an intermediate process, yet the failure must still
    // come back from the call itself.
    EXPECT_EQ(run_program_v(argv, RUN_NO_WAIT), -1) << prog;
    Prog p(prog);
    EXPECT_EQ(run_program(p.p, "", 0), -1) << prog;
    EXPECT_EQ(run_program(p.p, "", RUN_NO_WAIT), -1) << prog;
    EXPECT_EQ(start_program(p.p, "", RUN_NO_WAIT), nullptr) << prog;
  }
  EXPECT_EQ(wait_program(nullptr, 0), RUN_ERROR);
}

TEST(Runner, WaitingRunReturnsZeroAndRecordsTheCode) {
  Prog p(kProbe);
  // -5 is neither an exit code nor RUN_SIGNALLED, so a code that was never stored shows up.
  int code = -5;
  EXPECT_EQ(run_program(p.p, "exit 3", RUN_INHERIT, &code), 0);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(run_program(p.p, "kill", 0, &code), 0);
  EXPECT_EQ(code, RUN_SIGNALLED);
}

TEST(Runner, ArgumentsKeepTheirGrouping) {
  kxt::TempDir tmp;
  std::string file = tmp.file("args");
  // The vector form: an argument with blanks stays one.
  EXPECT_EQ(run_v({"report", file, "a b", "", "\"q\""}), 0);
  std::vector<std::string> got = lines(kxt::read_file(file));
  // Line i of the report is argv[i]: path, "report", file and three arguments make 6. Descriptor
  // lines follow, hence at least; the assertion also guards the indexing below.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0], kProbe);
  EXPECT_EQ(got[3], "a b");
  EXPECT_EQ(got[4], "");
  EXPECT_EQ(got[5], "\"q\"");
  // The text form: split by the command-line rules; argv[0] is the path text.
  Prog p(kProbe);
  // The file name stands unquoted, so the temporary path must hold no blanks. The last argument
  // reaches the splitter as a\"b, where the backslash makes the quote an ordinary character.
  std::string args = "report " + file + " plain \"two words\" -out:\"x y\" a\\\"b";
  int code = -5;
  ASSERT_EQ(run_program(p.p, args.c_str(), 0, &code), 0);
  EXPECT_EQ(code, 0);
  got = lines(kxt::read_file(file));
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0], kProbe);
  EXPECT_EQ(got[3], "plain");
  EXPECT_EQ(got[4], "two words");
  EXPECT_EQ(got[5], "-out:x y");
  EXPECT_EQ(got[6], "a\"b");
}

TEST(Runner, OnlyStandardDescriptorsReachTheChildUnlessInherited) {
  kxt::TempDir tmp;
  int open_fd = open(tmp.file("held").c_str(), O_CREAT | O_WRONLY, 0644);
  int cloexec_fd = open(tmp.file("private").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // Descriptors 0-2 reach the child in any case, so a lower number would spoil the checks below.
  ASSERT_GE(open_fd, 3);
  ASSERT_GE(cloexec_fd, 3);
  std::string file = tmp.file("report");
  std::string held = "fd " + std::to_string(open_fd), priv = "fd " + std::to_string(cloexec_fd);
  // The cast gives both list entries the type int, without which the list's type cannot be
  // deduced.
  for (int flags : {0, static_cast<int>(RUN_INHERIT)}) {
    ASSERT_EQ(run_v({"report", file}, flags), 0);
    std::string text = kxt::read_file(file);
    for (const char* std_fd : {"fd 0", "fd 1", "fd 2"}) EXPECT_TRUE(has_line(text, std_fd)) << flags;
    EXPECT_EQ(has_line(text, held), flags == RUN_INHERIT) << text;
    EXPECT_FALSE(has_line(text, priv)) << text;
    // This also catches strays the test did not open itself. The probe leaves out the descriptor
    // it reads the list with, so that one does not count.
    if (flags == 0) {
      EXPECT_EQ(text.find("fd 3"), std::string::npos) << text;
    }
  }
  close(open_fd);
  close(cloexec_fd);
}

TEST(Runner, ConsoleAndDetachFlagsGiveTheChildASession) {
  kxt::TempDir tmp;
  std::string file = tmp.file("report");
  struct Case {
    int flags;
    bool session;
  } cases[] = {{0, false}, {RUN_NEW_CONSOLE, true}, {RUN_DETACHED, true}, {RUN_INHERIT, false}};
  // "sid=1" means that the child's session id equals its process id, so it leads a session of its
  // own.
  for (const Case& c : cases) {
    ASSERT_EQ(run_v({"report", file}, c.flags), 0);
    EXPECT_TRUE(has_line(kxt::read_file(file), c.session ? "sid=1" : "sid=0")) << c.flags;
  }
  // start_program detaches always.
  Prog p(kProbe);
  std::string args = "report " + file;
  EXPECT_EQ(start_program(p.p, args.c_str(), 0), nullptr);  // waited: no record
  EXPECT_TRUE(has_line(kxt::read_file(file), "sid=1"));
}

TEST(Runner, NoWaitReturnsWhileTheChildRuns) {
  kxt::TempDir tmp;
  std::string gate = tmp.file("gate"), done = tmp.file("done");
  Prog p(kProbe);
  std::string args = "gate " + gate + " " + done;
  // The child cannot end before the gate exists, which only this test makes.
  ASSERT_EQ(run_program(p.p, args.c_str(), RUN_NO_WAIT), 0);
  // No done file yet proves that the call came back before the child's end.
  EXPECT_FALSE(exists(done));
  kxt::write_file(gate, "");
  // This child is not the test's own and cannot be waited for, so its file is the only sign of its
  // end.
  EXPECT_TRUE(kxt::wait_until([&] { return exists(done); }));

  std::string done2 = tmp.file("done2");
  const char* argv[] = {kProbe.c_str(), "gate", gate.c_str(), done2.c_str(), nullptr};
  // The old gate has to go before the second start, or that child would pass straight through.
  unlink(gate.c_str());
  ASSERT_EQ(run_program_v(argv, RUN_NO_WAIT), 0);
  EXPECT_FALSE(exists(done2));
  kxt::write_file(gate, "");
  EXPECT_TRUE(kxt::wait_until([&] { return exists(done2); }));
}

TEST(Runner, WaitWithTimeOutKeepsTheRecordUntilTheEnd) {
  kxt::TempDir tmp;
  std::string gate = tmp.file("gate"), done = tmp.file("done");
  Prog p(kProbe);
  std::string args = "gate " + gate + " " + done;
  RunProc* rec = start_program(p.p, args.c_str(), RUN_NO_WAIT);
  ASSERT_NE(rec, nullptr);
  // A time-out of 0 looks at the child once and returns without sleeping.
  EXPECT_EQ(wait_program(rec, 0), RUN_TIMEOUT);
  EXPECT_EQ(wait_program(rec, 0), RUN_TIMEOUT);  // still usable
  kxt::write_file(gate, "");
  int code = -5;
  // RUN_ENDED frees the record, so rec must not be used after this.
  EXPECT_EQ(wait_program(rec, RUN_WAIT_FOREVER, &code), RUN_ENDED);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exists(done));
}

TEST(Runner, TimeOutOnAChildThatNeverEnds) {
  Prog p(kProbe);
  RunProc* rec = start_program(p.p, "block", RUN_NO_WAIT);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(wait_program(rec, 20), RUN_TIMEOUT);
  // The timed-out wait did not collect the child, so the process id still belongs to it.
  ASSERT_EQ(kill(rec->pid, SIGKILL), 0);
  int code = -5;
  // A bounded wait only guards against a hang.
  EXPECT_EQ(wait_program(rec, static_cast<uint32_t>(kxt::kHangGuard.count()), &code), RUN_ENDED);
  EXPECT_EQ(code, RUN_SIGNALLED);
}

TEST(Runner, OutputBeforeTheStartComesFirst) {
  // The probe runs as a child with piped output, where stdio holds "before" back in its buffer.
  // Without the runner's flush ahead of the start, "child" would come out first.
  kxt::Child c({kProbe, "nested"});
  kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(c.output(), "before\nchild\nafter\n");
}

}  // namespace
