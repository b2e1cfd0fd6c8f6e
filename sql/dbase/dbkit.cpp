// Table kit: dBASE IV data files, their handles and typed field access.
//
// Objects:
//   DbfFile   one per open file in a context (found by device and inode):
//             descriptor, header values, field descriptors, record count,
//             the index object that the index tags attach (dbkindex.cpp,
//             through DbfIndexOps), and the list of handles on it.
//   DbfData   one per open call: record buffer, the record as last read
//             (`old`), current record number and the eof/bof/changed marks.
//   DbfField  one per field and handle: the descriptor plus the handle, so a
//             field reads and writes that handle's record buffer.
//
// Handle positions:
//   recno 0          nothing read yet (after open, create)
//   recno 1..count   a record is in the buffer
//   recno count+1    end of file (eof set, buffer blank), or an append under way
//
// Records are written with pwrite as soon as the caller writes, appends or
// moves away from a changed buffer; the header's record count follows each
// append. Nothing is cached beyond the handle's record buffer, so every
// handle of a file sees the other handles' writes at its next move.
#include "sql/dbase/dbkit.h"

#include "common/base/atomicfile.h"
#include "common/base/fnv.h"
#include "common/base/fullio.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "platform/os/kxos.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

// Header offsets.
constexpr int kHdrVersion = 0;
constexpr int kHdrDate = 1;       // 3 bytes: YY-1900, MM, DD
constexpr int kHdrCount = 4;      // u32
constexpr int kHdrHeaderLen = 8;  // u16
constexpr int kHdrRecordLen = 10; // u16
constexpr int kHdrMark = 20;      // u64 generation mark (dBASE: multi-user reserved)
constexpr int kHdrMdxFlag = 28;   // stays 0
// Field descriptor offsets.
constexpr int kFdName = 0;        // 11 bytes
constexpr int kFdType = 11;
constexpr int kFdLen = 16;
constexpr int kFdDec = 17;
constexpr int kFdMdxFlag = 31;    // stays 0
static_assert(kHdrMdxFlag < kDbfHeaderSize && kFdMdxFlag < kDbfFieldDescSize);
static_assert(kFdName + 11 == kFdType && kFdDec + 1 < kDbfFieldDescSize);

constexpr uint8_t kVersionDbase = 0x03;  // dBASE III/IV file without memo
constexpr uint8_t kFieldEnd = 0x0D;
constexpr uint8_t kFileEnd = 0x1A;

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t get_u16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
uint32_t get_u32(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_today(uint8_t* p) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  p[0] = static_cast<uint8_t>(tmv.tm_year);  // years since 1900 (fits to 2155)
  p[1] = static_cast<uint8_t>(tmv.tm_mon + 1);
  p[2] = static_cast<uint8_t>(tmv.tm_mday);
}

bool ieq(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

struct DbfFieldDesc {
  char name[12];  // up to 11 characters as read, NUL-terminated
  char type;
  int len;
  int dec;
  int offset;     // within the record (the deletion flag is offset 0)
};

struct DbfField {
  DbfData* d;
  const DbfFieldDesc* desc;
  int number;
};

struct DbfFile {
  DbfFile* next = nullptr;
  DbkContext* ctx = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  std::string path;   // resolved path
  int32_t count = 0;
  int header_len = 0;
  int rec_len = 0;
  uint8_t* header = nullptr;  // the whole header as read (header_len bytes)
  DbfFieldDesc* fields = nullptr;
  int nfields = 0;
  DbfData* handles = nullptr;
  // Read-ahead for scans in record order: records cache_first ..
  // cache_first + cache_n - 1 as they are on disk. Writes of this process
  // update it; top and bottom (the start of a scan) drop it, so a scan sees
  // other processes' writes as of the block it reads.
  char* cache = nullptr;
  int32_t cache_cap = 0;  // records
  int32_t cache_first = 0;
  int32_t cache_n = 0;
  void* index = nullptr;
  const DbfIndexOps* index_ops = nullptr;
  bool unflushed = false;  // records written since the last flush
  // Writes not yet synced: a flush in write-through mode syncs them, so a
  // commit never rests on a header that happened to be current already.
  bool unsynced = false;
  // The errno of a sync after a record write that failed (write-through
  // mode), which the next flush or close reports: the write itself
  // happened, but it may not be on disk.
  int sync_error = 0;
  int lock_mode = DBF_LOCK_NONE;  // the cross-process lock this context holds
  // While a lock is taken: the file's status as just read, which
  // dbf_stamp answers from (nothing can change the file under the lock).
  bool stat_fresh = false;
  struct stat fresh_stat {};
  // A lock's full look at the file (status, header, index) was taken at
  // least once: what was read at the open, without a lock, is not trusted
  // until then, so the first lock never takes the quick look. The quick
  // look is taken only once the path was seen to name the file locked.
  bool looked = false;
  // The table's folder was swept of abandoned temporary files
  // (dbk_sweep_temps) under this context's exclusive lock.
  bool swept = false;
  // dbf_identity of the open file, 0 until it is asked for; 0 again once
  // another file took the open one's place.
  uint64_t identity = 0;
};

struct DbfData {
  DbfFile* file = nullptr;
  DbfData* next = nullptr;  // next handle on the same file
  char* rec = nullptr;      // rec_len bytes + 1 (kept NUL-terminated)
  char* old = nullptr;      // rec_len bytes + 1
  char* scratch = nullptr;  // rec_len + 1 bytes: a record plus the end marker
  DbfField* fields = nullptr;
  int32_t recno = 0;
  bool eof = false;
  bool bof = false;
  bool changed = false;
  bool appending = false;
  void* order = nullptr;
  const DbfOrderOps* order_ops = nullptr;
};

struct DbkSweepMemo {
  std::string dir;               // the folder last swept
  struct timespec mtime {};      // its modification time after the sweeps
  std::vector<std::string> stems;  // the tables swept at that time
};

// ---- context ----------------------------------------------------------------

void dbk_init(DbkContext* ctx) {
  *ctx = DbkContext{};
  ctx->resolve = path_resolve_text;
}

int dbk_error(DbkContext* ctx, int code, const char* t1, const char* t2, const char* t3) {
  const char* texts[4];
  int n = 0;
  for (const char* t : {t1, t2, t3})
    if (t) texts[n++] = t;
  texts[n] = nullptr;
  ctx->error_state = code;
  if (ctx->error_hook) return ctx->error_hook(ctx, code, texts);
  return code;
}

int dbk_severe(DbkContext* ctx, int code, const char* t1, const char* t2) {
  const char* texts[3];
  int n = 0;
  for (const char* t : {t1, t2})
    if (t) texts[n++] = t;
  texts[n] = nullptr;
  ctx->error_state = code;
  if (ctx->severe_hook) ctx->severe_hook(code, texts);
  return code;
}

int dbk_error_set(DbkContext* ctx, int value) {
  int prev = ctx->error_state;
  ctx->error_state = value;
  return prev;
}

void dbk_exit(DbkContext* ctx) {
  if (ctx->exit_code == 0) return;
  dbk_close_all(ctx);
  exit(ctx->exit_code);
}

int dbk_resolve(DbkContext* ctx, const char* path, char* out, size_t cap) {
  if (!path || !*path || cap == 0) return -1;
  if (ctx->resolve) return ctx->resolve(path, out, cap);
  return str_copy_whole(out, cap, path) == STR_OK ? 0 : -1;
}

namespace {

constexpr size_t kPathMax = 4096;

// Resolves into a std::string; reports E4OPEN-family code on failure.
bool resolve(DbkContext* ctx, const char* path, std::string* out, int code) {
  char buf[kPathMax];
  if (dbk_resolve(ctx, path, buf, sizeof buf) != 0) {
    ctx->os_error = ENAMETOOLONG;
    dbk_error(ctx, code, "path", path ? path : "(none)");
    return false;
  }
  *out = buf;
  return true;
}

// After every record write: synced in write-through mode, and noted for the
// next flush, which writes the header's date and count (an append that
// wrote them and synced leaves nothing for it). A sync that fails is kept
// for the next flush or close to report.
void sync_if(DbfFile* f, bool header_written = false) {
  f->unflushed = !(header_written && f->ctx->write_through);
  if (f->ctx->note) return;
  f->unsynced = true;
  if (!f->ctx->write_through) return;
  if (fdatasync(f->fd) == 0)
    f->unsynced = false;
  else if (f->sync_error == 0)
    f->sync_error = errno != 0 ? errno : EIO;
}

// In write-through mode (or when `always`, at the end of a statement):
// syncs what was written since the last sync, and reports a sync that
// failed since the last report. 0, or E4WRITE.
int sync_pending(DbfFile* f, bool always = false) {
  if (!f->ctx->write_through && !always) return 0;
  if (f->unsynced && fdatasync(f->fd) != 0 && f->sync_error == 0) f->sync_error = errno != 0 ? errno : EIO;
  f->unsynced = false;
  if (f->sync_error == 0) return 0;
  f->ctx->os_error = f->sync_error;
  f->sync_error = 0;
  return dbk_error(f->ctx, E4WRITE, f->path.c_str(), strerror(f->ctx->os_error));
}

void free_handle(DbfData* d) {
  free(d->rec);
  free(d->old);
  free(d->scratch);
  free(d->fields);
  delete d;
}

void free_file(DbfFile* f) {
  if (f->fd >= 0) close(f->fd);
  free(f->header);
  free(f->fields);
  free(f->cache);
  delete f;
}

// Reads and checks the header and field descriptors of an open file.
int parse_file(DbkContext* ctx, DbfFile* f, const char* name) {
  // The header before the file's size: a file may be opened while another
  // process appends to it, and an append writes its record before the
  // count, so a size taken after the count always holds the records it
  // counts (taken before, it may lack the last one). A file only grows in
  // place; a pack writes a new one.
  uint8_t h[kDbfHeaderSize];
  const IoRc head = io_pread_full(f->fd, h, sizeof h, 0);
  if (head == IO_ERROR) {
    // A read that failed says nothing of the file: not "not a data file".
    ctx->os_error = errno;
    return dbk_error(ctx, E4READ, name, strerror(errno));
  }
  if (head != IO_OK) return dbk_error(ctx, E4DATA, name, "file too short for a header");
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4READ, name);
  }
  const int64_t size = st.st_size;
  if (size < kDbfHeaderSize + 1) return dbk_error(ctx, E4DATA, name, "file too short for a header");
  const uint8_t version = h[kHdrVersion];
  if ((version & 0x07) != 3 && (version & 0x07) != 4)
    return dbk_error(ctx, E4DATA, name, "not a dBASE data file");
  const int64_t count = get_u32(h + kHdrCount);
  const int header_len = static_cast<int>(get_u16(h + kHdrHeaderLen));
  const int rec_len = static_cast<int>(get_u16(h + kHdrRecordLen));
  if (header_len < kDbfHeaderSize + kDbfFieldDescSize + 1)
    return dbk_error(ctx, E4DATA, name, "no fields");
  if (header_len > size) return dbk_error(ctx, E4DATA, name, "header beyond the file");
  if (count > INT32_MAX - 1) return dbk_error(ctx, E4DATA, name, "record count");
  if (rec_len < 2) return dbk_error(ctx, E4RECORD_LEN, name);
  if (header_len + count * rec_len > size)
    return dbk_error(ctx, E4DATA, name, "records beyond the file");

  f->header = static_cast<uint8_t*>(malloc(static_cast<size_t>(header_len)));
  const int max_fields = (header_len - kDbfHeaderSize - 1) / kDbfFieldDescSize;
  f->fields = static_cast<DbfFieldDesc*>(calloc(static_cast<size_t>(max_fields), sizeof(DbfFieldDesc)));
  if (!f->header || !f->fields) return dbk_severe(ctx, E4MEMORY, name);
  if (io_pread_full(f->fd, f->header, static_cast<size_t>(header_len), 0) != IO_OK) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4READ, name, strerror(errno));
  }
  int n = 0;
  int offset = 1;
  for (;;) {
    const int pos = kDbfHeaderSize + n * kDbfFieldDescSize;
    if (pos >= header_len) return dbk_error(ctx, E4DATA, name, "field list not ended");
    const uint8_t* p = f->header + pos;
    if (p[0] == kFieldEnd) break;
    if (pos + kDbfFieldDescSize > header_len || n >= max_fields)
      return dbk_error(ctx, E4DATA, name, "field list not ended");
    DbfFieldDesc* fd = &f->fields[n];
    memcpy(fd->name, p + kFdName, 11);
    fd->name[11] = '\0';
    if (fd->name[0] == '\0') return dbk_error(ctx, E4FIELD_NAME, name);
    fd->type = static_cast<char>(p[kFdType]);
    fd->len = p[kFdLen];
    fd->dec = p[kFdDec];
    if (fd->len < 1 || fd->dec > fd->len) return dbk_error(ctx, E4DATA, name, fd->name);
    fd->offset = offset;
    offset += fd->len;
    ++n;
  }
  if (n == 0) return dbk_error(ctx, E4DATA, name, "no fields");
  if (offset != rec_len) return dbk_error(ctx, E4RECORD_LEN, name);
  f->nfields = n;
  f->count = static_cast<int32_t>(count);
  f->header_len = header_len;
  f->rec_len = rec_len;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return 0;
}

