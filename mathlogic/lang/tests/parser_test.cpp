// Parser: postfix cell sequences of fixture sources and the reports, with
// file and line, of faulty ones.
#include <gtest/gtest.h>

#include <string>

#include "mathlogic/lang/lexer.h"
#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/lang/tests/langfix.h"

namespace {

const char kDecl[] = "DECLARE INT a, b, c, d, e, x\n";

// Wraps the expression in an assignment to x inside procedure p and returns the cells of p as
// text. The checks are EXPECT because an ASSERT can't be used in a function that returns a value;
// a faulty expression therefore still yields its cells, and the caller's comparison shows them.
std::string expr_cells(const std::string& expr) {
  langfix::Ctx f;
  EXPECT_EQ(f.parse(std::string(kDecl) + "PROC p\nBEGIN\nx = " + expr + "\nEND\n"), 1);
  EXPECT_EQ(f.reports(), "") << expr;
  return langfix::cell_text(f.ctx, "p");
}

// The cell order shows the binding: in the first case XOR comes out before POW, MUL and ADD, so ~
// binds tightest of the four. NOT and the minus sign take just their operand: -a ^ 2 is (-a) ^ 2,
// and NOT a = b compares NOT a with b. Comparisons group from the left, so a < b < c is (a < b) <
// c.
TEST(Parser, ExpressionsArePostfixByBindingLevel) {
  struct Case {
    const char* expr;
    const char* cells;
  } cases[] = {
      {"a + b * c ^ d ~ e", "IVAR:a IVAR:b IVAR:c IVAR:d IVAR:e XOR POW MUL ADD"},
      {"NOT a = b", "IVAR:a NOT IVAR:b EQ"},
      {"-a ^ 2", "IVAR:a NEG INT:2 POW"},
      {"a < b < c", "IVAR:a IVAR:b LT IVAR:c LT"},
      {"a OR b AND c", "IVAR:a IVAR:b IVAR:c AND OR"},
      {"(a + b) MOD !c", "IVAR:a IVAR:b ADD IVAR:c BNEG MOD"},
      {"ABS(a) + LEN(\"q\")", "IVAR:a ABS STRING:\"q\" LENSTR ADD"},
      {"RND() + ARGCNT", "RND ARGCNT ADD"},
  };
  // The target cell EQ:x stands before the expression although the store runs last. The generator
  // reads the target from it, writes the expression and then the store.
  for (const Case& c : cases)
    EXPECT_EQ(expr_cells(c.expr), std::string("EQ:x ") + c.cells + " DOT:4") << c.expr;
}

TEST(Parser, StatementsCarryBlocksAndTerminators) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse(std::string(kDecl) +
                    "PROC p(INT n, STRING s)\nBEGIN\n"
                    "IF a THEN\n  x == 1\nELSE\n  x = 2\nENDIF\n"
                    "WHILE a > 0\n  a = a - 1\nWEND\n"
                    "PRINT a, s\nLOCK\nEND\n"),
            1);
  EXPECT_EQ(f.reports(), "");
  EXPECT_EQ(langfix::cell_text(f.ctx, "p"),
            "IF IVAR:a BEGIN DOT:4 FWRITE:x INT:1 DOT:5 END ELSE BEGIN DOT:6 EQ:x INT:2 "
            "DOT:7 END DOT:8 WHILE IVAR:a INT:0 GT BEGIN DOT:9 EQ:a IVAR:a INT:1 SUB DOT:10 "
            "END DOT:11 PRINT IVAR:a COMMA SVAR:s DOT:12 LOCK DOT:13");
  // cell_text leaves out the head of the procedure, so the T_PROC and T_PARM cells are looked at
  // one by one here.
  auto cells = langfix::cells_of(f.ctx, "p");
  ASSERT_GE(cells.size(), 3u);
  EXPECT_EQ(cells[0].first, T_PROC);
  // A caller pushes n and then s, which puts s on top of the run-time stack. Parameters are popped
  // in cell order, so s has to be the first.
  EXPECT_EQ(cells[1], std::make_pair(static_cast<int>(T_PARM), std::string("s")));  // last first
  EXPECT_EQ(cells[2], std::make_pair(static_cast<int>(T_PARM), std::string("n")));
}

TEST(Parser, MultiDefinitionSkipsTheWholeBody) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("PROC p\nBEGIN\nEND\nPROC p\nBEGIN\n BEGIN\n nonsense here\n END\nEND\n"
                    "PROC q\nBEGIN\nEND\n"),
            1);
  EXPECT_NE(f.reports().find("main.prg(4)"), std::string::npos) << f.reports();
  EXPECT_NE(f.reports().find("defined twice"), std::string::npos);
  EXPECT_EQ(f.said.size(), 1u) << f.reports();
  EXPECT_NE(sym_lookup(f.ctx, "q"), nullptr);
}

