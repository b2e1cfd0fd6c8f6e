// Dynamic object workers, second part: ANTLEG and its history replies,
// PEN's record handed to its CHART, RTGSCREEN with the screen table,
// RTGBEEP's message 31, MESSAGE's style and format tags, the initial
// position writes of message 91, SYMBOL's display handles and the previews'
// phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwio.h"
#include "graphics/drwopen.h"
#include "graphics/dspreq.h"
#include "graphics/gobjchart.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/kx.h"
#include "testing/kxtest.h"

namespace {

// Messages and recorded calls carry pointers as intptr_t, so an expected pointer goes through the
// same cast before it is compared with a call's argument.
intptr_t w(const void* p) { return reinterpret_cast<intptr_t>(p); }

// What the workers wrote to tags (dsp_value_store), copied while the calls
// happen.
struct Store {
  uint32_t tag;
  int32_t type;
  double number;
  std::string text;
};
std::vector<Store> g_stores;
// The tag address is argument 2, the type argument 3 and the value's address argument 4. The type
// decides how many bytes are read: four for a long, two for a digital, a C string for a message.
// The value is read during the call, since its address may be that of a local in the worker.
intptr_t on_store(int, const intptr_t* a, int, void*) {
  Store s{static_cast<uint32_t>(a[2]), static_cast<int32_t>(a[3]), 0, ""};
  const void* v = reinterpret_cast<const void*>(a[4]);
  switch (s.type) {
    case KX_LT_MESSAGE: s.text = static_cast<const char*>(v); break;
    case KX_LT_LONG: s.number = *static_cast<const int32_t*>(v); break;
    case KX_LT_DIGITAL: s.number = *static_cast<const int16_t*>(v); break;
    // A type not listed above is read as an eight-byte double, so a new narrower type needs its
    // own case or the read runs past the value.
    default: s.number = *static_cast<const double*>(v); break;
  }
  g_stores.push_back(s);
  return 0;
}

// Tag values the display layer answers to dsp_value_fetch, by address.
std::vector<std::pair<uint32_t, double>> g_values;
// Takes the tag address from argument 1 and writes the answer through the double pointer in
// argument 2. An address missing from g_values answers 0 and leaves that double untouched. If an
// address is listed twice, the first entry wins.
intptr_t on_fetch(int, const intptr_t* a, int, void*) {
  for (const auto& v : g_values)
    if (v.first == static_cast<uint32_t>(a[1])) {
      *reinterpret_cast<double*>(a[2]) = v.second;
      return 1;
    }
  return 0;
}

// Requests sent on the request channel.
struct Request {
  int32_t code;
  std::vector<uint8_t> block;
};
std::vector<Request> g_requests;
// The block is copied at its stated length, so a test can check the exact size sent as well as the
// bytes after the sender has gone on.
void on_request(intptr_t, int32_t code, const uint8_t* block, int32_t length, void*) {
  g_requests.push_back(Request{code, std::vector<uint8_t>(block, block + length)});
}

// Counts over the whole recorded list, so a test calls grt_clear_calls first when calls made by a
// build or a prepare would disturb the count.
int count_calls(int op) {
  int n = 0;
  for (const GrtCall& c : grt_calls()) n += c.op == op;
  return n;
}

class DynWorkers : public ::testing::Test {
 protected:
  // The mode switches are globals shared by all tests in the program, so they get known values
  // before the drawing is made. Initial writes start switched off: a test that expects a bound tag
  // to be written must set gr_no_initial_writes to 0 itself.
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
    gr_no_initial_writes = 1;
    gr_global_values = 0;
    grt_install();
    g_stores.clear();
    g_values.clear();
    g_requests.clear();
    grt_set_hook(DSP_OP_value_store, on_store);
    grt_set_hook(DSP_OP_value_fetch, on_fetch);
    dsp_request_bind(on_request, nullptr);
    d = dbuild_new(640, 480, 1, "workers");
  }
  // The drawing is freed first, while the recorder and the request channel are still in place, so
  // what its objects call or send on the way out still has a receiver. The switches go back to the
  // values SetUp gives them.
  void TearDown() override {
    dbuild_free(d);
    dsp_request_bind(nullptr, nullptr);
    grt_uninstall();
    gr_runtime_mode = 0;
    gr_no_initial_writes = 1;
    gr_global_values = 0;
  }
  // Attaches the object to its parent and points it at the dynamic workers, but doesn't build it.
  // A test adds its attributes next and then calls gobj_dynamic_build, or sends preview phase 0,
  // which builds by itself.
  DrwObject* child(DrwObject* parent, const char* type, const char* ident = nullptr) {
    DrwObject* o = dbuild_object(d, type, ident, GrRect{0, 0, 0, 0});
    dbuild_child(parent, o);
    o->handler = gobj_dynamic_worker_handler;
    return o;
  }
  // The event lives on this stack frame and holds the caller's value pointer, so both are good for
  // the length of the send. What comes back is the worker's own answer; in these tests -1 marks an
  // element number the worker doesn't know.
  intptr_t event(DrwObject* o, int16_t msg, uint32_t element, int32_t type, uint32_t tag, const void* value,
                 size_t length = 0, DynScreen* owner = nullptr) {
    DynElementEvent ev{o, element, type, tag, value, length, owner};
    return gobj_send(d, o, msg, w(&ev));
  }
  // The parameter is a double and the type is KX_LT_ANALOG. The two must stay in step, because the
  // worker reads the value's bytes by the type it is told.
  intptr_t change(DrwObject* o, uint32_t element, double value) {
    return event(o, OBJ_MSG_TAG_CHANGED, element, KX_LT_ANALOG, 0, &value);
  }
  DrwDrawing* d = nullptr;
};

// ---- ANTLEG.

class DynAntleg : public DynWorkers {
 protected:
  void SetUp() override {
    DynWorkers::SetUp();
    legend = dbuild_legend(d, "Scale", GrRect{0, 0, 40, 200});
    dbuild_top(d, legend);
    antleg = child(legend, "ANTLEG", "#7");
    // Numbers are given as text, as in a definition. A scale from 10 to 60 in steps of 10 is the
    // starting point for the later label counts, and label mode 2 is what lets label replies in.
    // LOW and MAJOR name tags for the minimum and the major step; the maximum has none here.
    const std::pair<int, const char*> attrs[] = {{0x5E6, "10"},  {0x5E8, "60"},     {0x690, "10"}, {0x692, "2"},
                                                 {0x694, "XXX.X"}, {0x566, "1"},    {0x696, "1"},  {0x69A, "2"},
                                                 {0x665, "LOW"},   {0x691, "MAJOR"}};
    for (const auto& a : attrs) dbuild_attr(d, antleg, a.first, a.second);
  }
  DrwLegendRecord& lg() { return *gobj_rec<DrwLegendRecord>(legend); }
  DrwAntlegRecord& rec() { return *gobj_rec<DrwAntlegRecord>(antleg); }
  // A reply: the operation, the item count it claims, and the items given.
  std::vector<uint8_t> reply(uint16_t op, uint32_t count, const std::vector<std::vector<uint8_t>>& items) {
    // The buffer is sized by the items really given, while the head carries whatever count the
    // caller claims. That lets a test send a reply whose count and length disagree. Unfilled bytes
    // are zero, and an item must not be longer than ANTLEG_ITEM.
    std::vector<uint8_t> r(ANTLEG_REPLY_HEAD + items.size() * ANTLEG_ITEM);
    drw_put_u32(r.data(), op);
    drw_put_u32(r.data() + 4, count);
    for (size_t i = 0; i < items.size(); ++i)
      std::memcpy(r.data() + ANTLEG_REPLY_HEAD + i * ANTLEG_ITEM, items[i].data(), items[i].size());
    return r;
  }
  // cut shortens the length told to the worker and leaves the buffer whole, so a refusal shows
  // that the worker went by the stated length.
  intptr_t send_reply(const std::vector<uint8_t>& r, size_t cut = 0) {
    return event(antleg, OBJ_MSG_TAG_CHANGED, ANTLEG_EL_REPLY, KX_LT_MAILBOX, 0, r.data(), r.size() - cut);
  }
  // The index takes the first four bytes and the text starts at byte 4. A negative index is stored
  // as its unsigned pattern, so -1 becomes 0xFFFFFFFF. No terminator is copied: a shorter text
  // ends at the item's zero bytes. The text's length is not checked here, so it has to fit the
  // item.
  static std::vector<uint8_t> label_item(int32_t index, const char* text) {
    std::vector<uint8_t> it(ANTLEG_ITEM);
    drw_put_u32(it.data(), static_cast<uint32_t>(index));
    std::memcpy(it.data() + 4, text, std::strlen(text));
    return it;
  }
  // Entries lie ANTLEG_LABEL bytes apart in one block. The table must exist, so a prepare or
  // preview phase 0 has to come before this call.
  std::string label(int i) { return std::string(lg().label_table + i * ANTLEG_LABEL); }
  DrwObject* legend = nullptr;
  DrwObject* antleg = nullptr;
};

