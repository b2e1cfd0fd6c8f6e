// Value migration between the old and the new object table (see
// livemend_migrate.h).
//
// Ordering (lm_plan_run): every pending move counts as a reader of its
// source address. A move is ready when no other pending move still reads its
// destination; running it releases its source, which may make the moves
// that write that source ready. When nothing is ready, the pending moves
// wait on each other in cycles: one move of a cycle gets its source copied
// into the scratch element (index 0 of the source's type) and reads from
// there, which opens the cycle into a chain. The order is worked out whole
// (a list of steps) before the first move runs, so that the journal can say
// which steps are done.
//
// The journal of the moves, its format and its rules: see "---- journal"
// below.
#include "runtime/livemend/livemend_migrate.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "platform/os/kxfault_point.h"

namespace {

constexpr int kMaxDims = 16;

struct Move {
  uint32_t from;
  uint32_t to;
  uint32_t object;   // index into LmPlan::objects
  uint32_t element;  // row-major offset of the element in the old shape
};

// An object with moves: its name, new type and old shape, for the texts.
struct PlanObject {
  std::string name;
  std::string type;
  std::vector<uint32_t> dims;
  bool plain;  // no dimension text: named without an index
};

// A step of the order: a planned move, the copy of a cycle's value into the
// scratch element and the move that reads it from there, or a move that no
// free scratch element lets run.
enum : uint8_t { STEP_MOVE = 0, STEP_TO_SCRATCH = 1, STEP_FROM_SCRATCH = 2, STEP_CYCLE = 3 };
struct Step {
  uint32_t from;
  uint32_t to;
  uint32_t move;  // index into LmPlan::moves
  uint8_t kind;
};

// States of a step in the journal.
enum : uint8_t { ST_TODO = 0, ST_DONE = 1, ST_FAILED = 2, ST_NOT_CARRIED = 3 };

uint16_t type_of(uint32_t id) { return static_cast<uint16_t>(id & 0xFFFFu); }
uint16_t index_of(uint32_t id) { return static_cast<uint16_t>(id >> 16); }
uint32_t make_id(uint16_t type, uint32_t index) { return type | (index << 16); }

// Hands a message text filled with the arguments to the caller's printer.
template <typename... A>
void say(LmPrintFn print, void* arg, const char* text, A... args) {
  if (!print) return;
  char line[512];
  msg_format(line, sizeof line, text, args...);
  print(arg, line);
}

// The dimensions of a dimension text: every decimal number in it, in order
// ("10,20" and "[10][20]" read alike); a text without numbers is one
// dimension of size 1. The count, or -1 for more than 16 dimensions, a size
// of 0, or an element count of 65535 or more.
int parse_dims(const char* text, uint32_t dims[kMaxDims]) {
  int n = 0;
  uint32_t product = 1;
  for (const char* p = text; *p;) {
    if (*p < '0' || *p > '9') {
      ++p;
      continue;
    }
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      if (v < 65535) v = v * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    if (n == kMaxDims || v == 0 || v >= 65535) return -1;
    product *= v;
    if (product >= 65535) return -1;
    dims[n++] = v;
  }
  if (n == 0) dims[n++] = 1;
  return n;
}

// Row-major element offset of idx against dims (the last index fastest).
uint32_t element_offset(const uint32_t* idx, const uint32_t* dims, int n) {
  uint32_t off = 0;
  for (int k = 0; k < n; ++k) off = off * dims[k] + idx[k];
  return off;
}

void id_text(char out[16], uint32_t id) {
  snprintf(out, 16, "%04u:%04u", static_cast<unsigned>(type_of(id)),
           static_cast<unsigned>(index_of(id)));
}

}  // namespace

struct LmPlan {
  std::vector<Move> moves;
  std::vector<PlanObject> objects;
  // Types whose element 0 some object of either table uses: no scratch there.
  std::set<uint16_t> zero_used;
};

LmPlan* lm_plan_new(void) { return new (std::nothrow) LmPlan(); }

void lm_plan_free(LmPlan* plan) { delete plan; }

size_t lm_plan_size(const LmPlan* plan) { return plan ? plan->moves.size() : 0; }

