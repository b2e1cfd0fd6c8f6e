// NODEFORGE as a real process over configuration tables written with the
// container writer and the record codecs; its definition files are compared
// byte for byte with the files of tests/data/nf_make_golden.py.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/ct/ct.h"
#include "devtools/dtl/forgerec.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Marks a group slot as unused by its id, not its kind: NoValidEntriesWhileOtherSectionsAreWritten
// gives a read slot kind 0 with a real id and still gets an rntl file.
constexpr uint32_t NONE = 0xFFFFFFFFu;

// One table as write_ct stores it. The length of header becomes the table's header size, so an
// empty one means no header block. Each entry of records must hold record_size bytes, because the
// container writer gets just a pointer to it.
struct Table {
  std::string name;
  uint16_t type;
  Bytes header;
  uint32_t record_size;
  std::vector<Bytes> records;
};

// Builds one encoded station record. head must hold at least 6 bytes, and text with its terminator
// must fit StationRec's field, as neither copy checks a length. The fixture's address 017 is an
// octal literal, 15 in decimal, and the library log prints it back as 17.
Bytes station(std::vector<uint8_t> head, uint16_t lsta, uint16_t port, const char* text,
              uint16_t address, uint16_t family) {
  StationRec s{};
  memcpy(s.head, head.data(), 6);
  s.lsta = lsta;
  s.port = port;
  strcpy(s.text, text);
  s.address = address;
  s.family = family;
  Bytes b(STATION_RECORD_SIZE);
  station_encode(b.data(), &s);
  return b;
}

// Builds one encoded tag record. The struct starts zeroed, so a field not set here is encoded as
// 0; addr must fit the address field with its terminator.
Bytes tag(uint16_t kind, uint32_t id, uint16_t lsta, const char* addr, uint16_t type = 0) {
  TagRec r{};
  r.kind = kind;
  r.tag_id = id;
  r.lsta = lsta;
  strcpy(r.address, addr);
  r.data_type = type;
  Bytes b(TAG_RECORD_SIZE);
  tag_record_encode(b.data(), &r);
  return b;
}

Bytes port(const char* name, uint16_t number) {
  PortRec p{};
  strcpy(p.name, name);
  p.port = number;
  Bytes b(PORT_RECORD_SIZE);
  port_encode(b.data(), &p);
  return b;
}

// Gives n consecutive byte values, so a byte written to the wrong place shows in a comparison:
// seq(0x40, 18) runs from 0x40 to 0x51.
Bytes seq(int from, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}

using Group = std::vector<std::pair<uint16_t, uint32_t>>;
// All four slots are spelled out because device_header reads indices 0 to 3 of each group without
// checking its size.
const Group kEmpty = {{0, NONE}, {0, NONE}, {0, NONE}, {0, NONE}};

// A device table header block of 80 bytes from its fields, through the
// header codec.
Bytes device_header(const Bytes& carried, uint16_t w6, uint16_t w8, uint16_t w10,
                    const Group& r, uint16_t w36, const Group& w, const Bytes& tail) {
  // The numbers in the names are byte offsets: 6 carried bytes, words at 6, 8 and 10, four read
  // slots of 6 bytes from 12, a word at 36, four write slots from 38, and 18 carried bytes from
  // 62, which ends at 80.
  DeviceHeader d{};
  memcpy(d.carried0, carried.data(), 6);
  d.unsolicited = w6;
  d.exception = w8;
  d.word10 = w10;
  // Both groups must have exactly the four slots the header has room for; a shorter one would be
  // read past its end.
  for (int i = 0; i < 4; ++i) {
    d.read[i] = {r[i].first, r[i].second};
    d.write[i] = {w[i].first, w[i].second};
  }
  d.word36 = w36;
  memcpy(d.carried62, tail.data(), 18);
  Bytes h(DEVICE_HEADER_SIZE, 0);
  device_header_encode(h.data(), &d);
  return h;
}

// A header with one read slot in use and the write group empty, which makes a table yield an rntl
// file and no wntl file. The two filler words and the carried bytes have distinct values, so the
// golden comparison catches a swap.
Bytes read_header() {
  return device_header(seq(1, 6), 0, 0, 0x2222, {{5, 0x00010002}, {0, NONE}, {0, NONE}, {0, NONE}},
                       0x3333, kEmpty, seq(0x40, 18));
}

