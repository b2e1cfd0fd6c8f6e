// Readers of a domain's task, domain and type tables, and the global tag
// lookup along the domain chain (see rtmtables.h).
//
// Every table file goes through the table container reader, which resolves
// its name through the common path resolver. A strict reader (task, domain
// and type tables) walks these checks in order, each with its message key:
//
//   open ---------------------- "cantopen"  (file name)
//   exactly one table, selected "fileindex" (file name)
//   header 0, fixed record size "filesize"  (file name)
//   [task table: count < 32]    "maxprocs"  (count, 31)
//   last record readable ------ "readerr"   (file name)   the table lies in the file
//   memory for the records ---- "nomem"     (byte count)
//   every record readable ----- "readerr"   (file name)
#include "runtime/rtmtables.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/fnv.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"

namespace {

// Fills message `key` with the arguments into the caller's error text.
template <typename... A>
void set_err(char* errtext, size_t errsize, const char* key, A... args) {
  if (!errtext || errsize == 0) return;
  msg_format(errtext, errsize, msg_get(key), args...);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare without regard to the case of the letters A to Z.
bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  return *a == *b;
}

const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

// The name a message shows for a table file: the path actually tried, that
// is its full name as the path resolver spells it on disk (a folder written
// SHARED that exists as shared shows as shared), else directory and name
// side by side.
void shown_name(char* out, size_t size, const char* app_dir, const char* rel) {
  char full[PATH_TEXT_SIZE];
  if (path_make_full_n(full, sizeof full, app_dir, rel) != 0) {
    fmt_snprintf(out, size, "%s/%s", app_dir, rel);
    return;
  }
  if (path_resolve_text(full, out, size) != 0) fmt_snprintf(out, size, "%s", full);
}

// Fills message `key` with the name of an open table file as it is spelt
// on disk.
void set_err_file(char* errtext, size_t errsize, const char* key, const CtFile* ct) {
  char file[PATH_TEXT_SIZE];
  if (path_resolve_text(ct_file_name(ct), file, sizeof file) != 0)
    fmt_snprintf(file, sizeof file, "%s", ct_file_name(ct));
  set_err(errtext, errsize, key, file);
}

// Opens app_dir/rel and selects its only table, checking its layout.
// Returns 0, or -1 with the message set (the file is then closed).
int open_strict(CtFile* ct, const char* app_dir, const char* rel, uint32_t rec_size,
                char* errtext, size_t errsize) {
  char file[PATH_TEXT_SIZE];
  shown_name(file, sizeof file, app_dir, rel);
  *ct = CtFile{};
  if (ct_open(ct, app_dir, rel) != CT_OK) {
    set_err(errtext, errsize, "cantopen", file);
    return -1;
  }
  const char* key = nullptr;
  const int selected = ct->table_count == 1 ? ct_select_table(ct, 0) : CT_ENOTABLE;
  if (selected == CT_EREAD)
    key = "readerr";  // the table runs past the end of the file
  else if (selected != CT_OK)
    key = "fileindex";
  else if (ct->entry.header_size != 0 || ct->entry.record_size != rec_size)
    key = "filesize";
  if (key) {
    set_err_file(errtext, errsize, key, ct);
    ct_close(ct);
    return -1;
  }
  return 0;
}

// Reads every record of the selected table into a new buffer (*out, free()
// it; a valid allocation also for an empty table). The last record is read
// first, so a count that the file cannot hold is refused before any
// allocation. Returns 0, or -1 with the message set.
int read_all(CtFile* ct, uint8_t** out, char* errtext, size_t errsize) {
  *out = nullptr;
  const uint32_t n = ct->entry.record_count;
  const uint32_t size = ct->entry.record_size;
  if (n == 0) {
    *out = static_cast<uint8_t*>(calloc(1, 1));
    if (!*out) set_err(errtext, errsize, "nomem", 1u);
    return *out ? 0 : -1;
  }
  uint8_t* last = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!last) {
    set_err(errtext, errsize, "nomem", static_cast<unsigned>(size));
    return -1;
  }
  int rc = ct_read_record(ct, last, n - 1);
  free(last);
  if (rc != CT_OK) {
    set_err_file(errtext, errsize, "readerr", ct);
    return -1;
  }
  const uint64_t bytes = static_cast<uint64_t>(n) * size;
  uint8_t* buf = bytes <= SIZE_MAX ? static_cast<uint8_t*>(malloc(bytes ? bytes : 1)) : nullptr;
  if (!buf) {
    set_err(errtext, errsize, "nomem",
            static_cast<unsigned>(bytes > UINT32_MAX ? UINT32_MAX : bytes));
    return -1;
  }
  if (ct_read_records(ct, buf, 0, n) != CT_OK) {
    set_err_file(errtext, errsize, "readerr", ct);
    free(buf);
    return -1;
  }
  *out = buf;
  return 0;
}

