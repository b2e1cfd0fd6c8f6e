// Application tables as the run-time side reads them: tables written by ctwrite
// read back, global tags found in a domain and along its parent chain (a
// cycle ends as not found), and damaged or oversized tables refused with
// their messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "runtime/rtmtables.h"
#include "testing/kxtest.h"

namespace {

using Rec = std::vector<uint8_t>;

// An application with three domains in a chain and a type of its own size.
const char* kDesc = R"(domain SHARED
domain PLANT parent=SHARED instances=1
domain CELL parent=PLANT
domain MULTI instances=2
type ODD logical=7 size=6
tag SH_CMD     ANALOG  SHARED
tag SH_SHUT    DIGITAL SHARED
tag PL_CMD     ANALOG  PLANT
tag PL_STATUS  ANALOG  PLANT dim=2
tag PL_MSG     MESSAGE PLANT dim=2 msglen=80
tag PL_BOX     MAILBOX PLANT msglen=8
tag ODDV       ODD     PLANT
tag MU_VAL     LONGANA MULTI
tag MU_F       FLOAT   MULTI
task PLANT overseer flags=R program=overseer desc="plant manager" status=PL_STATUS[0] message=PL_MSG[0]
task PLANT logger flags=RHS program=bin/logger args="-v1 -x" order=3 priority=7 command=PL_CMD status=PL_STATUS[1] message=PL_MSG[1]
global SHARED 1 SH_CMD
global SHARED 5 SH_SHUT
global PLANT 1 PL_CMD
global PLANT 24 PL_STATUS[1]
)";

// Uses one temporary folder as the application folder. Tables get there in two ways: generate runs
// ctwrite over a description, for tables as an application has them, and put_table writes single
// files of any shape, for those that the readers must refuse.
class Tables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    ASSERT_GT(msg_init("overseer"), 0);
  }

  // Writes the description and runs ctwrite over it into the application folder.
  void generate(const std::string& desc) {
    kxt::write_file(tmp.file("app.desc"), desc);
    // ctwrite runs as a child process. The exit state is checked before the code, so that a child
    // ended by a signal is not taken for a result, and its output is shown when the code is not 0.
    kxt::Child c({KX_HELPER_CTWRITE, "-A" + app(), tmp.file("app.desc")},
                 {std::string("KXHOME=") + KX_HOME_DIR});
    kxt::ExitStatus st = c.wait();
    ASSERT_TRUE(st.exited);
    ASSERT_EQ(st.code, 0) << c.output();
  }

  // Writes a table file with the container writer: `tables` tables named T,
  // the first holding the records.
  void put_table(const std::string& rel, uint32_t rec_size, const std::vector<Rec>& recs,
                 uint32_t tables = 1, uint32_t header = 0) {
    // The folders are made first, so a test can place a table in a domain folder that does not
    // exist yet. Writing to the same path again replaces the earlier table.
    std::string full = app() + "/" + rel;
    std::filesystem::create_directories(full.substr(0, full.rfind('/')));
    CtFile ct{};
    ASSERT_EQ(ct_create(&ct, nullptr, full.c_str()), CT_OK);
    for (uint32_t t = 0; t < tables; ++t) {
      ASSERT_EQ(ct_add_table(&ct, "T", 0, header, rec_size), CT_OK);
      // Only the first table receives the records; any further ones stay empty and serve to make
      // the table count wrong. With tables set to 0 the file has no table at all.
      for (uint32_t i = 0; t == 0 && i < recs.size(); ++i) {
        ASSERT_EQ(ct_write_record(&ct, recs[i].data(), i), CT_OK);
      }
    }
    ASSERT_EQ(ct_close(&ct), CT_OK);
  }

  // Encodes one task record as it stands in the file. The members not set here are zero, and
  // snprintf cuts names that are too long and always ends them.
  static Rec task(const char* name, const char* flags = "R") {
    SysTaskRecord r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    snprintf(r.flags, sizeof r.flags, "%s", flags);
    Rec b(SYS_TASK_RECORD_SIZE);
    sys_task_encode(b.data(), &r);
    return b;
  }
  static std::vector<Rec> tasks(int n) {
    std::vector<Rec> v;
    for (int i = 0; i < n; ++i) v.push_back(task(("t" + std::to_string(i)).c_str()));
    return v;
  }
  // The parent is stored exactly as given, with its blanks and its case, so that tests can check
  // how the readers compare such names.
  static Rec domain(const char* name, const char* parent, uint32_t inst = 1) {
    DomainRecord r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    snprintf(r.parent, sizeof r.parent, "%s", parent);
    r.instances = inst;
    Rec b(DOMAIN_RECORD_SIZE);
    domain_record_encode(b.data(), &r);
    return b;
  }
  // The logical type comes before the type number in the arguments. The tag count is fixed at 4,
  // which TypeTableChecks expects back as max.
  static Rec type(uint16_t ltype, uint16_t number, const char* dom, uint16_t size = 0) {
    TypeCtRecord r{};
    r.value_size = size;
    r.logical_type = ltype;
    r.type_number = number;
    r.tag_count = 4;
    snprintf(r.domain, sizeof r.domain, "%s", dom);
    Rec b(TYPE_CT_RECORD_SIZE);
    type_ct_encode(b.data(), &r);
    return b;
  }
  static Rec global(uint32_t number, uint32_t id) {
    GlobalCtRecord r{number, id};
    Rec b(GLOBAL_CT_RECORD_SIZE);
    global_ct_encode(b.data(), &r);
    return b;
  }

  // Looks the tag up in the generated tables, so generate has to run first. Tests compare with
  // this value instead of fixed ids, which depend on how ctwrite numbers the types.
  uint32_t lookup(const char* name) { return ct_lookup_tag(app(), name); }

  const std::string& app() const { return tmp.path(); }

  // Reads the task table of PLANT; the message on failure.
  int read_sys(SysTaskRecord** recs) {
    // Emptied so that a message left from an earlier call cannot pass for the new one.
    err[0] = 0;
    return rtm_read_sys_ct(app().c_str(), "PLANT", recs, err, sizeof err);
  }

  kxt::TempDir tmp;
  char err[RTM_ERRTEXT_SIZE] = {};
};

