// Settings of the run-time manager: defaults, environment, command line,
// record 0's start options and the per-task flag edits of -C.
//
// Every text setting has a fixed size; a value that does not fit is refused
// (the caller prints the usage text and ends with exit code 1).
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/overseer/overseer.h"

namespace {

// Copies value into a setting of `size` bytes; false when it does not fit.
bool set_text(char* dst, size_t size, const char* value) {
  // Nothing is written when the value is refused, so dst keeps its earlier text. A length equal to
  // size is refused too, because the terminator needs the last byte.
  size_t len = strlen(value);
  if (len >= size) return false;
  memcpy(dst, value, len + 1);
  return true;
}

// A decimal number 0 .. limit that makes up the whole text.
bool parse_number(const char* text, long limit, long* out) {
  // strtol would accept leading blanks and a sign. Requiring a digit first refuses those and the
  // empty text, so v is never negative and only the upper limit needs a check.
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

constexpr long kMaxWait = 86400;    // seconds
constexpr long kMaxSizing = 65535;  // sizing values and the mailbox limit (KB)

// Knows upper case only, so callers convert first. ov_apply_edits handles the same four letters in
// kLetters; a letter added here alone would be stored but never applied.
bool is_edit_letter(char c) { return c == 'R' || c == 'F' || c == 'S' || c == 'H'; }

// "-C" value: one or more pairs of a sign and a flag letter, then the task
// name. O is accepted and has no effect. False for a malformed value.
bool parse_edits(OvSettings* s, const char* v) {
  // The first pass only checks and finds where the task name begins; the second stores. With
  // "+r-fPUMP" it counts two pairs, leaves p at "PUMP", and two edits are stored, R with '+' and F
  // with '-', both for PUMP.
  const char* p = v;
  int pairs = 0;
  while ((p[0] == '+' || p[0] == '-') && p[1] != '\0') {
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(p[1])));
    if (!is_edit_letter(letter) && letter != 'O') return false;
    ++pairs;
    p += 2;
  }
  if (pairs == 0 || *p == '\0' || strlen(p) >= OV_TASK_SIZE) return false;
  for (const char* q = v; q < p; q += 2) {
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(q[1])));
    if (letter == 'O') continue;
    if (s->nedits >= OV_MAX_EDITS) return false;
    OvFlagEdit* e = &s->edits[s->nedits++];
    e->sign = q[0];
    e->letter = letter;
    memcpy(e->task, p, strlen(p) + 1);
  }
  return true;
}

// Kernel flag bit n modulo 16.
bool set_flag_bit(OvSettings* s, const char* v) {
  long n;
  if (!parse_number(v, 1000000, &n)) return false;
  // Bits accumulate over repeated options and none is cleared here. For example, 17 gives 17 % 16
  // = 1 and sets 0x0002.
  s->kflags = static_cast<uint16_t>(s->kflags | (1u << (n % 16)));
  return true;
}

// -M<a>[:<b>[:<c>]] of record 0: each given part replaces its value.
bool set_sizing(OvSettings* s, const char* v) {
  // Starting from the current values lets omitted trailing parts keep theirs: "300:60" changes
  // size1 and size2 and leaves mbx_kb. The fields are stored only after every part has parsed, so
  // a refused value changes nothing.
  long vals[3] = {s->size1, s->size2, s->mbx_kb};
  char part[16];
  for (int i = 0; i < 3; ++i) {
    const char* colon = strchr(v, ':');
    size_t len = colon ? static_cast<size_t>(colon - v) : strlen(v);
    if (len == 0 || len >= sizeof part) return false;
    memcpy(part, v, len);
    part[len] = '\0';
    if (!parse_number(part, kMaxSizing, &vals[i])) return false;
    if (!colon) break;
    if (i == 2) return false;  // a fourth part
    v = colon + 1;
  }
  s->size1 = static_cast<int>(vals[0]);
  s->size2 = static_cast<int>(vals[1]);
  s->mbx_kb = static_cast<int>(vals[2]);
  return true;
}

