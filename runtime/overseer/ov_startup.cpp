// OVERSEER start-up: settings, task table, database creation or attach,
// kernel task templates, registration as slot 0, monitor and output tag
// arrays, the domain set-up and the first start of the tasks; and the exit
// path that every end of the process runs.
//
// Start-up order:
//   settings -> sys.ct (+ record 0 options, -C edits) -> interrupt handler,
//   log -> domain.ct / type.ct, create or attach -> task templates,
//   kx_init_app -> environment -> global tags 1..5 and SHARED's 5 ->
//   Mtag / Otag checked -> kx_proc_init_app (slot 0) -> domain set-up ->
//   state program (owner) -> start_procs -> "Active", monitor loop.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "common/base/kxcodes.h"
#include "common/base/progopt.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "platform/os/kxfault_point.h"
#include "platform/os/kxos.h"
#include "runtime/overseer/overseer.h"
#include "runtime/overseer/persist.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"

volatile sig_atomic_t ov_interrupted = 0;

namespace {

Overseer g_ov;  // the manager of this process
// During a stop: the guard's look at the holder, and the bound of a wait
// for the lock or the section past the stop wait and the forced end.
constexpr int kLookMs = 100, kHangMs = 60000;
// The longest a start waits for the database of a manager that ended to go.
constexpr int64_t kLeftHeldMs = 10000;
bool g_console_ok = true;
bool g_log_ok = true;

const char* const kStatusWords[5] = {"Inactive", "Active", "ERROR!", "Starting", "Stopping"};
const char* const kStateKeys[5] = {"SHUTDOWN", "RUNNING", nullptr, "STARTING", "STOPPING"};

void on_interrupt(int) {
  ov_interrupted = 1;
  kx_set_interrupt();
}

// SIGINT, SIGTERM and SIGHUP only set the flags; the monitor loop sees the
// blocked wait return 27 (or the flag) and runs the orderly stop. The manager
// keeps its own flag: the task-control library's trap would end the process
// at its next wait, and the manager must finish its stop sequence first. A
// closed output pipe must not end the manager in the middle of a stop.
void trap_signals() {
  rtm_install_interrupt_handler(on_interrupt);
  signal(SIGPIPE, SIG_IGN);
}

void bad_record0_word(const char* word) {
  ov_debug("Bad sys.ct OVERSEER argument:  %s\n", word);
}

void flags_full(const char* task, char letter) { ov_say("flagsfull", letter, task); }

// Makes a directory setting absolute against the current directory; false
// when the result does not fit.
bool make_absolute(char* dir, size_t size) {
  char full[OV_DIR_SIZE];
  if (path_make_full_n(full, sizeof full, nullptr, dir) != 0 || strlen(full) >= size) return false;
  strcpy(dir, full);
  return true;
}

[[noreturn]] void usage(Overseer* ov) {
  ov_print("%s", msg_get("usage"));
  ov_exit(ov, OV_EXIT_USAGE);
}

// Copies a text into a kernel record field of `size` bytes, cut to size - 1
// characters as the record allows.
void put_field(char* dst, const char* src, size_t size) {
  size_t len = strnlen(src, size - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}

// Resolves the program of a task record: searched along the program search
// list (KXPATH) as written, then with the ".EXE" that a name whose last
// component has no '.' gets, else made full (with that suffix, which the
// launch leaves out when no such file exists) against the program
// directory. Without a search list nothing is searched (not even the
// current folder). False when a name does not fit.
bool resolve_program(const OvSettings* s, SysTaskRecord* r) {
  char bare[sizeof r->program];
  put_field(bare, r->program, sizeof bare);
  char prog[sizeof r->program];
  memcpy(prog, bare, sizeof prog);
  if (rtm_add_exe(prog, sizeof prog) != 0) return false;
  char full[sizeof r->program];
  int rc = -1;
  const char* names[2] = {bare, prog};
  for (const char* name : names) {
    PathObj* found = *s->path_list && *name ? path_search(s->path_list, name) : nullptr;
    if (!found) continue;
    rc = path_resolve(found, full, sizeof full);
    path_free(found);
    if (rc == 0) break;
  }
  if (rc != 0 && path_make_full_n(full, sizeof full, s->pgm_dir, prog) != 0) return false;
  memcpy(r->program, full, sizeof full);
  // The application and program paths, made full; an empty one names the
  // directory itself.
  char path[sizeof r->app_path];
  if (path_make_full_n(path, sizeof path, s->app_dir, r->app_path) == 0)
    memcpy(r->app_path, path, sizeof path);
  if (path_make_full_n(path, sizeof path, s->pgm_dir, r->program_path) == 0)
    memcpy(r->program_path, path, sizeof path);
  return true;
}

void build_template(const SysTaskRecord* r, int slot, kproc* t) {
  memset(t, 0, sizeof *t);
  uint16_t type = 0x20;
  if (slot == 0) type |= 0x01 | 0x08;
  if (strchr(r->flags, 'F')) type |= 0x02;
  if (strchr(r->flags, 'S')) type |= 0x04;
  if (strchr(r->flags, 'H')) type |= 0x08;
  if (strchr(r->flags, 'O')) type |= 0x10;
  t->type_flags = type;
  t->status = strchr(r->flags, 'R') ? 0x20 : 0;
  t->priority = r->priority;
  t->start_order = r->start_order;
  put_field(t->name, r->name, 32);
  put_field(t->desc, r->description, 80);
  put_field(t->args, r->arguments, 128);
  put_field(t->program, r->program, 128);
  t->ctrl_tag = r->command_tag;
  t->stat_tag = r->status_tag;
  t->msg_tag = r->message_tag;
}

// A refusal of the kernel in words: "kernel code -3 (KX_EOBJECTS): CAUSE"
// where the kernel names the cause of a KX_EOBJECTS (the manager's own start
// time that cannot be read, a database of another version of the system or
// of another namespace), else the code's own words.
char* refusal_words(int rc, char* out, size_t size) {
  const char* why = rc == -KX_EOBJECTS ? kx_refusal() : "";
  if (why && *why) {
    snprintf(out, size, "kernel code %d (%s): %s", rc, kx_code_name(rc), why);
    return out;
  }
  return kx_code_words(rc, out, size);
}

// Kernel task templates and kx_init_app; the instance index or the fatal
// end with the negated kernel code.
void init_app(Overseer* ov) {
  static kproc tpl[KX_NSLOTS];
  for (int i = 0; i < ov->n; ++i) {
    if (!resolve_program(&ov->set, &ov->recs[i])) {
      char text[RTM_ERRTEXT_MAX];
      msg_format(text, sizeof text, msg_get("pathtoolong"), ov->recs[i].name);
      ov_fatal(ov, OV_EXIT_USAGE, text);
    }
    build_template(&ov->recs[i], i, &tpl[i]);
  }
  for (int i = ov->n; i < KX_NSLOTS; ++i) {
    memset(&tpl[i], 0, sizeof tpl[i]);
    tpl[i].ctrl_tag = tpl[i].stat_tag = tpl[i].msg_tag = CT_TAG_NONE;
    tpl[i].start_order = RTM_ORDER_NONE;
  }
  int rc = kx_init_app(ov->set.app_name, ov->set.domain, ov->set.user, tpl);
  if (rc < 0) {
    ov_debug("ERROR: %d = kx_init_app()\n", rc);
    char detail[RTM_ERRTEXT_MAX] = "";
    switch (-rc) {
      case KX_ENORTDB: msg_format(detail, sizeof detail, msg_get("nokxhomertdb"), ov->set.app_name); break;
      case KX_EACTIVE: snprintf(detail, sizeof detail, "%s", msg_get("dupinstance")); break;
      case KX_ENOSLOT: snprintf(detail, sizeof detail, "%s", msg_get("rtmrunning")); break;
      case KX_ENOTREADY: snprintf(detail, sizeof detail, "%s", msg_get("nokxhomeinit")); break;
      default: refusal_words(rc, detail, sizeof detail); break;  // the code in words
    }
    char text[2 * RTM_ERRTEXT_MAX];
    snprintf(text, sizeof text, "%s:  %s\n", msg_get("kerinitfail"), detail);
    ov_fatal(ov, -rc, text);
  }
  ov->inst = rc;
  ov_debug("Application successfully initialized (application #%d)\n", rc);
}

// 1 when the application's database already runs an instance of this
// domain and user, that is, another run-time manager serves it; 0 when it
// does not; the negated kernel code when the databases cannot be looked at
// (the kernel refuses a process whose own start time cannot be read), which
// tells nothing either way. An instance whose manager is proven gone and
// none of whose tasks lives runs no more: the kernel hands it to the next
// start. Checked before the log file opens: a second manager must leave
// the running domain's log alone. Names compare as the kernel compares them
// (case ignored, 16 characters).
int instance_running(const OvSettings* s) {
  int running = 0;
  int idx = -1;
  int rc = kx_map_firstkgd(&idx);
  for (; rc == 0; rc = kx_map_nextkgd(&idx)) {
    char name[17] = "";
    bool match = kx_get_name(name, sizeof name) == 0 && strncasecmp(name, s->app_name, 16) == 0;
    if (match) running = kx_inst_running(s->domain, s->user);
    kx_unmap_kgd();
    if (match) break;
  }
  if (running != 0) return running;
  return rc == -KX_EOBJECTS ? rc : 0;
}

// The database `name` as a start that found it there sees it now: 1 there
// and none of its instances lives (left behind by a manager that has
// ended, and still held for a moment by the helpers it forked: its
// task-end watchers and its stop guard end as their socket to it closes);
// 0 gone meanwhile; -1 with a live instance, or a look that failed.
int database_left(const char* name) {
  int left = 0;
  int idx = -1;
  for (int rc = kx_map_firstkgd(&idx); rc == 0; rc = kx_map_nextkgd(&idx)) {
    char found[17] = "";
    const bool match = kx_get_name(found, sizeof found) == 0 && strncasecmp(found, name, 16) == 0;
    if (match) left = kx_inst_running(nullptr, nullptr) == 0 ? 1 : -1;  // a failed look counts as a live one
    kx_unmap_kgd();
    if (match) break;
  }
  return left;
}

// A second manager for a running domain ends with the text and the exit code
// of an instance start that finds its instance in use; one that cannot look
// ends as an instance start refused with that code, before it touches
// anything of a domain that may run.
void refuse_second_manager(Overseer* ov) {
  const int running = instance_running(&ov->set);
  if (running == 0) return;
  char text[2 * RTM_ERRTEXT_MAX];
  if (running < 0) {
    char words[RTM_ERRTEXT_MAX];
    snprintf(text, sizeof text, "%s:  %s\n", msg_get("kerinitfail"), refusal_words(running, words, sizeof words));
    ov_fatal(ov, -running, text);
  }
  snprintf(text, sizeof text, "%s:  %s\n", msg_get("kerinitfail"), msg_get("dupinstance"));
  ov_fatal(ov, KX_EACTIVE, text);
}

// The message tags' text storage against the sizing value: a database too
// small for its defaults starts anyway (-M is the operator's to choose and
// is used as given, never enlarged), but says so at start and in the log,
// with the value it needs, since the writes that do not fit fail only
// later.
void check_text_storage(Overseer* ov, const ktype* types, int ntypes) {
  uint32_t segments = 0;
  uint64_t bytes = rtm_text_need(ov->set.app_dir, ov->domains, ov->ndomains, types, ntypes, &segments);
  if (segments <= static_cast<uint32_t>(ov->set.size1)) return;
  ov_say("textshort", static_cast<unsigned long>(bytes), segments, ov->set.size1, segments, ov->set.size2);
}

// Creates the database (owner) or only checks the domain (attach).
void database(Overseer* ov) {
  char err[RTM_ERRTEXT_SIZE];
  ov->ndomains = rtm_read_domain_ct(ov->set.app_dir, &ov->domains, err, sizeof err);
  if (ov->ndomains < 0) ov_fatal(ov, OV_EXIT_USAGE, err);
  int d = rtm_find_domain(ov->domains, ov->ndomains, ov->set.domain, err, sizeof err);
  if (d < 0) ov_fatal(ov, OV_EXIT_USAGE, err);
  const char* parent = ov->domains[d].parent;
  while (*parent == ' ') ++parent;
  if (*parent && !ov->set.single) return;  // attach only
  ktype* types = nullptr;
  int ntypes = rtm_load_types(ov->set.app_dir, 0, ov->domains, ov->ndomains, &types);
  if (ntypes < 0) ov_fatal(ov, OV_EXIT_USAGE, rtm_errtext);
  check_text_storage(ov, types, ntypes);
  // The database of a manager that ended may outlive it by a moment, held
  // by its helpers while they end: the start waits for it to go, up to
  // kLeftHeldMs, while no instance of it lives. One with a live instance,
  // or still there after the wait, fails the creation as before.
  int rc = 0;
  int64_t until = -1;
  bool said = false;
  for (;;) {
    rc = kx_create_rtdb(ov->set.pgm_dir, ov->set.app_dir, ov->set.app_name, ov->domains, ov->ndomains, types,
                        ntypes, ov->set.size1, ov->set.size2, ov->set.kflags);
    if (rc != -KX_EEXIST || ov_interrupted) break;
    const int left = database_left(ov->set.app_name);
    if (left < 0) break;
    const int64_t now = kxos_mono_ms();
    if (until < 0) until = now + kLeftHeldMs;
    if (left == 1 && !said) {
      ov_say("dbleftheld", ov->set.app_name, static_cast<int>(kLeftHeldMs / 1000));
      said = true;
    }
    if (now >= until) break;
    if (left == 1) usleep(20 * 1000);
  }
  free(types);
  if (rc < 0) {
    char text[RTM_ERRTEXT_MAX];
    msg_format(text, sizeof text, msg_get("createrr"), ov->set.app_name, rc);
    // The code in words on a line of its own.
    char words[RTM_ERRTEXT_MAX];
    char both[2 * RTM_ERRTEXT_MAX + 16];
    snprintf(both, sizeof both, "%s%s\n", text, refusal_words(rc, words, sizeof words));
    ov_fatal(ov, OV_EXIT_USAGE, both);
  }
  ov->created = true;
  ov->db_number = rc;
  uint16_t limit = static_cast<uint16_t>(ov->set.mbx_kb);
  kx_limit_mbx_default(1, &limit);
  ov_debug("Real-time database successfully created/attached\n");
}

void put_environment(Overseer* ov) {
  const OvSettings* s = &ov->set;
  const char* pairs[][2] = {{"KXHOME", s->pgm_dir}, {"KXAPP", s->app_dir}, {"KXDOMAIN", s->domain},
                            {"KXNAME", s->app_name}, {"KXUSER", s->user}};
  for (auto& p : pairs)
    if (rtm_setenv(p[0], p[1]) != 0) ov_say("envfail", p[0]);
}

void global_tags(Overseer* ov, uint32_t ids[6]) {
  const uint32_t nums[5] = {1, 2, 3, 4, 5};
  int found = kx_global_tag(ids, 5, nums);
  if (found < 5) {
    ov_debug("ERROR: %d = kx_global_tag(Mtag) (only %d tags found, %d expected)\n", found,
             found < 0 ? 0 : found, 5);
    ov_fatal(ov, OV_EXIT_CTPROC, msg_get("ctprocfail"));
  }
  const uint32_t shut = 5;
  int rc = global_tag_in_domain_chain(&ids[5], 1, &shut, ov->set.app_dir, "SHARED");
  if (rc != 1) {
    ov_print("ERROR: %d = kx_global_tag(Shutdown)\n", rc);
    ov_fatal(ov, OV_EXIT_CTPROC, msg_get("ctprocfail"));
  }
}

// Builds Mtag and Otag and checks their logical types.
// The kind a tag must have, or has, in words.
const char* kind_word(int t) {
  switch (t) {
    case KX_LT_DIGITAL: return "a digital";
    case KX_LT_ANALOG: return "an analog";
    case KX_LT_FLOAT: return "a floating point";
    case KX_LT_MESSAGE: return "a message";
    case KX_LT_LONG: return "a long analog";
    case KX_LT_MAILBOX: return "a mailbox";
    default: return "an unknown";
  }
}

// After a monitor or output tag's debug line: one line in words that says
// which tag it is, what is wrong with it and how to mend it. `what` names
// the tag ("global tag 3 of domain LINE1"), `want` the kind it must have.
void say_tag_problem(uint32_t tag, int found, const char* what, const char* want) {
  if (ct_tag_segment(tag) == 0xFFFF)
    ov_print("%s has no tag: name it in GLOBAL or SYS, with a tag of OBJECT, and run tabmill\n", what);
  else if (found < 0)
    ov_print("%s (tag %d:%d) is not in the database: run tabmill, then start the domain again\n", what,
             ct_tag_segment(tag), ct_tag_offset(tag));
  else
    ov_print("%s is %s tag, not %s one: change its TAGTYPE in OBJECT or name another tag\n", what,
             kind_word(found), want);
}

void tag_arrays(Overseer* ov, const uint32_t globals[6]) {
  int n = ov->n;
  ov->nmtag = 6 + 3 * n;
  ov->mtag = static_cast<uint32_t*>(rtm_calloc(static_cast<size_t>(ov->nmtag), sizeof(uint32_t)));
  ov->otag = static_cast<uint32_t*>(rtm_calloc(static_cast<size_t>(3 * n), sizeof(uint32_t)));
  int16_t* types = static_cast<int16_t*>(rtm_calloc(static_cast<size_t>(ov->nmtag), sizeof(int16_t)));
  if (!ov->mtag || !ov->otag || !types) ov_fatal(ov, OV_EXIT_USAGE, rtm_errtext);
  for (int i = 0; i < 6; ++i) ov->mtag[i] = globals[i];
  for (int k = 0; k < n; ++k) {
    ov->mtag[6 + 3 * k] = ov->recs[k].command_tag;
    ov->mtag[7 + 3 * k] = ov->recs[k].status_tag;
    ov->mtag[8 + 3 * k] = ov->recs[k].message_tag;
    ov->otag[3 * k] = ov->recs[k].status_text_tag;
    ov->otag[3 * k + 1] = ov->recs[k].name_tag;
    ov->otag[3 * k + 2] = ov->recs[k].description_tag;
  }
  kx_get_tag_info(ov->mtag, ov->nmtag, types, nullptr);
  for (int i = 0; i < ov->nmtag; ++i) {
    int t = types[i];
    bool ok;
    if (i <= 1) ok = t == KX_LT_ANALOG;
    else if (i == 2) ok = t == KX_LT_MESSAGE;
    else if (i <= 5) ok = t == KX_LT_DIGITAL;
    else if ((i - 6) % 3 == 0) ok = t == KX_LT_DIGITAL || t == KX_LT_ANALOG;
    else if ((i - 6) % 3 == 1) ok = t == KX_LT_ANALOG;
    else ok = t == KX_LT_MESSAGE;
    if (!ok) {
      ov_print("ERROR: i = %d, Mtag = %d:%d, Mdesc = %d\n", i, ct_tag_segment(ov->mtag[i]),
               ct_tag_offset(ov->mtag[i]), t);
      static const char* const kGlobalKinds[6] = {"an analog", "an analog", "a message",
                                                   "a digital", "a digital", "a digital"};
      static const char* const kTaskTags[3] = {"command (SYSCMDTAG)", "status (SYSSTATTAG)", "message (SYSMSGTAG)"};
      static const char* const kTaskKinds[3] = {"a digital or analog", "an analog", "a message"};
      char what[160];
      if (i < 5)
        snprintf(what, sizeof what, "global tag %d of domain %s", i + 1, ov->set.domain);
      else if (i == 5)
        snprintf(what, sizeof what, "global tag 5 of domain SHARED (the shutdown of every domain)");
      else
        snprintf(what, sizeof what, "the %s tag of task %s (SYS row %d of domain %s)", kTaskTags[(i - 6) % 3],
                 ov->recs[(i - 6) / 3].name, (i - 6) / 3, ov->set.domain);
      say_tag_problem(ov->mtag[i], t, what, i < 6 ? kGlobalKinds[i] : kTaskKinds[(i - 6) % 3]);
      free(types);
      ov_fatal(ov, OV_EXIT_MONTAG, msg_get("montagfail"));
    }
  }
  ov_debug("Monitor Tag Array successfully defined\n");
  kx_get_tag_info(ov->otag, 3 * n, types, nullptr);
  for (int k = 0; k < 3 * n; ++k) {
    if (types[k] != KX_LT_MESSAGE) {
      ov_print("ERROR: k = %d, Otag = %d:%d, Odesc = %d\n", k, ct_tag_segment(ov->otag[k]),
               ct_tag_offset(ov->otag[k]), types[k]);
      static const char* const kTexts[3] = {"status text (SYSTXTTAG)", "name (SYSNAMTAG)",
                                            "description (SYSDSCTAG)"};
      char what[160];
      snprintf(what, sizeof what, "the %s tag of task %s (SYS row %d of domain %s)", kTexts[k % 3],
               ov->recs[k / 3].name, k / 3, ov->set.domain);
      say_tag_problem(ov->otag[k], types[k], what, "a message");
      free(types);
      ov_fatal(ov, OV_EXIT_OUTTAG, msg_get("outtagfail"));
    }
  }
  free(types);
  ov_debug("Output Tag Array successfully defined\n");
}

// The state program: slot 31 of the instance, no task record; its result is
// ignored (the program is optional). The system has none of its own: when
// the installation holds no such program it is not tried, and debug mode
// says so once.
void start_state_program(Overseer* ov) {
  kproc t;
  memset(&t, 0, sizeof t);
  put_field(t.name, "kxstate", sizeof t.name);
  put_field(t.cmd_args, "-R", sizeof t.cmd_args);
  if (snprintf(t.module, sizeof t.module, "%s/bin/kxstate", ov->set.pgm_dir) >=
      static_cast<int>(sizeof t.module))
    return;
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(t.module, real, sizeof real) != 0 || access(real, X_OK) != 0) {
    ov_debug("State program %s is not installed: not started\n", t.module);
    return;
  }
  t.priority = 0;
  t.type_flags = ov->set.shared_console ? 0 : 0x04;
  rtm_launch_task(ov->tid, (ov->inst << 8) | 31, &t);
}

}  // namespace