// Splits text at newlines and drops them. Empty text gives an empty vector, which is why callers
// assert on the size before they use front() or an index.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives each test its own application folder with an empty ct/ folder. A test writes tables with
// write_ct, runs one of the two programs as a child process, and then judges the exit status, the
// output, the files under dct/ and the library log.
class NodeForge : public ::testing::Test {
 protected:
  // The dct/ folder is left out on purpose of the tests: the programs create it, and a test that
  // needs old files there makes it first.
  void SetUp() override {
    app_ = tmp_.file("app");
    mkdir(app_.c_str(), 0755);
    mkdir((app_ + "/ct").c_str(), 0755);
    log_ = tmp_.file("dtl.log");
  }
  // Writes a whole container file, replacing one of the same name, as tests that call it twice
  // rely on. A failed ASSERT returns from this method alone, so the calling test carries on with
  // an incomplete table.
  void write_ct(const char* name, const std::vector<Table>& tables) {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, (app_ + "/ct").c_str(), name), CT_OK);
    for (const Table& t : tables) {
      ASSERT_EQ(ct_add_table(&ct, t.name.c_str(), t.type, static_cast<uint32_t>(t.header.size()),
                             t.record_size),
                CT_OK);
      if (!t.header.empty()) {
        ASSERT_EQ(ct_write_table_header(&ct, t.header.data()), CT_OK);
      }
      // The current record count is the index of the next free record, so the loop appends the
      // records in order.
      for (const Bytes& r : t.records)
        ASSERT_EQ(ct_write_record(&ct, r.data(), ct.entry.record_count), CT_OK);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  // Two stations, numbers 1 and 2, that differ in text, address and family. Tests that need a
  // device table to resolve its tags put this table in front of it.
  Table stations() {
    return {"STATIONS", 'S', {'H', 'D', 'R', '1'}, STATION_RECORD_SIZE,
            {station(seq(1, 6), 1, 0, "AB:LOCAL", 017, 4),
             station(seq(7, 6), 2, 0, "AB:ETH", 5, 6)}};
  }
  // The network fixture: stations, then R, X, E, U and a table that
  // enables no section.
  void net_fixture() {
    // Two of the four write slots are in use. Together with the exception word 1 in DEVE's header
    // they make that one table yield both an entl and a wntl file.
    const Group wgroup = {{9, 0x00050006}, {1, 0x00070008}, {0, NONE}, {0, NONE}};
    // The order of the tables sets the numbers in the file names: DEVR is 1, XTAB is not counted,
    // DEVE is 2 and DEVU is 3, giving R001, E002 and U003. Moving or inserting a device table
    // renames the expected files.
    write_ct("netdtl.ct",
             {stations(),
              {"DEVR", 'R', read_header(), TAG_RECORD_SIZE,
               {tag(1, 0x00010001, 1, "N7:0"), tag(1, 0x00020001, 1, "N7:5"),
                tag(2, 0x00030002, 1, "F8:0"), tag(0, 0x00040003, 2, "B3/17")}},
              {"XTAB", 'X', Bytes(80, 0), TAG_RECORD_SIZE, {tag(1, 9, 1, "N7:0")}},
              {"DEVE", 'E',
               device_header(seq(0xA0, 6), 0, 1, 1, kEmpty, 2, wgroup, seq(0x60, 18)),
               TAG_RECORD_SIZE,
               {tag(0, 0x10, 1, "N7:3/5"), tag(1, 0x11, 1, "N7:10"), tag(0, 0x12, 1, "B3:2/4")}},
              {"DEVU", 'U', device_header(Bytes(6, 0), 7, 0, 0, kEmpty, 0, kEmpty, Bytes(18, 0)),
               TAG_RECORD_SIZE,
               {tag(1, 0x20, 1, "017"), tag(1, 0x21, 1, "020"), tag(4, 0x22, 1, "022")}},
              {"DEVN", '_', device_header(Bytes(6, 0), 0, 0, 0, kEmpty, 0, kEmpty, Bytes(18, 0)),
               TAG_RECORD_SIZE, {tag(1, 0x30, 1, "N7:0")}}});
  }
  // In this variant each 'A' table names its port in a 24-byte zero-padded header, which must
  // match a record of the port table. The station records also carry port 99, a value that must
  // not turn up in the logged defines.
  void kt_fixture() {
    Bytes porta(24, 0), portb(24, 0);
    memcpy(porta.data(), "PORTA", 5);
    memcpy(portb.data(), "PORTB", 5);
    write_ct("ktdtl.ct",
             {{"PORTS", 'S', {'K', 'H'}, PORT_RECORD_SIZE, {port("PORTA", 2), port("PORTB", 0)}},
              {"ASTA", 'A', porta, STATION_RECORD_SIZE,
               {station(seq(0x31, 6), 7, 99, "3", 1, 4)}},
              {"ASTB", 'A', portb, STATION_RECORD_SIZE,
               {station(seq(0x41, 6), 3, 99, "2", 2, 4)}},
              {"KR", 'R', read_header(), TAG_RECORD_SIZE,
               {tag(1, 0x100, 7, "N7:0"), tag(1, 0x101, 3, "N7:1")}}});
  }
  // The result of one child process: code is -1 if it did not exit normally, and out includes
  // standard error just when the run asked for it to be merged.
  struct Run {
    int code;
    std::string out;
  };
  // Runs a program to its end with the test's folders in its environment. The arguments in more
  // follow those in args, which lets nodeforge_limited put the shell's own arguments first.
  Run run(const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env = {}, const std::vector<std::string>& more = {},
          kxt::Stderr err = kxt::Stderr::kInherit) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), more.begin(), more.end());
    env.push_back("KXAPP=" + app_);
    env.push_back("KXHOME=" + std::string(KX_HOME_DIR));
    env.push_back("KXDTL_LOG=" + log_);
    kxt::Child c(argv, env, kxt::Session::kTest, err);
    // No program prints this line, so the wait reads the output to its end instead of stopping at
    // a match; the exit status is collected after that.
    c.wait_line("\x01never\x01");
    const kxt::ExitStatus s = c.wait();
    EXPECT_TRUE(s.exited);
    // No test expects -1, so a child ended by a signal cannot pass for one that exited with an
    // expected status.
    return {s.exited ? s.code : -1, c.output()};
  }
  // nodeforge through a shell that limits its address space to 256 MB (a
  // sanitizer build, whose shadow memory needs far more, gets the same
  // bound as its allocator's largest allocation instead, and no shell),
  // its standard error in the output.
  Run nodeforge_limited(std::vector<std::string> args) {
    // Options already in the environment go first, so the bound added after them wins. 268435456
    // bytes is 256 x 1024 x 1024, the same 256 MB as in the shell branch, and with
    // allocator_may_return_null=0 a larger request ends the process instead of returning null.
    if (kxt::sanitized()) {
      const char* asan = getenv("ASAN_OPTIONS");
      return run(KX_HELPER_NODEFORGE, std::move(args),
                 {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":max_allocation_size=268435456:allocator_may_return_null=0"},
                 {}, kxt::Stderr::kMerged);
    }
    // ulimit -v counts in kilobytes, so 262144 is 256 MB. The shell takes the first argument after
    // the command string as $0, here the program path, and the rest as $@. exec replaces the
    // shell, so the exit status is nodeforge's own.
    return run("/bin/sh", {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", KX_HELPER_NODEFORGE}, {}, args,
               kxt::Stderr::kMerged);
  }
  Run nodeforge(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return run(KX_HELPER_NODEFORGE, std::move(args), std::move(env));
  }
  Run kelpforge(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return run(std::string(KX_HOME_DIR) + "/bin/kelpforge", std::move(args), std::move(env));
  }
  // Lists the definition files in sorted order, since readdir promises none. A missing dct/ folder
  // gives an empty list, and names that start with a dot are left out.
  std::vector<std::string> dct_files() {
    std::vector<std::string> names;
    if (DIR* d = opendir((app_ + "/dct").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dct(const std::string& name) { return kxt::read_file(app_ + "/dct/" + name); }
  std::string golden(const std::string& name) {
    return kxt::read_file(std::string(KX_SOURCE_DIR) + "/devtools/nodeforge/tests/data/nf_" +
                          name);
  }
  // Maps each definition file to its modification time and inode, as in "1000000000.0/42". The
  // inode reveals a file replaced by a new one even where the two times are equal.
  std::map<std::string, std::string> times() {
    std::map<std::string, std::string> t;
    for (const std::string& n : dct_files()) {
      struct stat st;
      stat((app_ + "/dct/" + n).c_str(), &st);
      t[n] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             "/" + std::to_string(st.st_ino);
    }
    return t;
  }
  kxt::TempDir tmp_;
  std::string app_, log_;
};

TEST_F(NodeForge, NetworkFilesMatchTheGoldenFiles) {
  net_fixture();
  // -R forces regeneration, so the outcome does not depend on file times.
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"entlE002.dct", "lntl.dct", "pntl.dct",
                                                   "rntlR001.dct", "untlU003.dct",
                                                   "wntlE002.dct"}));
  for (const char* f : {"lntl.dct", "pntl.dct", "rntlR001.dct", "entlE002.dct", "wntlE002.dct",
                        "untlU003.dct"})
    EXPECT_EQ(dct(f), golden(f)) << f;
  const auto l = lines(kxt::read_file(log_));
  ASSERT_FALSE(l.empty());
  // The log frames the session: the first line must be the successful open and the last one the
  // close, so a run that leaves the library open fails here.
  EXPECT_EQ(l.front(), "dtl_init(5000) = 0");
  EXPECT_EQ(l.back(), "dtl_uninit(0) = 0");
  // The 17 in this line is station 1's address in octal. The closing 1 is particular to the
  // network variant; the KT test expects 0 there.
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "dtl_c_define($N7:0,100,RAW,MODIFY,AB:LOCAL,17,PLC5,1) = 0 id 1"),
            l.end());
}

