// The trend chart worker through the recording display layer: tag values
// come from a scripted table, tag writes and history requests are caught.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "graphics/dspreq.h"
#include "graphics/gobjattr.h"
#include "graphics/gobjchart.h"
#include "graphics/gobjdynwork.h"
#include "graphics/grlists.h"
#include "graphics/grtree.h"
#include "kernel/kx.h"
#include "graphics/testsupport/grtest.h"

namespace {

// Drives the chart worker, and later whole CHART objects, with hand-built byte blocks and checks
// the state, tag writes, history requests and display calls that come out. The hooks read tag
// values from one global table and append writes and requests to two global lists, which the
// fixture empties before each test. The Chart fixture speaks to the worker directly through its
// state; ChartObject adds an object whose record holds the state and which receives element
// events. A test that relies on the definition in the block builds the chart before it adds pens
// or sends changes.
std::map<uint32_t, double> g_tags;                 // readable tags
std::vector<std::pair<uint32_t, double>> g_writes;  // tag writes in order
// One caught history request. The tests read its mode at offset 64 of the block and its value at
// offset 68.
struct Request {
  int32_t code;
  std::vector<uint8_t> block;
};
std::vector<Request> g_requests;

// Answers a tag read: a[1] is the address and a[2] points to the double to fill. An address
// missing from g_tags answers 0 and leaves the target untouched, so a test makes a tag unreadable
// by not entering it.
intptr_t fetch(int, const intptr_t* a, int, void*) {
  auto it = g_tags.find(static_cast<uint32_t>(a[1]));
  if (it == g_tags.end()) return 0;
  *reinterpret_cast<double*>(a[2]) = it->second;
  return 1;
}
// Keeps address and value by copy in call order, so a test can check how often a tag was written
// as well as with what.
intptr_t send_value(int, const intptr_t* a, int, void*) {
  g_writes.emplace_back(static_cast<uint32_t>(a[1]), *reinterpret_cast<const double*>(a[2]));
  return 0;
}
// Copies the block, so the bytes can be examined after the worker has returned, whatever becomes
// of its buffer.
void on_request(intptr_t, int32_t code, const uint8_t* block, int32_t length, void*) {
  g_requests.push_back({code, std::vector<uint8_t>(block, block + length)});
}

int32_t i32_at(const std::vector<uint8_t>& b, size_t off) {
  // Bytes are little-endian. The top byte is widened to unsigned before the shift, because
  // shifting a value of 128 or more by 24 would not fit a signed int.
  return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t off, double v) {
  uint64_t bits;
  // The bits are copied rather than cast, then stored low word first, so the field may lie at an
  // unaligned offset such as 34.
  std::memcpy(&bits, &v, 8);
  put32(b, off, static_cast<uint32_t>(bits));
  put32(b, off + 4, static_cast<uint32_t>(bits >> 32));
}
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

// A pen record of 118 bytes as the PEN object sends it.
std::vector<uint8_t> pen_record(const char* name, uint32_t value_tag, uint32_t second_tag, double lo, double hi) {
  // Offsets used here: value tag at 0, second tag at 4, name at 18, minimum at 34 and maximum at
  // 42. Tests that need more fill in the tags of minimum and maximum at 8 and 12, the colour count
  // at 52 and the colour table's address at 54. The zero fill terminates a short name.
  std::vector<uint8_t> r(CHART_PEN_RECORD, 0);
  put32(r, 0, value_tag);
  put32(r, 4, second_tag);
  std::memcpy(r.data() + 18, name, std::strlen(name));
  put64(r, 34, lo);
  put64(r, 42, hi);
  return r;
}

// A history reply: code word, item count, then the items.
struct Item {
  // One item in test form. Operation 20 has no room for bounds, so reply() drops lo and hi there.
  const char* pen;
  double value, lo, hi;
};
std::vector<uint8_t> reply(uint16_t op, uint16_t repeat, const std::vector<Item>& items) {
  const size_t size = op == 20 ? CHART_ITEM_SHORT : CHART_ITEM;
  std::vector<uint8_t> r(CHART_REPLY_HEAD + items.size() * size, 0);
  // The operation sits in the low half of the word and the repeat count in the high half:
  // operation 9 with repeat 3 gives 0x00030009.
  put32(r, 0, static_cast<uint32_t>(repeat) << 16 | op);
  put32(r, 4, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); i++) {
    const size_t at = CHART_REPLY_HEAD + i * size;
    std::memcpy(r.data() + at, items[i].pen, std::strlen(items[i].pen));
    // The short item has its value at 20, where the long one has a 32-bit word and puts the value
    // at 24, followed by the bounds at 32 and 40.
    if (op == 20) {
      put64(r, at + 20, items[i].value);
      put16(r, at + 28, 0x1000);
    } else {
      put32(r, at + 20, 0x1000);
      put64(r, at + 24, items[i].value);
      put64(r, at + 32, items[i].lo);
      put64(r, at + 40, items[i].hi);
    }
  }
  return r;
}

class Chart : public ::testing::Test {
 protected:
  // Installs the recording layer before the hooks that plug into it, then empties the globals,
  // since they outlive a test. The state is created but not built: tests may still edit the block,
  // and chart_build() then takes the definition from it.
  void SetUp() override {
    grt_install();
    grt_set_hook(DSP_OP_value_fetch, fetch);
    grt_set_hook(DSP_OP_value_send, send_value);
    dsp_request_bind(on_request, nullptr);
    g_tags.clear();
    g_writes.clear();
    g_requests.clear();
    parent = gobj_create(&d, "BOX");
    chart = gobj_create(&d, "BOX");
    ASSERT_TRUE(parent && chart);
    parent->rect = GrRect{0, 0, 100, 50};
    // Only the upward link is set; the parent's child list does not name the chart. The teardown
    // therefore cuts this link by hand before it frees the two objects.
    chart->parent = parent;
    std::memcpy(chart->ident, "#7", 3);
    // The state is given a pointer into this vector, so later edits must write in place. A resize
    // could move the bytes away from under it.
    block.assign(1018, 0);
    put16(block, 32, 2);   // time along x, advancing from the left
    put16(block, 48, 5);   // span counted in samples
    put64(block, 52, 10);  // ten samples
    s = chart_state_new(chart, block.data());
    ASSERT_NE(s, nullptr);
  }
  // The state goes first, while its chart and parent still exist, and the recording layer last,
  // after everything that may call into it.
  void TearDown() override {
    chart_state_free(s);
    chart->parent = nullptr;
    gobj_free(&d, chart);
    gobj_free(&d, parent);
    dsp_request_bind(nullptr, nullptr);
    grt_uninstall();
  }
  // Adds a pen through the same attribute message a PEN object would send. The record is a local
  // that dies on return, so a test must look at the pen in the state's list and not at the record.
  intptr_t add_pen(const char* name, uint32_t value_tag, uint32_t second_tag, double lo = 0, double hi = 100) {
    std::vector<uint8_t> rec = pen_record(name, value_tag, second_tag, lo, hi);
    ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
    return chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
  }
  // Sends a numeric change with no pen name and tag address 0. Elements that need either one build
  // their ChartChange in the test itself.
  intptr_t change(int16_t element, double value) {
    ChartChange c = {element, value, nullptr, 0, nullptr, 0};
    return chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&c));
  }
  // Delivers reply bytes as a changed mailbox value, so they pass the length check and then the
  // apply step, as opposed to the tests that call chart_reply_read() and chart_reply_apply()
  // themselves to see the redraw answer.
  intptr_t send_reply(const std::vector<uint8_t>& bytes) {
    ChartChange c = {CHART_EL_REPLY, 0, bytes.data(), bytes.size(), nullptr, 0};
    return chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&c));
  }
  // Tells the worker that an element is bound to a tag address. A type of CHART_TAG_MAILBOX on the
  // sample element is what turns history mode on.
  void bind(int16_t element, uint32_t address, int16_t type = 0) {
    ChartBind b = {element, type, address};
    chart_worker(&d, s, OBJ_MSG_TAG_BOUND, reinterpret_cast<intptr_t>(&b));
  }

  DrwDrawing d = {};
  DrwObject* parent = nullptr;
  DrwObject* chart = nullptr;
  std::vector<uint8_t> block;
  ChartState* s = nullptr;
};

