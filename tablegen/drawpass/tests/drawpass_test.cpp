// The drawing pass over real drawing files built with the drawing library:
// tag fields resolved from the configuration database, drawings written
// back and their run-time copies kept; refusals leave files as they were.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwfile.h"
#include "graphics/drwopen.h"
#include "graphics/gobjattr.h"
#include "graphics/gobjrec.h"
#include "graphics/grglobals.h"
#include "graphics/grpaths.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/plbuild/plbuild.h"
#include "scripthost/plobj/plobj.h"
#include "tablegen/alloctag.h"
#include "tablegen/drawpass/drawpass.h"
#include "tablegen/lists.h"
#include "tablegen/tests/tgfixture.h"

namespace {

std::string slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Stamp {
  ino_t inode = 0;
  int64_t sec = 0, nsec = 0;
  bool exists = false;
};
Stamp stamp(const std::string& f) {
  struct stat st;
  Stamp s;
  if (stat(f.c_str(), &st) != 0) return s;
  s.inode = st.st_ino;
  s.sec = st.st_mtim.tv_sec;
  s.nsec = st.st_mtim.tv_nsec;
  s.exists = true;
  return s;
}

// The (text, address) of every tag field of the drawing, in walk order.
std::vector<std::pair<std::string, uint32_t>> fields(const std::string& file, uint32_t* file_flags,
                                                    const char* domain = "plant1") {
  std::vector<std::pair<std::string, uint32_t>> out;
  // Script objects find their script files through the current drawing.
  drw_set_current(domain, file.c_str());
  DrwDrawing* d = drw_new(0);
  DrwHeader h{};
  EXPECT_EQ(drw_load_file(d, file.c_str(), DRW_ANY_FILE_ID, &h), 0) << file;
  if (file_flags) *file_flags = h.flags;
  // Message 97 goes to generic children only, as in the pass.
  auto children = [&](DrwObject* o, auto&& self) -> void {
    DrwObject* c = o->first_child;
    for (int i = 0; c && i < o->child_count; ++i, c = c->next) {
      AttrIter it{};
      while (uint8_t* f = reinterpret_cast<uint8_t*>(gobj_send(d, c, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it)))) {
        const uint32_t seg = f[0] | f[1] << 8, off = f[2] | f[3] << 8;
        out.emplace_back(std::string(reinterpret_cast<char*>(f + 4), strnlen(reinterpret_cast<char*>(f + 4), 49)),
                         seg << 16 | off);
      }
      self(c, self);
    }
  };
  for (DrwObject* top = d->first; top; top = top->next) {
    children(top, children);
    for (DrwObject* m = gobj_first_child(top, nullptr); m; m = m->next) children(m, children);
  }
  drw_close(d);
  return out;
}

