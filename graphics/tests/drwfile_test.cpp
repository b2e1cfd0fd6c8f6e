// Drawing files: header checks, object records of the root, shape, text,
// composite and legend types at every format level, the fixed point of
// read and write, the mended faults of the reader, and the write that never
// destroys the old drawing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/drwbuild/drwbuild.h"
#include "graphics/drwdump/drwdumplib.h"
#include "graphics/drwfile.h"
#include "graphics/grhost.h"
#include "graphics/grlists.h"
#include "graphics/testsupport/grtest.h"
#include "testing/kxtest.h"

namespace {

// Owns the drawings of a test: fresh registers each one it makes, and tests that build their own
// push it to `drawings`, so TearDown frees them even after a failed assertion. gr_runtime_mode is
// global and is reset on both sides of a test because the header checks depend on it.
class DrwFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grt_set_program_mode(1);
    gr_runtime_mode = 0;
  }
  void TearDown() override {
    gr_runtime_mode = 0;
    for (DrwDrawing* d : drawings) dbuild_free(d);
  }
  std::string path(const std::string& name) { return dir.file(name); }
  DrwDrawing* fresh() {
    DrwDrawing* d = static_cast<DrwDrawing*>(gr_alloc_zero(sizeof(DrwDrawing)));
    drawings.push_back(d);
    return d;
  }
  // Loads a file into a new drawing; the reader's answer in *rc.
  DrwDrawing* load(const std::string& file, int* rc, uint32_t id = DRW_ANY_FILE_ID) {
    // A drawing whose read failed stays registered too, so tests can ignore it and look at the
    // code alone.
    DrwDrawing* d = fresh();
    *rc = drw_load_file(d, file.c_str(), id);
    return d;
  }
  int load_bytes(const std::string& bytes, bool gzip = true) {
    const std::string f = path("in.g");
    EXPECT_EQ(dbuild_store(f.c_str(), bytes, gzip), 0);
    int rc;
    load(f, &rc);
    return rc;
  }
  std::string image(const std::string& file) {
    std::string bytes;
    EXPECT_EQ(dbuild_load_image(file.c_str(), &bytes), 0);
    return bytes;
  }
  // Reads `in`, writes it to `out` and answers the uncompressed image.
  std::string rewrite(const std::string& in, const std::string& out) {
    int rc;
    DrwDrawing* d = load(in, &rc);
    EXPECT_EQ(rc, 0) << in;
    EXPECT_EQ(drw_write_file(d, out.c_str()), 0);
    return image(out);
  }
  // Catches the dump in memory. The stream has to be closed before text and size are read, since
  // open_memstream settles them on a flush or close, and the buffer is then the caller's to free.
  std::string dump(const std::string& file) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    EXPECT_EQ(drwdump_file(f, file.c_str()), 0);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s.substr(s.find('\n') + 1);  // without the file name line
  }

  kxt::TempDir dir;
  std::vector<DrwDrawing*> drawings;
};

// Counts from 0 along the siblings without going into children; a list that is too short gives
// null.
DrwObject* nth(DrwObject* first, int n) {
  while (first && n-- > 0) first = first->next;
  return first;
}

