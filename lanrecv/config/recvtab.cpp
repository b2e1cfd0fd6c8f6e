// Receive tables: built from netwharf.ct, cached in netwharf.dat.
//
// Cache file (little-endian, no magic; the layout the task has always used):
//   u32 CT time, u32 groups time, u32 group count;
//   per group: char[256] name, u32 table count;
//   per table: u32 tag count; per type 0..5: u32 count, then per entry
//   u32 tag id, u32 name size (length + 1), the name and its zero.
//
// Reading the cache: the file is read whole into one image and checked as it
// is parsed: every count and size against the bytes left, each name's zero
// where its size says (a name is at most 48 characters), the type counts
// against the tag count, every group name against net/groups, no bytes left
// over. The names point into the image; nothing is copied. Anything else makes the cache unusable and the tables are rebuilt
// from netwharf.ct; a partly read cache changes nothing. The cache is used
// only when its stored times equal the current modification times of
// netwharf.ct and net/groups and its own modification time is later than
// both (nanoseconds), so a table rewritten within the same second is never
// served from a stale cache. It is written to a temporary file and renamed.
//
// Table order within a group: each table read is put at the front of its
// group's list, so after a rebuild the file's last table is searched first
// and after a cache load the file's first (the cache holds the list order).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "lanrecv/config/netcfg.h"
#include "lanrecv/session/landiag.h"
#include "runtime/rtmtables.h"

