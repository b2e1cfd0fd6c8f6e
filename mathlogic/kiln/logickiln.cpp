// LOGICKILN: options, environment and the order of a run (see kiln.h).
//
//   logickiln [-A<appdir>] [-P<homedir>] [-N<domain>] [-C] [-I] [-V[n]]
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "common/base/progopt.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "mathlogic/kiln/kiln.h"
#include "runtime/rtmenv.h"

void kiln_print(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

void kiln_print_msg(const char* key, const char* a1, const char* a2) {
  char buf[KILN_ERRTEXT_SIZE * 5];
  if (a2)
    msg_format(buf, sizeof buf, msg_get(key), a1, a2);
  else if (a1)
    msg_format(buf, sizeof buf, msg_get(key), a1);
  else
    msg_format(buf, sizeof buf, msg_get(key));
  // A text of the shared file may come without its line end.
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] != '\n' && n + 1 < sizeof buf) strcpy(buf + n, "\n");
  kiln_print(buf);
}

void kiln_run_init(KilnRun* r) {
  memset(r, 0, sizeof *r);
  r->procs = list_create();
  r->objects = list_create();
}

void kiln_run_free(KilnRun* r) {
  free(r->app_dir);
  free(r->home_dir);
  kiln_make_free(&r->make);
  list_destroy(r->procs, free);
  list_destroy(r->objects, kiln_item_free);
  kt_free(&r->made);
  free(r->instid);
  r->instid = nullptr;
  r->app_dir = r->home_dir = nullptr;
  r->procs = r->objects = nullptr;
}

namespace {

void usage() {
  for (const char* key : {"CC_TOVRENPP", "CC_TOVRENPP1", "CC_TOVRENPP2", "CC_TOVRENPP3", "CC_TOVRENPP4",
                          "CC_TOVRENPP5", "CC_TOVRENPP6"})
    kiln_print_msg(key);
}

void set_text(char** field, const char* value) {
  free(*field);
  *field = str_dup(value);
}

// kiln_options: environment values, then options. 0 to go on, 1 the run
// fails (the texts are printed).
int kiln_options(KilnRun* r, int argc, char** argv) {
  const char* env;
  set_text(&r->app_dir, (env = getenv("KXAPP")) ? env : "/kxapp");
  set_text(&r->home_dir, (env = getenv("KXHOME")) ? env : "/kxhome");
  if ((env = getenv("KXDOMAIN"))) str_copy_cut(r->domain, sizeof r->domain, env);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      kiln_print_msg("INVALARG", a);
      continue;
    }
    const char* v = a + 2;
    switch (a[1] ? a[1] | 0x20 : 0) {
      case 'a': set_text(&r->app_dir, v); break;
      case 'p': set_text(&r->home_dir, v); break;
      case 'n': str_copy_cut(r->domain, sizeof r->domain, v); break;
      case 'c': r->rebuild = true; break;
      case 'i': r->show_only = true; break;
      case 'v': r->verbose = *v ? atoi(v) : 1; break;
      default:
        kiln_print_msg("INVALARG", a);
        usage();
        return 1;
    }
  }
  if (!r->app_dir || !r->home_dir) {
    kiln_print(msg_get("NOMEMORY"));
    return 1;
  }
  // A deeper folder is refused by name, with the limit, before anything is
  // looked at.
  if (kx_folder_too_deep("logickiln", "application", r->app_dir, KX_APP_FOLDER_MAX, nullptr, 0) ||
      kx_folder_too_deep("logickiln", "installation", r->home_dir, KX_HOME_FOLDER_MAX, nullptr, 0))
    return 1;
  if (!r->domain[0]) {
    kiln_print_msg("NODOM");
    usage();
    return 1;
  }
  str_lower(r->domain);
  return 0;
}

// Makes a directory text absolute against the current folder, at the text
// level (a folder deeper than a path record holds, up to the installation
// folder's limit, stays whole); a new allocation, or null.
char* absolute_dir(const char* dir) {
  char full[PATH_TEXT_SIZE];
  if (path_make_full_n(full, sizeof full, nullptr, dir) != 0) return nullptr;
  size_t n = strlen(full);
  while (n > 1 && full[n - 1] == '/') full[--n] = 0;
  return str_dup(full);
}

// Directories made absolute and put into the environment with the domain,
// so that make values and the compiler and linker see them.
int setup_env(KilnRun* r) {
  char* app = absolute_dir(r->app_dir);
  char* home = absolute_dir(r->home_dir);
  bool ok = app && home;
  if (ok) {
    free(r->app_dir);
    free(r->home_dir);
    r->app_dir = app;
    r->home_dir = home;
    ok = set_kxhome_env(home) && set_kxapp_env(app) && setenv("KXDOMAIN", r->domain, 1) == 0;
  } else {
    free(app);
    free(home);
  }
  if (!ok) {
    kiln_print_msg("ENVFULL");
    usage();
    return 1;
  }
  return 0;
}