TEST_F(Tables, CtwriteTablesReadBack) {
  generate(kDesc);

  SysTaskRecord* sys = nullptr;
  // The count is that of the PLANT tasks in the description. They come back in the order in which
  // they are written there.
  ASSERT_EQ(read_sys(&sys), 2) << err;
  EXPECT_STREQ(sys[0].name, "overseer");
  EXPECT_STREQ(sys[0].description, "plant manager");
  EXPECT_EQ(sys[0].status_tag, lookup("PL_STATUS"));
  EXPECT_STREQ(sys[1].flags, "RHS");
  EXPECT_STREQ(sys[1].program, "bin/logger");
  EXPECT_STREQ(sys[1].arguments, "-v1 -x");
  EXPECT_EQ(sys[1].start_order, 3);
  EXPECT_EQ(sys[1].priority, 7);
  EXPECT_EQ(sys[1].command_tag, lookup("PL_CMD"));
  // The element index is counted in the upper 16 bits of a tag id, so PL_STATUS[1] is the id of
  // PL_STATUS plus 0x10000.
  EXPECT_EQ(sys[1].status_tag, lookup("PL_STATUS") + (1u << 16));
  // The description gives no name tag for this task, which reads back as CT_TAG_NONE.
  EXPECT_EQ(sys[1].name_tag, CT_TAG_NONE);
  // The readers hand over an allocated array that the caller releases with free.
  free(sys);

  kusr* doms = nullptr;
  ASSERT_EQ(rtm_read_domain_ct(app().c_str(), &doms, err, sizeof err), 4) << err;
  EXPECT_STREQ(doms[1].name, "PLANT");
  EXPECT_STREQ(doms[1].parent, "SHARED");
  EXPECT_EQ(doms[1].ninst, 1u);
  EXPECT_STREQ(doms[0].parent, "");
  // The result is the index in the array, counted from 0, and case does not matter: CELL is the
  // third domain. An unknown name gives -1 and a message.
  EXPECT_EQ(rtm_find_domain(doms, 4, "cell", err, sizeof err), 2);
  EXPECT_EQ(rtm_find_domain(doms, 4, "KXHOME", err, sizeof err), -1);
  EXPECT_STREQ(err, "Domain KXHOME is not in the domain table\n");

  ktype* types = nullptr;
  int n = rtm_read_type_ct(app().c_str(), RTM_TYPE_CT, doms, 4, &types, err, sizeof err);
  ASSERT_GT(n, 0) << err;
  // Every record sits at its own type number; each logical type maps to its
  // kind and caller size.
  struct Want {
    const char* tag;
    // The local member is expected to be 1 only for MULTI, which has two instances and no child
    // domain. The 6 for ODDV is the type's own size from the description.
    uint16_t kind, usize, ltype, local;
    const char* dom;
  } wants[] = {
      {"SH_CMD", KX_KIND_NUMERIC, 2, KX_LT_ANALOG, 0, "SHARED"},
      {"SH_SHUT", KX_KIND_DIGITAL, 2, KX_LT_DIGITAL, 0, "SHARED"},
      {"PL_MSG", KX_KIND_MESSAGE, 8, KX_LT_MESSAGE, 0, "PLANT"},
      {"PL_BOX", KX_KIND_MAILBOX, 22, KX_LT_MAILBOX, 0, "PLANT"},
      {"ODDV", KX_KIND_NUMERIC, 6, 7, 0, "PLANT"},
      {"MU_VAL", KX_KIND_NUMERIC, 4, KX_LT_LONG, 1, "MULTI"},
      {"MU_F", KX_KIND_NUMERIC, 8, KX_LT_FLOAT, 1, "MULTI"},
  };
  for (const Want& w : wants) {
    // The segment part of a tag id is the type number and thus the index into the array. It is
    // checked against the count first, because the lines below use it to read an element.
    uint16_t seg = ct_tag_segment(lookup(w.tag));
    ASSERT_LT(seg, n) << w.tag;
    const ktype& t = types[seg];
    EXPECT_EQ(t.kind, w.kind) << w.tag;
    EXPECT_EQ(t.usize, w.usize) << w.tag;
    EXPECT_EQ(t.ltype, w.ltype) << w.tag;
    EXPECT_EQ(t.local, w.local) << w.tag;
    EXPECT_STREQ(t.name, w.dom) << w.tag;
    // The offset of a tag must lie below the number of tags of its type.
    EXPECT_GT(t.max, ct_tag_offset(lookup(w.tag))) << w.tag;
  }
  free(types);
  free(doms);
}

