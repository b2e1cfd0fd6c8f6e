// Tag access of compiled procedures over the kernel, the procedure's
// database lock levels, and the subscript check of its own arrays.
//
// A tag is entry `entry` of a bound tag list; a use of one whose tag cannot
// be read as built (gone, or of another shape or kind) is a run-time error
// naming it, and in the task loop the procedure ends there. An array tag takes its
// subscripts from the stack (the last one on top), each checked against its
// declared size (0-based); the element's id is the base id with the
// row-major element offset added to its index half. A bad list, entry or
// subscript is a run-time error: nothing is read or written, a read pushes
// 0, a change test gives 0. The generated code checks a variable array's
// subscripts the same way (chkndx), each against its declared size.
//
// Values by the tag's logical type: digital and analog read as int (analog
// of caller size 2 or 4), long analog as long, floating as double (caller
// size 4 or 8), message as text; a write converts the popped value to the
// tag's kind, saturating at the limits of analog and long analog. Tags are
// read with kx_read and written with kx_write, or kx_forced_write when the
// procedure asked for a forced write.
#include <stdio.h>
#include <string.h>

#include <climits>

#include "kernel/kx.h"
#include "mathlogic/rtlib/tovrt.h"

namespace {

// The tag of (list, entry), or null after reporting the fault. A refused
// tag is given back as it is: the caller frees what it holds, then refuses.
const TovTag* find_tag(const TAGLIST* list, int entry) {
  if (tov_rt.tid < 0) {
    tov_error("TOVNOTASK", "");
    return nullptr;
  }
  if (!list || entry < 0 || entry >= list->count) {
    tov_error_num("TOVBADTAG", entry);
    return nullptr;
  }
  return &list->tags[entry];
}

// Pops the tag's subscripts and forms the element's id. False (all
// subscripts popped all the same) when one is out of range.
bool element_id(const TovTag* t, uint32_t* id) {
  int32_t sub[TOV_MAX_DIMS];
  for (int i = t->ndims - 1; i >= 0; --i) sub[i] = popint();
  int64_t offset = 0;
  for (int i = 0; i < t->ndims; ++i) {
    if (sub[i] < 0 || sub[i] >= t->dims[i]) {
      tov_error_num("TOVSUBSCRIPT", sub[i]);
      return false;
    }
    offset = offset * t->dims[i] + sub[i];
  }
  int64_t index = static_cast<int64_t>(t->id >> 16) + offset;
  if (index > 0xFFFF) {
    tov_error_num("TOVSUBSCRIPT", static_cast<long>(offset));
    return false;
  }
  *id = (t->id & 0xFFFFu) | (static_cast<uint32_t>(index) << 16);
  return true;
}

void kernel_error(const char* key) { tov_error_num(key, kx_errno(tov_rt.tid)); }

int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(v > SHRT_MAX ? SHRT_MAX : v < SHRT_MIN ? SHRT_MIN : v);
}

}  // namespace

bool tov_encode_value(uint16_t ltype, uint16_t usize, TOVCELL* value, unsigned char buf[16]) {
  memset(buf, 0, 16);
  switch (ltype) {
    case KX_LT_DIGITAL: {
      int16_t v = tov_num_kind(value) == TOV_FLP ? tov_cell_flp(value) != 0.0 : tov_cell_int(value) != 0;
      memcpy(buf, &v, 2);
      return true;
    }
    case KX_LT_ANALOG:
    case KX_LT_LONG: {
      int32_t v = tov_cell_int(value);
      if (ltype == KX_LT_LONG || usize == 4) {
        memcpy(buf, &v, 4);
      } else {
        int16_t s = saturate16(v);
        memcpy(buf, &s, 2);
      }
      return true;
    }
    case KX_LT_FLOAT: {
      double f = tov_cell_flp(value);
      if (usize == 4) {
        float g = static_cast<float>(f);
        memcpy(buf, &g, 4);
      } else {
        memcpy(buf, &f, 8);
      }
      return true;
    }
    case KX_LT_MESSAGE: {
      tov_cell_to_text(value);
      kx_msgdesc d = {value->val.cval, static_cast<uint16_t>(TOV_TEXT_MAX),
                      static_cast<uint16_t>(strlen(value->val.cval))};
      memcpy(buf, &d, sizeof d);
      return true;
    }
    default:
      return false;
  }
}