// Kind and range are set by hand without a build, so n is still 0 when the pen arrives and its
// buffers could not be sized. Adding the pen must compute n = 10 first and then allocate n + 1 =
// 11 samples, with last = -1 for none stored.
TEST_F(Chart, PenAddedBeforeTheSampleCountComputesTheScalesFirst) {
  s->kind = 2;
  s->x_range = 10;
  ASSERT_EQ(s->n, 0);
  ASSERT_EQ(add_pen("P1", 1, 2, 0, 100), 1);
  EXPECT_EQ(s->n, 10);
  ASSERT_NE(s->pens, nullptr);
  EXPECT_EQ(s->pens->count, 11);
  EXPECT_EQ(s->pens->last, -1);
  EXPECT_EQ(s->pens->values[10], 0);
  EXPECT_DOUBLE_EQ(s->pens->ppu, 0.5);  // 50 pixels over a range of 100
}

// A range from a tag, reply or file may be as large as 2^31 seconds; the
// pens' buffers stay bounded.
TEST_F(Chart, SampleCountIsBoundedWhateverTheRange) {
  // Without the limit, a range of 2147483647 would ask for that many samples per pen. The count
  // stops at CHART_SAMPLES_MAX, and the one extra slot is kept.
  s->kind = 2;
  s->x_range = 2147483647.0;
  ASSERT_EQ(add_pen("P1", 1, 2, 0, 100), 1);
  EXPECT_EQ(s->n, CHART_SAMPLES_MAX);
  ASSERT_NE(s->pens, nullptr);
  EXPECT_EQ(s->pens->count, CHART_SAMPLES_MAX + 1);
}

TEST_F(Chart, BuildTakesTheDefinitionAndMarksTheParent) {
  ASSERT_EQ(chart_build(&d, s), 1);
  EXPECT_EQ(s->kind, 2);
  EXPECT_EQ(s->x_range, 10);
  EXPECT_EQ(s->n, 10);
  // The parent is 100 pixels wide and holds 10 samples, which gives 10 pixels a sample.
  EXPECT_DOUBLE_EQ(s->x_ppu, 10);
  // Both bits must be set, so the mask is compared with itself; a plain truth test would pass with
  // just one of them.
  EXPECT_EQ(parent->flags & 0x108u, 0x108u);
  EXPECT_NE(parent->line[0], 0u);
}

TEST_F(Chart, SampleTriggerOfZeroAddsNothingAndOtherValuesAddOne) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("P1", 11, 12), 1);
  bind(CHART_EL_SAMPLE, 10);
  g_tags[11] = 42;
  // The table and the change event both carry the trigger value, so the outcome does not depend on
  // which of the two the worker looks at.
  g_tags[10] = 0;
  EXPECT_EQ(change(CHART_EL_SAMPLE, 0), 0);
  EXPECT_EQ(s->pens->last, -1);
  g_tags[10] = 1;
  EXPECT_EQ(change(CHART_EL_SAMPLE, 1), 1);
  EXPECT_EQ(s->pens->last, 0);
  EXPECT_EQ(s->pens->values[0], 42);
  // The pen's value at the span index goes to its second tag.
  ASSERT_FALSE(g_writes.empty());
  // The span index is still 0 and the first sample lies at index 0, so tag 12 receives 42.
  EXPECT_EQ(g_writes.back(), std::make_pair(12u, 42.0));
  // Once full, the samples shift: the newest stays last.
  for (int i = 0; i < 20; i++) {
    g_tags[11] = i;
    change(CHART_EL_SAMPLE, 1);
  }
  // Eleven slots take 1 + 20 samples: 42 and then 0 to 19. The newest eleven, 9 to 19, remain, so
  // index 0 holds 9 and index 10 holds 19.
  EXPECT_EQ(s->pens->last, 10);
  EXPECT_EQ(s->pens->values[10], 19);
  EXPECT_EQ(s->pens->values[0], 9);
}

TEST_F(Chart, SpanTagIsClampedToTheSampleCount) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("P1", 11, 12), 1);
  // Each slot gets ten times its index, so the value written to the pen's second tag tells which
  // index was used.
  for (int i = 0; i <= 10; i++) s->pens->values[i] = i * 10;
  struct Case {
    double value;
    // Expected index after the clamp to 0 to 10: -3 becomes 0 and 25 becomes 10. Each case differs
    // from the one before it, which matters because an unchanged index writes nothing.
    int32_t index;
  } cases[] = {{4, 4}, {-3, 0}, {25, 10}, {7, 7}};
  for (const Case& c : cases) {
    g_writes.clear();
    change(CHART_EL_SPAN, c.value);
    EXPECT_EQ(s->span, c.index) << c.value;
    ASSERT_EQ(g_writes.size(), 1u) << c.value;
    EXPECT_EQ(g_writes[0], std::make_pair(12u, c.index * 10.0));
  }
  g_writes.clear();
  change(CHART_EL_SPAN, 7);  // unchanged: nothing written
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(Chart, ScrollingStepsCarryTheirRemainder) {
  ASSERT_EQ(chart_build(&d, s), 1);
  // 100 pixels over 7 samples is about 14.29 a step, which is no whole number. Rounding with the
  // remainder carried on gives 14, 15, 14, 14, 14, 15, 14, exactly 100 in sum; dropping the
  // remainder would give 7 times 14 = 98 and let the curve drift.
  s->n = 7;
  int total = 0;
  for (int i = 0; i < 7; i++) {
    const int step = chart_scroll_step(s);
    EXPECT_TRUE(step == 14 || step == 15) << step;
    EXPECT_LE(std::fabs(s->remainder), 0.5);
    total += step;
  }
  EXPECT_EQ(total, 100);
}

TEST_F(Chart, MailboxSampleTagOpensHistoryAndReleaseClosesIt) {
  put16(block, 48, 3);  // span in hours
  put64(block, 52, 2);
  ASSERT_EQ(chart_build(&d, s), 1);
  // Two hours are 7200 seconds, the number that the open request must carry as its value.
  EXPECT_EQ(chart_time_range(s), 7200);
  // Binding alone, with no change event, must switch to history mode and send the first request.
  bind(CHART_EL_SAMPLE, 10, CHART_TAG_MAILBOX);
  EXPECT_TRUE(s->flags & CHART_HISTORY);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(g_requests[0].code, 0xC0E);
  ASSERT_EQ(g_requests[0].block.size(), 72u);
  // The block starts with the chart's identifier, which lets the receiver tell whose history is
  // wanted.
  EXPECT_STREQ(reinterpret_cast<const char*>(g_requests[0].block.data()), "#7");
  EXPECT_EQ(i32_at(g_requests[0].block, 64), CHART_REQ_OPEN);
  EXPECT_EQ(i32_at(g_requests[0].block, 68), 7200);
  // A history check naming the sample tag opens again; another tag does not.
  chart_worker(&d, s, CHART_MSG_HISTORY_CHECK, 99);
  // Address 99 is not the sample tag and sends nothing; address 10 is. That makes two requests so
  // far, not three.
  chart_worker(&d, s, CHART_MSG_HISTORY_CHECK, 10);
  ASSERT_EQ(g_requests.size(), 2u);
  // A parameter tag sends its mode with the value.
  change(CHART_EL_PARAM4, 33);
  ASSERT_EQ(g_requests.size(), 3u);
  EXPECT_EQ(i32_at(g_requests[2].block, 64), CHART_REQ_PARAM4);
  EXPECT_EQ(i32_at(g_requests[2].block, 68), 33);
  chart_worker(&d, s, OBJ_MSG_RELEASE, 0);
  ASSERT_EQ(g_requests.size(), 4u);
  EXPECT_EQ(i32_at(g_requests[3].block, 64), CHART_REQ_CLOSE);
}