namespace {

constexpr size_t kMaxCacheFile = 1u << 30;
constexpr size_t kGroupBytes = NW_NAME_MAX + 4;
constexpr size_t kTableMinBytes = 4 + 4 * NW_TYPES;
constexpr size_t kEntryMinBytes = 4 + 4 + 1;

bool name_less(const NwRecvTag& a, const NwRecvTag& b) { return strcmp(a.name, b.name) < 0; }

void free_table(NwRecvTable* t) {
  free(t->all);
  free(t->arena);
  free(t);
}

// <app>/<domain>/ct/<file> resolved to a Linux path.
bool ct_path(const NwConfig* cfg, const char* file, char* out, size_t size) {
  char domain[17];
  if (!kx_getvar("KXDOMAIN", domain, sizeof domain)) return false;
  char text[1024];
  if (snprintf(text, sizeof text, "%s/%s/ct/%s", cfg->app_dir, domain, file) >= static_cast<int>(sizeof text))
    return false;
  return path_resolve_text(text, out, size) == 0;
}

bool app_path(const NwConfig* cfg, const char* rel, char* out, size_t size) {
  char text[1024];
  if (snprintf(text, sizeof text, "%s/%s", cfg->app_dir, rel) >= static_cast<int>(sizeof text)) return false;
  return path_resolve_text(text, out, size) == 0;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

struct Times {
  struct stat ct;
  struct stat groups;
};

bool source_times(const NwConfig* cfg, Times* t) {
  char ct[PATH_MAX], groups[PATH_MAX];
  return ct_path(cfg, "netwharf.ct", ct, sizeof ct) && app_path(cfg, "net/groups", groups, sizeof groups) &&
         stat(ct, &t->ct) == 0 && stat(groups, &t->groups) == 0;
}

void task_message(NwConfig* cfg, const char* text) {
  if (cfg->task_message) cfg->task_message(cfg->hook_ctx, text);
}

// Bounded reader over the cache image.
struct Cursor {
  const uint8_t* p;
  size_t left;
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = ct_get_u32(p);
    p += 4;
    left -= 4;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (left < n) return nullptr;
    const uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  }
};

// One table of the cache; null when the bytes do not form one.
NwRecvTable* parse_cached_table(Cursor* c) {
  uint32_t total;
  if (!c->u32(&total) || total > c->left / kEntryMinBytes) return nullptr;
  NwRecvTable* t = static_cast<NwRecvTable*>(calloc(1, sizeof(NwRecvTable)));
  if (!t) return nullptr;
  // Every entry is filled below before the table is used.
  t->all = static_cast<NwRecvTag*>(malloc((total ? total : 1) * sizeof(NwRecvTag)));
  if (!t->all) {
    free(t);
    return nullptr;
  }
  t->total = total;
  uint32_t at = 0;
  for (int type = 0; type < NW_TYPES; type++) {
    uint32_t n;
    if (!c->u32(&n) || n > total - at) {
      free_table(t);
      return nullptr;
    }
    t->count[type] = n;
    t->entries[type] = t->all + at;
    // Local copies of the cursor keep the hot loop in registers.
    const uint8_t* p = c->p;
    size_t left = c->left;
    for (uint32_t k = 0; k < n; k++) {
      if (left < 8) {
        free_table(t);
        return nullptr;
      }
      uint32_t id = ct_get_u32(p);
      uint32_t size = ct_get_u32(p + 4);
      p += 8;
      left -= 8;
      if (size < 1 || size > NW_BIND_NAME_MAX + 1 || size > left || p[size - 1] != 0) {
        free_table(t);
        return nullptr;
      }
      NwRecvTag* e = &t->all[at + k];
      e->id = id;
      e->name = reinterpret_cast<const char*>(p);
      p += size;
      left -= size;
    }
    c->p = p;
    c->left = left;
    at += n;
  }
  if (at != total) {
    free_table(t);
    return nullptr;
  }
  return t;
}

// Builds one receive table from the selected table of netwharf.ct.
NwRc read_ct_table(NwConfig* cfg, CtFile* ct, NwRecvTable** out) {
  uint32_t n = ct->entry.record_count;
  NwRecvTable* t = static_cast<NwRecvTable*>(calloc(1, sizeof(NwRecvTable)));
  if (!t) return NW_MEMORY;
  t->all = static_cast<NwRecvTag*>(calloc(n, sizeof(NwRecvTag)));
  t->arena = static_cast<char*>(calloc(n, NW_BIND_NAME_MAX + 1));
  std::vector<uint8_t> raw;
  std::vector<NwRecvTag> by_type[NW_TYPES];
  if (!t->all || !t->arena) {
    free_table(t);
    return NW_MEMORY;
  }
  raw.resize(static_cast<size_t>(NW_RECV_BATCH) * NW_RECV_RECORD_SIZE);
  uint32_t ids[NW_RECV_BATCH];
  int16_t types[NW_RECV_BATCH];
  uint32_t used = 0;
  for (uint32_t first = 0; first < n; first += NW_RECV_BATCH) {
    uint32_t batch = n - first < NW_RECV_BATCH ? n - first : NW_RECV_BATCH;
    if (ct_read_records(ct, raw.data(), first, batch) != CT_OK) {
      free_table(t);
      return NW_RECVCTREC;
    }
    NwRecvRecord rec[1];
    for (uint32_t k = 0; k < batch; k++) ids[k] = ct_get_u32(&raw[k * NW_RECV_RECORD_SIZE]);
    if (kx_get_tag_info(ids, static_cast<int>(batch), types, nullptr) < 0) {
      // Per-tag codes tell which ones are unknown; nothing more to do here.
    }
    for (uint32_t k = 0; k < batch; k++) {
      if (types[k] < 0 || types[k] >= NW_TYPES) {
        task_message(cfg, msg_get("UNKNRTAG"));
        continue;
      }
      nw_decode_recv_record(rec, &raw[k * NW_RECV_RECORD_SIZE]);
      char* name = t->arena + static_cast<size_t>(used) * (NW_BIND_NAME_MAX + 1);
      str_copy_cut(name, NW_BIND_NAME_MAX + 1, rec->alias[0] ? rec->alias : rec->name);
      by_type[types[k]].push_back(NwRecvTag{rec->id, name});
      used++;
    }
  }
  uint32_t at = 0;
  for (int type = 0; type < NW_TYPES; type++) {
    std::stable_sort(by_type[type].begin(), by_type[type].end(), name_less);
    t->entries[type] = t->all + at;
    t->count[type] = static_cast<uint32_t>(by_type[type].size());
    std::copy(by_type[type].begin(), by_type[type].end(), t->all + at);
    at += t->count[type];
  }
  t->total = at;
  *out = t;
  return NW_OK;
}

NwRc rebuild(NwConfig* cfg) {
  char domain[17];
  if (!kx_getvar("KXDOMAIN", domain, sizeof domain)) return NW_NODOMAIN;
  char dir[1024];
  snprintf(dir, sizeof dir, "%s/%s/ct", cfg->app_dir, domain);
  CtFile ct{};
  if (ct_open(&ct, dir, "netwharf.ct") != CT_OK) return NW_NORECVCT;
  if (ct.table_count == 0) {
    ct_close(&ct);
    return NW_NORECVREC;
  }
  NwRc rc = NW_OK;
  for (uint32_t i = 0; i < ct.table_count && rc == NW_OK; i++) {
    if (ct_select_table(&ct, i) != CT_OK) {
      rc = NW_RECVCTNDX;
      break;
    }
    if (ct.entry.record_count == 0) continue;
    if (ct.entry.header_size != NW_RECV_HEADER_SIZE || ct.entry.record_size != NW_RECV_RECORD_SIZE) {
      rc = NW_INVRCT;
      break;
    }
    uint8_t header[NW_RECV_HEADER_SIZE];
    if (ct_read_table_header(&ct, header) != CT_OK) {
      rc = NW_RECVCTHDR;
      break;
    }
    char gname[NW_RECV_HEADER_SIZE + 1];
    ct_get_text(gname, header, NW_RECV_HEADER_SIZE);
    NwGroup* g = nw_find_group(cfg, gname[0] ? gname : "ALL", false);
    if (!g) {
      LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: Group %s is invalid", gname);
      rc = NW_INVRGROUP;
      break;
    }
    NwRecvTable* t = nullptr;
    rc = read_ct_table(cfg, &ct, &t);
    if (rc == NW_OK) {
      t->next = g->tables;
      g->tables = t;
    }
  }
  ct_close(&ct);
  if (rc != NW_OK) return rc;
  uint32_t id = CT_TAG_NONE, number = NW_GLOBAL_LANTAG;
  if (kx_global_tag(&id, 1, &number) <= 0 || (id & 0xFFFFu) == NW_NO_SEGMENT)
    task_message(cfg, msg_get("NOGTKXLAN"));
  return nw_write_cache(cfg);
}

bool cache_temp(const char* name, void*) { return strcmp(name, "netwharf.dat") == 0; }

// A cache write killed midway leaves its temporary file beside the cache:
// each start removes such leftovers (a folder that cannot be read keeps
// them for a later start; the cache itself is read or rebuilt as before).
void sweep_cache_temps(const NwConfig* cfg) {
  char dat[PATH_MAX];
  if (!ct_path(cfg, "netwharf.dat", dat, sizeof dat)) return;
  char* slash = strrchr(dat, '/');
  if (!slash) return;
  *slash = 0;
  if (afile_sweep(dat[0] ? dat : "/", cache_temp, nullptr) < 0)
    LAN_TRACE(LAN_MOD, 'I', 1, "WARNING: leftovers of a cache write in %s not swept (errno %d)", dat, errno);
}

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  ct_put_u32(b, v);
  out->insert(out->end(), b, b + 4);
}

}  // namespace

