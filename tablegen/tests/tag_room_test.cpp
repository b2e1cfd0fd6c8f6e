// Every tag keeps storage of its own, with real processes over the small
// application of tests/data/small_app.sql and three tags of its own: the
// float array ZONE_T (2,3), the analog MODE and the analog array BANK (4).
// sqlrun changes the configuration database, tabmill writes the tables
// (off-line, or with -O beside a running application whose overseer
// livemend then changes), ctdump reads object.ct and type.ct back, and
// kxctl reads and writes the running values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;

const char kOwnTags[] =
    "INSERT INTO OBJECT VALUES ('ZONE_T', 'SHARED', 'FLOAT', 'zone temperatures', '1.5', ' ', ' ', "
    "'2,3', ' ', ' ', ' ', ' ');\n"
    "INSERT INTO OBJECT VALUES ('MODE', 'SHARED', 'ANALOG', 'mode', '7', ' ', ' ', ' ', ' ', ' ', ' ', "
    "' ');\n"
    "INSERT INTO OBJECT VALUES ('BANK', 'SHARED', 'ANALOG', 'bank', '9', ' ', ' ', '4', ' ', ' ', ' ', "
    "' ');\n";

// The changes of the cases.
const char kGrowAndAdd[] =
    "UPDATE OBJECT SET TAGDIMEN='2,4' WHERE TAGNAME='ZONE_T';\n"
    "INSERT INTO OBJECT VALUES ('FEED_T', 'SHARED', 'FLOAT', 'feed temperature', '100', ' ', ' ', ' ', "
    "' ', ' ', ' ', ' ');\n";
const char kNewType[] = "UPDATE OBJECT SET TAGTYPE='FLOAT', TAGDEFAULT='7.25' WHERE TAGNAME='MODE';\n";
const char kShrink[] = "UPDATE OBJECT SET TAGDIMEN='2' WHERE TAGNAME='BANK';\n";

struct Result {
  int code;
  std::string out;  // standard output and standard error
};

// One object of object.ct as ctdump shows it.
struct Object {
  int segment;
  int offset;
  std::string type;
  std::string dim;
  int count;  // elements
};

// The product of every number in the text, as the default values count
// elements: "2,3" and "[2][3]" alike.
int element_count(const std::string& dim) {
  int count = 1;
  for (size_t i = 0; i < dim.size();) {
    if (!isdigit(static_cast<unsigned char>(dim[i]))) {
      ++i;
      continue;
    }
    size_t used = 0;
    count *= std::stoi(dim.substr(i), &used);
    i += used;
  }
  return count;
}

// Every table file (.ct, .cto) under the folder with its content.
std::map<std::string, std::string> tables(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".ct" || ext == ".cto"))
      m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path());
  }
  return m;
}

class TagRoom : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app = tmp.file("app");

  void SetUp() override {
    unsetenv("KXPATH");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    sql_file(std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/small_app.sql");
    sql(kOwnTags);
  }
  // The shell line may first change the process's limits (it ends with the
  // program's start); later environment entries replace earlier ones.
  Result run(std::vector<std::string> argv, const std::string& shell_line = "",
             const std::vector<std::string>& env = {}) {
    // Standard error joins standard output first: the shell then needs no
    // descriptor of its own for the redirection under a low limit. Any low
    // descriptor the test's own runner left open is closed, so that a
    // limit counts only what the program opens (the sanitizers' runtime
    // needs a pipe for some of its checks, and takes a refused one for
    // unreadable memory).
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "exec 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + shell_line + "exec \"$0\" \"$@\""});
    std::vector<std::string> all = {"KXHOME=" + kHome, "KXAPP=" + app, "KXNAME=ROOM", "KXDOMAIN=SHARED",
                                    "KXUSER=op"};
    all.insert(all.end(), env.begin(), env.end());
    kxt::Child c(argv, all);
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited) << argv[3] << c.output();
    return {st.exited ? st.code : -1, c.output()};
  }
  void sql_file(const std::string& file) {
    const Result r = run({KX_HELPER_SQLRUN, app, file});
    ASSERT_EQ(r.code, 0) << file << r.out;
  }
  void sql(const std::string& text) {
    kxt::write_file(tmp.file("change.sql"), text);
    sql_file(tmp.file("change.sql"));
  }
  Result mill(const std::vector<std::string>& args = {}, const std::string& shell_line = "",
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {KX_HELPER_TABMILL, "-A" + app, "-Gi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, shell_line, env);
  }
  // The objects of ct/object.ct by name.
  std::map<std::string, Object> objects() {
    const Result r = run({KX_HELPER_CTDUMP, app + "/ct/object.ct"});
    EXPECT_EQ(r.code, 0) << r.out;
    std::map<std::string, Object> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      char name[64], type[16];
      int seg = 0, off = 0;
      if (sscanf(line.c_str(), " [%*d] %63s %d:%d", name, &seg, &off) != 3) continue;
      const size_t t = line.find("type=\""), d = line.find("dim=\"");
      if (t == std::string::npos || d == std::string::npos) continue;
      if (sscanf(line.c_str() + t, "type=\"%15[^\"]\"", type) != 1) type[0] = '\0';
      const std::string dim = line.substr(d + 5, line.find('"', d + 5) - d - 5);
      m[name] = Object{seg, off, type, dim, element_count(dim)};
    }
    return m;
  }
  // The tag count (the next free offset) of every segment of ct/type.ct.
  std::map<int, int> segment_counts() {
    const Result r = run({KX_HELPER_CTDUMP, app + "/ct/type.ct"});
    EXPECT_EQ(r.code, 0) << r.out;
    std::map<int, int> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      int index = 0, logical = 0, type = 0, size = 0, tags = 0;
      if (sscanf(line.c_str(), " [%d] logical=%d type=%d size=%d tags=%d", &index, &logical, &type,
                 &size, &tags) == 5)
        m[index] = tags;
    }
    return m;
  }
  // Every tag of object.ct inside its segment's count and no two sharing an
  // element: the pairs and tags that break it, one a line.
  std::string storage_faults() {
    const auto objs = objects();
    const auto counts = segment_counts();
    std::string faults;
    for (const auto& [name, o] : objs) {
      if (!counts.count(o.segment) || o.offset + o.count > counts.at(o.segment))
        faults += name + " past the count of segment " + std::to_string(o.segment) + "\n";
      for (const auto& [other, p] : objs)
        if (name < other && o.segment == p.segment && o.offset < p.offset + p.count &&
            p.offset < o.offset + o.count)
          faults += name + " and " + other + " share storage\n";
    }
    return faults;
  }
  // A copy of the application folder, and the folder as it was copied: the
  // cases of a test each start from the same generated application.
  void save() {
    fs::copy(app, tmp.file("saved"), fs::copy_options::recursive);
    for (auto& e : fs::recursive_directory_iterator(app))
      if (e.is_regular_file())
        fs::last_write_time(tmp.file("saved") + e.path().string().substr(app.size()),
                            fs::last_write_time(e.path()));
  }
  void restore() {
    fs::remove_all(app);
    fs::copy(tmp.file("saved"), app, fs::copy_options::recursive);
    // With their times: an index records its table's time, and a table
    // whose time moved has its index built again when it opens.
    const std::string saved = tmp.file("saved");
    for (auto& e : fs::recursive_directory_iterator(saved))
      if (e.is_regular_file())
        fs::last_write_time(app + e.path().string().substr(saved.size()), fs::last_write_time(e.path()));
  }
  // The element count of every default-value record of the domain SHARED
  // by its tag address "segment:offset".
  std::map<std::string, int> default_counts() {
    const Result r = run({KX_HELPER_CTDUMP, app + "/shared/ct/defval.ct"});
    EXPECT_EQ(r.code, 0) << r.out;
    std::map<std::string, int> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      int seg = 0, off = 0, elements = 0;
      if (sscanf(line.c_str(), " [%*d] tag=%d:%d msglen=%*d elements=%d", &seg, &off, &elements) == 3)
        m[std::to_string(seg) + ":" + std::to_string(off)] = elements;
    }
    return m;
  }
  std::string ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KX_HELPER_KXCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = run(argv);
    EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.out;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Off-line: each change in a fresh application; the changed tag keeps or
