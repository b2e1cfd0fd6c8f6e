// Whole drawings: open, view, release and searches (see drwopen.h).
#include "graphics/drwopen.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/msg/msg.h"
#include "graphics/dsp.h"
#include "graphics/gobjtvo.h"
#include "graphics/grcheckfile.h"
#include "graphics/grbitmap.h"
#include "graphics/grerror.h"
#include "graphics/grhost.h"
#include "graphics/grlist.h"
#include "graphics/grlists.h"
#include "graphics/grpaths.h"

namespace {

// Set while open_common reads objects and null again before it returns. The handlers called from
// drw_read_objects take no list argument and reach it through drw_current_tag_list, so two opens
// cannot overlap.
TagList* g_current_tags = nullptr;

// The dsp_* calls take addresses as plain integer words.
intptr_t as_word(const void* p) { return reinterpret_cast<intptr_t>(p); }

constexpr int16_t kTaskId = 0;  // the library's task id (0 in the table generator)

// Takes the head afresh on each turn, because gobj_unlink moves it on to the next object.
// Unlinking before freeing keeps the list valid at every step, and an empty list is left alone.
void free_list(DrwDrawing* d, DrwObject** head) {
  while (DrwObject* o = *head) {
    gobj_unlink(head, o);
    gobj_free(d, o);
  }
}

// The composite members of an object, or null.
DrwObject* members(DrwObject* o) { return gobj_code(o) == OBJ_COMPOSITE ? gobj_first_child(o, nullptr) : nullptr; }

// Frees the generic children of `o`, then goes down through its composite members. The members
// themselves stay; just the children hanging from them go, which is what leaves a view with
// geometry alone.
void drop_children(DrwDrawing* d, DrwObject* o) {
  free_list(d, &o->first_child);
  o->child_count = 0;
  for (DrwObject* m = members(o); m; m = m->next) drop_children(d, m);
}

// True when the whole identifier equals the first `n` characters of `text`. The comparison alone
// would accept a longer identifier, so the character after the match must be the end: with text
// "ABC" and n 3, identifier "ABCD" passes the comparison but has 'D' at index 3 and is refused.
// With n 0 just an empty identifier fits.
bool ident_equals(const DrwObject* o, const char* text, size_t n, int case_flag) {
  char ident[GR_NAME_LEN + 1] = {};
  // An identifier that fills all GR_NAME_LEN bytes has no terminator in the record, so it is
  // compared in a zeroed buffer one byte longer.
  std::memcpy(ident, o->ident, GR_NAME_LEN);
  return case_flag ? std::strncmp(ident, text, n) == 0 && ident[n < GR_NAME_LEN ? n : GR_NAME_LEN] == '\0'
                   : strncasecmp(ident, text, n) == 0 && ident[n < GR_NAME_LEN ? n : GR_NAME_LEN] == '\0';
}

// The raise is caught by the guard straight away, so callers get a plain -1 with the error
// recorded and no exception passes through them.
int no_script_host() {
  return gr_guarded_value([]() -> int { gr_raise(-1, gro_msg("gro_noscript")); }, -1);
}

// Kept as a pointer, not copied, so an installed table must outlive its use. Single entries may be
// null too, which is why each use tests both the table and the entry.
const DrwScriptOps* g_ops = nullptr;
DrwClosedHook g_closed_hook = nullptr;
DrwObject* g_current_script = nullptr;
// Goes with g_current_script and is set together with it. Neither pointer owns anything, so both
// must be let go before the drawing's objects are freed.
DrwDrawing* g_current_script_drawing = nullptr;

int save_library(DrwDrawing* d) { return g_ops && g_ops->library_save ? g_ops->library_save(d) : no_script_host(); }

// A script library source opened as a drawing: the script host's.
int open_library(DrwDrawing* d, const char* dir, const char* name) {
  if (!g_ops || !g_ops->library_load) return no_script_host();
  return g_ops->library_load(d, dir, name) == 0 ? DRW_OK : DRW_FAILED;
}

// The shared part of both openers: 0 or an open code.
int open_common(DrwDrawing* d, const char* dir, const char* name, uint32_t file_id, bool view) {
  if (!d || !name) return DRW_FAILED;
  drw_set_current(dir, name);
  // A record that still holds objects is emptied first; otherwise the new objects would be read
  // into a list that already has members.
  if (d->first) drw_free_objects(d);
  // Tested before any stream is opened, because a script library source is not read as a drawing
  // file here. A view skips the test and reads the name as an ordinary drawing.
  if (!view && drw_classify_file(name, 0x11)) return open_library(d, dir, name);
  if (!view) {
    // The copy is made before the old name is freed, so running out of memory leaves the drawing
    // with its former background name.
    char* copy = static_cast<char*>(gr_alloc_zero(std::strlen(name) + 1));
    if (!copy) return DRW_FAILED;
    std::strcpy(copy, name);
    gr_free(d->background_name);
    d->background_name = copy;
  }
  GzStream* in = drw_open_stream(name);
  if (!in) return DRW_FAILED;
  int64_t time = 0;
  // When the time cannot be had, the open goes on and the record keeps the time it had before.
  if (drw_file_time(name, &time) == 0) d->file_time = static_cast<uint32_t>(time);
  DrwHeader h;
  int rc = drw_read_header(in, file_id, &h);
  // The header must be applied before the objects are read. A refusal by either step is passed on
  // unchanged, so callers can tell the open codes apart.
  if (rc == DRW_OK) rc = drw_apply_header(d, &h);
  if (rc != DRW_OK) {
    in->close();
    return rc;
  }
  // The list has to exist before the first object is read, since handlers register their tags
  // during the read. Failing here costs the whole open.
  if (taglist_create(&g_current_tags) != 0 || !g_current_tags) {
    g_current_tags = nullptr;
    in->close();
    return DRW_FAILED;
  }
  taglist_set_no_clear(g_current_tags);
  // A raise inside a type's reader becomes DRW_FAILED here, so the stream is still closed and the
  // tag list still destroyed below.
  const int n = gr_guarded_value([&] { return drw_read_objects(d, in, nullptr, &d->first, h.count); },
                                 static_cast<int>(DRW_FAILED));
  // Objects already linked to the drawing are not released on failure. They wait for
  // drw_free_objects or for the next open of the same record.
  if (n < 0) rc = DRW_FAILED;
  in->close();
  // Nested templates hand their variables to their template roots.
  if (rc == DRW_OK)
    for (DrwObject* o = d->first; o; o = o->next) tvo_merge_templates(o);
  // Runs after a failed read as well, so a view holds no generic children whatever the result.
  if (view) drw_drop_dynamics(d);
  // Compiling comes before the tags are read, so a script that fails to compile ends the open
  // without any tag being read.
  if (rc == DRW_OK && !view && drw_compile_scripts(d) != 0) rc = DRW_FAILED;
  if (rc == DRW_OK) taglist_read_all(g_current_tags, kTaskId);
  taglist_destroy(g_current_tags);
  g_current_tags = nullptr;
  // Sent last, when the tags have been read and the list is gone: a script handling this message
  // finds drw_current_tag_list null.
  if (rc == DRW_OK && !view && gr_runtime_mode)
    for (DrwObject* o = d->first; o; o = o->next) gobj_send_to_scripts(d, o, OBJ_MSG_LOADED, 0);
  return rc;
}

}  // namespace