TEST_F(DynAntleg, BuildFillsLegendBindsTagsAndEntersIndex) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  EXPECT_EQ(lg().minimum, 10);
  EXPECT_EQ(lg().maximum, 60);
  EXPECT_EQ(lg().major, 10);
  EXPECT_EQ(lg().minor, 2);
  EXPECT_STREQ(lg().format, "XXX.X");
  EXPECT_STREQ(lg().saved_format, "XXX.X");
  EXPECT_EQ(lg().orientation, 1);
  EXPECT_EQ(lg().scale_mode, 1);
  EXPECT_EQ(lg().label_mode, 2);
  EXPECT_NE(legend->flags & GOBJ_TAGS, 0u);
  EXPECT_EQ(gr_index_find(d, "#7"), antleg);
  std::vector<intptr_t> elements;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_bind_attr) elements.push_back(c.args[3]);
  // The minimum and major elements are bound, in that order. 0x1404, the maximum's element, is
  // absent because the fixture gives the maximum a number and no tag.
  EXPECT_EQ(elements, (std::vector<intptr_t>{0x1403, 0x1405}));
  // Message 3: the label width from the picture, one label per major tick.
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  // XXX.X is five characters wide, and (60 - 10) / 10 + 1 gives six labels, counting both ends of
  // the scale.
  EXPECT_EQ(rec().label_width, 5);
  EXPECT_EQ(rec().labels, 6);
  ASSERT_NE(lg().label_table, nullptr);
}

TEST_F(DynAntleg, CloneLeavesLabelTableWithOriginal) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  // Stands in for the record of a cloned object: aligned because it is read through a record
  // pointer, and zeroed so that a field the clone skips doesn't hold stray bytes.
  alignas(16) unsigned char copy[128] = {};
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_CLONE, w(copy)), 1);
  const DrwAntlegRecord* c = reinterpret_cast<const DrwAntlegRecord*>(copy);
  EXPECT_EQ(c->table, nullptr);
  EXPECT_EQ(c->labels, 0);
  EXPECT_EQ(rec().table, lg().label_table);
  // The clone has a definition block of its own. No object owns this copy and no release is sent
  // to it, so the block is freed by hand.
  gr_free(c->def.block);
  // A table the LEGEND got elsewhere is not this ANTLEG's to free.
  char* foreign = static_cast<char*>(gr_alloc_zero(ANTLEG_LABEL));
  lg().label_table = foreign;
  // The record and the LEGEND now point to different tables. Release drops the table the record
  // holds and clears that pointer, but leaves the LEGEND's pointer alone because it no longer
  // matches.
  gobj_send(d, antleg, OBJ_MSG_RELEASE, 0);
  EXPECT_EQ(lg().label_table, foreign);
  EXPECT_EQ(rec().table, nullptr);
  gr_free(foreign);
  // The pointer is cleared after the free so that the teardown doesn't find a freed table through
  // the LEGEND.
  lg().label_table = nullptr;
}

TEST_F(DynAntleg, TagChangesSetScaleAndReadOtherBound) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  // Three different maxima are in play: 60 from the definition, 80 in this event and 90 from the
  // fetch. The 90 expected below can therefore come only from reading tag 41 again when the
  // minimum changes.
  double high = 80;
  event(antleg, OBJ_MSG_TAG_BOUND, ANTLEG_EL_MAX, KX_LT_ANALOG, 41, &high);
  g_values = {{41, 90}};
  EXPECT_EQ(change(antleg, ANTLEG_EL_MIN, 0), 1);
  EXPECT_EQ(lg().minimum, 0);
  EXPECT_EQ(lg().maximum, 90);  // the maximum tag read with it
  EXPECT_EQ(change(antleg, ANTLEG_EL_MAJOR, 30), 1);
  EXPECT_EQ(rec().labels, 4);  // 0, 30, 60, 90
  EXPECT_EQ(change(antleg, ANTLEG_EL_MINOR, 5), 1);
  EXPECT_EQ(lg().minor, 5);
  // An unknown element answers -1, while a known element whose value has an unsuitable type, such
  // as the text below, answers 0.
  EXPECT_EQ(change(antleg, 0x1407, 1), -1);
  const char text[] = "12";
  EXPECT_EQ(event(antleg, OBJ_MSG_TAG_CHANGED, ANTLEG_EL_MINOR, KX_LT_MESSAGE, 0, text), 0);
}

TEST_F(DynAntleg, BoundTagsGetCurrentValueOnlyWithInitialWrites) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  double v = 0;
  event(antleg, OBJ_MSG_TAG_BOUND, ANTLEG_EL_MIN, KX_LT_ANALOG, 5, &v);
  EXPECT_TRUE(g_stores.empty());
  EXPECT_EQ(lg().tags[1], 5u);
  gr_no_initial_writes = 0;
  // The element is bound as a long although the scale holds doubles, so the worker has to convert
  // before it writes. The 10 written is the LEGEND's major step, not the 0 carried by the event.
  event(antleg, OBJ_MSG_TAG_BOUND, ANTLEG_EL_MAJOR, KX_LT_LONG, 6, &v);
  ASSERT_EQ(g_stores.size(), 1u);
  EXPECT_EQ(g_stores[0].tag, 6u);
  EXPECT_EQ(g_stores[0].type, KX_LT_LONG);
  EXPECT_EQ(g_stores[0].number, 10);
}

