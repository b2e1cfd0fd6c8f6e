// Source reader and lexer: tokens of short texts, numbers, C blocks,
// includes and the limits of lines and literals.
#include <gtest/gtest.h>

#include <string>

#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/lang/tests/langfix.h"

namespace {

// "NAME:text" per token up to the end of the file (T_DOT as ".").
std::string tokens(langfix::Ctx& f, const std::string& src) {
  // Closing the source at the end lets a test call this repeatedly on one fixture, where symbols
  // declared earlier stay known. Statement ends print as a bare dot whatever their text, so a
  // semicolon, a line end and the end of the file look alike.
  f.write("lex.prg", src);
  EXPECT_EQ(open_source(f.ctx, f.dir.file("lex.prg").c_str()), 0);
  std::string out;
  char text[LOOM_TEXT_SIZE];
  for (int code; (code = next_token(f.ctx, text)) != T_EOF;) {
    const char* n = token_name(code);
    std::string name = n ? std::string(n).substr(2) : std::to_string(code);
    if (!out.empty()) out += " ";
    out += code == T_DOT ? "." : name + ":" + text;
  }
  close_source(f.ctx);
  return out;
}

TEST(Lexer, TokensOfShortTexts) {
  // Undeclared names come out as BADTOK. The rows also pin down that a run of empty lines yields
  // one terminator, that a backslash joins lines only at a line end, and that 12abc splits after
  // the digits. The member row expects 367 because that code has no token name.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a == b", "BADTOK:a FWRITE:== BADTOK:b ."},
      {"a =< b => c", "BADTOK:a LE:=< BADTOK:b GE:=> BADTOK:c ."},
      {"!a != b <> c", "BNEG:! BADTOK:a NE:!= BADTOK:b NE:<> BADTOK:c ."},
      {"a ~ b ^ c & d | e", "BADTOK:a XOR:~ BADTOK:b POW:^ BADTOK:c BAND:& BADTOK:d BOR:| BADTOK:e ."},
      {"{ } [ ] ( ) , ? ;", "BEGIN:{ END:} OBRACE:[ CBRACE:] OPAREN:( CPAREN:) COMMA:, CHNG:? ."},
      {"x = \"a\\\"b\"", "BADTOK:x EQ:= STRING:\"a\\\"b\" ."},
      {"x = \"a\\\\\" y", "BADTOK:x EQ:= STRING:\"a\\\\\" BADTOK:y ."},
      {"if Then ELSE", "IF:if THEN:Then ELSE:ELSE ."},
      {"a # comment\n\n\nb", "BADTOK:a . BADTOK:b ."},
      {"a ' comment", "BADTOK:a ."},
      {"a + \\\n b", "BADTOK:a ADD:+ BADTOK:b ."},
      {"a \\ b", "BADTOK:a BADTOK:\\ BADTOK:b ."},
      {"n$x:y@z", "BADTOK:n_x_y_z ."},
      {"arr[1].member .5", "BADTOK:arr OBRACE:[ NUMBER:1 CBRACE:] 367:.member NUMBER:.5 ."},
      {"0x1FL 1.5e+2 12abc", "NUMBER:0x1FL NUMBER:1.5e+2 NUMBER:12 BADTOK:abc ."},
      {"last", "BADTOK:last ."},
  };
  for (const Case& c : cases) {
    // A new fixture per row keeps symbols and reports of one case out of the next.
    langfix::Ctx f;
    EXPECT_EQ(tokens(f, c.src), c.want) << c.src;
  }
}

TEST(Lexer, LastLineWithoutLineEndReadsLikeOneWithIt) {
  langfix::Ctx f;
  EXPECT_EQ(tokens(f, "a = 1\nb = 2"), tokens(f, "a = 1\nb = 2\n"));
}

TEST(Lexer, KeywordOfAnotherCaseButVariableNamesKeepTheirCase) {
  langfix::Ctx f;
  // Parsing the declaration first enters Count as a variable; count differs in case and therefore
  // stays unknown, while the keyword matches in either spelling.
  ASSERT_EQ(f.parse("DECLARE INT Count\n"), 1);
  EXPECT_EQ(tokens(f, "declare Count count"), "DECL:declare IVAR:Count BADTOK:count .");
}

