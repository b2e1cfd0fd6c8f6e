// NETWHARF end to end: a real database with the task's slot, configuration
// files in a temporary application, the task as its own process, and
// lansend as the sending station on loopback (ALPHA 127.0.0.11, BETA
// 127.0.0.12). The test process is the domain's manager (slot 0): it reads
// the status, message and monitor tags and asks the task to stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/netwharf/tests/nwtest.h"
#include "testing/kxtest.h"

namespace {

constexpr uint32_t tag(int segment, int offset) {
  return static_cast<uint32_t>(segment) | static_cast<uint32_t>(offset) << 16;
}
constexpr uint32_t kStatus = tag(1, 1);
constexpr uint32_t kMessage = tag(3, 1);
// ALPHA's monitor tags: state, packets, next sequence, sequence errors,
// network errors (analog), message.
constexpr uint32_t kMon[6] = {tag(1, 10), tag(1, 11), tag(1, 12), tag(1, 13), tag(1, 14), tag(3, 2)};
enum { STATE, PACKETS, NEXTSEQ, SEQERR, NETERR };
constexpr uint32_t kSendMbx = tag(5, 2);
constexpr uint32_t kSeconds = tag(4, 2);

class Netwharf : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path();
    port_ = nwt::free_port(KX_HELPER_LANSEND);
    ASSERT_GT(port_, 0) << "lansend freeport gave no port";
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    unsetenv("TALK_LOCAL");
    setenv("KXAPP", app_.c_str(), 1);
    setenv("KXNAME", "NWTEST", 1);
    setenv("KXDOMAIN", "CONTROL", 1);
    setenv("KXUSER", "op", 1);
    setenv("SELECT_TIME", "5", 1);
    msg_init("kxlan");
    std::filesystem::create_directories(app_ + "/net");
    std::filesystem::create_directories(app_ + "/CONTROL/ct");
    kxt::write_file(app_ + "/hosts", "127.0.0.1 LOCALNODE\n127.0.0.11 ALPHA\n127.0.0.12 BETA\n");
    kxt::write_file(app_ + "/services", "KXLAN " + std::to_string(port_) + "/tcp\n");
    setenv("KXHOSTS", (app_ + "/hosts").c_str(), 1);
    setenv("KXSERVICES", (app_ + "/services").c_str(), 1);
    local("RX = 5\n");
    kxt::write_file(app_ + "/net/groups", "G1 = alpha, beta;\n");
    write_tables();
    create_db();
  }
  void TearDown() override {
    task_.reset();
    if (me_ >= 0) kx_exit_app(me_);
    EXPECT_TRUE(shm_.leftovers().empty());
  }

  void local(const std::string& settings) {
    kxt::write_file(app_ + "/net/local", "# receiver\nLOCALNODE\n" + settings);
  }

  void write_tables() {
    CtFile ct{};
    std::string dir = app_ + "/CONTROL/ct";
    ASSERT_EQ(ct_create(&ct, dir.c_str(), "netwharf.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "RECV", 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE), CT_OK);
    uint8_t header[NW_RECV_HEADER_SIZE] = {};
    ASSERT_EQ(ct_write_table_header(&ct, header), CT_OK);
    const NwRecvRecord recs[] = {{tag(1, 5), "A1", ""}, {tag(1, 6), "A2", ""}, {tag(0, 1), "D1", ""},
                                 {tag(0, 2), "D2", ""}, {tag(2, 1), "F1", ""}, {tag(4, 1), "L1", ""},
                                 {tag(3, 3), "M1", ""}, {tag(3, 4), "M2", ""}, {tag(5, 1), "MB1", ""},
                                 {tag(1, 17), "A17", ""}};
    for (uint32_t i = 0; i < sizeof recs / sizeof recs[0]; i++) {
      uint8_t raw[NW_RECV_RECORD_SIZE];
      nw_encode_recv_record(raw, &recs[i]);
      ASSERT_EQ(ct_write_record(&ct, raw, i), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
    write_monitor(kMon);
    // Global tags: 39 the local sending task's mailbox, 24 the seconds.
    ASSERT_EQ(ct_create(&ct, dir.c_str(), "global.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "GLOBAL", 1, 0, GLOBAL_CT_RECORD_SIZE), CT_OK);
    const GlobalCtRecord globals[2] = {{39, kSendMbx}, {24, kSeconds}};
    for (uint32_t i = 0; i < 2; i++) {
      uint8_t raw[GLOBAL_CT_RECORD_SIZE];
      global_ct_encode(raw, &globals[i]);
      ASSERT_EQ(ct_write_record(&ct, raw, i), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  void write_monitor(const uint32_t ids[NW_MON_COUNT]) {
    CtFile ct{};
    std::string dir = app_ + "/CONTROL/ct";
    ASSERT_EQ(ct_create(&ct, dir.c_str(), "kxlanmon.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "KXLANMON", 1, 0, NW_MON_RECORD_SIZE), CT_OK);
    NwMonRecord mon{};
    strcpy(mon.station, "ALPHA");
    for (int k = 0; k < NW_MON_COUNT; k++) mon.ids[NW_MON_SLOT[k]] = ids[k];
    uint8_t raw[NW_MON_RECORD_SIZE];
    nw_encode_mon_record(raw, &mon);
    ASSERT_EQ(ct_write_record(&ct, raw, 0), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  void create_db() {
    kusr dom{};
    strcpy(dom.name, "CONTROL");
    dom.ninst = 1;
    ktype types[6];
    plant_types(types);
    types[1].max = 40;
    types[3].max = 10;
    types[5].max = 4;
    ASSERT_EQ(kx_create_rtdb(app_.c_str(), app_.c_str(), "NWTEST", &dom, 1, types, 6, 2, 1, 0) >= 0, true);
    static kproc tpl[KX_NSLOTS];
    plant_slots(tpl, {"overseer", "NETWHARF"});
    snprintf(tpl[1].args, sizeof tpl[1].args, "%s", task_args_.c_str());
    tpl[1].stat_tag = kStatus;
    tpl[1].msg_tag = kMessage;
    ASSERT_EQ(kx_init_app("NWTEST", "CONTROL", "op", tpl), 0);
    me_ = kx_proc_init_app("overseer", "test manager", "NWTEST", "CONTROL", "op");
    ASSERT_EQ(me_, 0);
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KX_HELPER_NETWHARF);
    task_ = std::make_unique<kxt::Child>(args);
  }
  bool running() {
    return kxt::wait_until([&] { return analog(kStatus) == 1; }) || (ADD_FAILURE() << task_->output(), false);
  }

  int16_t analog(uint32_t id) {
    int16_t v = -99;
    kx_read(me_, &id, 1, &v);
    return v;
  }
  std::string text(uint32_t id) {
    char buf[256] = {};
    kx_msgdesc d{buf, 255, 0};
    kx_read(me_, &id, 1, &d);
    return std::string(buf, d.len);
  }
  std::vector<int16_t> monitor() {
    std::vector<int16_t> v(5, -99);
    kx_read(me_, kMon, 5, v.data());
    return v;
  }
  // Waits until ALPHA's message tag holds `part` (a text, or a key whose
  // text has no conversions).
  bool station_says(const std::string& part) {
    std::string want = msg_get(part.c_str());
    return kxt::wait_until([&] { return text(kMon[5]).find(want) != std::string::npos; }) ||
           (ADD_FAILURE() << "message: " << text(kMon[5]), false);
  }

  std::vector<std::string> sender(const char* from, std::vector<std::string> steps) {
    std::vector<std::string> argv = {KX_HELPER_LANSEND, "--from", from, "--to", "127.0.0.1",
                                     "--port", std::to_string(port_)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }
  // Runs lansend to its end; its output.
  std::string run(const char* from, std::vector<std::string> steps, int want_code = 0) {
    kxt::Child s(sender(from, steps));
    kxt::ExitStatus st = s.wait();
    EXPECT_EQ(st.code, want_code) << s.output();
    return s.output();
  }

  kxt::TempDir dir_;
  kxt::ShmScope shm_;
  std::string app_;
  int port_ = 0;
  int me_ = -1;
  std::string task_args_;
  std::unique_ptr<kxt::Child> task_;
};

TEST_F(Netwharf, ConnectBindBoundAndStop) {
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(text(kMessage), msg_get("RUNNING"));
  struct stat ct;
  ASSERT_EQ(stat((app_ + "/CONTROL/ct/netwharf.ct").c_str(), &ct), 0);
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "bind:1:A1,NOPE,A2", "bind:0:D1", "bound:1",
                                     "say:bound", "stdin", "iash:1", "say:alive", "stdin", "close"}));
  ASSERT_TRUE(s.wait_line("bound"));
  EXPECT_NE(s.output().find("reply system 1 cvtdata 0 version 0x0403 ack 0 maxlen 512 bindtime " +
                            std::to_string(ct.st_mtime)), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("ids 0001:0005 0000:0000 0001:0006"), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("ids 0000:0001"), std::string::npos);
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
  EXPECT_TRUE(station_says("Tag NOPE (Analog) is not published to ALPHA"));
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("alive"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[PACKETS] == 2 && monitor()[NEXTSEQ] == 3; }));
  s.send_line("go");
  // The refused name ends the run with an error that names it.
  EXPECT_EQ(s.wait().code, 1);
  EXPECT_NE(s.output().find("error: bind refused: NOPE is not published to this station as ANALOG"),
            std::string::npos) << s.output();
  EXPECT_TRUE(station_says("NETERR032"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[NETERR] == 1 && monitor()[STATE] == 2; }));

  ASSERT_EQ(kx_set_term_flag(me_, "NETWHARF"), 0);
  kxt::ExitStatus st = task_->wait();
  EXPECT_EQ(st.code, 0) << task_->output();
  EXPECT_EQ(analog(kStatus), 0);
  EXPECT_EQ(text(kMessage), msg_get("SHUTDOWN"));
  // A new start binds the same port at once.
  start();
  ASSERT_TRUE(running());
  EXPECT_NE(run("127.0.0.11", {"connect:risc", "close"}).find("reply system 1 cvtdata 1 version 0x0403"),
            std::string::npos);
  task_->kill(SIGTERM);
  EXPECT_EQ(task_->wait().code, 0);
  EXPECT_EQ(analog(kStatus), 0);
}

TEST_F(Netwharf, SequenceNumbersDropResyncAndWrap) {
  start();
  ASSERT_TRUE(running());
  // 1 accepted; 3 is one ahead: dropped and counted, 4 accepted; 255 is out
  // of sequence again, 0 follows it and 1 after that.
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "iash:0", "seq:3", "iash:0", "iash:0", "seq:255",
                                     "iash:0", "iash:0", "bound:1", "say:sent", "stdin", "close"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
  EXPECT_TRUE(kxt::wait_until([&] {
    std::vector<int16_t> m = monitor();
    return m[PACKETS] == 6 && m[NEXTSEQ] == 2 && m[SEQERR] == 2;
  })) << monitor()[PACKETS] << " " << monitor()[NEXTSEQ] << " " << monitor()[SEQERR];
  s.send_line("go");
  EXPECT_EQ(s.wait().code, 0);
  // A new connection starts at 1 again.
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 2; }));
  kxt::Child again(sender("127.0.0.11", {"connect:intel", "iash:0", "bound:1", "say:sent", "stdin"}));
  ASSERT_TRUE(again.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12 && monitor()[NEXTSEQ] == 3; }));
  EXPECT_EQ(monitor()[SEQERR], 2);
}

TEST_F(Netwharf, AcknowledgesPacketsAfterLengthOnlyWhenAsked) {
  start();
  ASSERT_TRUE(running());
  // ACK 5: one ACK per packet that followed a LENGTH, the dropped one too;
  // none for CONNECT and BIND (the bind would read it as its reply).
  std::string out = run("127.0.0.11", {"connect:intel:0x403:512:5", "bind:1:A1", "packet:4:0",
                                       "seq:7", "packet:4:0", "packet:4:0", "acks", "close"});
  EXPECT_NE(out.find("acks 3"), std::string::npos) << out;
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[SEQERR] == 1; }));
  // ACK 0: no ACK comes; a bind after the packets gets its own reply first.
  out = run("127.0.0.11", {"connect:intel", "packet:4:0", "packet:4:0", "bind:1:A2", "acks", "close"});
  EXPECT_NE(out.find("ids 0001:0006"), std::string::npos) << out;
  EXPECT_NE(out.find("acks 0"), std::string::npos);
}

