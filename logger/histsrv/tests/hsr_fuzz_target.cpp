// Fuzz target for the historian's request decoder: the first byte picks
// the function code, the rest is the body. Execute bodies also have their
// rows read against a fixed item list (a text of 12, a 32-bit integer, a
// double), and every input is read as a part header too (and tested for
// the form of a part after the first). Nothing may be read past the input,
// whatever the counts and lengths in it say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logger/histsrv/hsrwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t fn = static_cast<uint16_t>(data[0] % (HSR_FN_LAST + 1));
  // A copy of exactly the body's size, so that a read past it is caught.
  uint8_t* body = static_cast<uint8_t*>(malloc(size - 1 ? size - 1 : 1));
  if (!body) return 0;
  if (size > 1) memcpy(body, data + 1, size - 1);
  static HsrRequest q;
  if (hsr_decode_request(fn, body, size - 1, &q) == HSR_WIRE_OK) {
    for (const char* t : q.texts)
      if (t) (void)strlen(t);
    if (fn == HSR_FN_EXEC) {
      const HsrItem items[3] = {{HSR_T_TEXT, 12, 50, 12}, {HSR_T_INT32, 4, 52, 14}, {HSR_T_DOUBLE, 8, 51, 12}};
      HsrValue values[3];
      HsrReader r = q.rest;
      for (int i = 0; i < q.rows && hsr_get_row(&r, items, 3, values); ++i) {
        for (const HsrValue& v : values)
          if (!v.null && v.length > 0) (void)(v.data[0] + v.data[v.length - 1]);
      }
    }
  }
  HsrPart part;
  if (hsr_get_part(body, size - 1, &part) == 0) {
    if (part.length > 0) (void)(part.data[0] + part.data[part.length - 1]);
    // A later part has the length its total leaves it.
    if (hsr_later_part(part) && (part.length == 0 || part.length > HSR_PART_DATA)) abort();
  }
  if (size > HSR_HEADER_SIZE) {
    HsrHeader h;
    hsr_get_header(data + 1, &h);
  }
  free(body);
  return 0;
}
