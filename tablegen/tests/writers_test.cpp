// The record writers over a real configuration database: scripts in a
// temporary installation root, table files generated into the application
// folder and compared byte for byte with the files of tg_make_golden.py.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include <cstdlib>
#include <string>

#include "common/files/path.h"
#include "common/msg/msg.h"
#include "tablegen/service.h"
#include "tablegen/tests/tgfixture.h"
#include "tablegen/tmg.h"
#include "tablegen/writers.h"

namespace {

DomainEntry g_domains[] = {{"", "A"}, {"", "B"}, {"", "C"}, {"", "D"}, {"", ""}};
constexpr int kDomains = 5;

class WritersTest : public tgt::ConfigDbTest {
 protected:
  WritersTest() : ConfigDbTest({"writers.sql"}) {}
  void SetUp() override {
    ConfigDbTest::SetUp();
    setenv("KXHOME", root_.path().c_str(), 1);
    mkdir(root_.file("tabmill").c_str(), 0755);
    tabmill_set_domains(g_domains, kDomains);
    for (int i = 0; i < kDomains; ++i) {
      outputs_[i] = DomainOutput{};
      ASSERT_EQ(make_ctpath(&outputs_[i], db_.c_str(), g_domains[i].name), 0);
    }
    tg_set_outputs(outputs_, kDomains);
  }
  void TearDown() override {
    tg_set_outputs(nullptr, 0);
    tabmill_set_domains(nullptr, 0);
    tmg_release();
    ConfigDbTest::TearDown();
  }
  void script(const char* name, const std::string& text) {
    kxt::write_file(root_.file(std::string("tabmill/") + name), text);
  }
  // A generated file, found through the resolver as the system names it.
  std::string out(const std::string& rel) {
    char real[PATH_FULL_SIZE];
    if (path_resolve_text((db_ + "/" + rel).c_str(), real, sizeof real) != 0) return "";
    return kxt::read_file(real);
  }
  kxt::TempDir root_;
  DomainOutput outputs_[kDomains];
};

TEST_F(WritersTest, HeaderRowsNameTheirTablesWithJoinedRecords) {
  script("header.tmg",
         "TABLE 5, \"HDRT\", 0, 0\n"
         "HEADER \"GRP\", \"GNAME\" SORT \"GNAME\"\n"
         "  FIELD \"GNAME\", S, 12 FIELD \"GNUM\", D, 2\n"
         "RECORD \"ITEM\", \"IGRP\" SORT \"INUM\"\n"
         "  FIELD \"INUM\", D, 4 FIELD \"ITXT\", S, 4\n");
  ASSERT_EQ(tg_table_file("Header", 0, 1), 0);
  EXPECT_EQ(out("ct/header.ct"), kxt::read_file(tgt::data_file("tg_header.ct")));
  // And through the reader: the second table, its header and last record.
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, (db_ + "/ct").c_str(), "header.ct"), CT_OK);
  ASSERT_EQ(ct_find_table(&ct, "LONGGROUP"), CT_OK);
  EXPECT_EQ(ct.entry.type, 5);
  EXPECT_EQ(ct.entry.record_count, 1u);
  char header[14];
  ASSERT_EQ(ct_read_table_header(&ct, header), CT_OK);
  EXPECT_EQ(std::string(header, 12), "LONGGROUPNAM");
  char rec[8];
  ASSERT_EQ(ct_read_record(&ct, rec, 0), CT_OK);
  EXPECT_EQ(std::string(rec, 8), std::string("\x03\0\0\0c\0\0\0", 8));
  EXPECT_EQ(ct_close(&ct), CT_OK);
}

TEST_F(WritersTest, RowsSplitOverDomainsAllOutputsOpen) {
  script("domains.tmg",
         "TABLE 7, \"DOMT\", 0, 0\n"
         "RECORD \"DROWS\" SORT \"SEQ\" DOMAIN \"DDOM\", S, 9 FIELD \"DVAL\", D, 2\n");
  script("keep.tmg", "NO_ONLINE_EXT TABLE 7, \"DOMT\", 0, 0 RECORD \"DROWS\" SORT \"SEQ\"\n"
                     "DOMAIN \"DDOM\", S, 9 FIELD \"DVAL\", D, 2\n");
  struct Case {
    const char* name;
    int online;
    const char* ext;
    bool written;  // false: an on-line file equal to the active one is not written
  };
  const Case cases[] = {
      {"domains", 0, "ct", true}, {"domains", 1, "cto", false}, {"keep", 1, "ct", true}};
  for (const Case& c : cases) {
    // A pending file of an earlier on-line run that the configuration no
    // longer gives: it goes when the new one equals the active table.
    if (c.online && !c.written) kxt::write_file(db_ + "/a/ct/domains.cto", "stale");
    ASSERT_EQ(tg_table_file(c.name, c.online, 1), 0) << c.name;
    const std::string file = std::string(c.name) + "." + c.ext;
    for (const char* d : {"a", "b", "c", "d"})
      EXPECT_EQ(out(std::string(d) + "/ct/" + file),
                c.written ? kxt::read_file(tgt::data_file(std::string("tg_domains_") + d + ".ct")) : "")
          << file << " " << d;
    EXPECT_EQ(out("ct/" + file), c.written ? kxt::read_file(tgt::data_file("tg_empty.ct")) : "") << file;
  }
}

