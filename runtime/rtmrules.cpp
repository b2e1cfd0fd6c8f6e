// Restart rule files: token reader, parser, loader and evaluation (see
// rtmrules.h for the language).
//
// Parser states (one machine per file, starting in S0; step() makes one
// transition, load_file() drives it; the end token stops the parse in any
// state, only a syntax error makes the file fail):
//
//   S0 between definitions --BUMP--> S1 --word: start_rule--> S2 (in a rule)
//   S0 --GROUP--> S6 --word: start_group--> S7 (group named)
//   S2 --FILE_DEPENDENCY/BUMP_DEPENDENCY--> S4 --word: add_dep--> S3
//   S3 --as S2, and ","--> S4 (a comma repeats the last dependency kind)
//   S2/S3 --METHOD--> S5 --CYCLE/SIGNAL: set method--> S2
//   S2/S3 --ENDBUMP--> S0 (only when the rule has a method)
//   S7 --BUMP_DEPENDENCY--> S9 --word: add_dep (member)--> S8 --","--> S9
//   S7/S8 --ENDGROUP--> S0
//   any other token (an over-long word too): syntax error.
//
// A rule or group is created when its name is read, a dependency or member
// when its text is read: a keyword left without its word at the end of a file
// adds nothing (no nameless rule, no empty pattern that would match every
// file of the base directory).
#include "runtime/rtmrules.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/fmt.h"
#include "common/msg/msg.h"

