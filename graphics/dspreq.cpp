// The display program's request channel (dspreq.h).
#include "graphics/dspreq.h"

namespace {

// Set as a pair by dsp_request_bind, without a lock; the user word is handed back as the last
// argument of each request.
DspRequestFn g_request = nullptr;
void* g_request_user = nullptr;

}  // namespace

void dsp_request_bind(DspRequestFn fn, void* user) {
  g_request = fn;
  g_request_user = user;
}

void dsp_request(intptr_t drawing, int32_t code, const uint8_t* block, int32_t length) {
  if (g_request) g_request(drawing, code, block, length, g_request_user);
}