void copy_field(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

}  // namespace

bool rtm_sys_ct_missing(const char* app_dir, const char* domain) {
  char rel[PATH_TEXT_SIZE], file[PATH_TEXT_SIZE];
  if (!app_dir || !domain ||
      fmt_snprintf(rel, sizeof rel, "%s/ct/sys.ct", domain) >= static_cast<int>(sizeof rel))
    return false;
  shown_name(file, sizeof file, app_dir, rel);
  struct stat st;
  return stat(file, &st) != 0 && errno == ENOENT;
}

int rtm_read_sys_ct(const char* app_dir, const char* domain, SysTaskRecord** out,
                    char* errtext, size_t errsize) {
  if (out) *out = nullptr;
  if (!app_dir || !domain || !out) return -1;
  char rel[PATH_TEXT_SIZE];
  if (fmt_snprintf(rel, sizeof rel, "%s/ct/sys.ct", domain) >= static_cast<int>(sizeof rel)) {
    set_err(errtext, errsize, "cantopen", domain);
    return -1;
  }
  CtFile ct;
  if (open_strict(&ct, app_dir, rel, SYS_TASK_RECORD_SIZE, errtext, errsize) != 0) return -1;
  const uint32_t n = ct.entry.record_count;
  if (n > SYS_TASK_MAX) {
    set_err(errtext, errsize, "maxprocs", static_cast<unsigned>(n), static_cast<unsigned>(SYS_TASK_MAX));
    ct_close(&ct);
    return -1;
  }
  if (n == 0) {  // record 0 (the run-time manager) cannot be read
    set_err_file(errtext, errsize, "readerr", &ct);
    ct_close(&ct);
    return -1;
  }
  uint8_t* raw = nullptr;
  int rc = read_all(&ct, &raw, errtext, errsize);
  SysTaskRecord* recs = nullptr;
  if (rc == 0) {
    recs = static_cast<SysTaskRecord*>(calloc(n, sizeof(SysTaskRecord)));
    if (!recs) {
      set_err(errtext, errsize, "nomem", static_cast<unsigned>(n * sizeof(SysTaskRecord)));
      rc = -1;
    }
  }
  if (rc == 0)
    for (uint32_t i = 0; i < n; ++i) sys_task_decode(&recs[i], raw + i * SYS_TASK_RECORD_SIZE);
  free(raw);
  ct_close(&ct);
  if (rc != 0) return -1;
  *out = recs;
  return static_cast<int>(n);
}

int rtm_read_domain_ct(const char* app_dir, kusr** out, char* errtext, size_t errsize) {
  if (out) *out = nullptr;
  if (!app_dir || !out) return -1;
  CtFile ct;
  if (open_strict(&ct, app_dir, RTM_DOMAIN_CT, DOMAIN_RECORD_SIZE, errtext, errsize) != 0) return -1;
  const uint32_t n = ct.entry.record_count;
  uint8_t* raw = nullptr;
  int rc = read_all(&ct, &raw, errtext, errsize);
  kusr* doms = nullptr;
  if (rc == 0) {
    doms = static_cast<kusr*>(calloc(n ? n : 1, sizeof(kusr)));
    if (!doms) {
      set_err(errtext, errsize, "nomem", static_cast<unsigned>(n * sizeof(kusr)));
      rc = -1;
    }
  }
  if (rc == 0 && n > INT32_MAX) rc = -1;
  if (rc == 0)
    for (uint32_t i = 0; i < n; ++i) {
      DomainRecord r;
      domain_record_decode(&r, raw + static_cast<size_t>(i) * DOMAIN_RECORD_SIZE);
      copy_field(doms[i].name, sizeof doms[i].name, r.name);
      copy_field(doms[i].parent, sizeof doms[i].parent, r.parent);
      doms[i].ninst = r.instances;
    }
  free(raw);
  ct_close(&ct);
  if (rc != 0) {
    free(doms);
    return -1;
  }
  *out = doms;
  return static_cast<int>(n);
}