// leaves its address as its room says, every other tag keeps its own, no
// two share storage, and a second run moves nothing more.
TEST_F(TagRoom, EachChangeOffLineLeavesEveryTagStorageOfItsOwn) {
  struct Case {
    const char* what;
    const char* change;
    const char* tag;
    bool moves;
    const char* type;  // the tag's type after the change
  };
  const Case cases[] = {
      {"grow 2,3 to 2,4 and add FEED_T", kGrowAndAdd, "ZONE_T", true, "FLOAT"},
      {"ANALOG to FLOAT", kNewType, "MODE", true, "FLOAT"},
      {"shrink 4 to 2", kShrink, "BANK", false, "ANALOG"},
  };
  ASSERT_EQ(mill().code, 0);
  const auto first = objects();
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    sql(c.change);
    const Result r = mill({"-V1"});
    ASSERT_EQ(r.code, 0) << r.out;
    const auto after = objects();
    EXPECT_EQ(storage_faults(), "");
    const Object& before = first.at(c.tag);
    const Object& now = after.at(c.tag);
    EXPECT_EQ(now.type, c.type);
    const bool moved = now.segment != before.segment || now.offset != before.offset;
    EXPECT_EQ(moved, c.moves) << now.segment << ":" << now.offset;
    if (c.moves) {
      EXPECT_NE(r.out.find(std::string("tag ") + c.tag), std::string::npos) << r.out;
    }
    for (const auto& [name, o] : first)
      if (name != c.tag) {
        EXPECT_EQ(after.at(name).segment, o.segment) << name;
        EXPECT_EQ(after.at(name).offset, o.offset) << name;
      }
    // The new room is the tag's own now: another run changes nothing.
    const auto written = tables(app);
    ASSERT_EQ(mill({"-R"}).code, 0);
    EXPECT_EQ(objects().at(c.tag).offset, now.offset);
    EXPECT_EQ(tables(app).at("ct/object.ct"), written.at("ct/object.ct"));
  }
}

