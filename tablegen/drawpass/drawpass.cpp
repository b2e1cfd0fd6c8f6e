// The table generator's drawing pass (see drawpass.h) and the drawing
// library interface of the generator program built on it.
#include "tablegen/drawpass/drawpass.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/gobjattr.h"
#include "graphics/gobjtvo.h"
#include "graphics/grerror.h"
#include "graphics/grpaths.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/plobj.h"
#include "tablegen/alloctag.h"
#include "tablegen/drawlib.h"
#include "tablegen/lists.h"
#include "tablegen/service.h"

namespace {

// Prints the text of a message key with one text argument, ending it with
// a newline when the text has none.
void say(FILE* out, const char* key, const char* arg) {
  char line[PATH_FULL_SIZE + 256];
  const MsgArg a = msg_arg(arg ? arg : "");
  msg_fill(line, sizeof line, msg_get(key), &a, 1);
  const size_t n = strlen(line);
  fputs(line, out);
  if (n == 0 || line[n - 1] != '\n') fputc('\n', out);
}

void lower_copy(char* out, size_t size, const char* in) {
  str_copy_cut(out, size, in);
  for (char* p = out; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

// The segment and offset of a tag address in a tag field's first four
// bytes, each little-endian.
void store_address(uint8_t* field, const TagAddress& a) {
  field[0] = static_cast<uint8_t>(a.segment & 0xFF);
  field[1] = static_cast<uint8_t>(a.segment >> 8);
  field[2] = static_cast<uint8_t>(a.offset & 0xFF);
  field[3] = static_cast<uint8_t>(a.offset >> 8);
}

int has_tag_children(const DrwObject* o) { return o->first_child != nullptr && o->child_count > 0; }

// The tag fields of one object, through message 97 until it answers 0.
void resolve_fields(const DrawPass* pass, const char* domain, DrwDrawing* d, DrwObject* o) {
  AttrIter iter{};
  for (int guard = 0; guard < 65536; ++guard) {
    uint8_t* field = reinterpret_cast<uint8_t*>(gr_guarded_value(
        [&] { return gobj_send(d, o, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&iter)); },
        static_cast<intptr_t>(0)));
    if (!field) return;
    char name[ATTR_TAG_TEXT + 1];
    memcpy(name, field + 4, ATTR_TAG_TEXT);
    name[ATTR_TAG_TEXT] = '\0';
    if (value_text_kind(name) != VALUE_TEXT_TAG) continue;
    if (pass->verbosity >= 3) say(stdout, "PROCTAG", name);
    TagAddress a{};
    if (!ALLOC_TAG(domain, name, &a)) a.segment = a.offset = 0xFFFF;
    store_address(field, a);
  }
}

int resolve_wanted(const DrawPass* pass, const DrwObject* o, int reresolve) {
  return (o->flags & GOBJ_TAGS) && has_tag_children(o) &&
         ((o->flags & GOBJ_MODIFIED) || reresolve || pass->rebuild);
}

// One object and, for a composite, its members, depth-first.
int walk_one(const DrawPass* pass, const char* domain, DrwDrawing* d, DrwObject* o, int reresolve,
             int depth) {
  int changed = 0;
  const int group = gobj_code(o) == OBJ_COMPOSITE;
  if (pass->verbosity >= 2) {
    char ident[GR_NAME_LEN + 1];
    memcpy(ident, o->ident, GR_NAME_LEN);
    ident[GR_NAME_LEN] = '\0';
    say(stdout, group ? "PROCCOMP" : "PROCOBJ", ident);
  }
  if (resolve_wanted(pass, o, reresolve)) {
    drw_resolve_tags(pass, domain, d, o);
    o->flags &= ~static_cast<uint32_t>(GOBJ_MODIFIED);
    changed = 1;
  }
  if (group && depth < GOBJ_MAX_DEPTH)
    for (DrwObject* m = gobj_first_child(o, nullptr); m; m = m->next)
      changed |= walk_one(pass, domain, d, m, reresolve, depth + 1);
  return changed;
}

int names_ok(const char* domain, const char* name) {
  return drawpass_name_safe(domain) && drawpass_name_safe(name) && name[0];
}

// The entries of the domain list in order; only those whose drawing is
// `only` (any case) when given. The number of entries taken.
int process_list(const DrawPass* pass, const char* only) {
  int taken = 0;
  for (const DrawingEntry* e = drawing_domain_list(); e; e = e->next) {
    if (only && strcasecmp(e->name, only) != 0) continue;
    ++taken;
    if (pass->verbosity >= 2) say(stdout, "CHK_G", e->name);
    char domain[PATH_FULL_SIZE];
    char name[PATH_FULL_SIZE];
    lower_copy(domain, sizeof domain, e->domain ? e->domain : "");
    lower_copy(name, sizeof name, e->name);
    char rel[PATH_FULL_SIZE];
    char full[PATH_FULL_SIZE];
    // A name that would lead outside the folder is refused, not written.
    if (!names_ok(domain, name)) {
      say(stderr, "INVFILE", e->name);
      continue;
    }
    if (snprintf(rel, sizeof rel, "%s/drw/%s", domain, name) >= static_cast<int>(sizeof rel) ||
        snprintf(full, sizeof full, "%s/%s", pass->app, rel) >= static_cast<int>(sizeof full)) {
      say(stderr, "INVFILE", e->name);
      tabmill_output_failed();
      continue;
    }
    if (pass->rebuild && drw_delete_compiled(full) != 0) {
      say(stderr, "EDELFILE", full);
      tabmill_output_failed();
      continue;
    }
    // A listed drawing that is not there has nothing to write: it is named
    // as missing and the run goes on. One that is there (or cannot be
    // looked at) and was not read or written fails the run.
    struct stat st;
    if (stat(full, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      say(stderr, "NODRAWING", full);
      continue;
    }
    if (drawpass_one(pass, e->domain ? e->domain : "", name, full) != 0) {
      tabmill_output_failed();
      continue;
    }
    const int current = drw_compiled_is_current(full);
    if (current == -2) {
      say(stderr, "ECPFILE", rel);
      tabmill_output_failed();
      continue;
    }
    if (current != 0) {
      if (pass->verbosity >= 1) say(stdout, "CP_G", name);
      if (drw_copy_compiled(full) != 0) {
        say(stderr, "ECPFILE", rel);
        tabmill_output_failed();
      }
    }
  }
  return taken;
}

// The script host's table goes in first, so that script objects and
// libraries are read through it.
int engine_start(const char* app) {
  plo_install_host();
  return plo_engine_start(app);
}
int engine_stop() { return plo_engine_stop(); }

const DrawLib kDrawLib = {"drawing library", engine_start,          engine_stop,
                          drawing_pass,      drawpass_clean_compiled, gro_msg};

}  // namespace

int drawpass_name_safe(const char* name) {
  if (!name || name[0] == '/' || strstr(name, "..")) return 0;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return 0;
  return 1;
}

int displ_open(const DrawPass* pass, DrwDrawing* d, const char* domain, const char* full, int* reresolve) {
  *reresolve = 0;
  drw_set_current(domain, full);
  if (d->first) drw_free_objects(d);
  // A script library: the script host loads it as a drawing of one ROOT
  // whose generic child is the library's script object.
  if (drw_classify_file(full, 0x11))
    return drw_open(d, domain, full, DRW_ANY_FILE_ID) == DRW_OK ? 0 : DISPL_FAILED;
  GzStream* in = drw_open_stream(full);
  if (!in) return DISPL_FAILED;
  DrwHeader h;
  // Every refusal of the header is a failure here: the library's -5 (an
  // older layout word) must not read as "nothing to resolve".
  if (drw_read_header(in, DRW_ANY_FILE_ID, &h) != DRW_OK) {
    in->close();
    say(stderr, "INVGHDR", full);
    return DISPL_REFUSED;
  }
  if (!(h.flags & DRW_FILE_MODIFIED) && !pass->rebuild) {
    in->close();
    return DISPL_NOTHING;
  }
  *reresolve = (h.flags & DRW_FILE_HAS_SCRIPTS) ? 1 : 0;
  // The drawing was just opened: a time that cannot be had is a failed
  // look, not a drawing without one.
  int64_t time = 0;
  if (drw_file_time(full, &time) != 0) {
    in->close();
    return DISPL_FAILED;
  }
  d->file_time = static_cast<uint32_t>(time);
  if (drw_apply_header(d, &h) != DRW_OK) {
    in->close();
    return DISPL_FAILED;
  }
  const int n = gr_guarded_value([&] { return drw_read_objects(d, in, nullptr, &d->first, h.count); },
                                 static_cast<int>(DRW_FAILED));
  in->close();
  // No object keeps the run-time state (blink phase, paint pass) it was
  // saved with.
  for (DrwObject* o = d->first; o; o = o->next) drw_reset_state(o);
  if (n < 0) return DISPL_FAILED;
  // Nested templates hand their variables to their template roots, as in
  // every open of a drawing.
  for (DrwObject* o = d->first; o; o = o->next) tvo_merge_templates(o);
  return n;
}

void drw_resolve_tags(const DrawPass* pass, const char* domain, DrwDrawing* d, DrwObject* o) {
  DrwObject* c = o->first_child;
  for (int i = 0; c && i < o->child_count; ++i, c = c->next) {
    resolve_fields(pass, domain, d, c);
    if (has_tag_children(c)) drw_resolve_tags(pass, domain, d, c);
  }
}

int drw_walk_tag_objects(const DrawPass* pass, const char* domain, DrwDrawing* d, DrwObject* first,
                         int reresolve) {
  int changed = 0;
  for (DrwObject* o = first; o; o = o->next) changed |= walk_one(pass, domain, d, o, reresolve, 0);
  return changed;
}

int drawpass_one(const DrawPass* pass, const char* domain, const char* name, const char* full) {
  DrwDrawing* d = drw_new(0);
  if (!d) {
    say(stderr, "NOMEM", name);
    return -1;
  }
  int reresolve = 0;
  const int n = displ_open(pass, d, domain, full, &reresolve);
  // Once no tag gets a new address, a drawing or library opened since may
  // hold tags without one: it is not written, and its run-time copies are
  // not made.
  if (alloc_writes_failed()) {
    drw_close(d);
    say(stderr, "INVFILE", name);
    return -1;
  }
  if (n < 0) {
    drw_close(d);
    if (n == DISPL_NOTHING) return 0;
    if (n != DISPL_REFUSED) say(stderr, "INVFILE", name);
    return -1;
  }
  int rc = 0;
  const int failures = tabmill_run_errors();
  const int changed = drw_walk_tag_objects(pass, domain, d, d->first, reresolve);
  // A database failure met while the tags were resolved (reported with its
  // table; the run ends with exit code 1) leaves the drawing as it was:
  // its tag fields would hold no addresses.
  if (tabmill_run_errors() != failures) {
    drw_close(d);
    say(stderr, "INVFILE", name);
    return -1;
  }
  if (d->first) {
    d->first->flags &= ~static_cast<uint32_t>(GOBJ_MODIFIED);
    if (changed) {
      if (pass->verbosity >= 1) say(stdout, "MODFILE", name);
      if (drw_write_file(d, full) != 0) {
        // The old file stays whole (the writer replaces it only when all
        // went well); no copy is made from it.
        say(stderr, "INVFILE", name);
        rc = -1;
      } else if (drw_delete_compiled(full) != 0) {
        say(stderr, "EDELFILE", full);
        rc = -1;
      }
    }
  }
  drw_close(d);
  return rc;
}

int drawing_pass(const char* app, int rebuild, int verbosity) {
  const DrawingEntry* named = drawing_named_list();
  if (!rebuild && named) {
    DrawPass pass{app, 1, verbosity};
    const int rows = ndisp_read(nullptr);
    int sum = 0;
    for (const DrawingEntry* n = named; rows >= 0 && n; n = n->next) {
      const int taken = process_list(&pass, n->name);
      if (taken == 0) say(stderr, "INVFILE", n->name);
      sum += taken;
    }
    drawing_domain_list_free();
    drawing_named_list_free();
    return rows < 0 ? -1 : sum;
  }
  DrawPass pass{app, rebuild, verbosity};
  const int rows = ndisp_read(nullptr);
  if (rows != -1) process_list(&pass, nullptr);
  drawing_domain_list_free();
  drawing_named_list_free();
  return rows;
}

int drawpass_clean_compiled(const char* compiled) {
  const char* dot = strrchr(compiled, '.');
  if (!dot || strchr(dot, '/')) return 0;
  const char* source_ext = nullptr;
  if (strcasecmp(dot + 1, "go") == 0) source_ext = "g";
  if (strcasecmp(dot + 1, "lso") == 0) source_ext = "pls";
  if (!source_ext) return 0;
  char source[PATH_FULL_SIZE];
  const size_t stem = static_cast<size_t>(dot - compiled) + 1;
  if (stem + strlen(source_ext) + 1 > sizeof source) return 0;
  memcpy(source, compiled, stem);
  strcpy(source + stem, source_ext);
  // Only a source that is not there loses its copies; one that cannot be
  // looked at, or copies that cannot be removed, end the walk, which fails
  // the run.
  struct stat st;
  if (stat(source, &st) == 0) return 0;
  if (errno != ENOENT && errno != ENOTDIR) {
    say(stderr, "INVFILE", source);
    return -1;
  }
  if (drw_delete_compiled(source) != 0) {
    say(stderr, "EDELFILE", compiled);
    return -1;
  }
  return 0;
}

const DrawLib* drawlib_bound() { return &kDrawLib; }
