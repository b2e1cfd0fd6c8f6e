// LOGICLOOM as a process on a fixture application: golden output files
// written by hand, compilation of the output against the run-time library's
// headers, the up-to-date rules and the fatal conditions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/ct/ct.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/loom/tests/loomfix.h"
#include "testing/kxfaultloop.h"

namespace {

using loomfix::App;

const char kMain[] =
    "CONST lim = 10\nDECLARE INT count\nCBEGIN\nint helper(void) { return lim; }\ncend\n"
    "PROC tick\nBEGIN\ncount = count + T1\nEND\n";

const char kHead[] =
    "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<math.h>\n#include\t<string.h>\n"
    "#include\t<kxlib.h>\n#include\t<tovren.h>\n#include\t\"glvars.h\"\n\n";

// Sets up what most golden texts here depend on. T0 and T1 are added in that order, so T1 is
// position 1 in the tag list. The tables take effect through write_tables, so a test that adds a
// tag, trigger or procedure afterwards has to call it again; a test that just replaces a source
// does not.
void basic_app(App& a) {
  a.add_tag("T0", 1, 0x00010000);
  a.add_tag("T1", 1, 0x00010001);
  a.add_tag("G", 2, 0x00020000, "3,4");
  a.add_trigger("MAIN");
  a.add_proc("tick");
  // The second entry for the same name must not give a second table row: kProc0 expects tick once.
  a.add_proc("tick", 2);
  // No source defines this procedure, yet runs on this fixture are expected to succeed and kProc0
  // does not list it. The last argument makes the difference: gone2 in FatalConditions is added
  // without it and stops the run.
  a.add_proc("gone", 1, 0xFFFF);
  a.source("main.prg", kMain);
  a.write_tables();
}

// Builds the expected main.c for verbosity v. Each threshold adds text to what the lower ones
// give: the statement as a C comment from 2, the entry and exit messages from 3, the statement
// printed at run time from 4. With v = 2, for example, just the C comment is added to the plain
// text.
std::string tick_c(int v) {
  std::string s = std::string(kHead) + "int helper(void) { return lim; }\n" +
                  "void\ttick( void )\n{\n\tOldProcname = Procname;\n\tProcname = \"tick\";\n";
  if (v >= 3) s += "\tprintf(\"\\nTOVREN: Entering procedure: tick\\n\");\n";
  if (v >= 4) s += "\tprintf(\"\\n\");\n";
  s += "\tclrstack();\n";
  if (v >= 2) s += "\n\t/* count = count + T1 */\n";
  if (v >= 4) s += "\tprintf( \"\\tcount = count + T1\\n\" );\n";
  // T1 is reached by its position in the tag list, here 1, and not by name or id. The lock is
  // taken before the tag is pushed and released after the addition, before the result is stored in
  // count.
  s += "\tpushint( count );\n\tdolock();\n\tpushdbvar( KXtags0, 1 );\n\tdoadd();\n"
       "\tdounlock(0);\n\tcount = popint();\n\tProcname = OldProcname;\n";
  if (v >= 3) s += "\tprintf(\"TOVREN: Leaving procedure: tick\\n\");\n";
  return s + "}\n\n";
}

// One tag list and one procedure table, so both counts are 1. The tests compare byte for byte, so
// spacing and blank lines are part of what is expected.
const char kGlvarsC[] =
    "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<math.h>\n#include\t<kxlib.h>\n"
    "#include\t<tovren.h>\n\n#include\t\"glvars.h\"\n\n"
    "short\tFAR\tcount;\n"
    "int\tNum_arrays = 1;\nTAGLIST   *KXtags0;\n\n"
    "TAGLIST\t**Tagarrays[1] = \n{\n\t&KXtags0\n};\n\n"
    "int\tProc_arrays = 1;\n\n"
    "PROCLIST\t* FAR Procarrays[1] = \n{\n\tKXprocs0\n};\n\n"
    "long\tkx_ftol(double f)\n{\n\treturn (long) f;\n}\n";

// The CONST of the source appears here as a #define, which is how the embedded C function helper
// in main.c can return lim. The prototype of tick is what lets the procedure table name it from
// another C file.
const char kGlvarsH[] =
    "void\ttick( void );\nextern\tshort\tFAR\tcount;\n#define\tlim\t10\n"
    "extern\tTAGLIST *KXtags0;\n\nextern\tint Num_arrays;\nextern\tTAGLIST **Tagarrays[];\n"
    "extern\tPROCLIST FAR KXprocs0[];\n\nextern\tint Proc_arrays;\n"
    "extern\tPROCLIST * FAR Procarrays[];\nlong\tkx_ftol(double f);\n";

// The row holding 0 ends the table and comes on top of the procedures listed.
const char kProc0[] =
    "#include\t<stdio.h>\n#include\t<stdlib.h>\n#include\t<kxlib.h>\n#include\t<tovren.h>\n"
    "#include\t\"glvars.h\"\n\nPROCLIST FAR\tKXprocs0[] = \n{\n\t{ tick },\n\t{ 0 }\n};\n";

// Lowest byte first, whatever the byte order of the host: 0x00010001 gives the bytes 01 00 01 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Expected bytes of one tag record: id, type, number of dimensions, then eight dimension slots, so
// 4 + 4 + 4 + 8 * 4 = 44 bytes. For {3, 4} the count is 2 and the slots are 3, 4 and six zeros.
// Callers must pass at most eight dimensions, or the record grows past 44 bytes. A type of -99
// wraps to 0xFFFFFF9D and is stored as 9D FF FF FF.
std::string tagdef(uint32_t id, int32_t type, std::initializer_list<int> dims) {
  std::string s = le32(id) + le32(static_cast<uint32_t>(type)) + le32(static_cast<uint32_t>(dims.size()));
  int n = 0;
  for (int d : dims) s += le32(static_cast<uint32_t>(d)), ++n;
  for (; n < 8; ++n) s += le32(0);
  return s;
}

// Maps each file name in the folder to its modification time, so two snapshots can be compared
// with one ==. Names that begin with a dot are left out, which also keeps the marker
// .logicloom-unfinished out of the comparison. A folder that cannot be opened gives an empty map.
std::map<std::string, std::string> times(const std::string& dir) {
  std::map<std::string, std::string> m;
  DIR* d = opendir(dir.c_str());
  if (!d) return m;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') m[e->d_name] = loomfix::mtime(dir + "/" + e->d_name);
  closedir(d);
  return m;
}

int compile(const std::string& file, const std::string& incdir) {
  // Checks the C file without producing an object. A call to a function that no header declares is
  // made an error, because C compilers may otherwise let it pass with a warning; other warnings do
  // not fail the check. The second include folder is where glvars.h is found.
  kxt::Child c({"/usr/bin/cc", "-fsyntax-only", "-Wall", "-Werror=implicit-function-declaration",
                "-I" KX_RTLIB_INCLUDE, "-I" + incdir, file});
  kxt::ExitStatus st = c.wait();
  // A non-fatal check, so a caller that loops over several files still gets a report on the later
  // ones.
  EXPECT_EQ(st.code, 0) << file << "\n" << c.output();
  return st.code;
}

TEST(Logicloom, GoldenFilesAtVerbosityZeroTwoAndFour) {
  for (int v : {0, 2, 4}) {
    // A fresh application for each verbosity: in a reused one the outputs of the previous round
    // would be up to date and would not be written again.
    App a;
    basic_app(a);
    loomfix::Result r = a.run({"-V" + std::to_string(v)});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(kxt::read_file(a.out("main.c")), tick_c(v)) << "verbosity " << v;
    // Verbosity changes the text of main.c alone; the remaining outputs are compared with the same
    // constants in each round.
    EXPECT_EQ(kxt::read_file(a.out("glvars.c")), kGlvarsC);
    EXPECT_EQ(kxt::read_file(a.out("glvars.h")), kGlvarsH);
    EXPECT_EQ(kxt::read_file(a.out("tovrenproc0.c")), kProc0);
    // The type in each expected record equals the low half of the tag id, not the type number
    // given to add_tag: G is added with 2 and id 0x00020000 and is written with 0. The record with
    // id 0 and type -99 closes the list.
    EXPECT_EQ(kxt::read_file(a.out("tags0.bin")),
              tagdef(0x00010000, 0, {}) + tagdef(0x00010001, 1, {}) + tagdef(0x00020000, 0, {3, 4}) +
                  tagdef(0, -99, {}));
    if (v == 2) {
      EXPECT_NE(r.out.find("creating tag definition file: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\tprocedure: tick\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("processing file: main\n"), std::string::npos) << r.out;
    }
  }
}

TEST(Logicloom, OutputCompilesAgainstTheRunTimeHeaders) {
  if (access(KX_RTLIB_INCLUDE "/kxlib.h", R_OK) != 0) GTEST_SKIP() << "no run-time headers";
  App a;
  basic_app(a);
  // Packs many statement kinds into one procedure: a C function called from an expression, array
  // elements, parameters, built-in functions, nested IF and WHILE, INPUT and PRINT. The aim is
  // that the generated C compiles; its exact text is not compared.
  a.source("more.prg",
           "DECLARE CFUNC INT cf(INT, STRING)\nDECLARE STRING sv, w[2]\nDECLARE FLOAT v[3][4]\n"
           "CBEGIN\nint cf(int a, char *b) { return a + (b != 0); }\ncend\n"
           "PROC every(LONG n, STRING t)\nBEGIN\nDECLARE INT i\n"
           "WHILE i < 3\n IF ?T0 THEN\n  T0 == i\n ELSE\n  i = cf(i, t) + G[1][2]\n ENDIF\n WEND\n"
           "v[1][2] = SIN(1.5) + ABS(-2) + RND + ARGCNT\nw[1] = SUBSTR(sv, 1, 2) + UPPER(t)\n"
           "INPUT \"?\", i, sv, T1\nPRINT sv, i\nTRACE 0\nLOCK\nUNLOCK\nCALL tick\nEXIT 1\nEND\n");
  a.add_trigger("more");
  a.write_tables();
  // Verbosity 4 produces the most text, including statements repeated inside printf strings, so
  // that text goes through the C compiler as well.
  loomfix::Result r = a.run({"-V4"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::string dir = a.dom() + "/tovren";
  for (const char* f : {"main.c", "more.c", "glvars.c", "tovrenproc0.c"}) compile(dir + "/" + f, dir);
}

TEST(Logicloom, SecondRunWritesNothingAndATouchedSourceOnlyItsFile) {
  App a;
  basic_app(a);
  a.source("other.prg", "PROC other\nBEGIN\nEND\n");
  a.add_trigger("other");
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  std::string dir = a.dom() + "/tovren";
  auto before = times(dir);
  loomfix::Result r = a.run({"-V2"});
  EXPECT_EQ(r.code, 0);
  // With nothing to rebuild the run is silent even at verbosity 2; the "is up to date" message is
  // expected further down, where another file does need work.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(times(dir), before);
  // Sub-second edits count: the source is made newer by a millisecond.
  struct stat st;
  ASSERT_EQ(stat(a.out("other.c").c_str(), &st), 0);
  // Worked out in whole nanoseconds so that the added millisecond carries into the seconds: 5 s
  // and 999500000 ns becomes 6000500000 ns, which splits into 6 s and 500000 ns. Adding to the
  // nanosecond part alone could give a value that is not a valid file time.
  const long long newer = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + 1000000;
  loomfix::set_mtime(a.dom() + "/procs/other.prg", static_cast<long>(newer / 1000000000), static_cast<long>(newer % 1000000000));
  r = a.run({"-V2"});
  EXPECT_EQ(r.code, 0) << r.out;
  auto after = times(dir);
  // The touched source may change its own C file alone. The shared files, such as glvars.c and
  // tags0.bin, must keep their times along with main.c.
  for (const auto& [name, t] : before)
    if (name != "other.c") {
      EXPECT_EQ(after[name], t) << name;
    } else {
      EXPECT_NE(after[name], t) << name;
    }
  EXPECT_NE(r.out.find("is up to date - not touched"), std::string::npos) << r.out;
}

TEST(Logicloom, TagOfUnknownTypeKeepsTheFilePositionsOfLaterTags) {
  App a;
  a.add_tag("A", 1, 0x00010001);
  // Type 5 is the unusual one; it sits between two ordinary tags so that a dropped record would
  // shift B.
  a.add_tag("X", 5, 0x00020001);
  a.add_tag("B", 1, 0x00030001);
  a.add_trigger("main");
  a.source("main.prg", "DECLARE INT v\nPROC p\nBEGIN\nv = B\nEND\n");
  a.write_tables();
  loomfix::Result r = a.run();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");  // a mailbox tag no procedure uses is left out without a word
  // Positions count from 0: A is 0, X is 1, B is 2. If X were left out of the file while the code
  // kept counting it, position 2 would be the end record instead of B.
  EXPECT_NE(kxt::read_file(a.out("main.c")).find("pushdbvar( KXtags0, 2 );"), std::string::npos);
  EXPECT_EQ(kxt::read_file(a.out("tags0.bin")),
            tagdef(0x00010001, 1, {}) + tagdef(0x00020001, 1, {}) + tagdef(0x00030001, 1, {}) +
                tagdef(0, -99, {}));
}

// A procedure that names a mailbox tag: the tag is named as such, once,
// beside the undefined name's error, and the run fails.
TEST(Logicloom, AMailboxTagIsNamedOnlyWhereAProcedureUsesIt) {
  App a;
  a.add_tag("B", 1, 0x00030001);
  a.add_tag("X", 5, 0x00020001);
  a.add_trigger("main");
  // X is used twice on purpose, to show that the message is not repeated for each use.
  a.source("main.prg", "DECLARE INT v\nPROC p\nBEGIN\nv = X\nv = X\nEND\n");
  a.write_tables();
  loomfix::Result r = a.run();
  EXPECT_EQ(r.code, 1) << r.out;
  const std::string said = "tag X is a mailbox tag, which a procedure cannot use\n";
  ASSERT_NE(r.out.find(said), std::string::npos) << r.out;
  // The first and the last occurrence are at the same place, so the message appears exactly once.
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << r.out;
  EXPECT_EQ(r.out.find("invalid type"), std::string::npos) << r.out;
}

TEST(Logicloom, FiveHundredTagsMakeTwoTagLists) {
  App a;
  // The cast comes before the shift, and the shift binds tighter than the bitwise or: i = 499
  // gives 0x01F30001. Each tag thus has its own id with the same low half.
  for (int i = 0; i < 500; ++i) a.add_tag("T" + std::to_string(i), 1, static_cast<uint32_t>(i) << 16 | 1);
  a.add_trigger("main");
  a.source("main.prg", "PROC tick\nBEGIN\nEND\n");
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  // 500 tag records and the end record, 501 * 44 = 22044 bytes.
  EXPECT_EQ(kxt::read_file(a.out("tags0.bin")).size(), 501u * 44);
  // The count is chosen to hit the boundary: 500 tags fill the first list exactly, and a second
  // list is still opened that holds nothing but the end record. Num_arrays has to count that list
  // too.
  EXPECT_EQ(kxt::read_file(a.out("tags1.bin")), tagdef(0, -99, {}));
  EXPECT_NE(kxt::read_file(a.out("glvars.c")).find("int\tNum_arrays = 2;\nTAGLIST   *KXtags0;\nTAGLIST   *KXtags1;\n"),
            std::string::npos);
}

// Beside the tag lists, the records they were made from, in their order:
// the program finds its tags by these names at its start.
TEST(Logicloom, TheTagListsKeepTheirNames) {
  App a;
  a.add_tag("A", 1, 0x00010001);
  a.add_tag("C", 4, 0x00020004);
  a.add_trigger("main");
  a.source("main.prg", "PROC tick\nBEGIN\nEND\n");
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  CtFile ct{};
  // No folder is passed because a.out already gives the whole path.
  ASSERT_EQ(ct_open(&ct, nullptr, a.out(PELDA_BUILD_TAGS).c_str()), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.type, PELDA_TAGS);
  ASSERT_EQ(ct.entry.record_count, 2u);
  const char* names[] = {"A", "C"};
  const uint32_t ids[] = {0x00010001, 0x00020004};
  for (uint32_t i = 0; i < 2; ++i) {
    // Records are read as raw bytes and decoded before their fields are looked at, so the check
    // goes through the same record layout as the library's own decoder.
    uint8_t raw[TAGDECL_SIZE];
    ASSERT_EQ(ct_read_record(&ct, raw, i), CT_OK);
    TagDeclRecord r;
    tagdecl_decode(&r, raw);
    EXPECT_STREQ(r.name, names[i]);
    EXPECT_EQ(r.tag_id, ids[i]);
  }
  ct_close(&ct);
}

TEST(Logicloom, AThousandNamedProceduresMakeTwoTables) {
  App a;
  std::string src;
  for (int i = 0; i < 1000; ++i) {
    src += "PROC p" + std::to_string(i) + "\nBEGIN\nEND\n";
    a.add_proc("p" + std::to_string(i));
  }
  a.add_trigger("main");
  a.source("main.prg", src);
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  // Counts table rows by the start of a procedure name. The end row begins with 0 instead of p and
  // is not counted. Moving on by one character after each hit keeps the search from finding the
  // same row again.
  auto count = [](const std::string& t) {
    size_t n = 0;
    for (size_t at = 0; (at = t.find("\t{ p", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::string t0 = kxt::read_file(a.out("tovrenproc0.c")), t1 = kxt::read_file(a.out("tovrenproc1.c"));
  // 511 procedures and the end row make 512 rows; the other 1000 - 511 = 489 go to the second
  // table.
  EXPECT_EQ(count(t0), 511u);
  EXPECT_EQ(count(t1), 489u);
  // Numbering starts at p0, so the first table ends with p510 and the second must begin with p511.
  // That also shows the rows stay in numeric order; sorting by name would put p10 before p2.
  EXPECT_NE(t1.find("PROCLIST FAR\tKXprocs1[] = \n{\n\t{ p511 },\n"), std::string::npos);
  EXPECT_NE(kxt::read_file(a.out("glvars.c")).find("Procarrays[2] = \n{\n\tKXprocs0,\n\tKXprocs1\n};"),
            std::string::npos);
}

TEST(Logicloom, StaleRules) {
  // A C file newer than its source but older than pelda.ct: all rebuilt.
  App a;
  basic_app(a);
  a.source("other.prg", "PROC other\nBEGIN\nEND\n");
  a.add_trigger("other");
  a.write_tables();
  ASSERT_EQ(a.run().code, 0);
  // Small made-up times put the files in a known order: source 1000, main.c 2000, both pelda.ct
  // files 3000, the other outputs 4000. Judged against its source alone, main.c would be up to
  // date.
  loomfix::set_mtime(a.dom() + "/procs/main.prg", 1000);
  loomfix::set_mtime(a.out("main.c"), 2000);
  loomfix::set_mtime(a.dom() + "/ct/pelda.ct", 3000);
  loomfix::set_mtime(a.app + "/ct/pelda.ct", 3000);
  // At 4000 tags0.bin is newer than both tables, so its own date gives no reason to write it
  // again. That it is rewritten all the same shows that one stale output leads to a rebuild of the
  // rest.
  for (const char* f : {"other.c", "tags0.bin", "glvars.c"}) loomfix::set_mtime(a.out(f), 4000);
  ASSERT_EQ(a.run().code, 0);
  // The time is text with the seconds before a dot. Searching backwards from position 0 tests for
  // a prefix, and the dot keeps 2000 from matching a longer number such as 20001. A result other
  // than 0 means the file has a new time.
  EXPECT_NE(loomfix::mtime(a.out("main.c")).rfind("2000.", 0), 0u);
  EXPECT_NE(loomfix::mtime(a.out("other.c")).rfind("4000.", 0), 0u);
  EXPECT_NE(loomfix::mtime(a.out("tags0.bin")).rfind("4000.", 0), 0u);
  // A tag table changed alone (the application's pelda.ct) rebuilds too.
  auto t = loomfix::mtime(a.out("tags0.bin"));
  loomfix::set_mtime(a.out("tags0.bin"), 5000);
  // The domain's table stays at 3000, older than tags0.bin at 5000, so the application's table at
  // 6000 is the one that makes it stale.
  loomfix::set_mtime(a.app + "/ct/pelda.ct", 6000);
  ASSERT_EQ(a.run().code, 0);
  EXPECT_NE(loomfix::mtime(a.out("tags0.bin")).rfind("5000.", 0), 0u);
}

TEST(Logicloom, SyntaxErrorsLeaveNoCFileAndExitOne) {
  App a;
  basic_app(a);
  // A good run comes first so that a main.c exists; the failing run then has to remove it, not
  // merely refrain from writing one.
  ASSERT_EQ(a.run().code, 0);
  ASSERT_FALSE(kxt::read_file(a.out("main.c")).empty());
  a.source("main.prg", std::string(kMain) + "PROC bad\nBEGIN\ncount = \nEND\n");
  // The second round shows that the failure is not forgotten: with the source unchanged the error
  // must be reported again and the run must still exit 1.
  for (int i = 0; i < 2; ++i) {
    loomfix::Result r = a.run();
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("main.prg(12) : invalid expression"), std::string::npos) << r.out;
    EXPECT_EQ(access(a.out("main.c").c_str(), F_OK), -1);
  }
}

// A constant subscript outside a procedure's own array is a translation
// error: the source gets no C file and the run exits 1.
TEST(Logicloom, ConstantSubscriptOutOfRangeIsRefused) {
  App a;
  basic_app(a);
  a.source("main.prg", std::string(kMain) + "PROC bad\nBEGIN\nDECLARE INT v[3]\ncount = v[30000]\nEND\n");
  loomfix::Result r = a.run();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("main.prg(13) : array subscript out of range : 'v[30000], declared v[3]'"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(access(a.out("main.c").c_str(), F_OK), -1);
}

TEST(Logicloom, DomainFolderIsFoundInAnyCaseAndVersionIsPrinted) {
  App a;
  basic_app(a);
  a.domain = "DOM";  // the folder is "dom"
  loomfix::Result r = a.run({"-ver"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The version line has to be the very first output. Printing it does not end the run: main.c is
  // expected to be written as well.
  EXPECT_EQ(r.out.rfind("logicloom creation: ", 0), 0u) << r.out;
  EXPECT_EQ(kxt::read_file(a.app + "/dom/tovren/main.c"), tick_c(0));
}

TEST(Logicloom, SingleSourceIsNotParsedTwice) {
  App a;
  basic_app(a);
  loomfix::Result r = a.run({"-Imain", "-C"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Both the output and main.c are compared in full, so neither messages nor repeated code from a
  // second pass could go unnoticed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kxt::read_file(a.out("main.c")), tick_c(0));
}

// Option letters that logicloom does not take are named on the error
// output and ignored; the run goes on as without them, or stops as it
// would without them (and the option is still named).
TEST(Logicloom, UnknownOptionsAreNamedAndIgnored) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool domain_env;
    int code;
    const char* out;  // standard error, then standard output
  } cases[] = {
      {"a long option", {"--no-such-option"}, true, 0, "logicloom: unknown option --no-such-option ignored\n"},
      {"before KXDOMAIN is found missing", {"--no-such-option", "-Ndom"}, false, 1,
       "logicloom: unknown option --no-such-option ignored\nenvironment variable KXDOMAIN is not set\n"},
      {"two letters and a plain argument", {"-Zq", "bogus", "-"}, true, 1,
       "logicloom: unknown option -Zq ignored\nlogicloom: unknown option - ignored\ninvalid argument: bogus\n"},
  };
  // The expected texts also fix the order of messages. In the last case the lone "-" is named
  // before "invalid argument: bogus" although it comes later on the command line, so unknown
  // options are reported before the run stops.
  for (const Case& c : cases) {
    App a;
    basic_app(a);
    // Started directly, with standard error merged into the output, because the option messages go
    // to the error output and their order is part of the check.
    std::vector<std::string> argv = {KX_HELPER_LOGICLOOM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {std::string("KXHOME=") + KX_HOME_DIR, "KXAPP=" + a.app};
    // Removed from the test's own environment too, so that a value set there cannot reach the
    // child and hide the missing variable. The removal lasts for the rest of the test process.
    if (c.domain_env) env.push_back("KXDOMAIN=" + a.domain);
    else unsetenv("KXDOMAIN");
    unsetenv("KXPATH");
    kxt::Child child(argv, env, kxt::Session::kTest, kxt::Stderr::kMerged);
    const kxt::ExitStatus st = child.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << c.what << ": " << child.output();
    EXPECT_EQ(child.output(), c.out) << c.what;
  }
}

TEST(Logicloom, FatalConditions) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool domain_env;
    const char* out;
  } cases[] = {
      {"no KXDOMAIN", {"-Ndom"}, false, "environment variable KXDOMAIN is not set\n"},
      {"plain argument", {"bogus"}, true, "invalid argument: bogus\n"},
      {"undefined procedure", {"-C"}, true, "procedure gone2 is not defined in any source\n"},
  };
  for (const Case& c : cases) {
    App a;
    basic_app(a);
    // Present in all three cases, yet the first two stop with their own message and do not mention
    // it, so they fail before procedures are checked. Comparing the whole output proves that.
    a.add_proc("gone2");
    a.write_tables();
    loomfix::Result r = a.run(c.args, c.domain_env);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  App e;  // no domain tables at all
  loomfix::Result r = e.run();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("holds no tables"), std::string::npos) << r.out;
  // The refusal has to come before the output folder is made.
  EXPECT_EQ(access((e.dom() + "/tovren").c_str(), F_OK), -1);  // nothing created
  App w;  // a trigger table of the wrong record size
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, (w.dom() + "/ct").c_str(), "pelda.ct"), CT_OK);
  // The record size is given as 22 where the translator expects 20; both numbers appear in the
  // message below.
  ASSERT_EQ(ct_add_table(&ct, "TRIG", 1, 0, 22), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  r = w.run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "wrong record size in pelda.ct\nrecord size: 22\nexpected size: 20\nbye\n");
  App g;  // glvars.c cannot be written
  basic_app(g);
  mkdir((g.dom() + "/tovren").c_str(), 0755);
  // A folder stands where the file should go. Opening it for writing fails even for root, whom
  // permission bits would not stop.
  mkdir(g.out("glvars.c").c_str(), 0755);
  r = g.run();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("cannot create"), std::string::npos) << r.out;
}

// logicloom over every call it makes under the application folder, a
// first run (no output folder yet) and a later one (a newer tag table
// rebuilds everything): each call failed with EIO, each write with ENOSPC,
// and the run killed before each. Each output is then as it was or as a
// clean run writes it, and the next normal run writes what a clean run
// writes: a failed or killed run leaves its marker, so that the next run
// cannot take a short tags0.bin or an old glvars.h for up to date
// (kxfaultloop.h).
class LogicloomFaults : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(LogicloomFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  App a;
  basic_app(a);
  a.source("other.prg", "PROC other\nBEGIN\nEND\n");
  a.add_trigger("other");
  a.write_tables();
  // The first parameter selects the starting state: false is an application never translated, true
  // is one with complete outputs that are now out of date.
  if (std::get<0>(GetParam())) {
    ASSERT_EQ(a.run().code, 0);
    // Dated 100 seconds ahead so that the table is newer than the outputs the run above has just
    // written.
    loomfix::set_mtime(a.app + "/ct/pelda.ct", time(nullptr) + 100);
  }
  const std::string pristine = a.tmp.file("pristine");
  // Taken once the set-up is complete; reset copies it back, so faulted runs start from the same
  // state.
  kxt::copy_tree(a.app, pristine);
  kxt::FaultLoop loop;
  loop.prog = "logicloom";
  loop.path = a.app + "/";
  loop.log = a.tmp.file("fault.log");
  loop.outputs = a.dom() + "/tovren";
  // The marker is meant to remain after a failed run, so it is not judged as an output.
  loop.not_output = ".logicloom-unfinished";
  loop.reset = [&] { kxt::copy_tree(pristine, a.app); };
  // Starts at -1 to cancel the counting run, which also passes fault settings: one counting run
  // and 40 faulted ones give -1 + 41 = 40. Runs without fault settings add nothing.
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    std::vector<std::string> env = {std::string("KXHOME=") + KX_HOME_DIR, "KXAPP=" + a.app, "KXDOMAIN=" + a.domain};
    env.insert(env.end(), fault.begin(), fault.end());
    kxt::Child c({KX_HELPER_LOGICLOOM}, env);
    const kxt::ExitStatus st = c.wait();
    // A killed run has no exit code and is reported as -1, which no normal exit can produce.
    return kxt::LoopRun{st.exited ? st.code : -1, c.output()};
  };
  kxt::run_fault_loop(loop, kxt::kLoopSlices[std::get<1>(GetParam())]);
  RecordProperty("points", static_cast<int>(points));
}

// Both starting states are combined with each slice index. Range leaves out its upper end, so the
// index stays within kLoopSlices.
INSTANTIATE_TEST_SUITE_P(FirstAndLater, LogicloomFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kxt::kLoopSliceCount)));

// A tag table that is there but cannot be opened is no empty one: the run
// fails by name and writes no tags0.bin of the end record alone.
TEST(Logicloom, AFailedOpenOfTheTagTableFailsByName) {
  App a;
  basic_app(a);
  kxt::FaultPlan plan;
  plan.calls = "open";
  // The fault is tied to the application's tag table; the domain's own pelda.ct has another path
  // and opens normally.
  plan.path = a.app + "/ct/pelda.ct";
  plan.prog = "logicloom";
  plan.at = 1;
  plan.times = 0;
  plan.log = a.tmp.file("fault.log");
  std::vector<std::string> env = kxt::fault_env(plan);
  env.insert(env.end(), {std::string("KXHOME=") + KX_HOME_DIR, "KXAPP=" + a.app, "KXDOMAIN=" + a.domain});
  kxt::Child c({KX_HELPER_LOGICLOOM}, env);
  const kxt::ExitStatus st = c.wait();
  EXPECT_TRUE(st.exited && st.code == 1) << c.output();
  EXPECT_EQ(c.output(), "cannot look at " + a.app + "/ct/pelda.ct\n");
  EXPECT_EQ(access(a.out("tags0.bin").c_str(), F_OK), -1);
  // The next run writes every file.
  ASSERT_EQ(a.run().code, 0);
  // Three tags from basic_app and the end record, 4 * 44 = 176 bytes, so the failed run has left
  // nothing that passes for an up-to-date list.
  EXPECT_EQ(kxt::read_file(a.out("tags0.bin")).size(), 4u * 44u);
}

}  // namespace
