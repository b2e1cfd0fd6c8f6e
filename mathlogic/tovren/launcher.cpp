// The launcher's steps (see launcher.h).
#include "mathlogic/tovren/launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "devtools/runner/runner.h"
#include "kernel/kx.h"
#include "mathlogic/kiln/instid.h"
#include "platform/os/kxos.h"

namespace {

constexpr const char* kTask = "tovren";
constexpr const char* kDesc = "Compiled Math and Logic";
constexpr uint16_t kMsgMax = 1024;
constexpr uint32_t kRoundMs = 1000;
constexpr size_t kPathMax = 1024;

// ST_REFUSED: the program cannot run here as it was built (status 2, as the
// program's own refusals of tags it cannot read as built).
enum Status : int { ST_FAILED = 0, ST_BUSY = 1, ST_REFUSED = 2, ST_STARTING = 3 };

struct Launcher {
  int tid = -1;
  kenv env{};
  char name[16] = "kxapp1";
  char domain[16] = "shared";
  char user[16] = "kxapp1";
  char built[kPathMax] = "";  // c<domain>.exe, written by the build driver
  char run[kPathMax] = "";    // c<domain>1.exe, the copy that runs
  char mutex_name[64] = "";
};

bool no_tag(uint32_t id) { return (id & 0xFFFFu) == 0xFFFFu; }

void write_number(const Launcher& l, uint32_t tag, int v) {
  int16_t lt = -1, off = 0;
  if (l.tid < 0 || no_tag(tag) || kx_get_tag_info(&tag, 1, &lt, &off) != 0) return;
  unsigned char buf[8] = {0};
  if (lt == KX_LT_DIGITAL || lt == KX_LT_ANALOG) {
    int16_t x = static_cast<int16_t>(v);
    memcpy(buf, &x, sizeof x);
  } else if (lt == KX_LT_LONG) {
    int32_t x = v;
    memcpy(buf, &x, sizeof x);
  } else if (lt == KX_LT_FLOAT) {
    double x = v;
    memcpy(buf, &x, sizeof x);
  } else {
    return;
  }
  kx_write(l.tid, &tag, 1, buf);
}

void write_text(const Launcher& l, const char* text) {
  uint32_t tag = l.env.msg_tag;
  if (l.tid < 0 || no_tag(tag)) return;
  char copy[kMsgMax + 1];
  str_copy_cut(copy, sizeof copy, text);
  kx_msgdesc d = {copy, kMsgMax, static_cast<uint16_t>(strlen(copy))};
  kx_write(l.tid, &tag, 1, &d);
}

// The message tag takes the text, then the status tag the number. A
// failure is said on the output too: the message tag keeps its last words,
// which the manager shows beside the exit code.
void set_status_text(const Launcher& l, const char* text, int status) {
  if (status == ST_FAILED) printf("%s\n", text);
  write_text(l, text);
  write_number(l, l.env.stat_tag, status);
}

void set_status(const Launcher& l, const char* key, int status) { set_status_text(l, msg_get(key), status); }

// The program must have been built on this installation (the record the
// build driver left beside it, see mathlogic/kiln/instid.h): it links the
// run-time library of the installation it was built against by its path
// and reads the database at its build's layout. True when it was; else the
// refusal is shown (the program by name, how its installation differs, and
// the remedy; status 2) or, when either identity cannot be read, the
// failure (status 0).
bool built_here(const Launcher& l) {
  char present[INSTID_TEXT_SIZE], recorded[INSTID_TEXT_SIZE], how[2 * INSTID_TEXT_SIZE];
  char text[kMsgMax + 3 * INSTID_TEXT_SIZE];
  const char* home = getenv("KXHOME");
  char record[kPathMax + 32];
  snprintf(record, sizeof record, "%s%s", l.built, INSTID_SUFFIX);
  if (instid_text(home, present, sizeof present) != 0) {
    snprintf(text, sizeof text, "TOVREN: ERROR: cannot read this installation %s (its lib/librtcore.so): %s",
             home ? home : "(KXHOME unset)", strerror(errno));
    set_status_text(l, text, ST_FAILED);
    return false;
  }
  if (instid_read(record, recorded, sizeof recorded) < 0) {
    snprintf(text, sizeof text, "TOVREN: ERROR: cannot read %s: %s", record, strerror(errno));
    set_status_text(l, text, ST_FAILED);
    return false;
  }
  if (!instid_differs(recorded, present, how, sizeof how)) return true;
  snprintf(text, sizeof text,
           "TOVREN: %s was built on another installation or layout of the system (%s): run logicloom, logickiln "
           "for the domain",
           l.built, how);
  printf("%s\n", text);
  set_status_text(l, text, ST_REFUSED);
  return false;
}

int fail(Launcher& l) {
  write_number(l, l.env.ctrl_tag, 0);
  if (l.tid >= 0) kx_proc_exit(l.tid);
  l.tid = -1;
  return 1;
}

// "{KXAPP}/<domain>/tovren/c<domain><tail>" through the resolver, which
// finds the folder and file in whatever case they were written.
bool program_path(const Launcher& l, const char* tail, char* out, size_t size) {
  char text[kPathMax];
  int n = snprintf(text, sizeof text, "{KXAPP}/%s/tovren/c%s%s", l.domain, l.domain, tail);
  return n > 0 && static_cast<size_t>(n) < sizeof text && path_resolve_text(text, out, size) == 0;
}

// Rounds of at most 1000 ms on the named mutex until it is ours (an owner
// that died leaves it to us) or the task is told to end. True when held.
bool take_mutex(const Launcher& l, KxosNamedMutex* nm, bool* opened) {
  for (;;) {
    if (kx_test_term_flag(l.tid) > 0) return false;
    set_status(l, "MXWAIT", ST_BUSY);
    if (!*opened) {
      *opened = kxos_nmutex_open(l.mutex_name, nm) == KXOS_OK;
      if (!*opened) {
        // No mutex to wait on: wait out the round, then try again.
        usleep(kRoundMs * 1000u);
        continue;
      }
    }
    int r = kxos_mutex_timedlock(nm->mutex, kRoundMs);
    if (r == 0 || r == 1) return true;
  }
}

void let_go(KxosNamedMutex* nm, bool* held, bool* opened) {
  if (*held) kxos_mutex_unlock(nm->mutex);
  if (*opened) kxos_nmutex_close(nm);
  *held = *opened = false;
}

}  // namespace

