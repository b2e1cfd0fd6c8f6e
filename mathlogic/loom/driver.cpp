// The translator driver (see driver.h).
#include "common/base/progopt.h"
#include "mathlogic/loom/driver.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/atomicfile.h"
#include "common/base/strcopy.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/lang.h"
#include "common/msg/msg.h"
#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/loom/cgen.h"
#include "mathlogic/loom/outfiles.h"

namespace {

const char kBuildDate[] = __DATE__;

void join(char* out, size_t size, const char* a, const char* b) {
  str_copy_cut(out, size, a);
  str_append_cut(out, size, "/");
  str_append_cut(out, size, b);
}

// The run's marker in the output folder: there from before a run changes
// its first output until its last one is in place. A run that finds it
// cannot tell what an earlier, unfinished run left, and rebuilds
// everything.
const char kUnfinished[] = ".logicloom-unfinished";

// The result of a look at a file.
enum Look { LOOK_FAILED = -1, LOOK_MISSING = 0, LOOK_THERE = 1 };

// Looks at a system path text: its modification time when it is there. A
// look that fails for any reason but "no such file" is LOOK_FAILED.
Look look_at(const char* path, struct stat* st) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(path, real, sizeof real) != 0) return LOOK_FAILED;
  if (stat(real, st) != 0) return errno == ENOENT || errno == ENOTDIR ? LOOK_MISSING : LOOK_FAILED;
  return LOOK_THERE;
}

// Modification time of a system path text; false when missing. A failed
// look is a fatal condition that names the file.
bool file_time(LoomCtx* ctx, const char* path, struct timespec* t) {
  struct stat st;
  const Look l = look_at(path, &st);
  if (l == LOOK_FAILED) loom_fatal_arg(ctx, "NOLOOK", path);
  if (l != LOOK_THERE) return false;
  *t = st.st_mtim;
  return true;
}

bool older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether a path is a file; a failed look is fatal (named) and false.
bool is_file(LoomCtx* ctx, const char* path) {
  struct stat st;
  const Look l = look_at(path, &st);
  if (l == LOOK_FAILED) loom_fatal_arg(ctx, "NOLOOK", path);
  return l == LOOK_THERE && S_ISREG(st.st_mode);
}

// Prints `head` and `arg` (and `tail`) as one line.
void say_fmt(LoomRun* run, const char* head, const char* arg, const char* tail = "") {
  char line[1200];
  snprintf(line, sizeof line, "%s%s%s", head, arg, tail);
  loom_say(run->ctx, line);
}

// Opens a pelda.ct (DIR/ct/pelda.ct); 0 or a CT code. *missing (when
// given) tells a file that is not there from one that could not be opened.
int open_pelda(const char* dir, CtFile* ct, bool* missing = nullptr) {
  char ctdir[PATH_TEXT_SIZE], real[PATH_TEXT_SIZE];
  join(ctdir, sizeof ctdir, dir, "ct");
  if (missing) *missing = false;
  if (path_resolve_text(ctdir, real, sizeof real) != 0) return CT_EOPEN;
  const int rc = ct_open(ct, real, "pelda.ct");
  if (rc == CT_EOPEN && missing) *missing = errno == ENOENT || errno == ENOTDIR;
  return rc;
}

// Opens the application's pelda.ct (the tag table): CT_OK, or CT_EOPEN
// when there is none; a file that is there but cannot be opened is fatal,
// named.
int open_app_pelda(LoomRun* run, CtFile* ct) {
  bool missing = false;
  const int rc = open_pelda(run->app, ct, &missing);
  if (rc == CT_OK || missing) return rc;
  char path[PATH_TEXT_SIZE];
  join(path, sizeof path, run->app, "ct/pelda.ct");
  loom_fatal_arg(run->ctx, "NOLOOK", path);
  return rc;
}

// Selects the first table of `type`; false when there is none.
bool select_first(CtFile* ct, uint16_t type) {
  for (uint32_t i = 0; i < ct->table_count; ++i)
    if (ct_select_table(ct, i) == CT_OK && ct->entry.type == type) return true;
  return false;
}