TEST(Parser, DeclaredAndDefinedParameterCountsMustAgree) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("DECLARE PROC p(INT, INT)\nPROC p(INT a, INT b, INT c)\nBEGIN\nEND\n"), 1);
  ASSERT_EQ(f.said.size(), 1u);
  EXPECT_NE(f.said[0].find("main.prg(2)"), std::string::npos) << f.said[0];
  EXPECT_NE(f.said[0].find("wrong number of arguments"), std::string::npos);
}

// SUBSTR takes three arguments and gets two. The INT:0 fills the third place, so the operator
// still finds three operands on the stack although an error has been reported.
TEST(Parser, MissingFunctionArgumentsBecomeZeroCells) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("DECLARE STRING s\nPROC p\nBEGIN\ns = SUBSTR(s, 1)\nEND\n"), 1);
  ASSERT_EQ(f.said.size(), 1u);
  EXPECT_NE(f.said[0].find("main.prg(4)"), std::string::npos);
  EXPECT_NE(f.said[0].find("function arguments missing"), std::string::npos);
  EXPECT_EQ(langfix::cell_text(f.ctx, "p"), "EQ:s SVAR:s INT:1 INT:0 SUBSTR DOT:4");
}

TEST(Parser, RecoverySkipsPastABeginEndPair) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("DECLARE INT x\nPROC p\nBEGIN\n+ { x = 1 } x = 2\nx = 3\nEND\n"), 1);
  ASSERT_EQ(f.said.size(), 1u) << f.reports();
  EXPECT_NE(f.said[0].find("variable expected"), std::string::npos);
  EXPECT_EQ(langfix::cell_text(f.ctx, "p"), "DOT:4 EQ:x INT:3 DOT:5");
}

TEST(Parser, ReportsCarryFileLineAndToken) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"IF x\nENDIF", "(5) : THEN expected"},
      {"y = 1", "(5) : variable expected : 'y'"},
      {"x 1", "(5) : '=' expected : '1'"},
      {"x = )", "(5) : invalid expression : ')'"},
      {"x = q + 1", "(5) : undefined variable or tag : 'q'"},
      {"LINE x", "(5) : undefined statement"},
      {"INPUT \"?\", buf", "(5) : variable expected : 'buf'"},
      {"x = ?x", "(5) : '?' needs a tag"},
      {"x = 1 2", "(5) : statement does not end"},
      {"x = 99999999999", "(5) : invalid number : '99999999999'"},
  };
  for (const Case& c : cases) {
    langfix::Ctx f;
    ASSERT_EQ(f.parse(std::string("DECLARE INT x, buf\n\nPROC p\nBEGIN\n") + c.body + "\nEND\n"),
              1);
    // A substring is searched for because a faulty line may lead to further reports behind the
    // wanted one.
    EXPECT_NE(f.reports().find(std::string("main.prg") + c.want), std::string::npos)
        << c.body << "\n" << f.reports();
    EXPECT_GT(f.ctx->errors, 0) << c.body;
  }
}

TEST(Parser, DeepNestingIsRefusedNotOverflowed) {
  langfix::Ctx f;
  std::string deep = "x = " + std::string(450, '(') + "1" + std::string(450, ')') + "\n";
  std::string ifs;
  for (int i = 0; i < 300; ++i) ifs += "IF x THEN\n";
  ASSERT_EQ(f.parse("DECLARE INT x\nPROC p\nBEGIN\n" + deep + ifs + "END\n"), 1);
  EXPECT_NE(f.reports().find("main.prg(4) : expressions or statements nested too deeply"),
            std::string::npos);
  // The depth counter must be back at 0 even after a refusal, so a level that was entered has to
  // be left on the error path too.
  EXPECT_EQ(f.ctx->nest, 0);
}

