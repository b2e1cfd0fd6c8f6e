// Drawing paths, file kinds and run-time copies (see grpaths.h).
#include "graphics/grpaths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/base/atomicfile.h"
#include "common/base/fullio.h"
#include "common/files/path.h"
#include "graphics/dsp.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"

namespace {

int g_template_kinds = 0;

// A parsed path that frees itself.
struct ParsedPath {
  PathObj* p = path_new();
  ~ParsedPath() {
    if (p) path_free(p);
  }
  bool parse(const char* text) { return p != nullptr && text != nullptr && path_parse(p, text) != nullptr; }
};

// The extension of the name part of `text` after its first (or last) ".",
// into `ext`; 0, or -1 when the text does not parse or has no ".".
int name_ext(const char* text, bool first, char* ext, size_t size) {
  ext[0] = '\0';
  ParsedPath pp;
  if (!pp.parse(text)) return -1;
  const char* dot = first ? std::strchr(pp.p->name, '.') : std::strrchr(pp.p->name, '.');
  if (dot == nullptr) return -1;
  if (std::strlen(dot + 1) >= size) return -1;
  std::strcpy(ext, dot + 1);
  return 0;
}

bool ext_is(const char* text, const char* ext) {
  char got[PATH_NAME_SIZE];
  return name_ext(text, false, got, sizeof got) == 0 && strcasecmp(got, ext) == 0;
}

// `text` with the extension after its last "." replaced, resolved to the
// Linux path; 0 or -1.
int sibling(const char* text, const char* ext, char* out, size_t size) {
  char name[PATH_TEXT_SIZE];
  if (std::strlen(text) >= sizeof name) return -1;
  std::strcpy(name, text);
  if (path_replace_ext(name, sizeof name, ext) != 0) return -1;
  return path_resolve_text(name, out, size);
}

// 0, -1 no such file, -2 it could not be looked at.
int stat_file(const char* text, struct stat* st) {
  char path[PATH_MAX];
  if (path_resolve_text(text, path, sizeof path) != 0) return -2;
  if (stat(path, st) != 0) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
  return S_ISREG(st->st_mode) ? 0 : -1;
}

// The family of a drawing path: 1 drawing ("g"), 2 script library ("pls"),
// 0 anything else.
int family(const char* path) {
  if (ext_is(path, "g")) return 1;
  if (ext_is(path, "pls")) return 2;
  return 0;
}

// Copies src to dst: a temporary file in dst's folder takes the bytes and
// src's time stamps and is renamed into place only when no dst exists.
int copy_new(const char* src_text, const char* src_ext, const char* dst_ext) {
  char src[PATH_MAX], dst[PATH_MAX];
  if (sibling(src_text, src_ext, src, sizeof src) != 0 ||
      sibling(src_text, dst_ext, dst, sizeof dst) != 0)
    return -1;
  return drw_copy_file(src, dst);
}

}  // namespace

int drw_copy_file(const char* src, const char* dst) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  AtomicFile af;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || afile_begin(&af, dst, 0600) != AFILE_OK) {
    close(in);
    return -1;
  }
  int ok = 1;
  char block[8192];
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = 0;
    if (got <= 0) break;
    if (io_write_full(af.fd, block, static_cast<size_t>(got)) != IO_OK) {
      ok = 0;
      break;
    }
  }
  close(in);
  // The source's permissions and time stamps, exactly.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && (fchmod(af.fd, st.st_mode & 07777) != 0 || futimens(af.fd, times) != 0)) ok = 0;
  if (!ok) {
    afile_abort(&af);
    return -1;
  }
  // Put in place only when no dst exists (a link refuses one).
  return afile_commit(&af, AFILE_NO_REPLACE) == AFILE_OK ? 0 : -1;
}

GrString drw_build_path(const char* directory, const char* name, const char* ext) {
  const GrString& app = drw_app_dir();
  if (app.is_empty()) gr_raise(-1, gro_msg("gro_empappdir"));
  char rel[PATH_TEXT_SIZE];
  int n = std::snprintf(rel, sizeof rel, "%s/drw/%s", directory ? directory : "", name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof rel) gr_raise(-6, gro_msg("gro_badpath"), name ? name : "");
  for (char* c = rel; *c; c++) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  // A path that would be cut is refused rather than opened short.
  char full[PATH_FULL_SIZE];
  if (path_make_full(full, app.c_str(), rel) != 0) gr_raise(-6, gro_msg("gro_badpath"), rel);
  if (ext == nullptr) return GrString::from_cstr(full);
  // The path object is freed by its holder when a raise unwinds.
  char out[PATH_TEXT_SIZE];
  ParsedPath pp;
  if (pp.p == nullptr) gr_raise_nomem();
  if (path_parse(pp.p, full) == nullptr || path_set_ext(pp.p, ext) == nullptr)
    gr_raise(-6, gro_msg("gro_badpath"), full);
  if (path_to_text(pp.p, out, sizeof out) == nullptr) gr_raise(-6, gro_msg("gro_badpath"), "");
  return GrString::from_cstr(out);
}