TEST_F(DynAntleg, MailboxMaximumOpensHistoryAndReleaseClosesIt) {
  gr_runtime_mode = 1;
  // A mailbox maximum tag is bound again through the second binding.
  dbuild_attr(d, antleg, 0x666, "HISTORY");
  // Set before the build, because the build makes the binds whose answer tells the worker that a
  // tag is a mailbox.
  grt_set_answer(DSP_OP_bind_attr, KX_LT_MAILBOX);
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  std::vector<intptr_t> setups;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_attr_setup) setups.push_back(c.args[3]);
  EXPECT_EQ(setups, (std::vector<intptr_t>{0x1404}));
  // Zeroing the owner gives both names their terminators, since the copies below bring over just
  // the letters.
  DynScreen owner{};
  std::memcpy(owner.name, "PLANT", 5);
  std::memcpy(owner.second, "OVERVIEW", 8);
  // With run-time mode on, binding the mailbox maximum marks the LEGEND as having history and
  // sends one 72-byte request. The object's ident is at byte 0, the owner's name at 16, its second
  // name at 32, and at 64 a number: 1 to open, 2 to close.
  event(antleg, OBJ_MSG_TAG_BOUND, ANTLEG_EL_MAX, KX_LT_MAILBOX, 9, nullptr, 0, &owner);
  EXPECT_EQ(lg().legend_flags & LEGEND_HISTORY, LEGEND_HISTORY);
  ASSERT_EQ(g_requests.size(), 1u);
  const std::vector<uint8_t>& b = g_requests[0].block;
  EXPECT_EQ(g_requests[0].code, ANTLEG_REQUEST_CODE);
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "#7");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 16)), "PLANT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 32)), "OVERVIEW");
  EXPECT_EQ(drw_get_u32(b.data() + 64), 1u);
  EXPECT_TRUE(g_stores.empty());
  // Release sends a second request with 2 at byte 64 and takes the history flag off, so opening
  // and closing come in pairs.
  gobj_send(d, antleg, OBJ_MSG_RELEASE, 0);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(drw_get_u32(g_requests[1].block.data() + 64), 2u);
  EXPECT_EQ(lg().legend_flags & LEGEND_HISTORY, 0);
}

TEST_F(DynAntleg, HistoryRepliesChangeScaleLabelsAndFormat) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  // The scale item holds four doubles, for minimum, maximum, major and minor at bytes 0, 8, 16 and
  // 24, followed by two 32-bit fields. All bits set in the first of these means that the
  // orientation stays as it is.
  std::vector<uint8_t> scale(ANTLEG_ITEM);
  dyn_put_f64(scale.data(), -50);
  dyn_put_f64(scale.data() + 8, 50);
  dyn_put_f64(scale.data() + 16, 25);
  dyn_put_f64(scale.data() + 24, 5);
  drw_put_u32(scale.data() + 32, 0xFFFFFFFF);  // orientation unchanged
  drw_put_u32(scale.data() + 36, 2);
  std::vector<uint8_t> format(ANTLEG_ITEM);
  // The five characters are copied without a terminator; the zeroed item supplies it.
  std::memcpy(format.data(), "%6.2f", 5);
  EXPECT_EQ(send_reply(reply(15, 0, {})), 1);
  EXPECT_EQ(send_reply(reply(16, 1, {scale})), 1);
  EXPECT_EQ(lg().minimum, -50);
  EXPECT_EQ(lg().maximum, 50);
  EXPECT_EQ(lg().major, 25);
  EXPECT_EQ(lg().orientation, 1);
  // (50 - (-50)) / 25 + 1 gives five labels, so the label table is made anew for the new scale and
  // index 4 below is its last entry.
  EXPECT_EQ(rec().labels, 5);
  EXPECT_EQ(send_reply(reply(17, 2, {label_item(0, "LOW"), label_item(4, "HIGH")})), 1);
  EXPECT_EQ(label(0), "LOW");
  EXPECT_EQ(label(4), "HIGH");
  EXPECT_EQ(send_reply(reply(18, 1, {format})), 1);
  EXPECT_STREQ(lg().format, "%6.2f");
  // A printf-style format has no picture whose characters could be counted, so the width is -1.
  // Operation 19 brings back the saved format, and with it the width of 5.
  EXPECT_EQ(rec().label_width, -1);
  EXPECT_EQ(send_reply(reply(19, 0, {})), 1);
  EXPECT_STREQ(lg().format, "XXX.X");
  EXPECT_EQ(rec().label_width, 5);
  EXPECT_EQ(send_reply(reply(20, 0, {})), 0);
}

TEST_F(DynAntleg, EveryHistoryReplyIsToldToTheDisplay) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  // Drops the calls of the build and the prepare so that the list below holds those of the two
  // replies. Whole argument lists are compared, so an added argument would fail the test too.
  grt_clear_calls();
  send_reply(reply(15, 0, {}));
  send_reply(reply(17, 2, {label_item(0, "LOW"), label_item(4, "HIGH")}));
  std::vector<std::vector<intptr_t>> told;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_value_history) told.push_back(c.args);
  // (drawing, object, operation, no repeat count, item count)
  EXPECT_EQ(told, (std::vector<std::vector<intptr_t>>{{w(d), w(antleg), 15, 0, 0}, {w(d), w(antleg), 17, 0, 2}}));
}

TEST_F(DynAntleg, RepliesCheckedAgainstLengthAndLabelTable) {
  ASSERT_EQ(gobj_dynamic_build(d, antleg), 1);
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREPARE, 0), 1);
  ASSERT_EQ(rec().labels, 6);
  // Forty letters are more than a table entry holds, so this label shows where the copy is cut.
  const std::string long_label(40, 'L');
  // The answer is 0 for a reply that is refused and 1 for one that is taken. With six labels the
  // valid indices are 0 to 5, so 6 is the first one past the table. The claimed count has to be
  // checked against the bytes received before it is used, the huge count most of all.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t cut;
    intptr_t answer;
  } cases[] = {
      {"count beyond the bytes", reply(17, 3, {label_item(1, "A"), label_item(2, "B")}), 0, 0},
      {"last item cut short", reply(17, 2, {label_item(1, "A"), label_item(2, "B")}), 1, 0},
      {"head cut short", reply(15, 0, {}), 1, 0},
      {"huge count", reply(16, 0xFFFFFFFF, {}), 0, 0},
      {"scale without its item", reply(16, 0, {}), 0, 0},
      {"format without its item", reply(18, 0, {}), 0, 0},
      {"index past the table", reply(17, 1, {label_item(6, "X")}), 0, 0},
      {"negative index", reply(17, 1, {label_item(-1, "X")}), 0, 0},
      {"label longer than its field", reply(17, 1, {label_item(5, long_label.c_str())}), 0, 1},
  };
  for (const Case& c : cases) {
    const double before = lg().minimum;
    EXPECT_EQ(send_reply(c.bytes, c.cut), c.answer) << c.what;
    EXPECT_EQ(lg().minimum, before) << c.what;
  }
  // Two of the refused replies carry good labels for entry 1, so the empty entries show that a bad
  // count or length is found before the first label is stored, not halfway through.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(label(i), "") << i;
  // An entry keeps 31 characters and the terminator, so a label that is too long is cut rather
  // than refused.
  EXPECT_EQ(label(5), std::string(31, 'L'));
  // Labels are taken only in label mode 2.
  lg().label_mode = 0;
  EXPECT_EQ(send_reply(reply(17, 1, {label_item(1, "B")})), 0);
  EXPECT_EQ(label(1), "");
  // A reply has to arrive as a mailbox value. With another type the answer is 0, and here the
  // value pointer is null as well.
  EXPECT_EQ(event(antleg, OBJ_MSG_TAG_CHANGED, ANTLEG_EL_REPLY, KX_LT_ANALOG, 0, nullptr), 0);
}