DbfData* new_handle(DbkContext* ctx, DbfFile* f) {
  DbfData* d = new (std::nothrow) DbfData;
  if (!d) {
    dbk_severe(ctx, E4MEMORY, f->path.c_str());
    return nullptr;
  }
  const size_t rl = static_cast<size_t>(f->rec_len) + 1;
  d->rec = static_cast<char*>(calloc(rl, 1));
  d->old = static_cast<char*>(calloc(rl, 1));
  d->scratch = static_cast<char*>(calloc(rl, 1));
  d->fields = static_cast<DbfField*>(calloc(static_cast<size_t>(f->nfields), sizeof(DbfField)));
  if (!d->rec || !d->old || !d->scratch || !d->fields) {
    free_handle(d);
    dbk_severe(ctx, E4MEMORY, f->path.c_str());
    return nullptr;
  }
  d->file = f;
  for (int i = 0; i < f->nfields; ++i) d->fields[i] = DbfField{d, &f->fields[i], i + 1};
  memset(d->rec, ' ', static_cast<size_t>(f->rec_len));
  memcpy(d->old, d->rec, static_cast<size_t>(f->rec_len));
  d->next = f->handles;
  f->handles = d;
  return d;
}

// Writes the header's date and record count.
bool write_count(DbfFile* f) {
  uint8_t h[7];
  put_today(h);
  put_u32(h + 3, static_cast<uint32_t>(f->count));
  memcpy(f->header + kHdrDate, h, sizeof h);
  return io_pwrite_full(f->fd, h, sizeof h, kHdrDate) == IO_OK;
}

// Whether the header's date or count differ from today's and the file's.
bool header_stale(const DbfFile* f) {
  uint8_t h[7];
  put_today(h);
  put_u32(h + 3, static_cast<uint32_t>(f->count));
  return memcmp(f->header + kHdrDate, h, sizeof h) != 0;
}

off_t record_offset(const DbfFile* f, int32_t recno) {
  return static_cast<off_t>(f->header_len) + static_cast<off_t>(recno - 1) * f->rec_len;
}

// Writes a pending change before the handle moves. A failed write is
// reported and the change dropped, so that the move itself can go on.
int write_pending(DbfData* d) {
  if (!d->changed) return 0;
  if (d->appending || d->recno < 1 || d->recno > d->file->count) {
    d->changed = false;  // an append never made: nothing to write to
    return 0;
  }
  int rc = dbf_write(d, d->recno);
  d->changed = false;
  return rc < 0 ? rc : 0;
}

}  // namespace

// ---- data files ---------------------------------------------------------------

int dbf_access(DbkContext* ctx, const char* path) {
  char buf[kPathMax];
  if (dbk_resolve(ctx, path, buf, sizeof buf) != 0) return 3;
  if (access(buf, F_OK) != 0) return errno == ENOENT || errno == ENOTDIR ? 1 : 3;
  return access(buf, R_OK | W_OK) == 0 ? 0 : 2;
}

int dbf_remove(DbkContext* ctx, const char* path) {
  std::string p;
  if (!resolve(ctx, path, &p, E4REMOVE)) return E4REMOVE;
  if (unlink(p.c_str()) != 0) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4REMOVE, p.c_str());
  }
  ++ctx->changes;
  return 0;
}

DbfData* dbf_open(DbkContext* ctx, const char* path) {
  std::string p;
  if (!resolve(ctx, path, &p, E4OPEN)) return nullptr;
  int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ctx->os_error = errno;
    dbk_error(ctx, E4OPEN, p.c_str(), strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ctx->os_error = errno ? errno : EISDIR;
    close(fd);
    dbk_error(ctx, E4OPEN, p.c_str());
    return nullptr;
  }
  for (DbfFile* f = ctx->files; f; f = f->next) {
    if (f->dev == st.st_dev && f->ino == st.st_ino) {
      close(fd);
      return new_handle(ctx, f);
    }
  }
  DbfFile* f = new (std::nothrow) DbfFile;
  if (!f) {
    close(fd);
    dbk_severe(ctx, E4MEMORY, p.c_str());
    return nullptr;
  }
  f->ctx = ctx;
  f->fd = fd;
  f->path = p;
  if (parse_file(ctx, f, p.c_str()) != 0) {
    free_file(f);
    return nullptr;
  }
  DbfData* d = new_handle(ctx, f);
  if (!d) {
    free_file(f);
    return nullptr;
  }
  f->next = ctx->files;
  ctx->files = f;
  return d;
}

namespace {

bool name_ok(const char* name) {
  size_t n = strlen(name);
  if (n < 1 || n > static_cast<size_t>(kDbfMaxNameLen)) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && (digit || c == '_')))) return false;
  }
  return true;
}

// Checks one field description; 0 or the code to report.
int check_spec(const DbfFieldSpec& s, char* type) {
  if (!name_ok(s.name)) return E4FIELD_NAME;
  char t = s.type;
  if (t >= 'a' && t <= 'z') t = static_cast<char>(t - 32);
  *type = t;
  switch (t) {
    case 'C':
      return s.len >= 1 && s.len <= kDbfMaxCharLen && s.dec == 0 ? 0 : E4LEN;
    case 'N':
    case 'F':
      if (s.len < 1 || s.len > kDbfMaxNumLen) return E4LEN;
      return s.dec >= 0 && s.dec <= 18 && (s.dec == 0 || s.dec < s.len) ? 0 : E4LEN;
    case 'D':
      return s.len >= kDbfMinDateLen && s.len <= kDbfMaxDateLen && s.dec == 0 ? 0 : E4LEN;
    case 'L':
      return s.len == 1 && s.dec == 0 ? 0 : E4LEN;
    default:
      return E4FIELD_TYPE;
  }
}

}  // namespace

