// The check a database's open makes of what a kill or a power cut left
// (see sql/sv_ddl.h, sv_repair_database).
//
// CREATE TABLE puts the data file in place before its catalogue row; DROP
// TABLE packs its rows out of the catalogue before its files go; DROP
// INDEX deletes its row before its tag. So a statement cut short leaves
// at most: a data file and its index file that no row names, an index
// file of no table, rows marked deleted that the pack did not take out,
// index rows whose table row is gone, and (on a file system that lost a
// name a sync did not cover, or a file removed by hand) a table row whose
// data file is missing. Each is put right so that nothing a user could
// still read is lost:
// - a row whose data file is missing: taken out with its index rows (a
//   row holds a name and a file name only, the columns are in the file:
//   nothing of the table is left to read, and the name can be made again);
// - index rows of no table, rows marked deleted: taken out (every reader
//   already skips them);
// - a data file of no row that the kit wrote (its header carries the kit's
//   generation mark): removed when it holds no row (a CREATE cut short),
//   otherwise renamed aside to FILE.kept (a DROP cut short after its
//   table was gone, or a table whose row an older version lost: a dBASE
//   reader still reads its rows there), never removed; a file without the
//   kit's mark is a user's and is left alone;
// - an index file of no table that the kit wrote: removed (an index holds
//   nothing its table does not, and a new table of the name must not take
//   it for its own).
// The catalogue is packed (built aside, synced, renamed into place) and the
// folder synced; each repair prints one line on standard error, once: the
// next open finds nothing. A look or a read that fails is no answer: what
// it would have decided is left as it is, and the open goes on; only a
// lock that fails with an error (not one held by another process) fails
// the open, as it would fail every statement.
//
// Every process's first open makes the check, so it costs one pass over
// the folder and one over the catalogue (read in blocks as stored), the
// names matched through hashed sets: it grows with the catalogue once, not
// with its square.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <strings.h>

#include "common/base/fnv.h"
#include "common/base/fullio.h"
#include "sql/dbase/dbkhook.h"
#include "sql/dbase/dbkindex.h"
#include "sql/sv_ddl.h"

