// Catalogues for script editors: the event routines, the members and the
// tag-substitution texts of an object subtree.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "graphics/gobjattr.h"
#include "graphics/grerror.h"
#include "graphics/grtree.h"
#include "scripthost/pledit/pledit.h"

namespace {

// The object, then every object below it.
template <typename Fn>
void walk_subtree(DrwObject* top, Fn&& fn) {
  // A null object visits nothing, so a catalogue made from it comes out empty.
  if (top == nullptr) return;
  fn(top);
  // Both pointers are the walk's own position: they start null and must be handed back unchanged
  // between calls.
  DrwObject* m = nullptr;
  DrwObject* c = nullptr;
  for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c)) fn(o);
}

// An object without a type gets -1, the value that ends gui_event_sets, so it matches no event set
// and no case in members_of.
int type_code(const DrwObject* o) { return o->type ? o->type->type_code : -1; }

// The order matters: members_of takes the first 11 or all 13 entries. Legends and texts stop
// before Rotate and Reset, so a name for them has to go ahead of these two, and the counts must
// follow.
const char* const kShapeMembers[] = {
    "Name",      "Parent or P", "Type",      "Left",      "Bottom",
    "Width",     "Height",      "LineColor", "FillColor", "BackColor",
    "HasAnimation(animation_type)", "Rotate x, y, angle", "Reset",
};
const char* const kTextMembers[] = {"Text", "Font", "Bold", "Italic", "Underline", "TextColor"};

// The member names a type offers.
std::vector<const char*> members_of(int code) {
  // The pointers refer to string literals and stay valid after the vector is gone.
  std::vector<const char*> out;
  auto first = [&](int n) { out.insert(out.end(), kShapeMembers, kShapeMembers + n); };
  switch (code) {
    case OBJ_LINE: case OBJ_BOX: case OBJ_ELLIPSE: case OBJ_POLYGON: case OBJ_PARABOLA: first(13); break;
    case OBJ_COMPOSITE: first(13); out.push_back("Child(\"name\") or C(\"name\")"); break;
    case OBJ_LEGEND: first(11); break;
    case OBJ_TEXT: first(11); out.insert(out.end(), kTextMembers, kTextMembers + 6); break;
    case OBJ_TINPUT: out.push_back("BackgroundUpdate"); break;
    case OBJ_SINPUT: out.push_back("ActionValue"); break;
    default: break;
  }
  return out;
}

// Allocated with malloc, so the copy must go back through std::free, as plo_free_tagsub_catalogue
// does. Running out of memory raises instead of returning null.
char* dup_text(const char* text) {
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) gr_raise_nomem();
  std::memcpy(p, text, n + 1);
  return p;
}

// A child's answer to a query of message 96, or "" when it gives none.
std::string ask(DrwDrawing* d, DrwObject* o, int16_t query) {
  char text[PL_TAG_SUB_TEXT] = {0};
  AttrValue v{query, 0, text};
  if (gobj_send(d, o, OBJ_MSG_GET_BY_ID, reinterpret_cast<intptr_t>(&v)) == 0) return "";
  // An answer that fills the whole buffer is still terminated, at the cost of its last character.
  text[PL_TAG_SUB_TEXT - 1] = 0;
  return text;
}

// The text of a trigger: the first child of the owner that names its id.
std::string trigger_text(const PlObject& script, const PlScriptTag& trigger) {
  DrwObject* owner = script.owner();
  for (DrwObject* c = owner ? owner->first_child : nullptr; c != nullptr; c = c->next) {
    std::string number = ask(script.drawing(), c, 1990);
    char* end = nullptr;
    long n = std::strtol(number.c_str(), &end, 10);
    // The first test rejects an answer without digits, which strtol would read as 0 and so match
    // an id of 0. The cast compares the id as unsigned: a stored -1 matches the answer "65535".
    if (end != number.c_str() && n == static_cast<uint16_t>(trigger.trigger_id()))
      return ask(script.drawing(), c, 1993);
  }
  return trigger.name();
}

}  // namespace

