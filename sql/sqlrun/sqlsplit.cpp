// Splitting of an sqlrun file into statements (see sqlsplit.h).
#include "sql/sqlrun/sqlsplit.h"

// Splits the file's text into statements (see sqlsplit.h).
std::vector<SqlrunStatement> sqlrun_split(const std::string& text) {
  std::vector<SqlrunStatement> out;
  SqlrunStatement cur{"", 0, 0};
  int line = 1;
  int quote_line = 0;
  char quote = 0;
  auto finish = [&]() {
    if (cur.text.find_first_not_of(' ') != std::string::npos) out.push_back(cur);
    cur = SqlrunStatement{"", 0, 0};
  };
  bool line_comment = false, block_comment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      line_comment = false;
      if (cur.line != 0) cur.text += ' ';
      continue;
    }
    // Comments outside quoted texts: "--" to the end of the line, "/* */"
    // over any number of lines; each reads as one blank.
    if (line_comment) continue;
    if (block_comment) {
      if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
        block_comment = false;
        ++i;
        if (cur.line != 0) cur.text += ' ';
      }
      continue;
    }
    if (!quote && c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      line_comment = true;
      continue;
    }
    if (!quote && c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      block_comment = true;
      ++i;
      continue;
    }
    if (c == '\t' || c == '\r') c = ' ';
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == ';') {
      finish();
      continue;
    } else if (c == '\'' || c == '"') {
      quote = c;
      quote_line = line;
    }
    if (cur.line == 0 && c != ' ') cur.line = line;
    if (cur.line != 0) cur.text += c;
  }
  if (quote) cur.open_quote = quote_line;
  finish();
  return out;
}
