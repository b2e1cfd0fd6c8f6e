// Operations on the script objects of a whole drawing (see plobj.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/files/path.h"
#include "graphics/drwopen.h"
#include "graphics/grlists.h"
#include "graphics/grpaths.h"
#include "scripthost/plobj/plobj.h"

namespace {

// Is 1 only while plo_refresh_object sends the bounds message; plo_script_update() hands out a
// reference to this one process-wide word.
int32_t g_script_update = 0;

// Runs `work` with the error object reset: 0, or -1 when it raised.
template <typename Work>
int32_t guarded(Work&& work) {
  // `work` returns nothing, so the lambda supplies the 0 for success; the -1 below is the answer
  // when anything inside raised.
  return gr_guarded_value(
      [&]() -> int32_t {
        work();
        return 0;
      },
      -1);
}

// Renames one kind of script file; 0, or -1 when the rename failed for
// another reason than a missing source.
int32_t rename_kind(const char* file_name, const char* old_path, const char* new_path, int source) {
  // Everything before the last dot is kept and the kind behind it is replaced: for "tank.g",
  // "/d/save~.g" becomes "/d/save~.ts" as source, and "/d/tank.g" becomes "/d/tank.gs".
  const char* old_dot = std::strrchr(old_path, '.');
  const char* new_dot = std::strrchr(new_path, '.');
  if (!old_dot || !new_dot) return -1;
  std::string from, to;
  int32_t rc = guarded([&]() {
    // The old file's kind as a template flag 1 maps it, the new one's as 0.
    from.assign(old_path, static_cast<size_t>(old_dot - old_path)).append(".").append(
        drw_map_file_kind(file_name, source, 1));
    to.assign(new_path, static_cast<size_t>(new_dot - new_path)).append(".").append(
        drw_map_file_kind(file_name, source, 0));
  });
  if (rc != 0) return -1;
  if (std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

int32_t plo_send_scripts(DrwDrawing* drawing, DrwObject* object, int16_t message, intptr_t argument) {
  return guarded([&]() {
    if (object) {
      gobj_send_to_scripts(drawing, object, message, argument);
      return;
    }
    // A raise leaves the loop, so the objects after the failing one do not get the message. A null
    // drawing gives an empty loop and 0.
    for (DrwObject* o = drawing ? drawing->first : nullptr; o; o = o->next)
      gobj_send_to_scripts(drawing, o, message, argument);
  });
}

int32_t plo_compile_composite_script(DrwDrawing* drawing, DrwObject* composite) {
  return guarded([&]() {
    DrwObject* plo = composite ? composite->first_child : nullptr;
    while (plo && gobj_code(plo) != OBJ_PLO) plo = plo->next;
    if (!plo) return;
    PlObject* script = plobj_of_object(plo);
    // The raise ends in guarded(): the caller sees -1, and the error object keeps the -6.
    if (!script) gr_raise(-6, gro_msg("gro_noplobj"), plo->name);
    // The compile's own result is not passed on; only a raise turns the answer into -1.
    script->retarget_and_compile(drawing, plo);
  });
}

int32_t plo_set_script_location(DrwDrawing* drawing, DrwObject* object, const char* drawing_path,
                                const char* file_path) {
  PloLocation loc{0, nullptr, nullptr};
  char name[PATH_NAME_SIZE] = {};
  if (drawing_path) loc.flags |= PLO_LOC_PATH, loc.path = drawing_path;
  if (file_path) {
    PathObj* p = path_parse(nullptr, file_path);
    if (!p) return -1;
    // The name is copied out because `p` is freed before the message is sent.
    std::memcpy(name, p->name, sizeof name);
    path_free(p);
    loc.flags |= PLO_LOC_NAME;
    loc.name = name;
  }
  return plo_send_scripts(drawing, object, PLO_MSG_SET_LOCATION, reinterpret_cast<intptr_t>(&loc));
}

int32_t plo_rename_script_files(const char*, const char* file_name, const char* old_path, const char* new_path) {
  if (!file_name || !old_path || !new_path) return -1;
  int32_t source = rename_kind(file_name, old_path, new_path, 1);
  // Runs whatever the source rename gave; joining both calls with && would skip this one after a
  // failure.
  int32_t code = rename_kind(file_name, old_path, new_path, 0);
  return source == 0 && code == 0 ? 0 : -1;
}

int32_t& plo_script_update() { return g_script_update; }

void plo_refresh_object(DrwDrawing* drawing, DrwObject* object, int32_t flags) {
  if (!drawing || !object || !(drawing->state & DRW_STATE_SHOWN)) return;
  // Starts from the old rectangle, so that the place the object leaves is redrawn too: {1,1,2,2}
  // growing to {0,0,100,50} marks {0,0,100,50}.
  GrRect area = object->rect;
  if (flags & 0x1) {
    gobj_send(drawing, object, OBJ_MSG_PREPARE, 0);
    rect_union(&area, &object->rect);
  }
  if (flags & 0x2) {
    g_script_update = 1;
    gobj_send(drawing, object, OBJ_MSG_BOUNDS, reinterpret_cast<intptr_t>(&object->rect));
    g_script_update = 0;
    rect_union(&area, &object->rect);
  }
  gobj_invalidate_rect(drawing, &area, GOBJ_OVERLAPS_ROOT);
}
