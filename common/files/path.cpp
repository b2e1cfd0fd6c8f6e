// Path records, the path resolver and file-system operations (see path.h).
//
// Parsing works on the text after brace expansion. Three notations:
//   POSIX      begins with '/': only '\' -> '/' and the name split;
//   bracketed  holds a '[':     node::dev:[dir.sub]name;
//   native     anything else:   \\node\..., node!rest, dev:rest, name@node.
// Every part is copied with its field's limit checked; a part that does not
// fit fails the operation (nothing is cut).
//
// The resolver (resolve_linux) walks the Linux text component by component:
// a component that exists as written is kept; otherwise the parent directory
// is read and the entry equal without regard to ASCII case that sorts first
// byte-wise is taken; once a component exists in no spelling, it and all
// later ones keep the given spelling. A parent that cannot be read for want
// of a descriptor or of memory fails the resolution (the spelling is not
// known then).
#include "common/files/path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "common/base/strcopy.h"

struct PathScanEntry {
  char* name;
  int32_t kind;
  uint32_t mtime;
  uint32_t size;
};

struct PathScan {
  PathScanEntry* entries;
  size_t count;
  size_t next;  // index of the entry that path_find_next returns
};

// ---- small helpers -----------------------------------------------------------

static bool valid(const PathObj* p) { return p && p->magic == PATH_MAGIC; }

static char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool equals_nocase(const char* a, const char* b) {
  while (*a && *b && lower(*a) == lower(*b)) a++, b++;
  return *a == '\0' && *b == '\0';
}

static void free_scan(PathObj* p) {
  if (!p->scan) return;
  for (size_t i = 0; i < p->scan->count; i++) free(p->scan->entries[i].name);
  free(p->scan->entries);
  free(p->scan);
  p->scan = nullptr;
}

// Expands the text into a PATH_TEXT_SIZE buffer; false when it does not fit.
static bool expand(const char* text, char* out, size_t size) {
  if (!text) text = "";
  return env_expand_braces(text, out, size) == 0;
}

// ---- records -------------------------------------------------------------------

PathObj* path_new() {
  PathObj* p = static_cast<PathObj*>(calloc(1, sizeof(PathObj)));
  if (!p) return nullptr;
  p->kind = PATH_KIND_UNKNOWN;
  p->magic = PATH_MAGIC;
  return p;
}

PathObj* path_copy(const PathObj* p) {
  if (!valid(p)) return nullptr;
  PathObj* c = static_cast<PathObj*>(malloc(sizeof(PathObj)));
  if (!c) return nullptr;
  memcpy(c, p, sizeof(PathObj));
  c->scan = nullptr;
  return c;
}

void path_free(PathObj* p) {
  if (!valid(p)) return;
  p->magic = 0;
  free_scan(p);  // an open scan would otherwise leak its snapshot
  free(p);
}

// ---- parsing ---------------------------------------------------------------------

// A parsed text. Its directory holds as much as a whole path text: a record
// takes it only when it fits the record's directory field, while the
// text-level operations (the resolver, full names, searches) work on texts
// whose directory is deeper than a record holds.
struct Parsed {
  char node[PATH_NODE_SIZE];
  char device[PATH_DEVICE_SIZE];
  char dir[PATH_TEXT_SIZE];
  char name[PATH_NAME_SIZE];
  bool has_node;
  bool has_device;
  bool bracketed;
  bool posix;
};

// Splits the last '/' component of o->dir off into o->name.
static bool split_name(Parsed* o) {
  char* slash = strrchr(o->dir, '/');
  if (!slash) {
    if (str_copy_whole(o->name, sizeof o->name, o->dir) != STR_OK) return false;
    o->dir[0] = '\0';
    return true;
  }
  if (str_copy_whole(o->name, sizeof o->name, slash + 1) != STR_OK) return false;
  if (slash == o->dir)
    o->dir[1] = '\0';  // "/name": the directory is the root
  else
    *slash = '\0';
  return true;
}

// Copies rest into o->dir turning '\' into '/'.
static bool set_dir_native(Parsed* o, const char* rest) {
  if (str_copy_whole(o->dir, sizeof o->dir, rest) != STR_OK) return false;
  for (char* c = o->dir; *c; c++)
    if (*c == '\\') *c = '/';
  return true;
}

static bool parse_native(const char* t, bool split, Parsed* o) {
  const char* rest = t;
  if (t[0] == '\\' && t[1] == '\\') {
    const char* s = t + 2;
    size_t n = strcspn(s, "\\/");
    if (n > PATH_NODE_SIZE - 2) return false;
    str_copy_whole_n(o->node, sizeof o->node, s, n);
    o->has_node = true;
    rest = s + n;
    if (strchr(rest, ':') && *rest) rest++;  // "\\srv\c:\..." : skip one separator
  } else if (const char* bang = strrchr(t, '!')) {
    size_t n = static_cast<size_t>(bang - t);
    if (n > PATH_NODE_SIZE - 2) return false;
    str_copy_whole_n(o->node, sizeof o->node, t, n);
    for (char* c = o->node; *c; c++)
      if (*c == '!') *c = '.';
    o->has_node = true;
    rest = bang + 1;
  }
  if (const char* colon = strchr(rest, ':')) {
    size_t n = static_cast<size_t>(colon - rest);
    if (str_copy_whole_n(o->device, sizeof o->device, rest, n) != STR_OK) return false;
    o->has_device = true;
    rest = colon + 1;
  }
  if (!set_dir_native(o, rest)) return false;
  if (split) {
    if (!split_name(o)) return false;
    if (char* at = strchr(o->name, '@')) {
      *at = '\0';
      if (str_copy_whole(o->node, sizeof o->node, at + 1) != STR_OK) return false;
      o->has_node = true;
    }
  } else if (char* at = strchr(o->dir, '@')) {
    *at = '\0';
    if (str_copy_whole(o->node, sizeof o->node, at + 1) != STR_OK) return false;
    o->has_node = true;
  }
  return true;
}