namespace {

// An index file's first bytes (sql/dbase/dbkindex.h).
constexpr char kIndexMagic[8] = {'T', 'A', 'V', 'M', 'D', 'X', '\r', '\n'};
// Data file header: the record count (bytes 4..7) and the kit's
// generation mark (bytes 20..27, which no other tool writes).
constexpr int kHdrCount = 4;
constexpr int kHdrMark = 20;
// Blanks, for telling an empty name field.
constexpr std::array<char, 256> kBlanks = [] {
  std::array<char, 256> a{};
  a.fill(' ');
  return a;
}();

// A text as a line shows it: trailing blanks dropped.
std::string trimmed(std::string_view text) {
  const size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// A character folded to lower case (ASCII, as strcasecmp compares), for
// matching file names without regard to case.
inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- names in words ----------------------------------------------------------
// The check looks at every file of the folder and every row of the
// catalogue once; a file name (at most 15 characters: a catalogue row's
// file name has 12) is taken eight bytes at a time, folded and cut in
// words, and names are compared as words.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr size_t kWordName = 15;

// Each ASCII capital of the word made small.
inline uint64_t fold_word(uint64_t x) {
  const uint64_t low = x & ~kHighs;
  const uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
  const uint64_t from_a = low + kOnes * (0x80 - 'A');      // high bit: byte >= 'A'
  return x | (((from_a & ~past_z & ~x) & kHighs) >> 2);
}

// The high bit of each byte of the word that is `c`: exact up to the
// first such byte (above it a byte may be marked that is not).
inline uint64_t bytes_of(uint64_t x, unsigned char c) {
  const uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

// The bytes of the word below byte n (n 0..8).
inline uint64_t low_bytes(uint64_t x, size_t n) { return n >= 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1); }

// A name of at most kWordName characters: as written and folded, zero
// past its end, with its length and its stem's (the part before its first
// '.', which a table's data and index files share).
struct WordName {
  uint64_t raw[2];
  uint64_t key[2];
  uint32_t len;
  uint32_t stem_len;
};

// A name from its words (zero past its `len` bytes).
inline void word_name(uint64_t w0, uint64_t w1, size_t len, WordName* out) {
  out->raw[0] = w0;
  out->raw[1] = w1;
  out->key[0] = fold_word(w0);
  out->key[1] = fold_word(w1);
  out->len = static_cast<uint32_t>(len);
  const uint64_t d0 = bytes_of(out->key[0], '.');
  const uint64_t d1 = bytes_of(out->key[1], '.');
  const size_t dot = d0 ? static_cast<size_t>(__builtin_ctzll(d0)) / 8
                        : d1 ? 8 + static_cast<size_t>(__builtin_ctzll(d1)) / 8 : 16;
  out->stem_len = static_cast<uint32_t>(std::min(dot, len));
}

// The words of a name of 5 to 15 bytes at `p`, read within them.
inline void load_name(const char* p, size_t len, uint64_t* w0, uint64_t* w1) {
  if (len >= 8) {
    memcpy(w0, p, 8);
    uint64_t tail;
    memcpy(&tail, p + len - 8, 8);
    *w1 = len == 8 ? 0 : tail >> (8 * (16 - len));
  } else {
    uint32_t head, tail;
    memcpy(&head, p, 4);
    memcpy(&tail, p + len - 4, 4);
    *w0 = static_cast<uint64_t>(head) | static_cast<uint64_t>(tail) << (8 * (len - 4));
    *w1 = 0;
  }
}

// Whether two blank-padded fields of `len` bytes are the same.
inline bool same_field(const char* a, const char* b, size_t len) {
  if (len != 32) return memcmp(a, b, len) == 0;
  uint64_t x[4], y[4];
  memcpy(x, a, 32);
  memcpy(y, b, 32);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// A stem folded, in words (zero past its end), as the folder's and the
// catalogue's names are matched by it.
struct StemKey {
  uint64_t w[2];
  uint32_t len;
};

inline StemKey stem_of(const WordName& n) {
  return StemKey{{low_bytes(n.key[0], n.stem_len), n.stem_len > 8 ? low_bytes(n.key[1], n.stem_len - 8) : 0},
                 n.stem_len};
}

// A table of the stems met (open addressing over their numbers): each
// stem put in once, each look-up one probe or a few.
struct StemEntry {
  StemKey key;
  int32_t first = -1;      // its first file in the folder, -1 none
  int32_t table_row = -1;  // the first live table row of a file of this stem
  bool named = false;      // a live table row's file has this stem
};

class StemTable {
 public:
  explicit StemTable(size_t expected) {
    size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    resize(cap);
    entries_.reserve(expected);
  }
  // The number of `key`, made when `add` and new; -1 when absent.
  [[gnu::always_inline]] int32_t find(const StemKey& key, bool add) {
    size_t at = slot_of(key);
    for (; slots_[at] != 0; at = (at + 1) & mask_) {
      const StemKey& k = entries_[slots_[at] - 1].key;
      if (k.w[0] == key.w[0] && k.w[1] == key.w[1] && k.len == key.len) return slots_[at] - 1;
    }
    if (!add) return -1;
    if (2 * (entries_.size() + 1) > slots_.size()) {
      grow();
      for (at = slot_of(key); slots_[at] != 0;) at = (at + 1) & mask_;
    }
    entries_.push_back(StemEntry{key});
    slots_[at] = static_cast<int32_t>(entries_.size());
    return slots_[at] - 1;
  }
  StemEntry& operator[](int32_t i) { return entries_[static_cast<size_t>(i)]; }

 private:
  size_t slot_of(const StemKey& k) const {
    const uint64_t h = (k.w[0] ^ (k.w[1] * 0x9E3779B97F4A7C15ull) ^ k.len) * 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h >> shift_);
  }
  void resize(size_t cap) {
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
  }
  void grow() {
    resize(2 * slots_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t at = slot_of(entries_[i].key);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<int32_t>(i + 1);
    }
  }
  std::vector<int32_t> slots_;  // entry number + 1; 0 an empty slot
  std::vector<StemEntry> entries_;
  size_t mask_ = 0;
  int shift_ = 64;
};

// A hash of a name: eight bytes at a time (a name field is blank-padded
// to 32 bytes), each word mixed in by a multiply.
inline uint64_t hash_of(std::string_view name) {
  const char* p = name.data();
  size_t n = name.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ull;
  return h;
}

// Names numbered in the order they were first put in, through a hash table
// whose slots keep their name's hash (a probe compares names only when the
// hashes agree). The names are views of texts that outlive the table.
class NameTable {
 public:
  explicit NameTable(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    slots_.resize(cap);
    names_.reserve(expected);
  }
  // The number of `name`: a new one when `add` and it was not in; -1 when
  // it is not in and not `add`.
  int32_t find(std::string_view name, bool add) {
    const uint64_t h = hash_of(name);
    size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    for (; slots_[at].id != 0; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.hash == h && names_[s.id - 1] == name) return static_cast<int32_t>(s.id - 1);
    }
    if (!add) return -1;
    if (2 * (names_.size() + 1) > slots_.size()) {
      std::vector<Slot> old(2 * slots_.size());
      old.swap(slots_);
      mask = slots_.size() - 1;
      for (const Slot& s : old) {
        if (s.id == 0) continue;
        size_t to = static_cast<size_t>(s.hash) & mask;
        while (slots_[to].id != 0) to = (to + 1) & mask;
        slots_[to] = s;
      }
      for (at = static_cast<size_t>(h) & mask; slots_[at].id != 0;) at = (at + 1) & mask;
    }
    names_.push_back(name);
    slots_[at] = Slot{h, static_cast<uint32_t>(names_.size())};
    return static_cast<int32_t>(names_.size() - 1);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = 0;  // number + 1; 0 an empty slot
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> names_;
};

// A data file (".cdb", ".dbf") or index file (".mdx") of the folder.
struct FolderFile {
  WordName word;     // its name in words (len 0: a longer name)
  uint32_t long_at;  // a longer name: its offset in Folder::long_names
  int32_t stem;      // its stem's number, -1 a stem no row's file can have
  int32_t next;      // the next file of the same stem, -1 none
  bool data;         // a data file, else an index file
  bool named;        // a data file that a live table row names
  bool handled;      // an index file already put right with its data file
};

// The folder's data and index files, the catalogue's own and the kit's
// temporaries (".NAME...") left out, by stem.
struct Folder {
  std::vector<FolderFile> files;
  std::string long_names;  // names longer than kWordName, each ended by a NUL
  StemTable stems{0};
  std::string name(const FolderFile& f) const {
    if (f.word.len == 0) return std::string(long_names.c_str() + f.long_at);
    return std::string(reinterpret_cast<const char*>(f.word.raw), f.word.len);
  }
};

// Reads the folder into `out`, room made for about `expected` files. False
// when it could not be read whole.
bool read_folder(const char* dir, size_t expected, Folder* out) {
  DIR* folder = opendir(dir);
  if (!folder) return false;
  out->files.reserve(expected);
  // The catalogue's own files, folded, in words.
  WordName cat_data{}, cat_index{};
  for (const auto& [name, own] : {std::pair{SV_CATALOGUE_DATA, &cat_data}, std::pair{SV_CATALOGUE_INDEX, &cat_index}}) {
    uint64_t w0, w1;
    load_name(name, strlen(name), &w0, &w1);
    word_name(w0, w1, strlen(name), own);
  }
  out->stems = StemTable(expected);
  // The last four bytes of a name, capitals made small (a '.' stays).
  auto ext_of = [](const char* name, size_t len) {
    uint32_t x;
    memcpy(&x, name + len - 4, sizeof x);
    return x | 0x20202000u;
  };
  uint32_t cdb, dbf, mdx;
  memcpy(&cdb, ".cdb", 4);
  memcpy(&dbf, ".dbf", 4);
  memcpy(&mdx, ".mdx", 4);
  errno = 0;
  while (const struct dirent* e = readdir(folder)) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;
    const size_t len = strlen(n);
    if (len <= 4 || n[len - 4] != '.') continue;
    const uint32_t ext = ext_of(n, len);
    const bool data = ext == cdb || ext == dbf;
    if (!data && ext != mdx) continue;
    FolderFile& f = out->files.emplace_back();
    f.data = data;
    f.named = f.handled = false;
    f.next = -1;
    if (len <= kWordName) {
      uint64_t w0, w1;
      load_name(n, len, &w0, &w1);
      word_name(w0, w1, len, &f.word);
      const WordName& own = data ? cat_data : cat_index;
      if (f.word.len == own.len && f.word.key[0] == own.key[0] && f.word.key[1] == own.key[1]) {
        out->files.pop_back();
        errno = 0;
        continue;
      }
    } else {
      // No row names it (a row's file name is shorter), but its stem may
      // be a table's.
      f.word = WordName{};
      f.long_at = static_cast<uint32_t>(out->long_names.size());
      out->long_names.append(n, len + 1);
      f.word.stem_len = static_cast<uint32_t>(strcspn(n, "."));
      if (f.word.stem_len <= kWordName) {
        char buf[16] = {};
        for (size_t i = 0; i < f.word.stem_len; ++i) buf[i] = n[i];
        memcpy(f.word.key, buf, 16);
        f.word.key[0] = fold_word(f.word.key[0]);
        f.word.key[1] = fold_word(f.word.key[1]);
      }
    }
    f.stem = f.word.stem_len <= kWordName ? out->stems.find(stem_of(f.word), true) : -1;
    if (f.stem >= 0) {
      StemEntry& s = out->stems[f.stem];
      f.next = s.first;
      s.first = static_cast<int32_t>(out->files.size() - 1);
    }
    errno = 0;
  }
  const bool ok = errno == 0;
  closedir(folder);
  if (!ok) return false;
  return true;
}

// The first bytes of a file: true when all `n` were read.
bool read_head(const std::string& path, unsigned char* out, size_t n) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && io_pread_full(fd, out, n, 0) == IO_OK;
  close(fd);
  return ok;
}

