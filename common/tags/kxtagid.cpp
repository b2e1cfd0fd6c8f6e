// kxtag_id: a tag reference resolved through the application's object
// table, for programs of one's own (see kxtagid.h).
#include "common/tags/kxtagid.h"

#include <stdlib.h>

#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/tags/tagref.h"

namespace {

// The result of a reference's resolution in the codes of kxtagid.h.
int from_tagref(int rc) {
  switch (rc) {
    case TAGREF_OK: return KXTAG_OK;
    case TAGREF_ENOTFOUND: return KXTAG_ENOTFOUND;
    case TAGREF_EREAD: return KXTAG_ENOTABLE;
    case TAGREF_EDIMS:
    case TAGREF_EDIMSLONG:
    case TAGREF_ECOUNT:
    case TAGREF_ERANGE: return KXTAG_EINDEX;
    default: return KXTAG_ESYNTAX;
  }
}

}  // namespace

extern "C" int kxtag_id(const char* app, const char* ref, uint32_t* id) {
  if (id) *id = TAGREF_ERROR_ID;
  if (!ref || !id) return KXTAG_EARG;
  if (!app || !*app) app = getenv("KXAPP");
  if (!app || !*app) return KXTAG_ENOAPP;
  alignas(8) unsigned char memory[sizeof(TagRef)];
  TagRef* r = tagref_init(memory);
  // A plain reference: no member, and no node (a tag of this machine).
  if (tagref_parse_plain(r, ref) != TAGREF_OK || r->node[0]) return KXTAG_ESYNTAX;
  CtFile ct{};
  if (object_open(&ct, app) != CT_OK) return KXTAG_ENOTABLE;
  int rc = from_tagref(tagref_resolve(r, &ct, id));
  ct_close(&ct);
  if (rc != KXTAG_OK) *id = TAGREF_ERROR_ID;
  return rc;
}

extern "C" const char* kxtag_text(int result) {
  switch (result) {
    case KXTAG_OK: return "found";
    case KXTAG_ENOTFOUND: return "no tag of that name in the object table";
    case KXTAG_ESYNTAX: return "not a tag reference NAME, NAME[i] or NAME[i][j]";
    case KXTAG_EINDEX: return "a subscript out of range, or not as many as the tag has dimensions";
    case KXTAG_ENOAPP: return "no application folder: KXAPP is not set";
    case KXTAG_ENOTABLE: return "the application's ct/object.ct cannot be opened or read";
    case KXTAG_EARG: return "a null reference or id";
    default: return "unknown result";
  }
}