NwRc nw_index_published(NwConfig* cfg) {
  for (NwGroup* g = cfg->groups; g; g = g->next) {
    for (int type = 0; type < NW_TYPES; type++) {
      NwIdSet* set = &g->published[type];
      free(set->ids);
      *set = NwIdSet{};
      uint64_t n = 0;
      for (NwRecvTable* t = g->tables; t; t = t->next) n += t->count[type];
      if (n == 0) continue;
      set->ids = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
      if (!set->ids) return NW_MEMORY;
      for (NwRecvTable* t = g->tables; t; t = t->next)
        for (uint32_t k = 0; k < t->count[type]; k++) set->ids[set->count++] = t->entries[type][k].id;
      std::sort(set->ids, set->ids + set->count);
    }
  }
  return NW_OK;
}

bool nw_is_published(const NwConfig* cfg, const NwStation* station, uint32_t id, int type) {
  if (type < 0 || type >= NW_TYPES || !station->groups) return false;
  for (int g = 0; g < cfg->ngroups; g++) {
    const NwGroup* group = station->groups[g];
    if (!group) continue;
    const NwIdSet& set = group->published[type];
    if (std::binary_search(set.ids, set.ids + set.count, id)) return true;
  }
  return false;
}

void nw_clear_recv_tables(NwConfig* cfg) {
  for (NwGroup* g = cfg->groups; g; g = g->next) {
    for (int type = 0; type < NW_TYPES; type++) {
      free(g->published[type].ids);
      g->published[type] = NwIdSet{};
    }
    for (NwRecvTable* t = g->tables; t;) {
      NwRecvTable* next = t->next;
      free_table(t);
      t = next;
    }
    g->tables = nullptr;
  }
  free(cfg->cache);
  cfg->cache = nullptr;
  cfg->from_cache = false;
}