static bool parse_bracketed(const char* t, bool split, Parsed* o) {
  const char* rest = t;
  const char* bracket = strpbrk(t, "[<");
  const char* dc = strstr(t, "::");
  if (dc && (!bracket || dc < bracket)) {
    size_t n = static_cast<size_t>(dc - t);
    if (str_copy_whole_n(o->node, sizeof o->node, t, n) != STR_OK) return false;
    o->has_node = true;
    rest = dc + 2;
  }
  const char* colon = strchr(rest, ':');
  if (colon && (!bracket || colon < bracket)) {
    size_t n = static_cast<size_t>(colon - rest);
    if (str_copy_whole_n(o->device, sizeof o->device, rest, n) != STR_OK) return false;
    o->has_device = true;
    rest = colon + 1;
  }
  size_t len = 0;
  bool open = false;
  auto emit = [&](char c) -> bool {
    if (c == '/' && len > 0 && o->dir[len - 1] == '/') return true;
    if (len + 1 >= sizeof o->dir) return false;
    o->dir[len++] = c;
    return true;
  };
  for (const char* c = rest; *c; c++) {
    bool ok = true;
    if (*c == '[' || *c == '<') {
      if (c[1] == ']') {
        c++;
      } else if (c[1] == '.') {
        open = true;
        c++;
      } else {
        open = true;
        ok = emit('/');
      }
    } else if (*c == ']' || *c == '>') {
      if (open) ok = emit('/');
      open = false;
    } else if (*c == '.') {
      ok = emit(open ? '/' : '.');
    } else if (*c == '/' || *c == '\\') {
      ok = emit('/');
    } else {
      ok = emit(*c);
    }
    if (!ok) return false;
  }
  o->dir[len] = '\0';
  if (split) return split_name(o);
  return true;
}

// Parses an expanded text. With split the last component becomes the name.
static bool parse_expanded(const char* t, bool split, Parsed* o) {
  memset(o, 0, sizeof *o);
  if (t[0] == '/') {
    o->posix = true;
    if (!set_dir_native(o, t)) return false;
    return split ? split_name(o) : true;
  }
  if (strchr(t, '[')) {
    o->bracketed = true;
    return parse_bracketed(t, split, o);
  }
  return parse_native(t, split, o);
}

static bool has_wildcard(const char* s) { return strpbrk(s, "*?") != nullptr; }

// Runs `op` on p (or on a new record when p is null); a record created for
// the call is freed when op fails.
template <typename Op>
static PathObj* with_record(PathObj* p, Op op) {
  bool created = false;
  if (!p) {
    p = path_new();
    if (!p) return nullptr;
    created = true;
  } else if (!valid(p)) {
    return nullptr;
  }
  if (!op(p)) {
    if (created) path_free(p);
    return nullptr;
  }
  return p;
}

static void clear_fields(PathObj* p) {
  PathScan* scan = p->scan;
  memset(p, 0, sizeof *p);
  p->scan = scan;
  p->kind = PATH_KIND_UNKNOWN;
  p->magic = PATH_MAGIC;
}

PathObj* path_parse(PathObj* p, const char* text) {
  return with_record(p, [&](PathObj* r) {
    clear_fields(r);
    char t[PATH_TEXT_SIZE];
    Parsed o;
    if (!expand(text, t, sizeof t) || !parse_expanded(t, true, &o)) return false;
    if (strlen(o.dir) >= sizeof r->directory) return false;
    memcpy(r->node, o.node, sizeof r->node);
    memcpy(r->device, o.device, sizeof r->device);
    memcpy(r->directory, o.dir, sizeof r->directory);
    memcpy(r->name, o.name, sizeof r->name);
    if (has_wildcard(r->name)) memcpy(r->name_pattern, r->name, sizeof r->name);
    return true;
  });
}

