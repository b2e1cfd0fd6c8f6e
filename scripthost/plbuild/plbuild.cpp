// The builder's script steps (see plbuild.h).
#include "scripthost/plbuild/plbuild.h"

#include <cstring>

#include "common/tags/kxfuncs.h"
#include "common/tags/nullkx.h"
#include "graphics/drwbuild/drwbuild.h"
#include "graphics/dsp.h"
#include "graphics/grcheckfile.h"
#include "graphics/grerror.h"
#include "graphics/grglobals.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plobj/pllibrary.h"
#include "scripthost/plobj/plobj.h"
#include "scripthost/pltext/plnames.h"

namespace {

GrString g_error;

// The names the tag lookup declares while a step compiles.
const char* const* g_tags = nullptr;

int listed(const char* name) {
  for (const char* const* t = g_tags; name && t && *t; ++t)
    if (std::strcmp(*t, name) == 0) return 1;
  return 0;
}

int32_t lookup(const char* name, void* info) {
  std::memset(info, 0, PL_TAG_INFO_SIZE);
  if (listed(name)) static_cast<uint8_t*>(info)[0] = 1;  // a tag; type word 0
  return 0;
}

// Outside the table generator a declared tag is looked up in the running
// database by name (the display layer) and must have a value type (the
// kernel layer). A builder has no database: while it compiles, both layers
// answer for the listed names with tag id 0 and type 0, and the tag ids
// are made unresolved again afterwards, so that only the table generator
// gives them addresses.
intptr_t layer_tag_lookup(intptr_t name, intptr_t id, intptr_t word, intptr_t dims) {
  if (!listed(reinterpret_cast<const char*>(name))) return -1;
  *reinterpret_cast<uint32_t*>(id) = 0;
  *reinterpret_cast<int16_t*>(word) = 0;
  if (dims) *reinterpret_cast<char*>(dims) = '\0';
  return 0;
}

int layer_tag_info(const uint32_t*, int count, int16_t* types, int16_t* offsets) {
  for (int i = 0; i < count; ++i) types[i] = 0, offsets[i] = 0;
  return 0;
}

// Binds the builder's layers and tag lookup for one step; the previous
// ones come back when it ends.
class BuildLayers {
 public:
  explicit BuildLayers(const char* const* tags) : dsp_(*dsp_bound()), kx_(kx_null_funcs) {
    old_dsp_ = dsp_bound();
    old_kx_ = kxfuncs_bound();
    dsp_.tag_lookup = layer_tag_lookup;
    kx_.get_tag_info = layer_tag_info;
    dsp_bind(&dsp_);
    kxfuncs_bind(&kx_);
    old_lookup_ = pl_set_tag_lookup(lookup);
    g_tags = tags;
  }
  ~BuildLayers() {
    g_tags = nullptr;
    pl_set_tag_lookup(old_lookup_);
    kxfuncs_bind(old_kx_);
    dsp_bind(old_dsp_);
  }
  BuildLayers(const BuildLayers&) = delete;
  BuildLayers& operator=(const BuildLayers&) = delete;

 private:
  DspFuncs dsp_;
  KxFuncs kx_;
  const DspFuncs* old_dsp_;
  const KxFuncs* old_kx_;
  PlTagLookup old_lookup_;
};

// Compiles (the builder's layers bound by the caller); the compile's
// result, the reason kept. Declared tags are left unresolved.
int compile_script(PlObject* script, DrwObject* object) {
  const int rc = script->compile(object, 0);
  if (rc != 0) {
    g_error.assign_cstr(script->last_error.text.c_str());
    return rc;
  }
  for (int i = 0; i < script->tags.count(); ++i) static_cast<PlScriptTag*>(script->tags.at(i))->reset();
  return 0;
}

void fail_with_raised() { g_error.assign_cstr(GrError.text()); }

}  // namespace

int pbuild_start(const char* app_dir) {
  g_error.clear();
  plo_install_host();
  if (plo_engine_start(app_dir) != 0) {
    g_error.assign_cstr("the script engine did not start");
    return -1;
  }
  return 0;
}

std::string pbuild_prefix(const char* drawing_name, const char* ident) {
  return pl_qualified_name(drawing_name, ident, nullptr).c_str();
}

DrwObject* pbuild_script(DrwDrawing* drawing, DrwObject* composite, const char* ident, const PbScript& s) {
  g_error.clear();
  if (!drawing || !composite || !ident || !s.code) {
    g_error.assign_cstr("no drawing, composite, identifier or code");
    return nullptr;
  }
  DrwObject* plo = dbuild_object(drawing, "PLO", ident, GrRect{0, 0, 0, 0});
  PlObject* script = plobj_of_object(plo);
  if (!script) {
    if (plo) gobj_free(drawing, plo);
    g_error.assign_cstr("no script object (is the script host installed?)");
    return nullptr;
  }
  // What the step marks, to be put back when it fails.
  const uint32_t composite_flags = composite->flags;
  const uint32_t drawing_flags = drawing->flags;
  const uint32_t first_flags = drawing->first ? drawing->first->flags : 0;
  dbuild_child(composite, plo);
  script->set_owner(drawing, plo);
  // The composite holds the script's tag references, as an opened drawing
  // with scripts marks it.
  composite->flags |= 0x900;
  BuildLayers layers(s.tags);
  const int rc = gr_guarded(
      [&]() -> int {
        PlTagSubs subs;
        for (int i = 0; i < s.tag_routine_count; ++i) {
          PlTagSub* entry = new PlTagSub(s.tag_routines[i].routine);
          subs.append(entry);
          for (const char* const* t = s.tag_routines[i].triggers; t && *t; ++t) {
            // Trigger ids count on over the whole section, from 2301.
            const int16_t id = subs.free_trigger_id();
            entry->add_trigger_by_name(*t, id, 1);
          }
        }
        const char* const none[] = {nullptr};
        script->mark_imported(drawing, plo, s.code, s.events ? s.events : none, subs);
        return compile_script(script, plo);
      },
      [](const uException&) -> int {
        fail_with_raised();
        return -1;
      });
  if (rc == 0) return plo;
  // Out of the composite again: the drawing keeps no half-made script.
  gobj_unlink(&composite->first_child, plo);
  composite->child_count--;
  plo->parent = nullptr;
  gobj_free(drawing, plo);
  composite->flags = composite_flags;
  drawing->flags = drawing_flags;
  if (drawing->first) drawing->first->flags = first_flags;
  return nullptr;
}

int pbuild_library(const char* domain, const char* library_name, const char* code, const char* const* tags) {
  g_error.clear();
  PlLibrary* lib = nullptr;
  BuildLayers layers(tags);
  int rc = gr_guarded(
      [&]() -> int {
        lib = new PlLibrary(domain, library_name);
        lib->set_source(code ? code : "");
        if (compile_script(lib->script, lib->object) != 0) return -1;
        lib->save(0, drw_script_source_stream(), drw_script_code_stream());
        drw_close_script_streams();
        return 0;
      },
      [](const uException&) -> int {
        fail_with_raised();
        return -1;
      });
  gr_guarded_value([] {
    drw_close_script_streams();
    return 0;
  }, -1);
  if (lib) {
    // The handle made the object; no drawing holds it, so it goes here,
    // the script object with it.
    DrwObject* object = lib->object;
    lib->detach();
    delete lib;
    if (object) gobj_free(nullptr, object);
  }
  return rc;
}

const char* pbuild_error() { return g_error.c_str(); }
