// NETWHARF in a generated application: ctwrite writes the domain SHARED with
// its task table (the run-time manager and NETWHARF), overseer starts the
// domain, and lansend from ALPHA's address connects, binds the published
// tags and reports itself bound. Tags are read and written with kxctl.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/netwharf/tests/nwtest.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;

// The domain: the manager, the task under test in slot 1, and the tags
// the test reads and writes.
const std::string kDescription =
    kxt::managed_domain_desc("SHARED", "NETWHARF flags=R program=bin/netwharf order=1 desc=\"LAN receive\"") +
    "tag FLOW ANALOG SHARED\n"
    "tag LEVEL ANALOG SHARED\n"
    "tag ALPHA_MON ANALOG SHARED dim=5\n"
    "tag ALPHA_TEXT MESSAGE SHARED msglen=80\n";

class NetwharfApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.file("app");
    port_ = nwt::free_port(KX_HELPER_LANSEND);
    ASSERT_GT(port_, 0) << "lansend freeport gave no port";
    kxt::set_app_env(kHome, app_, "SAMPLE", "SHARED", "op");
    kxt::write_file(tmp_.file("hosts"), "127.0.0.1 LOCALNODE\n127.0.0.11 ALPHA\n");
    kxt::write_file(tmp_.file("services"), "KXLAN " + std::to_string(port_) + "/tcp\n");
    setenv("KXHOSTS", tmp_.file("hosts").c_str(), 1);
    setenv("KXSERVICES", tmp_.file("services").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(generate(description(), false));
    std::filesystem::create_directories(app_ + "/net");
    kxt::write_file(app_ + "/net/local", "LOCALNODE\nRX = 3\n");
    kxt::write_file(app_ + "/net/groups", "G1 = alpha;\n");
    write_lan_tables();
  }
  void TearDown() override { EXPECT_TRUE(shm_.leftovers().empty()); }
  // The application; the tests of an on-line change give the received tag
  // SPEED, in segments of their own, the lines of each layout.
  virtual std::string description() const { return kDescription; }

  uint32_t id(const std::string& name, int index = 0) { return ct_expect_tag(app_, name, index); }

  void write_lan_tables() {
    std::string dir = app_ + "/shared/ct";
    write_recv_table("netwharf.ct", {{id("FLOW"), "FLOW", ""}, {id("LEVEL"), "LEVEL", "TANK.LEVEL"}});
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, dir.c_str(), "kxlanmon.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "KXLANMON", 1, 0, NW_MON_RECORD_SIZE), CT_OK);
    NwMonRecord mon{};
    strcpy(mon.station, "ALPHA");
    for (int k = 0; k < 11; k++) mon.ids[k] = 0xFFFFFFFFu;
    for (int k = 0; k < 5; k++) mon.ids[NW_MON_SLOT[k]] = id("ALPHA_MON", k);
    mon.ids[NW_MON_SLOT[NW_MON_MESSAGE]] = id("ALPHA_TEXT");
    uint8_t raw[NW_MON_RECORD_SIZE];
    nw_encode_mon_record(raw, &mon);
    ASSERT_EQ(ct_write_record(&ct, raw, 0), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  // The receive table of group G1 in the domain's `file`.
  void write_recv_table(const char* file, const std::vector<NwRecvRecord>& recs) {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, (app_ + "/shared/ct").c_str(), file), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "RECV", 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE), CT_OK);
    uint8_t header[NW_RECV_HEADER_SIZE] = {};
    strcpy(reinterpret_cast<char*>(header), "G1");
    ASSERT_EQ(ct_write_table_header(&ct, header), CT_OK);
    for (uint32_t i = 0; i < recs.size(); i++) {
      uint8_t raw[NW_RECV_RECORD_SIZE];
      nw_encode_recv_record(raw, &recs[i]);
      ASSERT_EQ(ct_write_record(&ct, raw, i), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  // Writes the tables of `description` (with --online as .cto beside the
  // running ones).
  void generate(const std::string& description, bool online) {
    kxt::write_file(tmp_.file("app.desc"), description);
    std::vector<std::string> argv = {KX_HELPER_CTWRITE, "-A" + app_};
    if (online) argv.push_back("--online");
    argv.push_back(tmp_.file("app.desc"));
    kxt::Child gen(argv);
    kxt::ExitStatus st = gen.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << gen.output();
  }

  int ctl(std::vector<std::string> args) {
    args.insert(args.begin(), KX_HELPER_KXCTL);
    return kxt::run_exit_code(args);
  }
  bool value(const std::string& tag, const std::string& v) { return ctl({"wait", tag, v, "60"}) == 0; }

  std::vector<std::string> sender(std::vector<std::string> steps) {
    std::vector<std::string> argv = {KX_HELPER_LANSEND, "--from", "127.0.0.11", "--to", "127.0.0.1",
                                     "--port", std::to_string(port_)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }

  kxt::ShmScope shm_;
  kxt::TempDir tmp_;
  std::string app_;
  int port_ = 0;
};

// A tag id as lansend prints it: segment and offset in decimal.
std::string id_text(uint32_t id) {
  char b[16];
  snprintf(b, sizeof b, "%04u:%04u", id & 0xFFFF, id >> 16);
  return b;
}

TEST_F(NetwharfApp, ManagerStartsTheTaskAndAStationBinds) {
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app_, "-D", "-L", "-T20"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  ASSERT_TRUE(value("PL_STAT[1]", "1")) << m.output();
  EXPECT_TRUE(value("PL_MSG[1]", "Running"));
  struct stat ct;
  ASSERT_EQ(stat((app_ + "/shared/ct/netwharf.ct").c_str(), &ct), 0);

  kxt::Child s(sender({"connect:intel", "bind:1:FLOW,TANK.LEVEL,LEVEL", "bound:1", "say:bound", "stdin",
                       "close"}));
  ASSERT_TRUE(s.wait_line("bound")) << s.output();
  EXPECT_NE(s.output().find("bindtime " + std::to_string(ct.st_mtime)), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("ids " + id_text(id("FLOW")) + " " + id_text(id("LEVEL")) + " 0000:0000"),
            std::string::npos) << s.output();
  EXPECT_TRUE(value("ALPHA_MON[0]", "12"));
  EXPECT_TRUE(value("ALPHA_MON[2]", "2"));
  s.send_line("go");
  // LEVEL is published under its alias only: the refused name fails the run.
  EXPECT_EQ(s.wait().code, 1);
  EXPECT_NE(s.output().find("error: bind refused: LEVEL"), std::string::npos) << s.output();

  // Stopped through its control tag: status 0 "Shut down"; started again it
  // binds the same port at once.
  ASSERT_EQ(ctl({"write", "PL_TCMD[1]", "0"}), 0);
  EXPECT_TRUE(value("PL_STAT[1]", "0"));
  EXPECT_TRUE(value("PL_MSG[1]", "Shut down"));
  ASSERT_EQ(ctl({"write", "PL_TCMD[1]", "1"}), 0);
  ASSERT_TRUE(value("PL_STAT[1]", "1"));
  kxt::Child again(sender({"connect:risc", "close"}));
  EXPECT_EQ(again.wait().code, 0) << again.output();
  EXPECT_NE(again.output().find("reply system 1 cvtdata 1"), std::string::npos);

  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  kxt::ExitStatus st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

// An on-line change of a received tag, of each kind: the installation's
// restart rule stops the receiver and has its manager start it again with
// the new receive table, so that a station that connects and binds again
// gets the tag where it is now, and its value arrives there. A removed tag
// is refused by name.
struct TagChange {
  const char* what;
  const char* lines;  // SPEED (and a neighbour) after the change; "" removed
  const char* kind;   // the kind a station binds and sends it as
  uint16_t segment, offset;
};

const TagChange kTagChanges[] = {
    {"grown", "tag SPEED ANALOG SHARED dim=4 at=6:10\n", "ANALOG", 6, 10},
    {"shrunk", "tag SPEED ANALOG SHARED dim=1 at=6:2\n", "ANALOG", 6, 2},
    {"retyped", "tag SPEED LONGANA SHARED dim=2 at=7:1\n", "LANALOG", 7, 1},
    {"removed", "", "ANALOG", 0, 0},
    {"neighbour", "tag AHEAD ANALOG SHARED at=6:2\ntag SPEED ANALOG SHARED dim=2 at=6:3\n", "ANALOG", 6, 3},
};

void PrintTo(const TagChange& c, std::ostream* os) { *os << c.what; }

class ReceivedTagChange : public NetwharfApp, public ::testing::WithParamInterface<TagChange> {
 protected:
  std::string description() const override { return layout("tag SPEED ANALOG SHARED dim=2 at=6:2\n"); }
  // Segments of their own for the tags that move: the domain's other tags
  // fill the first segment of each type.
  static std::string layout(const std::string& lines) {
    const std::string segments =
        "segment 0 DIGITAL\nsegment 1 ANALOG\nsegment 2 FLOAT\nsegment 3 MESSAGE\n"
        "segment 4 LONGANA\nsegment 5 MAILBOX\nsegment 6 ANALOG\nsegment 7 LONGANA\n";
    std::string d = kDescription;
    d.insert(d.find('\n') + 1, segments);
    return d + lines;
  }
  // A station's run: connect, bind SPEED, send `value`; its exit code.
  int send_speed(const std::string& kind, uint32_t speed, int value, std::string* out) {
    kxt::Child s(sender({"connect:intel", "bind:" + kind + ":SPEED", "bound:1",
                         "values:" + kind + ":" + id_text(speed) + "=" + std::to_string(value), "close"}));
    kxt::ExitStatus st = s.wait();
    *out = s.output();
    return st.exited ? st.code : -1;
  }
};

TEST_P(ReceivedTagChange, AStationThatBindsAgainSendsToTheTagWhereItIsNow) {
  const TagChange& c = GetParam();
  write_recv_table("netwharf.ct", {{id("FLOW"), "FLOW", ""}, {id("SPEED"), "SPEED", ""}});
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app_, "-T60"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  ASSERT_TRUE(value("PL_STAT[1]", "1")) << m.output();
  std::string out;
  ASSERT_EQ(send_speed("ANALOG", id("SPEED"), 111, &out), 0) << out;
  ASSERT_TRUE(value("SPEED[0]", "111"));

  ASSERT_NO_FATAL_FAILURE(generate(layout(c.lines), true));
  const uint32_t speed = ct_tag_id(c.segment, c.offset);
  std::vector<NwRecvRecord> recs = {{id("FLOW"), "FLOW", ""}};
  if (c.lines[0]) recs.push_back({speed, "SPEED", ""});
  ASSERT_NO_FATAL_FAILURE(write_recv_table("netwharf.cto", recs));
  // The application level names the domains' tables to install.
  CtFile names{};
  ASSERT_EQ(ct_create(&names, (app_ + "/ct").c_str(), "netwharf.cto"), CT_OK);
  ASSERT_EQ(ct_close(&names), CT_OK);
  kxt::Child lm({KX_HELPER_LIVEMEND, "-ISAMPLE", "-T60"});
  kxt::ExitStatus st = lm.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << lm.output();
  EXPECT_EQ(lm.output().find("left alone"), std::string::npos) << lm.output();
  // livemend waited for the stop it asked for: a "Running" now is the
  // receiver's next start, listening.
  ASSERT_TRUE(value("PL_MSG[1]", "Running")) << m.output();

  if (!c.lines[0]) {
    EXPECT_EQ(send_speed(c.kind, speed, 222, &out), 1) << out;
    EXPECT_NE(out.find("error: bind refused: SPEED"), std::string::npos) << out;
  } else {
    EXPECT_EQ(send_speed(c.kind, speed, 222, &out), 0) << out;
    EXPECT_NE(out.find("ids " + id_text(speed)), std::string::npos) << out << lm.output();
    EXPECT_TRUE(value("SPEED[0]", "222")) << c.what;
  }
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

// The letter O keeps the receiver from its rule: livemend leaves it on the
// receive table of its start, and names it, also in its last line.
class KeptReceiver : public ReceivedTagChange {
 protected:
  std::string description() const override {
    std::string d = ReceivedTagChange::description();
    d.replace(d.find("NETWHARF flags=R "), 17, "NETWHARF flags=RO ");
    return d;
  }
};

TEST_F(KeptReceiver, IsNamedByLivemend) {
  write_recv_table("netwharf.ct", {{id("FLOW"), "FLOW", ""}, {id("SPEED"), "SPEED", ""}});
  kxt::Child m({KX_HELPER_OVERSEER, "-A" + app_, "-T60"});
  ASSERT_TRUE(m.wait_line("System monitoring started")) << m.output();
  ASSERT_TRUE(value("PL_MSG[1]", "Running")) << m.output();
  ASSERT_NO_FATAL_FAILURE(generate(layout(kTagChanges[0].lines), true));
  ASSERT_NO_FATAL_FAILURE(write_recv_table("netwharf.cto", {{id("FLOW"), "FLOW", ""}, {ct_tag_id(6, 10), "SPEED", ""}}));
  CtFile names{};
  ASSERT_EQ(ct_create(&names, (app_ + "/ct").c_str(), "netwharf.cto"), CT_OK);
  ASSERT_EQ(ct_close(&names), CT_OK);
  kxt::Child lm({KX_HELPER_LIVEMEND, "-ISAMPLE", "-T60"});
  kxt::ExitStatus st = lm.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << lm.output();
  EXPECT_NE(lm.output().find("Task NETWHARF of domain SHARED (user op) has the letter O and was left alone: it "
                             "keeps the tag addresses it read at its start, and this change moves or removes 1 "
                             "tag(s) (SPEED)"),
            std::string::npos)
      << lm.output();
  EXPECT_TRUE(lm.output().ends_with("\nTasks left on the tag addresses of their start: 1: NETWHARF (SHARED, user op)\n"))
      << lm.output();
  ASSERT_EQ(ctl({"write", "PL_SHUT", "1"}), 0);
  st = m.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << m.output();
}

INSTANTIATE_TEST_SUITE_P(EachKind, ReceivedTagChange, ::testing::ValuesIn(kTagChanges),
                         [](const ::testing::TestParamInfo<TagChange>& i) { return std::string(i.param.what); });

}  // namespace