TEST_F(Netwharf, RefusedVersionAndLengthStillConnect) {
  local("RX = 5\nMAXLEN = 2048\n");
  start({"-F3"});  // station messages on the trace
  ASSERT_TRUE(running());
  // The station is told, and lansend says why it gives up.
  std::string out = run("127.0.0.11", {"connect:vax:0x402:4096", "close"}, 1);
  EXPECT_NE(out.find("reply system 1 cvtdata 1 version 0xFFFF ack 0 maxlen 4294967295"), std::string::npos)
      << out;
  EXPECT_NE(out.find("error: the receiver refused the connection: protocol version 0x0402"), std::string::npos)
      << out;
  // The station still shows "CONNECTED" (until the station closes).
  EXPECT_TRUE(task_->wait_line("ALPHA: ALPHA connected")) << task_->output();
  out = run("127.0.0.11", {"connect:risc:0x403:4096", "close"}, 1);
  EXPECT_NE(out.find("refused the connection: packets of up to 4096 bytes"), std::string::npos) << out;
  out = run("127.0.0.11", {"connect:risc:0x403:2048", "close"});
  EXPECT_NE(out.find("version 0x0403 ack 0 maxlen 2048"), std::string::npos) << out;
}

TEST_F(Netwharf, ProtocolFailuresCloseAndListenAgain) {
  start();
  ASSERT_TRUE(running());
  run("127.0.0.11", {"connect:intel", "nolength:1", "waiteof"});
  EXPECT_TRUE(station_says("NOLENGTHPKT"));
  int errors = 0;
  for (const char* len : {"0", "11", "513", "0xFFFFFFFF"}) {
    run("127.0.0.11", {"connect:intel", std::string("length:") + len, "waiteof"});
    EXPECT_TRUE(station_says("Announced length")) << len;
    EXPECT_TRUE(kxt::wait_until([&] { return monitor()[NETERR] == errors + 1; })) << len;
    errors++;
  }
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 2; }));
  // Invalid types are reported and the connection stays: 5 sent after a
  // LENGTH, and a LENGTH announced by a LENGTH.
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "packet:5:1", "say:one", "stdin", "packet:8:1",
                                     "say:two", "stdin", "bound:1", "say:three", "stdin"}));
  ASSERT_TRUE(s.wait_line("one"));
  EXPECT_TRUE(station_says("Invalid packet type 5 from ALPHA"));
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("two"));
  EXPECT_TRUE(station_says("Invalid packet type 8 from ALPHA"));
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("three"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
}

