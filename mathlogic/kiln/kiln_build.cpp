// Compiling, the link decision, the response file and the child processes
// of LOGICKILN (see kiln.h). Runs with the build folder as the current
// folder: sources, objects and "tovren.lnk" are named relative to it.
//
// Response file "tovren.lnk" (every entry in double quotes):
//   LKFLAGS " "
//   each procedure's object, then each TOVRENLKOBJS, TOVRENOBJS, USEROBJS
//     and USERLKOBJS object, one a line (" \n" between them)
//   "\n-out:" TARGET "\n"
//   the USERLIBS then the TOVRENLIBS items, one a line
//   ["\n" DEFFILE] "\n"
// A compiled item (procedure, TOVRENOBJS, USEROBJS) is named by the object
// its compile wrote: the name cut at its first ".", then "." and the object
// suffix in lower case.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "common/base/atomicfile.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "devtools/runner/runner.h"
#include "mathlogic/kiln/instid.h"
#include "mathlogic/kiln/kiln.h"
#include "runtime/rtmcmdline.h"

namespace {

const char kResponseFile[] = "tovren.lnk";
const char kUnfinished[] = ".logickiln-unfinished";

// The result of a look at a file.
enum Look { LOOK_FAILED = -1, LOOK_MISSING = 0, LOOK_THERE = 1 };

// Modification time of a file: LOOK_THERE, LOOK_MISSING, or LOOK_FAILED
// for a look that failed for any other reason than "no such file".
Look look_time(const char* path, timespec* t) {
  char real[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve_text(path, real, sizeof real) != 0) return LOOK_FAILED;
  if (stat(real, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? LOOK_MISSING : LOOK_FAILED;
  *t = st.st_mtim;
  return LOOK_THERE;
}

// Modification time of a file; false when it is not there or cannot be
// looked at (for outputs: either way they are made again).
bool file_time(const char* path, timespec* t) { return look_time(path, t) == LOOK_THERE; }

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void set_err(KilnRun* r, const char* a, const char* b = "", const char* c = "", const char* d = "") {
  snprintf(r->err, sizeof r->err, "%s%s%s%s", a, b, c, d);
}

// A failed look, named: KILN_FAIL.
int look_failed(KilnRun* r, const char* path) {
  msg_format(r->err, sizeof r->err, msg_get("NOLOOK"), path);
  return KILN_FAIL;
}

// Puts the run's marker in place before its first compile or link.
int mark_unfinished(KilnRun* r) {
  if (r->marked || r->show_only) return KILN_OK;
  if (afile_replace(kUnfinished, "", 0, AFILE_MODE_TARGET, 0) != AFILE_OK) {
    msg_format(r->err, sizeof r->err, msg_get("EUNFINISHED"), kUnfinished);
    return KILN_FAIL;
  }
  r->marked = true;
  return KILN_OK;
}

// Notes an output this run made (an object or the program), resolved, for
// the sync before the marker goes. KILN_OK or KILN_NOMEM.
int note_made(KilnRun* r, const char* path) {
  char real[PATH_TEXT_SIZE];
  if (r->show_only || path_resolve_text(path, real, sizeof real) != 0) return KILN_OK;
  return kt_append(&r->made, real) == 0 && kt_append(&r->made, "\n") == 0 ? KILN_OK : KILN_NOMEM;
}

// Syncs a file or a folder: true when it went to the disk.
bool sync_path(const char* path, bool folder) {
  int fd = open(path, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// Syncs every output the run made, then each of their folders (an object's
// or a program's new name is on the disk only when its folder is). KILN_OK,
// or KILN_FAIL naming what could not be synced.
int sync_made(KilnRun* r) {
  const char* p = kt_str(&r->made);
  KilnText folders{};
  int rc = KILN_OK;
  while (rc == KILN_OK && *p) {
    const char* nl = strchr(p, '\n');
    std::string path(p, static_cast<size_t>(nl - p));
    p = nl + 1;
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!sync_path(path.c_str(), false)) {
      msg_format(r->err, sizeof r->err, msg_get("ESYNC"), path.c_str());
      rc = KILN_FAIL;
    } else if (!strstr(kt_str(&folders), ("\n" + folder + "\n").c_str())) {
      if ((folders.len == 0 && kt_append(&folders, "\n") != 0) || kt_append(&folders, folder.c_str()) != 0 ||
          kt_append(&folders, "\n") != 0)
        rc = KILN_NOMEM;
    }
  }
  for (const char* f = kt_str(&folders); rc == KILN_OK && *f;) {
    if (*f == '\n') {
      ++f;
      continue;
    }
    const char* nl = strchr(f, '\n');
    std::string folder(f, static_cast<size_t>(nl - f));
    f = nl;
    if (!sync_path(folder.c_str(), true)) {
      msg_format(r->err, sizeof r->err, msg_get("ESYNC"), folder.c_str());
      rc = KILN_FAIL;
    }
  }
  kt_free(&folders);
  return rc;
}

// The name cut at its first "." followed by "." and suffix.
int object_name(KilnText* out, const char* name, const char* suffix) {
  const char* dot = strchr(name, '.');
  size_t n = dot ? static_cast<size_t>(dot - name) : strlen(name);
  out->len = 0;
  if (kt_append_n(out, name, n) != 0 || kt_append(out, ".") != 0 || kt_append(out, suffix) != 0) return -1;
  return 0;
}

// The object suffix in lower case, for the response file.
void lower_suffix(const KilnRun* r, char* out, size_t size) {
  snprintf(out, size, "%s", r->make.value[KW_OBJSUFFIX] ? r->make.value[KW_OBJSUFFIX] : "");
  str_lower(out);
}

// Splits a command text and appends its arguments to the vector.
struct Argv {
  char** v = nullptr;
  int n = 0;
  int cap = 0;
  KilnText texts[3]{};  // buffers the split texts live in
};

void argv_free(Argv* a) {
  free(a->v);
  for (KilnText& t : a->texts) kt_free(&t);
  *a = Argv{};
}

int argv_push(Argv* a, char* s) {
  if (a->n + 2 > a->cap) {
    int cap = a->cap ? a->cap * 2 : 16;
    char** v = static_cast<char**>(realloc(a->v, static_cast<size_t>(cap) * sizeof(char*)));
    if (!v) return -1;
    a->v = v;
    a->cap = cap;
  }
  a->v[a->n++] = s;
  a->v[a->n] = nullptr;
  return 0;
}

int argv_split(Argv* a, int slot, const char* text) {
  size_t len = strlen(text);
  KilnText* t = &a->texts[slot];
  t->len = 0;
  if (kt_append_n(t, text, len + 1) != 0) return -1;  // room for len + 2 bytes
  int maxargs = static_cast<int>(len / 2 + 2);
  char** parts = static_cast<char**>(calloc(static_cast<size_t>(maxargs), sizeof(char*)));
  if (!parts) return -1;
  int n = rtm_split_cmdline(text, t->p, len + 2, parts, maxargs);
  int rc = n < 0 ? -1 : 0;
  for (int i = 0; rc == 0 && i < n; ++i) rc = argv_push(a, parts[i]);
  free(parts);
  return rc;
}

// Runs a command from its argument vector through the runner, waiting
// without a time limit: its exit code, -1 when it could not be started or
// a signal ended it. With -I nothing is started (0).
int run_command(const KilnRun* r, char* const* argv) {
  if (r->show_only) return 0;
  return run_program_v(const_cast<const char* const*>(argv), RUN_INHERIT);
}

// One compile of `name`. KILN_OK, KILN_MISSING, or a failure.
int compile_if_stale(KilnRun* r, const char* name, bool* compiled) {
  *compiled = false;
  KilnText src{}, obj{}, cmd{};
  Argv argv;
  int rc = KILN_OK;
  timespec st{}, ot{};
  bool have_obj;
  if (object_name(&src, name, r->make.value[KW_SRCSUFFIX]) != 0 ||
      object_name(&obj, name, r->make.value[KW_OBJSUFFIX]) != 0) {
    rc = KILN_NOMEM;
    goto out;
  }
  have_obj = file_time(kt_str(&obj), &ot);
  if (const Look l = look_time(kt_str(&src), &st); l != LOOK_THERE) {
    if (l == LOOK_FAILED) {
      rc = look_failed(r, kt_str(&src));
      goto out;
    }
    char cwd[PATH_TEXT_SIZE] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    set_err(r, msg_get("ECPPMISS"), cwd, "/", kt_str(&src));
    if (have_obj && newer(ot, r->target_time)) r->relink = true;
    rc = KILN_MISSING;
    goto out;
  }
  if (r->rebuild || !have_obj || newer(st, ot) || newer(r->glvars_time, ot)) {
    if (kt_append(&cmd, r->make.value[KW_CC]) != 0 || kt_append(&cmd, " ") != 0 ||
        kt_append(&cmd, r->make.value[KW_CFLAGS]) != 0 || kt_append(&cmd, " \"") != 0 ||
        kt_append(&cmd, kt_str(&src)) != 0 || kt_append(&cmd, "\"") != 0 ||
        argv_split(&argv, 0, r->make.value[KW_CC]) != 0 || argv_split(&argv, 1, r->make.value[KW_CFLAGS]) != 0 ||
        argv_push(&argv, src.p) != 0) {
      rc = KILN_NOMEM;
      goto out;
    }
    if (r->verbose >= 1) kiln_print_msg("COMPILING", kt_str(&cmd));
    rc = mark_unfinished(r);
    if (rc != KILN_OK) goto out;
    int code = argv.n > 0 ? run_command(r, argv.v) : -1;
    if (code != 0) {
      char head[KILN_ERRTEXT_SIZE];
      msg_format(head, sizeof head, msg_get("COMP_ERR"), name);
      set_err(r, head, kt_str(&cmd));
      // A failed compile may leave a partial object behind.
      char real[PATH_TEXT_SIZE];
      if (!r->show_only && path_resolve_text(kt_str(&obj), real, sizeof real) == 0) unlink(real);
      rc = KILN_FAIL;
      goto out;
    }
    r->relink = true;
    *compiled = true;
    rc = note_made(r, kt_str(&obj));
  } else if (newer(ot, r->target_time)) {
    r->relink = true;
  }
out:
  kt_free(&src);
  kt_free(&obj);
  kt_free(&cmd);
  argv_free(&argv);
  return rc;
}

bool has_dir_part(const char* s) { return strchr(s, '/') || strchr(s, '\\') || strchr(s, ':'); }

// The time of a link input: 1 exists (time in *t), 0 missing, -1 no memory,
// -2 it could not be looked at.
int input_time(const KilnItem* it, const char* objsuffix, timespec* t) {
  if (it->kw == KW_TOVRENLKOBJS || it->kw == KW_USERLKOBJS) {
    // The item with its extension (a "." of its last component) replaced
    // by the object suffix.
    const char* base = strrchr(it->text, '/');
    base = base ? base + 1 : it->text;
    const char* dot = strrchr(base, '.');
    size_t n = dot ? static_cast<size_t>(dot - it->text) : strlen(it->text);
    KilnText name{};
    int rc = kt_append_n(&name, it->text, n) != 0 || kt_append(&name, ".") != 0 || kt_append(&name, objsuffix) != 0
                 ? -1
                 : look_time(name.p, t);
    kt_free(&name);
    return rc;
  }
  if (const Look l = look_time(it->text, t); l != LOOK_MISSING) return l == LOOK_THERE ? 1 : -2;
  if (it->kw != KW_TOVRENLIBS || has_dir_part(it->text)) return 0;
  // A bare library name is looked for in the folders of LIB (";" between).
  const char* lib = getenv("LIB");
  if (!lib) return 0;
  const char* p = lib;
  while (*p) {
    const char* e = strchr(p, ';');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    KilnText f{};
    int rc = 0;
    if (kt_append_n(&f, p, n) != 0 || kt_append(&f, "/") != 0 || kt_append(&f, it->text) != 0) rc = -1;
    if (rc == 0 && n > 0) {
      const Look l = look_time(f.p, t);
      rc = l == LOOK_THERE ? 1 : l == LOOK_FAILED ? -2 : 0;
    }
    kt_free(&f);
    if (rc != 0) return rc;
    p += n;
    if (*p == ';') ++p;
  }
  return 0;
}

// Appends `"<text>"`.
int quoted(KilnText* out, const char* text) {
  return kt_append(out, "\"") != 0 || kt_append(out, text) != 0 || kt_append(out, "\"") != 0 ? -1 : 0;
}

bool ends_with_suffix(const char* item, const char* suffix) {
  size_t n = strlen(item), s = strlen(suffix);
  return n > s && item[n - s - 1] == '.' && strcmp(item + n - s, suffix) == 0;
}

// Where the link output goes: a relative TARGET is taken in the build
// folder (the current folder).
const char* target_text(const KilnRun* r) { return r->make.value[KW_TARGET]; }

// The text of `key`, or `fallback` when the message files have none (an
// installation's files of an older build).
const char* words(const char* key, const char* fallback) {
  const char* t = msg_get(key);
  return strcmp(t, key) == 0 ? fallback : t;
}

// The resolved name of the record of the installation beside the target.
bool record_path(const KilnRun* r, std::string* out) {
  char real[PATH_TEXT_SIZE];
  if (!r->make.value[KW_TARGET] || path_resolve_text(r->make.value[KW_TARGET], real, sizeof real) != 0) return false;
  *out = std::string(real) + INSTID_SUFFIX;
  return true;
}

// Writes the installation's record beside the program just linked; it is
// synced with the program before the marker goes. KILN_OK or a failure.
int write_record(KilnRun* r) {
  std::string path;
  if (r->show_only || !r->instid) return KILN_OK;
  if (!record_path(r, &path)) return look_failed(r, target_text(r));
  if (afile_replace(path.c_str(), r->instid, strlen(r->instid), 0644, 0) != AFILE_OK) {
    const int err = errno;
    msg_format(r->err, sizeof r->err, words("EINSTREC", "Cannot write %s: %s"), path.c_str(), strerror(err));
    return KILN_FAIL;
  }
  return note_made(r, path.c_str());
}

void delete_target(const KilnRun* r) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(target_text(r), real, sizeof real) == 0) unlink(real);
}

int link_target(KilnRun* r) {
  if (!r->make.value[KW_LINK] || !r->make.value[KW_LKFLAGS] || !r->make.value[KW_TARGET]) return KILN_FAIL;
  char cwd[PATH_TEXT_SIZE] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  KilnText text{}, cmd{};
  Argv argv;
  int rc = kiln_response_text(r, &text);
  if (rc == KILN_OK) {
    AfileRc arc = afile_replace(kResponseFile, kt_str(&text), text.len, AFILE_MODE_TARGET, 0);
    if (arc != AFILE_OK) {
      set_err(r, msg_get(arc == AFILE_ECREATE ? "ECRERSP" : "EWRTRSP"), kResponseFile, " @ ", cwd);
      rc = KILN_FAIL;
    }
  }
  if (rc == KILN_OK) {
    if (kt_append(&cmd, r->make.value[KW_LINK]) != 0 || kt_append(&cmd, " @") != 0 ||
        kt_append(&cmd, kResponseFile) != 0 || argv_split(&argv, 0, r->make.value[KW_LINK]) != 0 ||
        kt_append(&argv.texts[1], "@") != 0 || kt_append(&argv.texts[1], kResponseFile) != 0 ||
        argv_push(&argv, argv.texts[1].p) != 0)
      rc = KILN_NOMEM;
  }
  if (rc == KILN_OK) rc = mark_unfinished(r);
  if (rc == KILN_OK) {
    if (r->verbose >= 1) kiln_print_msg("LINKING", kt_str(&cmd));
    int code = argv.n > 1 ? run_command(r, argv.v) : -1;
    if (code != 0) {
      char head[KILN_ERRTEXT_SIZE];
      msg_format(head, sizeof head, msg_get("LINK_ERR"), target_text(r));
      set_err(r, head, kt_str(&cmd));
      rc = KILN_FAIL;
      // A linker that failed may have left a partial program; a link that
      // never started leaves the old one as it was.
      if (!r->show_only) delete_target(r);
    } else {
      rc = note_made(r, target_text(r));
      if (rc == KILN_OK) rc = write_record(r);
    }
  }
  kt_free(&text);
  kt_free(&cmd);
  argv_free(&argv);
  return rc;
}

}  // namespace

int kiln_response_text(KilnRun* r, KilnText* out) {
  char suffix[64];
  lower_suffix(r, suffix, sizeof suffix);
  KilnText obj{};
  bool first = true;
  bool fail = kt_append(out, r->make.value[KW_LKFLAGS] ? r->make.value[KW_LKFLAGS] : "") != 0 ||
              kt_append(out, " ") != 0;
  for (KilnProc* p = static_cast<KilnProc*>(list_first(r->procs)); p && !fail;
       p = static_cast<KilnProc*>(list_next(r->procs))) {
    if (p->dropped) continue;
    fail = (!first && kt_append(out, " \n") != 0) || object_name(&obj, p->name, suffix) != 0 ||
           quoted(out, kt_str(&obj)) != 0;
    first = false;
  }
  for (KilnItem* it = static_cast<KilnItem*>(list_first(r->objects)); it && !fail;
       it = static_cast<KilnItem*>(list_next(r->objects))) {
    if (it->kw == KW_TOVRENOBJS || it->kw == KW_USEROBJS) {
      fail = object_name(&obj, it->text, suffix) != 0;
    } else if (it->kw == KW_TOVRENLKOBJS || it->kw == KW_USERLKOBJS) {
      obj.len = 0;
      fail = kt_append(&obj, it->text) != 0 ||
             (!ends_with_suffix(it->text, suffix) && (kt_append(&obj, ".") != 0 || kt_append(&obj, suffix) != 0));
    } else {
      continue;
    }
    fail = fail || kt_append(out, " \n") != 0 || quoted(out, kt_str(&obj)) != 0;
  }
  fail = fail || kt_append(out, "\n-out:") != 0 || quoted(out, r->make.value[KW_TARGET]) != 0 ||
         kt_append(out, "\n") != 0;
  first = true;
  for (int kw : {KW_USERLIBS, KW_TOVRENLIBS}) {
    for (KilnItem* it = static_cast<KilnItem*>(list_first(r->objects)); it && !fail;
         it = static_cast<KilnItem*>(list_next(r->objects))) {
      if (it->kw != kw) continue;
      fail = (!first && kt_append(out, " \n") != 0) || quoted(out, it->text) != 0;
      first = false;
    }
  }
  if (!fail && r->make.value[KW_DEFFILE])
    fail = kt_append(out, "\n") != 0 || quoted(out, r->make.value[KW_DEFFILE]) != 0;
  fail = fail || kt_append(out, "\n") != 0;
  kt_free(&obj);
  return fail ? KILN_NOMEM : KILN_OK;
}

int kiln_object_list(KilnRun* r) {
  static const int order[] = {KW_TOVRENLKOBJS, KW_TOVRENOBJS, KW_DEFFILE,   KW_USEROBJS,
                              KW_USERLKOBJS,   KW_USERLIBS,   KW_TOVRENLIBS};
  for (int kw : order) {
    int rc = kiln_expand_items(r->objects, r->make.value[kw], kw, r->make.value[KW_SRCSUFFIX], ".");
    if (rc == KILN_FAIL) {
      char cwd[PATH_TEXT_SIZE] = "";
      if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
      return look_failed(r, cwd);
    }
    if (rc != KILN_OK) return rc;
  }
  return KILN_OK;
}

int kiln_compile_all(KilnRun* r) {
  // A glvars.h that cannot be looked at could be newer than every object.
  const Look g = look_time("glvars.h", &r->glvars_time);
  if (g == LOOK_FAILED) return look_failed(r, "glvars.h");
  if (g == LOOK_MISSING) r->glvars_time = timespec{};
  bool compiled;
  for (KilnProc* p = static_cast<KilnProc*>(list_first(r->procs)); p;
       p = static_cast<KilnProc*>(list_next(r->procs))) {
    int rc = compile_if_stale(r, p->name, &compiled);
    // A procedure of kind 1 without a source has its code in another
    // source: it is left out. One of kind 2 stays.
    if (rc == KILN_MISSING && p->kind == 1) p->dropped = true;
    if (rc != KILN_OK && rc != KILN_MISSING) return rc;
  }
  for (KilnItem* it = static_cast<KilnItem*>(list_first(r->objects)); it;
       it = static_cast<KilnItem*>(list_next(r->objects))) {
    if (it->kw != KW_TOVRENOBJS && it->kw != KW_USEROBJS) continue;
    int rc = compile_if_stale(r, it->text, &compiled);
    if (rc == KILN_MISSING) return KILN_FAIL;
    if (rc != KILN_OK) return rc;
  }
  return KILN_OK;
}

int kiln_link_if_stale(KilnRun* r) {
  if (!r->relink) {
    const char* objsuffix = r->make.value[KW_OBJSUFFIX];
    for (KilnItem* it = static_cast<KilnItem*>(list_first(r->objects)); it && !r->relink;
         it = static_cast<KilnItem*>(list_next(r->objects))) {
      if (it->kw == KW_TOVRENOBJS || it->kw == KW_USEROBJS) continue;
      timespec t{};
      int got = input_time(it, objsuffix, &t);
      if (got == -2) return look_failed(r, it->text);
      if (got < 0) return KILN_NOMEM;
      if (got == 0) {
        char cwd[PATH_TEXT_SIZE] = "";
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        KilnText line{};
        if (kt_append(&line, msg_get("ELNKMISS")) != 0 || kt_append(&line, it->text) != 0 ||
            kt_append(&line, " @ ") != 0 || kt_append(&line, cwd) != 0 || kt_append(&line, "\n") != 0) {
          kt_free(&line);
          return KILN_NOMEM;
        }
        kiln_print(kt_str(&line));
        set_err(r, msg_get("ELNKMISS"), it->text);
        kt_free(&line);
        return KILN_FAIL;
      }
      if (newer(t, r->target_time)) r->relink = true;
    }
  }
  if (!r->relink) {
    if (r->verbose >= 1) kiln_print_msg("CC_UPTODATE", target_text(r));
    return KILN_OK;
  }
  return link_target(r);
}

int kiln_sweep_and_check(KilnRun* r) {
  // Whether a temporary file's target is the response file, the marker or
  // the record of the installation (beside a target in the build folder).
  std::string record;
  if (!record_path(r, &record)) record.clear();
  const size_t slash = record.rfind('/');
  std::string record_name = slash == std::string::npos ? record : record.substr(slash + 1);
  auto own = [](const char* name, void* arg) {
    return !strcmp(name, kResponseFile) || !strcmp(name, kUnfinished) ||
           (*static_cast<std::string*>(arg) != "" && *static_cast<std::string*>(arg) == name);
  };
  if (afile_sweep(".", own, &record_name) < 0) {
    char cwd[PATH_TEXT_SIZE] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    return look_failed(r, cwd);
  }
  timespec t{};
  const Look l = look_time(kUnfinished, &t);
  if (l == LOOK_FAILED) return look_failed(r, kUnfinished);
  // An unfinished run's outputs cannot be told from whole ones.
  if (l == LOOK_THERE) r->rebuild = true;
  return KILN_OK;
}

int kiln_finish(KilnRun* r) {
  if (!r->marked) return KILN_OK;
  if (const int rc = sync_made(r); rc != KILN_OK) return rc;
  if (afile_remove(kUnfinished) != AFILE_OK) {
    msg_format(r->err, sizeof r->err, msg_get("EUNFINISHED"), kUnfinished);
    return KILN_FAIL;
  }
  r->marked = false;
  return KILN_OK;
}

int kiln_check_installation(KilnRun* r) {
  char present[INSTID_TEXT_SIZE];
  if (instid_text(r->home_dir, present, sizeof present) != 0) {
    const int err = errno;
    msg_format(r->err, sizeof r->err,
             words("EINSTID", "Cannot read the installation %s (its lib/librtcore.so): %s"), r->home_dir,
             strerror(err));
    return KILN_FAIL;
  }
  free(r->instid);
  r->instid = strdup(present);
  if (!r->instid) return KILN_NOMEM;
  // No program yet: the link makes it and its record.
  if (r->target_time.tv_sec == 0 && r->target_time.tv_nsec == 0) return KILN_OK;
  std::string path;
  if (!record_path(r, &path)) return look_failed(r, target_text(r));
  char recorded[INSTID_TEXT_SIZE];
  if (instid_read(path.c_str(), recorded, sizeof recorded) < 0) return look_failed(r, path.c_str());
  char how[2 * INSTID_TEXT_SIZE];
  if (!instid_differs(recorded, present, how, sizeof how)) return KILN_OK;
  char line[KILN_ERRTEXT_SIZE + 2 * INSTID_TEXT_SIZE];
  msg_format(line, sizeof line,
           words("INSTCHANGED", "%s was built on another installation or layout of the system (%s): it is "
                                "built again whole\n"),
           target_text(r), how);
  kiln_print(line);
  r->rebuild = true;
  return KILN_OK;
}
