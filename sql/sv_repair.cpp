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

// A catalogue row as the check reads it: views of the record as stored
// (CatRows::bytes), no allocation per row. Names are compared as stored,
// blank-padded to their field's length: exactly, as the look-ups compare
// them.
struct CatRow {
  int32_t recno;
  bool deleted;
  bool table;  // the table's own row (blank INAME)
  std::string_view tname, iname;
  std::string_view tfile;      // cut at its first blank
  std::string_view tfile_key;  // tfile folded (CatRows::keys)
};

struct CatRows {
  std::unique_ptr<char[]> bytes;  // every record as stored
  std::string keys;   // the rows' folded file names, one after the other
  std::vector<CatRow> rows;
};

// A text as a line shows it: trailing blanks dropped.
std::string trimmed(std::string_view text) {
  const size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// A file of the folder: its name, and the name folded for matching.
struct FolderFile {
  std::string name;
  std::string key;
};

// The part of a file name before its first '.', which a table's data and
// index files share.
std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

// A name folded to lower case (ASCII, as strcasecmp compares), for
// matching names without regard to case.
std::string folded(const char* name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A set of names for the check, hashed (open addressing, no allocation
// per name): each name put in once and each look-up one probe or a few, so
// the check costs one pass over the folder and one over the catalogue, not
// a comparison of every name with every other. The names are views of
// texts that outlive the set; names of files are put in folded.
class NameSet {
 public:
  explicit NameSet(size_t expected = 0) { rehash(expected); }
  void add(std::string_view name) {
    if (2 * (used_ + 1) > slots_.size()) rehash(2 * used_ + 2);
    size_t at = find(name);
    if (slots_[at].data()) return;
    slots_[at] = name;
    ++used_;
  }
  bool has(std::string_view name) const { return used_ > 0 && slots_[find(name)].data() != nullptr; }

 private:
  // The slot that holds `name`, or the empty one (null view) where it
  // would go.
  size_t find(std::string_view name) const {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(hash(name)) & mask;
    while (slots_[at].data() && slots_[at] != name) at = (at + 1) & mask;
    return at;
  }
  // Eight bytes at a time (a name field is blank-padded to 32 bytes), the
  // rest byte by byte; mixed as FNV-1a mixes.
  static uint64_t hash(std::string_view name) {
    uint64_t h = KX_FNV_BASIS;
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
      uint64_t w;
      memcpy(&w, name.data() + i, sizeof w);
      h = (h ^ w) * 1099511628211ull;
      h ^= h >> 29;
    }
    return kx_fnv1a(h, name.data() + i, name.size() - i);
  }
  void rehash(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    std::vector<std::string_view> old(cap);
    old.swap(slots_);
    used_ = 0;
    for (std::string_view name : old)
      if (name.data()) add(name);
  }
  std::vector<std::string_view> slots_;
  size_t used_ = 0;
};

// The data files that the live table rows name, and their stems (the
// files of a table share the stem), folded: views of the rows' texts.
struct Named {
  NameSet files;
  NameSet stems;
};

// Every row of the catalogue in record order, deleted ones too, read as
// stored in blocks (no move of the handle per row). False when a read
// failed.
bool read_rows(SvTable* cat, CatRows* out) {
  DbfData* d = cat->data;
  // What the handle holds unwritten is written first, as a move would.
  if (dbf_changed(d) && dbf_flush(d) < 0) return false;
  const int32_t count = dbf_record_count(d);
  const size_t rl = static_cast<size_t>(dbf_record_length(d));
  DbfField* tname = cat->columns[SV_CAT_TNAME].field;
  DbfField* tfile = cat->columns[SV_CAT_TFILE].field;
  DbfField* iname = cat->columns[SV_CAT_INAME].field;
  out->bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(count) * rl);
  const int32_t block = static_cast<int32_t>(std::max<size_t>(1, (64 * 1024) / rl));
  for (int32_t first = 1; first <= count; first += block) {
    const int32_t n = std::min(block, count - first + 1);
    if (dbf_read_records(d, first, n, out->bytes.get() + static_cast<size_t>(first - 1) * rl) < 0) return false;
  }
  const std::string_view all(out->bytes.get(), static_cast<size_t>(count) * rl);
  const std::string_view blank_name(kBlanks.data(), std::min(static_cast<size_t>(fld_len(iname)), kBlanks.size()));
  // The folded file names: one slot of the field's length per row.
  const size_t key_len = static_cast<size_t>(fld_len(tfile));
  out->keys.resize(static_cast<size_t>(count) * key_len);
  out->rows.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const std::string_view rec = all.substr(static_cast<size_t>(i) * rl, rl);
    CatRow& r = out->rows.emplace_back();
    r.recno = i + 1;
    r.deleted = rec[0] == '*';
    r.tname = rec.substr(static_cast<size_t>(fld_offset(tname)), static_cast<size_t>(fld_len(tname)));
    r.iname = rec.substr(static_cast<size_t>(fld_offset(iname)), static_cast<size_t>(fld_len(iname)));
    r.table = r.iname == blank_name;
    r.tfile = rec.substr(static_cast<size_t>(fld_offset(tfile)), static_cast<size_t>(fld_len(tfile)));
    r.tfile = r.tfile.substr(0, r.tfile.find(' '));
    char* key = out->keys.data() + static_cast<size_t>(i) * key_len;
    for (size_t k = 0; k < r.tfile.size(); ++k) {
      const char c = r.tfile[k];
      key[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    r.tfile_key = std::string_view(key, r.tfile.size());
  }
  return true;
}

// The folder's names of data files (".cdb", ".dbf") and index files
// (".mdx"), the catalogue's own and the kit's temporaries (".NAME...")
// left out. False when the folder could not be read whole.
bool read_folder(const std::string& dir, std::vector<FolderFile>* data_files, std::vector<FolderFile>* index_files) {
  DIR* folder = opendir(dir.c_str());
  if (!folder) return false;
  errno = 0;
  while (const struct dirent* e = readdir(folder)) {
    if (e->d_name[0] != '.') {
      std::string key = folded(e->d_name);
      const std::string_view k(key);
      const bool data = k.size() > 4 && (k.ends_with(".cdb") || k.ends_with(".dbf"));
      const bool index = k.size() > 4 && k.ends_with(".mdx");
      if ((data || index) && k != SV_CATALOGUE_DATA && k != SV_CATALOGUE_INDEX)
        (data ? data_files : index_files)->push_back({e->d_name, std::move(key)});
    }
    errno = 0;
  }
  const bool ok = errno == 0;
  closedir(folder);
  return ok;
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
// a read or the pack failed (the catalogue stays as it was). `rows` gets
// the rows as read, and `named` the data files the live table rows name
// afterwards (views of `rows`).
bool repair_rows(SvDatabase* db, SvTable* cat, const std::vector<FolderFile>& data_files, CatRows* read_back,
                 Named* named) {
  // A read that fails is no answer: the check stops, quietly (the
  // statements that read the catalogue report it themselves).
  const int shown = dbk_hook_display(1);
  const bool read = read_rows(cat, read_back);
  dbk_hook_display(shown);
  dbk_hook_clear_code();
  if (!read) return false;
  const std::vector<CatRow>* rows = &read_back->rows;
  DbkContext* kit = sv_kit();
  NameSet listed(data_files.size());
  for (const FolderFile& f : data_files) listed.add(f.key);
  std::vector<std::string> lines;
  std::vector<int32_t> marks;
  int deleted = 0;
  // Tables with a live own row, and those whose row goes. Names of tables
  // are compared exactly, as the look-ups compare them.
  NameSet tables(rows->size()), gone;
  named->files = NameSet(rows->size());
  named->stems = NameSet(rows->size());
  for (const CatRow& r : *rows) {
    deleted += r.deleted ? 1 : 0;
    if (r.deleted || !r.table) continue;
    tables.add(r.tname);
    // Missing only when the folder does not list it and a look says so;
    // a look that fails keeps the row.
    char path[4096];
    const std::string file(r.tfile);
    if (!listed.has(r.tfile_key) && !file.empty() && sv_join_path(db, file.c_str(), path, sizeof path) == 0 &&
        dbf_access(kit, path) == 1) {
      gone.add(r.tname);
      marks.push_back(r.recno);
      lines.push_back("table " + trimmed(r.tname) + ": catalogue row without its data file " + file + " removed");
    } else {
      named->files.add(r.tfile_key);
      named->stems.add(stem_of(r.tfile_key));
    }
  }
  // Index rows stay with their table's own row: those of a table whose row
  // goes (above) go along, as do those of a table with no row at all.
  for (const CatRow& r : *rows) {
    if (r.deleted || r.table) continue;
    if (tables.has(r.tname) && !gone.has(r.tname)) continue;
    marks.push_back(r.recno);
    lines.push_back("index " + trimmed(r.iname) + " of table " + trimmed(r.tname) +
                    ": catalogue row without its table removed");
  }
  if (deleted > 0)
    lines.push_back("catalogue: " + std::to_string(deleted) + (deleted == 1 ? " row" : " rows") +
                    " marked deleted packed out");
  if (lines.empty()) return true;
  DbfData* d = cat->data;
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

// Data and index files that no row names, put right as the head of this
// file says. Whether a name of the folder changed.
bool repair_files(DbkContext* kit, const std::string& dir, const std::vector<FolderFile>& data_files,
                  const std::vector<FolderFile>& index_files, const Named& named) {
  auto of_a_table = [&named](const FolderFile& f) { return named.stems.has(stem_of(f.key)); };
  // The index files by their stem, for a data file of no table that
  // shares it: (stem, position in index_files), sorted when first needed.
  std::vector<std::pair<std::string_view, size_t>> index_stems;
  std::vector<bool> handled(index_files.size(), false);
  bool changed = false;
  for (const FolderFile& file : data_files) {
    if (named.files.has(file.key)) continue;
    const std::string path = dir + "/" + file.name;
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
    if (!of_a_table(file)) {
      if (index_stems.empty()) {
        for (size_t i = 0; i < index_files.size(); ++i) index_stems.emplace_back(stem_of(index_files[i].key), i);
        std::sort(index_stems.begin(), index_stems.end());
      }
      const std::string_view stem = stem_of(file.key);
      auto it = std::lower_bound(index_stems.begin(), index_stems.end(), std::make_pair(stem, size_t{0}));
      for (; it != index_stems.end() && it->first == stem; ++it) {
        const std::string& ix = index_files[it->second].name;
        const std::string ipath = dir + "/" + ix;
        if (!kit_index(ipath)) continue;
        if (remove_index(kit, ipath) != 0) return changed;
        changed = true;
        handled[it->second] = true;
        say("file " + ix + ": index file of no table removed");
      }
    }
    if (count == 0) {
      if (dbf_remove(kit, path.c_str()) < 0) return changed;
      changed = true;
      say("file " + file.name + ": data file of no table, holding no rows, removed");
      continue;
    }
    char aside[SV_FILE_NAME_MAX + 16];
    const int set = sv_set_aside(path.c_str(), aside, sizeof aside);
    if (set > 0) continue;
    if (set < 0) return changed;
    changed = true;
    say("file " + file.name + ": data file of no table, holding " + std::to_string(count) + " rows, kept as " +
        aside);
  }
  for (size_t i = 0; i < index_files.size(); ++i) {
    if (handled[i] || of_a_table(index_files[i])) continue;
    const std::string& ix = index_files[i].name;
    const std::string ipath = dir + "/" + ix;
    if (!kit_index(ipath)) continue;
    if (remove_index(kit, ipath) != 0) return changed;
    changed = true;
    say("file " + ix + ": index file of no table removed");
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
    std::vector<FolderFile> data_files, index_files;
    CatRows rows;
    Named named;
    if (read_folder(dir, &data_files, &index_files) &&
        repair_rows(db, db->catalogue, data_files, &rows, &named) &&
        repair_files(kit, dir, data_files, index_files, named)) {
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