TEST_F(DynAntleg, OtherMessagesGoToLegendAndPreviewPaints) {
  // The LEGEND answers 93 with 0, where the family answers 1.
  EXPECT_EQ(gobj_send(d, antleg, OBJ_MSG_CAPABILITY, 0), 0);
  // Phase 0 builds and prepares in one go, which is why no gobj_dynamic_build comes before it: the
  // scale and all six labels are there afterwards.
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, antleg, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(lg().maximum, 60);
  EXPECT_EQ(rec().labels, 6);
  step.phase = 1;
  // An ANTLEG has no states to step through, so phase 1 answers 0 and sets the phase back to 0.
  // Phase 2 then frees the label table and clears the LEGEND's pointer to it.
  EXPECT_EQ(gobj_send(d, antleg, OBJ_MSG_PREVIEW, w(&step)), 0);
  EXPECT_EQ(step.phase, 0);
  step.phase = 2;
  EXPECT_EQ(gobj_send(d, antleg, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(lg().label_table, nullptr);
}

// ---- PEN.

class DynPen : public DynWorkers {
 protected:
  void SetUp() override {
    DynWorkers::SetUp();
    host = dbuild_box(d, "Host", GrRect{0, 0, 100, 50});
    dbuild_top(d, host);
    chart = dbuild_object(d, "CHART", "#C", GrRect{0, 0, 0, 0});
    dbuild_child(host, chart);
    dbuild_attr(d, chart, 0x640, "TRIGGER");
    pen = dbuild_object(d, "PEN", "#P", GrRect{0, 0, 0, 0});
    dbuild_child(chart, pen);
    pen->handler = gobj_dynamic_worker_handler;
    std::memcpy(pen->name, "FLOWPEN", 8);
    const std::pair<int, const char*> attrs[] = {
        {0x548, "FLOW"}, {0x660, "SHOWN"}, {0x5E6, "-5"}, {0x5E8, "45.5"}, {0x666, "TOP"}, {0x6AF, "259"},
         {0x6A4, "3"},     {0x6BC, "1"},  {0x768, "10"},   {0x708, "4"},   {0x769, "30"},
        {0x709, "5"},    {0x76A, "LIMIT"}, {0x70A, "6"}};
    for (const auto& a : attrs) dbuild_attr(d, pen, a.first, a.second);
    // Taken after the attributes are set, so that it is the block they ended up in. A tag name
    // alone leaves its address unresolved; the two writes below put addresses at the offsets of
    // the value tag and the maximum tag, and the other named tags stay unresolved.
    block = gobj_rec<DrwDefRecord>(pen)->block;
    drw_put_u32(block + 112, 0x00120034);  // the value tag resolved
    drw_put_u32(block + 330, 0x00120099);  // the maximum tag resolved
  }
  // The state comes from chart_object_build, so a test builds the chart before it looks at the
  // pens.
  ChartState* state() { return gobj_rec<DrwChartRecord>(chart)->state; }
  DrwObject* host = nullptr;
  DrwObject* chart = nullptr;
  DrwObject* pen = nullptr;
  uint8_t* block = nullptr;
};

TEST_F(DynPen, RecordIsBuiltFieldByField) {
  uint8_t rec[PEN_RECORD];
  uint8_t* colours = nullptr;
  // The answer is the number of colour entries, which go into a separate block that the caller has
  // to free.
  ASSERT_EQ(pen_record_make(pen, rec, &colours), 3);
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(drw_get_u32(rec + 0), 0x00120034u);
  EXPECT_EQ(drw_get_u32(rec + 4), 0u);  // named but not resolved
  EXPECT_EQ(drw_get_u32(rec + 8), 0u);
  EXPECT_EQ(drw_get_u32(rec + 12), 0x00120099u);
  // The expected value is 0x2303, since the shift binds tighter than the bitwise or.
  EXPECT_EQ(drw_get_u16(rec + 16), 0x2000u | 3u << 8 | 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 18)), "FLOWPEN");
  EXPECT_EQ(dyn_get_f64(rec + 34), -5);
  EXPECT_EQ(dyn_get_f64(rec + 42), 45.5);
  EXPECT_EQ(drw_get_i16(rec + 50), -1);
  EXPECT_EQ(drw_get_i16(rec + 52), 3);
  // The table's address is stored as two 32-bit halves, the low one first, at byte 54. That isn't
  // a multiple of eight, so it is put together from the halves rather than read as a pointer.
  uint64_t table = drw_get_u32(rec + 54) | static_cast<uint64_t>(drw_get_u32(rec + 58)) << 32;
  EXPECT_EQ(table, reinterpret_cast<uintptr_t>(colours));
  for (int i = 62; i < PEN_RECORD; ++i) EXPECT_EQ(rec[i], 0) << i;
  // Largest threshold first; the tag item (threshold 0 until its tag
  // changes) last, with its element.
  const struct {
    double threshold;
    uint32_t colour;
    uint16_t element;
  } want[] = {{30, 5, 0xD04}, {10, 4, 0xD03}, {0, 6, 0xD05}};
  // The element numbers follow the order of the definition and not the sorted order: threshold 10
  // was given first and keeps 0xD03, although 30 now stands before it. Thus a tag change still
  // finds its entry after the sort.
  for (int i = 0; i < 3; ++i) {
    const uint8_t* e = colours + i * PEN_COLOUR_ENTRY;
    EXPECT_EQ(dyn_get_f64(e), want[i].threshold) << i;
    EXPECT_EQ(drw_get_u32(e + 8), want[i].colour) << i;
    EXPECT_EQ(drw_get_u32(e + 12), want[i].colour) << i;
    EXPECT_EQ(drw_get_u16(e + 18), want[i].element) << i;
    EXPECT_EQ(drw_get_u32(e + 20), 0u) << i;  // no resolved threshold tag
  }
  gr_free(colours);
  // A resolved threshold tag is kept in its entry, so that its changes
  // reach this pen's entry only.
  drw_put_u32(block + 384 + 2 * 58, 0x00130007);
  // The threshold items start at byte 384 of the block, 58 bytes apart, so the address just
  // written belongs to the third item. With threshold 0 that item is last in the sorted table too,
  // hence index 2 below. The first table was freed above, as this call makes another.
  ASSERT_EQ(pen_record_make(pen, rec, &colours), 3);
  EXPECT_EQ(drw_get_u32(colours + 2 * PEN_COLOUR_ENTRY + 20), 0x00130007u);
  gr_free(colours);
}

TEST_F(DynPen, BuildHandsPenToChart) {
  // The chart comes first, because its state holds the list that the pen is added to. The calls
  // are then cleared so that the chart's own binds don't count.
  ASSERT_EQ(chart_object_build(d, chart), 1);
  grt_clear_calls();
  ASSERT_EQ(gobj_dynamic_build(d, pen), 1);
  ChartPen* p = state()->pens;
  ASSERT_NE(p, nullptr);
  // The name may fill its 16-byte field with no terminator, so the length is bounded.
  EXPECT_EQ(std::string(p->ident, strnlen(p->ident, 16)), "FLOWPEN");
  EXPECT_EQ(p->value_tag, 0x00120034u);
  EXPECT_EQ(p->max_tag, 0x00120099u);
  EXPECT_EQ(p->minimum, -5);
  EXPECT_EQ(p->maximum, 45.5);
  ASSERT_EQ(p->colour_count, 3);
  EXPECT_EQ(p->colours[0].value, 30);
  EXPECT_EQ(p->colours[0].colour, 5u);
  // The tag threshold and the maximum tag are bound on the chart.
  std::vector<std::pair<intptr_t, intptr_t>> binds;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_bind_attr) binds.push_back({c.args[1], c.args[3]});
  // Argument 1 is the object and argument 3 the element. The thresholds 10 and 30 are plain
  // numbers and need no tag, so among the thresholds just the third, LIMIT, is bound.
  EXPECT_EQ(binds, (std::vector<std::pair<intptr_t, intptr_t>>{{w(chart), 0xD05}, {w(chart), 0xD14}}));
  // The PEN's own worker answers nothing else.
  EXPECT_EQ(gobj_send(d, pen, OBJ_MSG_DRAW, 0), 0);
}

