// TEXT editing: typing, deleting, cursor placement, the width word, clones
// and double-byte characters, against the recording display layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/msg/lang.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Sends keys and attribute messages to one TEXT object and checks its record as well as the calls
// that reach the recording display layer. The fixture creates the object in an empty drawing and
// keeps a pointer to its record; set replaces the text by message, while type and key build key
// blocks for text_key. A key that changes or moves something answers 1; a refused one answers 0
// and usually beeps.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

int beeps() {
  int n = 0;
  // This is a running total over the recorded calls, so later expectations within a test include
  // earlier beeps.
  for (const GrtCall& c : grt_calls()) n += c.name == "dsp_beep_request";
  return n;
}

struct TextTest : ::testing::Test {
  DrwDrawing d{};
  DrwObject* o = nullptr;
  DrwTextRecord* t = nullptr;
  void SetUp() override {
    grt_install();
    o = gobj_create(&d, "TEXT");
    o->handler = gobj_worker_handler;
    // The record pointer is only good for this object; a test that replaces the object must fetch
    // it again.
    t = gobj_rec<DrwTextRecord>(o);
  }
  void TearDown() override {
    gobj_free(&d, o);
    grt_uninstall();
  }
  void set(const std::string& s) {
    // The length travels with the pointer, so the text needs no terminator. It is a 16-bit value.
    ObjAttrRequest req{0x400, static_cast<int16_t>(s.size()), w(s.data())};
    ASSERT_EQ(gobj_send(&d, o, OBJ_MSG_SET_ATTR, w(&req)), 1);
  }
  int type(char c) {
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended: 0x82 must
    // stay 0x82 and not become 0xff82.
    GrKeyBlock k{0, 0, static_cast<uint16_t>(static_cast<unsigned char>(c)), 0};
    return text_key(&d, o, &k);
  }
  int key(uint16_t code) {
    GrKeyBlock k{GR_KEY_CODE, code, 0, 0};
    return text_key(&d, o, &k);
  }
  std::string text() const { return std::string(t->text, static_cast<size_t>(t->length)); }
};

TEST_F(TextTest, FullBufferBeepsUnlessItGrows) {
  set("abc");
  EXPECT_EQ(type('x'), 0);
  EXPECT_EQ(beeps(), 1);
  EXPECT_EQ(text(), "abc");
  // Setting a text leaves no spare room, so the next character fits only if the buffer may grow;
  // it then goes from 3 to 19, 16 more.
  EXPECT_EQ(t->capacity, 3);
  t->text_flags |= TEXT_GROWING;
  EXPECT_EQ(type('x'), 1);
  EXPECT_EQ(t->capacity, 19);
  EXPECT_EQ(text(), "xabc");
  EXPECT_EQ(t->cursor, 1);
  EXPECT_TRUE(t->text_flags & TEXT_MODIFIED);
}

TEST_F(TextTest, DeletingAtTheEdgesBeeps) {
  set("ab");
  t->cursor = 0;
  EXPECT_EQ(key(GR_KEY_BACKSPACE), 0);
  EXPECT_EQ(beeps(), 1);
  t->cursor = 2;
  EXPECT_EQ(key(GR_KEY_BACKSPACE), 1);
  EXPECT_EQ(text(), "a");
  EXPECT_EQ(key(GR_KEY_CLEAR), 1);
  EXPECT_EQ(key(GR_KEY_DELETE), 0);
  EXPECT_EQ(beeps(), 2);
  // The total is now 3: backspace at the start, delete in the empty text and this key. The quiet
  // key below answers 0 without adding one.
  EXPECT_EQ(key(GR_KEY_RIGHT), 0);  // nothing to the right of an empty text
  EXPECT_EQ(key(1), 0);             // a quiet key
  EXPECT_EQ(beeps(), 3);
}

TEST_F(TextTest, CursorAfterSettingFollowsTheAlignment) {
  struct Case {
    uint16_t align;
    int cursor;
  } cases[] = {{0, 0}, {TEXT_RIGHT, 6}, {TEXT_CENTRED, 3}};
  for (const Case& c : cases) {
    // Only the alignment bits are replaced; the other flags stay as creation set them.
    t->text_flags = static_cast<uint16_t>((t->text_flags & ~TEXT_ALIGN_MASK) | c.align);
    // A cursor at 4 matches none of the expected places, so each case proves that setting the text
    // moves it.
    t->cursor = 4;
    set("abcdef");
    EXPECT_EQ(t->cursor, c.cursor) << c.align;
  }
}