TEST_F(Netwharf, KeepAlivesHoldTheConnectionPastRx) {
  local("RX = 3\n");
  start();
  ASSERT_TRUE(running());
  std::vector<std::string> steps = {"connect:intel"};
  for (int i = 0; i < 10; i++) {
    steps.push_back("iash:1");
    steps.push_back("pause:500");
  }
  steps.push_back("say:held");
  steps.push_back("stdin");
  kxt::Child s(sender("127.0.0.11", steps));
  ASSERT_TRUE(s.wait_line("held")) << s.output();
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[PACKETS] == 10; }));
  EXPECT_EQ(monitor()[STATE], 11);
  EXPECT_EQ(text(kMon[5]), "ALPHA connected");
}

TEST_F(Netwharf, TimeOuts) {
  local("RX = 2\n");
  start({"-R2"});  // warnings of the receive step on the trace
  ASSERT_TRUE(running());
  // Connected and silent: the supervision closes it after RX.
  run("127.0.0.11", {"connect:intel", "waiteof"});
  EXPECT_EQ(text(kMon[5]), msg_get("RECVTIMEOUT"));
  EXPECT_EQ(monitor()[NETERR], 0);
  EXPECT_EQ(task_->output().find("no packet from ALPHA yet"), std::string::npos);
  // A LENGTH with no packet after it: the receive step gives up after its
  // second try of 5 s.
  run("127.0.0.11", {"connect:intel", "iash:0", "length:20", "waiteof"});
  EXPECT_EQ(text(kMon[5]), msg_get("RECVTIMEOUT"));
  EXPECT_TRUE(task_->wait_line("no packet from ALPHA yet"));
}

// The task's argument string: an upper-case trace option ends its scan.
class NetwharfArgs : public Netwharf, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    task_args_ = GetParam();
    Netwharf::SetUp();
  }
};

TEST_P(NetwharfArgs, NoDelayOnlyWhenReadBeforeTheTraceOption) {
  start({"-C3"});
  ASSERT_TRUE(running());
  run("127.0.0.11", {"connect:intel", "close"});
  bool nodelay = std::string(GetParam()).rfind("-n", 0) == 0;
  // The next trace line after the connect tells whether -n was read.
  EXPECT_TRUE(task_->wait_line("ALPHA connected"));
  EXPECT_EQ(task_->output().find("TCP_NODELAY on for ALPHA") != std::string::npos, nodelay)
      << task_->output();
}

INSTANTIATE_TEST_SUITE_P(ArgumentString, NetwharfArgs, ::testing::Values("-R5 -n", "-n -R5"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).rfind("-n", 0) == 0 ? "NoDelayFirst" : "TraceOptionFirst";
                         });

TEST_F(Netwharf, MonitorTagsLeftOutDoNotStopTheOthers) {
  // No packets tag: the tags after it in the monitor record still show.
  const uint32_t ids[NW_MON_COUNT] = {kMon[0], 0xFFFFFFFFu, kMon[2], kMon[3], kMon[4], kMon[5]};
  write_monitor(ids);
  start();
  ASSERT_TRUE(running());
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "iash:0", "seq:5", "iash:0", "bound:1",
                                     "say:sent", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] {
    std::vector<int16_t> m = monitor();
    return m[STATE] == 12 && m[NEXTSEQ] == 7 && m[SEQERR] == 1;
  })) << monitor()[STATE] << " " << monitor()[NEXTSEQ] << " " << monitor()[SEQERR];
  EXPECT_EQ(monitor()[PACKETS], 0);
}

// A tag id as it goes on the wire: segment then offset, little-endian.
std::string wire(uint32_t id) {
  char b[16];
  snprintf(b, sizeof b, "%02X%02X%02X%02X", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24);
  return b;
}

