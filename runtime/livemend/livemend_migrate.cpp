// Value migration between the old and the new object table (see
// livemend_migrate.h).
//
// Ordering (lm_plan_run): every pending move counts as a reader of its
// source address. A move is ready when no other pending move still reads its
// destination; running it releases its source, which may make the moves
// that write that source ready. When nothing is ready, the pending moves
// wait on each other in cycles: one move of a cycle gets its source copied
// into the scratch element (index 0 of the source's type) and reads from
// there, which opens the cycle into a chain.
#include "runtime/livemend/livemend_migrate.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"

namespace {

constexpr int kMaxDims = 16;

struct Move {
  uint32_t from;
  uint32_t to;
  uint32_t object;  // index into LmPlan::names
};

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
  std::vector<std::string> names;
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
  uint32_t object = static_cast<uint32_t>(plan->names.size());
  try {
    plan->names.emplace_back(n->name);
    for (;;) {
      uint32_t from = old_base + (element_offset(idx, od, on) << 16);
      uint32_t to = new_base + (element_offset(idx, nd, on) << 16);
      if (from != to) plan->moves.push_back(Move{from, to, object});
      int k = on - 1;
      while (k >= 0 && ++idx[k] >= bound[k]) idx[k--] = 0;
      if (k < 0) break;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int lm_plan_tables(LmPlan* plan, CtFile* old_ct, CtFile* new_ct, int debug, LmPrintFn print,
                   void* arg, int* skipped) {
  if (!plan || !old_ct || !new_ct) return -1;
  uint32_t old_total = 0, new_total = 0;
  // A table without records has nothing to carry over.
  if (object_count(old_ct, &old_total) != 0) old_total = 0;
  if (object_count(new_ct, &new_total) != 0) new_total = 0;
  uint8_t ob[OBJECT_RECORD_SIZE], nb[OBJECT_RECORD_SIZE];
  ObjectRecord o{}, n{};
  uint32_t i = 0, j = 0;
  bool have_o = false, have_n = false;
  int skips = 0;
  while (i < old_total && j < new_total) {
    if (!have_o) {
      if (object_read_range(old_ct, ob, i, 1) != 0) return -1;
      object_record_decode(&o, ob);
      have_o = true;
    }
    if (!have_n) {
      if (object_read_range(new_ct, nb, j, 1) != 0) return -1;
      object_record_decode(&n, nb);
      have_n = true;
    }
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

int lm_plan_run(LmPlan* plan, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg) {
  if (!plan || !move) return -1;
  std::vector<Move>& mv = plan->moves;
  const size_t count = mv.size();
  int failures = 0;
  try {
    std::unordered_map<uint32_t, size_t> readers;              // pending reads per address
    std::unordered_map<uint32_t, std::vector<size_t>> writers;  // moves per destination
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

    // Reports a failed move: its tag, addresses and what the text adds.
    auto report = [&](const Move& m, const char* key, auto... more) {
      char f[16], t[16];
      id_text(f, m.from);
      id_text(t, m.to);
      say(print, arg, msg_get(key), plan->names[m.object].c_str(), f, t, more...);
      ++failures;
    };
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
        int err = move(move_arg, mv[k].from, mv[k].to);
        if (err != 0) report(mv[k], "E_MIGMOVE", err);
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
      if (free_scratch && move(move_arg, m.from, scratch) == 0) {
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
        report(m, "E_MIGCYCLE");
        release(k);
        ++finished;
      }
    }
  } catch (const std::bad_alloc&) {
    return failures + 1;
  }
  return failures;
}

namespace {

struct KxMove {
  int tid;
};

int kx_move_one(void* arg, uint32_t from, uint32_t to) {
  int tid = static_cast<KxMove*>(arg)->tid;
  if (kx_move(tid, &from, &to) == 0) return 0;
  int err = kx_errno(tid);
  // A mailbox holds a queue of messages, not a value: the kernel moves none,
  // and a moved mailbox starts empty. That is no failure of the migration.
  if (err == KX_EMBXMOVE) return 0;
  return err ? err : -1;
}

}  // namespace

int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg) {
  CtFile old_ct{}, new_ct{};
  if (object_open_ext(&new_ct, app_dir, "cto") != CT_OK) {
    say(print, arg, msg_get("cantopen"), (std::string(app_dir) + "/ct/object.cto").c_str());
    return -1;
  }
  if (object_open_ext(&old_ct, app_dir, "ct") != CT_OK) {
    say(print, arg, msg_get("cantopen"), (std::string(app_dir) + "/ct/object.ct").c_str());
    ct_close(&new_ct);
    return -1;
  }
  LmPlan* plan = lm_plan_new();
  int skipped = 0;
  int rc = plan ? lm_plan_tables(plan, &old_ct, &new_ct, debug, print, arg, &skipped) : -1;
  ct_close(&old_ct);
  ct_close(&new_ct);
  if (rc == 0) {
    KxMove km{tid};
    if (lm_plan_run(plan, kx_move_one, &km, print, arg) != 0) rc = -1;
  } else {
    say(print, arg, msg_get("readerr"), (std::string(app_dir) + "/ct/object.ct").c_str());
  }
  lm_plan_free(plan);
  return rc == 0 && skipped == 0 ? 0 : -1;
}

namespace {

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

}  // namespace

int lm_new_elements(CtFile* old_ct, CtFile* new_ct, uint32_t** ids, size_t* count) {
  if (!old_ct || !new_ct || !ids || !count) return -1;
  *ids = nullptr;
  *count = 0;
  uint32_t total = 0;
  if (object_count(new_ct, &total) != 0) total = 0;
  std::vector<uint32_t> found;
  try {
    for (uint32_t j = 0; j < total; ++j) {
      uint8_t raw[OBJECT_RECORD_SIZE];
      if (object_read_range(new_ct, raw, j, 1) != 0) return -1;
      ObjectRecord n{}, o{};
      object_record_decode(&n, raw);
      add_new_elements(object_find(old_ct, n.name, &o) == 0 ? &o : nullptr, &n, &found);
    }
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