DrwDrawing* drw_new(intptr_t display) {
  // Zeroed memory is what makes the lists, names and state flags start out empty; the lines below
  // set just the fields whose starting value is not zero.
  DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
  if (!d) return nullptr;
  // Without a display handle the width and height stay 0.
  if (display) {
    d->display = static_cast<uint32_t>(display);
    dsp_drawing_size(display, reinterpret_cast<intptr_t>(&d->width), reinterpret_cast<intptr_t>(&d->height));
  }
  d->view_word = 16;
  d->mode = 1;
  d->version = 0x207;
  d->last_number = 1000;
  return d;
}

void drw_free_objects(DrwDrawing* d) {
  if (!d) return;
  // The display program forgets the drawing before anything of it goes.
  dsp_object_release(as_word(d));
  // A library drawing leaves by its own path, so neither the closed hooks nor the list and title
  // releases below run for it.
  if (d->state & DRW_STATE_LIBRARY) {
    drw_free_library(d);
    return;
  }
  // The hooks need the objects still linked, because they send messages to the script objects
  // among them.
  if (gr_runtime_mode) drw_closed_hooks(d);
  // The background bitmap goes while the background name that selects it
  // is still there.
  if (d->background) drw_release_background(d);
  dsp_object_destroyed(as_word(d));
  drw_free_lists(d);
  gr_free(d->title);
  d->title = nullptr;
  free_list(d, &d->first);
  gr_index_free(d);
  d->object_count = 0;
}