TEST_F(TextTest, WidthWordBelowTwoBecomesTwo) {
  t->width = 0;  // as read from a file
  GrRect r{};
  gobj_send(&d, o, OBJ_MSG_BOUNDS, w(&r));
  EXPECT_EQ(t->width, 2);
  uint8_t block[40] = {};
  ObjAttrRequest req{0x403, 0, w(block)};
  EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_SET_ATTR, w(&req)), 1);
  EXPECT_EQ(t->width, 2);
  EXPECT_EQ(block[36], 2);  // the caller's block is mended too
}

TEST_F(TextTest, CloneOwnsItsText) {
  set("same");
  DrwObject* c = gobj_clone(&d, o);
  ASSERT_NE(c, nullptr);
  // The clone gets the same handler as the fixture's object, so that the message below is worked
  // on in the same way.
  c->handler = gobj_worker_handler;
  DrwTextRecord* ct = gobj_rec<DrwTextRecord>(c);
  // Each object releases its own text, so a shared buffer would be freed twice.
  EXPECT_NE(ct->text, t->text);
  std::string other = "other text";
  ObjAttrRequest req{0x400, static_cast<int16_t>(other.size()), w(other.data())};
  gobj_send(&d, c, OBJ_MSG_SET_ATTR, w(&req));
  EXPECT_EQ(text(), "same");
  EXPECT_EQ(std::string(ct->text), "other text");
  gobj_free(&d, c);
}

TEST_F(TextTest, DoubleByteCharacterIsDeletedWhole) {
  setenv("KXCODEPAGE", "932", 1);
  // The code page is read from the environment, so it has to be set before this call.
  ASSERT_EQ(dbcs_font_init(), 0);
  ASSERT_EQ(dbcs_mode(), 1);
  set("a\x82\xa0" "b");
  // The cursor counts bytes: a is byte 0 and the character takes bytes 1 and 2. Backspace must
  // remove both and end at 1.
  t->cursor = 3;  // after the double-byte character
  EXPECT_EQ(key(GR_KEY_BACKSPACE), 1);
  EXPECT_EQ(text(), "ab");
  EXPECT_EQ(t->cursor, 1);
  t->text_flags |= TEXT_GROWING;
  // A double-byte character comes as one key block, with the lead byte in the third field and the
  // trail byte in the fourth.
  GrKeyBlock k{0, 0, 0x82, 0xa0};
  EXPECT_EQ(text_key(&d, o, &k), 1);
  EXPECT_EQ(text(), "a\x82\xa0" "b");
  EXPECT_EQ(key(GR_KEY_LEFT), 1);
  EXPECT_EQ(t->cursor, 1);
  EXPECT_EQ(key(GR_KEY_DELETE), 1);
  EXPECT_EQ(text(), "ab");
}

TEST_F(TextTest, TextIsDrawnInItsContextAndLetGoBeforeItsBufferGoes) {
  set("abc");
  // The text context the display layer gives for (drawing, object) is the
  // one the text is drawn in.
  grt_set_answer(DSP_OP_text_context, 900);
  grt_clear_calls();
  gobj_send(&d, o, OBJ_MSG_DRAW, 0);
  std::vector<std::string> names;
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_text_context) {
      EXPECT_EQ(c.args, (std::vector<intptr_t>{w(&d), w(o)}));
    }
    if (c.op == DSP_OP_draw_text) {
      // The answer 900 has to come back as the first argument, which proves that the context was
      // passed on.
      EXPECT_EQ(c.args, (std::vector<intptr_t>{900, w(o)}));
    }
    if (c.op == DSP_OP_text_context || c.op == DSP_OP_draw_text) names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dsp_text_context", "dsp_draw_text"}));
  // The release lets the display program go of the text (object), then
  // the object is cleared.
  grt_clear_calls();
  gobj_free(&d, o);
  o = gobj_create(&d, "TEXT");  // for TearDown
  o->handler = gobj_worker_handler;
  t = gobj_rec<DrwTextRecord>(o);
  std::vector<std::string> release;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_text_released || c.op == DSP_OP_object_cleared) release.push_back(c.name);
  EXPECT_EQ(release, (std::vector<std::string>{"dsp_text_released", "dsp_object_cleared"}));
}

}  // namespace