// ---- output -----------------------------------------------------------------

int ov_print(const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (g_console_ok && (fputs(text, stdout) < 0 || fflush(stdout) != 0)) g_console_ok = false;
  if (g_log_ok && rtm_log_stream() && rtm_log_line("%s", text) != 0) g_log_ok = false;
  return n;
}

void ov_debug(const char* fmt, ...) {
  if (!g_ov.set.debug) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ov_print("%s", text);
}

void ov_say_args(const char* key, const MsgArg* args, int nargs) {
  char text[2048];
  msg_fill(text, sizeof text, msg_get(key), args, nargs);
  ov_print("%s", text);
}

// ---- tags of the manager ----------------------------------------------------

// Takes the database lock for the manager's own writes. While the domain
// runs, a write waits for the lock as every task's does. After an interrupt
// a blocking lock fails at once (27), and during the stop the manager must
// not depend on a holder that does not run: the lock is then tried without
// queueing, and between tries the manager sleeps on the stop guard's
// socket, which a report of the guard (or its end) wakes at once; the pause
// between tries doubles from 1 ms up to the guard's look of 100 ms, so a
// holder that lets go soon is followed closely and a frozen one costs ten
// wake-ups a second. Every 100 ms the guard is looked at and replaced when
// it has ended or is stopped, so that a stopped holder is ended after the
// stop wait whatever became of the guard. The write gives up only while the
// lock is held by a stopped holder that the guard could not end (its signal
// refused): once that holder lets go, or another takes the lock, the write
// waits for it again. Bounded against a hang beyond the stop wait and the
// forced end. On false, `why` says why the lock did not come.
//
// Every kernel call enters the kernel's critical section, and a holder may
// be stopped inside it: during the stop the manager's waits for the section
// are bounded alike (ov_bound_section_waits).
static bool lock_for_write(Overseer* ov, char* why, size_t size) {
  RtmStopGuard* g = &ov->guard;
  const bool stopping = g->deadline_ms > 0;
  why[0] = '\0';
  if (!ov_interrupted && !stopping) {
    if (kx_lock(ov->tid) == 0) return true;
    snprintf(why, size, "the database lock could not be taken (error %d)", kx_errno(ov->tid));
    return false;
  }
  const int64_t begin = kxos_mono_ms();
  // During a stop every wait shares the stop's one bound, however many
  // writes wait: the stop ends within it.
  const int64_t bound = stopping ? g->deadline_ms + RTM_KILL_GRACE_MS + kHangMs : begin + kHangMs;
  int64_t next_look = begin;
  int pause = 1;
  pid_t seen = 0;  // the holder last seen, since seen_at
  int64_t seen_at = 0;
  for (;;) {
    if (kx_lock_nowait(ov->tid) == 0) return true;
    const int64_t now = kxos_mono_ms();
    if (stopping && now >= next_look) {
      // A step outside the kernel's critical section, where a test build
      // may hold the manager without holding up the guard's look.
      (void)KX_FAULT_POINT("overseer.stop.look");
      rtm_check_guard(g);
      next_look = now + kLookMs;
    }
    if (stopping && g->nrefused > 0) {
      char name[33];
      uint64_t start = 0;
      const pid_t holder = static_cast<pid_t>(kx_holder(nullptr, name, &start));
      char who[80];
      if (name[0])
        snprintf(who, sizeof who, "task %s (pid %ld)", name, static_cast<long>(holder));
      else
        snprintf(who, sizeof who, "a process (pid %ld)", static_cast<long>(holder));
      if (rtm_guard_refused_holds(g, holder, start)) {
        snprintf(why, size, "the database is held by %s, stopped, which could not be ended", who);
        return false;
      }
      if (holder != seen) {
        seen = holder;
        seen_at = now;
      } else if (holder > 0 && holder != ov->lock_waited && now - seen_at >= kLookMs) {
        // After a holder that could not be ended, the manager says what its
        // writes wait for instead: a holder seen through a whole look (not
        // one that passes through the kernel's critical section), once.
        ov->lock_waited = holder;
        ov_print("The database is held by %s: the manager's writes wait for it\n", who);
      }
    }
    if (now >= bound) {
      // The holder is named where one is seen (read without the section).
      char name[33];
      uint64_t start = 0;
      const pid_t holder = static_cast<pid_t>(kx_holder(nullptr, name, &start));
      char who[80] = "";
      if (holder > 0 && name[0])
        snprintf(who, sizeof who, ": it is held by task %s (pid %ld)", name, static_cast<long>(holder));
      else if (holder > 0)
        snprintf(who, sizeof who, ": it is held by a process (pid %ld)", static_cast<long>(holder));
      if (stopping)
        snprintf(why, size, "the database lock did not come within the stop's bound%s", who);
      else
        snprintf(why, size, "the database lock did not come within %ld s%s", static_cast<long>((now - begin) / 1000),
                 who);
      return false;
    }
    int64_t ms = pause;
    if (stopping && next_look - now < ms) ms = next_look - now;
    if (bound - now < ms) ms = bound - now;
    // A report of the guard comes with the socket readable: look at it now.
    if (rtm_guard_wait(g, static_cast<int>(ms < 0 ? 0 : ms)) > 0) next_look = kxos_mono_ms();
    pause = pause * 2 < kLookMs ? pause * 2 : kLookMs;
  }
}

