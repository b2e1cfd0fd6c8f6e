// The task side of the compiled math-and-logic program: registration as task
// "tovren", binding of the tag lists and procedure tables, the main loop over
// the trigger tags, run-time error reports, the EXIT text and the way out.
//
// Main loop (tov_run):
//
//   tov_start -> tov_bind_tags -> tov_bind_procs -> tov_run:
//     kx_change_wait(triggers) --changed--> run the trigger's procedures
//                              --signal---> kx_recv_sig, wait again
//                              --termination flag or interrupt--> tov_stop
//
// Each procedure starts on an empty stack. Lock levels a procedure leaves
// held are released after it, with a message: a held lock would stop every
// other task of the database.
//
// Files read:
// - tags<n>.bin: 44-byte records (i32 id, i32 type, i32 ndims, 8 x i32
//   dims), at most 500 tags and then the end record (type -99); the file size
//   must be a whole number of records ending with the end record.
// - pelda.ct of the domain: the first table of type 2 (26-byte records: u16
//   slot marker, u32 trigger id at 2, u16 kind at 6, name at 8). Records with
//   a marker other than 0xFFFF and kind 1 are, in order, the procedures of
//   the flattened procedure tables. A trigger id with a half of 0xFFFF is no
//   trigger.
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/base/fullio.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/rtlib/tovrt.h"

namespace {

constexpr int STATUS_RUNNING = 1;
constexpr int STATUS_STOPPED = 0;
constexpr int STATUS_ERROR = 2;
constexpr uint16_t STATUS_TEXT_MAX = 1024;
// The text that stands in for a "PROCEXIT" text that is no safe format.
constexpr const char* PROCEXIT_BUILTIN = "TOVREN: procedure exit, code %d";
// A safe EXIT format fills the generated code's 512-byte buffer at most with
// its own characters plus a 2-digit width and an integer.
constexpr size_t PROCEXIT_MAX = 256;

void say(const char* key, const char* text) {
  char buf[1024];
  msg_format(buf, sizeof buf, msg_get(key), text);
  printf("%s\n", buf);
  fflush(stdout);
}

// The text of `key` with one or two numbers, on standard output.
void say_num(const char* key, long a) {
  char buf[1024];
  msg_format(buf, sizeof buf, msg_get(key), a);
  printf("%s\n", buf);
  fflush(stdout);
}
void say_num(const char* key, long a, long b) {
  char buf[1024];
  msg_format(buf, sizeof buf, msg_get(key), a, b);
  printf("%s\n", buf);
  fflush(stdout);
}

void on_signal(int) {
  tov_rt.interrupted = 1;
  kx_set_interrupt();
}

void on_exit_handler() { tov_stop(); }

// A task's control, status or message tag is absent when its type half is
// 0xFFFF.
bool no_tag(uint32_t id) { return (id & 0xFFFFu) == 0xFFFFu; }

// Writes a number into a tag of any numeric or digital type.
void write_number(uint32_t id, int v) {
  ktype kt;
  if (tov_rt.tid < 0 || no_tag(id) || kx_get_type(static_cast<int>(id & 0xFFFF), &kt) != 0) return;
  TOVCELL c;
  c.type = TOV_INT;
  c.val.ival = v;
  unsigned char buf[16];
  if (kt.ltype != KX_LT_MESSAGE && tov_encode_value(kt.ltype, kt.usize, &c, buf)) kx_write(tov_rt.tid, &id, 1, buf);
}

void write_message(const char* text) {
  if (tov_rt.tid < 0 || no_tag(tov_rt.msg_tag)) return;
  char copy[STATUS_TEXT_MAX + 1];
  size_t n = strnlen(text, STATUS_TEXT_MAX);
  memcpy(copy, text, n);
  copy[n] = '\0';
  kx_msgdesc d = {copy, STATUS_TEXT_MAX, static_cast<uint16_t>(n)};
  unsigned char buf[KX_MSG_DESC_SIZE];
  memcpy(buf, &d, sizeof d);
  kx_write(tov_rt.tid, &tov_rt.msg_tag, 1, buf);
}

// The message tag takes the text of `key`, then the status tag the number.
void set_status(const char* key, int status) {
  write_message(msg_get(key));
  write_number(tov_rt.stat_tag, status);
}

// The folder of the running program (from /proc/self/exe).
bool own_folder(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  char* slash = strrchr(out, '/');
  if (!slash) return false;
  *slash = '\0';
  return true;
}

// Reads one tag definition file into `list` and gives each tag its data
// type's logical type and caller size.
bool read_tag_file(const char* path, tov_taglist* list) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  constexpr off_t max_size = static_cast<off_t>(TOV_TAGS_PER_LIST + 1) * TOV_TAGREC_SIZE;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_size;
  size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
  unsigned char* data = ok ? static_cast<unsigned char*>(malloc(size + 1)) : nullptr;
  ok = data && io_read_full(fd, data, size) == IO_OK && tov_parse_tag_file(data, size, list) == 0;
  close(fd);
  free(data);
  for (int i = 0; ok && i < list->count; ++i) {
    TovTag* t = &list->tags[i];
    ktype kt;
    ok = kx_get_type(t->type, &kt) == 0;
    t->ltype = kt.ltype;
    t->usize = kt.usize;
  }
  return ok;
}