// On-line: one running application takes the three changes one after the
// other through tabmill -O and livemend, then an array that grows twice
// before livemend runs; every value that both forms of a tag hold is kept,
// new elements and new tags hold their defaults, and the new tag's storage
// is no element of the array.
TEST_F(TagRoom, OnLineChangesKeepEveryValueAndGiveNewElementsTheirDefaults) {
  ASSERT_EQ(mill().code, 0);
  kxt::set_app_env(kHome, app, "ROOM", "SHARED", "op");
  kxt::Child ov({KX_HELPER_OVERSEER, "-A" + app});
  ASSERT_TRUE(ov.wait_line("System monitoring started")) << ov.output();
  auto zone = [](int i, int j) { return "ZONE_T[" + std::to_string(i) + "][" + std::to_string(j) + "]"; };
  auto bank = [](int i) { return "BANK[" + std::to_string(i) + "]"; };
  auto zone_value = [](int i, int j) { return std::to_string(10 * i + j) + ".25"; };
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) ctl({"write", zone(i, j), zone_value(i, j)});
  ctl({"write", "MODE", "-3"});
  for (int i = 0; i < 4; ++i) ctl({"write", bank(i), std::to_string(40 + i)});
  auto change = [&](const char* text) {
    sql(text);
    Result r = mill({"-O"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run({KX_HELPER_LIVEMEND, "-IROOM", "-T60"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(storage_faults(), "");
    for (auto& e : fs::recursive_directory_iterator(app))
      EXPECT_NE(e.path().extension(), ".cto") << e.path();
    // Run again with nothing changed: every table stands as livemend left
    // it, and no file is given to the next livemend.
    const auto installed = tables(app);
    r = mill({"-O"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(tables(app) == installed) << r.out;
    for (auto& e : fs::recursive_directory_iterator(app))
      EXPECT_NE(e.path().extension(), ".cto") << e.path();
  };

  // The array grows into a new room and FEED_T comes after it.
  change(kGrowAndAdd);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ctl({"read", zone(i, j)}), zone_value(i, j)) << zone(i, j);
    EXPECT_EQ(ctl({"read", zone(i, 3)}), "1.5") << zone(i, 3);
  }
  EXPECT_EQ(ctl({"read", "FEED_T"}), "100");
  ctl({"write", "FEED_T", "65.5"});
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ctl({"read", zone(i, j)}), zone_value(i, j)) << zone(i, j);
    EXPECT_EQ(ctl({"read", zone(i, 3)}), "1.5") << zone(i, 3);
  }
  ctl({"write", zone(1, 3), "3.75"});
  EXPECT_EQ(ctl({"read", "FEED_T"}), "65.5");

  // MODE becomes a float tag: its value converted, the old segment's room
  // no longer its own.
  change(kNewType);
  if (HasFatalFailure()) return;
  EXPECT_EQ(objects().at("MODE").type, "FLOAT");
  EXPECT_EQ(ctl({"read", "MODE"}), "-3");
  ctl({"write", "MODE", "2.5"});
  EXPECT_EQ(ctl({"read", "MODE"}), "2.5");
  EXPECT_EQ(ctl({"read", "FEED_T"}), "65.5");
  EXPECT_EQ(ctl({"read", zone(1, 3)}), "3.75");

  // BANK shrinks in place: its first two elements keep their values.
  const Object bank_before = objects().at("BANK");
  change(kShrink);
  if (HasFatalFailure()) return;
  const Object bank_after = objects().at("BANK");
  EXPECT_EQ(bank_after.segment, bank_before.segment);
  EXPECT_EQ(bank_after.offset, bank_before.offset);
  EXPECT_EQ(ctl({"read", bank(0)}), "40");
  EXPECT_EQ(ctl({"read", bank(1)}), "41");
  EXPECT_EQ(ctl({"read", "MODE"}), "2.5");

  // ZONE_T grows twice before livemend runs: the second tabmill -O measures
  // its room against the object table the first one left pending, so the
  // array moves again instead of reaching FEED_T.
  sql("UPDATE OBJECT SET TAGDIMEN='2,5' WHERE TAGNAME='ZONE_T';\n");
  ASSERT_EQ(mill({"-O"}).code, 0);
  change("UPDATE OBJECT SET TAGDIMEN='3,5' WHERE TAGNAME='ZONE_T';\n");
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ctl({"read", zone(i, j)}), zone_value(i, j)) << zone(i, j);
  EXPECT_EQ(ctl({"read", zone(1, 3)}), "3.75");
  for (const std::string& e : {zone(0, 4), zone(1, 4), zone(2, 0), zone(2, 4)}) EXPECT_EQ(ctl({"read", e}), "1.5") << e;
  EXPECT_EQ(ctl({"read", "FEED_T"}), "65.5");

  ctl({"write", "SHUTDOWN", "1"});
  const kxt::ExitStatus st = ov.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << ov.output();
  EXPECT_TRUE(shm.leftovers().empty());
}