int dbf_make(DbkContext* ctx, const char* path, const DbfFieldSpec* fields, const char* records, int32_t count) {
  std::string p;
  if (!resolve(ctx, path, &p, E4CREATE)) return ctx->error_state ? ctx->error_state : E4CREATE;
  int n = 0;
  while (fields && fields[n].name && fields[n].name[0]) ++n;
  if (n == 0) return dbk_error(ctx, E4DATA, p.c_str(), "no fields");
  if (n > kDbfMaxFields) return dbk_error(ctx, E4RECORD_LEN, p.c_str(), "too many fields");
  if (count < 0 || (count > 0 && !records)) return dbk_error(ctx, E4PARM, p.c_str(), "records");
  const int header_len = kDbfHeaderSize + n * kDbfFieldDescSize + 1;
  int rec_len = 1;
  char types[kDbfMaxFields];
  for (int i = 0; i < n; ++i) {
    int code = check_spec(fields[i], &types[i]);
    for (int j = 0; code == 0 && j < i; ++j)
      if (ieq(fields[i].name, fields[j].name)) code = E4FIELD_NAME;
    if (code != 0) return dbk_error(ctx, code, p.c_str(), fields[i].name);
    rec_len += fields[i].len;
  }
  const size_t body = static_cast<size_t>(count) * static_cast<size_t>(rec_len);
  std::string bytes(static_cast<size_t>(header_len) + body + 1, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data());
  for (int i = 0; i < n; ++i) {
    const char type = types[i];
    uint8_t* fdp = b + kDbfHeaderSize + i * kDbfFieldDescSize;
    for (size_t k = 0; fields[i].name[k]; ++k) {
      char c = fields[i].name[k];
      fdp[kFdName + k] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    fdp[kFdType] = static_cast<uint8_t>(type);
    fdp[kFdLen] = static_cast<uint8_t>(fields[i].len);
    fdp[kFdDec] = static_cast<uint8_t>(fields[i].dec);
  }
  b[kHdrVersion] = kVersionDbase;
  put_today(b + kHdrDate);
  put_u32(b + kHdrCount, static_cast<uint32_t>(count));
  put_u16(b + kHdrHeaderLen, static_cast<uint32_t>(header_len));
  put_u16(b + kHdrRecordLen, static_cast<uint32_t>(rec_len));
  put_u64(b + kHdrMark, dbk_new_mark(0));
  b[header_len - 1] = kFieldEnd;
  if (body > 0) memcpy(b + header_len, records, body);
  b[static_cast<size_t>(header_len) + body] = kFileEnd;
  if (access(p.c_str(), F_OK) == 0) return 1;
  if (dbk_replace_file(ctx, p.c_str(), b, bytes.size(), 0666, AFILE_NO_REPLACE) != AFILE_OK) {
    // Another file took the name between the look and the link: it stays.
    if (errno == EEXIST) return 1;
    ctx->os_error = errno;
    return dbk_error(ctx, E4CREATE, p.c_str(), strerror(errno));
  }
  return 0;
}

DbfData* dbf_create(DbkContext* ctx, const char* path, const DbfFieldSpec* fields) {
  const int saved = dbk_error_set(ctx, 0);
  const int made = dbf_make(ctx, path, fields, nullptr, 0);
  if (made < 0) return nullptr;
  std::string p;
  if (!resolve(ctx, path, &p, E4CREATE)) return nullptr;
  if (made == 1) {
    ctx->os_error = EEXIST;
    dbk_error(ctx, E4CREATE, p.c_str(), "file exists");
    return nullptr;
  }
  DbfData* d = dbf_open(ctx, p.c_str());
  if (d) ctx->error_state = saved;
  return d;
}

int dbf_close(DbfData* d) {
  if (!d) return 0;
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  const int saved = dbk_error_set(ctx, 0);
  int rc = write_pending(d);
  if (f->handles == d && !d->next && f->index_ops && f->index_ops->flush) {
    int r = f->index_ops->flush(f->index, d);
    if (r < 0 && rc == 0) rc = r;
  }
  for (DbfData** pp = &f->handles; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      break;
    }
  }
  free_handle(d);
  if (!f->handles) {
    if (f->index_ops && f->index_ops->close) f->index_ops->close(f->index);
    f->index = nullptr;
    if (f->unflushed || f->unsynced || f->sync_error != 0) {
      const int r = sync_pending(f, f->unsynced && ctx->sync_statements != 0);
      if (r < 0 && rc == 0) rc = r;
    }
    if (close(f->fd) != 0 && rc == 0) {
      ctx->os_error = errno;
      rc = dbk_error(ctx, E4CLOSE, f->path.c_str());
    }
    f->fd = -1;
    for (DbfFile** pp = &ctx->files; *pp; pp = &(*pp)->next) {
      if (*pp == f) {
        *pp = f->next;
        break;
      }
    }
    free_file(f);
  }
  if (rc == 0) ctx->error_state = saved;
  return rc;
}

int dbk_close_all(DbkContext* ctx) {
  int rc = 0;
  while (ctx->files) {
    int r = dbf_close(ctx->files->handles);
    if (r < 0 && rc == 0) rc = r;
  }
  delete ctx->sweep_memo;
  ctx->sweep_memo = nullptr;
  return rc;
}

DbkContext* dbf_context(DbfData* d) { return d->file->ctx; }
int dbf_field_count(DbfData* d) { return d->file->nfields; }
DbfField* dbf_field(DbfData* d, int number) {
  if (number < 1 || number > d->file->nfields) return nullptr;
  return &d->fields[number - 1];
}
DbfField* dbf_field_by_name(DbfData* d, const char* name) {
  if (!name) return nullptr;
  for (int i = 0; i < d->file->nfields; ++i)
    if (ieq(d->file->fields[i].name, name)) return &d->fields[i];
  return nullptr;
}
int32_t dbf_record_count(DbfData* d) { return d->file->count; }
int32_t dbf_recno(DbfData* d) { return d->recno; }
int dbf_record_length(DbfData* d) { return d->file->rec_len; }
char* dbf_record(DbfData* d) { return d->rec; }
int dbf_eof(DbfData* d) { return d->eof ? 1 : 0; }
int dbf_bof(DbfData* d) { return d->bof ? 1 : 0; }
int dbf_deleted(DbfData* d) { return d->rec[0] == '*' ? 1 : 0; }
void dbf_delete(DbfData* d) {
  d->rec[0] = '*';
  d->changed = true;
}
void dbf_recall(DbfData* d) {
  d->rec[0] = ' ';
  d->changed = true;
}
void dbf_blank(DbfData* d) {
  memset(d->rec, ' ', static_cast<size_t>(d->file->rec_len));
  d->changed = true;
}
int dbf_changed(DbfData* d) { return d->changed ? 1 : 0; }
void dbf_set_changed(DbfData* d, int flag) { d->changed = flag != 0; }
const char* dbf_old_record(DbfData* d) { return d->old; }
const char* dbf_path(DbfData* d) { return d->file->path.c_str(); }

void dbf_go_eof(DbfData* d) {
  d->recno = d->file->count + 1;
  d->eof = true;
  d->bof = d->file->count == 0;
  d->changed = false;
  d->appending = false;
  memset(d->rec, ' ', static_cast<size_t>(d->file->rec_len));
  memcpy(d->old, d->rec, static_cast<size_t>(d->file->rec_len));
}

namespace {

constexpr size_t kCacheBytes = 64 * 1024;

void drop_cache(DbfFile* f) { f->cache_n = 0; }

// Fills the read-ahead block from recno on; false when it cannot.
bool fill_cache(DbfFile* f, int32_t recno) {
  if (!f->cache) {
    f->cache_cap = static_cast<int32_t>(std::max<size_t>(1, kCacheBytes / static_cast<size_t>(f->rec_len)));
    f->cache = static_cast<char*>(malloc(static_cast<size_t>(f->cache_cap) * static_cast<size_t>(f->rec_len)));
    if (!f->cache) return false;
  }
  const int32_t n = std::min(f->cache_cap, f->count - recno + 1);
  f->cache_n = 0;
  if (io_pread_full(f->fd, f->cache, static_cast<size_t>(n) * static_cast<size_t>(f->rec_len),
                    record_offset(f, recno)) != IO_OK)
    return false;
  f->cache_first = recno;
  f->cache_n = n;
  return true;
}

bool in_cache(const DbfFile* f, int32_t recno) {
  return recno >= f->cache_first && recno < f->cache_first + f->cache_n;
}

// Reads record recno into the buffer (no pending-write handling); `ahead`
// reads a block of the following records along with it.
int read_record(DbfData* d, int32_t recno, bool ahead = false) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  const size_t rl = static_cast<size_t>(f->rec_len);
  if (recno < 1 || recno > f->count) {
    char num[24];
    snprintf(num, sizeof num, "%ld", static_cast<long>(recno));
    return dbk_error(ctx, E4READ, f->path.c_str(), "no record", num);
  }
  if (!in_cache(f, recno) && ahead) fill_cache(f, recno);
  if (in_cache(f, recno)) {
    memcpy(d->rec, f->cache + static_cast<size_t>(recno - f->cache_first) * rl, rl);
  } else if (io_pread_full(f->fd, d->rec, rl, record_offset(f, recno)) != IO_OK) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4READ, f->path.c_str(), strerror(errno));
  }
  memcpy(d->old, d->rec, static_cast<size_t>(f->rec_len));
  d->recno = recno;
  d->eof = d->bof = false;
  d->changed = false;
  d->appending = false;
  return 0;
}

}  // namespace

int dbf_go(DbfData* d, int32_t recno) {
  int rc = write_pending(d);
  int r = read_record(d, recno);
  return r < 0 ? r : rc;
}

int dbf_top(DbfData* d) {
  int rc = write_pending(d);
  if (rc < 0) return rc;
  drop_cache(d->file);
  int32_t r = d->file->count > 0 ? 1 : 0;
  if (d->order_ops) r = d->order_ops->first(d->order, d);
  if (r < 0) return static_cast<int>(r);
  if (r == 0) {
    dbf_go_eof(d);
    d->bof = true;
    return DBF_EOF;
  }
  return read_record(d, r, !d->order_ops);
}

int dbf_bottom(DbfData* d) {
  int rc = write_pending(d);
  if (rc < 0) return rc;
  drop_cache(d->file);
  int32_t r = d->file->count;
  if (d->order_ops) r = d->order_ops->last(d->order, d);
  if (r < 0) return static_cast<int>(r);
  if (r == 0) {
    dbf_go_eof(d);
    d->bof = true;
    return DBF_EOF;
  }
  return read_record(d, r);
}

