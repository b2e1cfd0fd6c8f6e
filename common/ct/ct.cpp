// Configuration table container: reader and writer.  See ct.h for the file
// layout and the invariants.
//
// Reading (mode 1) goes through a buffered stream over the file; the file's
// size is taken at open and every offset and size of the index is checked
// against it before data is read.
//
// Writing (modes 2 create and 3 rewrite) keeps the index in memory and the
// tables' data in one private temporary file, the data stream.  The data
// stream begins with 28 zero bytes, so offset 0 never addresses data and
// keeps its meaning "no data yet"; offsets in the index are relative to the
// data stream until the file is closed.  A table grows at the end of the
// data stream; when other data follows it, the table is moved to the end
// first (the old area stays behind unused).  ct_close assembles the final
// file (header, index, then every table's data in index order) through an
// atomic replacement (common/base/atomicfile.h): a temporary file of the
// target's folder, flushed to disk and renamed over the target.
//
//   closed --ct_open--------> read (1)    --ct_close--> closed
//   closed --ct_create------> create (2)  --ct_close--> closed (file written)
//   closed --ct_open_rewrite> rewrite (3) --ct_close--> closed (file replaced)
//
// A ct_close that fails in a write mode removes its temporary files, leaves
// the target as it was and closes the handle.
#include "common/ct/ct.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "common/base/runmark.h"
#include "common/files/path.h"

struct CtFileState {
  FILE* file;      // read mode: the file itself
  int data_fd;     // write modes: the data stream (an unlinked temporary file)
  uint64_t data_end;  // write modes: size of the data stream
  int16_t mode;
  uint64_t entry_pos;  // file offset of the current entry; 0 = none selected
  uint64_t file_size;  // read mode: size of the file
  CtIndexEntry* index;  // write modes: all entries
  uint32_t index_cap;
  char name[CT_PATH_MAX];
};

