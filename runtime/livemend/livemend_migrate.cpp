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
// Journal "<app_dir>/ct/livemend.jnl", little-endian, written field by
// field:
//   0  8  "KXLMJNL1"
//   8  4  number of steps
//  12  4  pid of the database's run-time manager (instance 0, slot 0)
//  16  8  its start time (both from kx_last_owner: another database, or
//         the same one made again, has another)
//  24  8  hash of the steps (FNV-1a over from, to, kind of each)
//  32  n  one state byte per step (0 to do, 1 done, 2 failed, 3 done but
//         the value not carried)
// It is made whole beside its name, synced and renamed into place before
// the first move; each state byte is written (pwrite) after its step. A
// state written survives a kill of the process; the database it describes
// lives in shared memory and does not survive a crash of the machine, so a
// journal left by one (its owner differs) is set aside, never followed.
#include "runtime/livemend/livemend_migrate.h"

#include <dirent.h>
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

// The journal being followed: its descriptor (-1: none, the steps run
// without one) and its name.
struct Journal {
  int fd = -1;
  std::string path;
};

// Writes the state of step i; a journal that cannot be written is reported
// once and the steps go on without it.
bool journal_mark(Journal* j, size_t i, uint8_t state, LmPrintFn print, void* arg) {
  if (j->fd < 0) return true;
  if (io_pwrite_full(j->fd, &state, 1, static_cast<off_t>(LM_JOURNAL_HEAD + i)) == IO_OK) return true;
  say(print, arg, msg_get("E_MIGJNL"), j->path.c_str(), errno);
  close(j->fd);
  j->fd = -1;
  return false;
}

// Runs the steps whose state is ST_TODO, in order, and records each.
// Returns the number of failures (moves not done, journal writes lost);
// *lost counts the values not carried over.
int run_steps(const LmPlan* plan, const std::vector<Step>& steps, std::vector<uint8_t>* states,
              Journal* journal, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg, int* lost,
              std::vector<uint32_t>* lost_ids) {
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
    if (state != ST_TODO) {  // done by an earlier run
      if (s.kind == STEP_TO_SCRATCH && state == ST_FAILED) scratch_failed[s.move] = true;
      if (state == ST_NOT_CARRIED && lost_ids) lost_ids->push_back(m.to);
      continue;
    }
    char value[LM_VALUE_TEXT] = "";
    state = ST_DONE;
    if (s.kind == STEP_CYCLE || (s.kind == STEP_FROM_SCRATCH && scratch_failed[s.move])) {
      report(m, "E_MIGCYCLE");
      state = ST_FAILED;
    } else if (s.kind == STEP_TO_SCRATCH) {
      if (move(move_arg, s.from, s.to, value) != 0) {
        scratch_failed[s.move] = true;
        state = ST_FAILED;
      }
    } else {
      int err = move(move_arg, s.from, s.to, value);
      if (err == LM_NOT_CARRIED) {
        const PlanObject& o = plan->objects[m.object];
        value[LM_VALUE_TEXT - 1] = '\0';
        say(print, arg, msg_get("W_MIGLOST"), o.name.c_str(), element_text(o, m.element).c_str(), value,
            o.type.c_str());
        if (lost) ++*lost;
        if (lost_ids) lost_ids->push_back(m.to);
        state = ST_NOT_CARRIED;
      } else if (err != 0) {
        report(m, "E_MIGMOVE", err);
        state = ST_FAILED;
      }
    }
    if (!journal_mark(journal, i, state, print, arg)) ++failures;
  }
  return failures;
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

constexpr char kJournalMagic[8] = {'K', 'X', 'L', 'M', 'J', 'N', 'L', '1'};

uint64_t steps_hash(const std::vector<Step>& steps) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (const Step& s : steps) {
    for (int k = 0; k < 4; ++k) add(static_cast<uint8_t>(s.from >> (8 * k)));
    for (int k = 0; k < 4; ++k) add(static_cast<uint8_t>(s.to >> (8 * k)));
    add(s.kind);
  }
  return h;
}

std::string journal_path(const char* app_dir) { return std::string(app_dir) + "/ct/livemend.jnl"; }

// Removes the temporary files of journals whose run was killed while it
// wrote them (".livemend.jnl.<8 characters>", as afile_begin names them).
void sweep_journal_temps(const char* app_dir) {
  std::string dir = std::string(app_dir) + "/ct";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  static const char kPrefix[] = ".livemend.jnl.";
  while (struct dirent* e = readdir(d))
    if (strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) == 0 && strlen(e->d_name) == sizeof kPrefix - 1 + 8)
      unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
}

// Reads the whole journal at path into *data: 0, 1 when there is none, -1
// when it cannot be read (or is far larger than any journal of `steps`).
int journal_read(const std::string& path, size_t steps, std::vector<uint8_t>* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  struct stat st;
  int rc = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= LM_JOURNAL_HEAD + steps) {
    data->resize(static_cast<size_t>(st.st_size));
    if (io_read_full(fd, data->data(), data->size()) == IO_OK) rc = 0;
  }
  close(fd);
  return rc;
}