TEST_F(Chart, CloneKeepsSettingsButNoPensOrHistory) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  bind(CHART_EL_SAMPLE, 10, CHART_TAG_MAILBOX);
  ChartState* copy = nullptr;
  // The worker hands the copy back through the pointer given as argument, and the caller owns it
  // and must free it.
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_CLONE, reinterpret_cast<intptr_t>(&copy)), 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->n, 10);
  EXPECT_EQ(copy->sample_tag, 10u);
  EXPECT_EQ(copy->pens, nullptr);
  // The history flag is not copied, although the sample tag address is: the open request was sent
  // for the original and not for the copy.
  EXPECT_FALSE(copy->flags & CHART_HISTORY);
  chart_state_free(copy);
  // Freeing the copy must leave the original's pens alone, which would fail if both shared one
  // list.
  EXPECT_NE(s->pens, nullptr);
}

TEST_F(Chart, ChartObjectKeepsItsStateInItsRecord) {
  DrwObject* o = gobj_create(&d, "CHART");
  ASSERT_NE(o, nullptr);
  o->parent = parent;
  DrwChartRecord* r = gobj_rec<DrwChartRecord>(o);
  ASSERT_NE(r->block, nullptr);
  // The object has a block of its own, so the definition is copied into it; the fixture's block
  // belongs to the fixture's own state.
  std::memcpy(r->block, block.data(), block.size());
  attr_set_tag_text(r->block + 100, "TRIGGER");  // the sample tag
  EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_PREPARE, 0), 0);  // not built yet
  ASSERT_EQ(chart_object_build(&d, o), 1);
  ASSERT_NE(r->state, nullptr);
  EXPECT_EQ(r->state->n, 10);
  std::vector<uint8_t> rec = pen_record("A", 0, 0, 0, 1);
  ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
  EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_RELEASE, 0), 1);
  // Release frees the state and clears the record's pointer, so no later message can reach a freed
  // state.
  EXPECT_EQ(r->state, nullptr);
  o->parent = nullptr;
  gobj_free(&d, o);
  gr_index_free(&d);
}

TEST_F(Chart, RedrawOnlyWhileTheDrawingIsShownAndNotSuppressed) {
  ASSERT_EQ(chart_build(&d, s), 1);
  struct Case {
    uint16_t state;
    // Expected number per grid change. Bit 0x1 of the drawing state allows a redraw and 0x20
    // suppresses it even when 0x1 is set, so 0x21 gives none; the last case has 0x1 but a
    // rectangle that is not visible.
    int invalidations;
    intptr_t visible;  // the display layer's answer for the parent's rectangle
  } cases[] = {{0x0, 0, 1}, {0x1, 1, 1}, {0x21, 0, 1}, {0x20, 0, 1}, {0x1, 0, 0}};
  for (const Case& c : cases) {
    d.state = c.state;
    grt_set_answer(DSP_OP_rect_visible, c.visible);
    grt_clear_calls();
    change(CHART_EL_GRID, 1);
    // Switching on and then off again makes both changes real ones and leaves the grid off for the
    // next case, hence the factor of 2 below.
    change(CHART_EL_GRID, 0);
    int count = 0;
    for (const GrtCall& call : grt_calls())
      if (call.op == DSP_OP_invalidate_rect) count++;
    EXPECT_EQ(count, 2 * c.invalidations) << c.state;
  }
}

TEST_F(Chart, PenBoundTagsAreReadAgainOutsideHistoryMode) {
  ASSERT_EQ(chart_build(&d, s), 1);
  std::vector<uint8_t> rec = pen_record("A", 0, 0, 0, 100);
  // The pen names tag 31 for its minimum and tag 32 for its maximum.
  put32(rec, 8, 31);
  put32(rec, 12, 32);
  ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  g_tags[31] = 10;
  g_tags[32] = 20;
  // The change names just the maximum, with value 0, and picks the pen by name. Both bounds are
  // read again from their tags, so the result is 10 to 20 and not a maximum of 0.
  ChartChange c = {CHART_EL_PEN_MAX, 0, nullptr, 0, "A", 0};
  EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&c)), 1);
  EXPECT_EQ(s->pens->minimum, 10);
  EXPECT_EQ(s->pens->maximum, 20);
  // 50 pixels over a range of 20 - 10 gives 5 pixels a unit.
  EXPECT_DOUBLE_EQ(s->pens->ppu, 5);
  EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&c)), 0);  // unchanged
  // In history mode the bounds do not follow their tags: tag 32 now reads 30, but the maximum
  // stays at 20.
  s->flags |= CHART_HISTORY;
  g_tags[32] = 30;
  EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&c)), 0);
  EXPECT_EQ(s->pens->maximum, 20);
}

TEST_F(Chart, OpenRangeIsLimitedToTheLargestWholeNumber) {
  put16(block, 48, 4);  // days
  // 1e9 days are 8.64e13 seconds, far beyond a 32-bit field. The request must carry the limit,
  // since converting such a double to int32_t without one is undefined.
  put64(block, 52, 1e9);
  ASSERT_EQ(chart_build(&d, s), 1);
  bind(CHART_EL_SAMPLE, 10, CHART_TAG_MAILBOX);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(i32_at(g_requests[0].block, 68), 2147483647);
}

TEST_F(Chart, ReplyOperationNineWithRepeatZeroActsOnce) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  // A repeat count of 0 still stores one sample, at index 0. The next reply with repeat 3 stores
  // three more, which brings last to 3, and the two short items bring it to 5.
  send_reply(reply(9, 0, {{"A", 5, 0, 0}}));
  EXPECT_EQ(s->pens->last, 0);
  EXPECT_TRUE(s->flags & CHART_SEQUENCE);
  send_reply(reply(9, 3, {{"A", 6, 0, 0}}));
  EXPECT_EQ(s->pens->last, 3);
  send_reply(reply(20, 0, {{"A", 7, 0, 0}, {"A", 8, 0, 0}}));
  EXPECT_EQ(s->pens->last, 5);
  EXPECT_EQ(s->pens->values[5], 8);
  // Operation 10 ends the sequence and asks for a whole redraw.
  ChartReply r;
  std::vector<uint8_t> end = reply(10, 0, {});
  ASSERT_EQ(chart_reply_read(end.data(), end.size(), &r), 0);
  EXPECT_EQ(chart_reply_apply(&d, s, &r), CHART_WHOLE);
  EXPECT_FALSE(s->flags & CHART_SEQUENCE);
  // Once the sequence has ended, the same reply changes nothing, so it asks for no redraw.
  EXPECT_EQ(chart_reply_apply(&d, s, &r), CHART_NO_REDRAW);
}

TEST_F(Chart, RepliesAddRemoveAndRescalePens) {
  ASSERT_EQ(chart_build(&d, s), 1);
  // Operation 5 takes each pen's bounds from its item. The third item names a pen that exists by
  // then, so it neither adds a second "A" nor replaces the bounds 0 to 10 by 1 to 2.
  send_reply(reply(5, 0, {{"A", 0, 0, 10}, {"B", 0, -5, 5}, {"A", 0, 1, 2}}));
  ASSERT_NE(chart_find_pen(s, "A"), nullptr);
  ASSERT_NE(chart_find_pen(s, "B"), nullptr);
  EXPECT_EQ(chart_find_pen(s, "A")->maximum, 10);  // the first item named it
  ChartReply r;
  std::vector<uint8_t> bounds = reply(14, 0, {{"B", 0, -1, 1}});
  ASSERT_EQ(chart_reply_read(bounds.data(), bounds.size(), &r), 0);
  EXPECT_EQ(chart_reply_apply(&d, s, &r), CHART_WHOLE);
  EXPECT_EQ(chart_find_pen(s, "B")->minimum, -1);
  // Applied a second time the bounds are already -1 to 1, and an unchanged range needs no redraw.
  EXPECT_EQ(chart_reply_apply(&d, s, &r), CHART_NO_REDRAW);
  send_reply(reply(6, 0, {{"A", 0, 0, 0}}));
  EXPECT_EQ(chart_find_pen(s, "A"), nullptr);
  // Operation 11 takes its range from the first item's value and ignores no pen name there: 20
  // samples instead of 10, and the remaining pen's buffers grow to 21.
  send_reply(reply(11, 0, {{"", 20, 0, 0}}));
  EXPECT_EQ(s->n, 20);
  EXPECT_EQ(chart_find_pen(s, "B")->count, 21);
}

