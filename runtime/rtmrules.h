// Restart rule files: which running tasks a new configuration affects, and
// how they take it in.
//
// A rule file (*.rtm, normally {KXHOME}\tabmill\*.rtm) names per task the
// files and other rules it depends on and the method to apply:
//
//   * a comment runs from a '*' at the start of a token to the line end
//   BUMP valscribe
//     FILE_DEPENDENCY {KXDOMAIN}/ct/valscribe.ct, ct/object.ct
//     BUMP_DEPENDENCY tables
//     METHOD CYCLE                     (stop and restart; SIGNAL: signal 15)
//   ENDBUMP
//   GROUP tables BUMP_DEPENDENCY logger, netwharf ENDGROUP
//
// A word runs up to white space, ',' or the end of the file, so a '*' inside
// a word belongs to it, but a pattern cannot begin with '*' (write ./*.ct).
//
// A task is affected when the newest modification time among its
// dependencies is at least the last-configuration time; rules_eval finds that
// time. Keywords, task, rule, group and substitution names compare without
// regard to case; the first rule or group of a name wins.
//
// Invariants:
//   - a load either appends every rule and group of all its files or nothing;
//   - words are read into a bounded buffer: a longer word is a syntax error;
//     report texts are formatted within a bounded buffer;
//   - one evaluation meets each rule or group name at most once (a second
//     meeting gives RULES_ELOOP), so mutually dependent rules always end.
#pragma once

#include <stdint.h>

// Result codes of the rule functions.
constexpr int RULES_OK = 0;
constexpr int RULES_ENOMEM = 1;      // no memory
constexpr int RULES_ENOMATCH = 2;    // no file matched the pattern
constexpr int RULES_ENOSET = 3;      // no rule set / missing argument
constexpr int RULES_EOPEN = 4;       // a rule file cannot be opened
constexpr int RULES_ESYNTAX = 5;     // syntax error in a rule file
constexpr int RULES_ENORULE = 6;     // no rule for the task
constexpr int RULES_ENOTIME = 7;     // none of the dependencies gave a time
constexpr int RULES_ELOOP = 8;       // name already met in this evaluation

// Methods of a rule.
constexpr int32_t RULE_METHOD_NONE = 0;
constexpr int32_t RULE_METHOD_SIGNAL = 1;
constexpr int32_t RULE_METHOD_CYCLE = 2;

// Kinds of a dependency.
constexpr int32_t RULE_DEP_FILE = 1;  // file pattern
constexpr int32_t RULE_DEP_NAME = 2;  // rule or group name

// Longest word of a rule file, in characters; a longer word is a syntax error.
constexpr int RULES_WORD_MAX = 2047;
// Size of a formatted report text, NUL included.
constexpr int RULES_REPORT_SIZE = 600;
// Longest file pattern after substitution, in characters.
constexpr int RULES_PATTERN_MAX = 511;

struct RuleDep {
  RuleDep* next;
  int32_t kind;  // RULE_DEP_*
  char* text;
};

struct Rule {
  Rule* next;
  char* file;     // name of the rule file it came from
  char* task;     // task name
  int32_t method; // RULE_METHOD_*
  RuleDep* deps;  // in the order read
  RuleDep* deps_tail;
};

struct RuleGroup {
  RuleGroup* next;
  char* name;
  RuleDep* members;  // kind RULE_DEP_NAME, in the order read
  RuleDep* members_tail;
};

// Receives every report: a title text and a message text.
typedef void (*RulesReportFn)(void* arg, const char* title, const char* text);

struct RuleSet {
  char* base;  // base directory of relative file patterns
  RulesReportFn report;
  void* report_arg;
  Rule* rules;  // in the order read
  Rule* rules_tail;
  RuleGroup* groups;  // in the order read
  RuleGroup* groups_tail;
};

// A new, empty rule set over the base directory (normally the application
// directory). Reports go to standard output as "title: text" until
// rules_set_report names another routine. Null with *code (when given) set to
// RULES_ENOSET for a null base or RULES_ENOMEM.
RuleSet* rules_create(const char* base_dir, int* code);
// Routes the set's reports to fn (null: standard output).
void rules_set_report(RuleSet* set, RulesReportFn fn, void* arg);

// Reads every file matching the path pattern ({NAME} references expanded from
// the environment; '*' and '?' in the file name) in sorted order. When all
// are read without error their rules and groups are appended to the set;
// the first failing file ends the load with its code and the set gains
// nothing. RULES_OK, RULES_ENOMEM, RULES_ENOMATCH, RULES_ENOSET (null set or
// pattern), RULES_EOPEN (reports "BMPERR_FOPEN"), RULES_ESYNTAX (reports
// "BMPERR_PRSERR" with file, line and word).
int rules_load(RuleSet* set, const char* pattern);

// First rule of the task / first group of the name, or null.
Rule* rules_find(const RuleSet* set, const char* task);
RuleGroup* rules_find_group(const RuleSet* set, const char* name);

// Newest modification time (seconds since 1970) among the dependencies of
// the task's rule. `subst` is a null-terminated list of "NAME=value" texts
// that file patterns use for {NAME} before the environment (may be null).
// A file pattern "x.ct" also looks at "x.cto". RULES_OK with *newest set,
// RULES_ENORULE, RULES_ENOTIME, RULES_ELOOP, RULES_ENOMEM, or RULES_ENOSET
// for a null set or out pointer. A chain of rule and group names nested more
// than a few thousand deep is cut there as if the name had been met already.
int rules_eval(const RuleSet* set, const char* task, const char* const* subst,
               uint32_t* newest);

// Frees the set and everything in it (null is ignored).
void rules_free(RuleSet* set);
