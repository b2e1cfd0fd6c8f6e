// Configuration of the LAN receive task from real files (net/local,
// net/groups, kxlanmon.ct, netwharf.ct, netwharf.dat) over a real database
// for the tag types, and the bind responses built from it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "lanrecv/config/lanpkt.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/config/tests/lancfg_fixture.h"
#include "lanrecv/session/landiag.h"
#include "testing/kxtest.h"

namespace {

using lct::tag;

// Collects what the configuration reports through its two hooks; ctx of on_task and on_station
// points to one of these.
struct Messages {
  std::vector<std::string> task;
  std::vector<std::string> station;
};

void on_task(void* ctx, const char* text) { static_cast<Messages*>(ctx)->task.push_back(text); }
// Puts the station's name in front, so a test can check both the text and which station it was
// reported for.
void on_station(void* ctx, NwStation* s, const char* text) {
  static_cast<Messages*>(ctx)->station.push_back(std::string(s->name) + ": " + text);
}

bool any_has(const std::vector<std::string>& v, const std::string& part) {
  for (const std::string& s : v)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

class LanCfg : public ::testing::Test {
 protected:
  // Each test gets its own folder and a known environment, because variables set by an earlier
  // test stay set in the process. The hooks are assigned after nw_init_config, which sets up the
  // structure they live in.
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    unsetenv("TALK_LOCAL");
    setenv("KXDOMAIN", "CONTROL", 1);
    msg_init("kxlan");
    app_ = dir_.path();
    std::filesystem::create_directories(app_ + "/net");
    std::filesystem::create_directories(app_ + "/CONTROL/ct");
    local("# local node\nhere\nRX = 30\n");
    groups("G1 = alpha, beta;\nG2 = beta;\n");
    nw_init_config(&cfg_, app_.c_str());
    cfg_.task_message = on_task;
    cfg_.station_message = on_station;
    cfg_.hook_ctx = &msgs_;
  }
  void TearDown() override { nw_free_config(&cfg_); }

  void local(const std::string& text) { kxt::write_file(app_ + "/net/local", text); }
  void groups(const std::string& text) { kxt::write_file(app_ + "/net/groups", text); }
  // Frees the result of the previous read first, so a test can rewrite the files and read again.
  // The folder and the hooks set in SetUp are still in use after this; tests read messages that
  // arrive later.
  NwRc read() {
    nw_free_config(&cfg_);
    return nw_read_netconfig(&cfg_);
  }
  // Membership is stored twice, in the station's groups by group number and in the group's
  // member_table by station index. Both must agree, so a link made on one side alone counts as no
  // membership.
  bool in_group(const char* station, const char* group) {
    NwStation* s = nw_find_station(&cfg_, station);
    NwGroup* g = nw_find_group(&cfg_, group, false);
    return s && g && s->groups[g->number] == g && g->member_table[s->index] == s;
  }

  kxt::TempDir dir_;
  std::string app_;
  NwConfig cfg_{};
  Messages msgs_;
};

TEST_F(LanCfg, LocalSettings) {
  ASSERT_EQ(read(), NW_OK);
  EXPECT_STREQ(cfg_.local_name, "HERE");
  // The file gives seconds and the setting holds milliseconds: RX = 30 becomes 30000. CALL is not
  // in the file and shows its default.
  EXPECT_EQ(cfg_.settings.rx_ms, 30000);
  EXPECT_EQ(cfg_.settings.call_ms, 10000);
  local("here\nRX = 0\nMAXLEN = 256\nCOLOR = 5\nST=3\n\n# end\n");
  ASSERT_EQ(read(), NW_OK);
  // RX = 0 selects the 60 second default rather than no timeout. MAXLEN = 256 is below the
  // minimum, so 512 is used and the value reported; the unknown COLOR is reported too, and neither
  // stops the read.
  EXPECT_EQ(cfg_.settings.rx_ms, 60000);
  EXPECT_EQ(cfg_.settings.maxlen, 512u);
  EXPECT_EQ(cfg_.settings.bufsize, 512);
  EXPECT_EQ(cfg_.settings.st, 3);
  EXPECT_TRUE(any_has(msgs_.task, std::string("256 ") + msg_get("BADMAXLEN")));
  EXPECT_TRUE(any_has(msgs_.task, std::string("COLOR ") + msg_get("BADOPT")));
  // 70000 does not fit in 16 bits, so this shows that a larger length is kept whole.
  local("here\nMAXLEN = 70000\n");
  ASSERT_EQ(read(), NW_OK);
  EXPECT_EQ(cfg_.settings.maxlen, 70000u);
}

// Looks a setting up by its name in net/local, so one table of cases can cover them all. The times
// come back in milliseconds. An unknown key fails the test, and the -1 returned then is just a
// filler.
long setting(const NwSettings& s, const std::string& key) {
  const struct {
    const char* key;
    long value;
  } all[] = {{"TX", s.tx_ms},   {"RX", s.rx_ms},         {"CALL", s.call_ms},     {"NUMBUF", s.numbuf},
             {"BUFSIZE", s.bufsize}, {"MAXSESS", s.maxsess}, {"INIT", s.init}, {"ACK", s.ack},
             {"ST", s.st},      {"SD", s.sd},            {"MAXLEN", static_cast<long>(s.maxlen)}};
  for (const auto& a : all)
    if (key == a.key) return a.value;
  ADD_FAILURE() << "no setting " << key;
  return -1;
}

// Every numeric setting against its range: a value out of it (negative, 0
// where 0 means nothing, past 32 bits, past what the setting is stored in)
// or not a number is refused by line and name and keeps the value it had
// (the default, or an earlier line's); the bounds themselves are taken.
// BUFSIZE is checked and not used: the buffer size is always MAXLEN's.
TEST_F(LanCfg, NumericSettingsOutOfRangeAreRefusedByName) {
  struct Case {
    const char* key;
    const char* value;
    long want;  // the setting afterwards
    bool refused;
    const char* earlier = nullptr;  // a line of net/local before it
  } cases[] = {
      {"RX", "-1", 60000, true},
      {"RX", "4294967296", 60000, true},
      {"RX", "2147484", 60000, true},  // x 1000 is past 31 bits
      {"RX", "2147483", 2147483000L, false},
      {"RX", "99999999999999999999999", 60000, true},
      {"RX", "30s", 60000, true},
      {"RX", "", 60000, true},
      {"RX", "0", 60000, false},
      {"RX", "-1", 30000, true, "RX = 30"},
      {"TX", "-20", 20000, true},
      {"CALL", "-1", 10000, true},
      {"CALL", "4294967306", 10000, true},
      {"NUMBUF", "-1", 0, true},
      {"NUMBUF", "65535", 65535, false},
      {"BUFSIZE", "-512", 512, true},
      {"BUFSIZE", "4096", 512, false},
      {"MAXSESS", "-1", 0, true},
      {"MAXSESS", "1025", 0, true},
      {"MAXSESS", "1024", 1024, false},
      {"INIT", "-1", 0, true},
      {"INIT", "4294967296", 0, true},
      {"ACK", "-1", 0, true},
      {"ACK", "32768", 0, true},  // sent in 16 signed bits
      {"ACK", "32767", 32767, false},
      {"ST", "0", 10, true},
      {"ST", "-5", 10, true},
      {"ST", "1", 1, false},
      {"SD", "-1", 10, true},
      {"SD", "60001", 10, true},
      {"SD", "0", 0, false},
      {"MAXLEN", "4294967296", 512, true},
      {"MAXLEN", "1048577", 512, true},
      {"MAXLEN", "1048576", 1048576, false},
  };
  for (const Case& c : cases) {
    // The number of messages is checked below, so those of the previous case must go.
    msgs_.task.clear();
    const std::string earlier = c.earlier ? std::string(c.earlier) + "\n" : "";
    local("# receiver\nhere\n" + earlier + c.key + " = " + c.value + "\n");
    ASSERT_EQ(read(), NW_OK) << c.key << " = " << c.value;
    EXPECT_EQ(setting(cfg_.settings, c.key), c.want) << c.key << " = " << c.value;
    std::string named = std::string("net/local line ") + (c.earlier ? "4" : "3") + ": " + c.key + " = " + c.value +
                        " refused";
    // The value alone can't show a refusal when the default equals the wrong result. CALL =
    // 4294967306 is 2^32 + 10: cut to 32 bits it would be 10 seconds, which is also the default of
    // 10000 ms, so the message is what tells the two apart.
    EXPECT_EQ(any_has(msgs_.task, named), c.refused) << c.key << " = " << c.value;
    EXPECT_EQ(msgs_.task.size(), c.refused ? 1u : 0u) << c.key << " = " << c.value;
  }
}

// SetUp writes alpha and beta in lower case, and they are found as ALPHA and BETA, in the order
// they first appear. Nobody lists "ALL" in the file: it is group 0 with every station in it, and
// the file's groups are numbered from 1.
TEST_F(LanCfg, StationsAndGroups) {
  ASSERT_EQ(read(), NW_OK);
  ASSERT_EQ(cfg_.nstations, 2);
  EXPECT_STREQ(cfg_.stations[0].name, "ALPHA");
  EXPECT_STREQ(cfg_.stations[1].name, "BETA");
  EXPECT_TRUE(in_group("BETA", "ALL"));
  EXPECT_TRUE(in_group("BETA", "G1"));
  EXPECT_TRUE(in_group("BETA", "G2"));
  EXPECT_TRUE(in_group("ALPHA", "G1"));
  EXPECT_FALSE(in_group("ALPHA", "G2"));
  EXPECT_EQ(nw_find_group(&cfg_, "ALL", false)->number, 0);
  EXPECT_EQ(nw_find_group(&cfg_, "G1", false)->number, 1);
  EXPECT_EQ(nw_find_group(&cfg_, "ALL", false)->members, 2);
  EXPECT_EQ(nw_find_group(&cfg_, "G2", false)->members, 1);
  EXPECT_EQ(cfg_.stations[0].rid, -1);
  // A station has rid -1 after reading; the test gives it one by hand to exercise the search by
  // rid.
  cfg_.stations[1].rid = 7;
  EXPECT_EQ(nw_find_station_by_rid(&cfg_, 7), &cfg_.stations[1]);
  EXPECT_EQ(nw_find_station(&cfg_, "alpha"), nullptr);  // names are exact
}

// The local node is called here, so listing it in G1 adds no station by default: alpha is the one
// left. With TALK_LOCAL set, the same files give two stations. SetUp removes the variable again
// for the next test.
TEST_F(LanCfg, LocalNodeIsAStationOnlyWithTalkLocal) {
  groups("G1 = here, alpha;\n");
  ASSERT_EQ(read(), NW_OK);
  EXPECT_EQ(cfg_.nstations, 1);
  EXPECT_EQ(nw_find_station(&cfg_, "HERE"), nullptr);
  setenv("TALK_LOCAL", "1", 1);
  ASSERT_EQ(read(), NW_OK);
  EXPECT_EQ(cfg_.nstations, 2);
  EXPECT_NE(nw_find_station(&cfg_, "HERE"), nullptr);
}

TEST_F(LanCfg, FileErrors) {
  struct Case {
    const char* local;
    const char* groups;  // null: no file
    NwRc want;
  } cases[] = {
      {"here\n", "G1 = a,\n  b;\n", NW_OK},  // an entry over two lines after ","
      {"here\n", "G1 = a\n, b;\n", NW_BADGFILE},
      {"here\n", "G1 a;\n", NW_BADGFILE},
      {"here\n", "G1 = a, b\n", NW_BADGFILE},
      {"here\n", "# none\n\nG1 = ;\n", NW_NOSTATIONS},
      {"here\n", "G1 = here;\n", NW_NOSTATIONS},
      {"here\n", nullptr, NW_NOGROUPS},
      {"\nhere\n", "G1 = a;\n", NW_NOLOCAL},
      {"# only comments\n", "G1 = a;\n", NW_NOLOCAL},
      {"here\nRX 30\n", "G1 = a;\n", NW_BADLFILE},
  };
  for (const Case& c : cases) {
    local(c.local);
    // The file of the previous case would otherwise still be there for the case that wants none.
    std::filesystem::remove(app_ + "/net/groups");
    if (c.groups) groups(c.groups);
    EXPECT_EQ(read(), c.want) << c.local << "|" << (c.groups ? c.groups : "(none)");
  }
  std::filesystem::remove(app_ + "/net/local");
  EXPECT_EQ(read(), NW_NOLOCAL);
  EXPECT_STREQ(nw_key(NW_INVRGROUP), "INVRGROUP");
}

// A file that is there but cannot be read (here a folder in its place,
// which opens and then fails to read) is no missing file: the task stops
// with a reason that says so, never with "missing", and a monitor table
// that cannot be read never passes for "no monitor tags".
TEST_F(LanCfg, AFileThatCannotBeReadIsNoMissingFile) {
  std::filesystem::remove(app_ + "/net/groups");
  std::filesystem::create_directories(app_ + "/net/groups");
  EXPECT_EQ(read(), NW_GROUPSRDERR);
  std::filesystem::remove(app_ + "/net/groups");
  groups("G1 = alpha;\n");
  std::filesystem::remove(app_ + "/net/local");
  std::filesystem::create_directories(app_ + "/net/local");
  EXPECT_EQ(read(), NW_LOCALRDERR);
  EXPECT_STREQ(nw_key(NW_LOCALRDERR), "LOCALRDERR");
  EXPECT_STREQ(msg_get("GROUPSRDERR"), "net/groups cannot be read");
  std::filesystem::remove(app_ + "/net/local");
  local("here\n");
  ASSERT_EQ(read(), NW_OK);
  // The folder stands in the place of the monitor table. Without the table at all the same call
  // gives NW_OK and the NOMONCT message, so the test checks both that the code differs and that
  // this message is absent.
  std::filesystem::create_directories(app_ + "/CONTROL/ct/kxlanmon.ct");
  EXPECT_EQ(nw_load_monitor_tags(&cfg_), NW_MONRDERR);
  EXPECT_FALSE(any_has(msgs_.task, msg_get("NOMONCT")));
}

// Writes a kxlanmon.ct with one table, record i at index i. A failed ASSERT leaves this helper but
// not the test that called it; the caller then goes on and fails in its own checks.
void write_monitor(const std::string& dir, const std::vector<NwMonRecord>& recs) {
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), "kxlanmon.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "KXLANMON", 1, 0, NW_MON_RECORD_SIZE), CT_OK);
  for (size_t i = 0; i < recs.size(); i++) {
    uint8_t raw[NW_MON_RECORD_SIZE];
    nw_encode_mon_record(raw, &recs[i]);
    ASSERT_EQ(ct_write_record(&ct, raw, static_cast<uint32_t>(i)), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

TEST_F(LanCfg, MonitorTagsMatchExactStationNames) {
  ASSERT_EQ(read(), NW_OK);
  // No kxlanmon.ct has been written yet: monitoring is optional, so this is reported but is no
  // error.
  EXPECT_EQ(nw_load_monitor_tags(&cfg_), NW_OK);
  EXPECT_TRUE(any_has(msgs_.task, msg_get("NOMONCT")));
  NwMonRecord alpha{}, beta{};
  strcpy(alpha.station, "ALPHA");
  // Left in lower case on purpose: unlike names in net/groups, those in the monitor table are
  // compared as they stand, so this record does not reach BETA.
  strcpy(beta.station, "beta");
  // Every id differs, so a value taken from the wrong slot shows. The checks below expect STATE
  // from slot 1, PACKETS from slot 3 and MESSAGE from slot 10.
  for (int k = 0; k < 11; k++) {
    alpha.ids[k] = tag(1, 100 + k);
    beta.ids[k] = tag(1, 200 + k);
  }
  write_monitor(app_ + "/CONTROL/ct", {alpha, beta});
  ASSERT_EQ(nw_load_monitor_tags(&cfg_), NW_OK);
  const NwStation& a = cfg_.stations[0];
  EXPECT_EQ(a.mon[NW_MON_STATE], tag(1, 101));
  EXPECT_EQ(a.mon[NW_MON_PACKETS], tag(1, 103));
  EXPECT_EQ(a.mon[NW_MON_NEXTSEQ], tag(1, 105));
  EXPECT_EQ(a.mon[NW_MON_SEQERR], tag(1, 106));
  EXPECT_EQ(a.mon[NW_MON_NETERR], tag(1, 108));
  EXPECT_EQ(a.mon[NW_MON_MESSAGE], tag(1, 110));
  // The low 16 bits of a tag are its segment; NW_NO_SEGMENT there marks a monitor tag that was not
  // assigned.
  EXPECT_EQ(cfg_.stations[1].mon[NW_MON_STATE] & 0xFFFF, NW_NO_SEGMENT);
  unsetenv("KXDOMAIN");
  EXPECT_EQ(nw_load_monitor_tags(&cfg_), NW_NODOMAIN);
}

// ---- receive tables over a real database -------------------------------------

struct Table {
  std::string group;
  std::vector<NwRecvRecord> records;
};

// Both texts are cut at NW_BIND_NAME_MAX characters, so an overlong alias can be passed in to test
// that limit. The record starts zeroed.
NwRecvRecord rec(uint32_t id, const std::string& name, const std::string& alias = "") {
  NwRecvRecord r{};
  r.id = id;
  strncpy(r.name, name.c_str(), NW_BIND_NAME_MAX);
  strncpy(r.alias, alias.c_str(), NW_BIND_NAME_MAX);
  return r;
}

// Writes one table per entry, named RECV0, RECV1 and so on, with the group's name in its header.
// Two entries may name the same group, and their order in the vector is their order in the file,
// which the search tests depend on.
void write_recv(const std::string& dir, const std::vector<Table>& tables) {
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), "netwharf.ct"), CT_OK);
  for (size_t t = 0; t < tables.size(); t++) {
    std::string name = "RECV" + std::to_string(t);
    ASSERT_EQ(ct_add_table(&ct, name.c_str(), 1, NW_RECV_HEADER_SIZE, NW_RECV_RECORD_SIZE), CT_OK);
    uint8_t header[NW_RECV_HEADER_SIZE] = {};
    // Copying one byte less than the header leaves its last byte 0, so the group name stays
    // terminated.
    strncpy(reinterpret_cast<char*>(header), tables[t].group.c_str(), NW_RECV_HEADER_SIZE - 1);
    ASSERT_EQ(ct_write_table_header(&ct, header), CT_OK);
    for (size_t i = 0; i < tables[t].records.size(); i++) {
      uint8_t raw[NW_RECV_RECORD_SIZE];
      nw_encode_recv_record(raw, &tables[t].records[i]);
      ASSERT_EQ(ct_write_record(&ct, raw, static_cast<uint32_t>(i)), CT_OK);
    }
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

// Sets a file's modification time `age` seconds into the past.
void age(const std::string& path, int seconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  timespec t[2] = {now, now};
  t[0].tv_sec -= seconds;
  t[1].tv_sec -= seconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

class LanRecvTables : public LanCfg {
 protected:
  // The base SetUp must come first, as it creates the folder that ct_dir_ points into. The kernel
  // types are planted before any load, because a rebuild asks the kernel for the type of every
  // tag.
  void SetUp() override {
    LanCfg::SetUp();
    ktype types[6];
    plant_types(types);
    // Type 1 gets 40 tags, offsets 0 to 39. Z at offset 39 is the last that exists; GONE at 25 +
    // 40 = 65 lies beyond them and is to be dropped with a message.
    types[1].max = 40;
    tid_ = plant_open_control(types, 6, 1, {"overseer"});
    ASSERT_EQ(tid_, 0);
    ct_dir_ = app_ + "/CONTROL/ct";
    std::string long_alias(60, 'L');
    // A record with an alias is published under the alias: OTHER becomes a second A, and X becomes
    // the run of Ls. DUP is in both G1 tables with different ids, so the id found tells which
    // table was searched first.
    write_recv(ct_dir_, {
        {"", {rec(tag(1, 1), "B"), rec(tag(1, 2), "A"), rec(tag(1, 3), "OTHER", "A"),
              rec(tag(0, 1), "DIG"), rec(tag(1, 4), "X", long_alias), rec(tag(1, 39), "Z"),
              rec(tag(1, 25 + 40), "GONE")}},
        {"G1", {rec(tag(1, 5), "DUP"), rec(tag(1, 6), "G1ONLY")}},
        {"G1", {rec(tag(1, 7), "DUP")}},
        {"G2", {}},
    });
    groups("G1 = alpha, beta;\nG2 = beta;\nG3 = gamma;\n");
    // Both sources are moved into the past so that a cache written now is clearly newer than
    // netwharf.ct, without the test having to wait.
    age(ct_dir_ + "/netwharf.ct", 100);
    age(app_ + "/net/groups", 100);
  }
  // The kernel is left after the configuration is freed, and just when tid_ is valid: it is -1 if
  // planting failed or a test has already left. Leftover shared memory is looked for last, once
  // nothing should hold it.
  void TearDown() override {
    LanCfg::TearDown();
    if (tid_ >= 0) kx_exit_app(tid_);
    EXPECT_TRUE(shm_.leftovers().empty());
  }

  // A failed read is turned into a code that no test here expects, so it can't pass for a result
  // of the table loader.
  NwRc load() {
    if (read() != NW_OK) return NW_INTERNAL1;
    return nw_load_recv_tables(&cfg_);
  }
  // 0xDEAD stands for "not found"; as a tag it would be segment 0xDEAD, offset 0, which no test
  // table uses.
  uint32_t find(const char* station, const char* name, int type) {
    uint32_t id = 0;
    return nw_find_tag(&cfg_, nw_find_station(&cfg_, station), name, type, &id) ? id : 0xDEADu;
  }
  std::string cache() const { return ct_dir_ + "/netwharf.dat"; }

  kxt::ShmScope shm_;
  int tid_ = -1;
  std::string ct_dir_;
};

TEST_F(LanRecvTables, RebuildSortsNamesAndSearchesTheLastTableFirst) {
  ASSERT_EQ(load(), NW_OK);
  EXPECT_FALSE(cfg_.from_cache);
  const NwRecvTable* all = nw_find_group(&cfg_, "ALL", false)->tables;
  ASSERT_NE(all, nullptr);
  // Seven records went into this table: DIG is of type 0 and GONE does not exist, which leaves
  // five of type 1.
  ASSERT_EQ(all->count[1], 5u);
  const NwRecvTag* a = all->entries[1];
  EXPECT_STREQ(a[0].name, "A");
  EXPECT_EQ(a[0].id, tag(1, 2));
  EXPECT_STREQ(a[1].name, "A");  // equal names keep file order
  EXPECT_EQ(a[1].id, tag(1, 3));
  EXPECT_STREQ(a[2].name, "B");
  EXPECT_EQ(std::string(a[3].name), std::string(48, 'L'));
  EXPECT_STREQ(a[4].name, "Z");
  EXPECT_EQ(all->count[0], 1u);
  EXPECT_TRUE(any_has(msgs_.task, msg_get("UNKNRTAG")));
  EXPECT_TRUE(any_has(msgs_.task, msg_get("NOGTKXLAN")));
  EXPECT_EQ(find("GAMMA", "B", 1), tag(1, 1));   // ALL serves every station
  EXPECT_EQ(find("ALPHA", "DUP", 1), tag(1, 7));  // the file's last table first
  EXPECT_EQ(find("GAMMA", "G1ONLY", 1), 0xDEADu);
  EXPECT_EQ(find("BETA", "G1ONLY", 1), tag(1, 6));
  EXPECT_EQ(find("ALPHA", "DIG", 1), 0xDEADu);
  // Type -1 searches all types, so DIG is found here although the search as type 1 above misses
  // it.
  EXPECT_EQ(find("ALPHA", "DIG", -1), tag(0, 1));
  EXPECT_TRUE(std::filesystem::exists(cache()));
}

TEST_F(LanRecvTables, SecondStartUsesTheCacheInFileOrder) {
  ASSERT_EQ(load(), NW_OK);
  ASSERT_EQ(load(), NW_OK);
  EXPECT_TRUE(cfg_.from_cache);
  // The same files gave tag(1, 7) after a rebuild. The order of a group's tables differs between
  // the two ways of loading, and this pins that down.
  EXPECT_EQ(find("ALPHA", "DUP", 1), tag(1, 5));  // the file's first table first
  EXPECT_EQ(find("GAMMA", "A", 1), tag(1, 2));
  EXPECT_EQ(find("ALPHA", "DIG", 0), tag(0, 1));
  // A type changed in the kernel meanwhile: the cache keeps the types it
  // stored (the kernel is not asked on this road).
  ASSERT_EQ(kx_exit_app(tid_), 0);
  // Keeps TearDown from leaving the kernel a second time if the planting below fails.
  tid_ = -1;
  ktype types[6];
  plant_types(types);
  // Segment 1 now holds floats, so after a rebuild B belongs to type 2 instead of 1. Which of the
  // two types finds it shows where the types came from.
  types[1] = type_rec(KX_KIND_NUMERIC, 40, 8, KX_LT_FLOAT, 0, "RETYPED");
  tid_ = plant_open_control(types, 6, 1, {"overseer"});
  ASSERT_EQ(tid_, 0);
  ASSERT_EQ(load(), NW_OK);
  EXPECT_TRUE(cfg_.from_cache);
  EXPECT_EQ(find("GAMMA", "B", 1), tag(1, 1));
  EXPECT_EQ(find("GAMMA", "B", 2), 0xDEADu);
  // Touching net/groups rebuilds the cache; the next start uses it again.
  age(app_ + "/net/groups", 50);
  ASSERT_EQ(load(), NW_OK);
  EXPECT_FALSE(cfg_.from_cache);
  EXPECT_EQ(find("GAMMA", "B", 2), tag(1, 1)) << "rebuilt with the kernel's new type";
  ASSERT_EQ(load(), NW_OK);
  EXPECT_TRUE(cfg_.from_cache);
}

TEST_F(LanRecvTables, DamagedOrStaleCacheIsRebuilt) {
  ASSERT_EQ(load(), NW_OK);
  // The sources are not touched between the damaged cases, so each rebuild has to give exactly
  // these bytes again.
  const std::string good = kxt::read_file(cache());
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 3)},
      {"group count flipped", good.substr(0, 8) + char(good[8] ^ 0x40) + good.substr(9)},
      {"extra byte", good + "x"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // The damaged file is written now and is newer than netwharf.ct, so its age gives no reason to
    // reject it; the contents must. Byte 8, altered in one case, is the first of the group count,
    // after the two 4-byte times.
    kxt::write_file(cache(), c.bytes);
    ASSERT_EQ(load(), NW_OK) << c.what;
    EXPECT_FALSE(cfg_.from_cache) << c.what;
    // Id 7 is the answer of a rebuild; a cache that was accepted would give 5.
    EXPECT_EQ(find("ALPHA", "DUP", 1), tag(1, 7)) << c.what;
    EXPECT_EQ(kxt::read_file(cache()), good) << c.what;
  }
  // A cache not newer than netwharf.ct is not trusted, whatever it stores.
  struct stat ct;
  ASSERT_EQ(stat((ct_dir_ + "/netwharf.ct").c_str(), &ct), 0);
  // Equal times are the edge case: the cache has to be strictly newer. Its contents are the good
  // ones here, so its time is the one thing against it.
  timespec same[2] = {ct.st_mtim, ct.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, cache().c_str(), same, 0), 0);
  ASSERT_EQ(load(), NW_OK);
  EXPECT_FALSE(cfg_.from_cache);
}