bool tovren_copy_needed(const char* src, const char* dst) {
  struct stat s, d;
  // A run copy that cannot be looked at is copied again, and so is one
  // beside a built program that cannot be looked at: the copy then opens
  // the built program and fails by name. A failed look never passes for a
  // run copy that is up to date.
  if (stat(dst, &d) != 0 || stat(src, &s) != 0) return true;
  if (d.st_mtim.tv_sec != s.st_mtim.tv_sec) return d.st_mtim.tv_sec < s.st_mtim.tv_sec;
  return d.st_mtim.tv_nsec < s.st_mtim.tv_nsec;
}

namespace {

struct SweepName {
  const char* name;
};

bool is_run_copy(const char* name, void* arg) { return strcmp(name, static_cast<SweepName*>(arg)->name) == 0; }

}  // namespace

int tovren_sweep(const char* dst) {
  char folder[kPathMax];
  const char* slash = strrchr(dst, '/');
  SweepName mine = {slash ? slash + 1 : dst};
  if (!slash) return afile_sweep(".", is_run_copy, &mine);
  const size_t n = static_cast<size_t>(slash - dst);
  if (n >= sizeof folder) return -1;
  memcpy(folder, dst, n);
  folder[n] = '\0';
  return afile_sweep(n ? folder : "/", is_run_copy, &mine);
}

int tovren_copy(const char* src, const char* dst) {
  struct stat d;
  if (stat(dst, &d) == 0 && S_ISDIR(d.st_mode)) return TOVCOPY_DEST;
  int in = open(src, O_RDONLY | O_CLOEXEC);
  struct stat s;
  if (in < 0) return TOVCOPY_SOURCE;
  if (fstat(in, &s) != 0 || !S_ISREG(s.st_mode)) {
    close(in);
    return TOVCOPY_SOURCE;
  }
  AtomicFile af;
  if (afile_begin(&af, dst, 0755) != AFILE_OK) {
    close(in);
    return TOVCOPY_IO;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t got = read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (io_write_full(af.fd, buf, static_cast<size_t>(got)) != IO_OK) {
      ok = false;
      break;
    }
  }
  close(in);
  const struct timespec times[2] = {s.st_atim, s.st_mtim};
  ok = ok && fchmod(af.fd, 0755) == 0 && futimens(af.fd, times) == 0;
  if (!ok) {
    afile_abort(&af);
    return TOVCOPY_IO;
  }
  // The commit syncs the file, renames it over the run copy and syncs the
  // folder; on failure the run copy is as it was and the temporary gone.
  return afile_commit(&af, 0) == AFILE_OK ? TOVCOPY_OK : TOVCOPY_IO;
}