TEST_F(Tables, GlobalTagsInTheDomainAndAlongItsParents) {
  generate(kDesc);
  const uint32_t pl_cmd = lookup("PL_CMD");
  const uint32_t sh_shut = lookup("SH_SHUT");

  // The current domain only, named in any case.
  setenv("KXAPP", app().c_str(), 1);
  setenv("KXDOMAIN", "plant", 1);
  const uint32_t nums[] = {1, 5, 24, 99};
  uint32_t ids[4] = {0, 0, 0, 0};
  // The result is the number of ids found. PLANT itself defines 1 and 24; 5 belongs to its parent
  // SHARED and is not searched for there, so it comes back as CT_TAG_NONE like the unknown 99.
  EXPECT_EQ(kx_global_tag(ids, 4, nums), 2);
  EXPECT_EQ(ids[0], pl_cmd);
  EXPECT_EQ(ids[1], CT_TAG_NONE);
  EXPECT_EQ(ids[2], lookup("PL_STATUS") + (1u << 16));
  EXPECT_EQ(ids[3], CT_TAG_NONE);
  unsetenv("KXDOMAIN");
  // Without KXDOMAIN there is no current domain, which gives -1 and not a count of 0.
  EXPECT_EQ(kx_global_tag(ids, 4, nums), -1);
  unsetenv("KXAPP");

  // From CELL (no global table of its own) through PLANT to SHARED: 1 comes
  // from PLANT, 5 from SHARED, 99 is nowhere.
  EXPECT_EQ(global_tag_in_domain_chain(ids, 4, nums, app().c_str(), "CELL"), 3);
  EXPECT_EQ(ids[0], pl_cmd);
  EXPECT_EQ(ids[1], sh_shut);
  EXPECT_EQ(ids[3], CT_TAG_NONE);
  // CELL has no global table: the open's own reason.
  errno = 0;
  // Searching the one domain fails if its table is missing, while the chain search above just went
  // on to the parent.
  EXPECT_EQ(global_tag_in_domain(ids, 4, nums, app().c_str(), "CELL"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Domain names in any case.
  EXPECT_EQ(global_tag_in_domain_chain(ids, 1, nums + 1, app().c_str(), "Shared"), 1);
  EXPECT_EQ(ids[0], sh_shut);

  // Records with the same number: the first fills the first open id, the
  // next the next one.
  put_table("dup/ct/global.ct", GLOBAL_CT_RECORD_SIZE,
            {global(7, 0x00010002), global(7, 0x00030002), global(8, 0x00050002)});
  // The number 7 is asked for twice and stored twice. The first record goes to ids[0] and the
  // second to ids[2], while 8 fills ids[1], so all three are found.
  const uint32_t dup[] = {7, 8, 7};
  EXPECT_EQ(global_tag_in_domain_chain(ids, 3, dup, app().c_str(), "DUP"), 3);
  EXPECT_EQ(ids[0], 0x00010002u);
  EXPECT_EQ(ids[1], 0x00050002u);
  EXPECT_EQ(ids[2], 0x00030002u);
  // With a single place the first record wins and the second 7 is left over.
  EXPECT_EQ(global_tag_in_domain_chain(ids, 1, dup, app().c_str(), "DUP"), 1);
  EXPECT_EQ(ids[0], 0x00010002u);

  // A global table of another record size is not read.
  put_table("bad/ct/global.ct", 12, {Rec(12)});
  // The file can be opened but its records have the wrong size, so errno is EINVAL here and not
  // ENOENT as for a missing table.
  EXPECT_EQ(global_tag_in_domain(ids, 1, dup, app().c_str(), "BAD"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Tables, ParentCycleEndsAsNotFound) {
  // A -> B -> " A" (leading blank) -> ...; C -> A; D is its own parent.
  put_table(RTM_DOMAIN_CT, DOMAIN_RECORD_SIZE,
            {domain("A", "B"), domain("B", " a"), domain("C", "A"), domain("D", "D")});
  // Only B has a global table, so a result for 3 shows that the search reached B. The 9 is
  // nowhere, which makes the search go on until a domain is met again.
  put_table("b/ct/global.ct", GLOBAL_CT_RECORD_SIZE, {global(3, 0x00020001)});
  uint32_t ids[2];
  const uint32_t nums[] = {3, 9};
  for (const char* start : {"C", "A", "B", "D"}) {
    // D never leads to B, so nothing is found. The result is 0 and not -1: a domain without a
    // global table is no failure in the chain.
    int expect = strcmp(start, "D") == 0 ? 0 : 1;
    EXPECT_EQ(global_tag_in_domain_chain(ids, 2, nums, app().c_str(), start), expect) << start;
    EXPECT_EQ(ids[0], expect ? 0x00020001u : CT_TAG_NONE) << start;
    EXPECT_EQ(ids[1], CT_TAG_NONE) << start;
  }
  // Without a readable domain table the chain is refused.
  put_table(RTM_DOMAIN_CT, 36, {Rec(36)});
  // B's own table still holds the number 3, but the ids stay at CT_TAG_NONE because the domain
  // table cannot be used.
  EXPECT_EQ(global_tag_in_domain_chain(ids, 2, nums, app().c_str(), "B"), -1);
  EXPECT_EQ(ids[0], CT_TAG_NONE);
}

TEST_F(Tables, TaskTableLimits) {
  SysTaskRecord* sys = nullptr;
  // 31 tasks are the most a table may hold. The name of the last one shows that all were read.
  put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, tasks(31));
  ASSERT_EQ(read_sys(&sys), 31) << err;
  EXPECT_STREQ(sys[30].name, "t30");
  free(sys);

  put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, tasks(32));
  // One task more refuses the table as a whole; no shortened list is returned.
  EXPECT_EQ(read_sys(&sys), -1);
  EXPECT_EQ(sys, nullptr);
  EXPECT_STREQ(err, "The task table holds 32 tasks, at most 31 are allowed\n");

  // A flags field of eight letters keeps seven.
  Rec r = task("eight");
  // The flags are the first bytes of the encoded record. They are overwritten there because task()
  // always ends the text inside the field and so cannot fill all eight bytes.
  memcpy(r.data(), "RHFSOXYZ", 8);
  put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, {r});
  ASSERT_EQ(read_sys(&sys), 1) << err;
  EXPECT_STREQ(sys[0].flags, "RHFSOXY");
  free(sys);
}

TEST_F(Tables, DamagedTaskTablesGiveTheirMessages) {
  // The reader is given the domain PLANT; the folder on disk is plant.
  // Messages show the path actually tried, spelt as on disk (a folder that
  // does not exist keeps the spelling given), a missing file included.
  const std::string file = app() + "/plant/ct/sys.ct";
  struct Case {
    const char* what;
    // Puts the file into the state to be tested. It runs after the table of the previous case has
    // been removed, but the folder stays, so "no folder" has to be the first case and "missing"
    // then creates the folder for the rest.
    std::function<void()> make;
    std::string text;
  } cases[] = {
      {"no folder", [] {}, "Cannot open " + app() + "/PLANT/ct/sys.ct\n"},
      {"missing", [&] { std::filesystem::create_directories(app() + "/plant/ct"); }, "Cannot open " + file + "\n"},
      {"two tables", [&] { put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, tasks(2), 2); },
       file + " must hold exactly one table\n"},
      {"no table", [&] { put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, {}, 0); },
       file + " must hold exactly one table\n"},
      {"header", [&] { put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, tasks(2), 1, 4); },
       file + ": wrong header or record size\n"},
      {"record size", [&] { put_table("plant/ct/sys.ct", 600, {Rec(600)}); },
       file + ": wrong header or record size\n"},
      {"no records", [&] { put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, {}); },
       "Cannot read a record of " + file + "\n"},
      {"cut short",
       [&] {
         put_table("plant/ct/sys.ct", SYS_TASK_RECORD_SIZE, tasks(5));
         const std::string real = app() + "/plant/ct/sys.ct";
         // Taking 10 bytes off the end leaves a file that still opens but whose last record is
         // incomplete. The reader must then refuse all five tasks and not return the four whole
         // ones.
         ASSERT_EQ(truncate(real.c_str(), static_cast<off_t>(std::filesystem::file_size(real) - 10)), 0);
       },
       "Cannot read a record of " + file + "\n"},
      {"not a table file", [&] { kxt::write_file(app() + "/plant/ct/sys.ct", std::string(200, 'x')); },
       "Cannot open " + file + "\n"},
  };
  for (const Case& c : cases) {
    // Removing a file that does not exist is no error for this call, so the first case passes here
    // as well.
    std::filesystem::remove(app() + "/plant/ct/sys.ct");
    c.make();
    // Any pointer that is not null will do, since it is only compared and never read through.
    SysTaskRecord* sys = reinterpret_cast<SysTaskRecord*>(&err);  // must be cleared
    EXPECT_EQ(read_sys(&sys), -1) << c.what;
    EXPECT_EQ(sys, nullptr) << c.what;
    EXPECT_EQ(std::string(err), c.text) << c.what;
  }
}