bool nw_cache_usable(NwConfig* cfg) {
  char dat[PATH_MAX];
  Times t;
  struct stat ds;
  if (!ct_path(cfg, "netwharf.dat", dat, sizeof dat) || !source_times(cfg, &t) || stat(dat, &ds) != 0) {
    LAN_TRACE(LAN_MOD, 'I', 2, "cache not usable: a file is missing (errno %d)", errno);
    return false;
  }
  FILE* f = fopen(dat, "rbe");
  if (!f) return false;
  uint8_t head[8];
  size_t got = 0;
  const ReadRc rc = rd_block(f, head, sizeof head, &got);
  // A cache whose head cannot be read is not used: the tables are read.
  if (rc == RD_ERROR) LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: cannot read %s: %s", dat, strerror(errno));
  bool ok = rc == RD_DATA && got == sizeof head;
  fclose(f);
  return ok && ct_get_u32(head) == static_cast<uint32_t>(t.ct.st_mtime) &&
         ct_get_u32(head + 4) == static_cast<uint32_t>(t.groups.st_mtime) &&
         later(ds.st_mtim, t.ct.st_mtim) && later(ds.st_mtim, t.groups.st_mtim);
}

NwRc nw_read_cache(NwConfig* cfg) {
  char dat[PATH_MAX];
  if (!ct_path(cfg, "netwharf.dat", dat, sizeof dat)) return NW_CANTOPENBINFILE;
  FILE* f = fopen(dat, "rbe");
  if (!f) {
    LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: could not open binary CT file, path = <%s>, errno = %d", dat, errno);
    return NW_CANTOPENBINFILE;
  }
  struct stat st;
  uint8_t* image = nullptr;
  size_t size = 0;
  if (fstat(fileno(f), &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) <= kMaxCacheFile) {
    size = static_cast<size_t>(st.st_size);
    image = static_cast<uint8_t*>(malloc(size ? size : 1));
    size_t got = 0;
    const ReadRc rc = image && size ? rd_block(f, image, size, &got) : RD_DATA;
    if (image && (rc != RD_DATA || got != size)) {
      // A cache read in part is none: the tables are read instead, and a
      // failed read is named.
      if (rc == RD_ERROR) LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: cannot read %s: %s", dat, strerror(errno));
      free(image);
      image = nullptr;
    }
  }
  fclose(f);
  if (!image) return NW_BADCACHE;
  NwRc rc = nw_parse_cache(cfg, image, size);
  if (rc != NW_OK) LAN_TRACE(LAN_MOD, 'I', 1, "WARNING: cache <%s> is damaged; rebuilt", dat);
  return rc;
}