int tovren_main(void) {
  msg_init("tovren");
  Launcher l;
  kx_getvar("KXNAME", l.name, sizeof l.name);
  kx_getvar("KXDOMAIN", l.domain, sizeof l.domain);
  kx_getvar("KXUSER", l.user, sizeof l.user);
  l.tid = kx_proc_init_app(kTask, kDesc, l.name, l.domain, l.user);
  if (l.tid < 0) {
    char text[256];
    msg_format(text, sizeof text, msg_get("NOID"), l.tid);
    printf("%s\n", text);
    return 1;
  }
  if (kx_get_env(l.tid, &l.env) != 0) {
    l.env.ctrl_tag = l.env.stat_tag = l.env.msg_tag = 0xFFFFFFFFu;
  }
  set_status(l, "START", ST_STARTING);

  int mn = snprintf(l.mutex_name, sizeof l.mutex_name, "KXTOVREN_%s%s", l.name, l.domain);
  if (mn <= 0 || static_cast<size_t>(mn) >= sizeof l.mutex_name) {
    set_status(l, "NOMEMORY", ST_FAILED);
    return fail(l);
  }
  // The folder is found in whatever case it was written; a folder on the
  // way that cannot be read leaves the spelling unknown, which fails the
  // start by name.
  for (const char* tail : {".exe", "1.exe"}) {
    char* out = tail[0] == '.' ? l.built : l.run;
    errno = 0;
    if (!program_path(l, tail, out, sizeof l.built)) {
      char text[kMsgMax + 1];
      snprintf(text, sizeof text, "TOVREN: ERROR: cannot look for {KXAPP}/%s/tovren/c%s%s: %s", l.domain, l.domain,
               tail, errno ? strerror(errno) : "path too long");
      set_status_text(l, text, ST_FAILED);
      return fail(l);
    }
  }

  KxosNamedMutex nm;
  bool opened = false;
  bool held = take_mutex(l, &nm, &opened);
  if (!held) {
    // Told to end while waiting: the domain is stopping, so nothing is
    // copied or started.
    let_go(&nm, &held, &opened);
    kx_proc_exit(l.tid);
    return 0;
  }

  // Only a built program that is not there is told as missing; one that
  // cannot be looked at fails the start with the reason.
  struct stat st;
  const int looked = stat(l.built, &st);
  const int look_err = errno;
  if (looked != 0 || !S_ISREG(st.st_mode)) {
    let_go(&nm, &held, &opened);
    char text[kMsgMax + kPathMax + 64];  // the message tag keeps its first kMsgMax characters
    if (looked != 0 && look_err != ENOENT && look_err != ENOTDIR)
      snprintf(text, sizeof text, "TOVREN: ERROR: cannot look at %s: %s", l.built, strerror(look_err));
    else
      snprintf(text, sizeof text, "%s%s", msg_get("NOTOVRENPPEXE"), l.built);
    set_status_text(l, text, ST_FAILED);
    return fail(l);
  }
  if (!built_here(l)) {
    let_go(&nm, &held, &opened);
    return fail(l);
  }
  // A launcher killed while it copied left its temporary file beside the
  // run copy: it goes now, whether or not a copy follows (a folder that
  // cannot be read keeps it for a later start; the copy itself then fails
  // by name if it must be made).
  tovren_sweep(l.run);
  if (tovren_copy_needed(l.built, l.run)) {
    set_status(l, "TOVRENCOPY", ST_BUSY);
    if (tovren_copy(l.built, l.run) != TOVCOPY_OK) {
      let_go(&nm, &held, &opened);
      set_status(l, "TOVRENCOPYERR", ST_FAILED);
      printf("TOVREN: ERROR: Copy failed! Source=%s\n", l.built);
      return fail(l);
    }
  }
  let_go(&nm, &held, &opened);

  // The run copy registers as "tovren" itself: leave the kernel first.
  kx_proc_exit(l.tid);
  l.tid = -1;
  const char* argv[] = {l.run, nullptr};
  if (run_program_v(argv, RUN_NO_WAIT) == 0) return 0;
  l.tid = kx_proc_init(kTask, kDesc);
  if (l.tid < 0) return 1;
  kx_get_env(l.tid, &l.env);
  set_status(l, "SPAWNFAIL", ST_FAILED);
  return fail(l);
}
