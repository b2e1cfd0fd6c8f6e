// The sample's drawings with scripts and its script libraries end to end,
// with real processes: sqlrun builds the configuration database of a
// temporary application from every file of examples/config, the drawings
// and libraries that the build made (mkdrawings) are copied into its drw
// folders, and tabmill resolves them. drwdump shows the tag fields of the
// drawings and their script objects; the code files are read field by
// field here; basrun runs the DrawLoad routine of a run-time copy's code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "testing/kxtest.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = KX_HOME_DIR;
const std::string kExamples = std::string(KX_SOURCE_DIR) + "/examples";
const std::string kDrawings = KX_SAMPLE_DRAWINGS;
const char* const kDrwFolders[] = {"shared/drw", "plant/drw"};

struct Ran {
  int code;
  std::string out;
};

Ran run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  kxt::Child c(argv, env);
  const kxt::ExitStatus st = c.wait();
  return {st.exited ? st.code : -1, c.output()};
}

// The uncompressed bytes of a gzip file.
std::string gunzip(const std::string& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

uint32_t u32(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// A script code file (".gc", ".plc") read field by field: a 12-byte header
// (CRC, version, file id), then one record per script object: owner
// string, last error (three numbers and a string), declared tags (56-byte
// items: tag id, 48-byte name, zero, flag, type word), declared objects
// (strings), the code block (a marker, a version, its size and bytes) and
// the prologue line count; a library's record ends with its flags (those
// of the library drawing's first object).
struct CodeFile {
  struct Tag {
    size_t at;  // offset of the tag id
    std::string name;
    uint32_t id;
  };
  std::vector<Tag> tags;
  std::vector<std::string> code;  // the code block of each record
  std::vector<size_t> flags_at;   // a library's flags word
  bool whole = false;
};

CodeFile parse_code(const std::string& s, bool library) {
  CodeFile f;
  size_t p = 12;
  auto string = [&]() {
    const uint32_t n = u32(s, p);
    p += 4;
    std::string v = p + n <= s.size() ? s.substr(p, n) : "";
    p += n;
    return v;
  };
  while (p < s.size()) {
    string();
    p += 12;
    string();
    const uint32_t ntags = u32(s, p);
    p += 4;
    for (uint32_t i = 0; i < ntags && p + 56 <= s.size(); ++i, p += 56)
      f.tags.push_back({p, std::string(s.c_str() + p + 4, strnlen(s.c_str() + p + 4, 48)), u32(s, p)});
    const uint32_t nobjects = u32(s, p);
    p += 4;
    for (uint32_t i = 0; i < nobjects; ++i) string();
    uint32_t size = u32(s, p);
    p += 4;
    if (size == 0xFFFFFFFFu) {
      p += 2;
      size = u32(s, p);
      p += 4;
    }
    if (p + size > s.size()) return f;
    f.code.push_back(s.substr(p, size));
    p += size + 4;
    if (library) {
      f.flags_at.push_back(p);
      p += 4;
    }
  }
  f.whole = p == s.size();
  return f;
}

struct Stamp {
  std::string bytes;
  int64_t sec = 0, nsec = 0;
};

class SampleDrawings : public ::testing::Test {
 protected:
  kxt::TempDir tmp;
  std::string app = tmp.file("app");
  std::vector<std::string> env = {"KXHOME=" + kHome, "KXPATH=" + kExamples + "," + kHome, "KXAPP=" + app};

  void SetUp() override {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    // sample.sql makes the tables; the other files add to them.
    std::vector<std::string> sql;
    for (const auto& e : fs::directory_iterator(kExamples + "/config"))
      if (e.path().extension() == ".sql" && e.path().filename() != "sample.sql") sql.push_back(e.path());
    std::sort(sql.begin(), sql.end());
    sql.insert(sql.begin(), kExamples + "/config/sample.sql");
    for (const std::string& f : sql) {
      const Ran r = run({KX_HELPER_SQLRUN, app, f});
      ASSERT_EQ(r.code, 0) << f << r.out;
    }
    for (const char* d : kDrwFolders) {
      fs::create_directories(app + "/" + d);
      for (const auto& e : fs::directory_iterator(kDrawings + "/" + d))
        fs::copy_file(e.path(), app + "/" + d + "/" + e.path().filename().string());
    }
  }

  // Every file of the drw folders with its bytes and modification time.
  std::map<std::string, Stamp> files() {
    std::map<std::string, Stamp> out;
    for (const char* d : kDrwFolders)
      for (const auto& e : fs::directory_iterator(app + "/" + d)) {
        struct stat st;
        EXPECT_EQ(stat(e.path().c_str(), &st), 0);
        out[std::string(d) + "/" + e.path().filename().string()] =
            Stamp{kxt::read_file(e.path()), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      }
    return out;
  }

  // object.ct's tag id of a name, "NAME" or "NAME[element]".
  uint32_t id(const std::string& text) { return ct_lookup_tag(app, text); }

  std::string dump(const std::string& rel) {
    const Ran r = run({KX_HELPER_DRWDUMP, app + "/" + rel});
    EXPECT_EQ(r.code, 0) << rel << r.out;
    return r.out;
  }
};

// (kind of line, name, address) of every tag field, trigger and declared
// tag that drwdump prints.
struct DumpTag {
  std::string what, name;
  int kind;
  uint32_t address;
};
std::vector<DumpTag> dump_tags(const std::string& text) {
  static const std::regex line(
      R"re((attr 0x[0-9a-f]+(?: entry \d+)? tag|trigger "\w+" id=\d+ tag|declared tag \d+) "([^"]*)"(?: kind=(-?\d+))? address=0x([0-9a-f]{8}))re");
  std::vector<DumpTag> out;
  for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m)
    out.push_back({(*m)[1].str().substr(0, (*m)[1].str().find(' ')), (*m)[2].str(),
                   (*m)[3].matched ? std::stoi((*m)[3].str()) : 0,
                   static_cast<uint32_t>(std::stoul((*m)[4].str(), nullptr, 16))});
  return out;
}

uint32_t flags_after(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  if (at == std::string::npos) return 0xFFFFFFFFu;
  const size_t f = text.find("flags=0x", at);
  return static_cast<uint32_t>(std::stoul(text.substr(f + 8, 8), nullptr, 16));
}

TEST_F(SampleDrawings, TabmillResolvesDrawingsScriptsAndLibrariesAndASecondRunChangesNothing) {
  const std::map<std::string, Stamp> before = files();
  for (const char* f : {"shared/drw/tank.g", "shared/drw/tank.gs", "shared/drw/tank.gc", "shared/drw/pumps.pls",
                        "shared/drw/pumps.plc", "plant/drw/valve.g", "plant/drw/valve.gs", "plant/drw/valve.gc",
                        "plant/drw/area.pls", "plant/drw/area.plc"})
    ASSERT_TRUE(before.count(f)) << f;
  std::map<std::string, std::vector<DumpTag>> old_tags;
  for (const char* g : {"shared/drw/tank.g", "plant/drw/valve.g"}) old_tags[g] = dump_tags(dump(g));

  const Ran first = run({KX_HELPER_TABMILL, "-A" + app, "-Gi"}, env);
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out.find("cannot"), std::string::npos) << first.out;

  // Drawings: every tag name of a dynamic object and every trigger holds
  // object.ct's address; constants are untouched; the name that is no tag
  // gets 0xFFFF:0xFFFF; 0x800 is cleared in the header and the first object.
  for (const char* g : {"shared/drw/tank.g", "plant/drw/valve.g"}) {
    const std::string text = dump(g);
    const std::vector<DumpTag> tags = dump_tags(text);
    ASSERT_EQ(tags.size(), old_tags[g].size()) << g << text;
    int triggers = 0, declared = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      const DumpTag& t = tags[i];
      EXPECT_EQ(t.name, old_tags[g][i].name);
      triggers += t.what == "trigger";
      declared += t.what == "declared";
      if (t.what == "attr" && t.kind == 2)
        EXPECT_EQ(t.address, old_tags[g][i].address) << g << " constant " << t.name;
      else
        EXPECT_EQ(t.address, id(t.name)) << g << " " << t.what << " " << t.name;
    }
    EXPECT_EQ(triggers, 1) << g << text;
    EXPECT_GE(declared, 1) << g << text;
    EXPECT_EQ(flags_after(text, "header magic") & 0x800u, 0u) << g;
    EXPECT_EQ(flags_after(text, "object \"ROOT\"") & 0x800u, 0u) << g;
  }
  EXPECT_EQ(id("NO_SUCH_TAG"), 0xFFFFFFFFu);
  bool no_tag = false;
  for (const DumpTag& t : dump_tags(dump("plant/drw/valve.g")))
    if (t.name == "NO_SUCH_TAG") no_tag = t.address == 0xFFFFFFFFu;
  EXPECT_TRUE(no_tag);

  const std::map<std::string, Stamp> after = files();
  // Sources of scripts are kept byte for byte.
  for (const char* f : {"shared/drw/tank.gs", "shared/drw/pumps.pls", "plant/drw/valve.gs", "plant/drw/area.pls"})
    EXPECT_EQ(after.at(f).bytes, before.at(f).bytes) << f;
  // Code files: the same fields but the tag ids and the CRC (and a
  // library's flags); every
  // declared tag holds its address; the code blocks are unchanged.
  for (const char* f : {"shared/drw/tank.gc", "shared/drw/pumps.plc", "plant/drw/valve.gc", "plant/drw/area.plc"}) {
    const bool library = std::string(f).ends_with(".plc");
    kxt::write_file(tmp.file("old.gz"), before.at(f).bytes);
    const std::string was = gunzip(tmp.file("old.gz"));
    const std::string now = gunzip(app + "/" + f);
    ASSERT_EQ(now.size(), was.size()) << f;
    const CodeFile old_code = parse_code(was, library), new_code = parse_code(now, library);
    ASSERT_TRUE(old_code.whole && new_code.whole) << f;
    ASSERT_FALSE(new_code.tags.empty()) << f;
    EXPECT_EQ(new_code.code, old_code.code) << f;
    std::vector<bool> id_byte(now.size(), false);
    for (const CodeFile::Tag& t : new_code.tags) {
      EXPECT_EQ(t.id, id(t.name)) << f << " " << t.name;
      for (size_t k = 0; k < 4; ++k) id_byte[t.at + k] = true;
    }
    // A library's flags are its drawing's first object's: 0x800 cleared.
    for (const size_t at : new_code.flags_at) {
      EXPECT_EQ(u32(now, at), u32(was, at) & ~0x800u) << f;
      for (size_t k = 0; k < 4; ++k) id_byte[at + k] = true;
    }
    for (size_t i = 4; i < now.size(); ++i) {
      if (!id_byte[i]) {
        ASSERT_EQ(now[i], was[i]) << f << " byte " << i;
      }
    }
  }
  // The run-time copies are byte copies with the sources' times.
  const std::map<std::string, std::string> copies = {
      {"go", "g"}, {"gso", "gs"}, {"gco", "gc"}, {"lso", "pls"}, {"lco", "plc"}};
  int made = 0;
  for (const auto& [name, stamp] : after) {
    const std::string ext = name.substr(name.rfind('.') + 1);
    if (!copies.count(ext)) continue;
    const Stamp& src = after.at(name.substr(0, name.rfind('.') + 1) + copies.at(ext));
    EXPECT_EQ(stamp.bytes, src.bytes) << name;
    EXPECT_EQ(stamp.sec, src.sec) << name;
    EXPECT_EQ(stamp.nsec, src.nsec) << name;
    ++made;
  }
  EXPECT_EQ(made, 10);

  // A child process loads the module of the run-time copy tank.gco and runs
  // its DrawLoad.
  const CodeFile gco = parse_code(gunzip(app + "/shared/drw/tank.gco"), false);
  ASSERT_EQ(gco.code.size(), 1u);
  kxt::write_file(tmp.file("tank.block"), gco.code[0]);
  const Ran load = run({KX_HELPER_BASRUN, "-r", tmp.file("tank.block"), "-e", "tank_Script_DrawLoad"});
  EXPECT_EQ(load.code, 0) << load.out;
  EXPECT_EQ(load.out, "tank.g: DrawLoad\n");

  // A second run changes nothing.
  const Ran second = run({KX_HELPER_TABMILL, "-A" + app, "-Gi"}, env);
  ASSERT_EQ(second.code, 0) << second.out;
  const std::map<std::string, Stamp> again = files();
  ASSERT_EQ(again.size(), after.size());
  for (const auto& [name, stamp] : after) {
    EXPECT_EQ(again.at(name).sec, stamp.sec) << name;
    EXPECT_EQ(again.at(name).nsec, stamp.nsec) << name;
  }
}

}  // namespace