// Records of the selected tag table that have a name.
int64_t named_tags(CtFile* ct) {
  if (ct->entry.record_size != TAGDECL_SIZE) return -1;
  int64_t n = 0;
  uint8_t rec[TAGDECL_SIZE];
  for (uint32_t i = 0; i < ct->entry.record_count; ++i) {
    if (ct_read_records(ct, rec, i, 1) != CT_OK) return -1;
    if (rec[4]) ++n;
  }
  return n;
}

void dom_dir(LoomRun* run, char* out, size_t size) { join(out, size, run->app, run->domain); }

void lower(char* s) {
  for (; *s; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

bool processed(LoomRun* run, const char* path) {
  for (int i = 0; i < run->nprocessed; ++i)
    if (!strcmp(run->processed[i], path)) return true;
  return false;
}

bool add_processed(LoomRun* run, const char* path) {
  char** more = static_cast<char**>(realloc(run->processed, sizeof(char*) * (run->nprocessed + 1)));
  if (!more) return false;
  run->processed = more;
  if (!(more[run->nprocessed] = str_dup(path))) return false;
  run->nprocessed++;
  return true;
}

int ensure_outdir(LoomRun* run) {
  PathObj* p = path_new();
  if (!p || !path_set_dir(p, run->outdir) || path_mkdirs(p) != 0) {
    path_free(p);
    loom_fatal_arg(run->ctx, "NOOUTFILE", run->outdir);
    return -1;
  }
  path_free(p);
  return 0;
}

// The top-level stream of a source is consumed once its C is written.
void discard_top(LoomCtx* ctx) {
  release_stream(ctx, ctx->top);
  ctx->top = nullptr;
}

// Writes NAME.c for a source just parsed (write_proc_source).
int write_proc_source(LoomRun* run, const char* name, int errors_before) {
  LoomCtx* ctx = run->ctx;
  char file[200], src[PATH_TEXT_SIZE], cfile[PATH_TEXT_SIZE];
  snprintf(file, sizeof file, "%s.prg", name);
  join(src, sizeof src, run->srcdir, file);
  snprintf(file, sizeof file, "%s.c", name);
  join(cfile, sizeof cfile, run->outdir, file);
  if (!is_file(ctx, src)) {
    discard_top(ctx);
    return ctx->fatal ? -1 : 0;
  }
  if (ctx->errors > errors_before) {
    // A source with syntax errors gets no C file, so the next run finds it
    // stale and reports the errors again.
    run->syntax_errors++;
    gen_pending_procedures(nullptr, ctx);
    char real[PATH_TEXT_SIZE];
    if (path_resolve_text(cfile, real, sizeof real) != 0 || (unlink(real) != 0 && errno != ENOENT)) {
      discard_top(ctx);
      return loom_fatal_arg(ctx, "NOOUTFILE", cfile), -1;
    }
    discard_top(ctx);
    return 0;
  }
  struct timespec tc{}, ts{};
  bool rewrite = run->rebuild || !file_time(ctx, cfile, &tc) || (file_time(ctx, src, &ts) && older(tc, ts)) ||
                 older(tc, run->cfgtime);
  if (ctx->fatal) {
    discard_top(ctx);
    return -1;
  }
  if (!rewrite) {
    gen_pending_procedures(nullptr, ctx);
    if (run->verbosity >= 2) say_fmt(run, "file: ", cfile, " is up to date - not touched");
    discard_top(ctx);
    return 0;
  }
  if (run->verbosity >= 1) say_fmt(run, "processing file: ", cfile);
  OutBuf out;
  out_init(&out);
  CGen g{ctx, &out, 0};
  gen_source_file(&g);
  discard_top(ctx);
  int rc = 0;
  if (ctx->fatal) {
    rc = -1;
  } else if (out.failed || write_text_file(cfile, out.data, out.len, 0) < 0) {
    loom_fatal_arg(ctx, "NOOUTFILE", cfile);
    rc = -1;
  }
  out_free(&out);
  return rc;
}

int translate(LoomRun* run, const char* name) {
  LoomCtx* ctx = run->ctx;
  char file[200], src[PATH_TEXT_SIZE];
  snprintf(file, sizeof file, "%s.prg", name);
  join(src, sizeof src, run->srcdir, file);
  int before = ctx->errors;
  if (parse_top_level(ctx, src) != 1) {
    // A source that is there but could not be opened is no missing one.
    if (!ctx->fatal && errno != ENOENT && errno != ENOTDIR) loom_fatal_arg(ctx, "NOLOOK", src);
    return ctx->fatal ? -1 : 0;
  }
  if (ctx->fatal) return -1;
  return write_proc_source(run, name, before);
}

// The sources of one trigger table (translate_file).
int translate_file(LoomRun* run, CtFile* ct) {
  LoomCtx* ctx = run->ctx;
  if (ct->entry.record_size != TRIGGER_SIZE) {
    loom_fatal(ctx, "CTPROCREC");
    return -1;
  }
  uint8_t rec[TRIGGER_SIZE];
  for (uint32_t i = 0; i < ct->entry.record_count; ++i) {
    if (ct_read_records(ct, rec, i, 1) != CT_OK) {
      loom_fatal(ctx, "CTPROCREC");
      return -1;
    }
    TriggerRecord t;
    trigger_decode(&t, rec);
    if (t.active != 1) continue;
    lower(t.name);
    char file[200], src[PATH_TEXT_SIZE], full[PATH_TEXT_SIZE];
    snprintf(file, sizeof file, "%s.prg", t.name);
    join(src, sizeof src, run->srcdir, file);
    if (!is_file(ctx, src)) {
      if (ctx->fatal) return -1;
      continue;
    }
    if (path_resolve_text(src, full, sizeof full) != 0) return loom_fatal_arg(ctx, "NOLOOK", src), -1;
    if (processed(run, full)) continue;
    if (!add_processed(run, full)) {
      loom_fatal(ctx, "NOMEMORY");
      return -1;
    }
    if (run->verbosity >= 1) say_fmt(run, "processing file: ", t.name);
    if (translate(run, t.name) < 0) return -1;
  }
  return 0;
}

// The option letters logicloom has always taken (the letter in either
// case, its value glued to it), and "-ver".
bool known_option(const char* a) {
  return !strcmp(a, "-ver") || (a[1] && strchr("ACINPV", toupper(static_cast<unsigned char>(a[1]))));
}

}  // namespace

int loom_startup(LoomRun* run, int argc, char** argv) {
  LoomCtx* ctx = run->ctx;
  for (int i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help")) {
      loom_say_key(ctx, "LOOMUSAGE", nullptr);
      return 1;
    }
  // Any other option is ignored, but named on the error output first, so
  // that a mistyped option is seen also when the run then stops (an unset
  // KXDOMAIN, a plain argument).
  const KxProg prog = {"logicloom", nullptr, nullptr};
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && !known_option(argv[i])) kx_prog_ignored_option(&prog, argv[i]);
  char buf[512];
  if (!env_get("KXDOMAIN", buf, sizeof buf)) return loom_fatal(ctx, "NOENV"), -1;
  str_copy_cut(run->domain, sizeof run->domain, buf);
  // The folders as given, checked against the limits before anything is
  // cut to a buffer.
  const char* app_text = getenv("KXAPP");
  const char* home_text = getenv("KXHOME");
  str_copy_cut(run->app, sizeof run->app, env_get("KXAPP", buf, sizeof buf) ? buf : "kxapp");
  str_copy_cut(run->home, sizeof run->home, env_get("KXHOME", buf, sizeof buf) ? buf : "kxhome");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && toupper(static_cast<unsigned char>(argv[i][1])) == 'A') app_text = argv[i] + 2;
    else if (argv[i][0] == '-' && toupper(static_cast<unsigned char>(argv[i][1])) == 'P') home_text = argv[i] + 2;
  char deep[PATH_TEXT_SIZE + 1024];
  if (kx_folder_too_deep("logicloom", "application", app_text, KX_APP_FOLDER_MAX, deep, sizeof deep) ||
      kx_folder_too_deep("logicloom", "installation", home_text, KX_HOME_FOLDER_MAX, deep, sizeof deep))
    return loom_fatal_text(ctx, "FOLDERDEEP", deep), -1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') return loom_fatal_arg(ctx, "INVALARG", a), -1;
    if (!strcmp(a, "-ver")) {
      say_fmt(run, "logicloom creation: ", kBuildDate);
      continue;
    }
    const char* v = a + 2;
    switch (toupper(static_cast<unsigned char>(a[1]))) {
      case 'A': str_copy_cut(run->app, sizeof run->app, v); break;
      case 'C': run->rebuild = 1; break;
      case 'I': str_copy_cut(run->single, sizeof run->single, v); break;
      case 'N': str_copy_cut(run->domain, sizeof run->domain, v); break;
      case 'P': str_copy_cut(run->home, sizeof run->home, v); break;
      case 'V': run->verbosity = atoi(v) > 0 ? atoi(v) : 1; break;
      default: break;  // named above
    }
  }
  ctx->verbosity = run->verbosity;
  char dom[600];
  dom_dir(run, dom, sizeof dom);
  join(run->outdir, sizeof run->outdir, dom, "tovren");
  join(run->srcdir, sizeof run->srcdir, dom, "procs");
  str_copy_cut(ctx->srcdir, sizeof ctx->srcdir, run->srcdir);
  // The configuration time: the newer of the two pelda.ct files.
  char path[PATH_TEXT_SIZE];
  struct timespec t{};
  run->cfgtime = timespec{0, 0};
  join(path, sizeof path, dom, "ct/pelda.ct");
  if (file_time(ctx, path, &t)) run->cfgtime = t;
  join(path, sizeof path, run->app, "ct/pelda.ct");
  if (file_time(ctx, path, &t) && older(run->cfgtime, t)) run->cfgtime = t;
  return ctx->fatal ? -1 : 0;
}