int dbf_skip(DbfData* d, int32_t n) {
  int rc = write_pending(d);
  if (rc < 0) return rc;
  DbfFile* f = d->file;
  if (d->eof || d->appending) {
    if (n >= 0) {
      dbf_go_eof(d);
      return DBF_EOF;
    }
    rc = dbf_bottom(d);
    if (rc != 0) return rc;
    ++n;
  } else if (d->recno < 1) {
    if (n == 0) return 0;
    rc = n > 0 ? dbf_top(d) : dbf_bottom(d);
    if (rc != 0) return rc;
    n += n > 0 ? -1 : 1;
  }
  if (n == 0) return read_record(d, d->recno);
  if (!d->order_ops) {
    int64_t target = static_cast<int64_t>(d->recno) + n;
    if (target > f->count) {
      dbf_go_eof(d);
      return DBF_EOF;
    }
    if (target < 1) {
      rc = read_record(d, 1);
      if (rc < 0) return rc;
      d->bof = true;
      return DBF_BOF;
    }
    return read_record(d, static_cast<int32_t>(target), n > 0);
  }
  const int dir = n > 0 ? 1 : -1;
  int32_t cur = d->recno;
  for (int32_t left = n > 0 ? n : -n; left > 0; --left) {
    int32_t r = d->order_ops->next(d->order, d, cur, dir);
    if (r < 0) return static_cast<int>(r);
    if (r == 0) {
      if (dir > 0) {
        dbf_go_eof(d);
        return DBF_EOF;
      }
      rc = read_record(d, cur);
      if (rc < 0) return rc;
      d->bof = true;
      return DBF_BOF;
    }
    cur = r;
  }
  return read_record(d, cur);
}

int dbf_append_start(DbfData* d) {
  int rc = write_pending(d);
  d->recno = d->file->count + 1;
  d->eof = true;
  d->bof = false;
  d->appending = true;
  return rc;
}

int dbf_append(DbfData* d) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  if (f->count >= INT32_MAX - 1) return dbk_error(ctx, E4WRITE, f->path.c_str(), "file full");
  const int32_t recno = f->count + 1;
  if (d->rec[0] != '*') d->rec[0] = ' ';
  if (f->index_ops && f->index_ops->check) {
    int rc = f->index_ops->check(f->index, d, recno, nullptr, d->rec);
    if (rc < 0) return rc;
  }
  // The record and the end marker first, then the header's count: a crash
  // in between leaves bytes beyond the count, which the next open ignores.
  memcpy(d->scratch, d->rec, static_cast<size_t>(f->rec_len));
  d->scratch[f->rec_len] = static_cast<char>(kFileEnd);
  if (io_pwrite_full(f->fd, d->scratch, static_cast<size_t>(f->rec_len) + 1,
                     record_offset(f, recno)) != IO_OK) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(errno));
  }
  if (in_cache(f, recno)) drop_cache(f);
  f->count = recno;
  if (!write_count(f)) {
    ctx->os_error = errno;
    f->count = recno - 1;
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(errno));
  }
  ++ctx->changes;
  sync_if(f, true);
  memcpy(d->old, d->rec, static_cast<size_t>(f->rec_len));
  d->recno = recno;
  d->eof = d->bof = false;
  d->changed = false;
  d->appending = false;
  if (f->index_ops && f->index_ops->update) {
    int rc = f->index_ops->update(f->index, d, recno, nullptr, d->rec);
    if (rc < 0) return rc;
  }
  return 0;
}

int dbf_write(DbfData* d, int32_t recno) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  if (recno == -1) recno = d->recno;
  if (recno < 1 || recno > f->count) {
    char num[24];
    snprintf(num, sizeof num, "%ld", static_cast<long>(recno));
    return dbk_error(ctx, E4WRITE, f->path.c_str(), "no record", num);
  }
  const size_t rl = static_cast<size_t>(f->rec_len);
  const char* old = d->old;
  if (recno != d->recno) {
    if (io_pread_full(f->fd, d->scratch, rl, record_offset(f, recno)) != IO_OK) {
      ctx->os_error = errno;
      return dbk_error(ctx, E4READ, f->path.c_str(), strerror(errno));
    }
    old = d->scratch;
  }
  if (d->rec[0] != '*') d->rec[0] = ' ';
  if (f->index_ops && f->index_ops->check) {
    int rc = f->index_ops->check(f->index, d, recno, old, d->rec);
    if (rc < 0) return rc;
  }
  if (io_pwrite_full(f->fd, d->rec, rl, record_offset(f, recno)) != IO_OK) {
    ctx->os_error = errno;
    drop_cache(f);
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(errno));
  }
  if (in_cache(f, recno)) memcpy(f->cache + static_cast<size_t>(recno - f->cache_first) * rl, d->rec, rl);
  if (!ctx->note) ++ctx->changes;
  sync_if(f);
  if (f->index_ops && f->index_ops->update) {
    int rc = f->index_ops->update(f->index, d, recno, old, d->rec);
    if (rc < 0) return rc;
  }
  memcpy(d->old, d->rec, rl);
  d->recno = recno;
  d->eof = d->bof = false;
  d->changed = false;
  d->appending = false;
  return 0;
}

namespace {

int flush_file(DbfData* d, bool always) {
  DbfFile* f = d->file;
  int rc = write_pending(d);
  // The header's date and count, and a sync, only after records were
  // written: a flush with nothing new writes nothing to the table.
  if (f->unflushed && header_stale(f)) {
    if (!write_count(f)) {
      f->ctx->os_error = errno;
      return dbk_error(f->ctx, E4WRITE, f->path.c_str(), strerror(errno));
    }
    if (!f->ctx->note) f->unsynced = true;
  }
  // In write-through mode every record written since the last sync is
  // synced here, whether or not the header had to change (an append wrote
  // the count already; a log table's ring writes in place): the caller
  // answers a commit on the strength of this flush.
  const int synced = sync_pending(f, always);
  if (synced < 0) return synced;
  f->unflushed = false;
  if (f->index_ops && f->index_ops->flush) {
    int r = f->index_ops->flush(f->index, d);
    if (r < 0) return r;
  }
  return rc;
}

}  // namespace

int dbf_flush(DbfData* d) { return flush_file(d, false); }

int dbf_unlock(DbfData*) { return 0; }

// ---- cross-process locks -------------------------------------------------------

