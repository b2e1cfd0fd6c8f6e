// Index tags: the tags of one index file, each a B-tree of (key, record
// number) entries in fixed-size pages of the file (layout and crash rule in
// dbkindex.h). Pages are read when an operation reaches them and kept in
// memory while the index is open; a change edits the pages in memory and
// marks them, and a save (flush, the last handle's close) writes the marked
// pages where they stand, then the header. Builds (create, pack, reindex,
// rebuilds) sort the keys aside and lay the whole file out anew.
//
// The index attaches to the data file's shared open-file object through the
// kit's index operations: `check` runs before every append and write (notes
// the keys the record has in each tag, refuses a duplicate key in a unique
// tag, and sets and syncs the file's dirty mark before the first key
// change after a save), `update` after it (moves the keys that changed),
// `rebuild` after a pack, `flush` at dbf_flush and before the last handle
// closes, `close` frees the index. A page found damaged during an operation
// has the index rebuilt from the records and the operation run again. Tags
// replaced by a new tag list stay allocated until the index closes, so a
// handle's selected order never dangles: it follows the live tag of the
// same name.
#include "sql/dbase/dbkindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "sql/dbase/dbkexpr.h"

namespace {

constexpr char kMagic[8] = {'T', 'A', 'V', 'M', 'D', 'X', '\r', '\n'};
constexpr int kHdrSize = 64;
constexpr int kOffVersion = 8;
constexpr int kOffDirty = 10;
constexpr int kOffTagCount = 12;
constexpr int kOffPageSize = 14;
constexpr int kOffSize = 16;
constexpr int kOffMtime = 24;
constexpr int kOffMtimeNs = 32;
constexpr int kOffCount = 36;
constexpr int kOffPages = 40;
constexpr int kOffDefLen = 44;
constexpr int kOffDataStart = 48;
constexpr int kOffCounter = 52;
constexpr int kOffMark = 56;
constexpr int kOffDefSum = 60;
constexpr int kTagSlot = 8;                          // root page, key count
constexpr int kDefFixed = 11 + 1 + 1 + 1 + 2 + 2;  // before the expression text
constexpr uint16_t kVersion = 3;
constexpr int kMaxTags = 47;
static_assert(kOffDefSum + 4 == kHdrSize && kOffCount + 4 == kOffPages && kOffPages + 4 == kOffDefLen);
static_assert(kOffMtimeNs + 4 == kOffCount && kOffSize + 8 == kOffMtime && kOffDefLen + 4 == kOffDataStart);
static_assert(kDefFixed == 18);
// Pages: u32 checksum of the rest, u32 page number, u8 level (0: leaf),
// u8 tag number, u16 entry count, u32 leftmost child (internal pages), then
// the entries: key and u32 record number, and in internal pages the u32
// child holding the entries from this one on.
constexpr uint32_t kPageSize = 4096;
constexpr size_t kPageHead = 16;
constexpr int kMaxLevels = 24;
// Pages of clean data kept in memory at most between operations.
constexpr size_t kCachePages = 4096;
// Earlier layouts (read only for their definitions, then rebuilt): version
// 1 with a 48-byte header, version 2 with a 64-byte one, both with the
// definitions right after the header.
constexpr int kHdrSizeV1 = 48;
constexpr int kOffDefSumV1 = 40;

void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string& s, size_t at, uint32_t v) { put32(s.data() + at, v); }
void put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get16(const char* p) {
  return static_cast<uint8_t>(p[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8);
}
uint32_t get16(const std::string& s, size_t at) { return get16(s.data() + at); }
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint32_t get32(const std::string& s, size_t at) { return get32(s.data() + at); }
uint64_t get64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// FNV-1a over a byte range.
uint32_t checksum(const char* p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 16777619u;
  }
  return h;
}

bool ieq(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

struct Stamp {
  int64_t size = -1;
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t count = 0;
  bool operator==(const Stamp&) const = default;
};

struct Page {
  char b[kPageSize];
  bool dirty;
};

// Entry geometry of one tag.
struct Geo {
  size_t kl;
  size_t leaf;  // bytes of a leaf entry
  size_t node;  // bytes of an internal entry
  size_t esz(int level) const { return level == 0 ? leaf : node; }
  uint32_t cap(int level) const { return static_cast<uint32_t>((kPageSize - kPageHead) / esz(level)); }
};

Geo geo_of(int kl) {
  const size_t k = static_cast<size_t>(kl);
  return Geo{k, k + 4, k + 8};
}

int pg_level(const Page* p) { return static_cast<uint8_t>(p->b[8]); }
int pg_tag(const Page* p) { return static_cast<uint8_t>(p->b[9]); }
uint32_t pg_n(const Page* p) { return get16(p->b + 10); }
void set_n(Page* p, uint32_t n) {
  p->b[10] = static_cast<char>(n);
  p->b[11] = static_cast<char>(n >> 8);
}
char* entry(Page* p, size_t esz, uint32_t i) { return p->b + kPageHead + static_cast<size_t>(i) * esz; }
const char* entry(const Page* p, size_t esz, uint32_t i) { return p->b + kPageHead + static_cast<size_t>(i) * esz; }
int32_t entry_rec(const char* e, size_t kl) { return static_cast<int32_t>(get32(e + kl)); }
// Child c of an internal page: 0 the leftmost, c the one of entry c-1.
uint32_t child_at(const Page* p, const Geo& g, uint32_t c) {
  return c == 0 ? get32(p->b + 12) : get32(entry(p, g.node, c - 1) + g.kl + 4);
}
int compare(const char* e, size_t kl, const char* key, int32_t rec) {
  int c = memcmp(e, key, kl);
  if (c != 0) return c;
  const int32_t r = entry_rec(e, kl);
  return r < rec ? -1 : r > rec ? 1 : 0;
}

// A path from a tag's root to a leaf position: per level the page and the
// child (internal) or entry (leaf) position.
struct Cursor {
  int depth = 0;
  uint32_t pg[kMaxLevels];
  Page* page[kMaxLevels];
  uint32_t pos[kMaxLevels];
};

}  // namespace

struct DbkTag {
  DbkIndex* ix = nullptr;
  std::string name;
  DbkExpr* expr = nullptr;
  int unique = 0;
  bool retired = false;
  int rejected = 0;
  int number = 0;       // position in the tag list: the tag byte of its pages
  uint32_t root = 0;    // root page
  uint32_t count = 0;   // keys held
  // The key of the record being written as it stands in the tag (set by
  // check, used by update), and whether the tag holds it.
  std::string old_key;
  bool held = false;
  // The record a walk last stood on and its key, valid while the index's
  // change count is walk_gen.
  int32_t walk_rec = 0;
  std::string walk_key;
  uint64_t walk_gen = 0;
  ~DbkTag() { expr_free(expr); }
};

