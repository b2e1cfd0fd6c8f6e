// See stopsig.h.
#include "common/base/stopsig.h"

#include <signal.h>

#include <initializer_list>

namespace {

// The one note of the process: written only by the handler.
volatile sig_atomic_t g_stop_signal = 0;

extern "C" void note_stop_signal(int sig) { g_stop_signal = sig; }

}  // namespace

void stopsig_catch(void) {
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stopsig_caught(void) { return g_stop_signal; }

const char* stopsig_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}
