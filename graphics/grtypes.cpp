// The object type table and the handlers' life-cycle messages.
//
// Each type's row answers creation (1) and release (2) itself; reading,
// writing and cloning a record go to the record code (gobjrec.h; for the
// dynamic types gobjdyn.h, which also keeps their attributes by identifier
// and tag fields), and every other message goes on to the type's worker
// (gobjwork.h, gobjdynwork.h, the chart, legend, screen and input
// workers). TVR, CTOBJ, DUMMY and SECURE have no worker: their rows answer
// alone.
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/gobjchart.h"
#include "graphics/gobjdyn.h"
#include "graphics/gobjdynwork.h"
#include "graphics/gobjinput.h"
#include "graphics/gobjrec.h"
#include "graphics/gobjtvo.h"
#include "graphics/gobjwork.h"
#include "graphics/grgzstream.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/grtree.h"
#include "graphics/grutil.h"

int gr_beep_sounding = 0;

namespace {

const DrwScriptHost* g_script_host = nullptr;

int format_level(const DrwDrawing* drawing) { return drawing ? (drawing->version & 0xff) : 7; }

// Release of a composite: its members, first to last.
intptr_t composite_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  DrwCompositeRecord* rec = gobj_rec<DrwCompositeRecord>(o);
  switch (msg) {
    case OBJ_MSG_INIT:
      return 1;
    case OBJ_MSG_RELEASE: {
      if ((rec->flags & 4) && rec->image) dsp_release_handle(reinterpret_cast<intptr_t>(d), rec->image);
      rec->image = 0;
      DrwObject* m = rec->first;
      rec->first = nullptr;
      rec->count = 0;
      while (m) {
        DrwObject* next = m->next;
        gobj_free(d, m);
        m = next;
      }
      gr_free(rec->block);
      rec->block = nullptr;
      return 1;
    }
    case OBJ_MSG_GET_ATTR:
    case OBJ_MSG_SET_ATTR: {
      ObjAttrRequest* req = reinterpret_cast<ObjAttrRequest*>(arg);
      if (!req || req->code != OBJ_ATTR_MEMBERS) return 0;
      if (msg == OBJ_MSG_GET_ATTR) {
        req->value = reinterpret_cast<intptr_t>(rec->first);
        req->status = rec->count;
      } else {
        rec->first = reinterpret_cast<DrwObject*>(req->value);
        rec->count = req->status;
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Shapes: filling word 3 set at creation.
intptr_t shape_handler(DrwDrawing*, DrwObject* o, int16_t msg, intptr_t) {
  switch (msg) {
    case OBJ_MSG_INIT:
      o->fill[3] = 1;
      return 1;
    case OBJ_MSG_RELEASE:
      return 1;
    default:
      return 0;
  }
}

intptr_t polygon_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  // The record starts with the point list: i16 count, u16 style, pointer.
  struct Poly {
    int16_t count;
    uint16_t style;
    void* points;
  };
  if (msg == OBJ_MSG_RELEASE) {
    Poly* p = gobj_rec<Poly>(o);
    gr_free(p->points);
    p->points = nullptr;
    p->count = 0;
    return 1;
  }
  return shape_handler(d, o, msg, arg);
}

intptr_t ellipse_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  return shape_handler(d, o, msg, arg);  // the zero-filled record has the arc flag clear
}

intptr_t text_handler_life(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t) {
  DrwTextRecord* t = gobj_rec<DrwTextRecord>(o);
  switch (msg) {
    case OBJ_MSG_INIT:
      o->fill[3] = 1;
      std::memcpy(t->font, "System", 7);
      t->text_flags = 0x410;
      t->colour = 0;  // the display layer keeps its own value in the upper bytes
      t->sizing = 0;
      return 1;
    case OBJ_MSG_RELEASE:
      if ((t->text_flags & 0x8001) == 0x8001 && d) gobj_remove_focus(d, o);
      // The display program lets go of the text before its buffer goes.
      dsp_text_released(reinterpret_cast<intptr_t>(o));
      gr_free(t->text);
      t->text = nullptr;
      return 1;
    default:
      return 0;
  }
}

intptr_t root_handler(DrwDrawing*, DrwObject* o, int16_t msg, intptr_t) {
  switch (msg) {
    case OBJ_MSG_INIT:
      o->rect = GrRect{0, 0, 1024, 1024};
      o->line[0] = 1;
      o->fill[0] = 0;
      return 1;
    case OBJ_MSG_RELEASE:
      return 1;
    default:
      return 0;
  }
}

// Types with a definition block: allocated at creation outside run-time
// mode, freed at release.
intptr_t def_handler(DrwDrawing*, DrwObject* o, int16_t msg, intptr_t) {
  DrwDefRecord* rec = gobj_rec<DrwDefRecord>(o);
  int code = gobj_code(o);
  switch (msg) {
    case OBJ_MSG_INIT:
      if (code == OBJ_PAINT) o->fill[0] = 1;
      if (code == OBJ_CHART) {
        o->fill[0] = 1;
        o->fill[3] = 1;
      }
      if (!gr_runtime_mode) {
        rec->block = static_cast<uint8_t*>(gr_alloc_zero(obj_type_block_size(code)));
        if (!rec->block) return 0;
      }
      return 1;
    case OBJ_MSG_RELEASE:
      gr_free(rec->block);
      rec->block = nullptr;
      return 1;
    default:
      return 0;
  }
}

// CHART: the definition block as for the other dynamic types; a built
// chart's run-time state (gobjchart.h) answers the other messages and is
// freed at release.
intptr_t chart_row_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_INIT) return def_handler(d, o, msg, arg);
  if (msg == OBJ_MSG_RELEASE) {
    chart_object_message(d, o, msg, arg);
    return def_handler(d, o, msg, arg);
  }
  return chart_object_message(d, o, msg, arg);
}

