// Index tags: the tags of one index file kept in memory as ordered sets of
// (key, record number) while the data file is open; the file holds them in
// fixed-size pages by record number, updated in place at flush and close
// (only the pages whose keys changed), and written whole, aside, only by
// create, pack, reindex and rebuilds (layout and crash rule in dbkindex.h).
//
// In memory a tag's entries live in slots of a flat key pool; an ordered set
// of slot numbers (compared by key bytes, then record number) gives the tag
// order, and a table by record number finds a record's slot. Slot 0 is the
// probe that seeks and moves compare against.
//
// The index attaches to the data file's shared open-file object through the
// kit's index operations: `check` runs before every append and write (sets
// and syncs the file's dirty mark before the first key change after a save,
// refuses a duplicate key in a unique tag), `update` after it (replaces the
// keys that changed and notes their page rows), `rebuild` after a pack,
// `flush` at dbf_flush and before the last handle closes (writes the noted
// pages and the header when the tags or the table changed since the last
// save), `close` frees the index. Tags replaced by a new tag list stay
// allocated until the index closes, so a handle's selected order never
// dangles: it follows the live tag of the same name.
#include "sql/dbase/dbkindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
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
constexpr int kOffPerPage = 14;
constexpr int kOffSize = 16;
constexpr int kOffMtime = 24;
constexpr int kOffMtimeNs = 32;
constexpr int kOffCount = 36;
constexpr int kOffRows = 40;
constexpr int kOffDefLen = 44;
constexpr int kOffStride = 48;
constexpr int kOffDefSum = 60;
constexpr int kDefFixed = 11 + 1 + 1 + 1 + 2 + 2;  // before the expression text
constexpr int kPageHead = 8;                         // checksum, page row number
constexpr uint16_t kVersion = 2;
constexpr int kMaxTags = 47;
// Records per page row: a statement that changes one record rewrites one
// page per tag whose key changed, about 32 x (1 + key length) bytes.
constexpr uint32_t kPerPage = 32;
static_assert(kOffDefSum + 4 == kHdrSize && kOffCount + 4 == kOffRows && kOffRows + 4 == kOffDefLen);
static_assert(kOffMtimeNs + 4 == kOffCount && kOffSize + 8 == kOffMtime && kOffDefLen + 4 == kOffStride);
static_assert(kDefFixed == 18);
// The first layout's header (read only, to rebuild such a file into pages).
constexpr int kHdrSizeV1 = 48;
constexpr int kOffDefSumV1 = 40;
constexpr int kOffDefLenV1 = 44;

void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8);
}
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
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

