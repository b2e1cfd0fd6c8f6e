// The script host's tables of operations for the drawing library.
#include <cstring>
#include <new>

#include "graphics/drwopen.h"
#include "graphics/objref.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plsched/plsched.h"

namespace {

// Code that a compile made (read from the code file) is not compiled again.
int compile_object(DrwDrawing*, DrwObject* plo) {
  return gr_guarded_value(
      [&]() -> int {
        PlObject* script = plobj_of_object(plo);
        if (!script) gr_raise(-6, gro_msg("gro_noplobj"), plo ? plo->name : "");
        if (script->code.version() == PL_CODE_VERSION) return 0;
        return script->compile(plo, 0) == 0 ? 0 : -1;
      },
      -1);
}

void send_to_all(DrwDrawing* drawing, int16_t message, intptr_t argument) {
  plo_send_scripts(drawing, nullptr, message, argument);
}

int script_mentions(DrwObject* object, const char* text) {
  PlObject* script = plobj_of_object(object);
  return script ? script->text_contains(text) : 0;
}

// Sets the script's drawing name from the named object's script object and
// compiles it. A failure answers the third number of the error record
// (the caller's, or the script's own last error) as it stands after the
// compile, -1 when that is 0, and a copy of its text (gr_free releases it).
int compile_object_script(DrwObject* object, const void* error_record, DrwObject* named, char** text) {
  return gr_guarded_value(
      [&]() -> int {
        PlObject* script = plobj_of_object(object);
        if (!script) gr_raise(-6, gro_msg("gro_noplobj"), object ? object->name : "");
        PlObject* model = plobj_of_object(named);
        const GrString drawing_name = model ? model->drawing_name() : script->drawing_name();
        const GrString code = script->text.code;
        script->text.set_texts(drawing_name.c_str(), script->object_name().c_str(), code.c_str());
        if (script->compile(object, 0) == 0) return 0;
        const TextRecord error(error_record ? *static_cast<const TextRecord*>(error_record) : script->last_error);
        if (text) {
          const int n = error.text.length();
          *text = static_cast<char*>(gr_alloc_zero(static_cast<size_t>(n) + 1));
          if (*text) std::memcpy(*text, error.text.c_str(), static_cast<size_t>(n));
        }
        return error.number3 != 0 ? static_cast<int>(error.number3) : -1;
      },
      -1);
}

int replace_script_text(DrwObject* object, const char* old_text, const char* new_text) {
  PlObject* script = plobj_of_object(object);
  if (script && old_text && old_text[0]) script->text.code.replace_all(old_text, new_text ? new_text : "");
  return 0;
}

int library_loaded(const char* directory, const char* name) { return plib_find(directory, name) ? 1 : 0; }
int libraries_stale() { return plib_any_stale(); }
int library_count() { return plib_count(); }

void message(const char* title, const char* text) { pl_show_message(text, title); }

// The compile's object-reference scanner: the drawing library's ObjRef.
class ObjRefScan : public PlObjRefScan {
 public:
  ObjRefScan(DrwDrawing* drawing, DrwObject* current, const char* text) : ref_(drawing, current, text) {}
  int next() override { return ref_.next(); }
  int resolve() override { return ref_.resolve(); }
  int replace() override { return ref_.replace(); }
  const GrString& text() const override { return ref_.text(); }

 private:
  ObjRef ref_;
};

// Null when memory runs out; the compile raises its out-of-memory error.
PlObjRefScan* make_objref_scan(DrwDrawing* drawing, DrwObject* current, const char* text) {
  return new (std::nothrow) ObjRefScan(drawing, current, text);
}

const DrwScriptHost kHost{plo_handler};

const DrwScriptOps kOps{
    plo_library_load,        plo_library_save,      plo_library_find,    library_loaded,   libraries_stale,
    library_count,           compile_object,        send_to_all,         pl_finish_drawing, pl_run_slices,
    plo_rename_script_files, compile_object_script, replace_script_text, script_mentions,  message,
};

// Linking this library makes every engine start install the tables first.
const int g_registered = (plo_set_host_installer(plo_install_host), 1);

}  // namespace

void plo_install_host() {
  (void)g_registered;
  drw_set_script_host(&kHost);
  drw_set_script_ops(&kOps);
  pl_set_objref_factory(make_objref_scan);
}
