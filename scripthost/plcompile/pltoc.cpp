// Tables of contents of a script's event and tag routines, with the lines
// at which the routines start in the user's source (declared with the
// sections, defined here beside the code they ask).
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plsubs/plguisubs.h"
#include "scripthost/plsubs/pltagsubs.h"

namespace {

const PlTagSub* entry_of(const GrListNode* n) { return static_cast<const PlTagSub*>(n->item); }

// "plr_evttoc" with the routine name, or "plr_evttocline" with the name and
// its line when the routine was found.
GrString toc_line(const PlObject& script, const GrString& routine) {
  int32_t line = plo_routine_line(&script, routine.c_str());
  if (line == -1) {
    MsgArg a = msg_arg(routine.c_str());
    return pl_fill_text(gro_msg("plr_evttoc"), &a, 1);
  }
  const MsgArg a[2] = {msg_arg(routine.c_str()), msg_arg(line)};
  return pl_fill_text(gro_msg("plr_evttocline"), a, 2);
}

}  // namespace

int PlGuiSubs::write_toc(const PlObject& script, GrTextFile& report) const {
  for (GrListNode* n = head; n; n = n->next)
    report.write_line(toc_line(script, static_cast<PlGuiSub*>(n->item)->name).c_str());
  return count();
}

int PlTagSubs::write_toc(const PlObject& script, GrTextFile& report) const {
  for (const GrListNode* n = head; n; n = n->next) {
    const PlTagSub* e = entry_of(n);
    GrString text = toc_line(script, e->name);
    if (e->triggers.count() > 0) {
      text += gro_msg("plr_triggeredby");
      for (const GrListNode* t = e->triggers.head; t; t = t->next) {
        if (t != e->triggers.head) text += ", ";
        text += static_cast<const PlScriptTag*>(t->item)->name();
      }
    }
    report.write_line(text.c_str());
  }
  return count();
}
