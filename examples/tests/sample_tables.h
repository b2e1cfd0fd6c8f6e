// A fixture for tests of the sample's tables: sqlrun builds the
// configuration database of a temporary application from the sample's SQL
// files, tabmill writes every table from it with the sample's scripts, and
// id() gives a tag's id from the object table. The test target names sqlrun
// and tabmill among its helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "common/ct/tests/object_id.h"
#include "common/ct/apptables.h"
#include "common/ct/ct.h"
#include "common/ct/objtable.h"
#include "testing/kxtest.h"

class SampleTables : public ::testing::Test {
 protected:
  const std::string home = KX_HOME_DIR;
  const std::string examples = std::string(KX_SOURCE_DIR) + "/examples";
  kxt::TempDir tmp;
  std::string app = tmp.file("app");

  // The files of examples/config, in order; then one tabmill run.
  void build(std::initializer_list<const char*> files) {
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    for (const char* f : files) {
      kxt::Child c({KX_HELPER_SQLRUN, app, examples + "/config/" + f});
      const kxt::ExitStatus st = c.wait();
      ASSERT_TRUE(st.exited && st.code == 0) << f << c.output();
    }
    kxt::Child m({KX_HELPER_TABMILL, "-A" + app, "-Gi"},
                 {"KXHOME=" + home, "KXPATH=" + examples + "," + home, "KXAPP=" + app});
    const kxt::ExitStatus st = m.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << m.output();
  }

  uint32_t id(const char* name) { return ct_expect_tag(app, name); }
};
