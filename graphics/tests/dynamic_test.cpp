// Dynamic object records: attribute tables and blocks, the tag-field walk
// of message 97, per-entry access, older raw blocks, the template variable
// reference and the table object.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/gobjdyn.h"
#include "graphics/grhost.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Checks that records of dynamic objects keep their content on the way through attribute messages,
// record writes and whole drawing files. The fixture gives each test a drawing with one top-level
// box, host, and child() hangs the object under test beneath it. Attributes go in as text with
// dbuild_attr and come back through get(); written() captures the bytes of one record, while
// load() reads a whole file into a new drawing that TearDown frees. gr_runtime_mode is a global
// that affects how objects are created, so it is set to 0 before and after each test.
class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    d = dbuild_new(640, 480, 1, "dyn");
    host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
    dbuild_top(d, host);
  }
  void TearDown() override {
    gr_runtime_mode = 0;
    dbuild_free(d);
    for (DrwDrawing* x : loaded) dbuild_free(x);
  }
  DrwObject* child(const char* type) {
    DrwObject* o = dbuild_object(d, type, nullptr, GrRect{0, 0, 0, 0});
    EXPECT_NE(o, nullptr) << type;
    dbuild_child(host, o);
    return o;
  }
  std::string get(DrwObject* o, int id) {
    char text[82] = {};
    // The buffer starts zeroed, so an id that yields no text comes back as an empty string. The
    // drawing passed on is the fixture's d even when o belongs to a loaded drawing.
    AttrValue v{static_cast<int16_t>(id), 0, text};
    gobj_get_entry_attr(d, o, &v);
    return text;
  }
  // The bytes a record writes (message 11) into a stream of its own.
  std::string written(DrwObject* o) {
    const std::string f = dir.file("rec.bin");
    GzStream* out = GzStream::open(f.c_str(), "wb");
    EXPECT_EQ(gobj_send(d, o, OBJ_MSG_WRITE, reinterpret_cast<intptr_t>(out)), 1);
    // Closing comes before the file is read back, as bytes still buffered in the stream would be
    // missing from it.
    EXPECT_EQ(out->close(), 0);
    std::string bytes;
    EXPECT_EQ(dbuild_load_image(f.c_str(), &bytes), 0);
    return bytes;
  }
  DrwDrawing* load(const std::string& f) {
    DrwDrawing* x = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
    // Listed before the load is tried, so that TearDown also frees a drawing whose load failed.
    loaded.push_back(x);
    EXPECT_EQ(drw_load_file(x, f.c_str(), DRW_ANY_FILE_ID), 0) << f;
    return x;
  }

  kxt::TempDir dir;
  DrwDrawing* d = nullptr;
  DrwObject* host = nullptr;
  std::vector<DrwDrawing*> loaded;
};

TEST_F(DynamicTest, EveryTypeWritesReadsAndWritesTheSameBytes) {
  DrwDrawing* every = dbuild_every_type();
  ASSERT_NE(every, nullptr);
  loaded.push_back(every);
  ASSERT_EQ(drw_write_file(every, dir.file("a.g").c_str()), 0);
  DrwDrawing* back = load(dir.file("a.g"));
  ASSERT_EQ(drw_write_file(back, dir.file("b.g").c_str()), 0);
  std::string a, b;
  ASSERT_EQ(dbuild_load_image(dir.file("a.g").c_str(), &a), 0);
  ASSERT_EQ(dbuild_load_image(dir.file("b.g").c_str(), &b), 0);
  // Equal bytes alone would not reveal a field that the writer drops both times, which is why the
  // texts are also looked up in a dump of the second file.
  EXPECT_EQ(a, b);
  // Attribute texts survive, and the dump shows them.
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_EQ(drwdump_file(f, dir.file("b.g").c_str()), 0);
  // open_memstream brings text and size up to date on close, and the buffer then belongs to the
  // caller, hence the std::free below.
  std::fclose(f);
  const std::string dump(text, size);
  std::free(text);
  for (const char* want : {"attr 0x548 tag \"LEVEL\"", "attr 0x5e8 tag \"100\"", "entry 3 tag \"ALARM\" kind=1 address=0x0000ffff 4 48 1",
                           "tvr 0x7ca \"PUMP.STATE\"", "ctobj data 5 items 2", "attr 0x694 text \"%5.1f\""})
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
}