bool set_wait(OvSettings* s, const char* v) {
  long n;
  if (!parse_number(v, kMaxWait, &n)) return false;
  s->start_wait = s->stop_wait = static_cast<int>(n);
  return true;
}

}  // namespace

// Must run before ov_read_env and ov_parse_args, which overwrite only what is given. The text
// defaults are plain names, and main compares pgm_dir with "KXHOME" to detect that no installation
// folder was set.
void ov_defaults(OvSettings* s) {
  memset(s, 0, sizeof *s);
  strcpy(s->pgm_dir, "KXHOME");
  strcpy(s->app_dir, "KXAPP");
  strcpy(s->app_name, "KXHOME");
  strcpy(s->domain, "KXHOME");
  strcpy(s->user, "KXHOME");
  s->start_wait = s->stop_wait = 30;
  s->size1 = 200;
  s->size2 = 50;
}

namespace {

// dst points into the OvSettings passed to env_vars, so an entry is valid only as long as that
// object.
struct EnvVar {
  const char* name;
  char* dst;
  size_t size;
};

// The variables the manager reads, each with the field that keeps it.
constexpr int kEnvVars = 6;
void env_vars(OvSettings* s, EnvVar (&vars)[kEnvVars]) {
  vars[0] = {"KXHOME", s->pgm_dir, sizeof s->pgm_dir};
  vars[1] = {"KXAPP", s->app_dir, sizeof s->app_dir};
  vars[2] = {"KXNAME", s->app_name, sizeof s->app_name};
  vars[3] = {"KXDOMAIN", s->domain, sizeof s->domain};
  vars[4] = {"KXUSER", s->user, sizeof s->user};
  vars[5] = {"KXPATH", s->path_list, sizeof s->path_list};
}

}  // namespace

// Returns the longest text the variable's field can hold, without the terminator, or 0 for a null
// or unknown name. The static settings object serves only to supply field sizes.
int ov_env_max(const char* name) {
  static OvSettings shape;
  EnvVar vars[kEnvVars];
  env_vars(&shape, vars);
  for (const EnvVar& v : vars)
    if (name && strcmp(v.name, name) == 0) return static_cast<int>(v.size) - 1;
  return 0;
}

int ov_read_env(OvSettings* s, char* bad, size_t bad_size) {
  EnvVar vars[kEnvVars];
  env_vars(s, vars);
  for (auto& v : vars) {
    const char* value = getenv(v.name);
    // An unset variable leaves the default in place.
    if (!value) continue;
    if (!kx_getvar(v.name, v.dst, static_cast<int>(v.size))) {
      if (bad && bad_size) {
        strncpy(bad, v.name, bad_size - 1);
        bad[bad_size - 1] = '\0';
      }
      return -1;
    }
  }
  return 0;
}

// Returns 0 on success, or else the index of the first refused argument; index 0 is free for this
// because argv[0] is skipped. Options before the refused one have already taken effect.
int ov_parse_args(OvSettings* s, int argc, char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] != '-' && a[0] != '/') || a[1] == '\0') return i;
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(a[1])));
    const char* v = a + 2;
    bool ok = true;
    switch (letter) {
      case 'A': ok = *v && set_text(s->app_dir, sizeof s->app_dir, v); break;
      case 'P': ok = *v && set_text(s->pgm_dir, sizeof s->pgm_dir, v); break;
      case 'I': ok = *v && set_text(s->app_name, sizeof s->app_name, v); break;
      case 'N': ok = *v && set_text(s->domain, sizeof s->domain, v); break;
      case 'U': ok = *v && set_text(s->user, sizeof s->user, v); break;
      case 'E':
        ok = *v && set_text(s->title, sizeof s->title, v);
        // A title given here keeps main from building the default one out of the domain name.
        s->title_given = ok;
        break;
      case 'C': ok = parse_edits(s, v); break;
      case 'D':
        if (*v == '\0') {
          s->debug = 1;
        } else if ((v[0] == 'X' || v[0] == 'x') && v[1] == '\0') {
          s->debug = 1;
          s->wait_key = true;
        } else {
          ok = false;
        }
        break;
      case 'F': ok = set_flag_bit(s, v); break;
      case 'T': ok = set_wait(s, v); break;
      case 'B':
        // Switches without a value refuse trailing text, so "-Bx" is an error.
        ok = !*v;
        s->shared_console = true;
        break;
      case 'H':
        ok = !*v;
        s->h_only = true;
        break;
      case 'L':
        ok = !*v;
        s->log = true;
        break;
      case 'M':
        ok = !*v;
        s->msgbox = true;
        break;
      case 'S':
        ok = !*v;
        s->single = true;
        break;
      case 'W':
        ok = !*v;
        s->persist = true;
        break;
      default: ok = false; break;
    }
    if (!ok) return i;
  }
  return 0;
}

