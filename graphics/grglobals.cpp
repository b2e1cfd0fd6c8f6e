// The nine process-wide objects (see grglobals.h). Their order here is
// their construction order.
#include "graphics/grglobals.h"

// Defines the process-wide objects with internal linkage and hands each out by reference, so
// callers share one instance and can change it in place. The accessors construct nothing on first
// use, so static initializers in other translation units must not rely on them.
GrLibraryList::~GrLibraryList() = default;

namespace {

GrLibraryList g_library_list;
GrString g_current_dir;
GrString g_current_name;
GrStreamFile g_script_source;
GrStreamFile g_script_code;
TextRecord g_compile_error;
GrString g_app_dir;
GrString g_nomem_text;
GrString g_fatal_title;

}  // namespace

GrLibraryList& drw_library_list() { return g_library_list; }
GrString& drw_current_dir() { return g_current_dir; }
GrString& drw_current_name() { return g_current_name; }
GrStreamFile& drw_script_source_stream() { return g_script_source; }
GrStreamFile& drw_script_code_stream() { return g_script_code; }
TextRecord& plo_compile_error() { return g_compile_error; }
GrString& drw_app_dir() { return g_app_dir; }
GrString& plo_nomem_text() { return g_nomem_text; }
GrString& plo_fatal_title() { return g_fatal_title; }
