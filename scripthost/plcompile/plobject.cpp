// The script object: names, copies and the compile (plobject.h).
#include "scripthost/plcompile/plobject.h"

#include <cctype>
#include <cstring>

#include "graphics/grglobals.h"
#include "graphics/grpaths.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/pltext/plnames.h"

namespace {

GrString g_lower_path;  // the lower-case copy of the last drawing path asked for

// The field may use all GR_NAME_LEN characters with no terminator, so the length is bounded by
// strnlen. A null object gives an empty name.
GrString ident_of(const DrwObject* o) {
  return o ? GrString(o->ident, static_cast<int>(strnlen(o->ident, GR_NAME_LEN))) : GrString();
}

// The text of "gro_badcompunk" filled with the status.
GrString status_text(int32_t status) {
  MsgArg a = msg_arg(status);
  return pl_fill_text(gro_msg("gro_badcompunk"), &a, 1);
}

// An empty text also counts as blank. The cast keeps bytes above 127 from reaching isspace as
// negative values, which it does not accept.
bool only_blanks(const char* text) {
  for (const char* p = text; *p; ++p)
    if (!isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

PlObject::PlObject(DrwDrawing* drawing, DrwObject* object, const char* drawing_path, const char* drawing_name)
    : owner_drawing_(drawing), owner_(object) {
  path_.assign_cstr(drawing_path ? drawing_path : "");
  name_.assign_cstr(drawing_name ? drawing_name : "");
  objects.owning = 1;
}

GrObject* PlObject::clone() const {
  PlObject* p = new PlObject(owner_drawing_, owner_, nullptr, nullptr);
  p->copy_from(*this);
  return p;
}

int PlObject::release() {
  if (--refs_ > 0) return 0;
  delete this;
  return 1;
}

void PlObject::set_owner(DrwDrawing* drawing, DrwObject* object) {
  owner_drawing_ = drawing;
  owner_ = object;
}

// The lower-case result refers to the shared g_lower_path. The next such call, on this or another
// script object, overwrites it, so a caller that needs the text for longer must copy it.
const GrString& PlObject::drawing_path(int lower) const {
  if (!lower) return path_;
  g_lower_path = path_;
  g_lower_path.to_lower();
  return g_lower_path;
}

// on_unload saves the name before it sets the flag. In the other order this would hand back the
// old saved name instead of the owner's identifier.
GrString PlObject::object_name() const {
  if (unloading) return saved_object_name;
  return ident_of(owner_);
}

GrString PlObject::routine_prefix() const {
  return pl_qualified_name(name_.c_str(), object_name().c_str(), nullptr);
}

// The owner object and the reference count stay the target's own. loaded is cleared because
// on_load returns at once when it is set, and the copy has yet to post its own start-up.
void PlObject::copy_from(const PlObject& other) {
  if (&other == this) return;
  path_ = other.path_;
  name_ = other.name_;
  unloading = other.unloading;
  last_error.copy(other.last_error);
  copied_word = other.copied_word;
  text.copy(other.text);
  code.copy(other.code);
  loaded = 0;
  gui_subs.assign(other.gui_subs);
  tag_subs.GrList::assign(other.tag_subs);
  tags.assign(other.tags);
  objects.assign(other.objects);
  owner_drawing_ = other.owner_drawing_;
}

int PlObject::text_contains(const char* what) const { return what && text.code.find(what) >= 0 ? 1 : 0; }

int PlObject::compile(DrwObject* object, int keep_declarations) {
  // Shared by the failure paths below, so even lists the caller asked to keep are empty after a
  // failed compile.
  auto fail_all = [&]() {
    tags.clear();
    objects.clear();
    code.release();
    compiled = 0;
  };
  return gr_guarded(
      [&]() -> int {
        compiled = 0;
        last_error.clear();
        code.release();
        if (!keep_declarations) {
          tags.clear();
          objects.clear();
        }
        int library = drw_is_pls_name(name_.c_str()) ? 1 : 0;
        TextRecord check;
        if (text.expand_templates(object, check) == -1) {
          last_error.copy(check);
          fail_all();
          return -1;
        }
        if (!library) {
          int rc = text.resolve_object_refs(owner_drawing_, object, check);
          if (rc != 0) {
            last_error.copy(check);
            fail_all();
            return rc;
          }
        }
        // The scan reads compile_text, so it has to follow the passes above: a name that a
        // template's value brings in must be declared too.
        if (!keep_declarations) text.scan_declarations(object, tags, objects);
        GrString complete;
        int lines = 0;
        pl_build_prologue(library, tags, objects, routine_prefix().c_str(), text.compile_text, &complete,
                          &lines, object);
        void* block = nullptr;
        TextRecord result;
        if (plo_compile_text(complete.c_str(), &block, result) == 0) {
          code.set(block, lines);
          bas_block_free(block);
          compiled = 1;
          return 0;
        }
        last_error.copy(result);
        if (last_error.number2 > 0) last_error.number2 -= lines;
        fail_all();
        return -1;
      },
      [&](const uException& e) -> int {
        last_error.text.assign_cstr(e.text());
        fail_all();
        return -1;
      });
}

int32_t plo_compile_text(const char* text, void** block, TextRecord& error) {
  error.clear();
  if (block) *block = nullptr;
  // Cleared before the request so that an error left by an earlier compile cannot be copied as
  // this one's.
  plo_compile_error().clear();
  if (text == nullptr) {
    error.number1 = -1;
    error.text.assign_cstr(gro_msg("gro_badsrc_empty"));
    return -1;
  }
  int32_t status = plo_compile_request(plo_engine_instance(), text, block);
  if (status == 0) return 0;
  error.copy(plo_compile_error());
  // Number 0 means that no error was recorded during the request, so the engine's status becomes
  // the number and decides the text.
  if (error.number1 == 0) {
    error.number1 = status;
    if (status == BAS_ST_EMPTY && only_blanks(text))
      error.text.assign_cstr(gro_msg("gro_badsrc_empty"));
    else
      error.text = status_text(status);
  }
  return -1;
}

int32_t plo_routine_line(const PlObject* script, const char* routine) {
  if (script == nullptr || routine == nullptr) return -1;
  GrString name = pl_qualified_name(script->drawing_name().c_str(), script->object_name().c_str(), routine);
  return script->code.routine_line(name.c_str());
}
