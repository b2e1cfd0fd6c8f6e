// File objects on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "graphics/grfile.h"
#include "graphics/tests/grtest_support.h"
#include "testing/kxtest.h"

namespace {

using grtest::raised;

// Each test gets a fresh fixture and so its own folder, while the switch to keys as texts is made
// once, before the first test. The comparisons with raised() rely on it: they expect the code and
// the key, as in -3:gro_badfile.
class FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { grtest::keys_as_texts(); }
  std::string with(const std::string& name, const std::string& data) {
    std::string p = dir.file(name);
    kxt::write_file(p, data);
    return p;
  }
  kxt::TempDir dir;
};

// An object that was never opened: only a subclass can make one.
class Unopened : public GrFile {
 public:
  Unopened() : GrFile() {}
};

struct ModeCase {
  uint32_t mode;
  const char* text;  // the mode text, or the key raised
};

TEST_F(FileTest, ModeTexts) {
  const ModeCase cases[] = {
      {GR_FILE_READ, "rt"},
      {GR_FILE_READ | GR_FILE_BINARY | GR_FILE_UPDATE, "rb+"},
      {GR_FILE_WRITE | GR_FILE_BINARY | GR_FILE_UPDATE, "wb+"},
      {GR_FILE_APPEND | GR_FILE_TEXT, "at"},
      {GR_FILE_WRITE | GR_FILE_APPEND, "gro_invopenmode"},
      {GR_FILE_BINARY | GR_FILE_UPDATE, "gro_invopenmode"},
      {GR_FILE_READ | GR_FILE_BINARY | GR_FILE_TEXT, "gro_invbintext"},
  };
  for (const ModeCase& c : cases) {
    char text[4] = "";
    // A null return means the text was filled in; otherwise the return value is the key of the
    // error. The longest texts, such as rb+, take three characters and a terminator, which is
    // exactly the four bytes of the buffer.
    const char* bad = gr_file_mode_text(c.mode, text);
    EXPECT_STREQ(bad != nullptr ? bad : text, c.text) << c.mode;
  }
}

