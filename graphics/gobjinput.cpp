// Text input and button objects: the installed workers, the library hooks
// and switches they read, and the dispatch of their type rows (see
// gobjinput.h).
#include "graphics/gobjinput.h"

#include "graphics/grhost.h"
#include "graphics/grutil.h"

int gr_input_watch = 0;
int gr_input_text_update = 0;

namespace {

const GobjInputWorkers* g_workers = nullptr;

int no_script_row(int) { return 0; }

constexpr GobjInputHooks kEmptyHooks{gobj_hook_none,  gobj_hook_zero, gobj_hook_void, gobj_hook_begin,
                                     gobj_hook_notify, gobj_hook_end,  no_script_row};
GobjInputHooks g_hooks = kEmptyHooks;

}  // namespace

void gobj_install_input(const GobjInputWorkers* workers) { g_workers = workers; }
const GobjInputWorkers* gobj_input_workers() { return g_workers; }

const GobjInputType* gobj_input_type(const DrwObject* object) {
  if (!g_workers) return nullptr;
  switch (gobj_code(object)) {
    case OBJ_TINPUT: return g_workers->text.worker ? &g_workers->text : nullptr;
    case OBJ_SINPUT: return g_workers->button.worker ? &g_workers->button : nullptr;
    default: return nullptr;
  }
}

GobjInputHooks& gobj_input_hooks() { return g_hooks; }
void gobj_input_reset_hooks() { g_hooks = kEmptyHooks; }

intptr_t gobj_input_dispatch(ObjHandler row, DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  const GobjInputType* in = gobj_input_type(o);
  switch (msg) {
    case OBJ_MSG_INIT:
    case OBJ_MSG_WRITE:
    case OBJ_MSG_NEXT_TAG: return row(d, o, msg, arg);
    case OBJ_MSG_READ: {
      // At run time the object keeps no definition block: the one read here
      // serves the build and is freed again.
      DrwDefRecord* rec = gobj_rec<DrwDefRecord>(o);
      const bool build = in && in->build && gr_runtime_mode && gr_display_context && !rec->block;
      if (build) {
        rec->block = static_cast<uint8_t*>(gr_alloc_zero(obj_type_block_size(gobj_code(o))));
        if (!rec->block) return 0;
      }
      const intptr_t answer = row(d, o, msg, arg);
      if (build) {
        if (answer) in->build(d, o, rec->block);
        gr_free(rec->block);
        rec->block = nullptr;
      }
      return answer;
    }
    case OBJ_MSG_RELEASE:
      if (in && in->release) in->release(d, o);
      return row(d, o, msg, arg);
    default: return in ? in->worker(d, o, msg, arg) : row(d, o, msg, arg);
  }
}
