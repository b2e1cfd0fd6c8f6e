// Log statements of the data point logger, as operators write them into
// its command tag and as valscribe.dyn holds them:
//
//   LOG ( tag [, tag]... ) [ EVERY count unit | ON trigger-tag ] TO table
//   LOG ( tag [, tag]... )
//   REMOVE ( tag [, tag]... ) [ mode-word | EVERY count unit ] FROM table [ mode-word ]
//   REMOVE ( tag [, tag]... )
//
// Keywords in any case; mode-word ALL, EXCEPTION, INTERVAL or TRIGGER; unit
// a leading part of SECONDS, MINUTES, HOURS or DAYS; a REMOVE's table "*"
// means every table. The text is read with the SQL engine's lexer. This is
// syntax only: tag names are resolved to tag ids by the caller.
#pragma once

#include <cstdint>

enum : int16_t { VS_STMT_LOG = 11, VS_STMT_REMOVE = 12 };

// Modes: 0..3 an interval in seconds, minutes, hours or days (EVERY).
enum : int16_t {
  VS_MODE_EXCEPTION = 4,
  VS_MODE_ON = 5,
  VS_MODE_INTERVAL = 6,
  VS_MODE_TRIGGER = 7,
  VS_MODE_ALL = 8,
};

constexpr int VS_TAGNAME_MAX = 48;
constexpr int VS_TABLE_MAX = 32;

using VsTagName = char[VS_TAGNAME_MAX + 1];

struct VsStatement {
  int16_t kind;  // VS_STMT_*
  int16_t mode;
  uint32_t count;  // modes 0..3
  char table[VS_TABLE_MAX + 1];  // "" none: the first job's table
  VsTagName trigger;             // mode VS_MODE_ON
  int ntags;
  VsTagName* tags;  // in the order written; owned by the statement
};

// Parses one statement (the text is not changed). 0, or -1 for a syntax
// error (the statement is then empty). vs_free_statement in either case.
int vs_parse_statement(const char* text, VsStatement* out);
void vs_free_statement(VsStatement* s);

// True for a tag name: a word that begins with a letter, at most
// VS_TAGNAME_MAX characters, each "[" followed by digits and "]", each "]"
// by the end, "." or "[".
bool vs_tag_name_ok(const char* name);

// One line of valscribe.dyn made ready in place: a "\" ends its text and
// marks the line as continued, every control character becomes a blank.
// True when the line holds more than blanks.
bool vs_dyn_line(char* line, bool* continued);
