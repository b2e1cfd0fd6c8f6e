// Helper of the error object test: runs one scenario named by its argument
// through a guarded entry point and prints what the error object holds:
//   set=<flag> code=<code> len=<length> hook=<calls> text=<text>
// "show" also writes the titled message. "foreign" throws something that never passed through a raise, which ends
// the process with exit code 3.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/grerror.h"

namespace {

int g_hook_calls = 0;
int g_hook_code = 0;
std::string g_hook_text;

void count_hook(int code, const char* text) {
  g_hook_calls++;
  g_hook_code = code;
  g_hook_text = text;
}

void print_state() {
  const uException* e = gr_error_object();
  printf("set=%d code=%d len=%zu hook=%d text=%s\n", e->is_set(), e->code(), strlen(e->text()),
         g_hook_calls, e->text());
}

// A guarded entry point: 0 on success, -1 when the work raised.
template <typename Work>
int entry(Work work) {
  return gr_guarded_value([&] { work(); return 0; }, -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: grerror_probe scenario\n");
    return 2;
  }
  const std::string mode = argv[1];
  int rc = 0;
  if (mode == "badfile") {
    rc = entry([] { gr_raise(-3, gro_msg("gro_badfile"), "plant.drw"); });
  } else if (mode == "long") {
    const std::string big(2000, 'x');
    rc = entry([&] { gr_raise(-1, "%s", big.c_str()); });
  } else if (mode == "normal") {
    entry([] { gr_raise(-2, gro_msg("gro_nomem")); });
    rc = entry([] {});
  } else if (mode == "second") {
    rc = entry([] {
      try {
        gr_raise(-3, gro_msg("gro_badfile"), "first");
      } catch (uException*) {
      }
      gr_raise(-5, gro_msg("gro_invstrtoobig"));
    });
  } else if (mode == "hook") {
    gr_set_error_hook(count_hook);
    if (gr_get_error_hook() != count_hook) return 4;
    entry([] { gr_raise(-3, gro_msg("gro_badfile"), "a"); });
    rc = entry([] { gr_raise(-6, gro_msg("gro_invnullarg")); });
    if (g_hook_code != gr_error_object()->code() || g_hook_text != gr_error_object()->text()) return 5;
  } else if (mode == "show") {
    // The titled message goes to standard error; here it joins the output.
    rc = entry([] { gr_raise(-3, gro_msg("gro_badfile"), "plant.drw"); });
    fflush(stdout);
    dup2(1, 2);
    gr_error_show();
  } else if (mode == "foreign") {
    rc = entry([] { throw 42; });
  } else {
    fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  printf("rc=%d\n", rc);
  print_state();
  return 0;
}
