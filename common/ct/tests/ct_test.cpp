// Configuration table container: golden files, reading, writing, error codes
// and the atomic replacement of a file.
#include "common/ct/ct.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/path.h"
#include "testing/kxtest.h"

namespace {

// The golden files are read where they lie in the source tree. Tests that change a file or rewrite
// it first put a copy into their own TempDir, and must go on doing so.
std::string golden(const char* name) {
  return std::string(KX_SOURCE_DIR) + "/common/ct/tests/data/" + name;
}

// Builds a string that may hold zero bytes, at which a string literal turned into a std::string
// would end. For example bytes({0x00, 0x01}) is the version 0x0100 with its low byte first.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The name field has room for 10 characters and holds no terminator when all 10 are used, so the
// length is bounded here. "ABCDEFGHIJ" would otherwise be read on into the type that follows it.
std::string name_of(const CtIndexEntry& e) { return std::string(e.name, strnlen(e.name, 10)); }

// Writes the single-table golden file through the writer.
void write_single(const std::string& dir, const char* name) {
  // An ASSERT in a void helper returns from the helper alone. The calling test runs on after a
  // failure here, and its own checks then see a missing or short file.
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), name), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "ONE", 7, 4, 8), CT_OK);
  ASSERT_EQ(ct_write_table_header(&ct, "HDR1"), CT_OK);
  for (int r = 0; r < 3; ++r) {
    std::string rec(8, static_cast<char>(0x10 + r));
    // The entry's record count is the number of the next free record. It grows with each append,
    // so the three rounds write records 0, 1 and 2.
    ASSERT_EQ(ct_write_record(&ct, rec.data(), ct.entry.record_count), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

// Two tables written alternately, the second with a header written after
// its first record.
void write_alternate(const std::string& dir, const char* name) {
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), name), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "ALPHA", 1, 0, 4), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "BETA", 2, 2, 6), CT_OK);
  for (int r = 0; r < 3; ++r) {
    uint8_t a[4];
    ct_put_u32(a, 0xA0 + r);
    // A write goes to the selected table, so each round has to select again before it writes.
    // ALPHA is found by name, BETA below by its index 1, the order in which the two were added.
    ASSERT_EQ(ct_find_table(&ct, "ALPHA"), CT_OK);
    ASSERT_EQ(ct_write_record(&ct, a, ct.entry.record_count), CT_OK);
    // Leaving the last round here gives ALPHA three records and BETA two, so the writer has to
    // deal with tables of unequal length.
    if (r == 2) break;
    uint8_t b[6];
    ct_put_u32(b, 0xB0 + r);
    ct_put_u16(b + 4, static_cast<uint16_t>(r));
    ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
    ASSERT_EQ(ct_write_record(&ct, b, ct.entry.record_count), CT_OK);
    if (r == 0) {
      // The first BETA record is already written at this point. Its two header bytes must still
      // find their place without damaging that record, and the header is written once only.
      ASSERT_EQ(ct_write_table_header(&ct, "hb"), CT_OK);
    }
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

TEST(CtWriter, SingleTableMatchesGoldenFile) {
  kxt::TempDir tmp;
  write_single(tmp.path(), "single.ct");
  std::string got = kxt::read_file(tmp.file("single.ct"));
  // The size follows from the layout: 8 bytes of file header, one index entry of 28, a table
  // header of 4 and three records of 8 give 64.
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(got, kxt::read_file(golden("ct_single.ct")));
}

TEST(CtWriter, AlternateTablesMatchGoldenFile) {
  kxt::TempDir tmp;
  write_alternate(tmp.path(), "alt.ct");
  EXPECT_EQ(kxt::read_file(tmp.file("alt.ct")), kxt::read_file(golden("ct_alternate.ct")));
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The writer's file against files on disk: only a byte-for-byte equal one
// matches; the handle stays open and closes as usual after any answer.
TEST(CtWriter, MatchesOnlyAFileOfTheSameBytes) {
  kxt::TempDir tmp;
  const std::string same = kxt::read_file(golden("ct_single.ct"));
  std::string other_byte = same;
  // Byte 60 lies in the last record, which takes bytes 56 to 63. Flipping one bit changes the
  // content and leaves the size at 64, so a comparison of sizes alone would not notice it.
  other_byte[60] = static_cast<char>(other_byte[60] ^ 1);
  struct Case {
    const char* what;
    const char* name;
    std::string content;  // none: no such file
    bool exists;
    int matches;
  };
  const Case cases[] = {
      {"the same bytes", "same.ct", same, true, 1},
      {"one byte other", "byte.ct", other_byte, true, 0},
      {"one byte more", "longer.ct", same + "x", true, 0},
      {"one byte less", "shorter.ct", same.substr(0, same.size() - 1), true, 0},
      {"empty", "empty.ct", "", true, 0},
      {"no such file", "missing.ct", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exists) kxt::write_file(tmp.file(c.name), c.content);
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "new.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "ONE", 7, 4, 8), CT_OK);
    ASSERT_EQ(ct_write_table_header(&ct, "HDR1"), CT_OK);
    for (int r = 0; r < 3; ++r) {
      std::string rec(8, static_cast<char>(0x10 + r));
      ASSERT_EQ(ct_write_record(&ct, rec.data(), ct.entry.record_count), CT_OK);
    }
    // The question is put while the writer is still open, so the answer has to come from what the
    // writer would produce, and not from a finished new.ct.
    EXPECT_EQ(ct_writer_matches(&ct, tmp.file(c.name).c_str()), c.matches);
    if (c.exists) {
      // Comparing must leave the other file as it is, whether it matched or not.
      EXPECT_EQ(kxt::read_file(tmp.file(c.name)), c.content);
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
    EXPECT_EQ(kxt::read_file(tmp.file("new.ct")), same);
  }
  // A reader is no writer.
  CtFile r{};
  ASSERT_EQ(ct_open(&r, tmp.path().c_str(), "same.ct"), CT_OK);
  // The content is equal here, and the answer is still 0 because the handle was opened for
  // reading.
  EXPECT_EQ(ct_writer_matches(&r, tmp.file("same.ct").c_str()), 0);
  EXPECT_EQ(ct_close(&r), CT_OK);
}

TEST(CtReader, ReadsGoldenFileBack) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, nullptr, golden("ct_alternate.ct").c_str()), CT_OK);
  EXPECT_EQ(ct.version, CT_VERSION);
  EXPECT_EQ(ct.table_count, 2u);
  ASSERT_EQ(ct_find_table(&ct, "BETA"), CT_OK);
  EXPECT_EQ(ct.entry.type, 2);
  EXPECT_EQ(ct.entry.record_count, 2u);
  char hb[2];
  ASSERT_EQ(ct_read_table_header(&ct, hb), CT_OK);
  EXPECT_EQ(std::string(hb, 2), "hb");
  uint8_t recs[12];
  ASSERT_EQ(ct_read_records(&ct, recs, 0, 2), CT_OK);
  // A BETA record is 6 bytes, a u32 followed by a u16. The second record therefore starts at byte
  // 6, with 0xB0 + 1 there and its round number 1 at byte 10.
  EXPECT_EQ(ct_get_u32(recs + 6), 0xB1u);
  EXPECT_EQ(ct_get_u16(recs + 10), 1);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  // The first close resets the handle, so a second one is reported with a code and does not
  // release anything twice.
  EXPECT_EQ(ct_close(&ct), CT_ENOTOPEN);
}

