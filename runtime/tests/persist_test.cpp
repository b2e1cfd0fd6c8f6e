// Persistence file loader: files written by a small writer of the test's own
// load into a real database; files with a foreign magic, cut short or with
// bad records load what they can, say why, and never crash.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kx.h"
#include "kernel/tests/plant.h"
#include "runtime/overseer/persist.h"
#include "testing/kxtest.h"

namespace {

// The type number fills the low 16 bits and the index the high 16, so tag(ANA, 4) is 0x00040001.
constexpr uint32_t tag(int type, int index) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16);
}
enum { DIG = 0, ANA = 1, FLT = 2, MSG = 3, LNG = 4, MBX = 5 };

// Gathers the loader's messages. capture() only appends, so a test that loads more than once
// clears this between loads, or an earlier message could satisfy a later search.
std::string g_out;
__attribute__((format(printf, 1, 2))) int capture(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Output beyond 1023 characters is cut in g_out, while n still reports the full length, as
  // printf does.
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_out += buf;
  return n;
}

// One saved value as the writer lays it down.
struct Rec {
  // The type the record claims. It is set apart from the type inside the tag so that a test can
  // make the two disagree.
  uint16_t ltype;
  uint32_t tag;
  std::string data;           // value data
  uint8_t flags = 0;
  // A separate switch because force_offset uses 0 to mean "not forced".
  bool no_offset = false;     // data offset 0
  uint32_t force_offset = 0;  // non-zero: this data offset instead
  int force_length = -1;      // >= 0: this data length instead
};

// Writes the low byte first whatever the host. The string must already reach past at + 1, since
// nothing here grows it.
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The file: header, index records, then the value data in record order.
std::string prs_file(const std::vector<Rec>& recs, const char* magic = "PRS3", int count = -1) {
  std::string f(PRS_HEADER_SIZE + PRS_INDEX_SIZE * recs.size(), '\0');
  memcpy(&f[0], magic, 4);
  put32(f, 4, 0xDEADBEEF);
  put32(f, 8, count < 0 ? static_cast<uint32_t>(recs.size()) : static_cast<uint32_t>(count));
  for (size_t k = 0; k < recs.size(); ++k) {
    const Rec& r = recs[k];
    size_t at = PRS_HEADER_SIZE + PRS_INDEX_SIZE * k;
    // Taken before the data is appended, so it is where this record's data starts. With two i16
    // records the first offset is header plus two index records, and the second is 2 higher.
    uint32_t off = static_cast<uint32_t>(f.size());
    f += r.data;
    if (r.no_offset) off = 0;
    if (r.force_offset) off = r.force_offset;
    put32(f, at + PRS_OFF_DATA, off);
    put16(f, at + PRS_OFF_LENGTH,
          static_cast<uint16_t>(r.force_length >= 0 ? r.force_length : static_cast<int>(r.data.size())));
    // The filler covers bytes 6 to 137 of the record and has to go in before the type, tag and
    // flags, so that it cannot overwrite any of them that lie in that range.
    memset(&f[at + 6], 'z', 132);  // bytes the loader must not read
    put16(f, at + PRS_OFF_LTYPE, r.ltype);
    put32(f, at + PRS_OFF_TAG, r.tag);
    f[at + PRS_OFF_FLAGS] = static_cast<char>(r.flags);
  }
  return f;
}

std::string i16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// The length word is independent of the body: text(5, "pump on") gives 9 bytes that state 5 but
// hold 7, and text(40, "short") states more than it holds.
std::string text(uint16_t len, const std::string& body) {
  std::string s = i16(static_cast<int16_t>(len));
  return s + body;
}

// Each test gets a fresh database, with the process attached as mgr in slot 0. Database,
// application and process are set up in that order, each step building on the one before.
struct Persist : ::testing::Test {
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  int mgr = -1;
  std::string file;