TEST_F(NodeForge, VerboseTexts) {
  net_fixture();
  // "/r" has to work as "-R" does.
  const Run r = nodeforge({"/r", "-v"});
  EXPECT_EQ(r.code, 0);
  // DEVR's four tags fall into three packets: N7:0 with N7:5, F8:0, and B3/17 on station 2. A
  // packet takes 102 bytes and a tag 8, so the area is 3 x 102 + 4 x 8 = 338.
  EXPECT_NE(r.out.find(" Processing the netdtl device\n Processing DEVR\n to produce :\n"
                       "    Definition file : rntlR001.dct\n \t\tTags    4\n \t\tPackets 3\n"
                       " \t\t  DSDEF area 338\n"),
            std::string::npos)
      << r.out;
}

TEST_F(NodeForge, KtFilesMatchTheGoldenFiles) {
  kt_fixture();
  const Run r = kelpforge({"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lktl.dct", "pktl.dct", "rktlR001.dct"}));
  for (const char* f : {"lktl.dct", "pktl.dct", "rktlR001.dct"})
    EXPECT_EQ(dct(f), golden(f)) << f;
  const auto l = lines(kxt::read_file(log_));
  // Counts the define lines, because the loop below would also pass on a log that has none.
  int defines = 0;
  for (const std::string& line : l)
    if (line.rfind("dtl_c_define(", 0) == 0) {
      ++defines;
      EXPECT_NE(line.find(",PLC5,0) = "), std::string::npos) << line;
    }
  EXPECT_GT(defines, 0);
  // Station 3 has text "2" and address 2, hence the "2,2" in this line.
  EXPECT_NE(std::find(l.begin(), l.end(), "dtl_c_define($N7:1,100,RAW,MODIFY,2,2,PLC5,0) = 0 id 1"),
            l.end());
}