// A configuration database edited by hand so that tags share storage, or a
// tag lies past its segment's count: tabmill names both tags (or the tag
// and the count), exits 1, and every table file stays byte for byte.
TEST_F(TagRoom, HandEditedOverlapEndsTheRunAndWritesNothing) {
  struct Case {
    const char* what;
    std::string edit;
    std::vector<std::string> words;
  };
  ASSERT_EQ(mill().code, 0);
  const auto objs = objects();
  auto at = [&](const char* tag, int plus) {
    return std::to_string(objs.at(tag).offset + plus);
  };
  const Case cases[] = {
      {"TEMP into the second element of ZONE_T",
       "UPDATE OBJECT SET TAGOFFSET='" + at("ZONE_T", 1) + "' WHERE TAGNAME='TEMP';\n",
       {"ZONE_T", "TEMP", "share storage"}},
      {"LEVEL on the offset of MODE",
       "UPDATE OBJECT SET TAGOFFSET='" + at("MODE", 0) + "' WHERE TAGNAME='LEVEL';\n",
       {"LEVEL", "MODE", "share storage"}},
      {"the count of ZONE_T's segment below its end",
       "UPDATE TYPE SET SEGELEMCNT='" + at("ZONE_T", 2) + "' WHERE SEGTYPE='FLOAT';\n",
       {"ZONE_T", "past the count"}},
  };
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    const auto before = tables(app);
    sql(c.edit);
    for (const char* args : {"", "-R"}) {
      const Result r = mill(args[0] ? std::vector<std::string>{args} : std::vector<std::string>{});
      EXPECT_EQ(r.code, 1) << r.out;
      for (const std::string& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
      EXPECT_NE(r.out.find("nothing is generated"), std::string::npos) << r.out;
      EXPECT_TRUE(tables(app) == before) << args;
      for (auto& e : fs::recursive_directory_iterator(app))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// Every file under the folder with its content.
std::map<std::string, std::string> every_file(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) m[e.path().string().substr(root.size() + 1)] = kxt::read_file(e.path());
  return m;
}

// A run refused before anything could be generated leaves every file of the
// application folder byte for byte as it was, the configuration database
// (its catalogue included) too: tags that share storage, a tag past its
// segment's count, a tag placed anew that gets no address after another
// one got its new address, and a default value that does not fit its tag.
TEST_F(TagRoom, RefusedRunLeavesEveryFileOfTheApplicationAsItWas) {
  struct Case {
    const char* what;
    std::string edit;
    std::vector<std::string> words;
  };
  ASSERT_EQ(mill().code, 0);
  // A rerun with nothing to do changes no file either, the catalogue's
  // index included (opening a table writes its open flag in the catalogue).
  const auto generated = every_file(app);
  ASSERT_EQ(mill().code, 0);
  EXPECT_TRUE(every_file(app) == generated);
  const auto objs = objects();
  const Case cases[] = {
      {"LEVEL on the offset of MODE",
       "UPDATE OBJECT SET TAGOFFSET='" + std::to_string(objs.at("MODE").offset) + "' WHERE TAGNAME='LEVEL';\n",
       {"LEVEL", "MODE", "share storage"}},
      {"the count of ZONE_T's segment below its end",
       "UPDATE TYPE SET SEGELEMCNT='" + std::to_string(objs.at("ZONE_T").offset + 2) +
           "' WHERE SEGTYPE='FLOAT';\n",
       {"ZONE_T", "past the count"}},
      {"BANK grows and moves, then MODE of a type TYPE lacks gets no address",
       "UPDATE OBJECT SET TAGDIMEN='6' WHERE TAGNAME='BANK';\n"
       "UPDATE OBJECT SET TAGTYPE='NOTYPE' WHERE TAGNAME='MODE';\n",
       {"MODE"}},
      {"a default past the range of an analog tag",
       "UPDATE OBJECT SET TAGDEFAULT='99999' WHERE TAGNAME='LEVEL';\n", {"LEVEL", "99999"}},
  };
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    sql(c.edit);
    const auto before = every_file(app);
    for (const char* args : {"", "-R"}) {
      const Result r = mill(args[0] ? std::vector<std::string>{args} : std::vector<std::string>{});
      EXPECT_EQ(r.code, 1) << r.out;
      for (const std::string& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
      const auto after = every_file(app);
      for (const auto& [file, content] : before)
        EXPECT_TRUE(after.count(file) && after.at(file) == content) << file << " " << args;
      for (const auto& [file, content] : after) EXPECT_TRUE(before.count(file)) << file << " " << args;
    }
  }
}

// A tag's dimension text is read one way for its storage, the check of its
// address and its default values: the list "2,3" and the bracket form
// "[2][3]" alike. In a DIGITAL segment 05 of count 4 (FLAG placed at 5:1,
// PERS at 5:3): FLAG of 2 by 3 elements over PERS is refused in either
// form for the overlap and the count; a text that gives no count, or that
// the object record (16 characters) would keep cut, is refused naming the
// tag and the text. Every file of the application stays as it was.
TEST_F(TagRoom, EveryPlacedTagIsCheckedWhateverTheFormOfItsDimensionText) {
  struct Case {
    const char* what;
    const char* dimen;
    bool with_pers;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"[2][3] over PERS", "[2][3]", true, {"FLAG", "PERS", "share storage", "past the count"}},
      {"2,3 over PERS", "2,3", true, {"FLAG", "PERS", "share storage", "past the count"}},
      {"2;3", "2;3", false, {"FLAG", "'2;3'", "nothing is generated"}},
      {"[2]3", "[2]3", false, {"FLAG", "'[2]3'", "nothing is generated"}},
      {"[2,3]", "[2,3]", false, {"FLAG", "'[2,3]'", "nothing is generated"}},
      {"17 characters", "1,1,1,1,1,1,1,1,6", false, {"FLAG", "'1,1,1,1,1,1,1,1,6'"}},
  };
  ASSERT_EQ(mill().code, 0);
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    std::string edit =
        "INSERT INTO TYPE VALUES ('DIGITAL', '05', '4', '2', '0', ' ', '0');\n"
        "INSERT INTO OBJECT VALUES ('FLAG', 'SHARED', 'DIGITAL', 'flags', '1', '5', '1', '" +
        std::string(c.dimen) + "', ' ', ' ', ' ', ' ');\n";
    if (c.with_pers)
      edit += "INSERT INTO OBJECT VALUES ('PERS', 'SHARED', 'DIGITAL', 'person', '0', '5', '3', ' ', ' ', "
              "' ', ' ', ' ');\n";
    sql(edit);
    const auto before = every_file(app);
    for (const char* args : {"", "-R"}) {
      const Result r = mill(args[0] ? std::vector<std::string>{args} : std::vector<std::string>{});
      EXPECT_EQ(r.code, 1) << r.out;
      for (const std::string& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
      EXPECT_TRUE(every_file(app) == before) << args;
    }
  }
}

// Two new tags ZA and ZB, or a change of the placed MODE: a dimension text
// that gives no element (ZA would share ZB's address), too many or no
// count, and a default value that does not fit its new tag are each
// refused naming the tag before anything is written, in a plain run, a
// rebuild and a run that clears every address; every file of the
// application stays byte for byte as it was. A text that gives elements
// is accepted: no two tags share storage and ZA's default values count
// its storage.
TEST_F(TagRoom, ATagOfNoElementOrABadDefaultIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::string edit;
    std::vector<std::string> words;  // empty: the run is accepted
  };
  auto pair = [](const std::string& type, const std::string& dimen, const std::string& def) {
    return "INSERT INTO OBJECT VALUES ('ZA', 'SHARED', '" + type + "', 'a', '" + def + "', ' ', ' ', '" +
           dimen + "', ' ', ' ', ' ', ' ');\n"
           "INSERT INTO OBJECT VALUES ('ZB', 'SHARED', 'FLOAT', 'b', '8.5', ' ', ' ', ' ', ' ', ' ', ' ', "
           "' ');\n";
  };
  auto placed = [](const std::string& dimen) {
    return "UPDATE OBJECT SET TAGDIMEN='" + dimen + "' WHERE TAGNAME='MODE';\n";
  };
  const Case cases[] = {
      {"new '0'", pair("FLOAT", "0", "7.75"), {"ZA", "'0'", "nothing is generated"}},
      {"new '[0]'", pair("FLOAT", "[0]", "7.75"), {"ZA", "'[0]'", "nothing is generated"}},
      {"new '5,0'", pair("FLOAT", "5,0", "7.75"), {"ZA", "'5,0'", "nothing is generated"}},
      {"new '256,256'", pair("FLOAT", "256,256", "7.75"), {"ZA", "'256,256'", "65534"}},
      {"new '2;3'", pair("FLOAT", "2;3", "7.75"), {"ZA", "'2;3'", "nothing is generated"}},
      {"placed '0'", placed("0"), {"MODE", "'0'", "nothing is generated"}},
      {"placed '[0]'", placed("[0]"), {"MODE", "'[0]'", "nothing is generated"}},
      {"placed '5,0'", placed("5,0"), {"MODE", "'5,0'", "nothing is generated"}},
      {"placed '255,257'", placed("255,257"), {"MODE", "'255,257'", "65534"}},
      {"new ANALOG default 99999", pair("ANALOG", " ", "99999"), {"ZA", "'99999'", "nothing is generated"}},
      {"new FLOAT default abc", pair("FLOAT", " ", "abc"), {"ZA", "'abc'", "nothing is generated"}},
      {"new '[1]' is accepted", pair("FLOAT", "[1]", "7.75"), {}},
      {"new '2,3' is accepted", pair("FLOAT", "2,3", "7.75"), {}},
  };
  ASSERT_EQ(mill().code, 0);
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    sql(c.edit);
    const auto before = every_file(app);
    if (c.words.empty()) {
      const Result r = mill();
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(storage_faults(), "");
      const auto objs = objects();
      ASSERT_TRUE(objs.count("ZA") && objs.count("ZB"));
      const Object& za = objs.at("ZA");
      const auto defaults = default_counts();
      const std::string at = std::to_string(za.segment) + ":" + std::to_string(za.offset);
      ASSERT_TRUE(defaults.count(at)) << at;
      EXPECT_EQ(defaults.at(at), za.count);
      EXPECT_GE(segment_counts().at(za.segment), za.offset + za.count);
      continue;
    }
    for (const char* args : {"", "-R", "-C"}) {
      const Result r = mill(args[0] ? std::vector<std::string>{args} : std::vector<std::string>{});
      EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
      for (const std::string& w : c.words)
        EXPECT_NE(r.out.find(w), std::string::npos) << args << ": " << w << "\n" << r.out;
      const auto after = every_file(app);
      for (const auto& [file, content] : before)
        EXPECT_TRUE(after.count(file) && after.at(file) == content) << file << " " << args;
      for (const auto& [file, content] : after) EXPECT_TRUE(before.count(file)) << file << " " << args;
    }
  }
}