namespace {

constexpr size_t kBlock = 8192;

CtOpenHook g_open_hook = nullptr;

bool is_write_mode(const CtFileState* s) {
  return s->mode == CT_MODE_CREATE || s->mode == CT_MODE_REWRITE;
}

// Full name of `name` against `directory` (or the working directory), as
// the system writes it; at most CT_PATH_MAX - 1 characters.
int full_name(char out[CT_PATH_MAX], const char* directory, const char* name) {
  return path_make_full_n(out, CT_PATH_MAX, directory, name) == 0 ? 0 : -1;
}

// The Linux path of a full name (any case, backslashes, drive letters).
bool resolve(const char* full, char out[PATH_MAX]) {
  return path_resolve_text(full, out, PATH_MAX) == 0;
}

FILE* open_text(const char* full, const char* mode) {
  char path[PATH_MAX];
  if (!resolve(full, path)) return nullptr;
  char m[8];
  snprintf(m, sizeof m, "%se", mode);
  return fopen(path, m);
}

// Whether the folder of a table file holds the marker of a run that puts
// such files in place (".cto" files: an on-line change's; others: a full
// run's), and the process is not that run: the set there may be mixed. The
// refusal is said once per process, with what to do.
bool set_refused(const char* path) {
  if (runmark_active()) return false;
  char folder[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (!slash) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(folder, path, n);
    folder[n] = '\0';
  }
  const char* dot = strrchr(path, '.');
  const bool change = dot && strcasecmp(dot, ".cto") == 0;
  const int look = runmark_look(folder, change ? RUNMARK_CHANGE : RUNMARK_TABLES);
  if (look == RUNMARK_CLEAR) return false;
  // A look that failed tells nothing of the set: its tables are refused
  // as a marked set's are, for that reason.
  const int err = errno;
  static bool said = false;
  if (!said) {
    said = true;
    if (look == RUNMARK_UNSEEN)
      fprintf(stderr, "%s: the marker of a tabmill run cannot be looked for (%s): its tables are not opened\n",
              folder, strerror(err));
    else
      fprintf(stderr, "%s: %s\n", folder,
              look == RUNMARK_LIVE ? "a tabmill run is putting these tables in place: start again when it has ended"
                                   : "a tabmill run was cut short: run tabmill again");
  }
  return true;
}

CtFileState* new_state(int16_t mode, const char* name) {
  CtFileState* s = static_cast<CtFileState*>(calloc(1, sizeof(CtFileState)));
  if (!s) return nullptr;
  s->data_fd = -1;
  s->mode = mode;
  snprintf(s->name, sizeof s->name, "%s", name);
  return s;
}

void free_state(CtFileState* s) {
  if (!s) return;
  if (s->file) fclose(s->file);
  if (s->data_fd >= 0) close(s->data_fd);
  free(s->index);
  free(s);
}

void clear_entry(CtIndexEntry* e) { memset(e, 0, sizeof *e); }

int seek_to(FILE* f, uint64_t pos) {
  if (pos > static_cast<uint64_t>(LLONG_MAX)) return CT_ESEEK;
  return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0 ? CT_OK : CT_ESEEK;
}

int file_size_of(FILE* f, uint64_t* size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return CT_EREAD;
  *size = static_cast<uint64_t>(st.st_size);
  return CT_OK;
}

// A private temporary file in the system's temporary folder that never has
// a name (O_TMPFILE), so that nothing is left behind when the process is
// killed. A file system without O_TMPFILE gets a named file that is
// unlinked at once.
int open_data_stream() {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  char tmpl[PATH_MAX];
  if (snprintf(tmpl, sizeof tmpl, "%s/kxct.XXXXXX", dir) >= static_cast<int>(sizeof tmpl)) return -1;
  fd = mkostemp(tmpl, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(tmpl);
  return fd;
}

// Data stream write helper that keeps data_end.
int data_write(CtFileState* s, const void* buf, size_t len, uint64_t pos) {
  if (pos + len > UINT32_MAX) return CT_EWRITE;  // offsets are 32-bit in the file
  if (io_pwrite_full(s->data_fd, buf, len, static_cast<off_t>(pos)) != IO_OK) return CT_EWRITE;
  if (pos + len > s->data_end) s->data_end = pos + len;
  return CT_OK;
}

// Copies `len` bytes inside the data stream from `src` to `dst` (dst >= src + len).
int data_copy(CtFileState* s, uint64_t src, uint64_t dst, uint64_t len) {
  if (len == 0) return CT_OK;
  uint8_t* buf = static_cast<uint8_t*>(malloc(kBlock));
  if (!buf) return CT_ENOMEM;
  int rc = CT_OK;
  while (len > 0 && rc == CT_OK) {
    size_t n = len < kBlock ? static_cast<size_t>(len) : kBlock;
    if (io_pread_full(s->data_fd, buf, n, static_cast<off_t>(src)) != IO_OK) {
      rc = CT_EREAD;
      break;
    }
    rc = data_write(s, buf, n, dst);
    src += n;
    dst += n;
    len -= n;
  }
  free(buf);
  return rc;
}

// Size of a table's data (header block and records), in 64 bits.
uint64_t table_bytes(const CtIndexEntry* e) {
  return static_cast<uint64_t>(e->header_size) +
         static_cast<uint64_t>(e->record_size) * e->record_count;
}

// Index of the current table in write modes.
uint32_t current_index(const CtFileState* s) {
  return static_cast<uint32_t>((s->entry_pos - CT_FILE_HEADER_SIZE) / CT_ENTRY_SIZE);
}

// Stores the current entry back into the in-memory index.
void write_back(CtFile* ct) { ct->state->index[current_index(ct->state)] = ct->entry; }

int reserve_index(CtFileState* s, uint32_t count) {
  if (count <= s->index_cap) return CT_OK;
  uint32_t cap = s->index_cap ? s->index_cap : 8;
  while (cap < count) {
    if (cap > UINT32_MAX / 2) return CT_EOPEN;
    cap *= 2;
  }
  void* p = realloc(s->index, static_cast<size_t>(cap) * sizeof(CtIndexEntry));
  if (!p) return CT_EOPEN;
  s->index = static_cast<CtIndexEntry*>(p);
  s->index_cap = cap;
  return CT_OK;
}

int check_handle(const CtFile* ct) {
  if (!ct) return CT_EARG;
  if (!ct->state) return CT_ENOTOPEN;
  return CT_OK;
}

int check_writer(const CtFile* ct) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  if (!is_write_mode(ct->state)) return CT_ENOTOPEN;
  return CT_OK;
}

// Reads `len` bytes at `pos` of the table data (the file, or the data stream
// while writing), refusing any range that runs past the end.
int read_data(CtFile* ct, void* buf, uint64_t pos, uint64_t len) {
  CtFileState* s = ct->state;
  if (is_write_mode(s)) {
    if (pos + len > s->data_end) return CT_EREAD;
    return io_pread_full(s->data_fd, buf, static_cast<size_t>(len), static_cast<off_t>(pos)) == IO_OK
               ? CT_OK
               : CT_EREAD;
  }
  if (pos > s->file_size || len > s->file_size - pos) return CT_EREAD;
  int rc = seek_to(s->file, pos);
  if (rc != CT_OK) return rc;
  if (len && fread(buf, 1, static_cast<size_t>(len), s->file) != len) return CT_EREAD;
  return CT_OK;
}

// The whole extent of the current table (header block and every record)
// must lie inside the file (or the data stream while writing).
bool table_fits(const CtFile* ct) {
  const CtFileState* s = ct->state;
  uint64_t size = is_write_mode(s) ? s->data_end : s->file_size;
  uint64_t off = ct->entry.data_offset;
  return off <= size && table_bytes(&ct->entry) <= size - off;
}

// An entry read from the file: the extent of a table with data lies inside
// the file from its offset on; a table without data (offset 0) may not
// claim more bytes than the whole file either.
bool entry_fits(const CtFile* ct) {
  if (ct->entry.data_offset != 0) return table_fits(ct);
  return table_bytes(&ct->entry) <= ct->state->file_size;
}

}  // namespace