int loom_check_stale(LoomRun* run) {
  LoomCtx* ctx = run->ctx;
  if (run->rebuild) {
    run->stale = 1;
    return 0;
  }
  char dir[600];
  CtFile ct{};
  // An unfinished run's marker: rebuild everything.
  {
    char path[PATH_TEXT_SIZE];
    struct timespec t{};
    join(path, sizeof path, run->outdir, kUnfinished);
    if (file_time(ctx, path, &t)) {
      run->rebuild = run->stale = 1;
      return 0;
    }
    if (ctx->fatal) return -1;
  }
  if (open_app_pelda(run, &ct) == CT_OK) {
    int64_t n = select_first(&ct, PELDA_TAGS) ? named_tags(&ct) : 0;
    ct_close(&ct);
    if (n > 0) {
      for (int64_t k = 0; k <= n / TAGS_PER_FILE; ++k) {
        char name[40], path[PATH_TEXT_SIZE];
        struct timespec t{};
        snprintf(name, sizeof name, "tags%lld.bin", static_cast<long long>(k));
        join(path, sizeof path, run->outdir, name);
        if (!file_time(ctx, path, &t) || older(t, run->cfgtime)) {
          if (ctx->fatal) return -1;
          run->rebuild = run->stale = 1;
          return 0;
        }
      }
    }
  }
  if (ctx->fatal) return -1;
  dom_dir(run, dir, sizeof dir);
  if (open_pelda(dir, &ct) != CT_OK) return loom_fatal(ctx, "NOTABLES"), -1;
  int rc = 0;
  bool found = false;
  uint32_t trig = 0;
  for (uint32_t i = 0; i < ct.table_count; ++i)
    if (ct_select_table(&ct, i) == CT_OK && ct.entry.type == PELDA_TRIGGERS) {
      found = true;
      trig = i;
    }
  if (ct.table_count == 0) {
    rc = loom_fatal(ctx, "NOTABLES") - 1;
  } else if (!found) {
    rc = loom_fatal(ctx, "NOTRIGGERS") - 1;
  } else if (ct_select_table(&ct, trig) != CT_OK) {
    rc = loom_fatal(ctx, "CTINDEX") - 1;
  } else if (ct.entry.record_size != TRIGGER_SIZE) {
    loom_say_key(ctx, "RECSIZERR", nullptr);
    char line[200];
    msg_format(line, sizeof line, msg_get("RECSIZE"), static_cast<int>(ct.entry.record_size));
    loom_say(ctx, line);
    msg_format(line, sizeof line, msg_get("STRSIZE"), 20);
    loom_say(ctx, line);
    rc = loom_fatal(ctx, "bye") - 1;
  } else if (ct.entry.record_count == 0) {
    rc = loom_fatal(ctx, "NOTRIGGERS") - 1;
  } else {
    uint8_t rec[TRIGGER_SIZE];
    for (uint32_t i = 0; i < ct.entry.record_count; ++i) {
      if (ct_read_records(&ct, rec, i, 1) != CT_OK) {
        rc = loom_fatal(ctx, "CTREADRECERR") - 1;
        break;
      }
      TriggerRecord t;
      trigger_decode(&t, rec);
      if (t.active != 1) continue;
      lower(t.name);
      char file[200], src[PATH_TEXT_SIZE], cfile[PATH_TEXT_SIZE];
      snprintf(file, sizeof file, "%s.prg", t.name);
      join(src, sizeof src, run->srcdir, file);
      struct timespec ts{}, tc{};
      if (!file_time(ctx, src, &ts)) {
        if (ctx->fatal) break;
        continue;
      }
      snprintf(file, sizeof file, "%s.c", t.name);
      join(cfile, sizeof cfile, run->outdir, file);
      if (!file_time(ctx, cfile, &tc)) {
        if (ctx->fatal) break;
        run->stale = 1;
      } else if (older(tc, run->cfgtime)) {
        run->rebuild = run->stale = 1;
        break;
      } else if (older(tc, ts)) {
        run->stale = 1;
      }
    }
  }
  ct_close(&ct);
  return ctx->fatal && rc == 0 ? -1 : rc;
}

