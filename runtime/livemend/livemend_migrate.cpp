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
//   0  8  "KXLMJNL2"
//   8  4  number of steps
//  12  4  pid of the database's run-time manager (instance 0, slot 0)
//  16  8  its start time (both from kx_last_owner: another database, or
//         the same one made again, has another)
//  24  8  hash of the steps (FNV-1a over from, to, kind of each)
//  32  8  hash of the new object table's bytes (the table the change
//         installs: once the active table has it, the change has ended)
//  40  n  one state byte per step (0 to do, 1 done, 2 failed, 3 done but
//         the value not carried)
//  40+n   one record per value not carried, appended before its state
//         byte is written: step (4), new tag id (4), then the tag with its
//         element, the value and the new type, each a length byte and its
//         characters.
// It is made whole beside its name, synced and renamed into place before
// the first move, and no move runs without it: when it cannot be written
// nothing moves. Each state byte is written (pwrite) after its step; when
// one cannot be written the moves stop there. So a database whose values
// are partly moved always has its journal, which goes only once the new
// object table is installed. A run that finds a journal of this database
// that it cannot follow (another plan, the change taken back, damaged, not
// a file, not readable or writable) moves nothing and refuses. A state
// written survives a kill of the process; the database it describes lives
// in shared memory and does not survive a crash of the machine or a new
// start of the application, so a journal left by one (its owner differs)
// is set aside, never followed.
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