  void SetUp() override {
    g_out.clear();
    kusr dom[2];
    ktype types[6];
    plant_domains(dom);
    plant_types(types);
    ASSERT_EQ(kx_create_rtdb("/tmp/pgm", "/tmp/app", "PLANT", dom, 2, types, 6, 2, 0, 0), 0);
    static kproc tpl[KX_NSLOTS];
    // The static array outlives a single test, so it is cleared before each use.
    memset(tpl, 0, sizeof tpl);
    strcpy(tpl[0].name, "overseer");
    strcpy(tpl[1].name, "other");
    tpl[0].status = tpl[1].status = 1;
    ASSERT_EQ(kx_init_app("PLANT", "CONTROL", "op", tpl), 0);
    mgr = kx_proc_init_app("overseer", "manager", "PLANT", "CONTROL", "op");
    ASSERT_EQ(mgr, 0);
    file = tmp.file("op.prs");
  }
  void TearDown() override {
    // Detach and unmap come first, so that the leftovers check sees what remains once this process
    // has let go.
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  int load(const std::string& contents) {
    kxt::write_file(file, contents);
    return persist_load(mgr, file.c_str(), capture);
  }
  int16_t short_of(uint32_t id) {
    // Starts at a value no test expects, so a read that stores nothing shows up.
    int16_t v = -99;
    EXPECT_EQ(kx_read_no_clear(mgr, &id, 1, &v), 0);
    return v;
  }
  std::string message_of(uint32_t id, uint16_t* cap = nullptr) {
    // The descriptor offers 127 of the 128 bytes. The result is built from the length the read
    // returns, not from a terminator.
    char buf[128];
    memset(buf, 0, sizeof buf);
    kx_msgdesc d = {buf, sizeof buf - 1, 0};
    EXPECT_EQ(kx_read_no_clear(mgr, &id, 1, &d), 0);
    if (cap) *cap = d.cap;
    return std::string(buf, d.len);
  }
  bool changed(uint32_t id) {
    // 9 is neither answer the tests expect, so an untouched flag does not count as changed.
    uint16_t f = 9;
    EXPECT_EQ(kx_test_chng(mgr, &id, 1, &f), 0);
    return f == 1;
  }
};

TEST_F(Persist, GoodFileWritesEveryKindOfValue) {
  double temp = 21.75;
  std::vector<Rec> recs = {
      {KX_LT_ANALOG, tag(ANA, 4), i16(-1234)},
      {KX_LT_DIGITAL, tag(DIG, 2), i16(1)},
      {KX_LT_FLOAT, tag(FLT, 1), f64(temp)},
      {KX_LT_LONG, tag(LNG, 3), i32(70000)},
      {KX_LT_MESSAGE, tag(MSG, 1), text(5, "pump on")},  // length 5 of 7 bytes held
      {KX_LT_ANALOG, tag(ANA, 5), std::string(30, '\x01')},  // longer than a value: first bytes
  };
  ASSERT_EQ(load(prs_file(recs)), 0) << g_out;
  EXPECT_NE(g_out.find("Persistence file loaded\n"), std::string::npos);
  EXPECT_EQ(short_of(tag(ANA, 4)), -1234);
  EXPECT_EQ(short_of(tag(DIG, 2)), 1);
  EXPECT_EQ(short_of(tag(ANA, 5)), 0x0101);
  uint32_t id = tag(FLT, 1);
  double d = 0;
  ASSERT_EQ(kx_read_no_clear(mgr, &id, 1, &d), 0);
  // 21.75 is exact in binary, so comparing with == is sound.
  EXPECT_EQ(d, temp);
  id = tag(LNG, 3);
  int32_t l = 0;
  ASSERT_EQ(kx_read_no_clear(mgr, &id, 1, &l), 0);
  // 70000 does not fit in 16 bits; a value cut to a short would come back as 4464.
  EXPECT_EQ(l, 70000);
  EXPECT_EQ(message_of(tag(MSG, 1)), "pump ");
}

TEST_F(Persist, MessageOfDataLengthTwoIsEmptyWithNoRoom) {
  // Only the length word: an empty message of maximum 0, its length the
  // stored word.
  ASSERT_EQ(load(prs_file({{KX_LT_MESSAGE, tag(MSG, 2), text(0, "")}})), 0) << g_out;
  uint16_t cap = 99;
  EXPECT_EQ(message_of(tag(MSG, 2), &cap), "");
  // Even an empty message counts as a write and sets the change bit. The read just before has not
  // cleared it.
  EXPECT_TRUE(changed(tag(MSG, 2)));
}

TEST_F(Persist, ClearFlagDecidesTheChangeBits) {
  ASSERT_EQ(load(prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(7), PRS_FLAG_CLEAR},
                           {KX_LT_ANALOG, tag(ANA, 2), i16(7)}})),
            0)
      << g_out;
  EXPECT_FALSE(changed(tag(ANA, 1)));
  EXPECT_TRUE(changed(tag(ANA, 2)));
  // Another task's bit follows the same rule.
  int other = kx_proc_init_app("other", "test", "PLANT", "CONTROL", "op");
  // This process attaches in slot 1 only after the load, yet finds the bits already set or cleared
  // for it.
  ASSERT_EQ(other, 1);
  uint32_t ids[2] = {tag(ANA, 1), tag(ANA, 2)};
  uint16_t f[2] = {9, 9};
  ASSERT_EQ(kx_test_chng(other, ids, 2, f), 0);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[1], 1);
}

TEST_F(Persist, ForeignOrUnclosedFilesLoadNothing) {
  // The last two cases are cut short: one ends inside the magic, the other has a good magic but
  // only 6 bytes of header.
  struct Case {
    std::string contents;
    const char* says;
  } cases[] = {
      {prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(5)}}, "OPEN"), "was not closed properly"},
      {prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(5)}}, "PERS"), "is old version (PERS)"},
      {prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(5)}}, "PRS2"), "is old version (PRS2)"},
      {prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(5)}}, "XYZ1"), "is not a Tavolan Persistence file"},
      {"PR", "Error reading savefile"},
      {"PRS3\1\2", "Error reading persistence save file"},
  };
  for (const Case& c : cases) {
    g_out.clear();
    EXPECT_EQ(load(c.contents), -1) << c.says;
    EXPECT_NE(g_out.find(c.says), std::string::npos) << g_out;
    // All cases share one database, so the value must still be 0 after each of them.
    EXPECT_EQ(short_of(tag(ANA, 1)), 0) << c.says;
  }
  g_out.clear();
  EXPECT_EQ(persist_load(mgr, tmp.file("none.prs").c_str(), capture), -1);
  EXPECT_NE(g_out.find("could not open the file"), std::string::npos);
}