// The ML records' triggers, in order, into *out (caller frees); the count,
// or -1 after a message.
int read_ml_triggers(const char* ctfile, uint32_t** out) {
  *out = nullptr;
  CtFile ct{};
  if (ct_open(&ct, nullptr, ctfile) != CT_OK) {
    say("TOVNOCT", ctfile);
    return -1;
  }
  int n = 0, cap = 0, rc = 0;
  uint32_t* list = nullptr;
  for (uint32_t t = 0; t < ct.table_count; ++t) {
    if (ct_select_table(&ct, t) != CT_OK) {
      rc = -1;
      break;
    }
    if (ct.entry.type != PELDA_PROCS) continue;
    if (ct.entry.record_size != MLREC_SIZE) {
      rc = -1;
      break;
    }
    for (uint32_t i = 0; rc == 0 && i < ct.entry.record_count; ++i) {
      uint8_t r[MLREC_SIZE];
      MlRecord ml;
      if (ct_read_record(&ct, r, i) != CT_OK) {
        rc = -1;
        break;
      }
      mlrec_decode(&ml, r);
      if (ml.slot == 0xFFFF || ml.kind != 1) continue;
      if (n == cap) {
        cap = cap ? cap * 2 : 64;
        uint32_t* grown = static_cast<uint32_t*>(realloc(list, sizeof(uint32_t) * static_cast<size_t>(cap)));
        if (!grown) {
          rc = -1;
          break;
        }
        list = grown;
      }
      list[n++] = ml.trigger_tag;
    }
    break;  // the first table of its type only
  }
  ct_close(&ct);
  if (rc != 0) {
    free(list);
    say("TOVBADCT", ctfile);
    return -1;
  }
  *out = list;
  return n;
}

// The application's tag table, {KXAPP}/ct/pelda.ct, resolved.
bool app_ct_path(char* out, size_t size) {
  char app[PATH_MAX] = "";
  if (!kx_getvar("KXAPP", app, sizeof app) && kx_get_app_dir(tov_rt.tid, app) != 0) return false;
  char text[PATH_MAX + 32];
  snprintf(text, sizeof text, "%s/ct/pelda.ct", app);
  return path_resolve_text(text, out, size) == 0;
}

// Selects the first tag declaration table of an open file: true when there
// is one with records of the right size.
bool select_tag_table(CtFile* ct) {
  for (uint32_t t = 0; t < ct->table_count; ++t)
    if (ct_select_table(ct, t) == CT_OK && ct->entry.type == PELDA_TAGS)
      return ct->entry.record_size == TAGDECL_SIZE;
  return false;
}

struct NamedDecl {
  TagDeclRecord rec;
};

bool decl_less(const NamedDecl& a, const NamedDecl& b) { return strcasecmp(a.rec.name, b.rec.name) < 0; }