// A display program reads the drawing at run time: each object's
// definition goes to a scratch block from which the chart, its pen and a
// PAINT build; none keeps a block afterwards.
TEST_F(DynPen, RunTimeReadBuildsFromTheDefinitionRead) {
  DrwObject* lamp = dbuild_box(d, "Lamp", GrRect{0, 60, 10, 70});
  dbuild_top(d, lamp);
  DrwObject* paint = child(lamp, "PAINT");
  dbuild_attr(d, paint, 0x548, "LEVEL");
  dbuild_attr(d, paint, 0x768, "50");
  dbuild_attr(d, paint, 0x708, "12");
  kxt::TempDir dir;
  const std::string path = dir.path() + "/workers.g";
  ASSERT_EQ(drw_write_file(d, path.c_str()), 0);

  DrwDrawing* shown = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  int context = 0;
  gr_runtime_mode = 1;
  // The context is a local whose address serves as a non-null value. The global is cleared right
  // after the load, before an assertion can leave the function and let it point at a dead local.
  gr_display_context = &context;
  grt_clear_calls();
  const int rc = drw_load_file(shown, path.c_str(), 1);
  gr_display_context = nullptr;
  ASSERT_EQ(rc, 0);
  DrwObject* chart_read = gobj_search(shown, "#C", 0, OBJ_CHART);
  DrwObject* paint_read = nullptr;
  // The PAINT has no ident to search for, so it is found as the first child of a top-level object.
  for (DrwObject* o = shown->first; o; o = o->next)
    if (o->first_child && gobj_code(o->first_child) == OBJ_PAINT) paint_read = o->first_child;
  ASSERT_NE(chart_read, nullptr);
  ASSERT_NE(paint_read, nullptr);
  ChartState* st = gobj_rec<DrwChartRecord>(chart_read)->state;
  ASSERT_NE(st, nullptr);
  ASSERT_NE(st->pens, nullptr);
  // This address was written into the definition block in SetUp, so seeing it here shows that it
  // went through the file and the scratch block into the pen.
  EXPECT_EQ(st->pens->value_tag, 0x00120034u);
  EXPECT_EQ(gobj_rec<DrwChartRecord>(chart_read)->block, nullptr);
  EXPECT_EQ(gobj_rec<DrwPaintRecord>(paint_read)->count, 1);
  EXPECT_EQ(gobj_rec<DrwPaintRecord>(paint_read)->def.block, nullptr);
  bool paint_bound = false;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_bind_attr && c.args[1] == w(paint_read) && c.args[3] == 0x600) paint_bound = true;
  EXPECT_TRUE(paint_bound);
  dbuild_free(shown);
}

TEST_F(DynPen, NoPenWithoutResolvedTagUnlessChartKeepsHistory) {
  ASSERT_EQ(chart_object_build(d, chart), 1);
  drw_put_u32(block + 112, 0x1234FFFF);  // first 16 bits 0xFFFF: not resolved
  EXPECT_EQ(gobj_dynamic_build(d, pen), 0);
  EXPECT_EQ(state()->pens, nullptr);
  // With history kept, the chart takes the pen even though its value tag is unresolved. The flag
  // is taken off again below, so the teardown sees the chart as one without history.
  state()->flags |= CHART_HISTORY;
  EXPECT_EQ(gobj_dynamic_build(d, pen), 1);
  EXPECT_NE(state()->pens, nullptr);
  state()->flags &= static_cast<uint16_t>(~CHART_HISTORY);
}

// ---- RTGSCREEN.

class DynScreenTest : public DynWorkers {
 protected:
  // The global screen table points into this fixture's own array. The base SetUp runs first, and
  // TearDown resets the table before the array goes away with the fixture.
  void SetUp() override {
    DynWorkers::SetUp();
    std::memset(screens, 0, sizeof screens);
    const char* names[] = {"PLANT", "BOILER"};
    for (int i = 0; i < 2; ++i) {
      std::memcpy(screens[i].name, names[i], std::strlen(names[i]));
      screens[i].handle = 100 + i;
    }
    std::memcpy(screens[0].second, "Plant overview", 14);
    screens[1].tag = 77;
    gr_screen_table.count = 2;
    gr_screen_table.entries = screens;
    std::snprintf(gr_screen_table.current, sizeof gr_screen_table.current, "PLANT");
    host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
    dbuild_top(d, host);
    screen = dbuild_object(d, "RTGSCREEN", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(host, screen);
  }
  void TearDown() override {
    gr_screen_table = DynScreenTable{};
    DynWorkers::TearDown();
  }
  // Tag address 50 is the one on which a write of the current name back to the name tag is
  // recognised.
  intptr_t text(uint32_t element, const char* value, DynScreen* owner = nullptr) {
    return event(screen, OBJ_MSG_TAG_CHANGED, element, KX_LT_MESSAGE, 50, value, 0, owner);
  }
  DynScreen screens[2];
  DrwObject* host = nullptr;
  DrwObject* screen = nullptr;
};

TEST_F(DynScreenTest, NameTagSwitchesScreensOrWritesCurrentBack) {
  // A bit that has nothing to do with showing is set beforehand, so the check below proves that
  // SCREEN_SHOWN is added and the other flags are kept.
  screens[1].flags = 0x10;
  EXPECT_EQ(text(SCREEN_EL_NAME, "BOILER"), 1);
  EXPECT_STREQ(gr_screen_table.current, "BOILER");
  EXPECT_EQ(screens[1].flags, 0x10 | SCREEN_SHOWN);
  ASSERT_EQ(count_calls(DSP_OP_screen_request), 1);
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_screen_request) {
      // Handles are 100 plus the table index, so 101 is BOILER.
      EXPECT_EQ(c.args[0], 101);
    }
  ASSERT_EQ(g_stores.size(), 1u);  // the screen's own tag told
  EXPECT_EQ(g_stores[0].tag, 77u);
  EXPECT_EQ(g_stores[0].text, "BOILER");
  // An open screen keeps its flags; a missing or empty name writes the
  // current name back.
  screens[0].flags = SCREEN_OPEN;
  EXPECT_EQ(text(SCREEN_EL_NAME, "PLANT"), 1);
  EXPECT_EQ(screens[0].flags, SCREEN_OPEN);
  g_stores.clear();
  // Both names leave PLANT current, and the name tag itself, address 50, is written, so the tag
  // again shows the screen in use.
  for (const char* name : {"NOWHERE", ""}) EXPECT_EQ(text(SCREEN_EL_NAME, name), 1);
  ASSERT_EQ(g_stores.size(), 2u);
  for (const Store& s : g_stores) {
    EXPECT_EQ(s.tag, 50u);
    EXPECT_EQ(s.text, "PLANT");
  }
  EXPECT_EQ(text(0xE03, "X"), -1);
}

TEST_F(DynScreenTest, SecondNameAndStateTagsMarkTheOwningScreen) {
  // With the switch at 0, a text other than PLANT marks the screen; with the switch at 1, any
  // non-empty text does. PLANT is both the owner's name and the current one here, so these cases
  // don't tell which of the two is compared.
  struct Case {
    int screen_switch;
    const char* text;
    uint16_t flags;
  } cases[] = {{0, "PLANT", 0}, {0, "OTHER", SCREEN_MARKED}, {1, "PLANT", SCREEN_MARKED}, {1, "", 0}};
  for (const Case& c : cases) {
    gr_screen_switch = c.screen_switch;
    screens[0].flags = 0;
    text(SCREEN_EL_SECOND, c.text, &screens[0]);
    EXPECT_EQ(screens[0].flags, c.flags) << c.text << c.screen_switch;
  }
  // The fixture doesn't reset this global, so it is put back here for the tests that follow.
  gr_screen_switch = 0;
  // The flags are replaced rather than added to: an open screen with value 0 ends as SCREEN_OFF
  // alone. SCREEN_KEEP is used up by one change, which leaves 0 whether the value is 0 or 1.
  struct State {
    uint16_t before;
    int16_t value;
    uint16_t after;
  } states[] = {{SCREEN_OPEN, 0, SCREEN_OFF}, {0, 1, SCREEN_SHOWN}, {SCREEN_KEEP, 1, 0}, {SCREEN_KEEP, 0, 0}};
  for (const State& s : states) {
    screens[0].flags = s.before;
    event(screen, OBJ_MSG_TAG_CHANGED, SCREEN_EL_STATE, KX_LT_DIGITAL, 0, &s.value, 0, &screens[0]);
    EXPECT_EQ(screens[0].flags, s.after) << s.before << " " << s.value;
  }
  // Bound, the second-name tag gets the owner's second name.
  event(screen, OBJ_MSG_TAG_BOUND, SCREEN_EL_SECOND, KX_LT_MESSAGE, 51, nullptr, 0, &screens[0]);
  ASSERT_EQ(g_stores.size(), 1u);
  EXPECT_EQ(g_stores[0].text, "Plant overview");
}