extern "C" {

void pushdbvar(TAGLIST* list, int entry) {
  const TovTag* t = find_tag(list, entry);
  uint32_t id;
  if (!t) {
    pushint(0);
    return;
  }
  if (t->refused) {
    tov_tag_refused(t);
    pushint(0);
    return;
  }
  if (!element_id(t, &id)) {
    pushint(0);
    return;
  }
  unsigned char buf[16] = {};
  if (t->ltype == KX_LT_MESSAGE) {
    TOVCELL* c = tov_new_cell();
    if (!c) return;
    kx_msgdesc d = {c->val.cval, static_cast<uint16_t>(TOV_TEXT_MAX), 0};
    memcpy(buf, &d, sizeof d);
    c->type = TOV_STR;
    c->val.cval[0] = '\0';
    if (kx_read(tov_rt.tid, &id, 1, buf) != 0) {
      kernel_error("TOVREADERR");
      c->val.cval[0] = '\0';
    } else {
      memcpy(&d, buf, sizeof d);
      c->val.cval[d.len < TOV_TEXT_MAX ? d.len : TOV_TEXT_MAX] = '\0';
    }
    tov_push_cell(c);
    return;
  }
  if (t->ltype == KX_LT_MAILBOX || t->usize > 8 || kx_read(tov_rt.tid, &id, 1, buf) != 0) {
    kernel_error("TOVREADERR");
    pushint(0);
    return;
  }
  switch (t->ltype) {
    case KX_LT_LONG: {
      int32_t v;
      memcpy(&v, buf, 4);
      pushlong(v);
      break;
    }
    case KX_LT_FLOAT: {
      if (t->usize == 4) {
        float f;
        memcpy(&f, buf, 4);
        pushflp(f);
      } else {
        double f;
        memcpy(&f, buf, 8);
        pushflp(f);
      }
      break;
    }
    case KX_LT_ANALOG:
      if (t->usize == 4) {
        int32_t v;
        memcpy(&v, buf, 4);
        pushint(v);
        break;
      }
      [[fallthrough]];
    default: {
      int16_t v;
      memcpy(&v, buf, 2);
      pushint(v);
      break;
    }
  }
}

void popdbvar(TAGLIST* list, int entry, int forced) {
  TOVCELL* value = pop();
  const TovTag* t = find_tag(list, entry);
  uint32_t id;
  if (t && t->refused) {
    nfree(value);
    tov_tag_refused(t);
    return;
  }
  if (!t || !element_id(t, &id)) {
    nfree(value);
    return;
  }
  unsigned char buf[16] = {};
  if (!tov_encode_value(t->ltype, t->usize, value, buf)) {
    kernel_error("TOVWRITEERR");
    nfree(value);
    return;
  }
  int rc = forced ? kx_forced_write(tov_rt.tid, &id, 1, buf) : kx_write(tov_rt.tid, &id, 1, buf);
  if (rc != 0) kernel_error("TOVWRITEERR");
  nfree(value);
}

int getchng(TAGLIST* list, int entry) {
  const TovTag* t = find_tag(list, entry);
  uint32_t id;
  if (t && t->refused) {
    tov_tag_refused(t);
    return 0;
  }
  if (!t || !element_id(t, &id)) return 0;
  uint16_t changed = 0;
  if (kx_test_chng(tov_rt.tid, &id, 1, &changed) != 0) {
    kernel_error("TOVREADERR");
    return 0;
  }
  return changed ? 1 : 0;
}

int chkndx(int sub, int size) {
  if (sub >= 0 && sub < size) return 1;
  tov_error_num("TOVARRSUB", sub);
  return 0;
}

void dolock(void) {
  if (tov_rt.tid < 0) {
    tov_error("TOVNOTASK", "");
    return;
  }
  if (kx_lock(tov_rt.tid) == 0) ++tov_rt.locks;
  else kernel_error("TOVLOCKERR");
}

void dounlock(int all) {
  while (tov_rt.locks > 0) {
    if (kx_unlock(tov_rt.tid) != 0) kernel_error("TOVLOCKERR");
    --tov_rt.locks;
    if (!all) break;
  }
}

}  // extern "C"