// The entries of one tag. Never moved: the set's comparator points here.
struct Entries {
  explicit Entries(int key_len) : kl(key_len), set(Cmp{this}) {
    keys.resize(static_cast<size_t>(kl));
    recs.push_back(0);
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  struct Cmp {
    const Entries* e;
    bool operator()(uint32_t a, uint32_t b) const {
      int c = memcmp(e->key(a), e->key(b), static_cast<size_t>(e->kl));
      if (c != 0) return c < 0;
      return e->recs[a] < e->recs[b];
    }
  };
  using Set = std::set<uint32_t, Cmp>;

  const char* key(uint32_t slot) const { return keys.data() + static_cast<size_t>(slot) * kl; }
  char* probe() { return keys.data(); }
  uint32_t slot_of(int32_t recno) const {
    return recno > 0 && static_cast<size_t>(recno) < by_rec.size() ? by_rec[static_cast<size_t>(recno)] : 0;
  }
  Set::iterator insert(const char* k, int32_t recno, Set::iterator hint) {
    uint32_t s;
    if (!free_slots.empty()) {
      s = free_slots.back();
      free_slots.pop_back();
      memcpy(keys.data() + static_cast<size_t>(s) * kl, k, static_cast<size_t>(kl));
      recs[s] = recno;
    } else {
      s = static_cast<uint32_t>(recs.size());
      keys.insert(keys.end(), k, k + kl);
      recs.push_back(recno);
    }
    if (by_rec.size() <= static_cast<size_t>(recno)) by_rec.resize(static_cast<size_t>(recno) + 1 + by_rec.size() / 2, 0);
    by_rec[static_cast<size_t>(recno)] = s;
    return set.emplace_hint(hint, s);
  }
  void erase(int32_t recno) {
    uint32_t s = slot_of(recno);
    if (!s) return;
    set.erase(s);
    by_rec[static_cast<size_t>(recno)] = 0;
    free_slots.push_back(s);
  }
  // First entry not below (k, recno).
  Set::iterator lower(const char* k, int32_t recno) {
    if (k != probe()) memcpy(probe(), k, static_cast<size_t>(kl));
    recs[0] = recno;
    return set.lower_bound(0);
  }

  int kl;
  std::vector<char> keys;
  std::vector<int32_t> recs;
  std::vector<uint32_t> free_slots;
  std::vector<uint32_t> by_rec;
  Set set;
};

struct Stamp {
  int64_t size = -1;
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t count = 0;
  bool operator==(const Stamp&) const = default;
};

// The identity of the index file as this process last wrote it.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

struct DbkTag {
  DbkIndex* ix = nullptr;
  std::string name;
  DbkExpr* expr = nullptr;
  int unique = 0;
  bool retired = false;
  int rejected = 0;
  std::unique_ptr<Entries> ent;
  ~DbkTag() { expr_free(expr); }
};

struct DbkIndex {
  DbkContext* ctx = nullptr;
  std::string path;                 // resolved
  std::vector<DbkTag*> tags;
  std::vector<DbkTag*> retired;
  bool marked = false;              // the file's dirty mark is set
  bool missing = false;             // the file was gone when it was to be marked
  Stamp saved;                      // the table as of the last save
  uint32_t rows = 0;                // page rows in the file
  size_t data_start = 0;            // offset of page row 0
  std::set<uint32_t> dirty_rows;    // page rows whose keys changed since the save
  FileId written;                   // the file as this process last wrote or read it
  std::vector<char> key;            // scratch key
  std::vector<char> rec;            // scratch record
  ~DbkIndex() {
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
const DbfIndexOps kIndexOps = {idx_check, idx_update, idx_rebuild, idx_close, idx_flush};

int32_t ord_first(void* order, DbfData* d);
int32_t ord_last(void* order, DbfData* d);
int32_t ord_next(void* order, DbfData* d, int32_t recno, int dir);
const DbfOrderOps kOrderOps = {ord_first, ord_last, ord_next};

int get_stamp(DbfData* d, Stamp* s) {
  s->count = dbf_record_count(d);
  return dbf_stamp(d, &s->size, &s->sec, &s->nsec);
}

// ---- building ------------------------------------------------------------------

// Builds the entries of every tag in `tags` from d's records (deleted
// records take no key). A duplicate key in a unique tag fails (reported).
int build(DbfData* d, const std::vector<DbkTag*>& tags) {
  DbkContext* ctx = dbf_context(d);
  for (DbkTag* t : tags) {
    t->ent.reset(new (std::nothrow) Entries(expr_key_len(t->expr)));
    if (!t->ent) return dbk_severe(ctx, E4MEMORY, t->name.c_str());
  }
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
      for (DbkTag* t : tags) {
        Entries& e = *t->ent;
        expr_key(t->expr, rec, key);
        auto it = e.insert(key, first + i, e.set.end());
        if (t->unique && it != e.set.begin() &&
            memcmp(e.key(*std::prev(it)), key, static_cast<size_t>(e.kl)) == 0) {
          t->rejected = 1;
          const int code = ctx->unique_error ? ctx->unique_error : E4UNIQUE;
          return dbk_error(ctx, code, dbf_path(d), t->name.c_str());
        }
      }
    }
  }
  return 0;
}

// ---- the file ----------------------------------------------------------------------

// Bytes of one tag's page: the head (u32 checksum of the rest, u32 page row
// number), then per record of the row a flag byte (1: the record has a key
// in this tag) and the key.
size_t page_bytes(const DbkTag* t) {
  return kPageHead + kPerPage * (1 + static_cast<size_t>(expr_key_len(t->expr)));
}

size_t row_stride(const std::vector<DbkTag*>& tags) {
  size_t n = 0;
  for (const DbkTag* t : tags) n += page_bytes(t);
  return n;
}

uint32_t rows_for(int32_t count) {
  return count <= 0 ? 0 : (static_cast<uint32_t>(count) + kPerPage - 1) / kPerPage;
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

std::string header_of(const std::vector<DbkTag*>& tags, const std::string& defs, const Stamp& st, uint32_t rows) {
  std::string h(kHdrSize, '\0');
  memcpy(h.data(), kMagic, sizeof kMagic);
  put16(h, kOffVersion, kVersion);
  put16(h, kOffTagCount, static_cast<uint32_t>(tags.size()));
  put16(h, kOffPerPage, kPerPage);
  put64(h, kOffSize, static_cast<uint64_t>(st.size));
  put64(h, kOffMtime, static_cast<uint64_t>(st.sec));
  put32(h, kOffMtimeNs, static_cast<uint32_t>(st.nsec));
  put32(h, kOffCount, static_cast<uint32_t>(st.count));
  put32(h, kOffRows, rows);
  put32(h, kOffDefLen, static_cast<uint32_t>(defs.size()));
  put32(h, kOffStride, static_cast<uint32_t>(row_stride(tags)));
  const uint32_t sum = checksum(h.data() + kOffTagCount, kOffDefSum - kOffTagCount);
  put32(h, kOffDefSum, checksum(defs.data(), defs.size(), sum));
  return h;
}

// Appends page row `row` of every tag, from the entries in memory.
void append_row(std::string* out, const std::vector<DbkTag*>& tags, uint32_t row) {
  for (const DbkTag* t : tags) {
    const Entries& e = *t->ent;
    const size_t at = out->size();
    const size_t n = page_bytes(t);
    out->resize(at + n, '\0');
    char* slot = out->data() + at + kPageHead;
    const size_t kl = static_cast<size_t>(e.kl);
    for (uint32_t j = 0; j < kPerPage; ++j, slot += 1 + kl) {
      const uint32_t s = e.slot_of(static_cast<int32_t>(row * kPerPage + j + 1));
      if (!s) continue;
      slot[0] = 1;
      memcpy(slot + 1, e.key(s), kl);
    }
    put32(*out, at + 4, row);
    put32(*out, at, checksum(out->data() + at + 4, n - 4));
  }
}

std::string serialize(const std::vector<DbkTag*>& tags, const Stamp& st) {
  const std::string defs = defs_of(tags);
  const uint32_t rows = rows_for(st.count);
  std::string out = header_of(tags, defs, st, rows) + defs;
  out.reserve(out.size() + rows * row_stride(tags));
  for (uint32_t r = 0; r < rows; ++r) append_row(&out, tags, r);
  return out;
}

int os_failure(DbkIndex* ix, int code, int err) {
  ix->ctx->os_error = err;
  return dbk_error(ix->ctx, code, ix->path.c_str(), strerror(err));
}

// Puts bytes in place of the file at `path` through an atomic replacement:
// readers see the old index or the new one, and a failure keeps the old.
int write_whole(DbkContext* ctx, const std::string& path, const std::string& bytes) {
  AfileRc rc = afile_replace(path.c_str(), bytes.data(), bytes.size(), 0666, 0);
  if (rc != AFILE_OK) {
    ctx->os_error = errno;
    const int code = rc == AFILE_ECREATE || rc == AFILE_EARG ? E4CREATE : E4WRITE;
    return dbk_error(ctx, code, path.c_str(), strerror(errno));
  }
  return 0;
}

// Writes the whole file aside and swaps it in: builds, and a file that was
// gone when it was to be updated in place.
int save_whole(DbkIndex* ix, DbfData* d, const std::vector<DbkTag*>& tags, const std::string& path) {
  Stamp st;
  int rc = get_stamp(d, &st);
  if (rc < 0) return rc;
  rc = write_whole(ix->ctx, path, serialize(tags, st));
  if (rc < 0) return rc;
  struct stat fs;
  ix->written = stat(path.c_str(), &fs) == 0 ? file_id(fs) : FileId{};
  ix->saved = st;
  ix->marked = false;
  ix->missing = false;
  ix->rows = rows_for(st.count);
  ix->data_start = kHdrSize + defs_of(tags).size();
  ix->dirty_rows.clear();
  return 0;
}

// Sets the dirty mark of the file in place and syncs it, before the first
// key changes after a save. A file that is no longer there has nothing to
// mark (the next save writes it whole).
int mark_dirty(DbkIndex* ix) {
  if (ix->marked) return 0;
  int fd = open(ix->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return os_failure(ix, E4WRITE, errno);
    ix->marked = true;
    ix->missing = true;
    return 0;
  }
  const char one = 1;
  const bool ok = io_pwrite_full(fd, &one, 1, kOffDirty) == IO_OK && fdatasync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!ok) return os_failure(ix, E4WRITE, err);
  ix->marked = true;
  return 0;
}

// Saves in place: the page rows whose keys changed (and the new rows of a
// grown table) are written where they stand and synced, then the header
// with the table's stamp and the dirty mark cleared, synced. With no key
// changed only the header is written (synced only in write-through mode):
// a header lost in a crash keeps an old stamp, and the next open rebuilds.
int save_pages(DbkIndex* ix, DbfData* d) {
  Stamp now;
  int rc = get_stamp(d, &now);
  if (rc < 0) return rc;
  if (ix->missing || now.count < ix->saved.count) return save_whole(ix, d, ix->tags, ix->path);
  const uint32_t need = rows_for(now.count);
  for (uint32_t r = ix->rows; r < need; ++r) ix->dirty_rows.insert(r);
  const bool pages = !ix->dirty_rows.empty();
  if (pages) {
    rc = mark_dirty(ix);
    if (rc < 0) return rc;
    if (ix->missing) return save_whole(ix, d, ix->tags, ix->path);
  }
  int fd = open(ix->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return save_whole(ix, d, ix->tags, ix->path);
    return os_failure(ix, E4WRITE, errno);
  }
  bool ok = true;
  if (pages) {
    const size_t stride = row_stride(ix->tags);
    std::string row;
    for (uint32_t r : ix->dirty_rows) {
      if (r >= need) continue;
      row.clear();
      append_row(&row, ix->tags, r);
      const off_t at = static_cast<off_t>(ix->data_start + static_cast<size_t>(r) * stride);
      ok = ok && io_pwrite_full(fd, row.data(), row.size(), at) == IO_OK;
    }
    ok = ok && fdatasync(fd) == 0;
  }
  const std::string h = header_of(ix->tags, defs_of(ix->tags), now, need);
  ok = ok && io_pwrite_full(fd, h.data(), h.size(), 0) == IO_OK;
  if (ok && (pages || ix->ctx->write_through)) ok = fdatasync(fd) == 0;
  struct stat fs;
  ix->written = ok && fstat(fd, &fs) == 0 ? file_id(fs) : FileId{};
  const int err = errno;
  close(fd);
  if (!ok) return os_failure(ix, E4WRITE, err);
  ix->saved = now;
  ix->marked = false;
  ix->rows = need;
  ix->dirty_rows.clear();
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

// Copies of the tags' definitions, with entries built from the records.
int build_aside(DbkIndex* ix, DbfData* d, std::vector<DbkTag*>* out) {
  for (DbkTag* t : ix->tags) {
    DbkTag* n = new_tag(ix, d, t->name.c_str(), expr_text(t->expr), t->unique);
    if (!n) {
      free_tags(*out);
      return dbf_context(d)->error_state ? dbf_context(d)->error_state : E4MEMORY;
    }
    out->push_back(n);
  }
  int rc = build(d, *out);
  if (rc < 0) {
    // Mark the tag that refused on the live tag of the same name.
    for (DbkTag* n : *out)
      for (DbkTag* t : ix->tags)
        if (n->rejected && t->name == n->name) t->rejected = 1;
    free_tags(*out);
  }
  return rc;
}

// Rebuilds every tag aside, saves, then swaps the entries in: the tag
// objects stay the same, so selected orders keep working.
int rebuild_all(DbkIndex* ix, DbfData* d) {
  for (DbkTag* t : ix->tags) t->rejected = 0;
  std::vector<DbkTag*> fresh;
  int rc = build_aside(ix, d, &fresh);
  if (rc < 0) return rc;
  rc = save_whole(ix, d, fresh, ix->path);
  if (rc == 0)
    for (size_t i = 0; i < fresh.size(); ++i) std::swap(ix->tags[i]->ent, fresh[i]->ent);
  free_tags(fresh);
  return rc;
}

// Reads the page rows of a clean file that matches the table `now` into the
// tags' entries (allocated here). False when the file is dirty, made for
// another state of the table, or damaged anywhere: a page's checksum or row
// number, a flag other than 0 or 1, a key of a record past the table's end,
// or two equal keys in a unique tag.
bool read_pages(DbkIndex* ix, const std::string& b, size_t data_start, const Stamp& now) {
  Stamp was;
  was.size = static_cast<int64_t>(get64(b, kOffSize));
  was.sec = static_cast<int64_t>(get64(b, kOffMtime));
  was.nsec = static_cast<int32_t>(get32(b, kOffMtimeNs));
  was.count = static_cast<int32_t>(get32(b, kOffCount));
  const size_t stride = row_stride(ix->tags);
  const uint32_t rows = rows_for(now.count);
  if (b[kOffDirty] != 0 || !(was == now) || get16(b, kOffPerPage) != kPerPage || get32(b, kOffStride) != stride ||
      get32(b, kOffRows) != rows)
    return false;
  if (b.size() < data_start || (stride > 0 && (b.size() - data_start) / stride < rows)) return false;
  for (DbkTag* t : ix->tags) {
    t->ent.reset(new (std::nothrow) Entries(expr_key_len(t->expr)));
    if (!t->ent) return false;
  }
  size_t at = data_start;
  for (uint32_t r = 0; r < rows; ++r) {
    for (DbkTag* t : ix->tags) {
      Entries& e = *t->ent;
      const size_t n = page_bytes(t);
      const size_t kl = static_cast<size_t>(e.kl);
      if (get32(b, at) != checksum(b.data() + at + 4, n - 4) || get32(b, at + 4) != r) return false;
      const char* slot = b.data() + at + kPageHead;
      for (uint32_t j = 0; j < kPerPage; ++j, slot += 1 + kl) {
        if (slot[0] == 0) continue;
        const int64_t recno = static_cast<int64_t>(r) * kPerPage + j + 1;
        if (slot[0] != 1 || recno > now.count) return false;
        auto it = e.insert(slot + 1, static_cast<int32_t>(recno), e.lower(slot + 1, static_cast<int32_t>(recno)));
        if (t->unique) {
          if (it != e.set.begin() && memcmp(e.key(*std::prev(it)), slot + 1, kl) == 0) return false;
          auto next = std::next(it);
          if (next != e.set.end() && memcmp(e.key(*next), slot + 1, kl) == 0) return false;
        }
      }
      at += n;
    }
  }
  return true;
}

// ---- tags kept after close --------------------------------------------------------------
// A program that opens and closes the same table for every statement (the
// SQL engine does: a table closes with its last statement) would read and
// order every key of the index file each time. The tags of a closed index
// are kept instead, with the identity of the file as this process last
// wrote it (device, inode, size, modification time) and the table stamp it
// matched; an open that finds both unchanged takes them back and reads only
// the header and definitions. Anything else (the file or the table written
// by another program, a failed save) reads the file as usual. At most
// kKeptFiles indexes and kKeptKeys keys are kept, the oldest going first.
constexpr size_t kKeptFiles = 8;
constexpr size_t kKeptKeys = 2000000;

struct Kept {
  std::string path;
  FileId id;
  Stamp saved;
  std::vector<std::string> defs;  // per tag: name, NUL, expression
  std::vector<std::unique_ptr<Entries>> ents;
  size_t keys = 0;
};
std::vector<Kept> g_kept;  // oldest first

std::string def_key(const DbkTag* t) { return t->name + '\0' + expr_text(t->expr); }

void keep_tags(DbkIndex* ix) {
  if (ix->marked || ix->missing || !ix->dirty_rows.empty() || ix->written.size < 0) return;
  Kept k;
  k.path = ix->path;
  k.id = ix->written;
  k.saved = ix->saved;
  for (DbkTag* t : ix->tags) {
    if (!t->ent) return;
    k.keys += t->ent->set.size();
  }
  if (k.keys > kKeptKeys) return;
  for (DbkTag* t : ix->tags) {
    k.defs.push_back(def_key(t));
    k.ents.push_back(std::move(t->ent));
  }
  for (size_t i = 0; i < g_kept.size(); ++i)
    if (g_kept[i].path == k.path) g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i--));
  g_kept.push_back(std::move(k));
  size_t total = 0;
  for (const Kept& x : g_kept) total += x.keys;
  while (g_kept.size() > kKeptFiles || total > kKeptKeys) {
    total -= g_kept.front().keys;
    g_kept.erase(g_kept.begin());
  }
}

