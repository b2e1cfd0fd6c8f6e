// The LEGEND worker through the recording display layer: attributes,
// bounds, geometry and the ticks and labels a drawing produces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjwork.h"
#include "graphics/grtree.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

std::vector<std::string> g_labels;
int g_ticks = 0;

intptr_t record_label(int, const intptr_t* args, int, void*) {
  g_labels.push_back(reinterpret_cast<const char*>(args[2]));
  return 0;
}
intptr_t count_tick(int, const intptr_t* args, int, void*) {
  if (args[2] == 2) g_ticks++;
  return 0;
}

class Legend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    setenv("KXPATH", "", 1);
    ASSERT_GT(msg_init("grobj"), 0);  // the date and time picture tokens
  }
  void SetUp() override {
    grt_install();
    grt_set_hook(DSP_OP_legend_plot, record_label);
    grt_set_hook(DSP_OP_polyline, count_tick);
    g_labels.clear();
    g_ticks = 0;
    o = gobj_create(&d, "LEGEND");
    ASSERT_NE(o, nullptr);
    r = gobj_rec<DrwLegendRecord>(o);
    r->rect = GrRect{0, 0, 50, 300};
  }
  void TearDown() override {
    gobj_free(&d, o);
    grt_uninstall();
  }
  // An ANTLEG as the legend's one generic child; the legend frees it.
  DrwObject* antleg_child() {
    DrwObject* al = gobj_create(&d, "ANTLEG");
    if (!al) return nullptr;
    al->parent = o;
    o->first_child = al;
    o->child_count = 1;
    return al;
  }
  intptr_t send(int16_t msg, const void* arg) { return gobj_send(&d, o, msg, reinterpret_cast<intptr_t>(arg)); }
  void set_double(int16_t code, double v) {
    ObjAttrRequest req = {code, 0, reinterpret_cast<intptr_t>(&v)};
    ASSERT_EQ(send(OBJ_MSG_SET_ATTR, &req), 1);
  }
  void draw() {
    g_labels.clear();
    g_ticks = 0;
    send(OBJ_MSG_DRAW, nullptr);
  }

  DrwDrawing d = {};
  DrwObject* o = nullptr;
  DrwLegendRecord* r = nullptr;
};

TEST_F(Legend, NewLegendDefaultsAndStepAttributes) {
  EXPECT_EQ(r->minimum, 0);
  EXPECT_EQ(r->maximum, 100);
  EXPECT_EQ(r->major, 20);
  EXPECT_EQ(r->minor, 5);
  EXPECT_STREQ(r->format, "%3.0f");
  EXPECT_EQ(r->orientation, -1);
  set_double(0x1405, 7.5);
  EXPECT_EQ(r->major, 7.5);
  EXPECT_EQ(r->minor, 5);
  EXPECT_EQ(r->minimum, 0);
  EXPECT_EQ(r->maximum, 100);
  set_double(0x1406, 2.5);
  EXPECT_EQ(r->major, 7.5);
  EXPECT_EQ(r->minor, 2.5);
  ObjAttrRequest colour = {0x140F, 0, 0x123456};
  ASSERT_EQ(send(OBJ_MSG_SET_ATTR, &colour), 1);
  uint32_t back = 0;
  ObjAttrRequest get = {0x401, 0, reinterpret_cast<intptr_t>(&back)};
  EXPECT_EQ(send(OBJ_MSG_GET_ATTR, &get), 0x123456);
  EXPECT_EQ(back, 0x123456u);
}

TEST_F(Legend, BoundsMoveScaleAndEditPoints) {
  r->rect = GrRect{50, 80, 10, 20};
  GrRect b = {};
  ASSERT_EQ(send(OBJ_MSG_BOUNDS, &b), 1);
  EXPECT_EQ(b.x1, 10);
  EXPECT_EQ(b.y1, 20);
  EXPECT_EQ(b.x2, 50);
  EXPECT_EQ(b.y2, 80);
  const GrPoint by = {5, -5};
  send(OBJ_MSG_MOVE, &by);
  EXPECT_EQ(r->rect.x1, 55);
  EXPECT_EQ(r->rect.y2, 15);
  const GrScaleBlock twice = {2 << 16, 1 << 16, 0, 0};
  send(OBJ_MSG_SCALE, &twice);
  EXPECT_EQ(r->rect.x1, 30);  // normalised after scaling
  EXPECT_EQ(r->rect.x2, 110);
  EXPECT_EQ(r->rect.y1, 15);
  EXPECT_EQ(r->rect.y2, 75);
  EXPECT_EQ(send(OBJ_MSG_EDIT_COUNT, nullptr), 2);
  GrEditBlock e = {};
  EXPECT_EQ(send(OBJ_MSG_EDIT_GET, &e), 2);
  const GrPoint* p = static_cast<const GrPoint*>(e.points.items);
  EXPECT_EQ(p[1].x, 110);
  gr_free(e.points.items);
}

