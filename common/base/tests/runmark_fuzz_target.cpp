// libFuzzer target of the journal reader of a run's marker: the input is a
// whole journal. Every record read lies inside the input, and the check of
// its fields and paths reads nothing beyond the record.
#include <cstdint>
#include <cstdlib>

#include "common/base/runmark.h"

namespace {

struct Walk {
  const uint8_t* data;
  size_t size;
};

int check(char, const uint8_t* payload, size_t len, void* arg) {
  const Walk* w = static_cast<const Walk*>(arg);
  if (payload < w->data || payload + len > w->data + w->size) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk w{data, size};
  const size_t read = runmark_parse(data, size, check, &w);
  if (read > size) abort();
  // The same records once more, each checked against a root.
  runmark_parse(
      data, size,
      [](char kind, const uint8_t* payload, size_t len, void*) {
        runmark_record_ok(kind, payload, len, "/app");
        return 0;
      },
      nullptr);
  return 0;
}
