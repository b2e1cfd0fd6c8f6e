// Damaged data files: every byte of a real file's header flipped, the file
// cut at every length, and named damages with the codes they give. A bad
// file is refused with an error code through the hook, never read past.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/dbase/dbkit.h"
#include "testing/kxtest.h"

namespace {

// Codes in the order reported. The hook is a plain function without access to the fixture, so they
// are kept here and cleared before each open.
std::vector<int> g_codes;
int record_hook(DbkContext*, int code, const char* const*) {
  g_codes.push_back(code);
  return code;
}

// Low byte first, as the header stores its lengths: 40 becomes 0x28, 0x00. The value must fit in
// 16 bits.
void put16(std::string& b, size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

class DbfCorruptTest : public ::testing::Test {
 protected:
  // Builds a sound table with the kit itself and keeps its bytes in memory; each test damages a
  // copy, so no damage carries over to the next case.
  void SetUp() override {
    dbk_init(&ctx);
    ctx.error_hook = record_hook;
    g_codes.clear();
    const DbfFieldSpec f[] = {{"NAME", 'C', 12, 0}, {"NUM", 'N', 7, 2}, {"RATE", 'F', 9, 3},
                              {"WHEN", 'D', 14, 0}, {"OK", 'L', 1, 0}, {nullptr, 0, 0, 0}};
    DbfData* d = dbf_create(&ctx, good_path().c_str(), f);
    ASSERT_NE(d, nullptr);
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(dbf_append_start(d), 0);
      dbf_blank(d);
      fld_assign(dbf_field(d, 1), "row");
      fld_assign_double(dbf_field(d, 2), i * 1.5);
      fld_assign_double(dbf_field(d, 3), i / 3.0);
      fld_assign(dbf_field(d, 4), "20261214");
      fld_assign_char(dbf_field(d, 5), 'T');
      ASSERT_EQ(dbf_append(d), 0);
    }
    ASSERT_EQ(dbf_close(d), 0);
    good = kxt::read_file(good_path());
    // The header takes 32 + 5 * 32 + 1 = 193 bytes. A record takes 44, its deletion mark included,
    // so four records and the end marker make 193 + 176 + 1 = 370.
    header_len = 32 + 5 * 32 + 1;
    ASSERT_EQ(good.size(), static_cast<size_t>(header_len + 4 * (1 + 12 + 7 + 9 + 14 + 1) + 1));
  }
  std::string good_path() { return dir.file("good.dbf"); }
  std::string bad_path() { return dir.file("bad.dbf"); }

  // Opens the damaged bytes; when the kit accepts them, reads every record
  // and field, which must stay inside the file. Returns the codes reported.
  std::vector<int> try_open(const std::string& bytes) {
    kxt::write_file(bad_path(), bytes);
    g_codes.clear();
    DbfData* d = dbf_open(&ctx, bad_path().c_str());
    if (!d) {
      // A refusal without a reported code would leave the caller without a reason, so a null
      // result needs at least one code, and all must be negative.
      EXPECT_FALSE(g_codes.empty());
      for (int c : g_codes) EXPECT_LT(c, 0);
      return g_codes;
    }
    // The end marker is not counted, as a file without it is still accepted: the sound file needs
    // 369 of its 370 bytes. The product is taken in 64 bits, so a huge damaged count cannot wrap
    // round and pass.
    EXPECT_LE(32 + 32 * dbf_field_count(d) + 1 +
                  static_cast<int64_t>(dbf_record_count(d)) * dbf_record_length(d),
              static_cast<int64_t>(bytes.size()));
    char buf[300];
    for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) {
      for (int k = 1; k <= dbf_field_count(d); ++k) {
        DbfField* f = dbf_field(d, k);
        fld_text(f, buf, sizeof buf);
        (void)fld_double(f);
        (void)fld_long(f);
        (void)dbf_date_to_day(fld_ptr(f));
      }
    }
    // Closing must succeed after damage that was accepted. The list returned is empty when neither
    // opening, reading nor closing reported anything.
    EXPECT_EQ(dbf_close(d), 0);
    return g_codes;
  }

  kxt::TempDir dir;
  DbkContext ctx;
  std::string good;
  int header_len = 0;
};

// 193 bytes with four masks make 772 files. No code is expected for any one of them, because some
// flips, such as in the date, leave a readable table; the checks in try_open decide.
TEST_F(DbfCorruptTest, EveryHeaderByteFlipped) {
  for (int pos = 0; pos < header_len; ++pos) {
    for (unsigned mask : {0x01u, 0x10u, 0x80u, 0xFFu}) {
      std::string bytes = good;
      bytes[static_cast<size_t>(pos)] = static_cast<char>(bytes[static_cast<size_t>(pos)] ^ mask);
      try_open(bytes);
      // The checks in try_open don't know which byte was changed, so the first failure stops the
      // loop and names it.
      if (HasFailure()) FAIL() << "byte " << pos << " mask " << mask;
    }
  }
}

TEST_F(DbfCorruptTest, FileCutAtEveryLength) {
  // Runs from the empty file to 369 bytes, the one length at which only the end marker is gone.
  for (size_t len = 0; len < good.size(); ++len) {
    std::vector<int> codes = try_open(good.substr(0, len));
    // Cutting only the end marker is harmless; any other cut loses a
    // counted record or the header and is refused.
    if (len + 1 == good.size())
      EXPECT_TRUE(codes.empty()) << len;
    else
      EXPECT_FALSE(codes.empty()) << len;
    if (HasFailure()) FAIL() << "length " << len;
  }
}

TEST_F(DbfCorruptTest, NamedDamagesGiveTheirCodes) {
  // Each damage changes one thing in a copy of the sound file. Its second argument is the header
  // length, needed to find the byte that ends the field list, at 192.
  struct Case { const char* what; void (*damage)(std::string&, int); int code; };
  const Case cases[] = {
      {"not a dBASE version", [](std::string& b, int) { b[0] = 0x30; }, E4DATA},
      {"record count beyond the file", [](std::string& b, int) { b[4] = 5; }, E4DATA},
      {"huge record count", [](std::string& b, int) { b[7] = '\x7f'; }, E4DATA},
      {"header length without fields",
       [](std::string& b, int) { put16(b, 8, 33); }, E4DATA},
      {"header length beyond the file",
       [](std::string& b, int) { put16(b, 8, 0xFFFF); }, E4DATA},
      {"record length not the sum of the fields",
       [](std::string& b, int) { put16(b, 10, 40); }, E4RECORD_LEN},
      {"field length 0", [](std::string& b, int) { b[32 + 16] = 0; }, E4DATA},
      {"decimals above the length", [](std::string& b, int) { b[64 + 17] = 9; }, E4DATA},
      {"empty field name", [](std::string& b, int) { b[32] = 0; }, E4FIELD_NAME},
      {"field list without its end",
       [](std::string& b, int hl) { b[static_cast<size_t>(hl - 1)] = 'X'; }, E4DATA},
      {"empty file", [](std::string& b, int) { b.clear(); }, E4DATA},
  };
  // A count of 5 needs 193 + 5 * 44 = 413 bytes where the file has 370. A record length of 40
  // contradicts the 44 the fields add up to, and 9 decimals do not fit NUM's width of 7.
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes, header_len);
    // Compares the whole list, so a second code reported for the same damage fails as well as a
    // wrong one.
    EXPECT_EQ(try_open(bytes), std::vector<int>{c.code}) << c.what;
  }
}

}  // namespace