// Types whose definition lies in the record: nothing to allocate.
intptr_t inline_handler(DrwDrawing*, DrwObject*, int16_t msg, intptr_t) {
  return (msg == OBJ_MSG_INIT || msg == OBJ_MSG_RELEASE) ? 1 : 0;
}

// A sounding object that goes away or is told to stop lowers the count of
// sounding objects and stops the sound at the display.
intptr_t beep_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg != OBJ_MSG_RELEASE && msg != OBJ_MSG_BEEP_STOP) return inline_handler(d, o, msg, arg);
  DrwBeepRecord* rec = gobj_rec<DrwBeepRecord>(o);
  if (rec->sounding && gr_beep_sounding > 0) {
    gr_beep_sounding--;
    dsp_beep_stop(reinterpret_cast<intptr_t>(d));
  }
  rec->sounding = 0;
  return 1;
}

intptr_t answer_one_handler(DrwDrawing*, DrwObject*, int16_t msg, intptr_t) {
  switch (msg) {
    case OBJ_MSG_INIT:
    case OBJ_MSG_RELEASE:
    case OBJ_MSG_PREPARE:
    case OBJ_MSG_DRAW:
    case OBJ_MSG_BOUNDS:
      return 1;
    case OBJ_MSG_CAPABILITY:
      return -1;
    default:
      return 0;
  }
}

intptr_t tvr_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_CLONE) {
    if (!arg) return 0;
    std::memcpy(reinterpret_cast<void*>(arg), gobj_record(o), o->type->record_size);
    return 1;
  }
  return answer_one_handler(d, o, msg, arg);
}

intptr_t ctobj_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_TAG_BOUND || msg == OBJ_MSG_TAG_CHANGED) return 1;
  return answer_one_handler(d, o, msg, arg);
}

intptr_t plo_row_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (!g_script_host || !g_script_host->plo_handler) return 0;
  return g_script_host->plo_handler(d, o, msg, arg);
}