// A bracket-form array gets storage and default values of one count: FLAG
// [2][3] placed at 5:1 in a segment of count 7 beside PERS at 5:7, and the
// new array GRID [2][2], which the allocator places.
TEST_F(TagRoom, ABracketFormArrayGetsStorageAndDefaultsOfOneCount) {
  sql("INSERT INTO TYPE VALUES ('DIGITAL', '05', '8', '2', '0', ' ', '0');\n"
      "INSERT INTO OBJECT VALUES ('FLAG', 'SHARED', 'DIGITAL', 'flags', '1', '5', '1', '[2][3]', ' ', ' ', "
      "' ', ' ');\n"
      "INSERT INTO OBJECT VALUES ('PERS', 'SHARED', 'DIGITAL', 'person', '0', '5', '7', ' ', ' ', ' ', ' ', "
      "' ');\n"
      "INSERT INTO OBJECT VALUES ('GRID', 'SHARED', 'DIGITAL', 'grid', '1', ' ', ' ', ' [2][2] ', ' ', ' ', "
      "' ', ' ');\n");
  const Result r = mill();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(storage_faults(), "");
  const auto objs = objects();
  const auto defaults = default_counts();
  ASSERT_TRUE(objs.count("FLAG") && objs.count("GRID") && objs.count("PERS"));
  EXPECT_EQ(objs.at("FLAG").count, 6);
  EXPECT_EQ(objs.at("GRID").count, 4);
  for (const char* tag : {"FLAG", "GRID", "PERS"}) {
    const Object& o = objs.at(tag);
    const std::string at = std::to_string(o.segment) + ":" + std::to_string(o.offset);
    ASSERT_TRUE(defaults.count(at)) << tag << " " << at;
    EXPECT_EQ(defaults.at(at), o.count) << tag;
  }
  // GRID's four elements are counted in its segment.
  const Object& grid = objs.at("GRID");
  EXPECT_GE(segment_counts().at(grid.segment), grid.offset + 4);
}


// Each file and folder under the root, with the content of each file: a
// run that fails leaves them all as they were.
std::map<std::string, std::string> every_entry(const std::string& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root))
    m[e.path().string().substr(root.size() + 1)] = e.is_regular_file() ? kxt::read_file(e.path()) : "<folder>";
  return m;
}

// The files and folders that differ between two snapshots, one a line.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [f, v] : before)
    if (!after.count(f) || after.at(f) != v) out += f + "\n";
  for (const auto& [f, v] : after)
    if (!before.count(f)) out += f + " (new)\n";
  return out;
}

// A run with a change to make whose first changed table file cannot be put
// in place (a folder stands at its path, as a full disk or a read-only file
// would refuse it) fails before any table file changed: exit 1, and the
// configuration database is given back, so that every file stays byte for
// byte. The new tag NEWTAG makes the points table differ (it gets its
// address there); the task and global tables come out as they were and are
// left alone.
TEST_F(TagRoom, ARunWhoseFirstTableFileCannotBePutInPlaceChangesNothing) {
  ASSERT_EQ(mill().code, 0);
  sql("INSERT INTO OBJECT VALUES ('NEWTAG', 'SHARED', 'ANALOG', 'new', '3', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\n");
  const std::string points = app + "/shared/ct/points.ct";
  ASSERT_TRUE(fs::is_regular_file(points));
  fs::remove(points);
  ASSERT_TRUE(fs::create_directory(points));
  const auto before = every_entry(app);
  for (const char* args : {"", "-R"}) {
    const Result r = mill(args[0] ? std::vector<std::string>{args} : std::vector<std::string>{});
    EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("points.ct"), std::string::npos) << r.out;
    EXPECT_EQ(differences(before, every_entry(app)), "") << args << "\n" << r.out;
  }
  // With the folder gone the same run writes the table files.
  fs::remove(points);
  const Result r = mill();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(objects().count("NEWTAG"));
}