// ---- RTGBEEP message 31 and the owner's sound flag.

TEST_F(DynWorkers, BeepCheckReadsTagAndOwnerMayMuteIt) {
  DrwObject* host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
  dbuild_top(d, host);
  // The fixture doesn't set this flag, so it is cleared here. The test ends with a stop message,
  // which leaves it at 0 again.
  gr_beep_sounding = 0;
  DrwObject* beep = child(host, "RTGBEEP");
  dbuild_attr(d, beep, 0x548, "HORN");
  DrwBeepRecord& r = *gobj_rec<DrwBeepRecord>(beep);
  drw_put_u32(r.tag, 0x00050006);
  gobj_dynamic_build(d, beep);
  g_values = {{0x00050006, 0}};
  EXPECT_EQ(gobj_send(d, beep, OBJ_MSG_BEEP_CHECK, 0), 1);
  EXPECT_EQ(gr_beep_sounding, 0);
  g_values = {{0x00050006, 2}};
  EXPECT_EQ(gobj_send(d, beep, OBJ_MSG_BEEP_CHECK, 0), 1);
  // The second check finds the beep already sounding and makes no new request, which is why the
  // count below stays at 1 after two checks with a non-zero value.
  EXPECT_EQ(gobj_send(d, beep, OBJ_MSG_BEEP_CHECK, 0), 1);
  EXPECT_EQ(gr_beep_sounding, 1);
  EXPECT_EQ(count_calls(DSP_OP_beep_request), 1);
  // A screen without sound counts the value as 0: the beep stops.
  DynScreen quiet{};
  int32_t on = 1;
  // The value is 1, but the owner's flags lack SCREEN_SOUND. The same value sounds again once that
  // flag is set.
  event(beep, OBJ_MSG_TAG_CHANGED, BEEP_EL_VALUE, KX_LT_LONG, 0, &on, 0, &quiet);
  EXPECT_EQ(gr_beep_sounding, 0);
  quiet.flags = SCREEN_SOUND;
  event(beep, OBJ_MSG_TAG_CHANGED, BEEP_EL_VALUE, KX_LT_LONG, 0, &on, 0, &quiet);
  EXPECT_EQ(gr_beep_sounding, 1);
  gobj_send(d, beep, OBJ_MSG_BEEP_STOP, 0);
  EXPECT_EQ(gr_beep_sounding, 0);
}

// ---- MESSAGE style and format tags.

class DynMessageTags : public DynWorkers {
 protected:
  void SetUp() override {
    DynWorkers::SetUp();
    host = dbuild_text(d, "Host", GrPoint{0, 0}, "%5.1f");
    host->handler = gobj_worker_handler;
    dbuild_top(d, host);
    msg = child(host, "MESSAGE");
    msg->rect = GrRect{2, 3, 11, 7};
    dbuild_attr(d, msg, 0x548, "LEVEL");
  }
  // The text comes back as a pointer in value and a length in status, so the string is built from
  // both and doesn't count on a terminator. A null pointer gives an empty string.
  std::string text() {
    ObjAttrRequest req{0x400, 0, 0};
    gobj_send(d, host, OBJ_MSG_GET_ATTR, w(&req));
    return req.value ? std::string(reinterpret_cast<const char*>(req.value), static_cast<size_t>(req.status)) : "";
  }
  // Unlike the text, the colour is the answer of the message itself, and the request's value field
  // isn't used.
  uint32_t text_colour() {
    ObjAttrRequest req{0x401, 0, 0};
    return static_cast<uint32_t>(gobj_send(d, host, OBJ_MSG_GET_ATTR, w(&req)));
  }
  DrwObject* host = nullptr;
  DrwObject* msg = nullptr;
};

TEST_F(DynMessageTags, ColourAndBlinkTagsFollowTheSwitches) {
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  // A change is turned away in just one of the four settings: global values on while initial
  // writes are allowed.
  struct Case {
    int global_values, no_initial_writes;
    bool taken;
  } cases[] = {{0, 0, true}, {0, 1, true}, {1, 1, true}, {1, 0, false}};
  int colour = 20;
  for (const Case& c : cases) {
    gr_global_values = c.global_values;
    gr_no_initial_writes = c.no_initial_writes;
    // A new colour for each case makes a refused change visible. The cases use 21 to 24, so after
    // the last one the line colour is still 23 and the text colour 73.
    ++colour;
    const uint32_t line_before = host->line[2], text_before = text_colour();
    EXPECT_EQ(change(msg, MESSAGE_EL_LINE_COLOUR, colour), c.taken ? 1 : 0);
    EXPECT_EQ(change(msg, MESSAGE_EL_TEXT_COLOUR, colour + 50), c.taken ? 1 : 0);
    EXPECT_EQ(host->line[2], c.taken ? static_cast<uint32_t>(colour) : line_before);
    EXPECT_EQ(text_colour(), c.taken ? static_cast<uint32_t>(colour + 50) : text_before);
  }
  gr_global_values = 0;
  EXPECT_EQ(change(msg, MESSAGE_EL_BLINK, 2), 1);
  // The low two bits of the flags hold the blink mode. A blinking object also puts a watch on the
  // drawing, and mode 0 takes it off again.
  EXPECT_EQ(host->flags & 3u, 2u);
  EXPECT_NE(d->watches, nullptr);
  EXPECT_EQ(change(msg, MESSAGE_EL_BLINK, 0), 1);
  EXPECT_EQ(host->flags & 3u, 0u);
  EXPECT_EQ(d->watches, nullptr);
}

TEST_F(DynMessageTags, BlinkTagWinsOverThresholdEntry) {
  dbuild_attr(d, msg, 0x5F6, "TANK");
  dbuild_attr(d, msg, 0x5F1, "MODE");  // the blink tag
  dbuild_attr(d, msg, 0x768, "0");
  dbuild_attr(d, msg, 0x748, "1");  // the entry blinks slowly
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  // 5 passes the threshold of 0, so the entry's slow blink applies for as long as the blink tag
  // has given no mode.
  EXPECT_EQ(change(msg, MESSAGE_EL_LEVEL, 5), 1);
  EXPECT_EQ(host->flags & 3u, 1u);  // no mode from the tag yet
  EXPECT_EQ(change(msg, MESSAGE_EL_BLINK, 2), 1);
  EXPECT_EQ(host->flags & 3u, 2u);
  // -5 lies below the single threshold, yet the same entry stays chosen and nothing changes, hence
  // 0. The last line stops the blinking so that no watch is left for the teardown.
  EXPECT_EQ(change(msg, MESSAGE_EL_LEVEL, -5), 0);  // the same entry
  gobj_set_blink(d, host, 0);
}