TEST_F(WritersTest, BadDefinitionsWriteNothingAndAStrayWordAbandons) {
  script("missing.tmg", "TABLE 1, \"M\", 0, 0 RECORD \"NOSUCH\" FIELD \"X\", D, 2\n");
  script("big.tmg", "TABLE 1, \"BIG\", 0, 0 RECORD \"DROWS\" FIELD \"DVAL\", S, 5000\n");
  script("stray.tmg", "TABLE 1, \"M\", 0, 0 RECORD \"DROWS\" FIELD \"DVAL\", D, 2 WORD\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tg_table_file("missing", 0, 1), 0);
  EXPECT_EQ(tg_table_file("big", 0, 1), 0);
  EXPECT_EQ(tg_table_file("stray", 0, 1), -2);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out("ct/missing.ct"), kxt::read_file(tgt::data_file("tg_empty.ct")));
  // A record over the 4 096-byte buffer: refused, nothing written anywhere.
  EXPECT_EQ(out("ct/big.ct"), kxt::read_file(tgt::data_file("tg_empty.ct")));
  EXPECT_EQ(out("a/ct/big.ct"), "");
  EXPECT_NE(err.find("BIG"), std::string::npos) << err;
  struct stat st;
  EXPECT_NE(stat((db_ + "/ct/stray.ct").c_str(), &st), 0);
  EXPECT_NE(err.find("WORD"), std::string::npos) << err;
}

TEST_F(WritersTest, HeaderRowsChooseTheDomainOfTheirTables) {
  script("hdrdom.tmg",
         "TABLE 9, \"HD\", 0, 0\n"
         "HEADER \"HTAB\", \"HNAME\" SORT \"HNAME\" DOMAIN \"HDOM\", S, 9\n"
         "  FIELD \"HNAME\", S, 4\n"
         "RECORD \"HREC\", \"HGRP\" SORT \"HVAL\" DOMAIN \"HDOM\", S, 9\n"
         "  FIELD \"HVAL\", D, 2\n");
  cd_set_verbosity(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tg_table_file("hdrdom", 0, 1), 0);
  const std::string said = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out("a/ct/hdrdom.ct"), kxt::read_file(tgt::data_file("tg_hdrdom_a.ct")));
  EXPECT_EQ(out("b/ct/hdrdom.ct"), kxt::read_file(tgt::data_file("tg_hdrdom_b.ct")));
  EXPECT_EQ(out("c/ct/hdrdom.ct"), "");
  EXPECT_EQ(out("ct/hdrdom.ct"), kxt::read_file(tgt::data_file("tg_empty.ct")));
  EXPECT_EQ(err, " Record contains invalid field (DOMAIN=\"ZZ\") - skipping\n");
  EXPECT_NE(said.find("HTAB (proc_hdr):\n"), std::string::npos) << said;
  EXPECT_NE(said.find("HREC: "), std::string::npos) << said;
}