// The sample application examples/minimal (its own dependency list, with
// the data point logger's table file), and OBJECT restored from a backup
// as cp -p, tar or rsync -a restore it: with its old times, older than the
// object table that a later run wrote, and holding a tag that the early
// check refuses. A LOGTAG row that logs the tag makes the logger's table
// file out of date. The run is refused naming the tag before anything is
// written: every file stays byte for byte.
TEST_F(TagRoom, ATableRestoredWithOldTimesIsCheckedAsAnyOther) {
  struct Case {
    const char* what;
    const char* tag;  // the OBJECT row of BADTAG
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"default past the range of an analog tag",
       "('BADTAG', 'LINE1', 'ANALOG', 'bad', '99999', ' ', ' ', ' ', ' ', ' ', ' ', ' ')", {"BADTAG", "'99999'"}},
      {"dimension of no element",
       "('BADTAG', 'LINE1', 'FLOAT', 'bad', '1.5', ' ', ' ', '0', ' ', ' ', ' ', ' ')", {"BADTAG", "'0'"}},
  };
  const std::string line = tmp.file("line");
  const std::string backup = tmp.file("backup");
  const std::vector<std::string> env = {"KXAPP=" + line, "KXPATH=" + line + "," + kHome};
  auto sql_in = [&](const std::string& dir, const std::string& text) {
    kxt::write_file(tmp.file("in.sql"), text);
    const Result r = run({KX_HELPER_SQLRUN, dir, tmp.file("in.sql")}, "", env);
    ASSERT_EQ(r.code, 0) << r.out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(line);
    fs::remove_all(backup);
    fs::copy(std::string(KX_SOURCE_DIR) + "/examples/minimal", line, fs::copy_options::recursive);
    for (const char* f : {"domains", "tags", "tasks", "globals", "logging"})
      ASSERT_EQ(run({KX_HELPER_SQLRUN, line, line + "/config/" + f + ".sql"}, "", env).code, 0) << f;
    Result r = run({KX_HELPER_TABMILL, "-A" + line, "-Gi"}, "", env);
    ASSERT_EQ(r.code, 0) << r.out;
    // The backup: the generated application, and then the bad tag.
    fs::copy(line, backup, fs::copy_options::recursive);
    sql_in(backup, std::string("INSERT INTO OBJECT VALUES ") + c.tag + ";\n");
    if (HasFatalFailure()) return;
    // A later change and run: the object table is newer than the backup.
    sql_in(line, "UPDATE OBJECT SET TAGDESCR='conveyor speed' WHERE TAGNAME='SPEED';\n");
    if (HasFatalFailure()) return;
    r = run({KX_HELPER_TABMILL, "-A" + line, "-Gi"}, "", env);
    ASSERT_EQ(r.code, 0) << r.out;
    // OBJECT restored as cp -p restores it.
    for (const char* f : {"/OBJECT.cdb", "/OBJECT.mdx"}) {
      fs::copy_file(backup + f, line + f, fs::copy_options::overwrite_existing);
      fs::last_write_time(line + f, fs::last_write_time(backup + f));
    }
    ASSERT_LT(fs::last_write_time(line + "/OBJECT.cdb"), fs::last_write_time(line + "/ct/object.ct"));
    sql_in(line, "INSERT INTO LOGTAG VALUES ('LINELOG', '3', 'BADTAG', ' ', '0', '0', '1');\n");
    if (HasFatalFailure()) return;
    const auto before = every_file(line);
    r = run({KX_HELPER_TABMILL, "-A" + line, "-Gi"}, "", env);
    EXPECT_EQ(r.code, 1) << r.out;
    for (const std::string& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    EXPECT_NE(r.out.find("nothing is generated"), std::string::npos) << r.out;
    EXPECT_EQ(differences(before, every_file(line)), "") << r.out;
  }
}


// tabmill under descriptor limits from 6 to 22, with a change to make (the
// new tag NEWTAG), in an application folder whose name has capitals (the
// system's path texts may name it in another case; the resolver finds the
// folder's own spelling by reading its parent, which takes a descriptor).
// Each run writes the tables (exit 0) or fails (exit 1), wherever the
// descriptors ran out (the connection, the hold, the path resolver, the
// table files), and ends without a sanitizer report (a sanitizer build
// checks the static objects it destroys at the end through a pipe, which
// needs descriptors). A failed run leaves every file byte for byte and
// makes no folder beside the application's under another spelling; a
// successful one leaves NEWTAG in the tables with storage of its own.
TEST_F(TagRoom, UnderAnyDescriptorLimitARunEndsWithoutASanitizerReport) {
  app = tmp.file("Room");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  sql_file(std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/small_app.sql");
  sql(kOwnTags);
  ASSERT_EQ(mill().code, 0);
  sql("INSERT INTO OBJECT VALUES ('NEWTAG', 'SHARED', 'ANALOG', 'new', '3', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\n");
  save();
  std::string folded = app;
  for (char& ch : folded) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  int written = 0;
  for (int limit = 6; limit <= 22; limit += limit < 16 ? 1 : 2) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    restore();
    const auto before = every_file(app);
    const Result r = mill({}, "ulimit -n " + std::to_string(limit) + " || exit 99; ");
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code << "\n" << r.out;
    EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(folded)) << r.out;
    if (r.code == 1) {
      EXPECT_EQ(differences(before, every_file(app)), "") << r.out;
      continue;
    }
    ++written;
    EXPECT_EQ(storage_faults(), "") << r.out;
    EXPECT_TRUE(objects().count("NEWTAG")) << r.out;
  }
  // The largest limits leave the run enough.
  EXPECT_GT(written, 0);
}