int rtm_find_domain(const kusr* domains, int count, const char* name, char* errtext,
                    size_t errsize) {
  if (name) {
    for (int i = 0; domains && i < count; ++i)
      if (same_name(domains[i].name, name)) return i;
  }
  set_err(errtext, errsize, "nouser", name ? name : "");
  return -1;
}

void rtm_type_from_ct(ktype* out, const TypeCtRecord* rec, bool local) {
  memset(out, 0, sizeof *out);
  out->ltype = rec->logical_type;
  out->max = rec->tag_count;
  copy_field(out->name, sizeof out->name, rec->domain);
  out->local = local ? 1 : 0;
  switch (rec->logical_type) {
    case KX_LT_DIGITAL: out->kind = KX_KIND_DIGITAL; out->usize = 2; break;
    case KX_LT_ANALOG: out->kind = KX_KIND_NUMERIC; out->usize = 2; break;
    case KX_LT_FLOAT: out->kind = KX_KIND_NUMERIC; out->usize = 8; break;
    case KX_LT_MESSAGE: out->kind = KX_KIND_MESSAGE; out->usize = 8; break;
    case KX_LT_LONG: out->kind = KX_KIND_NUMERIC; out->usize = 4; break;
    case KX_LT_MAILBOX: out->kind = KX_KIND_MAILBOX; out->usize = 22; break;
    default: {
      // A type of its own size, rounded up to even. A size that no longer
      // fits 16 bits stays 0, which the kernel refuses as a type size.
      uint32_t size = rec->value_size + (rec->value_size & 1u);
      out->kind = KX_KIND_NUMERIC;
      out->usize = size > 0xFFFF ? 0 : static_cast<uint16_t>(size);
      break;
    }
  }
}

int rtm_read_type_ct(const char* app_dir, const char* name, const kusr* domains,
                     int ndomains, ktype** out, char* errtext, size_t errsize) {
  if (out) *out = nullptr;
  if (!app_dir || !name || !out) return -1;
  CtFile ct;
  if (open_strict(&ct, app_dir, name, TYPE_CT_RECORD_SIZE, errtext, errsize) != 0) return -1;
  const uint32_t n = ct.entry.record_count;
  uint8_t* raw = nullptr;
  int rc = read_all(&ct, &raw, errtext, errsize);
  ct_close(&ct);
  if (rc == 0 && n > INT32_MAX) {  // unreachable for a file that holds its records
    set_err(errtext, errsize, "typenbr", static_cast<unsigned>(n));
    rc = -1;
  }
  ktype* types = nullptr;
  bool* seen = nullptr;
  if (rc == 0) {
    types = static_cast<ktype*>(calloc(n ? n : 1, sizeof(ktype)));
    seen = static_cast<bool*>(calloc(n ? n : 1, sizeof(bool)));
    if (!types || !seen) {
      set_err(errtext, errsize, "nomem", static_cast<unsigned>(n * sizeof(ktype)));
      rc = -1;
    }
  }
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    TypeCtRecord r;
    type_ct_decode(&r, raw + static_cast<size_t>(i) * TYPE_CT_RECORD_SIZE);
    // Two records of one number would leave another number without a record.
    if (r.type_number >= n || seen[r.type_number]) {
      set_err(errtext, errsize, "typenbr", static_cast<unsigned>(r.type_number));
      rc = -1;
      break;
    }
    seen[r.type_number] = true;
    int d = rtm_find_domain(domains, ndomains, r.domain, errtext, errsize);
    if (d < 0) {
      rc = -1;
      break;
    }
    bool local = domains[d].ninst > 1;
    if (local) {
      // Instance-local storage cannot serve a child domain's tasks.
      for (int j = 0; j < ndomains; ++j)
        if (same_name(skip_blanks(domains[j].parent), domains[d].name)) {
          set_err(errtext, errsize, "noinst", domains[d].name);
          rc = -1;
          break;
        }
    }
    if (rc == 0) rtm_type_from_ct(&types[r.type_number], &r, local);
  }
  free(raw);
  free(seen);
  if (rc != 0) {
    free(types);
    return -1;
  }
  *out = types;
  return static_cast<int>(n);
}