TEST_F(Chart, ReplyOperationsOnGridSamplesRangesAndSettings) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  ASSERT_EQ(send_reply(reply(8, 0, {{"A", 5, 0, 0}})), 1);
  ASSERT_EQ(s->pens->last, 0);
  // One reply and its expected effect. The steps share one chart, so their order counts: the
  // second operation 2 answers no redraw because the grid is already on, and operation 10 finds
  // the sequence that 13 began.
  struct Step {
    uint16_t op;
    std::vector<Item> items;
    int answer;
    uint16_t flags;  // grid and sequence flags afterwards
  } steps[] = {
      {2, {}, CHART_WHOLE, CHART_GRID},
      {2, {}, CHART_NO_REDRAW, CHART_GRID},
      {3, {}, CHART_WHOLE, 0},
      {4, {}, CHART_NO_REDRAW, 0},
      {13, {}, CHART_NO_REDRAW, CHART_SEQUENCE},
      {10, {}, CHART_WHOLE, 0},
      {1, {}, CHART_WHOLE, 0},
      {12, {{"", 50, 0, 0}}, CHART_WHOLE, 0},
      {12, {}, CHART_NO_REDRAW, 0},  // no item: no range
      {7, {{"A", 0, -10, 10}}, CHART_WHOLE, 0},
      {7, {{"A", 0, -10, 10}}, CHART_NO_REDRAW, 0},
      {7, {{"Z", 0, 1, 2}}, CHART_NO_REDRAW, 0},
      {15, {}, CHART_NO_REDRAW, 0},
      {19, {}, CHART_NO_REDRAW, 0},
  };
  for (const Step& st : steps) {
    std::vector<uint8_t> bytes = reply(st.op, 0, st.items);
    ChartReply r;
    ASSERT_EQ(chart_reply_read(bytes.data(), bytes.size(), &r), 0) << st.op;
    // The answer is compared for every step, since a needless whole redraw would otherwise go
    // unnoticed when the flags come out right.
    EXPECT_EQ(chart_reply_apply(&d, s, &r), st.answer) << st.op;
    EXPECT_EQ(s->flags & (CHART_GRID | CHART_SEQUENCE), st.flags) << st.op;
  }
  EXPECT_EQ(s->pens->last, -1);  // operation 1 cleared the samples
  EXPECT_EQ(s->y_range, 50);
  // Operation 12 set the vertical range to 50 on a parent 50 pixels high.
  EXPECT_DOUBLE_EQ(s->y_ppu, 1);  // 50 pixels over 50
  EXPECT_EQ(s->pens->minimum, -10);
  EXPECT_EQ(s->pens->maximum, 10);
}

TEST_F(Chart, ParameterTagsRequestOnlyInHistoryModeAndColourTagRecoloursParent) {
  ASSERT_EQ(chart_build(&d, s), 1);
  change(CHART_EL_PARAM3, 7);
  EXPECT_TRUE(g_requests.empty());  // no history: nothing sent
  bind(CHART_EL_SAMPLE, 10, CHART_TAG_MAILBOX);
  ASSERT_EQ(g_requests.size(), 1u);
  // Elements 3, 1 and 2 send the same modes as the parameter elements 3, 4 and 5. The last case
  // has the suppress bit 0x20 in the drawing state, which holds the request back even in history
  // mode.
  struct Case {
    int16_t element;
    uint16_t state;
    int32_t mode;  // 0: nothing sent
  } cases[] = {{CHART_EL_PARAM3, 0, CHART_REQ_PARAM3}, {CHART_EL_PARAM5, 0, CHART_REQ_PARAM5},
               {3, 0, CHART_REQ_PARAM3},  {1, 0, CHART_REQ_PARAM4},
               {2, 0, CHART_REQ_PARAM5},  {CHART_EL_PARAM4, 0x20, 0}};
  for (const Case& c : cases) {
    g_requests.clear();
    d.state = c.state;
    change(c.element, 12);
    if (!c.mode) {
      EXPECT_TRUE(g_requests.empty()) << c.element;
      continue;
    }
    ASSERT_EQ(g_requests.size(), 1u) << c.element;
    EXPECT_EQ(i32_at(g_requests[0].block, 64), c.mode) << c.element;
    EXPECT_EQ(i32_at(g_requests[0].block, 68), 12) << c.element;
  }
  // The last case left the suppress bit set, so it is cleared before the colour change is tried.
  d.state = 0;
  EXPECT_EQ(change(CHART_EL_COLOUR, 6), 0);
  EXPECT_EQ(parent->line[2], 6u);
  EXPECT_EQ(parent->line[3], 6u);
}

TEST_F(Chart, ReplyWhoseItemsDoNotFitItsLengthIsIgnored) {
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  std::vector<uint8_t> good = reply(8, 0, {{"A", 1, 0, 0}, {"A", 2, 0, 0}});
  // A reply shortened or given a false count. One byte less already refuses two items, while 52
  // bytes less still fits one. The huge counts guard the check against a wrapped product:
  // 0x80000000 times 52, for instance, is 0 in 32 bits. The last case leaves 7 bytes, less than
  // the head, and is refused.
  struct Case {
    size_t cut;           // bytes taken off the end
    uint32_t count;       // item count written
    int read;
  } cases[] = {{0, 2, 0}, {1, 2, -1}, {52, 2, -1}, {52, 1, 0}, {0, 0xFFFFFFFFu, -1}, {0, 0x80000000u, -1},
               {good.size() - 7, 0, -1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(good.begin(), good.end() - static_cast<long>(c.cut));
    // The count takes up bytes 4 to 7, so it can be written just when at least 8 bytes are left.
    if (bytes.size() >= 8) put32(bytes, 4, c.count);
    ChartReply r;
    EXPECT_EQ(chart_reply_read(bytes.data(), bytes.size(), &r), c.read) << c.cut << " " << c.count;
  }
  // The same refusal through the worker: it answers 0 and stores nothing, not even the two items
  // that are really there. The unaltered bytes then store two samples, so last becomes 1.
  std::vector<uint8_t> lying = good;
  put32(lying, 4, 1000);
  EXPECT_EQ(send_reply(lying), 0);
  EXPECT_EQ(s->pens->last, -1);
  EXPECT_EQ(send_reply(good), 1);
  EXPECT_EQ(s->pens->last, 1);
}

TEST_F(Chart, ValueLabelsCutTrailingZeros) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {2, "2"}, {-3.1, "-3.1"}, {0.125, "0.125"}, {100, "100"}, {0, "0"}};
  for (const Case& c : cases) {
    char out[32];
    chart_format_value(c.v, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
  ASSERT_EQ(chart_build(&d, s), 1);
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  // The mode travels in the upper bits of the flags argument. With CHART_MODE_LABEL the value is
  // kept as formatted text in the sample's cell, which the draw below hands to the plot.
  chart_pen_add(s, s->pens, 2.5, 0, CHART_MODE_LABEL << CHART_MODE_SHIFT);
  EXPECT_STREQ(s->pens->cells[0], "2.5");
  std::vector<std::string> labels;
  grt_clear_calls();
  chart_worker(&d, s, OBJ_MSG_DRAW, 0);
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_chart_plot) labels.push_back(reinterpret_cast<const char*>(c.args[2]));
  EXPECT_EQ(labels, std::vector<std::string>{"2.5"});
}

