// Fuzz target for the historian client's decoding of an execute reply: the
// first byte picks the header result (0..31: the results of the table, 26
// "timed-out mailbox" and 29 "not taken" among them), the second the rows
// the request sent, the rest is the reply body, read as the prefix and then
// the per-row results. Nothing may be read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/histcli/hsint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int16_t result = static_cast<int16_t>(data[0] % 32);
  const int rows = data[1];
  // A copy of exactly the body's size, so that a read past it is caught.
  const size_t len = size - 2;
  uint8_t* body = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!body) return 0;
  if (len) memcpy(body, data + 2, len);
  hsi::HsReader r = hsi::reader(body, len);
  std::vector<hsi::State::RowResult> out;
  if (hsi::read_prefix(&r) && hsi::read_row_results(&r, result, rows, 100, &out)) {
    if (out.size() > static_cast<size_t>(rows > 0 ? rows : 1)) abort();
    if (result == HSNOTTAKEN && !out.empty()) abort();
  }
  free(body);
  return 0;
}
