// The TAG_SUBS section with its TRIGGERS blocks, in both forms.
#include "scripthost/plsubs/pltagsubs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// These tests run a PlTagSubs through its text form, its stream form, its enumeration and its
// display notification. The helpers import and read_back return the raised error as text, empty
// when nothing was raised, so a test asserts "" before it looks at the contents. export_text and
// stream_bytes give the written form back for exact comparison. Every file lies in the fixture's
// temporary directory, and a fixed name such as in.txt is simply written again by the next call.
struct TagSubs : ::testing::Test {
  kxt::TempDir dir;
  void SetUp() override {
    grtest::keys_as_texts();
    grt_set_program_mode(1);
  }
  std::string path(const char* n) { return dir.file(n); }
  std::string import(const std::string& text, PlTagSubs& s, std::string* next = nullptr) {
    kxt::write_file(path("in.txt"), text);
    GrTextFile f(path("in.txt").c_str(), GR_FILE_READ);
    f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    std::string r = grtest::raised([&] { s.import_text(f); });
    // Reading one more line shows where the import stopped: the line behind the section must still
    // be there for whoever reads next.
    if (next) *next = f.read_line_filtered().c_str();
    return r;
  }
  std::string export_text(const PlTagSubs& s) {
    {
      // The inner scope destroys the file object before the same path is read back below.
      GrTextFile f(path("out.txt").c_str(), GR_FILE_WRITE);
      f.set_line_options(GR_LINE_ADD_NL);
      s.export_text(f);
    }
    return kxt::read_file(path("out.txt"));
  }
  std::string stream_bytes(const PlTagSubs& s) {
    GzStream* g = GzStream::open(path("w.drw").c_str(), "wb");
    s.write_stream(*g);
    g->close();
    g = GzStream::open(path("w.drw").c_str(), "rb");
    std::string out;
    char buf[512];
    for (int n; (n = g->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    g->close();
    return out;
  }
  std::string read_back(const std::string& bytes, PlTagSubs& s) {
    kxt::write_file(path("r.drw"), bytes);
    GzStream* g = GzStream::open(path("r.drw").c_str(), "rb");
    std::string r = grtest::raised([&] { s.read_stream(*g); });
    g->close();
    return r;
  }
};

std::vector<int> ids_of(const PlTagSub* e) {
  std::vector<int> out;
  for (GrListNode* n = e->triggers.head; n; n = n->next)
    out.push_back(static_cast<PlScriptTag*>(n->item)->trigger_id());
  return out;
}

TEST_F(TagSubs, TriggerIds) {
  PlTagSubs s;
  ASSERT_EQ(
      import("QLT_BEGIN TAG_SUBS\nname \"OnLevel\"\nQLT_BEGIN TRIGGERS\nname \"A\"\nname \"B\"\nname \"C\"\n"
             "QLT_END TRIGGERS\nname \"OnFlow\"\nQLT_BEGIN TRIGGERS\nname \"D\"\nQLT_END TRIGGERS\n"
             "name \"Bare\"\nname \"Later\"\nTRIGGERS BEGIN\nname \"E\" id 2302\nname \"F\"\n"
             "name \"G\" id -1\nEND\nQLT_END TAG_SUBS\n",
             s),
      "");
  ASSERT_EQ(s.count(), 4);
  // Lines without an id are numbered across the whole section, not per routine: A, B and C take
  // 2301 to 2303, so D in the next routine gets 2304.
  EXPECT_EQ(ids_of(static_cast<PlTagSub*>(s.at(0))), (std::vector<int>{2301, 2302, 2303}));
  EXPECT_EQ(ids_of(static_cast<PlTagSub*>(s.at(1))), (std::vector<int>{2304}));
  EXPECT_EQ(ids_of(static_cast<PlTagSub*>(s.at(2))), (std::vector<int>{}));
  // An explicit id is kept even when it is in use: E shares 2302 with B. F then gets 2305, the
  // first id still free, and -1 stays as written.
  EXPECT_EQ(ids_of(static_cast<PlTagSub*>(s.at(3))), (std::vector<int>{2302, 2305, -1}));
  // A fresh section: an id read before a line without one.
  PlTagSubs t;
  ASSERT_EQ(import("QLT_BEGIN TAG_SUBS\nname \"R\"\nQLT_BEGIN TRIGGERS\nname \"A\" id 2302\nname \"B\"\n"
                   "QLT_END TRIGGERS\nQLT_END TAG_SUBS\n",
                   t),
            "");
  // A free id is searched for, not counted up from the last one read: only 2302 is taken when B
  // arrives, so B gets 2301 and 2303 stays unused.
  EXPECT_EQ(ids_of(static_cast<PlTagSub*>(t.at(0))), (std::vector<int>{2302, 2301}));
  EXPECT_STREQ(t.find_trigger_id(2301)->name(), "B");
  EXPECT_EQ(t.find_trigger_id(2303), nullptr);
  EXPECT_STREQ(t.find_trigger("R", "A")->name(), "A");
  // find_trigger compares the routine name with its case, while find_routine finds "R" under "r".
  EXPECT_EQ(t.find_trigger("r", "A"), nullptr);
  EXPECT_NE(t.find_routine("r"), nullptr);
  // All 49 ids taken.
  PlTagSub* full = new PlTagSub("Full");
  for (int id = PL_TRIGGER_FIRST; id <= PL_TRIGGER_LAST; ++id)
    full->add_trigger_by_name("x", static_cast<int16_t>(id), 1);
  PlTagSubs u;
  u.append(full);
  EXPECT_EQ(u.free_trigger_id(), PL_TRIGGER_NONE);
}

TEST_F(TagSubs, TextFormRoundTrips) {
  const std::string text =
      "QLT_BEGIN TAG_SUBS\nname \"OnLevel\"\nQLT_BEGIN TRIGGERS\nname \"Level\" id 2301\nname \"Flow\" id "
      "-1\n"
      "QLT_END TRIGGERS\nname \"Bare\"\nQLT_END TAG_SUBS\n";
  PlTagSubs s;
  std::string next;
  ASSERT_EQ(import(text + "QLT_BEGIN SOURCE\n", s, &next), "");
  EXPECT_EQ(next, "QLT_BEGIN SOURCE");
  EXPECT_EQ(static_cast<PlTagSub*>(s.at(0))->triggers.find_by_name("Flow")->trigger_id(), -1);
  // The export writes each id out, -1 included, and gives a routine without triggers no TRIGGERS
  // block; otherwise the text would not come back unchanged.
  EXPECT_EQ(export_text(s), text);
  EXPECT_EQ(export_text(PlTagSubs()), "");
  PlTagSubs absent;
  // A missing section is no error: nothing is raised and the line that was looked at is handed
  // back to the reader.
  EXPECT_EQ(import("QLT_BEGIN SOURCE\n", absent, &next), "");
  EXPECT_EQ(next, "QLT_BEGIN SOURCE");
}

TEST_F(TagSubs, MalformedText) {
  // Text that ends inside a TRIGGERS block raises another key than text that ends between
  // routines. The other cases are a wrong keyword at either level, an empty name, an unknown word
  // behind a trigger name and an id without its number.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"QLT_BEGIN TAG_SUBS\nname \"R\"\nQLT_BEGIN TRIGGERS\nname \"A\"\n", "-3:UNEXPECTED_END_OF_IMPORT_F"},
      {"QLT_BEGIN TAG_SUBS\nname \"R\"\n", "-3:gro_badimpfile"},
      {"QLT_BEGIN TAG_SUBS\nroutine \"R\"\nQLT_END TAG_SUBS\n", "-3:gro_badimpfile"},
      {"QLT_BEGIN TAG_SUBS\nname \"\"\nQLT_END TAG_SUBS\n", "-3:gro_badimpfile"},
      {"TAG_SUBS BEGIN\nname \"R\"\nTRIGGERS BEGIN\nname \"A\" ident 3\nEND\nEND\n", "-3:gro_badimpfile"},
      {"TAG_SUBS BEGIN\nname \"R\"\nTRIGGERS BEGIN\nname \"A\" id\nEND\nEND\n", "-3:gro_badimpfile"},
      {"TAG_SUBS BEGIN\nname \"R\"\nTRIGGERS BEGIN\ntag \"A\"\nEND\nEND\n", "-3:gro_badimpfile"},
  };
  for (const Case& c : cases) {
    PlTagSubs s;
    EXPECT_EQ(import(c.text, s), c.error) << c.text;
  }
}

// Low byte first: 2301 is 0x08FD and becomes FD 08.
std::string u16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

TEST_F(TagSubs, StreamForm) {
  PlTagSubs s;
  PlTagSub* tick = new PlTagSub("Tick");
  uint32_t id = 0x00050001;
  tick->add_trigger_by_name("Level", 2301, 1, &id);
  // 48 characters fill the name field completely, so the record holds no terminator inside it;
  // with no id passed, the id is written as 0.
  tick->add_trigger_by_name(std::string(48, 'N').c_str(), -1, 1);
  s.append(tick);
  s.append(new PlTagSub("Bare"));
  std::string bytes = stream_bytes(s);
  // A record has 54 bytes: 4 for the id, low byte first, 48 for the name (5 letters and 43 zeros
  // here), a zero byte and the flag.
  std::string rec1 =
      std::string("\x01\x00\x05\x00", 4) + "Level" + std::string(43, '\0') + std::string("\0\x01", 2);
  std::string rec2 = std::string("\x00\x00\x00\x00", 4) + std::string(48, 'N') + std::string("\0\x01", 2);
  // The stream is a routine count, then for each routine the name length with its terminator (5
  // for "Tick"), the name, the trigger count and the triggers, each a record followed by its
  // 16-bit trigger id.
  EXPECT_EQ(bytes, u16(2) + u16(5) + std::string("Tick\0", 5) + u16(2) + rec1 + u16(2301) + rec2 +
                       u16(0xFFFF) + u16(5) + std::string("Bare\0", 5) + u16(0));
  PlTagSubs back;
  ASSERT_EQ(read_back(bytes, back), "");
  EXPECT_EQ(stream_bytes(back), bytes);
  EXPECT_EQ(stream_bytes(PlTagSubs()), u16(0));
  // In order: a name length of 0, a name cut short, three triggers announced but one record
  // present, a second routine missing, and half a count.
  for (const std::string& bad : {u16(1) + u16(0) + u16(0), u16(1) + u16(5) + "Tic",
                                 u16(1) + u16(5) + std::string("Tick\0", 5) + u16(3) + rec1,
                                 u16(2) + u16(2) + std::string("A\0", 2) + u16(0), std::string("\x01")}) {
    PlTagSubs d;
    EXPECT_EQ(read_back(bad, d), "-3:gro_badfile");
  }
}

TEST_F(TagSubs, Enumeration) {
  PlTagSubs s;
  s.append(new PlTagSub("Empty"));
  int32_t state[2] = {0, 0};
  EXPECT_EQ(s.next_trigger(nullptr, nullptr, state), nullptr);
  PlTagSub* a = new PlTagSub("A");
  a->add_trigger_by_name("T1", 2301, 1);
  a->add_trigger_by_name("T2", 2302, 1);
  s.append(a);
  s.append(new PlTagSub("Between"));
  PlTagSub* b = new PlTagSub("B");
  b->add_trigger_by_name("T3", 2303, 1);
  s.append(b);
  std::string seen;
  // The state array carries the position from call to call. It is not reset after the empty run
  // above, and routines without triggers are passed over.
  for (PlScriptTag* t = s.next_trigger(nullptr, nullptr, state); t;
       t = s.next_trigger(nullptr, nullptr, state))
    seen += std::string(t->name()) + " ";
  EXPECT_EQ(seen, "T1 T2 T3 ");
  EXPECT_EQ(state[1], 0);
  GrObject* copy = s.clone();
  EXPECT_EQ(static_cast<PlTagSubs*>(copy)->free_trigger_id(), 2304);
  delete copy;
}

// The display layer's trigger notification: (handle, object, index, record,
// 1), the record's name noted.
std::vector<std::string> g_notes;
// The third argument is noted as the index, and the record arrives as the address of its encoded
// bytes, hence the decoding.
intptr_t note(int, const intptr_t* a, int, void*) {
  PlTagRecord r;
  pl_tag_record_decode(reinterpret_cast<const uint8_t*>(a[3]), &r);
  g_notes.push_back(std::to_string(a[0]) + " " + std::to_string(a[2]) + " " + r.name + " " +
                    std::to_string(a[4]));
  return 0;
}

TEST_F(TagSubs, ShownToTheDisplay) {
  PlTagSubs s;
  s.append(new PlTagSub("Empty"));
  PlTagSub* a = new PlTagSub("A");
  a->add_trigger_by_name("T1", 2301, 1);
  a->add_trigger_by_name("T2", 2302, 1);
  s.append(a);
  grt_install();
  grt_set_hook(DSP_OP_trigger_notify, note);
  g_notes.clear();
  int object = 0;
  s.show(77, &object);
  grt_uninstall();
  // Both notes carry index 1, the place of routine A in the list; "Empty" at index 0 causes no
  // note.
  EXPECT_EQ(g_notes, (std::vector<std::string>{"77 1 T1 1", "77 1 T2 1"}));
}

}  // namespace