// Reads the current working directory into a directory field.
static bool cwd_dir(char* out, size_t size) {
  if (!getcwd(out, size)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

PathObj* path_set_dir(PathObj* p, const char* text) {
  return with_record(p, [&](PathObj* r) {
    char t[PATH_TEXT_SIZE];
    if (!expand(text, t, sizeof t)) return false;
    r->kind = PATH_KIND_UNKNOWN;
    bool up = strcmp(t, "..") == 0 || strcmp(t, "[-]") == 0;
    if (up || strcmp(t, ".") == 0 || strcmp(t, "[]") == 0) {
      char d[PATH_DIR_SIZE];
      if (!cwd_dir(d, sizeof d)) return false;
      memcpy(r->directory, d, sizeof d);
      r->device[0] = '\0';
      r->node[0] = '\0';
      return up ? path_cd(r, "..") != nullptr : true;
    }
    Parsed o;
    if (!parse_expanded(t, false, &o)) return false;
    size_t len = strlen(o.dir);
    while (len > 1 && o.dir[len - 1] == '/') o.dir[--len] = '\0';
    if (len >= sizeof r->directory) return false;
    if (o.posix) {
      r->node[0] = '\0';  // a POSIX path names a local object
      r->device[0] = '\0';
    }
    if (o.has_node) memcpy(r->node, o.node, sizeof r->node);
    if (o.has_device) memcpy(r->device, o.device, sizeof r->device);
    memcpy(r->directory, o.dir, sizeof r->directory);
    if (!o.bracketed) r->name[0] = '\0';
    return true;
  });
}

PathObj* path_set_cwd(PathObj* p) {
  return with_record(p, [&](PathObj* r) {
    char d[PATH_DIR_SIZE];
    if (!cwd_dir(d, sizeof d)) return false;
    memcpy(r->directory, d, sizeof d);
    r->device[0] = '\0';
    r->node[0] = '\0';
    r->name[0] = '\0';
    r->name_pattern[0] = '\0';
    r->kind = PATH_KIND_UNKNOWN;
    return true;
  });
}

PathObj* path_cd(PathObj* p, const char* text) {
  if (!valid(p)) return nullptr;
  char t[PATH_DIR_SIZE];
  if (!expand(text, t, sizeof t)) return nullptr;
  p->kind = PATH_KIND_UNKNOWN;
  char* d = p->directory;
  if (strcmp(t, "..") == 0 || strcmp(t, "[-]") == 0) {
    size_t len = strlen(d);
    while (len > 1 && d[len - 1] == '/') d[--len] = '\0';
    char* slash = strrchr(d, '/');
    if (!slash)
      d[0] = '\0';
    else if (slash == d)
      d[1] = '\0';
    else
      *slash = '\0';
    return p;
  }
  if (strcmp(t, ".") == 0 || strcmp(t, "[]") == 0 || t[0] == '\0') return p;
  for (char* c = t; *c; c++)
    if (*c == '\\') *c = '/';
  char nd[PATH_DIR_SIZE];
  memcpy(nd, d, sizeof nd);
  size_t len = strlen(nd);
  // An empty (relative) directory takes the text as it is; otherwise one '/'
  // joins the two.
  if (len > 0 && nd[len - 1] != '/' && str_append_whole(nd, sizeof nd, "/") != STR_OK)
    return nullptr;
  if (str_append_whole(nd, sizeof nd, t[0] == '/' && len > 0 ? t + 1 : t) != STR_OK) return nullptr;
  memcpy(d, nd, sizeof nd);
  return p;
}

// Expands text into one field of the record.
static PathObj* set_field(PathObj* p, char* field, size_t size, const char* text) {
  if (!valid(p)) return nullptr;
  char t[PATH_TEXT_SIZE];
  if (!expand(text, t, sizeof t) || str_copy_whole(field, size, t) != STR_OK) return nullptr;
  p->kind = PATH_KIND_UNKNOWN;
  return p;
}

PathObj* path_set_name(PathObj* p, const char* text) {
  return valid(p) ? set_field(p, p->name, sizeof p->name, text) : nullptr;
}

PathObj* path_set_name_pattern(PathObj* p, const char* text) {
  return valid(p) ? set_field(p, p->name_pattern, sizeof p->name_pattern, text) : nullptr;
}

PathObj* path_set_node(PathObj* p, const char* text) {
  return valid(p) ? set_field(p, p->node, sizeof p->node, text) : nullptr;
}

PathObj* path_set_device(PathObj* p, const char* text) {
  return valid(p) ? set_field(p, p->device, sizeof p->device, text) : nullptr;
}

PathObj* path_set_version(PathObj* p, const char* text) {
  if (!valid(p)) return nullptr;
  if (!text) text = "";
  p->version[0] = '\0';
  p->version_pattern[0] = '\0';
  p->kind = PATH_KIND_UNKNOWN;
  char* field = has_wildcard(text) ? p->version_pattern : p->version;
  return str_copy_whole(field, PATH_VERSION_SIZE, text) == STR_OK ? p : nullptr;
}

int path_replace_ext(char* text, size_t size, const char* ext) {
  if (!text) return -1;
  if (!ext) ext = "";
  char* dot = strrchr(text, '.');
  size_t base = dot ? static_cast<size_t>(dot - text) : strlen(text);
  size_t n = strlen(ext);
  if (n == 0) {
    text[base] = '\0';
    return 0;
  }
  if (base + 1 + n >= size) return -1;
  text[base] = '.';
  memcpy(text + base + 1, ext, n + 1);
  return 0;
}

PathObj* path_set_ext(PathObj* p, const char* ext) {
  if (!valid(p)) return nullptr;
  if (!ext) ext = "";
  if (*ext == '.') ext++;
  char name[PATH_NAME_SIZE];
  char pattern[PATH_NAME_SIZE];
  memcpy(name, p->name, sizeof name);
  memcpy(pattern, p->name_pattern, sizeof pattern);
  if (name[0] && path_replace_ext(name, sizeof name, ext) != 0) return nullptr;
  if (pattern[0] && path_replace_ext(pattern, sizeof pattern, ext) != 0) return nullptr;
  memcpy(p->name, name, sizeof name);
  memcpy(p->name_pattern, pattern, sizeof pattern);
  p->kind = PATH_KIND_UNKNOWN;
  return p;
}

PathObj* path_merge(PathObj* target, const PathObj* source) {
  if (!valid(target) || !valid(source)) return nullptr;
  char dir[PATH_DIR_SIZE];
  memcpy(dir, target->directory, sizeof dir);
  if (source->directory[0] == '/' || dir[0] != '/') {
    memcpy(dir, source->directory, sizeof dir);
  } else if (source->directory[0]) {
    size_t len = strlen(dir);
    if (len == 0 || dir[len - 1] != '/') {
      if (str_append_whole(dir, sizeof dir, "/") != STR_OK) return nullptr;
    }
    if (str_append_whole(dir, sizeof dir, source->directory) != STR_OK) return nullptr;
  }
  if (source->node[0]) memcpy(target->node, source->node, sizeof target->node);
  if (source->device[0]) memcpy(target->device, source->device, sizeof target->device);
  memcpy(target->directory, dir, sizeof dir);
  memcpy(target->name, source->name, sizeof target->name);
  memcpy(target->name_pattern, source->name_pattern, sizeof target->name_pattern);
  memcpy(target->version, source->version, sizeof target->version);
  memcpy(target->version_pattern, source->version_pattern, sizeof target->version_pattern);
  target->kind = PATH_KIND_UNKNOWN;
  return target;
}

PathObj* path_reroot(PathObj* p, const char* dir) {
  if (p && !valid(p)) return nullptr;
  PathObj* t = path_set_dir(nullptr, dir ? dir : "");
  if (!t) return nullptr;
  if (!t->node[0] && t->directory[0] != '/') {
    // Relative (or empty): under the current working directory.
    PathObj* cwd = path_set_cwd(nullptr);
    if (!cwd || !path_merge(cwd, t)) {
      path_free(cwd);
      path_free(t);
      return nullptr;
    }
    memcpy(t->directory, cwd->directory, sizeof t->directory);
    if (!t->device[0]) memcpy(t->device, cwd->device, sizeof t->device);
    path_free(cwd);
  }
  PathObj* r = p ? p : path_new();
  if (r) {
    memcpy(r->node, t->node, sizeof r->node);
    memcpy(r->device, t->device, sizeof r->device);
    memcpy(r->directory, t->directory, sizeof r->directory);
    r->kind = PATH_KIND_UNKNOWN;
  }
  path_free(t);
  return r;
}

int env_expand_braces(const char* src, char* dst, size_t size) {
  if (!dst || size == 0) return -1;
  dst[0] = '\0';
  if (!src) return 0;
  size_t len = 0;
  int rc = 0;
  auto out = [&](const char* s, size_t n) {
    if (len + n >= size) {
      n = size - 1 - len;
      rc = -1;
    }
    memcpy(dst + len, s, n);
    len += n;
    dst[len] = '\0';
  };
  const char* c = src;
  while (*c) {
    if (*c != '{') {
      size_t n = strcspn(c, "{");
      out(c, n);
      c += n;
      continue;
    }
    const char* start = c + 1;
    const char* end = strchr(start, '}');
    size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
    c = end ? end + 1 : start + n;
    if (n == 0) continue;
    if (n > 128) {
      rc = -1;
      continue;
    }
    char name[129];
    memcpy(name, start, n);
    name[n] = '\0';
    if (const char* v = getenv(name)) out(v, strlen(v));
  }
  return rc;
}

// ---- texts -----------------------------------------------------------------------

// Length of the Linux text of p (without the NUL).
static size_t text_length(const PathObj* p) {
  return strlen(p->directory) + strlen(p->name) + 1;
}

char* path_to_text(const PathObj* p, char* buf, size_t size) {
  if (!valid(p)) return nullptr;
  if (!buf) {
    size = strlen(p->name) + strlen(p->directory) + strlen(p->node) + 10;
    buf = static_cast<char*>(malloc(size));
    if (!buf) return nullptr;
  }
  if (size == 0) return buf;
  size_t len = 0;
  auto put_char = [&](char c) {
    if (len + 2 <= size) buf[len++] = c;
  };
  if (!p->node[0]) {
    bool wrote_dir = false;
    char last = '\0';
    for (const char* c = p->directory; *c; c++) {
      if (*c == '/' && last == '/') continue;
      put_char(*c);
      last = *c;
      wrote_dir = true;
    }
    if (wrote_dir && last != '/' && p->name[0]) put_char('/');
    for (const char* c = p->name; *c; c++) put_char(*c);
  }
  buf[len] = '\0';
  return buf;
}

// The Linux text of a record, unresolved; false for a node or when too long.
static bool local_text(const PathObj* p, bool with_name, char* out, size_t size) {
  if (!valid(p) || p->node[0]) return false;
  if (text_length(p) + 1 > size) return false;
  PathObj tmp;
  memcpy(&tmp, p, sizeof tmp);
  tmp.scan = nullptr;
  if (!with_name) tmp.name[0] = '\0';
  path_to_text(&tmp, out, size);
  return true;
}

// ---- texts deeper than a record ----
// The text-level operations below (full names, searches, the resolver) keep
// their directories in buffers of a whole path text, so a folder deeper than
// a record's directory field is still named, opened and created; only the
// whole text is bounded (PATH_TEXT_SIZE).

// The Linux text of a directory and a name ('/' runs made one, one '/'
// between them, as path_to_text writes a local record); false when it does
// not fit `size`.
static bool join_text(const char* dir, const char* name, char* out, size_t size) {
  if (size == 0) return false;
  size_t len = 0;
  auto put = [&](char c) {
    if (len + 1 >= size) return false;
    out[len++] = c;
    return true;
  };
  char last = '\0';
  for (const char* c = dir; *c; c++) {
    if (*c == '/' && last == '/') continue;
    if (!put(*c)) return false;
    last = *c;
  }
  if (dir[0] && last != '/' && name[0] && !put('/')) return false;
  for (const char* c = name; *c; c++)
    if (!put(*c)) return false;
  out[len] = '\0';
  return true;
}

// Appends a relative directory to `dir` as path_merge does (one '/' between
// them; an empty one adds nothing). False when it does not fit.
static bool append_dir(char* dir, size_t size, const char* rel) {
  if (!rel[0]) return true;
  const size_t len = strlen(dir);
  if (len > 0 && dir[len - 1] != '/' && str_append_whole(dir, size, "/") != STR_OK) return false;
  return str_append_whole(dir, size, rel) == STR_OK;
}

// Parses a path text as path_parse does (split) into a wide result.
static bool parse_text(const char* text, Parsed* o) {
  char t[PATH_TEXT_SIZE];
  return expand(text, t, sizeof t) && parse_expanded(t, true, o);
}

// A directory text as path_set_dir reads it ("." and ".." from the current
// working directory), trailing '/' removed, into a wide result.
static bool parse_dir_text(const char* text, Parsed* o) {
  char t[PATH_TEXT_SIZE];
  if (!expand(text, t, sizeof t)) return false;
  const bool up = strcmp(t, "..") == 0 || strcmp(t, "[-]") == 0;
  if (up || strcmp(t, ".") == 0 || strcmp(t, "[]") == 0) {
    memset(o, 0, sizeof *o);
    if (!cwd_dir(o->dir, sizeof o->dir)) return false;
    if (up) {
      char* slash = strrchr(o->dir, '/');
      if (!slash)
        o->dir[0] = '\0';
      else if (slash == o->dir)
        o->dir[1] = '\0';
      else
        *slash = '\0';
    }
    return true;
  }
  if (!parse_expanded(t, false, o)) return false;
  size_t len = strlen(o->dir);
  while (len > 1 && o->dir[len - 1] == '/') o->dir[--len] = '\0';
  return true;
}

int path_make_full_n(char* out, size_t size, const char* dir, const char* name) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (!name) return -1;
  Parsed n;
  if (!parse_text(name, &n)) return str_copy_whole(out, size, name) == STR_OK ? 0 : -1;
  bool ok = !n.node[0];
  if (ok && (n.dir[0] == '/' || n.device[0])) {
    ok = join_text(n.dir, n.name, out, size);
  } else if (ok) {
    // The base: the directory text, made absolute against the current
    // working directory, or that directory itself.
    char base[PATH_TEXT_SIZE] = "";
    if (dir) {
      Parsed b;
      ok = parse_dir_text(dir, &b) && !b.node[0] && str_copy_whole(base, sizeof base, b.dir) == STR_OK;
    }
    if (ok && base[0] != '/') {
      char cwd[PATH_TEXT_SIZE];
      ok = cwd_dir(cwd, sizeof cwd) && append_dir(cwd, sizeof cwd, base) &&
           str_copy_whole(base, sizeof base, cwd) == STR_OK;
    }
    ok = ok && append_dir(base, sizeof base, n.dir) && join_text(base, n.name, out, size);
  }
  if (!ok) out[0] = '\0';
  return ok ? 0 : -1;
}

int path_make_full(char out[PATH_FULL_SIZE], const char* dir, const char* name) {
  return path_make_full_n(out, PATH_FULL_SIZE, dir, name);
}

int path_cwd_text(char out[PATH_FULL_SIZE]) {
  if (!out) return -1;
  return cwd_dir(out, PATH_FULL_SIZE) ? 0 : -1;
}

int path_split_name_ext(const char* path, char* base, size_t base_size, char* ext,
                        size_t ext_size) {
  if (!base || !ext || base_size == 0 || ext_size == 0) return -1;
  base[0] = ext[0] = '\0';
  PathObj* p = path ? path_parse(nullptr, path) : nullptr;
  if (!p) return 0;
  const char* dot = strrchr(p->name, '.');
  size_t n = dot ? static_cast<size_t>(dot - p->name) : strlen(p->name);
  bool ok = str_copy_whole_n(base, base_size, p->name, n) == STR_OK &&
            str_copy_whole(ext, ext_size, dot ? dot + 1 : "") == STR_OK;
  path_free(p);
  if (!ok) base[0] = ext[0] = '\0';
  return ok ? 0 : -1;
}

PathObj* path_search(const char* list, const char* rel) {
  char l[PATH_TEXT_SIZE];
  if (list) {
    if (str_copy_whole(l, sizeof l, list) != STR_OK) return nullptr;
  } else if (!env_get("KXPATH", l, sizeof l)) {
    return nullptr;
  }
  size_t len = strlen(l);
  while (len > 0 && (l[len - 1] == ' ' || l[len - 1] == '\t')) l[--len] = '\0';
  PathObj* r = path_parse(nullptr, rel);
  if (!r) return nullptr;
  char* rest = l;
  bool more = true;
  while (more) {
    char* end = strchr(rest, ',');
    if (!end) end = strchr(rest, ';');
    more = end != nullptr;
    if (end) *end = '\0';
    PathObj* cand = path_new();
    bool ok = cand != nullptr;
    if (ok) ok = (rest[0] ? path_set_dir(cand, rest) : path_set_cwd(cand)) != nullptr;
    if (ok) ok = path_merge(cand, r) != nullptr;
    if (ok && path_access(cand) != -1) {
      path_free(r);
      return cand;
    }
    path_free(cand);
    if (end) rest = end + 1;
  }
  path_free(r);
  return nullptr;
}

// ---- the resolver --------------------------------------------------------------

// Finds the entry of directory `dir` equal to `comp` without regard to ASCII
// case; of several, the one that sorts first byte-wise. 1 found, 0 none (or
// a directory that is missing, is no directory or may not be listed), -1
// when the directory could not be read for any other reason (no descriptor
// or memory left, an I/O error): the spelling is then unknown, and taking
// the given one would name another file.
static int find_nocase(const char* dir, const char* comp, char* found, size_t size) {
  DIR* d = opendir(dir[0] ? dir : ".");
  if (!d) return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? 0 : -1;
  bool have = false;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!equals_nocase(e->d_name, comp)) continue;
    if (have && strcmp(e->d_name, found) >= 0) continue;
    if (str_copy_whole(found, size, e->d_name) == STR_OK) have = true;
  }
  // A read that failed midway leaves the spelling unknown as well: the
  // entry may lie in the part not read.
  const int err = errno;
  closedir(d);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return have ? 1 : 0;
}