TEST_F(Netwharf, DataBlocksWriteOnlyPublishedTagsWithinTheirPacket) {
  start();
  ASSERT_TRUE(running());
  const uint32_t d1 = tag(0, 1), d2 = tag(0, 2), a1 = tag(1, 5), f1 = tag(2, 1), l1 = tag(4, 1);
  const uint32_t m1 = tag(3, 3), m2 = tag(3, 4);
  kxt::Child s(sender("127.0.0.11", {
      "connect:intel",
      "packet:0:3:0100" + wire(d1) + "0100" + wire(0) + "0100" + wire(d2),
      "packet:1:1:0102" + wire(a1),
      "packet:6:1:78563412" + wire(l1),
      "packet:3:2:0500" + wire(m1) + "68656C6C6F00" + "0200" + wire(m2) + "6869",
      "say:sent", "stdin",
      "packet:1:1:0700" + wire(tag(1, 7)),              // not published
      "packet:1:1:0700" + wire(d1),                     // published as digital
      "packet:1:3:0900" + wire(a1) + "0900" + wire(a1), // runs past its packet
      "say:refused", "stdin", "close"}));
  ASSERT_TRUE(s.wait_line("sent")) << s.output();
  // Packets are applied in order: once the last has landed, all have.
  EXPECT_TRUE(kxt::wait_until([&] { return text(m2) == "hi"; }));
  EXPECT_EQ(analog(d1), 1);
  EXPECT_EQ(analog(d2), 1);
  EXPECT_EQ(analog(a1), 513);
  int32_t l = 0;
  uint32_t id = l1;
  kx_read(me_, &id, 1, &l);
  EXPECT_EQ(l, 0x12345678);
  EXPECT_EQ(text(m1), "hello");
  EXPECT_EQ(text(m2), "hi");
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("refused"));
  EXPECT_TRUE(station_says("Data block of type 1 from ALPHA runs past its packet"));
  EXPECT_EQ(analog(a1), 513);
  EXPECT_EQ(analog(tag(1, 7)), 0);
  EXPECT_EQ(analog(d1), 1);
  s.send_line("go");
  EXPECT_EQ(s.wait().code, 0);

  // Other machines: ANALOG 01 02 is 258 from RISC; FLOAT pi from RISC and
  // 1.0 from VAX.
  run("127.0.0.11", {"connect:risc", "packet:1:1:0102" + wire(a1), "packet:2:1:400921FB54442D18" + wire(f1),
                     "close"});
  double f = 0;
  id = f1;
  EXPECT_TRUE(kxt::wait_until([&] {
    kx_read(me_, &id, 1, &f);
    return f == M_PI;
  })) << f;
  EXPECT_EQ(analog(a1), 258);
  run("127.0.0.11", {"connect:vax", "packet:2:1:8040000000000000" + wire(f1), "packet:1:1:0102" + wire(a1),
                     "close"});
  EXPECT_TRUE(kxt::wait_until([&] { return analog(a1) == 513; }));
  kx_read(me_, &id, 1, &f);
  EXPECT_EQ(f, 1.0);
}

std::string le16(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%02X%02X", v & 0xFF, (v >> 8) & 0xFF);
  return b;
}

struct MbxEntry {
  std::string text;
  unsigned reply_hi = 0xFFFF, reply_lo = 0, h12 = 0, h4 = 0, h6 = 0, routing = 0xFFFF;
  unsigned mid_hi = 0, mid_lo = 0;
  uint32_t tag = 0;
  unsigned dest_off = 0, reply_id = 0;
};