void say(const std::string& line) {
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

// Removes a kit index file (retired first: a process that holds it open
// looks at its path again). 0, or -1 reported by the kit.
int remove_index(DbkContext* kit, const std::string& path) {
  if (idx_retire_file(path.c_str()) != 0) {
    kit->os_error = errno;
    dbk_error(kit, E4REMOVE, path.c_str(), strerror(errno));
    return -1;
  }
  return dbf_remove(kit, path.c_str()) < 0 ? -1 : 0;
}

bool kit_index(const std::string& path) {
  unsigned char head[sizeof kIndexMagic];
  return read_head(path, head, sizeof head) && memcmp(head, kIndexMagic, sizeof head) == 0;
}

// A name beside `path` for a data file set aside: PATH.kept, or .keptN
// for the first N from 2 that no file has. Empty when none is free (or a
// look failed).
std::string kept_name(const std::string& path) {
  for (int i = 1; i < 100; ++i) {
    const std::string name = path + ".kept" + (i == 1 ? "" : std::to_string(i));
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) continue;
    return errno == ENOENT ? name : "";
  }
  return "";
}

}  // namespace

int sv_set_aside(const char* path, char* name, size_t cap) {
  const std::string aside = kept_name(path);
  const char* slash = strrchr(aside.c_str(), '/');
  const char* base = slash ? slash + 1 : aside.c_str();
  if (aside.empty() || strlen(base) >= cap) return 1;
  if (rename(path, aside.c_str()) != 0) {
    DbkContext* kit = sv_kit();
    kit->os_error = errno;
    dbk_error(kit, E4RENAME, path, strerror(errno));
    return -1;
  }
  snprintf(name, cap, "%s", base);
  return 0;
}

