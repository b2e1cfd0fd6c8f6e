// drwdump: prints drawing files as canonical text (see drwdumplib.h).
//
//   drwdump <drawing>...
// Exit 0 when every file was read, 1 when one was not (its error on the
// error output), 2 for a bad command line (usage on the error output).
#include <cstdio>
#include <cstring>

#include "common/msg/msg.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/grhost.h"
#include "scripthost/plobj/plobj.h"

// The program reads drawings as the table generator does: no display, no
// run-time mode, no script engine, files by their own names. Script objects
// are read through the script host's handler.
int in_table_generator() { return 1; }

namespace {

template <typename... A>
void complain(const char* key, A... args) {
  char text[2048];
  msg_format(text, sizeof text, msg_get(key), args...);
  fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  msg_init("drwdump");
  plo_install_host();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    fputs(msg_get("DRD_USAGE"), stdout);
    return 0;
  }
  if (argc < 2) {
    fputs(msg_get("DRD_USAGE"), stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') {
      complain("DRD_OPTION", argv[i]);
      fputs(msg_get("DRD_USAGE"), stderr);
      return 2;
    }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int rc = drwdump_file(stdout, argv[i]);
    if (rc != DRW_OK) {
      complain("DRD_READ", argv[i], rc);
      status = 1;
    }
  }
  return status;
}
