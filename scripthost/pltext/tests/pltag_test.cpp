// Script tags: values through a real database bound as the kernel layer,
// one table per conversion table, kernel failures, lookups by name through
// the recording display layer, arrays, and the table generator's null layer.
#include "scripthost/pltext/pltag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "common/msg/msg.h"
#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/tests/plant.h"
#include "testing/kxtest.h"

namespace {

// The values form the low half of each id built by tag(), so renumbering them would change the ids
// the lookup hands out.
enum { DIG = 0, ANA = 1, FLT = 2, MSG = 3, LNG = 4, MBX = 5 };

// Packs the type into the low 16 bits and the index above it: tag(ANA, 2) is 0x00020001. Neither
// argument is masked, so a type above 65535 would run into the index.
constexpr uint32_t tag(int type, int index) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(index) << 16);
}

// One answer of lookup(). In the table below, word is 1 for the array and 0 for the plain tags,
// and dims is empty unless the tag is an array.
struct Known {
  uint32_t id;
  int16_t word;
  const char* dims;
};
// Global because lookup() ignores its context argument. SetUp assigns the whole map, so no entry
// carries over between tests.
std::map<std::string, Known> g_known;

// The display program's tag lookup: (name, id out, type word out, dims out).
intptr_t lookup(int, const intptr_t* a, int, void*) {
  auto it = g_known.find(reinterpret_cast<const char*>(a[0]));
  // An unknown name returns 1 with the outputs untouched; the constructor turns that into the
  // gro_elkptagname failure expected for "Nobody".
  if (it == g_known.end()) return 1;
  *reinterpret_cast<uint32_t*>(a[1]) = it->second.id;
  *reinterpret_cast<int16_t*>(a[2]) = it->second.word;
  strcpy(reinterpret_cast<char*>(a[3]), it->second.dims);
  return 0;
}

// Gives "gro_efunc" a text that shows its arguments.
void show_efunc_arguments() {
  // The result is dropped. The lookup runs before the tree is fetched, so that a tree it may set
  // up is the one edited here.
  gro_msg("gro_efunc");
  MsgTree* tree = msg_get_tree();
  // The root is passed by address because an insert may change it, and the new root is then set
  // back. The two conversions take the kernel function's name and its error code, as in
  // "kx_read=...".
  msg_tree_insert(&tree, "gro_efunc", "%s=%d");
  msg_set_tree(tree);
}

struct TagValues : ::testing::Test {
  kxt::ShmScope shm;
  void SetUp() override {
    grtest::keys_as_texts();
    ktype t[6];
    plant_types(t);
    // If this assertion fails, SetUp returns at once and gtest skips the test body, but TearDown
    // still runs.
    ASSERT_EQ(plant_open_control(t, 6, 1, {"overseer"}), 0);
    kxfuncs_bind(nullptr);
    pl_set_task_id(0);
    grt_install();
    grt_set_program_mode(0);
    // Box is known by name although its type is not served to scripts. Grid starts at index 4 and
    // has 3 * 4 elements, so it covers indexes 4 to 15.
    g_known = {{"Level", {tag(ANA, 2), 0, ""}},     {"Temp", {tag(FLT, 1), 0, ""}},
               {"Note", {tag(MSG, 1), 0, ""}},      {"Count", {tag(LNG, 3), 0, ""}},
               {"Switch", {tag(DIG, 4), 0, ""}},    {"Box", {tag(MBX, 0), 0, ""}},
               {"Grid", {tag(ANA, 4), 1, "[3][4]"}}};
    grt_set_hook(DSP_OP_tag_lookup, lookup);
  }
  // Program mode and task id go back to the values the Generator tests expect. The check for
  // leftover shared memory must come after the unmapping.
  void TearDown() override {
    grt_uninstall();
    grt_set_program_mode(1);
    pl_set_task_id(PL_TASK_NONE);
    kx_exit_trap();
    kx_unmap_kgd();
    EXPECT_TRUE(shm.leftovers().empty());
  }
};

