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
// the catalogue (read in blocks as stored) and one over the folder (its
// entries read in blocks): a quick look, names compared as written through
// a hashed set of the rows' file names, tells that nothing is to be put
// right, as is the rule; only when it cannot, the full check reads the
// folder again and matches names without regard to case, by stem, through
// hashed sets. Either grows with the catalogue once, not with its square.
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

#include "common/base/fullio.h"
#include "sql/dbase/dbkhook.h"
#include "sql/dbase/dbkit.h"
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

// The masks of a name's two words that keep its first n bytes (n 0..16).
struct NameMasks {
  uint64_t m[17][2];
};
constexpr NameMasks kNameMasks = [] {
  NameMasks t{};
  for (size_t n = 0; n <= 16; ++n) {
    t.m[n][0] = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    t.m[n][1] = n >= 16 ? ~uint64_t{0} : n <= 8 ? 0 : (uint64_t{1} << (8 * (n - 8))) - 1;
  }
  return t;
}();

// A name of at most kWordName characters in words: as written, zero past
// its end, and its stem (the part before its first '.', which a table's
// data and index files share) folded, zero past the stem's end.
struct ShortName {
  uint64_t raw[2];
  uint64_t stem[2];
  uint32_t len;
  uint32_t stem_len;
};

// A stem of `len` bytes (words zero past them), folded.
inline void stem_name(uint64_t s0, uint64_t s1, size_t len, ShortName* out) {
  out->stem[0] = fold_word(s0);
  out->stem[1] = fold_word(s1);
  out->stem_len = static_cast<uint32_t>(len);
}

// A name from its words (zero past its `len` bytes).
inline void short_name(uint64_t w0, uint64_t w1, size_t len, ShortName* out) {
  out->raw[0] = w0;
  out->raw[1] = w1;
  out->len = static_cast<uint32_t>(len);
  const uint64_t d0 = bytes_of(w0, '.');
  const uint64_t d1 = bytes_of(w1, '.');
  const size_t dot = d0 ? static_cast<size_t>(__builtin_ctzll(d0)) / 8
                        : d1 ? 8 + static_cast<size_t>(__builtin_ctzll(d1)) / 8 : 16;
  const size_t stem = std::min(dot, len);
  stem_name(w0 & kNameMasks.m[stem][0], w1 & kNameMasks.m[stem][1], stem, out);
}

// The catalogue's own two files (its data and its index) as names.
void catalogue_names(ShortName out[2]) {
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? SV_CATALOGUE_DATA : SV_CATALOGUE_INDEX;
    const size_t len = strlen(name);
    uint64_t w[2] = {0, 0};
    memcpy(w, name, std::min(len, kWordName));
    short_name(w[0], w[1], len, &out[i]);
  }
}

// Whether two names (or stems) of one length are the same without regard
// to case.
inline bool same_name(const uint64_t a[2], const uint64_t b[2]) {
  return (a[0] == b[0] && a[1] == b[1]) ||
         (fold_word(a[0]) == fold_word(b[0]) && fold_word(a[1]) == fold_word(b[1]));
}

// Whether a blank-padded field of `len` bytes (at most 32) is blank.
inline bool blank_field(const char* a, size_t len) {
  if (len != 32) return memcmp(a, kBlanks.data(), len) == 0;
  uint64_t x[4];
  memcpy(x, a, 32);
  const uint64_t b = kOnes * ' ';
  return ((x[0] ^ b) | (x[1] ^ b) | (x[2] ^ b) | (x[3] ^ b)) == 0;
}