// Reads every named record of the selected tag table, sorted by name.
bool read_decls(CtFile* ct, std::vector<NamedDecl>* out) {
  uint8_t raw[TAGDECL_SIZE];
  for (uint32_t i = 0; i < ct->entry.record_count; ++i) {
    if (ct_read_record(ct, raw, i) != CT_OK) return false;
    NamedDecl d;
    tagdecl_decode(&d.rec, raw);
    if (d.rec.name[0]) out->push_back(d);
  }
  std::sort(out->begin(), out->end(), decl_less);
  return true;
}

// The kind of a tag table type: what the built code reads and writes it
// as. Digital; analog, floating and long analog (numbers, converted
// between each other); message (text); mailbox. -1 for an unknown type.
int kind_of(int16_t type) {
  switch (type) {
    case 0: return 0;
    case 1: case 2: case 4: return 1;
    case 3: return 2;
    case 5: return 3;
    default: return -1;
  }
}
constexpr int16_t kMailboxType = 5;

// The sizes of a declared dimension list ("" a single value): their
// number, or -1 when the text is no list.
int dim_sizes(const char* dims, uint16_t sizes[TOV_MAX_DIMS]) {
  if (!dims[0]) return 0;
  int n = tagref_parse_dim_list(dims, sizes, TOV_MAX_DIMS);
  return n > 0 && n <= TOV_MAX_DIMS ? n : -1;
}

// Why the tag `now` cannot stand for the build's `was` (TOV_TAG_OK when it
// can: same kind, same number of dimensions, none smaller).
TovRefusal compare_decl(const TagDeclRecord& was, const TagDeclRecord& now) {
  uint16_t ws[TOV_MAX_DIMS] = {}, ns[TOV_MAX_DIMS] = {};
  int wn = dim_sizes(was.dims, ws), nn = dim_sizes(now.dims, ns);
  int wk = kind_of(was.type), nk = kind_of(now.type);
  if (nn < 0 || nk < 0) return TOV_TAG_GONE;
  if (wk != nk) return TOV_TAG_OTHER_KIND;
  if (wn == 0 && nn > 0) return TOV_TAG_NOW_ARRAY;
  if (wn > 0 && nn == 0) return TOV_TAG_NOW_SCALAR;
  if (wn != nn) return TOV_TAG_OTHER_DIMS;
  for (int d = 0; d < nn; ++d)
    if (ns[d] < ws[d]) return TOV_TAG_FEWER;
  return TOV_TAG_OK;
}

// Checks entry t (built from the record `was`) against its tag in the
// present table, by name: a tag that can be read as built takes its present
// address, type and sizes; any other is refused with the reason. True when
// the entry moved (its address, type or sizes changed).
bool rebind_entry(TovTag* t, const TagDeclRecord& was, const std::vector<NamedDecl>& now) {
  NamedDecl key;
  snprintf(key.rec.name, sizeof key.rec.name, "%s", was.name);
  auto at = std::lower_bound(now.begin(), now.end(), key, decl_less);
  if (at == now.end() || strcasecmp(at->rec.name, was.name) != 0) {
    t->refused = TOV_TAG_GONE;
    return false;
  }
  TovRefusal why = compare_decl(was, at->rec);
  if (why != TOV_TAG_OK) {
    t->refused = why;
    return false;
  }
  // A mailbox has no type of the procedure language: its record gives its
  // id as it is.
  TagDeclParsed p{};
  uint32_t id = at->rec.tag_id;
  int ndims = 0;
  if (at->rec.type != kMailboxType) {
    if (tagdecl_parse(&at->rec, &p) != TAGDECL_OK) {
      t->refused = TOV_TAG_GONE;
      return false;
    }
    id = p.tag_id;
    ndims = p.ndims;
  }
  ktype kt;
  if (kx_get_type(static_cast<int>(id & 0xFFFF), &kt) != 0) {
    t->refused = TOV_TAG_GONE;
    return false;
  }
  bool same = id == t->id && ndims == t->ndims;
  for (int d = 0; same && d < ndims; ++d) same = p.sizes[d] == t->dims[d];
  if (same) return false;
  t->id = id;
  t->type = static_cast<int32_t>(id & 0xFFFF);
  t->ndims = ndims;
  for (int d = 0; d < TOV_MAX_DIMS; ++d) t->dims[d] = d < ndims ? p.sizes[d] : 0;
  t->ltype = kt.ltype;
  t->usize = kt.usize;
  return true;
}

