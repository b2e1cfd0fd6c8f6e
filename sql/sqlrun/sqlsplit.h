// Splitting of an sqlrun file's text into statements: a statement ends at a
// ';' outside a quoted text ('...' or "..."), tabs and line ends read as
// blanks, and outside quoted texts "--" starts a comment to the end of its
// line and "/*" one to the next "*/" (each reads as one blank). Statements
// of blanks only are left out.
#pragma once

#include <string>
#include <vector>

struct SqlrunStatement {
  std::string text;
  int line;        // line of the file where the statement starts
  int open_quote;  // line of a quote left open at the end of the file, or 0
};

std::vector<SqlrunStatement> sqlrun_split(const std::string& text);