// Whether two blank-padded fields of `len` bytes are the same.
inline bool same_field(const char* a, const char* b, size_t len) {
  if (len != 32) return memcmp(a, b, len) == 0;
  uint64_t x[4], y[4];
  memcpy(x, a, 32);
  memcpy(y, b, 32);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// A table of the stems met (open addressing over their numbers): each
// stem put in once, each look-up one probe or a few.
struct StemEntry {
  uint64_t w[2];      // the stem folded, zero past its end
  uint32_t len;       // its length
  int32_t first;      // its first file kept from the folder, -1 none
  int32_t rows;       // its first table row (CheckRow), -1 none
  int32_t table_row;  // the first live table row of a file of this stem, -1 none
  bool named;         // a live table row's file has this stem
};

class StemTable {
 public:
  explicit StemTable(size_t expected) {
    size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    resize(cap);
  }
  // The number of the name's stem, made when `add` and new; -1 when
  // absent.
  [[gnu::always_inline]] int32_t find(const ShortName& n, bool add) {
    const uint64_t w0 = n.stem[0], w1 = n.stem[1];
    const uint32_t len = n.stem_len;
    size_t at = slot_of(w0, w1, len);
    for (int32_t s; (s = slots_[at]) != 0; at = (at + 1) & mask_) {
      const StemEntry& e = entries_[static_cast<size_t>(s - 1)];
      if (e.w[0] == w0 && e.w[1] == w1 && e.len == len) return s - 1;
    }
    if (!add) return -1;
    if (count_ == room_) at = grow(w0, w1, len);
    StemEntry& e = entries_[count_];
    e.w[0] = w0;
    e.w[1] = w1;
    e.len = len;
    e.first = e.rows = e.table_row = -1;
    e.named = false;
    slots_[at] = static_cast<int32_t>(++count_);
    return static_cast<int32_t>(count_ - 1);
  }
  StemEntry& operator[](int32_t i) { return entries_[static_cast<size_t>(i)]; }

 private:
  size_t slot_of(uint64_t w0, uint64_t w1, uint32_t len) const {
    // The product's high half folded into its low one: stems that differ
    // only in their later bytes (T1, T2, ..., T999) spread as well.
    uint64_t h = (w0 ^ (w1 * 0x9E3779B97F4A7C15ull) ^ len) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask_;
  }
  // Slots for `cap` (a power of two), half of them usable, the entries
  // kept.
  void resize(size_t cap) {
    slots_ = std::make_unique<int32_t[]>(cap);
    std::unique_ptr<StemEntry[]> entries = std::make_unique_for_overwrite<StemEntry[]>(cap / 2);
    if (count_ > 0) memcpy(entries.get(), entries_.get(), count_ * sizeof(StemEntry));
    entries_ = std::move(entries);
    room_ = cap / 2;
    mask_ = cap - 1;
    for (size_t i = 0; i < count_; ++i) {
      size_t at = slot_of(entries_[i].w[0], entries_[i].w[1], entries_[i].len);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<int32_t>(i + 1);
    }
  }
  // Twice the room; the free slot of a new stem.
  [[gnu::noinline]] size_t grow(uint64_t w0, uint64_t w1, uint32_t len) {
    resize(2 * (mask_ + 1));
    size_t at = slot_of(w0, w1, len);
    while (slots_[at] != 0) at = (at + 1) & mask_;
    return at;
  }
  std::unique_ptr<int32_t[]> slots_;  // entry number + 1; 0 an empty slot
  std::unique_ptr<StemEntry[]> entries_;
  size_t count_ = 0;
  size_t room_ = 0;
  size_t mask_ = 0;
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

// A data file (".cdb", ".dbf") or index file (".mdx") of the folder that
// the check keeps: every index file, and every data file that no table row
// names.
struct FolderFile {
  uint64_t raw[2];   // its name (len at most kWordName), zero past its end
  uint32_t len;      // its name's length; 0: a longer name
  uint32_t long_at;  // a longer name: its offset in Check::long_names
  int32_t stem;      // its stem's number, -1 a stem no row's file can have
  int32_t next;      // the next file of the same stem, -1 none
  bool data;         // a data file, else an index file
  bool handled;      // an index file already put right with its data file
};

// A table row of the catalogue (blank INAME).
struct CheckRow {
  uint64_t raw[2];  // its file name, zero past its end
  uint32_t len;     // the file name's length
  int32_t row;      // its number in the catalogue (0 the first)
  int32_t stem;     // its file's stem's number
  int32_t next;     // the next table row of the same stem, -1 none
  bool found;       // the folder lists its data file
};

// What the check knows: the catalogue's rows as read, its table rows, the
// folder's files kept, the stems of both.
struct Check {
  std::unique_ptr<char[]> bytes;  // the catalogue's records as stored
  int32_t count = 0;              // their number
  size_t rl = 0;                  // their length
  size_t tname_at = 0, tname_len = 0, tfile_at = 0, tfile_len = 0, iname_at = 0, iname_len = 0;
  bool whole_words = false;       // the 16 bytes from TFILE's start lie within a record
  int deleted = 0;                // rows marked deleted
  std::vector<CheckRow> rows;     // the table rows, in the catalogue's order
  std::vector<int32_t> index_rows;  // index rows that follow no table row of their name
  std::vector<FolderFile> files;
  std::string long_names;  // names longer than kWordName, each ended by a NUL
  StemTable stems{0};
  const char* rec(int32_t i) const { return bytes.get() + static_cast<size_t>(i) * rl; }
  std::string_view field(int32_t i, size_t at, size_t len) const { return std::string_view(rec(i) + at, len); }
  std::string name(const FolderFile& f) const {
    if (f.len == 0) return std::string(long_names.c_str() + f.long_at);
    return std::string(reinterpret_cast<const char*>(f.raw), f.len);
  }
  // Row i's file name as written, in words cut at its first blank; its
  // length.
  [[gnu::always_inline]] size_t raw_file_of(int32_t i, uint64_t w[2]) const {
    w[0] = w[1] = 0;
    if (whole_words)
      memcpy(w, rec(i) + tfile_at, 16);
    else
      memcpy(w, rec(i) + tfile_at, tfile_len);
    const uint64_t b0 = bytes_of(w[0], ' '), b1 = bytes_of(w[1], ' ');
    const size_t blank = b0 ? static_cast<size_t>(__builtin_ctzll(b0)) / 8
                            : b1 ? 8 + static_cast<size_t>(__builtin_ctzll(b1)) / 8 : 16;
    const size_t len = std::min(blank, tfile_len);
    w[0] &= kNameMasks.m[len][0];
    w[1] &= kNameMasks.m[len][1];
    return len;
  }
  // Row i's file name in words with its stem.
  void file_of(int32_t i, ShortName* out) const {
    uint64_t w[2];
    const size_t len = raw_file_of(i, w);
    short_name(w[0], w[1], len, out);
  }
};

// Reads the catalogue's rows into `c`: false when a read failed. The rows
// are read as stored, in blocks (no move of the handle per row), and
// looked at in place.
bool read_rows(SvTable* cat, Check* c) {
  DbfData* d = cat->data;
  c->count = dbf_record_count(d);
  c->rl = static_cast<size_t>(dbf_record_length(d));
  DbfField* tname_f = cat->columns[SV_CAT_TNAME].field;
  DbfField* tfile_f = cat->columns[SV_CAT_TFILE].field;
  DbfField* iname_f = cat->columns[SV_CAT_INAME].field;
  c->tname_at = static_cast<size_t>(fld_offset(tname_f));
  c->tname_len = static_cast<size_t>(fld_len(tname_f));
  c->tfile_at = static_cast<size_t>(fld_offset(tfile_f));
  c->tfile_len = std::min(static_cast<size_t>(fld_len(tfile_f)), kWordName);
  c->iname_at = static_cast<size_t>(fld_offset(iname_f));
  c->iname_len = std::min(static_cast<size_t>(fld_len(iname_f)), kBlanks.size());
  // TFILE is not a record's last field: the 16 bytes from its start lie
  // within the record.
  c->whole_words = c->tfile_at + 16 <= c->rl;
  const int32_t count = c->count;
  const size_t rl = c->rl;
  c->bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(count) * rl);
  {
    // A read that fails is no answer: the check stops, quietly (the
    // statements that read the catalogue report it themselves). What the
    // handle holds unwritten is written first, as a move would.
    const int shown = dbk_hook_display(1);
    bool read = !dbf_changed(d) || dbf_flush(d) >= 0;
    const int32_t block = static_cast<int32_t>(std::max<size_t>(1, (64 * 1024) / rl));
    for (int32_t first = 1; read && first <= count; first += block) {
      const int32_t n = std::min(block, count - first + 1);
      read = dbf_read_records(d, first, n, c->bytes.get() + static_cast<size_t>(first - 1) * rl) >= 0;
    }
    dbk_hook_display(shown);
    dbk_hook_clear_code();
    if (!read) return false;
  }
  return true;
}

// Sorts the catalogue's rows read into `c`: rows marked deleted counted,
// table rows listed by their file's stem, index rows that do not follow a
// table row of their table's name listed.
void sort_rows(Check* c) {
  const int32_t count = c->count;
  c->stems = StemTable(static_cast<size_t>(count) + 16);
  c->rows.reserve(static_cast<size_t>(count));
  c->index_rows.reserve(static_cast<size_t>(count));
  const size_t tname_at = c->tname_at, tname_len = c->tname_len, iname_at = c->iname_at, iname_len = c->iname_len;
  // The last table row read: an index row that follows its table's row (as
  // CREATE INDEX after CREATE TABLE writes them) is its table's, when that
  // row stays.
  const char* last_table = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const char* rec = c->rec(i);
    if (rec[0] == '*') {
      ++c->deleted;
      continue;
    }
    if (rec[iname_at] != ' ' || !blank_field(rec + iname_at, iname_len)) {
      if (!last_table || !same_field(last_table + tname_at, rec + tname_at, tname_len)) c->index_rows.push_back(i);
      continue;
    }
    last_table = rec;
    ShortName file;
    c->file_of(i, &file);
    const int32_t stem = c->stems.find(file, true);
    StemEntry& s = c->stems[stem];
    c->rows.push_back(CheckRow{{file.raw[0], file.raw[1]}, file.len, i, stem, s.rows, false});
    s.rows = static_cast<int32_t>(c->rows.size() - 1);
  }
}