TEST(Lexer, NumbersConvert) {
  // The prefix selects the base: 017 is 1 * 8 + 7 = 15 and 0b101 is 5. The short range is
  // symmetric, so -32768 already becomes T_LONG. Hexadecimal may fill all 32 bits, which makes
  // 0xFFFFFFFF equal -1.
  struct Case {
    const char* text;
    int code;
    double value;
  } cases[] = {
      {"0x1F", T_INT, 31},   {"0x1FL", T_LONG, 31},  {"017", T_INT, 15},
      {"0b101", T_INT, 5},   {"0d19", T_INT, 19},    {"1.5e2", T_FLOAT, 150.0},
      {"32767", T_INT, 32767}, {"32768", T_LONG, 32768}, {"-32768", T_LONG, -32768},
      {"-32767", T_INT, -32767}, {"0", T_INT, 0},    {"7l", T_LONG, 7},
      {"2147483647", T_LONG, 2147483647.0}, {"0xFFFFFFFF", T_LONG, -1},
      {"3.14159265358979", T_FLOAT, 3.14159265358979},
  };
  langfix::Ctx f;
  for (const Case& c : cases) {
    TokenCell cell{};
    ASSERT_EQ(lex_convert_number(f.ctx, c.text, &cell), c.code) << c.text;
    // The expected code picks the field to read, which is valid because the assertion above has
    // stopped the test on any other code. Every 32-bit integer is exact as a double, so one
    // comparison serves all three types.
    double v = c.code == T_INT ? cell.v.i : c.code == T_LONG ? cell.v.l : cell.v.f;
    EXPECT_EQ(v, c.value) << c.text;
  }
  EXPECT_EQ(f.said.size(), 0u);
  // Leftover characters and values beyond 32 bits or a double are refused.
  struct Bad {
    // 019 fails because 9 is no octal digit. 2147483648 is one above the largest signed 32-bit
    // value, and 0x100000000 needs 33 bits.
    const char* text;
    const char* key_text;
  } bad[] = {{"019", "invalid digit"}, {"0x1G", "invalid digit"}, {"1.5x", "invalid digit"},
             {"4294967296", "invalid number"}, {"2147483648", "invalid number"},
             {"0x100000000", "invalid number"}, {"1e999", "invalid number"}};
  for (const Bad& b : bad) {
    TokenCell cell{};
    // Clearing the list makes the count of one below apply to this text alone.
    f.said.clear();
    EXPECT_EQ(lex_convert_number(f.ctx, b.text, &cell), 0) << b.text;
    ASSERT_EQ(f.said.size(), 1u) << b.text;
    EXPECT_NE(f.said[0].find(b.key_text), std::string::npos) << f.said[0];
  }
}

TEST(Lexer, LongLiteralKeepsItsClosingQuoteAndNoOddBackslashRun) {
  langfix::Ctx f;
  std::string body(126, 'x');
  // 126 x, then two backslashes that the cut at 127 would split.
  std::string t = tokens(f, "s = \"" + body + "\\\\tail\"");
  size_t at = t.find("STRING:");
  ASSERT_NE(at, std::string::npos);
  // The seven characters of "STRING:" are skipped and the literal runs up to the next blank, which
  // works because the body contains none.
  std::string lit = t.substr(at + 7, t.find(' ', at) - at - 7);
  // Keeping 127 characters would leave a single backslash before the closing quote and so escape
  // it. The cut therefore falls back to 126, whereas the plain text below keeps the full 127.
  EXPECT_EQ(lit, "\"" + body + "\"");
  std::string plain(200, 'y');
  t = tokens(f, "s = \"" + plain + "\"");
  EXPECT_NE(t.find("STRING:\"" + std::string(127, 'y') + "\" ."), std::string::npos) << t;
}

TEST(Lexer, StringAcrossLineEndIsReportedAndClosed) {
  langfix::Ctx f;
  // The literal is closed at the line end, and the next line is read as usual instead of being
  // swallowed by the string.
  EXPECT_EQ(tokens(f, "s = \"open\nb"), "BADTOK:s EQ:= STRING:\"open\" . BADTOK:b .");
  ASSERT_EQ(f.said.size(), 1u);
  EXPECT_NE(f.said[0].find("lex.prg(1)"), std::string::npos) << f.said[0];
}

TEST(Lexer, OverlongLineIsReportedAndItsRestSkipped) {
  langfix::Ctx f;
  // The line is 1102 characters long, above the limit of 1023 that the report names. The long word
  // is itself cut to 127 characters, and c shows that reading resumes at the next line.
  std::string line = "a " + std::string(1100, 'b');
  EXPECT_EQ(tokens(f, line + "\nc\n"), "BADTOK:a BADTOK:" + std::string(127, 'b') + " . BADTOK:c .");
  ASSERT_EQ(f.said.size(), 1u);
  EXPECT_NE(f.said[0].find("1023"), std::string::npos);
}

TEST(Lexer, KeywordFileStopsAtAnIncompletePair) {
  langfix::Ctx f;
  const char text[] = "FOO 400\nBAR 401 foo 402\nBAZ";
  // The size leaves out the terminating NUL. BAZ has no code after it, so it is not entered, yet
  // the load still returns 0.
  ASSERT_EQ(load_keyword_text(f.ctx, text, sizeof text - 1), 0);
  PrgSymbol* s = sym_lookup(f.ctx, "FOO");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, 402);  // listed twice: the later line wins
  EXPECT_EQ(sym_lookup(f.ctx, "BAZ"), nullptr);
  EXPECT_EQ(sym_lookup(f.ctx, "IF"), nullptr);  // scope 0 was emptied
  EXPECT_EQ(load_keyword_file(f.ctx, f.dir.file("missing.key").c_str()), -1);
}

}  // namespace
