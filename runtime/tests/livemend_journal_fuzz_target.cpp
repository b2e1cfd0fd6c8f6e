// libFuzzer target of the on-line manager's journal reader
// (lm_journal_parse, lm_journal_lost_next): the input is the file's bytes. A
// journal read has its states right after the head, each state known, and
// records of values not carried that lie between the states and the end,
// each of a step that exists.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/livemend/livemend_migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LmJournalHead head{};
  const uint8_t* states = nullptr;
  if (lm_journal_parse(data, size, &head, &states) != 0) return 0;
  if (states != data + LM_JOURNAL_HEAD || head.lost_at != LM_JOURNAL_HEAD + head.steps) abort();
  if (head.lost_end < head.lost_at || head.lost_end > size) abort();
  for (uint32_t i = 0; i < head.steps; ++i)
    if (states[i] > 3) abort();
  size_t pos = head.lost_at;
  LmJournalLost rec;
  while (lm_journal_lost_next(data, head.lost_end, &pos, &rec) == 1) {
    if (rec.step >= head.steps || pos > head.lost_end) abort();
    if (strlen(rec.tag) > 255 || strlen(rec.value) > 255 || strlen(rec.type) > 255) abort();
  }
  if (pos != head.lost_end) abort();
  return 0;
}