// Reads the folder: each data file that a table row names marks that row
// found; the other data files and every index file are kept in `c`, by
// stem. False when the folder could not be read whole.
bool read_folder(const char* dir, Check* c) {
  DbkFolderRead folder;
  if (dbk_folder_open(&folder, dir) != 0) {
    dbk_folder_close(&folder);
    return false;
  }
  // The catalogue's own files in words.
  ShortName cat[2];
  catalogue_names(cat);
  uint32_t cdb, dbf, mdx;
  memcpy(&cdb, ".cdb", 4);
  memcpy(&dbf, ".dbf", 4);
  memcpy(&mdx, ".mdx", 4);
  const char* n;
  size_t len;
  int got;
  while ((got = dbk_folder_next(&folder, &n, &len)) > 0) {
    // The kit's temporaries (".NAME..."), the folder and its parent out.
    if (n[0] == '.' || len <= 4) continue;
    // The last four bytes, capitals made small (a '.' stays).
    uint32_t ext;
    memcpy(&ext, n + len - 4, sizeof ext);
    ext |= 0x20202000u;
    const bool data = ext == cdb || ext == dbf;
    if (!data && ext != mdx) continue;
    int32_t stem = -1;
    if (len <= kWordName) {
      // Two words from the name's start (the 16 bytes may be read), cut
      // at its end.
      uint64_t w0, w1;
      memcpy(&w0, n, 8);
      memcpy(&w1, n + 8, 8);
      ShortName name;
      short_name(w0 & kNameMasks.m[len][0], w1 & kNameMasks.m[len][1], len, &name);
      stem = c->stems.find(name, false);
      if (data && stem >= 0) {
        // A table's data file: every row that names it is found.
        bool named = false;
        for (int32_t r = c->stems[stem].rows; r >= 0; r = c->rows[static_cast<size_t>(r)].next) {
          CheckRow& row = c->rows[static_cast<size_t>(r)];
          if (row.len == len && same_name(row.raw, name.raw)) named = row.found = true;
        }
        if (named) continue;
      }
      const ShortName& own = cat[data ? 0 : 1];
      if (len == own.len && same_name(name.raw, own.raw)) continue;
      if (stem < 0) stem = c->stems.find(name, true);
      c->files.push_back(FolderFile{{name.raw[0], name.raw[1]}, name.len, 0, stem, -1, data, false});
    } else {
      // No row names it (a row's file name is shorter), but its stem may
      // be a table's.
      const size_t stem_len = strcspn(n, ".");
      if (stem_len <= kWordName) {
        uint64_t w[2] = {0, 0};
        memcpy(w, n, stem_len);
        ShortName name;
        stem_name(w[0], w[1], stem_len, &name);
        stem = c->stems.find(name, true);
      }
      c->files.push_back(FolderFile{{0, 0}, 0, static_cast<uint32_t>(c->long_names.size()), stem, -1, data, false});
      c->long_names.append(n, len + 1);
    }
    if (stem >= 0) {
      StemEntry& s = c->stems[stem];
      c->files.back().next = s.first;
      s.first = static_cast<int32_t>(c->files.size() - 1);
    }
  }
  dbk_folder_close(&folder);
  return got == 0;
}