namespace {

// Whether a temporary file's target is one the translator writes.
bool own_output(const char* name, void*) {
  const char* dot = strrchr(name, '.');
  return dot && (!strcmp(dot, ".c") || !strcmp(dot, ".h") || !strcmp(dot, ".bin") || !strcmp(dot, ".ct") ||
                 !strcmp(name, kUnfinished));
}

// What killed runs left in the output folder goes (each run, before
// anything is decided). 0 or -1 (fatal, named).
int sweep_outputs(LoomRun* run) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(run->outdir, real, sizeof real) != 0 || afile_sweep(real, own_output, nullptr) < 0)
    return loom_fatal_arg(run->ctx, "NOLOOK", run->outdir), -1;
  return 0;
}

// Before the first output changes: the marker is put in place (synced).
// 0 or -1 (fatal, named).
int begin_outputs(LoomRun* run) {
  char real[PATH_TEXT_SIZE], marker[PATH_TEXT_SIZE];
  join(marker, sizeof marker, run->outdir, kUnfinished);
  if (path_resolve_text(marker, real, sizeof real) != 0 || afile_replace(real, "", 0, AFILE_MODE_TARGET, 0) != AFILE_OK)
    return loom_fatal_arg(run->ctx, "NOOUTFILE", marker), -1;
  return 0;
}