TEST_F(DynamicTest, NextTagVisitsScalarFieldsThenFilledEntries) {
  DrwObject* paint = child("PAINT");
  dbuild_attr(d, paint, 0x548, "LEVEL");
  dbuild_attr(d, paint, 0x54F, "YPOS");
  dbuild_attr(d, paint, 0x5EA, "HEIGHT");
  dbuild_attr(d, paint, 0x768, "LOW");
  // 0x768 + n is entry n, so 0x76B fills entry 3 and leaves 1 and 2 empty; the walk has to step
  // over them.
  dbuild_attr(d, paint, 0x76B, "HIGH");
  AttrIter it{};
  std::vector<std::string> seen;
  // A zeroed iterator starts the walk. Each send moves it on and answers the address of the next
  // tag field, and 0 ends the loop. The name begins 4 bytes into the field.
  while (intptr_t field = gobj_send(d, paint, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it)))
    seen.push_back(reinterpret_cast<const char*>(field) + 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"LEVEL", "YPOS", "HEIGHT", "LOW", "HIGH"}));
  // A constant is visited too: resolving it is the caller's decision.
  DrwObject* bar = child("BAR");
  dbuild_attr(d, bar, 0x5E8, "100");
  AttrIter it2{};
  const uint8_t* field = reinterpret_cast<const uint8_t*>(gobj_send(d, bar, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it2)));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field[53], 2);  // a number
  EXPECT_EQ(drw_get_u16(field), 0xFFFF);
}

TEST_F(DynamicTest, AttributeBlocksKeepOnlyWhatIsSet) {
  DrwObject* paint = child("PAINT");
  // Nothing set: size word 4, head, an empty block.
  std::string bytes = written(paint);
  EXPECT_EQ(bytes, std::string("\4\0\0\0\0\0\0\0\0\0\0\0", 12));
  // Entries 0 and 3: four entries are stored.
  dbuild_attr(d, paint, 0x768, "A");
  dbuild_attr(d, paint, 0x76B, "B");
  bytes = written(paint);
  // The 12 bytes from before, a 4-byte item head and four entries of 66 bytes make 280. Entries 1
  // and 2 take up room although they were never set.
  ASSERT_EQ(bytes.size(), 12u + 4 + 4 * 66);
  EXPECT_EQ(drw_get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8), 4u + 4 * 66);
  // An item head holds the kind in its top four bits and the id in the lower twelve, here 0x7768.
  EXPECT_EQ(drw_get_u16(reinterpret_cast<const uint8_t*>(bytes.data()) + 12), 7 * 4096 + 0x768);
  // Read back, entries 4 to 15 take their default values.
  ASSERT_EQ(drw_write_file(d, dir.file("p.g").c_str()), 0);
  DrwDrawing* back = load(dir.file("p.g"));
  DrwObject* p = back->first->next->first_child;
  EXPECT_EQ(get(p, 0x76B), "B");
  // 0x70F, 0x72F and 0x74F all belong to entry 7, which lies past the four stored entries and so
  // gets defaults. 0x709 belongs to entry 1, which was stored as zeros and must not be given a
  // default.
  EXPECT_EQ(get(p, 0x70F), "63");
  EXPECT_EQ(get(p, 0x72F), "48");
  EXPECT_EQ(get(p, 0x74F), "0");
  EXPECT_EQ(get(p, 0x709), "0");  // entries never set keep their zeros
}

TEST_F(DynamicTest, SettingAttributesAsText) {
  DrwObject* chart = child("CHART");
  struct Case {
    int id;
    const char* text;
    // Number texts may have leading blanks and end at the first character that does not fit, so "
    // -12a" gives -12. The unknown id 0x999 leaves the result empty.
    const char* want;
  } cases[] = {{0x647, " -12a", "-12"}, {0x65D, "2.5", "2.5"}, {0x640, "TREND", "TREND"}, {0x999, "x", ""}};
  for (const Case& c : cases) {
    dbuild_attr(d, chart, c.id, c.text);
    EXPECT_EQ(get(chart, c.id), c.want) << std::hex << c.id;
  }
  // The span in seconds from span 2 in hours.
  dbuild_attr(d, chart, 0x65D, "2");
  dbuild_attr(d, chart, 0x657, "3");
  // Setting 0x656 without a text makes the object work it out: 2 from 0x65D, in the hours chosen
  // by 0x657, is 2 * 3600 = 7200, padded with blanks to eight characters.
  AttrValue span{0x656, 0, nullptr};
  gobj_send(d, chart, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&span));
  EXPECT_EQ(get(chart, 0x656), "7200    ");
  // Entry values by element id.
  DrwObject* bar = child("BAR");
  dbuild_attr(d, bar, 0x709, "17");
  dbuild_attr(d, bar, 0x729, "5");
  EXPECT_EQ(get(bar, 0x709), "17");
  EXPECT_EQ(get(bar, 0x729), "5");
  EXPECT_EQ(get(bar, 0x708), "0");
  DrwObject* symbol = child("SYMBOL");
  dbuild_attr(d, symbol, 0x78A, "valve_open");
  EXPECT_EQ(get(symbol, 0x78A), "valve_open");
}

