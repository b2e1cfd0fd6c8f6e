// libFuzzer target of the one reading of a tag's dimension text
// (object_element_count): the input is the text. Every result is a count
// of 1 to 65534 or one of the codes; a count is the product of the
// numbers the text holds, blanks after the text change nothing, and the
// default-value record is built for exactly that count (or refused).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ct/objtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  const long count = object_element_count(text.c_str());
  if (!(count >= 1 && count <= OBJECT_ELEMENTS_MAX) && count != OBJ_DIM_TEXT &&
      count != OBJ_DIM_TOO_MANY && count != OBJ_DIM_NONE)
    abort();
  if (object_element_count((text + "   ").c_str()) != count) abort();
  DefvalRecord d{};
  const int built = defval_build(&d, "ANALOG", 1, 1, 0, text.c_str(), "1");
  if (count >= 1) {
    if (built != 1 || d.element_count != count) abort();
    // The product of the numbers of the text, read on their own.
    unsigned long product = 1;
    for (const char* p = text.c_str(); *p;) {
      if (*p >= '0' && *p <= '9') product *= strtoul(p, const_cast<char**>(&p), 10);
      else ++p;
    }
    if (product != static_cast<unsigned long>(count)) abort();
  } else if (built != -1) {
    abort();
  }
  return 0;
}