// ---------------------------------------------------------------- codecs

void ct_put_text(uint8_t* field, size_t size, const char* text) {
  size_t i = 0;
  if (text)
    for (; i < size && text[i]; ++i) field[i] = static_cast<uint8_t>(text[i]);
  for (; i < size; ++i) field[i] = 0;
}

void ct_get_text(char* out, const uint8_t* field, size_t size) {
  size_t i = 0;
  for (; i < size && field[i]; ++i) out[i] = static_cast<char>(field[i]);
  out[i] = '\0';
}

void ct_encode_entry(uint8_t out[CT_ENTRY_SIZE], const CtIndexEntry* e) {
  ct_put_u16(out + 0, e->type);
  memcpy(out + 2, e->name, CT_NAME_LEN);
  ct_put_u32(out + 12, e->data_offset);
  ct_put_u32(out + 16, e->header_size);
  ct_put_u32(out + 20, e->record_size);
  ct_put_u32(out + 24, e->record_count);
}

void ct_decode_entry(CtIndexEntry* e, const uint8_t in[CT_ENTRY_SIZE]) {
  e->type = ct_get_u16(in + 0);
  memcpy(e->name, in + 2, CT_NAME_LEN);
  e->data_offset = ct_get_u32(in + 12);
  e->header_size = ct_get_u32(in + 16);
  e->record_size = ct_get_u32(in + 20);
  e->record_count = ct_get_u32(in + 24);
}

// ---------------------------------------------------------------- reader

CtOpenHook ct_set_open_hook(CtOpenHook hook) {
  CtOpenHook old = g_open_hook;
  g_open_hook = hook;
  return old;
}

size_t ct_index_start(const CtFile* ct) {
  if (!ct) return 0;
  return ct->version == CT_VERSION_OLD ? CT_FILE_HEADER_SIZE_OLD : CT_FILE_HEADER_SIZE;
}

size_t ct_index_entry_size(const CtFile* ct) {
  if (!ct) return 0;
  return ct->version == CT_VERSION_OLD ? CT_ENTRY_SIZE_OLD : CT_ENTRY_SIZE;
}

int ct_read_file_header(CtFile* ct, FILE* stream) {
  if (!ct || !stream) return CT_EARG;
  uint8_t b[CT_FILE_HEADER_SIZE];
  if (fread(b, 1, 4, stream) != 4) return CT_EREAD;
  if (fseeko(stream, -4, SEEK_CUR) != 0) return CT_EREAD;
  uint16_t magic = ct_get_u16(b);
  uint16_t version = ct_get_u16(b + 2);
  if (magic != CT_MAGIC) return CT_EMAGIC;
  if (version == CT_VERSION_OLD) {
    if (fread(b, 1, CT_FILE_HEADER_SIZE_OLD, stream) != CT_FILE_HEADER_SIZE_OLD) return CT_EREAD;
    ct->table_count = ct_get_u16(b + 4);
  } else if (version == CT_VERSION) {
    if (fread(b, 1, CT_FILE_HEADER_SIZE, stream) != CT_FILE_HEADER_SIZE) return CT_EREAD;
    ct->table_count = ct_get_u32(b + 4);
  } else {
    return CT_EVERSION;
  }
  ct->magic = magic;
  ct->version = version;
  return CT_OK;
}

