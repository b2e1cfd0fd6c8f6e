// libFuzzer target of ANTLEG's history replies: the input is a reply as it
// arrives from another process. A reply whose item count does not fit its
// length must be refused; one that fits is carried out on a LEGEND whose
// label table must keep its size and its terminated entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjrec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DrwDrawing* d = dbuild_new(100, 100, 1, "fuzz");
  if (!d) std::abort();
  DrwObject* legend = dbuild_legend(d, "Scale", GrRect{0, 0, 40, 200});
  DrwObject* antleg = dbuild_object(d, "ANTLEG", "#1", GrRect{0, 0, 0, 0});
  if (!legend || !antleg) std::abort();
  dbuild_top(d, legend);
  dbuild_child(legend, antleg);
  dbuild_attr(d, antleg, 0x5E8, "100");
  dbuild_attr(d, antleg, 0x690, "20");
  dbuild_attr(d, antleg, 0x696, "1");
  dbuild_attr(d, antleg, 0x69A, "2");
  if (antleg_build(d, antleg, false) != 1 || gobj_send(d, antleg, OBJ_MSG_PREPARE, 0) != 1) std::abort();
  AntlegReply r;
  if (antleg_reply_read(data, size, &r) == 0) {
    if (size < ANTLEG_REPLY_HEAD || r.count > (size - ANTLEG_REPLY_HEAD) / ANTLEG_ITEM) std::abort();
    antleg_reply_apply(d, antleg, &r);
    const DrwLegendRecord& lg = *gobj_rec<DrwLegendRecord>(legend);
    const DrwAntlegRecord& a = *gobj_rec<DrwAntlegRecord>(antleg);
    if (a.labels < 1 || !lg.label_table) std::abort();
    for (int i = 0; i < a.labels; i++)
      if (std::memchr(lg.label_table + i * ANTLEG_LABEL, 0, ANTLEG_LABEL) == nullptr) std::abort();
    if (std::memchr(lg.format, 0, sizeof lg.format) == nullptr) std::abort();
  }
  dbuild_free(d);
  return 0;
}