class DrawPassTest : public tgt::ConfigDbTest {
 protected:
  DrawPassTest() : ConfigDbTest({"alloc.sql"}) {}
  void SetUp() override {
    ConfigDbTest::SetUp();
    grt_set_program_mode(1);  // the library runs as in the table generator
    plo_install_host();
    drw_app_dir() = db_.c_str();
    query("CREATE TABLE NDISP (DISPLAY CHAR(16), DRAWING CHAR(32), SEQ CHAR(4));\n"
          "INSERT INTO NDISP VALUES ('PLANT1', 'Main.G', '1');\n"
          "INSERT INTO NDISP VALUES ('PLANT2', 'other.g', '2');\n");
    main_ = drw("plant1", "main.g");
    other_ = drw("plant2", "other.g");
    build(main_, "T1", 0x800);
    build(other_, "B1", 0x800);
  }
  std::string drw(const char* domain, const char* name) {
    const std::string dir = db_ + "/" + domain + "/drw";
    std::string cmd = "mkdir -p " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dir + "/" + name;
  }
  // A ROOT, a box whose PAINT and BAR hold a tag name, a number and a
  // quoted text, and a group whose member box holds GRID[1][2].
  // `state` is or-ed into the flags of every object below the top level
  // and of the top-level box and group.
  void build(const std::string& file, const char* tag, uint32_t root_flags, uint32_t state = 0) {
    DrwDrawing* d = dbuild_new(640, 480, 1, "test");
    ASSERT_NE(d, nullptr);
    DrwObject* box = dbuild_box(d, "Tank", GrRect{0, 0, 10, 10});
    dbuild_top(d, box);
    DrwObject* paint = dbuild_object(d, "PAINT", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(box, paint);
    dbuild_attr(d, paint, 0x548, tag);
    DrwObject* bar = dbuild_object(d, "BAR", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(box, bar);
    dbuild_attr(d, bar, 0x548, "12.5");
    DrwObject* msg = dbuild_object(d, "MESSAGE", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(box, msg);
    dbuild_attr(d, msg, 0x548, "\"text\"");
    box->flags |= 0x900;
    DrwObject* group = dbuild_composite(d, "Group");
    DrwObject* member = dbuild_box(d, "Member", GrRect{0, 0, 5, 5});
    DrwObject* p2 = dbuild_object(d, "PAINT", nullptr, GrRect{0, 0, 0, 0});
    dbuild_child(member, p2);
    dbuild_attr(d, p2, 0x548, "GRID[1][2]");
    member->flags |= 0x900;
    gobj_add_member(group, member);
    dbuild_top(d, group);
    d->first->flags |= root_flags;
    for (DrwObject* o : {box, paint, bar, msg, group, member, p2}) o->flags |= state;
    ASSERT_EQ(drw_write_file(d, file.c_str()), 0);
    dbuild_free(d);
  }
  // A drawing with a script, saved as an editor saves it (both script
  // files): composite "Panel" whose PLO child has a Click routine and the
  // tag routine "Tick" triggered by T1 and by NOTAG, which is no tag.
  void build_scripted(const std::string& file) {
    drw_set_current("plant1", file.c_str());
    DrwDrawing* d = dbuild_new(100, 100, 1, "panel");
    ASSERT_NE(d, nullptr);
    DrwObject* panel = dbuild_composite(d, "Panel");
    DrwObject* plo = dbuild_object(d, "PLO", "#3", GrRect{0, 0, 0, 0});
    ASSERT_NE(plo, nullptr);
    dbuild_child(panel, plo);
    dbuild_top(d, panel);
    PlObject* script = plobj_of_object(plo);
    ASSERT_NE(script, nullptr);
    PlTagSubs subs;
    PlTagSub* tick = new PlTagSub("Tick");
    tick->add_trigger_by_name("T1", PL_TRIGGER_FIRST, 1);
    tick->add_trigger_by_name("NOTAG", PL_TRIGGER_FIRST + 1, 1);
    subs.append(tick);
    const char* const routines[] = {"CLICK", nullptr};
    script->mark_imported(d, plo, "Sub Tick()\nEnd Sub\n", routines, subs);
    panel->flags |= 0x900;
    grt_set_program_mode(3);
    const int rc = drw_write_file(d, file.c_str());
    grt_set_program_mode(1);
    ASSERT_EQ(rc, 0);
    dbuild_free(d);
  }
  std::string with_ext(const std::string& f, const char* ext) { return f.substr(0, f.rfind('.') + 1) + ext; }
  uint32_t address(const char* domain, const char* tag) {
    TagAddress a{};
    EXPECT_EQ(ALLOC_TAG(domain, tag, &a), 1) << tag;
    return static_cast<uint32_t>(a.segment) << 16 | a.offset;
  }
  std::string main_, other_;
};

TEST_F(DrawPassTest, TagNamesGetAddressesConstantsStayAndCopiesFollow) {
  const auto before = fields(main_, nullptr);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 2);
  uint32_t flags = 0;
  const auto after = fields(main_, &flags);
  EXPECT_EQ(flags & 0x800, 0u);
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    if (after[i].first == "T1" || after[i].first == "GRID[1][2]")
      EXPECT_EQ(after[i].second, address("PLANT1", after[i].first.c_str())) << after[i].first;
    else
      EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
  }
  EXPECT_EQ(fields(other_, nullptr)[0].second, address("PLANT2", "B1"));
  // The copies carry the sources' modification times.
  for (const std::string& g : {main_, other_}) {
    const Stamp src = stamp(g), go = stamp(g + "o");
    ASSERT_TRUE(go.exists) << g;
    EXPECT_EQ(go.sec, src.sec);
    EXPECT_EQ(go.nsec, src.nsec);
  }
  // A second run rewrites nothing; a rebuild rewrites and recopies both.
  const Stamp g1 = stamp(main_), go1 = stamp(main_ + "o");
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 2);
  EXPECT_EQ(stamp(main_).inode, g1.inode);
  EXPECT_EQ(stamp(main_ + "o").inode, go1.inode);
  EXPECT_EQ(drawing_pass(db_.c_str(), 1, 0), 2);
  EXPECT_NE(stamp(main_).inode, g1.inode);
  // The copy is made anew: it carries the rewritten source's time. (Its
  // inode number says nothing: the file system may give the new copy the
  // number that the old one had.)
  const Stamp src2 = stamp(main_), go2 = stamp(main_ + "o");
  EXPECT_EQ(go2.sec, src2.sec);
  EXPECT_EQ(go2.nsec, src2.nsec);
  EXPECT_TRUE(go2.sec != go1.sec || go2.nsec != go1.nsec);
  EXPECT_EQ(fields(main_, nullptr), after);
}

