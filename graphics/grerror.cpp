// The error object, raising and the "grobj" message lookup (see grerror.h).
#include "graphics/grerror.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/base/strcopy.h"

// Constructed (reset) during static initialisation, before main; its
// destructor does nothing.
uException GrError;

namespace {

GrErrorHook g_hook = nullptr;
bool g_msg_loaded = false;

// Raises fill their text here before it is stored. Larger than the stored
// text so that the cut happens at the copy, never in the middle of filling.
char g_format_buf[4 * GR_ERROR_TEXT_MAX];

}  // namespace

void uException::set_text(const char* text) {
  set_ = 1;
  str_copy_cut(text_, sizeof text_, text ? text : "");
}

void gr_set_error_hook(GrErrorHook hook) { g_hook = hook; }

GrErrorHook gr_get_error_hook() { return g_hook; }

void gr_error_throw() { throw &GrError; }

void gr_error_reset() { GrError.reset(); }

void gr_error_check() {
  if (GrError.is_set()) return;
  // Ends at once, as an abort would, but with the exit code callers test
  // for (abort gives SIGABRT here).
  _exit(3);
}

uException* gr_error_object() { return &GrError; }

void gr_raise_args(int code, const char* text, const MsgArg* args, int nargs) {
  if (!text) text = "";
  if (!strchr(text, '%')) {
    // No conversion: the text as it stands (a key without its message, or
    // a text that names no argument), as a printf would print it.
    str_copy_cut(g_format_buf, sizeof g_format_buf, text);
  } else {
    msg_fill(g_format_buf, sizeof g_format_buf, text, args, nargs);
  }
  GrError.set_code(code);
  GrError.set_text(g_format_buf);
  if (g_hook) g_hook(GrError.code(), GrError.text());
  gr_error_throw();
}

void gr_raise_nomem() { gr_raise(-2, gro_msg("gro_nomem")); }

const char* gro_msg(const char* key) {
  if (!g_msg_loaded) {
    g_msg_loaded = true;
    msg_load("grobj");
  }
  return msg_get(key);
}

void gr_error_show() {
  fprintf(stderr, "%s:\n\t%s\n", gro_msg("gro_error"), GrError.text());
}