TEST_F(Chart, BindingWritesInitialValuesOnlyWithTheSwitchClear) {
  ASSERT_EQ(chart_build(&d, s), 1);
  s->colour = 9;
  // The switch is a global, so its value is kept and put back after the loop. The loop uses EXPECT
  // and no ASSERT, which means that a failed check cannot skip the restore.
  const int before = gr_no_initial_writes;
  struct Case { int no_initial_writes; std::vector<std::pair<uint32_t, double>> writes; };
  // With the switch clear, binding the colour writes 9 and binding the span writes index 0. The
  // grid tag is bound as well but gets no initial value in either case.
  const Case cases[] = {{1, {}}, {0, {{30u, 9.0}, {31u, 0.0}}}};
  for (const Case& c : cases) {
    gr_no_initial_writes = c.no_initial_writes;
    g_writes.clear();
    bind(CHART_EL_COLOUR, 30);
    bind(CHART_EL_SPAN, 31);
    bind(CHART_EL_GRID, 32);
    EXPECT_EQ(g_writes, c.writes) << c.no_initial_writes;
  }
  gr_no_initial_writes = before;
  // These hold whatever the switch says: it governs the first write and not the binding.
  EXPECT_EQ(s->colour_tag, 30u);
  EXPECT_EQ(s->span_tag, 31u);
  EXPECT_EQ(s->grid_tag, 32u);
  EXPECT_TRUE(s->flags & CHART_SPAN_BOUND);
}

TEST_F(Chart, PointerWritesTheSampleUnderIt) {
  ASSERT_EQ(chart_build(&d, s), 1);
  // The pen has tag 0 for both of its tags, so the span tag receives the single write counted
  // below.
  ASSERT_EQ(add_pen("A", 0, 0), 1);
  bind(CHART_EL_SPAN, 20);
  struct Case {
    int32_t x;
    double index;
  } cases[] = {{0, 0}, {4, 0}, {6, 1}, {33, 3}, {99, 10}};
  for (const Case& c : cases) {
    g_writes.clear();
    GrPoint pt = {c.x, 10};
    chart_worker(&d, s, CHART_MSG_PTR1, reinterpret_cast<intptr_t>(&pt));
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0], std::make_pair(20u, c.index)) << c.x;
  }
}

TEST_F(Chart, PreviewAdvancesPenKOnThePlotsWhereNkOverPIsAboveI) {
  put64(block, 52, 8);  // N = 8
  ASSERT_EQ(chart_build(&d, s), 1);
  // Bounds 0 to 8 over N = 8 samples make one advance worth exactly 1, so a pen's preview value
  // counts its advances.
  for (const char* name : {"D", "C", "B", "A"}) ASSERT_EQ(add_pen(name, 0, 0, 0, 8), 1);
  int16_t phase = 0;
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&phase)), 1);
  // Pen k (from 1, list order) advanced 8k/4 times by a step of 1.
  int k = 1;
  for (ChartPen* p = s->pens; p; p = p->next, k++) {
    // Pens 1 to 4 have advanced 2, 4, 6 and 8 times.
    EXPECT_EQ(p->preview_value, 8 * k / 4) << k;
    EXPECT_EQ(p->values[p->last], 8 * k / 4) << k;
  }
  phase = 1;
  ASSERT_EQ(chart_preview_step(&d, s, &phase), 1);
  EXPECT_EQ(phase, 1);
  // One more step takes the first pen from 2 to 3. The last pen stands at 8 and would reach 9, so
  // it wraps to 0.
  EXPECT_EQ(s->pens->preview_value, 3);
  // The last pen stood at the maximum: above it, it starts at the minimum.
  ChartPen* last = s->pens;
  while (last->next) last = last->next;
  EXPECT_EQ(last->preview_value, 0);
  // Phase 2 ends the preview and removes the pens, so pointers such as last must not be used after
  // it.
  phase = 2;
  chart_preview_step(&d, s, &phase);
  EXPECT_EQ(s->pens, nullptr);
}

// With P pens that do not divide N, the advance count is the whole part of
// N·k/P: with N = 8 and P = 3 the pens advance 2, 5 and 8 times.
TEST_F(Chart, PreviewAdvanceCountsUseTheWholePartOfNkOverP) {
  put64(block, 52, 8);
  ASSERT_EQ(chart_build(&d, s), 1);
  for (const char* name : {"C", "B", "A"}) ASSERT_EQ(add_pen(name, 0, 0, 0, 8), 1);
  int16_t phase = 0;
  ASSERT_EQ(chart_preview_step(&d, s, &phase), 1);
  std::vector<double> advanced;
  for (ChartPen* p = s->pens; p; p = p->next) advanced.push_back(p->preview_value);
  EXPECT_EQ(advanced, (std::vector<double>{2, 5, 8}));
  // Ends the preview, so its pens are gone before the teardown.
  phase = 2;
  chart_preview_step(&d, s, &phase);
  EXPECT_EQ(s->pens, nullptr);
}

TEST_F(Chart, GridDrawsCountPlusOneLinesAndColourTableChoosesSampleColours) {
  // Offset 38 holds the grid count; 0, the fixture's value, leaves the grid off. A count of 4
  // draws 5 lines because both edges are included.
  put16(block, 38, 4);
  ASSERT_EQ(chart_build(&d, s), 1);
  EXPECT_TRUE(s->flags & CHART_GRID);
  grt_clear_calls();
  chart_worker(&d, s, OBJ_MSG_DRAW, 0);
  int lines = 0;
  for (const GrtCall& c : grt_calls())
    if (c.op == DSP_OP_polyline && c.args[2] == 2) lines++;
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(change(CHART_EL_GRID, 0), 1);
  EXPECT_FALSE(s->flags & CHART_GRID);

  // Three entries with the threshold at 0 and the colour at 8, sorted from high to low. A sample
  // takes the first entry whose threshold it reaches.
  std::vector<uint8_t> table(3 * CHART_COLOUR_ENTRY, 0);
  const double thresholds[] = {80, 50, 0};
  for (int i = 0; i < 3; i++) {
    put64(table, i * CHART_COLOUR_ENTRY, thresholds[i]);
    put32(table, i * CHART_COLOUR_ENTRY + 8, 0x100u + i);
  }
  std::vector<uint8_t> rec = pen_record("A", 0, 0, 0, 100);
  put16(rec, 52, 3);
  // The pointer is widened to 64 bits before it is split into two words, so that the shift by 32
  // stays defined where pointers have 32 bits. The table must live until the attribute message has
  // returned.
  const uint64_t address = reinterpret_cast<uintptr_t>(table.data());
  put32(rec, 54, static_cast<uint32_t>(address));
  put32(rec, 58, static_cast<uint32_t>(address >> 32));
  ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  const double values[] = {90, 80, 60, 10};
  // 90 and also 80, which equals the threshold, take the entry of 80; 60 takes the entry of 50 and
  // 10 the entry of 0.
  const uint32_t colours[] = {0x100, 0x100, 0x101, 0x102};
  for (int i = 0; i < 4; i++) {
    chart_pen_add(s, s->pens, values[i], 0, CHART_MODE_STORE << CHART_MODE_SHIFT);
    EXPECT_EQ(s->pens->sample_colours[i], colours[i]) << values[i];
  }
}

