// Our PLC communication library: which definition texts it accepts, the
// live-definition limit, the data limit and the call log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "devtools/dtl/dtl32.h"
#include "testing/kxtest.h"

namespace {

// These tests drive the DTL library through its C calls and check result codes, ids and log text.
// The fixture clears the three environment settings before a test and shuts the library down after
// it, so no limit, log or live definition carries over. Tests that need a running library call
// dtl_init themselves, after setting the environment they want. The define helper covers tests
// that only ask whether a text is accepted, while the live-limit test keeps its ids and releases
// them by hand.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KXDTL_LOG");
    unsetenv("KXDTL_MAXDATA");
    unsetenv("KXDTL_INITFAIL");
  }
  void TearDown() override { dtl_uninit(0); }
  // Gives back the result of the define alone. An accepted text is undefined at once, so a table
  // of texts never uses up the live-definition limit; a refused one has no id to release.
  int define(const char* text) {
    uint32_t id = 0;
    const int rc = dtl_c_define(&id, text);
    if (rc == 0) {
      EXPECT_GT(id, 0u);
      dtl_undef(id);
    }
    return rc;
  }
};

// The text is well formed, so only the absent dtl_init can refuse it.
TEST_F(StandIn, NothingBeforeInit) {
  uint32_t id = 0;
  EXPECT_EQ(dtl_c_define(&id, "$N7:0,1,RAW,MODIFY,AB:X,1,PLC5,1"), DTL_E_NOINIT);
  EXPECT_EQ(dtl_undef(1), DTL_E_NOINIT);
}

struct DefCase {
  const char* text;
  int rc;
};

TEST_F(StandIn, DefinitionTexts) {
  ASSERT_EQ(dtl_init(100), 0);
  // The three size pairs meet at 240 bytes: 120 one-word N elements, 60 two-word F elements and 40
  // three-word T elements pass, one more of each is too big. Most refused rows differ from an
  // accepted one in a single field.
  const DefCase cases[] = {
      {"$N7:0,100,RAW,MODIFY,AB:LOCAL,17,PLC5,1", 0},
      {"$N7:0,120,RAW,MODIFY,AB:LOCAL,17,PLC5,1", 0},
      {"$N7:0,121,RAW,MODIFY,AB:LOCAL,17,PLC5,1", DTL_E_TOOBIG},
      {"$F8:0,60,RAW,MODIFY,AB:LOCAL,17,PLC5,1", 0},
      {"$F8:0,61,RAW,MODIFY,AB:LOCAL,17,PLC5,1", DTL_E_TOOBIG},
      {"$T4:2,40,RAW,MODIFY,AB:LOCAL,0,SLC500,0", 0},
      {"$T4:2,41,RAW,MODIFY,AB:LOCAL,0,SLC500,0", DTL_E_TOOBIG},
      {"17,99,RAW,UNPROTW,AB:X,7,PLC2,1", 0},
      {"17/12,1,RAW,PROTW,AB:X,7,PLC2,1", 0},
      {"18,1,RAW,PROTW,AB:X,7,PLC2,1", DTL_E_DEFSYNTAX},
      {"17,1,RAW,MODIFY,AB:X,7,PLC2,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,PROTW,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,AB:X,8,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,AB:X,7,PLC5,2", DTL_E_DEFSYNTAX},
      {"$N7:0,0,RAW,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,AB:X,7,PLC6,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,BIN,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,AB:X,7,PLC5", DTL_E_DEFSYNTAX},
      {"$N7:0,1,RAW,MODIFY,AB:X,7,PLC5,1,1", DTL_E_DEFSYNTAX},
      {"N7:0,1,RAW,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N:0,1,RAW,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$X7:0,1,RAW,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$O:17,1,RAW,MODIFY,AB:X,7,PLC5,1", 0},
      {"$O:18,1,RAW,MODIFY,AB:X,7,PLC5,1", DTL_E_DEFSYNTAX},
      {"$N7:0.ACC/3,1,RAW,MODIFY,AB:X,7,PLC5,1", 0},
      {"$1N7:0,1,RAW,MODIFY,AB:X,7,PLC5250,1", 0},
      {"$N7:0,1,RAW,MODIFY,AB:X,7,PLC5250,1", DTL_E_DEFSYNTAX},
      {"$2S:3,1,RAW,MODIFY,AB:X,7,PLC5250,1", 0},
      {"$IS:17,1,RAW,MODIFY,AB:X,7,PLC5250,1", 0},
      {"$T5,1,RAW,MODIFY,AB:X,7,PLC3,1", 0},
      {"$TPRE5,1,RAW,MODIFY,AB:X,7,PLC3,1", 0},
      {"$T5.TE,1,RAW,MODIFY,AB:X,7,PLC3,1", 0},
      {"$N7:3,1,RAW,MODIFY,AB:X,7,PLC3,1", 0},
      {"$Q7:3,1,RAW,MODIFY,AB:X,7,PLC3,1", DTL_E_DEFSYNTAX},
      {"$N7:3x,1,RAW,MODIFY,AB:X,7,PLC3,1", DTL_E_DEFSYNTAX},
  };
  for (const DefCase& c : cases) EXPECT_EQ(define(c.text), c.rc) << c.text;
}

TEST_F(StandIn, LiveLimit) {
  ASSERT_EQ(dtl_init(2), 0);
  uint32_t a = 0, b = 0, c = 0;
  const char* def = "$N7:0,1,RAW,MODIFY,AB:X,7,PLC5,1";
  ASSERT_EQ(dtl_c_define(&a, def), 0);
  ASSERT_EQ(dtl_c_define(&b, def), 0);
  EXPECT_NE(a, b);
  // Both places are taken by the same text, which shows that the limit counts definitions and not
  // distinct texts.
  EXPECT_EQ(dtl_c_define(&c, def), DTL_E_FULL);
  EXPECT_EQ(dtl_undef(a), 0);
  EXPECT_EQ(dtl_undef(a), DTL_E_BADID);
  EXPECT_EQ(dtl_c_define(&c, def), 0);
  // The freed place is used again, but not its id, so a stale id can't reach the newer definition.
  EXPECT_NE(c, a);
}

TEST_F(StandIn, NoDataLimitAndLog) {
  kxt::TempDir dir;
  const std::string log = dir.file("dtl.log");
  // Both settings must be in place before dtl_init, whose own call is the first log line. With 0
  // the data limit is off: 32767 words are 65534 bytes, far above 240.
  setenv("KXDTL_MAXDATA", "0", 1);
  setenv("KXDTL_LOG", log.c_str(), 1);
  ASSERT_EQ(dtl_init(5000), 0);
  EXPECT_EQ(define("$N7:0,32767,RAW,MODIFY,AB:X,7,PLC5,1"), 0);
  EXPECT_EQ(define("$N7:0,1,RAW,MODIFY,,7,PLC5,1"), DTL_E_DEFSYNTAX);
  dtl_uninit(0);
  EXPECT_EQ(kxt::read_file(log),
            "dtl_init(5000) = 0\n"
            "dtl_c_define($N7:0,32767,RAW,MODIFY,AB:X,7,PLC5,1) = 0 id 1\n"
            "dtl_undef(1) = 0\n"
            "dtl_c_define($N7:0,1,RAW,MODIFY,,7,PLC5,1) = 3\n"
            "dtl_uninit(0) = 0\n");
}

}  // namespace
