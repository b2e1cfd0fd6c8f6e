// The script host's tables of operations for the drawing library.
#include <new>

#include "graphics/drwopen.h"
#include "graphics/objref.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plcompile/plprep.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/plsched/plsched.h"

namespace {

int compile_object(DrwDrawing*, DrwObject* plo) {
  return gr_guarded_value(
      [&]() -> int {
        PlObject* script = plobj_of_object(plo);
        if (!script) gr_raise(-6, gro_msg("gro_noplobj"), plo ? plo->name : "");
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

// Loading, saving and finding library drawings and two of the editing
// forwarders are not filled yet: the drawing library answers for them as
// without a script host.
const DrwScriptOps kOps{
    nullptr,           nullptr,       nullptr,           library_loaded,   libraries_stale,
    library_count,     compile_object, send_to_all,      pl_finish_drawing, pl_run_slices,
    plo_rename_script_files, nullptr, nullptr,           script_mentions,  message,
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
