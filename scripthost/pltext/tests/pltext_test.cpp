// Script text records: SOURCE sections on real files, the stream form in
// checked stream files, the listing, and the conversion of old text.
#include "scripthost/pltext/pltext.h"

#include <gtest/gtest.h>

#include <string>

#include "common/msg/msg.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Lines arrive trimmed and without newline, which is why the next line read after an import can be
// compared with a bare marker.
constexpr uint32_t kReadOpts = GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL;

// Each test gets its own temporary directory, so the fixed file names used below cannot collide.
struct Texts : ::testing::Test {
  kxt::TempDir dir;
  void SetUp() override {
    grtest::keys_as_texts();
    grt_set_program_mode(1);
  }
  std::string path(const char* name = "s.txt") { return dir.file(name); }
  // Imports from `content`; "" or "code:key" of a raise.
  std::string import(const std::string& content, PlScriptText& t, std::string* next_line = nullptr) {
    kxt::write_file(path(), content);
    GrTextFile f(path().c_str(), GR_FILE_READ);
    f.set_line_options(kReadOpts);
    std::string r = grtest::raised([&] { t.import_text(f); });
    // Read from the same open file after the import, so it shows exactly where import_text()
    // stopped.
    if (next_line) *next_line = f.read_line_filtered().c_str();
    return r;
  }
  std::string export_file(const PlScriptText& t) {
    {
      // The inner block destroys the writer before the file is read back, so the text is complete
      // on disk by then.
      GrTextFile f(path("out.txt").c_str(), GR_FILE_WRITE);
      t.export_text(f);
    }
    return kxt::read_file(path("out.txt"));
  }
};

// Both arguments bring their own newlines, so an empty version_line leaves the line out
// altogether. The object is written as "PLO 1", but a token ends at the blank, hence the "PLO"
// expected after an import.
std::string section(const std::string& version_line, const std::string& code) {
  return "QLT_BEGIN SOURCE\n" + version_line + "drawing \"tank.g\"\nobject \"PLO 1\"\nQLT_BEGIN CODE\n" +
         code + "QLT_END CODE\nQLT_END SOURCE\n";
}

// A missing section is no failure: the record is emptied, even though it held texts before, and
// the line of the other section stays unread. An empty file gives the same result.
TEST_F(Texts, AbsentSectionLeavesTheLineForTheNextReader) {
  PlScriptText t;
  t.set_texts("d", "o", "c");
  std::string next;
  EXPECT_EQ(import("QLT_BEGIN GUI_SUBS\nQLT_END GUI_SUBS\n", t, &next), "");
  EXPECT_EQ(next, "QLT_BEGIN GUI_SUBS");
  EXPECT_TRUE(t.drawing_name.is_empty() && t.object_name.is_empty() && t.code.is_empty());
  EXPECT_EQ(import("", t), "");
  EXPECT_TRUE(t.code.is_empty());
}

// pl_key_token() returns the first token and removes it from its argument. Three words thus take
// two calls to reach plant", and an imported name with a blank keeps its first word only.
TEST_F(Texts, KeyTokensEndAtBlanksAndQuotes) {
  GrString rest = GrString::from_cstr("drawing \"my plant\"");
  EXPECT_STREQ(pl_key_token(rest).c_str(), "drawing");
  EXPECT_STREQ(pl_key_token(rest).c_str(), "my");
  EXPECT_STREQ(rest.c_str(), "plant\"");
  PlScriptText t;
  EXPECT_EQ(import("QLT_BEGIN SOURCE\ndrawing \"my plant\"\nobject \"o\"\nQLT_BEGIN CODE\nQLT_END CODE\n"
                   "QLT_END SOURCE\n",
                   t),
            "");
  EXPECT_STREQ(t.drawing_name.c_str(), "my");
}

// Text older than 0x207 is converted, and so is text whose version is absent or unreadable. The
// row with "208" shows that digits are hexadecimal even without a prefix: as decimal, 208 would be
// below 0x207 = 519 and msg would be renamed. The keyword's case does not matter.
TEST_F(Texts, OldVersionsAreConverted) {
  struct Case {
    std::string version_line;
    const char* code;
  } cases[] = {
      {":VEDADA2.2 \"0x206\"\n", "QLT650msg = 1\n"}, {"", "QLT650msg = 1\n"},
      {":VEDADA2.2 \"zz\"\n", "QLT650msg = 1\n"},    {":VEDADA2.2 \"0x207\"\n", "msg = 1\n"},
      {":vedada2.2 \"208\"\n", "msg = 1\n"},
  };
  for (const Case& c : cases) {
    PlScriptText t;
    ASSERT_EQ(import(section(c.version_line, "msg = 1\n"), t), "") << c.version_line;
    EXPECT_STREQ(t.code.c_str(), c.code) << c.version_line;
    EXPECT_STREQ(t.drawing_name.c_str(), "tank.g");
    EXPECT_STREQ(t.object_name.c_str(), "PLO");
  }
}

