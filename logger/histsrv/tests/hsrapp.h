// Test support: an application with a kernel database for the historian's
// tests. SetUp writes the tables with ctwrite, creates the database with two
// instances of domain SHARED, registers the test as task "tester" (slot 0
// of instance U1), owns the reply mailbox REPLY and writes the schema file
// LOGS; start() runs histsrv with a journal and the commit tag, stop() ends
// it through its termination flag. The database directory of PLANT is read
// with sqlrun.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ct/tests/object_id.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "kernel/kx.h"
#include "runtime/rtmlib.h"
#include "runtime/rtmtables.h"
#include "runtime/tests/rtdb_fixture.h"
#include "testing/kxtest.h"

namespace hct {

inline const char* kDesc = R"(domain SHARED instances=2
tag HISTMBX MAILBOX SHARED
tag REPLY   MAILBOX SHARED
tag REPLY2  MAILBOX SHARED
tag COMMITS LONGANA SHARED
tag TICK    LONGANA SHARED
tag DONE    LONGANA SHARED
global SHARED 10 TICK
)";

inline const char* kSchema = "CREATE TABLE $TABLE (TAGNAME CHAR(12),\n  LOGTIME DATE, TAGVALUE FLOAT);\n";
inline const std::string kInsert = "LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)";

// The historian program for a list of options: the test build, which alone
// takes the fault options (-d -q -e -g -D -i -k -x), when one is among them.
inline std::string histsrv_for(const std::vector<std::string>& options) {
  for (const std::string& o : options)
    if (o.size() == 2 && o[0] == '-' && std::strchr("dqegDikx", o[1])) return KX_HELPER_HISTSRV_FAULTS;
  return KX_HELPER_HISTSRV;
}

class HistApp : public ::testing::Test {
 protected:
  kxt::ShmScope shm;
  kxt::TempDir tmp;
  std::string app, root, journal;
  int me = -1;
  uint32_t hist = 0, reply = 0, commits = 0;
  bool created = false;
  std::vector<std::unique_ptr<kxt::Child>> servers;

  void SetUp() override {
    app = tmp.file("app");
    root = app + "/hist";
    journal = tmp.file("journal");
    kxt::set_app_env(KX_HOME_DIR, app, "HSTT", "SHARED", "U1");
    kxt::write_file(tmp.file("app.desc"), kDesc);
    ASSERT_NO_FATAL_FAILURE(rtdb_create_from_desc(app, tmp.file("app.desc"), "HSTT"));
    kproc tmpl[KX_NSLOTS];
    memset(tmpl, 0, sizeof tmpl);
    for (kproc& t : tmpl) t.start_order = RTM_ORDER_NONE;
    ASSERT_GE(kx_init_app("HSTT", "SHARED", "U1", tmpl), 0);
    created = true;
    me = kx_proc_init_app("tester", "historian requests", "HSTT", "SHARED", "U1");
    ASSERT_GE(me, 0);
    hist = tag("HISTMBX");
    reply = tag("REPLY");
    commits = tag("COMMITS");
    ASSERT_EQ(kx_set_owner_mbx(me, reply, 1), 0);
    std::filesystem::create_directories(root + "/schema");
    kxt::write_file(root + "/schema/LOGS.sql", kSchema);
  }

  void TearDown() override {
    servers.clear();  // kills what still runs
    if (created) {
      kxt::wait_until([&] {
        kglobals g;
        return kx_get_app_globals(me, &g) != 0 || (g.active & ~1u) == 0;
      });
      kx_exit_app(me);
    }
    EXPECT_TRUE(shm.leftovers().empty());
  }

  uint32_t tag(const char* name) { return ct_expect_tag(app, name); }


  // Starts histsrv with the journal, the commit tag and extra options; the
  // test build (histsrv_faults) when they hold a fault option. `env` is
  // added to its environment (the fault injector's plan).
  kxt::Child* start(std::vector<std::string> extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {histsrv_for(extra), "-m", "HISTMBX", "-j", journal, "-C", "COMMITS"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    servers.push_back(std::make_unique<kxt::Child>(argv, env));
    EXPECT_TRUE(servers.back()->wait_line("historian ready")) << servers.back()->output();
    return servers.back().get();
  }
  void stop(kxt::Child* h) {
    ASSERT_EQ(kx_set_term_flag(me, "histsrv"), 0);
    kxt::ExitStatus st = h->wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.signal << " " << h->output();
  }

  // The rows sqlrun prints for a statement on database PLANT.
  std::vector<std::string> sql(const std::string& statement) {
    kxt::write_file(tmp.file("q.sql"), statement + ";\n");
    kxt::Child c({KX_HELPER_SQLRUN, root + "/plant", tmp.file("q.sql")});
    kxt::ExitStatus st = c.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << c.output();
    std::vector<std::string> rows;
    std::istringstream in(c.output());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  // The function names of the journal's lines of one kind, in order.
  std::vector<std::string> journalled(const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(kxt::read_file(journal));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1, line.find(' ', kind.size() + 1) - kind.size() - 1));
    return out;
  }

  int32_t committed() {
    int32_t v = 0;
    kx_read_no_clear(me, &commits, 1, &v);
    return v;
  }
};

}  // namespace hct