TEST_F(Legend, OrientationIsChosenOnceFromTheRectangle) {
  r->rect = GrRect{0, 0, 300, 50};
  draw();
  EXPECT_EQ(r->orientation, 3);
  r->rect = GrRect{0, 0, 50, 300};
  r->orientation = -1;
  draw();
  EXPECT_EQ(r->orientation, 0);
}

// The bar takes a sixth of the width at the x2 (0) or x1 (1) side, or a
// third of the height at the y1 (2) or y2 (3) side; a set fill word fills
// the whole rectangle first.
std::vector<std::pair<GrRect, intptr_t>> g_rects;
intptr_t record_rect(int, const intptr_t* args, int, void*) {
  g_rects.push_back({*reinterpret_cast<const GrRect*>(args[1]), args[3]});
  return 0;
}

TEST_F(Legend, BarSideFollowsTheOrientation) {
  grt_set_hook(DSP_OP_draw_rect, record_rect);
  struct Case {
    GrRect rect;
    int16_t orientation;
    GrRect bar;
  } cases[] = {{{0, 0, 60, 300}, 0, {50, 0, 60, 300}},
               {{0, 0, 60, 300}, 1, {0, 0, 10, 300}},
               {{0, 0, 300, 60}, 2, {0, 0, 300, 20}},
               {{0, 0, 300, 60}, 3, {0, 40, 300, 60}}};
  for (const Case& c : cases) {
    r->rect = c.rect;
    r->orientation = c.orientation;
    g_rects.clear();
    draw();
    ASSERT_EQ(g_rects.size(), 1u) << c.orientation;
    const GrRect& b = g_rects[0].first;
    EXPECT_EQ(g_rects[0].second, 1) << c.orientation;
    EXPECT_TRUE(b.x1 == c.bar.x1 && b.y1 == c.bar.y1 && b.x2 == c.bar.x2 && b.y2 == c.bar.y2)
        << c.orientation << ": " << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2;
  }
  o->fill[0] = 1;
  g_rects.clear();
  draw();
  ASSERT_EQ(g_rects.size(), 2u);
  EXPECT_EQ(g_rects[0].second, 2);
  EXPECT_EQ(g_rects[0].first.y1, 0);
  EXPECT_EQ(g_rects[0].first.y2, 60);
}

// Preparing the LEGEND prepares its ANTLEG child, which makes the table.
TEST_F(Legend, PrepareReachesTheChildren) {
  DrwObject* al = antleg_child();
  ASSERT_NE(al, nullptr);
  r->label_mode = 2;
  r->scale_mode = 0;
  r->major = 4;
  grt_clear_calls();
  EXPECT_EQ(send(OBJ_MSG_PREPARE, nullptr), 1);
  EXPECT_EQ(gobj_rec<DrwAntlegRecord>(al)->labels, 5);
  EXPECT_NE(r->label_table, nullptr);
  int attrs = 0;
  for (const GrtCall& c : grt_calls()) attrs += c.op == DSP_OP_set_text_attrs;
  EXPECT_EQ(attrs, 1);
}

TEST_F(Legend, TickCountsAndNumberLabels) {
  struct Case { int16_t scale_mode; double major, minor; const char* format; std::vector<std::string> labels; int ticks; };
  const Case cases[] = {
      // counts: 4 major intervals, 2 minor ones
      {0, 4, 2, "%3.0f", {"  0", " 25", " 50", " 75", "100"}, 5 + 3},
      // steps of 50 and 25
      {1, 50, 25, "%5.1lf", {"  0.0", " 50.0", "100.0"}, 3 + 5},
      // a format that is not one floating conversion draws with "%3.0f"
      {1, 50, 0, "%s", {"  0", " 50", "100"}, 3},
      {1, 50, 0, "%f%f", {"  0", " 50", "100"}, 3},
      {1, 50, 0, "%d", {"  0", " 50", "100"}, 3},
      {1, 50, 0, "%n", {"  0", " 50", "100"}, 3},
      {1, 50, 0, "%*f", {"  0", " 50", "100"}, 3},
      {1, 50, 0, "<%-+7.1e>", {"<+0.0e+00>", "<+5.0e+01>", "<+1.0e+02>"}, 3},
      // no major value, no major ticks or labels
      {0, 0, 0, "%3.0f", {}, 0},
  };
  for (const Case& c : cases) {
    r->scale_mode = c.scale_mode;
    r->major = c.major;
    r->minor = c.minor;
    std::strcpy(r->format, c.format);
    draw();
    EXPECT_EQ(g_labels, c.labels) << c.format;
    EXPECT_EQ(g_ticks, c.ticks) << c.format;
  }
}