void drw_closed_hooks(DrwDrawing* d) {
  if (!d || !gr_runtime_mode) return;
  // The drawing's scripts unload (DrawUnload runs to its end) before
  // their objects go.
  if (g_current_script_drawing == d) drw_release_current_script(0);
  // The closing message goes out before the host finishes the drawing's work, so work that a
  // script starts in answer to it is covered by that finish. The hook comes after both and still
  // sees the objects.
  for (DrwObject* o = d->first; o; o = o->next) gobj_send_to_scripts(d, o, OBJ_MSG_CLOSING, 0);
  drw_finish_script_work(d);
  if (g_closed_hook) g_closed_hook(d);
}

DrwClosedHook drw_set_closed_hook(DrwClosedHook hook) {
  DrwClosedHook old = g_closed_hook;
  g_closed_hook = hook;
  return old;
}

DrwClosedHook drw_closed_hook() { return g_closed_hook; }

void drw_reset_state(DrwObject* o) {
  if (!o) return;
  o->flags &= ~DRW_RUNTIME_STATE_BITS;
  for (DrwObject* c = o->first_child; c; c = c->next) drw_reset_state(c);
  for (DrwObject* m = members(o); m; m = m->next) drw_reset_state(m);
}

// The extra list is not touched by drw_free_objects, so it survives an emptying and a reopening
// and goes just here. The record is returned with gr_free and so must come from the matching
// allocator, as drw_new's does.
void drw_close(DrwDrawing* d) {
  if (!d) return;
  drw_free_objects(d);
  drw_free_extra_list(d);
  gr_free(d);
}

void drw_free_extra_list(DrwDrawing* d) {
  if (!d || !d->extra_list) return;
  // The field is untyped, and the cast is needed for GrList's destructor to run.
  delete static_cast<GrList*>(d->extra_list);
  d->extra_list = nullptr;
}

namespace {

// An open or a view reads the script objects' records through the script
// streams; both streams are closed on every return, so that the next open
// of this drawing reads them from their start.
int open_and_close_streams(DrwDrawing* d, const char* dir, const char* name, uint32_t file_id, bool view) {
  const int rc = open_common(d, dir, name, file_id, view);
  // Guarded so that a raise while closing cannot replace the result of the open, which is already
  // held in rc.
  gr_guarded_value([] {
    drw_close_script_streams();
    return 0;
  }, -1);
  return rc;
}

}  // namespace

int drw_open(DrwDrawing* d, const char* dir, const char* name, uint32_t file_id) {
  return open_and_close_streams(d, dir, name, file_id, false);
}

int drw_open_view(DrwDrawing* d, const char* dir, const char* name, uint32_t file_id) {
  return open_and_close_streams(d, dir, name, file_id, true);
}

void drw_drop_dynamics(DrwDrawing* d) {
  for (DrwObject* o = d ? d->first : nullptr; o; o = o->next) drop_children(d, o);
}

int drw_compile_scripts(DrwDrawing* d) {
  if (in_table_generator() == 1 || !d || !d->first) return 0;
  // The failure mark of an earlier compile is cleared first, so after this run it tells about this
  // run alone. It is set again below on the first failure.
  d->first->flags &= ~0x80u;
  for (DrwObject* top = d->first; top; top = top->next) {
    // The walk keeps its place in these two cursors, and they must start as null for each
    // top-level object.
    DrwObject* m = nullptr;
    DrwObject* c = nullptr;
    for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c)) {
      if (gobj_code(o) != OBJ_PLO) continue;
      // Compiling is the script host's; without it nothing can be checked.
      d->first->flags |= 0x800;
      d->flags |= DRW_HAS_SCRIPTS;
      if (o->parent) o->parent->flags |= 0x900;
      // Without a compiler the object is still marked as a script and counts as success, so
      // drawings with scripts open in a program that has no script host. The first failure ends
      // the search, leaving later scripts uncompiled and unmarked.
      if (!g_ops || !g_ops->compile_object || g_ops->compile_object(d, o) == 0) continue;
      d->first->flags |= 0x80;
      char ident[GR_NAME_LEN + 1] = {};
      std::memcpy(ident, o->ident, GR_NAME_LEN);
      // The display program shows the text under its "ERROR" title, as a
      // message of mode 2.
      char text[256];
      msg_format(text, sizeof text, msg_get("BADPL"), static_cast<const char*>(ident));
      dsp_lookup_text(reinterpret_cast<intptr_t>(text), reinterpret_cast<intptr_t>("ERROR"), 2);
      return -1;
    }
  }
  return 0;
}