TEST_F(WritersTest, AFatalEndLeavesNoTableFile) {
  // Records of 4 000 bytes: the second record of C (the fifth row) cannot be
  // written under a 6 000-byte file size limit, which ends the run with
  // "CTWRITE" while the outputs of A, B, C and D are open.
  script("fatal.tmg",
         "TABLE 7, \"DOMT\", 0, 0\n"
         "RECORD \"DROWS\" SORT \"SEQ\" DOMAIN \"DDOM\", S, 9 FIELD \"DVAL\", S, 4000\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{6000, 6000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(100);
    tg_table_file("fatal", 0, 1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  for (const char* d : {"a/ct", "b/ct", "c/ct", "d/ct", "ct"}) {
    std::vector<std::string> left;
    const std::string dir = db_ + "/" + d;
    if (std::filesystem::exists(dir))
      for (auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << d;
  }
}

// A table file that meets a failure anywhere (a value that does not fit
// its field, a damaged table) is not written: every domain's old file stays byte for byte, the
// domains that got nothing keep theirs as well, and no temporary file is
// left. Once the failure is gone the file is written again, and a domain
// that no longer gets rows loses its old file.
TEST_F(WritersTest, AFailureKeepsEveryOldFileOfTheTableFile) {
  script("domains.tmg",
         "TABLE 7, \"DOMT\", 0, 0\n"
         "RECORD \"DROWS\" SORT \"SEQ\" DOMAIN \"DDOM\", S, 9 FIELD \"DVAL\", D, 2\n");
  script("narrow.tmg", "TABLE 8, \"NART\", 0, 0 RECORD \"DROWS\" SORT \"SEQ\" FIELD \"DVAL\", D, 1\n");
  ASSERT_EQ(tg_table_file("domains", 0, 1), 0);
  ASSERT_EQ(tg_table_file("narrow", 0, 1), 0);
  const std::vector<std::string> files = {"a/ct/domains.ct", "b/ct/domains.ct", "c/ct/domains.ct",
                                          "d/ct/domains.ct", "ct/domains.ct", "ct/narrow.ct"};
  std::vector<std::string> before;
  for (const std::string& f : files) before.push_back(out(f));
  struct Case {
    const char* what;
    std::function<void()> breaks;
    const char* table_file;
    const char* word;
  };
  std::string index;  // DROWS.mdx before it was damaged
  const Case cases[] = {
      {"a number that is none", [&] { query("UPDATE DROWS SET DVAL='4O' WHERE SEQ='4';\n"); },
       "domains", "DROWS.DVAL"},
      {"a number too large for its field", [&] { query("UPDATE DROWS SET DVAL='300' WHERE SEQ='4';\n"); },
       "narrow", "-128 .. 255"},
      {"a damaged index",
       [&] {
         cd_release_lookups();
         cd_disconnect();
         index = kxt::read_file(db_ + "/DROWS.mdx");
         kxt::write_file(db_ + "/DROWS.mdx", std::string(2048, '\x5a'));
         ASSERT_EQ(cd_connect(db_.c_str()), 0);
       },
       "domains", "table DROWS"},
  };
  for (const Case& c : cases) {
    c.breaks();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(tg_table_file(c.table_file, 0, 1), -3) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find(c.word), std::string::npos) << c.what << err;
    EXPECT_NE(err.find(std::string(c.table_file) + ".ct is not written"), std::string::npos) << c.what << err;
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(out(files[i]), before[i]) << c.what << files[i];
    for (auto& e : std::filesystem::recursive_directory_iterator(db_))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << c.what << e.path();
  }
  // Mended, and without the rows of B, C and D: written again, and their
  // files are gone.
  cd_release_lookups();
  cd_disconnect();
  kxt::write_file(db_ + "/DROWS.mdx", index);
  query("DELETE FROM DROWS WHERE DDOM='B';\nDELETE FROM DROWS WHERE DDOM='C';\n"
        "DELETE FROM DROWS WHERE DDOM='D';\n");
  testing::internal::CaptureStderr();
  const int mended = tg_table_file("domains", 0, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mended, 0) << said;
  EXPECT_FALSE(out("a/ct/domains.ct").empty());
  for (const char* gone : {"b/ct/domains.ct", "c/ct/domains.ct", "d/ct/domains.ct"})
    EXPECT_EQ(out(gone), "") << gone;
}

class FieldsTest : public WritersTest {
 protected:
  FieldsTest() { files_ = {"fields.sql"}; }
};

TEST_F(FieldsTest, EveryKindOfField) {
  mkdir(root_.file("key").c_str(), 0755);
  mkdir(root_.file("key/en").c_str(), 0755);
  kxt::write_file(root_.file("key/en/state.key"), "ONE 5\nON 1\nX Y OFF\n");
  script("fields.tmg",
         "TABLE 4, \"FLD\", 0, 0 RECORD \"FROWS\" SORT \"SEQ\"\n"
         "  FIELD \"FNUM\", D, 3 FIELD \"FNUM\", D, 8 FIELD \"FNUM\", F, 4\n"
         "  FIELD \"FTAG\", T, 6 FIELD \"NONE\", D, 12, TAG\n"
         "  FIELD \"FTAG\", S, 8, TYPE FIELD \"FTAG\", S, 6, DESC\n"
         "  FIELD \"FTAG\", D, 2, DIM FIELD \"FTAG\", S, 2, DOM\n"
         "  FIELD \"FKEY\", D, 2, KEY State FIELD \"FTXT\", D, 2, KEYCHAR STATE\n"
         "  FIELD \"NONE\", T, 4, SUBST \"SUBS\", \"SKEY\", \"SVAL\" DEFAULT \"ALIAS\"\n"
         "  FIELD \"NONE\", T, 4, SUBST \"SUBS\", \"SKEY\", \"SVAL\" DEFAULT \"NOSUB\"\n"
         "  FIELD \"FTXT\", S, 3, CONST FIELD \"NONE\", S, 3, CONST DEFAULT \"'ab\"\n"
         "  SKIP 2, 255 FIELD \"NONE\", D, 4\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(tg_table_file("fields", 0, 1), 0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out("ct/fields.ct"), kxt::read_file(tgt::data_file("tg_fields.ct")));
  // The value without a substitution stays, and is in no table.
  char line[128];
  msg_format(line, sizeof line, msg_get("EFNDTAG"), "NOSUB");
  EXPECT_EQ(said, line);
}

// Formats O, X and S, sizes 1 and 6, KEYCONST, a header with DOMAIN over a
// record section without one, and a name value of the full 255 characters
// (the longest a CHAR column holds), all through scripts.
class GapsTest : public WritersTest {
 protected:
  GapsTest() { files_ = {"writers.sql", "fields.sql", "gaps.sql"}; }
};

TEST_F(GapsTest, FormatsSizesKeyconstThroughAScript) {
  mkdir(root_.file("key").c_str(), 0755);
  mkdir(root_.file("key/en").c_str(), 0755);
  kxt::write_file(root_.file("key/en/state.key"), "ONE 5\nON 1\nX Y OFF\n");
  script("gaps.tmg",
         "TABLE 4, \"GAP\", 0, 0 RECORD \"GROWS\" SORT \"SEQ\"\n"
         "  FIELD \"GNUM\", D, 1 FIELD \"GNUM\", D, 6 FIELD \"GOCT\", O, 1 FIELD \"GOCT\", O, 6\n"
         "  FIELD \"GHEX\", X, 1 FIELD \"GHEX\", X, 6 FIELD \"GTXT\", S, 1 FIELD \"GTXT\", S, 6\n"
         "  FIELD \"GTAG\", O, 8, TAG FIELD \"GTAG\", X, 8, TAG\n"
         "  FIELD \"NONE\", D, 2, KEYCONST state DEFAULT \"'ON\"\n"
         "  FIELD \"GTXT\", D, 2, KEYCONST state\n"
         "  FIELD \"NONE\", D, 4, KEYCONST state DEFAULT \"'NOPE\"\n"
         "  SKIP 1, 7\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(tg_table_file("gaps", 0, 1), 0);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out("ct/gaps.ct"), kxt::read_file(tgt::data_file("tg_gaps.ct")));
  EXPECT_NE(err.find("NOPE"), std::string::npos) << err;
}

TEST_F(GapsTest, HeaderDomainOverRecordsWithoutOne) {
  script("hdronly.tmg",
         "TABLE 9, \"HN\", 0, 0\n"
         "HEADER \"HTAB\", \"HNAME\" SORT \"HNAME\" DOMAIN \"HDOM\", S, 9\n"
         "  FIELD \"HNAME\", S, 4\n"
         "RECORD \"HREC\", \"HGRP\" SORT \"HVAL\" FIELD \"HVAL\", D, 2\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tg_table_file("hdronly", 0, 1), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out("a/ct/hdronly.ct"), kxt::read_file(tgt::data_file("tg_hdronly_a.ct")));
  EXPECT_EQ(out("b/ct/hdronly.ct"), kxt::read_file(tgt::data_file("tg_hdronly_b.ct")));
  EXPECT_EQ(out("ct/hdronly.ct"), kxt::read_file(tgt::data_file("tg_empty.ct")));
}

TEST_F(GapsTest, NameValueOfTheFullColumnJoinsOnAllOfIt) {
  script("long.tmg",
         "TABLE 3, \"LN\", 0, 0 HEADER \"LHDR\", \"LNAME\" FIELD \"LNAME\", S, 4\n"
         "RECORD \"LREC\", \"LGRP\" SORT \"LVAL\" FIELD \"LVAL\", D, 2\n");
  ASSERT_EQ(tg_table_file("long", 0, 1), 0);
  EXPECT_EQ(out("ct/long.ct"), kxt::read_file(tgt::data_file("tg_long.ct")));
}

}  // namespace