TEST_F(DynamicTest, BlocksFromOtherWritersAreReadSafely) {
  // An item of an unknown id, an item longer than its field, and a second
  // number format item.
  DrwEncoder e(0x207);
  DencHeader h;
  // Only the top-level objects ROOT, LEGEND and LINE are counted; ANTLEG is a child of LEGEND.
  h.count = 3;
  e.header(h);
  e.object("ROOT", DencCommon());
  e.root(1, 1, 0, 0, nullptr, nullptr);
  DencCommon legend;
  legend.flags = 0x10;
  e.object("LEGEND", legend, 1);
  e.legend(GrRect{0, 0, 5, 5}, 0);
  e.object("ANTLEG", DencCommon());
  e.size_word(0);
  std::string items;
  auto item = [&](int kind, int id, const std::string& bytes) {
    uint8_t head[4];
    drw_put_u16(head, static_cast<uint16_t>(kind << 12 | id));
    drw_put_u16(head + 2, static_cast<uint16_t>(bytes.size()));
    items.append(reinterpret_cast<char*>(head), 4);
    items += bytes;
  };
  item(6, 0x694, std::string("%6.2f") + std::string(27, '\0'));
  item(6, 0x694, std::string("second") + std::string(10, '\0'));
  item(2, 0x123, "abcd");
  item(6, 0x694, std::string(40, 'x'));
  // The four items take 36, 20, 8 and 44 bytes with their heads, so the block length written here
  // is 108.
  e.u32(static_cast<uint32_t>(items.size()));
  e.bytes(items.data(), items.size());
  e.object("LINE", DencCommon());
  e.line(GrPoint{0, 0}, GrPoint{1, 1});
  ASSERT_EQ(dbuild_store(dir.file("x.g").c_str(), e.image(), true), 0);
  DrwDrawing* back = load(dir.file("x.g"));
  DrwObject* antleg = back->first->next->first_child;
  ASSERT_NE(antleg, nullptr);
  char text[82] = {};
  AttrValue v{0x694, 0, text};
  ASSERT_EQ(gobj_send(back, antleg, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&v)), 1);
  // The first 0x694 item stands: neither the later 16-byte one nor the 40-byte one replaces it.
  EXPECT_STREQ(text, "%6.2f");
  // LINE follows the block directly, so finding it shows that the reader consumed exactly the
  // stored length, odd items included.
  EXPECT_EQ(back->first->next->next->type->type_code, OBJ_LINE);
  // A block length that runs past its items fails the read.
  std::string bad = e.image();
  bad.resize(bad.size() - 120);
  EXPECT_NE(dbuild_store(dir.file("y.g").c_str(), bad, true), -1);
  // load() expects success, so this drawing is made and listed by hand; TearDown still frees it
  // after the failed read.
  DrwDrawing* y = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  loaded.push_back(y);
  EXPECT_EQ(drw_load_file(y, dir.file("y.g").c_str(), DRW_ANY_FILE_ID), -1);
}

TEST_F(DynamicTest, OlderRawBlocksAreConverted) {
  ASSERT_EQ(dbuild_store(dir.file("old.g").c_str(), dbuild_fixture_raw_blocks(), false), 0);
  DrwDrawing* back = load(dir.file("old.g"));
  DrwObject* box = back->first->next;
  std::vector<DrwObject*> kids;
  for (DrwObject* k = box->first_child; k; k = k->next) kids.push_back(k);
  ASSERT_EQ(kids.size(), 5u);  // CHART, PEN, ANTLEG, RTGBEEP, TVR
  const uint8_t* chart = gobj_rec<DrwDefRecord>(kids[0])->block;
  // The offsets are 54 bytes apart. Each field there must begin with 0xFFFF and have an empty text
  // at its fifth byte.
  for (int off : {856, 910, 964}) {
    EXPECT_EQ(drw_get_u16(chart + off), 0xFFFF);
    EXPECT_EQ(chart[off + 4], 0);
  }
  EXPECT_EQ(chart[855], 0xC5);
  EXPECT_EQ(box->flags & 4, 4u);  // a CHART marks its parent
  const uint8_t* pen = gobj_rec<DrwDefRecord>(kids[1])->block;
  // Conversion leaves 16 zero bytes, 96 to 111, between the two stored parts. The second part then
  // runs from 112 to 1315, and zeros follow it.
  EXPECT_EQ(pen[95], 0xA1);
  for (int i = 96; i < 112; ++i) EXPECT_EQ(pen[i], 0) << i;
  EXPECT_EQ(pen[112], 0xA2);
  EXPECT_EQ(pen[1315], 0xA2);
  EXPECT_EQ(pen[1316], 0);
  EXPECT_EQ(get(kids[2], 0x694), "%4.0f");
  EXPECT_STREQ(reinterpret_cast<const char*>(gobj_rec<DrwBeepRecord>(kids[3])->tag + 4), "HORN");
  char text[82] = {};
  AttrValue five{0x7D1, 0, text};
  gobj_send(back, kids[4], OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&five));
  EXPECT_STREQ(text, "abcd");
  AttrValue six{0x7D2, 0, text};
  gobj_send(back, kids[4], OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&six));
  EXPECT_STREQ(text, "efghij");
  // Written at level 7 and read again, nothing moves.
  ASSERT_EQ(drw_write_file(back, dir.file("n1.g").c_str()), 0);
  // The comparison starts from n1.g and not from old.g, because the conversion itself changes the
  // bytes.
  DrwDrawing* again = load(dir.file("n1.g"));
  ASSERT_EQ(drw_write_file(again, dir.file("n2.g").c_str()), 0);
  std::string a, b;
  dbuild_load_image(dir.file("n1.g").c_str(), &a);
  dbuild_load_image(dir.file("n2.g").c_str(), &b);
  EXPECT_EQ(a, b);
}