// The check of the manager's waits for the kernel's critical section during
// a stop: like a wait for the lock, one gives up only while the holder is a
// stopped holder that the guard could not end (read without the section),
// or once the stop's bound is over; the guard is looked at meanwhile (every
// 200 ms of the wait), so that one that ended or is stopped is replaced and
// the holder is still ended after the stop wait. A holder that lives is
// never taken for dead: a wait given up takes nothing from it.
static int section_give_up(void) {
  RtmStopGuard* g = &g_ov.guard;
  if (g->deadline_ms <= 0) return 0;
  if (kxos_mono_ms() >= g->deadline_ms + RTM_KILL_GRACE_MS + kHangMs) return 1;
  rtm_check_guard(g);
  uint64_t start = 0;
  const pid_t holder = static_cast<pid_t>(kx_holder(nullptr, nullptr, &start));
  return rtm_guard_refused_holds(g, holder, start) ? 1 : 0;
}

void ov_bound_section_waits(void) { kx_set_crit_check(section_give_up); }

bool ov_lock(Overseer* ov) {
  char why[160];
  return lock_for_write(ov, why, sizeof why);
}

// A write whose lock did not come is left out, and the manager says which
// and why: "Tag 1:9 = "Stopping" not written: the database is held by ...".
void ov_write_short(Overseer* ov, uint32_t id, int16_t value) {
  char why[160];
  if (!lock_for_write(ov, why, sizeof why)) {
    ov_print("Tag %u:%u = %d not written: %s\n", ct_tag_segment(id), ct_tag_offset(id), value, why);
    if (ov->guard.deadline_ms > 0) ++ov->unwritten;
    return;
  }
  kx_write(ov->tid, &id, 1, &value);
  kx_unlock(ov->tid);
}