// ---- the quick look --------------------------------------------------------------
// Most opens find the catalogue and the folder agreeing: every table row's
// data file there under the very name the row writes, every index file
// beside the data file of a row (the same name, ".cdb" or ".dbf" for its
// ending), no row marked deleted, every index row of a table row, no other
// data or index file. That is told first, with names compared as
// written through a table of the rows' file names; the full check (names
// without regard to case, by stem) is made only when it does not hold,
// and would find nothing to put right when it does.

// The table rows' file names as written (open addressing, the two words
// of a name its key; a name is never empty, so an empty slot's first word
// is 0).
class ExactNames {
 public:
  struct Entry {
    uint64_t w[2];
    int32_t row;   // the first table row that names it, + 1
    bool awaited;  // a row names it, the folder has not listed it yet
  };
  explicit ExactNames(size_t expected) {
    size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    slots_ = std::make_unique<Entry[]>(cap);
    mask_ = cap - 1;
  }
  // The entry of the name, made when `add` (the table has room for the
  // names it expects); null when absent.
  [[gnu::always_inline]] Entry* find(uint64_t w0, uint64_t w1, bool add) {
    uint64_t h = (w0 ^ (w1 * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    for (size_t at = static_cast<size_t>(h) & mask_;; at = (at + 1) & mask_) {
      Entry& e = slots_[at];
      if (e.w[0] == w0 && e.w[1] == w1) return &e;
      if (e.w[0] == 0) {
        if (!add) return nullptr;
        e.w[0] = w0;
        e.w[1] = w1;
        return &e;
      }
    }
  }

 private:
  std::unique_ptr<Entry[]> slots_;
  size_t mask_ = 0;
};

// The rows of `c` as the quick look takes them: their file names in
// `names`, the number of names to be found in `to_find`. False when a row
// calls for the full check.
bool quick_rows(const Check& c, ExactNames* names, int32_t* to_find) {
  const size_t tname_at = c.tname_at, tname_len = c.tname_len, iname_at = c.iname_at, iname_len = c.iname_len;
  const char* last_table = nullptr;
  int32_t names_made = 0;
  // Index rows apart from their table's row (an index made later).
  std::vector<int32_t> apart;
  for (int32_t i = 0; i < c.count; ++i) {
    const char* rec = c.rec(i);
    if (rec[0] == '*') return false;
    if (rec[iname_at] != ' ' || !blank_field(rec + iname_at, iname_len)) {
      if (!last_table || !same_field(last_table + tname_at, rec + tname_at, tname_len)) apart.push_back(i);
      continue;
    }
    last_table = rec;
    uint64_t file[2];
    // A row of no file name is no row the folder could miss.
    if (c.raw_file_of(i, file) == 0) continue;
    ExactNames::Entry* e = names->find(file[0], file[1], true);
    if (!e->awaited) {  // a name new to the table
      e->awaited = true;
      e->row = i + 1;
      ++names_made;
    }
  }
  // Such a row carries its table's file name: a table row of that file
  // with its TNAME is its table's.
  for (const int32_t i : apart) {
    uint64_t file[2];
    if (c.raw_file_of(i, file) == 0) return false;
    const ExactNames::Entry* e = names->find(file[0], file[1], false);
    if (!e || !same_field(c.rec(e->row - 1) + tname_at, c.rec(i) + tname_at, tname_len)) return false;
  }
  *to_find = names_made;
  return true;
}

// The quick look at the folder: 1 when it agrees with the rows in `names`
// (each name awaited found once), 0 when it calls for the full check, -1
// when it could not be read whole.
int quick_folder(const char* dir, ExactNames* names, int32_t to_find) {
  DbkFolderRead folder;
  if (dbk_folder_open(&folder, dir) != 0) {
    dbk_folder_close(&folder);
    return -1;
  }
  uint32_t cdb, dbf, mdx;
  memcpy(&cdb, ".cdb", 4);
  memcpy(&dbf, ".dbf", 4);
  memcpy(&mdx, ".mdx", 4);
  // The catalogue's own files, as written.
  ShortName own[2];
  catalogue_names(own);
  const char* n;
  size_t len;
  int got;
  int agrees = 1;
  while ((got = dbk_folder_next(&folder, &n, &len)) > 0) {
    if (n[0] == '.' || len <= 4) continue;
    uint32_t tail;
    memcpy(&tail, n + len - 4, sizeof tail);
    const uint32_t ext = tail | 0x20202000u;
    const bool data = ext == cdb || ext == dbf;
    if (!data && ext != mdx) continue;
    if (len > kWordName) {
      agrees = 0;
      break;
    }
    uint64_t w0, w1;
    memcpy(&w0, n, 8);
    memcpy(&w1, n + 8, 8);
    w0 &= kNameMasks.m[len][0];
    w1 &= kNameMasks.m[len][1];
    // An index file's table's data file: the same name ending in ".cdb"
    // (or ".dbf").
    auto data_file = [names, w0, w1, len, tail](uint32_t ending) {
      const unsigned __int128 change = static_cast<unsigned __int128>(tail ^ ending) << (8 * (len - 4));
      return names->find(w0 ^ static_cast<uint64_t>(change), w1 ^ static_cast<uint64_t>(change >> 64), false);
    };
    ExactNames::Entry* e = data ? names->find(w0, w1, false) : data_file(cdb);
    if (!e && !data) e = data_file(dbf);
    if (e) {
      if (data && e->awaited) {
        e->awaited = false;
        --to_find;
      }
      continue;
    }
    const ShortName& cat = own[data ? 0 : 1];
    if (w0 == cat.raw[0] && w1 == cat.raw[1]) continue;
    agrees = 0;
    break;
  }
  dbk_folder_close(&folder);
  if (got < 0) return -1;
  return agrees && to_find == 0 ? 1 : 0;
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
// a look or the pack failed (the catalogue stays as it was). The stems
// that the live table rows name are marked as named.
//
// A table's own row (blank INAME) was matched with the folder's files by
// its file name folded; an index row carries its table's file name too,
// and is its table's when the first live table row of that file's stem has
// its TNAME. Any other index row (or every one, when a table row goes) is
// looked up by name among all live table rows. Names of tables are
// compared exactly, as the look-ups compare them.
bool repair_rows(SvDatabase* db, SvTable* cat, Check* c) {
  DbfData* d = cat->data;
  DbkContext* kit = sv_kit();
  const int32_t count = c->count;
  const size_t tname_at = c->tname_at, tname_len = c->tname_len, tfile_at = c->tfile_at;
  const size_t iname_at = c->iname_at, iname_len = c->iname_len;
  auto rec_of = [c](int32_t i) { return c->rec(i); };
  auto field = [c](int32_t i, size_t at, size_t len) { return c->field(i, at, len); };
  std::vector<std::string> lines;
  std::vector<int32_t> marks;
  std::vector<int32_t>& index_rows = c->index_rows;
  std::vector<char> gone(static_cast<size_t>(count), 0);
  bool any_gone = false;
  const int deleted = c->deleted;
  for (const CheckRow& row : c->rows) {
    const int32_t i = row.row;
    // Missing only when the folder does not list it and a look says so;
    // a look that fails keeps the row.
    if (!row.found && row.len > 0) {
      const std::string name(rec_of(i) + tfile_at, row.len);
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
    StemEntry& s = c->stems[row.stem];
    s.named = true;
    if (s.table_row < 0) s.table_row = i;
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
      ShortName file;
      c->file_of(i, &file);
      const int32_t stem = c->stems.find(file, false);
      if (stem >= 0 && c->stems[stem].table_row >= 0 &&
          memcmp(rec_of(c->stems[stem].table_row) + tname_at, tname.data(), tname_len) == 0)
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
bool repair_files(DbkContext* kit, const std::string& dir, Check* c) {
  auto of_a_table = [c](const FolderFile& f) { return f.stem >= 0 && c->stems[f.stem].named; };
  bool changed = false;
  for (const FolderFile& file : c->files) {
    if (!file.data) continue;
    const std::string name = c->name(file);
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
      for (int32_t f = c->stems[file.stem].first; f >= 0; f = c->files[static_cast<size_t>(f)].next) {
        FolderFile& ix = c->files[static_cast<size_t>(f)];
        if (ix.data || ix.handled) continue;
        if (!drop_index_file(kit, dir, c->name(ix), &changed)) return changed;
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
  for (const FolderFile& ix : c->files) {
    if (ix.data || ix.handled || of_a_table(ix)) continue;
    if (!drop_index_file(kit, dir, c->name(ix), &changed)) return changed;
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
    Check check;
    bool changed = false;
    if (read_rows(db->catalogue, &check)) {
      ExactNames names(static_cast<size_t>(check.count));
      int32_t to_find = 0;
      const int quick = quick_rows(check, &names, &to_find) ? quick_folder(dir, &names, to_find) : 0;
      if (quick == 0) {
        sort_rows(&check);
        changed = read_folder(dir, &check) && repair_rows(db, db->catalogue, &check) && repair_files(kit, dir, &check);
      }
    }
    if (changed) {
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