GuiEventInfo* plo_event_catalogue(DrwObject* object) {
  GuiEventInfo* chain = nullptr;
  // Shared by the whole walk: a routine offered by several types is copied once, from the first
  // row met.
  std::set<std::string> taken;
  walk_subtree(object, [&](DrwObject* o) {
    // The scan goes on after a match, so several sets with the same type code all contribute.
    for (const GuiEventSet* s = gui_event_sets; s->type_code != -1; s++) {
      if (s->type_code != type_code(o)) continue;
      for (int i = 0; i < s->count; i++) {
        const GuiEventInfo& row = s->first[i];
        if (!taken.insert(row.name).second) continue;
        // A copy is needed because `link` is overwritten; the rows of the shared table must stay
        // as they are.
        GuiEventInfo* copy = new GuiEventInfo(row);
        copy->link = chain;
        chain = copy;
      }
    }
  });
  return chain;
}

void plo_free_event_catalogue(GuiEventInfo* chain) {
  while (chain != nullptr) {
    GuiEventInfo* next = chain->link;
    delete chain;
    chain = next;
  }
}

GrList* plo_member_catalogue(const PlObject& script, const char* reference) {
  DrwObject* at = script.owner() ? script.owner()->parent : nullptr;
  std::string ref = reference ? reference : "";
  // For "tank\valve" the first pass takes characters 0 to 3 and sets `from` to 5, the second takes
  // 5 to 9 and sets it to 11, which ends the loop. An empty reference skips the loop and keeps the
  // parent; one trailing backslash is ignored.
  for (size_t from = 0; at != nullptr && from < ref.size();) {
    size_t to = ref.find('\\', from);
    if (to == std::string::npos) to = ref.size();
    at = gobj_find_child(at, ref.substr(from, to - from).c_str());
    from = to + 1;
  }
  if (at == nullptr) return nullptr;
  std::set<std::string> names;
  walk_subtree(at, [&](DrwObject* o) {
    for (const char* m : members_of(type_code(o))) names.insert(m);
  });
  GrList* list = new GrList();
  for (const std::string& n : names) list->append(new GrString(GrString::from_cstr(n.c_str())));
  return list;
}

PlTagSubCatalog* plo_tagsub_catalogue(const PlObject& script) {
  PlTagSubCatalog* chain = nullptr;
  // A failure part way frees what was made and passes the error on.
  gr_guarded(
      [&]() {
        for (const GrListNode* n = script.tag_subs.head; n != nullptr; n = n->next) {
          const PlTagSub* e = static_cast<const PlTagSub*>(n->item);
          PlTagSubCatalog* rec = new PlTagSubCatalog{nullptr, nullptr, chain};
          // Linked in before its fields are filled, so the failure handler reaches a half-made
          // record too.
          chain = rec;
          rec->name = dup_text(e->name.c_str());
          int count = e->triggers.count();
          // One zeroed slot more than there are triggers: 3 triggers get 4 slots. The array is
          // therefore null-terminated at every moment, even when a later text fails.
          rec->texts = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
          if (rec->texts == nullptr) gr_raise_nomem();
          int i = 0;
          for (const GrListNode* t = e->triggers.head; t != nullptr; t = t->next)
            rec->texts[i++] = dup_text(trigger_text(script, *static_cast<const PlScriptTag*>(t->item)).c_str());
        }
      },
      [&](const uException&) {
        plo_free_tagsub_catalogue(chain);
        gr_error_throw();
      });
  return chain;
}

void plo_free_tagsub_catalogue(PlTagSubCatalog* chain) {
  while (chain != nullptr) {
    PlTagSubCatalog* next = chain->next;
    // `texts` is null when the failure came before its allocation. Records come from new, but
    // their strings and arrays from malloc and calloc, hence the two ways of freeing.
    for (char** t = chain->texts; t && *t; t++) std::free(*t);
    std::free(chain->texts);
    std::free(chain->name);
    delete chain;
    chain = next;
  }
}