// Takes the kept tags of `path` out of the store when the file and the
// table are as they were; false (and nothing kept for the path) otherwise.
bool take_kept(const std::string& path, const FileId& id, const Stamp& now, Kept* out) {
  for (size_t i = 0; i < g_kept.size(); ++i) {
    if (g_kept[i].path != path) continue;
    Kept k = std::move(g_kept[i]);
    g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
    if (!(k.id == id) || !(k.saved == now)) return false;
    *out = std::move(k);
    return true;
  }
  return false;
}

// Moves kept entries into tags of the same names and expressions.
bool adopt_kept(DbkIndex* ix, Kept* k) {
  if (k->defs.size() != ix->tags.size()) return false;
  for (size_t i = 0; i < ix->tags.size(); ++i)
    if (k->defs[i] != def_key(ix->tags[i]) || k->ents[i]->kl != expr_key_len(ix->tags[i]->expr)) return false;
  for (size_t i = 0; i < ix->tags.size(); ++i) ix->tags[i]->ent = std::move(k->ents[i]);
  return true;
}

void idx_close(void* index) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  keep_tags(ix);
  delete ix;
}

DbkTag* live(DbkTag* t) {
  if (!t->retired) return t;
  for (DbkTag* x : t->ix->tags)
    if (x->name == t->name) return x;
  return nullptr;
}