// Every object of a file as "TYPE/ident" with its flags, in walk order.
std::vector<std::pair<std::string, uint32_t>> object_flags(const std::string& file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  DrwDrawing* d = drw_new(0);
  EXPECT_EQ(drw_load_file(d, file.c_str(), DRW_ANY_FILE_ID), 0) << file;
  auto add = [&](DrwObject* o) {
    out.emplace_back(std::string(o->type->type_name) + "/" + std::string(o->ident, strnlen(o->ident, GR_NAME_LEN)),
                     o->flags);
  };
  for (DrwObject* top = d->first; top; top = top->next) {
    add(top);
    DrwObject* m = nullptr;
    DrwObject* c = nullptr;
    for (DrwObject* o = gobj_walk_next(top, &m, &c); o; o = gobj_walk_next(top, &m, &c)) add(o);
  }
  drw_close(d);
  return out;
}

// A drawing saved with the run-time state bits (0x40 drawn in the pass,
// 0x200 hidden by the blink phase) on nested objects, generic children
// and composite members: the pass writes it back, and its run-time copy,
// without them; every other flag stays but the resolved mark 0x800.
TEST_F(DrawPassTest, RunTimeStateBitsDoNotSurviveThePass) {
  build(main_, "T1", 0x800, DRW_RUNTIME_STATE_BITS);
  const auto before = object_flags(main_);
  ASSERT_EQ(before.size(), 8u);
  int with_state = 0;
  for (const auto& [name, flags] : before) with_state += (flags & DRW_RUNTIME_STATE_BITS) == DRW_RUNTIME_STATE_BITS;
  ASSERT_EQ(with_state, 7);  // stored as saved: all but the ROOT
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 2);
  for (const std::string& file : {main_, main_ + "o"}) {
    SCOPED_TRACE(file);
    const auto after = object_flags(file);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].first, before[i].first);
      EXPECT_EQ(after[i].second & DRW_RUNTIME_STATE_BITS, 0u) << after[i].first;
      EXPECT_EQ(after[i].second & ~(DRW_RUNTIME_STATE_BITS | 0x800u), before[i].second & ~(DRW_RUNTIME_STATE_BITS | 0x800u))
          << after[i].first;
    }
  }
}

TEST_F(DrawPassTest, AResolvedDrawingIsNotReadButItsMissingCopyIsMade) {
  build(main_, "T1", 0);
  const Stamp g = stamp(main_);
  const std::string bytes = slurp(main_);
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 2);
  EXPECT_EQ(stamp(main_).inode, g.inode);
  EXPECT_EQ(slurp(main_), bytes);
  EXPECT_EQ(slurp(main_ + "o"), bytes);
}

TEST_F(DrawPassTest, ANamedDrawingIsFoundByItsDrawingColumn) {
  build(main_, "T1", 0);
  build(other_, "B1", 0);
  const Stamp m = stamp(main_), o = stamp(other_);
  add_g(nullptr, "MAIN.G");
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 1);
  EXPECT_NE(stamp(main_).inode, m.inode);
  EXPECT_EQ(stamp(other_).inode, o.inode);
  EXPECT_FALSE(stamp(other_ + "o").exists);
  EXPECT_EQ(fields(main_, nullptr)[0].second, address("PLANT1", "T1"));
  // A name without a row is reported and nothing is processed.
  add_g(nullptr, "none.g");
  testing::internal::CaptureStderr();
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("none.g"), std::string::npos);
}