// Frees the root's children and then lets drw_detach_library drop the root and the names. Calling
// the detach alone would leave those children allocated.
void drw_free_library(DrwDrawing* d) {
  if (!d) return;
  if (d->first) {
    free_list(d, &d->first->first_child);
    d->first->child_count = 0;
  }
  drw_detach_library(d);
}

int drw_detach_library(DrwDrawing* d) {
  if (!d) return 0;
  if (DrwObject* root = d->first) {
    // The children are cut loose before the root is freed, so that they do not go with it. Whoever
    // else holds them keeps them.
    root->first_child = nullptr;
    root->child_count = 0;
    gobj_unlink(&d->first, root);
    gobj_free(d, root);
  }
  gr_free(d->library_name);
  gr_free(d->library_dir);
  d->library_name = d->library_dir = nullptr;
  return 0;
}

int drw_detach_library_if_plain(DrwDrawing* d) {
  // An equality, not a bit test: a library drawing with any further state bit set is refused with
  // -1, as is null.
  return d && d->state == DRW_STATE_LIBRARY ? drw_detach_library(d) : -1;
}

TagList* drw_current_tag_list() { return g_current_tags; }

DrwObject* gobj_search(DrwDrawing* d, const char* ident, int case_flag, int type_code) {
  if (!d || !ident) return nullptr;
  // The length is measured to one past the limit, which is enough to tell an over-long name. Such
  // a name can match no identifier and gives null rather than a match on its beginning.
  const size_t n = strnlen(ident, GR_NAME_LEN + 1);
  if (n > GR_NAME_LEN) return nullptr;
  auto fits = [&](DrwObject* o) {
    return ident_equals(o, ident, n, case_flag) && (type_code == -999 || gobj_code(o) == type_code);
  };
  for (DrwObject* top = d->first; top; top = top->next) {
    // The walk gives what lies below `top`, so the top-level object is tested apart and wins over
    // its own contents.
    if (fits(top)) return top;
    DrwObject* m = nullptr;
    DrwObject* c = nullptr;
    for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c))
      if (fits(o)) return o;
  }
  return nullptr;
}

namespace {

// The count is shared through the pointer at every depth, so the limit holds for the whole search
// and not for each list. With limit 1 the search stops at the first match, which makes it a cheap
// test for existence.
void count_in(DrwObject* first, const char* text, size_t n, int limit, int case_flag, int* count) {
  for (DrwObject* o = first; o && *count < limit; o = o->next) {
    if (ident_equals(o, text, n, case_flag)) ++*count;
    if (DrwObject* m = members(o)) count_in(m, text, n, limit, case_flag, count);
  }
}

}  // namespace

int gobj_count_id(DrwObject* object, const char* text, int limit, int case_flag) {
  if (!object || !text) return 0;
  const size_t n = strnlen(text, 15);
  int count = 0;
  if (gobj_code(object) == OBJ_ROOT)
    for (DrwObject* c = object->first_child; c && count < limit; c = c->next)
      if (gobj_code(c) == OBJ_SINPUT && ident_equals(c, text, n, case_flag)) ++count;
  count_in(object, text, n, limit, case_flag, &count);
  return count;
}

void gobj_send_to_scripts(DrwDrawing* d, DrwObject* o, int16_t message, intptr_t arg) {
  if (!o) return;
  if (gobj_code(o) == OBJ_PLO) gobj_send(d, o, message, arg);
  // Children are tested here and their own children handed to the recursion, which tests each of
  // those in turn as its `o`.
  for (DrwObject* c = o->first_child; c; c = c->next) {
    if (gobj_code(c) == OBJ_PLO) gobj_send(d, c, message, arg);
    for (DrwObject* g = c->first_child; g; g = g->next) gobj_send_to_scripts(d, g, message, arg);
  }
  for (DrwObject* m = members(o); m; m = m->next) gobj_send_to_scripts(d, m, message, arg);
}