const char* ov_status_word(int status) {
  return status >= 0 && status < 5 ? kStatusWords[status] : kStatusWords[2];
}

void ov_write_text(Overseer* ov, uint32_t id, const char* text, uint16_t max) {
  kx_msgdesc d;
  d.text = const_cast<char*>(text);
  d.len = static_cast<uint16_t>(strnlen(text, max));
  d.cap = max;
  char why[160];
  if (!lock_for_write(ov, why, sizeof why)) {
    ov_print("Tag %u:%u = \"%.*s\" not written: %s\n", ct_tag_segment(id), ct_tag_offset(id), static_cast<int>(d.len),
             text, why);
    if (ov->guard.deadline_ms > 0) ++ov->unwritten;
    return;
  }
  kx_write(ov->tid, &id, 1, &d);
  kx_unlock(ov->tid);
}

void ov_own_status(Overseer* ov, int status) {
  ov_write_text(ov, ov->otag[0], ov_status_word(status), 80);
}

void ov_report(Overseer* ov, int status, const char* key) {
  const char* text = key ? msg_get(key) : "";
  if (!key && status >= 0 && status < 5 && kStateKeys[status]) text = msg_get(kStateKeys[status]);
  ov_write_text(ov, ov->recs[0].message_tag, text, 80);
  ov_write_short(ov, ov->recs[0].status_tag, static_cast<int16_t>(status));
}

