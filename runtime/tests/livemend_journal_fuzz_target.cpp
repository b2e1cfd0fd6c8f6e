// libFuzzer target of the on-line manager's journal reader (lm_journal_head,
// lm_journal_parse, lm_journal_state, lm_journal_lost_next): the input is
// the file's bytes. A journal read has its parts in order inside its size,
// each state known, and records of values not carried that lie between the
// states and the end, each of a step that exists (or taken over).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/livemend/livemend_migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LmJournalHead head{};
  // Room for 4096 tags: no count past it is taken.
  if (lm_journal_parse(data, size, 4096, &head) != 0) return 0;
  if (head.layouts_at != LM_JOURNAL_HEAD || head.pending_at < head.layouts_at ||
      head.states_at < head.pending_at || head.lost_at != head.states_at + 2 * (size_t{head.steps} + 1))
    abort();
  if (head.steps > 8192 || head.from_count > 4096 || head.to_count > 4096) abort();
  if (head.lost_end < head.lost_at || head.lost_end > size) abort();
  for (uint32_t i = 0; i <= head.steps; ++i)
    if (lm_journal_state(data, &head, i) > 3) abort();
  size_t pos = head.lost_at;
  LmJournalLost rec;
  while (lm_journal_lost_next(data, head.lost_end, head.seal, &pos, &rec) == 1) {
    if (rec.step > head.steps || pos > head.lost_end) abort();
    if (strlen(rec.tag) > 255 || strlen(rec.value) > 255 || strlen(rec.type) > 255) abort();
  }
  if (pos != head.lost_end) abort();
  return 0;
}