TEST_F(LanRecvTables, ConfigurationDump) {
  ASSERT_EQ(load(), NW_OK);
  std::string log = dir_.file("dump.log");
  ASSERT_EQ(lan_open_log(log.c_str()), 0);
  lan_dump_config(&cfg_);  // level I 0: nothing
  // At level 4 the dump gives the totals and groups: three stations, and four groups counting
  // "ALL". The log is appended to, so the missing tag line has to be checked before level 5 is
  // set.
  lan_set_level("I4");
  lan_dump_config(&cfg_);
  std::string text = kxt::read_file(log);
  EXPECT_NE(text.find("Total Stations 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Total Groups 4"), std::string::npos);
  EXPECT_NE(text.find("G1 number 1 members 2"), std::string::npos);
  EXPECT_EQ(text.find("0001:0002 A"), std::string::npos) << "tag lines need level 5";
  lan_set_level("I5");
  lan_dump_config(&cfg_);
  text = kxt::read_file(log);
  EXPECT_NE(text.find("0001:0002 A"), std::string::npos) << text;
  // The log and the levels are not part of the fixture, so they are put back here for the tests
  // that follow.
  lan_close_log();
  lan_reset_diag();
}

// Each step replaces or removes the netwharf.ct written in SetUp. No load has succeeded before, so
// there is no cache that could hide the error. NOPE is not a group of net/groups.
TEST_F(LanRecvTables, TableErrors) {
  write_recv(ct_dir_, {{"NOPE", {rec(tag(1, 1), "A")}}});
  EXPECT_EQ(load(), NW_INVRGROUP);
  write_recv(ct_dir_, {});
  EXPECT_EQ(load(), NW_NORECVREC);
  std::filesystem::remove(ct_dir_ + "/netwharf.ct");
  EXPECT_EQ(load(), NW_NORECVCT);
  unsetenv("KXDOMAIN");
  EXPECT_EQ(load(), NW_NODOMAIN);
}