// ---- kit operations -----------------------------------------------------------------

int idx_check(void* index, DbfData* d, int32_t recno, const char*, const char* new_rec) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  const DbkTag* refused = nullptr;
  bool changes = false;
  char key[kExprKeyMax];
  for (DbkTag* t : ix->tags) {
    t->rejected = 0;
    Entries& e = *t->ent;
    const uint32_t s = e.slot_of(recno);
    if (!s && new_rec[0] == '*') continue;  // takes no key
    expr_key(t->expr, new_rec, key);
    if (s && memcmp(e.key(s), key, static_cast<size_t>(e.kl)) == 0) continue;
    changes = true;
    if (!t->unique) continue;
    auto it = e.lower(key, 0);
    if (it != e.set.end() && e.recs[*it] == recno) ++it;
    if (it != e.set.end() && memcmp(e.key(*it), key, static_cast<size_t>(e.kl)) == 0) {
      t->rejected = 1;
      if (!refused) refused = t;
    }
  }
  if (refused) {
    const int code = ix->ctx->unique_error ? ix->ctx->unique_error : E4UNIQUE;
    return dbk_error(ix->ctx, code, dbf_path(d), refused->name.c_str());
  }
  // The mark goes on before the record that changes a key is written.
  return changes ? mark_dirty(ix) : 0;
}