TEST(Parser, LongProcedureSpansBlocksAndReadsBackWhole) {
  langfix::Ctx f;
  std::string src = "DECLARE INT x\nPROC big\nBEGIN\n";
  std::string want;
  for (int i = 0; i < 300; ++i) {
    src += "x = " + std::to_string(i) + "\n";
    want += (want.empty() ? "" : " ") + std::string("EQ:x INT:") + std::to_string(i) + " DOT:" +
            std::to_string(4 + i);
  }
  ASSERT_EQ(f.parse(src + "END\n"), 1);
  EXPECT_EQ(f.reports(), "");
  EXPECT_EQ(langfix::cell_text(f.ctx, "big"), want);  // 900 cells over two blocks
  PrgSymbol* s = sym_lookup(f.ctx, "big");
  // The block list starts with the newest block, so next is the one that was filled first. Its
  // last but one cell is the jump to the block that continues it.
  ASSERT_NE(s->body->blocks->next, nullptr);
  EXPECT_EQ(s->body->blocks->next->cells[LOOM_BLOCK_CELLS - 2].code, T_JUMP);
}

// The closing word is matched in lower case, with leading blanks and trailing text allowed, so
// Cend stays in the block as C text. What follows CBEGIN on its line is dropped. A C line becomes
// one cell that keeps its indentation and line end, because the generator copies it out unchanged;
// it gets no DOT.
TEST(Parser, CBlockEndsAtCendButNotAtCapitalisedCend) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("PROC p\nBEGIN\nCBEGIN ignored\n  int i = 0;\nCend\n  i++;\n  cend x\n"
                    "LOCK\nEND\n"),
            1);
  EXPECT_EQ(f.reports(), "");
  EXPECT_EQ(langfix::cell_text(f.ctx, "p"),
            "CCODE:  int i = 0;\n CCODE:Cend\n CCODE:  i++;\n LOCK DOT:8");
}

TEST(Parser, IncludesNestThirtyTwoDeepButNotThirtyThree) {
  for (int depth : {32, 33}) {
    langfix::Ctx f;
    for (int i = 1; i <= depth; ++i) {
      // A file includes the next one before it declares its own variable, so v32 exists only if
      // the deepest file was reached, and after only if the parser came back to the main file.
      std::string next = i < depth ? "INCLUDE \"inc" + std::to_string(i + 1) + ".prg\"\n" : "";
      f.write("inc" + std::to_string(i) + ".prg",
              next + "DECLARE INT v" + std::to_string(i) + "\n");
    }
    // The result is 1 even when the parse ended in a fatal error, so ctx->fatal has to be looked
    // at separately.
    ASSERT_EQ(f.parse("INCLUDE \"inc1.prg\"\nDECLARE INT after\n"), 1);
    if (depth == 32) {
      EXPECT_EQ(f.ctx->fatal, 0) << f.ctx->fatal_text;
      EXPECT_NE(sym_lookup(f.ctx, "v32"), nullptr);
      EXPECT_NE(sym_lookup(f.ctx, "after"), nullptr);
      EXPECT_EQ(f.reports(), "");
    } else {
      EXPECT_EQ(f.ctx->fatal, 1);
      EXPECT_STREQ(f.ctx->fatal_key, "INCTODEEP");
      EXPECT_NE(std::string(f.ctx->fatal_text).find("inc33.prg"), std::string::npos);
      EXPECT_EQ(f.reports(), "include files nested too deeply");
    }
  }
}

TEST(Parser, IncludedFileKeepsLineNumbersOfBoth) {
  langfix::Ctx f;
  f.write("inc.prg", "\n\nDECLARE INT 5\n");
  ASSERT_EQ(f.parse("\nINCLUDE \"inc.prg\"\n\nPROC p\nBEGIN\nq = 1\nEND\n"), 1);
  ASSERT_EQ(f.said.size(), 2u) << f.reports();
  EXPECT_NE(f.said[0].find("inc.prg(3)"), std::string::npos) << f.said[0];
  EXPECT_NE(f.said[1].find("main.prg(6)"), std::string::npos) << f.said[1];
}

// CFUNC and LONG apply to the whole list, so g gets them although it follows a comma and has no
// parameter list. The flags are compared as a whole, which also rules out a second return type.
TEST(Parser, EveryNameOfACFunctionListIsACFunction) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("DECLARE CFUNC LONG f(INT), g\nDECLARE PROC h, k(STRING)\n"), 1);
  EXPECT_EQ(f.reports(), "");
  for (const char* n : {"f", "g"}) {
    PrgSymbol* s = sym_lookup(f.ctx, n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->type, T_CFUNC) << n;
    EXPECT_EQ(s->flags, SYM_CF_LONG) << n;
  }
  EXPECT_EQ(sym_lookup(f.ctx, "f")->body->nparams, 1);
  EXPECT_EQ(sym_lookup(f.ctx, "h")->type, T_PROC);
  // A parameter type is stored as the code of a variable, T_SVAR for STRING. The call generator
  // picks the stack accessor from that code.
  EXPECT_EQ(sym_lookup(f.ctx, "k")->body->param_types->type, T_SVAR);
}