namespace {

// The last tag list version handed out in this process (never 0).
std::atomic<uint64_t> g_tags_versions{0};

uint64_t new_tags_version() { return g_tags_versions.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

struct DbkIndex {
  DbkContext* ctx = nullptr;
  std::string path;                 // resolved
  std::vector<DbkTag*> tags;
  std::vector<DbkTag*> retired;
  int fd = -1;                      // the index file, for reading pages and saving in place
  bool marked = false;              // the file's dirty mark is set
  bool missing = false;             // the file was gone or replaced when it was to be marked
  bool damaged = false;             // a page read was found damaged
  // A read of the index file or of a record failed (reported): the
  // operation fails, and nothing is rebuilt on its strength.
  bool failed = false;
  Stamp saved;                      // the table as of the last save
  uint32_t pages = 0;               // pages of the tree, including new ones not yet saved
  uint64_t data_start = 0;          // offset of page 0
  std::unordered_map<uint32_t, std::unique_ptr<Page>> cache;
  int32_t pending = 0;              // record whose old keys check noted
  uint64_t gen = 1;                 // counts writes and rebuilds
  uint32_t counter = 0;             // the file's change counter as last read or written
  uint32_t mark = 0;                // the file's build mark as last read or written
  dev_t dev = 0;                    // the open file (fd), to tell a file put in its place
  ino_t ino = 0;
  std::vector<char> rec;            // scratch record
  // Names the tag list and the tags' definitions: new for every index
  // opened or created, and every time another list takes the place of
  // `tags` (idx_tags_version).
  uint64_t tags_version = new_tags_version();
  ~DbkIndex() {
    if (fd >= 0) close(fd);
    for (DbkTag* t : tags) delete t;
    for (DbkTag* t : retired) delete t;
  }
};

namespace {

int idx_check(void* index, DbfData* d, int32_t recno, const char* old_rec, const char* new_rec);
int idx_update(void* index, DbfData* d, int32_t recno, const char* old_rec, const char* new_rec);
int idx_rebuild(void* index, DbfData* d);
void idx_close(void* index);
int idx_flush(void* index, DbfData* d);
int idx_refresh(void* index, DbfData* d);
int idx_unchanged(void* index, DbfData* d);
const DbfIndexOps kIndexOps = {idx_check, idx_update, idx_rebuild, idx_close, idx_flush, idx_refresh, idx_unchanged};

int32_t ord_first(void* order, DbfData* d);
int32_t ord_last(void* order, DbfData* d);
int32_t ord_next(void* order, DbfData* d, int32_t recno, int dir);
const DbfOrderOps kOrderOps = {ord_first, ord_last, ord_next};

int get_stamp(DbfData* d, Stamp* s) {
  s->count = dbf_record_count(d);
  return dbf_stamp(d, &s->size, &s->sec, &s->nsec);
}

Geo geo(const DbkTag* t) { return geo_of(expr_key_len(t->expr)); }

int os_failure(DbkIndex* ix, int code, int err) {
  ix->ctx->os_error = err;
  return dbk_error(ix->ctx, code, ix->path.c_str(), strerror(err));
}

// Notes which file the index has open.
void note_file(DbkIndex* ix) {
  struct stat st;
  if (ix->fd >= 0 && fstat(ix->fd, &st) == 0) {
    ix->dev = st.st_dev;
    ix->ino = st.st_ino;
  } else {
    ix->dev = 0;
    ix->ino = 0;
  }
}

// ---- building: sorted keys laid out as a file --------------------------------------

// The keys of one tag in order, as a build collects them.
struct Sorted {
  size_t kl = 0;
  std::string keys;
  std::vector<int32_t> recs;
  std::vector<uint32_t> order;  // entry numbers in key order
  const char* key(uint32_t i) const { return keys.data() + static_cast<size_t>(i) * kl; }
};

// Collects and sorts the keys of every tag in `tags` from d's records
// (deleted records take no key). A duplicate key in a unique tag fails
// (reported, and the tag marked as the one that refused).
int build(DbfData* d, const std::vector<DbkTag*>& tags, std::vector<Sorted>* out) {
  DbkContext* ctx = dbf_context(d);
  out->assign(tags.size(), Sorted{});
  for (size_t i = 0; i < tags.size(); ++i) (*out)[i].kl = static_cast<size_t>(expr_key_len(tags[i]->expr));
  const int32_t count = dbf_record_count(d);
  const size_t rl = static_cast<size_t>(dbf_record_length(d));
  constexpr int32_t kBlock = 512;
  std::vector<char> buf(rl * kBlock);
  char key[kExprKeyMax];
  for (int32_t first = 1; first <= count; first += kBlock) {
    const int32_t n = std::min(kBlock, count - first + 1);
    int rc = dbf_read_records(d, first, n, buf.data());
    if (rc < 0) return rc;
    for (int32_t i = 0; i < n; ++i) {
      const char* rec = buf.data() + static_cast<size_t>(i) * rl;
      if (rec[0] == '*') continue;
      for (size_t t = 0; t < tags.size(); ++t) {
        Sorted& s = (*out)[t];
        expr_key(tags[t]->expr, rec, key);
        s.keys.append(key, s.kl);
        s.recs.push_back(first + i);
      }
    }
  }
  for (size_t t = 0; t < tags.size(); ++t) {
    Sorted& s = (*out)[t];
    s.order.resize(s.recs.size());
    for (uint32_t i = 0; i < s.order.size(); ++i) s.order[i] = i;
    // Records were read in order, so a stable sort by key keeps record order.
    std::stable_sort(s.order.begin(), s.order.end(),
                     [&s](uint32_t a, uint32_t b) { return memcmp(s.key(a), s.key(b), s.kl) < 0; });
    if (!tags[t]->unique) continue;
    for (size_t i = 1; i < s.order.size(); ++i)
      if (memcmp(s.key(s.order[i - 1]), s.key(s.order[i]), s.kl) == 0) {
        tags[t]->rejected = 1;
        const int code = ctx->unique_error ? ctx->unique_error : E4UNIQUE;
        return dbk_error(ctx, code, dbf_path(d), tags[t]->name.c_str());
      }
  }
  return 0;
}

std::string defs_of(const std::vector<DbkTag*>& tags) {
  std::string defs;
  for (const DbkTag* t : tags) {
    std::string f(kDefFixed, '\0');
    memcpy(f.data(), t->name.data(), std::min<size_t>(t->name.size(), kIdxTagNameMax));
    f[11] = static_cast<char>(t->unique ? 1 : 0);
    f[12] = expr_type(t->expr);
    put16(f, 14, static_cast<uint32_t>(expr_key_len(t->expr)));
    const char* x = expr_text(t->expr);
    put16(f, 16, static_cast<uint32_t>(strlen(x)));
    defs += f;
    defs += x;
  }
  return defs;
}

uint64_t data_start_for(size_t ntags, size_t deflen) {
  const uint64_t head = kHdrSize + kTagSlot * ntags + deflen;
  return (head + kPageSize - 1) / kPageSize * kPageSize;
}

// The header, the tag table (per tag its root page and key count) and the
// definitions: what a save writes at offset 0.
std::string header_of(const std::vector<DbkTag*>& tags, const std::vector<uint32_t>& roots,
                      const std::vector<uint32_t>& counts, const Stamp& st, uint32_t pages,
                      uint32_t counter, uint32_t mark) {
  const std::string defs = defs_of(tags);
  std::string h(kHdrSize + kTagSlot * tags.size(), '\0');
  memcpy(h.data(), kMagic, sizeof kMagic);
  put16(h, kOffVersion, kVersion);
  put16(h, kOffTagCount, static_cast<uint32_t>(tags.size()));
  put16(h, kOffPageSize, kPageSize);
  put64(h, kOffSize, static_cast<uint64_t>(st.size));
  put64(h, kOffMtime, static_cast<uint64_t>(st.sec));
  put32(h, kOffMtimeNs, static_cast<uint32_t>(st.nsec));
  put32(h, kOffCount, static_cast<uint32_t>(st.count));
  put32(h, kOffPages, pages);
  put32(h, kOffDefLen, static_cast<uint32_t>(defs.size()));
  put32(h, kOffDataStart, static_cast<uint32_t>(data_start_for(tags.size(), defs.size())));
  put32(h, kOffCounter, counter);
  put32(h, kOffMark, mark);
  for (size_t i = 0; i < tags.size(); ++i) {
    put32(h, kHdrSize + kTagSlot * i, roots[i]);
    put32(h, kHdrSize + kTagSlot * i + 4, counts[i]);
  }
  h += defs;
  const uint32_t sum = checksum(h.data() + kOffTagCount, kOffDefSum - kOffTagCount);
  put32(h, kOffDefSum, checksum(h.data() + kHdrSize, h.size() - kHdrSize, sum));
  return h;
}

void seal(Page* p, uint32_t number) {
  put32(p->b + 4, number);
  put32(p->b, checksum(p->b + 4, kPageSize - 4));
}

// Lays the sorted keys of every tag out as pages (leaves filled to 7/8, so
// that the next inserts rarely split at once; internal pages above them
// the same way) and returns the whole file.
std::string lay_out(const std::vector<DbkTag*>& tags, const std::vector<Sorted>& sorted, const Stamp& st,
                    uint32_t counter, uint32_t old_mark) {
  std::string body;
  std::vector<uint32_t> roots, counts;
  uint32_t next = 0;
  std::unique_ptr<Page> p(new Page);
  for (size_t t = 0; t < tags.size(); ++t) {
    const Sorted& s = sorted[t];
    const Geo g = geo_of(static_cast<int>(s.kl));
    // Items of the level being built: the first key and record of a page
    // below, and that page.
    std::string up_keys;
    std::vector<int32_t> up_recs;
    std::vector<uint32_t> up_pages;
    auto emit = [&](int level, uint32_t n) {
      memset(p->b + 8, 0, kPageSize - 8);
      p->b[8] = static_cast<char>(level);
      p->b[9] = static_cast<char>(t);
      set_n(p.get(), n);
    };
    const uint32_t leaf_fill = std::max<uint32_t>(1, g.cap(0) - g.cap(0) / 8);
    size_t i = 0;
    do {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(leaf_fill, s.order.size() - i));
      emit(0, n);
      for (uint32_t j = 0; j < n; ++j) {
        char* e = entry(p.get(), g.leaf, j);
        memcpy(e, s.key(s.order[i + j]), s.kl);
        put32(e + s.kl, static_cast<uint32_t>(s.recs[s.order[i + j]]));
      }
      if (n > 0) {
        up_keys.append(s.key(s.order[i]), s.kl);
        up_recs.push_back(s.recs[s.order[i]]);
      } else {
        up_keys.append(s.kl, '\0');
        up_recs.push_back(0);
      }
      up_pages.push_back(next);
      seal(p.get(), next++);
      body.append(p->b, kPageSize);
      i += n;
    } while (i < s.order.size());
    const uint32_t node_fill = std::max<uint32_t>(1, g.cap(1) - g.cap(1) / 8);
    for (int level = 1; up_pages.size() > 1; ++level) {
      std::string keys;
      std::vector<int32_t> recs;
      std::vector<uint32_t> pgs;
      for (size_t k = 0; k < up_pages.size();) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(node_fill, up_pages.size() - k - 1));
        emit(level, n);
        put32(p->b + 12, up_pages[k]);
        for (uint32_t j = 0; j < n; ++j) {
          char* e = entry(p.get(), g.node, j);
          memcpy(e, up_keys.data() + (k + 1 + j) * s.kl, s.kl);
          put32(e + s.kl, static_cast<uint32_t>(up_recs[k + 1 + j]));
          put32(e + s.kl + 4, up_pages[k + 1 + j]);
        }
        keys.append(up_keys.data() + k * s.kl, s.kl);
        recs.push_back(up_recs[k]);
        pgs.push_back(next);
        seal(p.get(), next++);
        body.append(p->b, kPageSize);
        k += 1 + n;
      }
      up_keys.swap(keys);
      up_recs.swap(recs);
      up_pages.swap(pgs);
    }
    roots.push_back(up_pages[0]);
    counts.push_back(static_cast<uint32_t>(s.order.size()));
  }
  // A file written whole gets a new build mark.
  uint32_t mark = static_cast<uint32_t>(dbk_new_mark(old_mark));
  if (mark == 0 || mark == old_mark) mark = old_mark + 1 != 0 ? old_mark + 1 : 1;
  std::string out = header_of(tags, roots, counts, st, next, counter, mark);
  out.resize(data_start_for(tags.size(), defs_of(tags).size()), '\0');
  return out + body;
}