TEST(CtReader, ReadsVersion0200FileWidened) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, nullptr, golden("ct_v0200.ct").c_str()), CT_OK);
  EXPECT_EQ(ct.version, CT_VERSION_OLD);
  EXPECT_EQ(ct.table_count, 2u);
  // The older layout has its index at byte 6 with entries of 22 bytes, against byte 8 and 28 bytes
  // in the current one. The reader still fills the same entry fields for both.
  EXPECT_EQ(ct_index_start(&ct), 6u);
  EXPECT_EQ(ct_index_entry_size(&ct), 22u);
  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  EXPECT_EQ(name_of(ct.entry), "OLDB");
  EXPECT_EQ(ct.entry.type, 4);
  EXPECT_EQ(ct.entry.record_size, 2u);
  EXPECT_EQ(ct.entry.record_count, 1u);
  char b[2];
  ASSERT_EQ(ct_read_record(&ct, b, 0), CT_OK);
  EXPECT_EQ(std::string(b, 2), "zz");
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.header_size, 3u);
  char a[10];
  // Two records of 5 bytes come back to back without the 3 header bytes in front of them. Table 0
  // is read after table 1, so tables can be selected in any order.
  ASSERT_EQ(ct_read_records(&ct, a, 0, 2), CT_OK);
  EXPECT_EQ(std::string(a, 10), "1111122222");
  ASSERT_EQ(ct_close(&ct), CT_OK);

  // The writer only rewrites its own version.
  kxt::TempDir tmp;
  kxt::write_file(tmp.file("old.ct"), kxt::read_file(golden("ct_v0200.ct")));
  // The handle was closed above and can be used again. A refused open must leave its state null,
  // so there is nothing to close afterwards.
  EXPECT_EQ(ct_open_rewrite(&ct, tmp.path().c_str(), "old.ct"), CT_EVERSION);
  EXPECT_EQ(ct.state, nullptr);
}