// After the last output is in place: the marker goes (the folder synced).
int end_outputs(LoomRun* run) {
  char real[PATH_TEXT_SIZE], marker[PATH_TEXT_SIZE];
  join(marker, sizeof marker, run->outdir, kUnfinished);
  if (path_resolve_text(marker, real, sizeof real) != 0 || afile_remove(real) != AFILE_OK)
    return loom_fatal_arg(run->ctx, "NOOUTFILE", marker), -1;
  return 0;
}

int run_outputs(LoomRun* run);

}  // namespace

int loom_run(LoomRun* run) {
  if (sweep_outputs(run) < 0 || loom_check_stale(run) < 0) return -1;
  if (!run->rebuild && !run->stale) return 0;
  if (ensure_outdir(run) < 0 || begin_outputs(run) < 0 || run_outputs(run) < 0) return -1;
  return end_outputs(run);
}

namespace {

int run_outputs(LoomRun* run) {
  LoomCtx* ctx = run->ctx;
  // Tag table: the index, and with everything rebuilt the tag files.
  char dir[600];
  CtFile ct{};
  bool have_tags = false;
  run->tag_lists = 1;
  if (open_app_pelda(run, &ct) == CT_OK) {
    if (select_first(&ct, PELDA_TAGS)) {
      have_tags = true;
      if (!load_tag_table(ctx, &ct)) {
        ct_close(&ct);
        return -1;
      }
      run->tag_lists = ctx->tags.next_ordinal / TAGS_PER_FILE + 1;
      if (run->rebuild) {
        int t = write_tag_files(ctx, &ct, run->outdir);
        if (t < 0) {
          ct_close(&ct);
          return -1;
        }
        run->tag_lists = t;
      }
    }
    ct_close(&ct);
  }
  // A tag table that could not be opened is no empty one.
  if (ctx->fatal) return -1;
  if (run->rebuild && !have_tags && write_tag_files(ctx, nullptr, run->outdir) < 0) return -1;
  if (run->single[0]) {
    char name[128];
    str_copy_cut(name, sizeof name, run->single);
    if (run->verbosity >= 1) say_fmt(run, "processing file: ", name);
    char file[200], src[PATH_TEXT_SIZE], full[PATH_TEXT_SIZE];
    snprintf(file, sizeof file, "%s.prg", name);
    join(src, sizeof src, run->srcdir, file);
    // The source joins the processed list, so a trigger naming it does not
    // parse it a second time.
    if (path_resolve_text(src, full, sizeof full) != 0) return loom_fatal_arg(ctx, "NOLOOK", src), -1;
    if (!add_processed(run, full)) return loom_fatal(ctx, "NOMEMORY"), -1;
    if (translate(run, name) < 0) return -1;
  }
  dom_dir(run, dir, sizeof dir);
  if (open_pelda(dir, &ct) != CT_OK) return loom_fatal(ctx, "NOCT"), -1;
  if (ct.table_count == 0) {
    ct_close(&ct);
    return loom_fatal(ctx, "NOTABLES"), -1;
  }
  for (uint32_t i = 0; i < ct.table_count && !ctx->fatal; ++i) {
    if (ct_select_table(&ct, i) != CT_OK || ct.entry.type != PELDA_TRIGGERS) continue;
    if (translate_file(run, &ct) < 0) break;
  }
  if (ctx->fatal) {
    ct_close(&ct);
    return -1;
  }
  int procs = write_proc_tables(ctx, &ct, run->outdir);
  ct_close(&ct);
  if (procs < 0) return -1;
  if (write_glvars_c(ctx, run->outdir, run->tag_lists, procs) < 0) return -1;
  if (write_glvars_h(ctx, run->outdir, run->tag_lists, procs) < 0) return -1;
  return 0;
}

}  // namespace