// Resolves a Linux text component by component (see the top of the file).
static bool resolve_linux(const char* in, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (in[0] == '/' && str_copy_whole(out, size, "/") != STR_OK) return false;
  bool missing = false;
  const char* c = in;
  while (*c) {
    if (*c == '/') {
      c++;
      continue;
    }
    size_t n = strcspn(c, "/");
    char comp[PATH_TEXT_SIZE];
    if (str_copy_whole_n(comp, sizeof comp, c, n) != STR_OK) return false;
    c += n;
    if (strcmp(comp, ".") == 0) continue;
    size_t len = strlen(out);
    if (len > 0 && out[len - 1] != '/' && str_append_whole(out, size, "/") != STR_OK) return false;
    if (!missing && strcmp(comp, "..") != 0) {
      char probe[PATH_TEXT_SIZE];
      struct stat st;
      if (str_copy_whole(probe, sizeof probe, out) != STR_OK ||
          str_append_whole(probe, sizeof probe, comp) != STR_OK)
        return false;
      if (lstat(probe, &st) != 0) {
        char parent[PATH_TEXT_SIZE];
        char found[PATH_TEXT_SIZE];
        str_copy_whole(parent, sizeof parent, out);
        // Only a component that is not there is looked for in other
        // spellings; one that cannot be looked at (an I/O error) leaves the
        // spelling unknown.
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && err != EACCES && err != ENAMETOOLONG && err != ELOOP) return false;
        const int how = err == ENOENT ? find_nocase(parent, comp, found, sizeof found) : 0;
        if (how < 0) return false;
        if (how > 0)
          memcpy(comp, found, sizeof comp);
        else
          missing = true;
      }
    }
    if (str_append_whole(out, size, comp) != STR_OK) return false;
  }
  if (out[0] == '\0') return str_copy_whole(out, size, ".") == STR_OK;
  return true;
}