TEST(CtWriter, RewriteWithoutChangesKeepsTheFile) {
  kxt::TempDir tmp;
  for (const char* g : {"ct_single.ct", "ct_alternate.ct"}) {
    std::string want = kxt::read_file(golden(g));
    kxt::write_file(tmp.file(g), want);
    CtFile ct{};
    ASSERT_EQ(ct_open_rewrite(&ct, tmp.path().c_str(), g), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
    // Opening for rewriting and closing at once has to give the same bytes, which means that every
    // header, record and index entry was carried over in the same order.
    EXPECT_EQ(kxt::read_file(tmp.file(g)), want) << g;
  }
}

TEST(CtWriter, RewriteAppendsToAnExistingTable) {
  kxt::TempDir tmp;
  kxt::write_file(tmp.file("alt.ct"), kxt::read_file(golden("ct_alternate.ct")));
  CtFile ct{};
  ASSERT_EQ(ct_open_rewrite(&ct, tmp.path().c_str(), "alt.ct"), CT_OK);
  ASSERT_EQ(ct_find_table(&ct, "ALPHA"), CT_OK);
  uint8_t a[4];
  ct_put_u32(a, 0xA3);
  // ALPHA comes from the golden file with three records, so this one becomes number 3.
  ASSERT_EQ(ct_write_record(&ct, a, ct.entry.record_count), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "alt.ct"), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  ASSERT_EQ(ct.entry.record_count, 4u);
  // The index still has two entries, so the data starts at 8 + 56 = 64 as before.
  EXPECT_EQ(ct.entry.data_offset, 8u + 2 * 28);
  uint8_t all[16];
  ASSERT_EQ(ct_read_records(&ct, all, 0, 4), CT_OK);
  EXPECT_EQ(ct_get_u32(all + 12), 0xA3u);
  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  // ALPHA has grown from 12 to 16 bytes, which moves BETA from 76 to 80. The index must be written
  // with the new offset, or BETA would be read 4 bytes too early.
  EXPECT_EQ(ct.entry.data_offset, 8u + 2 * 28 + 16);
  uint8_t b[6];
  ASSERT_EQ(ct_read_record(&ct, b, 1), CT_OK);
  EXPECT_EQ(ct_get_u32(b), 0xB1u);
  ct_close(&ct);
}

TEST(CtReader, BrokenFilesGiveTheirCodes) {
  kxt::TempDir tmp;
  std::string good = kxt::read_file(golden("ct_single.ct"));
  // Each case damages the 64-byte golden file in one place. The huge count would need an index of
  // 28 times 4294967295 bytes, and must end in CT_EREAD like an index that is cut short.
  struct Case {
    const char* what;
    std::string data;
    int code;
  } cases[] = {
      {"wrong magic", "XT" + good.substr(2), CT_EMAGIC},
      {"version 0x0100", good.substr(0, 2) + bytes({0x00, 0x01}) + good.substr(4), CT_EVERSION},
      {"shorter than 4 bytes", good.substr(0, 3), CT_EREAD},
      {"header cut", good.substr(0, 6), CT_EREAD},
      {"index cut", good.substr(0, 20), CT_EREAD},
      {"huge table count", good.substr(0, 4) + bytes({0xFF, 0xFF, 0xFF, 0xFF}) + good.substr(8),
       CT_EREAD},
      {"empty file", "", CT_EREAD},
  };
  for (const Case& c : cases) {
    kxt::write_file(tmp.file("bad.ct"), c.data);
    CtFile ct{};
    EXPECT_EQ(ct_open(&ct, tmp.path().c_str(), "bad.ct"), c.code) << c.what;
    // After a failed open the handle must count as never opened, since a caller that gets an error
    // does not call ct_close.
    EXPECT_EQ(ct.state, nullptr) << c.what;
  }
  CtFile ct{};
  EXPECT_EQ(ct_open(&ct, tmp.path().c_str(), "missing.ct"), CT_EOPEN);
  EXPECT_EQ(ct_open(nullptr, nullptr, "x"), CT_EARG);
  EXPECT_EQ(ct_open(&ct, nullptr, nullptr), CT_EARG);
  // None of the opens above succeeded on this handle, so selecting and closing both report that it
  // is not open.
  EXPECT_EQ(ct_select_table(&ct, 0), CT_ENOTOPEN);
  EXPECT_EQ(ct_close(&ct), CT_ENOTOPEN);
  EXPECT_EQ(ct_close(nullptr), CT_EARG);
}

TEST(CtReader, DataBeyondTheFileIsRefused) {
  kxt::TempDir tmp;
  std::string good = kxt::read_file(golden("ct_single.ct"));
  // The offsets add the 8 bytes of the file header to the field's place in the entry. Sums must
  // not be made in 32 bits: a header size of 0xFFFFFFF0 plus 24 bytes of records wraps to 8, and
  // 36 + 8 would seem to fit into 64. A count of 4 ends at 36 + 4 + 32 = 72, past the end.
  struct Case {
    const char* what;
    size_t at;       // offset of a u32 in the entry to replace
    uint32_t value;
  } cases[] = {
      {"data offset past the end", 12 + 8, 1000},
      {"record count too large", 24 + 8, 4},
      {"record size huge", 20 + 8, 0x80000000u},
      {"header size huge", 16 + 8, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    std::string data = good;
    ct_put_u32(reinterpret_cast<uint8_t*>(data.data()) + c.at, c.value);
    kxt::write_file(tmp.file("bad.ct"), data);
    CtFile ct{};
    // Opening reads the index but does not judge its entries, so one bad entry does not close off
    // the rest of the file.
    ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "bad.ct"), CT_OK) << c.what;
    // Refused when selected; nothing can be read from the entry afterwards.
    EXPECT_EQ(ct_select_table(&ct, 0), CT_EREAD) << c.what;
    EXPECT_EQ(name_of(ct.entry), "ONE") << c.what;
    std::vector<char> buf(64);
    EXPECT_NE(ct_read_table_header(&ct, buf.data()), CT_OK) << c.what;
    EXPECT_NE(ct_read_record(&ct, buf.data(), 0), CT_OK) << c.what;
    // Searching by name also selects, so a table that is found but does not fit gives CT_EREAD.
    // CT_ENOTABLE would tell the caller that the name is absent.
    EXPECT_EQ(ct_find_table(&ct, "ONE"), CT_EREAD) << c.what;
    ct_close(&ct);
    // The writer refuses to take such a file over.
    EXPECT_EQ(ct_open_rewrite(&ct, tmp.path().c_str(), "bad.ct"), CT_EREAD) << c.what;
  }
}

