// LOGICKILN with the real system compiler, kxld and real files: what is
// compiled and linked when (calls recorded by the kiln_cc stand-in), the
// response file byte for byte, failures and their texts, and the make-file
// reader and item rules in-process.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/ct/ct.h"
#include "common/files/ptrlist.h"
#include "devtools/runner/runner.h"
#include "mathlogic/kiln/instid.h"
#include "mathlogic/kiln/kiln.h"
#include "testing/kxfaultloop.h"
#include "testing/kxtest.h"

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kKiln = KX_HELPER_LOGICKILN;
const std::string kKxld = KX_HELPER_KXLD;
const std::string kCc = KX_HELPER_KILN_CC;

// Sources as the translator would write them: one procedure, the globals
// and the procedure table.
const char kGlvarsH[] = "extern int g_counter;\n";
const char kGlvarsC[] = "#include \"glvars.h\"\nint g_counter = 41;\n";
const char kMixC[] =
    "#include \"glvars.h\"\n#ifndef KILN_DOMAIN_FLAGS\n#error the CFLAGS of the domain were not used\n#endif\n"
    "int mix(void) { return g_counter + 1; }\n";
const char kProcC[] = "int mix(void);\nint (*Procarrays[])(void) = { mix };\n";
const char kMainC[] = "extern int (*Procarrays[])(void);\nint main(void) { return Procarrays[0](); }\n";

struct Proc {
  std::string name;
  int kind;
};