std::string mbx(const MbxEntry& e) {
  std::string h = le16(static_cast<unsigned>(e.text.size())) + le16(e.reply_hi) + le16(e.reply_lo) +
                  le16(e.h12) + le16(e.h4) + le16(e.h6) + le16(e.routing) + le16(e.mid_hi) +
                  le16(e.mid_lo) + wire(e.tag) + le16(e.dest_off) + le16(e.reply_id);
  for (unsigned char c : e.text) {
    char b[4];
    snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  if (e.text.size() % 2) h += "00";
  return h;
}

TEST_F(Netwharf, MailboxMessagesAndReplyRouting) {
  int32_t seconds = 1000;
  uint32_t sid = kSeconds;
  ASSERT_EQ(kx_write(me_, &sid, 1, &seconds), 0);
  start();
  ASSERT_TRUE(running());
  const uint32_t mb1 = tag(5, 1);
  MbxEntry plain{"hello"};
  plain.h4 = 0x1111;
  plain.mid_hi = 1;
  plain.mid_lo = 2;
  plain.tag = mb1;
  MbxEntry ask{"hi"};
  ask.reply_hi = 5;
  ask.reply_lo = 1;
  ask.mid_lo = 7;
  ask.tag = mb1;
  ask.reply_id = 9;
  MbxEntry reply{"no"};
  reply.routing = 5;
  reply.dest_off = 3;  // tag(5, 3): not published
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "packet:7:3:" + mbx(plain) + mbx(ask) + mbx(reply),
                                     "bound:1", "say:sent", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  ASSERT_TRUE(kxt::wait_until([&] {
    uint32_t n = 0;
    return kx_count_mbx(me_, mb1, &n) == 0 && n == 2;
  }));
  char buf[300] = {};
  kx_mbxdesc d{buf, sizeof buf, 0, {}};
  ASSERT_EQ(kx_read_mbx(me_, mb1, &d, 0), 0);
  EXPECT_EQ(std::string(buf, d.len), "hello");
  EXPECT_EQ(d.hdr[0], 0xFF);
  EXPECT_EQ(d.hdr[4], 0x11);
  const uint8_t mid[4] = {2, 0, 1, 0};
  EXPECT_EQ(memcmp(d.hdr + 8, mid, 4), 0);
  d = kx_mbxdesc{buf, sizeof buf, 0, {}};
  ASSERT_EQ(kx_read_mbx(me_, mb1, &d, 0), 0);
  EXPECT_EQ(std::string(buf, d.len), "hi");
  const uint8_t via[4] = {5, 0, 2, 0};  // the sending task's mailbox tag(5, 2)
  EXPECT_EQ(memcmp(d.hdr, via, 4), 0);
  EXPECT_EQ(d.hdr[8], 0);  // the first local message id
  // The routing message for the local sending task.
  d = kx_mbxdesc{buf, sizeof buf, 0, {}};
  ASSERT_EQ(kx_read_mbx(me_, kSendMbx, &d, 0), 0);
  ASSERT_EQ(d.len, 276);
  EXPECT_EQ(d.hdr[4], 0x79);
  EXPECT_EQ(d.hdr[5], 0x20);
  const uint8_t* r = reinterpret_cast<const uint8_t*>(buf);
  EXPECT_STREQ(buf, "ALPHA");
  const uint8_t tail[20] = {5, 0, 1, 0, 9, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x06, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(r + 256, tail, 20), 0);
  // The reply to an unpublished mailbox went nowhere.
  uint32_t n = 9;
  ASSERT_EQ(kx_count_mbx(me_, tag(5, 3), &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
}

TEST_F(Netwharf, DisconnectAtEveryByteAppliesAPacketWholeOrNotAtAll) {
  start();
  ASSERT_TRUE(running());
  const uint32_t a1 = tag(1, 5), a2 = tag(1, 6);
  const std::string packet = "packet:1:2:0700" + wire(a1) + "0800" + wire(a2);
  const int total = 12 + 12 + 12;  // LENGTH, header, two entries
  for (int k = 0; k < total; k++) {
    SCOPED_TRACE(k);
    kxt::Child s(sender("127.0.0.11", {"connect:intel", "cut:" + std::to_string(k), packet}));
    EXPECT_TRUE(s.wait_line("cut"));
    s.wait();
    EXPECT_TRUE(kxt::wait_until([&] { return monitor()[NETERR] == k + 1 && monitor()[STATE] == 2; }))
        << monitor()[NETERR];
    EXPECT_EQ(analog(a1), 0);
    EXPECT_EQ(analog(a2), 0);
  }
  // The whole packet, on a new connection that starts at sequence 1.
  kxt::Child s(sender("127.0.0.11", {"connect:intel", packet, "bound:1", "say:sent", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return analog(a1) == 7 && analog(a2) == 8; }));
  EXPECT_EQ(monitor()[SEQERR], 0);
}

TEST_F(Netwharf, ForceBitMarksEqualValuesChanged) {
  start();
  ASSERT_TRUE(running());
  const uint32_t a1 = tag(1, 5), a2 = tag(1, 6);
  std::vector<std::string> steps = {"connect:intel"};
  // Each step writes 7 to A1 again and then a new value to A2: once A2 holds
  // it, A1's write has been applied before it.
  struct Case {
    const char* type;
    bool changed;
  };
  const Case cases[] = {{"1", true}, {"1", false}, {"0x81", true}, {"1", false}, {"0x81", true}};
  for (int i = 0; i < 5; i++) {
    steps.push_back(std::string("packet:") + cases[i].type + ":1:0700" + wire(a1));
    steps.push_back("packet:1:1:" + le16(static_cast<unsigned>(i + 1)) + wire(a2));
    steps.push_back("say:sent" + std::to_string(i));
    steps.push_back("stdin");
  }
  kxt::Child s(sender("127.0.0.11", steps));
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.wait_line("sent" + std::to_string(i))) << s.output();
    ASSERT_TRUE(kxt::wait_until([&] { return analog(a2) == i + 1; }));
    uint16_t changed = 9;
    ASSERT_EQ(kx_test_chng(me_, &a1, 1, &changed), 0);
    EXPECT_EQ(changed != 0, cases[i].changed);
    EXPECT_EQ(analog(a1), 7);  // the read clears A1's change bit
    s.send_line("go");
  }
  EXPECT_EQ(s.wait().code, 0);
}

TEST_F(Netwharf, ValuesFromEachMachineFormatArriveUnchanged) {
  start();
  ASSERT_TRUE(running());
  const uint32_t f1 = tag(2, 1), l1 = tag(4, 1), a1 = tag(1, 5);
  struct Case {
    const char* machine;
    double f;
    int32_t l;
    int16_t a;
  };
  const Case cases[] = {{"vax", 1.0, 1, 1},          {"vax", -1.0, -70000, -2},
                        {"vax", M_PI, 123456, 300},  {"vax", 1e-30, 7, 7},
                        {"risc", M_PI, -5, -258},    {"intel", -2.5, 0x12345678, 513}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + std::string(" ") + std::to_string(c.f));
    char f[64], l[64], a[64];
    snprintf(f, sizeof f, "values:2:0002:0001=%.17g", c.f);
    snprintf(l, sizeof l, "values:6:0004:0001=%d", c.l);
    snprintf(a, sizeof a, "values:1:0001:0005=%d", c.a);
    run("127.0.0.11", {std::string("connect:") + c.machine, f, l, a, "close"});
    ASSERT_TRUE(kxt::wait_until([&] { return analog(a1) == c.a; }));
    double fv = 0;
    int32_t lv = 0;
    uint32_t id = f1;
    kx_read(me_, &id, 1, &fv);
    id = l1;
    kx_read(me_, &id, 1, &lv);
    EXPECT_EQ(fv, c.f);
    EXPECT_EQ(lv, c.l);
  }
  // A stream over the bound ids: packet p carries p + j in entry j.
  std::string out = run("127.0.0.11", {"connect:risc:0x403:512:1", "bind:1:A1,A2", "stream:1:300",
                                       "stream:0x81:2:3", "acks", "close"});
  EXPECT_NE(out.find("streamed 300 packets"), std::string::npos) << out;
  EXPECT_NE(out.find("acks 302"), std::string::npos) << out;
  // The second stream's last packet: A1 1 + 0, A2 1 + 1, A1 again 1 + 2.
  EXPECT_TRUE(kxt::wait_until([&] { return analog(a1) == 3 && analog(tag(1, 6)) == 2; }));
}

TEST_F(Netwharf, MessageTextsGetTheLargerOf80AndTheirLength) {
  start();
  ASSERT_TRUE(running());
  const uint32_t m1 = tag(3, 3), m2 = tag(3, 4), a1 = tag(1, 5);
  // The first text a tag gets reserves the capacity the writer gives: 80
  // for a short text, the text's own length for a longer one; later texts
  // are kept up to it.
  struct Case {
    uint32_t tag;
    size_t sent, kept;
  };
  const Case cases[] = {{m1, 0, 0},     {m1, 1, 1},     {m1, 5, 5},     {m1, 80, 80},
                        {m1, 81, 80},   {m2, 100, 100}, {m2, 200, 100}, {m2, 7, 7}};
  int16_t marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string sent;
    for (size_t i = 0; i < c.sent; i++) sent += static_cast<char>('a' + i % 26);
    // Two entries: an odd length is padded to an even entry, and the second
    // entry follows the first.
    std::string entry = le16(static_cast<unsigned>(c.sent)) + wire(c.tag);
    for (unsigned char ch : sent) entry += le16(ch).substr(0, 2);
    if (c.sent % 2) entry += "00";
    marker++;
    run("127.0.0.11", {"connect:intel", "packet:3:2:" + entry + entry,
                       "packet:1:1:" + le16(static_cast<unsigned>(marker)) + wire(a1), "close"});
    ASSERT_TRUE(kxt::wait_until([&] { return analog(a1) == marker; }));
    EXPECT_EQ(text(c.tag), sent.substr(0, c.kept));
  }
}