// ---- domain set-up and task starts ------------------------------------------

// The manager's start waits for the database lock as every task does: with
// no bound of its own, until the holder lets go (SIGTERM ends the wait). A
// holder that it finds is named first, with that bound, so that a start held
// up by a task of another domain (one that is stopped, say) says what it
// waits for. True when the lock is taken (the caller lets it go).
static bool start_lock_named(Overseer* ov) {
  if (kx_lock_nowait(ov->tid) == 0) return true;
  char name[33];
  uint64_t start = 0;
  const pid_t holder = static_cast<pid_t>(kx_holder(nullptr, name, &start));
  if (holder > 0) {
    char who[80];
    if (name[0])
      snprintf(who, sizeof who, "task %s (pid %ld)", name, static_cast<long>(holder));
    else
      snprintf(who, sizeof who, "a process (pid %ld)", static_cast<long>(holder));
    ov_print("The database is held by %s: the manager's start waits until it lets go (no bound; SIGTERM ends "
             "the wait)\n",
             who);
  }
  return kx_lock(ov->tid) == 0;
}

void ov_domain_setup(Overseer* ov) {
  const OvSettings* s = &ov->set;
  const bool held = start_lock_named(ov);
  if (kx_reset_app_mem(ov->tid) != 0) ov_debug("kx_reset_app_mem failed\n");
  if (held) kx_unlock(ov->tid);
  if (rtm_load_defvals_start(ov->tid, s->app_dir, s->domain) != 0) ov_print("%s", rtm_errtext);
  if (s->persist) {
    char file[512];
    if (persist_file_name(file, sizeof file, s->app_dir, s->app_name, s->domain, s->user) != 0)
      ov_print("could not open the file %s/%s/%s/%s.prs as input\n", s->app_dir, s->app_name,
               s->domain, s->user);
    else if (persist_load(ov->tid, file, ov_print) == PERSIST_EREAD)
      // A save file that is there but could not be read is no answer: a
      // domain started without its saved values would save its defaults
      // over them.
      ov_fatal(ov, OV_EXIT_USAGE, "The saved values could not be read: the domain is not started\n");
  }
  for (int k = 0; k < ov->n; ++k) {
    ov_write_text(ov, ov->otag[3 * k], kStatusWords[0], 80);
    ov_write_text(ov, ov->otag[3 * k + 1], ov->recs[k].name, 80);
    ov_write_text(ov, ov->otag[3 * k + 2], ov->recs[k].description, 80);
  }
  // Environment tags 50 to 54.
  const uint32_t nums[5] = {50, 51, 52, 53, 54};
  uint32_t etag[5];
  int found = kx_global_tag(etag, 5, nums);
  if (found < 5) {
    ov_debug("ERROR: %d = kx_global_tag(Etag)\n", found);
    ov_report(ov, 2, "noetags");
  } else {
    const char* values[5] = {s->pgm_dir, s->app_dir, s->domain, s->app_name, s->user};
    int16_t types[5];
    kx_get_tag_info(etag, 5, types, nullptr);
    for (int i = 0; i < 5; ++i) {
      if (types[i] != KX_LT_MESSAGE) {
        char text[256];
        msg_format(text, sizeof text, msg_get("etagtype"), static_cast<int>(nums[i]), types[i]);
        ov_print("%s", text);
        ov_write_text(ov, ov->recs[0].message_tag, text, 80);
        ov_write_short(ov, ov->recs[0].status_tag, 2);
        continue;
      }
      ov_write_text(ov, etag[i], values[i], static_cast<uint16_t>(strlen(values[i]) + 1));
    }
  }
  // The domain's shutdown tag still reads 1 after a stop by that tag (and
  // the stop sequence writes 1 there itself), here or from the saved
  // values: set back to 0, so that the next write of 1 is a change that
  // the monitor loop sees and stops the domain again.
  ov_write_short(ov, ov->mtag[4], 0);
  ov_write_short(ov, ov->mtag[3], 1);
  ov_own_status(ov, 3);
  ov_report(ov, 3, nullptr);
}