// Puts bytes in place of the file at `path` through an atomic replacement:
// readers see the old index or the new one, and a failure keeps the old.
int write_whole(DbkContext* ctx, const std::string& path, const std::string& bytes) {
  const int rc = dbk_replace_file(ctx, path.c_str(), bytes.data(), bytes.size(), 0666, 0, idx_retire_file);
  if (rc != AFILE_OK) {
    ctx->os_error = errno;
    const int code = rc == AFILE_ECREATE || rc == AFILE_EARG ? E4CREATE : E4WRITE;
    return dbk_error(ctx, code, path.c_str(), strerror(errno));
  }
  return 0;
}

// Takes the file just written whole at `path` (laid out from `tags`) as
// the index's own: the tags get their roots and counts from its header.
int adopt_file(DbkIndex* ix, const std::vector<DbkTag*>& tags, const std::string& image, const Stamp& st) {
  int fd = open(ix->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = open(ix->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(ix, E4OPEN, errno);
  if (ix->fd >= 0) close(ix->fd);
  ix->fd = fd;
  note_file(ix);
  ix->cache.clear();
  for (size_t i = 0; i < tags.size(); ++i) {
    tags[i]->number = static_cast<int>(i);
    tags[i]->root = get32(image, kHdrSize + kTagSlot * i);
    tags[i]->count = get32(image, kHdrSize + kTagSlot * i + 4);
  }
  ix->pages = get32(image, kOffPages);
  ix->data_start = get32(image, kOffDataStart);
  ix->counter = get32(image, kOffCounter);
  ix->mark = get32(image, kOffMark);
  ix->saved = st;
  ix->marked = false;
  ix->missing = false;
  ix->damaged = false;
  ix->pending = 0;
  ++ix->gen;
  return 0;
}

// Builds the keys of `tags` from the records aside, writes the whole file
// aside and swaps it in; on any failure the file and the index stay as
// they were.
int build_and_save(DbkIndex* ix, DbfData* d, const std::vector<DbkTag*>& tags, const std::string& path) {
  std::vector<Sorted> sorted;
  int rc = build(d, tags, &sorted);
  if (rc < 0) return rc;
  Stamp st;
  rc = get_stamp(d, &st);
  if (rc < 0) return rc;
  const std::string image = lay_out(tags, sorted, st, ix->counter + 1, ix->mark);
  rc = write_whole(ix->ctx, path, image);
  if (rc < 0) return rc;
  ix->path = path;
  return adopt_file(ix, tags, image, st);
}

// Rebuilds every tag from the records: the tag objects stay the same, so
// selected orders keep working.
int rebuild_all(DbkIndex* ix, DbfData* d) {
  for (DbkTag* t : ix->tags) t->rejected = 0;
  return build_and_save(ix, d, ix->tags, ix->path);
}

// ---- pages -------------------------------------------------------------------------

// Notes a damaged page: the operation stops and the index is rebuilt.
bool damage(DbkIndex* ix) {
  ix->damaged = true;
  return false;
}

// Notes a read that failed (the system call, errno `err`): reported, and
// the operation stops. A read that fails says nothing of the file's
// content, so the index is not rebuilt for it.
bool read_failed(DbkIndex* ix, int err) {
  ix->failed = true;
  os_failure(ix, E4READ, err);
  return false;
}

// The page `pg`, from memory or read and checked (checksum, page number,
// level, tag number, entry count); null (noted as damage) otherwise.
Page* load(DbkIndex* ix, uint32_t pg) {
  auto it = ix->cache.find(pg);
  if (it != ix->cache.end()) return it->second.get();
  if (pg >= ix->pages || ix->fd < 0) {
    damage(ix);
    return nullptr;
  }
  std::unique_ptr<Page> p(new (std::nothrow) Page);
  if (!p) {
    damage(ix);
    return nullptr;
  }
  p->dirty = false;
  const off_t at = static_cast<off_t>(ix->data_start + static_cast<uint64_t>(pg) * kPageSize);
  const IoRc read = io_pread_full(ix->fd, p->b, kPageSize, at);
  if (read == IO_ERROR) {
    read_failed(ix, errno);
    return nullptr;
  }
  // A page cut short by the end of the file is damage, as a wrong one is.
  if (read != IO_OK || get32(p->b) != checksum(p->b + 4, kPageSize - 4) ||
      get32(p->b + 4) != pg || pg_level(p.get()) >= kMaxLevels ||
      static_cast<size_t>(pg_tag(p.get())) >= ix->tags.size() ||
      pg_n(p.get()) > geo(ix->tags[static_cast<size_t>(pg_tag(p.get()))]).cap(pg_level(p.get()))) {
    damage(ix);
    return nullptr;
  }
  Page* out = p.get();
  ix->cache.emplace(pg, std::move(p));
  return out;
}

// Drops clean pages when many are held (between operations only: an
// operation holds page pointers).
void trim(DbkIndex* ix) {
  if (ix->cache.size() <= kCachePages) return;
  for (auto it = ix->cache.begin(); it != ix->cache.end();)
    it = it->second->dirty ? std::next(it) : ix->cache.erase(it);
}

// A page of the tag at `level` below a parent at level + 1.
Page* load_child(DbkIndex* ix, const DbkTag* t, uint32_t pg, int level) {
  Page* p = load(ix, pg);
  if (p && (pg_level(p) != level || pg_tag(p) != t->number)) {
    damage(ix);
    return nullptr;
  }
  return p;
}

// Fills the cursor below level i (whose position is set) with the first
// (leftmost) or last path; a leaf reached last is positioned past its end.
bool fill_down(DbkIndex* ix, const DbkTag* t, Cursor* c, int i, bool first) {
  const Geo g = geo(t);
  for (;;) {
    Page* p = c->page[i];
    if (pg_level(p) == 0) {
      c->depth = i + 1;
      return true;
    }
    if (i + 1 >= kMaxLevels) return damage(ix);
    const uint32_t pg = child_at(p, g, c->pos[i]);
    Page* q = load_child(ix, t, pg, pg_level(p) - 1);
    if (!q) return false;
    ++i;
    c->pg[i] = pg;
    c->page[i] = q;
    c->pos[i] = first ? 0 : pg_n(q);
  }
}

// Positions the cursor on the first entry not below (key, rec): the leaf
// position may be past the leaf's end (see advance).
bool descend(DbkIndex* ix, const DbkTag* t, const char* key, int32_t rec, Cursor* c) {
  const Geo g = geo(t);
  Page* p = load(ix, t->root);
  if (!p) return false;
  if (pg_tag(p) != t->number) return damage(ix);
  uint32_t pg = t->root;
  for (int i = 0;; ++i) {
    const uint32_t n = pg_n(p);
    const int level = pg_level(p);
    const size_t esz = g.esz(level);
    // Leaf: first entry not below; internal: first entry above.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const int cmp = compare(entry(p, esz, mid), g.kl, key, rec);
      if (level == 0 ? cmp < 0 : cmp <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    c->pg[i] = pg;
    c->page[i] = p;
    c->pos[i] = lo;
    if (level == 0) {
      c->depth = i + 1;
      return true;
    }
    if (i + 1 >= kMaxLevels) return damage(ix);
    pg = child_at(p, g, lo);
    p = load_child(ix, t, pg, level - 1);
    if (!p) return false;
  }
}

// Moves a cursor whose leaf position may be past its leaf's end to the
// next entry: 1 on an entry, 0 past the last entry, -1 on damage.
int advance(DbkIndex* ix, const DbkTag* t, Cursor* c) {
  for (;;) {
    const int leaf = c->depth - 1;
    if (c->pos[leaf] < pg_n(c->page[leaf])) return 1;
    int i = leaf - 1;
    while (i >= 0 && c->pos[i] >= pg_n(c->page[i])) --i;
    if (i < 0) return 0;
    ++c->pos[i];
    if (!fill_down(ix, t, c, i, true)) return -1;
  }
}

// Moves the cursor to the entry before its position: 1, 0 (none), -1.
int retreat(DbkIndex* ix, const DbkTag* t, Cursor* c) {
  for (;;) {
    const int leaf = c->depth - 1;
    if (c->pos[leaf] > 0) {
      --c->pos[leaf];
      return 1;
    }
    int i = leaf - 1;
    while (i >= 0 && c->pos[i] == 0) --i;
    if (i < 0) return 0;
    --c->pos[i];
    if (!fill_down(ix, t, c, i, false)) return -1;
  }
}

const char* at_cursor(const DbkTag* t, const Cursor* c) {
  return entry(c->page[c->depth - 1], geo(t).leaf, c->pos[c->depth - 1]);
}

// Record `recno` as stored in the table (read into the index's scratch).
const char* stored_record(DbkIndex* ix, DbfData* d, int32_t recno) {
  ix->rec.resize(static_cast<size_t>(dbf_record_length(d)));
  return dbf_read_records(d, recno, 1, ix->rec.data()) < 0 ? nullptr : ix->rec.data();
}

// The record number of the cursor's entry, checked against the table.
int32_t cursor_rec(DbkIndex* ix, const DbkTag* t, const Cursor* c, DbfData* d) {
  const int32_t r = entry_rec(at_cursor(t, c), geo(t).kl);
  if (r < 1 || r > dbf_record_count(d)) {
    damage(ix);
    return -1;
  }
  return r;
}

// The record number of the cursor's entry, whose key must be the key of
// the record as stored (so that a walk, which finds a record's place by
// its stored fields, moves strictly forward); -1 (damage) otherwise.
int32_t checked_rec(DbkIndex* ix, DbkTag* t, const Cursor* c, DbfData* d) {
  const int32_t r = cursor_rec(ix, t, c, d);
  if (r < 0) return r;
  const char* rec = stored_record(ix, d, r);
  char key[kExprKeyMax];
  if (!rec) {
    // The record's read failed (reported by the kit): no answer on the
    // entry, which the record number already checked.
    ix->failed = true;
    return -1;
  }
  expr_key(t->expr, rec, key);
  if (memcmp(key, at_cursor(t, c), geo(t).kl) != 0) {
    damage(ix);
    return -1;
  }
  t->walk_rec = r;
  t->walk_key.assign(key, geo(t).kl);
  t->walk_gen = ix->gen;
  return r;
}

// 1 when the tag holds (key, rec), 0 when not, -1 on damage.
int holds(DbkIndex* ix, const DbkTag* t, const char* key, int32_t rec) {
  Cursor c;
  if (!descend(ix, t, key, rec, &c)) return -1;
  const int leaf = c.depth - 1;
  return c.pos[leaf] < pg_n(c.page[leaf]) && compare(at_cursor(t, &c), geo(t).kl, key, rec) == 0 ? 1 : 0;
}

// Sets the dirty mark of the file in place and syncs it, before the first
// page changes after a save. A file that is gone, or that another writer
// replaced, is not marked: the next save writes it whole.
int mark_dirty(DbkIndex* ix) {
  if (ix->marked) return 0;
  struct stat on_path, own;
  if (fstat(ix->fd, &own) != 0) return os_failure(ix, E4WRITE, errno);
  const bool gone = stat(ix->path.c_str(), &on_path) != 0;
  if (gone && errno != ENOENT) return os_failure(ix, E4WRITE, errno);
  if (gone || on_path.st_ino != own.st_ino || on_path.st_dev != own.st_dev) {
    ix->marked = true;
    ix->missing = true;
    return 0;
  }
  const char one = 1;
  if (io_pwrite_full(ix->fd, &one, 1, kOffDirty) != IO_OK || fdatasync(ix->fd) != 0)
    return os_failure(ix, E4WRITE, errno);
  ix->marked = true;
  return 0;
}

Page* new_page(DbkIndex* ix, const DbkTag* t, int level, uint32_t* pg) {
  std::unique_ptr<Page> p(new (std::nothrow) Page);
  if (!p) return nullptr;
  memset(p->b, 0, kPageSize);
  p->b[8] = static_cast<char>(level);
  p->b[9] = static_cast<char>(t->number);
  p->dirty = true;
  *pg = ix->pages++;
  Page* out = p.get();
  ix->cache.emplace(*pg, std::move(p));
  return out;
}

// Puts the entry e at position j of the cursor's page at depth i, splitting
// full pages upwards (a new root above a split root).
int put_entry(DbkIndex* ix, DbkTag* t, Cursor* c, int i, uint32_t j, const char* e) {
  const Geo g = geo(t);
  Page* p = c->page[i];
  const int level = pg_level(p);
  const size_t esz = g.esz(level);
  const uint32_t n = pg_n(p);
  p->dirty = true;
  if (n < g.cap(level)) {
    memmove(entry(p, esz, j + 1), entry(p, esz, j), (n - j) * esz);
    memcpy(entry(p, esz, j), e, esz);
    set_n(p, n + 1);
    return 0;
  }
  // Split: the entries with the new one, the lower part kept here. An entry
  // put at the end keeps this page full and starts the next (keys that
  // come in ascending order fill pages).
  std::string all(static_cast<size_t>(n + 1) * esz, '\0');
  memcpy(all.data(), entry(p, esz, 0), j * esz);
  memcpy(all.data() + j * esz, e, esz);
  memcpy(all.data() + (j + 1) * esz, entry(p, esz, j), (n - j) * esz);
  const uint32_t keep = j == n ? n : (n + 1) / 2;
  uint32_t rpg = 0;
  Page* r = new_page(ix, t, level, &rpg);
  if (!r) return dbk_severe(ix->ctx, E4MEMORY, ix->path.c_str());
  char up[kExprKeyMax + 8];
  const char* first_right = all.data() + keep * esz;
  memcpy(up, first_right, g.kl + 4);
  put32(up + g.kl + 4, rpg);
  memcpy(entry(p, esz, 0), all.data(), keep * esz);
  set_n(p, keep);
  if (level == 0) {
    memcpy(entry(r, esz, 0), first_right, (n + 1 - keep) * esz);
    set_n(r, n + 1 - keep);
  } else {
    // The middle entry goes up; its child leads the new page.
    memcpy(r->b + 12, first_right + g.kl + 4, 4);
    memcpy(entry(r, esz, 0), first_right + esz, (n - keep) * esz);
    set_n(r, n - keep);
  }
  memset(entry(p, esz, keep), 0, kPageSize - kPageHead - keep * esz);
  if (i > 0) return put_entry(ix, t, c, i - 1, c->pos[i - 1], up);
  if (level + 1 >= kMaxLevels) return dbk_error(ix->ctx, E4INDEX, ix->path.c_str(), "too many levels");
  uint32_t root = 0;
  Page* top = new_page(ix, t, level + 1, &root);
  if (!top) return dbk_severe(ix->ctx, E4MEMORY, ix->path.c_str());
  put32(top->b + 12, c->pg[0]);
  memcpy(entry(top, g.node, 0), up, g.node);
  set_n(top, 1);
  t->root = root;
  return 0;
}

// Adds (key, rec) to the tag (nothing when it is there): 0, -1 on damage,
// or an error code.
int insert_key(DbkIndex* ix, DbkTag* t, const char* key, int32_t rec) {
  Cursor c;
  if (!descend(ix, t, key, rec, &c)) return -1;
  const int leaf = c.depth - 1;
  if (c.pos[leaf] < pg_n(c.page[leaf]) && compare(at_cursor(t, &c), geo(t).kl, key, rec) == 0) return 0;
  int rc = mark_dirty(ix);
  if (rc < 0) return rc;
  char e[kExprKeyMax + 4];
  memcpy(e, key, geo(t).kl);
  put32(e + geo(t).kl, static_cast<uint32_t>(rec));
  rc = put_entry(ix, t, &c, leaf, c.pos[leaf], e);
  if (rc == 0) ++t->count;
  return rc;
}

// Takes (key, rec) out of the tag. Pages are not merged: a page left empty
// stays in the tree until the next build.
int erase_key(DbkIndex* ix, DbkTag* t, const char* key, int32_t rec) {
  Cursor c;
  if (!descend(ix, t, key, rec, &c)) return -1;
  const int leaf = c.depth - 1;
  Page* p = c.page[leaf];
  const uint32_t n = pg_n(p), j = c.pos[leaf];
  const size_t esz = geo(t).leaf;
  if (j >= n || compare(entry(p, esz, j), geo(t).kl, key, rec) != 0) return 0;
  int rc = mark_dirty(ix);
  if (rc < 0) return rc;
  memmove(entry(p, esz, j), entry(p, esz, j + 1), (n - j - 1) * esz);
  memset(entry(p, esz, n - 1), 0, esz);
  set_n(p, n - 1);
  p->dirty = true;
  if (t->count > 0) --t->count;
  return 0;
}

// Collects a tag's keys in order (for a save of the whole file); false on
// damage.
bool collect(DbkIndex* ix, DbkTag* t, DbfData* d, Sorted* s) {
  const Geo g = geo(t);
  s->kl = g.kl;
  Cursor c;
  std::string low(g.kl, '\0');
  if (!descend(ix, t, low.data(), INT32_MIN, &c)) return false;
  for (int rc = advance(ix, t, &c); rc != 0; rc = advance(ix, t, &c)) {
    if (rc < 0) return false;
    const int32_t r = cursor_rec(ix, t, &c, d);
    if (r < 0) return false;
    // In order after the last one collected: a greater key, or the same
    // key of a greater record (the collected keys are held without their
    // record numbers, which stand in recs).
    if (!s->recs.empty()) {
      const int by_key = memcmp(s->key(static_cast<uint32_t>(s->recs.size() - 1)), at_cursor(t, &c), g.kl);
      if (by_key > 0 || (by_key == 0 && s->recs.back() >= r)) return damage(ix);
    }
    s->order.push_back(static_cast<uint32_t>(s->recs.size()));
    s->keys.append(at_cursor(t, &c), g.kl);
    s->recs.push_back(r);
    ++c.pos[c.depth - 1];
  }
  return true;
}

// Saves the tree whole, aside: for a file that is gone or was replaced by
// another writer while this index had it open.
int save_tree_whole(DbkIndex* ix, DbfData* d) {
  std::vector<Sorted> sorted(ix->tags.size());
  for (size_t i = 0; i < ix->tags.size(); ++i)
    if (!collect(ix, ix->tags[i], d, &sorted[i])) return rebuild_all(ix, d);
  Stamp st;
  int rc = get_stamp(d, &st);
  if (rc < 0) return rc;
  const std::string image = lay_out(ix->tags, sorted, st, ix->counter + 1, ix->mark);
  rc = write_whole(ix->ctx, ix->path, image);
  return rc < 0 ? rc : adopt_file(ix, ix->tags, image, st);
}

// Saves in place: the pages changed since the last save (and the new ones)
// are written where they stand and synced, then the header with the table's
// stamp, the tags' roots and counts and the dirty mark cleared, synced.
// With no page changed only the header is written (synced only in
// write-through mode): a header lost in a crash keeps an old stamp, and the
// next open rebuilds.
int save_pages(DbkIndex* ix, DbfData* d) {
  Stamp now;
  int rc = get_stamp(d, &now);
  if (rc < 0) return rc;
  // Records gone without a rebuild: the keys are built anew from the table.
  if (now.count < ix->saved.count) return rebuild_all(ix, d);
  std::vector<uint32_t> dirty;
  for (const auto& [pg, p] : ix->cache)
    if (p->dirty) dirty.push_back(pg);
  if (!dirty.empty()) {
    rc = mark_dirty(ix);
    if (rc < 0) return rc;
  }
  if (ix->missing) return save_tree_whole(ix, d);
  std::sort(dirty.begin(), dirty.end());
  bool ok = true;
  for (uint32_t pg : dirty) {
    Page* p = ix->cache[pg].get();
    seal(p, pg);
    const off_t at = static_cast<off_t>(ix->data_start + static_cast<uint64_t>(pg) * kPageSize);
    ok = ok && io_pwrite_full(ix->fd, p->b, kPageSize, at) == IO_OK;
  }
  if (!dirty.empty()) ok = ok && fdatasync(ix->fd) == 0;
  std::vector<uint32_t> roots, counts;
  for (const DbkTag* t : ix->tags) {
    roots.push_back(t->root);
    counts.push_back(t->count);
  }
  // Every save counts one more change, so another process that holds the
  // index in memory sees it even when the table's time did not move.
  const std::string h = header_of(ix->tags, roots, counts, now, ix->pages, ix->counter + 1, ix->mark);
  ok = ok && io_pwrite_full(ix->fd, h.data(), h.size(), 0) == IO_OK;
  if (ok && (!dirty.empty() || ix->ctx->write_through)) ok = fdatasync(ix->fd) == 0;
  if (!ok) return os_failure(ix, E4WRITE, errno);
  for (uint32_t pg : dirty) ix->cache[pg]->dirty = false;
  ix->saved = now;
  ix->counter += 1;
  ix->marked = false;
  return 0;
}

bool name_ok(const char* n) {
  size_t len = strlen(n);
  if (len < 1 || len > static_cast<size_t>(kIdxTagNameMax)) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (!(isalnum(c) || c == '_')) return false;
  }
  return true;
}

DbkTag* new_tag(DbkIndex* ix, DbfData* d, const char* name, const char* expr, int unique) {
  DbkTag* t = new (std::nothrow) DbkTag;
  if (!t) {
    dbk_severe(dbf_context(d), E4MEMORY, name);
    return nullptr;
  }
  t->ix = ix;
  t->name = name;
  for (char& c : t->name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  t->unique = unique ? 1 : 0;
  t->expr = expr_parse(d, expr);
  if (!t->expr) {
    delete t;
    return nullptr;
  }
  return t;
}

void free_tags(std::vector<DbkTag*>& v) {
  for (DbkTag* t : v) delete t;
  v.clear();
}

void idx_close(void* index) { delete static_cast<DbkIndex*>(index); }

DbkTag* live(DbkTag* t) {
  if (!t->retired) return t;
  for (DbkTag* x : t->ix->tags)
    if (x->name == t->name) return x;
  return nullptr;
}

// Runs an operation on the tree; when it met a damaged page the index is
// rebuilt from the records and the operation runs once more. A read that
// failed fails the operation: it found nothing wrong with the file.
template <typename Op>
auto repaired(DbkIndex* ix, DbfData* d, Op op) -> decltype(op()) {
  trim(ix);
  ix->damaged = false;
  ix->failed = false;
  auto rc = op();
  if (!ix->damaged || ix->failed) return rc;
  ++ix->ctx->index_repairs;
  if (int r = rebuild_all(ix, d); r < 0) return r;
  rc = op();
  if (ix->damaged) return dbk_error(ix->ctx, E4INDEX, ix->path.c_str(), "damaged page");
  return rc;
}

// ---- kit operations -----------------------------------------------------------------

// Before a record is written: notes the record's keys as the tags hold them
// (from the record as stored), refuses a duplicate in a unique tag, and
// sets the dirty mark before the first key changes.
int idx_check(void* index, DbfData* d, int32_t recno, const char*, const char* new_rec) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  const char* old = nullptr;
  if (recno <= dbf_record_count(d)) {
    old = stored_record(ix, d, recno);
    if (!old) return ix->ctx->error_state ? ix->ctx->error_state : E4READ;
  }
  return repaired(ix, d, [&]() -> int {
    const DbkTag* refused = nullptr;
    bool changes = false;
    char key[kExprKeyMax];
    ix->pending = 0;
    for (DbkTag* t : ix->tags) {
      t->rejected = 0;
      const Geo g = geo(t);
      t->held = false;
      t->old_key.assign(g.kl, '\0');
      if (old) {
        expr_key(t->expr, old, t->old_key.data());
        const int h = holds(ix, t, t->old_key.data(), recno);
        if (h < 0) return -1;
        t->held = h == 1;
      }
      if (!t->held && new_rec[0] == '*') continue;  // takes no key
      expr_key(t->expr, new_rec, key);
      if (t->held && memcmp(t->old_key.data(), key, g.kl) == 0) continue;
      changes = true;
      if (!t->unique) continue;
      Cursor c;
      if (!descend(ix, t, key, 0, &c)) return -1;
      for (int rc = advance(ix, t, &c); rc != 0; rc = advance(ix, t, &c)) {
        if (rc < 0) return -1;
        const char* e = at_cursor(t, &c);
        if (memcmp(e, key, g.kl) != 0) break;
        if (entry_rec(e, g.kl) != recno) {
          t->rejected = 1;
          if (!refused) refused = t;
          break;
        }
        ++c.pos[c.depth - 1];
      }
    }
    if (refused) {
      const int code = ix->ctx->unique_error ? ix->ctx->unique_error : E4UNIQUE;
      return dbk_error(ix->ctx, code, dbf_path(d), refused->name.c_str());
    }
    ix->pending = recno;
    // The mark goes on before the record that changes a key is written.
    return changes ? mark_dirty(ix) : 0;
  });
}

int idx_update(void* index, DbfData* d, int32_t recno, const char* old_rec, const char* new_rec) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  ++ix->gen;  // the record changed, whatever its keys did
  return repaired(ix, d, [&]() -> int {
    char key[kExprKeyMax];
    if (ix->pending != recno) {
      // No check noted this record (or a rebuild came between): the old
      // keys come from the record as it was before the write.
      for (DbkTag* t : ix->tags) {
        t->held = false;
        t->old_key.assign(geo(t).kl, '\0');
        if (!old_rec) continue;
        expr_key(t->expr, old_rec, t->old_key.data());
        const int h = holds(ix, t, t->old_key.data(), recno);
        if (h < 0) return -1;
        t->held = h == 1;
      }
    }
    for (DbkTag* t : ix->tags) {
      if (!t->held && new_rec[0] == '*') continue;
      expr_key(t->expr, new_rec, key);
      if (t->held) {
        if (memcmp(t->old_key.data(), key, geo(t).kl) == 0) continue;  // unchanged
        int rc = erase_key(ix, t, t->old_key.data(), recno);
        if (rc < 0) return rc;
        t->held = false;
      }
      int rc = insert_key(ix, t, key, recno);
      if (rc < 0) return rc;
      t->old_key.assign(key, geo(t).kl);
      t->held = true;
    }
    ix->pending = 0;
    return 0;
  });
}

// After a pack: the table is a new file now. The old index file is marked
// dirty before the new one is built, so that a process that holds both
// open never takes the old index (and the old table) as current, even when
// the build fails.
int idx_rebuild(void* index, DbfData* d) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  if (const int rc = mark_dirty(ix); rc < 0) return rc;
  return rebuild_all(ix, d);
}

