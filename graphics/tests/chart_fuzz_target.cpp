// libFuzzer target of the chart's history replies: the input is a reply as
// it arrives from another process. A reply whose item count does not fit
// its length must be refused; one that fits is carried out on a chart of
// two pens, whose samples must stay within their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "graphics/gobjchart.h"
#include "graphics/grtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DrwDrawing d = {};
  DrwObject* parent = gobj_create(&d, "BOX");
  DrwObject* chart = gobj_create(&d, "BOX");
  if (!parent || !chart) std::abort();
  parent->rect = GrRect{0, 0, 60, 40};
  chart->parent = parent;
  ChartState* s = chart_state_new(chart, nullptr);
  if (!s) std::abort();
  s->kind = 2;
  s->x_range = 6;
  if (!chart_compute_scales(s)) std::abort();
  for (const char* name : {"A", "B"}) {
    ChartPen* before = s->pens;
    uint8_t rec[CHART_PEN_RECORD] = {};
    std::memcpy(rec + 18, name, 1);
    rec[49] = 0x40;  // maximum 2.0
    ObjAttrRequest req = {CHART_EL_PEN, 0, reinterpret_cast<intptr_t>(rec)};
    if (chart_worker(&d, s, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req)) != 1 || s->pens == before) std::abort();
  }
  ChartReply r;
  if (chart_reply_read(data, size, &r) == 0) {
    if (size < CHART_REPLY_HEAD || r.count > (size - CHART_REPLY_HEAD) / r.item_size) std::abort();
    // Keep the sample count small: a range item must not grow the buffers
    // beyond what a test can hold.
    bool small = true;
    if ((r.operation == 11 || r.operation == 12) && r.count > 0) {
      double v;
      std::memcpy(&v, r.items + 24, sizeof v);
      small = v >= -1e4 && v <= 1e4;
    }
    if (small) chart_reply_apply(&d, s, &r);
    for (ChartPen* p = s->pens; p; p = p->next)
      if (p->last < -1 || p->last >= p->count || p->count != s->n + 1) std::abort();
  }
  chart_state_free(s);
  chart->parent = nullptr;
  gobj_free(&d, chart);
  gobj_free(&d, parent);
  return 0;
}