// Besides the empty line, the cases are an empty drawing name, a missing drawing line, old code
// markers inside a current section, code that never ends, and an old section closed by current
// markers. The code stays empty in each case.
TEST_F(Texts, MalformedSectionsFail) {
  const std::string v = ":VEDADA2.2 \"0x207\"\n";
  const std::string cases[] = {
      // An empty line before the SOURCE end marker.
      "QLT_BEGIN SOURCE\n" + v +
          "drawing \"d\"\nobject \"o\"\nQLT_BEGIN CODE\nx\nQLT_END CODE\n\nQLT_END SOURCE\n",
      "QLT_BEGIN SOURCE\n" + v + "drawing \"\"\nobject \"o\"\n",
      "QLT_BEGIN SOURCE\n" + v + "object \"o\"\n",
      "QLT_BEGIN SOURCE\n" + v + "drawing \"d\"\nobject \"o\"\nCODE BEGIN\nx\nEND\nEND\n",
      "QLT_BEGIN SOURCE\n" + v + "drawing \"d\"\nobject \"o\"\nQLT_BEGIN CODE\nx\n",
      "SOURCE BEGIN\n" + v + "drawing \"d\"\nobject \"o\"\nCODE BEGIN\nx\nQLT_END CODE\nQLT_END SOURCE\n",
  };
  for (const std::string& c : cases) {
    PlScriptText t;
    EXPECT_EQ(import(c, t), "-3:gro_badimpfile") << c;
    EXPECT_TRUE(t.code.is_empty()) << c;
  }
  PlScriptText t;
  import(cases[1], t);
  // This import fails on the drawing line itself, so no name is set. The next one fails only at
  // the last marker, after both names were read.
  EXPECT_TRUE(t.drawing_name.is_empty());
  import(cases[0], t);
  EXPECT_STREQ(t.object_name.c_str(), "o");  // names read so far stay
}

