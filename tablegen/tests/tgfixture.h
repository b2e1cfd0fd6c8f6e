// Test support of the table generator: a configuration database made by the
// real sqlrun from SQL files under tablegen/tests/data/ in a temporary
// folder, the generator's messages loaded from the build's installation
// root, and the layer's connection opened on it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/msg/msg.h"
#include "tablegen/cdb.h"
#include "testing/kxtest.h"

namespace tgt {

inline std::string data_file(const std::string& name) {
  return std::string(KX_SOURCE_DIR) + "/tablegen/tests/data/" + name;
}

// Runs sqlrun on a file against the folder; its standard output, or a
// failure of the test.
inline std::string sqlrun(const std::string& dir, const std::string& file) {
  kxt::Child child({KX_HELPER_SQLRUN, dir, file});
  const kxt::ExitStatus rc = child.wait();
  EXPECT_TRUE(rc.exited && rc.code == 0) << file << " exit " << rc.code;
  return child.output();
}

// The same with the statements given as text.
inline std::string sqlrun_text(const kxt::TempDir& tmp, const std::string& dir,
                               const std::string& sql) {
  const std::string file = tmp.file("query.sql");
  kxt::write_file(file, sql);
  return sqlrun(dir, file);
}

class ConfigDbTest : public ::testing::Test {
 protected:
  // The fixture files, run in order.
  explicit ConfigDbTest(std::vector<std::string> files) : files_(std::move(files)) {}

  void SetUp() override {
    setenv("KXHOME", KX_HOME_DIR, 1);
    unsetenv("KXPATH");
    msg_init("tabmill");
    db_ = tmp_.file("db");
    ASSERT_EQ(mkdir(db_.c_str(), 0755), 0);
    for (const std::string& f : files_) sqlrun(db_, data_file(f));
    cd_set_verbosity(0);
    cd_set_domain_filter(nullptr, nullptr);
    ASSERT_EQ(cd_connect(db_.c_str()), 0);
  }
  void TearDown() override {
    cd_release_lookups();
    cd_disconnect();
    cd_set_verbosity(0);
    cd_set_domain_filter(nullptr, nullptr);
  }
  // Statements run by sqlrun while the layer's connection is closed; the
  // connection is opened again afterwards.
  std::string query(const std::string& sql) {
    cd_release_lookups();
    cd_disconnect();
    std::string out = sqlrun_text(tmp_, db_, sql);
    EXPECT_EQ(cd_connect(db_.c_str()), 0);
    return out;
  }

  kxt::TempDir tmp_;
  std::string db_;
  std::vector<std::string> files_;
};

}  // namespace tgt