TEST_F(Netwharf, RefusedWriteIsReportedAndTheSessionStays) {
  start();
  ASSERT_TRUE(running());
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "packet:2:1:000000000000F87F" + wire(tag(2, 1)),
                                     "say:sent", "stdin", "bound:1", "say:bound", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(station_says("Float values not written (kernel error"));
  s.send_line("go");
  ASSERT_TRUE(s.wait_line("bound"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
}

TEST_F(Netwharf, LargestPacketOfEmptyMessagesFitsTheWorkAreas) {
  start();
  ASSERT_TRUE(running());
  // 83 empty messages fill a 512-byte packet: 12 + 83 x 6 = 510 bytes.
  std::string body;
  for (int i = 0; i < 83; i++) body += "0000" + wire(tag(3, 3));
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "packet:3:83:" + body, "bound:1", "say:sent", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12; }));
  EXPECT_EQ(text(tag(3, 3)), "");
}

// The monotonic time in nanoseconds that lansend's "stamp" step printed
// last in `out` (the same clock in every process of the machine), or -1.
long long last_stamp(const std::string& out) {
  size_t at = out.rfind("stamp ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 6));
}

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// LENGTH + an ANALOG packet with sequence 1 and one entry (value, A2), as
// hexadecimal bytes: 12 + 18 bytes.
std::string analog_packet_hex(unsigned value, uint32_t id) {
  return "AA0008000000000000001255" "AA0101000100000000001255" + le16(value) + wire(id);
}

// How station BETA misbehaves while ALPHA sends values.
struct StallCase {
  const char* name;
  std::vector<std::string> opts;   // lansend options
  std::vector<std::string> steps;  // "say:stalled" once the misbehaviour runs
  bool lands;                      // BETA's packet is applied in the end
};

std::vector<StallCase> stall_cases() {
  const std::string pkt = analog_packet_hex(77, tag(1, 6));
  std::vector<StallCase> cases;
  // Half of the packet (the LENGTH and 9 bytes of the data header), then
  // silence until the test lets it send the rest.
  cases.push_back({"HalfAPacket", {}, {"connect:intel", "send:" + pkt.substr(0, 2 * 21),
                   "say:stalled", "stdin", "send:" + pkt.substr(2 * 21), "say:done", "stdin"}, true});
  // Connects and sends nothing, not even the port message.
  cases.push_back({"ConnectsSendsNothing", {"--no-portmsg"}, {"say:stalled", "stdin"}, false});
  // The whole packet trickled one byte every 0.5 s (15 s).
  std::vector<std::string> trickle = {"connect:intel", "say:stalled"};
  for (size_t i = 0; i < pkt.size(); i += 2) {
    trickle.push_back("send:" + pkt.substr(i, 2));
    trickle.push_back("pause:500");
  }
  trickle.push_back("say:trickled");
  trickle.push_back("stdin");
  cases.push_back({"Trickles", {}, trickle, true});
  return cases;
}

class NetwharfStall : public Netwharf, public ::testing::WithParamInterface<StallCase> {};

// One station that stalls in the middle of a packet (or of its connect)
// holds up nobody: ALPHA's value is applied while BETA is still stalled,
// ALPHA is never disconnected, and BETA's packet, once whole, is applied
// with every byte it sent.
TEST_P(NetwharfStall, OtherStationsValuesArriveMeanwhile) {
  const StallCase& c = GetParam();
  setenv("SELECT_TIME", "120", 1);  // BETA is not closed while the test runs
  start();
  ASSERT_TRUE(running());
  const uint32_t a1 = tag(1, 5), a2 = tag(1, 6);
  kxt::Child alpha(sender("127.0.0.11", {"connect:intel", "say:ready", "stdin",
                                         "stamp", "values:1:0001:0005=4242", "say:sent", "stdin",
                                         "bound:1", "say:alive", "stdin", "close"}));
  ASSERT_TRUE(alpha.wait_line("ready")) << alpha.output();
  std::vector<std::string> argv = sender("127.0.0.12", {});
  argv.insert(argv.end(), c.opts.begin(), c.opts.end());
  argv.insert(argv.end(), c.steps.begin(), c.steps.end());
  kxt::Child beta(argv);
  ASSERT_TRUE(beta.wait_line("stalled")) << beta.output();
  alpha.send_line("go");
  ASSERT_TRUE(alpha.wait_line("sent")) << alpha.output();
  ASSERT_TRUE(kxt::wait_until([&] { return analog(a1) == 4242; })) << task_->output();
  long long sent = last_stamp(alpha.output());
  RecordProperty("alpha_send_to_tag_us", std::to_string((now_ns() - sent) / 1000));
  // BETA is still in the middle of its misbehaviour.
  EXPECT_EQ(beta.output().find("by peer"), std::string::npos) << beta.output();
  EXPECT_EQ(beta.output().find("trickled"), std::string::npos) << beta.output();
  EXPECT_EQ(analog(a2), 0);
  // ALPHA goes on and was never disconnected.
  alpha.send_line("go");
  ASSERT_TRUE(alpha.wait_line("alive"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[PACKETS] == 2; }));
  EXPECT_EQ(monitor()[NETERR], 0);
  EXPECT_EQ(monitor()[STATE], 12);
  if (c.lands) {
    beta.send_line("go");
    EXPECT_TRUE(kxt::wait_until([&] { return analog(a2) == 77; })) << beta.output();
  }
  alpha.send_line("go");
  EXPECT_EQ(alpha.wait().code, 0);
}

INSTANTIATE_TEST_SUITE_P(BetaStalls, NetwharfStall, ::testing::ValuesIn(stall_cases()),
                         [](const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; });

// A station silent in the middle of a packet is closed after SELECT_TIME,
// counted from its first bytes, and not before; the other station stays.
TEST_F(Netwharf, HalfAPacketIsClosedAfterSelectTimeAndTheOtherStays) {
  setenv("SELECT_TIME", "2", 1);
  start();
  ASSERT_TRUE(running());
  kxt::Child alpha(sender("127.0.0.11", {"connect:intel", "say:ready", "stdin",
                                         "values:1:0001:0005=11", "say:sent", "stdin", "close"}));
  ASSERT_TRUE(alpha.wait_line("ready"));
  const std::string pkt = analog_packet_hex(77, tag(1, 6));
  kxt::Child beta(sender("127.0.0.12", {"connect:intel", "send:" + pkt.substr(0, 2 * 21), "stamp",
                                        "waiteof", "stamp"}));
  EXPECT_EQ(beta.wait().code, 0) << beta.output();
  EXPECT_NE(beta.output().find("by peer"), std::string::npos) << beta.output();
  std::string out = beta.output();
  long long closed = last_stamp(out);
  long long began = last_stamp(out.substr(0, out.rfind("stamp ")));
  EXPECT_GE(closed - began, 1900000000LL) << out;
  EXPECT_EQ(analog(tag(1, 6)), 0);
  alpha.send_line("go");
  ASSERT_TRUE(alpha.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return analog(tag(1, 5)) == 11; }));
  EXPECT_EQ(monitor()[NETERR], 0);
  EXPECT_EQ(monitor()[STATE], 11);
  alpha.send_line("go");
  EXPECT_EQ(alpha.wait().code, 0);
}

