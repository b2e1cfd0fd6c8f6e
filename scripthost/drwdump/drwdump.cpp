// drwdump: prints drawing files as canonical text (see drwdumplib.h).
//
//   drwdump <drawing or library>...
// A drawing ("g") or script library ("pls") that lives where an
// application keeps it, <app>/<domain>/drw/<name>, is read with its script
// files; script objects are printed with their routines, triggers,
// declared tags and code sizes. Exit 0 when every file was read, 1 when one
// was not (its error on the error output), 2 for a bad command line (usage
// on the error output).
#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/progopt.h"
#include "common/msg/msg.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/drwopen.h"
#include "graphics/grglobals.h"
#include "graphics/grhost.h"
#include "graphics/grpaths.h"
#include "scripthost/drwdump/plodump.h"
#include "scripthost/plobj/plobj.h"

// The program reads drawings as the table generator does: no display, no
// run-time mode, no script engine, files by their own names. Script objects
// are read through the script host's handler and printed by its printer.
int in_table_generator() { return 1; }

namespace {

template <typename... A>
void complain(const char* key, A... args) {
  char text[2048];
  msg_format(text, sizeof text, msg_get(key), args...);
  fputs(text, stderr);
}

// The application directory and the domain of a file named
// <app>/<domain>/drw/<name>, so that its script objects find their files
// beside it: the domain, or "" when the path has another form.
std::string locate(const char* file) {
  const std::string path = file;
  const size_t drw = path.rfind("/drw/");
  if (drw == std::string::npos || drw == 0 || path.find('/', drw + 5) != std::string::npos) return "";
  const size_t slash = path.rfind('/', drw - 1);
  const std::string domain = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                         slash == std::string::npos ? drw : drw - slash - 1);
  drw_app_dir() = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash).c_str();
  drw_set_current(domain.c_str(), file);
  return domain;
}

// A script library, opened as the table generator opens it: its root and
// the script object.
int dump_library(const char* file, const std::string& domain) {
  DrwDrawing* d = drw_new(0);
  if (!d) return DRW_FAILED;
  const int rc = drw_open(d, domain.c_str(), file, DRW_ANY_FILE_ID);
  if (rc == DRW_OK) {
    fputs("file ", stdout);
    drwdump_quoted(stdout, file, std::strlen(file));
    fputs("\nlibrary\n", stdout);
    drwdump_objects(stdout, d);
  }
  drw_close(d);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  msg_init("drwdump");
  plo_install_host();
  plodump_install();
  const KxProg prog = {"drwdump", msg_get("DRD_USAGE"), nullptr};
  kx_prog_start(&prog, argc, argv);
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
    const std::string domain = locate(argv[i]);
    const int rc = drw_is_pls_name(argv[i]) ? dump_library(argv[i], domain) : drwdump_file(stdout, argv[i]);
    if (rc != DRW_OK) {
      complain("DRD_READ", argv[i], rc);
      status = 1;
    }
  }
  return status;
}