TEST_F(FileTest, OpenStoresModeAndRaisesOnBadModes) {
  std::string p = with("a.txt", "ab\n");
  {
    GrFile f(p.c_str(), GR_FILE_READ);
    // A mode that names neither binary nor text is stored with the text bit added; GrBinFile adds
    // the binary bit instead.
    EXPECT_EQ(f.mode(), GR_FILE_READ | GR_FILE_TEXT);
    EXPECT_EQ(f.owns_stream(), 1);
    EXPECT_EQ(f.opened(), 1);
    EXPECT_EQ(f.name(), p.c_str());
    // With close-on-exec set, a program started through exec does not inherit the descriptor.
    int flags = fcntl(fileno(f.stream()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  {
    // Read, binary and update: reads and writes the same file.
    GrBinFile f(p.c_str(), GR_FILE_READ | GR_FILE_UPDATE);
    EXPECT_EQ(f.mode(), GR_FILE_READ | GR_FILE_BINARY | GR_FILE_UPDATE);
    char two[2];
    EXPECT_EQ(f.read(two, 1, 2), 2u);
    // C requires a positioning call between reading and writing on an update stream. Going back to
    // 0 also makes XY replace ab and leave the new-line, hence the "XY\n" expected below.
    f.seek(0, 0);
    f.write("XY", 1, 2);
  }
  EXPECT_EQ(kxt::read_file(p), "XY\n");
  EXPECT_EQ(raised([&] { GrFile f(dir.file("b.txt").c_str(), GR_FILE_WRITE | GR_FILE_APPEND); }),
            "-3:gro_invopenmode");
  EXPECT_EQ(raised([&] { GrFile f(dir.file("b.txt").c_str(), GR_FILE_TEXT); }), "-3:gro_invopenmode");
  EXPECT_EQ(raised([&] { GrFile f(p.c_str(), GR_FILE_READ | GR_FILE_BINARY | GR_FILE_TEXT); }),
            "-3:gro_invbintext");
  EXPECT_EQ(raised([&] { GrFile f(dir.file("missing").c_str(), GR_FILE_READ); }), "-3:gro_badfile");
  EXPECT_EQ(raised([&] { GrFile f(static_cast<FILE*>(nullptr)); }), "-3:gro_invnullarg");
  EXPECT_EQ(raised([&] { GrFile f(stdin); (void)f.clone(); }), "-2:gro_nomem");
}

TEST_F(FileTest, SeekAndPositions) {
  std::string p = with("a.txt", "one\ntwo\nthree\n");
  GrTextFile f(p.c_str(), GR_FILE_READ);
  EXPECT_EQ(f.read_line(), "one\n");
  // An origin of 3 is refused, and the refused seek leaves the position at 4, just past "one\n".
  EXPECT_EQ(raised([&] { f.seek(0, 3); }), "-3:gro_invseekspot");
  EXPECT_EQ(f.tell(), 4);
  GrFilePos at = f.get_pos();
  EXPECT_EQ(at.valid, 1);
  EXPECT_EQ(at.offset, 4);
  EXPECT_EQ(f.read_line(), "two\n");
  f.set_pos(at);
  EXPECT_EQ(f.read_line(), "two\n");
  // A position whose valid flag is 0 is refused without moving the stream, so the next read still
  // gives the third line.
  EXPECT_EQ(raised([&] { f.set_pos(GrFilePos{0, 0}); }), "-3:gro_invsetpos");
  EXPECT_EQ(f.read_line(), "three\n");
  // The file is 14 bytes long, so six back from the end is offset 8, where "three\n" starts.
  f.seek(-6, 2);
  EXPECT_EQ(f.read_line(), "three\n");
  // The read before this one stopped at its new-line. It takes one more read, which returns an
  // empty text, to meet the end of the file and set eof.
  EXPECT_EQ(f.read_line(), "");
  EXPECT_EQ(f.eof(), 1);
  f.rewind();
  EXPECT_EQ(f.eof(), 0);
  EXPECT_EQ(f.read_char(), 'o');
  // A position past 2 GiB is kept whole, and refused as a 32-bit value.
  f.seek(int64_t{3} << 30, 0);
  EXPECT_EQ(f.get_pos().offset, int64_t{3} << 30);
  EXPECT_EQ(raised([&] { (void)f.tell(); }), "-3:gro_badfile");
}

TEST_F(FileTest, LongLineAndPushBack) {
  std::string big(10000, 'q');
  std::string p = with("a.txt", big + "\nnext\nlast");
  GrTextFile f(p.c_str(), GR_FILE_READ);
  EXPECT_EQ(f.read_line(), (big + "\n").c_str());
  // A pushed-back line is returned ahead of the rest of the file and exactly as given, with no
  // new-line added.
  f.unread_line(GrString::from_cstr("again"));
  EXPECT_EQ(f.read_line(), "again");
  EXPECT_EQ(f.read_line(), "next\n");
  EXPECT_EQ(f.read_line(), "last");  // the last line has no new-line
  EXPECT_EQ(f.read_line(), "");
  EXPECT_EQ(f.read_char(), -1);
}

struct LineCase {
  const char* data;
  uint32_t options;
  bool filtered;
  const char* want;
};

TEST_F(FileTest, LineOptions) {
  const LineCase cases[] = {
      {"ab\ncd\n", GR_LINE_STRIP_NL, false, "ab"},
      {"ab\ncd\n", 0, false, "ab\n"},
      {"\n  \nx  \ny\n", GR_LINE_SKIP_BLANK | GR_LINE_TRIM, true, "x"},
      {"\n  \nx  \ny\n", GR_LINE_SKIP_BLANK, true, "x  \n"},
      {"  x \n", GR_LINE_TRIM, true, "x"},
      // Blank lines up to the end: the last read, blank, is the answer.
      {"\n", GR_LINE_SKIP_BLANK, true, ""},
      {"\n  ", GR_LINE_SKIP_BLANK, true, "  "},
  };
  for (const LineCase& c : cases) {
    std::string p = with("lines.txt", c.data);
    GrTextFile f(p.c_str(), GR_FILE_READ);
    f.set_line_options(c.options);
    // Skipping and trimming are tried through the filtered read, stripping the new-line through
    // the plain one. For "\n  \nx  \ny\n" the filtered read passes over the empty line and the one
    // of spaces, then returns "x  \n", or "x" when trimming is on as well.
    GrString got = c.filtered ? f.read_line_filtered() : f.read_line();
    EXPECT_STREQ(got.c_str(), c.want) << "case " << (&c - cases) << " options " << c.options;
  }
}

TEST_F(FileTest, Writing) {
  std::string p = dir.file("out.txt");
  {
    GrTextFile f(p.c_str(), GR_FILE_WRITE);
    // With this option a new-line is added only where the line lacks one: "ab" gains it and "cd\n"
    // is not given a second. The null and the empty line each come out as a lone new-line.
    f.set_line_options(GR_LINE_ADD_NL);
    f.write_line("ab");
    f.write_line("cd\n");
    f.write_line(nullptr);
    f.write_line("");
    f.set_center_width(9);
    // A width of 9 leaves 6 columns around abc; half of them, 3 spaces, go in front and nothing is
    // padded behind.
    f.write_centered("abc");
    f.set_line_options(0);
    f.write_repeated('-', 3);
    f.write_repeated('-', 0);
    f.write_char('!');
  }
  EXPECT_EQ(kxt::read_file(p), "ab\ncd\n\n\n   abc\n---!");
  std::string b = dir.file("out.bin");
  {
    GrBinFile f(b.c_str(), GR_FILE_APPEND);
    const uint16_t words[3] = {1, 2, 3};
    f.write(words, 2, 3);
    EXPECT_EQ(raised([&] { f.write(nullptr, 1, 1); }), "-3:gro_invnullarg");
  }
  GrBinFile f(b.c_str(), GR_FILE_READ);
  uint16_t back[4] = {0, 0, 0, 0};
  EXPECT_EQ(f.read(back, 2, 4), 3u);  // the end of the file is no error
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(f.error(), 0);
}

TEST_F(FileTest, AccessIsCheckedBeforeTheStream) {
  std::string p = with("a.txt", "");
  GrTextFile w(p.c_str(), GR_FILE_WRITE);
  w.write_line("abc");
  // The position is taken before the two refused reads and compared after them, to show that
  // neither touched the stream.
  int32_t before = w.tell();
  EXPECT_EQ(raised([&] { (void)w.read_line(); }), "-3:gro_efilewonly");
  EXPECT_EQ(raised([&] { (void)w.read_char(); }), "-3:gro_efilewonly");
  EXPECT_EQ(w.tell(), before);
  GrBinFile r(p.c_str(), GR_FILE_READ);
  char c;
  EXPECT_EQ(raised([&] { r.write(&c, 1, 1); }), "-3:gro_efileronly");
  GrBinFile wb(p.c_str(), GR_FILE_APPEND);
  EXPECT_EQ(raised([&] { (void)wb.read(&c, 1, 1); }), "-3:gro_efilewonly");
}

TEST_F(FileTest, ReopenAndOwnership) {
  std::string p = with("a.txt", "first\n");
  Unopened never;
  EXPECT_EQ(raised([&] { never.reopen(); }), "-3:gro_ereopenfile");

  FILE* mine = fopen(with("mine.txt", "").c_str(), "w");
  ASSERT_NE(mine, nullptr);
  GrTextFile wrapped(mine);
  EXPECT_EQ(wrapped.owns_stream(), 0);
  EXPECT_EQ(raised([&] { wrapped.reopen(); }), "-3:gro_invopenmode");
  // Opening by name takes the new stream over and closes it; the caller's
  // stream stays open.
  wrapped.open(p.c_str(), GR_FILE_READ);
  EXPECT_EQ(wrapped.owns_stream(), 1);
  int fd = fileno(wrapped.stream());
  EXPECT_EQ(wrapped.read_line(), "first\n");
  wrapped.reopen();
  EXPECT_EQ(wrapped.read_line(), "first\n");
  // The descriptor is taken again because reopening may have changed it; fcntl failing on it after
  // the close shows that the object really closed its own stream.
  fd = fileno(wrapped.stream());
  wrapped.close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(wrapped.stream(), nullptr);
  wrapped.close();  // closed already: nothing happens
  EXPECT_GE(fputs("kept", mine), 0);
  EXPECT_EQ(fclose(mine), 0);
  EXPECT_EQ(kxt::read_file(dir.file("mine.txt")), "kept");
}

TEST_F(FileTest, WriteBeyondTheFileSizeLimitRaises) {
  // The size limit and the ignored signal apply to a whole process, so they are set in a child. It
  // writes 20000 characters under a limit of 1000 bytes, and its guarded part includes the close,
  // since buffered data may fail only when flushed. The child exits with 0 even when the write
  // raised, so the output decides.
  kxt::Child child({KX_HELPER_GRFILE_PROBE, dir.file("big.txt")},
                   {"KXHOME=/nonexistent-kx-home", "KXPATH="});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(child.output().find("raised=-3:gro_badfile"), std::string::npos) << child.output();
}

}  // namespace
