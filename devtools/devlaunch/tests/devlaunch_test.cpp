// DEVLAUNCH end to end: a temporary installation whose edi/<d>/ holds the
// device program stand-in as <d>init.exe and <d>cust.exe, an application
// folder with edi_dev.ct and the devices' configuration tables, and the
// hand-over objects compared byte by byte with the layout they must have.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDevRec = 42, kStation = 46, kTagRec = 32, kHeader = 80;

struct Table {
  std::string name;
  char type;
  Bytes header;
  uint32_t record_size;
  std::vector<Bytes> records;
};

// A station record: a recognisable pattern with the station number at 6 and
// the port at 8.
Bytes station(uint16_t lsta, uint16_t port) {
  Bytes r(kStation);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(lsta * 7 + i);
  ct_put_u16(&r[6], lsta);
  ct_put_u16(&r[8], port);
  return r;
}

// A device table record with its logical station at 6.
Bytes tag(uint16_t lsta, uint8_t fill) {
  Bytes r(kTagRec, fill);
  ct_put_u16(&r[6], lsta);
  return r;
}

Bytes block(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

std::string hex(const Bytes& b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof h, "%02x", c);
    s += h;
  }
  return s;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DevLaunch : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string inst, app, ct, dct, log;
  std::vector<std::string> env;

  void SetUp() override {
    inst = tmp.file("inst");
    app = tmp.file("my app");  // a folder with a blank stays one argument
    ct = app + "/ct";
    dct = app + "/dct";
    log = tmp.file("log");
    for (const std::string& d : {inst, inst + "/edi", app, ct, dct}) mkdir(d.c_str(), 0755);
    // Messages come from the build's installation root; the device
    // programs from the temporary one (-P).
    unsetenv("KXPATH");
    unsetenv("CV");
    env = {std::string("KXHOME=") + KX_HOME_DIR, "KXAPP=" + app, "DEVPROG_LOG=" + log};
  }
  void TearDown() override { EXPECT_TRUE(shm.leftovers().empty()); }

  void write_ct(const std::string& name, const std::vector<Table>& tables) {
    CtFile f{};
    ASSERT_EQ(ct_create(&f, ct.c_str(), (name + ".ct").c_str()), CT_OK);
    for (const Table& t : tables) {
      ASSERT_EQ(ct_add_table(&f, t.name.c_str(), static_cast<uint16_t>(t.type),
                             static_cast<uint32_t>(t.header.size()), t.record_size),
                CT_OK);
      if (!t.header.empty()) {
        ASSERT_EQ(ct_write_table_header(&f, t.header.data()), CT_OK);
      }
      for (size_t i = 0; i < t.records.size(); ++i)
        ASSERT_EQ(ct_write_record(&f, t.records[i].data(), static_cast<uint32_t>(i)), CT_OK);
    }
    ASSERT_EQ(ct_close(&f), CT_OK);
  }

  // edi_dev.ct: one record per {port, name, kind}.
  void write_devices(const std::vector<std::tuple<uint16_t, std::string, uint16_t>>& devs) {
    Table t{"edi_dev", 'D', {}, kDevRec, {}};
    for (const auto& [port, name, kind] : devs) {
      Bytes r(kDevRec, 0);
      ct_put_u16(&r[0], port);
      memcpy(&r[6], name.data(), std::min<size_t>(4, name.size()));
      ct_put_u16(&r[16], kind);
      t.records.push_back(r);
    }
    write_ct("edi_dev", {t});
  }

  // Installs the stand-in as <d>init.exe and/or <d>cust.exe.
  void install(const std::string& d, bool init, bool cust) {
    const std::string dir = inst + "/edi/" + d;
    mkdir(dir.c_str(), 0755);
    for (const char* role : {init ? "init.exe" : nullptr, cust ? "cust.exe" : nullptr}) {
      if (!role) continue;
      ASSERT_EQ(symlink(KX_HELPER_DEVLAUNCH_DEVPROG, (dir + "/" + d + role).c_str()), 0) << role;
    }
  }

  struct Run {
    kxt::ExitStatus st;
    std::string out;
    std::vector<std::string> log;
  };

  // With `limited`, devlaunch runs through a shell that limits its address
  // space to 256 MB (a sanitizer build, whose shadow memory needs far more,
  // gets the same bound as its allocator's largest allocation instead, and
  // no shell), its standard error in the output.
  Run run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
          bool limited = false) {
    args.insert(args.begin(), {KX_HELPER_DEVLAUNCH, "-P" + inst});
    std::vector<std::string> e = env;
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    if (limited && kxt::sanitized()) {
      const char* asan = getenv("ASAN_OPTIONS");
      e.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":max_allocation_size=268435456:allocator_may_return_null=0");
    } else if (limited) {
      args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\""});
    }
    unlink(log.c_str());
    kxt::Child child(args, e, kxt::Session::kTest, limited ? kxt::Stderr::kMerged : kxt::Stderr::kInherit);
    Run r;
    r.st = child.wait();
    r.out = child.output();
    std::istringstream in(kxt::read_file(log));
    for (std::string line; std::getline(in, line);) r.log.push_back(line);
    return r;
  }

  bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // Sets a file's modification time to `secs` after an arbitrary base.
  void set_time(const std::string& path, int secs) {
    struct timespec t[2] = {{1700000000 + secs, 0}, {1700000000 + secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  }
};

// A hand-over object as the customisation program must find it: the 16-byte
// header (unaligned u32 at 10, type letter at 14), the table's header block,
// then the picked records in table order.
Bytes handover(uint16_t port, uint16_t ordinal, uint16_t stations, const Table& t,
               const std::vector<size_t>& picked) {
  Bytes b(16, 0);
  ct_put_u16(&b[0], port);
  ct_put_u16(&b[2], ordinal);
  ct_put_u16(&b[4], stations);
  ct_put_u16(&b[6], static_cast<uint16_t>(t.header.size()));
  ct_put_u16(&b[8], static_cast<uint16_t>(t.record_size));
  ct_put_u32(&b[10], static_cast<uint32_t>(t.header.size() + picked.size() * t.record_size));
  ct_put_u16(&b[14], static_cast<uint16_t>(t.type));
  b.insert(b.end(), t.header.begin(), t.header.end());
  for (size_t i : picked) b.insert(b.end(), t.records[i].begin(), t.records[i].end());
  return b;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

std::string obj_line(const std::string& name, const Bytes& b) {
  return "obj|" + name + "|" + std::to_string(b.size()) + "|" + hex(b);
}

TEST_F(DevLaunch, HandsEveryTablePortByPortThroughSharedMemory) {
  write_devices({{3, "ABCD", 0}, {1, "abcd", 0}, {10, "zzzz", 0}});
  install("abcd", true, true);
  const Table s1{"1", 'S', block(12, 0x40), kStation, {station(10, 1), station(11, 1)}};
  const Table s3{"3", 'S', block(12, 0x60), kStation, {station(30, 3)}};
  const Table t1{"t1", 'E', block(kHeader, 1), kTagRec,
                 {tag(10, 0xA1), tag(30, 0xA2), tag(11, 0xA3), tag(99, 0xA4)}};
  const Table x1{"x1", 'X', {}, kTagRec, {tag(10, 0xB1)}};
  const Table t2{"t2", 'R', block(kHeader, 2), kTagRec, {}};
  const Table t3{"t3", 'W', block(kHeader, 3), kTagRec, {tag(30, 0xC1), tag(30, 0xC2)}};
  write_ct("abcd", {s1, t1, x1, s3, t2, t3});
  for (const char* f : {"l001.dct", "u001e1.dct", "x003zz.dct", "l010.dct", "notes.txt"})
    kxt::write_file(dct + "/" + f, "old");

  Run r = run({"-R", "-Fabcd", "-A" + app});
  ASSERT_TRUE(r.st.exited) << r.out;
  EXPECT_EQ(r.st.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Logical station 99 of record 4 is not defined")) << r.out;

  // Old definition files of ports 1 and 3 are gone, others stay.
  EXPECT_FALSE(exists(dct + "/u001e1.dct"));
  EXPECT_FALSE(exists(dct + "/x003zz.dct"));
  EXPECT_TRUE(exists(dct + "/l010.dct"));
  EXPECT_TRUE(exists(dct + "/notes.txt"));
  // Station files: the 8-byte heads; port files: the S header block.
  auto heads = [](const Table& s) {
    Bytes b;
    for (const Bytes& rec : s.records) b.insert(b.end(), rec.begin(), rec.begin() + 8);
    return b;
  };
  auto file = [](const std::string& p) {
    const std::string s = kxt::read_file(p);
    return Bytes(s.begin(), s.end());
  };
  EXPECT_EQ(file(dct + "/l001.dct"), heads(s1));
  EXPECT_EQ(file(dct + "/l003.dct"), heads(s3));
  EXPECT_EQ(file(dct + "/p001.dct"), s1.header);
  EXPECT_EQ(file(dct + "/p003.dct"), s3.header);

  const std::string cust = inst + "/edi/abcd/abcdcust.exe";
  auto call = [&](const char* obj, const char* lport, const char* table) {
    return "abcdcust|-|" + dct + "|" + obj + "|" + lport + "|" + table;
  };
  const std::vector<std::string> want = {
      "abcdinit|-a" + app,
      call("001001.dat", "lport001.dat", "t1"),
      obj_line("001001.dat", handover(1, 1, 2, t1, {0, 2})),
      obj_line("lport001.dat", concat(s1.records)),
      call("003001.dat", "lport003.dat", "t1"),
      obj_line("003001.dat", handover(3, 1, 1, t1, {1})),
      obj_line("lport003.dat", concat(s3.records)),
      call("003003.dat", "lport003.dat", "t3"),
      obj_line("003003.dat", handover(3, 3, 1, t3, {0, 1})),
      obj_line("lport003.dat", concat(s3.records)),
  };
  EXPECT_EQ(r.log, want);
}

// Which devices a run processes, seen by their initialisation programs.
TEST_F(DevLaunch, DeviceSelection) {
  write_devices({{1, "abcd", 0}, {2, "ab", 0}, {3, "efgh", 5}, {4, "a/..", 0}, {1000, "big_", 0},
                 {5, "ijkl", 6}});
  const struct {
    const char* name;
    uint16_t port;
  } devs[] = {{"abcd", 1}, {"ab__", 2}, {"efgh", 3}, {"big_", 1000}, {"ijkl", 5}};
  for (const auto& d : devs) {
    install(d.name, true, false);
    write_ct(d.name, {{std::to_string(d.port), 'S', {}, kStation, {station(d.port, d.port)}}});
  }
  const struct {
    const char* option;
    int code;
    std::vector<std::string> inits;
    const char* says;
  } cases[] = {
      {"-Fefgh", 1, {}, "No device to process"},
      {"-Fijkl", 1, {}, "No device to process"},
      {"-Fabcdefg", 0, {"abcdinit"}, "has no customisation program"},
      {"-Fab", 0, {"ab__init"}, "has no customisation program"},
      {"-FBIG", 1, {}, "Port 1000 is above 999"},
      {"-V", 0, {"ab__init", "abcdinit"}, "Device name 'a/..' is not four characters"},
  };
  for (const auto& c : cases) {
    Run r = run({"-R", c.option});
    ASSERT_TRUE(r.st.exited) << c.option;
    EXPECT_EQ(r.st.code, c.code) << c.option << "\n" << r.out;
    EXPECT_EQ(r.log, c.inits) << c.option;
    EXPECT_TRUE(has(r.out, c.says)) << c.option << "\n" << r.out;
  }
}

TEST_F(DevLaunch, OutOfDateDevicesRegenerate) {
  write_devices({{1, "aaaa", 0}, {2, "bbbb", 0}});
  install("aaaa", true, false);
  install("bbbb", true, false);
  write_ct("aaaa", {{"1", 'S', {}, kStation, {station(1, 1)}}});
  write_ct("bbbb", {{"2", 'S', {}, kStation, {station(2, 2)}}});
  write_ct("grpx", {});
  // The station files are rewritten by every regeneration: set all times
  // before each case.
  const struct {
    int edi, a_ct, b_ct, l1, l2, grp;  // seconds
    bool dep;                           // aaaa has a dependency list naming grpx
    std::vector<std::string> inits;
  } cases[] = {
      {0, 10, 10, 20, 20, 0, false, {}},                          // up to date
      {0, 30, 10, 20, 20, 0, false, {"aaaainit", "bbbbinit"}},    // later ones follow
      {0, 10, 30, 20, 20, 0, false, {"bbbbinit"}},                // earlier ones do not
      {25, 10, 10, 20, 30, 0, false, {"aaaainit", "bbbbinit"}},   // edi_dev.ct newer
      {0, 10, 10, 20, 20, 40, true, {"aaaainit"}},                // group newer: only this one
      {0, 30, 10, 20, 20, 0, true, {}},                           // the list decides
  };
  for (const auto& c : cases) {
    write_ct("aaaa", {{"1", 'S', {}, kStation, {station(1, 1)}}});
    kxt::write_file(dct + "/l001.dct", "x");
    kxt::write_file(dct + "/l002.dct", "x");
    const std::string dep = inst + "/edi/aaaa/aaaa.dep";
    if (c.dep)
      kxt::write_file(dep, "grpx and the rest of the line\n");
    else
      unlink(dep.c_str());
    set_time(ct + "/edi_dev.ct", c.edi);
    set_time(ct + "/aaaa.ct", c.a_ct);
    set_time(ct + "/bbbb.ct", c.b_ct);
    set_time(ct + "/grpx.ct", c.grp);
    set_time(dct + "/l001.dct", c.l1);
    set_time(dct + "/l002.dct", c.l2);
    Run r = run({});
    ASSERT_TRUE(r.st.exited);
    EXPECT_EQ(r.st.code, 0) << r.out;
    EXPECT_EQ(r.log, c.inits) << "case edi=" << c.edi << " a=" << c.a_ct << " b=" << c.b_ct;
  }
}

TEST_F(DevLaunch, DevicesWithoutTheirPrograms) {
  write_devices({{1, "noin", 0}, {2, "nocu", 0}});
  install("noin", false, true);
  install("nocu", false, false);
  const Table t{"t", 'U', block(kHeader, 5), kTagRec, {tag(1, 0x11)}};
  write_ct("noin", {{"1", 'S', block(4, 9), kStation, {station(1, 1)}}, t});
  write_ct("nocu", {{"2", 'S', block(4, 9), kStation, {station(2, 2)}}, {"t", 'U', {}, kTagRec, {tag(2, 1)}}});
  Run r = run({"-R"});
  EXPECT_EQ(r.st.code, 0) << r.out;
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[0], "noincust|-|" + dct + "|001001.dat|lport001.dat|t");
  EXPECT_TRUE(has(r.out, "Device nocu has no customisation program")) << r.out;
  for (const char* f : {"l001.dct", "p001.dct", "l002.dct", "p002.dct"}) EXPECT_TRUE(exists(dct + "/" + f)) << f;
}

TEST_F(DevLaunch, ForeignPortAndUnknownStationsStartNoChild) {
  write_devices({{1, "abcd", 0}, {7, "wxyz", 0}});
  install("abcd", false, true);
  write_ct("abcd", {{"1", 'S', {}, kStation, {station(1, 1)}},
                    {"7", 'S', {}, kStation, {station(7, 7)}},
                    {"t", 'E', {}, kTagRec, {tag(7, 1), tag(8, 2)}}});
  Run r = run({"-R", "-Fabcd"});
  EXPECT_EQ(r.st.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Port 7 is not configured for this device")) << r.out;
  EXPECT_TRUE(has(r.out, "Logical station 7 of record 1 is not defined")) << r.out;
  EXPECT_TRUE(has(r.out, "Logical station 8 of record 2 is not defined")) << r.out;
  EXPECT_TRUE(r.log.empty());
  EXPECT_FALSE(exists(dct + "/l007.dct"));
}

// Damaged table files whose entries give a table past the end of the file:
// devlaunch refuses each at once, naming it, and ends with status 1, within
// 256 MB of address space; no device program runs for a refused table.
TEST_F(DevLaunch, TableRunningPastTheFileIsRefusedAtOnce) {
  install("abcd", true, true);
  // Patches the record size and count of entry `entry` of <name>.ct.
  auto damage = [&](const std::string& name, uint32_t entry, uint32_t size, uint32_t count) {
    std::string data = kxt::read_file(ct + "/" + name + ".ct");
    uint8_t* e = reinterpret_cast<uint8_t*>(data.data()) + 8 + 28 * entry;
    ct_put_u32(e + 20, size);
    ct_put_u32(e + 24, count);
    kxt::write_file(ct + "/" + name + ".ct", data);
  };
  const Table s1{"1", 'S', {}, kStation, {station(1, 1)}};
  const Table t1{"t1", 'E', {}, kTagRec, {tag(1, 1)}};
  struct Case {
    const char* what;
    std::string file;
    uint32_t entry, size, count;
    const char* message;
  } cases[] = {
      {"device list", "edi_dev", 0, 0x7FFFFFFFu, 1, "Cannot read the device list edi_dev.ct"},
      {"station table", "abcd", 0, 0xFFFF, 0xFFFF, "Cannot read table 1\n"},
      {"handed table", "abcd", 1, 0xFFFF, 0xFFFF, "Cannot read table t1\n"},
  };
  for (const Case& c : cases) {
    write_devices({{1, "abcd", 0}});
    write_ct("abcd", {s1, t1});
    damage(c.file, c.entry, c.size, c.count);
    Run r = run({"-R", "-Fabcd"}, {}, true);
    ASSERT_TRUE(r.st.exited) << c.what << ": " << r.out;
    EXPECT_EQ(r.st.code, 1) << c.what << ": " << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.what << ": " << r.out;
    for (const std::string& line : r.log) EXPECT_EQ(line.find("abcdcust"), std::string::npos) << c.what;
  }
}

class DevLaunchFailures : public DevLaunch {
 protected:
  void SetUp() override {
    DevLaunch::SetUp();
    write_devices({{1, "abcd", 0}});
    install("abcd", true, true);
    write_ct("abcd", {{"1", 'S', {}, kStation, {station(1, 1)}},
                      {"t1", 'E', {}, kTagRec, {tag(1, 1)}},
                      {"t2", 'E', {}, kTagRec, {tag(1, 2)}}});
  }
};

// A name held by another process ends the run; the object already made for
// the same hand-over is let go of first (TearDown finds nothing left).
TEST_F(DevLaunchFailures, NameHeldByAnotherProcessEndsTheRun) {
  const struct {
    const char* held;
    size_t log_lines;  // init, then three lines per hand-over done
  } cases[] = {{"001002.dat", 4}, {"lport001.dat", 1}};
  for (const auto& c : cases) {
    kxt::Child holder({KX_HELPER_MEMSHRS_HOLDER, "create", c.held, "8"});
    ASSERT_TRUE(holder.wait_line("held"));
    Run r = run({"-R"});
    EXPECT_EQ(r.st.code, 1) << c.held;
    EXPECT_TRUE(has(r.out, "MEMSHRS : alloc_shared_mem : CreateFileMapping Error - EXISTS - 17")) << r.out;
    EXPECT_TRUE(has(r.out, "Cannot create the shared memory of a table hand-over")) << r.out;
    EXPECT_EQ(r.log.size(), c.log_lines) << c.held;
    holder.send_line("go");
    EXPECT_EQ(holder.wait().code, 0);
    EXPECT_TRUE(shm.leftovers().empty()) << c.held;
  }
}

TEST_F(DevLaunchFailures, FailedProgramsAreReportedAfterEveryTable) {
  Run r = run({"-R"}, {"DEVPROG_EXIT=3"});
  EXPECT_EQ(r.st.code, 1);
  EXPECT_TRUE(has(r.out, "abcdcust.exe ended with exit code 3 for table t1, port 001")) << r.out;
  EXPECT_TRUE(has(r.out, "abcdcust.exe ended with exit code 3 for table t2, port 001")) << r.out;
  EXPECT_TRUE(has(r.out, "2 failure(s)")) << r.out;

  // Programs that cannot be started, one more each time: the tables are
  // still handed over when only the initialisation program fails, and the
  // objects of a customisation program that did not start go too.
  const struct {
    const char* program;
    const char* failures;
    size_t log_lines;
  } cases[] = {{"abcdinit.exe", "1 failure(s)", 6}, {"abcdcust.exe", "3 failure(s)", 0}};
  for (const auto& c : cases) {
    const std::string path = inst + "/edi/abcd/" + c.program;
    unlink(path.c_str());
    kxt::write_file(path, "not a program");
    r = run({"-R"});
    EXPECT_EQ(r.st.code, 1);
    EXPECT_TRUE(has(r.out, "Cannot start " + path)) << r.out;
    EXPECT_TRUE(has(r.out, c.failures)) << r.out;
    EXPECT_EQ(r.log.size(), c.log_lines) << c.program;
  }
}

// A device whose stations cannot be indexed is not processed: exit code 1
// after the other devices are done.
TEST_F(DevLaunch, AbortedDeviceFailsTheRun) {
  write_devices({{1, "dup_", 0}, {2, "good", 0}});
  install("dup_", false, true);
  install("good", false, true);
  write_ct("dup_", {{"1", 'S', {}, kStation, {station(5, 1), station(5, 1)}}, {"t", 'E', {}, kTagRec, {tag(5, 1)}}});
  write_ct("good", {{"2", 'S', {}, kStation, {station(6, 2)}}, {"t", 'E', {}, kTagRec, {tag(6, 1)}}});
  Run r = run({"-R"});
  EXPECT_EQ(r.st.code, 1);
  EXPECT_TRUE(has(r.out, "Logical station 5 is defined twice")) << r.out;
  EXPECT_TRUE(has(r.out, "Device dup_ was not processed")) << r.out;
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[0], "goodcust|-|" + dct + "|002001.dat|lport002.dat|t");
}

// Table ordinals are written with three digits: the 1000th table is refused.
TEST_F(DevLaunch, OrdinalAbove999IsRefused) {
  write_devices({{1, "many", 0}});
  install("many", false, true);
  std::vector<Table> tables = {{"1", 'S', {}, kStation, {station(1, 1)}}};
  for (int i = 1; i <= 1000; ++i) {
    Table t{"t" + std::to_string(i), 'R', block(4, 0), kTagRec, {}};  // header only: skipped
    if (i == 999 || i == 1000) t.records = {tag(1, 1)};
    tables.push_back(t);
  }
  write_ct("many", tables);
  Run r = run({"-R"});
  EXPECT_EQ(r.st.code, 1);
  EXPECT_TRUE(has(r.out, "Table t1000 would be the device's table number 1000")) << r.out;
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[0], "manycust|-|" + dct + "|001999.dat|lport001.dat|t999");
}

TEST_F(DevLaunchFailures, DebuggerMode) {
  const std::string cv = tmp.file("cv");
  mkdir(cv.c_str(), 0755);
  ASSERT_EQ(symlink(KX_HELPER_DEVLAUNCH_DEVPROG, (cv + "/msvc.exe").c_str()), 0);
  // A debugger that cannot be started: the program runs as usual.
  const std::string bad = tmp.file("badcv");
  mkdir(bad.c_str(), 0755);
  kxt::write_file(bad + "/msvc.exe", "not a program");
  chmod((bad + "/msvc.exe").c_str(), 0755);
  const std::string cust = inst + "/edi/abcd/abcdcust.exe";
  const std::string t1 = "|-|" + dct + "|001001.dat|lport001.dat|t1";
  const std::string t2 = "|-|" + dct + "|001002.dat|lport001.dat|t2";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> first;  // the lines before each object dump
  } cases[] = {
      {{"-Cyes", "-Nt1"}, {"CV=" + cv}, {"msvc|" + cust + t1, "abcdcust" + t1, "abcdcust" + t2}},
      {{"-Cyes", "-Nt1"}, {}, {"abcdcust" + t1, "abcdcust" + t2}},
      {{"-Cyes", "-Nt1"}, {"CV=" + bad}, {"abcdcust" + t1, "abcdcust" + t2}},
      {{"-Cyes"}, {"CV=" + cv}, {"abcdcust" + t1, "abcdcust" + t2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-R"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Run r = run(args, c.env);
    EXPECT_EQ(r.st.code, 0) << r.out;
    std::vector<std::string> calls;
    for (const std::string& l : r.log)
      if (l.rfind("obj|", 0) != 0 && l != "abcdinit") calls.push_back(l);
    EXPECT_EQ(calls, c.first) << c.args.size() << " " << c.env.size();
  }
}


// A small installation for the fault loops: device abcd (with its
// initialisation program, without a customisation program) on ports 1 and
// 3, and another device's station file that no run touches.
class DevLaunchFaults : public DevLaunch, public ::testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  void fixture() {
    write_devices({{1, "abcd", 0}, {3, "abcd", 0}});
    install("abcd", true, false);
    write_ct("abcd", {{"1", 'S', block(12, 0x40), kStation, {station(10, 1), station(11, 1)}},
                      {"3", 'S', block(12, 0x60), kStation, {station(30, 3)}},
                      {"t1", 'E', {}, kTagRec, {tag(10, 1)}}});
    kxt::write_file(dct + "/l009.dct", "another device's");
  }
  // Runs devlaunch with these environment entries added.
  kxt::LoopRun plain(const std::vector<std::string>& extra) {
    Run r = run({}, extra);
    return kxt::LoopRun{r.st.exited ? r.st.code : -1, r.out};
  }
};

// devlaunch over every call it makes under the installation and the
// application folder, a first run (no station files yet) and a later one
// (a newer configuration table regenerates them): each call failed with
// EIO, each write with ENOSPC, and the run killed before each. A failed
// run puts the device's files back as it found them, a killed one leaves
// no logical-station file that could pass for up to date, and the next
// normal run writes what a clean run writes and leaves no temporary file.
TEST_P(DevLaunchFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  fixture();
  if (std::get<0>(GetParam())) {
    ASSERT_EQ(plain({}).code, 0);
    set_time(ct + "/abcd.ct", 2000000000 - 1700000000);
  }
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  kxt::FaultLoop loop;
  loop.prog = "devlaunch";
  loop.path = tmp.path() + "/";
  loop.log = tmp.file("fault.log");
  loop.outputs = dct;
  loop.reset = [&] { kxt::copy_tree(pristine, app); };
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    return plain(fault);
  };
  kxt::run_fault_loop(loop, kxt::kLoopSlices[std::get<1>(GetParam())]);
  RecordProperty("points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, DevLaunchFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kxt::kLoopSliceCount)));

// The hand-over over every call on its shared objects: devlaunch makes a
// table's and a station's object for each port, its customisation program
// opens them, and the run (devlaunch and the programs it starts, one count
// across them) is killed before each such call. A killed devlaunch ends by
// the kill; a killed customisation program fails the run (exit 1) with
// every object let go of. Either way the next normal run hands every table
// over once, each object as a clean run hands it (nothing lost, nothing
// given twice), writes what a clean run writes, and leaves no object.
// In three parts (N = 1, 4, ...; 2, 5, ...; 3, 6, ...), each a test of its
// own; the sanitizer tree takes one N for each call site between them.
class DevLaunchHandOver : public DevLaunchFaults {};

TEST_P(DevLaunchHandOver, EveryKilledCallOfTheHandOverLeavesTheNextRunWhole) {
  fixture();
  install("abcd", false, true);
  write_ct("abcd", {{"1", 'S', block(12, 0x40), kStation, {station(10, 1), station(11, 1)}},
                    {"3", 'S', block(12, 0x60), kStation, {station(30, 3)}},
                    {"t1", 'E', block(kHeader, 1), kTagRec, {tag(10, 1), tag(30, 2)}},
                    {"t2", 'W', {}, kTagRec, {tag(11, 3)}}});
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  auto reset = [&] { kxt::copy_tree(pristine, app); };
  const Run clean = run({});
  ASSERT_TRUE(clean.st.exited && clean.st.code == 0) << clean.out;
  const auto clean_dct = kxt::tree_files(dct);
  size_t handed = 0;
  for (const std::string& l : clean.log) handed += l.rfind("abcdcust|", 0) == 0;
  ASSERT_EQ(handed, 3u);  // t1 to ports 1 and 3, t2 to port 1
  kxt::FaultPlan plan;
  plan.calls = "shm";
  plan.path = "/" + shm.prefix();
  plan.action = "kill";
  plan.log = tmp.file("fault.log");
  plan.shared = tmp.file("counter");
  reset();
  std::filesystem::remove(plan.shared);
  ASSERT_EQ(run({}, kxt::fault_env(plan)).st.code, 0);
  const kxt::FaultLog counted = kxt::read_fault_log(plan.log);
  const long count = counted.calls;
  ASSERT_GE(count, 12);  // the objects' creations and opens
  ASSERT_LT(count, 200);
  long points = 0;
  for (const long n : kxt::loop_points(counted, 1 + std::get<1>(GetParam()), 3)) {
    if (HasFailure()) break;
    ++points;
    SCOPED_TRACE("kill at call " + std::to_string(n) + " of " + std::to_string(count));
    reset();
    std::filesystem::remove(plan.log);
    std::filesystem::remove(plan.shared);
    plan.at = n;
    const Run faulted = run({}, kxt::fault_env(plan));
    std::string killed;
    for (const std::string& l : kxt::read_fault_log(plan.log).lines)
      if (l.rfind("FAULT ", 0) == 0) killed = l;
    ASSERT_NE(killed, "");
    if (killed.find(" devlaunch ") != std::string::npos) {
      EXPECT_FALSE(faulted.st.exited) << killed << "\n" << faulted.out;
    } else {
      EXPECT_TRUE(faulted.st.exited && faulted.st.code == 1) << killed << "\n" << faulted.out;
    }
    EXPECT_TRUE(shm.leftovers().empty() || !faulted.st.exited) << killed;
    const Run next = run({});
    EXPECT_TRUE(next.st.exited && next.st.code == 0) << killed << "\n" << next.out;
    EXPECT_EQ(next.log, clean.log) << killed << "\n" << next.out;
    std::vector<std::string> temps;
    EXPECT_EQ(kxt::differ(kxt::tree_files(dct, &temps), clean_dct), "") << killed;
    EXPECT_EQ(temps, std::vector<std::string>{}) << killed;
    EXPECT_EQ(shm.leftovers(), std::vector<std::string>{}) << killed;
  }
  RecordProperty("points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(Slices, DevLaunchHandOver, ::testing::Combine(::testing::Values(false), ::testing::Range(0, 3)));

// A look that fails is no answer: the up-to-date check that cannot look at
// a station file, a dependency list or the table folder names what failed
// and ends the run, starting no program and leaving the files as they are.
TEST_F(DevLaunchFaults, AFailedLookFailsTheRunByName) {
  fixture();
  ASSERT_EQ(plain({}).code, 0);
  kxt::write_file(inst + "/edi/abcd/abcd.dep", "abcd\n");
  const auto before = kxt::tree_files(dct);
  const struct {
    const char* calls;
    std::string path;
    const char* says;
  } cases[] = {
      {"stat", ct + "/edi_dev.ct", "edi_dev.ct"},
      {"open", inst + "/edi/abcd/abcd.dep", "abcd.dep: Input/output error"},
      {"readdir", ct, "/ct: Input/output error"},
      {"stat", dct + "/l001.dct", "l001.dct: Input/output error"},
  };
  for (const auto& c : cases) {
    kxt::FaultPlan plan;
    plan.calls = c.calls;
    plan.path = c.path;
    plan.prog = "devlaunch";
    plan.at = 1;
    plan.log = tmp.file("fault.log");
    std::filesystem::remove(plan.log);
    Run r = run({}, kxt::fault_env(plan));
    ASSERT_TRUE(r.st.exited) << c.path;
    std::string fl;
    for (const auto& l : kxt::read_fault_log(plan.log).lines) fl += l + "\n";
    EXPECT_EQ(r.st.code, 1) << c.path << "\n" << r.out << fl;
    EXPECT_TRUE(has(r.out, c.says)) << c.path << "\n" << r.out;
    EXPECT_EQ(r.log, std::vector<std::string>{}) << c.path;
    EXPECT_EQ(kxt::read_fault_log(plan.log).faults, 1) << c.path;
    EXPECT_EQ(kxt::differ(kxt::tree_files(dct), before), "") << c.path;
  }
}

}  // namespace
