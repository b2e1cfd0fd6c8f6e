// Path records: parsing in every notation, setters, joins, texts, limits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/files/path.h"

namespace {

// Checks what a path text becomes in a PathObj and what comes out of the record again. Tables of
// inputs go through the parser, the setters or the text functions, and the resulting fields or
// texts are compared one by one. A refused call returns null or -1 and must leave the caller's
// record usable, so Owned can still free it afterwards. The last tests feed one record with random
// texts and then offer a record with the wrong magic, which the functions have to turn down.
struct Owned {
  PathObj* p;
  explicit Owned(PathObj* q) : p(q) {}
  ~Owned() { path_free(p); }
  PathObj* operator->() const { return p; }
};

std::string text_of(const PathObj* p) {
  char buf[PATH_TEXT_SIZE];
  return path_to_text(p, buf, sizeof buf);
}

struct ParseCase {
  const char* text;
  const char* node;
  const char* device;
  const char* dir;
  const char* name;
  const char* pattern;
};

// Each row gives the parts of a path in another notation. In a!b!c the text after the last '!' is
// the path, and the parts before it join to node a.b. In node::dka0:[dir.sub]file.dat the dots in
// brackets become slashes and the directory is absolute, while [.sub] starts with a dot and stays
// relative. A wildcard name such as *.ct is stored both as name and as pattern.
TEST(PathParse, Notations) {
  const ParseCase cases[] = {
      {"\\\\srv\\c:\\dir\\f.txt", "srv", "c", "/dir", "f.txt", ""},
      {"\\\\srv\\dir\\f.txt", "srv", "", "/dir", "f.txt", ""},
      {"host!c:\\x\\y", "host", "c", "/x", "y", ""},
      {"a!b!c", "a.b", "", "", "c", ""},
      {"f.txt@host", "host", "", "", "f.txt", ""},
      {"node::dka0:[dir.sub]file.dat", "node", "dka0", "/dir/sub", "file.dat", ""},
      {"[.sub]file.dat", "", "", "sub", "file.dat", ""},
      {"[]file.dat", "", "", "", "file.dat", ""},
      {"c:\\data\\*.ct", "", "c", "/data", "*.ct", "*.ct"},
      {"shared\\ct\\sys.ct", "", "", "shared/ct", "sys.ct", ""},
      {"\\f", "", "", "/", "f", ""},
      {"sys.ct", "", "", "", "sys.ct", ""},
      // A POSIX path: ':', '!', '@' and '[' are ordinary characters.
      {"/tmp/a:b/c!d\\x@y[1].ct", "", "", "/tmp/a:b/c!d", "x@y[1].ct", ""},
      {"/f", "", "", "/", "f", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Owned p(path_parse(nullptr, c.text));
    ASSERT_NE(p.p, nullptr);
    EXPECT_STREQ(p->node, c.node);
    EXPECT_STREQ(p->device, c.device);
    EXPECT_STREQ(p->directory, c.dir);
    EXPECT_STREQ(p->name, c.name);
    EXPECT_STREQ(p->name_pattern, c.pattern);
    EXPECT_EQ(p->kind, -1);
    EXPECT_EQ(p->magic, PATH_MAGIC);
  }
}

TEST(PathParse, BraceExpansion) {
  // Braces are expanded before the text is taken apart: the c: in the value ends up as the device.
  setenv("KXHOME", "c:\\home", 1);
  Owned p(path_parse(nullptr, "{KXHOME}\\msg\\en\\master.txt"));
  ASSERT_NE(p.p, nullptr);
  EXPECT_STREQ(p->device, "c");
  EXPECT_STREQ(p->directory, "/home/msg/en");
  EXPECT_STREQ(p->name, "master.txt");
  unsetenv("KXHOME");
  // An unset variable expands to nothing. The record is reused, so the empty device also shows
  // that parsing clears what the former text left.
  ASSERT_EQ(path_parse(p.p, "{KXHOME}\\msg\\en\\master.txt"), p.p);
  EXPECT_STREQ(p->device, "");
  EXPECT_STREQ(p->directory, "/msg/en");

  // Room for 15 characters and the terminator: five times abc fits exactly, and the sixth makes
  // the call fail with the first 15 characters kept. A brace left open still expands, so a{KX_T_A
  // gives aabc.
  char out[16];
  setenv("KX_T_A", "abc", 1);
  struct {
    const char* src;
    const char* want;
    int rc;
  } cases[] = {
      {"x{KX_T_A}y", "xabcy", 0},   {"{}z", "z", 0},
      {"a{KX_T_UNSET}b", "ab", 0},  {"a{KX_T_A", "aabc", 0},
      {"{KX_T_A}{KX_T_A}{KX_T_A}{KX_T_A}{KX_T_A}", "abcabcabcabcabc", 0},
      {"{KX_T_A}{KX_T_A}{KX_T_A}{KX_T_A}{KX_T_A}{KX_T_A}", "abcabcabcabcabc", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(env_expand_braces(c.src, out, sizeof out), c.rc);
    EXPECT_STREQ(out, c.want);
  }
  std::string long_name = "{" + std::string(129, 'A') + "}";
  EXPECT_EQ(env_expand_braces(long_name.c_str(), out, sizeof out), -1);
}

TEST(PathParse, TooLongPartsFail) {
  // Each text breaks one limit: a directory of 301 characters, a name of 128, a node of 63, and a
  // text that grows to 802 only when expanded.
  std::string dir = "/" + std::string(300, 'd') + "/f";
  std::string name = "/d/" + std::string(128, 'n');
  std::string node = "\\\\" + std::string(63, 'h') + "\\f";
  std::string expanded = std::string(400, 'x');
  setenv("KX_T_LONG", expanded.c_str(), 1);
  const std::string cases[] = {dir, name, node, "/{KX_T_LONG}/{KX_T_LONG}"};
  for (const std::string& t : cases) {
    EXPECT_EQ(path_parse(nullptr, t.c_str()), nullptr) << t.size();
  }
  Owned p(path_new());
  EXPECT_EQ(path_parse(p.p, dir.c_str()), nullptr);
  EXPECT_EQ(p->magic, PATH_MAGIC);  // the caller's record survives
  EXPECT_EQ(path_set_name(p.p, std::string(128, 'n').c_str()), nullptr);
  EXPECT_NE(path_set_name(p.p, std::string(127, 'n').c_str()), nullptr);
  EXPECT_EQ(path_set_node(p.p, std::string(64, 'h').c_str()), nullptr);
  EXPECT_EQ(path_set_version(p.p, "1234567890123456"), nullptr);

  // path_cd and path_merge never run past the directory field.
  ASSERT_NE(path_set_dir(p.p, ("/" + std::string(250, 'a')).c_str()), nullptr);
  std::string before = p->directory;
  // The directory has 251 characters. With its slash bcdef would make 257 and is refused
  // unchanged, while bcd makes 255, the full length of the field.
  EXPECT_EQ(path_cd(p.p, "bcdef"), nullptr);
  EXPECT_EQ(before, p->directory);
  EXPECT_NE(path_cd(p.p, "bcd"), nullptr);
  EXPECT_EQ(strlen(p->directory), 255u);
  Owned t(path_parse(nullptr, ("/" + std::string(200, 't') + "/x").c_str()));
  Owned s(path_parse(nullptr, (std::string(60, 's') + "/y").c_str()));
  // 201 characters, a slash and 60 more make 262, beyond the same limit.
  EXPECT_EQ(path_merge(t.p, s.p), nullptr);
}

TEST(PathSet, CdAndMerge) {
  struct {
    const char* dir;
    const char* cd;
    const char* want;
  } cd_cases[] = {
      {"/a/b", "..", "/a"}, {"/a", "..", "/"},    {"/a", "x", "/a/x"},  {"/", "x", "/x"},
      {"/a", ".", "/a"},    {"/a/b", "[-]", "/a"}, {"rel", "..", ""},   {"", "x", "x"},
      {"/a", "x\\y", "/a/x/y"},
  };
  for (auto& c : cd_cases) {
    SCOPED_TRACE(std::string(c.dir) + " cd " + c.cd);
    Owned p(path_new());
    strcpy(p->directory, c.dir);
    ASSERT_EQ(path_cd(p.p, c.cd), p.p);
    EXPECT_STREQ(p->directory, c.want);
  }

  // A source with an absolute directory replaces directory and device. A relative one is appended
  // to an absolute target, /base plus sub, but replaces a relative one, so rel gives way to sub.
  // Without a directory the target keeps its own, and the name comes from the source in each row.
  struct {
    const char* target;
    const char* source;
    const char* dir;
    const char* device;
  } merge_cases[] = {
      {"c:\\base\\x", "sub\\f.txt", "/base/sub", "c"},
      {"c:\\base\\x", "d:\\abs\\f.txt", "/abs", "d"},
      {"rel\\x", "sub\\f.txt", "sub", ""},
      {"c:\\base\\x", "f.txt", "/base", "c"},
  };
  for (auto& c : merge_cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.source);
    Owned t(path_parse(nullptr, c.target));
    Owned s(path_parse(nullptr, c.source));
    ASSERT_EQ(path_merge(t.p, s.p), t.p);
    EXPECT_STREQ(t->directory, c.dir);
    EXPECT_STREQ(t->device, c.device);
    EXPECT_STREQ(t->name, s->name);
  }
}

TEST(PathSet, SetDir) {
  char cwd[PATH_DIR_SIZE];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Owned p(path_parse(nullptr, "c:\\x\\f.txt"));
  ASSERT_EQ(path_set_dir(p.p, "."), p.p);
  EXPECT_STREQ(p->directory, cwd);
  ASSERT_EQ(path_set_dir(p.p, ".."), p.p);
  std::string parent = cwd;
  parent = parent.substr(0, parent.rfind('/'));
  EXPECT_EQ(std::string(p->directory), parent.empty() ? "/" : parent);

  // The whole text counts as a directory here, so sub is not split off as a name, and the name is
  // empty afterwards.
  ASSERT_EQ(path_set_dir(p.p, "d:\\data\\sub@far"), p.p);
  EXPECT_STREQ(p->device, "d");
  EXPECT_STREQ(p->directory, "/data/sub");
  EXPECT_STREQ(p->node, "far");
  EXPECT_STREQ(p->name, "");

  ASSERT_EQ(path_set_dir(p.p, "/srv/app@2"), p.p);  // POSIX: local, '@' literal
  EXPECT_STREQ(p->node, "");
  EXPECT_STREQ(p->directory, "/srv/app@2");

  ASSERT_EQ(path_set_name(p.p, "keep.txt"), p.p);
  ASSERT_EQ(path_set_dir(p.p, "[a.b]"), p.p);  // bracketed keeps the name
  EXPECT_STREQ(p->directory, "/a/b");
  EXPECT_STREQ(p->name, "keep.txt");
}

TEST(PathSet, ExtensionsVersionsAndCopies) {
  const char* exts[] = {"txt", ".txt"};
  for (const char* e : exts) {
    Owned p(path_parse(nullptr, "/d/a.dat"));
    ASSERT_EQ(path_set_name_pattern(p.p, "*.dat"), p.p);
    ASSERT_EQ(path_set_ext(p.p, e), p.p);
    EXPECT_STREQ(p->name, "a.txt");
    EXPECT_STREQ(p->name_pattern, "*.txt");
  }
  Owned p(path_parse(nullptr, "/d/a.b.dat"));
  ASSERT_EQ(path_set_ext(p.p, ""), p.p);
  EXPECT_STREQ(p->name, "a.b");
  EXPECT_STREQ(p->name_pattern, "");
  ASSERT_EQ(path_set_ext(p.p, "ct"), p.p);
  EXPECT_STREQ(p->name, "a.ct");

  // ab.ct and its terminator fill the 6 bytes; ab.dat would need 7, so the call fails and leaves
  // the text alone.
  char small[6] = "ab";
  EXPECT_EQ(path_replace_ext(small, sizeof small, "ct"), 0);
  EXPECT_STREQ(small, "ab.ct");
  EXPECT_EQ(path_replace_ext(small, sizeof small, "dat"), -1);
  EXPECT_STREQ(small, "ab.ct");

  ASSERT_EQ(path_set_version(p.p, "3"), p.p);
  EXPECT_STREQ(p->version, "3");
  ASSERT_EQ(path_set_version(p.p, "*"), p.p);
  EXPECT_STREQ(p->version, "");
  EXPECT_STREQ(p->version_pattern, "*");

  p->kind = 1;
  Owned c(path_copy(p.p));
  ASSERT_NE(c.p, nullptr);
  EXPECT_STREQ(c->name, "a.ct");
  EXPECT_EQ(c->kind, 1);
  EXPECT_EQ(c->scan, nullptr);
  // A new name means another file, so the kind known for the old one no longer holds.
  ASSERT_EQ(path_set_name(c.p, "z"), c.p);
  EXPECT_EQ(c->kind, -1);
}

TEST(PathText, LinuxText) {
  Owned p(path_new());
  strcpy(p->device, "c");
  strcpy(p->directory, "/a//b");
  strcpy(p->name, "x.ct");
  EXPECT_EQ(text_of(p.p), "/a/b/x.ct");
  char five[5];
  EXPECT_STREQ(path_to_text(p.p, five, sizeof five), "/a/b");
  // With a null buffer the text is allocated, and the caller releases it with free.
  char* owned = path_to_text(p.p, nullptr, 0);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "/a/b/x.ct");
  free(owned);
  strcpy(p->directory, "/");
  EXPECT_EQ(text_of(p.p), "/x.ct");
  strcpy(p->node, "srv");  // another machine: no local text
  EXPECT_EQ(text_of(p.p), "");
}

TEST(PathText, MakeFullAndSplit) {
  char cwd[PATH_DIR_SIZE];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[PATH_FULL_SIZE];
  EXPECT_EQ(path_make_full(out, "/base", "sub\\f.ct"), 0);
  EXPECT_STREQ(out, "/base/sub/f.ct");
  EXPECT_EQ(path_make_full(out, nullptr, "f.ct"), 0);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/f.ct");
  // A relative folder is itself put below the current one, while the absolute name further down
  // makes the folder irrelevant and loses its drive letter.
  EXPECT_EQ(path_make_full(out, "rel", "f.ct"), 0);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/rel/f.ct");
  EXPECT_EQ(path_make_full(out, "/base", "c:\\abs\\f.ct"), 0);
  EXPECT_STREQ(out, "/abs/f.ct");
  // Any full name a record can hold fits the fixed output; a smaller
  // output refuses a longer name and is left empty.
  std::string longer = "/" + std::string(250, 'a') + "/" + std::string(120, 'f');
  EXPECT_EQ(path_make_full(out, nullptr, longer.c_str()), 0);
  EXPECT_EQ(std::string(out), longer);
  char small[128];
  EXPECT_EQ(path_make_full_n(small, sizeof small, nullptr, longer.c_str()), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(path_cwd_text(out), strlen(cwd) < sizeof out ? 0 : -1);

  char base[32], ext[8];
  EXPECT_EQ(path_split_name_ext("c:\\x\\sys.tab.ct", base, sizeof base, ext, sizeof ext), 0);
  EXPECT_STREQ(base, "sys.tab");
  EXPECT_STREQ(ext, "ct");
  EXPECT_EQ(path_split_name_ext("c:\\x\\noext", base, sizeof base, ext, sizeof ext), 0);
  EXPECT_STREQ(base, "noext");
  EXPECT_STREQ(ext, "");
}

TEST(PathText, Wildcards) {
  // The ending '.*' also matches a name without a dot, so *.* takes abc, and abc.* takes abc but
  // not abcd, while *. takes only names without a dot. In a*b*c against aXbYbc the two stars can
  // stand for X and Yb.
  struct {
    const char* pattern;
    const char* name;
    int want;
  } cases[] = {
      {"*.*", "abc", 1},     {"*.*", "a.b.c", 1},  {"*", ".", 1},         {"*.CT", "sys.ct", 1},
      {"*.ct", "sys.cto", 0}, {"s?s.ct", "SYS.CT", 1}, {"?", "", 0},      {"abc.*", "abc", 1},
      {"abc.*", "abcd", 0},  {"*.", "abc", 1},      {"*.", "a.b", 0},    {"a*b", "ac", 0},
      {"a*b*c", "aXbYbc", 1}, {"*.ct", "x.ct.bak", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(path_match(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  }
}

TEST(PathText, SmallOperations) {
  char buf[8];
  setenv("KX_T_SHORT", "1234567", 1);
  EXPECT_STREQ(env_get("KX_T_SHORT", buf, sizeof buf), "1234567");
  setenv("KX_T_SHORT", "12345678", 1);
  EXPECT_EQ(env_get("KX_T_SHORT", buf, sizeof buf), nullptr);
  EXPECT_EQ(env_get(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(env_get("KX_T_UNSET", buf, sizeof buf), nullptr);
  EXPECT_EQ(env_get("KX_T_SHORT", buf, 0), nullptr);

  // An array and not a literal, since the first call changes it in place, as the backslashes in
  // the second result show.
  char t[] = "a/Bc/d.ct";
  EXPECT_STREQ(dos_path_upper(t), "A\\BC\\D.CT");
  EXPECT_STREQ(str_lower(t), "a\\bc\\d.ct");
  EXPECT_EQ(path_is_rooted("\\x"), 1);
  EXPECT_EQ(path_is_rooted("/x"), 1);
  EXPECT_EQ(path_is_rooted("x"), 0);
  EXPECT_EQ(path_is_rooted(nullptr), 0);
  EXPECT_EQ(path_filetime_to_unix(116444736000000000ULL), 0u);
  // The value above maps to second 0. A second has 10000000 units, so 86400 seconds more give
  // 86400.
  EXPECT_EQ(path_filetime_to_unix(116444736000000000ULL + 10000000ULL * 86400), 86400u);
}

// Random texts over the characters every notation reacts to (fixed seed):
// whatever the input, every field stays terminated within its size.
TEST(PathRecord, RandomTextsKeepFieldsBounded) {
  const char alphabet[] = "\\/:!@[]<>.{}*?-aB";
  unsigned seed = 12345;
  auto next = [&]() {
    // The fixed seed and the wrapping unsigned arithmetic give the same texts in each run, so a
    // failure can be repeated.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  Owned p(path_new());
  for (int i = 0; i < 3000; i++) {
    std::string t;
    // Each tenth text may reach 599 characters, more than the directory field holds; the others
    // stay under 40.
    size_t len = next() % (i % 10 == 0 ? 600 : 40);
    for (size_t k = 0; k < len; k++) t += alphabet[next() % (sizeof alphabet - 1)];
    // The results are ignored because texts may be refused. One record goes through all rounds, so
    // each call starts from what earlier ones left.
    path_parse(p.p, t.c_str());
    path_set_dir(p.p, t.c_str());
    path_cd(p.p, t.c_str());
    path_set_ext(p.p, t.c_str());
    ASSERT_EQ(p->magic, PATH_MAGIC);
    ASSERT_LT(strlen(p->node), sizeof p->node);
    ASSERT_LT(strlen(p->device), sizeof p->device);
    ASSERT_LT(strlen(p->directory), sizeof p->directory);
    ASSERT_LT(strlen(p->name), sizeof p->name);
    ASSERT_LT(strlen(p->name_pattern), sizeof p->name_pattern);
    char small[7];
    ASSERT_LT(strlen(path_to_text(p.p, small, sizeof small)), sizeof small);
    char full[PATH_FULL_SIZE];
    // full is not set beforehand, so the length check relies on a terminated text even when the
    // call fails.
    path_make_full(full, t.c_str(), t.c_str());
    ASSERT_LT(strlen(full), sizeof full);
    char base[16], ext[8];
    path_split_name_ext(t.c_str(), base, sizeof base, ext, sizeof ext);
    ASSERT_LT(strlen(base), sizeof base);
    ASSERT_LT(strlen(ext), sizeof ext);
  }
}

TEST(PathRecord, MagicIsChecked) {
  PathObj fake;
  // A zeroed record has the wrong magic. It lies on the stack, so path_free must refuse it before
  // releasing anything.
  memset(&fake, 0, sizeof fake);
  EXPECT_EQ(path_parse(&fake, "/a/b"), nullptr);
  EXPECT_EQ(path_cd(&fake, "x"), nullptr);
  EXPECT_EQ(path_copy(&fake), nullptr);
  EXPECT_EQ(path_to_text(&fake, nullptr, 0), nullptr);
  EXPECT_EQ(path_stat(&fake), -1);
  EXPECT_EQ(path_find_first(&fake), -1);
  EXPECT_EQ(path_fopen(&fake, "rb"), nullptr);
  path_free(&fake);  // ignored: not a live record
  path_free(nullptr);
}

}  // namespace