namespace {

// ---- tokens -------------------------------------------------------------------

enum Token {
  TOK_BUMP = 0,
  TOK_FILE_DEPENDENCY = 1,
  TOK_BUMP_DEPENDENCY = 2,
  TOK_METHOD = 3,
  TOK_CYCLE = 4,
  TOK_SIGNAL = 5,
  TOK_ENDBUMP = 6,
  TOK_GROUP = 7,
  TOK_ENDGROUP = 8,
  TOK_WORD = 9,
  TOK_COMMA = 10,
  TOK_END = 11,
  TOK_LONG = 12,  // a word longer than RULES_WORD_MAX: always an error
};

struct Keyword {
  const char* word;
  Token token;
};

const Keyword kKeywords[] = {
    {"BUMP", TOK_BUMP},       {"FILE_DEPENDENCY", TOK_FILE_DEPENDENCY},
    {"BUMP_DEPENDENCY", TOK_BUMP_DEPENDENCY},
    {"METHOD", TOK_METHOD},   {"CYCLE", TOK_CYCLE},
    {"SIGNAL", TOK_SIGNAL},   {"ENDBUMP", TOK_ENDBUMP},
    {"GROUP", TOK_GROUP},     {"ENDGROUP", TOK_ENDGROUP},
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equality without regard to the case of the letters A to Z (names, keywords).
bool same_name(const char* a, const char* b) {
  for (;; a++, b++) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
    if (!*a) return true;
  }
}

struct Reader {
  FILE* f;
  int ahead;  // one character of look-ahead, carried from call to call
  int line;   // line of the look-ahead character, from 1
  int token_line;
  char word[RULES_WORD_MAX + 1];
};

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void advance(Reader* r) {
  if (r->ahead == '\n') r->line++;
  r->ahead = getc(r->f);
}

Token next_token(Reader* r) {
  r->word[0] = '\0';
  for (;;) {
    while (is_blank(r->ahead)) advance(r);
    if (r->ahead != '*') break;
    while (r->ahead != EOF && r->ahead != '\n') advance(r);
  }
  r->token_line = r->line;
  if (r->ahead == EOF) return TOK_END;
  if (r->ahead == ',') {
    memcpy(r->word, ",", 2);
    advance(r);
    return TOK_COMMA;
  }
  size_t len = 0;
  bool too_long = false;
  while (r->ahead != EOF && r->ahead != ',' && !is_blank(r->ahead)) {
    if (len < RULES_WORD_MAX)
      r->word[len++] = static_cast<char>(r->ahead);
    else
      too_long = true;
    advance(r);
  }
  r->word[len] = '\0';
  if (too_long) return TOK_LONG;
  for (const Keyword& k : kKeywords)
    if (same_name(r->word, k.word)) return k.token;
  return TOK_WORD;
}

// ---- records ------------------------------------------------------------------

void free_deps(RuleDep* d) {
  while (d) {
    RuleDep* next = d->next;
    free(d->text);
    free(d);
    d = next;
  }
}

void free_rules(Rule* r) {
  while (r) {
    Rule* next = r->next;
    free(r->file);
    free(r->task);
    free_deps(r->deps);
    free(r);
    r = next;
  }
}

void free_groups(RuleGroup* g) {
  while (g) {
    RuleGroup* next = g->next;
    free(g->name);
    free_deps(g->members);
    free(g);
    g = next;
  }
}

// Rules and groups read by one load, appended to the set only when every
// file was read without error.
struct Staging {
  Rule* rules = nullptr;
  Rule* rules_tail = nullptr;
  RuleGroup* groups = nullptr;
  RuleGroup* groups_tail = nullptr;
};

bool add_dep(RuleDep** head, RuleDep** tail, int32_t kind, const char* text) {
  RuleDep* d = static_cast<RuleDep*>(calloc(1, sizeof(RuleDep)));
  if (!d) return false;
  d->kind = kind;
  d->text = str_dup(text);
  if (!d->text) {
    free(d);
    return false;
  }
  if (*tail)
    (*tail)->next = d;
  else
    *head = d;
  *tail = d;
  return true;
}

// ---- parser -------------------------------------------------------------------

constexpr int kStateError = -1;
constexpr int kStateNoMemory = -2;

struct Parse {
  Staging* st;
  const char* file;  // file name stored in each rule
  Rule* rule;        // rule being read (S2..S5)
  RuleGroup* group;  // group being read (S7..S9)
  int32_t dep_kind;  // kind of the last dependency keyword of the file
};

int start_rule(Parse* ps, const char* task) {
  Rule* r = static_cast<Rule*>(calloc(1, sizeof(Rule)));
  if (!r) return kStateNoMemory;
  r->task = str_dup(task);
  r->file = str_dup(ps->file);
  if (!r->task || !r->file) {
    free_rules(r);
    return kStateNoMemory;
  }
  if (ps->st->rules_tail)
    ps->st->rules_tail->next = r;
  else
    ps->st->rules = r;
  ps->st->rules_tail = r;
  ps->rule = r;
  return 2;
}

int start_group(Parse* ps, const char* name) {
  RuleGroup* g = static_cast<RuleGroup*>(calloc(1, sizeof(RuleGroup)));
  if (!g) return kStateNoMemory;
  g->name = str_dup(name);
  if (!g->name) {
    free(g);
    return kStateNoMemory;
  }
  if (ps->st->groups_tail)
    ps->st->groups_tail->next = g;
  else
    ps->st->groups = g;
  ps->st->groups_tail = g;
  ps->group = g;
  return 7;
}

// One transition: the next state, kStateError or kStateNoMemory.
int step(Parse* ps, int state, Token tok, const char* word) {
  switch (state) {
    case 0:
      if (tok == TOK_BUMP) return 1;
      if (tok == TOK_GROUP) return 6;
      break;
    case 1:
      if (tok == TOK_WORD) return start_rule(ps, word);
      break;
    case 2:
    case 3:
      if (tok == TOK_FILE_DEPENDENCY || tok == TOK_BUMP_DEPENDENCY) {
        ps->dep_kind = tok == TOK_FILE_DEPENDENCY ? RULE_DEP_FILE : RULE_DEP_NAME;
        return 4;
      }
      if (tok == TOK_COMMA && state == 3) return 4;
      if (tok == TOK_METHOD) return 5;
      if (tok == TOK_ENDBUMP && ps->rule->method != RULE_METHOD_NONE) return 0;
      break;
    case 4:
      if (tok == TOK_WORD)
        return add_dep(&ps->rule->deps, &ps->rule->deps_tail, ps->dep_kind, word) ? 3
                                                                                : kStateNoMemory;
      break;
    case 5:
      if (tok == TOK_CYCLE || tok == TOK_SIGNAL) {
        ps->rule->method = tok == TOK_CYCLE ? RULE_METHOD_CYCLE : RULE_METHOD_SIGNAL;
        return 2;
      }
      break;
    case 6:
      if (tok == TOK_WORD) return start_group(ps, word);
      break;
    case 7:
    case 8:
      if (tok == TOK_BUMP_DEPENDENCY && state == 7) {
        ps->dep_kind = RULE_DEP_NAME;
        return 9;
      }
      if (tok == TOK_COMMA && state == 8) return 9;
      if (tok == TOK_ENDGROUP) return 0;
      break;
    case 9:
      if (tok == TOK_WORD)
        return add_dep(&ps->group->members, &ps->group->members_tail, RULE_DEP_NAME, word)
                   ? 8
                   : kStateNoMemory;
      break;
  }
  return kStateError;
}

// ---- reports ------------------------------------------------------------------

template <typename... A>
void report(const RuleSet* s, const char* key, A... args) {
  char text[RULES_REPORT_SIZE];
  msg_format(text, sizeof text, msg_get(key), args...);
  const char* title = msg_get("BMPERR_TITLE");
  if (s->report) {
    s->report(s->report_arg, title, text);
  } else {
    fputs(title, stdout);
    fputs(": ", stdout);
    fputs(text, stdout);
    fflush(stdout);
  }
}

// Reads one rule file into the staging lists.
int load_file(const RuleSet* s, const PathObj* p, Staging* st) {
  char shown[PATH_TEXT_SIZE];
  if (!path_to_text(p, shown, sizeof shown)) shown[0] = '\0';
  FILE* f = path_fopen(p, "r");
  if (!f) {
    report(s, "BMPERR_FOPEN", shown);
    return RULES_EOPEN;
  }
  Reader* r = static_cast<Reader*>(malloc(sizeof(Reader)));
  if (!r) {
    fclose(f);
    return RULES_ENOMEM;
  }
  r->f = f;
  r->line = 1;
  r->token_line = 1;
  r->ahead = getc(f);
  Parse ps{st, p->name, nullptr, nullptr, RULE_DEP_FILE};
  int state = 0;
  int rc = RULES_OK;
  for (;;) {
    Token tok = next_token(r);
    if (tok == TOK_END) break;
    state = step(&ps, state, tok, r->word);
    if (state == kStateNoMemory) {
      rc = RULES_ENOMEM;
      break;
    }
    if (state == kStateError) {
      // A word cut short by a failed read is no syntax error.
      if (rd_ended(f) == RD_ERROR) break;
      report(s, "BMPERR_PRSERR", shown, r->token_line, r->word);
      rc = RULES_ESYNTAX;
      break;
    }
  }
  if (rc == RULES_OK && rd_ended(f) == RD_ERROR) {
    report(s, "BMPERR_FOPEN", shown);
    rc = RULES_EOPEN;
  }
  fclose(f);
  free(r);
  return rc;
}

// ---- evaluation ---------------------------------------------------------------

// Deepest chain of nested rule and group names followed in one evaluation;
// deeper links count as names already met, so no rule file can exhaust the
// stack.
constexpr int kNestMax = 4096;

struct Eval {
  const RuleSet* set;
  const char* const* subst;
  const char** visited;  // names met in this evaluation
  size_t count;
  size_t cap;
  int depth;
};

// RULES_OK when the name is new (and now met), RULES_ELOOP or RULES_ENOMEM.
int visit(Eval* e, const char* name) {
  for (size_t i = 0; i < e->count; i++)
    if (same_name(e->visited[i], name)) return RULES_ELOOP;
  if (e->depth >= kNestMax) return RULES_ELOOP;
  if (e->count == e->cap) {
    size_t ncap = e->cap ? e->cap * 2 : 16;
    void* grown = realloc(e->visited, ncap * sizeof(const char*));
    if (!grown) return RULES_ENOMEM;
    e->visited = static_cast<const char**>(grown);
    e->cap = ncap;
  }
  e->visited[e->count++] = name;
  return RULES_OK;
}

// Value of {NAME} from the substitution list, else null.
const char* subst_value(const char* const* subst, const char* name, size_t n) {
  if (!subst) return nullptr;
  for (const char* const* s = subst; *s; s++) {
    const char* eq = strchr(*s, '=');
    if (!eq || static_cast<size_t>(eq - *s) != n) continue;
    size_t i = 0;
    while (i < n && ascii_lower((*s)[i]) == ascii_lower(name[i])) i++;
    if (i == n) return eq + 1;
  }
  return nullptr;
}

// Expands {NAME} from the substitution list, else from the environment; an
// unresolved or unclosed brace is copied unchanged. False when the result
// would not fit `size` (a cut pattern could match other files).
bool expand_pattern(const char* src, const char* const* subst, char* out, size_t size) {
  size_t len = 0;
  auto put = [&](const char* t, size_t n) {
    if (len + n >= size) return false;
    memcpy(out + len, t, n);
    len += n;
    out[len] = '\0';
    return true;
  };
  out[0] = '\0';
  const char* c = src;
  while (*c) {
    const char* open = strchr(c, '{');
    if (!open) return put(c, strlen(c));
    if (!put(c, static_cast<size_t>(open - c))) return false;
    const char* close = strchr(open + 1, '}');
    if (!close) return put(open, strlen(open));
    size_t n = static_cast<size_t>(close - open - 1);
    const char* value = subst_value(subst, open + 1, n);
    char name[PATH_TEXT_SIZE];
    if (!value && n > 0 && str_copy_whole_n(name, sizeof name, open + 1, n) == STR_OK)
      value = getenv(name);
    if (value) {
      if (!put(value, strlen(value))) return false;
    } else if (!put(open, n + 2)) {
      return false;
    }
    c = close + 1;
  }
  return true;
}

// Newest mtime of the files in p's directory that match its name pattern.
void newest_match(PathObj* p, bool* found, uint32_t* newest) {
  if (path_find_first(p) != 0) return;
  do {
    if (p->kind != PATH_KIND_FILE) continue;
    if (!*found || p->mtime > *newest) *newest = p->mtime;
    *found = true;
  } while (path_find_next(p) == 0);
  path_find_close(p);
}

// Time of a file dependency: true with *newest when a file matched.
bool file_dep_time(const Eval* e, const char* pattern, uint32_t* newest) {
  char text[RULES_PATTERN_MAX + 1];
  if (!expand_pattern(pattern, e->subst, text, sizeof text)) return false;
  str_lower(text);
  PathObj* rel = path_parse(nullptr, text);
  PathObj* p = rel ? path_reroot(nullptr, e->set->base) : nullptr;
  bool ok = p && path_merge(p, rel) && p->name[0] &&
            path_set_name_pattern(p, p->name) != nullptr;
  // A table "x.ct" may have been replaced by a prepared "x.cto" that is not
  // installed yet: its time counts as well.
  char cto[PATH_NAME_SIZE + 1] = "";
  size_t n = ok ? strlen(p->name) : 0;
  if (n >= 3 && same_name(p->name + n - 3, ".ct")) {
    memcpy(cto, p->name, n);
    memcpy(cto + n, "o", 2);
  }
  bool found = false;
  if (ok) {
    newest_match(p, &found, newest);
    if (cto[0] && path_set_name_pattern(p, cto)) newest_match(p, &found, newest);
  }
  path_free(p);
  path_free(rel);
  return found;
}

int eval_rule(Eval* e, const char* task, uint32_t* newest);

int eval_group(Eval* e, const RuleGroup* g, uint32_t* newest) {
  int rc = visit(e, g->name);
  if (rc != RULES_OK) return rc;
  e->depth++;
  bool found = false;
  for (const RuleDep* m = g->members; m; m = m->next) {
    uint32_t t = 0;
    const RuleGroup* sub = rules_find_group(e->set, m->text);
    rc = sub ? eval_group(e, sub, &t) : eval_rule(e, m->text, &t);
    if (rc == RULES_ENOMEM) break;
    if (rc != RULES_OK) continue;
    if (!found || t > *newest) *newest = t;
    found = true;
  }
  e->depth--;
  if (rc == RULES_ENOMEM) return rc;
  return found ? RULES_OK : RULES_ENOTIME;
}

int eval_rule(Eval* e, const char* task, uint32_t* newest) {
  const Rule* r = rules_find(e->set, task);
  if (!r) return RULES_ENORULE;
  int rc = visit(e, r->task);
  if (rc != RULES_OK) return rc;
  e->depth++;
  bool found = false;
  for (const RuleDep* d = r->deps; d; d = d->next) {
    uint32_t t = 0;
    rc = RULES_ENOTIME;
    if (d->kind == RULE_DEP_FILE) {
      if (file_dep_time(e, d->text, &t)) rc = RULES_OK;
    } else {
      const RuleGroup* g = rules_find_group(e->set, d->text);
      rc = g ? eval_group(e, g, &t) : eval_rule(e, d->text, &t);
      if (rc == RULES_ENOMEM) break;
    }
    if (rc != RULES_OK) continue;
    if (!found || t > *newest) *newest = t;
    found = true;
  }
  e->depth--;
  if (rc == RULES_ENOMEM) return rc;
  return found ? RULES_OK : RULES_ENOTIME;
}

}  // namespace

