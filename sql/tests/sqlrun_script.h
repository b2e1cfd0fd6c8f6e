// sqlrun started on a folder with a script of statements, as the fault
// tests run it: standard error joined to the output.
#pragma once

#include <string>
#include <vector>

#include "testing/kxtest.h"

struct SqlRun {
  int code = -1;  // exit code; -1 killed
  std::string out;
};

// Writes `statements` to `script`, then runs sqlrun on `dir` with it (and
// `env` added to the environment).
inline SqlRun run_sqlrun_script(const std::string& script, const std::string& dir, const std::string& statements,
                                const std::vector<std::string>& env = {}) {
  kxt::write_file(script, statements);
  kxt::Child c({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_SQLRUN, dir, script}, env);
  const kxt::ExitStatus st = c.wait();
  return SqlRun{st.exited ? st.code : -1, c.output()};
}