const char* drw_map_file_kind(const char* file_name, int source, int template_kinds) {
  const char* dot = file_name ? std::strchr(file_name, '.') : nullptr;
  if (dot == nullptr) gr_raise(-6, gro_msg("gro_badfilespot"), file_name ? file_name : "");
  char ext[4];
  int n = 0;
  while (n < 3 && std::isalpha(static_cast<unsigned char>(dot[1 + n]))) {
    ext[n] = dot[1 + n];
    n++;
  }
  ext[n] = '\0';
  auto in = [&](const char* const* list) {
    for (; *list; list++)
      if (strcasecmp(ext, *list) == 0) return true;
    return false;
  };
  static const char* const kDrawing[] = {"g", "gs", "gc", "ts", "tc", nullptr};
  static const char* const kPart[] = {"gp", "gps", "gpc", "tps", "tpc", nullptr};
  static const char* const kLibrary[] = {"pls", "plc", "tls", "tlc", nullptr};
  if (in(kDrawing)) return template_kinds ? (source ? "ts" : "tc") : (source ? "gs" : "gc");
  if (in(kPart)) return template_kinds ? (source ? "tps" : "tpc") : (source ? "gps" : "gpc");
  if (in(kLibrary)) return template_kinds ? (source ? "tls" : "tlc") : (source ? "pls" : "plc");
  gr_raise(-6, gro_msg("gro_badfile"), file_name);
}

GrString drw_kind_path(const char* directory, const char* name, int source) {
  return drw_build_path(directory, name, drw_map_file_kind(name, source, 0));
}

int drw_is_gp_name(const char* file_name) { return ext_is(file_name, "gp") ? 1 : 0; }
int drw_is_pls_name(const char* file_name) { return ext_is(file_name, "pls") ? 1 : 0; }

int drw_file_exists(const char* file_name) {
  ParsedPath pp;
  if (!pp.parse(file_name)) return 0;
  return path_stat(pp.p) == 0 ? 1 : 0;
}

int drw_classify_file(const char* file_name, int mask) {
  char ext[PATH_NAME_SIZE];
  if (name_ext(file_name, true, ext, sizeof ext) != 0) return 0;
  static const struct {
    const char* ext;
    int bits;
  } kKinds[] = {{"gs", 0x5}, {"gc", 0x6}, {"gps", 0x9}, {"gpc", 0xA}, {"pls", 0x11}, {"plc", 0x12}};
  for (const auto& k : kKinds)
    if (strcasecmp(ext, k.ext) == 0) return (mask & k.bits) == k.bits ? 1 : 0;
  return 0;
}

int drw_set_current(const char* directory, const char* file_name) {
  gr_error_reset();
  return gr_guarded_value(
      [&] {
        drw_current_dir().assign_cstr(directory ? directory : "");
        ParsedPath pp;
        if (!pp.parse(file_name)) return -1;
        drw_current_name().assign_cstr(pp.p->name);
        return 0;
      },
      -1);
}

int drw_get_current(char* dir_buf, size_t dir_size, char* name_buf, size_t name_size) {
  const GrString& d = drw_current_dir();
  const GrString& n = drw_current_name();
  if (dir_buf == nullptr || name_buf == nullptr || static_cast<size_t>(d.length()) + 1 > dir_size ||
      static_cast<size_t>(n.length()) + 1 > name_size)
    return -1;
  std::memcpy(dir_buf, d.c_str(), static_cast<size_t>(d.length()) + 1);
  std::memcpy(name_buf, n.c_str(), static_cast<size_t>(n.length()) + 1);
  return 0;
}

void drw_set_template_kinds(int value) { g_template_kinds = value; }
int drw_template_kinds() { return g_template_kinds; }

GzStream* drw_open_stream(const char* file_name) {
  if (file_name == nullptr) return nullptr;
  if (in_table_generator() != 1 && ext_is(file_name, "g")) {
    char name[PATH_TEXT_SIZE];
    if (std::strlen(file_name) >= sizeof name) return nullptr;
    std::strcpy(name, file_name);
    if (path_replace_ext(name, sizeof name, "go") != 0) return nullptr;
    return GzStream::open(name, "rb");
  }
  return GzStream::open(file_name, "rb");
}