int rtm_add_exe(char* program, size_t size) {
  if (!program) return -1;
  const char* last = program;
  for (const char* p = program; *p; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  if (strchr(last, '.')) return 0;
  size_t len = strlen(program);
  if (len + 5 > size) return -1;
  memcpy(program + len, ".EXE", 5);
  return 0;
}

// ---------------------------------------------------------------- global tags

int kx_global_tag(uint32_t* ids, int count, const uint32_t* numbers) {
  char domain[17];
  char app[PATH_TEXT_SIZE];
  if (!kx_getvar("KXDOMAIN", domain, sizeof domain) || !kx_getvar("KXAPP", app, sizeof app))
    return -1;
  if (count < 0 || (count > 0 && (!ids || !numbers))) return -1;
  for (int k = 0; k < count; ++k) ids[k] = CT_TAG_NONE;
  return global_tag_in_domain(ids, count, numbers, app, domain);
}

namespace {

// The reason a global table could not be read, from the container's code:
// the system's own for a failed open (and for a failed read that left one),
// EIO for a read that failed or ran past the end of the file without one,
// EAGAIN for a table set that a generator run is putting in place, EINVAL
// for a file that holds no table of global tags.
int global_read_errno(int rc, int err) {
  switch (rc) {
    case CT_EOPEN:
    case CT_EREAD:
    case CT_ESEEK: return err ? err : EIO;
    case CT_ECUT: return EAGAIN;
    case CT_ENOMEM: return ENOMEM;
    default: return EINVAL;
  }
}

}  // namespace

int global_tag_in_domain(uint32_t* ids, int count, const uint32_t* numbers, const char* app_dir,
                         const char* domain) {
  if (!app_dir || !domain || count < 0 || (count > 0 && (!ids || !numbers))) {
    errno = EINVAL;
    return -1;
  }
  char rel[PATH_TEXT_SIZE];
  if (fmt_snprintf(rel, sizeof rel, "%s/ct/global.ct", domain) >= static_cast<int>(sizeof rel)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (char* p = rel; *p; ++p) *p = ascii_lower(*p);
  CtFile ct{};
  int rc = ct_open(&ct, app_dir, rel);
  if (rc != CT_OK) {
    // The open's own errno only: a header read that failed may follow a
    // look for a generator run's marker, whose errno says nothing of it.
    errno = global_read_errno(rc, rc == CT_EOPEN ? errno : 0);
    return -1;
  }
  errno = 0;
  rc = ct.table_count < 1 ? CT_ENOTABLE : ct_select_table(&ct, 0);
  if (rc == CT_OK && ct.entry.record_size != GLOBAL_CT_RECORD_SIZE) rc = CT_ENOTABLE;
  int missing = 0;
  for (int k = 0; k < count; ++k)
    if (ct_tag_segment(ids[k]) == 0xFFFF) ++missing;
  int filled = 0;
  constexpr uint32_t kChunk = 512;
  uint8_t buf[kChunk * GLOBAL_CT_RECORD_SIZE];
  const uint32_t n = rc == CT_OK ? ct.entry.record_count : 0;
  for (uint32_t first = 0; first < n && filled < missing; first += kChunk) {
    uint32_t take = n - first < kChunk ? n - first : kChunk;
    // A record that cannot be read is no answer: the tag may be in it.
    if ((rc = ct_read_records(&ct, buf, first, take)) != CT_OK) break;
    for (uint32_t i = 0; i < take && filled < missing; ++i) {
      GlobalCtRecord r;
      global_ct_decode(&r, buf + i * GLOBAL_CT_RECORD_SIZE);
      for (int k = 0; k < count; ++k)
        if (numbers[k] == r.number && ct_tag_segment(ids[k]) == 0xFFFF) {
          ids[k] = r.tag_id;
          ++filled;
          break;
        }
    }
  }
  const int err = rc == CT_OK ? 0 : global_read_errno(rc, errno);
  ct_close(&ct);
  if (rc != CT_OK) {
    errno = err;
    return -1;
  }
  return filled;
}

int global_tag_in_domain_chain(uint32_t* ids, int count, const uint32_t* numbers,
                               const char* app_dir, const char* domain) {
  if (!app_dir || !domain || count < 0 || (count > 0 && (!ids || !numbers))) return -1;
  for (int k = 0; k < count; ++k) ids[k] = CT_TAG_NONE;
  CtFile ct{};
  if (ct_open(&ct, app_dir, RTM_DOMAIN_CT) != CT_OK) return -1;
  if (ct.table_count < 1 || ct_select_table(&ct, 0) != CT_OK ||
      ct.entry.record_size != DOMAIN_RECORD_SIZE) {
    ct_close(&ct);
    return -1;
  }
  // A table whose records cannot be read names no parents.
  uint8_t* raw = nullptr;
  uint32_t n = ct.entry.record_count;
  if (read_all(&ct, &raw, nullptr, 0) != 0) n = 0;
  ct_close(&ct);
  bool* visited = static_cast<bool*>(calloc(n ? n : 1, sizeof(bool)));
  if (!visited) {
    free(raw);
    return -1;
  }
  const char* current = domain;
  char parent_name[sizeof(DomainRecord{}.parent)];
  int total = 0;
  for (;;) {
    // The current domain's record, searched among all records.
    DomainRecord rec{};
    uint32_t index = n;
    for (uint32_t i = 0; i < n; ++i) {
      domain_record_decode(&rec, raw + static_cast<size_t>(i) * DOMAIN_RECORD_SIZE);
      if (same_name(rec.name, current)) {
        index = i;
        break;
      }
    }
    // Back at a record already walked: the chain is a cycle and ends here.
    if (index < n && visited[index]) break;
    int found = global_tag_in_domain(ids, count, numbers, app_dir, current);
    if (found > 0) total += found;
    if (total >= count || index == n) break;
    visited[index] = true;
    const char* parent = skip_blanks(rec.parent);
    if (!*parent) break;
    copy_field(parent_name, sizeof parent_name, parent);
    current = parent_name;
  }
  free(visited);
  free(raw);
  return total;
}

namespace {

// The stamp of one folder's table files (see rtm_tables_stamp); false
// when a look failed (a folder that is not there is no failure).
bool folder_stamp(const char* app_dir, const char* rel, uint64_t* out) {
  char full[PATH_TEXT_SIZE];
  char real[PATH_TEXT_SIZE];
  if (path_make_full_n(full, sizeof full, app_dir, rel) != 0 || path_resolve_text(full, real, sizeof real) != 0)
    return false;
  DIR* d = opendir(real);
  if (!d) {
    *out = 1;
    return errno == ENOENT;
  }
  uint64_t sum = 0;
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (!e) {
      whole = whole && errno == 0;
      break;
    }
    const size_t n = strlen(e->d_name);
    if (e->d_name[0] == '.' || n < 4 || strcasecmp(e->d_name + n - 3, ".ct") != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = false;
      continue;
    }
    const uint64_t id[5] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                            static_cast<uint64_t>(st.st_mtim.tv_nsec)};
    sum += kx_fnv1a(kx_fnv1a(KX_FNV_BASIS, e->d_name, n + 1), id, sizeof id);
  }
  closedir(d);
  *out = kx_fnv1a(KX_FNV_BASIS, &sum, sizeof sum);
  return whole;
}

}  // namespace

uint64_t rtm_tables_stamp(const char* app_dir, const char* domain) {
  if (!app_dir || !domain) return 0;
  char rel[PATH_TEXT_SIZE];
  size_t n = 0;
  for (; domain[n] && n + 4 < sizeof rel; ++n) rel[n] = ascii_lower(domain[n]);
  memcpy(rel + n, "/ct", 4);
  uint64_t top = 0, own = 0;
  if (!folder_stamp(app_dir, "ct", &top) || !folder_stamp(app_dir, rel, &own)) return 0;
  const uint64_t stamp = top * 31 + own;
  return stamp ? stamp : 1;
}