void ov_start_failed(Overseer* ov, int slot, const char* detail) {
  if (slot < 1 || slot >= ov->n) return;
  const SysTaskRecord* r = &ov->recs[slot];
  // "Cannot start task NAME: program PATH: REASON", the detail as the
  // manager printed it; when that is longer than the tag keeps, the program
  // is named by its last component, so that the reason stays whole.
  char text[RTM_ERRTEXT_MAX];
  msg_format(text, sizeof text, msg_get("cantstart"), r->name);
  size_t len = strcspn(text, "\n");
  text[len] = '\0';
  const char* why = detail ? detail + strspn(detail, " ") : "";
  int n = static_cast<int>(strcspn(why, "\n"));
  if (n > 0) {
    const char* prog = strncmp(why, "program ", 8) == 0 ? why + 8 : nullptr;
    const char* reason = nullptr;
    for (const char* p = why; p + 1 < why + n; ++p)
      if (p[0] == ':' && p[1] == ' ') reason = p;
    const char* last = nullptr;
    for (const char* p = prog; p && p < reason; ++p)
      if (*p == '/') last = p;
    if (len + 2 + static_cast<size_t>(n) > 80 && prog && reason && last)
      snprintf(text + len, sizeof text - len, ": program ...%.*s", static_cast<int>(why + n - last), last);
    else
      snprintf(text + len, sizeof text - len, ": %.*s", n, why);
  }
  ov_write_text(ov, r->message_tag, text, 80);
  ov_write_short(ov, r->status_tag, 2);
  ov_write_text(ov, ov->otag[3 * slot], ov_status_word(2), 80);
}

int ov_start_procs(Overseer* ov) {
  uint32_t mask = 0;
  for (int k = 1; k < ov->n; ++k) {
    const char* f = ov->recs[k].flags;
    if (strchr(f, 'R') && (!ov->h_mode || strchr(f, 'H'))) mask |= 1u << k;
  }
  int started = rtm_start_tasks(ov->tid, ov->inst << 8, mask);
  for (int k = 1; k < ov->n; ++k)
    if ((rtm_last_failed() >> k) & 1u) ov_start_failed(ov, k, rtm_slot_failure(k));
  // A task whose process ends before it registers, or does not register
  // within the start wait, has not started.
  int failed = rtm_wait_started(ov->inst << 8, rtm_last_started(), ov->set.start_wait);
  return started < 0 ? started : started + failed;
}

// The process that registered last in `slot` when it is not the ended
// process `pid` and still runs in the slot (pid and start time as the
// kernel recorded them): a launcher's run copy, say. 0 when none.
static uint32_t other_owner(int tid, pid_t pid) {
  kglobals g;
  memset(&g, 0, sizeof g);
  uint32_t owner = 0;
  uint64_t start = 0;
  if (kx_get_app_globals(tid, &g) != 0 || !((g.active >> (tid & 0xFF)) & 1u)) return 0;
  if (kx_last_owner(tid, &owner, &start) != 0 || owner == 0 || owner == static_cast<uint32_t>(pid)) return 0;
  return kxos_proc_alive(static_cast<pid_t>(owner), start) ? owner : 0;
}