// ---- interface ------------------------------------------------------------------

RuleSet* rules_create(const char* base_dir, int* code) {
  int rc = RULES_OK;
  RuleSet* s = nullptr;
  if (!base_dir) {
    rc = RULES_ENOSET;
  } else {
    s = static_cast<RuleSet*>(calloc(1, sizeof(RuleSet)));
    if (s) s->base = str_dup(base_dir);
    if (!s || !s->base) {
      free(s);
      s = nullptr;
      rc = RULES_ENOMEM;
    }
  }
  if (code) *code = rc;
  return s;
}

void rules_set_report(RuleSet* set, RulesReportFn fn, void* arg) {
  if (!set) return;
  set->report = fn;
  set->report_arg = arg;
}

int rules_load(RuleSet* set, const char* pattern) {
  if (!set || !pattern) return RULES_ENOSET;
  PathObj* p = path_new();
  if (!p) return RULES_ENOMEM;
  // A pattern that cannot be parsed (or names no file) matches nothing.
  if (!path_parse(p, pattern) || !p->name[0] || !path_set_name_pattern(p, p->name) ||
      path_find_first(p) != 0) {
    path_free(p);
    return RULES_ENOMATCH;
  }
  Staging st;
  int rc = RULES_OK;
  bool any = false;
  do {
    if (p->kind == PATH_KIND_DIR) continue;
    any = true;
    rc = load_file(set, p, &st);
  } while (rc == RULES_OK && path_find_next(p) == 0);
  path_free(p);  // also ends the scan
  if (rc == RULES_OK && !any) rc = RULES_ENOMATCH;
  if (rc != RULES_OK) {
    free_rules(st.rules);
    free_groups(st.groups);
    return rc;
  }
  if (st.rules) {
    if (set->rules_tail)
      set->rules_tail->next = st.rules;
    else
      set->rules = st.rules;
    set->rules_tail = st.rules_tail;
  }
  if (st.groups) {
    if (set->groups_tail)
      set->groups_tail->next = st.groups;
    else
      set->groups = st.groups;
    set->groups_tail = st.groups_tail;
  }
  return RULES_OK;
}

Rule* rules_find(const RuleSet* set, const char* task) {
  if (!set || !task) return nullptr;
  for (Rule* r = set->rules; r; r = r->next)
    if (same_name(r->task, task)) return r;
  return nullptr;
}

RuleGroup* rules_find_group(const RuleSet* set, const char* name) {
  if (!set || !name) return nullptr;
  for (RuleGroup* g = set->groups; g; g = g->next)
    if (same_name(g->name, name)) return g;
  return nullptr;
}

int rules_eval(const RuleSet* set, const char* task, const char* const* subst,
               uint32_t* newest) {
  if (!set || !newest) return RULES_ENOSET;
  if (!task) return RULES_ENORULE;
  Eval e{set, subst, nullptr, 0, 0, 0};
  uint32_t t = 0;
  int rc = eval_rule(&e, task, &t);
  free(e.visited);
  if (rc == RULES_OK) *newest = t;
  return rc;
}

void rules_free(RuleSet* set) {
  if (!set) return;
  free_rules(set->rules);
  free_groups(set->groups);
  free(set->base);
  free(set);
}