namespace {

// The catalogue's rows put right: rows of tables whose data file is
// missing, index rows of no table, rows marked deleted. Returns false when
// a read or the pack failed (the catalogue stays as it was). The folder's
// files and stems that the live table rows name are marked as named.
//
// The rows are read as stored, in blocks (no move of the handle per row),
// and looked at in place. A table's own row (blank INAME) is matched with
// the folder's files by its file name folded; an index row carries its
// table's file name too, and is its table's when the first live table row
// of that file's stem has its TNAME. Any other index row (or every one,
// when a table row goes) is looked up by name among all live table rows.
// Names of tables are compared exactly, as the look-ups compare them.
bool repair_rows(SvDatabase* db, SvTable* cat, Folder* folder) {
  DbfData* d = cat->data;
  DbkContext* kit = sv_kit();
  const int32_t count = dbf_record_count(d);
  const size_t rl = static_cast<size_t>(dbf_record_length(d));
  DbfField* tname_f = cat->columns[SV_CAT_TNAME].field;
  DbfField* tfile_f = cat->columns[SV_CAT_TFILE].field;
  DbfField* iname_f = cat->columns[SV_CAT_INAME].field;
  const size_t tname_at = static_cast<size_t>(fld_offset(tname_f)), tname_len = static_cast<size_t>(fld_len(tname_f));
  const size_t tfile_at = static_cast<size_t>(fld_offset(tfile_f));
  const size_t tfile_len = std::min(static_cast<size_t>(fld_len(tfile_f)), kWordName);
  const size_t iname_at = static_cast<size_t>(fld_offset(iname_f));
  const size_t iname_len = std::min(static_cast<size_t>(fld_len(iname_f)), kBlanks.size());
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(count) * rl);
  {
    // A read that fails is no answer: the check stops, quietly (the
    // statements that read the catalogue report it themselves). What the
    // handle holds unwritten is written first, as a move would.
    const int shown = dbk_hook_display(1);
    bool read = !dbf_changed(d) || dbf_flush(d) >= 0;
    const int32_t block = static_cast<int32_t>(std::max<size_t>(1, (64 * 1024) / rl));
    for (int32_t first = 1; read && first <= count; first += block) {
      const int32_t n = std::min(block, count - first + 1);
      read = dbf_read_records(d, first, n, bytes.get() + static_cast<size_t>(first - 1) * rl) >= 0;
    }
    dbk_hook_display(shown);
    dbk_hook_clear_code();
    if (!read) return false;
  }
  auto rec_of = [&bytes, rl](int32_t i) { return bytes.get() + static_cast<size_t>(i) * rl; };
  auto field = [&rec_of](int32_t i, size_t at, size_t len) { return std::string_view(rec_of(i) + at, len); };
  // A row's file name in words: cut at its first blank. The 16 bytes from
  // the field's start lie within the record (TFILE is not its last field).
  const bool whole_words = tfile_at + 16 <= rl;
  auto file_of = [&rec_of, tfile_at, tfile_len, whole_words](int32_t i, WordName* out) {
    uint64_t w[2] = {0, 0};
    if (whole_words)
      memcpy(w, rec_of(i) + tfile_at, 16);
    else
      memcpy(w, rec_of(i) + tfile_at, tfile_len);
    const uint64_t b0 = bytes_of(w[0], ' '), b1 = bytes_of(w[1], ' ');
    const size_t blank = b0 ? static_cast<size_t>(__builtin_ctzll(b0)) / 8
                            : b1 ? 8 + static_cast<size_t>(__builtin_ctzll(b1)) / 8 : 16;
    const size_t len = std::min(blank, tfile_len);
    word_name(low_bytes(w[0], len), len > 8 ? low_bytes(w[1], len - 8) : 0, len, out);
  };
  std::vector<std::string> lines;
  std::vector<int32_t> marks;
  std::vector<int32_t> index_rows;
  std::vector<char> gone(static_cast<size_t>(count), 0);
  bool any_gone = false;
  int deleted = 0;
  // The last live table row read: an index row that follows its table's
  // row (as CREATE INDEX after CREATE TABLE writes them) is its table's.
  const char* last_table = nullptr;
  index_rows.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const char* rec = rec_of(i);
    if (rec[0] == '*') {
      ++deleted;
      continue;
    }
    if (rec[iname_at] != ' ' || !same_field(rec + iname_at, kBlanks.data(), iname_len)) {
      if (!last_table || !same_field(last_table + tname_at, rec + tname_at, tname_len)) index_rows.push_back(i);
      continue;
    }
    WordName file;
    file_of(i, &file);
    const int32_t stem = folder->stems.find(stem_of(file), true);
    int32_t listed = -1;
    for (int32_t f = folder->stems[stem].first; f >= 0 && listed < 0; f = folder->files[static_cast<size_t>(f)].next) {
      const WordName& w = folder->files[static_cast<size_t>(f)].word;
      if (folder->files[static_cast<size_t>(f)].data && w.len == file.len && w.key[0] == file.key[0] &&
          w.key[1] == file.key[1])
        listed = f;
    }
    // Missing only when the folder does not list it and a look says so;
    // a look that fails keeps the row.
    if (listed < 0 && file.len > 0) {
      const std::string name(rec + tfile_at, file.len);
      char path[4096];
      if (sv_join_path(db, name.c_str(), path, sizeof path) == 0 && dbf_access(kit, path) == 1) {
        gone[static_cast<size_t>(i)] = 1;
        any_gone = true;
        marks.push_back(i + 1);
        lines.push_back("table " + trimmed(field(i, tname_at, tname_len)) + ": catalogue row without its data file " +
                        name + " removed");
        continue;
      }
    }
    last_table = rec;
    StemEntry& s = folder->stems[stem];
    s.named = true;
    if (s.table_row < 0) s.table_row = i;
    if (listed >= 0) folder->files[static_cast<size_t>(listed)].named = true;
  }
  // Index rows stay with their table's own row: those of a table whose row
  // goes (above) go along, as do those of a table with no row at all.
  if (any_gone) {
    // Whether an index row's table goes is told by its name alone: every
    // index row is looked up so.
    index_rows.clear();
    for (int32_t i = 0; i < count; ++i) {
      const char* rec = rec_of(i);
      if (rec[0] != '*' && memcmp(rec + iname_at, kBlanks.data(), iname_len) != 0) index_rows.push_back(i);
    }
  }
  std::unique_ptr<NameTable> tables;
  std::vector<char> table_gone;
  for (const int32_t i : index_rows) {
    const std::string_view tname = field(i, tname_at, tname_len);
    if (!any_gone) {
      WordName file;
      file_of(i, &file);
      const int32_t stem = folder->stems.find(stem_of(file), false);
      if (stem >= 0 && folder->stems[stem].table_row >= 0 &&
          memcmp(rec_of(folder->stems[stem].table_row) + tname_at, tname.data(), tname_len) == 0)
        continue;
    }
    if (!tables) {
      // Every live table row by name, and whether a row of the name goes.
      tables = std::make_unique<NameTable>(static_cast<size_t>(count));
      for (int32_t r = 0; r < count; ++r) {
        const char* rec = rec_of(r);
        if (rec[0] == '*' || memcmp(rec + iname_at, kBlanks.data(), iname_len) != 0) continue;
        const int32_t t = tables->find(field(r, tname_at, tname_len), true);
        if (static_cast<size_t>(t) == table_gone.size()) table_gone.push_back(0);
        table_gone[static_cast<size_t>(t)] |= gone[static_cast<size_t>(r)];
      }
    }
    const int32_t t = tables->find(tname, false);
    if (t >= 0 && !table_gone[static_cast<size_t>(t)]) continue;
    marks.push_back(i + 1);
    lines.push_back("index " + trimmed(field(i, iname_at, iname_len)) + " of table " + trimmed(tname) +
                    ": catalogue row without its table removed");
  }
  if (deleted > 0)
    lines.push_back("catalogue: " + std::to_string(deleted) + (deleted == 1 ? " row" : " rows") +
                    " marked deleted packed out");
  if (lines.empty()) return true;
  std::sort(marks.begin(), marks.end());
  size_t done = 0;
  for (; done < marks.size(); ++done) {
    if (dbf_go(d, marks[done]) != 0) break;
    dbf_delete(d);
    if (dbf_write(d, -1) < 0) {
      dbf_set_changed(d, 0);
      break;
    }
  }
  const uint64_t before = dbf_identity(d);
  const bool packed = done == marks.size() && dbf_pack(d) >= 0;
  if (!packed && dbf_identity(d) == before) {
    // Nothing changed for a reader: the marks are taken back.
    for (size_t i = 0; i < done; ++i) {
      if (dbf_go(d, marks[i]) != 0) break;
      dbf_recall(d);
      if (dbf_write(d, -1) < 0) {
        dbf_set_changed(d, 0);
        break;
      }
    }
    return false;
  }
  for (const std::string& line : lines) say(line);
  return packed;
}