TEST_F(DrwFileTest, BuiltDrawingWritesReadsAndWritesTheSameBytes) {
  DrwDrawing* built = dbuild_every_shape();
  drawings.push_back(built);
  ASSERT_EQ(drw_write_file(built, path("a.g").c_str()), 0);
  const std::string first = image(path("a.g"));
  // Equal images show that the reader loses nothing that the writer stores; the dumps compare the
  // two files once more as text.
  const std::string second = rewrite(path("a.g"), path("b.g"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(dump(path("a.g")), dump(path("b.g")));
  // The header as written.
  DrwHeader h;
  ASSERT_GE(first.size(), 52u);
  drw_header_decode(reinterpret_cast<const uint8_t*>(first.data()), &h);
  EXPECT_EQ(std::string(h.magic, 4), "GOBJ");
  EXPECT_EQ(h.major, 2);
  EXPECT_EQ(h.minor, 7);
  EXPECT_EQ(h.object_header_size, 100u);
  EXPECT_EQ(h.header_size, 52u);
  EXPECT_EQ(h.count, 8u);
  EXPECT_EQ(h.width, 800);
  EXPECT_EQ(h.file_id, 42u);
  EXPECT_EQ(h.layout, 2);
  EXPECT_EQ(std::string(h.title), "every shape");
  // Children and members came back nested.
  int rc;
  DrwDrawing* d = load(path("b.g"), &rc);
  ASSERT_EQ(rc, 0);
  // Object 0 is the root, 1 the box and 2 the composite. The parabola sits two levels below the
  // box, and the text is the second member of the composite's second member.
  DrwObject* box = nth(d->first, 1);
  ASSERT_EQ(box->child_count, 1);
  EXPECT_EQ(box->first_child->parent, box);
  EXPECT_EQ(box->first_child->first_child->type->type_code, OBJ_PARABOLA);
  int count = 0;
  DrwObject* frame = gobj_first_child(nth(d->first, 2), &count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(gobj_rec<DrwTextRecord>(gobj_first_child(frame->next, nullptr)->next)->text, "Pressure \"bar\"");
}

TEST_F(DrwFileTest, HeaderFlagsComeFromTheDrawingAndItsFirstObject) {
  DrwDrawing* d = dbuild_new(100, 50, 3, nullptr);
  drawings.push_back(d);
  // 0x4000 in the drawing and 0x1 in the object are there to be left out: the header has
  // 0x40000000 from the drawing and 0x800, 0x2000 and 0x80 from the first object.
  d->flags = 0x40000000 | 0x4000;
  d->first->flags = 0x800 | 0x2000 | 0x80 | 0x1;
  ASSERT_EQ(drw_write_file(d, path("f.g").c_str()), 0);
  DrwHeader h;
  const std::string bytes = image(path("f.g"));
  drw_header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
  EXPECT_EQ(h.flags, 0x40000000u | 0x800u | 0x2000u | 0x80u);
  EXPECT_EQ(std::string(h.title, 16), std::string(16, '\0'));
}

TEST_F(DrwFileTest, OlderLevelsReachAFixedPointWithTheirNormalisations) {
  // Level n is minor version n under major 2, so 5 reads as version 0x205. Even levels are stored
  // compressed and odd ones plain.
  for (int level = 2; level <= 6; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ASSERT_EQ(dbuild_store(path("old.g").c_str(), dbuild_fixture(level), level % 2 == 0), 0);
    int rc;
    DrwDrawing* d = load(path("old.g"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(d->version, 0x200 + level);
    EXPECT_EQ(d->mode, 1);              // mode word 0 becomes 1
    EXPECT_EQ(d->last_number, 12u);     // from "#12"
    DrwRootRecord* root = gobj_rec<DrwRootRecord>(d->first);
    ASSERT_EQ(root->palette_count, 72);
    EXPECT_EQ(std::memcmp(root->palette, drw_default_palette, 72 * 4), 0);
    DrwObject* box = d->first->next;
    DrwBoxRecord* b = gobj_rec<DrwBoxRecord>(box);
    EXPECT_EQ(b->corner[2].x, 110);
    EXPECT_EQ(b->corner[2].y, 20);
    EXPECT_EQ(b->corner[3].x, 10);
    EXPECT_EQ(b->corner[3].y, 70);
    EXPECT_EQ(box->flags, 0xFFFF8000u);
    EXPECT_EQ(std::string(box->name, 3), "h12");
    EXPECT_EQ(box->line[2], 0x05u);
    int members = 0;
    // nth gives null for a short list, so the member count can be checked after it as long as that
    // happens before the record is read.
    DrwObject* text = nth(gobj_first_child(box->next, &members), 2);
    ASSERT_EQ(members, 3);
    DrwTextRecord* t = gobj_rec<DrwTextRecord>(text);
    EXPECT_EQ(t->colour, 0x05u);
    EXPECT_EQ(t->text_flags, 0x0800);
    EXPECT_STREQ(t->text, "Hi");
    int objects = 0;
    for (DrwObject* o = d->first; o; o = o->next) ++objects;
    EXPECT_EQ(objects, 6);  // an unknown type from level 3 on is dropped
    EXPECT_EQ(drw_write_file(d, path("w1.g").c_str()), 0);
    // The older file can't serve as the yardstick, since reading changes it as checked above and
    // the writer uses its own layout. From the first written image on, reading and writing must
    // change nothing.
    const std::string first = image(path("w1.g"));
    EXPECT_EQ(rewrite(path("w1.g"), path("w2.g")), first);
  }
}

TEST_F(DrwFileTest, UnknownTypeIsSkippedFromLevelThreeAndRefusedBelow) {
  for (int level : {2, 7}) {
    DrwEncoder e(static_cast<uint16_t>(0x200 + level));
    DencHeader h;
    h.minor = static_cast<uint16_t>(level);
    h.count = 3;
    e.header(h);
    e.object("ROOT", DencCommon());
    e.root(10, 10, 0, 1, std::vector<uint32_t>{0x123456}.data(), nullptr);
    e.unknown("CIRCLE", "abc", "");
    e.object("LINE", DencCommon());
    e.line(GrPoint{1, 1}, GrPoint{2, 2});
    ASSERT_EQ(dbuild_store(path("u.g").c_str(), e.image(), true), 0);
    int rc;
    DrwDrawing* d = load(path("u.g"), &rc);
    if (level == 2) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(d->first->next->type->type_code, OBJ_LINE);
    // The stored palette of one entry is kept and not replaced by the default one.
    EXPECT_EQ(gobj_rec<DrwRootRecord>(d->first)->palette[0], 0x123456u);
  }
}

TEST_F(DrwFileTest, OldLegendTakesItsLastBytesAsTheLabel) {
  // The encoder's 0x0101 and the header's major 1 and minor 1 name the same version. They are set
  // apart and have to agree for the body to be read the way it was encoded.
  DrwEncoder e(0x0101);
  DencHeader h;
  h.major = 1;
  h.minor = 1;
  h.count = 2;
  h.layout = 0;  // not looked at below level 3
  e.header(h);
  e.object("ROOT", DencCommon());
  e.root(10, 10, 0, 0, nullptr, nullptr);
  e.object("LEGEND", DencCommon());
  e.legend(GrRect{5, 6, 7, 8}, 0x41);
  ASSERT_EQ(dbuild_store(path("l.g").c_str(), e.image(), false), 0);
  int rc;
  DrwDrawing* d = load(path("l.g"), &rc);
  ASSERT_EQ(rc, 0);
  DrwLegendRecord* r = gobj_rec<DrwLegendRecord>(d->first->next);
  EXPECT_EQ(r->rect.x1, 5);
  EXPECT_EQ(r->rect.y2, 8);
  // Compared by length, because 92 bytes of 0x41 hold no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->label), 92), std::string(92, 'A'));
  EXPECT_EQ(r->maximum, 100);  // defaults of creation beyond the stored part
  EXPECT_STREQ(r->format, "%3.0f");
  EXPECT_EQ(r->orientation, -1);
}

TEST_F(DrwFileTest, HeaderChecksGiveTheirCodes) {
  struct Case {
    const char* what;
    void (*edit)(DencHeader&);
    int runtime;
    int expect;
  } cases[] = {
      {"plain", [](DencHeader&) {}, 0, 0},
      {"count 0", [](DencHeader& h) { h.count = 0; }, 0, -1},
      {"foreign magic", [](DencHeader& h) { std::memcpy(h.magic, "GOBX", 4); }, 0, -1},
      {"zero magic", [](DencHeader& h) { std::memset(h.magic, 0, 4); }, 0, -1},
      {"layout 1", [](DencHeader& h) { h.layout = 1; }, 0, -5},
      {"layout 3", [](DencHeader& h) { h.layout = 3; }, 0, -6},
      {"layout 1 at level 2", [](DencHeader& h) { h.layout = 1; h.minor = 2; }, 0, 0},
      {"header size 20", [](DencHeader& h) { h.header_size = 20; }, 0, -1},
      {"short header keeps its record", [](DencHeader& h) { h.header_size = 36; }, 0, 0},
      {"long header skipped", [](DencHeader& h) { h.header_size = 70; }, 0, 0},
      {"not for run time", [](DencHeader& h) { h.flags = 0x2000; }, 1, -4},
      {"script failed", [](DencHeader& h) { h.flags = 0x80; }, 1, -7},
      {"run-time flags outside run time", [](DencHeader& h) { h.flags = 0x2080; }, 0, 0},
  };
  // Each case edits one default header, which loads by itself as the first case shows. Layout is
  // checked from level 3 on, so layout 1 gives -5 in the default header and 0 at level 2. The
  // flags 0x2000 and 0x80 give -4 and -7 in run-time mode; outside it 0x2080 loads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DencHeader h;
    c.edit(h);
    gr_runtime_mode = c.runtime;
    EXPECT_EQ(load_bytes(dbuild_with_header(h)), c.expect);
    gr_runtime_mode = 0;
  }
  // A short header: the title field lies beyond it and reads as zero.
  DencHeader h;
  h.header_size = 36;
  h.title = "gone";
  ASSERT_EQ(dbuild_store(path("s.g").c_str(), dbuild_with_header(h), true), 0);
  int rc;
  DrwDrawing* d = load(path("s.g"), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(d->title, nullptr);
  // The file id asked for.
  h = DencHeader();
  // The stored id 77 is refused when 78 is asked for and taken when 77 is. The loads before used
  // the default DRW_ANY_FILE_ID, so the id played no part in them.
  h.file_id = 77;
  ASSERT_EQ(dbuild_store(path("id.g").c_str(), dbuild_with_header(h), true), 0);
  load(path("id.g"), &rc, 78);
  EXPECT_EQ(rc, -1);
  load(path("id.g"), &rc, 77);
  EXPECT_EQ(rc, 0);
  // Truncations anywhere fail the read.
  const std::string whole = dbuild_fixture(7);
  // 10 and 51 end inside the 52-byte header record, and the last cut drops a single byte. Even
  // cuts are stored compressed, odd ones plain, so both ways of reading meet a short file.
  for (size_t cut : {size_t(0), size_t(10), size_t(51), size_t(60), whole.size() / 2, whole.size() - 1})
    EXPECT_EQ(load_bytes(whole.substr(0, cut), cut % 2 == 0), -1) << cut;
}

// A chain of boxes, each the only child of the one before.
std::string nested_boxes(int depth) {
  // The bytes are laid out flat: the nesting exists only in the child counts, 1 for each box but
  // the last, which has 0. A depth of 3 gives the counts 1, 1, 0.
  DrwEncoder e(0x207);
  DencHeader h;
  e.header(h);
  DencCommon c;
  c.flags = 0x10;
  const GrPoint corners[4] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  for (int i = 0; i < depth; ++i) {
    e.object("BOX", c, i + 1 < depth ? 1 : 0);
    e.box(corners, 0);
  }
  return e.image();
}

TEST_F(DrwFileTest, MendedReaderFaultsFailTheRead) {
  // Builds a drawing of ROOT, the object under test and a LINE. The count of 2 takes in the first
  // two, so the LINE is only bytes that a record with a wrong size could run into.
  auto one = [](void (*body)(DrwEncoder&)) {
    DrwEncoder e(0x207);
    DencHeader h;
    h.count = 2;
    e.header(h);
    e.object("ROOT", DencCommon());
    e.root(1, 1, 0, 0, nullptr, nullptr);
    body(e);
    e.object("LINE", DencCommon());  // would be misread after a bad record
    e.line(GrPoint{0, 0}, GrPoint{1, 1});
    return e.image();
  };
  // The fifth entry is used again by index below, so a new case placed before it would change that
  // read.
  struct Case {
    const char* what;
    void (*body)(DrwEncoder&);
    int expect;
  } cases[] = {
      {"polygon count -1", [](DrwEncoder& e) { e.object("POLYGON", DencCommon()); e.polygon(nullptr, -1, 0); }, -1},
      {"polygon count 8192", [](DrwEncoder& e) { e.object("POLYGON", DencCommon()); e.polygon(nullptr, 8192, 0); }, -1},
      {"polygon count 0", [](DrwEncoder& e) { e.object("POLYGON", DencCommon()); e.polygon(nullptr, 0, 0); }, 0},
      {"text length -2", [](DrwEncoder& e) { e.object("TEXT", DencCommon()); e.text(GrPoint{0, 0}, "ab", -2, 0, 0); }, -1},
      {"text length 0", [](DrwEncoder& e) { e.object("TEXT", DencCommon()); e.text(GrPoint{0, 0}, "", 0, 0, 0); }, 0},
      {"unknown type with a short block",
       [](DrwEncoder& e) {
         e.object("CIRCLE", DencCommon());
         e.u32(1000);
         e.bytes("xyz", 3);
       },
       -1},
  };
  // The counts -1 and 8192 and the length -2 are refused, while 0 is valid for both. The unknown
  // type announces 1000 bytes but brings three, and skipping it must not run past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_bytes(one(c.body)), c.expect);
  }
  // A text of length 0 reads as an empty, terminated buffer.
  ASSERT_EQ(dbuild_store(path("t.g").c_str(), one(cases[4].body), true), 0);
  int rc;
  DrwDrawing* d = load(path("t.g"), &rc);
  ASSERT_EQ(rc, 0);
  DrwTextRecord* t = gobj_rec<DrwTextRecord>(d->first->next);
  ASSERT_NE(t->text, nullptr);
  EXPECT_EQ(t->text[0], '\0');
  // Nesting: 256 levels read, 257 fail the read instead of the stack.
  EXPECT_EQ(load_bytes(nested_boxes(GOBJ_MAX_DEPTH)), 0);
  EXPECT_EQ(load_bytes(nested_boxes(GOBJ_MAX_DEPTH + 1)), -1);
}

TEST_F(DrwFileTest, RecordsOutOfBoundsFailTheWriteAndKeepTheOldFile) {
  DrwDrawing* d = dbuild_every_shape();
  drawings.push_back(d);
  const std::string file = path("keep.g");
  ASSERT_EQ(drw_write_file(d, file.c_str()), 0);
  const std::string before = kxt::read_file(file);
  // More points than the byte count holds.
  std::vector<GrPoint> many(POLY_WRITE_MAX + 1, GrPoint{1, 2});
  DrwObject* poly = dbuild_polygon(d, "big", many.data(), static_cast<int>(many.size()));
  dbuild_top(d, poly);
  EXPECT_EQ(drw_write_file(d, file.c_str()), -1);
  EXPECT_EQ(kxt::read_file(file), before);
  // Exactly POLY_WRITE_MAX points are written, so the limit is inclusive. This goes to another
  // file, which leaves `file` with its old content, and the drawing is valid again for the next
  // check.
  ASSERT_EQ(gobj_set_polygon_points(poly, many.data(), POLY_WRITE_MAX), 0);
  EXPECT_EQ(drw_write_file(d, path("ok.g").c_str()), 0);
  // A composite whose count differs from its members.
  DrwObject* comp = nth(d->first, 2);
  gobj_rec<DrwCompositeRecord>(comp)->count++;
  EXPECT_EQ(drw_write_file(d, file.c_str()), -1);
  EXPECT_EQ(kxt::read_file(file), before);
  // Undone so that the library state alone causes the next failure.
  gobj_rec<DrwCompositeRecord>(comp)->count--;
  // A script library drawing is saved by the script host, -1 without one.
  d->state |= DRW_STATE_LIBRARY;
  EXPECT_EQ(drw_write_file(d, file.c_str()), -1);
  // This save function writes nothing and answers 0. The unchanged file then shows that
  // drw_write_file passed the work on and wrote nothing itself. The function stays set beyond this
  // call, so it is taken out again right after.
  drw_set_library_save([](DrwDrawing*) { return 0; });
  EXPECT_EQ(drw_write_file(d, file.c_str()), 0);
  drw_set_library_save(nullptr);
  EXPECT_EQ(kxt::read_file(file), before);
}

TEST_F(DrwFileTest, RootWritesItsPaletteAndOnlyAnExtensionItHas) {
  DrwDrawing* d = dbuild_new(10, 10, 0, nullptr);
  drawings.push_back(d);
  DrwRootRecord* r = gobj_rec<DrwRootRecord>(d->first);
  // Leaves the root with no palette and then claims an extension that isn't there. Read back, the
  // flags are 0 and the palette has 72 entries, which prove further down to be the default ones.
  ASSERT_EQ(gobj_set_palette(d->first, nullptr, 0), 0);
  r->flags = ROOT_HAS_EXTENSION | ROOT_CLIP_SET;  // neither is stored
  ASSERT_EQ(drw_write_file(d, path("r.g").c_str()), 0);
  int rc;
  DrwDrawing* back = load(path("r.g"), &rc);
  ASSERT_EQ(rc, 0);
  DrwRootRecord* rb = gobj_rec<DrwRootRecord>(back->first);
  EXPECT_EQ(rb->flags, 0);
  EXPECT_EQ(rb->extension, nullptr);
  EXPECT_EQ(rb->palette_count, 72);
  // Bytes that differ from each other show a shift as well as a loss. Now that an extension exists
  // its flag is stored, and it reads back without ROOT_CLIP_SET.
  const uint8_t ext[ROOT_EXTENSION] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(gobj_set_root_extension(back->first, ext), 0);
  ASSERT_EQ(drw_write_file(back, path("r2.g").c_str()), 0);
  DrwDrawing* again = load(path("r2.g"), &rc);
  ASSERT_EQ(rc, 0);
  DrwRootRecord* ra = gobj_rec<DrwRootRecord>(again->first);
  EXPECT_EQ(ra->flags, ROOT_HAS_EXTENSION);
  ASSERT_NE(ra->extension, nullptr);
  EXPECT_EQ(std::memcmp(ra->extension, ext, ROOT_EXTENSION), 0);
  ASSERT_EQ(ra->palette_count, 72);
  EXPECT_EQ(std::memcmp(ra->palette, drw_default_palette, 72 * 4), 0);
}

TEST_F(DrwFileTest, CloneDeepCopiesWhatTheRecordsOwn) {
  DrwDrawing* d = dbuild_every_shape();
  drawings.push_back(d);
  for (DrwObject* o = d->first; o; o = o->next) {
    // The clone must have buffers of its own with equal content, because the drawing still uses
    // the originals after the clone is freed.
    DrwObject* c = gobj_clone(d, o);
    ASSERT_NE(c, nullptr);
    switch (gobj_code(o)) {
      case OBJ_ROOT:
        EXPECT_NE(gobj_rec<DrwRootRecord>(c)->palette, gobj_rec<DrwRootRecord>(o)->palette);
        break;
      case OBJ_POLYGON:
        EXPECT_NE(gobj_rec<DrwPolyRecord>(c)->points, gobj_rec<DrwPolyRecord>(o)->points);
        EXPECT_EQ(gobj_rec<DrwPolyRecord>(c)->points[4].y, 140);
        break;
      case OBJ_TEXT:
        EXPECT_NE(gobj_rec<DrwTextRecord>(c)->text, gobj_rec<DrwTextRecord>(o)->text);
        EXPECT_STREQ(gobj_rec<DrwTextRecord>(c)->text, "Tank farm");
        break;
      case OBJ_COMPOSITE: {
        int n = 0;
        // The members are copied too: they are new objects whose parent is the clone, and the
        // composite inside has its two members again.
        DrwObject* m = gobj_first_child(c, &n);
        ASSERT_EQ(n, 2);
        EXPECT_NE(m, gobj_first_child(o, nullptr));
        EXPECT_EQ(m->parent, c);
        int inner = 0;
        gobj_first_child(m->next, &inner);
        EXPECT_EQ(inner, 2);
        break;
      }
      case OBJ_LEGEND:
        EXPECT_EQ(gobj_rec<DrwLegendRecord>(c)->rect.y2, 400);
        break;
      default:
        break;
    }
    gobj_free(d, c);  // the sanitizer tree sees any shared buffer freed twice
  }
}

TEST_F(DrwFileTest, WriteFailingUnderAFileSizeLimitLeavesTheOldDrawing) {
  DrwDrawing* d = dbuild_every_shape();
  drawings.push_back(d);
  const std::string file = path("limited.g");
  ASSERT_EQ(drw_write_file(d, file.c_str()), 0);
  const std::string before = kxt::read_file(file);
  // The limit is set in a process of its own, since the helper also lowers the hard limit, which
  // an ordinary process can't raise again. It ignores SIGXFSZ, so the write fails past 4096 bytes
  // instead of ending the helper.
  kxt::Child child({KX_HELPER_DRWFILE_PROBE, file});
  kxt::ExitStatus st = child.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << child.output();
  // The helper exits with 0 even when the write fails, so the result has to be read from its
  // output.
  EXPECT_NE(child.output().find("write=-1"), std::string::npos) << child.output();
  EXPECT_EQ(kxt::read_file(file), before);
}

TEST_F(DrwFileTest, DumpProgramReportsAnUnreadableFile) {
  ASSERT_EQ(dbuild_store(path("bad.g").c_str(), "not a drawing", false), 0);
  kxt::Child bad({KX_HELPER_DRWDUMP, path("bad.g")}, {std::string("KXHOME=") + KX_HOME_DIR});
  kxt::ExitStatus st = bad.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(bad.output(), "");
  DrwDrawing* d = dbuild_every_shape();
  drawings.push_back(d);
  ASSERT_EQ(drw_write_file(d, path("good.g").c_str()), 0);
  kxt::Child good({KX_HELPER_DRWDUMP, path("good.g")}, {std::string("KXHOME=") + KX_HOME_DIR});
  st = good.wait();
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  // The first line names the file and is cut off on both sides; dump has done so already. The
  // program has to print what the library call gives for the same file.
  EXPECT_EQ(good.output().substr(good.output().find('\n') + 1), dump(path("good.g")));
}

}  // namespace