TEST_F(DrawPassTest, RefusedFilesStayByteIdenticalWithoutCopies) {
  const std::string good = slurp(main_);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Headers the library refuses, each with the flag that asks for resolving:
  // an older layout word (the library's -5 must not mean "nothing to
  // resolve") and an object count of 0.
  auto header = [](uint16_t layout, uint32_t count) {
    DrwEncoder enc(0x207);
    DencHeader h;
    h.flags = 0x800;
    h.layout = layout;
    h.count = count;
    enc.header(h);
    return enc.image();
  };
  // A flipped byte in an object record: the top bit of the child count of
  // the box "Tank" (the third object: ROOT, BOX, its PAINT) asks for more
  // children than any drawing may hold.
  auto flipped = [&] {
    std::string image;
    EXPECT_EQ(dbuild_load_image(main_.c_str(), &image), 0);
    const size_t box = image.find(std::string("BOX\0", 4));
    EXPECT_NE(box, std::string::npos);
    image[box + GR_NAME_LEN + DRW_OBJ_HEADER + 3] ^= static_cast<char>(0x80);
    const std::string tmp = main_ + ".tmp";
    EXPECT_EQ(dbuild_store(tmp.c_str(), image, true), 0);
    const std::string bytes = slurp(tmp);
    unlink(tmp.c_str());
    return bytes;
  };
  const Case cases[] = {
      {"flipped byte in an object record", flipped()},
      {"older layout", header(1, 1)},
      {"no objects", header(2, 0)},
      {"short", "GOBJ"},
      {"foreign magic", std::string(52, 'X')},
      {"truncated gzip", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : cases) {
    kxt::write_file(main_, c.bytes);
    for (int verbosity : {0, 1}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(drawing_pass(db_.c_str(), 0, verbosity), 2) << c.what;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("main.g"), std::string::npos) << c.what << err;
      // A refused header is said as such at every verbosity: the file is
      // no drawing, which a failed read of a drawing is not.
      EXPECT_EQ(err.find("is no drawing this system reads") != std::string::npos, c.bytes.size() < 60)
          << c.what << err;
      EXPECT_EQ(slurp(main_), c.bytes) << c.what;
      EXPECT_FALSE(stamp(main_ + "o").exists) << c.what;
    }
  }
  // The other drawing went on being processed.
  EXPECT_TRUE(stamp(other_ + "o").exists);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DrawPassTest, ADrawingListedTwiceIsProcessedTwiceAlike) {
  query("INSERT INTO NDISP VALUES ('PLANT1', 'main.g', '3');\n");
  // The first entry resolves and writes; the second finds the drawing
  // resolved and its copy current.
  testing::internal::CaptureStdout();
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 1), 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "writing back main.g"), 1u) << out;
  const auto once = fields(main_, nullptr);
  EXPECT_EQ(once[0].second, address("PLANT1", "T1"));
  const std::string bytes = slurp(main_);
  // Rebuilding, each entry rewrites and recopies it, to the same content.
  testing::internal::CaptureStdout();
  EXPECT_EQ(drawing_pass(db_.c_str(), 1, 1), 3);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "writing back main.g"), 2u) << out;
  EXPECT_EQ(count_of(out, "copying main.g"), 2u) << out;
  EXPECT_EQ(fields(main_, nullptr), once);
  EXPECT_EQ(slurp(main_ + "o"), slurp(main_));
  EXPECT_EQ(stamp(main_ + "o").nsec, stamp(main_).nsec);
}

