// The system's script extension on engine instances: its listing, its
// removal by name, one registration per instance, and a host's start failing
// at each injected step in a real process.
#include <gtest/gtest.h>

#include <string>

#include "scripthost/plext/plext.h"
#include "testing/kxtest.h"

namespace {

std::string dump(BasHandle inst) {
  const int32_t n = bas_extension_dump(inst, nullptr, 0);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  bas_extension_dump(inst, s.data(), n + 1);
  s.resize(static_cast<size_t>(n));
  return s;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PlExtension, ListingOnMainAndScratchInstances) {
  const std::string expected =
      kxt::read_file(std::string(KX_SOURCE_DIR) + "/scripthost/plext/tests/data/extension.txt");
  ASSERT_FALSE(expected.empty());
  for (int32_t kind : {BAS_KIND_MAIN, BAS_KIND_SCRATCH}) {
    int32_t err = -1;
    const BasHandle inst = bas_instance_create(kind, 0, &err, 0, kind == BAS_KIND_MAIN ? 10000 : 4);
    ASSERT_NE(inst, 0u);
    ASSERT_EQ(pl_register_extension(inst, pl_extension_callback), 0);
    const std::string listing = dump(inst);
    EXPECT_EQ(listing, expected);
    EXPECT_EQ(count(listing, "constant KX_LEGEND As Integer = 20\n"), 1u);
    EXPECT_EQ(count(listing, "\nclass "), 6u);
    EXPECT_EQ(count(listing, " default\n"), 3u);

    // One registration per instance; the first stays as it was.
    EXPECT_EQ(pl_register_extension(inst, pl_extension_callback), -1);
    EXPECT_EQ(dump(inst), expected);

    // Removal goes by the name of the addition.
    EXPECT_EQ(bas_extension_remove(inst, "QUENZA Corp. - Tavolan extensions"), BAS_EXT_NOT_FOUND);
    EXPECT_EQ(pl_unregister_extension(inst), 0);
    EXPECT_EQ(dump(inst), "");
    EXPECT_EQ(pl_unregister_extension(inst), -1);
    EXPECT_EQ(pl_register_extension(inst, pl_extension_callback), 0);
    EXPECT_EQ(bas_extension_remove(inst, PL_EXTENSION_NAME), BAS_EXT_OK);
    EXPECT_EQ(bas_instance_destroy(inst), 0);
  }
}

TEST(PlExtension, WrongHandlesAndDoNothingCallback) {
  EXPECT_EQ(pl_register_extension(0, pl_extension_callback), -1);
  EXPECT_EQ(pl_unregister_extension(0), -1);
  const BasHandle d = bas_desc_new();
  EXPECT_EQ(pl_register_extension(d, pl_extension_callback), -1);
  pl_define_extension(d);  // a description is not an instance, but takes definitions
  EXPECT_EQ(bas_desc_check(d), BAS_DESC_OK);
  EXPECT_EQ(bas_desc_finish(d, nullptr, nullptr), 0);
  EXPECT_EQ(pl_extension_callback(7, 46, nullptr, nullptr), 0);
}

TEST(PlExtension, HostStartFailsAtEachInjectedStep) {
  struct Case {
    const char* fail;
    const char* output;
    int code;
  };
  const Case cases[] = {
      {"", "started\nstopped\n", 0},
      {"create", "create failed\n", 1},
      {"control0", "budget failed\n", 1},
      {"finish", "register failed\n", 1},
      {"add", "register failed\n", 1},
      {"add:2", "started\nstopped\n", 0},  // only one addition is made
  };
  for (const Case& c : cases) {
    kxt::Child child({KX_HELPER_PLEXT_START_HELPER}, {std::string("KXBAS_FAIL=") + c.fail});
    const kxt::ExitStatus st = child.wait();
    ASSERT_TRUE(st.exited) << c.fail;
    // Under the leak checker a leak would change the exit code.
    EXPECT_EQ(st.code, c.code) << c.fail;
    EXPECT_EQ(child.output(), c.output) << c.fail;
  }
}

}  // namespace