// The termination flag is tested at least once a second, whatever RX says:
// with a connected, silent station (or one silent after a LENGTH) the task
// still stops at once (the bound only guards against a hang, far above the
// second). An RX out of range (negative; past 31 bits once in ms; past 32
// bits) is refused by name at the start and RX keeps 60 s.
struct RxCase {
  const char* name;
  const char* rx;
  bool refused;
  bool mid_packet;  // the station is silent after a LENGTH
};

void PrintTo(const RxCase& c, std::ostream* os) { *os << "RX = " << c.rx; }

class NetwharfRx : public Netwharf, public ::testing::WithParamInterface<RxCase> {};

TEST_P(NetwharfRx, StopsSoonAfterTheTerminationFlagWhateverRx) {
  const RxCase& c = GetParam();
  local(std::string("RX = ") + c.rx + "\n");
  start();
  ASSERT_TRUE(running());
  // "replied": the connect exchange is over (lansend prints "connected"
  // already when its TCP connect is made).
  std::vector<std::string> steps = {"connect:intel", "say:replied"};
  if (c.mid_packet) steps = {"connect:intel", "length:20", "say:replied"};
  steps.push_back("waiteof");
  kxt::Child s(sender("127.0.0.11", steps));
  // The stop is asked even when the connection failed: the task must not
  // be deaf to it then either.
  bool replied = s.wait_line("replied");
  EXPECT_TRUE(replied) << s.output();
  if (replied) {
    EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 11; }));
  }
  ASSERT_EQ(kx_set_term_flag(me_, "NETWHARF"), 0);
  kxt::ExitStatus st = task_->wait(std::chrono::seconds(20));
  EXPECT_FALSE(st.timed_out);
  EXPECT_EQ(st.code, 0) << task_->output();
  EXPECT_EQ(analog(kStatus), 0);
  EXPECT_TRUE(s.wait_line("eof by peer")) << s.output();
  EXPECT_EQ(s.wait().code, 0) << s.output();
  EXPECT_EQ(task_->output().find(std::string("net/local line 3: RX = ") + c.rx + " refused") !=
                std::string::npos,
            c.refused)
      << task_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Rx, NetwharfRx,
    ::testing::Values(RxCase{"Sixty", "60", false, false}, RxCase{"SixtyMidPacket", "60", false, true},
                      RxCase{"Negative", "-1", true, false},
                      RxCase{"NegativeMidPacket", "-1", true, true},
                      RxCase{"PastInt32InMs", "2147484", true, false},
                      RxCase{"Past32Bits", "4294967296", true, false}),
    [](const ::testing::TestParamInfo<RxCase>& i) { return std::string(i.param.name); });

TEST_F(Netwharf, NoStationIsAFatalStop) {
  kxt::write_file(app_ + "/net/groups", "G1 = ;\n");
  start({"-l"});
  kxt::ExitStatus st = task_->wait();
  EXPECT_EQ(st.code, 1) << task_->output();
  EXPECT_EQ(analog(kStatus), 0);
  EXPECT_EQ(text(kMessage), msg_get("NOSTATIONS"));
  EXPECT_FALSE(std::filesystem::exists(app_ + "/NWTEST")) << "-l with all levels 0 opens no log";
}

// A station that closes and connects again at once, 100 times: every new
// connection is served (lansend's connect step fails on a reset or a close
// before the reply), and the value sent just before each close has reached
// its tag when the next connection is answered.
TEST_F(Netwharf, StationThatClosesAndReconnectsAtOnceIsServedEveryRound) {
  start();
  ASSERT_TRUE(running());
  constexpr int kRounds = 100;
  std::vector<std::string> steps = {"connect:intel"};
  for (int i = 1; i <= kRounds; i++) {
    steps.push_back("values:ANALOG:0001:0005=" + std::to_string(i));
    steps.push_back("reconnect");
    steps.push_back("connect:intel");
    steps.push_back("say:served-" + std::to_string(i) + ".");
    steps.push_back("stdin");
  }
  steps.push_back("close");
  kxt::Child s(sender("127.0.0.11", steps));
  for (int i = 1; i <= kRounds; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.wait_line("served-" + std::to_string(i) + ".")) << s.output();
    ASSERT_TRUE(kxt::wait_until([&] { return analog(tag(1, 5)) == i; })) << analog(tag(1, 5));
    s.send_line("go");
  }
  EXPECT_EQ(s.wait().code, 0) << s.output();
  EXPECT_EQ(s.output().find("error"), std::string::npos) << s.output();
  // Each old connection ended with its hang-up: 100, and one for the last.
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[NETERR] == kRounds + 1; })) << monitor()[NETERR];
}

// A station's last packet followed at once by its close: the packet's
// values reach their tags, however the packet went out. Many rounds each.
TEST_F(Netwharf, LastPacketBeforeACloseReachesItsTags) {
  start();
  ASSERT_TRUE(running());
  struct Case {
    const char* name;
    std::vector<std::string> (*steps)(int value);
  };
  const Case cases[] = {
      {"one packet", [](int v) {
         return std::vector<std::string>{"connect:intel", "values:ANALOG:0001:0005=" + std::to_string(v), "close"};
       }},
      {"after a stream", [](int v) {
         return std::vector<std::string>{"connect:intel", "ids:0001:0006", "stream:ANALOG:40",
                                         "values:ANALOG:0001:0005=" + std::to_string(v), "close"};
       }},
      {"acknowledged", [](int v) {
         return std::vector<std::string>{"connect:intel:0x403:512:1", "values:ANALOG:0001:0005=" + std::to_string(v),
                                         "close"};
       }},
      {"LENGTH and packet apart", [](int v) {
         return std::vector<std::string>{"connect:intel", "send:AA0008000000000000001255",
                                         "send:AA0101000100000000001255" + le16(static_cast<unsigned>(v)) + "01000500",
                                         "close"};
       }},
  };
  int value = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 15; round++) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
      value++;
      run("127.0.0.11", c.steps(value));
      ASSERT_TRUE(kxt::wait_until([&] { return analog(tag(1, 5)) == value; })) << analog(tag(1, 5));
    }
  }
  EXPECT_EQ(monitor()[SEQERR], 0);
}