// A domain name is at most 15 characters, as the run-time manager takes it
// (KXDOMAIN): tabmill refuses a longer one naming it, before anything is
// written, and takes one of 15.
TEST_F(TagRoom, ADomainNameLongerThanTheRunTimeTakesIsRefused) {
  struct Case {
    const char* what;
    std::string edit;
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {"16 characters", "INSERT INTO DOMAIN VALUES ('LINE456789ABCDEF', 'SHARED', 'a line', '1');\n",
       "LINE456789ABCDEF", true},
      {"a parent of 16 characters", "INSERT INTO DOMAIN VALUES ('LINE2', 'SHARED456789ABCD', 'a line', '1');\n",
       "SHARED456789ABCD", true},
      {"15 characters", "INSERT INTO DOMAIN VALUES ('LINE456789ABCDE', 'SHARED', 'a line', '1');\n",
       "LINE456789ABCDE", false},
  };
  ASSERT_EQ(mill().code, 0);
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    sql(c.edit);
    const auto before = every_file(app);
    const Result r = mill();
    if (!c.refused) {
      EXPECT_EQ(r.code, 0) << r.out;
      // The run-time manager takes the name (it refuses a longer one).
      for (const std::string& domain : {std::string(c.name), std::string(c.name) + "F"}) {
        const Result o = run({KX_HELPER_OVERSEER, "-A" + app}, "", {"KXDOMAIN=" + domain});
        EXPECT_NE(o.code, 0) << o.out;
        EXPECT_EQ(o.out.find("KXDOMAIN is too long") != std::string::npos, domain.size() > 15) << o.out;
      }
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("domain name ") + c.name), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing is generated"), std::string::npos) << r.out;
    EXPECT_EQ(differences(before, every_file(app)), "") << r.out;
  }
}


// The rows of a domain that its own run-time manager runs, with the parent
// SHARED: the manager's tags and globals, its task row, and the analog tag
// LD_T with the default value 42.
std::string managed_domain(const std::string& d) {
  const std::string q = "'" + d + "'";
  auto tag = [&](const char* name, const char* type, const char* dim, const char* msglen,
                 const char* def = " ") {
    return std::string("INSERT INTO OBJECT VALUES ('") + name + "', " + q + ", '" + type + "', 'x', '" + def +
           "', ' ', ' ', '" + dim + "', '" + msglen + "', ' ', ' ', ' ');\n";
  };
  std::string s = "INSERT INTO DOMAIN VALUES (" + q + ", 'SHARED', 'a line', '1');\n";
  s += tag("LD_T", "ANALOG", " ", " ", "42");
  s += tag("LD_CMD", "ANALOG", " ", " ") + tag("LD_ARG", "ANALOG", " ", " ") + tag("LD_TEXT", "MESSAGE", " ", "80");
  s += tag("LD_RESTART", "DIGITAL", " ", " ") + tag("LD_SHUTDOWN", "DIGITAL", " ", " ");
  s += tag("LD_ENV", "MESSAGE", "5", "128");
  s += tag("LD_TCMD", "DIGITAL", "1", " ") + tag("LD_STAT", "ANALOG", "1", " ") + tag("LD_MSG", "MESSAGE", "1", "80");
  s += tag("LD_STXT", "MESSAGE", "1", "16") + tag("LD_NAME", "MESSAGE", "1", "32") + tag("LD_DESC", "MESSAGE", "1", "80");
  s += "INSERT INTO SYS VALUES (" + q +
       ", '00', 'R', 'overseer', 'run-time manager', 'LD_TCMD[0]', 'LD_STAT[0]', 'LD_MSG[0]', 'LD_STXT[0]', "
       "'LD_NAME[0]', 'LD_DESC[0]', '0', '0', 'overseer', ' ', ' ', ' ');\n";
  const char* globals[] = {"LD_CMD", "LD_ARG", "LD_TEXT", "LD_RESTART", "LD_SHUTDOWN"};
  for (int i = 0; i < 5; ++i)
    s += "INSERT INTO GLOBAL VALUES (" + q + ", '" + std::to_string(i + 1) + "', '" + globals[i] + "');\n";
  for (int i = 0; i < 5; ++i)
    s += "INSERT INTO GLOBAL VALUES (" + q + ", '" + std::to_string(50 + i) + "', 'LD_ENV[" + std::to_string(i) +
         "]');\n";
  return s;
}

// Every domain name the run-time takes, 1 to 15 characters, reaches every
// table whole: tabmill gives the domain's tag its address, the object
// table and the domain's type segment name the domain as it is written,
// its default-value table holds the tag, and the domain's run-time manager
// starts beside SHARED's and reads the tag's default value. A name of 16
// characters is refused by name and nothing is written.
TEST_F(TagRoom, EveryDomainNameTheRunTimeTakesGivesItsTagsAddresses) {
  ASSERT_EQ(mill().code, 0);
  save();
  for (const size_t length : {1, 9, 10, 15, 16}) {
    std::string domain = "L";
    for (size_t i = 1; i < length; ++i) domain += "0123456789ABCDEF"[i % 16];
    SCOPED_TRACE(domain);
    restore();
    sql(managed_domain(domain));
    const auto before = every_file(app);
    const Result r = mill();
    if (length > 15) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find("domain name " + domain + " is longer"), std::string::npos) << r.out;
      EXPECT_EQ(differences(before, every_file(app)), "") << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.out;
    if (r.code != 0) continue;
    const Result dump = run({KX_HELPER_CTDUMP, app + "/ct/object.ct"});
    EXPECT_NE(dump.out.find(" LD_T "), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("domain=\"" + domain + "\""), std::string::npos) << dump.out;
    const Object t = objects().at("LD_T");
    const Result types = run({KX_HELPER_CTDUMP, app + "/ct/type.ct"});
    std::string segment_line;
    std::istringstream in(types.out);
    for (std::string l; std::getline(in, l);)
      if (l.find(" type=" + std::to_string(t.segment) + " ") != std::string::npos) segment_line = l;
    EXPECT_NE(segment_line.find("domain=\"" + domain + "\""), std::string::npos) << types.out;
    std::string folder = domain;
    for (char& ch : folder) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    const Result defaults = run({KX_HELPER_CTDUMP, app + "/" + folder + "/ct/defval.ct"});
    char address[32];
    snprintf(address, sizeof address, "tag=%04d:%04d ", t.segment, t.offset);
    EXPECT_NE(defaults.out.find(address), std::string::npos) << defaults.out;

    const std::vector<std::string> env = {"KXHOME=" + kHome, "KXAPP=" + app, "KXNAME=ROOM", "KXUSER=op"};
    auto with = [&](const std::string& d) {
      std::vector<std::string> e = env;
      e.push_back("KXDOMAIN=" + d);
      return e;
    };
    kxt::Child shared({KX_HELPER_OVERSEER, "-A" + app}, with("SHARED"));
    ASSERT_TRUE(shared.wait_line("System monitoring started")) << shared.output();
    kxt::Child line({KX_HELPER_OVERSEER, "-A" + app}, with(domain));
    ASSERT_TRUE(line.wait_line("System monitoring started")) << line.output();
    const Result value = run({KX_HELPER_KXCTL, "read", "LD_T"}, "", {"KXDOMAIN=" + domain});
    EXPECT_EQ(value.code, 0) << value.out;
    EXPECT_EQ(value.out, "42\n");
    // SHARED's stop stops every domain.
    ctl({"write", "SHUTDOWN", "1"});
    const kxt::ExitStatus a = shared.wait();
    const kxt::ExitStatus b = line.wait();
    EXPECT_TRUE(a.exited && a.code == 0) << shared.output();
    EXPECT_TRUE(b.exited && b.code == 0) << line.output();
    EXPECT_TRUE(shm.leftovers().empty());
  }
  // A tag that names a domain longer than that, named by a table, is
  // refused by name, its domain not cut to fit, and nothing is written.
  restore();
  sql("INSERT INTO OBJECT VALUES ('LONG_T', 'L123456789ABCDEF', 'ANALOG', 'x', '1', ' ', ' ', ' ', ' ', ' ', ' ', "
      "' ');\nINSERT INTO GLOBAL VALUES ('SHARED', '60', 'LONG_T');\n");
  const auto before = every_file(app);
  const Result r = mill();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("tag LONG_T names the domain L123456789ABCDEF, longer than the 15 characters"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(differences(before, every_file(app)), "") << r.out;
}