// ---- bind responses -----------------------------------------------------------

class LanBind : public ::testing::Test {
 protected:
  // Needs neither files nor a kernel: the layout comes from memory_config and the tables from a
  // cache image. The names are listed in sorted order because the search relies on it. The hooks
  // are set after memory_config, which initialises the structure.
  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    msg_init("kxlan");
    lct::memory_config(&cfg_);
    cfg_.task_message = on_task;
    cfg_.station_message = on_station;
    cfg_.hook_ctx = &msgs_;
    lct::CacheTable all, g1;
    all.by_type[0] = {{tag(0, 1), "DIG"}};
    all.by_type[1] = {{tag(1, 1), "A"}, {tag(1, 3), "C"}, {tag(1, 4), std::string(40, 'N')}};
    g1.by_type[1] = {{tag(1, 5), "G1TAG"}};
    ASSERT_EQ(lct::load_image(&cfg_, lct::cache_image(1, 2, {{"G1", {g1}}, {"ALL", {all}}})), NW_OK);
  }
  void TearDown() override { nw_free_config(&cfg_); }

  // Builds a BIND for `type` with the body given and answers it for station i.
  std::vector<uint32_t> bind(int station, int type, const std::string& body, uint32_t resp_size = 512) {
    std::vector<uint8_t> req(12 + body.size());
    req[2] = LPT_BIND;
    req[5] = static_cast<uint8_t>(type);
    memcpy(req.data() + 12, body.data(), body.size());
    // Filled with a value other than 0, so that a zero found later was really written by the call.
    resp_.assign(resp_size, 0xEE);
    int n = nw_build_bind_response(&cfg_, &cfg_.stations[station], req.data(),
                                   static_cast<uint32_t>(body.size()), resp_.data(), resp_size);
    // The count is big-endian at byte 3 and the whole length at byte 7: three names give 3 and 12
    // + 4 * 3 = 24.
    EXPECT_EQ(lan_get_be16(&resp_[3]), n);
    EXPECT_EQ(lan_get_be32(&resp_[7]), static_cast<uint32_t>(12 + 4 * n));
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++) ids.push_back(ct_get_u32(&resp_[12 + 4 * i]));
    return ids;
  }

  NwConfig cfg_{};
  Messages msgs_;
  std::vector<uint8_t> resp_;
};