// Opens the journal for these steps: the states of a journal of this plan
// and database are taken over (*resumed), any other journal is reported
// and a new one made with every step to do. 0, or -1 when no journal could
// be made (reported; the steps then run without one).
int journal_open(const char* app_dir, const std::vector<Step>& steps, Journal* j,
                 std::vector<uint8_t>* states, bool* resumed, LmPrintFn print, void* arg) {
  *resumed = false;
  j->path = journal_path(app_dir);
  LmJournalHead want{static_cast<uint32_t>(steps.size()), 0, 0, steps_hash(steps)};
  if (kx_last_owner(0, &want.owner_pid, &want.owner_start) != 0) want.owner_pid = 0, want.owner_start = 0;
  std::vector<uint8_t> data;
  int rc = journal_read(j->path, steps.size(), &data);
  if (rc == 0) {
    LmJournalHead head{};
    const uint8_t* old_states = nullptr;
    if (lm_journal_parse(data.data(), data.size(), &head, &old_states) == 0 && head.steps == want.steps &&
        head.owner_pid == want.owner_pid && head.owner_start == want.owner_start &&
        head.plan_hash == want.plan_hash) {
      j->fd = open(j->path.c_str(), O_RDWR | O_CLOEXEC);
      if (j->fd >= 0) {
        states->assign(old_states, old_states + head.steps);
        *resumed = true;
        return 0;
      }
    }
  }
  if (rc != 1) say(print, arg, msg_get("W_MIGJNL"), j->path.c_str());
  sweep_journal_temps(app_dir);
  states->assign(steps.size(), ST_TODO);
  std::vector<uint8_t> file(LM_JOURNAL_HEAD + steps.size(), ST_TODO);
  memcpy(file.data(), kJournalMagic, sizeof kJournalMagic);
  put32(&file[8], want.steps);
  put32(&file[12], want.owner_pid);
  put64(&file[16], want.owner_start);
  put64(&file[24], want.plan_hash);
  AtomicFile af;
  if (afile_begin(&af, j->path.c_str(), 0644) == AFILE_OK) {
    if (io_write_full(af.fd, file.data(), file.size()) != IO_OK) {
      afile_abort(&af);
    } else if (afile_commit(&af, AFILE_KEEP_FD) == AFILE_OK) {
      j->fd = af.fd;
      return 0;
    }
  }
  say(print, arg, msg_get("E_MIGJNL"), j->path.c_str(), errno);
  return -1;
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

int lm_plan_run(LmPlan* plan, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg, int* lost) {
  if (!plan || !move) return -1;
  int not_carried = 0;
  int failures = 0;
  try {
    std::vector<Step> steps;
    plan_order(plan, &steps);
    std::vector<uint8_t> states(steps.size(), ST_TODO);
    Journal none;
    failures = run_steps(plan, steps, &states, &none, move, move_arg, print, arg, &not_carried, nullptr);
  } catch (const std::bad_alloc&) {
    return failures + 1;
  }
  if (lost) *lost = not_carried;
  return failures + not_carried;
}

int lm_journal_parse(const uint8_t* data, size_t size, LmJournalHead* head, const uint8_t** states) {
  if (!data || !head || !states || size < LM_JOURNAL_HEAD) return -1;
  if (memcmp(data, kJournalMagic, sizeof kJournalMagic) != 0) return -1;
  head->steps = get32(data + 8);
  head->owner_pid = get32(data + 12);
  head->owner_start = get64(data + 16);
  head->plan_hash = get64(data + 24);
  if (size - LM_JOURNAL_HEAD != head->steps) return -1;
  for (size_t i = LM_JOURNAL_HEAD; i < size; ++i)
    if (data[i] > ST_NOT_CARRIED) return -1;
  *states = data + LM_JOURNAL_HEAD;
  return 0;
}

int lm_journal_remove(const char* app_dir) {
  if (!app_dir) return EINVAL;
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

int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  int not_carried = 0;
  std::vector<uint32_t> lost_ids;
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
  if (rc != 0) {
    say(print, arg, msg_get("readerr"), (std::string(app_dir) + "/ct/object.ct").c_str());
    lm_plan_free(plan);
    return -1;
  }
  int failures = 0;
  try {
    std::vector<Step> steps;
    plan_order(plan, &steps);
    std::vector<uint8_t> states;
    Journal journal;
    bool resumed = false;
    if (!steps.empty() && journal_open(app_dir, steps, &journal, &states, &resumed, print, arg) != 0) ++failures;
    if (resumed) {
      int done = 0;
      for (uint8_t st : states) done += st != ST_TODO;
      say(print, arg, msg_get("I_MIGRESUME"), done, static_cast<int>(steps.size()));
    }
    KxMove km{tid, 0};
    failures += run_steps(plan, steps, &states, &journal, kx_move_one, &km, print, arg, &not_carried,
                          &lost_ids);
    if (journal.fd >= 0) close(journal.fd);
    std::sort(lost_ids.begin(), lost_ids.end());
  } catch (const std::bad_alloc&) {
    ++failures;
  }
  lm_plan_free(plan);
  if (lost) {
    lost->named = not_carried;
    if (!lost_ids.empty()) {
      lost->ids = static_cast<uint32_t*>(malloc(lost_ids.size() * sizeof(uint32_t)));
      if (lost->ids) {
        memcpy(lost->ids, lost_ids.data(), lost_ids.size() * sizeof(uint32_t));
        lost->count = lost_ids.size();
      } else {
        ++failures;
      }
    }
  }
  return failures == 0 && skipped == 0 && lost_ids.empty() ? 0 : -1;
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
