// Renaming a tag throughout a script, and the tag-substitution entries
// addressed by id.
//
// The rename works on a clone: the clone's declaration item is renamed,
// the uses of the old name in its code text are replaced (except inside
// routines where a local variable of that name hides the tag), and the
// clone is compiled with its declarations kept. Only when every check and
// the compile pass does the script object take the clone's contents; any
// refusal leaves it exactly as it was.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "graphics/grerror.h"
#include "graphics/grpaths.h"
#include "scripthost/pledit/pledit.h"
#include "scripthost/pledit/plvariter.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/pltext/plnames.h"

namespace {

[[noreturn]] void refuse(const char* key) { gr_raise(-1, gro_msg(key)); }

// Character offsets of the user lines first..last (from 1) of `code`:
// from the first character of `first` to the last one of `last`.
void line_span(const GrString& code, int32_t first, int32_t last, int32_t* low, int32_t* high) {
  const char* s = code.c_str();
  int32_t n = code.length(), line = 1, i = 0;
  *low = n;
  *high = -1;
  if (last < 1 || first > last) return;
  if (first < 1) first = 1;
  for (; i < n && line < first; i++)
    if (s[i] == '\n') line++;
  *low = i;
  for (; i < n; i++) {
    if (s[i] == '\n') {
      if (line == last) break;
      line++;
    }
  }
  *high = i;
}

// The span in the code text of the routine in `proc`.
void routine_span(const PlObject& script, const uint8_t* proc, int32_t prologue, int32_t* low, int32_t* high) {
  int32_t first = pl_rec_word(proc, BAS_PROC_FIRST) - prologue;
  int32_t last = pl_rec_word(proc, BAS_PROC_LAST) - prologue;
  line_span(script.text.code, first, last, low, high);
}

int same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int count_locals(ScriptVarIterator& it) {
  int n = 0;
  for (int r = it.first(); r == 0; r = it.next())
    if (it.scope() == PL_SCOPE_LOCAL) n++;
  return n;
}

// A routine named `name`, as written or with the script's routine prefix.
int has_routine(const PlObject& script, ScriptVarIterator& it, const char* name) {
  uint8_t proc[BAS_PROC_RECORD];
  if (it.find_procedure(name, proc) == 0) return 1;
  GrString full = script.routine_prefix();
  full += name;
  return it.find_procedure(full.c_str(), proc) == 0;
}

}  // namespace

void pl_set_tag_name(PlScriptTag* tag, const char* name) {
  PlTagRecord r = tag->record();
  std::snprintf(r.name, sizeof r.name, "%s", name ? name : "");
  int16_t trigger = tag->trigger_id();
  *tag = PlScriptTag(r);
  tag->set_trigger_id(trigger);
}

int PlObject::rename_tag(const char* old_name, const char* new_name) {
  PlObject* twin = nullptr;
  ScriptVarIterator* it = nullptr;
  PlNameRefs* refs = nullptr;
  int result = gr_guarded_value(
      [&]() -> int {
        twin = static_cast<PlObject*>(clone());
        it = new ScriptVarIterator();
        if (old_name == nullptr || new_name == nullptr) refuse("gro_nopltag");
        PlScriptTag* item = twin->tags.find_by_name(old_name);
        if (item == nullptr) refuse("gro_nopltag");
        pl_set_tag_name(item, new_name);
        int32_t prologue = pl_prologue_lines(drw_is_pls_name(drawing_name().c_str()) ? 1 : 0, twin->tags.count(),
                                             twin->objects.count());
        if (it->open(twin->code) != 0) refuse("gro_noscript");
        if (twin->text.find_name_refs(old_name, &refs) != 0) gr_raise_nomem();
        uint8_t var[BAS_VAR_RECORD], proc[BAS_PROC_RECORD];
        int32_t low, high;
        for (int r = it->first(); r == 0; r = it->next()) {
          it->variable(var);
          if (!same_name(pl_var_name(var), old_name)) continue;
          if (it->scope() == PL_SCOPE_PRIVATE) refuse("gro_elocload");
          if (it->scope() == PL_SCOPE_LOCAL && it->procedure(proc) == 0) {
            routine_span(*twin, proc, prologue, &low, &high);
            refs->remove_in_range(low, high);
          }
        }
        if (has_routine(*twin, *it, old_name) || has_routine(*twin, *it, new_name)) refuse("gro_etagloc");
        for (int r = it->first(); r == 0; r = it->next()) {
          it->variable(var);
          if (!same_name(pl_var_name(var), new_name)) continue;
          if (it->scope() != PL_SCOPE_LOCAL) refuse("gro_etagloc");
          it->procedure(proc);
          routine_span(*twin, proc, prologue, &low, &high);
          if (refs->any_in_range(low, high)) refuse("gro_etagloc");
        }
        int locals = count_locals(*it);
        if (twin->text.replace_name_refs(new_name, *refs) != 0) refuse("gro_esrcren");
        it->close();
        if (twin->compile(owner(), 1) != 0) gr_raise(-1, gro_msg("gro_erencc"), twin->last_error.text.c_str());
        if (it->open(twin->code) != 0) refuse("gro_noscript");
        if (count_locals(*it) != locals) refuse("gro_etagloc");
        it->close();
        int32_t was_loaded = loaded;
        copy_from(*twin);
        compiled = twin->compiled;
        loaded = was_loaded;
        return 0;
      },
      -1);
  delete refs;
  delete it;
  if (twin) twin->release();
  return result;
}

namespace {

PlScriptTag* trigger_by_id(const PlTagSubs& subs, int16_t id) { return subs.find_trigger_id(id); }

void copy_out(char* text, const char* from) { std::snprintf(text, PL_TAG_SUB_TEXT, "%s", from); }

}  // namespace

int PlObject::get_tag_sub(intptr_t argument) {
  PlTagSubArg* a = reinterpret_cast<PlTagSubArg*>(argument);
  if (a == nullptr || a->text == nullptr) return -1;
  if (a->id >= PL_TRIGGER_FIRST && a->id <= PL_TRIGGER_FIRST + 49) {
    PlScriptTag* t = trigger_by_id(tag_subs, a->id);
    if (t == nullptr) return 0;
    copy_out(a->text, t->name());
    return 1;
  }
  if (a->id == 2299) {
    if (a->position < 1) return -1;
    PlScriptTag* t = static_cast<PlScriptTag*>(tags.at(a->position - 1));
    if (t == nullptr) return 0;
    copy_out(a->text, t->name());
    return 1;
  }
  return a->id == 2298 ? 1 : 0;
}

int PlObject::set_tag_sub(intptr_t argument) {
  PlTagSubArg* a = reinterpret_cast<PlTagSubArg*>(argument);
  if (a == nullptr || a->text == nullptr) return -1;
  if (a->id >= PL_TRIGGER_FIRST && a->id <= PL_TRIGGER_FIRST + 49) {
    PlScriptTag* t = trigger_by_id(tag_subs, a->id);
    if (t == nullptr) return 0;
    char name[PL_TAG_SUB_TEXT];
    copy_out(name, a->text);
    pl_set_tag_name(t, name);
    return 1;
  }
  if (a->id == 2299) {
    if (a->position < 1) return -1;
    PlScriptTag* t = static_cast<PlScriptTag*>(tags.at(a->position - 1));
    if (t == nullptr) return 0;
    GrString old = GrString::from_cstr(t->name());
    return rename_tag(old.c_str(), a->text) == 0 ? 1 : 0;
  }
  return a->id == 2298 ? 1 : 0;
}