TEST_F(Chart, WholeChartIsOnePlotOfTheAttachedChartContext) {
  // The display layer attaches the drawing's chart context, opens a plot
  // on it over the parent's rectangle (context, rectangle, kind, sample
  // count, pen count), takes each pen's points and ends the plot.
  s->kind = 2;
  s->x_range = 10;
  ASSERT_EQ(add_pen("P1", 1, 2), 1);
  ASSERT_EQ(add_pen("P2", 3, 4), 1);
  // The two answers are made up and distinct, so they can be followed: 500 from the attach call
  // must turn up as first argument of the open call, and 600 from the open call in the points and
  // end calls.
  grt_set_answer(DSP_OP_chart_attach, 500);
  grt_set_answer(DSP_OP_chart_open, 600);
  grt_clear_calls();
  chart_worker(&d, s, OBJ_MSG_DRAW, 0);
  std::vector<std::string> names;
  for (const GrtCall& c : grt_calls())
    if (c.name.rfind("dsp_chart_", 0) == 0) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dsp_chart_attach", "dsp_chart_open", "dsp_chart_points",
                                             "dsp_chart_points", "dsp_chart_end"}));
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_chart_attach) {
      EXPECT_EQ(c.args[0], reinterpret_cast<intptr_t>(&d));
    }
    if (c.op == DSP_OP_chart_open) {
      // The last number is the pen count. The rectangle is compared by address, so the parent's
      // own one must be passed and not a copy.
      EXPECT_EQ(c.args, (std::vector<intptr_t>{500, reinterpret_cast<intptr_t>(&parent->rect), 2, s->n, 2}));
    }
    if (c.op == DSP_OP_chart_points) {
      EXPECT_EQ(c.args[0], 600);
      // Each pen hands over its whole buffer size, n + 1, although no sample has been stored yet.
      EXPECT_EQ(c.args[2], s->n + 1);
    }
    if (c.op == DSP_OP_chart_end) {
      EXPECT_EQ(c.args[0], 600);
    }
    EXPECT_NE(c.op, DSP_OP_polyline);  // no grid: the curves are the plot's
  }
}

TEST_F(Chart, HistoryRepliesAreToldToTheDisplayAndSampleBlocksHandedOver) {
  ASSERT_EQ(add_pen("A", 1, 2), 1);
  // Operations 9 and 20 carry samples and hand over a block; 5 and 4 do not. The count told is
  // that of the items, so the first case reports 1 item with repeat 2 and not 2 samples.
  struct Case {
    uint16_t op, repeat;
    int items;
    bool block;
  } cases[] = {{9, 2, 1, true}, {20, 0, 2, true}, {5, 0, 1, false}, {4, 0, 0, false}};
  for (const Case& k : cases) {
    std::vector<Item> items;
    for (int i = 0; i < k.items; i++) items.push_back({"A", 5.0 + i, 0, 0});
    const std::vector<uint8_t> bytes = reply(k.op, k.repeat, items);
    grt_clear_calls();
    send_reply(bytes);
    std::vector<std::vector<intptr_t>> history, blocks;
    for (const GrtCall& c : grt_calls()) {
      if (c.op == DSP_OP_value_history) history.push_back(c.args);
      if (c.op == DSP_OP_value_block_fill) blocks.push_back(c.args);
    }
    const intptr_t dw = reinterpret_cast<intptr_t>(&d), cw = reinterpret_cast<intptr_t>(chart);
    ASSERT_EQ(history.size(), 1u) << k.op;
    // The display is told about each reply once, with drawing, chart, operation, repeat and item
    // count in that order.
    EXPECT_EQ(history[0], (std::vector<intptr_t>{dw, cw, k.op, k.repeat, k.items})) << k.op;
    ASSERT_EQ(blocks.size(), k.block ? 1u : 0u) << k.op;
    if (k.block) {
      EXPECT_EQ(blocks[0][0], dw);
      EXPECT_EQ(blocks[0][1], cw);
      EXPECT_EQ(blocks[0][3], k.items);
    }
  }
  // A reply whose items do not fit its length is told nothing.
  std::vector<uint8_t> lying = reply(8, 0, {{"A", 1, 0, 0}});
  lying.resize(lying.size() - 1);
  grt_clear_calls();
  send_reply(lying);
  // The length check comes before anything else, so a refused reply causes neither a report nor a
  // redraw.
  EXPECT_TRUE(grt_calls().empty());
}

// ---- CHART objects bound through the display layer.

std::vector<int> g_bound;      // elements bound by dsp_bind_attr, in order
// Kept apart from g_bound, since a mailbox sample tag must show up in both lists.
std::vector<int> g_setups;     // elements bound by dsp_attr_setup
// The link type that the display layer reports for the sample tag. Tests set it to KX_LT_MAILBOX
// to make the build take the mailbox route.
intptr_t g_bind_answer = KX_LT_FLOAT;

// Notes the element, found in a[3], and answers the type of its tag. Just the sample element gets
// the adjustable answer; others are plain floats.
intptr_t on_bind(int, const intptr_t* a, int, void*) {
  g_bound.push_back(static_cast<int>(a[3]));
  return static_cast<int>(a[3]) == CHART_EL_SAMPLE ? g_bind_answer : KX_LT_FLOAT;
}
intptr_t on_setup(int, const intptr_t* a, int, void*) {
  g_setups.push_back(static_cast<int>(a[3]));
  return 0;
}

// Adds a CHART object with a definition block and record of its own to the Chart fixture, which
// still supplies drawing, parent and default block. The two charts differ in identifier, "#7" and
// "#9", so requests can be told apart.
class ChartObject : public Chart {
 protected:
  void SetUp() override {
    Chart::SetUp();
    // The base setup has to run first, because it installs the recording layer these hooks belong
    // to.
    grt_set_hook(DSP_OP_bind_attr, on_bind);
    grt_set_hook(DSP_OP_attr_setup, on_setup);
    g_bound.clear();
    g_setups.clear();
    g_bind_answer = KX_LT_FLOAT;
    o = gobj_create(&d, "CHART");
    ASSERT_NE(o, nullptr);
    o->parent = parent;
    std::memcpy(o->ident, "#9", 3);
    r = gobj_rec<DrwChartRecord>(o);
    ASSERT_NE(r->block, nullptr);
    std::memcpy(r->block, block.data(), block.size());
  }
  void TearDown() override {
    // The object, the identifier index and the action entries go before the base teardown, which
    // frees the parent and takes the recording layer away.
    o->parent = nullptr;
    gobj_free(&d, o);
    gr_index_free(&d);
    while (d.actions) gobj_remove_action(&d, d.actions->key);
    Chart::TearDown();
  }
  // Writes a tag name into the object's block at the given offset. It takes effect with the next
  // build, which reads the block.
  void tag(int offset, const char* text) { attr_set_tag_text(r->block + offset, text); }
  // Sends an element event as the display layer does, in a DynElementEvent. The value is a raw
  // pointer whose form depends on the link type, with its length for mailbox data; owner is the
  // screen entry that holds the binding.
  intptr_t event(int16_t msg, uint32_t element, int32_t type, uint32_t address, const void* value,
                 size_t length = 0, DynScreen* owner = nullptr) {
    DynElementEvent ev = {};
    ev.object = o;
    ev.element = element;
    ev.type = type;
    ev.tag = address;
    ev.value = value;
    ev.length = length;
    ev.owner = owner;
    return chart_object_message(&d, o, msg, reinterpret_cast<intptr_t>(&ev));
  }

  DrwObject* o = nullptr;
  DrwChartRecord* r = nullptr;
};

TEST_F(ChartObject, BuildBindsItsTagFieldsAndEntersTheIdentifierIndex) {
  struct Case {
    // Pairs of block offset and tag text. The fields are entered out of order on purpose: the
    // bound list must follow the order of the build and not that of this list.
    std::vector<std::pair<int, const char*>> tags;
    intptr_t sample_answer;
    int built;
    std::vector<int> bound, setups;
  };
  const Case cases[] = {
      // no sample tag, or one that is no tag reference: no build, no binding
      {{{154, "SPAN"}}, KX_LT_FLOAT, 0, {}, {}},
      {{{100, "12"}}, KX_LT_FLOAT, 0, {}, {}},
      // the sample tag first, then the set fields in their element order
      {{{100, "TRIG"}, {802, "H"}, {154, "SPAN"}, {316, "COL"}, {532, "P4"}, {424, "P3"}, {640, "X"}},
       KX_LT_FLOAT, 1, {0xC01, 0xC04, 0xC05, 0xC0F, 0xC10, 0xC0A, 0xC0D}, {}},
      // a mailbox sample tag is bound again through the mailbox binding
      {{{100, "HIST"}, {370, "GRID"}}, KX_LT_MAILBOX, 1, {0xC01, 0xC06}, {0xC01}},
  };
  for (const Case& c : cases) {
    // Restores the plain definition, so that tag texts of the case before do not linger in the
    // block.
    std::memcpy(r->block, block.data(), block.size());
    for (const auto& t : c.tags) tag(t.first, t.second);
    g_bound.clear();
    g_setups.clear();
    g_bind_answer = c.sample_answer;
    ASSERT_EQ(chart_object_build(&d, o), c.built);
    EXPECT_EQ(g_bound, c.bound);
    EXPECT_EQ(g_setups, c.setups);
    // A refused build must not leave the object in the index either, where its identifier would
    // lead to a chart without a state.
    EXPECT_EQ(gr_index_find(&d, "#9"), c.built ? o : nullptr);
    if (!c.built) continue;
    EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_RELEASE, 0), 1);
    EXPECT_EQ(gr_index_find(&d, "#9"), nullptr);  // released: out of the index
    // Counting the entries as well shows that release removed the entry and did not just hide it.
    EXPECT_EQ(d.index_count, 0);
  }
}