int idx_update(void* index, DbfData*, int32_t recno, const char*, const char* new_rec) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  char key[kExprKeyMax];
  for (DbkTag* t : ix->tags) {
    Entries& e = *t->ent;
    const uint32_t s = e.slot_of(recno);
    if (!s && new_rec[0] == '*') continue;
    expr_key(t->expr, new_rec, key);
    if (s) {
      if (memcmp(e.key(s), key, static_cast<size_t>(e.kl)) == 0) continue;  // unchanged
      e.erase(recno);
    }
    e.insert(key, recno, e.lower(key, recno));
    ix->dirty_rows.insert(static_cast<uint32_t>(recno - 1) / kPerPage);
  }
  return 0;
}

int idx_rebuild(void* index, DbfData* d) { return rebuild_all(static_cast<DbkIndex*>(index), d); }

int idx_flush(void* index, DbfData* d) {
  DbkIndex* ix = static_cast<DbkIndex*>(index);
  Stamp now;
  int rc = get_stamp(d, &now);
  if (rc < 0) return rc;
  if (!ix->marked && now == ix->saved && ix->dirty_rows.empty()) return 0;
  return save_pages(ix, d);
}

// ---- order ---------------------------------------------------------------------------------

DbkTag* order_tag(void* order, DbfData* d) {
  DbkTag* t = live(static_cast<DbkTag*>(order));
  if (!t) dbk_error(dbf_context(d), E4TAG_NAME, static_cast<DbkTag*>(order)->name.c_str());
  return t;
}