// A table file of the device tools whose STATIONS entry gives a record size
// of 0x7FFFFFFF: the container refuses the entry when it is selected, in a
// process limited to 256 MB of address space, and keeps its name for the
// caller's message. Entries that fit stay readable, also a table without
// records whose record size exceeds the whole file.
TEST(CtReader, EntryRunningPastTheFileIsRefusedWhenSelected) {
  kxt::TempDir tmp;
  {
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "netdtl.ct"), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "STATIONS", 'S', 4, 46), CT_OK);
    ASSERT_EQ(ct_write_table_header(&ct, "HDR1"), CT_OK);
    const std::string rec(46, 'r');
    for (uint32_t r = 0; r < 2; ++r) ASSERT_EQ(ct_write_record(&ct, rec.data(), r), CT_OK);
    // EMPTY gets no records and DEVR after it gets one, which lets the cases tell a damaged entry
    // from its neighbours.
    ASSERT_EQ(ct_add_table(&ct, "EMPTY", 'R', 0, 4096), CT_OK);
    ASSERT_EQ(ct_add_table(&ct, "DEVR", 'R', 0, 32), CT_OK);
    ASSERT_EQ(ct_write_record(&ct, std::string(32, 't').data(), 0), CT_OK);
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }
  const std::string good = kxt::read_file(tmp.file("netdtl.ct"));
  // The file: 8 + 3 * 28 bytes of index, STATIONS at 92 (4 + 2 * 46 bytes),
  // DEVR (32 bytes) to the end at 220.
  ASSERT_EQ(good.size(), 220u);
  // STATIONS ends at 92 + 4 + 2 * record size: with 62 that is 220, exactly the file's end, and
  // with 63 it is 222 and refused. With a data offset of 0 the sizes alone are still held against
  // the file. For EMPTY a huge record size times 0 records is 0 bytes, which fits.
  struct Case {
    const char* what;
    uint32_t entry;
    size_t field;  // offset of a u32 in the entry
    uint32_t value;
    int code;
    bool no_data;  // the entry's data offset made 0 as well
  } cases[] = {
      {"record size 0x7FFFFFFF", 0, 20, 0x7FFFFFFFu, CT_EREAD, false},
      {"records one byte past the file", 0, 20, 63, CT_EREAD, false},
      {"records up to the file's end", 0, 20, 62, CT_OK, false},
      {"record count past the file", 0, 24, 0xFFFFFFFFu, CT_EREAD, false},
      {"header size past the file", 0, 16, 0x7FFFFFFFu, CT_EREAD, false},
      {"no data, record size past the file", 0, 20, 0x7FFFFFFFu, CT_EREAD, true},
      {"no records, record size past the file", 1, 20, 0x7FFFFFFFu, CT_OK, false},
      {"unchanged", 0, 20, 46, CT_OK, false},
  };
  for (const Case& c : cases) {
    std::string data = good;
    // Entry n starts at 8 + 28 * n. Within it the data offset is at 12, the header size at 16, the
    // record size at 20 and the record count at 24.
    uint8_t* entry = reinterpret_cast<uint8_t*>(data.data()) + 8 + 28 * c.entry;
    ct_put_u32(entry + c.field, c.value);
    if (c.no_data) ct_put_u32(entry + 12, 0);
    kxt::write_file(tmp.file("netdtl.ct"), data);
    // The child keeps the memory limit away from the test process, and a crash in the reader shows
    // up as a signal. It leaves through _exit, so the destructors and exit handlers copied from
    // the parent do not run twice. Exit codes 0 and 1 are the two answers, those from 100 up name
    // the step that failed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Sanitizers can reserve far more address space than 256 MB for their own bookkeeping, so
      // the limit is left out in such builds.
      if (!kxt::sanitized()) {
        const struct rlimit lim = {256u << 20, 256u << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(100);
      }
      CtFile ct{};
      if (ct_open(&ct, tmp.path().c_str(), "netdtl.ct") != CT_OK) _exit(101);
      const int rc = ct_select_table(&ct, c.entry);
      // The name is checked before the return code is looked at, because it has to be there after
      // a refusal too.
      if (name_of(ct.entry) != (c.entry == 0 ? "STATIONS" : "EMPTY")) _exit(102);
      if (rc == CT_OK && c.entry == 0) {
        // Sized from the entry only after it was checked.
        std::vector<char> buf(ct.entry.header_size + size_t{ct.entry.record_size} * ct.entry.record_count);
        if (ct_read_table_header(&ct, buf.data()) != CT_OK) _exit(103);
        if (ct_read_records(&ct, buf.data() + ct.entry.header_size, 0, ct.entry.record_count) != CT_OK)
          _exit(104);
      }
      // The next table stays readable.
      if (ct_select_table(&ct, 2) != CT_OK) _exit(105);
      char rec[32];
      if (ct_read_record(&ct, rec, 0) != CT_OK || rec[0] != 't') _exit(106);
      ct_close(&ct);
      // A code other than CT_OK and CT_EREAD becomes 107, so it cannot pass for the expected
      // refusal.
      _exit(rc == CT_OK ? 0 : rc == CT_EREAD ? 1 : 107);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.code == CT_OK ? 0 : 1) << c.what;
  }
}