int idx_flush(void* index, DbfData* d) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  // Under cross-process locks only the holder of the exclusive lock writes
  // the index when it has nothing of its own to save: without the lock a
  // table time that moved is another process's change, and this view of
  // the file may be out of date.
  if (ix->ctx->locking && !ix->marked && dbf_lock_mode(d) != DBF_LOCK_EXCLUSIVE) return 0;
  Stamp now;
  int rc = get_stamp(d, &now);
  if (rc < 0) return rc;
  if (!ix->marked && now == ix->saved) return 0;
  return save_pages(ix, d);
}

// ---- order ---------------------------------------------------------------------------------

DbkTag* order_tag(void* order, DbfData* d) {
  DbkTag* t = live(static_cast<DbkTag*>(order));
  if (!t) dbk_error(dbf_context(d), E4TAG_NAME, static_cast<DbkTag*>(order)->name.c_str());
  return t;
}

// The record at an end of the tag: 0 when empty.
int32_t ord_end(void* order, DbfData* d, bool last) {
  DbkTag* t = order_tag(order, d);
  if (!t) return E4TAG_NAME;
  DbkIndex* ix = t->ix;
  return repaired(ix, d, [&]() -> int32_t {
    const Geo g = geo(t);
    Cursor c;
    std::string edge(g.kl, last ? '\xff' : '\0');
    if (!descend(ix, t, edge.data(), last ? INT32_MAX : INT32_MIN, &c)) return -1;
    const int rc = last ? retreat(ix, t, &c) : advance(ix, t, &c);
    if (rc <= 0) return rc;
    return checked_rec(ix, t, &c, d);
  });
}