// The message key of a refusal's reason.
const char* reason_key(uint8_t why) {
  switch (why) {
    case TOV_TAG_GONE: return "TOVWHYGONE";
    case TOV_TAG_NOW_ARRAY: return "TOVWHYARRAY";
    case TOV_TAG_NOW_SCALAR: return "TOVWHYSCALAR";
    case TOV_TAG_OTHER_DIMS: return "TOVWHYDIMS";
    case TOV_TAG_FEWER: return "TOVWHYFEWER";
    default: return "TOVWHYKIND";
  }
}

// At most this many refused tags are named one by one at the start.
constexpr long kNamedAtStart = 20;

// The tag lists hold the addresses of the build. Where the build left the
// names of its tags (PELDA_BUILD_TAGS beside the program), each entry is
// checked against its tag in the application's tag table: a tag of the same
// kind and shape (or only grown) takes its present address, type and
// sizes, so that a program started after an on-line change that moved,
// grew or retyped its tags reads and writes them where they are now; any
// other (gone, made an array or a single value, shrunk, of another kind) is
// refused and named, and a procedure that uses it stops at that use. False
// (after a message) when the tag table cannot be read: the present
// addresses are not known, and the program must not run on those of the
// build.
bool rebind_by_name(const char* folder) {
  char built[PATH_MAX + 32];
  snprintf(built, sizeof built, "%s/%s", folder, PELDA_BUILD_TAGS);
  if (access(built, F_OK) != 0) return true;  // built without names: as built
  CtFile was{};
  std::vector<NamedDecl> now;
  char path[PATH_MAX];
  if (!app_ct_path(path, sizeof path)) snprintf(path, sizeof path, "{KXAPP}/ct/pelda.ct");
  CtFile cur{};
  bool ok = ct_open(&cur, nullptr, path) == CT_OK;
  if (ok) {
    ok = select_tag_table(&cur) && read_decls(&cur, &now);
    ct_close(&cur);
  }
  if (!ok) {
    say("TOVNOTAGTAB", path);
    return false;
  }
  if (ct_open(&was, nullptr, built) != CT_OK || !select_tag_table(&was)) {
    if (was.state) ct_close(&was);
    say("TOVNOTAGTAB", built);
    return false;
  }
  long moved = 0, gone = 0, refused = 0;
  uint8_t raw[TAGDECL_SIZE];
  for (uint32_t k = 0; ok && k < was.entry.record_count; ++k) {
    uint32_t n = k / TOV_TAGS_PER_LIST, e = k % TOV_TAGS_PER_LIST;
    if (static_cast<int>(n) >= tov_rt.nlists || static_cast<int>(e) >= tov_rt.lists[n]->count) break;
    ok = ct_read_record(&was, raw, k) == CT_OK;
    if (!ok) break;
    TagDeclRecord r;
    tagdecl_decode(&r, raw);
    TovTag* t = &tov_rt.lists[n]->tags[e];
    snprintf(t->name, sizeof t->name, "%s", r.name);
    if (!r.name[0]) continue;  // a record the build kept only for its place
    if (rebind_entry(t, r, now)) ++moved;
    if (t->refused == TOV_TAG_OK) continue;
    if (t->refused == TOV_TAG_GONE) ++gone;
    if (++refused <= kNamedAtStart) {
      char line[1024];
      msg_format(line, sizeof line, msg_get("TOVREFUSEDTAG"), t->name, msg_get(reason_key(t->refused)));
      printf("%s\n", line);
    }
  }
  ct_close(&was);
  if (!ok) {
    say("TOVNOTAGTAB", built);
    return false;
  }
  if (refused > kNamedAtStart) say_num("TOVREFUSEDMORE", refused - kNamedAtStart);
  if (moved > 0) say_num("TOVREBOUND", moved);
  if (gone > 0) say_num("TOVTAGSGONE", gone);
  if (refused > gone) say_num("TOVTAGSCHANGED", refused - gone);
  fflush(stdout);
  return true;
}