TEST_F(DynamicTest, RunTimeObjectsKeepNoBlock) {
  gr_runtime_mode = 1;
  DrwObject* input = child("TINPUT");
  DrwObject* paint = child("PAINT");
  // The mode is on only while the objects are created. It is off again for the messages below, so
  // the missing block is a result of creation and not of how the messages run.
  gr_runtime_mode = 0;
  AttrIter it{};
  EXPECT_EQ(gobj_send(d, input, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it)), 0);
  EXPECT_EQ(written(paint), std::string("\4\0\0\0\0\0\0\0\0\0\0\0", 12));
}

TEST_F(DynamicTest, TemplateReferenceUpdatesItsParent) {
  DrwObject* paint = child("PAINT");
  DrwObject* tvr = dbuild_object(d, "TVR", "t", GrRect{0, 0, 0, 0});
  dbuild_child(paint, tvr);
  dbuild_attr(d, tvr, 0x7C6, "1352");  // 0x548, the value tag of the parent
  dbuild_attr(d, tvr, 0x7C8, "3 -4");
  // 0x7C6 has to be set by now: it names the parent's attribute that receives this text. The flag
  // bits 0x900 are then found on the parent and on host above it.
  dbuild_attr(d, tvr, 0x7CA, "TANK.LEVEL");
  EXPECT_EQ(get(paint, 0x548), "TANK.LEVEL");
  EXPECT_EQ(paint->flags & 0x900, 0x900u);
  EXPECT_EQ(host->flags & 0x900, 0x900u);
  EXPECT_EQ(get(tvr, 0x7C8), "3 -4");
  // With the switch on, the reference takes the new text itself but does not pass it to the
  // parent. The switch is a global and is put back at once.
  gr_template_switch = 1;
  dbuild_attr(d, tvr, 0x7CA, "OTHER");
  gr_template_switch = 0;
  EXPECT_EQ(get(paint, 0x548), "TANK.LEVEL");
  EXPECT_EQ(get(tvr, 0x7CA), "OTHER");
}

TEST_F(DynamicTest, TableObjectHoldsDataAndItems) {
  DrwObject* t = child("CTOBJ");
  dbuild_attr(d, t, 0x898, "4");
  AttrValue data{0x899, 0, const_cast<char*>("wxyz")};
  gobj_send(d, t, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&data));
  ASSERT_EQ(ctobj_add_item(t, "first", 5, 1, "one"), 0);
  ASSERT_EQ(ctobj_add_item(t, "second", 6, 2, "two"), 0);
  dbuild_attr(d, t, 0x898, "6");  // grows the data, zero-filled
  EXPECT_EQ(get(t, 0x898), "6");
  // The clone must have an item list of its own. It is freed before the checks below, which would
  // suffer if the two shared items.
  DrwObject* c = gobj_clone(d, t);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(gobj_rec<DrwTableRecord>(c)->first, gobj_rec<DrwTableRecord>(t)->first);
  gobj_free(d, c);
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_EQ(ctobj_write_items(t, f, "  "), 0);
  std::fclose(f);
  EXPECT_EQ(std::string(text, size), "  \"first\"  \"second\"\n");
  std::free(text);
  const std::string bytes = written(t);
  EXPECT_EQ(bytes.size(), 4u + 4 + 6 + 4 + (8 + 5 + 12) + (8 + 6 + 12));
  // The size word covers the 4 + 6 + 4 bytes that follow it, which is 14. The items, 25 and 26
  // bytes long, come after that and are not counted in it.
  EXPECT_EQ(drw_get_u32(reinterpret_cast<const uint8_t*>(bytes.data())), 14u);
}

}  // namespace