// Runs after the command line, so a -T here replaces the wait given there, while switches and flag
// bits only add. Letters can differ in meaning: M sets the sizing here but the message box on the
// command line. A bad word is reported and the remaining words are still applied.
void ov_apply_record0(OvSettings* s, const char* args, void (*bad)(const char* word)) {
  const char* p = args;
  char word[128];
  while (*p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    size_t len = static_cast<size_t>(p - start);
    // A length of 0 means only trailing blanks were left, and the outer loop then ends. Words
    // without a leading '-' are skipped silently.
    if (len == 0 || *start != '-') continue;
    if (len >= sizeof word) len = sizeof word - 1;  // the argument field holds at most 127
    memcpy(word, start, len);
    word[len] = '\0';
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(word[1])));
    // For a lone "-" v points past the terminator, but the letter is then '\0' and the default
    // case never reads v.
    const char* v = word + 2;
    bool ok = true;
    switch (letter) {
      case 'B': s->shared_console = true; break;
      case 'D': s->debug = 1; break;
      case 'F': ok = set_flag_bit(s, v); break;
      case 'L': s->log = true; break;
      case 'M': ok = set_sizing(s, v); break;
      case 'S': s->single = true; break;
      case 'T': ok = set_wait(s, v); break;
      default: ok = false; break;
    }
    if (!ok && bad) bad(word);
  }
}

// For each task and letter only the last matching edit counts, so +R followed by -R for one task
// removes R. Task names match in any case, and an edit naming no task in the table has no effect.
void ov_apply_edits(const OvSettings* s, SysTaskRecord* recs, int n,
                    void (*full)(const char* task, char letter)) {
  static const char kLetters[] = {'R', 'F', 'S', 'H'};
  for (int r = 0; r < n; ++r) {
    SysTaskRecord* rec = &recs[r];
    // The strchr and strlen calls below need a terminated text, whatever the record holds.
    rec->flags[7] = '\0';
    for (char letter : kLetters) {
      const OvFlagEdit* last = nullptr;
      for (int e = 0; e < s->nedits; ++e)
        if (s->edits[e].letter == letter && strcasecmp(s->edits[e].task, rec->name) == 0)
          last = &s->edits[e];
      if (!last) continue;
      char* at = strchr(rec->flags, letter);
      if (last->sign == '+' && !at) {
        size_t len = strlen(rec->flags);
        // Seven letters fill the field, as index 7 is kept for the terminator. The flag is then
        // reported and left out, and the next letter is still tried.
        if (len >= 7) {
          if (full) full(rec->name, letter);
          continue;
        }
        rec->flags[len] = letter;
        rec->flags[len + 1] = '\0';
      } else if (last->sign == '-' && at) {
        // Closes the gap, terminator included: removing F from "RFS" moves two bytes and leaves
        // "RS". The ranges overlap, hence memmove.
        memmove(at, at + 1, strlen(at + 1) + 1);
      }
    }
  }
}

void ov_default_title(OvSettings* s) {
  char name[16];
  // At most 15 characters are used, so name has room for the terminator. A domain "LINE1" gives
  // "Line1 Domain Run-Time Manager".
  size_t len = strnlen(s->domain, 15);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s->domain[i]);
    name[i] = static_cast<char>(i == 0 ? toupper(c) : tolower(c));
  }
  name[len] = '\0';
  snprintf(s->title, sizeof s->title, "%s Domain Run-Time Manager", name);
}