// Expected texts show the conversions: 3.9 is truncated to 3, 70000 wraps in 16 bits to 70000 -
// 65536 = 4464, and 4294967298 is 2^32 + 2, which leaves 2. A double far out of range stores 0,
// and a text is read up to its first unusable character.
TEST_F(TagValues, WritesConvertByType) {
  struct Case {
    const char* name;
    char how;  // l long, d double, t text
    double number;
    const char* text;
    const char* stored;
  } cases[] = {
      {"Level", 'd', 3.9, nullptr, "3"},     {"Level", 'l', 70000, nullptr, "4464"},
      {"Level", 't', 0, "-12abc", "-12"},    {"Level", 'd', -1e30, nullptr, "0"},
      {"Switch", 'l', 1, nullptr, "1"},      {"Temp", 'l', 5, nullptr, "5"},
      {"Temp", 't', 0, "2.5x", "2.5"},       {"Count", 'd', -7.9, nullptr, "-7"},
      {"Count", 't', 0, "123456", "123456"}, {"Count", 'l', 4294967298.0, nullptr, "2"},
      {"Note", 'l', 42, nullptr, "42"},      {"Note", 'd', 0.1, nullptr, "0.1"},
  };
  for (const Case& c : cases) {
    PlScriptTag t(c.name);
    std::string r = grtest::raised([&] {
      if (c.how == 'l') t.set_long(static_cast<long>(c.number), 0);
      if (c.how == 'd') t.set_double(c.number, 0);
      if (c.how == 't') t.set_text(c.text, 0);
    });
    // A raise ends the test here, since the text read back would then say nothing about the
    // conversion.
    ASSERT_EQ(r, "") << c.name << " " << c.number;
    GrString back;
    t.get_text(back);
    EXPECT_STREQ(back.c_str(), c.stored) << c.name << " " << c.number;
  }
}

TEST_F(TagValues, ReadsConvertByType) {
  PlScriptTag temp("Temp"), note("Note"), level("Level"), count("Count");
  GrString text;
  temp.set_double(1.0 / 3, 0);
  temp.get_text(text);
  // Ten digits are shown. A value kept in single precision would read 0.3333333433 instead.
  EXPECT_STREQ(text.c_str(), "0.3333333333");
  temp.set_double(-7.9, 0);
  // Conversion truncates toward zero; rounding down would give -8.
  EXPECT_EQ(temp.get_long(), -7);
  note.set_text("  17 apples", 0);
  EXPECT_EQ(note.get_long(), 17);
  // The number is taken from the leading part, 2.5e1 = 25, while the stored text keeps its
  // trailing x.
  note.set_text("2.5e1x", 0);
  EXPECT_DOUBLE_EQ(note.get_double(), 25.0);
  note.get_text(text);
  EXPECT_STREQ(text.c_str(), "2.5e1x");
  level.set_long(-5, 0);
  level.get_text(text);
  EXPECT_STREQ(text.c_str(), "-5");
  EXPECT_DOUBLE_EQ(level.get_double(), -5.0);
  // 100000 does not fit in 16 bits, so this shows that the long type is not narrowed on the way.
  count.set_long(100000, 0);
  count.get_text(text);
  EXPECT_STREQ(text.c_str(), "100000");
  EXPECT_EQ(count.get_long(), 100000);
}

// An overlong text is cut without a raise: of 5000 characters 4095 come back, which makes 4096
// bytes with the terminator.
TEST_F(TagValues, LongTextsAreCut) {
  PlScriptTag note("Note");
  std::string big(5000, 'x');
  note.set_text(big.c_str(), 0);
  GrString back;
  note.get_text(back);
  EXPECT_EQ(back.length(), 4095);
}

// The second argument of the setters forces the write. Without the read in between, the change
// made by the first write would still be pending and the unforced case would prove nothing.
TEST_F(TagValues, ForcedWritesMarkEqualValuesChanged) {
  PlScriptTag level("Level");
  level.set_long(5, 0);
  level.get_long();  // reading clears the change
  level.set_long(5, 0);
  EXPECT_EQ(level.changed(), 0);
  level.set_long(5, 1);
  EXPECT_EQ(level.changed(), 1);
}