namespace {

// The locked bytes: far beyond any record (a data file holds at most
// 65 535 x 2^31 bytes), so the locks never stand in the way of reading or
// writing the file itself. The lock proper is one byte; the byte after it
// is a turnstile that a taker who has to wait holds while it waits for the
// lock proper, so a process that gives the lock back and wants it again at
// once queues behind the one already waiting instead of taking it back
// before that one wakes up, and readers arriving while a writer waits
// queue behind the writer.
//
// The turnstile is a lock of the process (fcntl F_SETLK, not of the open
// file description), so that a look at it names the waiter's pid. A waiter
// that dies lets go of it with its files; one that is stopped (SIGSTOP, a
// debugger) keeps it, but a stopped process does not wait: it cannot take
// the lock proper when it comes free. So a taker that finds the turnstile
// held by a stopped process passes it by, and one waiting at the turnstile
// looks again at its holder every kTurnstileLookMs, so that a waiter
// stopped while others queue behind it keeps nobody out.
constexpr off_t kLockByte = static_cast<off_t>(1) << 62;
constexpr off_t kGateByte = kLockByte + 1;
constexpr int kTurnstileLookMs = 100;

// The signal that ends a bounded wait for a lock: the wait blocks in the
// kernel, where the lock's waiters queue, and a one-shot timer of this
// thread interrupts it at the bound.
const int kWaitSignal = SIGRTMAX - 1;

void on_wait_signal(int) {}

// The lock record of one byte.
struct flock one_byte(short type, off_t byte) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

int set_lock(int fd, short type, bool wait, off_t byte = kLockByte) {
  struct flock fl = one_byte(type, byte);
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
}

// The monotonic clock ms milliseconds from now.
struct timespec monotonic_after(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool after(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The bound of one lock call: its end is set when a wait first blocks (or
// the path first names another file), or is the end of the statement's
// wait when the context has one running; the timer is armed before a wait
// blocks, and everything it changed comes back when the call ends.
struct Bound {
  DbkContext* ctx;
  int wait_ms;
  bool has_end = false;
  bool armed = false;
  bool failed = false;
  timer_t timer{};
  struct timespec end{};
  struct sigaction old_sa{};
  sigset_t old_mask{};

  explicit Bound(DbkContext* c) : ctx(c), wait_ms(c->lock_wait_ms) {
    if (c->wait_statement && c->wait_started) {
      end = c->wait_end;
      has_end = true;
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  // The wait begins, unless it began already (in this call, or earlier in
  // the context's statement, whose end it shares).
  void start() {
    if (has_end) return;
    end = monotonic_after(wait_ms);
    has_end = true;
    if (ctx->wait_statement) {
      ctx->wait_end = end;
      ctx->wait_started = 1;
    }
  }

  bool passed() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !after(end, now);
  }

  // Before a wait blocks: 0 with the timer armed, 1 when the bound has
  // passed already (the wait must not begin: nothing would end it), -1
  // when the timer cannot be made (errno set).
  int arm() {
    start();
    if (passed()) return 1;
    if (armed) {
      next();
      return 0;
    }
    if (failed) return -1;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kWaitSignal);
    pthread_sigmask(SIG_BLOCK, &only, &old_mask);
    // The signal is caught without restarting the wait; whatever the
    // program had for it comes back afterwards.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_wait_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(kWaitSignal, &sa, &old_sa);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kWaitSignal;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
      const int err = errno;
      sigaction(kWaitSignal, &old_sa, nullptr);
      pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
      failed = true;
      errno = err;
      return -1;
    }
    armed = true;
    next();
    sigset_t waiting = old_mask;
    sigdelset(&waiting, kWaitSignal);
    pthread_sigmask(SIG_SETMASK, &waiting, nullptr);
    return 0;
  }

  // Sets the timer to the next look at the turnstile's holder, or to the
  // bound when that comes first, and on every kTurnstileLookMs after: a
  // signal that comes between the check and the blocking call (the
  // process stopped or not scheduled there) is followed by another, so no
  // wait goes on without an end.
  void next() {
    const struct timespec at = monotonic_after(kTurnstileLookMs);
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value = after(at, end) ? end : at;
    its.it_interval.tv_nsec = static_cast<long>(kTurnstileLookMs) * 1000000L;
    timer_settime(timer, TIMER_ABSTIME, &its, nullptr);
  }

  ~Bound() {
    if (!armed) return;
    const int err = errno;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kWaitSignal);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    timer_delete(timer);
    // A signal of the timer that fired at the last moment is taken here.
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&only, nullptr, &zero) == kWaitSignal) {
    }
    sigaction(kWaitSignal, &old_sa, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
  }
};

// Takes the lock proper within the bound: 0, 1 when it is still held
// elsewhere at the bound, -1 on a system error (errno set).
int take(int fd, short type, Bound* b) {
  if (set_lock(fd, type, false) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES) return -1;
  if (b->wait_ms <= 0) return 1;
  for (;;) {
    // The timer, or another signal that cut the wait short: on until the
    // bound.
    if (const int armed = b->arm(); armed != 0) return armed;
    if (set_lock(fd, type, true) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The turnstile as a lock of this process: F_SETLK(W) with F_WRLCK or
// F_UNLCK.
int set_gate(int fd, short type, bool wait) {
  struct flock fl = one_byte(type, kGateByte);
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

// Whether process pid is stopped (a stop signal or a debugger's stop).
// False when it cannot be told.
bool stopped(pid_t pid) { return kxos_state_stopped(kxos_proc_state(pid, nullptr)); }

// Who holds the turnstile of fd: 0 nobody (or only this process), 1 a
// process that waits, 2 a stopped process, which does not.
int turnstile(int fd) {
  struct flock fl = one_byte(F_WRLCK, kGateByte);
  if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return stopped(fl.l_pid) ? 2 : 1;
}

// Passes the turnstile within the bound: 0 holding it, 2 passing by a
// stopped holder (not holding it), 1 when a waiting holder keeps it past
// the bound, -1 on a system error (errno set).
int pass_turnstile(int fd, Bound* b) {
  for (;;) {
    if (set_gate(fd, F_WRLCK, false) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    if (turnstile(fd) == 2) return 2;
    if (b->wait_ms <= 0) return 1;
    // The first wait, the next look at the holder, or the bound.
    if (const int armed = b->arm(); armed != 0) return armed;
    if (set_gate(fd, F_WRLCK, true) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Takes the lock of fd through the turnstile, waiting at most until the
// bound: 0, 1 when it is still held elsewhere after the wait, -1 on a
// system error (errno set). A free lock with nobody waiting at the
// turnstile is taken at once; a lock already held (shared, to be made
// exclusive) is converted without the turnstile, since giving it back to
// queue would lose what it covers.
int lock_bounded(int fd, short type, Bound* b, bool held) {
  if (set_lock(fd, type, false) == 0) {
    if (held || turnstile(fd) != 1) return 0;
    set_lock(fd, F_UNLCK, false);  // another process waits: it goes first
  } else if (errno != EAGAIN && errno != EACCES) {
    return -1;
  }
  if (held) return take(fd, type, b);
  int rc = pass_turnstile(fd, b);
  if (rc == 2) return take(fd, type, b);
  if (rc != 0) return rc;
  // Test builds: a stop once the turnstile is passed after a wait.
  if (b->armed) dbk_fault_point(b->ctx, "gate");
  rc = take(fd, type, b);
  const int err = errno;
  set_gate(fd, F_UNLCK, false);
  errno = err;
  return rc;
}

// ---- temporary files of whole-file writes ----

// The lock of a temporary file's writer, on its own byte (the file becomes
// a table or an index file when it takes its target's place, and keeps
// none of its writer's lock after that).
constexpr off_t kWriterByte = kLockByte + 2;

// Begins an atomic replacement of target with the temporary file locked by
// this writer. A sweep that found the new file between its making and the
// lock, and took it for abandoned, makes the writer begin again under a new
// name.
AfileRc temp_begin(AtomicFile* af, const char* target, int mode) {
  for (int tries = 0;; ++tries) {
    const AfileRc rc = afile_begin(af, target, mode);
    if (rc != AFILE_OK) return rc;
    struct stat own, named;
    if (set_lock(af->fd, F_WRLCK, false, kWriterByte) == 0 && fstat(af->fd, &own) == 0 &&
        stat(af->temp, &named) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino)
      return AFILE_OK;
    const int err = errno;
    afile_abort(af);
    if (tries == 3) {
      errno = err ? err : EAGAIN;
      return AFILE_ECREATE;
    }
  }
}

// Whether name is ".<stem>.<rest>.<8 characters of [0-9A-Za-z]>".
bool temp_of_stem(const char* name, const std::string& stem) {
  // Most names of a folder are no temporary: told by their first byte.
  if (name[0] != '.') return false;
  const size_t n = strlen(name);
  const size_t head = stem.size() + 2;
  if (n < head + 1 + 9 || name[0] != '.' || strncmp(name + 1, stem.c_str(), stem.size()) != 0 ||
      name[head - 1] != '.' || name[n - 9] != '.')
    return false;
  for (size_t i = n - 8; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The folder of a table's file, and the part of its name before the first
// '.' that every file of the table shares.
void table_folder(const char* path, std::string* dir, std::string* stem) {
  const char* slash = strrchr(path, '/');
  *dir = slash ? (slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path))) : ".";
  const char* base = slash ? slash + 1 : path;
  stem->assign(base, strcspn(base, "."));
}

}  // namespace

int dbk_replace_file(DbkContext* ctx, const char* target, const void* data, size_t len, int mode,
                     unsigned flags, int (*retire)(const char* target)) {
  AtomicFile af;
  const AfileRc rc = temp_begin(&af, target, mode);
  if (rc != AFILE_OK) return rc;
  bool ok = io_write_full(af.fd, data, len) == IO_OK;
  if (ok) dbk_fault_point(ctx, "replace");
  // A file whose holders cannot be told that it goes is not replaced: they
  // would go on trusting what they hold of it.
  if (ok && retire && retire(target) != 0) ok = false;
  if (!ok) {
    const int err = errno;
    afile_abort(&af);
    errno = err;
    return AFILE_EWRITE;
  }
  const AfileRc done = afile_commit(&af, flags);
  if (done == AFILE_OK) ++ctx->changes;
  return done;
}

int dbk_folder_open(DbkFolderRead* f, const char* dir) {
  f->at = f->got = 0;
  memset(f->block, 0, 16);
  f->dir = opendir(dir);
  if (!f->dir) return -1;
  errno = 0;
  if (!readdir(f->dir) && errno != 0) return -1;
  rewinddir(f->dir);
  return 0;
}

int dbk_folder_fill(DbkFolderRead* f) {
  constexpr size_t kBlock = sizeof f->block - 16;
  const ssize_t n = getdents64(dirfd(f->dir), f->block, kBlock);
  if (n < 0) return -1;
  f->at = 0;
  f->got = static_cast<size_t>(n);
  memset(f->block + f->got, 0, 16);
  return n > 0 ? 1 : 0;
}

void dbk_folder_close(DbkFolderRead* f) {
  if (f->dir) closedir(f->dir);
  f->dir = nullptr;
}

int dbk_sweep_temps(const char* path) {
  if (!path || !*path) return 0;
  std::string dir, stem;
  table_folder(path, &dir, &stem);
  if (stem.empty()) return 0;
  DbkFolderRead folder;
  if (dbk_folder_open(&folder, dir.c_str()) != 0) {
    dbk_folder_close(&folder);
    return 0;
  }
  int removed = 0;
  const char* name;
  size_t len;
  while (dbk_folder_next(&folder, &name, &len) > 0) {
    if (!temp_of_stem(name, stem)) continue;
    const std::string temp = dir + "/" + name;
    const int fd = open(temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held by its writer: written now. Taken: nobody writes it, and while
    // this process holds the lock nobody begins to; removed when the name
    // still names it.
    struct stat own, named;
    if (set_lock(fd, F_WRLCK, false, kWriterByte) == 0 && fstat(fd, &own) == 0 && S_ISREG(own.st_mode) &&
        lstat(temp.c_str(), &named) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino &&
        unlink(temp.c_str()) == 0)
      ++removed;
    close(fd);
  }
  dbk_folder_close(&folder);
  return removed;
}

void dbk_sweep_temps_once(DbkContext* ctx, const char* path) {
  std::string dir, stem;
  table_folder(path, &dir, &stem);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  if (!ctx->sweep_memo) ctx->sweep_memo = new (std::nothrow) DbkSweepMemo;
  DbkSweepMemo* m = ctx->sweep_memo;
  if (!m) {
    dbk_sweep_temps(path);
    return;
  }
  if (m->dir != dir || m->mtime.tv_sec != st.st_mtim.tv_sec || m->mtime.tv_nsec != st.st_mtim.tv_nsec) {
    m->dir = dir;
    m->mtime = st.st_mtim;
    m->stems.clear();
  } else if (std::find(m->stems.begin(), m->stems.end(), stem) != m->stems.end()) {
    return;
  }
  // What this sweep removes changes the folder's time: taken again, so
  // that the sweep's own changes do not call for another.
  if (dbk_sweep_temps(path) > 0 && stat(dir.c_str(), &st) == 0) {
    if (m->mtime.tv_sec != st.st_mtim.tv_sec || m->mtime.tv_nsec != st.st_mtim.tv_nsec) m->stems.clear();
    m->mtime = st.st_mtim;
  }
  m->stems.push_back(stem);
}

void dbk_fault_point(DbkContext* ctx, const char* name) {
  if (ctx && ctx->stop_at && strcmp(ctx->stop_at, name) == 0) raise(SIGSTOP);
}

namespace {

// Whether the header's field list (and lengths) of two parses agree.
bool same_layout(const DbfFile* a, const DbfFile* b) {
  if (a->header_len != b->header_len || a->rec_len != b->rec_len || a->nfields != b->nfields) return false;
  for (int i = 0; i < a->nfields; ++i) {
    const DbfFieldDesc& x = a->fields[i];
    const DbfFieldDesc& y = b->fields[i];
    if (strcmp(x.name, y.name) != 0 || x.type != y.type || x.len != y.len || x.dec != y.dec) return false;
  }
  return true;
}

// Takes the lock of the file that f's path names, in `type`, within one
// wait of the context's lock_wait_ms: the open file's lock first, and when
// under it the path names another file (a pack of another process put a
// new file in its place while this one waited, perhaps more than once),
// the lock goes back and the file at the path is opened and locked in
// turn, until the file locked is the one the path names. A process that
// took the lock of a file no longer named would write where nobody reads,
// beside the holder of the named file's lock. *locked: f->fd, or the
// descriptor of the new file for the caller to adopt; *named: the path's
// status. 0; E4LOCK, not reported, when a lock is still held elsewhere
// after the wait; other codes reported. Nothing is held on failure.
int lock_named(DbfFile* f, short type, int* locked, struct stat* named) {
  DbkContext* ctx = f->ctx;
  Bound b(ctx);
  int fd = f->fd;
  dev_t dev = f->dev;
  ino_t ino = f->ino;
  int changes = 0;
  for (;;) {
    const int got = lock_bounded(fd, type, &b, false);
    int err = errno;
    int rc = got != 0 ? E4LOCK : 0;
    if (got == 0) {
      if (stat(f->path.c_str(), named) != 0) {
        err = errno;
        rc = E4OPEN;
      } else if (named->st_dev == dev && named->st_ino == ino) {
        *locked = fd;
        return 0;
      }
      if (fd == f->fd) set_lock(fd, F_UNLCK, false);
    }
    if (fd != f->fd) close(fd);  // gives its lock back
    if (got > 0) return E4LOCK;
    if (rc == 0) {
      // Replaced: the file the path names now, with its identity.
      // The first change is followed whatever the wait (a pack since this
      // process last looked); a path that keeps naming new files is
      // followed no longer than the wait, which a later change starts when
      // no wait has.
      if (++changes > 1) {
        b.start();
        if (b.passed()) return E4LOCK;
      }
      fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
      struct stat own;
      if (fd >= 0 && fstat(fd, &own) == 0) {
        dev = own.st_dev;
        ino = own.st_ino;
        continue;
      }
      err = errno;
      rc = E4OPEN;
      if (fd >= 0) close(fd);
    }
    ctx->os_error = err;
    return dbk_error(ctx, rc, f->path.c_str(), strerror(err));
  }
}

// The file at the path is no longer the one open (another process packed
// the table into a new file): the new one, opened and locked by
// lock_named, takes the old one's place under every handle, when its
// fields are the same. 0, or an error code (fd closed).
int adopt_replaced(DbfFile* f, int fd) {
  DbkContext* ctx = f->ctx;
  DbfFile fresh;
  fresh.ctx = ctx;
  fresh.fd = fd;
  int rc = parse_file(ctx, &fresh, f->path.c_str());
  if (rc == 0 && !same_layout(f, &fresh))
    rc = dbk_error(ctx, E4DATA, f->path.c_str(), "replaced by a table of other fields");
  if (rc == 0) {
    close(f->fd);
    f->fd = fd;
    f->dev = fresh.dev;
    f->ino = fresh.ino;
    f->count = fresh.count;
    f->identity = 0;
    memcpy(f->header, fresh.header, static_cast<size_t>(f->header_len));
  } else {
    close(fd);  // gives its lock back
  }
  free(fresh.header);
  free(fresh.fields);
  if (rc != 0) return rc < 0 ? rc : E4DATA;
  drop_cache(f);
  for (DbfData* h = f->handles; h; h = h->next) dbf_go_eof(h);
  return 0;
}

// The data header as it is on disk now, as long as the one this process
// parsed (the caller's buffer when it is long enough). IO_OK, or the
// failure (IO_EOF: the file is shorter now).
struct HeaderNow {
  uint8_t room[1024];
  std::vector<uint8_t> more;
  const uint8_t* bytes = nullptr;
};

IoRc read_header(const DbfFile* f, HeaderNow* h) {
  const size_t len = static_cast<size_t>(f->header_len);
  uint8_t* into = h->room;
  if (len > sizeof h->room) {
    h->more.resize(len);
    into = h->more.data();
  }
  h->bytes = into;
  return io_pread_full(f->fd, into, len, 0);
}

// Whether a header read from the file describes the records as the one
// this process parsed: a dBASE data file with the same header and record
// lengths and the same fields (name, type, length, decimals) in the same
// order. Nothing else tells a table apart: the date, the record count and
// the reserved bytes (the generation mark among them, and the
// descriptors' own) may differ in a file written over in place by a copy
// of the same table (a backup put back, another table of the same fields,
// a file whose mark another tool zeroed), which is the same table, read
// afresh. One whose fields differ was written over by a table of other
// fields.
bool same_fields(const DbfFile* f, const uint8_t* h) {
  const uint8_t version = h[kHdrVersion];
  if ((version & 0x07) != 3 && (version & 0x07) != 4) return false;
  if (get_u16(h + kHdrHeaderLen) != get_u16(f->header + kHdrHeaderLen) ||
      get_u16(h + kHdrRecordLen) != get_u16(f->header + kHdrRecordLen))
    return false;
  for (int i = 0; i < f->nfields; ++i) {
    const uint8_t* p = h + kDbfHeaderSize + i * kDbfFieldDescSize;
    const DbfFieldDesc& x = f->fields[i];
    const char* name = reinterpret_cast<const char*>(p + kFdName);
    const size_t n = strnlen(name, 11);
    if (n != strlen(x.name) || memcmp(name, x.name, n) != 0 || static_cast<char>(p[kFdType]) != x.type ||
        p[kFdLen] != x.len || p[kFdDec] != x.dec)
      return false;
  }
  return h[kDbfHeaderSize + f->nfields * kDbfFieldDescSize] == kFieldEnd;
}

// Whether the data header is as this process last saw it: its date and
// count, and its fields.
bool header_unchanged(const DbfFile* f) {
  HeaderNow h;
  return read_header(f, &h) == IO_OK && memcmp(h.bytes, f->header, static_cast<size_t>(f->header_len)) == 0;
}

// Bytes past the counted records and their end marker: what an append
// killed between its record and the header's count left (or a power cut
// that kept the one write and not the other). The kit never reads them,
// but a dBASE reader that reads to the end of the file would show them as
// a row: they go, under the lock, so that both readers see the same rows.
// The file is first cut at the last counted record, then the end marker
// written, so that a kill in between leaves a file both read alike. A
// failure here changes nothing the kit reads; the next lock tries again.
// Whether the file was changed.
bool trim_tail(DbfFile* f, int64_t size) {
  const int64_t end = static_cast<int64_t>(f->header_len) + static_cast<int64_t>(f->count) * f->rec_len;
  if (size <= end + 1) return false;
  const uint8_t mark = kFileEnd;
  const bool cut = ftruncate(f->fd, static_cast<off_t>(end)) == 0;
  if (cut) io_pwrite_full(f->fd, &mark, 1, end);
  f->unsynced = true;
  drop_cache(f);
  return true;
}

// Brings the open file up to date under the lock of the file the path
// names, just taken (lock_named: fd, the path's status `named`): the file
// itself when it was replaced, the record count, the read-ahead block, and
// the index.
int refresh(DbfData* d, int fd, const struct stat& named) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  if (fd != f->fd) {
    const int rc = adopt_replaced(f, fd);
    if (rc != 0) return rc;
  } else if (f->looked && f->index && f->index_ops && f->index_ops->unchanged &&
             f->index_ops->unchanged(f->index, d) == 1 && header_unchanged(f)) {
    // Nothing saved since this process looked last under a lock, and the
    // file is still the one the path names: the records are read from the
    // file as they are needed, so only the read-ahead block goes. The
    // index's counter shows every save of a writer that keeps the index;
    // the data header's count and date are read too, so that a writer
    // without the index cannot go unseen either.
    drop_cache(f);
    return 0;
  } else {
    // The path names the open file: its status is the file's. A file
    // written over in place (by hand: the kit never does) by a table of
    // other fields is refused, as one renamed into place is; one of the
    // same fields is read afresh.
    HeaderNow now;
    const IoRc read = read_header(f, &now);
    if (read == IO_EOF || (read == IO_OK && !same_fields(f, now.bytes)))
      return dbk_error(ctx, E4DATA, f->path.c_str(), "replaced by a table of other fields");
    if (read != IO_OK) {
      ctx->os_error = errno;
      return dbk_error(ctx, E4READ, f->path.c_str(), strerror(errno));
    }
    const uint8_t* h = now.bytes;
    const int64_t count = get_u32(h + kHdrCount);
    if (count > INT32_MAX - 1 || f->header_len + count * f->rec_len > named.st_size)
      return dbk_error(ctx, E4DATA, f->path.c_str(), "records beyond the file");
    // Another generation mark: the file was written over in place by
    // another file of the same fields (a backup put back, another table's
    // file copied over it, its mark zeroed by another tool). Its records
    // are read afresh, and it is another file to every position taken in
    // the old one (dbf_identity).
    const bool another = get_u64(h + kHdrMark) != get_u64(f->header + kHdrMark);
    if (count < f->count || another) {
      // Fewer records than this process saw (only a pack makes that, and a
      // pack writes a new file), or other records: the handles start again
      // at the end.
      for (DbfData* x = f->handles; x; x = x->next) dbf_go_eof(x);
    }
    f->count = static_cast<int32_t>(count);
    // The header as it is now, reserved bytes and all: the quick look of
    // the next lock compares with it.
    memcpy(f->header, h, static_cast<size_t>(f->header_len));
    if (another) f->identity = 0;
    drop_cache(f);
    // The index compares the file's status with its own: after a trim, the
    // status as the trim left it.
    f->fresh_stat = named;
    f->stat_fresh = !trim_tail(f, named.st_size) || fstat(f->fd, &f->fresh_stat) == 0;
  }
  int rc = 0;
  if (f->index && f->index_ops && f->index_ops->refresh) rc = f->index_ops->refresh(f->index, d);
  f->stat_fresh = false;
  if (rc >= 0) f->looked = true;
  return rc < 0 ? rc : 0;
}

}  // namespace

int dbf_lock(DbfData* d, int mode) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  if (!ctx->locking || mode <= DBF_LOCK_NONE || f->lock_mode >= mode) return 0;
  const short type = mode >= DBF_LOCK_EXCLUSIVE ? F_WRLCK : F_RDLCK;
  const int before = f->lock_mode;
  int fd = f->fd;
  struct stat named;
  if (before != DBF_LOCK_NONE) {
    // A shared lock turned exclusive has held the file all along (the
    // kernel converts it in place or waits while still holding it shared),
    // and the path named it when it was taken.
    Bound b(ctx);
    const int got = lock_bounded(f->fd, type, &b, true);
    if (got > 0) return E4LOCK;
    if (got < 0) {
      ctx->os_error = errno;
      return dbk_error(ctx, E4LOCK, f->path.c_str(), strerror(errno));
    }
  } else if (const int rc = lock_named(f, type, &fd, &named); rc != 0) {
    return rc;
  }
  f->lock_mode = mode >= DBF_LOCK_EXCLUSIVE ? DBF_LOCK_EXCLUSIVE : DBF_LOCK_SHARED;
  if (f->lock_mode == DBF_LOCK_EXCLUSIVE && !f->swept) {
    // The first writer of the table in this context: temporary files that
    // a writer killed midway left behind go.
    dbk_sweep_temps_once(ctx, f->path.c_str());
    f->swept = true;
  }
  if (before != DBF_LOCK_NONE) return 0;
  const int rc = refresh(d, fd, named);
  if (rc != 0) {
    set_lock(f->fd, F_UNLCK, false);
    f->lock_mode = DBF_LOCK_NONE;
  }
  return rc;
}

void dbk_wait_begin(DbkContext* ctx) {
  ctx->wait_statement = 1;
  ctx->wait_started = 0;
}

void dbk_wait_end(DbkContext* ctx) {
  ctx->wait_statement = 0;
  ctx->wait_started = 0;
}

int dbf_write_back(DbfData* d) {
  DbfFile* f = d->file;
  if (f->lock_mode != DBF_LOCK_EXCLUSIVE) return 0;
  int rc = 0;
  for (DbfData* h = f->handles; h; h = h->next) {
    const int r = write_pending(h);
    if (r < 0 && rc == 0) rc = r;
  }
  // The end of a statement (or of what a lock covered): with
  // sync_statements its records are synced once, whatever the
  // write-through mode, so that a statement answered as done outlasts a
  // power cut; the index is saved after them.
  const int r = flush_file(d, f->ctx->sync_statements != 0);
  if (r < 0 && rc == 0) rc = r;
  return rc;
}

int dbf_release(DbfData* d) {
  DbfFile* f = d->file;
  if (f->lock_mode == DBF_LOCK_NONE) return 0;
  const int rc = dbf_write_back(d);
  set_lock(f->fd, F_UNLCK, false);
  f->lock_mode = DBF_LOCK_NONE;
  return rc;
}

int dbf_lock_mode(DbfData* d) { return d->file->lock_mode; }

int dbf_pack(DbfData* d) {
  DbfFile* f = d->file;
  DbkContext* ctx = f->ctx;
  for (DbfData* h = f->handles; h; h = h->next) {
    int rc = write_pending(h);
    if (rc < 0) return rc;
  }
  const size_t rl = static_cast<size_t>(f->rec_len);
  // The packed file is written beside the old one, with its permissions, and
  // put in its place in one step; its descriptor then serves every handle.
  dbk_sweep_temps(f->path.c_str());
  AtomicFile af;
  if (temp_begin(&af, f->path.c_str(), AFILE_MODE_TARGET) != AFILE_OK) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4CREATE, f->path.c_str(), strerror(errno));
  }
  const int fd = af.fd;
  bool ok = true;
  // Copy the kept records in blocks.
  constexpr size_t kBlockRecords = 512;
  std::string in(rl * kBlockRecords, '\0');
  std::string out;
  out.reserve(rl * kBlockRecords + 1);
  off_t out_off = f->header_len;
  int32_t kept = 0;
  for (int32_t r = 1; ok && r <= f->count; r += static_cast<int32_t>(kBlockRecords)) {
    size_t n = std::min<size_t>(kBlockRecords, static_cast<size_t>(f->count - r + 1));
    ok = io_pread_full(f->fd, in.data(), n * rl, record_offset(f, r)) == IO_OK;
    if (!ok) break;
    out.clear();
    for (size_t i = 0; i < n; ++i) {
      const char* rec = in.data() + i * rl;
      if (rec[0] == '*') continue;
      out.append(rec, rl);
      ++kept;
    }
    ok = io_pwrite_full(fd, out.data(), out.size(), out_off) == IO_OK;
    out_off += static_cast<off_t>(out.size());
    if (r == 1) dbk_fault_point(ctx, "pack-copy");
  }
  if (ok) {
    uint8_t end = kFileEnd;
    ok = io_pwrite_full(fd, &end, 1, out_off) == IO_OK;
  }
  // A new mark: the packed file may get the old one's inode number.
  const uint64_t mark = dbk_new_mark(get_u64(f->header + kHdrMark));
  if (ok) {
    // The header last, with the new count, date and mark.
    std::string h(reinterpret_cast<const char*>(f->header), static_cast<size_t>(f->header_len));
    uint8_t* hb = reinterpret_cast<uint8_t*>(h.data());
    put_today(hb + kHdrDate);
    put_u32(hb + kHdrCount, static_cast<uint32_t>(kept));
    put_u64(hb + kHdrMark, mark);
    ok = io_pwrite_full(fd, hb, h.size(), 0) == IO_OK;
  }
  if (!ok) {
    int err = errno;
    afile_abort(&af);
    ctx->os_error = err;
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(err));
  }
  dbk_fault_point(ctx, "pack-commit");
  // The file that goes gets a last-update date of none before the packed
  // one takes its place, so that its header no longer matches what any
  // process read from it while it was the table (a process holding it open
  // also finds at its next lock that the path names another file).
  const uint8_t none[3] = {0, 0, 0};
  if (io_pwrite_full(f->fd, none, sizeof none, kHdrDate) != IO_OK) {
    const int err = errno;
    afile_abort(&af);
    ctx->os_error = err;
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(err));
  }
  // The lock this context holds passes to the new file before it takes
  // the old one's place: a process that waited for the old file's lock
  // finds the new file locked until this statement ends.
  if (f->lock_mode != DBF_LOCK_NONE &&
      set_lock(fd, f->lock_mode == DBF_LOCK_EXCLUSIVE ? F_WRLCK : F_RDLCK, false) != 0) {
    const int err = errno;
    afile_abort(&af);
    ctx->os_error = err;
    return dbk_error(ctx, E4LOCK, f->path.c_str(), strerror(err));
  }
  if (afile_commit(&af, AFILE_KEEP_FD) != AFILE_OK) {
    ctx->os_error = errno;
    return dbk_error(ctx, E4WRITE, f->path.c_str(), strerror(errno));
  }
  ++ctx->changes;
  set_lock(fd, F_UNLCK, false, kWriterByte);
  // The new file takes the old one's place under every handle.
  close(f->fd);
  f->fd = fd;
  f->identity = 0;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    f->dev = st.st_dev;
    f->ino = st.st_ino;
  }
  f->count = kept;
  // The new file was synced before it took the place: what the old one
  // held unsynced is nothing to sync any more.
  f->unflushed = false;
  f->unsynced = false;
  f->sync_error = 0;
  drop_cache(f);
  put_u64(f->header + kHdrMark, mark);
  put_u32(f->header + kHdrCount, static_cast<uint32_t>(kept));
  for (DbfData* h = f->handles; h; h = h->next) dbf_go_eof(h);
  if (f->index_ops && f->index_ops->rebuild) {
    int rc = f->index_ops->rebuild(f->index, d);
    if (rc < 0) return rc;
  }
  return 0;
}

void dbf_set_index(DbfData* d, void* index, const DbfIndexOps* ops) {
  d->file->index = index;
  d->file->index_ops = ops;
}
void* dbf_index(DbfData* d) { return d->file->index; }

DbfData* dbf_index_handle(DbkContext* ctx, const void* index) {
  for (DbfFile* f = ctx->files; f; f = f->next)
    if (f->index == index) return f->handles;
  return nullptr;
}
void dbf_set_order(DbfData* d, void* order, const DbfOrderOps* ops) {
  d->order = order;
  d->order_ops = ops;
}
void* dbf_order(DbfData* d) { return d->order; }
const DbfOrderOps* dbf_order_ops(DbfData* d) { return d->order_ops; }

int dbf_read_records(DbfData* d, int32_t first, int32_t n, char* out) {
  DbfFile* f = d->file;
  if (n < 0 || first < 1 || static_cast<int64_t>(first) + n - 1 > f->count)
    return dbk_error(f->ctx, E4READ, f->path.c_str(), "no record");
  if (n == 0) return 0;
  if (io_pread_full(f->fd, out, static_cast<size_t>(n) * static_cast<size_t>(f->rec_len),
                    record_offset(f, first)) != IO_OK) {
    f->ctx->os_error = errno;
    return dbk_error(f->ctx, E4READ, f->path.c_str(), strerror(errno));
  }
  return 0;
}

uint64_t dbk_new_mark(uint64_t old) {
  for (;;) {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
      // No entropy to be had yet: the time and the process make it unlike
      // any mark written before.
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      v = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
          (static_cast<uint64_t>(getpid()) << 20) ^ (old * 6364136223846793005ull + 1442695040888963407ull);
    }
    if (v != 0 && v != old) return v;
    old ^= 0x9E3779B97F4A7C15ull;
  }
}

uint64_t dbf_generation(DbfData* d) { return get_u64(d->file->header + kHdrMark); }

uint64_t dbf_identity(DbfData* d) {
  DbfFile* f = d->file;
  if (f->identity != 0) return f->identity;
  // The birth time tells the file apart from one made later with the same
  // inode number; a file system without birth times leaves the device and
  // the inode, which tell it apart from every other file that exists with
  // it, and the generation mark, which every pack and create writes anew
  // (a file system without birth times may give a packed file the inode
  // number of a file packed away before, even in one second).
  struct statx sx {};
  uint64_t born_sec = 0, born_nsec = 0;
  if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    born_sec = static_cast<uint64_t>(sx.stx_btime.tv_sec);
    born_nsec = sx.stx_btime.tv_nsec;
  }
  // FNV-1a over the file's device, inode, birth time and mark.
  const uint64_t parts[5] = {static_cast<uint64_t>(f->dev), static_cast<uint64_t>(f->ino), born_sec, born_nsec,
                             get_u64(f->header + kHdrMark)};
  uint64_t h = KX_FNV_BASIS;
  for (uint64_t v : parts) {
    uint8_t le[8];  // each part's bytes, lowest first
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    h = kx_fnv1a(h, le, sizeof le);
  }
  f->identity = h != 0 ? h : 1;
  return f->identity;
}