TEST_F(NodeForge, ProgramNames) {
  net_fixture();
  const std::string lower = tmp_.file("nforge"), other = tmp_.file("Xforge");
  // Links under two names start the same binary, so the differing results come from the name it
  // was called by.
  ASSERT_EQ(symlink(KX_HELPER_NODEFORGE, lower.c_str()), 0);
  ASSERT_EQ(symlink(KX_HELPER_NODEFORGE, other.c_str()), 0);
  Run r = run(other, {"-R"});
  EXPECT_EQ(r.out, "illegal task name Xforge\n");
  EXPECT_EQ(r.code, 1);
  // Has to be checked before the second run, which does write files.
  EXPECT_TRUE(dct_files().empty());
  r = run(lower, {"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dct("rntlR001.dct"), golden("rntlR001.dct"));
}

TEST_F(NodeForge, UpToDateTouchesNothing) {
  net_fixture();
  ASSERT_EQ(nodeforge({"-R"}).code, 0);
  const auto before = times();
  // Guards the comparisons below: two empty maps would be equal and prove nothing.
  ASSERT_EQ(before.size(), 6u);
  Run r = nodeforge({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(times(), before);
  // A newer configuration table regenerates.
  const struct timespec future[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  // A time 100 seconds ahead makes the table newer than the files just written, however coarse the
  // file system's clock is.
  ASSERT_EQ(utimensat(AT_FDCWD, (app_ + "/ct/netdtl.ct").c_str(), future, 0), 0);
  r = nodeforge({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(times(), before);
  EXPECT_EQ(dct("rntlR001.dct"), golden("rntlR001.dct"));
}

TEST_F(NodeForge, MissingTableWithRegenerateDeletesTheVariantsFiles) {
  // The old files are two of nodeforge's own, one of the KT variant and one unrelated, to show
  // that the deletion is limited to the first two.
  mkdir((app_ + "/dct").c_str(), 0755);
  for (const char* f : {"lntl.dct", "rntlR001.dct", "lktl.dct", "notes.txt"})
    kxt::write_file(app_ + "/dct/" + f, "old");
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n ERROR: Unable to open netdtl.CT\n");
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lktl.dct", "notes.txt"}));
  // Without -R the missing table means there is nothing to do.
  const Run quiet = nodeforge({});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, " netdtl.ct not found: nothing to generate\n");
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lktl.dct", "notes.txt"}));
}

// A damaged table file whose entry gives a record size past the end of the
// file: nodeforge refuses it at once with "Bad read on file <table>" and
// status 1 within 256 MB of address space, and the old definition files
// stay as they were when the station table is the damaged one.
TEST_F(NodeForge, TableRunningPastTheFileIsRefusedAtOnce) {
  net_fixture();
  ASSERT_EQ(nodeforge({"-R"}).code, 0);
  std::map<std::string, std::string> before;
  for (const std::string& n : dct_files()) before[n] = dct(n);
  const std::string good = kxt::read_file(app_ + "/ct/netdtl.ct");
  struct Case {
    uint32_t entry;  // 0 STATIONS, 1 DEVR
    uint32_t record_size;
    const char* table;
  } cases[] = {{0, 0x7FFFFFFFu, "STATIONS"}, {0, 0xFFFFFFFFu, "STATIONS"}, {1, 0x7FFFFFFFu, "DEVR"}};
  for (const Case& c : cases) {
    std::string data = good;
    // The directory starts 8 bytes into the file with 28 bytes per entry, and the record size is
    // 20 bytes into an entry: byte 28 for STATIONS and 8 + 28 + 20 = 56 for DEVR. Each case starts
    // from the good copy, so one damage does not add to the next.
    ct_put_u32(reinterpret_cast<uint8_t*>(data.data()) + 8 + 28 * c.entry + 20, c.record_size);
    kxt::write_file(app_ + "/ct/netdtl.ct", data);
    const Run r = nodeforge_limited({"-R"});
    EXPECT_EQ(r.code, 1) << c.table << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("Bad read on file ") + c.table + "\n"), std::string::npos)
        << r.out;
    // Unchanged files are required just for a damaged station table. Station and port files are
    // written ahead of the device tables, so damage in DEVR is met later in the run.
    if (c.entry == 0) {
      std::map<std::string, std::string> after;
      for (const std::string& n : dct_files()) after[n] = dct(n);
      EXPECT_EQ(after, before);
    }
  }
}

// A network table without a station table cannot give any definition file:
// it is reported, the run ends with status 1 and the old files stay as
// they were, also with -R and in the KT variant.
TEST_F(NodeForge, NoStationTableKeepsTheOldFiles) {
  net_fixture();
  ASSERT_EQ(nodeforge({"-R"}).code, 0);
  std::map<std::string, std::string> before;
  for (const std::string& n : dct_files()) before[n] = dct(n);
  const auto times_before = times();
  // Replaces the good table by one with a device table alone, so the files from the first run are
  // now the old ones.
  write_ct("netdtl.ct", {{"DEVR", 'R', read_header(), TAG_RECORD_SIZE, {tag(1, 0x10001, 1, "N7:0")}}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-R"}}) {
    const Run r = nodeforge(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("netdtl.CT holds no station table"), std::string::npos) << r.out;
    std::map<std::string, std::string> after;
    for (const std::string& n : dct_files()) after[n] = dct(n);
    EXPECT_EQ(after, before);
    // Equal contents would not rule out a rewrite with the same bytes; equal times and inodes do.
    EXPECT_EQ(times(), times_before);
  }
  write_ct("ktdtl.ct", {{"KR", 'R', read_header(), TAG_RECORD_SIZE, {tag(1, 0x100, 7, "N7:0")}}});
  const Run k = kelpforge({"-R"});
  EXPECT_EQ(k.code, 1) << k.out;
  EXPECT_NE(k.out.find("ktdtl.CT holds no station table"), std::string::npos) << k.out;
  // The files looked at here are nodeforge's, which a failing kelpforge must leave alone as well.
  EXPECT_EQ(times(), times_before);
}

TEST_F(NodeForge, Usage) {
  Run r = nodeforge({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: nodeforge ", 0), 0u) << r.out;
  r = kelpforge({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: kelpforge ", 0), 0u) << r.out;
  // Help ends the run before generation, though both calls had an application folder set.
  EXPECT_TRUE(dct_files().empty());
}

TEST_F(NodeForge, MissingDirectoriesAreReportedFirst) {
  mkdir((app_ + "/dct").c_str(), 0755);
  kxt::write_file(app_ + "/dct/lntl.dct", "old");
  // These children are started directly because run() would put the test's KXAPP and KXHOME in the
  // environment. An empty KXAPP counts as none.
  kxt::Child c({KX_HELPER_NODEFORGE, "-R"}, {"KXAPP=", "KXHOME=" + std::string(KX_HOME_DIR)});
  c.wait_line("\x01never\x01");
  EXPECT_EQ(c.wait().code, 1);
  EXPECT_NE(c.output().find("No application directory"), std::string::npos);
  kxt::Child n({KX_HELPER_NODEFORGE, "-R", "-A" + app_ + "/nosuch"}, {"KXHOME=" + std::string(KX_HOME_DIR)});
  n.wait_line("\x01never\x01");
  EXPECT_EQ(n.wait().code, 1);
  EXPECT_NE(n.output().find("Application directory " + app_ + "/nosuch not found"), std::string::npos) << n.output();
  // Without KXHOME a program in an installation's bin/ takes that
  // installation; a copy outside any bin/ folder has none.
  const std::string loose = tmp_.file("loose");
  mkdir(loose.c_str(), 0755);
  mkdir((loose + "/tools").c_str(), 0755);
  ASSERT_EQ(symlink((std::string(KX_HOME_DIR) + "/lib").c_str(), (loose + "/lib").c_str()), 0);
  // A real copy instead of a link, so the program's own path does not lead back to the
  // installation's bin/. The copy is then made executable by hand.
  kxt::write_file(loose + "/tools/nodeforge", kxt::read_file(KX_HELPER_NODEFORGE));
  ASSERT_EQ(chmod((loose + "/tools/nodeforge").c_str(), 0755), 0);
  kxt::Child d({loose + "/tools/nodeforge", "-R", "-A" + app_}, {"KXHOME="});
  d.wait_line("\x01never\x01");
  EXPECT_EQ(d.wait().code, 1);
  EXPECT_NE(d.output().find("No installation directory"), std::string::npos);
  // All three runs had -R, yet the old file is still there: the folders are checked before
  // anything is deleted.
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lntl.dct"}));
}

TEST_F(NodeForge, DuplicateStationStopsAfterPortAndStationFiles) {
  Table s = stations();
  // Number 1 is already taken by the first record of stations(). The message pads it to three
  // digits, 001.
  s.records.push_back(station(seq(20, 6), 1, 0, "AB:X", 1, 4));
  write_ct("netdtl.ct", {s, {"DEVR", 'R', read_header(), TAG_RECORD_SIZE, {tag(1, 1, 1, "N7:0")}}});
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\n *****ERROR: Duplicate Station Definition found.\t\t\t\t\t   Logical Station 001\n");
  // Finding these two files shows the order of work: ports and stations are written first, the
  // duplicate stops the run next, and no device table is reached.
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lntl.dct", "pntl.dct"}));
  EXPECT_EQ(kxt::read_file(log_), "");  // the library was never opened
}

TEST_F(NodeForge, NoValidEntriesWhileOtherSectionsAreWritten) {
  write_ct("netdtl.ct",
           {stations(),
            {"DEVR", 'R',
             device_header(Bytes(6, 0), 1, 0, 0, {{0, 0x00010001}, {0, NONE}, {0, NONE}, {0, NONE}},
                           0, kEmpty, Bytes(18, 0)),
             TAG_RECORD_SIZE, {tag(1, 1, 1, "N7:0")}}});
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.out,
            "nodecust(unsolicited_read) only PLC-2 style addressing supported\nNo valid entries\n");
  EXPECT_EQ(r.code, 1);  // the tag was left out of the unsolicited section
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lntl.dct", "pntl.dct", "rntlR001.dct"}));
}

TEST_F(NodeForge, DsdefLimit) {
  // One packet of 8179 tags: 102 + 8 x 8179 = 65534 bytes, kept. Four
  // packets of 8141 tags in all: 4 x 102 + 8 x 8141 = 65536 bytes, deleted.
  Table a{"BIGA", 'R', read_header(), TAG_RECORD_SIZE, {}};
  // All tags share one address, so they stay in a single packet and the area grows by 8 bytes a
  // tag.
  for (int i = 0; i < 8179; ++i) a.records.push_back(tag(1, static_cast<uint32_t>(i), 1, "N7:0"));
  Table b{"BIGB", 'R', read_header(), TAG_RECORD_SIZE, {}};
  for (int i = 0; i < 8138; ++i) b.records.push_back(tag(1, static_cast<uint32_t>(i), 1, "N7:0"));
  // Each of these addresses is too far from the others to share a packet, so they add three
  // packets and three tags to the 8138 above.
  for (const char* addr : {"N7:200", "N7:400", "N7:600"}) b.records.push_back(tag(1, 9, 1, addr));
  write_ct("netdtl.ct", {stations(), a, b});
  const Run r = nodeforge({"-R"}, {"KXDTL_LOG="});
  EXPECT_EQ(r.out, "\n ***** ERROR : DSDEF area exceeded 64K \n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lntl.dct", "pntl.dct", "rntlR001.dct"}));
  const std::string f = dct("rntlR001.dct");
  // The fixed part is 86 bytes: the 80-byte header, a 16-bit word and a 32-bit area size. Then
  // come 4 bytes per tag, the area itself and 22 closing bytes, 86 + 32716 + 65534 + 22 = 98358 in
  // all.
  ASSERT_EQ(f.size(), 86u + 4 * 8179 + 65534 + 22);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(ct_get_u16(p + 80), static_cast<uint16_t>(4 * 8179));
  EXPECT_EQ(ct_get_u32(p + 82), 65534u);
}

TEST_F(NodeForge, DtlInitRetries) {
  net_fixture();
  // The setting makes the first three opens return 2; the run must keep trying and still end with
  // status 0.
  const Run r = nodeforge({"-R"}, {"KXDTL_INITFAIL=3"});
  EXPECT_EQ(r.code, 0);
  const auto l = lines(kxt::read_file(log_));
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "dtl_init(5000) = 2");
  EXPECT_EQ(l[1], "dtl_init(5000) = 2");
  EXPECT_EQ(l[2], "dtl_init(5000) = 2");
  EXPECT_EQ(l[3], "dtl_init(5000) = 0");
  // The exact count also rules out a further open after the one that succeeded.
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) { return s.rfind("dtl_init", 0) == 0; }),
            4);
}

TEST_F(NodeForge, KtUsesTheFirstThousandPortRecords) {
  Table s{"PORTS", 'S', {}, PORT_RECORD_SIZE, {}};
  for (int i = 0; i < 1000; ++i)
    s.records.push_back(port(("P" + std::to_string(i)).c_str(), static_cast<uint16_t>(i)));
  // Record 1001 lies past the limit. It is dropped without an error, as the status 0 below shows.
  s.records.push_back(port("LATE", 4000));
  Bytes hdr(24, 0);
  memcpy(hdr.data(), "P999", 4);
  write_ct("ktdtl.ct", {s, {"AS", 'A', hdr, STATION_RECORD_SIZE, {station(seq(1, 6), 5, 0, "1", 0, 4)}}});
  const Run r = kelpforge({"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string p = dct("pktl.dct");
  // The file is a 16-bit count and 22 bytes per port, so 2 + 22 x 1000 = 22002 bytes, with P999 as
  // the last record at 2 + 22 x 999 = 21980.
  ASSERT_EQ(p.size(), 2u + 22 * 1000);
  EXPECT_EQ(ct_get_u16(reinterpret_cast<const uint8_t*>(p.data())), 1000);
  EXPECT_EQ(p.substr(2 + 22 * 999, 5), std::string("P999\0", 5));
  // A station takes 8 bytes: its 6 head bytes and its number, low byte first. The explicit length
  // keeps the closing zero, which would otherwise end the string.
  EXPECT_EQ(dct("lktl.dct"), std::string("\x01\x02\x03\x04\x05\x06\x05\x00", 8));
}

TEST_F(NodeForge, KtPortRefusalsAndUnknownPortNames) {
  Bytes hdr(24, 0);
  memcpy(hdr.data(), "NOPE", 4);
  write_ct("ktdtl.ct", {{"PORTS", 'S', {}, PORT_RECORD_SIZE, {port("PA", 1)}},
                        {"AS", 'A', hdr, STATION_RECORD_SIZE, {station(seq(1, 6), 5, 0, "1", 0, 4)}}});
  Run r = kelpforge({"-R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n ***** ERROR : Table AS names no port record (NOPE)\n");
  // This table has no 'A' table at all, so the port number is refused on its own account.
  write_ct("ktdtl.ct", {{"PORTS", 'S', {}, PORT_RECORD_SIZE, {port("PA", 65535)}}});
  r = kelpforge({"-R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n *****ERROR: Port number 65535 of port PA is out of range\n");
  EXPECT_TRUE(dct_files().empty());
}

TEST_F(NodeForge, TwoATablesOnOnePortShareIt) {
  Bytes hdr(24, 0);
  memcpy(hdr.data(), "PA", 2);
  // PA is the second port record and both tables name it. Their stations must come out in table
  // order, the second one's head running from 0x0b (11) to 0x10 (16).
  write_ct("ktdtl.ct",
           {{"PORTS", 'S', {}, PORT_RECORD_SIZE, {port("PB", 0), port("PA", 1)}},
            {"A1", 'A', hdr, STATION_RECORD_SIZE, {station(seq(1, 6), 5, 0, "1", 0, 4)}},
            {"A2", 'A', hdr, STATION_RECORD_SIZE, {station(seq(11, 6), 6, 0, "1", 0, 4)}}});
  const Run r = kelpforge({"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dct("lktl.dct"), std::string("\x01\x02\x03\x04\x05\x06\x05\x00"
                                         "\x0b\x0c\x0d\x0e\x0f\x10\x06\x00", 16));
}

}  // namespace

namespace {

TEST_F(NodeForge, OrdinalsCountDeviceTablesOnly) {
  // The same header serves all three tables, so the table type alone decides that X1 gives no file
  // and takes no number.
  const Bytes e = device_header(Bytes(6, 0), 0, 1, 0, kEmpty, 0, kEmpty, Bytes(18, 0));
  write_ct("netdtl.ct", {stations(),
                         {"E1", 'E', e, TAG_RECORD_SIZE, {tag(1, 1, 1, "N7:0")}},
                         {"X1", 'X', e, TAG_RECORD_SIZE, {tag(1, 2, 1, "N7:0")}},
                         {"E2", 'E', e, TAG_RECORD_SIZE, {tag(1, 3, 1, "N7:1")}}});
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"entlE001.dct", "entlE002.dct", "lntl.dct",
                                                   "pntl.dct"}));
}

TEST_F(NodeForge, BadTablesAreReportedAndSkipped) {
  // ODD's records are 30 bytes instead of TAG_RECORD_SIZE, and NONE has neither header nor
  // records.
  Table odd{"ODD", 'R', read_header(), 30, {Bytes(30, 0)}};
  Table empty{"NONE", 'R', {}, TAG_RECORD_SIZE, {}};
  Table good{"GOOD", 'R', read_header(), TAG_RECORD_SIZE, {tag(1, 1, 1, "N7:0")}};
  write_ct("netdtl.ct", {stations(), odd, empty, good});
  const Run r = nodeforge({"-R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\n ***** ERROR : Bad CT file record size file : ODD\n"
            "\n ***** ERROR : File NONE has zero length\n");
  // GOOD becomes R003, not R001: a bad device table is skipped but keeps its number, so the names
  // of later files do not shift. The status is 1 although this file was written.
  EXPECT_EQ(dct_files(), (std::vector<std::string>{"lntl.dct", "pntl.dct", "rntlR003.dct"}));
}

TEST_F(NodeForge, RegenerationCheckPrefersTheExeName) {
  net_fixture();
  const std::string home = tmp_.file("home");
  mkdir(home.c_str(), 0755);
  mkdir((home + "/bin").c_str(), 0755);
  // No program file in the installation: every run regenerates.
  ASSERT_EQ(nodeforge({"-P" + home}).code, 0);
  auto before = times();
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(nodeforge({"-P" + home}).code, 0);
  EXPECT_NE(times(), before);
  // An older program file: up to date.
  kxt::write_file(home + "/bin/nodeforge", "x");
  // 1000000000 seconds after the epoch is in 2001, well before the definition files were written.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (home + "/bin/nodeforge").c_str(), past, 0), 0);
  before = times();
  ASSERT_EQ(nodeforge({"-P" + home}).code, 0);
  EXPECT_EQ(times(), before);
  // A newer "nodeforge.exe" is the one that counts.
  kxt::write_file(home + "/bin/nodeforge.exe", "x");
  const struct timespec future[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (home + "/bin/nodeforge.exe").c_str(), future, 0), 0);
  ASSERT_EQ(nodeforge({"-P" + home}).code, 0);
  EXPECT_NE(times(), before);
}

}  // namespace

// nodeforge over every call it makes under the application folder, a
// first run (no definition files yet) and a later one (a newer table
// regenerates them): each call failed with EIO, each write with ENOSPC,
// and the run killed before each. A failed run puts every definition file
// back as it found it, a killed one leaves no logical-station file that
// could pass for up to date, and the next normal run writes what a clean
// run writes and leaves no temporary file (kxfaultloop.h).
class NodeForgeFaults : public NodeForge, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

// The first parameter picks the starting state, false for no definition files and true for
// existing ones; the second picks the slice of the fault points that this instance works through.
TEST_P(NodeForgeFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  net_fixture();
  if (std::get<0>(GetParam())) {
    ASSERT_EQ(nodeforge({"-R"}).code, 0);
    const struct timespec future[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
    // The loop runs nodeforge without -R, so the newer table is what makes it regenerate over the
    // existing files.
    ASSERT_EQ(utimensat(AT_FDCWD, (app_ + "/ct/netdtl.ct").c_str(), future, 0), 0);
  }
  // The snapshot and the fault log both lie outside app_, so restoring the folder before a run
  // touches neither.
  const std::string pristine = tmp_.file("pristine");
  kxt::copy_tree(app_, pristine);
  kxt::FaultLoop loop;
  loop.prog = "nodeforge";
  loop.path = app_ + "/";
  loop.log = tmp_.file("fault.log");
  loop.outputs = app_ + "/dct";
  loop.reset = [&] { kxt::copy_tree(pristine, app_); };
  // Starts at -1 because the counting run has fault settings too and brings it to 0. Runs without
  // settings add nothing.
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    std::vector<std::string> env = {"KXAPP=" + app_, "KXHOME=" + std::string(KX_HOME_DIR), "KXDTL_LOG=" + log_};
    env.insert(env.end(), fault.begin(), fault.end());
    kxt::Child c({KX_HELPER_NODEFORGE}, env);
    const kxt::ExitStatus s = c.wait();
    // Unlike run(), this does not demand a normal exit: a killed child is an expected outcome here
    // and is passed on as -1.
    return kxt::LoopRun{s.exited ? s.code : -1, c.output()};
  };
  kxt::run_fault_loop(loop, kxt::kLoopSlices[std::get<1>(GetParam())]);
  RecordProperty("points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, NodeForgeFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kxt::kLoopSliceCount)));

// A failed look at the configuration table is no missing table: the run
// fails by name and writes nothing.
TEST_F(NodeForge, AFailedLookAtTheTableFailsByName) {
  net_fixture();
  kxt::FaultPlan plan;
  plan.calls = "stat";
  plan.path = app_ + "/ct/netdtl.ct";
  plan.prog = "nodeforge";
  // Just the first stat of the table fails, and the log check at the end requires exactly one
  // fault, so the error seen is known to come from this call.
  plan.at = 1;
  plan.log = tmp_.file("fault.log");
  const Run r = nodeforge({}, kxt::fault_env(plan));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("netdtl.ct could not be looked at: Input/output error"), std::string::npos) << r.out;
  // "not found" belongs to the harmless case of a missing table, which ends with status 0; an I/O
  // error must not be taken for it.
  EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
  EXPECT_EQ(dct_files(), std::vector<std::string>{});
  EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1);
}