int drw_file_time(const char* file_name, int64_t* time) {
  *time = 0;
  if (file_name == nullptr) return -1;
  char name[PATH_TEXT_SIZE];
  if (std::strlen(file_name) >= sizeof name) return -1;
  std::strcpy(name, file_name);
  if (in_table_generator() != 1 && ext_is(file_name, "g") &&
      path_replace_ext(name, sizeof name, "go") != 0)
    return -1;
  struct stat st;
  if (stat_file(name, &st) != 0) return -1;
  *time = st.st_mtim.tv_sec;
  return 0;
}

int drw_newest_script_time(const char* directory, const char* library, int64_t* time, int display) {
  *time = 0;
  char base[PATH_TEXT_SIZE];
  int n = std::snprintf(base, sizeof base, "%s/%s/drw/%s", drw_app_dir().c_str(),
                        directory ? directory : "", library ? library : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof base) return -1;
  bool generator = in_table_generator() == 1;
  const char* kinds[2] = {generator ? "pls" : "lso", generator ? "plc" : "lco"};
  // The kinds replace the library name's extension ("pumps.pls" gives
  // "pumps.plc"); a name without one gets them appended.
  char* slash = std::strrchr(base, '/');
  if (char* dot = std::strrchr(slash ? slash : base, '.')) *dot = '\0';
  for (const char* k : kinds) {
    char name[PATH_TEXT_SIZE];
    n = std::snprintf(name, sizeof name, "%s.%s", base, k);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return -1;
    int64_t t = 0;
    if (display) {
      dsp_script_file_time(reinterpret_cast<intptr_t>(name), reinterpret_cast<intptr_t>(&t));
    } else {
      struct stat st;
      const int rc = stat_file(name, &st);
      if (rc == -2) return -2;
      if (rc == 0) t = st.st_mtim.tv_sec;
    }
    if (t > *time) *time = t;
  }
  return *time == 0 ? -1 : 0;
}

int drw_compiled_is_current(const char* drawing_path) {
  int fam = family(drawing_path);
  if (fam == 0) return -1;
  char src[PATH_MAX], copy[PATH_MAX];
  if (sibling(drawing_path, fam == 1 ? "g" : "pls", src, sizeof src) != 0 ||
      sibling(drawing_path, fam == 1 ? "go" : "lso", copy, sizeof copy) != 0)
    return -2;
  struct stat a, b;
  if (stat(src, &a) != 0 || stat(copy, &b) != 0) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) return -1;
  // The full stamps: a source edited within the second of its copy differs.
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec ? 0 : -1;
}

int drw_delete_compiled(const char* drawing_path) {
  int fam = family(drawing_path);
  if (fam == 0) return -1;
  static const char* const kDrawing[] = {"go", "gso", "gco", nullptr};
  static const char* const kLibrary[] = {"lso", "lco", nullptr};
  for (const char* const* k = fam == 1 ? kDrawing : kLibrary; *k; k++) {
    char copy[PATH_MAX];
    if (sibling(drawing_path, *k, copy, sizeof copy) != 0) return -1;
    if (afile_remove(copy) != AFILE_OK) return -1;
  }
  return 0;
}

// The copy of the source itself (.go, .lso) is made last: it is the one
// that drw_compiled_is_current looks at, so a copy that failed midway
// leaves none, and the next run makes them all again. A script stream
// (.gs, .gc) that cannot be looked at fails the copy: it is never taken
// for one that is not there.
int drw_copy_compiled(const char* drawing_path) {
  if (drw_delete_compiled(drawing_path) != 0) return -1;
  char probe[PATH_TEXT_SIZE];
  if (family(drawing_path) == 1) {
    static const char* const kPairs[][2] = {{"gs", "gso"}, {"gc", "gco"}};
    for (const auto& pr : kPairs) {
      if (std::strlen(drawing_path) >= sizeof probe) return -1;
      std::strcpy(probe, drawing_path);
      if (path_replace_ext(probe, sizeof probe, pr[0]) != 0) return -1;
      // Only a stream that is not there has no copy; one that cannot be
      // looked at fails the copy (the drawing's own copy is not made, so
      // the next run tries again).
      struct stat st;
      const int look = stat_file(probe, &st);
      if (look == -2) return -1;
      if (look != 0) continue;
      if (copy_new(drawing_path, pr[0], pr[1]) != 0) return -1;
    }
    return copy_new(drawing_path, "g", "go");
  }
  if (copy_new(drawing_path, "plc", "lco") != 0) return -1;
  return copy_new(drawing_path, "pls", "lso");
}