bool is_trigger(uint32_t id) { return (id & 0xFFFFu) != 0xFFFFu && (id >> 16) != 0xFFFFu; }

// DOMAIN/ct/pelda.ct of the application, resolved.
bool domain_ct_path(char* out, size_t size) {
  char app[PATH_MAX] = "";
  char domain[64] = "shared";
  if (!kx_getvar("KXAPP", app, sizeof app) && kx_get_app_dir(tov_rt.tid, app) != 0) return false;
  kx_getvar("KXDOMAIN", domain, sizeof domain);
  char text[PATH_MAX + 96];
  snprintf(text, sizeof text, "%s/%s/ct/pelda.ct", app, domain);
  return path_resolve_text(text, out, size) == 0;
}

// Runs one procedure; a use of a refused tag returns here at once (see
// tov_tag_refused), so the procedure computes nothing on it. The lock levels
// it held then were taken around that use by the generated code: released
// without a word.
void run_guarded(void (*proc)(void)) {
  jmp_buf here;
  if (setjmp(here) == 0) {
    tov_rt.refuse_jump = &here;
    proc();
  } else {
    dounlock(1);
  }
  tov_rt.refuse_jump = nullptr;
}

void run_procs_of(uint32_t trigger) {
  for (int i = 0; i < tov_rt.nprocs; ++i) {
    if (tov_rt.procs[i].trigger != trigger) continue;
    if (Tron) say_num("TOVTRACE", i, static_cast<long>(trigger));
    clrstack();
    run_guarded(tov_rt.procs[i].proc);
    clrstack();
    if (tov_rt.locks > 0) {
      ++tov_rt.errors;
      say_num("TOVLOCKLEFT", i, tov_rt.locks);
      dounlock(1);
    }
  }
}

bool terminating() { return tov_rt.interrupted || kx_test_term_flag(tov_rt.tid) == 1; }

}  // namespace

void tov_error(const char* key, const char* detail) {
  ++tov_rt.errors;
  char buf[1024];
  const char* proc = Procname ? Procname : "";
  if (detail && *detail) msg_format(buf, sizeof buf, msg_get(key), proc, detail);
  else msg_format(buf, sizeof buf, msg_get(key), proc);
  printf("%s\n", buf);
  fflush(stdout);
}

void tov_tag_refused(const TovTag* t) {
  ++tov_rt.errors;
  char buf[1024];
  const char* proc = Procname ? Procname : "";
  if (t->refused == TOV_TAG_GONE) msg_format(buf, sizeof buf, msg_get("TOVTAGGONE"), proc, t->name);
  else msg_format(buf, sizeof buf, msg_get("TOVTAGCHANGED"), proc, t->name, msg_get(reason_key(t->refused)));
  printf("%s\n", buf);
  fflush(stdout);
  write_message(buf);
  write_number(tov_rt.stat_tag, STATUS_ERROR);
  if (tov_rt.refuse_jump) longjmp(*static_cast<jmp_buf*>(tov_rt.refuse_jump), 1);
}

void tov_error_num(const char* key, long detail) {
  char n[32];
  snprintf(n, sizeof n, "%ld", detail);
  tov_error(key, n);
}