TEST(CtReader, RecordRangesAreCheckedWithoutOverflow) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, nullptr, golden("ct_single.ct").c_str()), CT_OK);
  char buf[64];
  EXPECT_EQ(ct_read_record(&ct, buf, 0), CT_ENOTABLE);  // nothing selected
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  // The table has three records. With 32-bit sums 0xFFFFFFFF + 2 and 2 + 0xFFFFFFFF both wrap to
  // 1, which looks like a valid end, so the check may not rely on first + count. An empty range is
  // an error as well.
  struct Case {
    uint32_t first, count;
    int code;
  } cases[] = {
      {2, 1, CT_OK},          {0, 3, CT_OK},          {3, 1, CT_ERANGE},
      {0, 0, CT_ERANGE},      {1, 3, CT_ERANGE},      {0xFFFFFFFFu, 2, CT_ERANGE},
      {2, 0xFFFFFFFFu, CT_ERANGE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ct_read_records(&ct, buf, c.first, c.count), c.code) << c.first << "+" << c.count;
  ASSERT_EQ(ct_read_record(&ct, buf, 2), CT_OK);
  // Record r is filled with 0x10 + r, so 0x12 shows that the read started at the third record.
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(ct_select_table(&ct, 1), CT_ENOTABLE);
  EXPECT_EQ(ct_read_records(&ct, nullptr, 0, 1), CT_EARG);
  // Writing to a file opened for reading.
  EXPECT_EQ(ct_add_table(&ct, "X", 0, 0, 1), CT_ENOTOPEN);
  EXPECT_EQ(ct_write_record(&ct, buf, 0), CT_ENOTOPEN);
  ct_close(&ct);
}

TEST(CtReader, FindsTablesByNameAndType) {
  kxt::TempDir tmp;
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "names.ct"), CT_OK);
  const struct {
    const char* name;
    uint16_t type;
  } tables[] = {{"ABCDEFGHIJ", 5}, {"ABC", 6}, {"T1", 6}, {"T2", 6}};
  for (auto& t : tables) {
    ASSERT_EQ(ct_add_table(&ct, t.name, t.type, 0, 1), CT_OK);
    ASSERT_EQ(ct_write_record(&ct, "x", 0), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "names.ct"), CT_OK);
  ASSERT_EQ(ct_find_table(&ct, "ABCDEFGHIJ"), CT_OK);  // 10 characters, no terminator
  EXPECT_EQ(ct.entry.type, 5);
  ASSERT_EQ(ct_find_table(&ct, "ABC"), CT_OK);  // a prefix of the first name
  EXPECT_EQ(ct.entry.type, 6);
  // Names are compared over their whole length and by letter case: "ABCD" lies between the two
  // stored names, and neither matches it.
  EXPECT_EQ(ct_find_table(&ct, "ABCD"), CT_ENOTABLE);
  EXPECT_EQ(ct_find_table(&ct, "abc"), CT_ENOTABLE);
  uint16_t six = 6;
  // The last argument says which match is wanted. Type 6 fits ABC, T1 and T2 in that order, so 2
  // gives T1, 0 gives the first and 4 finds none. A null name leaves the choice to the type.
  ASSERT_EQ(ct_find_table_ex(&ct, nullptr, &six, 2), CT_OK);
  EXPECT_EQ(name_of(ct.entry), "T1");
  ASSERT_EQ(ct_find_table_ex(&ct, nullptr, &six, 0), CT_OK);
  EXPECT_EQ(name_of(ct.entry), "ABC");
  EXPECT_EQ(ct_find_table_ex(&ct, nullptr, &six, 4), CT_ENOTABLE);
  EXPECT_EQ(ct_find_table_ex(&ct, "T2", &six, 1), CT_OK);
  // There is one T2, so asking for a second one fails. Name and type both null never means "any
  // table".
  EXPECT_EQ(ct_find_table_ex(&ct, "T2", nullptr, 2), CT_ENOTABLE);
  EXPECT_EQ(ct_find_table_ex(&ct, nullptr, nullptr, 1), CT_ENOTABLE);
  ct_close(&ct);
}

TEST(CtWriter, TableWithoutDataGetsZerosOfItsOwnSize) {
  kxt::TempDir tmp;
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "empty.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "FULL", 0, 40, 4), CT_OK);
  std::string h1(40, 'H');
  ASSERT_EQ(ct_write_table_header(&ct, h1.data()), CT_OK);
  ASSERT_EQ(ct_write_record(&ct, "rec1", 0), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "NODATA", 0, 40, 4), CT_OK);  // header larger than 28
  ASSERT_EQ(ct_add_table(&ct, "BARE", 0, 0, 4), CT_OK);
  // BARE has no records yet, so record 1 would leave a gap at record 0. Writing may replace a
  // record or append the next one, but not skip any.
  EXPECT_EQ(ct_write_records(&ct, "xxxx", 1, 1), CT_ERANGE);  // beyond the count
  ASSERT_EQ(ct_close(&ct), CT_OK);

  std::string file = kxt::read_file(tmp.file("empty.ct"));
  // The data part is 44 bytes for FULL (40 + 4), 40 zero bytes for the header that NODATA never
  // got, and nothing for BARE.
  ASSERT_EQ(file.size(), 8u + 3 * 28 + 44 + 40);
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "empty.ct"), CT_OK);
  ASSERT_EQ(ct_find_table(&ct, "NODATA"), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 0u);
  EXPECT_EQ(ct.entry.data_offset, 8u + 3 * 28 + 44);
  char h[40];
  ASSERT_EQ(ct_read_table_header(&ct, h), CT_OK);
  EXPECT_EQ(std::string(h, 40), std::string(40, '\0'));
  EXPECT_EQ(ct_read_record(&ct, h, 0), CT_ERANGE);
  ASSERT_EQ(ct_find_table(&ct, "BARE"), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 0u);
  // A table of no bytes still gets a real offset, here the end of the file at 176. An offset of 0
  // would mark it as a table without data.
  EXPECT_EQ(ct.entry.data_offset, file.size());
  ct_close(&ct);
}