int32_t ord_first(void* order, DbfData* d) {
  DbkTag* t = order_tag(order, d);
  if (!t) return E4TAG_NAME;
  return t->ent->set.empty() ? 0 : t->ent->recs[*t->ent->set.begin()];
}

int32_t ord_last(void* order, DbfData* d) {
  DbkTag* t = order_tag(order, d);
  if (!t) return E4TAG_NAME;
  return t->ent->set.empty() ? 0 : t->ent->recs[*t->ent->set.rbegin()];
}

int32_t ord_next(void* order, DbfData* d, int32_t recno, int dir) {
  DbkTag* t = order_tag(order, d);
  if (!t) return E4TAG_NAME;
  Entries& e = *t->ent;
  Entries::Set::iterator it;
  if (uint32_t s = e.slot_of(recno)) {
    it = e.set.find(s);
    if (dir > 0) ++it;
  } else {
    // The record holds no key (it was just removed): it stands where its
    // key as last read would stand.
    const char* rec = dbf_old_record(d);
    if (recno != dbf_recno(d)) {
      t->ix->rec.resize(static_cast<size_t>(dbf_record_length(d)));
      int rc = dbf_read_records(d, recno, 1, t->ix->rec.data());
      if (rc < 0) return rc;
      rec = t->ix->rec.data();
    }
    expr_key(t->expr, rec, e.probe());
    it = e.lower(e.probe(), recno);
  }
  if (dir > 0) return it == e.set.end() ? 0 : e.recs[*it];
  if (it == e.set.begin()) return 0;
  return e.recs[*std::prev(it)];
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
  if (build(d, list) < 0 || save_whole(fresh.get(), d, list, p) < 0) {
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
    old->path = p;
    old->saved = fresh->saved;
    old->marked = false;
    old->missing = false;
    old->rows = fresh->rows;
    old->data_start = fresh->data_start;
    old->dirty_rows.clear();
    return old;
  }
  fresh->tags = std::move(list);
  DbkIndex* ix = fresh.release();
  dbf_set_index(d, ix, &kIndexOps);
  return ix;
}

