// ctwrite and ctdump over the sample description: the tables are written where
// the run-time side looks for them, with the addresses the allocator rules
// give, and ctdump shows them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "testing/kxtest.h"

namespace {

const std::string kSample = std::string(KX_SOURCE_DIR) + "/common/tools/tests/data/ct_sample.desc";
const std::string kEnv = std::string("KXHOME=") + KX_HOME_DIR;

kxt::ExitStatus run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  kxt::Child c(argv, {kEnv});
  kxt::ExitStatus st = c.wait();
  if (out) *out = c.output();
  return st;
}

// Reads every record of the first (only) table of a file.
std::vector<std::vector<uint8_t>> records(const std::string& path, uint32_t size) {
  std::vector<std::vector<uint8_t>> recs;
  CtFile ct{};
  EXPECT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK) << path;
  if (!ct.state) return recs;
  EXPECT_EQ(ct.table_count, 1u) << path;
  EXPECT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.record_size, size) << path;
  EXPECT_EQ(ct.entry.header_size, 0u) << path;
  for (uint32_t i = 0; i < ct.entry.record_count; ++i) {
    recs.emplace_back(size);
    EXPECT_EQ(ct_read_record(&ct, recs.back().data(), i), CT_OK);
  }
  ct_close(&ct);
  return recs;
}

uint32_t lookup(const std::string& app, const char* name) { return ct_lookup_tag(app, name); }

TEST(CtWrite, WritesTheSampleApplication) {
  kxt::TempDir tmp;
  const std::string app = tmp.path();
  auto st = run({KX_HELPER_CTWRITE, "-A" + app, kSample});
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.code, 0);
  for (const char* f : {"ct/domain.ct", "ct/type.ct", "ct/object.ct", "ct/sys.ct", "ct/global.ct",
                        "shared/ct/sys.ct", "shared/ct/global.ct", "shared/ct/defval.ct",
                        "plant/ct/sys.ct", "plant/ct/global.ct", "plant/ct/defval.ct"})
    EXPECT_TRUE(std::filesystem::exists(tmp.file(f))) << f;

  // The application level of the per-domain files holds no tables.
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, app.c_str(), "ct/sys.ct"), CT_OK);
  EXPECT_EQ(ct.table_count, 0u);
  ct_close(&ct);

  auto dom = records(tmp.file("ct/domain.ct"), DOMAIN_RECORD_SIZE);
  ASSERT_EQ(dom.size(), 2u);
  DomainRecord d;
  domain_record_decode(&d, dom[1].data());
  EXPECT_STREQ(d.name, "PLANT");
  EXPECT_STREQ(d.parent, "SHARED");

  // Segments 0..5 declared ahead and bound by their first tag, 6 pinned by
  // LEVEL, then new segments for the plant's own types.
  auto types = records(tmp.file("ct/type.ct"), TYPE_CT_RECORD_SIZE);
  ASSERT_EQ(types.size(), 10u);
  for (size_t i = 0; i < types.size(); ++i) {
    TypeCtRecord t;
    type_ct_decode(&t, types[i].data());
    EXPECT_EQ(t.type_number, i);
  }
  TypeCtRecord t6;
  type_ct_decode(&t6, types[6].data());
  EXPECT_EQ(t6.logical_type, 1);
  EXPECT_STREQ(t6.domain, "PLANT");
  // LEVEL at 100, then PL_CMD, PL_ARG and the three PL_STATUS elements.
  EXPECT_EQ(t6.tag_count, 106);
  EXPECT_EQ(lookup(app, "LEVEL"), ct_tag_id(6, 100));
  EXPECT_EQ(lookup(app, "PL_CMD"), ct_tag_id(6, 101));
  EXPECT_EQ(lookup(app, "SH_CMD"), ct_tag_id(1, 1));
  EXPECT_EQ(lookup(app, "SH_STATUS"), ct_tag_id(1, 3));
  EXPECT_EQ(lookup(app, "NOPE"), CT_TAG_NONE);

  // Task table of the plant: record 0 is its manager; array elements follow
  // their tag's first offset.
  auto sys = records(tmp.file("plant/ct/sys.ct"), SYS_TASK_RECORD_SIZE);
  ASSERT_EQ(sys.size(), 3u);
  SysTaskRecord s;
  sys_task_decode(&s, sys[1].data());
  EXPECT_STREQ(s.name, "valscribe");
  EXPECT_STREQ(s.flags, "RH");
  EXPECT_STREQ(s.arguments, "-v1");
  EXPECT_EQ(s.priority, 5);
  EXPECT_EQ(s.status_tag, ct_tag_id(6, 104));
  EXPECT_EQ(s.command_tag, lookup(app, "PUMP_ON"));
  EXPECT_EQ(s.name_tag, CT_TAG_NONE);

  auto glob = records(tmp.file("plant/ct/global.ct"), GLOBAL_CT_RECORD_SIZE);
  bool found68 = false;
  for (auto& g : glob) {
    GlobalCtRecord r;
    global_ct_decode(&r, g.data());
    if (r.number == 68) {
      found68 = true;
      EXPECT_EQ(r.tag_id, lookup(app, "HISTMBX"));
    }
    if (r.number == 52) {
      EXPECT_EQ(r.tag_id, lookup(app, "PL_ENV") + (2u << 16));
    }
  }
  EXPECT_TRUE(found68);

  // Default values: LEVEL gets 12; TEMP gets 20.5 for its four elements.
  auto defs = records(tmp.file("plant/ct/defval.ct"), DEFVAL_RECORD_SIZE);
  bool level = false, temp = false;
  for (auto& b : defs) {
    DefvalRecord r;
    defval_record_decode(&r, b.data());
    if (ct_tag_id(r.segment, r.offset) == lookup(app, "LEVEL")) {
      level = true;
      EXPECT_EQ(ct_get_u16(r.value), 12);
    }
    if (ct_tag_id(r.segment, r.offset) == lookup(app, "TEMP")) {
      temp = true;
      EXPECT_EQ(r.element_count, 4);
      double v;
      memcpy(&v, r.value, 8);
      EXPECT_EQ(v, 20.5);
    }
  }
  EXPECT_TRUE(level && temp);

  // ctdump shows the tables decoded.
  std::string out;
  st = run({KX_HELPER_CTDUMP, tmp.file("plant/ct/sys.ct"), tmp.file("ct/object.ct"),
            tmp.file("ct/type.ct")},
           &out);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(out.find("magic 0x5443 version 0x0300 tables 1"), std::string::npos);
  EXPECT_NE(out.find("name=\"valscribe\" flags=\"RH\" order=1 priority=5"), std::string::npos);
  EXPECT_NE(out.find("status=0006:0104"), std::string::npos);
  EXPECT_NE(out.find("LEVEL 0006:0100 domain=\"PLANT\" type=\"ANALOG\""), std::string::npos);
  EXPECT_NE(out.find("logical=1 type=6 size=2 tags=106 domain=\"PLANT\""), std::string::npos);
}

