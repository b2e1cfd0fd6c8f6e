// Kernel information: getters of the current database's tables, texts,
// environment, clock, and the text dumps of the segment and type tables.
// Without a current database every getter fails (-1), except that the counts
// of segments and data types are 0.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

// Text written into a caller's buffer of a given size, never past it.
struct textbuf {
  char* p;
  size_t cap;
  // Stays below cap, and p[len] is the terminator after each put, so the next piece starts by
  // overwriting it.
  size_t len;
  // Set by the first piece that does not fit; from then on put does nothing, so no later, shorter
  // piece can follow a gap.
  bool cut;
};

// Appends one formatted piece whole or not at all. Callers make many calls without checking and
// look at cut once at the end.
__attribute__((format(printf, 2, 3))) void put(textbuf* t, const char* fmt, ...) {
  if (t->cut) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(t->p + t->len, t->cap - t->len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the piece needs without its terminator, so a length equal to the
  // room left is already too long. With cap 10 and len 6, three characters fit and bring len to 9;
  // four return 4 >= 4 and are cut.
  if (n < 0 || static_cast<size_t>(n) >= t->cap - t->len) {
    t->cut = true;
    t->p[t->len] = 0;  // keep only whole pieces
    return;
  }
  t->len += static_cast<size_t>(n);
}

// Stricter than testing kx_g.hdr alone: a header that is still attached but marked removed fails
// as well. The domain getters and kx_get_name use it; the other getters here test only the
// pointer.
bool ready() { return kx_g.hdr && kx_g.hdr->state != KX_STATE_REMOVED; }

}  // namespace

