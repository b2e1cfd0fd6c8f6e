// Checked stream files: the byte layout, the checks of a reader, shared
// writers, string bounds and text records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "graphics/grcheckfile.h"
#include "graphics/grglobals.h"
#include "graphics/testsupport/grtest.h"
#include "graphics/tests/grtest_support.h"
#include "testing/kxtest.h"

namespace {

// Reads through zlib in chunks of 256 bytes until gzread answers 0 at the end or a negative value
// on an error. A file that can't be opened gives an empty string.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[256];
  int n;
  while (gz && (n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (gz) gzclose(gz);
  return out;
}

void write_gz(const std::string& path, const std::string& data) {
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
  gzclose(gz);
}

// Gives the four bytes lowest first whatever the byte order of the host: 0x1234abcd becomes cd ab
// 34 12. The narrowing cast keeps the low eight bits of each shifted value.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// A content with a correct CRC over everything after the first four bytes.
std::string with_crc(const std::string& rest) {
  return le32(gr_crc16(rest.data(), rest.size(), 0)) + rest;
}

// Each test gets a temporary folder of its own. The expected errors read as code and key with a
// colon between, such as -3:gro_badfile, and an empty text means that nothing was raised.
class CheckFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grtest::keys_as_texts();
    grt_install();
  }
  void TearDown() override { grt_uninstall(); }
  kxt::TempDir dir;
};

TEST(Crc16, KermitCheckValue) {
  EXPECT_EQ(gr_crc16("123456789", 9, 0), 0x2189);
  EXPECT_EQ(gr_crc16("", 0, 0), 0);
}

TEST_F(CheckFileTest, EmptyStreamIsTwelveBytesWithCrcOverVersionAndId) {
  std::string path = dir.file("d.gs");
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile f;
              f.open(0x1234abcd, path.c_str(), 0);
              f.close();
            }),
            "");
  // After the CRC come the version 0x50000 and the id given to open, so a stream closed without a
  // field has 4 + 4 + 4 = 12 bytes.
  std::string body = le32(0x50000) + le32(0x1234abcd);
  std::string got = gunzip(path);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got, with_crc(body));
}

TEST_F(CheckFileTest, FieldsRoundTripAndEmptyStringIsFourZeros) {
  std::string path = dir.file("d.gc");
  TextRecord out("message");
  out.number3 = 7;
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile f;
              f.open(9, path.c_str(), 0);
              f.write_string("");
              f.write_u32(0xdeadbeef);
              out.write(f);
              f.close();
            }),
            "");
  // The empty string is a length of 0 with no bytes after it. The record begins with its first two
  // numbers, both -1 and so eight FF bytes; the first le32(7) is number3 and the second is the
  // length of "message".
  std::string rest = le32(0x50000) + le32(9) + le32(0) + le32(0xdeadbeef) +
                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + le32(7) + le32(7) + "message";
  EXPECT_EQ(gunzip(path), with_crc(rest));
  // Filled beforehand to show that read_string leaves its target as it was when the stored length
  // is 0; TextRecord::read, in contrast, clears the old text.
  GrString s = GrString::from_cstr("kept");
  TextRecord in;
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile f;
              f.open(9, path.c_str(), 1);
              f.read_string(s);
              EXPECT_EQ(f.read_u32(), 0xdeadbeefu);
              in.read(f);
              f.close();
            }),
            "");
  EXPECT_STREQ(s.c_str(), "kept");
  EXPECT_EQ(in.number1, -1);
  EXPECT_EQ(in.number2, -1);
  EXPECT_EQ(in.number3, 7u);
  EXPECT_STREQ(in.text.c_str(), "message");
}

TEST_F(CheckFileTest, HeaderChecks) {
  std::string good = le32(0x50000) + le32(5) + le32(3) + "abc";
  std::string flipped = with_crc(good);
  // Bytes 0 to 11 hold the CRC, the version and the id, so byte 14 lies in the length of "abc". It
  // changes after the CRC was computed, which leaves the stored sum wrong.
  flipped[14] ^= 0x20;
  struct Case {
    const char* what;
    std::string content;
    uint32_t id;
    const char* raised;
  } cases[] = {
      {"good", with_crc(good), 5, ""},
      {"flipped byte", flipped, 5, "-3:gro_badfilecrc"},
      {"other id", with_crc(good), 6, "-3:gro_badfileid"},
      {"other version", with_crc(le32(0x50001) + le32(5)), 5, "-3:gro_badfilevrsn"},
      {"short", "\x01\x02\x03", 5, "-3:gro_badfile"},
  };
  // The cases for another id and another version carry a correct CRC, so it is their own check
  // that raises. The short one has three bytes, less than the CRC field alone.
  for (const Case& c : cases) {
    std::string path = dir.file("c.gs");
    write_gz(path, c.content);
    GrStreamFile f;
    std::string got = grtest::raised([&] { f.open(c.id, path.c_str(), 1); });
    EXPECT_EQ(got, c.raised) << c.what;
    if (got.empty()) continue;
    // The failed check closed the stream: opening again checks again.
    EXPECT_EQ(f.is_open(), 0) << c.what;
    EXPECT_EQ(grtest::raised([&] { f.open(c.id, path.c_str(), 1); }), c.raised) << c.what;
  }
}