TEST(CtWrite, OnlineFormWritesCtoFiles) {
  kxt::TempDir tmp;
  auto st = run({KX_HELPER_CTWRITE, "--online", "-A", tmp.path(), kSample});
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.code, 0);
  for (const char* f : {"ct/domain.cto", "ct/type.cto", "ct/object.cto", "ct/sys.cto",
                        "ct/global.cto", "plant/ct/sys.cto", "plant/ct/defval.cto"})
    EXPECT_TRUE(std::filesystem::exists(tmp.file(f))) << f;
  EXPECT_FALSE(std::filesystem::exists(tmp.file("ct/object.ct")));
  CtFile ct{};
  ASSERT_EQ(object_open_ext(&ct, tmp.path().c_str(), "cto"), CT_OK);
  ct_close(&ct);
}

TEST(CtWrite, TaskTablesInTheirDomainAndNamedAtTheApplicationLevel) {
  kxt::TempDir tmp;
  kxt::write_file(tmp.file("t.desc"),
                  "domain S\ndomain P parent=S\n"
                  "table P DemoTask \"first line\"\ntable S other\ntable P demotask second\n");
  auto st = run({KX_HELPER_CTWRITE, "--online", "-A" + tmp.path(), tmp.file("t.desc")});
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.code, 0);
  auto recs = records(tmp.file("p/ct/demotask.cto"), 80);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(recs[0].data()), "first line");
  EXPECT_STREQ(reinterpret_cast<const char*>(recs[1].data()), "second");
  EXPECT_EQ(records(tmp.file("s/ct/other.cto"), 80).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("s/ct/demotask.cto")));
  for (const char* level : {"ct/demotask.cto", "ct/other.cto"}) {
    CtFile ct{};
    ASSERT_EQ(ct_open(&ct, nullptr, tmp.file(level).c_str()), CT_OK) << level;
    EXPECT_EQ(ct.table_count, 0u) << level;
    ct_close(&ct);
  }
}