TEST(CtReader, TableWithOffsetZeroHasNoData) {
  kxt::TempDir tmp;
  std::string data = kxt::read_file(golden("ct_single.ct"));
  // The entry starts at 8 and its data offset field at 12, so this clears bytes 20 to 23.
  ct_put_u32(reinterpret_cast<uint8_t*>(data.data()) + 8 + 12, 0);
  kxt::write_file(tmp.file("z.ct"), data);
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "z.ct"), CT_OK);
  // Selecting succeeds because the sizes, 4 + 3 * 8 = 28 bytes, fit into the file. It is the reads
  // that report the missing data.
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  char buf[8];
  EXPECT_EQ(ct_read_table_header(&ct, buf), CT_ENOTABLE);
  EXPECT_EQ(ct_read_record(&ct, buf, 0), CT_ENOTABLE);
  ct_close(&ct);
}

TEST(CtWriter, TableGrowsWhileOthersFollowIt) {
  kxt::TempDir tmp;
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "grow.ct"), CT_OK);
  // Three tables written round-robin, 50 records each, with headers.
  for (int t = 0; t < 3; ++t) {
    char name[4] = {'T', static_cast<char>('0' + t), 0, 0};
    ASSERT_EQ(ct_add_table(&ct, name, static_cast<uint16_t>(t), 3, 2), CT_OK);
  }
  // Going round the tables makes each one grow while data of the others has already been written
  // after it, so its records cannot simply lie one behind the other as they arrive.
  for (int r = 0; r < 50; ++r)
    for (uint32_t t = 0; t < 3; ++t) {
      ASSERT_EQ(ct_select_table(&ct, t), CT_OK);
      uint8_t rec[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(r)};
      ASSERT_EQ(ct_write_record(&ct, rec, ct.entry.record_count), CT_OK);
      // By now each table holds 26 records. The 3 header bytes written this late must still come
      // out in the table's header block.
      if (r == 25) {
        char hdr[3] = {'h', static_cast<char>('0' + t), '!'};
        ASSERT_EQ(ct_write_table_header(&ct, hdr), CT_OK);
      }
    }
  // Overwriting a record that exists keeps the count.
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  uint8_t over[2] = {9, 9};
  // The number 10 is below the count of 50, so this replaces a record in the middle and adds none.
  ASSERT_EQ(ct_write_record(&ct, over, 10), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 50u);
  ASSERT_EQ(ct_close(&ct), CT_OK);

  std::string file = kxt::read_file(tmp.file("grow.ct"));
  EXPECT_EQ(file.size(), 8u + 3 * 28 + 3 * (3 + 100));
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "grow.ct"), CT_OK);
  for (uint32_t t = 0; t < 3; ++t) {
    ASSERT_EQ(ct_select_table(&ct, t), CT_OK);
    // Each table takes 3 + 50 * 2 = 103 bytes in the finished file, so they start at 92, 195 and
    // 298 with no gaps between them.
    EXPECT_EQ(ct.entry.data_offset, 8u + 3 * 28 + t * 103);
    char hdr[3];
    ASSERT_EQ(ct_read_table_header(&ct, hdr), CT_OK);
    EXPECT_EQ(hdr[1], static_cast<char>('0' + t));
    uint8_t recs[100];
    ASSERT_EQ(ct_read_records(&ct, recs, 0, 50), CT_OK);
    for (int r = 0; r < 50; ++r) {
      // Record 10 of table 0 is the only one that was replaced. All others must still hold their
      // table number and round, which would expose records mixed up between tables.
      bool overwritten = t == 0 && r == 10;
      EXPECT_EQ(recs[2 * r], overwritten ? 9 : t);
      EXPECT_EQ(recs[2 * r + 1], overwritten ? 9 : r);
    }
  }
  ct_close(&ct);
}