int ct_read_index_entry(CtFile* ct, FILE* stream, CtIndexEntry* target) {
  if (!ct || !stream) return CT_EARG;
  CtIndexEntry* e = target ? target : &ct->entry;
  uint8_t b[CT_ENTRY_SIZE];
  if (ct->version == CT_VERSION) {
    if (fread(b, 1, CT_ENTRY_SIZE, stream) != CT_ENTRY_SIZE) return CT_EREAD;
    ct_decode_entry(e, b);
  } else if (ct->version == CT_VERSION_OLD) {
    if (fread(b, 1, CT_ENTRY_SIZE_OLD, stream) != CT_ENTRY_SIZE_OLD) return CT_EREAD;
    e->type = ct_get_u16(b);
    memcpy(e->name, b + 2, CT_NAME_LEN);
    e->data_offset = ct_get_u32(b + 12);
    e->header_size = ct_get_u16(b + 16);
    e->record_size = ct_get_u16(b + 18);
    e->record_count = ct_get_u16(b + 20);
  } else {
    return CT_EVERSION;
  }
  return CT_OK;
}

int ct_open(CtFile* ct, const char* directory, const char* name) {
  if (!ct || !name) return CT_EARG;
  char full[CT_PATH_MAX];
  if (full_name(full, directory, name) != 0) return CT_EOPEN;
  if (g_open_hook) g_open_hook(full);
  char path[PATH_MAX];
  if (!resolve(full, path)) return CT_EOPEN;
  // Looked at after the open: a file opened with no marker beside it
  // belongs to a set that was whole when it was opened. A file that is
  // missing from a marked folder is refused by the marker too (a cut first
  // run leaves some of its files unwritten).
  FILE* f = fopen(path, "rbe");
  const int open_err = errno;  // the marker's look must not hide why the open failed
  if (set_refused(path)) {
    if (f) fclose(f);
    return CT_ECUT;
  }
  if (!f) {
    errno = open_err;
    return CT_EOPEN;
  }
  setvbuf(f, nullptr, _IOFBF, kBlock);
  CtFile probe{};
  int rc = ct_read_file_header(&probe, f);
  uint64_t size = 0;
  if (rc == CT_OK) rc = file_size_of(f, &size);
  // The whole index must lie inside the file.
  if (rc == CT_OK &&
      ct_index_start(&probe) + static_cast<uint64_t>(ct_index_entry_size(&probe)) * probe.table_count > size)
    rc = CT_EREAD;
  if (rc != CT_OK) {
    fclose(f);
    return rc;
  }
  CtFileState* s = new_state(CT_MODE_READ, full);
  if (!s) {
    fclose(f);
    return CT_EOPEN;
  }
  s->file = f;
  s->file_size = size;
  ct->state = s;
  ct->magic = probe.magic;
  ct->version = probe.version;
  ct->table_count = probe.table_count;
  clear_entry(&ct->entry);
  return CT_OK;
}

const char* ct_file_name(const CtFile* ct) {
  return ct && ct->state ? ct->state->name : "";
}

int ct_select_table(CtFile* ct, uint32_t index) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  if (index >= ct->table_count) return CT_ENOTABLE;
  CtFileState* s = ct->state;
  s->entry_pos = ct_index_start(ct) + static_cast<uint64_t>(ct_index_entry_size(ct)) * index;
  if (is_write_mode(s)) {
    ct->entry = s->index[index];
    return CT_OK;
  }
  if (seek_to(s->file, s->entry_pos) != CT_OK) return CT_ESEEK;
  if (ct_read_index_entry(ct, s->file, nullptr) != CT_OK) return CT_EREAD;
  // The entry's extent (header block and every record) must lie inside the
  // file, so that no caller sizes a buffer from a damaged entry. The entry
  // stays readable for the caller's message, but no table is selected.
  if (!entry_fits(ct)) {
    s->entry_pos = 0;
    return CT_EREAD;
  }
  return CT_OK;
}

int ct_select_table_at(CtFile* ct, uint32_t index) { return ct_select_table(ct, index); }

int ct_find_table(CtFile* ct, const char* name) {
  if (!ct || !name) return CT_EARG;
  return ct_find_table_ex(ct, name, nullptr, 1);
}