TEST_F(DrawPassTest, ScriptTriggersGetAddressesAndTheScriptFilesFollow) {
  query("INSERT INTO NDISP VALUES ('PLANT1', 'panel.g', '3');\n");
  const std::string g = drw("plant1", "panel.g");
  build_scripted(g);
  const std::string gs = with_ext(g, "gs"), gc = with_ext(g, "gc");
  const std::string source = slurp(gs);
  const auto before = fields(g, nullptr);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].first, "T1");
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 3);
  uint32_t flags = 0;
  const auto after = fields(g, &flags);
  EXPECT_EQ(flags & 0x800, 0u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second, address("PLANT1", "T1"));
  EXPECT_EQ(after[1].first, "NOTAG");
  EXPECT_EQ(after[1].second, 0xFFFFFFFFu);
  // The source is kept byte for byte; the copies follow their sources.
  EXPECT_EQ(slurp(gs), source);
  for (const char* ext : {"g", "gs", "gc"}) {
    const std::string src = with_ext(g, ext), copy = src + "o";
    EXPECT_EQ(slurp(copy), slurp(src)) << ext;
    EXPECT_EQ(stamp(copy).sec, stamp(src).sec) << ext;
    EXPECT_EQ(stamp(copy).nsec, stamp(src).nsec) << ext;
  }
  const Stamp code = stamp(gc);
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 3);
  EXPECT_EQ(stamp(gc).inode, code.inode);
}

// The declared tags of a script library, opened as the pass opens it.
std::vector<std::pair<std::string, uint32_t>> library_tags(const std::string& file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  DrwDrawing* d = drw_new(0);
  EXPECT_EQ(drw_open(d, "plant1", file.c_str(), DRW_ANY_FILE_ID), 0) << file;
  for (DrwObject* c = d->first ? d->first->first_child : nullptr; c; c = c->next) {
    AttrIter it{};
    while (uint8_t* f = reinterpret_cast<uint8_t*>(gobj_send(d, c, OBJ_MSG_NEXT_TAG, reinterpret_cast<intptr_t>(&it))))
      out.emplace_back(reinterpret_cast<char*>(f + 4), static_cast<uint32_t>(f[0] | f[1] << 8) << 16 | (f[2] | f[3] << 8));
  }
  drw_close(d);
  return out;
}

TEST_F(DrawPassTest, ALibraryIsResolvedItsSourceKeptAndItsCopiesMade) {
  query("INSERT INTO NDISP VALUES ('PLANT1', 'lib.pls', '3');\n");
  const std::string pls = drw("plant1", "lib.pls"), plc = with_ext(pls, "plc");
  // Made as an editor saves it: both script files, the tags declared.
  grt_set_program_mode(3);
  ASSERT_EQ(pbuild_start(db_.c_str()), 0) << pbuild_error();
  const char* const tags[] = {"T1", "NOTAG", nullptr};
  const int made = pbuild_library("plant1", "lib.pls", "Function Sum() As Long\n  Sum = T1.value + NOTAG.value\nEnd Function\n", tags);
  grt_set_program_mode(1);
  ASSERT_EQ(made, 0) << pbuild_error();
  const std::string source = slurp(pls);
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 3);
  const auto after = library_tags(pls);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [name, id] : after)
    EXPECT_EQ(id, name == "T1" ? address("PLANT1", "T1") : 0xFFFFFFFFu) << name;
  EXPECT_EQ(slurp(pls), source);
  for (const auto& [src, copy] : {std::pair{pls, with_ext(pls, "lso")}, std::pair{plc, with_ext(pls, "lco")}}) {
    EXPECT_EQ(slurp(copy), slurp(src)) << copy;
    EXPECT_EQ(stamp(copy).nsec, stamp(src).nsec) << copy;
  }
  // Resolved, it is not written again.
  const Stamp code = stamp(plc);
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 3);
  EXPECT_EQ(stamp(plc).inode, code.inode);
  EXPECT_EQ(library_tags(pls), after);
}

TEST_F(DrawPassTest, AScriptCodeFileWithABadCrcLeavesEveryFileAsItWas) {
  query("INSERT INTO NDISP VALUES ('PLANT1', 'panel.g', '3');\n");
  const std::string g = drw("plant1", "panel.g");
  build_scripted(g);
  const std::string gs = with_ext(g, "gs"), gc = with_ext(g, "gc");
  std::string image;
  ASSERT_EQ(dbuild_load_image(gc.c_str(), &image), 0);
  image[0] ^= 0x01;
  ASSERT_EQ(dbuild_store(gc.c_str(), image, true), 0);
  const std::string g_bytes = slurp(g), gs_bytes = slurp(gs), gc_bytes = slurp(gc);
  testing::internal::CaptureStderr();
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panel.g cannot be read"), std::string::npos) << err;
  EXPECT_EQ(slurp(g), g_bytes);
  EXPECT_EQ(slurp(gs), gs_bytes);
  EXPECT_EQ(slurp(gc), gc_bytes);
  for (const char* copy : {"go", "gso", "gco"}) EXPECT_FALSE(stamp(with_ext(g, copy)).exists) << copy;
  // The pass went on with the other drawings.
  EXPECT_TRUE(stamp(main_ + "o").exists);
  EXPECT_TRUE(stamp(other_ + "o").exists);
}

