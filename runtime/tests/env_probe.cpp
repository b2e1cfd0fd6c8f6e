// Test helper: runs environment operations in order and prints each result.
//
//   home=<value>   set_kxhome_env          -> "home:[<previous>]" or "home:null"
//   app=<value>    set_kxapp_env           -> "app:[<previous>]" or "app:null"
//   homelen=<n>    set_kxhome_env of n 'h' -> as home=
//   applen=<n>     set_kxapp_env of n 'a'  -> as app=
//   get=<NAME>     "<NAME>=<value>" or "<NAME> unset"
//   getlen=<NAME>  "<NAME> length <n>" or "<NAME> unset"
//   unset=<NAME>   unsetenv
//   spawn=<NAME>   starts this program again with get=<NAME> and waits for it
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "runtime/rtmenv.h"

extern char** environ;

static void show(const char* what, const char* r) {
  if (r)
    printf("%s:[%s]\n", what, r);
  else
    printf("%s:null\n", what);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    std::string op = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (op == "home") {
      show("home", set_kxhome_env(v.c_str()));
    } else if (op == "app") {
      show("app", set_kxapp_env(v.c_str()));
    } else if (op == "homelen") {
      show("home", set_kxhome_env(std::string(strtoul(v.c_str(), nullptr, 10), 'h').c_str()));
    } else if (op == "applen") {
      show("app", set_kxapp_env(std::string(strtoul(v.c_str(), nullptr, 10), 'a').c_str()));
    } else if (op == "get") {
      const char* e = getenv(v.c_str());
      printf(e ? "%s=%s\n" : "%s unset\n", v.c_str(), e);
    } else if (op == "getlen") {
      const char* e = getenv(v.c_str());
      if (e)
        printf("%s length %zu\n", v.c_str(), strlen(e));
      else
        printf("%s unset\n", v.c_str());
    } else if (op == "unset") {
      unsetenv(v.c_str());
    } else if (op == "spawn") {
      fflush(stdout);
      std::string arg = "get=" + v;
      char* child_argv[] = {argv[0], arg.data(), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, child_argv, environ) != 0) return 2;
      int st = 0;
      if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 3;
    } else {
      return 4;
    }
  }
  return 0;
}