TEST_F(ChartObject, BuildFromAScratchBlockKeepsNoPointerToIt) {
  std::vector<uint8_t> scratch(r->block, r->block + 1018);
  attr_set_tag_text(scratch.data() + 100, "TRIG");
  attr_set_tag_text(scratch.data() + 154, "SPAN");
  // The pointer is kept aside and put back at the end, since the object's block would otherwise be
  // lost to the record before the teardown.
  uint8_t* own = r->block;
  r->block = nullptr;  // as a run-time object, which keeps no block
  ASSERT_EQ(chart_object_build_from(&d, o, scratch.data()), 1);
  // The scratch block is a local of this test. A state that kept its address would read freed
  // memory in any message that came after the build's caller had returned.
  EXPECT_EQ(r->state->block, nullptr);
  EXPECT_EQ(r->state->n, 10);  // the definition was taken during the build
  EXPECT_EQ(g_bound, (std::vector<int>{0xC01, 0xC05}));
  chart_object_message(&d, o, OBJ_MSG_RELEASE, 0);
  r->block = own;
}

TEST_F(ChartObject, ElementEventsOfTheDisplayLayerReachTheWorker) {
  tag(100, "HIST");
  ASSERT_EQ(chart_object_build(&d, o), 1);
  ChartState* st = r->state;
  // 91: a mailbox sample tag opens the history request, naming the chart
  // and the screen-table entry that owns the binding.
  DynScreen screen = {};
  std::memcpy(screen.name, "MAIN", 4);
  std::memcpy(screen.second, "SECOND-NAME-HALF-ONE", 20);
  // The event alone opens history; the build did not, because the bind hook reported a float tag.
  event(OBJ_MSG_TAG_BOUND, CHART_EL_SAMPLE, KX_LT_MAILBOX, 40, nullptr, 0, &screen);
  EXPECT_TRUE(st->flags & CHART_HISTORY);
  ASSERT_EQ(g_requests.size(), 1u);
  const std::vector<uint8_t>& open = g_requests[0].block;
  EXPECT_EQ(i32_at(open, 64), CHART_REQ_OPEN);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.data())), "#9");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.data() + 16), 16), std::string("MAIN") + std::string(12, '\0'));
  // The second screen name has 20 characters and starts at offset 32. It runs on past 48 without a
  // terminator, so the remaining four are found there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.data() + 32), 16), "SECOND-NAME-HALF");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.data() + 48), 4), "-ONE");
  // 92: a history reply in the mailbox value adds the pens it names.
  std::vector<uint8_t> bytes = reply(5, 0, {{"PA", 0, 0, 10}, {"PB", 0, 0, 20}});
  EXPECT_EQ(event(OBJ_MSG_TAG_CHANGED, CHART_EL_REPLY, KX_LT_MAILBOX, 40, bytes.data(), bytes.size()), 1);
  ASSERT_NE(chart_find_pen(st, "PA"), nullptr);
  ASSERT_NE(chart_find_pen(st, "PB"), nullptr);
  // A reply whose items do not fit the bytes delivered is ignored.
  std::vector<uint8_t> gone = reply(6, 0, {{"PA", 0, 0, 0}});
  // One byte short: the removal is refused and pen "PA" stays.
  EXPECT_EQ(event(OBJ_MSG_TAG_CHANGED, CHART_EL_REPLY, KX_LT_MAILBOX, 40, gone.data(), gone.size() - 1), 0);
  EXPECT_NE(chart_find_pen(st, "PA"), nullptr);
  // A null value with a length of 100 must be refused before the bytes are looked at.
  EXPECT_EQ(event(OBJ_MSG_TAG_CHANGED, CHART_EL_REPLY, KX_LT_MAILBOX, 40, nullptr, 100), 0);
  // A numeric element takes its value in the tag's caller form.
  const float span = 4;
  event(OBJ_MSG_TAG_CHANGED, CHART_EL_SPAN, KX_LT_FLOAT, 41, &span);
  EXPECT_EQ(st->span, 4);
  EXPECT_EQ(event(OBJ_MSG_TAG_CHANGED, CHART_EL_SPAN, KX_LT_FLOAT, 41, nullptr), 0);
  EXPECT_EQ(st->span, 4);
  EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_RELEASE, 0), 1);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(i32_at(g_requests[1].block, 64), CHART_REQ_CLOSE);
}

TEST_F(ChartObject, PrepareReplacesTheActionEntryAndDestroysItsChildren) {
  tag(100, "TRIG");
  ASSERT_EQ(chart_object_build(&d, o), 1);
  // Links two children in by hand at the front of the list, with both neighbours' links and the
  // count kept in step, because the prepare message walks and destroys them.
  for (int i = 0; i < 2; i++) {
    DrwObject* pen = gobj_create(&d, "BOX");
    ASSERT_NE(pen, nullptr);
    pen->parent = o;
    pen->next = o->first_child;
    if (o->first_child) o->first_child->prev = pen;
    o->first_child = pen;
    o->child_count++;
  }
  // The second round changes the parent's rectangle. The single entry must then hold the new
  // values, which an entry added beside the old one or left as it was would fail. By then the
  // children are already gone, so it also covers a chart without any.
  for (int round = 0; round < 2; round++) {
    parent->rect = GrRect{10 * round, 5, 110, 55};
    EXPECT_EQ(chart_object_message(&d, o, OBJ_MSG_PREPARE, 0), 1);
    ASSERT_NE(d.actions, nullptr);
    EXPECT_EQ(d.actions->next, nullptr);  // replaced, not added
    EXPECT_EQ(d.actions->key, chart_action_key(o));
    // The entry holds the parent's rectangle as four 32-bit words, compared as raw bytes.
    const uint32_t want[4] = {static_cast<uint32_t>(10 * round), 5, 110, 55};
    EXPECT_EQ(std::memcmp(d.actions->values, want, sizeof want), 0);
    EXPECT_EQ(o->child_count, 0);
    EXPECT_EQ(o->first_child, nullptr);
  }
  EXPECT_NE(chart_action_key(o), 0u);
  chart_object_message(&d, o, OBJ_MSG_RELEASE, 0);
  EXPECT_EQ(d.actions, nullptr);  // the release takes the entry away
}

TEST_F(ChartObject, AttributesAreSetAndReadByIdentifier) {
  struct Case { int16_t id; const char* text; };
  const Case cases[] = {{0x65D, "30"}, {0x657, "2"}, {0x647, "3"}, {0x640, "TRIGGER"}, {0x646, "SPAN"}};
  for (const Case& c : cases) {
    // The text field is not const because a read uses the same structure for its output, as the
    // second AttrValue below does; hence the cast.
    AttrValue set = {c.id, 0, const_cast<char*>(c.text)};
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_SET_BY_ID, reinterpret_cast<intptr_t>(&set)), 1) << c.id;
    char out[128] = {};
    AttrValue get = {c.id, 0, out};
    EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&get)), 1) << c.id;
    // Reading back gives the same text, so numbers are returned without padding or trailing zeros.
    EXPECT_STREQ(out, c.text);
  }
  // The build takes what was set: kind 3 runs its 30 minutes along x.
  ASSERT_EQ(chart_object_build(&d, o), 1);
  EXPECT_EQ(r->state->kind, 3);
  // A span of 30 in unit 2, minutes, gives 30 times 60 = 1800 seconds.
  EXPECT_EQ(chart_time_range(r->state), 1800);
  EXPECT_EQ(g_bound, (std::vector<int>{0xC01, 0xC05}));
}