// Skips one block stored as a little-endian u32 length and that many
// bytes. The bytes are read, not sought past, so a length that runs past
// the end of the data fails the read instead of passing unnoticed.
bool skip_block(GzStream* in) {
  uint8_t word[4];
  if (in->read(word, 4) != 4) return false;
  uint32_t left = uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24;
  uint8_t chunk[4096];
  while (left > 0) {
    int n = left < sizeof chunk ? static_cast<int>(left) : static_cast<int>(sizeof chunk);
    if (in->read(chunk, n) != n) return false;
    left -= static_cast<uint32_t>(n);
  }
  return true;
}

// From format level 3 on a DUMMY is created, skips its record (two
// length-prefixed blocks) and writes nothing; below it every message is
// refused, so such a drawing cannot be read.
intptr_t dummy_handler(DrwDrawing* d, DrwObject*, int16_t msg, intptr_t arg) {
  if (format_level(d) < 3) return 0;
  switch (msg) {
    case OBJ_MSG_INIT:
    case OBJ_MSG_WRITE:
      return 1;
    case OBJ_MSG_READ: {
      GzStream* in = reinterpret_cast<GzStream*>(arg);
      return in && skip_block(in) && skip_block(in) ? 1 : 0;
    }
    default:
      return 0;
  }
}

intptr_t secure_row_handler(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  return secure_handler(d, o, msg, arg);
}

// Record messages (read, write, clone) of the root, shape, text and
// composite types go to their records (gobjrec.h); a release first frees
// what the record reader allocated.
// Every other message but creation and release goes to the type's
// life-cycle handler first and, when that does not take it, to the worker
// of the type (gobjwork.h): the attribute messages by identifier (95, 96)
// and the tag-field walk (97) too, which the ROOT worker hands to the
// display program. A composite alone answers the walk with 0 itself: it
// holds no tag field, and its worker would pass the walk on to members
// (which the walk visits on its own) and answer 1, which a caller would
// take for the address of a field.
template <ObjHandler H>
intptr_t with_record(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  if (msg == OBJ_MSG_READ || msg == OBJ_MSG_WRITE || msg == OBJ_MSG_CLONE) return gobj_record_message(d, o, msg, arg);
  if (msg == OBJ_MSG_RELEASE) gobj_record_release(o);
  if (msg == OBJ_MSG_INIT || msg == OBJ_MSG_RELEASE) return H(d, o, msg, arg);
  if (msg == OBJ_MSG_NEXT_TAG && gobj_code(o) == OBJ_COMPOSITE) return 0;
  intptr_t r = H(d, o, msg, arg);
  return r ? r : gobj_worker_message(d, o, msg, arg);
}

// Storage, copy, attribute and tag-field messages of the dynamic types,
// TVR and CTOBJ go to their records (gobjdyn.h).
template <ObjHandler H>
intptr_t with_dynamic(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  switch (msg) {
    case OBJ_MSG_READ:
    case OBJ_MSG_WRITE:
    case OBJ_MSG_CLONE:
    case OBJ_MSG_SET_BY_ID:
    case OBJ_MSG_GET_BY_ID:
    case OBJ_MSG_NEXT_TAG:
      return gobj_dyn_message(d, o, msg, arg);
    case OBJ_MSG_RELEASE:
      gobj_dyn_release(o);
      return H(d, o, msg, arg);
    default:
      return H(d, o, msg, arg);
  }
}

// The dynamic types with run-time workers (gobjdynwork.h): storage as
// above, build, release of the run-time state and every other message
// through the workers.
template <ObjHandler H>
intptr_t with_dynamic_worker(DrwDrawing* d, DrwObject* o, int16_t msg, intptr_t arg) {
  return gobj_dynamic_dispatch(with_dynamic<H>, d, o, msg, arg);
}

}  // namespace

