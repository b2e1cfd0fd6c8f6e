// A domain stopped by its shutdown tag and started again while SHARED runs:
// the tag is set back to 0 by the start, so that each later write of 1 is a
// stop request that stops the domain. Real processes: ctwrite for the
// application, `overseer` for both domains and the control task (kxctl) to
// read and write the tag; every wait is for an output line or a process
// exit, bounded only against a hang.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kxtest.h"

namespace {

// The manager tags of a domain (global tags 1 to 5 and 50 to 54) and its
// one task record, the manager's.
std::string manager_domain(const std::string& dom, const std::string& p) {
  std::ostringstream o;
  o << "tag " << p << "_CMD ANALOG " << dom << "\n"
    << "tag " << p << "_ARG ANALOG " << dom << "\n"
    << "tag " << p << "_TEXT MESSAGE " << dom << " msglen=80\n"
    << "tag " << p << "_G4 DIGITAL " << dom << "\n"
    << "tag " << p << "_SHUT DIGITAL " << dom << "\n"
    << "tag " << p << "_ENV MESSAGE " << dom << " dim=5 msglen=128\n"
    << "tag " << p << "_TCMD DIGITAL " << dom << " dim=1\n"
    << "tag " << p << "_STAT ANALOG " << dom << " dim=1\n"
    << "tag " << p << "_MSG MESSAGE " << dom << " dim=1 msglen=80\n"
    << "tag " << p << "_STXT MESSAGE " << dom << " dim=1 msglen=16\n"
    << "tag " << p << "_NAME MESSAGE " << dom << " dim=1 msglen=32\n"
    << "tag " << p << "_DESC MESSAGE " << dom << " dim=1 msglen=80\n";
  const char* names[5] = {"_CMD", "_ARG", "_TEXT", "_G4", "_SHUT"};
  for (int i = 0; i < 5; ++i) o << "global " << dom << " " << i + 1 << " " << p << names[i] << "\n";
  for (int i = 0; i < 5; ++i) o << "global " << dom << " " << 50 + i << " " << p << "_ENV[" << i << "]\n";
  o << "task " << dom << " overseer flags=R program=overseer command=" << p << "_TCMD[0] status=" << p
    << "_STAT[0] message=" << p << "_MSG[0] stattext=" << p << "_STXT[0] nametag=" << p << "_NAME[0] desctag=" << p
    << "_DESC[0]\n";
  return o.str();
}

class OverseerShutdown : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app;

  void SetUp() override {
    app = tmp.file("app");
    kxt::set_app_env(KX_HOME_DIR, app, "SAMPLE", "SHARED", "op");
    const std::string desc = "domain SHARED\ndomain PLANT parent=SHARED\n" + manager_domain("SHARED", "SH") +
                             manager_domain("PLANT", "PL");
    kxt::write_file(tmp.file("app.desc"), desc);
    kxt::Child c({KX_HELPER_CTWRITE, "-A" + app, tmp.file("app.desc")});
    kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << c.output();
  }
  void TearDown() override { EXPECT_TRUE(shm.leftovers().empty()); }

  // A domain's manager, in a session of its own as a service runs.
  std::unique_ptr<kxt::Child> manager(const std::string& domain) {
    return std::make_unique<kxt::Child>(std::vector<std::string>{KX_HELPER_OVERSEER, "-A" + app},
                                        std::vector<std::string>{"KXDOMAIN=" + domain}, kxt::Session::kOwn);
  }
  // The control task in a domain's instance: its exit code and output.
  std::pair<int, std::string> ctl(const std::vector<std::string>& args, const std::string& domain) {
    std::vector<std::string> argv = {KX_HELPER_KXCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    kxt::Child c(argv, {"KXDOMAIN=" + domain});
    kxt::ExitStatus st = c.wait();
    std::string out = c.output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {st.exited ? st.code : -1, out};
  }
};

// PLANT stopped by its shutdown tag and started again, three times, while
// SHARED runs on: at each start the tag reads 0 again, and each write of 1
// stops the domain.
TEST_F(OverseerShutdown, EachWriteOfOneStopsTheDomainAfterARestart) {
  auto shared = manager("SHARED");
  ASSERT_TRUE(shared->wait_line("System monitoring started")) << shared->output();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    auto plant = manager("PLANT");
    ASSERT_TRUE(plant->wait_line("System monitoring started")) << plant->output();
    // The start has set the tag back: a stop request is a change again.
    ASSERT_EQ(ctl({"read", "PL_SHUT"}, "PLANT"), (std::pair<int, std::string>{0, "0"}));
    ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}, "PLANT").first, 0);
    kxt::ExitStatus st = plant->wait();
    ASSERT_TRUE(st.exited && st.code == 0) << st.timed_out << " " << plant->output();
    // SHARED runs on.
    EXPECT_EQ(ctl({"read", "SH_MSG[0]"}, "SHARED"), (std::pair<int, std::string>{0, "RUNNING"}));
  }
  ASSERT_EQ(ctl({"write", "SH_SHUT", "1"}, "SHARED").first, 0);
  kxt::ExitStatus st = shared->wait();
  EXPECT_TRUE(st.exited && st.code == 0) << shared->output();
}

}  // namespace