void write_pelda(const std::string& dir, const std::vector<Proc>& procs) {
  std::vector<uint8_t> recs(26 * procs.size());
  for (size_t i = 0; i < procs.size(); ++i) {
    uint8_t* r = &recs[26 * i];
    ct_put_u16(r, static_cast<uint16_t>(i));
    ct_put_u32(r + 2, 0xFFFFFFFFu);
    ct_put_u16(r + 6, static_cast<uint16_t>(procs[i].kind));
    ct_put_text(r + 8, 18, procs[i].name.c_str());
  }
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), "pelda.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TRIGGERS", 1, 0, 20), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "MLPROC", 2, 0, 26), CT_OK);
  if (!procs.empty()) {
    ASSERT_EQ(ct_write_records(&ct, recs.data(), 0, static_cast<uint32_t>(procs.size())), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

void set_time(const std::string& file, time_t sec) {
  timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0) << file;
}

bool exists(const std::string& f) {
  struct stat st;
  return stat(f.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct KilnOut {
  int code;
  std::string out;
};

constexpr time_t kSourceTime = 1000000000;  // 2001: older than anything compiled now
constexpr time_t kFuture = 4000000000;      // 2096: newer than anything compiled now

class Kiln : public ::testing::Test {
 protected:
  kxt::TempDir tmp;
  std::string app, build, log, target;

  void SetUp() override { prepare(true); }
  // The fixture. `real_main`: the run-time library's main routine compiled
  // (a stand-in linker that never reads it takes an empty file).
  void prepare(bool real_main) {
    app = tmp.file("app");
    build = app + "/dom/tovren";
    log = tmp.file("calls.log");
    target = build + "/cdom.exe";
    for (const std::string& d : {app, app + "/dom", app + "/dom/ct", build}) mkdir(d.c_str(), 0755);
    write_pelda(app + "/dom/ct", {{"MIX", 1}});
    source("glvars.h", kGlvarsH);
    source("glvars.c", kGlvarsC);
    source("mix.c", kMixC);
    source("tovrenproc0.c", kProcC);
    // The run-time library's main routine: an object linked as it is.
    std::string c = tmp.file("kmain.c"), o = tmp.file("kmain.o");
    if (real_main) {
      kxt::write_file(c, kMainC);
      const char* argv[] = {"cc", "-c", c.c_str(), "-o", o.c_str(), nullptr};
      ASSERT_EQ(run_program_v(argv, 0), 0);
    } else {
      kxt::write_file(o, "");
    }
    domain_make("");
  }
  void source(const std::string& name, const std::string& text) {
    kxt::write_file(build + "/" + name, text);
    set_time(build + "/" + name, kSourceTime);
  }
  // The domain's make file: the recording stand-ins and the test's own
  // inputs, then `extra` lines.
  void domain_make(const std::string& extra) {
    kxt::write_file(build + "/tovren.mak",
                    "# the test's domain make file\n"
                    "CC = " + kCc + " cc\n"
                    "CFLAGS = -c -O1 -DKILN_DOMAIN_FLAGS" KILN_TEST_CCSAN "\n"
                    "LINK = " + kCc + " \\\n  " + kKxld + "\n"
                    "LKFLAGS = -Wl,-rpath,{KXHOME}/lib" KILN_TEST_LKSAN "\n"
                    "TOVRENLKOBJS = " + tmp.file("kmain") + "\n"
                    "TOVRENLIBS =\n" + extra);
  }
  KilnOut kiln(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kKiln};
    argv.insert(argv.end(), args.begin(), args.end());
    kxt::Child c(argv, {"KXHOME=" + kHome, "KXAPP=" + app, "KXDOMAIN=DOM", "KILN_CC_LOG=" + log});
    kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
    EXPECT_TRUE(st.exited);
    return {st.exited ? st.code : -1, c.output()};
  }
  // The calls recorded since the last look, each as "<program> <last argument>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const std::string& l : split_lines(kxt::read_file(log))) {
      size_t sp1 = l.find(' '), sp2 = l.rfind(' ');
      out.push_back(l.substr(0, sp1) + (sp2 == std::string::npos ? "" : l.substr(sp2)));
    }
    unlink(log.c_str());
    return out;
  }
  int run_target() {
    const char* argv[] = {target.c_str(), nullptr};
    return run_program_v(argv, 0);
  }
  std::vector<std::string> build_entries() {
    std::vector<std::string> out;
    if (DIR* d = opendir(build.c_str())) {
      while (dirent* e = readdir(d)) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
};

const std::vector<std::string> kAllCompiles = {"cc mix.c", "cc glvars.c", "cc tovrenproc0.c"};
const std::vector<std::string> kLink = {"kxld @tovren.lnk"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Kiln, BuildsRedoesNothingThenOnlyWhatIsStale) {
  KilnOut r = kiln({"-V"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(calls(), kAllCompiles + kLink);
  // The response file as the rules give it.
  std::string expected = "-Wl,-rpath," + kHome + "/lib" KILN_TEST_LKSAN " \"mix.o\" \n\"" + tmp.file("kmain") +
                         ".o\" \n\"glvars.o\" \n\"tovrenproc0.o\"\n-out:\"" + target + "\"\n\n";
  EXPECT_EQ(kxt::read_file(build + "/tovren.lnk"), expected);
  EXPECT_EQ(run_target(), 42);

  r = kiln({"-V"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_NE(r.out.find(target + " is up to date"), std::string::npos) << r.out;

  set_time(build + "/mix.c", kFuture);
  EXPECT_EQ(kiln({}).code, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"cc mix.c"} + kLink);

  // Every generated file includes glvars.h: all objects are redone.
  set_time(build + "/glvars.h", kFuture);
  EXPECT_EQ(kiln({}).code, 0);
  EXPECT_EQ(calls(), kAllCompiles + kLink);
  EXPECT_EQ(run_target(), 42);
}

// A program records the installation it was built on beside it. One whose
// record is missing (built before the record was kept), names another
// folder (the installation moved), another layout or another run-time
// library (an upgrade) is built again whole, said with how it differs; the
// next run then finds it up to date.
TEST_F(Kiln, AProgramOfAnotherInstallationIsBuiltAgainWhole) {
  ASSERT_EQ(kiln({}).code, 0);
  calls();
  const std::string record = target + INSTID_SUFFIX;
  char id[INSTID_TEXT_SIZE];
  ASSERT_EQ(instid_text(kHome.c_str(), id, sizeof id), 0);
  const std::string here = id;
  EXPECT_EQ(kxt::read_file(record), here);
  auto changed = [&](const std::string& label, const std::string& value) {
    std::string t = here;
    const size_t at = t.find(label + " ");
    const size_t end = t.find('\n', at);
    return t.replace(at + label.size() + 1, end - at - label.size() - 1, value);
  };
  const struct Case {
    const char* what;
    std::string record;  // "": none
    std::string how;
  } cases[] = {
      {"built before the record was kept", "", "it carries no record of the installation it was built on"},
      {"the installation moved", changed("installation", "/opt/old"),
       "built on installation /opt/old, this is installation " + std::filesystem::canonical(kHome).string()},
      {"another layout", changed("layout", "L0000ABCD"), "built on layout L0000ABCD, this is layout L"},
      {"another run-time library", changed("librtcore.so", "1 bytes 0000000000000001"),
       "built on librtcore.so 1 bytes 0000000000000001, this is librtcore.so "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.record.empty())
      unlink(record.c_str());
    else
      kxt::write_file(record, c.record);
    KilnOut r = kiln({});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(calls(), kAllCompiles + kLink);
    EXPECT_NE(r.out.find(target + " was built on another installation or layout of the system (" + c.how),
              std::string::npos)
        << r.out;
    EXPECT_EQ(kxt::read_file(record), here);
    r = kiln({});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Kiln, RebuildAllAndShowOnly) {
  ASSERT_EQ(kiln({}).code, 0);
  calls();
  EXPECT_EQ(kiln({"-C"}).code, 0);
  EXPECT_EQ(calls(), kAllCompiles + kLink);

  unlink((build + "/mix.o").c_str());
  KilnOut r = kiln({"-I", "-V1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{});  // nothing started
  EXPECT_NE(r.out.find("Compiling: " + kCc + " cc -c -O1 -DKILN_DOMAIN_FLAGS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" \"mix.c\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Linking: " + kCc + "    " + kKxld + " @tovren.lnk\n"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(build + "/mix.o"));
}

TEST_F(Kiln, ProcedureKindsUserObjectsAndPatterns) {
  write_pelda(app + "/dom/ct", {{"mix", 1}, {"gone", 1}, {"keep", 2}, {"Mix", 1}});
  for (const char* n : {"tovrenproc10.c", "tovrenproc1.c", "a.c", "b.c"}) source(n, "int x_unused;\n");
  domain_make("USEROBJS = a.c \"b.c\"\nUSERLKOBJS = " + tmp.file("u.o") + " " + tmp.file("v") + "\n");
  KilnOut r = kiln({"-I", "-V"});
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* src : {"mix", "glvars", "tovrenproc0", "tovrenproc1", "tovrenproc10", "a", "b"})
    EXPECT_NE(r.out.find(std::string(" \"") + src + ".c\"\n"), std::string::npos) << src << "\n" << r.out;
  // gone (kind 1) has no source and is left out; keep (kind 2) stays.
  std::string expected = "-Wl,-rpath," + kHome + "/lib" KILN_TEST_LKSAN " \"mix.o\" \n\"keep.o\" \n\"" +
                         tmp.file("kmain") + ".o\" \n\"glvars.o\" \n\"tovrenproc0.o\" \n\"tovrenproc1.o\" \n" +
                         "\"tovrenproc10.o\" \n\"a.o\" \n\"b.o\" \n\"" + tmp.file("u.o") + "\" \n\"" +
                         tmp.file("v") + ".o\"\n-out:\"" + target + "\"\n\n";
  EXPECT_EQ(kxt::read_file(build + "/tovren.lnk"), expected);
}

TEST_F(Kiln, ACompileErrorFailsAndDeletesTheObject) {
  ASSERT_EQ(kiln({}).code, 0);
  calls();
  source("mix.c", "int mix(void) { return ; syntax error }\n");
  set_time(build + "/mix.c", kFuture);
  KilnOut r = kiln({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(calls(), std::vector<std::string>{"cc mix.c"});
  EXPECT_NE(r.out.find("Compiling mix failed: " + kCc + " cc -c"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(build + "/mix.o"));
}

TEST_F(Kiln, AFailedLinkDeletesTheTargetAndLeavesNoTemporaryFile) {
  ASSERT_EQ(kiln({}).code, 0);
  ASSERT_TRUE(exists(target));
  source("mix.c",
         "#include \"glvars.h\"\nint nowhere(void);\nint mix(void) { return nowhere(); }\n");
  set_time(build + "/mix.c", kFuture);
  KilnOut r = kiln({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Linking " + target + " failed: "), std::string::npos) << r.out;
  EXPECT_FALSE(exists(target));
  for (const std::string& e : build_entries()) EXPECT_EQ(e.find("kxld"), std::string::npos) << e;
}

TEST_F(Kiln, AMissingLibraryGivesELNKMISS) {
  ASSERT_EQ(kiln({}).code, 0);
  domain_make("TOVRENLIBS = " + tmp.file("libnone.a") + "\n");
  KilnOut r = kiln({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Link input missing: " + tmp.file("libnone.a") + " @ " + build + "\n"), std::string::npos)
      << r.out;
}

TEST_F(Kiln, ARelativeTargetLivesInTheBuildFolder) {
  mkdir((build + "/out").c_str(), 0755);
  domain_make("TARGET = out/prog.exe\n");
  ASSERT_EQ(kiln({}).code, 0);
  EXPECT_TRUE(exists(build + "/out/prog.exe"));
  calls();
  KilnOut r = kiln({"-V"});
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_NE(r.out.find("out/prog.exe is up to date"), std::string::npos) << r.out;
}

TEST_F(Kiln, RefusedInputs) {
  struct Case {
    std::vector<Proc> procs;
    std::string make;
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{{"../evil", 1}}, "", {}, 1, "Procedure name refused (1 to 18 letters, digits or _): ../evil"},
      {{{"-o", 1}}, "", {}, 1, "Procedure name refused"},
      {{}, "", {"-V"}, 0, "No math-and-logic procedure is configured\n"},
      {{{"mix", 1}}, "BOGUS = 1\n", {}, 1, "/dom/tovren/tovren.mak (9):  unknown keyword BOGUS"},
      {{{"mix", 1}}, "CC\n", {}, 1, "(9):  no '=' after the keyword"},
      {{{"mix", 1}}, "", {"-Q"}, 1, "Invalid argument: -Q\nUsage: LOGICKILN"},
  };
  for (const Case& c : cases) {
    write_pelda(app + "/dom/ct", c.procs);
    domain_make(c.make);
    KilnOut r = kiln(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(calls(), std::vector<std::string>{}) << c.text;
  }
}

// logickiln run before logicloom (no build folder yet) says what to do.
TEST_F(Kiln, RunBeforeLogicloomSaysToRunItFirst) {
  std::filesystem::remove_all(build);
  KilnOut r = kiln({});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Cannot change to the build folder " + build +
                       ": logicloom makes it, with the C files to build; run logicloom for the domain first\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// An installation folder deeper than a path record holds, up to the stated
// limit of 400 characters: logickiln puts it into its environment and finds
// its message files there (no note of texts not found); one character more
// is refused by name with the limit.
TEST_F(Kiln, InstallationFoldersUpToTheLimit) {
  write_pelda(app + "/dom/ct", {});
  for (size_t len : {256u, 300u, 400u, 401u}) {
    SCOPED_TRACE(len);
    // Folders of 9 characters, then the installation itself (a link to
    // this tree's) under a name that makes the whole `len` characters.
    std::string deep = tmp.file("h" + std::to_string(len));
    while (deep.size() + 20 < len) deep += "/ddddddddd";
    std::filesystem::create_directories(deep);
    deep += "/" + std::string(len - deep.size() - 1, 'k');
    ASSERT_EQ(deep.size(), len);
    std::filesystem::create_directory_symlink(kHome, deep);
    kxt::Child c({kKiln, "-V"}, {"KXHOME=" + deep, "KXAPP=" + app, "KXDOMAIN=DOM", "KILN_CC_LOG=" + log});
    kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
    if (len <= 400) {
      EXPECT_TRUE(st.exited && st.code == 0) << c.output();
      EXPECT_NE(c.output().find("No math-and-logic procedure is configured\n"), std::string::npos) << c.output();
      EXPECT_EQ(c.output().find("not found"), std::string::npos) << c.output();
      EXPECT_EQ(c.output().find("Cannot set"), std::string::npos) << c.output();
    } else {
      // (The refusal, on standard error, names the folder and the limit.)
      EXPECT_TRUE(st.exited && st.code == 1) << c.output();
      EXPECT_EQ(c.output().find("No math-and-logic procedure"), std::string::npos) << c.output();
    }
  }
}

// The installation's make file as it stands: the tree's compiler, kxld, the
// run-time library's main routine and libraries.
TEST_F(Kiln, LinksWithTheRunTimeLibraryByTheInstallationMakeFile) {
  if (!exists(kHome + "/lib/libkxtovren.a")) GTEST_SKIP() << "no run-time library in " << kHome;
  unlink((build + "/tovren.mak").c_str());
  const std::string head = "#include <kxlib.h>\n#include <tovren.h>\n#include \"glvars.h\"\n";
  source("glvars.h",
         "void mix( void );\nextern int Num_arrays;\nextern TAGLIST **Tagarrays[];\n"
         "extern PROCLIST FAR KXprocs0[];\nextern int Proc_arrays;\nextern PROCLIST * FAR Procarrays[];\n"
         "long kx_ftol(double f);\n");
  source("glvars.c", head +
                         "int Num_arrays = 0;\nTAGLIST **Tagarrays[1] = { 0 };\nint Proc_arrays = 1;\n"
                         "PROCLIST * FAR Procarrays[1] = { KXprocs0 };\nlong kx_ftol(double f) { return (long) f; }\n");
  source("tovrenproc0.c", head + "PROCLIST FAR KXprocs0[] = { { mix }, { 0 } };\n");
  source("mix.c", head + "void mix( void ) { clrstack(); }\n");
  KilnOut r = kiln({"-V"});
  ASSERT_EQ(r.code, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  // Every library resolves: without a database the program ends with its
  // own failure, never with the loader's 127 or a signal.
  kxt::Child prog({target}, {"KXHOME=" + kHome, "KXNAME=NOSUCHDB", "KXDOMAIN=dom", "KXUSER=op"});
  kxt::ExitStatus ps = prog.wait();
  EXPECT_TRUE(ps.exited);
  EXPECT_NE(ps.code, 127);
  EXPECT_NE(kiln({"-V"}).out.find(" is up to date"), std::string::npos);
}

// ---- the make-file reader and the items, in-process -----------------------

struct MakeResult {
  int rc;
  std::string err;
  KilnMake mk{};
  ~MakeResult() { kiln_make_free(&mk); }
};

void read_make(const std::string& text, MakeResult* m) {
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(in, nullptr);
  char err[KILN_ERRTEXT_SIZE] = "";
  m->rc = kiln_read_make_stream(&m->mk, in, "x.mak", err);
  m->err = err;
  fclose(in);
}

// logickiln over every call it makes under the application folder, a
// first build and a later one (a newer source), with stand-ins for the
// compiler and the linker (shell scripts that copy the source to its
// object, and write the program, the make file's target, from the response
// file and the objects; the files are text, copied line by line with the
// shell's own read and printf, so that each stand-in is one process):
// each call failed with EIO, each write with ENOSPC, and the run killed
// before each. Each output is then as it was or as a clean run writes it,
// and the next normal run writes what a clean run writes: a failed or
// killed run leaves its marker, and the next run builds everything again
// rather than take a partial object or program for up to date
// (kxfaultloop.h).
class KilnFaults : public Kiln, public ::testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  void SetUp() override { prepare(false); }
};

// The stand-ins of the compiler and the linker (see KilnFaults) in the
// domain's make file.
void stand_ins(const kxt::TempDir& tmp, const std::string& build, const std::string& target) {
  const std::string copy = "while IFS= read -r l; do printf '%s\\n' \"$l\"; done < ";
  kxt::write_file(tmp.file("cc.sh"), "for a; do src=$a; done\n" + copy + "\"$src\" > \"${src%.c}.o\"\n");
  kxt::write_file(tmp.file("ld.sh"), "for f in \"${1#@}\" *.o; do " + copy + "\"$f\"; done > \"" + target + "\"\n");
  kxt::write_file(build + "/tovren.mak",
                  "CC = /bin/sh " + tmp.file("cc.sh") + "\nCFLAGS = -c\nLINK = /bin/sh " + tmp.file("ld.sh") +
                      "\nLKFLAGS = -s\nTOVRENLKOBJS = " + tmp.file("kmain") + "\nTOVRENLIBS =\n");
}

TEST_P(KilnFaults, EveryFailedOrKilledCallLeavesWholeFilesAndTheNextRunClean) {
  stand_ins(tmp, build, target);
  if (std::get<0>(GetParam())) {
    ASSERT_EQ(kiln({}).code, 0);
    set_time(build + "/mix.c", kFuture);
  }
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  kxt::FaultLoop loop;
  loop.prog = "logickiln";
  loop.path = app + "/";
  loop.log = tmp.file("fault.log");
  loop.outputs = build;
  loop.not_output = ".logickiln-unfinished";
  loop.reset = [&] { kxt::copy_tree(pristine, app); };
  long points = -1;  // the N taken: the runs with fault settings but the counting one
  loop.run = [&](const std::vector<std::string>& fault) {
    points += !fault.empty();
    std::vector<std::string> env = {"KXHOME=" + kHome, "KXAPP=" + app, "KXDOMAIN=DOM"};
    env.insert(env.end(), fault.begin(), fault.end());
    kxt::Child c({kKiln}, env);
    const kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
    return kxt::LoopRun{st.exited ? st.code : -1, c.output()};
  };
  kxt::run_fault_loop(loop, kxt::kLoopSlices[std::get<1>(GetParam())]);
  RecordProperty("points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, KilnFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kxt::kLoopSliceCount)));

// A power cut right after a run that went well, a first build and a later
// one (a newer source), with the stand-ins: whatever the disk keeps of what
// the run and its compiler and linker did (names, contents, or neither of
// them that no sync followed), the next run ends 0 and leaves exactly what
// a clean run leaves. An object or a program that lost its content, newer
// than its inputs, is never taken for up to date.
class KilnCut : public Kiln, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { prepare(false); }
};

TEST_P(KilnCut, APowerCutAfterAGoodRunLeavesTheNextRunClean) {
  stand_ins(tmp, build, target);
  const std::vector<std::string> env = {"KXHOME=" + kHome, "KXAPP=" + app, "KXDOMAIN=DOM"};
  auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    kxt::Child c({kKiln}, e);
    const kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
  };
  if (GetParam()) {
    run({});
    set_time(build + "/mix.c", kFuture);
  }
  const std::string pristine = tmp.file("pristine");
  kxt::copy_tree(app, pristine);
  run({});
  const auto clean = kxt::tree_files(build);
  for (const char* lose : {"all", "names", "data"}) {
    SCOPED_TRACE(lose);
    kxt::copy_tree(pristine, app);
    kxt::FaultPlan plan;
    plan.path = app + "/";
    plan.prog = "";  // the compiler's and the linker's writes are the run's too
    plan.log = tmp.file("fault.log");
    plan.cut_dir = tmp.file("cut");
    mkdir(plan.cut_dir.c_str(), 0755);
    run(kxt::fault_env(plan));
    kxt::power_cut(plan.cut_dir, app, lose);
    run({});
    std::vector<std::string> temps;
    EXPECT_EQ(kxt::differ(kxt::tree_files(build, &temps), clean), "");
    EXPECT_EQ(temps, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, KilnCut, ::testing::Bool());

// A source that cannot be looked at is no missing one: the run fails by
// name (a procedure of kind 1 would otherwise be left out of the link).
TEST_F(Kiln, AFailedLookAtASourceFailsByName) {
  kxt::FaultPlan plan;
  plan.calls = "stat";
  plan.path = build + "/mix.c";
  plan.prog = "logickiln";
  plan.at = 1;
  plan.times = 0;
  plan.log = tmp.file("fault.log");
  std::vector<std::string> env = kxt::fault_env(plan);
  env.insert(env.end(), {"KXHOME=" + kHome, "KXAPP=" + app, "KXDOMAIN=DOM", "KILN_CC_LOG=" + log});
  kxt::Child c({kKiln}, env);
  const kxt::ExitStatus st = c.wait(kxt::kCompileGuard);
  EXPECT_TRUE(st.exited && st.code == 1) << c.output();
  EXPECT_EQ(c.output(), "Cannot look at mix.c\n");
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(calls(), std::vector<std::string>{});
  // The next run builds it all.
  ASSERT_EQ(kiln({}).code, 0);
  EXPECT_EQ(calls(), kAllCompiles + kLink);
}

TEST(KilnMakeFile, LinesContinuationsCommentsAndErrors) {
  setenv("KILN_T1", "one", 1);
  unsetenv("KILN_UNSET");
  struct Case {
    std::string text;
    int rc;
    std::string err;   // with the keys as texts (no message file loaded)
    int kw;            // checked value
    std::string value;
  } cases[] = {
      {"CC = cc\ncflags=  -c  -O2  \t\n", KILN_OK, "", KW_CFLAGS, "-c  -O2"},
      {"CC = a\nCC = b", KILN_OK, "", KW_CC, "b"},  // later wins; last line without line end
      {"CFLAGS = a \\\n# comment inside\n  b \\\n\nCC = x\n", KILN_OK, "", KW_CFLAGS, "a    b"},
      {"LINK = {KILN_T1}/x{KILN_UNSET}y{}z\n", KILN_OK, "", KW_LINK, "one/xyz"},
      {"LINK = a{KILN_T1\n", KILN_OK, "", KW_LINK, "a"},
      {"CC = " + std::string(2042, 'x') + "\n", KILN_OK, "", KW_CC, std::string(2042, 'x')},
      {"CC = " + std::string(2995, 'x') + "\n", KILN_FAIL, "x.mak (1):  LINELEN", -1, ""},
      {"# c\n\nBOGUS = 1\n", KILN_FAIL, "x.mak (3):  UNK_KWBOGUS", -1, ""},
      {"CC\n", KILN_FAIL, "x.mak (1):  NOKWSEP", -1, ""},
  };
  for (const Case& c : cases) {
    MakeResult m;
    read_make(c.text, &m);
    EXPECT_EQ(m.rc, c.rc) << c.text.substr(0, 60);
    EXPECT_EQ(m.err, c.err);
    if (c.kw >= 0) {
      ASSERT_NE(m.mk.value[c.kw], nullptr);
      EXPECT_EQ(std::string(m.mk.value[c.kw]), c.value);
    }
  }
}

TEST(KilnMakeFile, RequiredKeywords) {
  MakeResult m;
  read_make("CC=a\nCFLAGS=b\nTOVRENLKOBJS=c\nTOVRENOBJS=d\nLINK=e\nTARGET=f\nSRCSUFFIX=c\n", &m);
  EXPECT_EQ(kiln_missing_keyword(&m.mk), KW_OBJSUFFIX);
  MakeResult m2;
  read_make("OBJSUFFIX=o\n", &m2);
  EXPECT_EQ(kiln_missing_keyword(&m2.mk), KW_SRCSUFFIX);  // the last missing one in the checked order
}

TEST(KilnItems, QuotesAndPatternsInNameOrder) {
  kxt::TempDir tmp;
  for (const char* n : {"p2.c", "p10.c", "p1.c", "p1.h", "q.c"}) kxt::write_file(tmp.file(n), "");
  struct Case {
    std::string value;
    std::vector<std::string> items;
  } cases[] = {
      {"a.c  b\tc", {"a.c", "b", "c"}},
      {"\"x y.c\" \"z\"", {"x y.c", "z"}},
      {"\"a\"b\" c", {"a\"b", "c"}},
      {"\"open end", {"open end"}},
      {"p*.obj", {"p1", "p10", "p2"}},
      {"P* zz*", {"p1", "p10", "p2"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    PtrList* l = list_create();
    ASSERT_EQ(kiln_expand_items(l, c.value.c_str(), KW_USEROBJS, "c", tmp.path().c_str()), KILN_OK);
    std::vector<std::string> got;
    for (KilnItem* it = static_cast<KilnItem*>(list_first(l)); it; it = static_cast<KilnItem*>(list_next(l)))
      got.push_back(it->text);
    EXPECT_EQ(got, c.items) << c.value;
    list_destroy(l, kiln_item_free);
  }
}

}  // namespace