// An index file of no table that the kit wrote, removed; true when done or
// left (not the kit's), false when the removal failed.
bool drop_index_file(DbkContext* kit, const std::string& dir, const std::string& name, bool* changed) {
  const std::string ipath = dir + "/" + name;
  if (!kit_index(ipath)) return true;
  if (remove_index(kit, ipath) != 0) return false;
  *changed = true;
  say("file " + name + ": index file of no table removed");
  return true;
}

// Data and index files that no row names, put right as the head of this
// file says. Whether a name of the folder changed.
bool repair_files(DbkContext* kit, const std::string& dir, Folder* folder) {
  auto of_a_table = [folder](const FolderFile& f) { return f.stem >= 0 && folder->stems[f.stem].named; };
  bool changed = false;
  for (const FolderFile& file : folder->files) {
    if (!file.data || file.named) continue;
    const std::string name = folder->name(file);
    const std::string path = dir + "/" + name;
    unsigned char h[32];
    if (!read_head(path, h, sizeof h)) continue;
    bool mark = false;
    for (int i = kHdrMark; i < kHdrMark + 8; ++i) mark = mark || h[i] != 0;
    if (!mark) continue;
    const uint32_t count = static_cast<uint32_t>(h[kHdrCount]) | static_cast<uint32_t>(h[kHdrCount + 1]) << 8 |
                           static_cast<uint32_t>(h[kHdrCount + 2]) << 16 |
                           static_cast<uint32_t>(h[kHdrCount + 3]) << 24;
    // Its index file first: a data file never stays behind without it
    // only to be taken with another table's index later.
    if (!of_a_table(file) && file.stem >= 0) {
      for (int32_t f = folder->stems[file.stem].first; f >= 0; f = folder->files[static_cast<size_t>(f)].next) {
        FolderFile& ix = folder->files[static_cast<size_t>(f)];
        if (ix.data || ix.handled) continue;
        if (!drop_index_file(kit, dir, folder->name(ix), &changed)) return changed;
        ix.handled = true;
      }
    }
    if (count == 0) {
      if (dbf_remove(kit, path.c_str()) < 0) return changed;
      changed = true;
      say("file " + name + ": data file of no table, holding no rows, removed");
      continue;
    }
    char aside[SV_FILE_NAME_MAX + 16];
    const int set = sv_set_aside(path.c_str(), aside, sizeof aside);
    if (set > 0) continue;
    if (set < 0) return changed;
    changed = true;
    say("file " + name + ": data file of no table, holding " + std::to_string(count) + " rows, kept as " + aside);
  }
  for (const FolderFile& ix : folder->files) {
    if (ix.data || ix.handled || of_a_table(ix)) continue;
    if (!drop_index_file(kit, dir, folder->name(ix), &changed)) return changed;
  }
  return changed;
}

}  // namespace

