// The drawing library's error object and its raise and catch protocol.
//
// Every failure inside the drawing library and the script host is reported
// the same way: the failing operation records a negative code and a message
// text in the one process-wide error object GrError and throws a pointer to
// it. Library classes never pass failures upward as return codes; only the
// guarded entry points catch, and they turn the error into their own result.
//
// Codes: -1 general, -2 out of memory, -3 file, -4 bad format string,
// -5 out of range, -6 invalid argument or lookup. The message key says which
// failure it was; its text comes from the message file "grobj".
//
// A key's text comes from a file that users edit, so gr_raise fills it
// through the checked message filler (common/msg), never as a printf format;
// its arguments carry their kinds. The stored text holds at most
// GR_ERROR_TEXT_MAX characters; longer texts are cut.
//
// A guarded entry point (gr_guarded below):
//   1. resets the error object;
//   2. runs its work inside a catch-all region;
//   3. in the handler, calls gr_error_check first: anything that reaches the
//      handler without passing through a raise ends the process (exit 3);
//   4. then returns its failure value, shows the text, or releases what it
//      holds and passes the same error on with gr_error_throw;
//   5. the code and text stay in GrError until the next reset.
//
// State: GrError, the hook, the message-file flag and the format buffer are
// process-wide and unguarded (the library runs on one thread).
#pragma once

#include <cstdint>

#include "common/msg/msg.h"

// Characters of text the error object keeps (the terminator not counted).
constexpr int GR_ERROR_TEXT_MAX = 1024;

// The error object: flag, code and text, in this order.
class uException {
 public:
  uException() { reset(); }
  ~uException() {}

  int is_set() const { return set_; }
  int code() const { return code_; }
  const char* text() const { return text_; }
  void set_code(int code) {
    set_ = 1;
    code_ = code;
  }
  // Copies at most GR_ERROR_TEXT_MAX characters; null stores an empty text.
  void set_text(const char* text);
  void reset() {
    set_ = 0;
    code_ = 0;
    text_[0] = '\0';
  }

 private:
  int32_t set_;
  int32_t code_;
  char text_[GR_ERROR_TEXT_MAX + 1];
};

// The one process-wide error object.
extern uException GrError;

// Called with (code, stored text) by every raise, before the throw.
typedef void (*GrErrorHook)(int code, const char* text);

void gr_set_error_hook(GrErrorHook hook);
GrErrorHook gr_get_error_hook();

// Throws a pointer to GrError (type uException*). Never returns.
[[noreturn]] void gr_error_throw();

// Flag 0, code 0, text empty.
void gr_error_reset();

// Returns when an error is recorded; otherwise ends the process at once
// with exit code 3 (a failure that never passed through a raise).
void gr_error_check();

uException* gr_error_object();

// Raises with `code` and `text` filled with `nargs` checked arguments:
// fills the format buffer (bounded), stores flag, code and the text cut to
// GR_ERROR_TEXT_MAX characters, calls the hook, throws. A text without any
// conversion is stored as it stands, whatever arguments come with it, so a
// missing message gives exactly its key.
[[noreturn]] void gr_raise_args(int code, const char* text, const MsgArg* args, int nargs);

// gr_raise(code, gro_msg("gro_badfile"), name): the arguments take their
// kinds from their C++ types (see msg_arg).
template <typename... A>
[[noreturn]] void gr_raise(int code, const char* text, A... args) {
  const MsgArg list[sizeof...(A) + 1] = {msg_arg(args)..., msg_arg(0)};
  gr_raise_args(code, text, list, static_cast<int>(sizeof...(A)));
}

// Raises -2 with the text of "gro_nomem".
[[noreturn]] void gr_raise_nomem();

// The text of `key` from the message file "grobj" (loaded on the first call
// of the process, found or not), or the key itself.
const char* gro_msg(const char* key);

// Writes the stored text to standard error titled by "gro_error":
// "<title>:\n\t<text>\n".
void gr_error_show();

// Runs `work` as a guarded entry point. When it raises, the error is checked
// (step 3) and `on_error(GrError)` gives the result instead; on_error may
// release what the work held and call gr_error_throw to pass the error on.
// Nothing is caught by type: a foreign exception ends the process.
template <typename Work, typename OnError>
auto gr_guarded(Work&& work, OnError&& on_error) -> decltype(work()) {
  gr_error_reset();
  try {
    return work();
  } catch (...) {
    gr_error_check();
  }
  return on_error(*gr_error_object());
}

// The common form: `work`'s result, or `failure` when it raised.
template <typename Work, typename R>
auto gr_guarded_value(Work&& work, R failure) -> decltype(work()) {
  return gr_guarded(static_cast<Work&&>(work),
                    [&](const uException&) -> decltype(work()) { return failure; });
}