int ct_find_table_ex(CtFile* ct, const char* name, const uint16_t* type, uint32_t n) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  if (!name && !type) return CT_ENOTABLE;
  if (n == 0) n = 1;
  char want[CT_NAME_LEN];
  if (name) ct_put_text(reinterpret_cast<uint8_t*>(want), CT_NAME_LEN, name);
  CtIndexEntry saved = ct->entry;
  uint64_t saved_pos = ct->state->entry_pos;
  for (uint32_t i = 0; i < ct->table_count; ++i) {
    rc = ct_select_table(ct, i);
    if (rc != CT_OK) return rc;
    bool match = (!name || memcmp(ct->entry.name, want, CT_NAME_LEN) == 0) &&
                 (!type || ct->entry.type == *type);
    if (match && --n == 0) return CT_OK;
  }
  ct->entry = saved;
  ct->state->entry_pos = saved_pos;
  return CT_ENOTABLE;
}

int ct_read_table_header(CtFile* ct, void* buffer) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  if (!buffer) return CT_EARG;
  if (ct->state->entry_pos == 0 || ct->entry.data_offset == 0) return CT_ENOTABLE;
  if (!table_fits(ct)) return CT_EREAD;
  if (ct->entry.header_size == 0) return CT_OK;
  return read_data(ct, buffer, ct->entry.data_offset, ct->entry.header_size);
}

int ct_read_records(CtFile* ct, void* buffer, uint32_t first, uint32_t count) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  if (!buffer) return CT_EARG;
  const CtIndexEntry* e = &ct->entry;
  if (ct->state->entry_pos == 0 || e->data_offset == 0) return CT_ENOTABLE;
  // first .. first + count - 1 must lie inside the table; checked without
  // wrapping, so first 0xFFFFFFFF with count 2 is refused.
  if (count == 0 || first >= e->record_count || count > e->record_count - first) return CT_ERANGE;
  if (!table_fits(ct)) return CT_EREAD;
  if (e->record_size == 0) return CT_OK;
  uint64_t pos = static_cast<uint64_t>(e->data_offset) + e->header_size +
                 static_cast<uint64_t>(e->record_size) * first;
  uint64_t len = static_cast<uint64_t>(e->record_size) * count;
  return read_data(ct, buffer, pos, len);
}

int ct_read_record(CtFile* ct, void* buffer, uint32_t index) {
  return ct_read_records(ct, buffer, index, 1);
}

// ---------------------------------------------------------------- writer

namespace {

int start_writer(CtFile* ct, int16_t mode, const char* full, CtFileState** out) {
  CtFileState* s = new_state(mode, full);
  if (!s) return CT_EOPEN;
  s->data_fd = open_data_stream();
  if (s->data_fd < 0) {
    free_state(s);
    return CT_EOPEN;
  }
  static const uint8_t zeros[CT_ENTRY_SIZE] = {};
  if (data_write(s, zeros, sizeof zeros, 0) != CT_OK) {
    free_state(s);
    return CT_EWRITE;
  }
  (void)ct;
  *out = s;
  return CT_OK;
}

// Copies the data of every table of an open 0x0300 file into the data
// stream, rebasing the entries; every entry is checked against the file.
int load_existing(CtFile* ct, CtFileState* s, FILE* f) {
  uint64_t size = 0;
  int rc = file_size_of(f, &size);
  if (rc != CT_OK) return rc;
  uint64_t base = CT_FILE_HEADER_SIZE + static_cast<uint64_t>(CT_ENTRY_SIZE) * ct->table_count;
  if (base > size) return CT_EREAD;
  rc = reserve_index(s, ct->table_count);
  if (rc != CT_OK) return rc;
  uint8_t* buf = static_cast<uint8_t*>(malloc(kBlock));
  if (!buf) return CT_ENOMEM;
  for (uint32_t i = 0; i < ct->table_count && rc == CT_OK; ++i) {
    CtIndexEntry e;
    rc = seek_to(f, CT_FILE_HEADER_SIZE + static_cast<uint64_t>(CT_ENTRY_SIZE) * i);
    if (rc == CT_OK) rc = ct_read_index_entry(ct, f, &e);
    if (rc != CT_OK) break;
    if (e.data_offset != 0) {
      uint64_t len = table_bytes(&e);
      if (e.data_offset < base || e.data_offset > size || len > size - e.data_offset) {
        rc = CT_EREAD;
        break;
      }
      uint64_t src = e.data_offset;
      uint64_t dst = s->data_end;
      e.data_offset = static_cast<uint32_t>(dst);
      if (dst + len > UINT32_MAX) rc = CT_EWRITE;
      if (rc == CT_OK) rc = seek_to(f, src);
      while (rc == CT_OK && len > 0) {
        size_t n = len < kBlock ? static_cast<size_t>(len) : kBlock;
        if (fread(buf, 1, n, f) != n) {
          rc = CT_EREAD;
          break;
        }
        rc = data_write(s, buf, n, dst);
        dst += n;
        len -= n;
      }
    }
    s->index[i] = e;
  }
  free(buf);
  return rc;
}

}  // namespace