int32_t ord_first(void* order, DbfData* d) { return ord_end(order, d, false); }
int32_t ord_last(void* order, DbfData* d) { return ord_end(order, d, true); }

// The record after (dir > 0) or before `recno` in the tag. The record
// stands where the key of its stored fields stands, whether the tag holds
// it or not (its keys were just removed). Each step must move strictly in
// key order; a tree that does not is damaged.
int32_t ord_next(void* order, DbfData* d, int32_t recno, int dir) {
  DbkTag* t = order_tag(order, d);
  if (!t) return E4TAG_NAME;
  DbkIndex* ix = t->ix;
  char key[kExprKeyMax];
  if (t->walk_rec == recno && t->walk_gen == ix->gen) {
    memcpy(key, t->walk_key.data(), t->walk_key.size());
  } else {
    const char* rec = stored_record(ix, d, recno);
    if (!rec) return ix->ctx->error_state ? ix->ctx->error_state : E4READ;
    expr_key(t->expr, rec, key);
  }
  return repaired(ix, d, [&]() -> int32_t {
    const Geo g = geo(t);
    Cursor c;
    if (!descend(ix, t, key, recno, &c)) return -1;
    int rc;
    if (dir > 0) {
      rc = advance(ix, t, &c);
      if (rc > 0 && compare(at_cursor(t, &c), g.kl, key, recno) == 0) {
        ++c.pos[c.depth - 1];
        rc = advance(ix, t, &c);
      }
    } else {
      rc = retreat(ix, t, &c);
    }
    if (rc <= 0) return rc;
    const int cmp = compare(at_cursor(t, &c), g.kl, key, recno);
    if (dir > 0 ? cmp <= 0 : cmp >= 0) {
      damage(ix);
      return -1;
    }
    return checked_rec(ix, t, &c, d);
  });
}

}  // namespace