// A close whose writes fail (the file size limit stands in for a full
// disk) leaves the old file byte-identical and no temporary file behind.
TEST(CtWriter, FailingCloseLeavesTheOldFile) {
  kxt::TempDir tmp;
  std::string old = kxt::read_file(golden("ct_alternate.ct"));
  kxt::write_file(tmp.file("keep.ct"), old);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file size limit normally ends the process with this signal. When it is
    // ignored the write fails with an error instead, which the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    CtFile ct{};
    if (ct_open_rewrite(&ct, tmp.path().c_str(), "keep.ct") != CT_OK) _exit(100);
    if (ct_add_table(&ct, "MORE", 0, 0, 100) != CT_OK) _exit(101);
    std::string rec(100, 'm');
    for (uint32_t i = 0; i < 200; ++i)
      if (ct_write_record(&ct, rec.data(), i) != CT_OK) _exit(102);
    // The limit is set after the 200 records have been accepted, so the failure falls into
    // ct_close. The finished file would be over 20000 bytes, far above 64.
    rlimit lim{64, 64};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(103);
    // The result of the close travels to the parent as the exit status. It has to stay apart from
    // the setup failures 100 to 103.
    _exit(ct_close(&ct));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  // The failure may show while writing or while closing the output, so either code is accepted.
  EXPECT_TRUE(code == CT_EWRITE || code == CT_ECLOSE) << code;
  EXPECT_EQ(kxt::read_file(tmp.file("keep.ct")), old);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(tmp.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep.ct"});
}

TEST(CtReader, OpenHookSeesTheFullName) {
  // The hook is a plain function pointer, and a lambda that captures cannot become one. A static
  // variable can be used without capturing it.
  static std::string seen;
  CtOpenHook old = ct_set_open_hook([](const char* full) { seen = full; });
  // This holds only while no earlier test leaves a hook installed.
  EXPECT_EQ(old, nullptr);
  kxt::TempDir tmp;
  std::filesystem::create_directories(tmp.file("ct"));
  kxt::write_file(tmp.file("ct/x.ct"), kxt::read_file(golden("ct_single.ct")));
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "ct\\x.ct"), CT_OK);
  EXPECT_EQ(seen, tmp.file("ct/x.ct"));
  EXPECT_STREQ(ct_file_name(&ct), tmp.file("ct/x.ct").c_str());
  ct_close(&ct);
  // The hook belongs to no handle, so it has to be taken out here or it would be called for the
  // opens of later tests.
  ct_set_open_hook(nullptr);
}

// File names go through the path resolver: any letter case, backslashes and
// drive letters find the existing file, and a rewrite replaces it in place.
TEST(CtFiles, NamesAreResolved) {
  kxt::TempDir tmp;
  std::filesystem::create_directories(tmp.file("App/CT"));
  kxt::write_file(tmp.file("App/CT/Sys.CT"), kxt::read_file(golden("ct_single.ct")));
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, tmp.path().c_str(), "app\\ct\\sys.ct"), CT_OK);
  ct_close(&ct);
  std::string dos = "c:" + tmp.path() + "/APP/ct/SYS.ct";
  ASSERT_EQ(ct_open(&ct, nullptr, dos.c_str()), CT_OK);
  ct_close(&ct);

  // Both the folder and the name are given in another case than on disk. The writer must find the
  // existing Sys.CT and replace it under that spelling, as a second file sys.ct would show in the
  // listing below.
  ASSERT_EQ(ct_create(&ct, tmp.file("app/ct").c_str(), "sys.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "NEW", 0, 0, 1), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(tmp.file("App/CT")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Sys.CT"});
  ASSERT_EQ(ct_open(&ct, tmp.file("App/CT").c_str(), "Sys.CT"), CT_OK);
  EXPECT_EQ(ct.table_count, 1u);
  ASSERT_EQ(ct_find_table(&ct, "NEW"), CT_OK);
  ct_close(&ct);

  // Through a path record: its name becomes "<name>.ct".
  PathObj* p = path_set_dir(nullptr, tmp.file("app/ct").c_str());
  ASSERT_NE(p, nullptr);
  // The call changes the path record itself: the name is stored in p with ".ct" added, and the
  // next call with p replaces it.
  ASSERT_EQ(ct_create_name(p, &ct, "global"), CT_OK);
  EXPECT_STREQ(p->name, "global.ct");
  ASSERT_EQ(ct_close(&ct), CT_OK);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("App/CT/global.ct")));
  // A rewrite needs an existing file, so success here shows that GLOBAL was resolved to global.ct.
  ASSERT_EQ(ct_rewrite_name(p, &ct, "GLOBAL"), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  ASSERT_EQ(ct_open_name(p, &ct, "sys"), CT_OK);
  EXPECT_EQ(ct.table_count, 1u);
  ct_close(&ct);
  EXPECT_EQ(ct_open_name(p, &ct, "none"), CT_EOPEN);
  EXPECT_EQ(ct_open_name(nullptr, &ct, "sys"), CT_EARG);
  // The record stays with the caller through all the calls above and is released once, after the
  // last use.
  path_free(p);
}

// The writer's data stream is a file that never has a name in the temporary
// folder: a writer killed at any moment leaves nothing there.
TEST(CtWriter, DataStreamNeverHasAName) {
  kxt::TempDir tmp;
  const std::string scratch = tmp.file("tmp");
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  const char* old_tmpdir = getenv("TMPDIR");
  // The value is copied because setenv may overwrite the memory that getenv pointed to.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", scratch.c_str(), 1);
  CtFile ct{};
  const int rc = ct_create(&ct, tmp.path().c_str(), "x.ct");
  // The environment is put back before the result is checked. A failing ASSERT returns at once and
  // would leave later tests with a folder that no longer exists.
  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_EQ(rc, CT_OK);
  // Every descriptor that lies in the scratch folder is a file that was
  // never linked under a name of its own.
  int in_scratch = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read. The error code makes that a skipped
    // entry, where the other form would throw.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix. The added slash keeps out the folder itself and others whose names merely begin the
    // same.
    if (ec || target.rfind(scratch + "/", 0) != 0) continue;
    ++in_scratch;
    // For a file that was created under a name and then deleted, the link would still show the old
    // name, so an empty folder alone would not prove the point.
    EXPECT_EQ(target.find("kxct."), std::string::npos) << target;
  }
  // Exactly one must be found. With none the loop would have checked nothing and the test would
  // pass without meaning.
  EXPECT_EQ(in_scratch, 1);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  EXPECT_EQ(ct_discard(&ct), CT_OK);
}