// In order: a constant named like a variable, a parameter named like a global, a keyword in place
// of a parameter type, and an include file that doesn't exist. The message key is compared, not
// the text.
TEST(Parser, FatalConditionsEndTheParse) {
  struct Case {
    const char* src;
    const char* key;
  } cases[] = {
      {"DECLARE INT k\nCONST k = 1\n", "FATALERR"},
      {"DECLARE INT k\nPROC p(INT k)\nBEGIN\nEND\n", "PROCMULTDEF"},
      {"PROC p(BEGIN)\nBEGIN\nEND\n", "WRONGTYPE"},
      {"INCLUDE \"nothere.prg\"\n", "INCOPNERR"},
  };
  for (const Case& c : cases) {
    langfix::Ctx f;
    ASSERT_EQ(f.parse(c.src), 1);
    EXPECT_EQ(f.ctx->fatal, 1) << c.src;
    EXPECT_STREQ(f.ctx->fatal_key, c.key) << c.src;
  }
}

// The = of CONST is optional, and the minus sign belongs to the constant, which gives the single
// cell INT:-5 and no NEG. The local declaration of g adds nothing to the locals, so the assignment
// stores into the global.
TEST(Parser, ConstantsAndLocalsOfGlobalNames) {
  langfix::Ctx f;
  ASSERT_EQ(f.parse("CONST lim = -5\nCONST lim 7\nDECLARE INT g\n"
                    "PROC p\nBEGIN\nDECLARE INT g, l\ng = lim + l\nEND\n"),
            1);
  EXPECT_EQ(f.reports(), "");
  PrgSymbol* lim = sym_lookup(f.ctx, "lim");
  ASSERT_NE(lim, nullptr);
  EXPECT_STREQ(lim->text, "-5");  // the first value is kept
  EXPECT_EQ(langfix::cell_text(f.ctx, "p"), "EQ:g INT:-5 IVAR:l ADD DOT:7");
  PrgSymbol* p = sym_lookup(f.ctx, "p");
  ASSERT_NE(p->body->locals, nullptr);
  EXPECT_STREQ(p->body->locals->name, "l");  // g is the global
  EXPECT_EQ(p->body->locals->next, nullptr);
}

// A constant subscript of a variable array outside its declared size is
// refused when the procedure is translated, in a read and in a store, local
// or global; computed subscripts are left to the run-time check.
TEST(Parser, ConstantSubscriptsOutOfRangeAreRefused) {
  struct Case {
    const char* stmt;
    const char* report;  // "" when the statement is accepted
  } cases[] = {
      {"x = v[3]", "main.prg(6) : array subscript out of range : 'v[3], declared v[3]'"},
      {"v[-1] = 1", "main.prg(6) : array subscript out of range : 'v[-1], declared v[3]'"},
      {"x = v[30000]", "array subscript out of range : 'v[30000], declared v[3]'"},
      {"v[-30000] = x", "array subscript out of range : 'v[-30000], declared v[3]'"},
      {"x = v[70000]", "array subscript out of range : 'v[70000], declared v[3]'"},
      {"x = w[1][4]", "array subscript out of range : 'w[..][4], declared w[2][4]'"},
      {"w[2][0] = 1", "array subscript out of range : 'w[2][..], declared w[2][4]'"},
      {"x = g[5]", "array subscript out of range : 'g[5], declared g[5]'"},
      {"x = v[lim]", "array subscript out of range : 'v[7], declared v[3]'"},
      {"x = v[3.5]", "array subscript out of range : 'v[3.5], declared v[3]'"},
      {"x = v[0] + v[2] + w[1][3] + g[4] + v[2.9] + v[-0.5]", ""},
      {"x = v[x + 5] + v[-x] + w[x][x * 9]", ""},
  };
  for (const Case& c : cases) {
    langfix::Ctx f;
    ASSERT_EQ(f.parse(std::string("CONST lim = 7\nDECLARE INT g[5]\nPROC p\nBEGIN\n"
                                  "DECLARE INT x, v[3], w[2][4]\n") +
                      c.stmt + "\nEND\n"),
              1);
    std::string all = f.reports();
    if (*c.report) {
      EXPECT_EQ(f.ctx->errors, 1) << c.stmt << "\n" << all;
      EXPECT_NE(all.find(c.report), std::string::npos) << c.stmt << "\n" << all;
    } else {
      EXPECT_EQ(all, "") << c.stmt;
    }
  }
}

}  // namespace