// The journal being followed: its descriptor (-1: none, as lm_plan_run
// runs), its name, where the next record of a value not carried goes, and
// the test build's fault.
struct Journal {
  int fd = -1;
  std::string path;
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

// Appends bytes to the journal (a record of a value not carried).
bool journal_append(Journal* j, const std::string& bytes) {
  if (io_pwrite_full(j->fd, bytes.data(), bytes.size(), j->end) != IO_OK) return false;
  j->end += static_cast<off_t>(bytes.size());
  return true;
}

// Writes the state of step i.
bool journal_mark(Journal* j, size_t i, uint8_t state) {
  if (j->fd < 0) return true;
  JournalFault f = journal_fault();
  if (f.err && f.at == ++j->marks) {
    errno = f.err;
    return false;
  }
  return io_pwrite_full(j->fd, &state, 1, static_cast<off_t>(LM_JOURNAL_HEAD + i)) == IO_OK;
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

// A record of a value not carried: step, new tag id, and three texts (the
// tag with its element, the value, the new type), each a length byte and
// its characters.
std::string lost_record(uint32_t step, uint32_t id, const std::string& tag, const char* value,
                        const std::string& type) {
  std::string r(8, '\0');
  put32(reinterpret_cast<uint8_t*>(&r[0]), step);
  put32(reinterpret_cast<uint8_t*>(&r[4]), id);
  for (const std::string& t : {tag, std::string(value), type}) {
    size_t n = t.size() < 255 ? t.size() : 255;
    r.push_back(static_cast<char>(n));
    r.append(t, 0, n);
  }
  return r;
}

// Runs the steps whose state is ST_TODO, in order, and records each: a
// value not carried first gets its record, then its state. A journal that
// cannot be written stops the run at once (*stopped; the step whose state
// was not written is done again by the next run, which gives the same
// result). Returns the number of failures (moves not done); *lost counts
// the values not carried over.
int run_steps(const LmPlan* plan, const std::vector<Step>& steps, std::vector<uint8_t>* states,
              Journal* journal, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg, int* lost,
              std::vector<uint32_t>* lost_ids, bool* stopped) {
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
        std::string tag = o.name + element_text(o, m.element);
        if (journal->fd >= 0 && !journal_append(journal, lost_record(static_cast<uint32_t>(i), m.to, tag, value, o.type))) {
          *stopped = true;
          break;
        }
        say(print, arg, msg_get("W_MIGLOST"), tag.c_str(), "", value, o.type.c_str());
        if (lost) ++*lost;
        if (lost_ids) lost_ids->push_back(m.to);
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

constexpr char kJournalMagic[8] = {'K', 'X', 'L', 'M', 'J', 'N', 'L', '2'};
constexpr uint64_t kFnvBasis = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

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
// 0 with *hash, or -1 when it cannot be read.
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
  close(fd);
  *hash = (h ^ size) * kFnvPrime;
  return rc;
}

std::string journal_path(const char* app_dir) { return std::string(app_dir) + "/ct/livemend.jnl"; }
std::string object_path(const char* app_dir, const char* ext) {
  return std::string(app_dir) + "/ct/object." + ext;
}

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

// No journal is larger: a file that is, is no journal.
constexpr uint64_t kJournalMax = 64ull << 20;

// What lies at the journal's name.
enum JournalSeen {
  JS_NONE,      // nothing: no change was cut short
  JS_OTHER_DB,  // a journal of a database that is gone: nothing of it is in this one
  JS_OURS,      // a journal of this database (head, states, records)
  JS_BAD,       // a change may have been cut short and its journal cannot be followed
};

struct SeenJournal {
  JournalSeen seen = JS_NONE;
  std::vector<uint8_t> data;
  LmJournalHead head{};
  const uint8_t* states = nullptr;
  std::string reason;                 // JS_BAD: why it cannot be followed
  const char* remedy = "I_MIGGIVEUP";  // and what the user can do
};

template <typename... A>
std::string text_of(const char* key, A... args) {
  char line[512];
  msg_format(line, sizeof line, msg_get(key), args...);
  return line;
}

// Reads what lies at the journal's name and judges it against this
// database's owner.
void journal_look(const std::string& path, uint32_t owner_pid, uint64_t owner_start, SeenJournal* sj) {
  // Not blocking: a pipe put in its place must not hold the run.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    sj->seen = JS_BAD;
    sj->reason = text_of("MIGJNL_READ", errno);
    sj->remedy = "I_MIGACCESS";
    return;
  }
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    sj->reason = text_of("MIGJNL_NOFILE");
  } else if (static_cast<uint64_t>(st.st_size) > kJournalMax) {
    sj->reason = text_of("MIGJNL_DAMAGED");
  } else {
    sj->data.resize(static_cast<size_t>(st.st_size));
    if (io_read_full(fd, sj->data.data(), sj->data.size()) != IO_OK) err = errno ? errno : EIO;
  }
  close(fd);
  if (err) {
    sj->reason = text_of("MIGJNL_READ", err);
    sj->remedy = "I_MIGACCESS";
  }
  if (!sj->reason.empty()) {
    sj->seen = JS_BAD;
    return;
  }
  if (lm_journal_parse(sj->data.data(), sj->data.size(), &sj->head, &sj->states) != 0) {
    sj->seen = JS_BAD;
    sj->reason = text_of("MIGJNL_DAMAGED");
    return;
  }
  sj->seen = sj->head.owner_pid == owner_pid && sj->head.owner_start == owner_start ? JS_OURS : JS_OTHER_DB;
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

// Names every value not carried that a journal of this database keeps (the
// last record of each step whose state says so), in step order; adds the
// new tag ids to *ids. The number named.
int name_recorded_lost(const SeenJournal& sj, LmPrintFn print, void* arg, std::vector<uint32_t>* ids) {
  std::vector<LmJournalLost> last(sj.head.steps);
  std::vector<bool> has(sj.head.steps, false);
  size_t pos = sj.head.lost_at;
  LmJournalLost rec;
  while (lm_journal_lost_next(sj.data.data(), sj.head.lost_end, &pos, &rec) == 1) {
    last[rec.step] = rec;
    has[rec.step] = true;
  }
  int named = 0;
  for (uint32_t i = 0; i < sj.head.steps; ++i) {
    if (sj.states[i] != ST_NOT_CARRIED || !has[i]) continue;
    say(print, arg, msg_get("W_MIGLOST"), last[i].tag, "", last[i].value, last[i].type);
    if (ids) ids->push_back(last[i].id);
    ++named;
  }
  return named;
}

// Makes a new journal of these steps, every step to do: whole beside its
// name, synced and renamed into place. 0, or -1 (errno set).
int journal_create(const char* app_dir, const LmJournalHead& want, Journal* j) {
  JournalFault f = journal_fault();
  if (f.err && f.at == 0) {
    errno = f.err;
    return -1;
  }
  sweep_journal_temps(app_dir);
  std::vector<uint8_t> file(LM_JOURNAL_HEAD + want.steps, ST_TODO);
  memcpy(file.data(), kJournalMagic, sizeof kJournalMagic);
  put32(&file[8], want.steps);
  put32(&file[12], want.owner_pid);
  put64(&file[16], want.owner_start);
  put64(&file[24], want.plan_hash);
  put64(&file[32], want.target_hash);
  AtomicFile af;
  if (afile_begin(&af, j->path.c_str(), 0644) != AFILE_OK) return -1;
  if (io_write_full(af.fd, file.data(), file.size()) != IO_OK) {
    int e = errno;
    afile_abort(&af);
    errno = e;
    return -1;
  }
  if (afile_commit(&af, AFILE_KEEP_FD) != AFILE_OK) return -1;
  j->fd = af.fd;
  j->end = static_cast<off_t>(file.size());
  return 0;
}

// Opens the journal of a change of this plan that was cut short, to go on
// with it: 0, or -1 (errno set).
int journal_reopen(const SeenJournal& sj, Journal* j) {
  JournalFault f = journal_fault();
  if (f.err && f.at == 0) {
    errno = f.err;
    return -1;
  }
  j->fd = open(j->path.c_str(), O_RDWR | O_CLOEXEC);
  if (j->fd < 0) return -1;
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

// Whether the active object table is the one a journal's change installs:
// that change then ended (its run was killed after the install, before the
// journal went).
bool change_installed(const char* app_dir, const SeenJournal& sj) {
  uint64_t h = 0;
  return file_hash(object_path(app_dir, "ct"), &h) == 0 && h == sj.head.target_hash;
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
    bool stopped = false;
    failures = run_steps(plan, steps, &states, &none, move, move_arg, print, arg, &not_carried, nullptr, &stopped);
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
  head->target_hash = get64(data + 32);
  if (size - LM_JOURNAL_HEAD < head->steps) return -1;
  const uint8_t* st = data + LM_JOURNAL_HEAD;
  uint32_t lost_states = 0;
  for (uint32_t i = 0; i < head->steps; ++i) {
    if (st[i] > ST_NOT_CARRIED) return -1;
    lost_states += st[i] == ST_NOT_CARRIED;
  }
  // The records of values not carried; an incomplete last one is the write
  // of a run killed before it marked that step, and is not needed.
  head->lost_at = LM_JOURNAL_HEAD + head->steps;
  size_t pos = head->lost_at;
  LmJournalLost rec;
  std::vector<bool> recorded;
  uint32_t covered = 0;
  while (lm_journal_lost_next(data, size, &pos, &rec) == 1) {
    if (rec.step >= head->steps) return -1;
    if (st[rec.step] != ST_NOT_CARRIED) continue;
    if (recorded.empty()) recorded.assign(head->steps, false);
    if (!recorded[rec.step]) ++covered;
    recorded[rec.step] = true;
  }
  head->lost_end = pos;
  // Every value not carried has its record: one that lacks it was cut.
  if (covered != lost_states) return -1;
  *states = st;
  return 0;
}

int lm_journal_lost_next(const uint8_t* data, size_t end, size_t* pos, LmJournalLost* rec) {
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
  *pos = p;
  return 1;
}

int lm_journal_remove(const char* app_dir) {
  if (!app_dir) return EINVAL;
  return journal_unlink(app_dir);
}

struct LmMigration {
  int tid = -1;
  std::string app_dir;
  LmPlan* plan = nullptr;
  std::vector<Step> steps;
  std::vector<uint8_t> states;
  Journal journal;
  int skipped = 0;
  int failures = 0;
  int named = 0;  // values not carried that earlier runs of the change recorded, named again
  std::vector<uint32_t> lost_ids;
  ~LmMigration() {
    if (journal.fd >= 0) close(journal.fd);
    lm_plan_free(plan);
  }
};

namespace {

// The journal found when there is no newer object table (see
// lm_journal_settle).
int settle_journal(LmMigration* m, const SeenJournal& sj, LmPrintFn print, void* arg) {
  const char* app_dir = m->app_dir.c_str();
  switch (sj.seen) {
    case JS_NONE:
      return 0;
    case JS_BAD:
      refuse(m->journal.path, sj, sj.remedy, print, arg);
      return LM_MIG_REFUSED;
    case JS_OTHER_DB:
      say(print, arg, msg_get("W_MIGJNL"), m->journal.path.c_str());
      break;
    case JS_OURS:
      if (!change_installed(app_dir, sj)) {
        // The change was cut short and its tables are gone (taken back).
        SeenJournal plan_gone = sj;
        plan_gone.reason = text_of("MIGJNL_PLAN");
        refuse(m->journal.path, plan_gone, "I_MIGREDO", print, arg);
        return LM_MIG_REFUSED;
      }
      // Its change ended with the install; its run was killed before the
      // journal went. Its elements took their defaults before the install.
      m->named += name_recorded_lost(sj, print, arg, nullptr);
      break;
  }
  if (int err = journal_unlink(app_dir)) {
    say(print, arg, msg_get("E_DELFILE"), m->journal.path.c_str(), err);
    ++m->failures;
  }
  return 0;
}

// Plans the moves of the new object table and takes up the journal (see
// lm_migration_begin).
int plan_journal(LmMigration* m, int debug, LmPrintFn print, void* arg, const SeenJournal& seen) {
  const char* app_dir = m->app_dir.c_str();
  CtFile old_ct{}, new_ct{};
  if (object_open_ext(&new_ct, app_dir, "cto") != CT_OK) {
    say(print, arg, msg_get("cantopen"), object_path(app_dir, "cto").c_str());
    return -1;
  }
  if (object_open_ext(&old_ct, app_dir, "ct") != CT_OK) {
    say(print, arg, msg_get("cantopen"), object_path(app_dir, "ct").c_str());
    ct_close(&new_ct);
    return -1;
  }
  m->plan = lm_plan_new();
  int rc = m->plan ? lm_plan_tables(m->plan, &old_ct, &new_ct, debug, print, arg, &m->skipped) : -1;
  ct_close(&old_ct);
  ct_close(&new_ct);
  if (rc != 0) {
    say(print, arg, msg_get("readerr"), object_path(app_dir, "ct").c_str());
    return -1;
  }
  plan_order(m->plan, &m->steps);
  SeenJournal sj = seen;
  LmJournalHead want{};
  want.steps = static_cast<uint32_t>(m->steps.size());
  want.plan_hash = steps_hash(m->steps);
  if (kx_last_owner(0, &want.owner_pid, &want.owner_start) != 0) want.owner_pid = 0, want.owner_start = 0;
  m->states.assign(m->steps.size(), ST_TODO);
  bool fresh = !m->steps.empty();  // a new journal is made for these steps
  if (sj.seen == JS_BAD) {
    refuse(m->journal.path, sj, sj.remedy, print, arg);
    return LM_MIG_REFUSED;
  } else if (sj.seen == JS_OTHER_DB) {
    say(print, arg, msg_get("W_MIGJNL"), m->journal.path.c_str());
  } else if (sj.seen == JS_OURS && sj.head.steps == want.steps && sj.head.plan_hash == want.plan_hash) {
    // A change of these tables was cut short: go on where it stopped.
    if (journal_reopen(sj, &m->journal) != 0) {
      sj.reason = text_of("MIGJNL_WRITE", errno);
      refuse(m->journal.path, sj, "I_MIGACCESS", print, arg);
      return LM_MIG_REFUSED;
    }
    m->states.assign(sj.states, sj.states + sj.head.steps);
    say(print, arg, msg_get("I_MIGRESUME"), done_steps(sj), static_cast<int>(m->steps.size()));
    m->named += name_recorded_lost(sj, print, arg, &m->lost_ids);
    fresh = false;
  } else if (sj.seen == JS_OURS && change_installed(app_dir, sj)) {
    // Its change ended with the install; its run was killed before the
    // journal went. Its values not carried are named once more (their
    // elements took their defaults before the install).
    m->named += name_recorded_lost(sj, print, arg, nullptr);
  } else if (sj.seen == JS_OURS) {
    sj.reason = text_of("MIGJNL_PLAN");
    refuse(m->journal.path, sj, "I_MIGREDO", print, arg);
    return LM_MIG_REFUSED;
  }
  if (fresh) {
    if (file_hash(object_path(app_dir, "cto"), &want.target_hash) != 0 ||
        journal_create(app_dir, want, &m->journal) != 0) {
      say(print, arg, msg_get("E_MIGJNLNEW"), m->journal.path.c_str(), errno);
      return LM_MIG_REFUSED;
    }
  } else if (m->journal.fd < 0 && sj.seen != JS_NONE) {
    // Nothing to move: the journal found is of no use any more.
    if (int err = journal_unlink(app_dir)) {
      say(print, arg, msg_get("E_DELFILE"), m->journal.path.c_str(), err);
      ++m->failures;
    }
  }
  return 0;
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
    uint32_t pid = 0;
    uint64_t start = 0;
    if (kx_last_owner(0, &pid, &start) != 0) pid = 0, start = 0;
    SeenJournal sj;
    journal_look(m->journal.path, pid, start, &sj);
    rc = newer == 1 ? plan_journal(m, debug, print, arg, sj) : settle_journal(m, sj, print, arg);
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

int lm_migration_finish(LmMigration* m, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  if (!m) return -1;
  int not_carried = 0;
  bool stopped = false;
  try {
    if (m->plan) {
      KxMove km{m->tid, 0};
      m->failures += run_steps(m->plan, m->steps, &m->states, &m->journal, kx_move_one, &km, print, arg,
                               &not_carried, &m->lost_ids, &stopped);
    }
    if (stopped) {
      int err = errno;
      int done = 0;
      for (uint8_t st : m->states) done += st != ST_TODO;
      say(print, arg, msg_get("E_MIGJNLSTOP"), m->journal.path.c_str(), err, done,
          static_cast<int>(m->steps.size()));
    }
    std::sort(m->lost_ids.begin(), m->lost_ids.end());
  } catch (const std::bad_alloc&) {
    ++m->failures;
  }
  int named = m->named + not_carried;
  if (lost) {
    lost->named = named;
    if (!m->lost_ids.empty()) {
      lost->ids = static_cast<uint32_t*>(malloc(m->lost_ids.size() * sizeof(uint32_t)));
      if (lost->ids) {
        memcpy(lost->ids, m->lost_ids.data(), m->lost_ids.size() * sizeof(uint32_t));
        lost->count = m->lost_ids.size();
      } else {
        ++m->failures;
      }
    }
  }
  bool clean = m->failures == 0 && m->skipped == 0 && named == 0;
  delete m;
  if (stopped) return LM_MIG_REFUSED;
  return clean ? 0 : -1;
}

int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  LmMigration* m = nullptr;
  int rc = lm_migration_begin(tid, app_dir, 1, debug, print, arg, &m);
  return rc != 0 ? rc : lm_migration_finish(m, print, arg, lost);
}

int lm_journal_settle(const char* app_dir, LmPrintFn print, void* arg, LmLost* lost) {
  if (lost) *lost = LmLost{nullptr, 0, 0};
  LmMigration* m = nullptr;
  int rc = lm_migration_begin(-1, app_dir, 0, 0, print, arg, &m);
  return rc != 0 ? rc : lm_migration_finish(m, print, arg, lost);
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