std::string names(std::initializer_list<std::string> list) {
  std::string body;
  // The NUL is added as a string of length 1, since adding the literal "\0" would append nothing.
  // {"A", "B"} becomes 41 00 42 00.
  for (const std::string& n : list) body += n + std::string(1, '\0');
  return body;
}

TEST_F(LanBind, AnswersEveryNameInOrderWithZeroForUnpublished) {
  EXPECT_EQ(bind(0, 1, names({"A", "B", "C"})), (std::vector<uint32_t>{tag(1, 1), 0, tag(1, 3)}));
  ASSERT_EQ(msgs_.station.size(), 1u);
  EXPECT_NE(msgs_.station[0].find("ALPHA: Tag B (Analog) is not published to ALPHA"), std::string::npos);
  EXPECT_EQ(msgs_.task.size(), 1u);
  // Three answers end at byte 24; that byte would still be 0xEE if the call had left the rest of
  // the buffer alone.
  EXPECT_EQ(resp_[12 + 4 * 3], 0) << "cleared past the answers";
}

TEST_F(LanBind, TypeGroupAndBodyEdges) {
  // DIG exists but as type 0, so a bind as type 1 gets 0 and a different message from that for a
  // name not published at all.
  EXPECT_EQ(bind(0, 1, names({"DIG"})), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(any_has(msgs_.station, "Tag DIG is not published as Analog to ALPHA"));
  // G1TAG is published to G1 alone: BETA is a member and gets the id, GAMMA is in "ALL" only and
  // gets 0.
  EXPECT_EQ(bind(1, 1, names({"G1TAG"})), (std::vector<uint32_t>{tag(1, 5)}));
  EXPECT_EQ(bind(2, 1, names({"G1TAG"})), (std::vector<uint32_t>{0}));
  // An empty name ends the list; an unterminated last name is not answered.
  EXPECT_EQ(bind(0, 1, names({"A", "", "C"})).size(), 1u);
  // C is a published name, so it is the missing NUL and not an unknown tag that leaves one answer.
  EXPECT_EQ(bind(0, 1, names({"A"}) + "C").size(), 1u);
  // A 40-character unpublished name is reported by its first 24 characters.
  msgs_.station.clear();
  bind(0, 1, names({std::string(40, 'Q')}));
  EXPECT_TRUE(any_has(msgs_.station, "Tag " + std::string(24, 'Q') + "... (Analog)"));
  // Names over 51 characters: 0:0 and BADTAG.
  msgs_.station.clear();
  // A name of 40 Ns is published, so a search that compared just the beginning of this one could
  // find it by mistake.
  EXPECT_EQ(bind(0, 1, names({std::string(60, 'N')})), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(any_has(msgs_.station, "is not published to ALPHA"));
  // A type outside 0..5: 0:0 for every name, no report.
  msgs_.station.clear();
  // Both names are published as type 1, so the zeros come from the type and not from the names.
  EXPECT_EQ(bind(0, 9, names({"A", "C"})), (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(msgs_.station.empty());
}

TEST_F(LanBind, ResponseNeverOutgrowsItsBuffer) {
  std::string body;
  for (int i = 0; i < 300; i++) body += std::string("A") + '\0';
  std::vector<uint32_t> ids = bind(0, 1, body, 512);
  // 300 answers would need 12 + 4 * 300 = 1212 bytes; 512 bytes have room for 125. The last of
  // these is checked as well, so the buffer is used to its end.
  EXPECT_EQ(ids.size(), (512u - 12) / 4);
  EXPECT_EQ(ids.back(), tag(1, 1));
}

}  // namespace