int ct_create(CtFile* ct, const char* directory, const char* name) {
  if (!ct || !name) return CT_EARG;
  char full[CT_PATH_MAX];
  if (full_name(full, directory, name) != 0) return CT_EOPEN;
  CtFileState* s = nullptr;
  int rc = start_writer(ct, CT_MODE_CREATE, full, &s);
  if (rc != CT_OK) return rc;
  ct->state = s;
  ct->magic = CT_MAGIC;
  ct->version = CT_VERSION;
  ct->table_count = 0;
  clear_entry(&ct->entry);
  return CT_OK;
}

int ct_open_rewrite(CtFile* ct, const char* directory, const char* name) {
  if (!ct || !name) return CT_EARG;
  char full[CT_PATH_MAX];
  if (full_name(full, directory, name) != 0) return CT_EOPEN;
  FILE* f = open_text(full, "rb");
  if (!f) return CT_EOPEN;
  setvbuf(f, nullptr, _IOFBF, kBlock);
  CtFileState* s = nullptr;
  int rc = start_writer(ct, CT_MODE_REWRITE, full, &s);
  if (rc != CT_OK) {
    fclose(f);
    return rc;
  }
  CtFile probe{};
  rc = ct_read_file_header(&probe, f);
  if (rc == CT_OK && probe.version != CT_VERSION) rc = CT_EVERSION;
  if (rc == CT_OK) rc = load_existing(&probe, s, f);
  fclose(f);
  if (rc != CT_OK) {
    free_state(s);
    return rc;
  }
  ct->state = s;
  ct->magic = CT_MAGIC;
  ct->version = CT_VERSION;
  ct->table_count = probe.table_count;
  clear_entry(&ct->entry);
  return CT_OK;
}

int ct_add_table(CtFile* ct, const char* name, uint16_t type, uint32_t header_size,
                 uint32_t record_size) {
  if (!ct || !name) return CT_EARG;
  int rc = check_writer(ct);
  if (rc != CT_OK) return rc;
  CtFileState* s = ct->state;
  if (ct->table_count == UINT32_MAX) return CT_EWRITE;
  rc = reserve_index(s, ct->table_count + 1);
  if (rc != CT_OK) return CT_EWRITE;
  uint32_t index = ct->table_count++;
  s->entry_pos = CT_FILE_HEADER_SIZE + static_cast<uint64_t>(CT_ENTRY_SIZE) * index;
  clear_entry(&ct->entry);
  ct_put_text(reinterpret_cast<uint8_t*>(ct->entry.name), CT_NAME_LEN, name);
  ct->entry.type = type;
  ct->entry.header_size = header_size;
  ct->entry.record_size = record_size;
  write_back(ct);
  return CT_OK;
}

int ct_write_table_header(CtFile* ct, const void* header) {
  if (!ct || !header) return CT_EARG;
  int rc = check_writer(ct);
  if (rc != CT_OK) return rc;
  CtFileState* s = ct->state;
  if (s->entry_pos == 0) return CT_ENOTABLE;
  CtIndexEntry* e = &ct->entry;
  if (e->data_offset == 0) {
    if (s->data_end + e->header_size > UINT32_MAX) return CT_EWRITE;
    e->data_offset = static_cast<uint32_t>(s->data_end);
    write_back(ct);
  }
  if (e->header_size == 0) return CT_OK;
  return data_write(s, header, e->header_size, e->data_offset);
}

