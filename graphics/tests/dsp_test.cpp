// The null display layer, the recording layer and the display layer's say
// over file opens.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics/dsp.h"
#include "graphics/grfile.h"
#include "graphics/grhost.h"
#include "graphics/testsupport/grtest.h"
#include "graphics/tests/grtest_support.h"
#include "testing/kxtest.h"

namespace {

// Checks the display call table in its null form and in the recording form that tests install over
// it. A dsp_ wrapper goes to the bound table; the recording layer logs the call and then answers
// from a hook, a set answer or the null layer's constant. Installing it starts with an empty
// script, and TearDown removes it so that no script reaches the next test. The last test follows
// one such answer into the opening of a text file.
class DspTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { grtest::keys_as_texts(); }
  void TearDown() override { grt_uninstall(); }
};

// Every operation of the null layer, given pointers to marked buffers:
// the answer is its constant and nothing is written, except the zero time
// of dsp_script_file_time.
TEST_F(DspTest, NullLayerAnswersItsConstantsAndWritesNothing) {
  EXPECT_EQ(dsp_bound(), &dsp_null_funcs);
  EXPECT_EQ(DSP_OP_COUNT, 105);
  for (int op = 0; op < DSP_OP_COUNT; op++) {
    // Each argument points at its own marked buffer of four words, so a stray write shows up with
    // its argument number.
    int64_t buf[DSP_MAX_ARGS][4];
    memset(buf, 0xA5, sizeof buf);
    intptr_t args[DSP_MAX_ARGS];
    for (int i = 0; i < DSP_MAX_ARGS; i++) args[i] = reinterpret_cast<intptr_t>(buf[i]);
    intptr_t answer = dsp_call(&dsp_null_funcs, op, args);
    const char* name = dsp_op_name(op);
    switch (dsp_op_answer(op)) {
      case DSP_ANSWER_FIRST:
        EXPECT_EQ(answer, args[0]) << name;
        break;
      default:
        EXPECT_EQ(answer, 0) << name;
        break;
    }
    bool stores = strcmp(name, "dsp_script_file_time") == 0;
    for (int i = 0; i < DSP_MAX_ARGS; i++) {
      for (int w = 0; w < 4; w++) {
        int64_t want;
        memset(&want, 0xA5, sizeof want);
        // The one permitted store is the first word of the second argument; its other three words
        // must keep the mark.
        if (stores && i == 1 && w == 0) want = 0;
        EXPECT_EQ(buf[i][w], want) << name << " argument " << i + 1;
      }
    }
  }
  // The wrappers reach the bound table.
  EXPECT_EQ(dsp_object_lock(7, 1), 7);
  EXPECT_EQ(dsp_file_check(reinterpret_cast<intptr_t>("a.txt")), 0);
  EXPECT_EQ(dsp_op_nargs(DSP_OP_chart_open), 5);
  EXPECT_EQ(dsp_op_nargs(DSP_OP_figure_end), 0);
  // An operation number one past the end is refused with -1, even with no argument array.
  EXPECT_EQ(dsp_call(&dsp_null_funcs, DSP_OP_COUNT, nullptr), -1);
}

TEST_F(DspTest, HostSwitchesStartClear) {
  EXPECT_EQ(gr_runtime_mode, 0);
  EXPECT_EQ(gr_display_context, nullptr);
  // The mode comes back unchanged, -1 included, and not reduced to 0 or 1.
  for (int mode : {1, 0, 2, 3, 4, -1}) {
    grt_set_program_mode(mode);
    EXPECT_EQ(in_table_generator(), mode);
  }
  grt_set_program_mode(1);
}

intptr_t extent_hook(int, const intptr_t* args, int nargs, void* user) {
  // Fills the rectangle (third argument) with the width the test asked for.
  EXPECT_EQ(nargs, 4);
  int32_t* rect = reinterpret_cast<int32_t*>(args[2]);
  rect[2] = *static_cast<int*>(user);
  return 0;
}

TEST_F(DspTest, RecordingLayerKeepsOrderAndScriptedAnswers) {
  grt_install();
  // The null layer would answer 11, the first argument, so a 0 can only come from the script.
  grt_set_answer(DSP_OP_object_lock, 0);  // the lock is granted
  grt_set_answer(DSP_OP_rect_visible, 0);
  int width = 42;
  grt_set_hook(DSP_OP_text_extent, extent_hook, &width);

  int32_t rect[4] = {0, 0, 0, 0};
  EXPECT_EQ(dsp_object_lock(11, -1), 0);
  EXPECT_EQ(dsp_rect_visible(11, 5), 0);
  dsp_text_extent(11, 22, reinterpret_cast<intptr_t>(rect), 3);
  EXPECT_EQ(dsp_value_slot(9, 8, 7), 9);  // unscripted: the null answer
  dsp_figure_end();
  dsp_object_unlock(11);

  std::vector<std::string> want = {"dsp_object_lock", "dsp_rect_visible", "dsp_text_extent",
                                   "dsp_value_slot", "dsp_figure_end", "dsp_object_unlock"};
  EXPECT_EQ(grt_call_names(), want);
  EXPECT_EQ(rect[2], 42);
  const std::vector<GrtCall>& calls = grt_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].args, (std::vector<intptr_t>{11, -1}));
  EXPECT_EQ(calls[2].args[3], 3);
  EXPECT_TRUE(calls[4].args.empty());

  grt_clear_calls();
  EXPECT_TRUE(grt_calls().empty());
  grt_install();  // clears the script as well
  // Back to the first argument, which shows that the second install dropped the scripted 0.
  EXPECT_EQ(dsp_object_lock(11, -1), 11);
}

// Keeps the path it was asked about and answers 1, which refuses the file.
intptr_t refuse_hook(int, const intptr_t* args, int, void* user) {
  *static_cast<std::string*>(user) = reinterpret_cast<const char*>(args[0]);
  return 1;
}

TEST_F(DspTest, RefusedFileCheckStopsTheOpen) {
  kxt::TempDir dir;
  std::string path = dir.file("plant.txt");
  kxt::write_file(path, "line\n");
  grt_install();
  std::string seen;
  grt_set_hook(DSP_OP_file_check, refuse_hook, &seen);
  EXPECT_EQ(grtest::raised([&] { GrTextFile f(path.c_str(), GR_FILE_READ); }), "-3:gro_badfile");
  ASSERT_EQ(grt_calls().size(), 1u);
  EXPECT_EQ(grt_calls()[0].name, "dsp_file_check");
  EXPECT_EQ(seen, path);
  // Removing the hook brings back the null answer 0. The same file then opens, so the earlier
  // error came from the refusal and not from the file.
  grt_set_hook(DSP_OP_file_check, nullptr);
  EXPECT_EQ(grtest::raised([&] { GrTextFile f(path.c_str(), GR_FILE_READ); }), "");
}

}  // namespace
