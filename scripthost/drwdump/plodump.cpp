// Script objects in the drawing dump (see plodump.h).
#include "scripthost/drwdump/plodump.h"

#include <cstring>

#include "graphics/drwdump/drwdumplib.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plobj/plobj.h"

namespace {

// Prints a script object as indented text: a summary line, then its triggers, declared tags and
// declared objects, each read by walking a linked list. plodump_install hooks plodump_object into
// the drawing dump for objects of type OBJ_PLO, and the helpers write the quoted names.
void text(FILE* out, const GrString& s) { drwdump_quoted(out, s.c_str(), static_cast<size_t>(s.length())); }

void tag(FILE* out, const PlScriptTag& t) {
  // The bound stops the read at the field's size when a name has no terminator.
  drwdump_quoted(out, t.name(), strnlen(t.name(), PL_TAG_NAME_MAX));
  fprintf(out, " address=0x%08x", t.id());
}

}  // namespace

void plodump_object(FILE* out, const DrwObject* object, int depth) {
  drwdump_indent(out, depth);
  const PlObject* s = plobj_of_object(const_cast<DrwObject*>(object));
  if (!s) {
    fputs("script none\n", out);
    return;
  }
  fputs("script routines", out);
  for (const GrListNode* n = s->gui_subs.head; n; n = n->next) {
    fputc(' ', out);
    text(out, static_cast<const PlGuiSub*>(n->item)->name);
  }
  fprintf(out, " code_bytes=%u source_bytes=%d\n", s->code.size(), s->text.code.length());
  for (const GrListNode* n = s->tag_subs.head; n; n = n->next) {
    const PlTagSub* sub = static_cast<const PlTagSub*>(n->item);
    // One line per trigger, with the routine's name repeated; a routine without triggers adds no
    // line.
    for (const GrListNode* t = sub->triggers.head; t; t = t->next) {
      const PlScriptTag& trigger = *static_cast<const PlScriptTag*>(t->item);
      drwdump_indent(out, depth + 1);
      fputs("trigger ", out);
      text(out, sub->name);
      fprintf(out, " id=%d tag ", trigger.trigger_id());
      tag(out, trigger);
      fputc('\n', out);
    }
  }
  int position = 0;
  for (const GrListNode* n = s->tags.head; n; n = n->next) {
    drwdump_indent(out, depth + 1);
    // Numbers follow list order and start at 1.
    fprintf(out, "declared tag %d ", ++position);
    tag(out, *static_cast<const PlScriptTag*>(n->item));
    fputc('\n', out);
  }
  for (const GrListNode* n = s->objects.head; n; n = n->next) {
    const DrwObject* o = static_cast<const PlDeclObject*>(n->item)->object;
    drwdump_indent(out, depth + 1);
    fputs("declared object ", out);
    // A declaration without an object prints an empty quoted name, so it still shows up in the
    // dump.
    drwdump_quoted(out, o ? o->name : "", o ? strnlen(o->name, GR_NAME_LEN) : 0);
    fputc('\n', out);
  }
}

int plodump_install() { return drwdump_set_hook(OBJ_PLO, plodump_object); }