int lm_plan_object(LmPlan* plan, const ObjectRecord* o, const ObjectRecord* n, int debug,
                   LmPrintFn print, void* arg) {
  if (!plan || !o || !n) return -1;
  uint32_t old_base = make_id(o->segment, o->offset);
  uint32_t new_base = make_id(n->segment, n->offset);
  uint32_t od[kMaxDims], nd[kMaxDims];
  int on = parse_dims(o->dimensions, od);
  int nn = parse_dims(n->dimensions, nd);
  if (o->offset == 0) plan->zero_used.insert(o->segment);
  if (n->offset == 0) plan->zero_used.insert(n->segment);
  if (old_base == new_base && strcmp(o->dimensions, n->dimensions) == 0) return 0;
  if (on < 0 || nn < 0) {
    say(print, arg, msg_get("E_MIGDIMS"), n->name, on < 0 ? o->dimensions : n->dimensions);
    return 1;
  }
  if (on != nn) {
    say(print, arg, msg_get("W_MIGNDIMS"), n->name, on, nn);
    return 1;
  }
  uint32_t old_count = 1, new_count = 1;
  for (int k = 0; k < on; ++k) old_count *= od[k];
  for (int k = 0; k < nn; ++k) new_count *= nd[k];
  if (o->offset + old_count - 1 > 0xFFFF || n->offset + new_count - 1 > 0xFFFF) {
    say(print, arg, msg_get("E_MIGDIMS"), n->name,
        o->offset + old_count - 1 > 0xFFFF ? o->dimensions : n->dimensions);
    return 1;
  }
  uint32_t bound[kMaxDims], idx[kMaxDims] = {};
  for (int k = 0; k < on; ++k) bound[k] = od[k] < nd[k] ? od[k] : nd[k];
  if (debug) say(print, arg, "Migrating value(s) for tag: %s\n", n->name);
  uint32_t object = static_cast<uint32_t>(plan->objects.size());
  try {
    plan->objects.push_back(PlanObject{n->name, n->type, std::vector<uint32_t>(od, od + on),
                                       strpbrk(o->dimensions, "0123456789") == nullptr});
    for (;;) {
      uint32_t element = element_offset(idx, od, on);
      uint32_t from = old_base + (element << 16);
      uint32_t to = new_base + (element_offset(idx, nd, on) << 16);
      if (from != to) plan->moves.push_back(Move{from, to, object, element});
      int k = on - 1;
      while (k >= 0 && ++idx[k] >= bound[k]) idx[k--] = 0;
      if (k < 0) break;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

namespace {

// The order of the plan's moves as steps (see the file's head). Throws
// std::bad_alloc.
void plan_order(const LmPlan* plan, std::vector<Step>* steps) {
  std::vector<Move> mv = plan->moves;  // sources are redirected to scratch elements
  const size_t count = mv.size();
  std::unordered_map<uint32_t, size_t> readers;                  // pending reads per address
  std::unordered_map<uint32_t, std::vector<size_t>> writers;     // moves per destination
  std::unordered_map<uint32_t, std::vector<size_t>> readers_of;  // moves per source
  for (size_t k = 0; k < count; ++k) {
    readers[mv[k].from]++;
    writers[mv[k].to].push_back(k);
    readers_of[mv[k].from].push_back(k);
  }
  std::vector<bool> done(count, false);
  std::vector<size_t> ready;
  for (size_t k = 0; k < count; ++k)
    if (readers[mv[k].to] == 0) ready.push_back(k);
  // Marks k done and releases its source address.
  auto release = [&](size_t k) {
    done[k] = true;
    if (--readers[mv[k].from] != 0) return;
    auto w = writers.find(mv[k].from);
    if (w == writers.end()) return;
    for (size_t x : w->second)
      if (!done[x]) ready.push_back(x);
  };
  size_t finished = 0;
  size_t scan = 0;  // moves before it are done
  std::vector<size_t> seen(count, 0);  // walk stamp of the cycle search
  size_t stamp = 0;
  while (finished < count) {
    while (!ready.empty()) {
      size_t k = ready.back();
      ready.pop_back();
      if (done[k] || readers[mv[k].to] != 0) continue;
      uint8_t kind = mv[k].from == plan->moves[k].from ? STEP_MOVE : STEP_FROM_SCRATCH;
      steps->push_back(Step{mv[k].from, mv[k].to, static_cast<uint32_t>(k), kind});
      release(k);
      ++finished;
    }
    if (finished == count) break;
    // Every pending move waits for a pending reader of its destination.
    // Following those waits from any pending move must come back to a move
    // already met: that move lies on a cycle.
    while (scan < count && done[scan]) ++scan;
    ++stamp;
    size_t k = scan;
    while (seen[k] != stamp) {
      seen[k] = stamp;
      size_t next = k;
      for (size_t r : readers_of[mv[k].to])
        if (!done[r] && mv[r].from == mv[k].to) {  // not redirected meanwhile
          next = r;
          break;
        }
      k = next;
    }
    // Open the cycle at k: its value goes to the scratch element first.
    Move& m = mv[k];
    uint32_t scratch = make_id(type_of(m.from), 0);
    bool free_scratch = !plan->zero_used.count(type_of(m.from)) && readers[scratch] == 0 &&
                        !writers.count(scratch);
    if (free_scratch) {
      steps->push_back(Step{m.from, scratch, static_cast<uint32_t>(k), STEP_TO_SCRATCH});
      uint32_t old_from = m.from;
      m.from = scratch;
      readers[scratch]++;
      if (--readers[old_from] == 0) {
        auto w = writers.find(old_from);
        if (w != writers.end())
          for (size_t x : w->second)
            if (!done[x]) ready.push_back(x);
      }
    } else {
      steps->push_back(Step{m.from, m.to, static_cast<uint32_t>(k), STEP_CYCLE});
      release(k);
      ++finished;
    }
  }
}

// The element of a move as a text: "[1][0]" against the old shape, or ""
// for a plain tag.
std::string element_text(const PlanObject& o, uint32_t element) {
  if (o.plain) return "";
  std::string text;
  for (size_t k = o.dims.size(); k-- > 0;) {
    text.insert(0, "[" + std::to_string(element % o.dims[k]) + "]");
    element /= o.dims[k];
  }
  return text;
}

// ---- layouts ----------------------------------------------------------------------

// The object records of one table, raw (170 bytes each) in the table's
// order, which is the name order the plan's merge walks.
struct Layout {
  std::vector<uint8_t> raw;
  size_t count() const { return raw.size() / OBJECT_RECORD_SIZE; }
  void decode(size_t i, ObjectRecord* r) const { object_record_decode(r, raw.data() + i * OBJECT_RECORD_SIZE); }
};

// Reads every record of an open object table. 0, or -1. Throws
// std::bad_alloc.
int layout_of(CtFile* ct, Layout* out) {
  uint32_t total = 0;
  // A table without records has nothing to carry over.
  if (object_count(ct, &total) != 0) total = 0;
  out->raw.assign(static_cast<size_t>(total) * OBJECT_RECORD_SIZE, 0);
  constexpr uint32_t kChunk = 256;
  for (uint32_t i = 0; i < total; i += kChunk) {
    uint32_t n = total - i < kChunk ? total - i : kChunk;
    if (object_read_range(ct, out->raw.data() + static_cast<size_t>(i) * OBJECT_RECORD_SIZE, i, n) != 0) return -1;
  }
  return 0;
}

// Plans the moves of every object found in both layouts (a merge on the
// name). 0, or -1 without memory.
int plan_layouts(LmPlan* plan, const Layout& from, const Layout& to, int debug, LmPrintFn print, void* arg,
                 int* skipped) {
  ObjectRecord o{}, n{};
  size_t i = 0, j = 0;
  bool have_o = false, have_n = false;
  int skips = 0;
  while (i < from.count() && j < to.count()) {
    if (!have_o) from.decode(i, &o), have_o = true;
    if (!have_n) to.decode(j, &n), have_n = true;
    int c = object_name_cmp(o.name, n.name);
    if (c < 0) {
      ++i;
      have_o = false;
    } else if (c > 0) {
      ++j;
      have_n = false;
    } else {
      int rc = lm_plan_object(plan, &o, &n, debug, print, arg);
      if (rc < 0) return -1;
      skips += rc;
      ++i;
      ++j;
      have_o = have_n = false;
    }
  }
  if (skipped) *skipped = skips;
  return 0;
}

// Adds the ids of the elements of new record `n` that the old record `o`
// (null: the object is new) has no element for.
void add_new_elements(const ObjectRecord* o, const ObjectRecord* n, std::vector<uint32_t>* out) {
  uint32_t nd[kMaxDims], od[kMaxDims];
  int nn = parse_dims(n->dimensions, nd);
  if (nn < 0) return;  // no elements the kernel could hold
  int on = o ? parse_dims(o->dimensions, od) : -1;
  // No value was carried over when the number of dimensions changed (the
  // plan skips the object): every element counts as new then.
  bool all = on != nn;
  uint32_t idx[kMaxDims] = {};
  for (;;) {
    bool fresh = all;
    for (int k = 0; k < nn && !fresh; ++k) fresh = idx[k] >= od[k];
    uint32_t element = static_cast<uint32_t>(n->offset) + element_offset(idx, nd, nn);
    if (element > 0xFFFE) break;
    if (fresh) out->push_back(make_id(n->segment, element));
    int k = nn - 1;
    while (k >= 0 && ++idx[k] >= nd[k]) idx[k--] = 0;
    if (k < 0) break;
  }
}

// The elements of `to` that had no element in `from` (see lm_new_elements).
// Throws std::bad_alloc.
void new_elements(const Layout& from, const Layout& to, std::vector<uint32_t>* out) {
  ObjectRecord o{}, n{};
  size_t i = 0;
  bool have_o = false;
  for (size_t j = 0; j < to.count(); ++j) {
    to.decode(j, &n);
    int c = -1;
    while (i < from.count()) {
      if (!have_o) from.decode(i, &o), have_o = true;
      c = object_name_cmp(o.name, n.name);
      if (c >= 0) break;
      ++i;
      have_o = false;
    }
    add_new_elements(i < from.count() && c == 0 ? &o : nullptr, &n, out);
  }
}

// Where the elements `ids` of layout `from` are in layout `to`: the same
// object's element of the same index, when it has one. Throws
// std::bad_alloc.
void map_elements(const Layout& from, const Layout& to, const std::vector<uint32_t>& ids,
                  std::vector<uint32_t>* out) {
  if (ids.empty()) return;
  // The objects of `from` by their first element.
  std::vector<std::pair<uint32_t, uint32_t>> base;  // (segment << 16 | offset, record)
  base.reserve(from.count());
  for (size_t i = 0; i < from.count(); ++i) {
    ObjectRecord r{};
    from.decode(i, &r);
    base.emplace_back(static_cast<uint32_t>(r.segment) << 16 | r.offset, static_cast<uint32_t>(i));
  }
  std::sort(base.begin(), base.end());
  for (uint32_t id : ids) {
    uint32_t key = static_cast<uint32_t>(type_of(id)) << 16 | index_of(id);
    auto at = std::upper_bound(base.begin(), base.end(), std::make_pair(key, 0xFFFFFFFFu));
    if (at == base.begin()) continue;
    --at;
    ObjectRecord o{};
    from.decode(at->second, &o);
    uint32_t od[kMaxDims], nd[kMaxDims];
    int on = parse_dims(o.dimensions, od);
    if (o.segment != type_of(id) || on < 0) continue;
    uint32_t count = 1;
    for (int k = 0; k < on; ++k) count *= od[k];
    uint32_t element = index_of(id) - o.offset;
    if (element >= count) continue;
    // The same name in `to` (binary search in its name order).
    size_t lo = 0, hi = to.count();
    ObjectRecord n{};
    bool found = false;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      to.decode(mid, &n);
      int c = object_name_cmp(n.name, o.name);
      if (c == 0) {
        found = true;
        break;
      }
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    if (!found || parse_dims(n.dimensions, nd) != on) continue;
    uint32_t idx[kMaxDims];
    for (int k = on - 1; k >= 0; --k) {
      idx[k] = element % od[k];
      element /= od[k];
    }
    bool inside = true;
    for (int k = 0; k < on; ++k) inside = inside && idx[k] < nd[k];
    uint32_t to_element = static_cast<uint32_t>(n.offset) + element_offset(idx, nd, on);
    if (inside && to_element <= 0xFFFE) out->push_back(make_id(n.segment, to_element));
  }
}

// ---- journal ----------------------------------------------------------------------
//
// Journal "<app_dir>/ct/livemend.jnl", little-endian, written field by
// field:
//    0  8  "KXLMJNL3"
//    8  4  n, the number of steps
//   12  4  pid of the database's run-time manager (instance 0, slot 0)
//   16  8  its start time (both from kx_last_owner: another database, or
//          the same one made again, has another)
//   24  8  hash of the steps (FNV-1a over from, to, kind of each)
//   32  8  hash of the bytes of the object table the steps lead to (once
//          the active table has it, the change has ended)
//   40  4  a, the object records of the layout the values come from
//   44  4  b, those of the layout they move to
//   48  4  p, the tag ids (of layout b) that take their defaults after the
//          moves: no object had them before, or their value was not carried
//   52  4  q, the records of values not carried that earlier journals held
//   56  8  check of the body: FNV-1a over the bytes from 72 to the states
//   64  8  check of the head: FNV-1a over bytes 0 to 63 (the seal)
//   72     a + b object records of 170 bytes (the two layouts), p tag ids
//          of 4 bytes
//   then   n + 1 states of two bytes: the state (0 to do, 1 done, 2
//          failed, 3 done but the value not carried; the last one: 1 when
//          the defaults were written) and its check, which differs for
//          every state of every step of every journal
//   then   one record per value not carried: the q taken over first, then
//          each appended before its step's state is written: step (4; n
//          for one taken over), tag id in layout b (4), the tag with its
//          element, the value and the new type (each a length byte and its
//          characters), and its check (8, FNV-1a from the seal over the
//          record's bytes).
// A changed byte anywhere fails a check (FNV-1a sees every change of one
// byte), and the size must be what the counts say. The counts are judged
// against the running database's tags before anything is read beyond the
// head: a journal of it holds no more of anything than that.
//
// It is made whole beside its name, synced and renamed into place before
// the first move of its steps, and no move runs without it: when it cannot
// be written nothing moves. Each state is written (pwrite) after its step;
// when one cannot be written the moves stop there. So a database whose
// values are partly moved always has its journal, which goes only once the
// object table of its layout b is the active one. A run that takes up a
// journal first finishes its steps; when its own tables lead elsewhere it
// then makes a new journal from layout b to them (carrying the elements
// still to take defaults and the records of values not carried), which
// replaces the old one. A state written survives a kill of the process;
// the database it describes lives in shared memory and does not survive a
// crash of the machine or a new start of the application, so a journal
// left by one (its owner differs) is set aside, never followed.

constexpr char kJournalMagic[8] = {'K', 'X', 'L', 'M', 'J', 'N', 'L', '3'};
constexpr uint64_t kFnvBasis = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint32_t kNoId = 0xFFFFFFFFu;
// The largest record of a value not carried: step, id, three texts of at
// most 255 characters with their length bytes, check.
constexpr size_t kLostMax = 8 + 3 * 256 + 8;

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * kFnvPrime;
  return h;
}

void put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
void put64(uint8_t* p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | p[k];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

// The check byte of state s of step i: for each step a different start,
// and a different byte for each state (0x5B is odd: s -> check is one to
// one), so that no changed byte of a state slot fits.
uint8_t state_check(uint64_t seal, uint32_t i, uint8_t s) {
  uint64_t h = (seal ^ (static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull)) * kFnvPrime;
  h ^= h >> 29;
  return static_cast<uint8_t>(static_cast<uint8_t>(h) + 0x5Bu * (s + 1u));
}

// The offsets of a journal's parts from its counts: false when they pass
// the largest journal.
bool journal_offsets(LmJournalHead* h) {
  uint64_t layouts = (static_cast<uint64_t>(h->from_count) + h->to_count) * OBJECT_RECORD_SIZE;
  uint64_t states = 2 * (static_cast<uint64_t>(h->steps) + 1);
  uint64_t end = LM_JOURNAL_HEAD + layouts + 4ull * h->pending_count + states;
  if (end > LM_JOURNAL_MAX) return false;
  h->layouts_at = LM_JOURNAL_HEAD;
  h->pending_at = static_cast<size_t>(LM_JOURNAL_HEAD + layouts);
  h->states_at = h->pending_at + 4ull * h->pending_count;
  h->lost_at = static_cast<size_t>(end);
  h->lost_end = h->lost_at;
  return true;
}

// The journal being followed: its descriptor (-1: none, as lm_plan_run
// runs), its name, where its states are, its seal, where the next record of
// a value not carried goes, and the test build's fault.
struct Journal {
  int fd = -1;
  std::string path;
  size_t states_at = 0;
  uint64_t seal = 0;
  off_t end = 0;
  long marks = 0;  // state writes so far
};

// The test build's journal fault: KXLM_JOURNAL_FAIL=<errno name> makes the
// journal's creation (or its opening for writing) fail with that error,
// KXLM_JOURNAL_FAIL=<errno name>:<n> the n-th write of a step's state, as a
// read-only folder or a full disk would. Never in the program users run.
struct JournalFault {
  int err = 0;
  long at = 0;
};
JournalFault journal_fault() {
  JournalFault f;
#ifdef LIVEMEND_STOP_POINTS
  const char* v = getenv("KXLM_JOURNAL_FAIL");
  if (!v) return f;
  static const struct {
    const char* name;
    int err;
  } kNames[] = {{"EROFS", EROFS}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EIO", EIO}};
  for (const auto& n : kNames)
    if (strncmp(v, n.name, strlen(n.name)) == 0) f.err = n.err;
  if (const char* colon = strchr(v, ':')) f.at = atol(colon + 1);
#endif
  return f;
}

// A record of a value not carried, with its check.
std::string lost_record(uint64_t seal, uint32_t step, uint32_t id, const std::string& tag, const std::string& value,
                        const std::string& type) {
  std::string r(8, '\0');
  put32(reinterpret_cast<uint8_t*>(&r[0]), step);
  put32(reinterpret_cast<uint8_t*>(&r[4]), id);
  for (const std::string* t : {&tag, &value, &type}) {
    size_t n = t->size() < 255 ? t->size() : 255;
    r.push_back(static_cast<char>(n));
    r.append(*t, 0, n);
  }
  uint8_t check[8];
  put64(check, fnv(seal, reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  r.append(reinterpret_cast<const char*>(check), 8);
  return r;
}

// Appends bytes to the journal (a record of a value not carried).
bool journal_append(Journal* j, const std::string& bytes) {
  if (io_pwrite_full(j->fd, bytes.data(), bytes.size(), j->end) != IO_OK) return false;
  j->end += static_cast<off_t>(bytes.size());
  return true;
}

// Writes the state of step i with its check.
bool journal_mark(Journal* j, size_t i, uint8_t state) {
  if (j->fd < 0) return true;
  JournalFault f = journal_fault();
  if (f.err && f.at == ++j->marks) {
    errno = f.err;
    return false;
  }
  uint8_t slot[2] = {state, state_check(j->seal, static_cast<uint32_t>(i), state)};
  return io_pwrite_full(j->fd, slot, 2, static_cast<off_t>(j->states_at + 2 * i)) == IO_OK;
}

// A value not carried, as a run names it and a journal keeps it.
struct LostValue {
  uint32_t id;  // in the layout the moves lead to, kNoId when it has none
  std::string tag, value, type;
};

// Runs the steps whose state is ST_TODO, in order, and records each: a
// value not carried first gets its record, then its state. A journal that
// cannot be written stops the run at once (*stopped; the step whose state
// was not written is done again by the next run, which gives the same
// result). Returns the number of failures (moves not done); the values not
// carried go to *lost.
int run_steps(const LmPlan* plan, const std::vector<Step>& steps, std::vector<uint8_t>* states,
              Journal* journal, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg,
              std::vector<LostValue>* lost, bool* stopped) {
  int failures = 0;
  std::vector<bool> scratch_failed(plan->moves.size(), false);
  // Reports a move that was not done: its tag and its own addresses.
  auto report = [&](const Move& m, const char* key, auto... more) {
    char f[16], t[16];
    id_text(f, m.from);
    id_text(t, m.to);
    say(print, arg, msg_get(key), plan->objects[m.object].name.c_str(), f, t, more...);
    ++failures;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const Move& m = plan->moves[s.move];
    uint8_t& state = (*states)[i];
    if (state != ST_TODO) {  // done by an earlier run (its values not carried are named apart)
      if (s.kind == STEP_TO_SCRATCH && state == ST_FAILED) scratch_failed[s.move] = true;
      continue;
    }
    char value[LM_VALUE_TEXT] = "";
    uint8_t now = ST_DONE;
    if (s.kind == STEP_CYCLE || (s.kind == STEP_FROM_SCRATCH && scratch_failed[s.move])) {
      report(m, "E_MIGCYCLE");
      now = ST_FAILED;
    } else if (s.kind == STEP_TO_SCRATCH) {
      if (move(move_arg, s.from, s.to, value) != 0) {
        scratch_failed[s.move] = true;
        now = ST_FAILED;
      }
    } else {
      int err = move(move_arg, s.from, s.to, value);
      if (err == LM_NOT_CARRIED) {
        const PlanObject& o = plan->objects[m.object];
        value[LM_VALUE_TEXT - 1] = '\0';
        LostValue lv{m.to, o.name + element_text(o, m.element), value, o.type};
        if (journal->fd >= 0 &&
            !journal_append(journal, lost_record(journal->seal, static_cast<uint32_t>(i), lv.id, lv.tag, lv.value,
                                                 lv.type))) {
          *stopped = true;
          break;
        }
        say(print, arg, msg_get("W_MIGLOST"), lv.tag.c_str(), "", lv.value.c_str(), lv.type.c_str());
        lost->push_back(std::move(lv));
        now = ST_NOT_CARRIED;
      } else if (err != 0) {
        report(m, "E_MIGMOVE", err);
        now = ST_FAILED;
      }
    }
    if (!journal_mark(journal, i, now)) {
      *stopped = true;
      break;
    }
    state = now;
  }
  return failures;
}

uint64_t steps_hash(const std::vector<Step>& steps) {
  uint64_t h = kFnvBasis;
  auto add = [&h](uint8_t b) { h = (h ^ b) * kFnvPrime; };
  for (const Step& s : steps) {
    for (int k = 0; k < 4; ++k) add(static_cast<uint8_t>(s.from >> (8 * k)));
    for (int k = 0; k < 4; ++k) add(static_cast<uint8_t>(s.to >> (8 * k)));
    add(s.kind);
  }
  return h;
}

// A hash of a file's bytes (FNV-1a over 8-byte words, the size mixed in):
// 0 with *hash, or -1 when it cannot be opened or read (errno set).
int file_hash(const std::string& path, uint64_t* hash) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t h = kFnvBasis;
  uint64_t size = 0;
  uint8_t buf[65536];
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    size += static_cast<uint64_t>(n);
    ssize_t k = 0;
    for (; k + 8 <= n; k += 8) {
      uint64_t w;
      memcpy(&w, buf + k, 8);
      h = (h ^ w) * kFnvPrime;
    }
    for (; k < n; ++k) h = (h ^ buf[k]) * kFnvPrime;
  }
  int err = errno;
  close(fd);
  errno = err;
  *hash = (h ^ size) * kFnvPrime;
  return rc;
}

std::string journal_path(const char* app_dir) { return std::string(app_dir) + "/ct/livemend.jnl"; }
std::string object_path(const char* app_dir, const char* ext) {
  return std::string(app_dir) + "/ct/object." + ext;
}

bool journal_temp(const char* name, void*) { return strcmp(name, "livemend.jnl") == 0; }

// Removes the temporary files of journals whose run was killed while it
// wrote them (afile_sweep knows the names afile_begin makes).
void sweep_journal_temps(const char* app_dir) {
  afile_sweep((std::string(app_dir) + "/ct").c_str(), journal_temp, nullptr);
}

// What lies at the journal's name.
enum JournalSeen {
  JS_NONE,      // nothing: no change was cut short
  JS_OTHER_DB,  // a journal of a database that is gone: nothing of it is in this one
  JS_OURS,      // a journal of this database (head, layouts, states, records)
  JS_BAD,       // a change may have been cut short and its journal cannot be followed
};

struct SeenJournal {
  JournalSeen seen = JS_NONE;
  std::vector<uint8_t> data;
  LmJournalHead head{};
  std::string reason;                 // JS_BAD: why it cannot be followed
  const char* remedy = "I_MIGGIVEUP";  // and what the user can do
  // JS_OURS: its parts.
  Layout from, to;
  std::vector<uint32_t> pending;
  std::vector<uint8_t> states;  // n + 1
  std::vector<LostValue> lost;  // the records that count, taken over ones first, then by step
};

template <typename... A>
std::string text_of(const char* key, A... args) {
  char line[512];
  msg_format(line, sizeof line, msg_get(key), args...);
  return line;
}

// The tags of the running database: the sum of its types' maxima (each
// counted once, also a type every instance keeps apart). No journal of it
// holds more object records, steps or ids.
uint64_t database_tags() {
  uint64_t total = 0;
  int n = kx_get_ntypes();
  for (int i = 0; i < n; ++i) {
    ktype t{};
    if (kx_get_type(i, &t) == 0) total += t.max;
  }
  return total;
}

// The records that count (see lm_journal_parse), taken over ones first,
// then the last of each step whose state says the value was not carried.
void journal_lost(const uint8_t* data, const LmJournalHead& h, std::vector<LostValue>* out) {
  std::vector<LostValue> by_step;
  std::vector<uint32_t> last(h.steps, kNoId);  // index into by_step; bounded by the checked count
  size_t pos = h.lost_at;
  LmJournalLost rec;
  while (lm_journal_lost_next(data, h.lost_end, h.seal, &pos, &rec) == 1) {
    LostValue lv{rec.id, rec.tag, rec.value, rec.type};
    if (rec.step == h.steps) {
      out->push_back(std::move(lv));
    } else if (lm_journal_state(data, &h, rec.step) == ST_NOT_CARRIED) {
      last[rec.step] = static_cast<uint32_t>(by_step.size());
      by_step.push_back(std::move(lv));
    }
  }
  for (uint32_t i = 0; i < h.steps; ++i)
    if (last[i] != kNoId) out->push_back(by_step[last[i]]);
}

// Reads what lies at the journal's name and judges it against this
// database's owner and tags.
void journal_look(const std::string& path, uint32_t owner_pid, uint64_t owner_start, uint64_t room,
                  SeenJournal* sj) {
  // Not blocking: a pipe put in its place must not hold the run.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    sj->seen = JS_BAD;
    sj->reason = text_of("MIGJNL_READ", strerror(errno));
    sj->remedy = "I_MIGACCESS";
    return;
  }
  struct stat st;
  int err = 0;
  bool damaged = false;
  bool other = false;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    sj->reason = text_of("MIGJNL_NOFILE");
  } else if (static_cast<uint64_t>(st.st_size) < LM_JOURNAL_HEAD ||
             static_cast<uint64_t>(st.st_size) > LM_JOURNAL_MAX) {
    damaged = true;
  } else {
    // The head first: whose journal it is, and what its counts claim,
    // judged before anything they size is read.
    uint8_t head[LM_JOURNAL_HEAD];
    if (io_pread_full(fd, head, sizeof head, 0) != IO_OK) {
      err = errno ? errno : EIO;
    } else if (lm_journal_head(head, sizeof head, &sj->head) != 0) {
      damaged = true;
    } else if (sj->head.owner_pid != owner_pid || sj->head.owner_start != owner_start) {
      other = true;
    } else {
      const LmJournalHead& h = sj->head;
      uint64_t most = h.lost_at + (2ull * h.steps + h.inherited_count + 1) * kLostMax;
      if (h.from_count > room || h.to_count > room || h.pending_count > room || h.inherited_count > room ||
          h.steps > 2 * room || static_cast<uint64_t>(st.st_size) < h.lost_at ||
          static_cast<uint64_t>(st.st_size) > most) {
        damaged = true;
      } else {
        sj->data.resize(static_cast<size_t>(st.st_size));
        if (io_pread_full(fd, sj->data.data(), sj->data.size(), 0) != IO_OK) err = errno ? errno : EIO;
      }
    }
  }
  close(fd);
  if (err) {
    sj->reason = text_of("MIGJNL_READ", strerror(err));
    sj->remedy = "I_MIGACCESS";
  }
  if (damaged) sj->reason = text_of("MIGJNL_DAMAGED");
  if (!sj->reason.empty()) {
    sj->seen = JS_BAD;
    return;
  }
  if (other) {
    sj->seen = JS_OTHER_DB;
    return;
  }
  if (lm_journal_parse(sj->data.data(), sj->data.size(), room, &sj->head) != 0) {
    sj->seen = JS_BAD;
    sj->reason = text_of("MIGJNL_DAMAGED");
    return;
  }
  const LmJournalHead& h = sj->head;
  const uint8_t* d = sj->data.data();
  sj->from.raw.assign(d + h.layouts_at, d + h.layouts_at + static_cast<size_t>(h.from_count) * OBJECT_RECORD_SIZE);
  sj->to.raw.assign(d + h.layouts_at + sj->from.raw.size(), d + h.pending_at);
  for (uint32_t k = 0; k < h.pending_count; ++k) sj->pending.push_back(get32(d + h.pending_at + 4 * k));
  for (uint32_t i = 0; i <= h.steps; ++i) sj->states.push_back(static_cast<uint8_t>(lm_journal_state(d, &h, i)));
  journal_lost(d, h, &sj->lost);
  sj->seen = JS_OURS;
}

int done_steps(const SeenJournal& sj) {
  int done = 0;
  for (uint32_t i = 0; i < sj.head.steps; ++i) done += sj.states[i] != ST_TODO;
  return done;
}

// Refuses to move anything over a change that was cut short: names the
// journal, how far the change got, why it cannot be followed, and what the
// user can do.
void refuse(const std::string& path, const SeenJournal& sj, const char* remedy, LmPrintFn print, void* arg) {
  if (sj.seen == JS_OURS)
    say(print, arg, msg_get("E_MIGCUT"), path.c_str(), done_steps(sj), static_cast<int>(sj.head.steps),
        sj.reason.c_str());
  else
    say(print, arg, msg_get("E_MIGCUTX"), path.c_str(), sj.reason.c_str());
  say(print, arg, msg_get("E_MIGNONE"));
  say(print, arg, msg_get(remedy));
}

// What a new journal holds.
struct JournalPlan {
  uint32_t owner_pid = 0;
  uint64_t owner_start = 0;
  uint64_t plan_hash = 0;
  uint64_t target_hash = 0;
  const Layout* from = nullptr;
  const Layout* to = nullptr;
  const std::vector<uint32_t>* pending = nullptr;
  const std::vector<LostValue>* inherited = nullptr;
  uint32_t steps = 0;
};

// Fills the checks of a journal's head and body into its bytes; the seal.
uint64_t seal_head(uint8_t* data, const LmJournalHead& h) {
  put64(data + 56, fnv(kFnvBasis, data + LM_JOURNAL_HEAD, h.states_at - LM_JOURNAL_HEAD));
  uint64_t seal = fnv(kFnvBasis, data, 64);
  put64(data + 64, seal);
  return seal;
}

// Makes a new journal, every step to do: whole beside its name, synced
// and renamed into place (over the journal it follows). 0, or -1 (errno
// set).
int journal_create(const char* app_dir, const JournalPlan& p, Journal* j) {
  JournalFault f = journal_fault();
  if (f.err && f.at == 0) {
    errno = f.err;
    return -1;
  }
  sweep_journal_temps(app_dir);
  LmJournalHead h{};
  h.steps = p.steps;
  h.from_count = static_cast<uint32_t>(p.from->count());
  h.to_count = static_cast<uint32_t>(p.to->count());
  h.pending_count = static_cast<uint32_t>(p.pending->size());
  h.inherited_count = static_cast<uint32_t>(p.inherited->size());
  if (!journal_offsets(&h)) {
    errno = EFBIG;
    return -1;
  }
  std::vector<uint8_t> file(h.lost_at, 0);
  memcpy(file.data(), kJournalMagic, sizeof kJournalMagic);
  put32(&file[8], h.steps);
  put32(&file[12], p.owner_pid);
  put64(&file[16], p.owner_start);
  put64(&file[24], p.plan_hash);
  put64(&file[32], p.target_hash);
  put32(&file[40], h.from_count);
  put32(&file[44], h.to_count);
  put32(&file[48], h.pending_count);
  put32(&file[52], h.inherited_count);
  memcpy(&file[h.layouts_at], p.from->raw.data(), p.from->raw.size());
  memcpy(&file[h.layouts_at + p.from->raw.size()], p.to->raw.data(), p.to->raw.size());
  for (uint32_t k = 0; k < h.pending_count; ++k) put32(&file[h.pending_at + 4 * k], (*p.pending)[k]);
  uint64_t seal = seal_head(file.data(), h);
  for (uint32_t i = 0; i <= h.steps; ++i) {
    file[h.states_at + 2 * i] = ST_TODO;
    file[h.states_at + 2 * i + 1] = state_check(seal, i, ST_TODO);
  }
  for (const LostValue& lv : *p.inherited) {
    std::string r = lost_record(seal, h.steps, lv.id, lv.tag, lv.value, lv.type);
    if (file.size() + r.size() > LM_JOURNAL_MAX) {
      errno = EFBIG;
      return -1;
    }
    file.insert(file.end(), r.begin(), r.end());
  }
  AtomicFile af;
  if (afile_begin(&af, j->path.c_str(), 0644) != AFILE_OK) return -1;
  if (io_write_full(af.fd, file.data(), file.size()) != IO_OK) {
    int e = errno;
    afile_abort(&af);
    errno = e;
    return -1;
  }
  if (afile_commit(&af, AFILE_KEEP_FD) != AFILE_OK) return -1;
  if (j->fd >= 0) close(j->fd);
  j->fd = af.fd;
  j->states_at = h.states_at;
  j->seal = seal;
  j->end = static_cast<off_t>(file.size());
  return 0;
}

// Opens the journal of a change cut short, to go on with it: 0, or -1
// (errno set).
int journal_reopen(const SeenJournal& sj, Journal* j) {
  JournalFault f = journal_fault();
  if (f.err && f.at == 0) {
    errno = f.err;
    return -1;
  }
  j->fd = open(j->path.c_str(), O_RDWR | O_CLOEXEC);
  if (j->fd < 0) return -1;
  j->states_at = sj.head.states_at;
  j->seal = sj.head.seal;
  j->end = static_cast<off_t>(sj.head.lost_end);
  return 0;
}

// Removes the journal and syncs its folder: 0, or an errno.
int journal_unlink(const char* app_dir) {
  sweep_journal_temps(app_dir);
  std::string path = journal_path(app_dir);
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  // The folder synced, so that a removal that was reported stays done.
  int dir = open((std::string(app_dir) + "/ct").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

struct KxMove {
  int tid;
  long count;  // moves asked for so far
};

// Whether the kernel's move can carry the value of `from` (logical type
// src) into a tag of logical type dst, as its conversion rules say: a
// floating-point value past the new type's range or not finite, a long
// analog past an analog's, a text whose number does not fit are skipped.
// When not, the value as a text in `value`. A value that cannot be read
// counts as carried: the move reports what goes wrong.
bool value_carries(int tid, uint32_t from, int src, int dst, char* value) {
  if (src == KX_LT_FLOAT) {
    double v = 0;
    if (kx_read_no_clear(tid, &from, 1, &v) != 0) return true;
    snprintf(value, LM_VALUE_TEXT, "%.14g", v);
    if (isnan(v)) return false;
    if (isinf(v)) return dst == KX_LT_DIGITAL;
    if (dst == KX_LT_ANALOG) return v >= -32768.0 && v <= 32767.0;
    if (dst == KX_LT_LONG) return v >= -2147483648.0 && v <= 2147483647.0;
    return true;
  }
  if (src == KX_LT_LONG) {
    int32_t v = 0;
    if (kx_read_no_clear(tid, &from, 1, &v) != 0) return true;
    snprintf(value, LM_VALUE_TEXT, "%ld", static_cast<long>(v));
    return dst != KX_LT_ANALOG || (v >= -32768 && v <= 32767);
  }
  if (src == KX_LT_MESSAGE) {
    // The kernel reads at most the first 39 characters.
    char text[40] = "";
    kx_msgdesc d{text, static_cast<uint16_t>(sizeof text - 1), 0};
    if (kx_read_no_clear(tid, &from, 1, &d) != 0) return true;
    text[d.len < sizeof text - 1 ? d.len : sizeof text - 1] = '\0';
    snprintf(value, LM_VALUE_TEXT, "\"%s\"", text);
    if (dst == KX_LT_FLOAT) return !isnan(strtod(text, nullptr));
    long long v = strtoll(text, nullptr, 10);
    if (dst == KX_LT_ANALOG) return v >= -32768 && v <= 32767;
    if (dst == KX_LT_LONG) return v >= INT32_MIN && v <= INT32_MAX;
    return true;
  }
  return true;  // digital and analog values fit every other type
}

int kx_move_one(void* arg, uint32_t from, uint32_t to, char* value) {
  KxMove* km = static_cast<KxMove*>(arg);
  int tid = km->tid;
  ++km->count;
#ifdef LIVEMEND_STOP_POINTS
  // The tests' build: KXLM_KILL_AT=<n> kills the run just before its n-th
  // move, as a plant's kill would.
  if (const char* at = getenv("KXLM_KILL_AT"); at && atol(at) == km->count) raise(SIGKILL);
#endif
  // The test build's fault point of every move (the installation has none).
  if (int err = KX_FAULT_POINT("livemend-move")) return err;
  uint32_t ids[2] = {from, to};
  int16_t types[2] = {-1, -1};
  bool carries = true;
  ktype src{};
  if (kx_get_tag_info(ids, 2, types, nullptr) == 0 && types[0] != types[1] &&
      kx_get_type(type_of(from), &src) == 0 && !src.local)
    carries = value_carries(tid, from, types[0], types[1], value);
  if (kx_move(tid, &from, &to) == 0) return carries ? 0 : LM_NOT_CARRIED;
  int err = kx_errno(tid);
  // A mailbox holds a queue of messages, not a value: the kernel moves none,
  // and a moved mailbox starts empty. That is no failure of the migration.
  if (err == KX_EMBXMOVE) return 0;
  return err ? err : -1;
}

}  // namespace

int lm_plan_tables(LmPlan* plan, CtFile* old_ct, CtFile* new_ct, int debug, LmPrintFn print,
                   void* arg, int* skipped) {
  if (!plan || !old_ct || !new_ct) return -1;
  try {
    Layout from, to;
    if (layout_of(old_ct, &from) != 0 || layout_of(new_ct, &to) != 0) return -1;
    return plan_layouts(plan, from, to, debug, print, arg, skipped);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int lm_plan_run(LmPlan* plan, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg, int* lost) {
  if (!plan || !move) return -1;
  int failures = 0;
  std::vector<LostValue> values;
  try {
    std::vector<Step> steps;
    plan_order(plan, &steps);
    std::vector<uint8_t> states(steps.size(), ST_TODO);
    Journal none;
    bool stopped = false;
    failures = run_steps(plan, steps, &states, &none, move, move_arg, print, arg, &values, &stopped);
  } catch (const std::bad_alloc&) {
    return failures + 1;
  }
  int not_carried = static_cast<int>(values.size());
  if (lost) *lost = not_carried;
  return failures + not_carried;
}

int lm_journal_head(const uint8_t* data, size_t size, LmJournalHead* head) {
  if (!data || !head || size < LM_JOURNAL_HEAD) return -1;
  if (memcmp(data, kJournalMagic, sizeof kJournalMagic) != 0) return -1;
  if (fnv(kFnvBasis, data, 64) != get64(data + 64)) return -1;
  LmJournalHead h{};
  h.steps = get32(data + 8);
  h.owner_pid = get32(data + 12);
  h.owner_start = get64(data + 16);
  h.plan_hash = get64(data + 24);
  h.target_hash = get64(data + 32);
  h.from_count = get32(data + 40);
  h.to_count = get32(data + 44);
  h.pending_count = get32(data + 48);
  h.inherited_count = get32(data + 52);
  h.seal = get64(data + 64);
  if (h.steps == 0xFFFFFFFFu || !journal_offsets(&h)) return -1;
  *head = h;
  return 0;
}

int lm_journal_state(const uint8_t* data, const LmJournalHead* head, uint32_t i) {
  return data[head->states_at + 2 * static_cast<size_t>(i)];
}

int lm_journal_parse(const uint8_t* data, size_t size, uint64_t room, LmJournalHead* head) {
  if (!head) return -1;
  LmJournalHead h{};
  if (lm_journal_head(data, size, &h) != 0) return -1;
  // Counts the database could not hold, or a size they do not give.
  if (h.from_count > room || h.to_count > room || h.pending_count > room || h.inherited_count > room ||
      h.steps > 2 * room || size < h.lost_at)
    return -1;
  if (fnv(kFnvBasis, data + LM_JOURNAL_HEAD, h.states_at - LM_JOURNAL_HEAD) != get64(data + 56)) return -1;
  uint32_t lost_states = 0;
  for (uint32_t i = 0; i <= h.steps; ++i) {
    uint8_t s = data[h.states_at + 2 * static_cast<size_t>(i)];
    uint8_t c = data[h.states_at + 2 * static_cast<size_t>(i) + 1];
    if (s > ST_NOT_CARRIED || (i == h.steps && s > ST_DONE) || c != state_check(h.seal, i, s)) return -1;
    lost_states += i < h.steps && s == ST_NOT_CARRIED;
  }
  // The records: the taken over ones, then those of steps. Every value not
  // carried has its record; one at the end whose step is still to do may
  // be cut or unchecked (its run was killed writing it): it is left out.
  size_t pos = h.lost_at;
  LmJournalLost rec;
  uint32_t inherited = 0;
  std::vector<bool> recorded;
  uint32_t covered = 0;
  while (pos < size) {
    size_t at = pos;
    if (lm_journal_lost_next(data, size, h.seal, &pos, &rec) != 1) {
      if (size - at < 4) return -1;
      uint32_t step = get32(data + at);
      if (step >= h.steps || data[h.states_at + 2 * static_cast<size_t>(step)] != ST_TODO) return -1;
      pos = at;
      break;
    }
    if (rec.step > h.steps) return -1;
    if (rec.step == h.steps) {
      // Taken over from an earlier journal: all of them first.
      if (!recorded.empty()) return -1;
      ++inherited;
      continue;
    }
    if (data[h.states_at + 2 * static_cast<size_t>(rec.step)] != ST_NOT_CARRIED) {
      if (data[h.states_at + 2 * static_cast<size_t>(rec.step)] == ST_TODO) continue;  // killed before its state
      return -1;
    }
    if (recorded.empty()) recorded.assign(h.steps, false);
    if (!recorded[rec.step]) ++covered;
    recorded[rec.step] = true;
  }
  if (inherited != h.inherited_count || covered != lost_states) return -1;
  h.lost_end = pos;
  *head = h;
  return 0;
}

int lm_journal_lost_next(const uint8_t* data, size_t end, uint64_t seal, size_t* pos, LmJournalLost* rec) {
  if (!data || !pos || !rec || *pos > end || end - *pos < 8) return 0;
  size_t p = *pos;
  rec->step = get32(data + p);
  rec->id = get32(data + p + 4);
  p += 8;
  char* texts[] = {rec->tag, rec->value, rec->type};
  for (char* t : texts) {
    if (p >= end) return 0;
    size_t n = data[p++];
    if (end - p < n) return 0;
    memcpy(t, data + p, n);
    t[n] = '\0';
    p += n;
  }
  if (end - p < 8 || fnv(seal, data + *pos, p - *pos) != get64(data + p)) return 0;
  *pos = p + 8;
  return 1;
}

int lm_journal_seal(uint8_t* data, size_t size) {
  if (!data || size < LM_JOURNAL_HEAD || memcmp(data, kJournalMagic, sizeof kJournalMagic) != 0) return -1;
  put64(data + 64, fnv(kFnvBasis, data, 64));
  LmJournalHead h{};
  if (lm_journal_head(data, size, &h) != 0 || size < h.lost_at) return -1;
  uint64_t seal = seal_head(data, h);
  for (uint32_t i = 0; i <= h.steps; ++i) {
    size_t at = h.states_at + 2 * static_cast<size_t>(i);
    data[at + 1] = state_check(seal, i, data[at]);
  }
  // Each record's check, as far as the records can be told apart.
  size_t p = h.lost_at;
  while (size - p >= 8) {
    size_t q = p + 8;
    bool whole = true;
    for (int t = 0; t < 3 && whole; ++t) {
      if (q >= size) whole = false;
      else if (size - q - 1 < data[q]) whole = false;
      else q += 1 + data[q];
    }
    if (!whole || size - q < 8) break;
    put64(data + q, fnv(seal, data + p, q - p));
    p = q + 8;
  }
  return 0;
}

int lm_journal_remove(const char* app_dir) {
  if (!app_dir) return EINVAL;
  return journal_unlink(app_dir);
}

struct LmMigration {
  int tid = -1;
  std::string app_dir;
  Journal journal;
  int skipped = 0;
  int failures = 0;
  int named = 0;  // values not carried that earlier runs of the change recorded, named again
  // A journal of this database taken up: its steps run first.
  bool resume = false;
  SeenJournal prev;
  LmPlan* prev_plan = nullptr;
  std::vector<Step> prev_steps;
  // The moves of the current tables, from the layout the values are in.
  Layout from, target;
  uint64_t target_hash = 0;
  bool to_cto = false;
  bool new_journal = false;  // a journal of these moves is made (replacing one taken up)
  LmPlan* plan = nullptr;
  std::vector<Step> steps;
  std::vector<uint8_t> states;
  std::vector<uint32_t> pending;     // elements of the target that take their defaults
  std::vector<LostValue> inherited;  // values not carried of earlier journals, for a new one
  std::vector<uint32_t> lost_ids;    // every element that takes its default (the result)
  uint32_t owner_pid = 0;
  uint64_t owner_start = 0;
  ~LmMigration() {
    if (journal.fd >= 0) close(journal.fd);
    lm_plan_free(plan);
    lm_plan_free(prev_plan);
  }
};

namespace {

// Plans the moves from the layout the values are in to the target, judges
// the journal found and takes it up (see lm_migration_begin).
int plan_journal(LmMigration* m, int newer, int debug, LmPrintFn print, void* arg, SeenJournal& sj) {
  const char* app_dir = m->app_dir.c_str();
  if (sj.seen == JS_BAD) {
    refuse(m->journal.path, sj, sj.remedy, print, arg);
    return LM_MIG_REFUSED;
  }
  if (sj.seen == JS_OTHER_DB) say(print, arg, msg_get("W_MIGJNL"), m->journal.path.c_str());
  m->resume = sj.seen == JS_OURS;
  m->to_cto = newer == 1;
  if (!m->resume && !m->to_cto) {
    // The values are laid out by the active table, which stays: nothing to
    // move. A journal of another database is of no use any more.
    if (sj.seen == JS_OTHER_DB) {
      if (int err = journal_unlink(app_dir)) {
        say(print, arg, msg_get("E_DELFILE"), m->journal.path.c_str(), strerror(err));
        ++m->failures;
      }
    }
    return 0;
  }
  const char* target_ext = m->to_cto ? "cto" : "ct";
  CtFile ct{};
  if (object_open_ext(&ct, app_dir, target_ext) != CT_OK) {
    say(print, arg, msg_get("cantopen"), object_path(app_dir, target_ext).c_str());
    return -1;
  }
  int rc = layout_of(&ct, &m->target);
  ct_close(&ct);
  if (rc != 0 || file_hash(object_path(app_dir, target_ext), &m->target_hash) != 0) {
    say(print, arg, msg_get("readerr"), object_path(app_dir, target_ext).c_str());
    return -1;
  }
  if (m->resume) {
    // The values are laid out by the journal's layout b once its steps are
    // done; its plan is made again from its own layouts.
    m->prev_plan = lm_plan_new();
    if (!m->prev_plan || plan_layouts(m->prev_plan, sj.from, sj.to, 0, nullptr, nullptr, nullptr) != 0) return -1;
    plan_order(m->prev_plan, &m->prev_steps);
    if (m->prev_steps.size() != sj.head.steps || steps_hash(m->prev_steps) != sj.head.plan_hash) {
      sj.reason = text_of("MIGJNL_DAMAGED");
      refuse(m->journal.path, sj, "I_MIGGIVEUP", print, arg);
      return LM_MIG_REFUSED;
    }
    if (journal_reopen(sj, &m->journal) != 0) {
      sj.reason = text_of("MIGJNL_WRITE", strerror(errno));
      refuse(m->journal.path, sj, "I_MIGACCESS", print, arg);
      return LM_MIG_REFUSED;
    }
    // A change whose moves and defaults are done and whose table is the
    // active one has ended (its run was killed before the journal went).
    bool ended = sj.states[sj.head.steps] == ST_DONE && !m->to_cto && m->target_hash == sj.head.target_hash;
    if (sj.head.steps > 0 && !ended)
      say(print, arg, msg_get("I_MIGRESUME"), done_steps(sj), static_cast<int>(sj.head.steps));
    m->from = sj.to;
  } else {
    if (object_open_ext(&ct, app_dir, "ct") != CT_OK) {
      say(print, arg, msg_get("cantopen"), object_path(app_dir, "ct").c_str());
      return -1;
    }
    rc = layout_of(&ct, &m->from);
    ct_close(&ct);
    if (rc != 0) {
      say(print, arg, msg_get("readerr"), object_path(app_dir, "ct").c_str());
      return -1;
    }
  }
  m->plan = lm_plan_new();
  if (!m->plan) return -1;
  if (m->from.raw != m->target.raw &&
      plan_layouts(m->plan, m->from, m->target, debug, print, arg, &m->skipped) != 0)
    return -1;
  plan_order(m->plan, &m->steps);
  m->states.assign(m->steps.size(), ST_TODO);
  // The elements that take their defaults once the moves are done: those
  // the layout the values come from has not, and those an unfinished
  // journal still owed them (taken to the target's addresses).
  new_elements(m->from, m->target, &m->pending);
  if (m->resume && sj.states[sj.head.steps] != ST_DONE) {
    std::vector<uint32_t> owed = sj.pending;
    for (const LostValue& lv : sj.lost)
      if (lv.id != kNoId) owed.push_back(lv.id);
    map_elements(sj.to, m->target, owed, &m->pending);
  }
  // A journal taken up stays the journal of the moves when it leads to
  // these very tables; otherwise a new one replaces it once its steps are
  // done. Without one, moves need a journal of their own.
  m->new_journal = m->resume ? m->target_hash != sj.head.target_hash : !m->steps.empty();
  if (m->resume) {
    m->named += static_cast<int>(sj.lost.size());
    for (const LostValue& lv : sj.lost)
      say(print, arg, msg_get("W_MIGLOST"), lv.tag.c_str(), "", lv.value.c_str(), lv.type.c_str());
    if (m->new_journal) {
      std::vector<uint32_t> ids, mapped;
      for (const LostValue& lv : sj.lost) {
        ids.assign(1, lv.id);
        mapped.clear();
        if (lv.id != kNoId) map_elements(sj.to, m->target, ids, &mapped);
        m->inherited.push_back(LostValue{mapped.empty() ? kNoId : mapped[0], lv.tag, lv.value, lv.type});
      }
    } else if (sj.states[sj.head.steps] != ST_DONE) {
      for (const LostValue& lv : sj.lost)
        if (lv.id != kNoId) m->lost_ids.push_back(lv.id);
    }
    m->prev = std::move(sj);
  } else if (sj.seen == JS_OTHER_DB && !m->new_journal) {
    if (int err = journal_unlink(app_dir)) {
      say(print, arg, msg_get("E_DELFILE"), m->journal.path.c_str(), strerror(err));
      ++m->failures;
    }
  }
  return 0;
}

// Makes the journal of the current moves (replacing one taken up). 0, or
// -1 (errno set).
int make_journal(LmMigration* m) {
  JournalPlan p;
  p.owner_pid = m->owner_pid;
  p.owner_start = m->owner_start;
  p.plan_hash = steps_hash(m->steps);
  p.target_hash = m->target_hash;
  p.from = &m->from;
  p.to = &m->target;
  std::sort(m->pending.begin(), m->pending.end());
  m->pending.erase(std::unique(m->pending.begin(), m->pending.end()), m->pending.end());
  p.pending = &m->pending;
  p.inherited = &m->inherited;
  p.steps = static_cast<uint32_t>(m->steps.size());
  return journal_create(m->app_dir.c_str(), p, &m->journal);
}

}  // namespace

int lm_migration_begin(int tid, const char* app_dir, int newer, int debug, LmPrintFn print, void* arg,
                       LmMigration** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!app_dir) return -1;
  LmMigration* m = new (std::nothrow) LmMigration();
  if (!m) return -1;
  int rc = -1;
  try {
    m->tid = tid;
    m->app_dir = app_dir;
    m->journal.path = journal_path(app_dir);
    if (kx_last_owner(0, &m->owner_pid, &m->owner_start) != 0) m->owner_pid = 0, m->owner_start = 0;
    SeenJournal sj;
    journal_look(m->journal.path, m->owner_pid, m->owner_start, database_tags(), &sj);
    rc = plan_journal(m, newer, debug, print, arg, sj);
  } catch (const std::bad_alloc&) {
    rc = -1;
  }
  if (rc != 0) {
    delete m;
    return rc;
  }
  *out = m;
  return 0;
}

void lm_migration_abandon(LmMigration* m) { delete m; }

int lm_migration_to_cto(const LmMigration* m) { return m && m->to_cto ? 1 : 0; }

int lm_migration_resumed(const LmMigration* m) { return m && m->resume ? 1 : 0; }

int lm_migration_target_unchanged(const LmMigration* m) {
  if (!m) return 0;
  if (!m->to_cto) return 1;
  uint64_t h = 0;
  errno = 0;
  if (file_hash(object_path(m->app_dir.c_str(), "cto"), &h) != 0) {
    // Gone is made again (by whoever removed it); a look that failed
    // cannot tell either way.
    if (errno == ENOENT) return 0;
    if (errno == 0) errno = EIO;
    return -1;
  }
  return h == m->target_hash ? 1 : 0;
}

int lm_migration_finish(LmMigration* m, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  if (!m) return -1;
  bool stopped = false;
  bool refused = false;
  int not_carried = 0;
  try {
    KxMove km{m->tid, 0};
    std::vector<LostValue> values;
    const std::vector<uint8_t>* states = &m->states;
    // The journal taken up first: its steps lead the values to its layout b.
    std::vector<uint8_t> prev_states;
    if (m->resume) {
      prev_states.assign(m->prev.states.begin(), m->prev.states.begin() + m->prev_steps.size());
      states = &prev_states;
      m->failures += run_steps(m->prev_plan, m->prev_steps, &prev_states, &m->journal, kx_move_one, &km, print,
                               arg, &values, &stopped);
      not_carried += static_cast<int>(values.size());
      if (!stopped && m->new_journal) {
        // Those values take their defaults at the target's addresses, and
        // the new journal names them too.
        std::vector<uint32_t> ids, mapped;
        for (const LostValue& lv : values) {
          ids.assign(1, lv.id);
          mapped.clear();
          map_elements(m->prev.to, m->target, ids, &mapped);
          uint32_t id = mapped.empty() ? kNoId : mapped[0];
          if (id != kNoId) m->pending.push_back(id);
          m->inherited.push_back(LostValue{id, lv.tag, lv.value, lv.type});
        }
      } else {
        for (const LostValue& lv : values) m->lost_ids.push_back(lv.id);
      }
      values.clear();
    }
    if (!stopped && m->new_journal) {
      states = &m->states;
      if (make_journal(m) != 0) {
        int err = errno;
        if (m->resume)
          say(print, arg, msg_get("E_MIGJNLSTOP"), m->journal.path.c_str(), strerror(err), 0, static_cast<int>(m->steps.size()));
        else
          say(print, arg, msg_get("E_MIGJNLNEW"), m->journal.path.c_str(), strerror(err));
        refused = true;
      }
    }
    if (!stopped && !refused && !m->steps.empty()) {
      states = &m->states;
      m->failures += run_steps(m->plan, m->steps, &m->states, &m->journal, kx_move_one, &km, print, arg, &values,
                               &stopped);
      not_carried += static_cast<int>(values.size());
      for (const LostValue& lv : values) m->lost_ids.push_back(lv.id);
    }
    if (stopped) {
      int err = errno;
      int done = 0;
      for (uint8_t st : *states) done += st != ST_TODO;
      say(print, arg, msg_get("E_MIGJNLSTOP"), m->journal.path.c_str(), strerror(err), done, static_cast<int>(states->size()));
      refused = true;
    }
    m->lost_ids.insert(m->lost_ids.end(), m->pending.begin(), m->pending.end());
    std::sort(m->lost_ids.begin(), m->lost_ids.end());
    m->lost_ids.erase(std::unique(m->lost_ids.begin(), m->lost_ids.end()), m->lost_ids.end());
  } catch (const std::bad_alloc&) {
    ++m->failures;
  }
  int named = m->named + not_carried;
  if (lost) lost->named = named;
  if (refused) return LM_MIG_REFUSED;
  if (lost && !m->lost_ids.empty()) {
    lost->ids = static_cast<uint32_t*>(malloc(m->lost_ids.size() * sizeof(uint32_t)));
    if (lost->ids) {
      memcpy(lost->ids, m->lost_ids.data(), m->lost_ids.size() * sizeof(uint32_t));
      lost->count = m->lost_ids.size();
    } else {
      ++m->failures;
    }
  }
  bool clean = m->failures == 0 && m->skipped == 0 && named == 0;
  return clean ? 0 : -1;
}

int lm_migration_defaults_given(LmMigration* m) {
  if (!m || m->journal.fd < 0) return 0;
  size_t end = m->new_journal || !m->resume ? m->steps.size() : m->prev_steps.size();
  if (!journal_mark(&m->journal, end, ST_DONE)) return errno ? errno : EIO;
  return 0;
}

namespace {

int whole_migration(int tid, const char* app_dir, int newer, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  LmMigration* m = nullptr;
  int rc = lm_migration_begin(tid, app_dir, newer, 0, print, arg, &m);
  if (rc != 0) return rc;
  rc = lm_migration_finish(m, print, arg, lost);
  if (rc != LM_MIG_REFUSED && lm_migration_defaults_given(m) != 0) rc = -1;
  delete m;
  return rc;
}

}  // namespace

int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg, LmLost* lost) {
  (void)debug;
  return whole_migration(tid, app_dir, 1, print, arg, lost);
}

int lm_journal_settle(int tid, const char* app_dir, LmPrintFn print, void* arg, LmLost* lost) {
  return whole_migration(tid, app_dir, 0, print, arg, lost);
}

int lm_new_elements(CtFile* old_ct, CtFile* new_ct, uint32_t** ids, size_t* count) {
  if (!old_ct || !new_ct || !ids || !count) return -1;
  *ids = nullptr;
  *count = 0;
  std::vector<uint32_t> found;
  try {
    Layout from, to;
    if (layout_of(old_ct, &from) != 0 || layout_of(new_ct, &to) != 0) return -1;
    new_elements(from, to, &found);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::sort(found.begin(), found.end());
  if (found.empty()) return 0;
  *ids = static_cast<uint32_t*>(malloc(found.size() * sizeof(uint32_t)));
  if (!*ids) return -1;
  memcpy(*ids, found.data(), found.size() * sizeof(uint32_t));
  *count = found.size();
  return 0;
}