TEST_F(DynMessageTags, FormatTagReplacesSavedText) {
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  const char format[] = "T=%4.0f";
  // The answer 0 is no refusal here: the new format is saved but shows first with the next value.
  // The analog value sent as a format below also answers 0, and there the saved text proves that
  // nothing was replaced.
  EXPECT_EQ(event(msg, OBJ_MSG_TAG_CHANGED, MESSAGE_EL_FORMAT, KX_LT_MESSAGE, 0, format), 0);
  double v = 21.4;
  EXPECT_EQ(event(msg, OBJ_MSG_TAG_CHANGED, MESSAGE_EL_VALUE, KX_LT_ANALOG, 0, &v), 1);
  // %4.0f turns 21.4 into 21, padded to four characters, so two spaces follow the equals sign.
  EXPECT_EQ(text(), "T=  21");
  EXPECT_EQ(event(msg, OBJ_MSG_TAG_CHANGED, MESSAGE_EL_FORMAT, KX_LT_ANALOG, 0, &v), 0);
  EXPECT_STREQ(gobj_rec<DrwMessageRecord>(msg)->saved, "T=%4.0f");
}

// ---- Initial position writes of message 91.

TEST_F(DynWorkers, PositionTagsGetInitialValuesOnlyWhenSwitchIsClear) {
  DrwObject* box = dbuild_box(d, "Host", GrRect{2, 3, 11, 7});
  box->handler = gobj_worker_handler;
  dbuild_top(d, box);
  DrwObject* text = dbuild_text(d, "Text", GrPoint{0, 0}, "%5.1f");
  dbuild_top(d, text);
  DrwObject* paint = child(box, "PAINT");
  DrwObject* bar = child(box, "BAR");
  DrwObject* msg = child(text, "MESSAGE");
  msg->rect = GrRect{2, 3, 11, 7};
  ASSERT_EQ(gobj_dynamic_build(d, msg), 1);
  // The values are the rectangle's cells times 32, with both edges counted. For 2, 3, 11, 7 this
  // gives x 2 * 32 = 64, y 3 * 32 = 96, width (11 - 2 + 1) * 32 = 320 and height (7 - 3 + 1) * 32
  // = 160. A MESSAGE uses its own rectangle, which is why msg gets the same one as the box.
  struct Case {
    DrwObject* object;
    uint32_t element;
    double value;
  } cases[] = {{paint, PAINT_EL_X, 64},    {paint, PAINT_EL_Y, 96},    {bar, BAR_EL_X, 64},
               {bar, BAR_EL_X + 1, 96},    {bar, BAR_EL_X + 2, 320},   {bar, BAR_EL_HEIGHT, 160},
               {msg, MESSAGE_EL_X, 64},    {msg, MESSAGE_EL_Y, 96},    {msg, MESSAGE_EL_WIDTH, 320},
               {msg, MESSAGE_EL_HEIGHT, 160}};
  for (int writes = 0; writes < 2; ++writes) {
    gr_no_initial_writes = writes ? 0 : 1;
    for (const Case& c : cases) {
      g_stores.clear();
      event(c.object, OBJ_MSG_TAG_BOUND, c.element, KX_LT_LONG, 33, nullptr);
      if (!writes) {
        EXPECT_TRUE(g_stores.empty()) << c.element;
        continue;
      }
      ASSERT_EQ(g_stores.size(), 1u) << c.element;
      EXPECT_EQ(g_stores[0].tag, 33u);
      EXPECT_EQ(g_stores[0].number, c.value) << c.element;
    }
  }
  // RTGPRINT always clears its tag when bound.
  DrwObject* print = child(box, "RTGPRINT");
  g_stores.clear();
  event(print, OBJ_MSG_TAG_BOUND, PRINT_EL_VALUE, KX_LT_DIGITAL, 34, nullptr);
  ASSERT_EQ(g_stores.size(), 1u);
  EXPECT_EQ(g_stores[0].number, 0);
}

// ---- SYMBOL handles and the previews' phases.

class DynSymbolPreview : public DynWorkers {
 protected:
  // The symbols are looked up by name in a drawing of their own, reached through a global. It has
  // VALVE and PUMP but no FAN, so the third entry names a symbol that can't be found.
  void SetUp() override {
    DynWorkers::SetUp();
    symbols = dbuild_new(100, 100, 2, "symbols");
    for (const char* name : {"VALVE", "PUMP"}) {
      DrwObject* s = dbuild_box(symbols, name, GrRect{0, 0, 5, 5});
      dbuild_top(symbols, s);
    }
    gr_symbol_drawing = symbols;
    host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
    dbuild_top(d, host);
    symb = child(host, "SYMBOL");
    const std::pair<int, const char*> attrs[] = {{0x548, "STATE"}, {0x768, "0"},  {0x788, "VALVE"}, {0x748, "2"},
                                                 {0x769, "50"},    {0x789, "PUMP"}, {0x76A, "90"},  {0x78A, "FAN"}};
    for (const auto& a : attrs) dbuild_attr(d, symb, a.first, a.second);
  }
  void TearDown() override {
    // The global is cleared before the drawing it points to is freed.
    gr_symbol_drawing = nullptr;
    dbuild_free(symbols);
    DynWorkers::TearDown();
  }
  // Handles given out and given back.
  std::vector<intptr_t> handles(int op) {
    // The argument that identifies the symbol comes first in the call that asks for a handle and
    // second in the one that gives it back.
    std::vector<intptr_t> out;
    for (const GrtCall& c : grt_calls())
      if (c.op == op) out.push_back(op == DSP_OP_object_handle ? c.args[0] : c.args[1]);
    return out;
  }
  DrwSymbolRecord& rec() { return *gobj_rec<DrwSymbolRecord>(symb); }
  DrwDrawing* symbols = nullptr;
  DrwObject* host = nullptr;
  DrwObject* symb = nullptr;
};

TEST_F(DynSymbolPreview, PreviewReleasesHandlesOfItsBuildAndCycles) {
  grt_clear_calls();
  DynPreviewStep step{0, '#'};
  ASSERT_EQ(gobj_send(d, symb, OBJ_MSG_PREVIEW, w(&step)), 1);
  const std::vector<intptr_t> given = handles(DSP_OP_object_handle);
  ASSERT_EQ(given.size(), 2u);  // FAN is missing
  std::vector<intptr_t> released = handles(DSP_OP_release_handle);
  // Both lists are sorted, because the order in which handles go back is not part of what is
  // checked.
  std::sort(released.begin(), released.end());
  std::vector<intptr_t> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(released, sorted);
  ASSERT_EQ(rec().count, 3);
  for (int i = 0; i < rec().count; ++i) EXPECT_EQ(rec().table[i].handle, 0) << i;
  // From the last entry (threshold 0, VALVE, blink 2) to the first.
  const int want[] = {2, 1, 0, 2};
  for (int k : want) {
    step.phase = 1;
    EXPECT_EQ(gobj_send(d, symb, OBJ_MSG_PREVIEW, w(&step)), 1);
    EXPECT_EQ(step.phase, 1);
    EXPECT_EQ(rec().current, k);
    EXPECT_EQ(host->flags & 3u, k == 2 ? 2u : 0u);
  }
  step.phase = 2;
  EXPECT_EQ(gobj_send(d, symb, OBJ_MSG_PREVIEW, w(&step)), 1);
  EXPECT_EQ(rec().table, nullptr);
  EXPECT_EQ(rec().count, 0);
  EXPECT_EQ(rec().current, -1);
  EXPECT_EQ(host->flags & GOBJ_NOT_DRAWN, 0u);
  // Once phase 2 has freed the table there is nothing left to step through, so phase 1 answers 0.
  step.phase = 1;
  EXPECT_EQ(gobj_send(d, symb, OBJ_MSG_PREVIEW, w(&step)), 0);
  gobj_set_blink(d, host, 0);
}