// The indent shared by the lines is cut from each of them. An empty line in between lowers the
// amount to one blank, so 4 become 3, and a first line without indent keeps the others as they
// are.
TEST_F(Texts, CommonIndentIsRemoved) {
  struct Case {
    const char* raw;
    const char* code;
  } cases[] = {
      {"    a = 1\n    b = 2\n", "a = 1\nb = 2\n"},
      {"    a = 1\n\n    b = 2\n", "   a = 1\n   b = 2\n"},
      {"a = 1\n    b = 2\n", "a = 1\n    b = 2\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    PlScriptText t;
    ASSERT_EQ(import(section(":VEDADA2.2 \"0x207\"\n", c.raw), t), "");
    EXPECT_STREQ(t.code.c_str(), c.code) << c.raw;
  }
}

// An old code block ends at a line holding just END, in any case and with blanks around it; "End
// Sub" does not end it. Export writes the current markers whichever form was read.
TEST_F(Texts, LegacyMarkersAreReadAndCurrentOnesWritten) {
  PlScriptText t;
  ASSERT_EQ(import("source begin\n:VEDADA2.2 \"0x207\"\nDRAWING \"d.g\"\nObject \"o\"\nCODE BEGIN\n"
                   "Sub Click()\nEnd Sub\n  end  \nEND\n",
                   t),
            "");
  EXPECT_STREQ(t.code.c_str(), "Sub Click()\nEnd Sub\n");
  EXPECT_EQ(export_file(t),
            "QLT_BEGIN SOURCE\n:VEDADA2.2 \"0x207\"\ndrawing \"d.g\"\nobject \"o\"\nQLT_BEGIN CODE\n"
            "Sub Click()\nEnd Sub\nQLT_END CODE\nQLT_END SOURCE\n");
}

// The empty line and the two-blank indent inside the code must survive although the file is read
// with kReadOpts, which skips blank lines and trims. The exported version 0x207 keeps the old-text
// conversion away.
TEST_F(Texts, ExportThenImportGivesTheSameRecord) {
  PlScriptText t;
  t.set_texts("plant.g", "#12", "' msg stays\nSub Click()\n  x$ = \"a\"\n\nEnd Sub\n");
  std::string text = export_file(t);
  PlScriptText back;
  ASSERT_EQ(import(text, back), "");
  EXPECT_STREQ(back.drawing_name.c_str(), "plant.g");
  EXPECT_STREQ(back.object_name.c_str(), "#12");
  EXPECT_STREQ(back.code.c_str(), t.code.c_str());
}

// ---- stream form --------------------------------------------------------

struct Streams : Texts {
  std::string file() { return path("s.gs"); }
  // The record is not const because write_stream() trims its code in place. Both helpers open with
  // id 7; the last argument of open() is 0 for writing and 1 for reading.
  void write(PlScriptText& t, const char* owner) {
    GrStreamFile s;
    s.open(7, file().c_str(), 0);
    t.write_stream(owner, s);
    s.close();
  }
  std::string read(PlScriptText& t, const char* owner) {
    return grtest::raised([&] {
      GrStreamFile s;
      s.open(7, file().c_str(), 1);
      t.read_stream(owner, s);
      s.close();
    });
  }
};

// Writing trims the caller's own text as well: the outer blank lines and the indent of the first
// line are gone from t before anything is read. The many Z's must come through scrambling and back
// unchanged.
TEST_F(Streams, RoundTripKeepsTheTrimmedTextAndItsZs) {
  PlScriptText t;
  t.set_texts("Zone.g", "PLO 1", "\n\n  ZZ = SIZE(Z)\n' end\n\n");
  write(t, "PLO 1");
  EXPECT_STREQ(t.code.c_str(), "ZZ = SIZE(Z)\n' end");
  PlScriptText back;
  EXPECT_EQ(read(back, "PLO 1"), "");
  EXPECT_STREQ(back.drawing_name.c_str(), "Zone.g");
  EXPECT_STREQ(back.object_name.c_str(), "PLO 1");
  EXPECT_STREQ(back.code.c_str(), "ZZ = SIZE(Z)\n' end");
  // Another owner's stream is refused.
  EXPECT_EQ(read(back, "PLO 2"), "-3:gro_badfile");
  // "PLO 1" is a prefix of this owner, so the names must be compared in full.
  EXPECT_EQ(read(back, "PLO 10"), "-3:gro_badfile");
}

TEST_F(Streams, CodeIsStoredScrambled) {
  PlScriptText t;
  t.set_texts("d", "o", "Dim msg");
  write(t, "o");
  GrStreamFile s;
  s.open(7, file().c_str(), 1);
  GrString f[6];
  // The strings come in the order owner, version keyword, version number, drawing, object, code.
  for (GrString& x : f) s.read_string(x);
  s.close();
  EXPECT_STREQ(f[1].c_str(), ":VEDADA2.2");
  EXPECT_STREQ(f[2].c_str(), "0x207");
  GrString expect = GrString::from_cstr("Dim msg");
  pl_scramble_text(expect);
  EXPECT_STREQ(f[5].c_str(), expect.c_str());
  // Guards the check above, which would also pass if scrambling changed nothing.
  EXPECT_NE(f[5].compare("Dim msg"), 0);
}

// The code is stored scrambled, so a write that fails must not leave it so in memory. The second
// write and read show that the record is still usable.
TEST_F(Streams, FailedWriteLeavesTheCodeClear) {
  PlScriptText t;
  t.set_texts("d", "o", "x = 1");
  GrStreamFile closed;
  EXPECT_EQ(grtest::raised([&] { t.write_stream("o", closed); }), "-3:gro_badfile");
  EXPECT_STREQ(t.code.c_str(), "x = 1");
  write(t, "o");
  PlScriptText back;
  EXPECT_EQ(read(back, "o"), "");
  EXPECT_STREQ(back.code.c_str(), "x = 1");
}

TEST_F(Streams, FilesWithoutVersionFieldsAreOld) {
  GrStreamFile s;
  s.open(7, file().c_str(), 0);
  // read_stream() unscrambles the code it finds, so text written by hand has to be scrambled
  // first.
  GrString code = GrString::from_cstr("msg = a$");
  pl_scramble_text(code);
  // Here the drawing name stands where the version keyword would be. The reader must notice this,
  // take the remaining fields in order and convert the code as old text.
  for (const char* f : {"o", "d.g", "o", code.c_str()}) s.write_string(f);
  s.close();
  PlScriptText t;
  EXPECT_EQ(read(t, "o"), "");
  EXPECT_STREQ(t.drawing_name.c_str(), "d.g");
  EXPECT_STREQ(t.code.c_str(), "QLT650msg = a$");
}

TEST_F(Streams, CodeLengthPastTheEndIsRefused) {
  GrStreamFile s;
  s.open(7, file().c_str(), 0);
  for (const char* f : {"o", ":VEDADA2.2", "0x207", "d", "o"}) s.write_string(f);
  // The code's length field claims 2147483632 bytes while 3 follow. The number is still positive
  // as a signed int, so a test for negative lengths would not catch it.
  s.write_u32(0x7FFFFFF0u);
  s.write_bytes("abc", 3);
  s.close();
  PlScriptText t;
  EXPECT_EQ(read(t, "o"), "-3:gro_badfile");
}

// ---- record operations and listing ---------------------------------------

TEST_F(Texts, RecordOperations) {
  PlScriptText t;
  // A null text becomes an empty one. is_blank() is true despite the drawing name, because it goes
  // by the code, which is white space only.
  t.set_texts("d", nullptr, " \n\t\n");
  EXPECT_TRUE(t.is_blank());
  EXPECT_TRUE(t.object_name.is_empty());
  t.code = "x";
  t.compile_text = "compiled";
  EXPECT_FALSE(t.is_blank());
  GrObject* c = t.clone();
  PlScriptText* copy = static_cast<PlScriptText*>(c);
  EXPECT_STREQ(copy->drawing_name.c_str(), "d");
  EXPECT_STREQ(copy->code.c_str(), "x");
  // clone() copies the names and the code but leaves the compiled text behind.
  EXPECT_TRUE(copy->compile_text.is_empty());
  delete c;
  t.clear();
  EXPECT_TRUE(t.drawing_name.is_empty() && t.code.is_empty());
}

TEST_F(Texts, ListingMarksTheErrorLine) {
  MsgTree* tree = msg_get_tree();
  gro_msg("plr_sourcecode");  // the message file is looked for once
  // Fetched again because the lookup above may have set up another tree.
  tree = msg_get_tree();
  msg_tree_insert(&tree, "plr_sourceline", "%4d  %s");
  msg_tree_insert(&tree, "plr_sourcelineerr", "%4d> %s");
  msg_set_tree(tree);
  PlScriptText t;
  t.code = "a = 1\n\nb = %s\nc";
  {
    GrTextFile f(path("r.txt").c_str(), GR_FILE_WRITE);
    f.set_line_options(GR_LINE_ADD_NL);
    t.write_listing(f, 3);
    // Without code the heading is still written and the error line number has no effect.
    t.code = "";
    t.write_listing(f, 1);
  }
  EXPECT_EQ(kxt::read_file(path("r.txt")),
            "plr_sourcecode\n   1  a = 1\n   2  \n   3> b = %s\n   4  c\nplr_sourcecode\n");
}

// ---- old text --------------------------------------------------------------

TEST(OldText, Conversions) {
  // The word msg is renamed in any case when it is a whole identifier, but not after a dot, in
  // strings or in comments. An underscore or digit before it does not join it, so 1msg becomes
  // 1QLT650msg. Type marks such as $ go only from Dim items followed by As.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"msg = 1\nMsg = 2", "QLT650msg = 1\nQLT650msg = 2"},
      {"MsgBox msg", "MsgBox QLT650msg"},
      {"obj.msg = \"msg\" ' msg", "obj.msg = \"msg\" ' msg"},
      {"x = 1 /* msg */ REM msg\nmsg", "x = 1 /* msg */ REM msg\nQLT650msg"},
      {"_msg + 1msg", "_QLT650msg + 1QLT650msg"},
      {"Dim a$(10) As String", "Dim a(10) As String"},
      {"Dim s$ AS String, n% As Integer", "Dim s AS String, n As Integer"},
      {"a$ = b$", "a$ = b$"},
      {"a\"msg\"", "a\"QLT650msg\""},  // the quote after an identifier starts no string
      {"{msg} msg", "{msg} QLT650msg"},
      {"say \"a \"\"msg\"\" b\" msg", "say \"a \"\"msg\"\" b\" QLT650msg"},
      {"x = y + 1", "x = y + 1"},
  };
  for (const Case& c : cases) {
    PlScriptText t;
    t.code = c.in;
    t.convert_old_text();
    EXPECT_STREQ(t.code.c_str(), c.out) << c.in;
  }
}

}  // namespace