TEST_F(CheckFileTest, PlainContentPassesToo) {
  std::string path = dir.file("p.gs");
  // Stored without compression; gzread hands such content through unchanged.
  kxt::write_file(path, with_crc(le32(0x50000) + le32(1)));
  GrStreamFile f;
  EXPECT_EQ(grtest::raised([&] { f.open(1, path.c_str(), 1); }), "");
  f.close();
}

TEST_F(CheckFileTest, StringLengthBeyondTheFileRaisesBeforeAllocating) {
  std::string path = dir.file("s.gs");
  // Three bytes follow the length field. 4 is the smallest length that runs past them, and
  // 0xFFFFFFF0 is so large that adding it to a 32-bit position could wrap round and look small.
  for (uint32_t len : {4u, 0xFFFFFFF0u}) {
    write_gz(path, with_crc(le32(0x50000) + le32(1) + le32(len) + "abc"));
    GrStreamFile f;
    GrString s;
    EXPECT_EQ(grtest::raised([&] {
                f.open(1, path.c_str(), 1);
                f.read_string(s);
              }),
              "-3:gro_badfile")
        << len;
    f.close();
  }
}

TEST_F(CheckFileTest, TwoWritersShareOneFile) {
  std::string path = dir.file("two.gs");
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile& f = drw_script_source_stream();
              f.open(3, path.c_str(), 0);
              f.write_string("one");
              f.open(3, path.c_str(), 0);  // second writer goes on
              f.write_string("two");
              drw_close_script_streams();
            }),
            "");
  // One header and both strings in order: the second open neither emptied the file nor wrote a
  // header again.
  EXPECT_EQ(gunzip(path), with_crc(le32(0x50000) + le32(3) + le32(3) + "one" + le32(3) + "two"));
}

TEST_F(CheckFileTest, WriteOnReadingStreamAndShortReadsRaise) {
  std::string path = dir.file("r.gs");
  // The two bytes after the header are too few for read_u32, which needs four, while the CRC is
  // right and the open passes.
  write_gz(path, with_crc(le32(0x50000) + le32(1) + "ab"));
  GrStreamFile f;
  EXPECT_EQ(grtest::raised([&] { f.open(1, path.c_str(), 1); }), "");
  EXPECT_EQ(grtest::raised([&] { f.write_u32(1); }), "-3:gro_badfile");
  EXPECT_EQ(grtest::raised([&] { f.read_u32(); }), "-3:gro_badfile");
  f.close();
  EXPECT_EQ(grtest::raised([&] { f.open(1, dir.file("none.gs").c_str(), 1); }), "-3:gro_badfile");
}

TEST_F(CheckFileTest, TextRecordReadClearsTheOldText) {
  std::string path = dir.file("t.gs");
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile f;
              f.open(1, path.c_str(), 0);
              TextRecord("first").write(f);
              TextRecord().write(f);
              f.close();
            }),
            "");
  TextRecord r;
  EXPECT_EQ(grtest::raised([&] {
              GrStreamFile f;
              f.open(1, path.c_str(), 1);
              r.read(f);
              EXPECT_STREQ(r.text.c_str(), "first");
              r.read(f);
              f.close();
            }),
            "");
  // The second record was written from a default TextRecord, whose number1 is 0 where one made
  // from a text has -1. Its empty text has to replace "first".
  EXPECT_STREQ(r.text.c_str(), "");
  EXPECT_EQ(r.number1, 0);
  TextRecord* c = static_cast<TextRecord*>(TextRecord("x").clone());
  EXPECT_STREQ(c->text.c_str(), "x");
  EXPECT_EQ(c->number1, -1);
  delete c;
}

TEST_F(CheckFileTest, DisplayProgramReadsTheRunTimeCopy) {
  grt_set_program_mode(0);
  std::string rest = le32(0x50000) + le32(2);
  // Only the .gso file is made. In program mode 0 opening d.gs succeeds without a d.gs in the
  // folder, so the content came from the copy; d.gc has neither file and raises.
  write_gz(dir.file("d.gso"), with_crc(rest));
  GrStreamFile f;
  EXPECT_EQ(grtest::raised([&] { f.open(2, dir.file("d.gs").c_str(), 1); }), "");
  f.close();
  EXPECT_EQ(grtest::raised([&] { f.open(2, dir.file("d.gc").c_str(), 1); }), "-3:gro_badfile");
  grt_set_program_mode(1);
}

}  // namespace

namespace {

// The process-wide objects exist before any call and start as their
// classes' defaults.
TEST(GlobalObjects, StartEmptyAndClosed) {
  EXPECT_EQ(drw_library_list().count(), 0);
  EXPECT_EQ(drw_script_code_stream().mode(), GR_STREAM_NONE);
  EXPECT_EQ(drw_script_code_stream().is_open(), 0);
  EXPECT_NE(&drw_script_source_stream(), &drw_script_code_stream());
  EXPECT_EQ(plo_compile_error().number1, 0);
  EXPECT_STREQ(plo_compile_error().text.c_str(), "");
  for (GrString* s : {&drw_current_dir(), &drw_current_name(), &drw_app_dir(), &plo_nomem_text(),
                      &plo_fatal_title()})
    EXPECT_EQ(s->length(), 0);
}

}  // namespace
