// Test helper: runs the message, language and locale code in a fresh process
// (their decisions are made once per process) and prints what it finds.
//   msg_probe <name> [key...]        msg_init(name), then "key=text" per key
//   msg_probe -xlat <cp> <name> key  builds the console table for <cp>, loads
//                                    <name> and prints the text's bytes in hex
//   msg_probe -dbcs                  double-byte decision and text steps
//   msg_probe -locale                the user's date and time settings
//   msg_probe -trace <text>...       writes each text to the debug trace
//   msg_probe -home <name>           msg_init(name), then KXHOME as it is now
//                                    (standard error joins standard output)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/msg/lang.h"
#include "common/msg/msg.h"
#include "common/msg/timetext.h"

namespace {

void hex(const char* label, const char* s) {
  printf("%s=", label);
  for (const unsigned char* t = reinterpret_cast<const unsigned char*>(s); *t; t++)
    printf("%02x", *t);
  printf("\n");
}

}  // namespace

// The C library keeps the locale path list of a LOCPATH lookup without a
// reference the leak checker can see; that is the C library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[1], "-xlat") == 0) {
    msg_console_table(atoi(argv[2]));
    int n = msg_load(argv[3]);
    printf("load %d\n", n);
    hex("hex", msg_get(argv[4]));
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "-dbcs") == 0) {
    int first = dbcs_font_init();
    printf("init=%d mode=%d again=%d\n", first, dbcs_mode(), dbcs_font_init());
    // A lead byte followed by a trail byte outside the lead range.
    const char s1[] = "\x82\x41";
    // Three lead-range bytes before the last byte: odd count of leads.
    const char s2[] = "a\x82\x82\x82\x41";
    printf("prev1=%d prev2=%d len2=%d prev3=%d lead=%d clen=%d\n",
           static_cast<int>(dbcs_prev_char(s1, s1 + 2) - s1),
           static_cast<int>(dbcs_prev_char(s2, s2 + 5) - s2), dbcs_prev_char_len(s2, s2 + 5),
           static_cast<int>(dbcs_prev_char(s2, s2 + 1) - s2), dbcs_is_lead(s1) ? 1 : 0,
           dbcs_char_len(s1));
    char up[] = "ab\x82" "acd";
    char low[] = "AB\x82" "ACD";
    hex("upper", dbcs_str_upper(up));
    hex("lower", dbcs_str_lower(low));
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "-locale") == 0) {
    char out[2];
    int order = locale_date_format(out);
    printf("order=%d time=%c date=%c\n", order, out[0], out[1]);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "-trace") == 0) {
    for (int i = 2; i < argc; i++) printf("trace=%d\n", debug_trace("%s\n", argv[i]));
    printf("path=%s\n", debug_trace_path());
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "-home") == 0) {
    dup2(1, 2);  // what msg_init says on standard error joins the output
    int n = msg_init(argv[2]);
    const char* home = getenv("KXHOME");
    printf("init %d\nhome=%s\n", n, home ? home : "");
    return 0;
  }
  if (argc < 2) return 2;
  int n = msg_init(argv[1]);
  printf("init %d\n", n);
  for (int i = 2; i < argc; i++) printf("%s=%s\n", argv[i], msg_get(argv[i]));
  return n < 0 ? 1 : 0;
}