// ---- interface ------------------------------------------------------------------------------

int idx_production_name(const char* data_name, char* out, size_t cap) {
  if (!data_name || !out) return -1;
  const char* base = strrchr(data_name, '/');
  const char* bs = strrchr(data_name, '\\');
  if (!base || (bs && bs > base)) base = bs;
  base = base ? base + 1 : data_name;
  const char* dot = strchr(base, '.');
  size_t keep = dot ? static_cast<size_t>(dot - data_name) : strlen(data_name);
  if (keep + 5 > cap) return -1;
  memcpy(out, data_name, keep);
  memcpy(out + keep, ".mdx", 5);
  return 0;
}

namespace {

bool resolve_index_path(DbfData* d, const char* path, std::string* out, int code) {
  char name[4096];
  DbkContext* ctx = dbf_context(d);
  if (!path) {
    if (idx_production_name(dbf_path(d), name, sizeof name) != 0) {
      dbk_error(ctx, code, dbf_path(d));
      return false;
    }
    path = name;
  }
  char buf[4096];
  if (dbk_resolve(ctx, path, buf, sizeof buf) != 0) {
    dbk_error(ctx, code, path);
    return false;
  }
  *out = buf;
  return true;
}

}  // namespace

DbkIndex* idx_of(DbfData* d) {
  void* ix = dbf_index(d);
  // Only our own index is ever attached by this module.
  return static_cast<DbkIndex*>(ix);
}

DbkIndex* idx_create(DbfData* d, const char* path, const DbkTagSpec* tags) {
  DbkContext* ctx = dbf_context(d);
  std::string p;
  if (!resolve_index_path(d, path, &p, E4CREATE)) return nullptr;
  std::unique_ptr<DbkIndex> fresh(new (std::nothrow) DbkIndex);
  if (!fresh) {
    dbk_severe(ctx, E4MEMORY, p.c_str());
    return nullptr;
  }
  DbkIndex* old = idx_of(d);
  DbkIndex* owner = old ? old : fresh.get();  // the tags' index once swapped in
  fresh->ctx = ctx;
  fresh->path = p;
  std::vector<DbkTag*> list;
  int n = 0;
  for (; tags && tags[n].name && tags[n].name[0]; ++n) {
    const DbkTagSpec& s = tags[n];
    bool dup = false;
    for (DbkTag* t : list) dup = dup || ieq(t->name.c_str(), s.name);
    if (!name_ok(s.name) || dup || n >= kMaxTags) {
      dbk_error(ctx, E4TAG_NAME, p.c_str(), s.name);
      free_tags(list);
      return nullptr;
    }
    if ((s.filter && s.filter[0]) || s.descending) {
      dbk_error(ctx, E4PARM, p.c_str(), s.name, "only ascending tags without filter");
      free_tags(list);
      return nullptr;
    }
    DbkTag* t = new_tag(owner, d, s.name, s.expr, s.unique);
    if (!t) {
      free_tags(list);
      return nullptr;
    }
    list.push_back(t);
  }
  // Built and written aside; the file and the index attached so far change
  // only when the whole build succeeded.
  if (build_and_save(fresh.get(), d, list, p) < 0) {
    if (old)
      for (DbkTag* t : old->tags) {
        t->rejected = 0;
        for (DbkTag* n2 : list) t->rejected |= n2->rejected && t->name == n2->name;
      }
    free_tags(list);
    return nullptr;
  }
  if (old) {
    for (DbkTag* t : old->tags) {
      t->retired = true;
      old->retired.push_back(t);
    }
    old->tags = std::move(list);
    old->tags_version = new_tags_version();
    old->path = p;
    std::swap(old->fd, fresh->fd);
    note_file(old);
    old->cache = std::move(fresh->cache);
    old->pages = fresh->pages;
    old->data_start = fresh->data_start;
    old->saved = fresh->saved;
    old->marked = false;
    old->missing = false;
    old->damaged = false;
    old->pending = 0;
    return old;
  }
  fresh->tags = std::move(list);
  DbkIndex* ix = fresh.release();
  dbf_set_index(d, ix, &kIndexOps);
  return ix;
}

namespace {

// Reads the bytes [at, at + n) of the file into b (resized): IO_OK,
// IO_EOF (the file is shorter: damage) or IO_ERROR (the read failed,
// errno set: no answer on the file).
IoRc read_range(int fd, std::string* b, size_t at, size_t n) {
  b->resize(at + n);
  return io_pread_full(fd, b->data() + at, n, static_cast<off_t>(at));
}

// Whether a clean file of the current layout can be used as it stands: it
// matches the table `now`, its pages are all there, and every tag's root
// page reads back whole. A root page whose read failed (ix->failed,
// reported) makes it not usable either: the caller fails then, rather
// than rebuild the file.
bool usable(DbkIndex* ix, const std::string& b, const Stamp& now, uint64_t file_size) {
  Stamp was;
  was.size = static_cast<int64_t>(get64(b, kOffSize));
  was.sec = static_cast<int64_t>(get64(b, kOffMtime));
  was.nsec = static_cast<int32_t>(get32(b, kOffMtimeNs));
  was.count = static_cast<int32_t>(get32(b, kOffCount));
  const uint64_t start = get32(b, kOffDataStart);
  const uint32_t pages = get32(b, kOffPages);
  if (b[kOffDirty] != 0 || !(was == now) || get16(b, kOffPageSize) != kPageSize ||
      start != data_start_for(ix->tags.size(), get32(b, kOffDefLen)) ||
      file_size < start + static_cast<uint64_t>(pages) * kPageSize)
    return false;
  ix->pages = pages;
  ix->data_start = start;
  ix->counter = get32(b, kOffCounter);
  ix->mark = get32(b, kOffMark);
  for (size_t i = 0; i < ix->tags.size(); ++i) {
    DbkTag* t = ix->tags[i];
    t->number = static_cast<int>(i);
    t->root = get32(b, kHdrSize + kTagSlot * i);
    t->count = get32(b, kHdrSize + kTagSlot * i + 4);
    Page* r = load(ix, t->root);
    if (!r || pg_tag(r) != t->number) return false;
  }
  return true;
}

}  // namespace