DbkIndex* idx_open(DbfData* d, const char* path) {
  if (DbkIndex* ix = idx_of(d)) return ix;
  DbkContext* ctx = dbf_context(d);
  std::string p;
  if (!resolve_index_path(d, path, &p, E4OPEN)) return nullptr;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ctx->os_error = errno;
    dbk_error(ctx, E4OPEN, p.c_str(), strerror(errno));
    return nullptr;
  }
  std::string b;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Tags kept from this process's last close of the file, when neither the
  // file nor the table changed since: only the header and definitions are
  // read.
  Kept kept;
  Stamp now;
  const bool have_kept = ok && get_stamp(d, &now) == 0 && take_kept(p, file_id(st), now, &kept);
  if (ok && have_kept && st.st_size >= kHdrSize) {
    b.resize(kHdrSize);
    ok = io_pread_full(fd, b.data(), b.size(), 0) == IO_OK;
    const size_t deflen = ok ? get32(b, kOffDefLen) : 0;
    if (ok && deflen <= static_cast<size_t>(st.st_size) - kHdrSize) {
      b.resize(kHdrSize + deflen);
      ok = io_pread_full(fd, b.data() + kHdrSize, deflen, kHdrSize) == IO_OK;
    }
  } else if (ok) {
    b.resize(static_cast<size_t>(st.st_size));
    ok = io_read_full(fd, b.data(), b.size()) == IO_OK;
  }
  int err = errno;
  close(fd);
  if (!ok) {
    ctx->os_error = err;
    dbk_error(ctx, E4READ, p.c_str(), strerror(err));
    return nullptr;
  }
  // Header and tag definitions: without them nothing can be rebuilt. A file
  // of the first layout (whole, 48-byte header) keeps its definitions and is
  // rebuilt into pages.
  const bool first_layout = b.size() >= static_cast<size_t>(kHdrSizeV1) &&
                            memcmp(b.data(), kMagic, sizeof kMagic) == 0 && get16(b, kOffVersion) == 1;
  if (!first_layout && (b.size() < static_cast<size_t>(kHdrSize) || memcmp(b.data(), kMagic, sizeof kMagic) != 0 ||
                        get16(b, kOffVersion) != kVersion)) {
    dbk_error(ctx, E4INDEX, p.c_str(), "not an index file of this kit");
    return nullptr;
  }
  const size_t hdr = first_layout ? kHdrSizeV1 : kHdrSize;
  const size_t sum_at = first_layout ? kOffDefSumV1 : kOffDefSum;
  const size_t ntags = get16(b, kOffTagCount);
  const size_t deflen = get32(b, first_layout ? kOffDefLenV1 : kOffDefLen);
  if (ntags > static_cast<size_t>(kMaxTags) || deflen > b.size() - hdr ||
      checksum(b.data() + hdr, deflen, checksum(b.data() + kOffTagCount, sum_at - kOffTagCount)) !=
          get32(b, sum_at)) {
    dbk_error(ctx, E4INDEX, p.c_str(), "damaged tag definitions");
    return nullptr;
  }
  std::unique_ptr<DbkIndex> ix(new (std::nothrow) DbkIndex);
  if (!ix) {
    dbk_severe(ctx, E4MEMORY, p.c_str());
    return nullptr;
  }
  ix->ctx = ctx;
  ix->path = p;
  size_t at = hdr;
  const size_t def_end = hdr + deflen;
  for (size_t i = 0; i < ntags; ++i) {
    if (def_end - at < static_cast<size_t>(kDefFixed)) {
      dbk_error(ctx, E4INDEX, p.c_str(), "damaged tag definitions");
      return nullptr;
    }
    char name[12] = {};
    memcpy(name, b.data() + at, 11);
    name[11] = '\0';
    const int unique = b[at + 11];
    const char type = b[at + 12];
    const int kl = static_cast<int>(get16(b, at + 14));
    const size_t xl = get16(b, at + 16);
    at += kDefFixed;
    if (xl > def_end - at || !name_ok(name)) {
      dbk_error(ctx, E4INDEX, p.c_str(), "damaged tag definitions");
      return nullptr;
    }
    std::string x(b.data() + at, xl);
    at += xl;
    DbkTag* t = new_tag(ix.get(), d, name, x.c_str(), unique);
    if (!t) {
      dbk_error(ctx, E4INDEX, p.c_str(), name);
      return nullptr;
    }
    ix->tags.push_back(t);
    if (expr_type(t->expr) != type || expr_key_len(t->expr) != kl) {
      dbk_error(ctx, E4INDEX, p.c_str(), name, "does not match the table's fields");
      return nullptr;
    }
  }
  // Entries: kept from the last close, or read when the file is clean,
  // matches the table and is whole.
  if (get_stamp(d, &now) < 0) return nullptr;
  bool good = !first_layout && at == def_end &&
              (have_kept ? adopt_kept(ix.get(), &kept) : read_pages(ix.get(), b, def_end, now));
  if (good) {
    ix->saved = now;
    ix->rows = rows_for(now.count);
    ix->data_start = def_end;
    ix->written = file_id(st);
  } else {
    // Dirty, made for another state of the table, damaged or of the first
    // layout: rebuilt from the records and saved.
    int rc = build(d, ix->tags);
    if (rc == 0) rc = save_whole(ix.get(), d, ix->tags, p);
    if (rc < 0) return nullptr;
  }
  DbkIndex* out = ix.release();
  dbf_set_index(d, out, &kIndexOps);
  return out;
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
int32_t idx_tag_count(DbkTag* t) { return static_cast<int32_t>(t->ent->set.size()); }
int idx_tag_rejected(DbkTag* t) { return t->rejected; }
int32_t idx_tag_records(DbkTag* t, int32_t* out, int32_t cap) {
  int32_t n = 0;
  for (uint32_t s : t->ent->set) {
    if (n >= cap) break;
    out[n++] = t->ent->recs[s];
  }
  return n;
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

// Positions d on the first entry not below the probe; found when its first
// n key bytes equal the probe's.
int seek_probe(DbfData* d, DbkTag* t, size_t n) {
  Entries& e = *t->ent;
  auto it = e.lower(e.probe(), 0);
  if (it == e.set.end()) {
    dbf_go_eof(d);
    return DBF_EOF;
  }
  const bool found = memcmp(e.key(*it), e.probe(), n) == 0;
  int rc = dbf_go(d, e.recs[*it]);
  if (rc < 0) return rc;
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
  Entries& e = *t->ent;
  const size_t n = std::min(strlen(text), static_cast<size_t>(e.kl));
  memset(e.probe(), 0, static_cast<size_t>(e.kl));
  memcpy(e.probe(), text, n);
  return seek_probe(d, t, n);
}

int idx_seek_double(DbfData* d, double value) {
  DbkTag* t = idx_selected(d);
  if (!t) return dbk_error(dbf_context(d), E4TAG_NAME, dbf_path(d), "no tag selected");
  const char type = expr_type(t->expr);
  if (type != 'N' && type != 'D') return dbk_error(dbf_context(d), E4TYPE_SUB, t->name.c_str());
  expr_encode_double(value, t->ent->probe());
  return seek_probe(d, t, kExprNumKeyLen);
}

int idx_remove_keys(DbfData* d) {
  DbkIndex* ix = idx_of(d);
  const int32_t r = dbf_recno(d);
  if (!ix || r < 1 || r > dbf_record_count(d)) return 0;
  bool held = false;
  for (DbkTag* t : ix->tags) held = held || t->ent->slot_of(r) != 0;
  if (!held) return 0;
  int rc = mark_dirty(ix);
  if (rc < 0) return rc;
  for (DbkTag* t : ix->tags) t->ent->erase(r);
  ix->dirty_rows.insert(static_cast<uint32_t>(r - 1) / kPerPage);
  return 0;
}
