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
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <strings.h>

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

struct CatRow {
  int32_t recno;
  bool deleted;
  bool table;  // the table's own row (blank INAME)
  std::string tname, tfile, iname;
};

bool ends_with(const std::string& name, const char* ext) {
  const size_t n = strlen(ext);
  return name.size() > n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// The part of a file name before its first '.', which a table's data and
// index files share.
std::string stem_of(const std::string& name) { return name.substr(0, name.find('.')); }

bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A file name as the check matches it: folded to lower case (ASCII, as
// strcasecmp compares), so that names are found in a hashed set once each
// and the check costs one pass over the folder and one over the catalogue.
std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using NameSet = std::unordered_set<std::string>;

// The data files that the live table rows name, and their stems (the
// files of a table share the stem), folded.
struct Named {
  NameSet files;
  NameSet stems;
  void add(const std::string& file) {
    files.insert(folded(file));
    stems.insert(folded(stem_of(file)));
  }
};

// Every row of the catalogue in record order, deleted ones too. False when
// a read failed.
bool read_rows(SvTable* cat, std::vector<CatRow>* rows) {
  DbfData* d = cat->data;
  void* order = dbf_order(d);
  const DbfOrderOps* ops = dbf_order_ops(d);
  idx_select(d, nullptr);
  int rc = dbf_top(d);
  for (; rc == 0; rc = dbf_skip(d, 1)) {
    CatRow r;
    char text[256];
    r.recno = dbf_recno(d);
    r.deleted = dbf_deleted(d) != 0;
    r.tname = sv_cat_text(cat, SV_CAT_TNAME, text, sizeof text);
    sv_cat_text(cat, SV_CAT_TFILE, text, sizeof text);
    text[strcspn(text, " ")] = '\0';
    r.tfile = text;
    r.iname = sv_cat_text(cat, SV_CAT_INAME, text, sizeof text);
    r.table = r.iname.empty();
    rows->push_back(r);
  }
  const bool ok = rc == DBF_EOF;
  dbf_set_order(d, order, ops);
  return ok;
}

// The folder's names of data files (".cdb", ".dbf") and index files
// (".mdx"), the catalogue's own and the kit's temporaries (".NAME...")
// left out. False when the folder could not be read whole.
bool read_folder(const std::string& dir, std::vector<std::string>* data, std::vector<std::string>* index) {
  DIR* folder = opendir(dir.c_str());
  if (!folder) return false;
  errno = 0;
  while (const struct dirent* e = readdir(folder)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && !same_name(name, SV_CATALOGUE_DATA) && !same_name(name, SV_CATALOGUE_INDEX)) {
      if (ends_with(name, ".cdb") || ends_with(name, ".dbf")) data->push_back(name);
      else if (ends_with(name, ".mdx")) index->push_back(name);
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
// a read or the pack failed (the catalogue stays as it was). `named`
// gets the data files the live table rows name afterwards.
bool repair_rows(SvDatabase* db, SvTable* cat, const std::vector<std::string>& data_files, Named* named) {
  std::vector<CatRow> rows;
  // A read that fails is no answer: the check stops, quietly (the
  // statements that read the catalogue report it themselves).
  const int shown = dbk_hook_display(1);
  const bool read = read_rows(cat, &rows);
  dbk_hook_display(shown);
  dbk_hook_clear_code();
  if (!read) return false;
  DbkContext* kit = sv_kit();
  NameSet listed_files;
  for (const std::string& f : data_files) listed_files.insert(folded(f));
  std::vector<std::string> lines;
  std::vector<int32_t> marks;
  int deleted = 0;
  NameSet tables, gone;  // tables with a live own row; those whose row goes
  for (const CatRow& r : rows) {
    deleted += r.deleted ? 1 : 0;
    if (r.deleted || !r.table) continue;
    const bool listed = listed_files.count(folded(r.tfile)) > 0;
    char path[4096];
    // Missing only when the folder does not list it and a look says so;
    // a look that fails keeps the row.
    if (!listed && !r.tfile.empty() && sv_join_path(db, r.tfile.c_str(), path, sizeof path) == 0 &&
        dbf_access(kit, path) == 1) {
      gone.insert(r.tname);
      marks.push_back(r.recno);
      lines.push_back("table " + r.tname + ": catalogue row without its data file " + r.tfile + " removed");
    } else {
      named->add(r.tfile);
    }
  }
  // Index rows stay with their table's own row: those of a table whose row
  // goes (above) go along, as do those of a table with no row at all.
  // Names of tables are compared exactly, as the look-ups compare them.
  for (const CatRow& r : rows)
    if (!r.deleted && r.table) tables.insert(r.tname);
  for (const CatRow& r : rows) {
    if (r.deleted || r.table) continue;
    if (tables.count(r.tname) > 0 && gone.count(r.tname) == 0) continue;
    marks.push_back(r.recno);
    lines.push_back("index " + r.iname + " of table " + r.tname + ": catalogue row without its table removed");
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
bool repair_files(DbkContext* kit, const std::string& dir, const std::vector<std::string>& data_files,
                  const std::vector<std::string>& index_files, const Named& named) {
  auto of_a_table = [&named](const std::string& file) { return named.stems.count(folded(stem_of(file))) > 0; };
  // The index files by their stem, for the data file of no table that
  // shares it.
  std::unordered_map<std::string, std::vector<const std::string*>> index_by_stem;
  for (const std::string& ix : index_files) index_by_stem[folded(stem_of(ix))].push_back(&ix);
  bool changed = false;
  NameSet handled;
  for (const std::string& file : data_files) {
    if (named.files.count(folded(file)) > 0) continue;
    const std::string path = dir + "/" + file;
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
    const auto same_stem = index_by_stem.find(folded(stem_of(file)));
    if (!of_a_table(file) && same_stem != index_by_stem.end()) {
      for (const std::string* ix : same_stem->second) {
        const std::string ipath = dir + "/" + *ix;
        if (!kit_index(ipath)) continue;
        if (remove_index(kit, ipath) != 0) return changed;
        changed = true;
        handled.insert(*ix);
        say("file " + *ix + ": index file of no table removed");
      }
    }
    if (count == 0) {
      if (dbf_remove(kit, path.c_str()) < 0) return changed;
      changed = true;
      say("file " + file + ": data file of no table, holding no rows, removed");
      continue;
    }
    char aside[SV_FILE_NAME_MAX + 16];
    const int set = sv_set_aside(path.c_str(), aside, sizeof aside);
    if (set > 0) continue;
    if (set < 0) return changed;
    changed = true;
    say("file " + file + ": data file of no table, holding " + std::to_string(count) + " rows, kept as " + aside);
  }
  for (const std::string& ix : index_files) {
    if (handled.count(ix) > 0 || of_a_table(ix)) continue;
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
    std::vector<std::string> data_files, index_files;
    Named named;
    if (read_folder(dir, &data_files, &index_files) &&
        repair_rows(db, db->catalogue, data_files, &named) &&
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