namespace {

// Reads ntags tag definitions from b[*at, def_end) into out (tags of ix,
// their expressions over d's fields); false after reporting a damaged or
// unfitting definition (the tags made so far stay in out).
bool parse_defs(DbkIndex* ix, DbfData* d, const std::string& b, size_t* at, size_t def_end, size_t ntags,
                std::vector<DbkTag*>* out) {
  DbkContext* ctx = ix->ctx;
  const char* p = ix->path.c_str();
  for (size_t i = 0; i < ntags; ++i) {
    if (def_end - *at < static_cast<size_t>(kDefFixed)) {
      dbk_error(ctx, E4INDEX, p, "damaged tag definitions");
      return false;
    }
    char name[12] = {};
    memcpy(name, b.data() + *at, 11);
    name[11] = '\0';
    const int unique = b[*at + 11];
    const char type = b[*at + 12];
    const int kl = static_cast<int>(get16(b, *at + 14));
    const size_t xl = get16(b, *at + 16);
    *at += kDefFixed;
    if (xl > def_end - *at || !name_ok(name)) {
      dbk_error(ctx, E4INDEX, p, "damaged tag definitions");
      return false;
    }
    std::string x(b.data() + *at, xl);
    *at += xl;
    DbkTag* t = new_tag(ix, d, name, x.c_str(), unique);
    if (!t) {
      dbk_error(ctx, E4INDEX, p, name);
      return false;
    }
    out->push_back(t);
    if (expr_type(t->expr) != type || expr_key_len(t->expr) != kl) {
      dbk_error(ctx, E4INDEX, p, name, "does not match the table's fields");
      return false;
    }
  }
  return true;
}

}  // namespace

DbkIndex* idx_open(DbfData* d, const char* path) {
  if (DbkIndex* ix = idx_of(d)) return ix;
  DbkContext* ctx = dbf_context(d);
  std::string p;
  if (!resolve_index_path(d, path, &p, E4OPEN)) return nullptr;
  int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ctx->os_error = errno;
    dbk_error(ctx, E4OPEN, p.c_str(), strerror(errno));
    return nullptr;
  }
  std::unique_ptr<DbkIndex> ix(new (std::nothrow) DbkIndex);
  if (!ix) {
    close(fd);
    dbk_severe(ctx, E4MEMORY, p.c_str());
    return nullptr;
  }
  ix->ctx = ctx;
  ix->path = p;
  ix->fd = fd;
  note_file(ix.get());
  // Only the header, the tag table and the definitions are read; pages are
  // read when an operation reaches them.
  std::string b;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  ok = ok && read_range(fd, &b, 0, static_cast<size_t>(std::min<uint64_t>(size, kHdrSize))) == IO_OK;
  if (!ok) {
    ctx->os_error = errno;
    dbk_error(ctx, E4READ, p.c_str(), strerror(errno));
    return nullptr;
  }
  // Files of the earlier layouts keep their definitions and are rebuilt.
  const uint32_t version = b.size() >= 10 ? get16(b, kOffVersion) : 0;
  const size_t hdr = version == 1 ? kHdrSizeV1 : kHdrSize;
  if (b.size() < hdr || memcmp(b.data(), kMagic, sizeof kMagic) != 0 || version < 1 || version > kVersion) {
    dbk_error(ctx, E4INDEX, p.c_str(), "not an index file of this kit");
    return nullptr;
  }
  const size_t sum_at = version == 1 ? kOffDefSumV1 : kOffDefSum;
  const size_t ntags = get16(b, kOffTagCount);
  const size_t deflen = get32(b, kOffDefLen);
  const size_t table = version == kVersion ? kTagSlot * ntags : 0;
  b.resize(hdr);
  IoRc defs = IO_OK;
  if (ntags > static_cast<size_t>(kMaxTags) || deflen > size - hdr - std::min<size_t>(table, size - hdr) ||
      (defs = read_range(fd, &b, hdr, table + deflen)) != IO_OK ||
      checksum(b.data() + hdr, table + deflen, checksum(b.data() + kOffTagCount, sum_at - kOffTagCount)) !=
          get32(b, sum_at)) {
    if (defs == IO_ERROR)
      os_failure(ix.get(), E4READ, errno);
    else
      dbk_error(ctx, E4INDEX, p.c_str(), "damaged tag definitions");
    return nullptr;
  }
  size_t at = hdr + table;
  const size_t def_end = at + deflen;
  if (!parse_defs(ix.get(), d, b, &at, def_end, ntags, &ix->tags)) return nullptr;
  // Used as it stands when clean, in step with the table and whole as far
  // as the header and the root pages show; otherwise (dirty, made for
  // another state of the table, damaged, or of an earlier layout) rebuilt
  // from the records. Damage found later in a page also rebuilds.
  Stamp now;
  if (get_stamp(d, &now) < 0) return nullptr;
  if (version == kVersion && at == def_end && usable(ix.get(), b, now, size)) {
    ix->saved = now;
  } else {
    if (ix->failed) return nullptr;  // a root page's read failed: reported
    if (ix->damaged) ++ctx->index_repairs;
    if (rebuild_all(ix.get(), d) < 0) return nullptr;
  }
  DbkIndex* out = ix.release();
  dbf_set_index(d, out, &kIndexOps);
  return out;
}

namespace {

// A lock was just taken (dbf_lock): what this process holds of the index
// in memory (root pages, key counts, pages read) is trusted only when the
// file is the same file, clean, in step with the table, and its change
// counter and table stamp are the ones this process last read or wrote.
// Otherwise the header, the tag table and (when they changed) the tag
// definitions are read again and the pages are dropped; a dirty file (a
// writer that died within its statement) or one out of step with the
// table is rebuilt from the records.
// The quick look of a lock just taken (DbfIndexOps::unchanged): the file
// at the path is the one open, clean, at the change counter and with the
// table stamp this process last read or wrote, and it has tags (whose
// keys every append changes, so that no record can have come without a
// save). 1 or 0.
int idx_unchanged(void* index, DbfData*) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  if (ix->marked || ix->tags.empty() || ix->ino == 0) return 0;
  // One read of the header: a file replaced or removed since was marked
  // (idx_retire_file) before, so a clean header at the same counter is
  // still the file at the path.
  char h[kHdrSize];
  if (io_pread_full(ix->fd, h, sizeof h, 0) != IO_OK) return 0;
  if (memcmp(h, kMagic, sizeof kMagic) != 0 || get16(h + kOffVersion) != kVersion || h[kOffDirty] != 0) return 0;
  const std::string b(h, sizeof h);
  Stamp was;
  was.size = static_cast<int64_t>(get64(b, kOffSize));
  was.sec = static_cast<int64_t>(get64(b, kOffMtime));
  was.nsec = static_cast<int32_t>(get32(b, kOffMtimeNs));
  was.count = static_cast<int32_t>(get32(b, kOffCount));
  return get32(b, kOffCounter) == ix->counter && get32(b, kOffMark) == ix->mark && was == ix->saved ? 1 : 0;
}

int idx_refresh(void* index, DbfData* d) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  if (ix->marked) return 0;  // this process's own changes, not saved yet
  struct stat own;
  if (stat(ix->path.c_str(), &own) != 0) {
    if (errno == ENOENT) return rebuild_all(ix, d);
    return os_failure(ix, E4READ, errno);
  }
  bool replaced = false;
  if (ix->ino == 0 || own.st_ino != ix->ino || own.st_dev != ix->dev) {
    // Another process put a new file in its place (a rebuild, a new index).
    int fd = open(ix->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(ix->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_failure(ix, E4OPEN, errno);
    close(ix->fd);
    ix->fd = fd;
    note_file(ix);
    ix->cache.clear();
    replaced = true;
    if (fstat(ix->fd, &own) != 0) return os_failure(ix, E4READ, errno);
  }
  const uint64_t size = static_cast<uint64_t>(own.st_size);
  std::string b;
  if (read_range(ix->fd, &b, 0, static_cast<size_t>(std::min<uint64_t>(size, kHdrSize))) != IO_OK)
    return os_failure(ix, E4READ, errno);
  if (b.size() < static_cast<size_t>(kHdrSize) || memcmp(b.data(), kMagic, sizeof kMagic) != 0 ||
      get16(b, kOffVersion) != kVersion)
    return rebuild_all(ix, d);
  Stamp was;
  was.size = static_cast<int64_t>(get64(b, kOffSize));
  was.sec = static_cast<int64_t>(get64(b, kOffMtime));
  was.nsec = static_cast<int32_t>(get32(b, kOffMtimeNs));
  was.count = static_cast<int32_t>(get32(b, kOffCount));
  Stamp now;
  if (int rc = get_stamp(d, &now); rc < 0) return rc;
  if (b[kOffDirty] != 0 || !(was == now)) return rebuild_all(ix, d);
  if (!replaced && get32(b, kOffCounter) == ix->counter && get32(b, kOffMark) == ix->mark && was == ix->saved)
    return 0;
  // Changed by another process: the tag table and the definitions again.
  const size_t ntags = get16(b, kOffTagCount);
  const size_t deflen = get32(b, kOffDefLen);
  const size_t table = kTagSlot * ntags;
  IoRc defs = IO_OK;
  if (ntags > static_cast<size_t>(kMaxTags) || table + deflen > size - kHdrSize ||
      (defs = read_range(ix->fd, &b, kHdrSize, table + deflen)) != IO_OK ||
      checksum(b.data() + kHdrSize, table + deflen, checksum(b.data() + kOffTagCount, kOffDefSum - kOffTagCount)) !=
          get32(b, kOffDefSum))
    return defs == IO_ERROR ? os_failure(ix, E4READ, errno) : rebuild_all(ix, d);
  if (b.compare(kHdrSize + table, deflen, defs_of(ix->tags)) != 0) {
    // Another process created or dropped an index of the table.
    std::vector<DbkTag*> list;
    size_t at = kHdrSize + table;
    if (!parse_defs(ix, d, b, &at, at + deflen, ntags, &list)) {
      free_tags(list);
      return rebuild_all(ix, d);
    }
    for (DbkTag* t : ix->tags) {
      t->retired = true;
      ix->retired.push_back(t);
    }
    ix->tags = std::move(list);
    ix->tags_version = new_tags_version();
  }
  ix->cache.clear();
  ix->failed = false;
  if (!usable(ix, b, now, size)) return ix->failed ? E4READ : rebuild_all(ix, d);
  ix->saved = now;
  ix->pending = 0;
  ix->missing = false;
  ix->damaged = false;
  ++ix->gen;
  return 0;
}

}  // namespace

