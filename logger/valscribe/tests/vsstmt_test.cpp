// The log statement parser: a table of statements with what they parse to,
// and the syntax errors the statement language has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/valscribe/vsstmt.h"

namespace {

// One row of the table: a statement text and the fields its parse must give. In a row of kind 0
// only the text counts, since the loop goes on to the next row before it compares the other
// fields.
struct Case {
  const char* text;
  int16_t kind;  // 0: a syntax error
  // For EVERY this is the unit, 0 to 3 for seconds, minutes, hours and days; otherwise one of the
  // VS_MODE_ values. "EVERY 2 hours" gives mode 2 and count 2, which the logger turns into a
  // period of 2 * 3600 = 7200 seconds.
  int16_t mode;
  uint32_t count;
  // Empty when the statement names no table; the logger then takes its first job for a LOG.
  const char* table;
  const char* trigger;
  std::vector<std::string> tags;
};

TEST(VsStatement, ParsesAndRefuses) {
  const Case cases[] = {
      {"log (flow1, flow2) every 5 min to hist1", VS_STMT_LOG, 1, 5, "hist1", "", {"flow1", "flow2"}},
      {"LOG (level)", VS_STMT_LOG, VS_MODE_EXCEPTION, 0, "", "", {"level"}},
      {"Log (Level) To Hist1", VS_STMT_LOG, VS_MODE_EXCEPTION, 0, "Hist1", "", {"Level"}},
      {"LOG (a[2], b[1][3].x) ON trig[0] TO t1", VS_STMT_LOG, VS_MODE_ON, 0, "t1", "trig[0]", {"a[2]", "b[1][3].x"}},
      {"LOG (a) EVERY 10 S TO t", VS_STMT_LOG, 0, 10, "t", "", {"a"}},
      {"LOG (a) EVERY 2 hours TO t", VS_STMT_LOG, 2, 2, "t", "", {"a"}},
      {"LOG (a) EVERY 1 DaYs TO t", VS_STMT_LOG, 3, 1, "t", "", {"a"}},
      {"LOG (a)\tEVERY 1\nMIN TO t", VS_STMT_LOG, 1, 1, "t", "", {"a"}},
      {"REMOVE (level) ALL FROM *", VS_STMT_REMOVE, VS_MODE_ALL, 0, "*", "", {"level"}},
      {"REMOVE (a, b)", VS_STMT_REMOVE, VS_MODE_EXCEPTION, 0, "", "", {"a", "b"}},
      {"remove (a) from t1 trigger", VS_STMT_REMOVE, VS_MODE_TRIGGER, 0, "t1", "", {"a"}},
      {"REMOVE (a) INTERVAL FROM t1", VS_STMT_REMOVE, VS_MODE_INTERVAL, 0, "t1", "", {"a"}},
      {"REMOVE (a) EVERY 5 MINUTES FROM t1", VS_STMT_REMOVE, 1, 5, "t1", "", {"a"}},
      {"REMOVE (a) EXCEPTION FROM 1x", VS_STMT_REMOVE, VS_MODE_EXCEPTION, 0, "1x", "", {"a"}},
      // Syntax errors.
      {"LOG (a) EVERY 5 X TO t", 0, 0, 0, "", "", {}},
      {"REMOVE (p1) ON t1 FROM hist1", 0, 0, 0, "", "", {}},
      {"LOG (a) EVERY 5 MINUTESX TO t", 0, 0, 0, "", "", {}},
      {"LOG (a) EVERY 0 S TO t", 0, 0, 0, "", "", {}},
      {"LOG (a) EVERY 1.5 S TO t", 0, 0, 0, "", "", {}},
      {"LOG (a) EVERY 99999999999 S TO t", 0, 0, 0, "", "", {}},
      {"LOG (a) EVERY 5 MIN", 0, 0, 0, "", "", {}},
      {"LOG (a) TO 1t", 0, 0, 0, "", "", {}},
      {"LOG (a) TO t extra", 0, 0, 0, "", "", {}},
      {"LOG (a, ) TO t", 0, 0, 0, "", "", {}},
      {"LOG a TO t", 0, 0, 0, "", "", {}},
      {"LOG ()", 0, 0, 0, "", "", {}},
      {"LOG (1a)", 0, 0, 0, "", "", {}},
      {"LOG (a[)", 0, 0, 0, "", "", {}},
      {"LOG (a[1]b)", 0, 0, 0, "", "", {}},
      {"LOG (a[[1]])", 0, 0, 0, "", "", {}},
      {"LOG (a])", 0, 0, 0, "", "", {}},
      {"LOG (abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij)", 0, 0, 0, "", "", {}},
      {"LOG (a) TO abcdefghijabcdefghijabcdefghijabc", 0, 0, 0, "", "", {}},
      {"REMOVE (a) ALL FROM t ALL", 0, 0, 0, "", "", {}},
      {"REMOVE (a) FROM", 0, 0, 0, "", "", {}},
      {"SELECT (a)", 0, 0, 0, "", "", {}},
      {"", 0, 0, 0, "", "", {}},
  };
  // Each message carries the row's text, because the line number alone does not tell which row
  // failed.
  for (const Case& c : cases) {
    VsStatement s;
    const int rc = vs_parse_statement(c.text, &s);
    if (c.kind == 0) {
      EXPECT_EQ(rc, -1) << c.text;
      // A refused statement must report no tags, even when the error comes after a good tag list,
      // as in "LOG (a) TO t extra".
      EXPECT_EQ(s.ntags, 0) << c.text;
      // The statement is freed after a refusal too, as the logger's run_statement does.
      vs_free_statement(&s);
      continue;
    }
    // ASSERT ends the whole test here, so the rows after a wrongly refused statement do not run;
    // the EXPECT checks below let the loop go on.
    ASSERT_EQ(rc, 0) << c.text;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.mode, c.mode) << c.text;
    EXPECT_EQ(s.count, c.count) << c.text;
    EXPECT_STREQ(s.table, c.table) << c.text;
    EXPECT_STREQ(s.trigger, c.trigger) << c.text;
    // Copied into strings so that the comparison is by content and order, not by pointer.
    std::vector<std::string> tags(s.tags, s.tags + s.ntags);
    EXPECT_EQ(tags, c.tags) << c.text;
    vs_free_statement(&s);
  }
}

// The text is read from a copy: the caller's statement stays as written.
TEST(VsStatement, LeavesTheTextAlone) {
  const std::string text = "LOG (\"a\", b;c) TO t";
  // The parser gets a pointer into this second string, so a write through it would show as a
  // difference from the first.
  std::string copy = text;
  VsStatement s;
  // This text is refused, so the check covers the error path.
  EXPECT_EQ(vs_parse_statement(copy.c_str(), &s), -1);
  EXPECT_EQ(copy, text);
  vs_free_statement(&s);
}

}  // namespace