extern "C" {

int tov_error_count(void) { return tov_rt.errors; }
int tov_task_id(void) { return tov_rt.tid; }

int tov_start(int argc, char** argv) {
  if (tov_rt.tid >= 0) return TOV_ESTATE;
  tov_rt.tid = -1;
  tov_rt.argc = argc;
  tov_rt.argv = argv;
  Argcount = argc > 0 ? argc - 1 : 0;
  msg_init("tovren");
  msg_load("tovrenrt");
  char name[64] = "kxapp1", domain[64] = "shared", user[64] = "kxapp1";
  kx_getvar("KXNAME", name, sizeof name);
  kx_getvar("KXDOMAIN", domain, sizeof domain);
  kx_getvar("KXUSER", user, sizeof user);
  int tid = kx_proc_init_app("tovren", "Compiled Math and Logic", name, domain, user);
  if (tid < 0) {
    say_num("TOVNOREG", -tid);
    return TOV_EKERNEL;
  }
  tov_rt.tid = tid;
  if (!tov_rt.exit_hooked) {
    atexit(on_exit_handler);
    tov_rt.exit_hooked = 1;
  }
  // SIGINT, SIGTERM and SIGHUP only mark the task interrupted: a blocked
  // kernel wait returns and the loop ends as on a termination request.
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  kenv env;
  if (kx_get_env(tid, &env) == 0) {
    tov_rt.stat_tag = env.stat_tag;
    tov_rt.msg_tag = env.msg_tag;
  } else {
    tov_rt.stat_tag = tov_rt.msg_tag = 0xFFFFFFFFu;
  }
  set_status("TOVRUNNING", STATUS_RUNNING);
  return TOV_OK;
}

int tov_bind_tags(TAGLIST** lists[], int count, const char* dir) {
  if (tov_rt.tid < 0 || tov_rt.lists || count < 0 || (count > 0 && !lists)) return TOV_ESTATE;
  char folder[PATH_MAX];
  if (dir) snprintf(folder, sizeof folder, "%s", dir);
  else if (!own_folder(folder, sizeof folder)) return TOV_EFILE;
  tov_rt.lists = static_cast<tov_taglist**>(calloc(static_cast<size_t>(count) + 1, sizeof(tov_taglist*)));
  tov_rt.slots = static_cast<TAGLIST***>(calloc(static_cast<size_t>(count) + 1, sizeof(TAGLIST**)));
  if (!tov_rt.lists || !tov_rt.slots) return TOV_ENOMEM;
  for (int n = 0; n < count; ++n) {
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/tags%d.bin", folder, n);
    tov_taglist* list = static_cast<tov_taglist*>(calloc(1, sizeof(tov_taglist)));
    if (!list) return TOV_ENOMEM;
    tov_rt.lists[n] = list;
    tov_rt.nlists = n + 1;
    if (!read_tag_file(path, list)) {
      say("TOVTAGFILE", path);
      return TOV_EFILE;
    }
    tov_rt.slots[n] = lists[n];
    if (lists[n]) *lists[n] = list;
  }
  return rebind_by_name(folder) ? TOV_OK : TOV_EFILE;
}

int tov_bind_procs(PROCLIST* tables[], int count, const char* ctfile) {
  if (tov_rt.tid < 0 || tov_rt.procs || count < 0 || (count > 0 && !tables)) return TOV_ESTATE;
  int total = 0;
  for (int t = 0; t < count; ++t)
    for (const PROCLIST* e = tables[t]; e && e->proc; ++e) ++total;
  char path[PATH_MAX];
  if (ctfile) snprintf(path, sizeof path, "%s", ctfile);
  else if (!domain_ct_path(path, sizeof path)) return TOV_EFILE;
  uint32_t* triggers = nullptr;
  int nml = read_ml_triggers(path, &triggers);
  if (nml < 0) return TOV_EFILE;
  if (nml != total) {
    free(triggers);
    say_num("TOVPROCCOUNT", total, nml);
    return TOV_ECOUNT;
  }
  tov_rt.procs = static_cast<TovProc*>(calloc(static_cast<size_t>(total) + 1, sizeof(TovProc)));
  tov_rt.triggers = static_cast<uint32_t*>(calloc(static_cast<size_t>(total) + 1, sizeof(uint32_t)));
  if (!tov_rt.procs || !tov_rt.triggers) {
    free(triggers);
    return TOV_ENOMEM;
  }
  int i = 0;
  for (int t = 0; t < count; ++t)
    for (const PROCLIST* e = tables[t]; e && e->proc; ++e, ++i) {
      uint32_t trig = is_trigger(triggers[i]) ? triggers[i] : TOV_NO_TRIGGER;
      tov_rt.procs[i].proc = e->proc;
      tov_rt.procs[i].trigger = trig;
      bool seen = trig == TOV_NO_TRIGGER;
      for (int k = 0; !seen && k < tov_rt.ntriggers; ++k) seen = tov_rt.triggers[k] == trig;
      if (!seen) tov_rt.triggers[tov_rt.ntriggers++] = trig;
    }
  tov_rt.nprocs = total;
  free(triggers);
  return TOV_OK;
}

int tov_run(void) {
  if (tov_rt.tid < 0) return TOV_ESTATE;
  // The trigger's value lands here; a message or mailbox value points at
  // the text buffer.
  static_assert(KX_MBX_DESC_SIZE <= 32, "value buffer");
  char text[MAXMSG];
  uint32_t next = 0;
  int rc = TOV_OK;
  while (!terminating()) {
    unsigned char value[32] = {};
    kx_mbxdesc d = {};
    d.text = text;
    d.cap = sizeof text - 1;
    memcpy(value, &d, sizeof d);
    int got;
    uint32_t index = next;
    if (tov_rt.ntriggers > 0) got = kx_change_wait(tov_rt.tid, tov_rt.triggers, tov_rt.ntriggers, &index, value);
    else got = kx_wait(tov_rt.tid, 1);
    if (got == 0 && tov_rt.ntriggers > 0) {
      next = index + 1 < static_cast<uint32_t>(tov_rt.ntriggers) ? index + 1 : 0;
      run_procs_of(tov_rt.triggers[index]);
      continue;
    }
    if (got == 0) continue;
    int e = kx_errno(tov_rt.tid);
    if (terminating() || e == KX_ETERM) break;
    if (e == KX_ESIGNAL) {
      kx_recv_sig(tov_rt.tid);
      continue;
    }
    if (e == KX_ENOCHANGE || e == KX_ENOTLOCKED || e == KX_ELOCKLOST) continue;
    say_num("TOVWAITERR", e);
    rc = TOV_EKERNEL;
    break;
  }
  set_status(rc == TOV_OK ? "TOVSTOPPED" : "TOVWAITERR", STATUS_STOPPED);
  tov_stop();
  return rc;
}

void tov_stop(void) {
  if (tov_rt.tid >= 0) {
    dounlock(1);
    kx_proc_exit(tov_rt.tid);
    kx_unmap_kgd();
    tov_rt.tid = -1;
  }
  for (int n = 0; n < tov_rt.nlists; ++n) {
    if (tov_rt.slots && tov_rt.slots[n]) *tov_rt.slots[n] = nullptr;
    free(tov_rt.lists[n]);
  }
  free(tov_rt.lists);
  free(tov_rt.slots);
  free(tov_rt.procs);
  free(tov_rt.triggers);
  tov_rt.lists = nullptr;
  tov_rt.slots = nullptr;
  tov_rt.procs = nullptr;
  tov_rt.triggers = nullptr;
  tov_rt.nlists = tov_rt.nprocs = tov_rt.ntriggers = 0;
  tov_free_pool();
}

// A format with exactly one integer conversion (flags, a width and a
// precision of at most two digits each) and no other conversion, short
// enough for the EXIT code's 512-byte buffer.
static bool safe_exit_format(const char* t) {
  if (strlen(t) > PROCEXIT_MAX) return false;
  int convs = 0;
  for (const char* p = t; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && strchr("-+ 0#", *p)) ++p;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
      if (++digits > 2) return false;
    if (*p == '.') {
      ++p;
      for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
        if (++digits > 2) return false;
    }
    if (!*p || !strchr("diouxX", *p)) return false;
    ++convs;
  }
  return convs == 1;
}

const char* kx_xlate(const char* key) {
  const char* t = key ? msg_get(key) : nullptr;
  return t && safe_exit_format(t) ? t : PROCEXIT_BUILTIN;
}

void runtime(const char* text) {
  if (!text) text = "";
  write_message(text);
  printf("%s\n", text);
  fflush(stdout);
}

}  // extern "C"