// Pen records with a colour table as the PEN object makes them.
struct Colour {
  // One threshold entry. Element and tag name the binding that can move the threshold; 0 in both
  // means that it is fixed.
  double value;
  uint32_t colour;
  int16_t element;
  uint32_t tag;
};
// Lays the entries out at the offsets the worker reads: threshold at 0, colour at 8, element at 18
// and tag at 20. The caller must keep the vector alive while its address is in a pen record in
// use.
std::vector<uint8_t> colour_table(const std::vector<Colour>& entries) {
  std::vector<uint8_t> t(entries.size() * CHART_COLOUR_ENTRY, 0);
  for (size_t i = 0; i < entries.size(); i++) {
    const size_t at = i * CHART_COLOUR_ENTRY;
    put64(t, at, entries[i].value);
    put32(t, at + 8, entries[i].colour);
    put16(t, at + 18, static_cast<uint16_t>(entries[i].element));
    put32(t, at + 20, entries[i].tag);
  }
  return t;
}

TEST_F(Chart, PenColourThresholdTagsFollowTheirTags) {
  ASSERT_EQ(chart_build(&d, s), 1);
  std::vector<uint8_t> table = colour_table({{80, 3, 0xD04, 0}, {50, 2, 0xD03, 0}, {0, 1, 0, 0}});
  std::vector<uint8_t> rec = pen_record("P1", 11, 12, 0, 100);
  put16(rec, 52, 3);
  put32(rec, 54, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())));
  put32(rec, 58, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data()) >> 32));
  ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  ChartPen* p = s->pens;
  ASSERT_EQ(p->colour_count, 3);
  // Binding finds the entry by its element: 0xD03 belongs to the entry of 50 at index 1 and 0xD04
  // to that of 80 at index 0. The addresses are checked now, before the changes below sort the
  // entries into new places.
  bind(0xD03, 70);
  bind(0xD04, 71);
  EXPECT_EQ(p->colours[1].tag, 70u);
  EXPECT_EQ(p->colours[0].tag, 71u);
  struct Case { int16_t element; uint32_t tag; double value; double sample; uint32_t colour; };
  // The cases build on each other. After the first the thresholds are 90, 80 and 0 with colours 2,
  // 3 and 1; after the fourth they are 90, 20 and 0 with the same colours.
  const Case cases[] = {
      {0xD03, 70, 90, 85, 3},   // 50 → 90: sorted above 80; 85 lies below it
      {0xD03, 70, 90, 95, 2},   // unchanged threshold, a value above it
      {0xD03, 99, 10, 95, 2},   // another tag of the element: not this entry
      {0xD04, 71, 20, 30, 3},   // 80 → 20: 30 now takes the entry of 20
      {0xD05, 71, 60, 5, 1},    // an element of no entry changes nothing
  };
  for (const Case& c : cases) {
    ChartChange ch = {c.element, c.value, nullptr, 0, nullptr, c.tag};
    EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&ch)), 0);
    // The table must stay sorted from high to low after each change, since the choice of a colour
    // relies on that order.
    for (int i = 1; i < p->colour_count; i++) EXPECT_GE(p->colours[i - 1].value, p->colours[i].value);
    chart_pen_add(s, p, c.sample, 0, CHART_MODE_STORE << CHART_MODE_SHIFT);
    EXPECT_EQ(p->sample_colours[p->last], c.colour) << c.element << " " << c.value;
  }
}

TEST_F(Chart, PenBoundsTagsNameTheirPenByAddress) {
  ASSERT_EQ(chart_build(&d, s), 1);
  std::vector<uint8_t> rec = pen_record("P1", 11, 12, 0, 100);
  put32(rec, 8, 21);   // minimum tag
  put32(rec, 12, 22);  // maximum tag
  ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec.data())};
  ASSERT_EQ(chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)), 1);
  ASSERT_EQ(add_pen("P2", 13, 14, 0, 100), 1);
  g_tags[21] = -50;
  g_tags[22] = 50;
  // No pen name is given, so the pen is found by the address 22, its maximum tag. Both bounds are
  // then read from tags 21 and 22.
  ChartChange ch = {CHART_EL_PEN_MAX, 50, nullptr, 0, nullptr, 22};
  EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&ch)), 1);
  ChartPen* p1 = chart_find_pen(s, "P1");
  EXPECT_EQ(p1->minimum, -50);
  EXPECT_EQ(p1->maximum, 50);
  // The other pen has no tag 22, so its bounds stay as they were.
  EXPECT_EQ(chart_find_pen(s, "P2")->maximum, 100);
  ch.tag = 77;  // the tag of no pen
  EXPECT_EQ(chart_worker(&d, s, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&ch)), 0);
}

TEST_F(ChartObject, PreviewOfAnUnbuiltChartTakesItsPensFromThePenChildren) {
  dyn_put_f64(r->block + 52, 8);  // N = 8
  tag(100, "TRIG");
  const char* names[] = {"PEN1", "PEN2"};
  // Each PEN is linked in at the end, so the child list reads PEN1, PEN2. The chart's own pen list
  // comes out reversed, which the check for "PEN2" below relies on.
  for (const char* name : names) {
    DrwObject* pen = gobj_create(&d, "PEN");
    ASSERT_NE(pen, nullptr);
    std::memcpy(pen->name, name, std::strlen(name) + 1);
    uint8_t* b = gobj_rec<DrwDefRecord>(pen)->block;
    ASSERT_NE(b, nullptr);
    // With bounds 0 to 8 and N = 8, one advance is again worth 1.
    dyn_put_f64(b + 228, 0);  // minimum
    dyn_put_f64(b + 252, 8);  // maximum
    pen->parent = o;
    pen->prev = nullptr;
    pen->next = nullptr;
    DrwObject** link = &o->first_child;
    while (*link) {
      pen->prev = *link;
      link = &(*link)->next;
    }
    *link = pen;
    o->child_count++;
  }
  grt_clear_calls();
  DynPreviewStep step = {0, '*'};
  // No build has run, so the preview has to create the state itself. It does so without binding a
  // tag, which the loop over the calls verifies.
  ASSERT_EQ(gobj_send(&d, o, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  ASSERT_NE(r->state, nullptr);
  for (const GrtCall& c : grt_calls()) EXPECT_NE(c.op, DSP_OP_bind_attr);  // no tag is bound
  EXPECT_EQ(r->state->n, 8);
  // Pens first in the list as they came, the last child first; pen k of 2
  // advanced 8k/2 times by a step of 1.
  ASSERT_NE(r->state->pens, nullptr);
  EXPECT_EQ(std::string(r->state->pens->ident), "PEN2");
  int k = 1;
  // With two pens the counts are 8 * 1 / 2 = 4 and 8 * 2 / 2 = 8.
  for (ChartPen* p = r->state->pens; p; p = p->next, k++) EXPECT_EQ(p->preview_value, 8 * k / 2) << k;
  // k ends one above the number of pens, so this also proves that there are exactly two.
  EXPECT_EQ(k, 3);
  // Started anew, the preview does not take the pens twice.
  ASSERT_EQ(gobj_send(&d, o, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  EXPECT_EQ(r->state->pens->next->next, nullptr);
  step.phase = 1;
  EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  EXPECT_EQ(step.phase, 1);
  step.phase = 2;
  EXPECT_EQ(gobj_send(&d, o, OBJ_MSG_PREVIEW, reinterpret_cast<intptr_t>(&step)), 1);
  // Phase 2 frees the state that phase 0 made, so the chart is unbuilt again as it was before.
  EXPECT_EQ(r->state, nullptr);  // the preview's state goes with it
  EXPECT_EQ(o->child_count, 2);   // the PEN objects stay
}

}  // namespace
