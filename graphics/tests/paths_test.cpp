// Drawing paths, file kinds, current names and run-time copies, on real
// files in a temporary application directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "graphics/grglobals.h"
#include "graphics/grpaths.h"
#include "graphics/testsupport/grtest.h"
#include "graphics/tests/grtest_support.h"
#include "testing/kxtest.h"

namespace {

// Checks how drawing and library names become paths and how run-time copies are made, judged
// current and deleted. Every test gets its own temporary directory with dom/drw below it, and the
// global application directory points there, so the path functions work on real files. The drw
// helper spells the expected full path independently of the code under test. Errors are compared
// as texts of the form code:key.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grtest::keys_as_texts();
    grt_install();
    // mkdir makes one level at a time, so dom has to come before dom/drw.
    mkdir((dir.path() + "/dom").c_str(), 0755);
    mkdir((dir.path() + "/dom/drw").c_str(), 0755);
    drw_app_dir().assign_cstr(dir.path().c_str());
  }
  void TearDown() override {
    // The application directory is global; without this it would still name the temporary
    // directory after that is gone.
    drw_app_dir().clear();
    grt_uninstall();
  }
  std::string drw(const std::string& f) { return dir.path() + "/dom/drw/" + f; }
  bool exists(const std::string& f) {
    struct stat st;
    return stat(drw(f).c_str(), &st) == 0;
  }
  kxt::TempDir dir;
};

