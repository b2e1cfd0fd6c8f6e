// A fixture for tests over builder files: one application folder for the
// test program with the domain "dom" (files in <app>/dom/drw), the script
// host installed and the engine started once, the builder's program mode
// (3) at the start of every test, and the script host's titled messages
// collected as "title: text".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "graphics/grhost.h"
#include "graphics/tests/grtest_support.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/host/plhost.h"
#include "scripthost/plbuild/plbuild.h"
#include "scripthost/plobj/plobj.h"
#include "testing/kxtest.h"

namespace pbt {

inline std::vector<std::string>& shown() {
  static std::vector<std::string> s;
  return s;
}
inline void on_message(const char* text, const char* title) { shown().push_back(std::string(title) + ": " + text); }

struct Built : ::testing::Test {
  static kxt::TempDir& app() {
    static kxt::TempDir dir;
    return dir;
  }
  static void SetUpTestSuite() {
    grtest::keys_as_texts();
    grt_set_program_mode(3);
    mkdir(app().file("dom").c_str(), 0700);
    mkdir(app().file("dom/drw").c_str(), 0700);
    ASSERT_EQ(pbuild_start(app().path().c_str()), 0) << pbuild_error();
  }
  void SetUp() override {
    grt_install();
    grt_set_program_mode(3);
    plo_install_host();
    pl_set_message_output(on_message);
    shown().clear();
  }
  void TearDown() override {
    gr_runtime_mode = 0;
    pl_set_message_output(nullptr);
    grt_set_program_mode(1);
    grt_uninstall();
  }
  // <app>/dom/drw/<name>
  static std::string file(const std::string& name) { return app().file("dom/drw/" + name); }
  static bool exists(const std::string& name) {
    struct stat st;
    return stat(file(name).c_str(), &st) == 0;
  }
};

}  // namespace pbt