TEST_F(Tables, TypeTableChecks) {
  // LINE has three instances and is the parent of SUB, so it may not own a type. PLANT has two
  // instances but no child and may. The parent of LINE is spelt with blanks and in lower case on
  // purpose and must still be found as SHARED.
  const std::vector<Rec> doms = {domain("SHARED", ""), domain("PLANT", "SHARED", 2),
                                 domain("LINE", "  shared", 3), domain("SUB", "LINE")};
  put_table(RTM_DOMAIN_CT, DOMAIN_RECORD_SIZE, doms);
  kusr* d = nullptr;
  ASSERT_EQ(rtm_read_domain_ct(app().c_str(), &d, err, sizeof err), 4) << err;
  struct Case {
    const char* what;
    // The type numbers must run from 0 to one less than the number of records, each once. With two
    // records 2 is therefore too high, while the first case gives 1 before 0 and still loads.
    std::vector<Rec> recs;
    const char* text;  // null: loads
  } cases[] = {
      {"in order", {type(7, 1, "SHARED", 5), type(0, 0, "plant")}, nullptr},
      {"number too high", {type(1, 0, "SHARED"), type(1, 2, "SHARED")},
       "Type number 2 is out of range or given twice in the type table\n"},
      {"number twice", {type(1, 0, "SHARED"), type(1, 0, "SHARED")},
       "Type number 0 is out of range or given twice in the type table\n"},
      {"unknown domain", {type(1, 0, "NOWHERE")}, "Domain NOWHERE is not in the domain table\n"},
      {"instances with a child", {type(1, 0, "line")},
       "Domain LINE has more than one instance, owns a type and is the parent of another "
       "domain\n"},
  };
  for (const Case& c : cases) {
    // This test uses the prepared table, the one before used RTM_TYPE_CT; the reader takes the
    // file name as an argument.
    put_table(RTM_TYPE_CTO, TYPE_CT_RECORD_SIZE, c.recs);
    ktype* types = nullptr;
    err[0] = 0;
    int n = rtm_read_type_ct(app().c_str(), RTM_TYPE_CTO, d, 4, &types, err, sizeof err);
    if (!c.text) {
      ASSERT_EQ(n, 2) << c.what << ": " << err;
      EXPECT_EQ(types[0].local, 1) << "PLANT has two instances and no child";
      EXPECT_EQ(types[0].kind, KX_KIND_DIGITAL);
      // types[1] comes from the first record in the file, the one with type number 1, as the array
      // is ordered by number.
      EXPECT_EQ(types[1].local, 0);
      EXPECT_EQ(types[1].kind, KX_KIND_NUMERIC) << "a type of its own size";
      EXPECT_EQ(types[1].ltype, 7);
      EXPECT_EQ(types[1].usize, 6) << "rounded up to even";
      EXPECT_STREQ(types[1].name, "SHARED");
      EXPECT_EQ(types[1].max, 4);
      free(types);
    } else {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_EQ(types, nullptr) << c.what;
      EXPECT_STREQ(err, c.text) << c.what;
    }
  }
  free(d);

  // A damaged domain table is refused like any other.
  put_table(RTM_DOMAIN_CT, DOMAIN_RECORD_SIZE, doms, 3);
  // The pointer still holds the address of the array just freed, so the null check below shows
  // that the reader clears it on failure.
  EXPECT_EQ(rtm_read_domain_ct(app().c_str(), &d, err, sizeof err), -1);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(std::string(err), app() + "/ct/domain.ct must hold exactly one table\n");
}

// rtm_add_exe appends .EXE in place unless the last component already has an extension. Both kinds
// of slash separate components, so the dot in the folder name my.task does not count.
TEST(AddExe, OnlyTheLastComponentCounts) {
  struct {
    const char* in;
    // The size passed to the function, including the end byte. "prog.EXE" has 8 characters and
    // needs 9 bytes: with 9 it fits, with 8 the call returns -1 and leaves the name as it was.
    size_t size;
    const char* out;
    int rc;
  } cases[] = {
      {"tasks/mytask", 128, "tasks/mytask.EXE", 0},
      {"my.task/prog", 128, "my.task/prog.EXE", 0},
      {"my.task\\prog", 128, "my.task\\prog.EXE", 0},
      {"prog.exe", 128, "prog.exe", 0},
      {"prog", 9, "prog.EXE", 0},
      {"prog", 8, "prog", -1},
  };
  for (const auto& c : cases) {
    // The real buffer is larger than the sizes of 9 and 8 in the table, so the limit tested is the
    // argument and not the array.
    char buf[128];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(rtm_add_exe(buf, c.size), c.rc) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

}  // namespace