int sv_repair_database(SvDatabase* db) {
  if (!db || !db->catalogue || !db->catalogue->data) return 0;
  DbkContext* kit = sv_kit();
  char dir[4096];
  if (dbk_resolve(kit, db->directory, dir, sizeof dir) != 0) return 0;
  // The catalogue's exclusive lock, as CREATE and DROP take it, so that no
  // statement of another process is half way; not waited for: a database
  // in use is checked by its next open. A lock that fails (not one held
  // elsewhere) fails the open: every statement takes that lock.
  const int wait = kit->lock_wait_ms;
  kit->lock_wait_ms = 0;
  dbk_hook_clear_code();
  const int locked = sv_lock_enter(db, DBF_LOCK_EXCLUSIVE, "", DBF_LOCK_NONE);
  kit->lock_wait_ms = wait;
  if (locked != 0 && (sql_code != SQLERR_INUSE || dbk_hook_code() != 0)) {
    if (sql_code == SQLERR_INUSE) sv_engine_failure();
    return -1;
  }
  if (locked == 0) {
    Folder folder;
    if (read_folder(dir, static_cast<size_t>(dbf_record_count(db->catalogue->data)) + 16, &folder) && repair_rows(db, db->catalogue, &folder) && repair_files(kit, dir, &folder)) {
      const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || (fsync(fd) != 0 && errno != EINVAL)) {
        kit->os_error = errno;
        dbk_error(kit, E4WRITE, dir, strerror(errno));
      }
      if (fd >= 0) close(fd);
    }
    sv_lock_leave(db);
  }
  // Otherwise the open goes on whatever the check met (a read that
  // failed, a repair that could not be written, which the kit printed):
  // its statements read the catalogue and the files themselves.
  sql_code = 0;
  sv_clear_error_text();
  dbk_hook_clear_code();
  return 0;
}