extern "C" {

// Bytes per element, chosen by kind. Only a numeric type takes its size from the record; message
// and mailbox types use the descriptor sizes, not usize or ksize. A null record or an unknown kind
// gives -1.
int kx_caller_stride(const ktype* t) {
  if (!t) return -1;
  switch (t->kind) {
    case KX_KIND_NUMERIC:
      return t->usize;
    case KX_KIND_DIGITAL:
      return 2;
    case KX_KIND_MESSAGE:
      return KX_MSG_DESC_SIZE;
    case KX_KIND_MAILBOX:
      return KX_MBX_DESC_SIZE;
    default:
      return -1;
  }
}

int kx_get_nsegs(void) { return kx_g.hdr ? static_cast<int>(kx_g.hdr->nsegs) : 0; }

int kx_get_seg(int index, kseginfo* out) {
  kgd* h = kx_g.hdr;
  // The index must pass both the count in the header and this process's own nsegmap, so a segment
  // counted in the header but beyond nsegmap fails here.
  if (!h || !out || index < 0 || static_cast<uint32_t>(index) >= h->nsegs || static_cast<uint32_t>(index) >= kx_g.nsegmap)
    return -1;
  const kseg* s = &kx_segtab()[index];
  if (!s->base) return -1;
  out->base = s->base;
  out->size = s->size;
  out->used = s->used;
  out->free = s->free;
  return 0;
}

int kx_get_nmems(void) { return kx_g.hdr ? static_cast<int>(kx_g.hdr->nmems) : 0; }

int kx_get_mem(int index, kmem* out) {
  kgd* h = kx_g.hdr;
  // The index is held to nmems, the records in use, while the lookup below asks for the table at
  // its full capacity of max_mems records.
  if (!h || !out || index < 0 || static_cast<uint32_t>(index) >= h->nmems) return -1;
  const kmem* m = static_cast<const kmem*>(kx_hdr_table(h->a_kmem, sizeof(kmem) * h->max_mems));
  if (!m || !m[index].a_base) return -1;
  memcpy(out, &m[index], sizeof *out);
  return 0;
}

int kx_dump_mems(char* buf, int size) {
  // At least one byte is needed for the terminator written below, which also makes len < cap true
  // before the first put.
  if (!buf || size < 1) return -1;
  textbuf t{buf, static_cast<size_t>(size), 0, false};
  buf[0] = 0;
  put(&t, "Dump of Kernel Memory Table:\n");
  put(&t, "###:   address #used  used #free  free\n");
  kgd* h = kx_g.hdr;
  const kmem* m = h ? static_cast<const kmem*>(kx_hdr_table(h->a_kmem, sizeof(kmem) * h->max_mems)) : nullptr;
  // Without a table, or when the critical section cannot be entered, the dump holds just its two
  // heading lines and still returns 0; only a cut text gives -1.
  if (m && kx_crit_enter(-1) == 0) {
    for (uint32_t i = 0; i < h->nmems; ++i) {
      kmem r;
      memcpy(&r, &m[i], sizeof r);  // packed record: copied, never referenced
      // Used and free space are counted in units and printed in bytes: 12 used units of 16 bytes
      // show as 192.
      put(&t, "%3u: x%08lX %5u %5lu %5u %5lu\r\n", i, static_cast<unsigned long>(r.a_base),
          static_cast<unsigned>(r.used_blocks), static_cast<unsigned long>(r.used_units) * r.unit,
          static_cast<unsigned>(r.free_blocks), static_cast<unsigned long>(r.free_units) * r.unit);
    }
    kx_crit_leave(-1);
  }
  return t.cut ? -1 : 0;
}

int kx_dump_segs(char* buf, int size) {
  if (!buf || size < 1) return -1;
  textbuf t{buf, static_cast<size_t>(size), 0, false};
  buf[0] = 0;
  put(&t, "Dump of Kernel Segment Table:\n");
  put(&t, "###:   address  size  used  free\n");
  kgd* h = kx_g.hdr;
  for (uint32_t i = 0; h && i < h->nsegs && i < kx_g.nsegmap; ++i) {
    const kseg* s = &kx_segtab()[i];
    // Entries without a base are skipped but keep their index, so the printed numbers can have
    // gaps.
    if (!s->base) continue;
    put(&t, "%3u: x%08lX %5lu %5lu %5lu\r\n", i, static_cast<unsigned long>(s->base),
        static_cast<unsigned long>(s->size), static_cast<unsigned long>(s->used),
        static_cast<unsigned long>(s->free));
  }
  return t.cut ? -1 : 0;
}

int kx_get_ntypes(void) {
  // A failed entry also gives 0, so a caller cannot tell it from an empty type table.
  if (!kx_g.hdr || kx_crit_enter(-1) != 0) return 0;
  int n = static_cast<int>(kx_g.hdr->ntypes);
  kx_crit_leave(-1);
  return n;
}

// Copies the descriptive fields one by one; a_values, chg_size and val_size in the caller's record
// keep their old contents. On failure the record is not touched at all.
int kx_get_type(int type, ktype* out) {
  ktype* st = kx_g.hdr ? kx_ktype() : nullptr;
  if (!st || !out || kx_crit_enter(-1) != 0) return -1;
  int rc = -1;
  // The count is read inside the critical section because kx_update_types fills new records and
  // then raises ntypes inside the same section.
  if (type >= 0 && static_cast<uint32_t>(type) < kx_g.hdr->ntypes) {
    const ktype* s = &st[type];
    out->kind = s->kind;
    out->max = s->max;
    out->usize = s->usize;
    out->ksize = s->ksize;
    out->ltype = s->ltype;
    out->local = s->local;
    memcpy(out->name, s->name, 16);
    rc = 0;
  }
  kx_crit_leave(-1);
  return rc;
}

int kx_dump_types(char* buf, int size) {
  if (!buf || size < 1) return -1;
  textbuf t{buf, static_cast<size_t>(size), 0, false};
  buf[0] = 0;
  put(&t, "Dump of Kernel Data Type Table:\n");
  put(&t, "type:   address  stat   max  usiz  ksiz\n");
  ktype* st = kx_g.hdr ? kx_ktype() : nullptr;
  if (st && kx_crit_enter(-1) == 0) {
    for (uint32_t i = 0; i < kx_g.hdr->ntypes; ++i)
      put(&t, "%4u: x%04X %5u %5u %5u\r\n", i, static_cast<unsigned>(st[i].kind), static_cast<unsigned>(st[i].max),
          static_cast<unsigned>(st[i].usize), static_cast<unsigned>(st[i].ksize));
    kx_crit_leave(-1);
  }
  return t.cut ? -1 : 0;
}

int kx_dump_procs(char* buf, int size) {
  if (!buf || size < 1) return -1;
  textbuf t{buf, static_cast<size_t>(size), 0, false};
  buf[0] = 0;
  put(&t, "Dump of Client Process Table:\n");
  put(&t, "id:  type  stat errno   pid   tid  prty  lock  link   req   sig name\n");
  kinst* in = kx_g.hdr ? kx_kinst() : nullptr;
  // Only the process table of the first instance is dumped, so at least one instance must exist
  // before in[0] is read.
  if (in && kx_g.hdr->ninst > 0 && kx_crit_enter(-1) == 0) {
    for (int s = 0; s < KX_NSLOTS; ++s) {
      const kproc* p = &in[0].procs[s];
      // Bit 0 of status marks the slots to print; the others are passed over, and the id column
      // stays the slot number.
      if (!(p->status & 1)) continue;
      char name[32];
      // The %s below needs a terminated string, so the name goes through a local copy limited to
      // 32 bytes.
      kx_copy_field(name, p->name, sizeof name);
      put(&t, "%2d: x%04X x%04X %5d %5lu x%04X %5u %5u x%04X %s\r\n", s, static_cast<unsigned>(p->type_flags),
          static_cast<unsigned>(p->status), static_cast<int>(p->err), static_cast<unsigned long>(p->pid),
          static_cast<unsigned>(p->priority), static_cast<unsigned>(p->lock_depth), static_cast<unsigned>(p->qclass),
          static_cast<unsigned>(p->sig_pending), name);
    }
    kx_crit_leave(-1);
  }
  return t.cut ? -1 : 0;
}

// Linear search that returns the first domain whose name matches in its 16-byte field; out is
// written only on a match.
int kx_get_kusr(const char* domain, kusr* out) {
  if (!ready() || !domain || !out) return -1;
  kusr* d = kx_kusr();
  for (uint32_t i = 0; d && i < kx_g.hdr->ndomains; ++i)
    if (kx_name_eq(d[i].name, domain, 16)) {
      memcpy(out, &d[i], sizeof *out);
      return 0;
    }
  return -1;
}

int kx_get_nkusrs(void) { return ready() ? static_cast<int>(kx_g.hdr->ndomains) : -1; }

int kx_nth_kusr(int index, kusr* out) {
  if (!ready() || !out || index < 0 || static_cast<uint32_t>(index) >= kx_g.hdr->ndomains || !kx_kusr()) return -1;
  memcpy(out, &kx_kusr()[index], sizeof *out);
  return 0;
}

int kx_get_kinst(const char* domain, const char* user, kinst* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  // Set before any check that can fail, because 0 is a valid domain index: after a failure the
  // record names no domain instead of the first one.
  out->domain = 0xFFFFFFFFu;
  kinst* in = kx_g.hdr ? kx_kinst() : nullptr;
  kusr* d = kx_g.hdr ? kx_kusr() : nullptr;
  if (!in || !d || !domain || !user || kx_crit_enter(-1) != 0) return -1;
  int rc = -1;
  for (uint32_t k = 0; k < kx_g.hdr->ninst; ++k) {
    // The domain number must be checked first, since the name comparison uses it as an index into
    // the domain table.
    if (in[k].domain < kx_g.hdr->ndomains && kx_name_eq(in[k].user, user, 16) &&
        kx_name_eq(d[in[k].domain].name, domain, 16)) {
      // Only these four fields are filled in; the rest of the record, user name included, stays
      // zero.
      out->in_use = in[k].in_use;
      out->domain = in[k].domain;
      out->restart_req = in[k].restart_req;
      out->signal_req = in[k].signal_req;
      rc = 0;
      break;
    }
  }
  kx_crit_leave(-1);
  return rc;
}

int kx_get_nkinsts(void) { return kx_g.hdr ? static_cast<int>(kx_g.hdr->ninst) : -1; }

// Unlike kx_get_kinst, this fills in the user name and leaves domain at 0 on failure, so the
// return code must be checked before domain is used.
int kx_nth_kinst(int index, kinst* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  kinst* in = kx_g.hdr ? kx_kinst() : nullptr;
  if (!in || index < 0 || static_cast<uint32_t>(index) >= kx_g.hdr->ninst) return -1;
  out->in_use = in[index].in_use;
  out->domain = in[index].domain;
  memcpy(out->user, in[index].user, sizeof out->user);
  out->restart_req = in[index].restart_req;
  out->signal_req = in[index].signal_req;
  return 0;
}

// selector is a bit mask: 1 writes restart_req, 2 writes signal_req, 3 writes both within one
// critical section. With neither bit set nothing changes and the call still returns 0.
int kx_set_kinst(int index, int selector, const kinst* rec) {
  kinst* in = kx_g.hdr ? kx_kinst() : nullptr;
  if (!in || !rec || index < 0 || static_cast<uint32_t>(index) >= kx_g.hdr->ninst) return -1;
  if (kx_crit_enter(-1) != 0) return -1;
  if (selector & 1) in[index].restart_req = rec->restart_req;
  if (selector & 2) in[index].signal_req = rec->signal_req;
  kx_crit_leave(-1);
  return 0;
}

// Mode 0 reads the stored record into rec and mode 1 replaces it from rec. Both copy the whole
// record inside the critical section, so a reader here never gets half of another caller's write.
int kx_last_newconfig(int mode, knewconfig* rec) {
  if (!kx_g.hdr || !rec || (mode != 0 && mode != 1)) return -1;
  if (kx_crit_enter(-1) != 0) return -1;
  if (mode == 1)
    memcpy(&kx_g.hdr->newconfig, rec, sizeof *rec);
  else
    memcpy(rec, &kx_g.hdr->newconfig, sizeof *rec);
  kx_crit_leave(-1);
  return 0;
}

int kx_get_version(void) { return kx_g.hdr ? static_cast<int>(kx_g.hdr->version) : -1; }

int kx_get_name(char* buf, int size) {
  if (!ready() || !buf || size < 1) return -1;
  // The length is bounded by the field, so a stored name that fills it without a terminator is not
  // read past its end.
  size_t n = strnlen(kx_g.hdr->name, sizeof kx_g.hdr->name);
  // A long name is shortened and the call still succeeds: 10 characters with size 8 give the first
  // 7 and a terminator.
  if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
  memcpy(buf, kx_g.hdr->name, n);
  buf[n] = 0;
  return 0;
}

// The first argument is ignored. No buffer size is passed in, so the caller must provide room for
// 64 bytes.
int kx_get_pgm_dir(int, char* buf) {
  if (!kx_g.hdr || !buf) return -1;
  kx_copy_field(buf, kx_g.hdr->pgm_dir, 64);
  return 0;
}

// Same contract as kx_get_pgm_dir: an ignored first argument and a buffer of 64 bytes.
int kx_get_app_dir(int, char* buf) {
  if (!kx_g.hdr || !buf) return -1;
  kx_copy_field(buf, kx_g.hdr->app_dir, 64);
  return 0;
}

const char* kx_get_title(void) {
  static char title[80];
  // Formatted on the first call only; later calls find the first character set and return the same
  // static buffer, which the caller must not free.
  if (!title[0]) snprintf(title, sizeof title, "Tavolan %s version %d.%d", "Linux", 6, 96);
  return title;
}

const char* kx_get_copyrt(void) { return "Tavolan real-time kernel"; }

char* kx_getvar(const char* name, char* buf, int size) {
  if (!name || !buf || size < 1) return nullptr;
  const char* v = getenv(name);
  // The terminator counts: a value of 7 characters needs size 8. An empty value is a success,
  // distinct from an unset variable.
  if (!v || strlen(v) + 1 > static_cast<size_t>(size)) return nullptr;  // the buffer stays as it was
  memcpy(buf, v, strlen(v) + 1);
  return buf;
}

// Either pointer may be null to skip that half. The tick and the wall-clock time are separate
// readings.
int kx_get_tick(uint32_t* tick, ktime* now) {
  if (tick) *tick = kxos_tick_ms();
  if (now) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    now->hour = static_cast<uint16_t>(tm.tm_hour);
    now->minute = static_cast<uint16_t>(tm.tm_min);
    now->second = static_cast<uint16_t>(tm.tm_sec);
    // One hundredth of a second is 10,000,000 ns, and the division rounds down: 987,654,321 ns
    // gives 98.
    now->hundredths = static_cast<uint16_t>(ts.tv_nsec / 10000000);
    now->day = static_cast<uint16_t>(tm.tm_mday);
    // struct tm counts months from 0 and years from 1900, while weekday is passed on unchanged
    // with Sunday as 0.
    now->month = static_cast<uint16_t>(tm.tm_mon + 1);
    now->year = static_cast<uint16_t>(tm.tm_year + 1900);
    now->weekday = static_cast<uint16_t>(tm.tm_wday);
  }
  return 0;
}

