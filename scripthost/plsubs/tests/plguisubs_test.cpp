// The GUI_SUBS section in both forms and the GUI event tables.
#include "scripthost/plsubs/plguisubs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "testing/kxtest.h"

namespace {

// Checks the event tables and both forms of the section by way of files in a temporary directory.
// Raised errors are compared as "code:text", with message keys in place of the texts. Warnings go
// through capture into g_shown, which SetUp empties and connects and TearDown disconnects, since
// the vector outlives each test.
std::vector<std::string> g_shown;
void capture(const char* text, const char* title) { g_shown.push_back(std::string(title) + ": " + text); }

struct GuiSubs : ::testing::Test {
  kxt::TempDir dir;
  void SetUp() override {
    grtest::keys_as_texts();
    grt_set_program_mode(1);
    g_shown.clear();
    pl_set_message_output(capture);
  }
  void TearDown() override { pl_set_message_output(nullptr); }
  std::string path(const char* n) { return dir.file(n); }
  // The raw stream bytes of `s`.
  std::string stream_bytes(const PlGuiSubs& s) {
    GzStream* g = GzStream::open(path("w.drw").c_str(), "wb");
    s.write_stream(*g);
    g->close();
    // Reading back through GzStream yields the bytes as they were written to it, so the tests
    // compare the section's form and not the file's packing.
    return read_stream_raw(path("w.drw"));
  }
  static std::string read_stream_raw(const std::string& file) {
    GzStream* g = GzStream::open(file.c_str(), "rb");
    std::string out;
    char buf[512];
    for (int n; (n = g->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    g->close();
    return out;
  }
  // Returns the raised error as text, or an empty string when the read succeeds.
  std::string read_back(const std::string& bytes, PlGuiSubs& s) {
    kxt::write_file(path("r.drw"), bytes);  // read uncompressed as well
    return grtest::raised([&] {
      GzStream* g = GzStream::open(path("r.drw").c_str(), "rb");
      // The guard exists to close the stream when the read raises; the error is then thrown on so
      // that grtest::raised can report it.
      gr_guarded(
          [&] {
            s.read_stream(*g);
            return 0;
          },
          [&](const uException&) -> int {
            g->close();
            gr_error_throw();
          });
      g->close();
    });
  }
};

// Low byte first, as the stream has it: u16(200) is C8 00.
std::string u16(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string counted(const std::string& s) { return u16(static_cast<int>(s.size())) + s; }

TEST(GuiEvents, NumbersByName) {
  EXPECT_EQ(gui_event_number("Click"), 2);
  EXPECT_EQ(gui_event_number("cLICK"), 2);
  EXPECT_EQ(gui_event_number("privatespecialstartupXXXXXXXXXX"), 12);
  // Finding each name at its own index shows that the table is sorted for the search and that
  // numbers equal rows.
  for (int i = 0; i < PL_GUI_EVENT_COUNT; ++i) EXPECT_EQ(gui_event_number(gui_event_ids[i].name), i);
  grtest::keys_as_texts();
  // A longer word that starts with an event name must not match it.
  EXPECT_EQ(grtest::raised([] { gui_event_number("Clicks"); }), "-6:gro_badguievtnm");
  EXPECT_STREQ(gui_event_name(11), "MOUSEUP");
  // 16 is PL_EV_TAG, which lies past the 15 named events.
  EXPECT_EQ(gui_event_name(16), nullptr);
  int rows = 0;
  for (const GuiEventSet* s = gui_event_sets; s->type_code != -1; ++s) rows++;
  EXPECT_EQ(rows, 9);
}

TEST_F(GuiSubs, StreamFormRoundTripsByteForByte) {
  PlGuiSubs s;
  const char* names[] = {"Click", "MouseUp", nullptr};
  s.set_names(names);
  EXPECT_TRUE(s.has_event(2) && s.has_event(11));
  // 200 and -1 lie just outside the table; 3 is inside it but was not set.
  EXPECT_FALSE(s.has_event(200) || s.has_event(-1) || s.has_event(3));
  std::string bytes = stream_bytes(s);
  std::string flags(200, '\0');
  flags[2] = flags[11] = 1;
  EXPECT_EQ(bytes, u16(200) + flags + u16(2) + counted("Click") + counted("MouseUp"));
  PlGuiSubs back;
  EXPECT_EQ(read_back(bytes, back), "");
  EXPECT_EQ(stream_bytes(back), bytes);
  PlGuiSubs empty;
  // Unlike the text form, an empty section still writes its table and a zero count, 204 bytes in
  // all.
  EXPECT_EQ(stream_bytes(empty), u16(200) + std::string(200, '\0') + u16(0));
}

TEST_F(GuiSubs, StreamFormFlags) {
  // Without a table the flags come from the names.
  PlGuiSubs a;
  // The size 0 is followed directly by the entry count, with no table bytes between.
  EXPECT_EQ(read_back(u16(0) + u16(2) + counted("Click") + counted("MouseUp"), a), "");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(a.has_event(i), i == 2 || i == 11) << i;
  // A stored table is kept even when it disagrees with the names.
  std::string flags(200, '\0');
  // Flag 7 is GotFocus, while the only entry is Click, number 2.
  flags[7] = 1;
  PlGuiSubs b;
  EXPECT_EQ(read_back(u16(200) + flags + u16(1) + counted("Click"), b), "");
  EXPECT_TRUE(b.has_event(7));
  EXPECT_FALSE(b.has_event(2));
  PlGuiSubs c;
  EXPECT_EQ(read_back(u16(0) + u16(1) + counted("Nope"), c), "-6:gro_badguievtnm");
  // Four ways to run short: 10 of 200 flag bytes, one entry where 3 are counted, 2 bytes of a
  // 40-byte name, and half of the first u16.
  for (const std::string& bad : {u16(200) + std::string(10, '\0'), u16(0) + u16(3) + counted("Click"),
                                 u16(0) + u16(1) + u16(40) + "Cl", std::string("\x01")}) {
    PlGuiSubs d;
    EXPECT_EQ(read_back(bad, d), "-3:gro_badfile");
  }
}

TEST_F(GuiSubs, TextForm) {
  // Two good lines stand among a wrong key and an unknown event, and the end line is in lower case
  // to show that markers ignore case.
  kxt::write_file(path("s.txt"),
                  "QLT_BEGIN GUI_SUBS\nname \"Click\"\nroutine \"MouseUp\"\nname \"Nothing\"\n"
                  "NAME \"MouseDown\"\nqlt_end gui_subs\nNEXT\n");
  PlGuiSubs s;
  {
    GrTextFile f(path("s.txt").c_str(), GR_FILE_READ);
    f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    s.import_text(f);
    // The import must stop right behind its end line and leave the rest to the next reader.
    EXPECT_STREQ(f.read_line_filtered().c_str(), "NEXT");
  }
  ASSERT_EQ(s.count(), 2);
  EXPECT_TRUE(s.contains("Click") && s.contains("MouseDown"));
  EXPECT_FALSE(s.contains("click"));
  // One warning per bad line, in file order: the wrong key fails in parsing, the unknown event in
  // the flag lookup.
  EXPECT_EQ(g_shown,
            (std::vector<std::string>{"gro_warning: gro_badimpfile", "gro_warning: gro_badguievtnm"}));
  // Click is 2 and MouseDown is 9; the refused MouseUp must not leave flag 11 set.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(s.has_event(i), i == 2 || i == 9) << i;
  {
    GrTextFile f(path("o.txt").c_str(), GR_FILE_WRITE);
    f.set_line_options(GR_LINE_ADD_NL);
    s.export_text(f);
    PlGuiSubs().export_text(f);  // an empty section writes nothing
  }
  EXPECT_EQ(kxt::read_file(path("o.txt")),
            "QLT_BEGIN GUI_SUBS\nname \"Click\"\nname \"MouseDown\"\nQLT_END GUI_SUBS\n");
  // Legacy markers; the end of the file inside the section fails.
  kxt::write_file(path("l.txt"), "GUI_SUBS BEGIN\nname \"DrawLoad\"\nEND\n");
  kxt::write_file(path("e.txt"), "QLT_BEGIN GUI_SUBS\nname \"DrawLoad\"\n");
  g_shown.clear();
  for (const char* f : {"l.txt", "e.txt"}) {
    GrTextFile file(path(f).c_str(), GR_FILE_READ);
    file.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    std::string r = grtest::raised([&] { s.import_text(file); });
    if (std::string(f) == "l.txt") {
      EXPECT_EQ(r, "");
      EXPECT_TRUE(s.has_event(3));
    } else {
      EXPECT_EQ(r, "-3:gro_badfile");
      // The end of the file raises outside the guard around a single entry, so it ends the import
      // and shows no warning.
      EXPECT_TRUE(g_shown.empty());
    }
  }
  // The failed import of e.txt keeps the DrawLoad entry read before the end, so there is one entry
  // and flag 3 to copy.
  PlGuiSubs* copy = static_cast<PlGuiSubs*>(s.clone());
  EXPECT_TRUE(copy->has_event(3));
  EXPECT_EQ(copy->count(), s.count());
  delete copy;
}

}  // namespace