// Whether the task reported its own end before it ended: its status tag
// reads 0 (inactive) and its message tag holds its text, its last words,
// which go into `words` (80 characters at most). Read under the database
// lock.
static bool reported_own_end(Overseer* ov, const SysTaskRecord* r, char (&words)[81]) {
  words[0] = '\0';
  uint32_t id = r->status_tag;
  int16_t type = -1, off = 0;
  uint8_t value[16] = {0};
  if (kx_get_tag_info(&id, 1, &type, &off) != 0 || kx_read_no_clear(ov->tid, &id, 1, value) != 0) return false;
  double status = 0;
  if (type == KX_LT_LONG) {
    int32_t v = 0;
    memcpy(&v, value, sizeof v);
    status = v;
  } else if (type == KX_LT_FLOAT) {
    memcpy(&status, value, sizeof status);
  } else {
    int16_t v = 0;
    memcpy(&v, value, sizeof v);
    status = v;
  }
  if (status != 0) return false;
  kx_msgdesc d{words, static_cast<uint16_t>(sizeof words - 1), 0};
  id = r->message_tag;
  if (kx_read_no_clear(ov->tid, &id, 1, &d) != 0) return false;
  words[d.len < sizeof words ? d.len : sizeof words - 1] = '\0';
  return d.len > 0;
}

void ov_task_ended(const RtmTaskEnd* e) {
  Overseer* ov = &g_ov;
  int slot = e->tid & 0xFF;
  char how[80];
  rtm_end_text(e, how, sizeof how);
  const char* name = slot >= 1 && slot < ov->n ? ov->recs[slot].name : slot == 31 ? "kxstate" : "?";
  bool ours = slot >= 1 && slot < ov->n && ov->tid >= 0;
  // A stop that was asked for, and a start that did not register (its
  // failure is printed by the start), go to the log only.
  const bool quiet = e->stop_asked || e->unregistered;
  if (!ours) {
    if (quiet)
      rtm_log_line("Task %s (pid %ld) %s\n", name, static_cast<long>(e->pid), how);
    else
      ov_print("Task %s (pid %ld) %s\n", name, static_cast<long>(e->pid), how);
    return;
  }
  // The task's true state: a crash, a failure code or a start that did not
  // register is an error, a clean end leaves it inactive. A clean end keeps
  // the message the task left when its stop was asked for, or when the task
  // reported its own end (status 0 and a text: its last words, which may
  // count what its stop cost, whoever asked for the stop). A handed-over
  // task's code is not known: its end is an error unless its stop was
  // asked.
  int status = e->unregistered || e->by_signal || e->value != 0 || (e->code_unknown && !e->stop_asked) ? 2 : 0;
  const SysTaskRecord* r = &ov->recs[slot];
  char text[192];
  if (e->unregistered) {
    // "Cannot start task NAME: did not register within N s"
    msg_format(text, sizeof text, msg_get("cantstart"), r->name);
    size_t len = strcspn(text, "\n");
    snprintf(text + len, sizeof text - len, ": %s", how);
  } else {
    snprintf(text, sizeof text, "%s", how);
  }
  // A launcher that handed its task over to a process that registers in the
  // slot (a run copy): the task runs on, its state is its own. The slot is
  // looked at under the database lock that the writes hold, so that a
  // process that registers meanwhile writes its own state after them (its
  // writes wait for the lock): a task that registered is never overwritten,
  // however long the lines below take to print.
  uint32_t runs_on = 0;
  char why[160];
  char words[81] = "";  // the task's last words, when they are kept beside its end
  if (!lock_for_write(ov, why, sizeof why)) {
    ov_print("Status of task %s not written: %s\n", name, why);
  } else {
    runs_on = other_owner(e->tid, e->pid);
    if (!runs_on) {
      const bool own = reported_own_end(ov, r, words);
      const bool keep = status == 0 && (e->stop_asked || own);
      // A task that said why it ends and then ended with a failure code or
      // by a signal: its words stay first, the code or signal is added
      // after them ("WORDS (exit code 1)"; the words cut where both do not
      // fit the tag's 80 characters).
      if (status != 0 && own && !e->unregistered && !e->code_unknown) {
        char code[32];
        snprintf(code, sizeof code, e->by_signal ? " (signal %d)" : " (exit code %d)", e->value);
        const int room = 80 - static_cast<int>(strlen(code));
        snprintf(text, sizeof text, "%.*s%s", room, words, code);
      } else {
        words[0] = '\0';
      }
      if (!keep) ov_write_text(ov, r->message_tag, text, 80);
      ov_write_short(ov, r->status_tag, static_cast<int16_t>(status));
      ov_write_text(ov, ov->otag[3 * slot], ov_status_word(status), 80);
    }
    kx_unlock(ov->tid);
  }
  if (runs_on)
    rtm_log_line("Task %s (pid %ld) %s; the task runs on as pid %lu\n", name, static_cast<long>(e->pid), how,
                 static_cast<unsigned long>(runs_on));
  else if (quiet)
    rtm_log_line("Task %s (pid %ld) %s\n", name, static_cast<long>(e->pid), how);
  else if (words[0])
    ov_print("Task %s (pid %ld) %s: %s\n", name, static_cast<long>(e->pid), how, words);
  else
    ov_print("Task %s (pid %ld) %s\n", name, static_cast<long>(e->pid), how);
}

int ov_stop_procs(Overseer* ov) {
  return rtm_stop_tasks(ov->tid, ov->inst << 8, 0x7FFFFFFEu, ov->set.stop_wait);
}

// ---- ends -------------------------------------------------------------------

void ov_exit(Overseer* ov, int code) {
  rtm_close_log();
  if (ov->inst >= 0)
    kx_exit_app(ov->inst << 8);
  else if (ov->created)
    kx_delete_rtdb(ov->db_number);
  else
    kx_unmap_kgd();
  if (ov->set.wait_key) {
    ov_print("%s", msg_get("PRESS2EXIT"));
    int c;
    do c = getchar();
    while (c != '\n' && c != EOF);
  } else {
    ov_print("\n");
  }
  fflush(stdout);
  exit(code);
}

void ov_fatal(Overseer* ov, int code, const char* text) {
  ov_print("%s", text);
  if (ov->set.msgbox) rtm_fatal_box(text);
  ov_exit(ov, code);
}

// ---- start-up ---------------------------------------------------------------