// Defines one data type in place, for a type whose storage is not set up:
// kind and user size are checked as a type table's are, the derived record
// is written back. The type stays without storage, so tag access refuses it
// (KX_EBADTAG) until a type-table update gives it storage.
int kx_set_type(int type, ktype* rec) {
  kgd* h = kx_g.hdr;
  ktype* st = h ? kx_ktype() : nullptr;
  if (!st || !rec || type < 0 || kx_crit_enter(-1) != 0) return -1;
  int rc = -1;
  // Stays 0 for a digital type, as in derive.
  uint16_t ksize = 0;
  bool ok = true;
  switch (rec->kind) {
    case KX_KIND_NUMERIC: ok = rec->usize != 0 && rec->usize % 2 == 0; ksize = rec->usize; break;
    case KX_KIND_DIGITAL: ok = rec->usize == 2; break;
    case KX_KIND_MESSAGE: ok = rec->usize == 8; ksize = 8; break;
    case KX_KIND_MAILBOX: ok = rec->usize == 22; ksize = 20; break;
    default: ok = false;
  }
  kinst* in = kx_kinst();
  // Starts nonzero so that a missing instance table or an index outside the type table counts as
  // storage present and the call is refused.
  uint32_t chg = 1;
  // Each type has an 8-byte pair of addresses in an instance's storage, the change area first and
  // the values second, so type 3 is read at offset 24. The pair need not be aligned, hence the
  // memcpy.
  if (in && static_cast<uint32_t>(type) < h->ntypes) memcpy(&chg, kx_at<char>(in[0].a_storage + 8u * type), 4);
  // Both signs of storage must be absent. A type that kx_update_types added with a maximum of 0
  // has chg_size 0, and storage_pass skipped it, so it can still be defined here.
  if (ok && static_cast<uint32_t>(type) < h->ntypes && st[type].chg_size == 0 && chg == 0) {
    ktype* s = &st[type];
    s->kind = rec->kind;
    s->max = rec->max;
    s->usize = rec->usize;
    s->ksize = ksize;
    s->ltype = rec->ltype;
    // ksize is the only field written back to the caller; name and local in rec are not stored
    // either.
    rec->ksize = ksize;
    rc = 0;
  }
  kx_crit_leave(-1);
  return rc;
}

// Queue attachment is not needed by this kernel: the calls do nothing.
int kx_attach_queue(void) { return -1; }
int kx_detach_queue(void) { return -1; }

}  // extern "C"
