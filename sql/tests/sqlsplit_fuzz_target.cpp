// Fuzz target for sqlrun's statement splitter: the input is a whole file.
// Every statement must start on a line of the file, hold no line end, tab
// or carriage return, and not be blank; each one then goes through the
// engine's parser as sqlrun would hand it on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/sql_parse.h"
#include "sql/sqlrun/sqlsplit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text)
    if (c == '\n') ++lines;
  int last = 0;
  for (const SqlrunStatement& s : sqlrun_split(text)) {
    if (s.line < 1 || s.line > lines || s.line < last) abort();
    if (s.open_quote != 0 && (s.open_quote < s.line || s.open_quote > lines)) abort();
    if (s.text.find_first_of("\n\t\r") != std::string::npos) abort();
    if (s.text.find_first_not_of(' ') == std::string::npos) abort();
    last = s.line;
    std::vector<char> copy(s.text.begin(), s.text.end());
    copy.push_back('\0');
    sql_code = 0;
    sql_free_statement(sql_parse_text(copy.data()));
  }
  return 0;
}
