// Dynamic workers at run time, each beside its floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwio.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjwork.h"
#include "graphics/grhost.h"
#include "graphics/testsupport/grtest.h"
#include "kernel/kx.h"

namespace {

// Also the period of value_at: the values run 5, 15, ... 155 and then start again at 5.
constexpr int kThresholds = 16;
constexpr int kLabels = 64;

// Values that select a different entry each time: 5, 15, 25, ...
double value_at(int i) { return (i % kThresholds) * 10 + 5; }

void BM_PaintValueChange(benchmark::State& state) {
  grt_install();
  DrwDrawing* d = dbuild_new(640, 480, 1, "bench");
  DrwObject* host = dbuild_box(d, "Host", GrRect{0, 0, 10, 10});
  host->handler = gobj_worker_handler;
  dbuild_top(d, host);
  DrwObject* paint = dbuild_object(d, "PAINT", nullptr, GrRect{0, 0, 0, 0});
  dbuild_child(host, paint);
  paint->handler = gobj_dynamic_worker_handler;
  dbuild_attr(d, paint, 0x548, "LEVEL");
  // Entry i pairs the threshold i * 10 with the colour i + 1, so a value of 25 falls to entry 2
  // (threshold 20) and colour 3.
  for (int i = 0; i < kThresholds; ++i) {
    dbuild_attr(d, paint, 0x768 + i, std::to_string(i * 10).c_str());
    dbuild_attr(d, paint, 0x708 + i, std::to_string(i + 1).c_str());
  }
  // Called after the attributes are in place and outside the loop, so building is not part of the
  // measured time.
  gobj_dynamic_build(d, paint);
  int i = 0;
  for (auto _ : state) {
    double v = value_at(i++);
    // The event holds the address of v, so v has to live until gobj_send returns.
    DynElementEvent ev{paint, PAINT_EL_VALUE, KX_LT_ANALOG, 0, &v, 0, nullptr};
    benchmark::DoNotOptimize(gobj_send(d, paint, OBJ_MSG_TAG_CHANGED, reinterpret_cast<intptr_t>(&ev)));
    // Runs inside the timed loop, so its cost is part of the figure.
    grt_clear_calls();
  }
  dbuild_free(d);
  grt_uninstall();
}
BENCHMARK(BM_PaintValueChange);

// Floor: the same selection over a plain array, storing the colour.
void BM_ThresholdSelectFloor(benchmark::State& state) {
  double thresholds[kThresholds];
  uint32_t colours[kThresholds];
  for (int k = 0; k < kThresholds; ++k) {
    // Thresholds are stored from high to low, 150 down to 0, so the first one not above the value
    // is the match. Colours follow the same order: entry 13 has threshold 20 and colour 3, as in
    // the PAINT object.
    thresholds[k] = (kThresholds - 1 - k) * 10.0;
    colours[k] = static_cast<uint32_t>(kThresholds - k);
  }
  uint32_t fill = 0;
  int i = 0;
  for (auto _ : state) {
    const double v = value_at(i++);
    // For 25 the scan passes 150 down to 30 and stops at k = 13. It never goes beyond the last
    // entry, so a value below all thresholds would take that one.
    int k = 0;
    while (k < kThresholds - 1 && thresholds[k] > v) ++k;
    fill = colours[k];
    benchmark::DoNotOptimize(fill);
  }
}
BENCHMARK(BM_ThresholdSelectFloor);

// Builds a reply image: two 32-bit words at offsets 0 and 4, the second being the label count,
// then from ANTLEG_REPLY_HEAD one item per label. An item is its 32-bit index followed by the text
// at offset 4.
std::vector<uint8_t> label_reply() {
  std::vector<uint8_t> r(ANTLEG_REPLY_HEAD + kLabels * ANTLEG_ITEM);
  drw_put_u32(r.data(), 17);
  drw_put_u32(r.data() + 4, kLabels);
  for (int i = 0; i < kLabels; ++i) {
    uint8_t* it = r.data() + ANTLEG_REPLY_HEAD + i * ANTLEG_ITEM;
    drw_put_u32(it, static_cast<uint32_t>(i));
    // Copies the 20 characters without a terminator; bytes not written keep the zeros the vector
    // began with.
    std::memcpy(it + 4, "label text of a tick", 20);
  }
  return r;
}

void BM_AntlegLabelReply(benchmark::State& state) {
  grt_install();
  DrwDrawing* d = dbuild_new(640, 480, 1, "bench");
  DrwObject* legend = dbuild_legend(d, "Scale", GrRect{0, 0, 40, 2000});
  dbuild_top(d, legend);
  DrwObject* antleg = dbuild_object(d, "ANTLEG", "#1", GrRect{0, 0, 0, 0});
  dbuild_child(legend, antleg);
  dbuild_attr(d, antleg, 0x5E8, "640");
  dbuild_attr(d, antleg, 0x690, "10");
  dbuild_attr(d, antleg, 0x696, "1");
  dbuild_attr(d, antleg, 0x69A, "2");
  antleg_build(d, antleg, false);
  antleg_label_table(antleg);
  // The same bytes serve each turn, so making them is not timed; reading and applying them is.
  const std::vector<uint8_t> reply = label_reply();
  for (auto _ : state) {
    AntlegReply r;
    if (antleg_reply_read(reply.data(), reply.size(), &r) == 0)
      benchmark::DoNotOptimize(antleg_reply_apply(d, antleg, &r));
  }
  dbuild_free(d);
  grt_uninstall();
}
BENCHMARK(BM_AntlegLabelReply);

// Floor: copying the same label bytes into a table of the same size.
void BM_LabelCopyFloor(benchmark::State& state) {
  const std::vector<uint8_t> reply = label_reply();
  std::vector<char> table(static_cast<size_t>(kLabels + 1) * ANTLEG_LABEL);
  for (auto _ : state) {
    // The source skips the 4-byte index of each item. One byte less than ANTLEG_LABEL is copied,
    // so the last byte of each table entry stays zero and ends the text.
    for (int i = 0; i < kLabels; ++i)
      std::memcpy(table.data() + i * ANTLEG_LABEL, reply.data() + ANTLEG_REPLY_HEAD + i * ANTLEG_ITEM + 4,
                  ANTLEG_LABEL - 1);
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_LabelCopyFloor);

}  // namespace

BENCHMARK_MAIN();