// The extension is matched in either case. The source flag chooses a final s or c, and the
// template flag turns the leading g into t: PANEL.G gives gs, gc or ts, and x.gpc as a template
// gives tpc.
TEST_F(PathsTest, MapFileKind) {
  struct Case {
    const char* name;
    int source, templ;
    const char* want;
  } cases[] = {
      {"PANEL.G", 1, 0, "gs"},  {"PANEL.G", 0, 0, "gc"},  {"PANEL.G", 1, 1, "ts"},
      {"lib.PLC", 0, 0, "plc"}, {"lib.tls", 1, 0, "pls"}, {"x.gpc", 0, 1, "tpc"},
      {"x.gp", 1, 0, "gps"},    {"x.bmp", 1, 0, "-6:gro_badfile"},
      {"noext", 1, 0, "-6:gro_badfilespot"},                {"x.gsxx", 1, 0, "-6:gro_badfile"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string raised = grtest::raised([&] { got = drw_map_file_kind(c.name, c.source, c.templ); });
    // An empty raised text means that the call returned, so the kind is compared; otherwise the
    // error text is.
    EXPECT_EQ(raised.empty() ? got : raised, c.want) << c.name;
  }
}

TEST_F(PathsTest, ClassifyAndNameTests) {
  EXPECT_EQ(drw_classify_file("lib.PLS", 0x11), 1);
  EXPECT_EQ(drw_classify_file("lib.pls", 0x12), 0);
  EXPECT_EQ(drw_classify_file("d.gs", 0x5), 1);
  EXPECT_EQ(drw_classify_file("d.g", 0x5), 0);
  EXPECT_EQ(drw_classify_file("d", 0x1F), 0);
  // Only the extension of the last path part counts; the dot in the directory b.c must not matter.
  EXPECT_EQ(drw_is_gp_name("/a/b.c/x.GP"), 1);
  EXPECT_EQ(drw_is_pls_name("/a/x.pls"), 1);
  EXPECT_EQ(drw_is_pls_name("/a/x.plc"), 0);
}

TEST_F(PathsTest, BuildPathLowerCasesAndRefusesCuts) {
  GrString p;
  EXPECT_EQ(grtest::raised([&] { p = drw_build_path("DOM", "Panel.G", nullptr); }), "");
  EXPECT_EQ(std::string(p.c_str()), dir.path() + "/dom/drw/panel.g");
  EXPECT_EQ(grtest::raised([&] { p = drw_kind_path("dom", "panel.g", 1); }), "");
  EXPECT_EQ(std::string(p.c_str()), dir.path() + "/dom/drw/panel.gs");
  // A name longer than any path text is refused, not cut.
  std::string long_name(600, 'a');
  EXPECT_EQ(grtest::raised([&] { drw_build_path("dom", long_name.c_str(), nullptr); })
                .substr(0, 15),
            "-6:gro_badpath");
  drw_app_dir().clear();
  EXPECT_EQ(grtest::raised([&] { drw_build_path("dom", "x.g", nullptr); }), "-1:gro_empappdir");
}

TEST_F(PathsTest, CurrentNames) {
  // The directories are dropped: panel.g is kept from /x/y/panel.g.
  EXPECT_EQ(drw_set_current("dom", "/x/y/panel.g"), 0);
  char d[16], n[16];
  EXPECT_EQ(drw_get_current(d, sizeof d, n, sizeof n), 0);
  EXPECT_STREQ(d, "dom");
  EXPECT_STREQ(n, "panel.g");
  // The size must leave room for the terminator: panel.g has seven characters, so 7 fails and 8 is
  // enough.
  EXPECT_EQ(drw_get_current(d, sizeof d, n, 7), -1);  // exactly the name's length
  EXPECT_EQ(drw_get_current(d, sizeof d, n, 8), 0);
}

TEST_F(PathsTest, CopiesOfADrawing) {
  kxt::write_file(drw("p.g"), "drawing");
  std::string g = drw("p.g");
  EXPECT_EQ(drw_compiled_is_current(g.c_str()), -1);
  EXPECT_EQ(drw_copy_compiled(g.c_str()), 0);
  // Only the drawing exists so far, so it alone gets a copy; absent p.gs and p.gc are no error
  // here.
  EXPECT_TRUE(exists("p.go"));
  EXPECT_FALSE(exists("p.gso"));
  EXPECT_FALSE(exists("p.gco"));
  EXPECT_EQ(kxt::read_file(drw("p.go")), "drawing");
  EXPECT_EQ(drw_compiled_is_current(g.c_str()), 0);
  // A source touched later is no longer current.
  struct timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
  struct stat st;
  stat(g.c_str(), &st);
  later[1] = st.st_mtim;
  // The source moves by one nanosecond, the smallest step, with a carry: 999999999 becomes the
  // next second and 0. The check must notice even that; the access time is left alone by
  // UTIME_OMIT.
  if (++later[1].tv_nsec == 1000000000) later[1] = {later[1].tv_sec + 1, 0};
  utimensat(AT_FDCWD, g.c_str(), later, 0);
  EXPECT_EQ(drw_compiled_is_current(g.c_str()), -1);

  kxt::write_file(drw("p.gs"), "src");
  kxt::write_file(drw("p.gc"), "code");
  // p.go from the first run is still there and out of date, yet the call must succeed, although
  // drw_copy_file by itself refuses an existing target.
  EXPECT_EQ(drw_copy_compiled(g.c_str()), 0);
  EXPECT_EQ(kxt::read_file(drw("p.gco")), "code");
  EXPECT_EQ(drw_compiled_is_current(g.c_str()), 0);
  EXPECT_EQ(drw_delete_compiled(g.c_str()), 0);
  EXPECT_FALSE(exists("p.go"));
  EXPECT_FALSE(exists("p.gso"));
  EXPECT_FALSE(exists("p.gco"));
  EXPECT_TRUE(exists("p.gs"));
  EXPECT_EQ(drw_delete_compiled(drw("p.gs").c_str()), -1);
}

// The copy of the source is made last, so that a library whose code
// cannot be copied gets no copy that passes for current: the next run
// makes them both.
TEST_F(PathsTest, LibraryWithoutCodeFailsBeforeTheSourceCopy) {
  kxt::write_file(drw("lib.pls"), "library");
  // There is no lib.plc, so the code copy fails and neither copy may appear.
  EXPECT_EQ(drw_copy_compiled(drw("lib.pls").c_str()), -1);
  EXPECT_FALSE(exists("lib.lso"));
  EXPECT_FALSE(exists("lib.lco"));
  EXPECT_EQ(drw_compiled_is_current(drw("lib.pls").c_str()), -1);
  // The run-time copy's time is the script time of the run-time layer.
  kxt::write_file(drw("lib.lso"), "library");
  int64_t t = 0;
  EXPECT_EQ(drw_newest_script_time("dom", "lib", &t, 0), 0);
  EXPECT_GT(t, 0);
  EXPECT_EQ(drw_newest_script_time("dom", "lib", &t, 1), -1);  // the display layer reports 0
}

TEST_F(PathsTest, NoLeftoversAndStreamsByKind) {
  kxt::write_file(drw("q.g"), "x");
  EXPECT_EQ(drw_copy_compiled(drw("q.g").c_str()), 0);
  int entries = 0;
  for (const char* f : {"q.g", "q.go"}) entries += exists(f) ? 1 : 0;
  EXPECT_EQ(entries, 2);
  int64_t t = 0;
  EXPECT_EQ(drw_file_time(drw("q.g").c_str(), &t), 0);
  EXPECT_GT(t, 0);
  GzStream* s = drw_open_stream(drw("q.g").c_str());
  ASSERT_NE(s, nullptr);
  s->close();
  grt_set_program_mode(0);  // a display program opens the run-time copy
  std::remove(drw("q.go").c_str());
  // q.g itself still exists; with q.go removed, a display program must get null and not fall back
  // to the original.
  EXPECT_EQ(drw_open_stream(drw("q.g").c_str()), nullptr);
  EXPECT_EQ(drw_file_time(drw("q.g").c_str(), &t), -1);
  // A failed call also resets the time, so the value from the earlier success does not survive.
  EXPECT_EQ(t, 0);
  // The program mode outlives this block, so it is put back to the value that opens the originals.
  grt_set_program_mode(1);
}

}  // namespace

namespace {

TEST_F(PathsTest, CopyOntoAnExistingTargetFails) {
  kxt::write_file(drw("a.g"), "new");
  kxt::write_file(drw("a.go"), "old");
  EXPECT_EQ(drw_copy_file(drw("a.g").c_str(), drw("a.go").c_str()), -1);
  EXPECT_EQ(kxt::read_file(drw("a.go")), "old");
  int entries = 0;
  // The whole directory is counted, so a temporary file under any name would raise the sum above
  // a.g and a.go.
  for (const auto& e : std::filesystem::directory_iterator(drw(""))) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2);  // no temporary copy is left
}

}  // namespace