TEST_F(TagValues, UnservedTypesAndKernelFailures) {
  PlScriptTag box(PlScriptTag("Level"));
  box = PlScriptTag("Level");
  grt_set_program_mode(1);  // made as the table generator would, then used
  uint8_t rec[PL_TAG_RECORD_SIZE] = {};
  PlTagRecord r = {tag(MBX, 0), "Box", 0};
  pl_tag_record_encode(r, rec);
  PlScriptTag mbx(rec);
  // The same buffer is encoded again for the second tag, so the first one must already have taken
  // its values from it. Index 50 has the valid analog type but is refused by the kernel.
  r = {tag(ANA, 50), "Ghost", 0};
  pl_tag_record_encode(r, rec);
  PlScriptTag ghost(rec);
  grt_set_program_mode(0);
  EXPECT_EQ(grtest::raised([&] { mbx.get_long(); }), "-6:gro_eunktagtype");
  EXPECT_EQ(grtest::raised([&] { mbx.set_long(1, 0); }), "-6:gro_unktagtype");
  // By name the unserved type already fails in the constructor with -5, whereas the tag made from
  // a record fails only when used, with -6.
  EXPECT_EQ(grtest::raised([&] { PlScriptTag("Box"); }), "-5:gro_eunktagtype");
  EXPECT_EQ(grtest::raised([&] { PlScriptTag("Nobody"); }), "-6:gro_elkptagname");

  show_efunc_arguments();
  PlScriptTag temp("Temp");
  EXPECT_EQ(grtest::raised([&] { ghost.read(); }), "-1:kx_read=" + std::to_string(KX_EBADTAG));
  // The force argument selects the kernel call: 1 ends in kx_forced_write, while the unforced NaN
  // below is refused by kx_write.
  int16_t v = 1;
  EXPECT_EQ(grtest::raised([&] { ghost.write(&v, 1); }), "-1:kx_forced_write=" + std::to_string(KX_EBADTAG));
  EXPECT_EQ(grtest::raised([&] { temp.set_double(NAN, 0); }), "-1:kx_write=" + std::to_string(KX_ENAN));
}

TEST_F(TagValues, ArrayElements) {
  PlScriptTag grid("Grid");
  EXPECT_EQ(grid.type_word(), 1);
  EXPECT_TRUE(grid.has_type_word());
  grid.set_flag(7);
  // The element takes its flag from the array tag. Its id is counted row by row: 4 + 1 * 4 + 2 =
  // 10.
  PlScriptTag cell("Grid[1][2]", grid);
  EXPECT_EQ(cell.id(), tag(ANA, 4 + 1 * 4 + 2));
  EXPECT_EQ(cell.flag(), 7);
  EXPECT_STREQ(cell.name(), "Grid[1][2]");
  // In turn: row one past the end, column one past the end, too few subscripts, too many, and one
  // that is not a number.
  for (const char* bad : {"Grid[3][0]", "Grid[0][4]", "Grid[1]", "Grid[1][2][0]", "Grid[x]"})
    EXPECT_EQ(grtest::raised([&] { PlScriptTag e(bad, grid); }), "-5:gro_ebadsubscrpt") << bad;
}

// ---- without a database -----------------------------------------------------

struct Generator : ::testing::Test {
  // No tag lookup hook is installed here, so these tags must get by with the name or the stored
  // record alone.
  void SetUp() override {
    grtest::keys_as_texts();
    kxfuncs_bind(&kx_null_funcs);
    grt_install();
    grt_set_program_mode(1);
  }
  void TearDown() override {
    grt_uninstall();
    kxfuncs_bind(nullptr);
  }
};

