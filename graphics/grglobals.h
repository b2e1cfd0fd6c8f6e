// The nine process-wide objects of the drawing library and the script host.
//
// They are defined in one translation unit in this order, so they are
// constructed before main in this order and destroyed after it in the
// reverse order:
//   1 script library list     (items supplied by the script host)
//   2 current drawing directory
//   3 current drawing name
//   4 script source stream
//   5 script code stream
//   6 compile error record
//   7 application directory   (stored by the script engine start)
//   8 out-of-memory text
//   9 fatal-error title
// The library runs on one thread; the objects are unguarded.
#pragma once

#include "graphics/grcheckfile.h"
#include "graphics/grlist.h"
#include "graphics/grobject.h"

// The list of loaded script libraries. The script host derives its library
// items from GrObject and appends them; the list owns them.
class GrLibraryList : public GrList {
 public:
  GrLibraryList() = default;
  ~GrLibraryList() override;
};

GrLibraryList& drw_library_list();
GrString& drw_current_dir();
GrString& drw_current_name();
GrStreamFile& drw_script_source_stream();
GrStreamFile& drw_script_code_stream();
TextRecord& plo_compile_error();
GrString& drw_app_dir();
GrString& plo_nomem_text();
GrString& plo_fatal_title();
