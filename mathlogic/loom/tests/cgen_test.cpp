// C generator: generated text of small procedures against texts written by
// hand, and the rules of locks, stores, calls and numbers.
#include <gtest/gtest.h>

#include <string>

#include "mathlogic/lang/parser.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/lang/tests/langfix.h"
#include "mathlogic/loom/cgen.h"

namespace {

// Parses `src` with the tags T0 (ordinal 0), T1 (1) and BIG (1234) and
// returns the C of its procedures at the given verbosity.
std::string gen(const std::string& src, int verbosity = 0, langfix::Ctx* keep = nullptr) {
  // With `keep` the caller's context is used, so that its reports, fatal condition and symbols can
  // be looked at after the call.
  langfix::Ctx local;
  langfix::Ctx& f = keep ? *keep : local;
  f.ctx->verbosity = verbosity;
  tag_index_add(&f.ctx->tags, "T0", T_ANA, SYM_TAG, 0x00010000, nullptr, 0, nullptr);
  tag_index_add(&f.ctx->tags, "T1", T_FLP, SYM_TAG, 0x00020000, nullptr, 0, nullptr);
  // Moves the next ordinal so that BIG falls in a later tag list: 1234 / 500 = 2 and 1234 % 500 =
  // 234, hence KXtags2, 234 in the expected texts.
  f.ctx->tags.next_ordinal = 1234;
  tag_index_add(&f.ctx->tags, "BIG", T_DIG, SYM_TAG, 0x00030000, nullptr, 0, nullptr);
  // These are EXPECT checks because gtest's ASSERT macros return without a value, which a function
  // returning a string does not allow.
  EXPECT_EQ(f.parse(src), 1);
  EXPECT_EQ(f.ctx->errors, 0) << f.reports();
  OutBuf out;
  out_init(&out);
  CGen g{f.ctx, &out, 0};
  gen_pending_procedures(&g, f.ctx);
  // The buffer has no data when nothing was generated. The text is copied before out_free releases
  // it.
  std::string text = out.data ? out.data : "";
  out_free(&out);
  return text;
}

TEST(CGen, ProcedureWithLocalsParametersAndNestedBlocks) {
  const char src[] =
      "DECLARE INT x\nDECLARE FLOAT f\n"
      "PROC p(INT n, STRING s)\nBEGIN\nDECLARE LONG l\n"
      "x = n + T0\nWHILE x\n  IF f THEN\n    x = 0\n  ENDIF\nWEND\nEND\n";
  // Locals and parameters appear newest first: l, s, n. Parameters are popped last to first, as
  // the caller pushed them in order and s is on top. The lock opens just before the tag read,
  // after n is pushed, and closes before x is stored. WHILE becomes an endless loop that evaluates
  // its condition inside and breaks, because the condition takes several statements.
  EXPECT_EQ(gen(src),
            "void\tp( void )\n{\n"
            "long\tl;\nchar\ts[MAXMSG];\nshort \tn;\n\n"
            "\tmemset( &l, 0, sizeof( l ) );\n"
            "\tmemset( s, 0, sizeof( s ) );\n"
            "\tmemset( &n, 0, sizeof( n ) );\n\n"
            "\tOldProcname = Procname;\n\tProcname = \"p\";\n"
            "\tmakestr();\n\tstrcpy( s, tos(0)->val.cval);\n\tnfree(pop());\n"
            "\tn = popint();\n"
            "\tclrstack();\n"
            "\tpushint( n );\n\tdolock();\n\tpushdbvar( KXtags0, 0 );\n\tdoadd();\n"
            "\tdounlock(0);\n\tx = popint();\n"
            "\twhile (1)\n\t{\n\t\tclrstack();\n\t\tpushint( x );\n\t\tif ( !popint() )\n"
            "\t\t\tbreak;\n"
            "\t\tclrstack();\n\t\tpushflp( f );\n\t\tif ( popint() )\n\t\t{\n"
            "\t\t\tpushint( 0 );\n\t\t\tx = popint();\n"
            "\t\t}\n\t}\n"
            "\tProcname = OldProcname;\n}\n\n");
}

TEST(CGen, VerbosityTwoAndFourCommentAndTraceSourceLines) {
  // The string holds a percent sign, a comment end and an escaped quote, the characters that need
  // different treatment in a C comment, a printf format and a string constant.
  const char src2[] = "DECLARE INT x\nPROC q(INT a)\nBEGIN\n  x = \"50%*/\\\"\"\nEND\n";
  EXPECT_EQ(gen(src2, 2),
            "void\tq( void )\n{\nshort \ta;\n\n\tmemset( &a, 0, sizeof( a ) );\n\n"
            "\tOldProcname = Procname;\n\tProcname = \"q\";\n\ta = popint();\n\tclrstack();\n"
            "\n\t/* x = \"50%* /\\\"\" */\n"
            "\tpushstr( \"50%*/\\\"\" );\n\tx = popint();\n"
            "\tProcname = OldProcname;\n}\n\n");
  // Level 4 keeps the comment and adds printf calls for entry, parameter values, source lines and
  // exit. In the traced line % is doubled, as the text is a printf format, and quotes and
  // backslashes are escaped once more, so the program prints the line as it was written.
  EXPECT_EQ(gen(src2, 4),
            "void\tq( void )\n{\nshort \ta;\n\n\tmemset( &a, 0, sizeof( a ) );\n\n"
            "\tOldProcname = Procname;\n\tProcname = \"q\";\n"
            "\tprintf(\"\\nTOVREN: Entering procedure: q\\n\");\n"
            "\ta = popint();\n\tprintf( \"a = %d\\n\", a );\n\tprintf(\"\\n\");\n"
            "\tclrstack();\n"
            "\n\t/* x = \"50%* /\\\"\" */\n"
            "\tprintf( \"\\tx = \\\"50%%*/\\\\\\\"\\\"\\n\" );\n"
            "\tpushstr( \"50%*/\\\"\" );\n\tx = popint();\n"
            "\tProcname = OldProcname;\n"
            "\tprintf(\"TOVREN: Leaving procedure: q\\n\");\n}\n\n");
}

// One case of the table below. Matching a fragment keeps a case independent of the procedure's
// opening and closing lines, which other tests compare in full.
struct Snip {
  const char* src;     // declarations and one procedure "p"
  const char* expect;  // must appear in the C text
};

TEST(CGen, StatementRules) {
  // Rules visible in the cases: the last argument of popdbvar is 0 for = and 1 for ==. C function
  // arguments are read in place, the first lying deepest (tosint(1), tosstr(0)), then popped
  // before the result is pushed. For v[1][2] = v[0][1] the target's subscripts are pushed first,
  // so the store pops the value, then 2, then 1. A read out of range still pushes a 0, so the
  // stack keeps its depth. The constant 32768 is one past the largest 16-bit value and goes
  // through pushlong.
  Snip cases[] = {
      // Two tag reads under one lock pair; the write outside it.
      {"PROC p\nBEGIN\nT0 = T0 + T1\nEND\n",
       "\tdolock();\n\tpushdbvar( KXtags0, 0 );\n\tpushdbvar( KXtags0, 1 );\n\tdoadd();\n"
       "\tdounlock(0);\n\tpopdbvar( KXtags0, 0, 0 );\n"},
      {"PROC p\nBEGIN\nBIG == 1\nEND\n", "\tpushint( 1 );\n\tpopdbvar( KXtags2, 234, 1 );\n"},
      {"PROC p\nBEGIN\nT0 = ?BIG\nEND\n",
       "\tpushint(getchng( KXtags2, 234 ));\n\tpopdbvar( KXtags0, 0, 0 );\n"},
      {"DECLARE CFUNC INT f(INT, STRING)\nDECLARE INT r\nPROC p\nBEGIN\nr = f(1, \"a\")\nEND\n",
       "\tpushint( 1 );\n\tpushstr( \"a\" );\n\t{\n\t\tint\t_retval = f( tosint(1), tosstr(0));\n"
       "\t\tnfree(pop());\n\t\tnfree(pop());\n\t\tpushint(_retval);\n\t}\n\tr = popint();\n"},
      {"DECLARE CFUNC STRING t\nDECLARE STRING r\nPROC p\nBEGIN\nr = t\nEND\n",
       "\t{\n\t\tchar\t*_retval = t( );\n\t\tif (_retval == 0)\n\t\t\tpushstr(\"(null)\");\n"
       "\t\telse\n\t\t\tpushstr(_retval);\n\t}\n\tmakestr();\n"
       "\tstrncpy( r, tos(0)->val.cval, MAXMSG - 1 );\n\tr[MAXMSG-1] = '\\0';\n\tnfree(pop());\n"},
      {"DECLARE CFUNC VOID v\nPROC p\nBEGIN\nv\nEND\n", "\tclrstack();\n\tv( );\n\tProcname"},
      {"PROC w(INT a)\nBEGIN\nEND\nPROC p\nBEGIN\nCALL w(2)\nw(3)\nEND\n",
       "\tpushint( 2 );\n\tw();\n\tpushint( 3 );\n\tw();\n"},
      // Array elements: each subscript checked against its declared size; out
      // of range a read gives 0 and a write writes nothing.
      {"DECLARE FLOAT v[3][4]\nPROC p\nBEGIN\nv[1][2] = v[0][1]\nEND\n",
       "\tpushint( 1 );\n\tpushint( 2 );\n\tpushint( 0 );\n\tpushint( 1 );\n\t{\n"
       "\t\tint\t_sndx1, _sndx2;\n\t\t_sndx2 = popint();\n\t\t_sndx1 = popint();\n"
       "\t\tif ( chkndx( _sndx1, 3 ) && chkndx( _sndx2, 4 ) )\n"
       "\t\t\tpushflp( v[_sndx1][_sndx2] );\n\t\telse\n\t\t\tpushint( 0 );\n"
       "\t}\n\t{\n\t\tint\t_sndx1, _sndx2;\n"
       "\t\tdouble\tval;\n\t\tval = popflp();\n\t\t_sndx2 = popint();\n\t\t_sndx1 = popint();\n"
       "\t\tif ( chkndx( _sndx1, 3 ) && chkndx( _sndx2, 4 ) )\n"
       "\t\t\tv[_sndx1][_sndx2] = val;\n\t}\n"},
      {"DECLARE STRING w[2]\nPROC p\nBEGIN\nw[1] = \"x\"\nEND\n",
       "\t{\n\t\tint\t_sndx1;\n\t\tchar\tval[MAXMSG];\n\t\tmakestr();\n"
       "\t\tstrncpy( val, tos(0)->val.cval, MAXMSG - 1);\n\t\tnfree(pop());\n"
       "\t\t_sndx1 = popint();\n\t\tif ( chkndx( _sndx1, 2 ) )\n\t\t{\n"
       "\t\t\tstrncpy( w[_sndx1], val, MAXMSG - 1);\n"
       "\t\t\tw[_sndx1][MAXMSG-1] = '\\0';\n\t\t}\n\t}\n"},
      // A procedure's own array, with a computed subscript.
      {"PROC p\nBEGIN\nDECLARE LONG a[5], i\na[i + 1] = a[i]\nEND\n",
       "\tpushlong( i );\n\t{\n\t\tint\t_sndx1;\n\t\t_sndx1 = popint();\n"
       "\t\tif ( chkndx( _sndx1, 5 ) )\n\t\t\tpushlong( a[_sndx1] );\n"
       "\t\telse\n\t\t\tpushint( 0 );\n\t}\n\t{\n\t\tint\t_sndx1;\n"
       "\t\tlong\tval;\n\t\tval = poplong();\n\t\t_sndx1 = popint();\n"
       "\t\tif ( chkndx( _sndx1, 5 ) )\n\t\t\ta[_sndx1] = val;\n\t}\n"},
      {"PROC p\nBEGIN\nPRINT 1, \"a\"\nTRACE 1\nLOCK\nUNLOCK\nEND\n",
       "\tclrstack();\n\tpushint( 1 );\n\tdoprint(pop());\n\tclrstack();\n\tpushstr( \"a\" );\n"
       "\tdoprint(pop());\n\tclrstack();\n\tpushint( 1 );\n\tTron = popint();\n"
       "\tdolock();\n\tdounlock(0);\n"},
      {"PROC p\nBEGIN\nEXIT 2\nEND\n",
       "\tpushint( 2 );\n\t{\n\t\tchar\tbuf[512];\n\t\tint\ti;\n"
       "\t\tsprintf(buf, kx_xlate(\"PROCEXIT\"), i = popint());\n\t\truntime(buf);\n"
       "\t\texit(i);\t/* should never happen */\n\t}\n"},
      {"DECLARE INT a\nDECLARE STRING str\nPROC p\nBEGIN\nINPUT \"?\", a, T0, str\nEND\n",
       "\tpushstr( \"?\" );\n\tdoprint(pop());\n\t{\n\t\tchar\tbuf[512];\n\t\tchar\t*s;\n"
       "\t\tchar\t*c;\n\t\tmemset(buf,0,sizeof(buf));\n\t\tfgets(buf,sizeof(buf)-1,stdin);\n"
       "\t\ts = buf;\n\t\tc = s;\n\t\twhile (isspace(*c))\n\t\t\tc++;\n"
       "\t\twhile (*c != ',' && *c != '\\n' && *c)\n\t\t\tc++;\t\t\n\t\tif (*c)\n"
       "\t\t\t*c++ = 0;\n\t\tpushstr(s);\n\t\ta = popint();\n\t\ts = c;\n"},
      {"PROC p\nBEGIN\nT1 = 3.14159265358979 + 1.5e2 + 0.1 + 32768 + -1 + SIN(RND)\nEND\n",
       "\tpushflp( (double) 3.14159265358979 );\n\tpushflp( (double) 150 );\n\tdoadd();\n"
       "\tpushflp( (double) 0.1 );\n\tdoadd();\n\tpushlong( 32768 );\n\tdoadd();\n"
       "\tpushint( 1 );\n\tdoneg(tos(0));\n\tdoadd();\n\tpushint(rand() % 0x7FFF);\n"
       "\tdotrans(sin);\n\tdoadd();\n"},
      {"DECLARE STRING s\nPROC p\nBEGIN\ns = ALLTRIM(s) + SUBSTR(s, 1, 2)\nEND\n",
       "\tpushstr( s );\n\tdotrim();\n\tdoltrim();\n\tpushstr( s );\n\tpushint( 1 );\n"
       "\tpushint( 2 );\n\tdosubstr();\n\tdoadd();\n"},
      {"PROC p\nBEGIN\nCBEGIN\n  int k = 0; /* raw */\ncend\nEND\n", "\tclrstack();\n  int k = 0; /* raw */\n"},
  };
  for (const Snip& s : cases) {
    // Each case gets a fresh context, so declarations such as r or p can be repeated from case to
    // case without clashing.
    std::string text = gen(s.src);
    // The message shows the source and the whole generated text, since a failed search alone would
    // not tell which case it was or what came out instead.
    EXPECT_NE(text.find(s.expect), std::string::npos) << s.src << "\n---\n" << text;
  }
}

TEST(CGen, ProcedureWithoutLocalsHasNoDeclarationBlock) {
  // Nothing is declared, so the body starts right after the brace: no declarations, no memset
  // calls and no blank lines between them. The Procname bookkeeping and clrstack remain even for
  // an empty body.
  EXPECT_EQ(gen("PROC e\nBEGIN\nEND\n"),
            "void\te( void )\n{\n\tOldProcname = Procname;\n\tProcname = \"e\";\n"
            "\tclrstack();\n\tProcname = OldProcname;\n}\n\n");
}

TEST(CGen, LocalProcedureDeclarationsAndCFunctionsInProcedures) {
  // A procedure declared inside another becomes a prototype in the C function's declaration block,
  // where variables would stand.
  EXPECT_NE(gen("PROC p\nBEGIN\nDECLARE PROC z\nEND\n").find("{\n\tvoid\tz( void );\n\n\n"),
            std::string::npos);
  langfix::Ctx f;
  // The returned text is not needed here. gen itself expects the parse to succeed without errors,
  // so the fatal condition checked below has to come from the generation step.
  gen("PROC p\nBEGIN\nDECLARE CFUNC INT z\nEND\n", 0, &f);
  EXPECT_STREQ(f.ctx->fatal_key, "INVTYPE");
  EXPECT_STREQ(f.ctx->fatal_text, "invalid type of a local declaration: 362");
}

TEST(CGen, GeneratedProceduresAreMarkedAndNotWrittenAgain) {
  langfix::Ctx f;
  std::string first = gen("PROC a\nBEGIN\nEND\nPROC b\nBEGIN\nEND\n", 0, &f);
  // find gives npos, the largest value, for a missing text, so this also fails when b was not
  // generated at all.
  EXPECT_LT(first.find("void\tb"), first.find("void\ta"));  // newest first
  // Parses directly instead of through gen, which would add the tags T0, T1 and BIG to this
  // context a second time.
  EXPECT_EQ(f.parse("PROC c\nBEGIN\nEND\n", "two.prg"), 1);
  OutBuf out;
  out_init(&out);
  // Both the generator and its buffer are new; what the two runs share is the context. The mark
  // that a was already written must therefore be kept there.
  CGen g{f.ctx, &out, 0};
  gen_pending_procedures(&g, f.ctx);
  std::string second = out.data;
  out_free(&out);
  EXPECT_EQ(second.find("void\ta"), std::string::npos);
  EXPECT_NE(second.find("void\tc"), std::string::npos);
}

TEST(CGen, VerbosityFiveDumpsTheTokenStream) {
  langfix::Ctx f;
  gen("DECLARE INT x\nPROC p\nBEGIN\nx = 7\nEND\n", 5, &f);
  // The dump goes to the context's reports and not into the C text, so it is read from `f` and
  // gen's result is ignored.
  std::string all = f.reports();
  // The number in brackets is the numeric token code. These lines therefore change when the token
  // values are renumbered, even if the generator itself does not.
  EXPECT_NE(all.find("(279) T_PROC       : p                   \n"), std::string::npos) << all;
  EXPECT_NE(all.find("(260) T_EQ         : x                   \n"), std::string::npos) << all;
  EXPECT_NE(all.find("(290) T_INT        : 00000007\n"), std::string::npos) << all;
  EXPECT_NE(all.find("(311) T_DOT        : 4\n"), std::string::npos) << all;
}

TEST(CGen, FloatingConstantsReadBackExactly) {
  // The values cover many digits, a fraction with no exact binary form, a whole number, a very
  // small exponent, an endless fraction and a large number with a half.
  for (double v : {3.14159265358979, 0.1, 150.0, 1e-300, 2.0 / 3.0, 123456789012.5}) {
    char buf[40];
    format_double(buf, sizeof buf, v);
    // The comparison is exact on purpose: the compiled program must work with the same double the
    // translator read, and a near match would hide a lost last digit.
    EXPECT_EQ(strtod(buf, nullptr), v) << buf;
  }
  char buf[40];
  format_double(buf, sizeof buf, 0.1);
  // Exactness must not cost needless digits: with 17 digits this value would come out as
  // 0.10000000000000001.
  EXPECT_STREQ(buf, "0.1");
  format_double(buf, sizeof buf, 2.0 / 3.0);
  // Sixteen digits are needed here: rounded to 15, the text would be 0.666666666666667, which
  // reads back as a different double.
  EXPECT_STREQ(buf, "0.6666666666666666");
}

}  // namespace