TEST(CtWrite, SplitsLargeObjectTables) {
  kxt::TempDir tmp;
  std::string text = "domain A\n";
  for (int i = 0; i < 70000; ++i) text += "tag T" + std::to_string(69999 - i) + " ANALOG A\n";
  kxt::write_file(tmp.file("big.desc"), text);
  auto st = run({KX_HELPER_CTWRITE, "-A" + tmp.path(), tmp.file("big.desc")});
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.code, 0);
  CtFile ct{};
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  ASSERT_EQ(ct.table_count, 2u);
  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 4465u);
  ct_close(&ct);
  // The first tag of the description fills segment 0 from offset 1; a
  // segment never reaches 65535 offsets, so the rest go to segment 1.
  EXPECT_EQ(lookup(tmp.path(), "T69999"), ct_tag_id(0, 1));
  EXPECT_EQ(lookup(tmp.path(), "T4467"), ct_tag_id(0, 65533));
  EXPECT_EQ(lookup(tmp.path(), "T4466"), ct_tag_id(1, 1));
  EXPECT_EQ(lookup(tmp.path(), "T0"), ct_tag_id(1, 4467));
  auto types = records(tmp.file("ct/type.ct"), TYPE_CT_RECORD_SIZE);
  ASSERT_EQ(types.size(), 2u);
  TypeCtRecord t;
  type_ct_decode(&t, types[0].data());
  EXPECT_EQ(t.tag_count, 65534);
}

TEST(CtWrite, BadDescriptionsFail) {
  kxt::TempDir tmp;
  const char* bad[] = {
      "domain A\ntag X ANALOG B\n",                                // unknown domain
      "domain A\ntag X NOTYPE A\n",                                // unknown type
      "domain A\ntag X ANALOG A\ntag X ANALOG A\n",                // duplicate
      "domain A\ntag X ANALOG A at=0:1\ntag Y ANALOG A at=0:1\n",  // pinned overlap
      "domain A\ntag X ANALOG A at=3:1\n",                         // segments 0..2 missing
      "domain A\ndomain B\ntag X ANALOG B\ntask A t status=X\n",   // sibling domain's tag
      "domain A\ntask A t status=NOTAG\n",                         // unknown tag
      "domain A\nfrobnicate\n",                                    // unknown statement
      "tag X ANALOG A\n",                                          // no domain yet
      "domain A\ntable A ../up\n",                                // table name not a plain name
      "domain A\ntable A object\n",                               // one of the application's own
      "domain A\ntable A toolongname\n",                          // over 8 characters
      "domain A\ntable B t\n",                                    // unknown domain
  };
  for (const char* text : bad) {
    kxt::write_file(tmp.file("bad.desc"), text);
    auto st = run({KX_HELPER_CTWRITE, "-A" + tmp.path(), tmp.file("bad.desc")});
    EXPECT_TRUE(st.exited && st.code == 1) << text;
  }
  // A bad description writes nothing at all.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("ct")));
  auto st = run({KX_HELPER_CTDUMP, tmp.file("missing.ct")});
  EXPECT_TRUE(st.exited && st.code == 1);
}