int ct_write_records(CtFile* ct, const void* records, uint32_t first, uint32_t count) {
  if (!ct || !records) return CT_EARG;
  int rc = check_writer(ct);
  if (rc != CT_OK) return rc;
  CtFileState* s = ct->state;
  if (s->entry_pos == 0) return CT_ENOTABLE;
  CtIndexEntry* e = &ct->entry;
  if (e->record_size == 0 || count == 0 || first > e->record_count) return CT_ERANGE;
  uint64_t new_end_count = static_cast<uint64_t>(first) + count;
  if (new_end_count > UINT32_MAX) return CT_ERANGE;
  uint64_t len = static_cast<uint64_t>(e->record_size) * count;

  if (e->data_offset == 0) {
    // First data of the table: it starts at the end of the data stream, its
    // header block reserved (written by ct_write_table_header).
    if (s->data_end > UINT32_MAX) return CT_EWRITE;
    e->data_offset = static_cast<uint32_t>(s->data_end);
    write_back(ct);
  }
  uint64_t table_end = e->data_offset + table_bytes(e);
  if (s->data_end > table_end && new_end_count > e->record_count) {
    // Other data follows and the table grows: move it to the end.
    uint64_t dst = s->data_end;
    uint64_t keep = e->header_size + static_cast<uint64_t>(e->record_size) * first;
    if (dst + keep + len > UINT32_MAX) return CT_EWRITE;
    rc = data_copy(s, e->data_offset, dst, keep);
    if (rc != CT_OK) return rc;
    // A header never written still needs its place at the new end.
    if (dst + keep > s->data_end) s->data_end = dst + keep;
    e->data_offset = static_cast<uint32_t>(dst);
  }
  uint64_t pos = e->data_offset + e->header_size + static_cast<uint64_t>(e->record_size) * first;
  rc = data_write(s, records, static_cast<size_t>(len), pos);
  if (rc != CT_OK) return rc;
  if (new_end_count > e->record_count) e->record_count = static_cast<uint32_t>(new_end_count);
  write_back(ct);
  return CT_OK;
}

int ct_write_record(CtFile* ct, const void* record, uint32_t index) {
  return ct_write_records(ct, record, index, 1);
}

// ---------------------------------------------------------------- by path record

namespace {

typedef int (*CtOpenFn)(CtFile*, const char*, const char*);

int open_by_record(PathObj* path, CtFile* ct, const char* name, CtOpenFn fn) {
  if (!path || !ct || !name) return CT_EARG;
  char file[PATH_NAME_SIZE];
  if (snprintf(file, sizeof file, "%s.ct", name) >= static_cast<int>(sizeof file)) return CT_EOPEN;
  if (!path_set_name(path, file)) return CT_EOPEN;
  char text[CT_PATH_MAX];
  if (!path_to_text(path, text, sizeof text) || strlen(text) + 1 >= sizeof text) return CT_EOPEN;
  return fn(ct, nullptr, text);
}

}  // namespace

int ct_open_name(PathObj* path, CtFile* ct, const char* name) {
  return open_by_record(path, ct, name, ct_open);
}

int ct_create_name(PathObj* path, CtFile* ct, const char* name) {
  return open_by_record(path, ct, name, ct_create);
}

int ct_rewrite_name(PathObj* path, CtFile* ct, const char* name) {
  return open_by_record(path, ct, name, ct_open_rewrite);
}

// ---------------------------------------------------------------- close