TEST_F(DrawPassTest, NamesLeadingOutOfTheDrawingFolderAreRefused) {
  query("DELETE FROM NDISP;\n"
        "INSERT INTO NDISP VALUES ('PLANT1', '../../escape.g', '1');\n"
        "INSERT INTO NDISP VALUES ('..', 'x.g', '2');\n"
        "INSERT INTO NDISP VALUES ('PLANT1', '/tmp/abs.g', '3');\n"
        "INSERT INTO NDISP VALUES ('PLANT1', 'back\\x.g', '4');\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(drawing_pass(db_.c_str(), 0, 0), 4);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* n : {"../../escape.g", "x.g", "/tmp/abs.g", "back\\x.g"})
    EXPECT_NE(err.find(n), std::string::npos) << n << err;
  EXPECT_EQ(drawpass_name_safe("plant1"), 1);
  EXPECT_EQ(drawpass_name_safe("sub/a.g"), 1);
}

// A database failure while the tags are resolved (OBJECT's index
// overwritten) is reported with the table and leaves the drawing as it
// was, without a copy: its tag fields would hold no addresses.
TEST_F(DrawPassTest, ADatabaseFailureKeepsTheDrawingAsItWas) {
  const std::string bytes = slurp(main_);
  cd_release_lookups();
  cd_disconnect();
  kxt::write_file(db_ + "/OBJECT.mdx", std::string(2048, '\x33'));
  ASSERT_EQ(cd_connect(db_.c_str()), 0);
  testing::internal::CaptureStderr();
  const DrawPass pass{db_.c_str(), 0, 0};
  const int rc = drawpass_one(&pass, "PLANT1", "main.g", main_.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(slurp(main_), bytes);
  EXPECT_FALSE(stamp(main_ + "o").exists);
  EXPECT_NE(err.find("table OBJECT"), std::string::npos) << err;
  EXPECT_NE(err.find("main.g"), std::string::npos) << err;
}

TEST_F(DrawPassTest, AFailedWriteBackKeepsTheDrawingAndMakesNoCopy) {
  const std::string bytes = slurp(main_);
  // The addresses are given first, so that only the drawing's write fails.
  address("PLANT1", "T1");
  address("PLANT1", "GRID[1][2]");
  address("PLANT2", "B1");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  const DrawPass pass{db_.c_str(), 0, 0};
  const int rc = drawpass_one(&pass, "PLANT1", "main.g", main_.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(slurp(main_), bytes);
  EXPECT_FALSE(stamp(main_ + "o").exists);
  EXPECT_NE(err.find("main.g"), std::string::npos) << err;
}

TEST_F(DrawPassTest, TheCleanUpRemovesCopiesWhoseSourceIsGone) {
  const std::string dir = db_ + "/plant1/drw/";
  for (const char* f : {"gone.go", "gone.gso", "gone.gco", "kept.g", "kept.go", "lib.lso", "lib.lco",
                        "have.pls", "have.lso"})
    kxt::write_file(dir + f, "x");
  for (const char* f : {"gone.go", "kept.go", "lib.lso", "have.lso", "kept.g"})
    EXPECT_EQ(drawpass_clean_compiled((dir + f).c_str()), 0);
  for (const char* f : {"gone.go", "gone.gso", "gone.gco", "lib.lso", "lib.lco"})
    EXPECT_FALSE(stamp(dir + f).exists) << f;
  for (const char* f : {"kept.g", "kept.go", "have.pls", "have.lso"}) EXPECT_TRUE(stamp(dir + f).exists) << f;
}

}  // namespace