TEST_F(Generator, TagsKeepNamesAndStoredIds) {
  PlScriptTag byname("Tank1");
  EXPECT_TRUE(byname.is_unset());
  EXPECT_STREQ(byname.name(), "Tank1");
  EXPECT_EQ(byname.stored_type_word(), PL_WORD_UNKNOWN);
  uint8_t rec[PL_TAG_RECORD_SIZE] = {};
  PlTagRecord r = {tag(ANA, 3), "Tank2", 1};
  pl_tag_record_encode(r, rec);
  PlScriptTag stored(rec);
  EXPECT_EQ(stored.id(), tag(ANA, 3));
  EXPECT_TRUE(stored.is_usable());
  EXPECT_TRUE(grt_calls().empty());  // never looked up by name
  stored.reset();
  EXPECT_TRUE(stored.is_unset());
  EXPECT_EQ(stored.kernel_type(), -1);
}

TEST_F(Generator, RecordsKeepTheirWidth) {
  uint8_t rec[PL_TAG_RECORD_SIZE];
  memset(rec, 0, sizeof rec);
  // The id is stored low byte first: 0x01 at offset 0 and 0x05 at offset 2 give 0x00050001.
  rec[0] = 0x01;
  rec[2] = 0x05;
  memset(rec + 4, 'N', PL_TAG_NAME_MAX);  // a full-width name: no terminator
  rec[52] = 'X';                          // whatever follows is not the name
  rec[53] = 9;
  PlScriptTag t(rec);
  EXPECT_EQ(strlen(t.name()), static_cast<size_t>(PL_TAG_NAME_MAX));
  EXPECT_EQ(t.id(), 0x00050001u);
  EXPECT_EQ(t.flag(), 9);
  uint8_t out[PL_TAG_RECORD_SIZE];
  t.to_record(out);
  // to_record() writes zero at this offset, so the stray X is cleared before the whole records are
  // compared.
  rec[52] = 0;
  EXPECT_EQ(memcmp(out, rec, sizeof rec), 0);
  std::string longname(60, 'L');
  EXPECT_EQ(strlen(PlScriptTag(longname.c_str()).name()), static_cast<size_t>(PL_TAG_NAME_MAX));
}

TEST_F(Generator, ListsFindByCaseSensitiveName) {
  PlScriptTagList list;
  uint8_t rec[PL_TAG_RECORD_SIZE] = {};
  const char* names[] = {"Tank", "tank", "Pump"};
  for (int i = 0; i < 3; ++i) {
    PlTagRecord r = {tag(ANA, i), "", 1};
    // Copied separately because a char array member can be initialized from a literal but not from
    // a pointer.
    strcpy(r.name, names[i]);
    pl_tag_record_encode(r, rec);
    PlScriptTag* t = new PlScriptTag(rec);
    // Trigger ids run from 10 to 12 and tag indexes from 0 to 2, so a search that confused the two
    // would find nothing.
    t->set_trigger_id(static_cast<int16_t>(10 + i));
    list.append(t);
  }
  EXPECT_EQ(list.find_by_name("tank")->id(), tag(ANA, 1));
  EXPECT_EQ(list.find_by_name("TANK"), nullptr);
  EXPECT_TRUE(list.contains_name("Pump"));
  EXPECT_TRUE(list.contains_name_of(PlScriptTag("Tank")));
  EXPECT_TRUE(list.contains_id(tag(ANA, 2)));
  EXPECT_FALSE(list.contains_id(tag(ANA, 3)));
  EXPECT_STREQ(list.find_by_trigger_id(12)->name(), "Pump");
  EXPECT_STREQ(list.find_by_id(tag(ANA, 0))->name(), "Tank");
  // The trigger id was set after the tag was built from its record, so finding 12 in the copy
  // shows that clone() carries it over too.
  GrObject* copy = list.clone();
  PlScriptTagList* l2 = static_cast<PlScriptTagList*>(copy);
  EXPECT_EQ(l2->count(), 3);
  EXPECT_EQ(l2->find_by_name("Pump")->trigger_id(), 12);
  delete copy;
  EXPECT_EQ(pl_task_id(), PL_TASK_NONE);
}

}  // namespace