TEST(CtWriter, ArgumentAndStateChecks) {
  kxt::TempDir tmp;
  CtFile ct{};
  EXPECT_EQ(ct_create(nullptr, nullptr, "x"), CT_EARG);
  EXPECT_EQ(ct_create(&ct, nullptr, nullptr), CT_EARG);
  EXPECT_EQ(ct_add_table(&ct, "X", 0, 0, 1), CT_ENOTOPEN);
  // Creating does not need the target folder yet, so a wrong folder shows up only when the file is
  // put in place at the close.
  EXPECT_EQ(ct_create(&ct, tmp.file("no/such/dir").c_str(), "x.ct"), CT_OK);
  EXPECT_EQ(ct_write_record(&ct, "x", 0), CT_ENOTABLE);
  EXPECT_EQ(ct_write_table_header(&ct, "x"), CT_ENOTABLE);
  ASSERT_EQ(ct_add_table(&ct, "ZERO", 0, 0, 0), CT_OK);
  // Record 0 would be the next one to append, so the number is fine and it is the record size of 0
  // that is refused. The line below adds a count of 0.
  EXPECT_EQ(ct_write_record(&ct, "x", 0), CT_ERANGE);  // record size 0
  EXPECT_EQ(ct_write_records(&ct, "x", 0, 0), CT_ERANGE);
  EXPECT_EQ(ct_add_table(&ct, nullptr, 0, 0, 1), CT_EARG);
  // The folder does not exist: the final file cannot be created.
  EXPECT_EQ(ct_close(&ct), CT_EOPEN);
  // A failed close releases the handle all the same, so the caller must not close again or try to
  // go on writing.
  EXPECT_EQ(ct.state, nullptr);
  EXPECT_EQ(ct_open_rewrite(&ct, tmp.path().c_str(), "missing.ct"), CT_EOPEN);
}

}  // namespace

TEST(CtWriter, DiscardLeavesNoFileAndTheOldOneAsItWas) {
  kxt::TempDir tmp;
  const std::string old = kxt::read_file(golden("ct_alternate.ct"));
  kxt::write_file(tmp.file("keep.ct"), old);
  const std::string rec(100, 'm');
  // Two writers are open at once in the same folder, one for a new file and one over an existing
  // file. Discarding one must not disturb the other.
  CtFile created{};
  ASSERT_EQ(ct_create(&created, tmp.path().c_str(), "new.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&created, "NEW", 1, 0, 100), CT_OK);
  ASSERT_EQ(ct_write_record(&created, rec.data(), 0), CT_OK);
  CtFile rewritten{};
  ASSERT_EQ(ct_open_rewrite(&rewritten, tmp.path().c_str(), "keep.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&rewritten, "MORE", 0, 0, 100), CT_OK);
  ASSERT_EQ(ct_write_record(&rewritten, rec.data(), 0), CT_OK);
  EXPECT_EQ(ct_discard(&created), CT_OK);
  EXPECT_EQ(ct_discard(&rewritten), CT_OK);
  EXPECT_EQ(created.state, nullptr);
  EXPECT_NE(ct_discard(&created), CT_OK);  // no longer open
  EXPECT_EQ(kxt::read_file(tmp.file("keep.ct")), old);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(tmp.path()))
    left.push_back(e.path().filename().string());
  // Neither new.ct nor a temporary file may be listed, although both writers had accepted a table
  // and a record.
  EXPECT_EQ(left, std::vector<std::string>{"keep.ct"});
}

// A table file whose folder holds the marker of a table generator run (the
// run puts its set in place, or was cut short) is refused by every reader:
// a ".ct" file by a full run's marker, a ".cto" file by an on-line run's; a
// marker of the other kind, and a writer, are not in the way.
TEST(CtMarker, ReadersRefuseTheFilesOfAFolderARunHasMarked) {
  kxt::TempDir tmp;
  write_single(tmp.path(), "one.ct");
  write_single(tmp.path(), "one.cto");
  // An empty marker stands for a folder without one. The other cases pair each marker with each
  // kind of file, so a reader that refused on just any marker would fail two of them.
  struct Case {
    const char* marker;
    const char* file;
    int want;
  } cases[] = {
      {"", "one.ct", CT_OK},
      {"tabmill.run", "one.ct", CT_ECUT},
      {"tabmill.run", "one.cto", CT_OK},
      {"tabmill.cto.run", "one.cto", CT_ECUT},
      {"tabmill.cto.run", "one.ct", CT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " " + c.file);
    // The marker is written empty, so it is its presence that counts and not its content.
    if (c.marker[0]) kxt::write_file(tmp.file(c.marker), "");
    CtFile ct{};
    EXPECT_EQ(ct_open(&ct, tmp.path().c_str(), c.file), c.want);
    if (c.want == CT_OK) {
      EXPECT_EQ(ct_close(&ct), CT_OK);
    }
    CtFile rewrite{};
    // The writer must get through in the refused cases too. It is discarded, so the file stays the
    // same for the next case.
    ASSERT_EQ(ct_open_rewrite(&rewrite, tmp.path().c_str(), c.file), CT_OK);
    EXPECT_EQ(ct_discard(&rewrite), CT_OK);
    // Each marker is removed before the next case, which would otherwise be refused because of a
    // marker left from an earlier one.
    if (c.marker[0]) std::filesystem::remove(tmp.file(c.marker));
  }
}
