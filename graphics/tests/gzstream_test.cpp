// The compressed stream: plain and gzip reading, writing that zlib reads,
// seeking, and a failed write that leaves the old file untouched.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "graphics/grgzstream.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Reads through zlib rather than GzStream, so what the stream wrote is checked by an independent
// reader. The loop ends at 0 (end of data) as well as at -1 (an error), so a damaged file gives a
// shorter text and not a hang.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[256];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

void write_gz(const std::string& path, const std::string& data) {
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
  gzclose(gz);
}

// Ends on the -1 the stream returns at the end of its data. With a 100-byte buffer the 3000-byte
// text takes at least 30 reads, so the position kept between calls is tested too.
std::string read_all(GzStream* s) {
  std::string out;
  char buf[100];
  int n;
  while ((n = s->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Each test gets a new fixture object and so a new folder. The folder outlives TearDown, because
// members are destroyed after it.
class GzStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { grt_install(); }
  void TearDown() override { grt_uninstall(); }
  kxt::TempDir dir;
};

TEST_F(GzStreamTest, ReadsPlainAndCompressedAlike) {
  std::string text(3000, 'a');
  // Every seventh byte becomes a digit: positions 0, 7 and 14 get '0', '7' and '4'. A run of one
  // letter alone would not show bytes that arrive in the wrong place.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('0' + i % 10);
  kxt::write_file(dir.file("plain"), text);
  write_gz(dir.file("packed"), text);
  for (const char* name : {"plain", "packed"}) {
    for (const char* mode : {"rb", "r+b"}) {
      GzStream* s = GzStream::open(dir.file(name).c_str(), mode);
      ASSERT_NE(s, nullptr) << name << " " << mode;
      EXPECT_EQ(read_all(s), text) << name;
      // Asking for no bytes gives 0 even at the end and with no buffer; only a request for at
      // least one byte reports the end as -1.
      EXPECT_EQ(s->read(nullptr, 0), 0);
      char c;
      EXPECT_EQ(s->read(&c, 1), -1);  // the end of the data
      EXPECT_EQ(s->close(), 0);
    }
  }
}

TEST_F(GzStreamTest, OpenRefusals) {
  kxt::write_file(dir.file("f"), "x");
  EXPECT_EQ(GzStream::open(dir.file("missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(GzStream::open(dir.file("f").c_str(), "ab"), nullptr);
  // Set after the other two refusals, so that those come from the missing file and the unsupported
  // mode and not from this answer.
  grt_set_answer(DSP_OP_file_check, 1);  // the display layer refuses the file
  EXPECT_EQ(GzStream::open(dir.file("f").c_str(), "rb"), nullptr);
}

TEST_F(GzStreamTest, WritesWhatZlibReadsAndTouchesNothingBeforeClose) {
  std::string path = dir.file("out.g");
  kxt::write_file(path, "old");
  GzStream* s = GzStream::open(path.c_str(), "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->write("HEADER--", 8), 8);
  EXPECT_EQ(s->write("body", 4), 4);
  EXPECT_EQ(kxt::read_file(path), "old");
  // Patch the header in place, as the drawing writer does.
  EXPECT_EQ(s->seek(0, 0), 0);
  EXPECT_EQ(s->write("GOBJ", 4), 4);
  EXPECT_EQ(s->flush(), 0);
  EXPECT_EQ(s->close(), 0);
  EXPECT_EQ(gunzip(path), "GOBJER--body");
}

TEST_F(GzStreamTest, ReadingSeekSkipsForwardOnly) {
  std::string text;
  for (int i = 0; i < 5000; i++) text += static_cast<char>('a' + i % 26);
  write_gz(dir.file("z"), text);
  GzStream* s = GzStream::open(dir.file("z").c_str(), "rb");
  ASSERT_NE(s, nullptr);
  char c;
  // The second argument is the origin as in fseek: 1 counts from the current position, so 2500
  // bytes are skipped and the next one read is text[2500].
  EXPECT_EQ(s->seek(2500, 1), 0);
  ASSERT_EQ(s->read(&c, 1), 1);
  EXPECT_EQ(c, text[2500]);
  EXPECT_EQ(s->seek(0, 0), 0);  // ignored
  EXPECT_EQ(s->seek(9, 2), 0);  // ignored
  ASSERT_EQ(s->read(&c, 1), 1);
  // The two ignored seeks returned 0 but moved nothing, so reading goes on at 2501.
  EXPECT_EQ(c, text[2501]);
  EXPECT_EQ(s->seek(100000, 1), 0);  // past the end is not an error
  EXPECT_EQ(s->read(&c, 1), -1);
  EXPECT_EQ(s->close(), 0);
}

TEST_F(GzStreamTest, FailedWriteKeepsTheOldFile) {
  std::string path = dir.file("keep.g");
  std::string old = "the old drawing, byte for byte\n";
  kxt::write_file(path, old);
  // The file-size limit holds for a whole process, so the writing is done in a child. TMPDIR names
  // the test's own folder, so that temporary files left there are counted below.
  kxt::Child child({KX_HELPER_GZSTREAM_PROBE, path}, {"TMPDIR=" + dir.path()});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  // All 5000 bytes are accepted by the write; the failure shows only in the result of the close,
  // which callers therefore have to check.
  EXPECT_NE(child.output().find("write=5000 close=-1"), std::string::npos) << child.output();
  EXPECT_EQ(kxt::read_file(path), old);
  // Neither the temporary content nor a half-written file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  // The one entry is the old file itself.
  EXPECT_EQ(entries, 1);
}

TEST_F(GzStreamTest, FailedCheckedStreamWriteKeepsTheOldFile) {
  std::string path = dir.file("keep.gs");
  std::string old = "old script file";
  kxt::write_file(path, old);
  kxt::Child child({KX_HELPER_GZSTREAM_PROBE, "stream", path}, {"TMPDIR=" + dir.path()});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  // The probe loads no message texts, so the raise shows its key, gro_badfile, after the code -3.
  EXPECT_NE(child.output().find("raised=-3:gro_badfile"), std::string::npos) << child.output();
  EXPECT_EQ(kxt::read_file(path), old);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

}  // namespace

namespace {

// Every path text the resolver takes is a name the stream takes: a drawing
// of the deepest folder a program accepts (beyond 256 characters) is read
// and written; a longer name is refused, never cut.
TEST_F(GzStreamTest, TakesEveryPathTextTheResolverTakes) {
  // Each turn adds 101 characters, so the folder ends between 300 and 400 characters long, while
  // each added name stays short enough for the file system.
  std::string folder = dir.path();
  while (folder.size() < 300) folder += "/" + std::string(100, 'd');
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/valve.g";
  ASSERT_GT(path.size(), 256u);
  ASSERT_LE(path.size(), static_cast<size_t>(GZ_NAME_MAX));
  GzStream* w = GzStream::open(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->name(), path.c_str());
  EXPECT_EQ(w->write("drawing", 7), 7);
  EXPECT_EQ(w->close(), 0);
  GzStream* r = GzStream::open(path.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r), "drawing");
  EXPECT_EQ(r->close(), 0);
  // The slash makes this exactly one character longer than GZ_NAME_MAX.
  const std::string longer = "/" + std::string(static_cast<size_t>(GZ_NAME_MAX), 'x');
  EXPECT_EQ(GzStream::open(longer.c_str(), "wb"), nullptr);
  EXPECT_EQ(GzStream::open(longer.c_str(), "rb"), nullptr);
}

}  // namespace