TEST_F(Legend, LabelsGoToTheLegendPlotOfTheChartContext) {
  // The display layer attaches the drawing's chart context and opens a
  // legend plot on it; every label goes to that plot.
  grt_set_answer(DSP_OP_chart_attach, 700);
  grt_set_answer(DSP_OP_legend_open, 800);
  grt_clear_calls();
  draw();
  ASSERT_EQ(g_labels.size(), 6u);  // 0 to 100 in steps of 20
  int attach = -1, open = -1, first_label = -1, i = 0;
  for (const GrtCall& c : grt_calls()) {
    if (c.op == DSP_OP_chart_attach && attach < 0) attach = i;
    if (c.op == DSP_OP_legend_open && open < 0) open = i;
    if (c.op == DSP_OP_legend_plot && first_label < 0) first_label = i;
    if (c.op == DSP_OP_chart_attach) {
      EXPECT_EQ(c.args[0], reinterpret_cast<intptr_t>(&d));
    }
    if (c.op == DSP_OP_legend_open) {
      EXPECT_EQ(c.args[0], 700);
    }
    if (c.op == DSP_OP_legend_plot) {
      EXPECT_EQ(c.args[0], 800);
    }
    ++i;
  }
  EXPECT_LT(attach, open);
  EXPECT_LT(open, first_label);
}

TEST_F(Legend, TickCountsAreBoundedByTheScaleLength) {
  r->maximum = 1e9;
  r->major = 1e-9;  // 1e18 steps as asked
  r->minor = 1e-9;
  draw();
  EXPECT_EQ(g_labels.size(), 301u);  // one per pixel of a 300 high scale
  EXPECT_EQ(g_ticks, 2 * 301);
}

TEST_F(Legend, DateLabelsLeaveZeroEmpty) {
  r->label_mode = 1;
  r->scale_mode = 0;
  r->maximum = 2 * 86400;
  r->major = 2;
  r->minor = 0;
  std::strcpy(r->format, "YYYY-MM-DD");
  draw();
  const std::vector<std::string> want = {"", "1980-01-02", "1980-01-03"};
  EXPECT_EQ(g_labels, want);
}

TEST_F(Legend, NothingIsDrawnOutsideTheVisibleArea) {
  grt_set_answer(DSP_OP_rect_visible, 0);
  draw();
  EXPECT_TRUE(g_labels.empty());
  EXPECT_EQ(g_ticks, 0);
}

TEST_F(Legend, LabelTableEntriesAreCheckedAgainstTheTable) {
  r->label_mode = 2;
  r->scale_mode = 0;
  r->major = 4;
  r->minor = 0;
  // The table belongs to the ANTLEG among the legend's children.
  DrwObject* al = antleg_child();
  ASSERT_NE(al, nullptr);
  draw();  // no table yet: empty labels
  EXPECT_EQ(g_labels, std::vector<std::string>(5, ""));
  ASSERT_EQ(antleg_label_table(al), 0);
  ASSERT_EQ(gobj_rec<DrwAntlegRecord>(al)->labels, 5);
  const std::string full(ANTLEG_LABEL, 'x');  // a whole entry, not terminated
  std::memcpy(r->label_table, "low", 4);
  std::memcpy(r->label_table + 2 * ANTLEG_LABEL, "mid", 4);
  std::memcpy(r->label_table + 4 * ANTLEG_LABEL, full.data(), ANTLEG_LABEL);
  draw();
  std::vector<std::string> want = {"low", "", "mid", "", full};
  EXPECT_EQ(g_labels, want);
  // The scale grows past the table: the ticks beyond it stay unlabelled
  // and nothing past the table is read.
  r->major = 6;
  draw();
  want.insert(want.end(), {"", ""});
  EXPECT_EQ(g_labels, want);
  // A table that no ANTLEG child made is not read.
  char* made = gobj_rec<DrwAntlegRecord>(al)->table;
  char stray[ANTLEG_LABEL] = "stray";
  r->label_table = stray;
  draw();
  EXPECT_EQ(g_labels, std::vector<std::string>(7, ""));
  r->label_table = made;
}

}  // namespace