// ---- The script host's operations.

const DrwScriptOps* drw_set_script_ops(const DrwScriptOps* ops) {
  const DrwScriptOps* old = g_ops;
  g_ops = ops;
  // The save hook is installed just while a table is present. With none, drw_write_file finds no
  // hook and answers DRW_FAILED for a library drawing.
  drw_set_library_save(ops ? save_library : nullptr);
  return old;
}

const DrwScriptOps* drw_script_ops() { return g_ops; }

int drw_open_loaded_library(const char* dir, const char* name, DrwDrawing* target) {
  return g_ops && g_ops->library_find ? g_ops->library_find(dir, name, target) : no_script_host();
}
int drw_library_loaded(const char* dir, const char* name) {
  return g_ops && g_ops->library_loaded ? g_ops->library_loaded(dir, name) : 0;
}
int drw_libraries_stale() { return g_ops && g_ops->libraries_stale ? g_ops->libraries_stale() : 0; }
int drw_library_count() { return g_ops && g_ops->library_count ? g_ops->library_count() : 0; }
void drw_send_to_all_scripts(DrwDrawing* d, int16_t message, intptr_t arg) {
  if (g_ops && g_ops->send_to_all) g_ops->send_to_all(d, message, arg);
}
void drw_finish_script_work(DrwDrawing* d) {
  if (g_ops && g_ops->finish_work) g_ops->finish_work(d);
}
void drw_run_scripts(int passes) {
  // The error state is reset even when no host is installed, so errors from before the call do not
  // carry over.
  gr_error_reset();
  if (g_ops && g_ops->run_work) g_ops->run_work(passes);
}
int drw_rename_script_files(const char* dir, const char* library, const char* old_name, const char* new_name) {
  return g_ops && g_ops->rename_script_files ? g_ops->rename_script_files(dir, library, old_name, new_name)
                                             : no_script_host();
}
int drw_rename_library_file(DrwDrawing* d, const char* old_name, const char* new_name) {
  if (!d || !old_name || !new_name) return -1;
  // The drawing file goes first, so when this rename fails the script files are not touched. A
  // failure of the host's step afterwards does not move the file back.
  if (std::rename(old_name, new_name) != 0) return -1;
  return drw_rename_script_files(d->library_dir, d->library_name, old_name, new_name);
}
int drw_compile_object_script(DrwObject* object, const void* error_record, DrwObject* named, char** text) {
  return g_ops && g_ops->compile_object_script ? g_ops->compile_object_script(object, error_record, named, text)
                                               : no_script_host();
}
int drw_replace_script_text(DrwObject* object, const char* old_text, const char* new_text) {
  return g_ops && g_ops->replace_script_text ? g_ops->replace_script_text(object, old_text, new_text)
                                             : no_script_host();
}
int drw_script_mentions(DrwObject* object, const char* text) {
  return g_ops && g_ops->script_mentions ? g_ops->script_mentions(object, text) : 0;
}
void drw_show_message(const char* title, const char* text) {
  if (g_ops && g_ops->message) {
    g_ops->message(title ? title : "", text ? text : "");
    return;
  }
  std::fprintf(stderr, "%s:\n\t%s\n", title ? title : "", text ? text : "");
}

void drw_set_current_script(DrwDrawing* d, DrwObject* plo) {
  g_current_script_drawing = d;
  g_current_script = plo;
}
DrwObject* drw_current_script() { return g_current_script; }
DrwDrawing* drw_current_script_drawing() { return g_current_script_drawing; }

void drw_release_current_script(intptr_t arg) {
  if (DrwObject* o = g_current_script) {
    static const uint8_t kZero[8] = {};
    // Forgotten before the message is sent, so a handler that releases the current script again
    // finds none and the message is not sent twice. The drawing pointer is cleared after the send,
    // which still needs it.
    g_current_script = nullptr;
    gobj_send(g_current_script_drawing, o, OBJ_MSG_POINTER_LEFT, arg ? arg : reinterpret_cast<intptr_t>(kZero));
  }
  g_current_script_drawing = nullptr;
}