int path_resolve_text(const char* text, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  Parsed o;
  char t[PATH_TEXT_SIZE];
  if (!text || !parse_text(text, &o) || o.node[0] || !join_text(o.dir, o.name, t, sizeof t)) return -1;
  if (!resolve_linux(t, out, size)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int path_search_text(const char* list, const char* rel, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  char l[PATH_TEXT_SIZE];
  if (list) {
    if (str_copy_whole(l, sizeof l, list) != STR_OK) return -1;
  } else if (!env_get("KXPATH", l, sizeof l)) {
    return -1;
  }
  size_t len = strlen(l);
  while (len > 0 && (l[len - 1] == ' ' || l[len - 1] == '\t')) l[--len] = '\0';
  Parsed r;
  if (!rel || !parse_text(rel, &r) || r.node[0]) return -1;
  char* rest = l;
  for (;;) {
    char* end = strchr(rest, ',');
    if (!end) end = strchr(rest, ';');
    if (end) *end = '\0';
    Parsed e;
    char dir[PATH_TEXT_SIZE];
    char t[PATH_TEXT_SIZE];
    struct stat st;
    bool ok = parse_dir_text(rest[0] ? rest : ".", &e) && !e.node[0];
    if (ok && (r.dir[0] == '/' || e.dir[0] != '/'))
      ok = str_copy_whole(dir, sizeof dir, r.dir) == STR_OK;
    else if (ok)
      ok = str_copy_whole(dir, sizeof dir, e.dir) == STR_OK && append_dir(dir, sizeof dir, r.dir);
    if (ok && join_text(dir, r.name, t, sizeof t) && resolve_linux(t, out, size) && stat(out, &st) == 0)
      return 0;
    out[0] = '\0';
    if (!end) return -1;
    rest = end + 1;
  }
}

static int resolve_record(const PathObj* p, bool with_name, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  char t[PATH_TEXT_SIZE];
  if (!local_text(p, with_name, t, sizeof t)) return -1;
  if (!resolve_linux(t, out, size)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int path_resolve(const PathObj* p, char* out, size_t size) {
  return resolve_record(p, true, out, size);
}

int path_resolve_dir(const PathObj* p, char* out, size_t size) {
  return resolve_record(p, false, out, size);
}

// ---- file system ------------------------------------------------------------------

static bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int path_mkdirs(const PathObj* p) {
  char d[PATH_TEXT_SIZE];
  if (path_resolve_dir(p, d, sizeof d) != 0) return -1;
  // Each prefix ending before a further '/' in turn, then the whole text.
  for (char* c = d + 1; *c; c++) {
    if (*c != '/') continue;
    *c = '\0';
    if (mkdir(d, 0777) != 0 && errno != EEXIST) {
      *c = '/';
      return -1;
    }
    *c = '/';
  }
  if (mkdir(d, 0777) != 0 && errno != EEXIST) return -1;
  return is_dir(d) ? 0 : -1;
}

int path_rmdir(const PathObj* p) {
  char t[PATH_TEXT_SIZE];
  if (path_resolve(p, t, sizeof t) != 0) return -1;
  return rmdir(t) == 0 ? 0 : -1;
}

int path_create_file(const PathObj* p) {
  char t[PATH_TEXT_SIZE];
  if (path_resolve(p, t, sizeof t) != 0) return -1;
  int fd = open(t, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int path_delete_file(const PathObj* p) {
  char t[PATH_TEXT_SIZE];
  if (path_resolve(p, t, sizeof t) != 0) return -1;
  return unlink(t) == 0 ? 0 : -1;
}

FILE* path_fopen(const PathObj* p, const char* mode) {
  if (!mode) return nullptr;
  char t[PATH_TEXT_SIZE];
  char m[16];
  if (path_resolve(p, t, sizeof t) != 0) return nullptr;
  if (str_copy_whole(m, sizeof m - 1, mode) != STR_OK) return nullptr;
  str_append_whole(m, sizeof m, "e");  // close-on-exec
  return fopen(t, m);
}

// Kind, mtime and size from a stat result.
static void set_status(const struct stat& st, int32_t* kind, uint32_t* mtime, uint32_t* size) {
  *kind = S_ISDIR(st.st_mode) ? PATH_KIND_DIR : PATH_KIND_FILE;
  *mtime = static_cast<uint32_t>(st.st_mtime);
  *size = static_cast<uint32_t>(st.st_size);
}

static int compare_entries(const void* a, const void* b) {
  return strcmp(static_cast<const PathScanEntry*>(a)->name,
                static_cast<const PathScanEntry*>(b)->name);
}

static void load_entry(PathObj* p) {
  const PathScanEntry& e = p->scan->entries[p->scan->next++];
  memcpy(p->name, e.name, strlen(e.name) + 1);
  p->kind = e.kind;
  p->mtime = e.mtime;
  p->size = e.size;
}

// Reads the whole directory into a sorted snapshot of matching entries.
static PathScan* take_snapshot(const char* dir, const char* pattern) {
  DIR* d = opendir(dir);
  if (!d) return nullptr;
  PathScan* s = static_cast<PathScan*>(calloc(1, sizeof(PathScan)));
  size_t cap = 0;
  bool ok = s != nullptr;
  int read_err = 0;
  while (ok) {
    errno = 0;
    struct dirent* e = readdir(d);
    // The end, or a folder read that failed: never taken for the end.
    if (!e) {
      read_err = errno;
      break;
    }
    // A name longer than the name field cannot be handed on whole.
    if (strlen(e->d_name) >= PATH_NAME_SIZE || !path_match(pattern, e->d_name)) continue;
    if (s->count == cap) {
      size_t ncap = cap ? cap * 2 : 32;
      void* grown = realloc(s->entries, ncap * sizeof(PathScanEntry));
      if (!grown) {
        ok = false;
        break;
      }
      s->entries = static_cast<PathScanEntry*>(grown);
      cap = ncap;
    }
    PathScanEntry& en = s->entries[s->count];
    en.name = strdup(e->d_name);
    if (!en.name) {
      ok = false;
      break;
    }
    s->count++;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 ||
        fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      set_status(st, &en.kind, &en.mtime, &en.size);
    } else if (errno == ENOENT) {
      // Gone since the folder was read.
      free(en.name);
      s->count--;
    } else {
      // An entry that cannot be looked at is no file of time 0.
      read_err = errno;
      break;
    }
  }
  closedir(d);
  if (!ok || s->count == 0 || read_err) {
    if (s) {
      for (size_t i = 0; i < s->count; i++) free(s->entries[i].name);
      free(s->entries);
      free(s);
    }
    errno = read_err ? read_err : ok ? ENOENT : ENOMEM;
    return nullptr;
  }
  qsort(s->entries, s->count, sizeof(PathScanEntry), compare_entries);
  return s;
}

int path_find_first(PathObj* p) {
  if (!valid(p)) return -1;
  free_scan(p);
  char d[PATH_TEXT_SIZE];
  if (path_resolve_dir(p, d, sizeof d) != 0) return -1;
  p->scan = take_snapshot(d, p->name_pattern[0] ? p->name_pattern : "*.*");
  if (!p->scan) return -1;
  load_entry(p);
  return 0;
}

int path_find_next(PathObj* p) {
  if (!valid(p) || !p->scan || p->scan->next >= p->scan->count) return -1;
  load_entry(p);
  return 0;
}

void path_find_close(PathObj* p) {
  if (valid(p)) free_scan(p);
}

int path_stat(PathObj* p) {
  if (!valid(p)) return -1;
  p->kind = PATH_KIND_UNKNOWN;
  p->mtime = 0;
  p->size = 0;
  char t[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve(p, t, sizeof t) != 0 || stat(t, &st) != 0) return -1;
  set_status(st, &p->kind, &p->mtime, &p->size);
  return p->kind;
}

int path_access(const PathObj* p) {
  char t[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve(p, t, sizeof t) != 0 || stat(t, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || p->name[0] == '.') return 0;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
  return access(t, W_OK) == 0 ? 3 : 1;
}

static uint32_t local_time_text(const PathObj* p, char* buf, size_t size, bool date) {
  if (!valid(p)) return 0;
  if (buf && size > 0) {
    memset(buf, 0, size);
    time_t t = static_cast<time_t>(p->mtime);
    struct tm tm;
    // The locale's own date or time form; how many digits its year has is
    // the locale's choice.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (localtime_r(&t, &tm) && strftime(buf, size, date ? "%x" : "%X", &tm) == 0) buf[0] = '\0';
#pragma GCC diagnostic pop
  }
  return p->mtime;
}

uint32_t path_date_text(const PathObj* p, char* buf, size_t size) {
  return local_time_text(p, buf, size, true);
}

uint32_t path_time_text(const PathObj* p, char* buf, size_t size) {
  return local_time_text(p, buf, size, false);
}

uint32_t path_filetime_to_unix(uint64_t filetime) {
  return static_cast<uint32_t>(filetime / 10000000ULL - 11644473600ULL);
}

// '*' any run, '?' one character, ASCII case ignored; iterative with one
// backtrack point, so the cost stays linear in practice.
static bool glob_nocase(const char* p, const char* pend, const char* n) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (p < pend && *p == '*') {
      star = ++p;
      resume = n;
    } else if (p < pend && (*p == '?' || lower(*p) == lower(*n))) {
      p++;
      n++;
    } else if (star) {
      p = star;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pend && *p == '*') p++;
  return p == pend;
}

int path_match(const char* pattern, const char* name) {
  if (!pattern || !name) return 0;
  size_t len = strlen(pattern);
  if (glob_nocase(pattern, pattern + len, name)) return 1;
  bool dotless = strchr(name, '.') == nullptr;
  // "x.*" also matches "x"; "x." matches "x" only.
  if (dotless && len >= 2 && pattern[len - 2] == '.' && pattern[len - 1] == '*')
    return glob_nocase(pattern, pattern + len - 2, name) ? 1 : 0;
  if (dotless && len >= 1 && pattern[len - 1] == '.')
    return glob_nocase(pattern, pattern + len - 1, name) ? 1 : 0;
  return 0;
}

// ---- small text operations ------------------------------------------------------

char* env_get(const char* name, char* buf, size_t size) {
  if (!name || !buf || size < 1) return nullptr;
  const char* v = getenv(name);
  if (!v || str_copy_whole(buf, size, v) != STR_OK) return nullptr;
  return buf;
}

char* str_lower(char* text) {
  if (text)
    for (char* c = text; *c; c++) *c = lower(*c);
  return text;
}

char* str_upper(char* text) {
  if (text)
    for (char* c = text; *c; c++)
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  return text;
}

char* dos_path_upper(char* text) {
  str_upper(text);
  if (text)
    for (char* c = text; *c; c++)
      if (*c == '/') *c = '\\';
  return text;
}

int path_is_rooted(const char* text) {
  return text && (text[0] == '\\' || text[0] == '/') ? 1 : 0;
}

int current_drive() { return 2; }