namespace {

// Writes the final file into `out` (a stream over a fresh temporary file).
int assemble(CtFile* ct, FILE* out) {
  CtFileState* s = ct->state;
  uint8_t head[CT_FILE_HEADER_SIZE];
  ct_put_u16(head, CT_MAGIC);
  ct_put_u16(head + 2, CT_VERSION);
  ct_put_u32(head + 4, ct->table_count);
  if (fwrite(head, 1, sizeof head, out) != sizeof head) return CT_EWRITE;
  // First pass: the index, with the offsets the data will have.
  uint64_t pos = CT_FILE_HEADER_SIZE + static_cast<uint64_t>(CT_ENTRY_SIZE) * ct->table_count;
  for (uint32_t i = 0; i < ct->table_count; ++i) {
    CtIndexEntry e = s->index[i];
    if (pos > UINT32_MAX) return CT_EWRITE;
    e.data_offset = static_cast<uint32_t>(pos);
    pos += table_bytes(&e);
    uint8_t b[CT_ENTRY_SIZE];
    ct_encode_entry(b, &e);
    if (fwrite(b, 1, sizeof b, out) != sizeof b) return CT_EWRITE;
  }
  // Second pass: every table's data in index order.  A table that never
  // received data comes out as zeros of its own size.
  uint8_t* buf = static_cast<uint8_t*>(calloc(1, kBlock));
  if (!buf) return CT_ENOMEM;
  int rc = CT_OK;
  for (uint32_t i = 0; i < ct->table_count && rc == CT_OK; ++i) {
    const CtIndexEntry& e = s->index[i];
    uint64_t len = table_bytes(&e);
    uint64_t src = e.data_offset;
    bool have = src != 0;
    if (have && src + len > s->data_end) {
      // Header reserved but the table ends early: cannot happen, guard anyway.
      rc = CT_EREAD;
      break;
    }
    if (!have) memset(buf, 0, kBlock);
    while (len > 0) {
      size_t n = len < kBlock ? static_cast<size_t>(len) : kBlock;
      if (have && io_pread_full(s->data_fd, buf, n, static_cast<off_t>(src)) != IO_OK) {
        rc = CT_EREAD;
        break;
      }
      if (fwrite(buf, 1, n, out) != n) {
        rc = CT_EWRITE;
        break;
      }
      src += n;
      len -= n;
    }
  }
  free(buf);
  return rc;
}

int close_writer(CtFile* ct) {
  CtFileState* s = ct->state;
  // The target as the resolver finds it: an existing file of another letter
  // case is replaced, not duplicated. A new file gets the old one's
  // permissions, or 0666 limited by the umask.
  char target[PATH_MAX];
  if (!resolve(s->name, target)) return CT_EOPEN;
  AtomicFile af;
  if (afile_begin(&af, target, AFILE_MODE_TARGET) != AFILE_OK) return CT_EOPEN;
  FILE* out = afile_stream(&af);
  if (!out) {
    afile_abort(&af);
    return CT_EOPEN;
  }
  setvbuf(out, nullptr, _IOFBF, kBlock);
  int rc = assemble(ct, out);
  if (rc != CT_OK) {
    afile_abort(&af);
    return rc;
  }
  return afile_commit(&af, 0) == AFILE_OK ? CT_OK : CT_ECLOSE;
}

// The comparing stream of ct_writer_matches: every block written is read
// from the other file and compared; the first difference sticks.
struct Matcher {
  FILE* other;
  bool differs;
};

ssize_t match_write(void* cookie, const char* buf, size_t size) {
  Matcher* m = static_cast<Matcher*>(cookie);
  char have[kBlock];
  for (size_t done = 0; done < size && !m->differs;) {
    const size_t n = size - done < kBlock ? size - done : kBlock;
    if (fread(have, 1, n, m->other) != n || memcmp(have, buf + done, n) != 0) m->differs = true;
    done += n;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

int ct_writer_matches(CtFile* ct, const char* full) {
  if (check_handle(ct) != CT_OK || !is_write_mode(ct->state) || !full) return 0;
  char path[PATH_MAX];
  if (!resolve(full, path)) return -1;
  Matcher m{fopen(path, "rbe"), false};
  if (!m.other) return errno == ENOENT ? 0 : -1;
  cookie_io_functions_t io{};
  io.write = match_write;
  FILE* out = fopencookie(&m, "w", io);
  if (!out) {
    fclose(m.other);
    return 0;
  }
  setvbuf(out, nullptr, _IOFBF, kBlock);
  const int rc = assemble(ct, out);
  const bool flushed = fclose(out) == 0;
  // Nothing may follow in the other file.
  const bool same = rc == CT_OK && flushed && !m.differs && fgetc(m.other) == EOF;
  const bool unread = ferror(m.other) != 0;
  fclose(m.other);
  if (unread) return -1;
  return same ? 1 : 0;
}

int ct_close(CtFile* ct) {
  int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  CtFileState* s = ct->state;
  if (is_write_mode(s)) {
    rc = close_writer(ct);
  } else {
    // The stream is gone after fclose whatever it returns, so the handle is
    // closed in both cases; a failure is still reported.
    if (fclose(s->file) != 0) rc = CT_ECLOSE;
    s->file = nullptr;
  }
  free_state(s);
  ct->state = nullptr;
  clear_entry(&ct->entry);
  return rc;
}

int ct_discard(CtFile* ct) {
  const int rc = check_handle(ct);
  if (rc != CT_OK) return rc;
  // The data stream is an unlinked temporary file: closing it leaves nothing.
  free_state(ct->state);
  ct->state = nullptr;
  clear_entry(&ct->entry);
  return CT_OK;
}