int idx_retire_file(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  char magic[sizeof kMagic];
  const char retired = 2;
  int rc = 0;
  if (io_pread_full(fd, magic, sizeof magic, 0) == IO_OK && memcmp(magic, kMagic, sizeof kMagic) == 0 &&
      io_pwrite_full(fd, &retired, 1, kOffDirty) != IO_OK)
    rc = -1;
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int idx_reindex(DbfData* d) {
  DbkIndex* ix = idx_of(d);
  if (!ix) return dbk_error(dbf_context(d), E4INDEX, dbf_path(d), "no index");
  return rebuild_all(ix, d);
}

const char* idx_path(DbkIndex* ix) { return ix->path.c_str(); }

DbkTag* idx_tag_first(DbkIndex* ix) { return ix && !ix->tags.empty() ? ix->tags[0] : nullptr; }
DbkTag* idx_tag_next(DbkIndex* ix, DbkTag* t) {
  for (size_t i = 0; ix && i + 1 < ix->tags.size(); ++i)
    if (ix->tags[i] == t) return ix->tags[i + 1];
  return nullptr;
}
DbkTag* idx_tag(DbkIndex* ix, const char* name) {
  if (!ix) return nullptr;
  for (DbkTag* t : ix->tags)
    if (name && ieq(t->name.c_str(), name)) return t;
  dbk_error(ix->ctx, E4TAG_NAME, ix->path.c_str(), name ? name : "(none)");
  return nullptr;
}
const char* idx_tag_name(DbkTag* t) { return t->name.c_str(); }
const char* idx_tag_expr(DbkTag* t) { return expr_text(t->expr); }
int idx_tag_unique(DbkTag* t) { return t->unique; }
char idx_tag_type(DbkTag* t) { return expr_type(t->expr); }
int idx_tag_key_len(DbkTag* t) { return expr_key_len(t->expr); }
int32_t idx_tag_count(DbkTag* t) { return static_cast<int32_t>(t->count); }
int idx_tag_rejected(DbkTag* t) { return t->rejected; }
int32_t idx_tag_records(DbkTag* t, int32_t* out, int32_t cap) {
  DbkIndex* ix = t->ix;
  // A tag holds at most one key per record: a record met twice is damage.
  std::vector<bool> seen;
  DbfData* d = dbf_index_handle(ix->ctx, ix);
  if (!d) return dbk_error(ix->ctx, E4INDEX, ix->path.c_str(), "not attached");
  return repaired(ix, d, [&]() -> int32_t {
    const Geo g = geo(t);
    Cursor c;
    std::string low(g.kl, '\0');
    seen.assign(static_cast<size_t>(dbf_record_count(d)) + 1, false);
    int32_t n = 0;
    if (!descend(ix, t, low.data(), INT32_MIN, &c)) return -1;
    for (int rc = advance(ix, t, &c); rc != 0 && n < cap; rc = advance(ix, t, &c)) {
      if (rc < 0) return -1;
      const int32_t r = entry_rec(at_cursor(t, &c), g.kl);
      if (r < 1 || static_cast<size_t>(r) >= seen.size() || seen[static_cast<size_t>(r)]) {
        damage(ix);
        return -1;
      }
      seen[static_cast<size_t>(r)] = true;
      out[n++] = r;
      ++c.pos[c.depth - 1];
    }
    return n;
  });
}

int idx_tag_eval(DbkTag* t, DbfData* d, char* out, size_t cap, double* value) {
  const int kl = expr_key_len(t->expr);
  const char type = expr_type(t->expr);
  if (!out || cap == 0) return dbk_error(dbf_context(d), E4PARM, t->name.c_str());
  out[0] = '\0';
  if (value) *value = 0.0;
  if (type == 'N' || type == 'D') {
    if (value) *value = expr_number(t->expr, dbf_record(d));
    return type;
  }
  if (cap < static_cast<size_t>(kl) + 1) return dbk_error(dbf_context(d), E4PARM, t->name.c_str());
  expr_key(t->expr, dbf_record(d), out);
  out[kl] = '\0';
  return type;
}

void idx_select(DbfData* d, DbkTag* t) {
  if (t)
    dbf_set_order(d, t, &kOrderOps);
  else
    dbf_set_order(d, nullptr, nullptr);
}

DbkTag* idx_selected(DbfData* d) {
  if (dbf_order_ops(d) != &kOrderOps) return nullptr;
  return live(static_cast<DbkTag*>(dbf_order(d)));
}

namespace {

// Positions d on the first entry not below the probe key; found when its
// first n key bytes equal the probe's.
int seek_probe(DbfData* d, DbkTag* t, const char* probe, size_t n) {
  DbkIndex* ix = t->ix;
  int32_t recno = 0;
  bool found = false;
  const int rc = repaired(ix, d, [&]() -> int {
    Cursor c;
    if (!descend(ix, t, probe, INT32_MIN, &c)) return -1;
    const int r = advance(ix, t, &c);
    if (r <= 0) return r;
    recno = checked_rec(ix, t, &c, d);
    if (recno < 0) return -1;
    found = memcmp(at_cursor(t, &c), probe, n) == 0;
    return 1;
  });
  if (rc < 0) return rc;
  if (rc == 0) {
    dbf_go_eof(d);
    return DBF_EOF;
  }
  const int g = dbf_go(d, recno);
  if (g < 0) return g;
  return found ? 0 : DBF_AFTER;
}

}  // namespace

int idx_seek(DbfData* d, const char* text) {
  DbkTag* t = idx_selected(d);
  if (!t) return dbk_error(dbf_context(d), E4TAG_NAME, dbf_path(d), "no tag selected");
  if (!text) text = "";
  const char type = expr_type(t->expr);
  if (type == 'N') return idx_seek_double(d, strtod(text, nullptr));
  if (type == 'D') {
    long day = dbf_date_to_day(text);
    return idx_seek_double(d, day > 0 ? static_cast<double>(day) : 0.0);
  }
  const size_t kl = geo(t).kl;
  const size_t n = std::min(strlen(text), kl);
  char probe[kExprKeyMax] = {};
  memcpy(probe, text, n);
  return seek_probe(d, t, probe, n);
}

int idx_seek_double(DbfData* d, double value) {
  DbkTag* t = idx_selected(d);
  if (!t) return dbk_error(dbf_context(d), E4TAG_NAME, dbf_path(d), "no tag selected");
  const char type = expr_type(t->expr);
  if (type != 'N' && type != 'D') return dbk_error(dbf_context(d), E4TYPE_SUB, t->name.c_str());
  char probe[kExprKeyMax] = {};
  expr_encode_double(value, probe);
  return seek_probe(d, t, probe, kExprNumKeyLen);
}

int idx_remove_keys(DbfData* d) {
  DbkIndex* ix = idx_of(d);
  const int32_t r = dbf_recno(d);
  if (!ix || r < 1 || r > dbf_record_count(d)) return 0;
  const char* rec = stored_record(ix, d, r);
  if (!rec) return ix->ctx->error_state ? ix->ctx->error_state : E4READ;
  ++ix->gen;
  return repaired(ix, d, [&]() -> int {
    char key[kExprKeyMax];
    for (DbkTag* t : ix->tags) {
      expr_key(t->expr, rec, key);
      int rc = erase_key(ix, t, key, r);
      if (rc < 0) return rc;
    }
    return 0;
  });
}

uint32_t idx_build_mark(DbkIndex* ix) { return ix ? ix->mark : 0; }

uint64_t idx_tags_version(const DbkIndex* ix) { return ix ? ix->tags_version : 0; }