int dbf_stamp(DbfData* d, int64_t* size, int64_t* mtime_sec, int32_t* mtime_nsec) {
  struct stat st;
  if (d->file->stat_fresh) {
    st = d->file->fresh_stat;
  } else if (fstat(d->file->fd, &st) != 0) {
    d->file->ctx->os_error = errno;
    return dbk_error(d->file->ctx, E4READ, d->file->path.c_str(), strerror(errno));
  }
  *size = st.st_size;
  *mtime_sec = st.st_mtim.tv_sec;
  *mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return 0;
}

// ---- fields ---------------------------------------------------------------------

const char* fld_name(DbfField* f) { return f->desc->name; }
char fld_type(DbfField* f) { return f->desc->type; }
int fld_len(DbfField* f) { return f->desc->len; }
int fld_dec(DbfField* f) { return f->desc->dec; }
int fld_number(DbfField* f) { return f->number; }
DbfData* fld_data(DbfField* f) { return f->d; }
char* fld_ptr(DbfField* f) { return f->d->rec + f->desc->offset; }
int fld_offset(DbfField* f) { return f->desc->offset; }
char fld_char(DbfField* f) { return fld_ptr(f)[0]; }

namespace {

// The field's bytes as a NUL-terminated text (fields are at most 255 long).
void field_copy(DbfField* f, char (&buf)[256]) {
  str_copy_cut_n(buf, sizeof buf, fld_ptr(f), static_cast<size_t>(f->desc->len));
}

void put_field(DbfField* f, const char* text, size_t n, bool right) {
  char* p = fld_ptr(f);
  const size_t len = static_cast<size_t>(f->desc->len);
  if (n > len) n = len;
  memset(p, ' ', len);
  memcpy(p + (right ? len - n : 0), text, n);
  f->d->changed = true;
}

bool numeric(const DbfField* f) { return f->desc->type == 'N' || f->desc->type == 'F'; }

// A number whose digits are all zero is written without its sign: "-0"
// and "-0.00" would sort apart from "0" in a text key and pass a unique tag
// twice.
void drop_negative_zero(const char** text, size_t* n) {
  if (*n < 2 || (*text)[0] != '-') return;
  for (size_t i = 1; i < *n; ++i)
    if ((*text)[i] != '0' && (*text)[i] != '.') return;
  ++*text;
  --*n;
}

int overflow(DbfField* f) {
  memset(fld_ptr(f), '*', static_cast<size_t>(f->desc->len));
  f->d->changed = true;
  return dbk_error(f->d->file->ctx, E4OVERFLOW, f->d->file->path.c_str(), f->desc->name);
}

}  // namespace