TEST_F(Persist, BadRecordsAreSkippedAndTheRestLoads) {
  // Each bad record sits between two good ones; the good ones load.
  struct Case {
    // The positional values after the data are flags, no_offset, force_offset and force_length, in
    // that order.
    Rec bad;
    const char* says;  // null: skipped without a word
  } cases[] = {
      {{KX_LT_ANALOG, tag(ANA, 9), i16(5), 0, true}, nullptr},  // data offset 0
      {{KX_LT_ANALOG, tag(ANA, 9), i16(5), 0, false, 0, 0}, nullptr},  // length 0
      {{KX_LT_DIGITAL, tag(ANA, 9), i16(5)}, "is of type 1, the file says 0"},
      {{KX_LT_MESSAGE, tag(MSG, 3), text(40, "short")}, "states 40 bytes, holds 5"},
      {{KX_LT_MESSAGE, tag(MSG, 3), "x"}, "has no length"},
      {{KX_LT_FLOAT, tag(FLT, 2), i32(1)}, "holds 4 bytes, its type needs 8"},
      {{KX_LT_MAILBOX, tag(MBX, 1), std::string(22, '\x41')}, "mailbox tag"},
      {{KX_LT_ANALOG, tag(ANA, 20), i16(5)}, "not in the database"},
      {{KX_LT_ANALOG, tag(77, 1), i16(5)}, "not in the database"},
      {{KX_LT_ANALOG, tag(ANA, 9), i16(5), 0, false, 0x7FFFFFF0u}, "lies outside the file"},
      {{KX_LT_ANALOG, tag(ANA, 9), i16(5), 0, false, 0, 4000}, "lies outside the file"},
  };
  // Each round writes new values, such as 3 and -3 in the third, so values left by an earlier
  // round cannot pass for a fresh load.
  int16_t round = 0;
  for (const Case& c : cases) {
    ++round;
    g_out.clear();
    std::vector<Rec> recs = {{KX_LT_ANALOG, tag(ANA, 1), i16(round)}, c.bad,
                             {KX_LT_ANALOG, tag(ANA, 2), i16(static_cast<int16_t>(-round))}};
    // A skipped record does not fail the load, unlike a cut index, which returns -1.
    EXPECT_EQ(load(prs_file(recs)), 0) << g_out;
    EXPECT_EQ(short_of(tag(ANA, 1)), round) << g_out;
    EXPECT_EQ(short_of(tag(ANA, 2)), -round) << g_out;
    EXPECT_EQ(short_of(tag(ANA, 9)), 0) << g_out;
    if (c.says) EXPECT_NE(g_out.find(c.says), std::string::npos) << g_out;
    else EXPECT_EQ(g_out, "Persistence file loaded\n");
  }
  EXPECT_EQ(message_of(tag(MSG, 3)), "");
}

TEST_F(Persist, CutIndexKeepsWhatWasWritten) {
  // The header promises three records; the file holds one and a half.
  std::string f = prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(11)}, {KX_LT_ANALOG, tag(ANA, 2), i16(12)}},
                           "PRS3", 3);
  // Leaves 20 bytes of the second index record. The data followed both index records, so it is
  // lost entirely.
  f.resize(PRS_HEADER_SIZE + PRS_INDEX_SIZE + 20);
  // Record 1's data now lies outside the file, so it is skipped; record 2 is cut.
  EXPECT_EQ(load(f), -1);
  EXPECT_NE(g_out.find("Error reading persistence save file"), std::string::npos) << g_out;
  EXPECT_EQ(g_out.find("Persistence file loaded"), std::string::npos);

  g_out.clear();
  // Two records promised, one present: the second index read finds only the first record's 2 data
  // bytes. The load reports failure, but the value already read stays in the database.
  std::string ok = prs_file({{KX_LT_ANALOG, tag(ANA, 1), i16(11)}}, "PRS3", 2);
  EXPECT_EQ(load(ok), -1);
  EXPECT_EQ(short_of(tag(ANA, 1)), 11);
}

TEST(PersistName, BuildsThePathOrRefuses) {
  char buf[64];
  ASSERT_EQ(persist_file_name(buf, sizeof buf, "/a", "APP", "PLANT", "op"), 0);
  EXPECT_STREQ(buf, "/a/APP/PLANT/op.prs");
  // The path has 19 characters and needs 20 bytes with its terminator, so 10 must be refused
  // rather than filled with a cut name.
  char small[10];
  EXPECT_EQ(persist_file_name(small, sizeof small, "/a", "APP", "PLANT", "op"), -1);
  EXPECT_EQ(persist_file_name(buf, sizeof buf, nullptr, "APP", "PLANT", "op"), -1);
}

}  // namespace