// lansend tells failure from success: each failure is a non-zero exit with
// a line that names its cause.
TEST_F(Netwharf, LansendNamesWhatWentWrong) {
  start();
  ASSERT_TRUE(running());
  struct Case {
    const char* from;
    std::vector<std::string> steps;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.11", {"connect:intel", "bind:ANALOG:A1,NOPE", "values:ANALOG:0001:0005=3", "close"},
       "error: bind refused: NOPE is not published to this station as ANALOG"},
      {"127.0.0.11", {"connect:intel", "bind:FLOAT:A1"}, "error: bind refused: A1 is not published to this station as FLOAT"},
      // 0001:0011 read as hexadecimal would be A17's id.
      {"127.0.0.11", {"connect:intel", "bind:ANALOG:A17", "values:ANALOG:0001:0011=3"},
       "error: 0001:0011 was not bound in this run"},
      {"127.0.0.11", {"connect:intel", "bind:ANALOG:A1", "values:FLOAT:0001:0005=1.5"},
       "error: 0001:0005 was bound as ANALOG, not FLOAT"},
      {"127.0.0.11", {"connect:intel", "values:ANALOG:0001:0005=70000"}, "error: '70000' is no ANALOG value"},
      {"127.0.0.11", {"connect:intel", "values:LANALOG:0004:0001=nan"}, "error: 'nan' is no LANALOG value"},
      {"127.0.0.11", {"connect:intel", "values:ANALOG:1:5x=2"}, "error: bad tag id"},
      // No session listens for this address: the receiver resets.
      {"127.0.0.13", {"connect:intel"}, "the receiver reset the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string out = run(c.from, c.steps, 1);
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("done"), std::string::npos) << out;
  }
  // Nothing of the refused runs was applied but the bound A1 of the first.
  EXPECT_EQ(analog(tag(1, 5)), 3);
  EXPECT_EQ(analog(tag(1, 17)), 0);
}

// Every kind by its name, in the notation ctdump prints: the bind prints the
// ids in decimal (A17 is 0001:0017) and the values reach their tags, from an
// INTEL and from a RISC station.
TEST_F(Netwharf, ValuesOfEveryKindByNameArrive) {
  start();
  ASSERT_TRUE(running());
  for (const char* machine : {"intel", "risc"}) {
    SCOPED_TRACE(machine);
    std::string out = run("127.0.0.11", {std::string("connect:") + machine,
                                         "bind:DIGITAL:D1", "bind:ANALOG:A17", "bind:LANALOG:L1",
                                         "bind:float:F1", "bind:MESSAGE:M1", "bind:MAILBOX:MB1",
                                         "values:DIGITAL:0000:0001=1",
                                         "values:ANALOG:0001:0017=-1234",
                                         "values:LANALOG:0004:0001=123456",
                                         "values:FLOAT:0002:0001=2.25",
                                         "values:MESSAGE:0003:0003=hello there",
                                         "values:MAILBOX:0005:0001=note",
                                         "close"});
    EXPECT_NE(out.find("ids 0001:0017"), std::string::npos) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    const uint32_t mb1 = tag(5, 1);
    ASSERT_TRUE(kxt::wait_until([&] {
      uint32_t n = 0;
      return kx_count_mbx(me_, mb1, &n) == 0 && n == 1;
    }));
    EXPECT_EQ(analog(tag(0, 1)), 1);
    EXPECT_EQ(analog(tag(1, 17)), -1234);
    int32_t l = 0;
    uint32_t id = tag(4, 1);
    kx_read(me_, &id, 1, &l);
    EXPECT_EQ(l, 123456);
    double f = 0;
    id = tag(2, 1);
    kx_read(me_, &id, 1, &f);
    EXPECT_EQ(f, 2.25);
    EXPECT_EQ(text(tag(3, 3)), "hello there");
    char buf[300] = {};
    kx_mbxdesc d{buf, sizeof buf, 0, {}};
    ASSERT_EQ(kx_read_mbx(me_, mb1, &d, 0), 0);
    EXPECT_EQ(std::string(buf, d.len), "note");
    EXPECT_EQ(d.hdr[0], 0xFF);  // no reply wanted
    // Clear for the next machine.
    uint32_t ids[2] = {tag(0, 1), tag(1, 17)};
    int16_t zero[2] = {0, 0};
    kx_write(me_, ids, 2, zero);
  }
}

// A monitor tag of another kind than the task writes is named in a warning
// at start and left alone; the others still show the station.
TEST_F(Netwharf, MonitorTagOfAnotherKindIsNamedAndLeftAlone) {
  // The packets tag is a long analog tag, the message tag an analog one.
  const uint32_t ids[NW_MON_COUNT] = {kMon[0], tag(4, 2), kMon[2], kMon[3], kMon[4], tag(1, 20)};
  write_monitor(ids);
  // The object table names the long one.
  std::filesystem::create_directories(app_ + "/ct");
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, (app_ + "/ct").c_str(), "object.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, OBJECT_RECORD_SIZE), CT_OK);
  ObjectRecord o{};
  strcpy(o.name, "FD_PACKETS");
  strcpy(o.domain, "CONTROL");
  strcpy(o.type, "LONGANA");
  o.segment = 4;
  o.offset = 2;
  uint8_t raw[OBJECT_RECORD_SIZE];
  object_record_encode(raw, &o);
  ASSERT_EQ(ct_write_record(&ct, raw, 0), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  start();
  ASSERT_TRUE(running());
  EXPECT_TRUE(task_->wait_line(
      "WARNING: the packets monitor tag FD_PACKETS 0004:0002 of station ALPHA is LONGANA, not ANALOG"))
      << task_->output();
  EXPECT_TRUE(task_->wait_line("WARNING: the message monitor tag 0001:0020 of station ALPHA is ANALOG, not MESSAGE"))
      << task_->output();
  EXPECT_EQ(task_->output().find("monitor tag 0001:0012"), std::string::npos) << task_->output();
  kxt::Child s(sender("127.0.0.11", {"connect:intel", "iash:0", "iash:0", "bound:1", "say:sent", "stdin"}));
  ASSERT_TRUE(s.wait_line("sent"));
  EXPECT_TRUE(kxt::wait_until([&] { return monitor()[STATE] == 12 && monitor()[NEXTSEQ] == 4; }));
  int32_t packets = -1;
  uint32_t id = tag(4, 2);
  kx_read(me_, &id, 1, &packets);
  EXPECT_EQ(packets, 0);
  EXPECT_EQ(analog(tag(1, 20)), 0);
}

}  // namespace