int main(int argc, char** argv) {
  Overseer* ov = &g_ov;
  ov->inst = ov->tid = ov->db_number = -1;
  msg_init("overseer");
  // --help (either case; options are case-insensitive) only prints the
  // usage: no database, no log, no task.
  if (argc == 2 && strcasecmp(argv[1], "--help") == 0) {
    fputs(msg_get("usage"), stdout);
    return 0;
  }
  const KxProg prog = {"overseer", msg_get("usage"), nullptr};
  kx_prog_start(&prog, argc, argv);
  char cwd[PATH_FULL_SIZE] = "";
  path_cwd_text(cwd);
  OvSettings* s = &ov->set;
  ov_defaults(s);
  char bad[16] = "";
  if (ov_read_env(s, bad, sizeof bad) != 0) {
    ov_say("envtoolong", bad, ov_env_max(bad));
    usage(ov);
  }
  if (int bad_arg = ov_parse_args(s, argc, argv)) {
    ov_say("badoption", argv[bad_arg]);
    usage(ov);
  }
  if (strcmp(s->pgm_dir, "KXHOME") == 0) {
    // Neither KXHOME, nor -P, nor a bin/ folder of an installation around
    // this program: the tasks' programs could not be found.
    fputs("OVERSEER: no installation found: set KXHOME to the installation folder (the one holding\n"
          "bin/ and msg/), or give -P<installation folder>; nothing was started\n", stdout);
    return OV_EXIT_USAGE;
  }
  if (!make_absolute(s->app_dir, sizeof s->app_dir) || !make_absolute(s->pgm_dir, sizeof s->pgm_dir))
    usage(ov);
  // The real-time database keeps both folders in fixed fields: a longer
  // folder is refused here, by name, before anything is read or made.
  const struct {
    const char* what;
    const char* dir;
    size_t field;
  } kept[] = {{"application", s->app_dir, sizeof(kgd::app_dir)},
              {"program", s->pgm_dir, sizeof(kgd::pgm_dir)}};
  for (const auto& k : kept)
    if (strlen(k.dir) >= k.field) {
      ov_say("dirtoolong", k.what, k.dir, static_cast<int>(strlen(k.dir)), static_cast<int>(k.field - 1));
      return OV_EXIT_USAGE;
    }
  if (!s->title_given) ov_default_title(s);
  rtm_debug = s->debug;
  rtm_set_print(ov_print);

  // The stamp of the table set, before the first table is read: the start
  // reads it again after the last (see below).
  const uint64_t stamp = rtm_tables_stamp(s->app_dir, s->domain);
  // The task table, record 0's start options and the -C edits.
  char err[RTM_ERRTEXT_SIZE];
  ov->n = rtm_read_sys_ct(s->app_dir, s->domain, &ov->recs, err, sizeof err);
  if (ov->n < 0) {
    // No task table yet: the tables are tabmill's to make.
    if (rtm_sys_ct_missing(s->app_dir, s->domain)) {
      size_t len = strlen(err);
      msg_format(err + len, sizeof err - len, msg_get("notables"), s->app_dir);
    }
    ov_fatal(ov, OV_EXIT_USAGE, err);
  }
  ov_apply_record0(s, ov->recs[0].arguments, bad_record0_word);
  rtm_debug = s->debug;
  ov_apply_edits(s, ov->recs, ov->n, flags_full);
  if (!s->path_list[0]) strcpy(s->path_list, s->pgm_dir);
  ov->h_mode = s->h_only;

  trap_signals();
  refuse_second_manager(ov);
  if (s->log && rtm_open_log(s->app_dir, s->app_name, s->domain, s->user, "ru") != 0)
    ov_print("%s", rtm_errtext);
  ov_debug("Current dir = '%s'\n", cwd);
  ov_debug("Appl. dir   = '%s'\n", s->app_dir);
  ov_debug("Program dir = '%s'\n", s->pgm_dir);
  ov_debug("Appl. name  = '%s'\n", s->app_name);
  ov_debug("Dom. name   = '%s'\n", s->domain);
  ov_debug("User name   = '%s'\n", s->user);
  ov_debug("Log file    = '%s'\n", rtm_log_name());

  database(ov);
  init_app(ov);
  put_environment(ov);
  uint32_t globals[6];
  global_tags(ov, globals);
  ov_debug("Run-Time Manager priority = x%04X\n", ov->recs[0].priority);
  tag_arrays(ov, globals);

  int tid = kx_proc_init_app(ov->recs[0].name, ov->recs[0].description, s->app_name, s->domain,
                             s->user);
  if (tid != ov->inst << 8) {
    ov_debug("ERROR: %d = kx_proc_init_app(%s, %s, %s, %s, %s)\n", tid, ov->recs[0].name,
             ov->recs[0].description, s->app_name, s->domain, s->user);
    ov_fatal(ov, OV_EXIT_START, msg_get("startfail"));
  }
  ov->tid = tid;
  ov_debug("Run-Time Manager successfully started\n");
  // From here on every task that ends is collected and reported; its end
  // ends the monitor loop's change wait.
  rtm_set_end_handler(ov_task_ended);
  if (rtm_watch_ends(ov->tid, OV_SIG_TASKEND) != 0) ov_debug("The task-end watcher could not be started\n");
  kx_hold_sig(ov->tid, OV_SIG_TASKEND, 0);

  ov_domain_setup(ov);
  // Every table the start read (tasks, domains, types, default values) is
  // of one set: a table generator run that ended between two of the reads
  // (it may run while there is no database yet) would have the domain start
  // on the old types and the new objects. No task has started yet.
  // A stamp that could not be taken (a folder's look failed) tells nothing.
  if (const uint64_t last = rtm_tables_stamp(s->app_dir, s->domain); stamp && last && last != stamp) {
    char text[RTM_ERRTEXT_SIZE + 160];
    snprintf(text, sizeof text,
             "The tables of %s changed while the domain started (a tabmill run ended meanwhile): the domain is "
             "not started; start it again\n",
             s->app_dir);
    ov_fatal(ov, OV_EXIT_USAGE, text);
  }
  rtm_chdir(s->app_dir);
  rtm_set_title(s->title);
  if (ov->created) start_state_program(ov);

  int started = ov_start_procs(ov);
  if (started != 0) {
    ov_debug("WARNING: %d = start_procs()\n", started);
    ov_say("clientstart");
    ov->exit_code = OV_EXIT_CLIENTSTART;
  } else {
    ov_debug("Client Process(es) successfully started\n");
  }
  ov_own_status(ov, 1);
  ov_report(ov, 1, nullptr);
  ov_print("System monitoring started\n");
  int rc = ov_monitor(ov);
  ov_stop_sequence(ov, rc);
}