NwRc nw_parse_cache(NwConfig* cfg, uint8_t* image, size_t size) {
  Cursor c{image, size};
  uint32_t t_ct, t_groups, ngroups;
  std::vector<std::pair<NwGroup*, NwRecvTable*>> read;
  bool ok = c.u32(&t_ct) && c.u32(&t_groups) && c.u32(&ngroups) && ngroups <= c.left / kGroupBytes;
  for (uint32_t g = 0; ok && g < ngroups; g++) {
    const uint8_t* name = c.take(NW_NAME_MAX);
    uint32_t ntables;
    ok = name && memchr(name, 0, NW_NAME_MAX) && c.u32(&ntables) && ntables <= c.left / kTableMinBytes;
    NwGroup* group = ok ? nw_find_group(cfg, reinterpret_cast<const char*>(name), false) : nullptr;
    ok = ok && group;
    for (uint32_t k = 0; ok && k < ntables; k++) {
      NwRecvTable* t = parse_cached_table(&c);
      ok = t != nullptr;
      if (ok) read.emplace_back(group, t);
    }
  }
  if (!ok || c.left != 0) {
    for (auto& gt : read) free_table(gt.second);
    free(image);
    return NW_BADCACHE;
  }
  for (auto& gt : read) {
    gt.second->next = gt.first->tables;
    gt.first->tables = gt.second;
  }
  free(cfg->cache);
  cfg->cache = image;
  cfg->from_cache = true;
  return NW_OK;
}

NwRc nw_write_cache(NwConfig* cfg) {
  Times t;
  char dat[PATH_MAX];
  if (!source_times(cfg, &t) || !ct_path(cfg, "netwharf.dat", dat, sizeof dat)) return NW_CANTOPENBINFILE;
  std::vector<uint8_t> out;
  put_u32(&out, static_cast<uint32_t>(t.ct.st_mtime));
  put_u32(&out, static_cast<uint32_t>(t.groups.st_mtime));
  put_u32(&out, static_cast<uint32_t>(cfg->ngroups));
  for (NwGroup* g = cfg->groups; g; g = g->next) {
    uint8_t name[NW_NAME_MAX];
    ct_put_text(name, sizeof name, g->name);
    name[NW_NAME_MAX - 1] = 0;
    out.insert(out.end(), name, name + NW_NAME_MAX);
    uint32_t ntables = 0;
    for (NwRecvTable* r = g->tables; r; r = r->next) ntables++;
    put_u32(&out, ntables);
    for (NwRecvTable* r = g->tables; r; r = r->next) {
      put_u32(&out, r->total);
      for (int type = 0; type < NW_TYPES; type++) {
        put_u32(&out, r->count[type]);
        for (uint32_t k = 0; k < r->count[type]; k++) {
          const NwRecvTag& e = r->entries[type][k];
          uint32_t size = static_cast<uint32_t>(strlen(e.name)) + 1;
          put_u32(&out, e.id);
          put_u32(&out, size);
          out.insert(out.end(), e.name, e.name + size);
        }
      }
    }
  }
  if (afile_replace(dat, out.data(), out.size(), AFILE_MODE_TARGET, 0) != AFILE_OK) {
    LAN_TRACE(LAN_MOD, 'I', 0,
              "ERROR: could not open binary CT file for writing, path = <%s>, errno = %d", dat, errno);
    return NW_CANTOPENBINFILE;
  }
  return NW_OK;
}

NwRc nw_load_recv_tables(NwConfig* cfg) {
  nw_clear_recv_tables(cfg);
  sweep_cache_temps(cfg);
  NwRc rc = NW_BADCACHE;
  if (nw_cache_usable(cfg)) {
    rc = nw_read_cache(cfg);
    if (rc == NW_OK) LAN_TRACE(LAN_MOD, 'I', 2, "receive tables loaded from the cache");
    else nw_clear_recv_tables(cfg);
  }
  if (rc != NW_OK) rc = rebuild(cfg);
  return rc == NW_OK ? nw_index_published(cfg) : rc;
}