#define ROW(name, rec, size, code, fn) {name, rec, size, code, fn}
const ObjTypeEntry obj_type_table[] = {
    ROW("ROOT", "ROOTOBJ", 88, 0, with_record<root_handler>),
    ROW("BOX", "DRWBOX", 36, 1, with_record<shape_handler>),
    ROW("ELLIPSE", "DRWELL", 56, 2, with_record<ellipse_handler>),
    ROW("POLYGON", "DRWPOLY", 8, 3, with_record<polygon_handler>),
    ROW("TEXT", "DRWTEXT", 92, 4, with_record<text_handler_life>),
    ROW("COMPOSITE", "DRWCOMP", 16, 5, with_record<composite_handler>),
    ROW("LEGEND", "OBJLEG", 312, 20, legend_handler),
    ROW("PAINT", "DRWPNT", 36, 6, with_dynamic_worker<def_handler>),
    ROW("BAR", "DRWBAR", 96, 7, with_dynamic_worker<def_handler>),
    ROW("SYMBOL", "DRWSYMB", 44, 8, with_dynamic_worker<def_handler>),
    ROW("TINPUT", "DRWTINP", 264, 9, with_input<with_dynamic<def_handler>>),
    ROW("SINPUT", "DRWSINP", 196, 10, with_input<with_dynamic<def_handler>>),
    ROW("MESSAGE", "DRWMSG", 60, 11, with_dynamic_worker<def_handler>),
    ROW("CHART", "DRWCHRT", 210, 12, with_dynamic<chart_row_handler>),
    ROW("RTGSCREEN", "RTGSCRN", 0, 14, rtgscreen_row_handler),
    ROW("RTGPRINT", "RTGPRINT", 62, 15, with_dynamic_worker<inline_handler>),
    ROW("RTGBEEP", "RTGBEEP", 62, 16, with_dynamic_worker<beep_handler>),
    ROW("ANTLEG", "ANTLEG", 4, 21, with_dynamic_worker<def_handler>),
    ROW("PEN", "DRWPEN", 4, 13, with_dynamic_worker<def_handler>),
    ROW("TVO", "DRWTPLT", 102, 22, tvo_handler),
    ROW("TVR", "DRWTVR", 334, 23, with_dynamic<tvr_handler>),
    ROW("CTOBJ", "DRWSPCT", 16, 24, with_dynamic<ctobj_handler>),
    ROW("PLO", "DRWPLO", 4, 25, plo_row_handler),
    ROW("LINE", "DRWLINE", 16, 17, with_record<shape_handler>),
    ROW("PARABOLA", "DRWPARAB", 24, 18, with_record<shape_handler>),
    ROW("DUMMY", "DRWDUMMY", 0, 26, dummy_handler),
    ROW("SECURE", "SECUROBJ", 0, 27, secure_row_handler),
    ROW("", "", 0, -1, nullptr),
};
#undef ROW

const ObjTypeEntry* obj_type_by_name(const char* name) {
  const ObjTypeEntry* dummy = nullptr;
  for (const ObjTypeEntry* row = obj_type_table; row->type_name[0]; ++row) {
    if (name && std::strncmp(row->type_name, name, GR_NAME_LEN) == 0) return row;
    if (std::strncmp(row->type_name, "DUMMY", GR_NAME_LEN) == 0) dummy = row;
  }
  return dummy;
}

const ObjTypeEntry* obj_type_by_code(int code) {
  for (const ObjTypeEntry* row = obj_type_table; row->type_name[0]; ++row)
    if (row->type_code == static_cast<int16_t>(code)) return row;
  return nullptr;
}

ObjHandler obj_type_handler(const ObjTypeEntry* row) { return row ? row->handler : nullptr; }

bool obj_type_is_dynamic(int code) { return (code >= 6 && code <= 16) || code == 19 || (code >= 21 && code <= 25); }

int gobj_code(const DrwObject* object) { return (object && object->type) ? object->type->type_code : -1; }

size_t obj_type_block_size(int code) {
  switch (code) {
    case OBJ_PAINT: return 1326;
    case OBJ_BAR: return 1496;
    case OBJ_MESSAGE: return 1644;
    case OBJ_SYMBOL: return 862;
    case OBJ_TINPUT:
    case OBJ_SINPUT: return 858;
    case OBJ_CHART: return 1018;
    case OBJ_PEN: return 1324;
    case OBJ_ANTLEG: return 372;
    default: return 0;
  }
}

void drw_set_script_host(const DrwScriptHost* host) { g_script_host = host; }
const DrwScriptHost* drw_script_host() { return g_script_host; }
