// Animation previews shared by the text-showing dynamic types.
#include <cstring>

#include "graphics/gobjdynwork.h"

namespace {
// Fills a text object with a preview step's repeated character, sent as a set-attribute request
// from a stack buffer that dies on return.
constexpr int PREVIEW_TEXT_MAX = 79;
constexpr int16_t TEXT_ATTR_TEXT = 0x400;
}  // namespace

void preview_fill_text(DrwDrawing* d, DrwObject* o, const DrwTextRecord* text, const DynPreviewStep* step) {
  int n = text->width;
  // A width of 200 becomes 79, leaving fill[79] for the terminator.
  if (n > PREVIEW_TEXT_MAX) n = PREVIEW_TEXT_MAX;
  if (n < 0) n = 0;
  char fill[PREVIEW_TEXT_MAX + 1];
  std::memset(fill, step->character, static_cast<size_t>(n));
  fill[n] = 0;
  ObjAttrRequest req{TEXT_ATTR_TEXT, static_cast<int16_t>(n), reinterpret_cast<intptr_t>(fill)};
  gobj_send(d, o, OBJ_MSG_SET_ATTR, reinterpret_cast<intptr_t>(&req));
}