void loom_run_free(LoomRun* run) {
  for (int i = 0; i < run->nprocessed; ++i) free(run->processed[i]);
  free(run->processed);
  run->processed = nullptr;
  run->nprocessed = 0;
  loom_ctx_free(run->ctx);
  run->ctx = nullptr;
}

int loom_main(int argc, char** argv) {
  msg_init("tovren");
  msg_load("peldaerr");
  const KxProg prog = {"logicloom", msg_get("LOOMUSAGE"), nullptr};
  kx_prog_start(&prog, argc, argv);
  LoomRun run{};
  run.ctx = loom_ctx_new();
  if (!run.ctx) {
    puts(msg_get("NOMEMORY"));
    return 1;
  }
  int rc = loom_startup(&run, argc, argv);
  if (rc == 0) {
    char key[PATH_TEXT_SIZE + 600];
    const char* lang = lang_get();
    snprintf(key, sizeof key, "%s/key/%s/peldatoken.key", run.home, lang ? lang : "en");
    if (load_keyword_file(run.ctx, key) != 0) loom_fatal(run.ctx, "NOTOKENS");
    if (!run.ctx->fatal) loom_run(&run);
  }
  int code = 0;
  if (run.ctx->fatal) {
    puts(run.ctx->fatal_text);
    code = 1;
  } else if (rc == 0 && run.syntax_errors) {
    code = 1;
  }
  fflush(stdout);
  loom_run_free(&run);
  return code;
}