// ctwrite reads a tag's dimension text as the table generator does: the
// tag's storage (the next tag's offset) and its default-value record give
// the same count, and a text the generator refuses is refused, a product
// of 65535 or more as too many elements and a dimension 0 as no element.
TEST(CtWrite, ReadsDimensionTextsAsTheTableGeneratorDoes) {
  struct Case {
    const char* dim;
    int count;            // elements; 0: refused
    const char* message;  // part of the refusal
  };
  const Case cases[] = {
      {"2,3", 6, ""},          {"[2][3]", 6, ""},         {"7", 7, ""},
      {"100,200", 20000, ""},  {"2;3", 0, "bad dimensions"}, {"-2", 0, "bad dimensions"},
      {"[2]3", 0, "bad dimensions"}, {"256,256", 0, "too many"}, {"255,257", 0, "too many"},
      {"65535", 0, "too many"}, {"0", 0, "no element"},    {"5,0", 0, "no element"},
      {"[0]", 0, "no element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    kxt::TempDir tmp;
    kxt::write_file(tmp.file("d.desc"), std::string("domain A\ntag X ANALOG A dim=") + c.dim +
                                            " default=5\ntag Y ANALOG A\n");
    std::string out;
    auto st = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KX_HELPER_CTWRITE, "-A" + tmp.path(),
                   tmp.file("d.desc")},
                  &out);
    if (c.count == 0) {
      EXPECT_TRUE(st.exited && st.code == 1) << out;
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
      EXPECT_NE(out.find(c.dim), std::string::npos) << out;
      continue;
    }
    ASSERT_TRUE(st.exited && st.code == 0) << out;
    CtFile ct{};
    ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
    ObjectRecord x{}, y{};
    EXPECT_EQ(object_find(&ct, "X", &x), 0);
    EXPECT_EQ(object_find(&ct, "Y", &y), 0);
    ct_close(&ct);
    EXPECT_EQ(y.segment, x.segment);
    EXPECT_EQ(y.offset, x.offset + c.count);
    const auto defs = records(tmp.file("a/ct/defval.ct"), DEFVAL_RECORD_SIZE);
    ASSERT_EQ(defs.size(), 1u);
    DefvalRecord d{};
    defval_record_decode(&d, defs[0].data());
    EXPECT_EQ(d.element_count, c.count);
  }
}

// ctdump's help names the tag id notation it shares with lansend, and its
// dump uses it: decimal segment and offset (status tag 6:104 above).
TEST(CtDump, HelpStatesTheDecimalIdNotation) {
  std::string out;
  auto st = run({KX_HELPER_CTDUMP, "--help"}, &out);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(out.find("usage: ctdump"), std::string::npos) << out;
  EXPECT_NE(out.find("SSSS:OOOO, the segment and the offset in decimal"), std::string::npos) << out;
}

}  // namespace

namespace {

// argv run through a shell that limits the address space to 256 MB; a
// sanitizer build (whose shadow memory needs far more) gets the same bound
// as its allocator's largest allocation instead.
std::vector<std::string> limited(std::vector<std::string> argv, std::vector<std::string>* env) {
  if (kxt::sanitized()) {
    const char* asan = getenv("ASAN_OPTIONS");
    env->push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                   ":max_allocation_size=268435456:allocator_may_return_null=0");
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  } else {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\" 2>&1"});
  }
  return argv;
}

}  // namespace

// A table file whose STATIONS entry gives a record size of 0x7FFFFFFF: ctdump
// refuses it at once, naming the table, with exit code 1, within 256 MB.
TEST(CtDump, TableRunningPastTheFileIsRefusedAtOnce) {
  kxt::TempDir tmp;
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, tmp.path().c_str(), "netdtl.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "STATIONS", 'S', 4, 46), CT_OK);
  ASSERT_EQ(ct_write_table_header(&ct, "HDR1"), CT_OK);
  const std::string rec(46, 's');
  ASSERT_EQ(ct_write_record(&ct, rec.data(), 0), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "EMPTY", 'R', 0, 4096), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  std::string data = kxt::read_file(tmp.file("netdtl.ct"));
  std::string damaged = data;
  ct_put_u32(reinterpret_cast<uint8_t*>(damaged.data()) + 8 + 20, 0x7FFFFFFFu);
  // A table without records may name a record size larger than the file.
  ct_put_u32(reinterpret_cast<uint8_t*>(data.data()) + 8 + 28 + 20, 0x7FFFFFFFu);
  kxt::write_file(tmp.file("empty.ct"), data);
  kxt::write_file(tmp.file("netdtl.ct"), damaged);
  std::vector<std::string> env = {kEnv};
  std::string out;
  {
    kxt::Child c(limited({KX_HELPER_CTDUMP, tmp.file("netdtl.ct")}, &env), env);
    const kxt::ExitStatus st = c.wait();
    out = c.output();
    EXPECT_TRUE(st.exited && st.code == 1) << out;
  }
  EXPECT_NE(out.find("table STATIONS: it ends before its tables do"), std::string::npos) << out;
  {
    kxt::Child c(limited({KX_HELPER_CTDUMP, tmp.file("empty.ct")}, &env), env);
    const kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
    EXPECT_NE(c.output().find("table 1 \"EMPTY\": 0 records of 2147483647 bytes"), std::string::npos)
        << c.output();
  }
}
