// The fuzz target's dictionary (sql_fuzz.dict) holds every word and symbol
// of the lexer's token table, so that a word added to the table reaches the
// fuzzer too.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "sql/sql_lex.h"
#include "testing/kxtest.h"

namespace {

// The entries of a libFuzzer dictionary: the quoted text of each line that
// is not a comment, with \\, \" and \xNN escapes resolved.
std::set<std::string> dictionary_entries(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos) continue;
    std::string entry;
    for (size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        if (line[i] == 'x' && i + 2 < line.size()) {
          entry += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
          continue;
        }
      }
      entry += line[i];
    }
    out.insert(entry);
  }
  return out;
}

TEST(SqlFuzzDict, HoldsEveryEntryOfTheTokenTable) {
  const std::set<std::string> dict =
      dictionary_entries(kxt::read_file(std::string(KX_SOURCE_DIR) + "/sql/tests/sql_fuzz.dict"));
  ASSERT_GE(dict.size(), static_cast<size_t>(SQL_KEYWORD_COUNT));
  for (const SqlKeyword& k : sql_keywords) EXPECT_EQ(dict.count(k.word), 1u) << k.word;
}

}  // namespace