TEST_F(DynSymbolPreview, RunTimeHandlesGoBackAtPrepareAndRelease) {
  grt_clear_calls();
  ASSERT_EQ(gobj_dynamic_build(d, symb), 1);
  EXPECT_EQ(handles(DSP_OP_object_handle).size(), 2u);
  EXPECT_TRUE(handles(DSP_OP_release_handle).empty());
  double v = 60;
  // 60 has reached PUMP's 50 but not FAN's 90, so PUMP is chosen.
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, SYMBOL_EL_VALUE, KX_LT_ANALOG, 0, &v), 1);
  grt_clear_calls();
  gobj_send(d, symb, OBJ_MSG_DRAW, 0);
  ASSERT_EQ(count_calls(DSP_OP_symbol_update), 1);
  // Reads the first recorded call, so the symbol update must be the first thing a draw does after
  // the list is cleared.
  const DrwObject* shown = reinterpret_cast<const DrwObject*>(grt_calls()[0].args[1]);
  EXPECT_STREQ(shown->name, "PUMP");
  // Prepare gives back both handles, so a new build is needed before release has handles to
  // return.
  gobj_send(d, symb, OBJ_MSG_PREPARE, 0);
  EXPECT_EQ(handles(DSP_OP_release_handle).size(), 2u);
  ASSERT_EQ(gobj_dynamic_build(d, symb), 1);
  grt_clear_calls();
  gobj_send(d, symb, OBJ_MSG_RELEASE, 0);
  EXPECT_EQ(handles(DSP_OP_release_handle).size(), 2u);
}

TEST_F(DynSymbolPreview, QuickRedrawHandsParentRectangleToAreaUpdate) {
  ASSERT_EQ(gobj_dynamic_build(d, symb), 1);
  // The drawing has to count as shown for the change to reach the display. The state is set back
  // to 0 at the end so that the teardown meets a drawing that isn't shown.
  d->state |= DRW_STATE_SHOWN;
  gr_quick_redraw = 1;
  grt_clear_calls();
  double v = 60;
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, SYMBOL_EL_VALUE, KX_LT_ANALOG, 0, &v), 1);
  // Switched off before the first assertion that can leave the function, as the fixture doesn't
  // reset this global.
  gr_quick_redraw = 0;
  // The display layer's area update takes the rectangle (drawing,
  // rectangle); nothing is invalidated or drawn.
  ASSERT_EQ(count_calls(DSP_OP_value_area), 1);
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_value_area) {
      EXPECT_EQ(c.args[0], w(d));
      // The address of the host's own rectangle is expected, not that of a copy with equal
      // numbers.
      EXPECT_EQ(c.args[1], w(&host->rect));
    }
  EXPECT_EQ(count_calls(DSP_OP_invalidate_rect), 0);
  EXPECT_EQ(count_calls(DSP_OP_symbol_update), 0);
  d->state = 0;
}

TEST_F(DynSymbolPreview, TagThresholdResortsAndPositionTagsMove) {
  dbuild_attr(d, symb, 0x76A, "LIMIT");  // FAN's threshold from a tag, element 0x803
  ASSERT_EQ(gobj_dynamic_build(d, symb), 1);
  double v = 60;
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, SYMBOL_EL_VALUE, KX_LT_ANALOG, 0, &v), 1);
  EXPECT_STREQ(rec().table[rec().current].name, "PUMP");
  struct Step {
    double limit;
    const char* shown;
  } steps[] = {{70, "PUMP"}, {55, "FAN"}, {-1, "PUMP"}};
  // The value stays at 60 while FAN's threshold moves. At 70 FAN is out of reach and PUMP with 50
  // wins; at 55 FAN is the largest threshold reached; at -1 it sorts below both others and PUMP
  // wins again. Names are compared because the sort moves the indices.
  for (const Step& s : steps) {
    EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, 0x803, KX_LT_ANALOG, 0, &s.limit), 1) << s.limit;
    EXPECT_STREQ(rec().table[rec().current].name, s.shown) << s.limit;
  }
  // 0x80F is known as an element but has no entry in this table of three, so it answers 0. 0x815
  // below is unknown and answers -1.
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, 0x80F, KX_LT_ANALOG, 0, &v), 0);
  grt_clear_calls();
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, SYMBOL_EL_X + 3, KX_LT_ANALOG, 0, &v), 0);
  EXPECT_EQ(count_calls(DSP_OP_value_send), 1);
  EXPECT_EQ(event(symb, OBJ_MSG_TAG_CHANGED, 0x815, KX_LT_ANALOG, 0, &v), -1);
}

// A parent of each kind the members need: a shape, a TEXT and a LEGEND.
class DynFamily : public DynWorkers {
 protected:
  void SetUp() override {
    DynWorkers::SetUp();
    box = dbuild_box(d, "Box", GrRect{0, 0, 40, 40});
    box->handler = gobj_worker_handler;
    dbuild_top(d, box);
    text = dbuild_text(d, "Text", GrPoint{0, 0}, "%5.1f");
    text->handler = gobj_worker_handler;
    dbuild_top(d, text);
    legend = dbuild_legend(d, "Scale", GrRect{0, 0, 40, 200});
    dbuild_top(d, legend);
  }
  DrwObject* box = nullptr;
  DrwObject* text = nullptr;
  DrwObject* legend = nullptr;
};

// Message 93 answers -1 from a BAR, 0 from an ANTLEG (its LEGEND answers)
// and 1 from the other members, as does a message none of them handles.
TEST_F(DynFamily, CapabilityAnswersPerMember) {
  // The objects are not built before they are asked, so these answers don't depend on a build.
  // Message 50 stands for one that no member handles; the ANTLEG passes it to its LEGEND, which
  // answers 0.
  struct Case {
    const char* type;
    DrwObject* parent;
    intptr_t capability, other;
  } cases[] = {{"PAINT", box, 1, 1},    {"BAR", box, -1, 1},   {"MESSAGE", text, 1, 1}, {"SYMBOL", box, 1, 1},
               {"RTGBEEP", box, 1, 1},  {"RTGPRINT", box, 1, 1}, {"ANTLEG", legend, 0, 0}};
  for (const Case& c : cases) {
    DrwObject* o = child(c.parent, c.type);
    EXPECT_EQ(gobj_send(d, o, OBJ_MSG_CAPABILITY, 0), c.capability) << c.type;
    EXPECT_EQ(gobj_send(d, o, 50, 0), c.other) << c.type;
  }
}

// Every preview's phase 2 frees what its phase 0 made; under the address
// sanitizer a leak fails the run.
TEST_F(DynFamily, EveryPreviewFreesWhatItsFirstPhaseMade) {
  // PAINT has to stay first in this list, since the check after the loop takes the first child of
  // the box for the PAINT.
  struct Case {
    const char* type;
    DrwObject* parent;
  } cases[] = {{"PAINT", box}, {"BAR", box}, {"MESSAGE", text}, {"SYMBOL", box}, {"ANTLEG", legend}};
  for (const Case& c : cases) {
    DrwObject* o = child(c.parent, c.type);
    dbuild_attr(d, o, 0x768, "5");
    dbuild_attr(d, o, 0x769, "TAGGED");
    // A new step is made for each phase, so a phase number the worker changes isn't carried into
    // the next send. One threshold is a number and the other names a tag, so both kinds of entry
    // are made and freed.
    for (int phase : {0, 1, 1, 2}) {
      DynPreviewStep step{static_cast<int16_t>(phase), '*'};
      gobj_send(d, o, OBJ_MSG_PREVIEW, w(&step));
    }
  }
  const DrwPaintRecord& paint = *gobj_rec<DrwPaintRecord>(box->first_child);
  EXPECT_EQ(paint.table, nullptr);
  EXPECT_EQ(gobj_rec<DrwLegendRecord>(legend)->label_table, nullptr);
}

}  // namespace
