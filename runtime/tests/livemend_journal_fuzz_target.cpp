// libFuzzer target of the on-line manager's journal reader
// (lm_journal_parse): the input is the file's bytes. A journal read is one
// whose size is its head and one state byte per step, each state known; its
// states lie right after the head.
#include <cstdint>
#include <cstdlib>

#include "runtime/livemend/livemend_migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LmJournalHead head{};
  const uint8_t* states = nullptr;
  if (lm_journal_parse(data, size, &head, &states) != 0) return 0;
  if (size != LM_JOURNAL_HEAD + head.steps || states != data + LM_JOURNAL_HEAD) abort();
  for (uint32_t i = 0; i < head.steps; ++i)
    if (states[i] > 3) abort();
  return 0;
}
