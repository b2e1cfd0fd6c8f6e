// Script threads and runs (plsched.h).
#include <cstring>

#include "graphics/dsp.h"
#include "graphics/grerror.h"
#include "graphics/grtree.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plsched/plsched.h"

namespace {

// The thread name's one process-wide text.
char g_thread_name[3 * 1024 + 3];

// The third 32-bit word of the drawing's background context, or 0.
int32_t background_word(const PlObject* script) {
  DrwDrawing* d = script ? script->drawing() : nullptr;
  if (d == nullptr || d->background == nullptr) return 0;
  int32_t w;
  // Reads bytes 8 to 11, so a background context must be at least 12 bytes long; memcpy asks for
  // no alignment.
  std::memcpy(&w, static_cast<const uint8_t*>(d->background) + 8, sizeof w);
  return w;
}

}  // namespace

PlScriptThread::PlScriptThread(PlObject* script) : script_(script), code_(script->code) {
  // A loading failure ends in the handler below, so the constructor still completes and leaves an
  // object whose module is 0.
  gr_guarded(
      [&] {
        module_ = code_.load_module(plo_engine_instance());
        return 0;
      },
      [&](const uException& e) {
        static char text[GR_ERROR_TEXT_MAX + 3 * 1024 + 8];
        const MsgArg arg = msg_arg(e.text());
        msg_fill(text, sizeof text, gro_msg("gro_erunscript"), &arg, 1);
        const char* n = name();
        if (n[0] != '\0') {
          size_t len = std::strlen(text);
          const MsgArg rest = msg_arg(n);
          // Appends at the terminator of the first message, with only the space left in the buffer
          // as the limit.
          msg_fill(text + len, sizeof text - len, "\n(%s)", &rest, 1);
        }
        pl_show_message(text, gro_msg("gro_error"));
        module_ = 0;
        return 0;
      });
}

PlScriptThread::~PlScriptThread() {
  if (module_) bas_module_free(module_);
  module_ = 0;
}

// The copy loads its own module from the same script object, so each destructor frees a different
// one.
GrObject* PlScriptThread::clone() const { return new PlScriptThread(script_); }

const char* PlScriptThread::name() const {
  g_thread_name[0] = '\0';
  if (script_ == nullptr) return g_thread_name;
  GrString object = script_->object_name();
  const MsgArg args[3] = {msg_arg(script_->drawing_path().c_str()), msg_arg(script_->drawing_name().c_str()),
                          msg_arg(object.c_str())};
  // Path "/app/drw", drawing "tank.g" and object "#3" give "/app/drw:tank.g:#3".
  msg_fill(g_thread_name, sizeof g_thread_name, "%s:%s:%s", args, 3);
  return g_thread_name;
}

PlScriptRun::PlScriptRun(PlScriptThread* thread, PlRequest* request) : thread_(thread), request_(request) {
  if (thread == nullptr || request == nullptr) gr_raise(-6, gro_msg("gro_invnullarg"));
}

PlScriptRun::~PlScriptRun() {
  // The engine run goes first, so it never outlives the request that supplied its arguments.
  release();
  delete request_;
  request_ = nullptr;
}

// A request has one owning run, so there is no copy and callers get null.
GrObject* PlScriptRun::clone() const { return nullptr; }

void PlScriptRun::create_handle() {
  BasEntry* entry = request_->entry_record();
  int32_t status = thread_->check_entry(entry);
  // Each raise leaves the function, so no case falls into the next. A Function where a Sub is
  // expected ends in "gro_entwrongtyp".
  switch (status) {
    case 0: break;
    case BAS_ENTRY_NONE: gr_raise(-1, gro_msg("gro_inventrypt"), static_cast<const char*>(entry->name));
    case BAS_ENTRY_KIND: gr_raise(-1, gro_msg("gro_entwrongtyp"));
    case BAS_ENTRY_ARG_TYPE: gr_raise(-1, gro_msg("gro_badargtype"));
    case BAS_ENTRY_ARG_COUNT: gr_raise(-1, gro_msg("gro_badargcount"));
    case BAS_ENTRY_SYMBOLS: gr_raise(-1, gro_msg("gro_badsymbtable"));
    case BAS_ENTRY_RESULT_TYPE: gr_raise(-1, gro_msg("gro_badretargtyp"));
    default: gr_raise(-1, gro_msg("gro_errcreatethr"), static_cast<const char*>(entry->name), status);
  }
  int32_t error = 0;
  BasHandle h = bas_run_create(thread_->module(), entry, 4, &error);
  if (h == 0) {
    if (error == BAS_RUN_NOMEM) gr_raise_nomem();
    if (error == BAS_RUN_NO_ENTRY) gr_raise(-1, gro_msg("gro_inventrypt"), static_cast<const char*>(entry->name));
    gr_raise(-1, gro_msg("gro_errcreatethr"), static_cast<const char*>(entry->name), error);
  }
  // Stored before the remaining steps, so release() can free the engine run if one of them raises.
  // A failure above leaves 0, and the next slice tries the creation again.
  handle_ = h;
  bas_control(h, BAS_RCTL_HOST, reinterpret_cast<intptr_t>(this), nullptr);
  request_->pass_arguments(h);
  if (bas_control(h, BAS_RCTL_STACK, PL_RUN_STACK, nullptr) == 0) gr_raise(-1, gro_msg("gro_errsetstack"));
}

void PlScriptRun::slice() {
  if (handle_ == 0) create_handle();
  // Here 1 skips the turn, while finished() takes only 0 as the end, so a skipped run stays
  // unfinished.
  if (bas_control(handle_, BAS_RCTL_ACTIVE, 0, nullptr) == 1) return;
  // The context is set on the main instance, which all runs share, so it is renewed before each
  // slice.
  bas_control(plo_engine_instance(), BAS_CTL_CONTEXT, background_word(thread_->script()), nullptr);
  bas_run_slice(handle_);
}

int PlScriptRun::finished() const {
  // A run that has not had its first slice has no handle either and also counts as finished.
  return handle_ == 0 || bas_control(handle_, BAS_RCTL_ACTIVE, 0, nullptr) == 0 ? 1 : 0;
}

BasHandle PlScriptRun::stop_module() const {
  if (handle_ == 0) return 0;
  intptr_t m = bas_control(handle_, BAS_RCTL_MODULE, 1, nullptr);
  if (m == 0) m = bas_control(handle_, BAS_RCTL_MODULE, 0, nullptr);
  return static_cast<BasHandle>(m);
}

int32_t PlScriptRun::state() const {
  return handle_ ? static_cast<int32_t>(bas_control(handle_, BAS_RCTL_STATE, 0, nullptr)) : 0;
}

int32_t PlScriptRun::state16() const {
  // Keeps the low 16 bits: 0x1000B gives 11.
  return handle_ ? static_cast<int32_t>(bas_control(handle_, BAS_RCTL_ERROR, 0, nullptr) & 0xFFFF) : 0;
}

void PlScriptRun::release() {
  if (handle_) {
    if (!finished()) bas_control(handle_, BAS_RCTL_STOP, 0, nullptr);
    bas_run_free(handle_);
  }
  // Clearing the handle makes a second release() harmless, such as the one from the destructor.
  handle_ = 0;
  extra_ = 0;
}