// "<dir>/<a>/<b>/<c>" as a new text.
int join(KilnText* out, const char* dir, const char* a, const char* b, const char* c) {
  out->len = 0;
  return kt_append(out, dir) || kt_append(out, "/") || kt_append(out, a) || kt_append(out, "/") ||
                 kt_append(out, b) || (c && (kt_append(out, "/") || kt_append(out, c)))
             ? -1
             : 0;
}

// Steps 5 to 8 of a run; the saved folder is restored by the caller.
int build(KilnRun* r, bool* moved) {
  KilnText ct{}, mak{}, dir{};
  int rc = KILN_OK;
  if (join(&ct, r->app_dir, r->domain, "ct", "pelda.ct") || join(&mak, r->home_dir, "tovren", "tovren.mak", nullptr) ||
      !r->procs || !r->objects) {
    rc = KILN_NOMEM;
    goto out;
  }
  rc = kiln_read_procs(r->procs, kt_str(&ct), r->err);
  if (rc != KILN_OK) goto out;
  if (list_count(r->procs) == 0) {
    if (r->verbose >= 1) printf("%s\n", msg_get("NOPRG"));
    goto out;
  }
  rc = kiln_read_make_file(&r->make, kt_str(&mak), r->err);
  if (rc != KILN_OK) goto out;
  if (join(&mak, r->app_dir, r->domain, "tovren", "tovren.mak")) {
    rc = KILN_NOMEM;
    goto out;
  }
  {
    // The domain's make file is optional; its values override.
    // One that cannot be looked at is no missing one.
    char real[PATH_TEXT_SIZE];
    const int there = path_resolve_text(kt_str(&mak), real, sizeof real) == 0 ? access(real, F_OK) : -1;
    if (there != 0 && (real[0] == 0 || (errno != ENOENT && errno != ENOTDIR))) {
      msg_format(r->err, sizeof r->err, msg_get("NOLOOK"), kt_str(&mak));
      rc = KILN_FAIL;
      goto out;
    }
    if (there == 0) {
      rc = kiln_read_make_file(&r->make, kt_str(&mak), r->err);
      if (rc != KILN_OK) goto out;
    }
  }
  {
    int missing = kiln_missing_keyword(&r->make);
    if (missing >= 0) {
      msg_format(r->err, sizeof r->err, msg_get("MPPMISSKW"), kt_str(&mak), kKilnKeywords[missing]);
      rc = KILN_FAIL;
      goto out;
    }
  }
  if (join(&dir, r->app_dir, r->domain, "tovren", nullptr)) {
    rc = KILN_NOMEM;
    goto out;
  }
  {
    char real[PATH_TEXT_SIZE];
    if (path_resolve_text(kt_str(&dir), real, sizeof real) != 0 || chdir(real) != 0) {
      msg_format(r->err, sizeof r->err, msg_get("ESETCWD"), kt_str(&dir));
      rc = KILN_FAIL;
      goto out;
    }
    *moved = true;
  }
  rc = kiln_sweep_and_check(r);
  if (rc != KILN_OK) goto out;
  // The target's time, with a relative TARGET taken in the build folder
  // (where the link writes it and a failed link deletes it).
  {
    char real[PATH_TEXT_SIZE];
    struct stat st;
    r->target_time = timespec{};
    if (path_resolve_text(r->make.value[KW_TARGET], real, sizeof real) == 0 && stat(real, &st) == 0)
      r->target_time = st.st_mtim;
  }
  rc = kiln_check_installation(r);
  if (rc == KILN_OK) rc = kiln_object_list(r);
  if (rc == KILN_OK) rc = kiln_compile_all(r);
  if (rc == KILN_OK) rc = kiln_link_if_stale(r);
  if (rc == KILN_OK) rc = kiln_finish(r);
out:
  if (rc == KILN_NOMEM) snprintf(r->err, sizeof r->err, "%s", msg_get("NOMEMORY"));
  kt_free(&ct);
  kt_free(&mak);
  kt_free(&dir);
  return rc;
}

}  // namespace

int kiln_main(int argc, char** argv) {
  msg_init("tovren");
  msg_load("logickiln");
  // Its usage goes to standard output, as every text of the program does; a
  // wrong option keeps the program's own exit code 1.
  const KxProg prog = {"logickiln", nullptr, [](FILE*) { usage(); }};
  kx_prog_start(&prog, argc, argv);
  KilnRun r;
  kiln_run_init(&r);
  int code = kiln_options(&r, argc, argv);
  if (code == 0) code = setup_env(&r);
  if (code == 0) {
    if (r.verbose >= 1) kiln_print_msg("CC_TARGET", r.app_dir, r.domain);
    char saved[PATH_TEXT_SIZE];
    bool have_saved = getcwd(saved, sizeof saved) != nullptr;
    bool moved = false;
    int rc = build(&r, &moved);
    if (moved && have_saved && chdir(saved) != 0) rc = KILN_FAIL;
    if (rc != KILN_OK) {
      printf("%s\n", r.err);
      code = 1;
    }
  }
  fflush(stdout);
  kiln_run_free(&r);
  return code;
}
