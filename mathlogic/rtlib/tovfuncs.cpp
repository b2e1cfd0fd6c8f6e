// Built-in functions of compiled procedures: texts, program arguments, the
// working folder and shell commands. Each replaces its argument cells (the
// last argument on top) by its result.
//
// Text positions are 1-based; a position or length outside the text is
// clipped to it, so a result is always a (possibly empty) part of the text.
// There are no drive letters on this system: GETDRIVE gives 0, SETDRIVE
// changes nothing, GETDIR gives the working folder whatever drive it names.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mathlogic/rtlib/tovrt.h"

namespace {

// Pops the top cell as a text; the cell stays readable until the next
// clrstack.
const char* pop_text() {
  TOVCELL* c = pop();
  tov_cell_to_text(c);
  nfree(c);
  return c->val.cval;
}

// Pushes a text built in place: the new cell's buffer is handed to `fill`.
template <typename F>
void push_built(F fill) {
  TOVCELL* c = tov_new_cell();
  if (!c) return;
  c->type = TOV_STR;
  c->val.cval[0] = '\0';
  fill(c->val.cval);
  c->val.cval[TOV_TEXT_MAX] = '\0';
  tov_push_cell(c);
}

void map_case(int upper) {
  const char* s = pop_text();
  push_built([&](char* out) {
    size_t i = 0;
    for (; s[i]; ++i) {
      unsigned char ch = static_cast<unsigned char>(s[i]);
      out[i] = static_cast<char>(upper ? toupper(ch) : tolower(ch));
    }
    out[i] = '\0';
  });
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

}  // namespace

extern "C" {

void dosys(void) {
  const char* cmd = pop_text();
  // Running a command through the shell is what SYSTEM is for.
  fflush(stdout);
  int rc = system(cmd);
  if (rc == -1) {
    tov_error("TOVSYSTEM", cmd);
    pushint(-1);
  } else {
    pushint(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  }
}

void dogetdir(void) {
  nfree(pop());  // the drive
  push_built([](char* out) {
    if (!getcwd(out, TOV_TEXT_MAX + 1)) out[0] = '\0';
  });
}

void dosetdir(void) {
  TOVCELL* dir = pop();
  TOVCELL* drive = pop();
  // SETDIR(drive, folder); a text in the first place names the folder too.
  TOVCELL* text = dir->type == TOV_STR || drive->type != TOV_STR ? dir : drive;
  tov_cell_to_text(text);
  int rc = chdir(text->val.cval);
  if (rc != 0) tov_error("TOVSETDIR", text->val.cval);
  nfree(dir);
  nfree(drive);
  pushint(rc == 0 ? 0 : -1);
}

void dogetdrive(void) { pushint(0); }

void dosetdrive(void) {
  nfree(pop());
  pushint(0);
}

void dosubstr(void) {
  int len = popint();
  int start = popint();
  const char* s = pop_text();
  int n = static_cast<int>(strlen(s));
  push_built([&](char* out) {
    long first = start < 1 ? 1 : start;
    long count = len;
    if (start < 1) count -= 1 - static_cast<long>(start);
    if (first > n || count <= 0) return;
    if (count > n - first + 1) count = n - first + 1;
    memcpy(out, s + first - 1, static_cast<size_t>(count));
    out[count] = '\0';
  });
}

void dolenstr(void) { pushint(static_cast<int>(strlen(pop_text()))); }

void dogetarg(void) {
  int i = popint();
  const char* arg = i >= 0 && i < tov_rt.argc && tov_rt.argv ? tov_rt.argv[i] : "";
  pushstr(arg ? arg : "");
}

void dochr(void) {
  int v = popint();
  push_built([&](char* out) {
    out[0] = static_cast<char>(v & 0xFF);
    out[1] = '\0';
  });
}

void doasc(void) { pushint(static_cast<unsigned char>(pop_text()[0])); }

void doinstr(void) {
  char needle[MAXMSG];
  snprintf(needle, sizeof needle, "%s", pop_text());
  const char* s = pop_text();
  const char* at = needle[0] ? strstr(s, needle) : nullptr;
  pushint(at ? static_cast<int>(at - s) + 1 : 0);
}

void dolower(void) { map_case(0); }
void doupper(void) { map_case(1); }

void dotrim(void) {
  const char* s = pop_text();
  size_t n = strlen(s);
  while (n > 0 && blank(s[n - 1])) --n;
  push_built([&](char* out) {
    memcpy(out, s, n);
    out[n] = '\0';
  });
}

void doltrim(void) {
  const char* s = pop_text();
  while (blank(*s)) ++s;
  pushstr(s);
}

void doprint(TOVCELL* c) {
  if (!c) return;
  switch (c->type) {
    case TOV_INT: printf("%d\n", c->val.ival); break;
    case TOV_LONG: printf("%ld\n", c->val.lval); break;
    case TOV_FLP: printf("%.10g\n", c->val.fval); break;
    default: printf("%s\n", c->val.cval); break;
  }
  fflush(stdout);
  nfree(c);
}

}  // extern "C"