// The names under the folder that are temporary files of the atomic
// replacement (".<name>.<8 characters of [0-9A-Za-z]>"), one a line.
std::string temporaries(const std::string& root) {
  std::string found;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n.size() < 11 || n[0] != '.' || n[n.size() - 9] != '.') continue;
    if (std::all_of(n.end() - 8, n.end(), [](char ch) { return isalnum(static_cast<unsigned char>(ch)) != 0; }))
      found += e.path().string().substr(root.size()) + "\n";
  }
  return found;
}

// tabmill killed just before each rename of its run (the tests' build
// tabmill_stops), as a plant's kill would: the next run leaves no temporary
// file of it, and every table file is as a run that was not killed wrote it.
TEST_F(TagRoom, ARunKilledBeforeARenameLeavesNoTemporaryFileToTheNext) {
  save();
  const std::vector<std::string> argv = {KX_HELPER_TABMILL_STOPS, "-A" + app, "-Gi"};
  const Result whole = run(argv, "", {"KXTM_RENAMES=1"});
  ASSERT_EQ(whole.code, 0) << whole.out;
  const auto want = tables(app);
  int renames = 0;
  std::istringstream in(whole.out);
  for (std::string l; std::getline(in, l);) renames += l.rfind("rename ", 0) == 0;
  ASSERT_GT(renames, 0) << whole.out;
  std::vector<std::string> env = {"KXHOME=" + kHome, "KXAPP=" + app, "KXNAME=ROOM", "KXDOMAIN=SHARED",
                                  "KXUSER=op"};
  for (int n = 1; n <= renames; ++n) {
    SCOPED_TRACE("killed before rename " + std::to_string(n) + " of " + std::to_string(renames));
    restore();
    std::vector<std::string> e = env;
    e.push_back("KXTM_KILL_AT=" + std::to_string(n));
    kxt::Child killed(argv, e);
    const kxt::ExitStatus st = killed.wait();
    ASSERT_FALSE(st.exited) << killed.output();
    ASSERT_EQ(st.signal, SIGKILL) << killed.output();
    const Result again = mill();
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(temporaries(app), "");
    EXPECT_TRUE(tables(app) == want);
  }
}


// A run stopped just before it puts its last file in place (the tag check's
// fingerprint, written while the run still holds the database, so that a
// failure of it can still put everything back) while another run starts:
// the other run finds the stopped run's marker, changes nothing and leaves
// the stopped run's temporary file, which the stopped run then puts in
// place when it goes on.
TEST_F(TagRoom, ARunLeavesTheTemporaryFileOfAStoppedRun) {
  save();
  const std::vector<std::string> argv = {KX_HELPER_TABMILL_STOPS, "-A" + app, "-Gi"};
  const Result whole = run(argv, "", {"KXTM_RENAMES=1"});
  ASSERT_EQ(whole.code, 0) << whole.out;
  int last = 0;
  std::istringstream in(whole.out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("rename ", 0) == 0 && l.size() > 12 && l.compare(l.size() - 12, 12, "tagcheck.sum") == 0)
      last = std::stoi(l.substr(7));
  ASSERT_GT(last, 0) << whole.out;
  restore();
  kxt::Child stopped(argv,
                     {"KXHOME=" + kHome, "KXAPP=" + app, "KXNAME=ROOM", "KXDOMAIN=SHARED", "KXUSER=op",
                      "KXTM_STOP_AT=" + std::to_string(last)},
                     kxt::Session::kOwn);
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::proc_state(stopped.pid()) == 'T'; })) << stopped.output();
  const std::string held = temporaries(app);
  EXPECT_NE(held.find("/ct/.tagcheck.sum."), std::string::npos) << held;
  const Result other = mill();
  EXPECT_EQ(other.code, 1) << other.out;
  // Refused by the stopped run's marker, before the database is asked.
  EXPECT_NE(other.out.find("another tabmill run is putting the tables of"), std::string::npos) << other.out;
  EXPECT_EQ(temporaries(app), held);
  stopped.kill(SIGCONT);
  const kxt::ExitStatus st = stopped.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << stopped.output();
  EXPECT_EQ(temporaries(app), "");
}

}  // namespace