double fld_double(DbfField* f) {
  char buf[256];
  field_copy(f, buf);
  return strtod(buf, nullptr);
}

long fld_long(DbfField* f) {
  char buf[256];
  field_copy(f, buf);
  char* end = nullptr;
  errno = 0;
  long v = strtol(buf, &end, 10);
  if (end && (*end == 'e' || *end == 'E')) {
    double x = strtod(buf, nullptr);
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return LONG_MAX;
    if (x <= -9.2e18) return LONG_MIN;
    return static_cast<long>(x);
  }
  return v;  // strtol saturates at LONG_MIN/LONG_MAX
}

int fld_true(DbfField* f) {
  char c = fld_char(f);
  return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

char* fld_text(DbfField* f, char* out, size_t cap) {
  if (!out || cap == 0) return out;
  const char* p = fld_ptr(f);
  size_t n = static_cast<size_t>(f->desc->len);
  if (f->desc->type != 'C')
    while (n > 0 && (*p == ' ' || *p == '\t')) ++p, --n;
  while (n > 0 && p[n - 1] == ' ') --n;
  str_copy_cut_n(out, cap, p, n);
  return out;
}

int fld_assign(DbfField* f, const char* text) {
  if (!text) text = "";
  size_t n = strlen(text);
  if (numeric(f)) {
    // Numbers stand right-aligned in their field; one that does not fit is
    // never cut to a different number.
    while (n > 0 && *text == ' ') ++text, --n;
    while (n > 0 && text[n - 1] == ' ') --n;
    drop_negative_zero(&text, &n);
    if (n > static_cast<size_t>(f->desc->len)) return overflow(f);
    put_field(f, text, n, true);
    return 0;
  }
  put_field(f, text, n, false);
  return 0;
}

int fld_assign_long(DbfField* f, long value) {
  char buf[64];
  int n;
  if (numeric(f) && f->desc->dec > 0)
    n = snprintf(buf, sizeof buf, "%ld.%0*d", value, f->desc->dec, 0);
  else
    n = snprintf(buf, sizeof buf, "%ld", value);
  if (n < 0 || n > f->desc->len) return overflow(f);
  put_field(f, buf, static_cast<size_t>(n), numeric(f));
  return 0;
}

int fld_assign_double(DbfField* f, double value) {
  char buf[400];
  int n;
  if (!std::isfinite(value)) return overflow(f);
  if (numeric(f) || f->desc->dec > 0)
    n = snprintf(buf, sizeof buf, "%.*f", f->desc->dec, value);
  else
    n = snprintf(buf, sizeof buf, "%.15g", value);
  if (n < 0) return overflow(f);
  const char* text = buf;
  size_t len = static_cast<size_t>(n);
  drop_negative_zero(&text, &len);
  if (len > static_cast<size_t>(f->desc->len)) return overflow(f);
  put_field(f, text, len, numeric(f));
  return 0;
}

void fld_assign_char(DbfField* f, char c) {
  put_field(f, &c, 1, false);
}

// ---- conversions -------------------------------------------------------------------

long dbf_date_to_day(const char* text) {
  if (!text) return 0;
  int v[8];
  bool blank = true;
  for (int i = 0; i < 8; ++i) {
    char c = text[i];
    if (c == '\0') {
      // A short text: blank when everything so far was blank.
      return blank ? 0 : -1;
    }
    if (c != ' ') blank = false;
    v[i] = c - '0';
  }
  if (blank) return 0;
  for (int i = 0; i < 8; ++i)
    if (v[i] < 0 || v[i] > 9) return -1;
  const long y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const long m = v[4] * 10 + v[5];
  const long dd = v[6] * 10 + v[7];
  if (y == 0 && m == 0 && dd == 0) return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || dd < 1) return -1;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (dd > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return -1;
  // Julian day number of a Gregorian date.
  const long a = (14 - m) / 12;
  const long yy = y + 4800 - a;
  const long mm = m + 12 * a - 3;
  return dd + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

void dbf_day_to_date(long day, char* out) {
  if (day <= 0 || day > 5373484) {  // beyond 9999-12-31
    memset(out, ' ', 8);
    out[8] = '\0';
    return;
  }
  long a = day + 32044;
  long b = (4 * a + 3) / 146097;
  long c = a - 146097 * b / 4;
  long dd = (4 * c + 3) / 1461;
  long e = c - 1461 * dd / 4;
  long m = (5 * e + 2) / 153;
  long d = e - (153 * m + 2) / 5 + 1;
  long mo = m + 3 - 12 * (m / 10);
  long y = 100 * b + dd - 4800 + m / 10;
  const long parts[3] = {y, mo, d};
  const int widths[3] = {4, 2, 2};
  int pos = 0;
  for (int i = 0; i < 3; ++i) {
    long v = parts[i];
    for (int k = widths[i] - 1; k >= 0; --k) {
      out[pos + k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    pos += widths[i];
  }
  out[8] = '\0';
}
