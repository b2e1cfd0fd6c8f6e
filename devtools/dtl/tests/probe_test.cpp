// The element probe against our PLC communication library: the definition
// texts it sends, in order, and the counts it gives back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "devtools/dtl/dtl32.h"
#include "devtools/dtl/forge.h"
#include "testing/kxtest.h"

namespace {

// These tests run max_elements against the real library and read back its call log to see which
// definitions were tried. The fixture points the log at a temporary file, and its probe method
// parses an address, fills the station header and runs the search between dtl_init and dtl_uninit.
// The log is then split into lines for comparison by index. A test that probes again and reads the
// log first deletes it and frees the context.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KXDTL_MAXDATA");
    unsetenv("KXDTL_INITFAIL");
    log_ = dir_.file("dtl.log");
    setenv("KXDTL_LOG", log_.c_str(), 1);
  }
  // Runs after a failed assertion too, and frees the context of the last probe, which the tests
  // leave to it.
  void TearDown() override {
    dtl_uninit(0);
    unsetenv("KXDTL_LOG");
    unsetenv("KXDTL_MAXDATA");
    forge_free(&ctx_);
  }
  // Probes for `addr` on a station of `family` with `station` text.
  int probe(int kt, int family, const char* station, const char* addr, int op = OP_BLOCK_READ,
            int words = 0) {
    forge_init(&ctx_, kt);
    ctx_.op = op;
    TagNode n{};
    n.count = 1;
    n.elem_words = 1;
    EXPECT_EQ(address(family, addr, &n, op), 0) << addr;
    // Comes after the parse because address() sets elem_words itself, for example to 3 for a
    // family 6 timer.
    if (words) n.elem_words = static_cast<int16_t>(words);
    DsHeader& h = ctx_.wp_ds;
    memset(&h, 0, sizeof h);
    strcpy(h.station, station);
    // Octal 017 is 15; the definition texts show it as 17, so the station is written in octal.
    h.station_address = 017;
    h.family = static_cast<uint16_t>(family);
    // The header gets the address of the whole element: for T4:1.DN that is $T4:1, without
    // sub-element and bit. The search still receives the node as parsed.
    TagNode e = n;
    e.sub = 0;
    e.bit = -1;
    dtl_address_text(&e, h.address);
    EXPECT_EQ(dtl_init(5000), 0);
    const int r = max_elements(&ctx_, &n);
    // Ends the session before the log is read, so its last line is there and the next probe starts
    // again with id 1.
    dtl_uninit(0);
    return r;
  }
  std::vector<std::string> log() { return lines(kxt::read_file(log_)); }
  kxt::TempDir dir_;
  std::string log_;
  ForgeCtx ctx_{};
};

TEST_F(Probe, Plc5WordsUpToTheDataLimit) {
  EXPECT_EQ(probe(0, 4, "AB:LOCAL", "N7:0"), 120);
  const auto l = log();
  // init, 21 accepted defines each with its undefine, the refused one, uninit
  ASSERT_EQ(l.size(), 1u + 21 * 2 + 1 + 1);
  EXPECT_EQ(l[0], "dtl_init(5000) = 0");
  EXPECT_EQ(l[1], "dtl_c_define($N7:0,100,RAW,MODIFY,AB:LOCAL,17,PLC5,1) = 0 id 1");
  EXPECT_EQ(l[2], "dtl_undef(1) = 0");
  EXPECT_EQ(l[3], "dtl_c_define($N7:0,101,RAW,MODIFY,AB:LOCAL,17,PLC5,1) = 0 id 2");
  // Counts 100 to 120 take indexes 1 to 42 in pairs, so the refusal of 121 (242 bytes) is at 43.
  // The answer is the last count accepted.
  EXPECT_EQ(l[43], "dtl_c_define($N7:0,121,RAW,MODIFY,AB:LOCAL,17,PLC5,1) = 4");
  EXPECT_EQ(l[44], "dtl_uninit(0) = 0");
}

// Family 1 asks for PROTW, family 0 for UNPROTW and family 2 for MODIFY. The last field is 1 when
// the context is set up with kt 0, and 0 with kt 1.
TEST_F(Probe, AccessWordsAndKtEnding) {
  EXPECT_EQ(probe(0, 1, "AB:X", "017"), 120);
  EXPECT_EQ(log()[1], "dtl_c_define(17,100,RAW,PROTW,AB:X,17,PLC2,1) = 0 id 1");
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 0, "AB:X", "017"), 120);
  EXPECT_EQ(log()[1], "dtl_c_define(17,100,RAW,UNPROTW,AB:X,17,PLC2,1) = 0 id 1");
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(1, 2, "3", "N7:0"), 120);
  EXPECT_EQ(log()[1], "dtl_c_define($N7:0,100,RAW,MODIFY,3,17,PLC3,0) = 0 id 1");
}

// The search starts at 100 and goes only upwards, so a refusal there gives 99, a count that was
// never tried.
TEST_F(Probe, FirstRefusalGivesStartMinusOne) {
  // A word address on a PLC-5 station is no PLC-5 DTL address.
  EXPECT_EQ(probe(0, 4, "AB:X", "017"), 99);
  const auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "dtl_c_define(17,100,RAW,MODIFY,AB:X,17,PLC5,1) = 3");
}

// Fifty two-word elements are the same 100 words at which one-word elements start; 60 of them fill
// the 240 bytes.
TEST_F(Probe, TwoWordElementsStartAtFifty) {
  EXPECT_EQ(probe(0, 4, "AB:X", "F8:0"), 60);
  EXPECT_EQ(log()[1], "dtl_c_define($F8:0,50,RAW,MODIFY,AB:X,17,PLC5,1) = 0 id 1");
}

TEST_F(Probe, SlcRouteCappedAt224Bytes) {
  setenv("KXDTL_MAXDATA", "1000", 1);
  // 3-word timers: the library takes 166, the route caps 3 x n x 2 at 224.
  EXPECT_EQ(probe(0, 6, "AB:KT/1", "T4:0"), 37);
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 6, "AB:KT", "T4:0"), 166);
}

// The answers here come without a define. An empty station, or one starting with a blank, gives
// 1024 words: 512 two-word or 1024 one-word elements. An unsolicited read gives 120 words, so 60
// elements of F8, and an element of 101 words gives 1.
TEST_F(Probe, NoCallForEmptyStationOrUnsolicited) {
  EXPECT_EQ(probe(0, 4, "", "F8:0"), 512);
  EXPECT_EQ(log().size(), 2u);  // init and uninit only
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 4, " X", "N7:0"), 1024);
  EXPECT_EQ(log().size(), 2u);
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 4, "AB:X", "F8:0", OP_UNSOLICITED_READ), 60);
  EXPECT_EQ(log().size(), 2u);
  unlink(log_.c_str());
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 4, "AB:X", "N7:0", OP_BLOCK_READ, 101), 1);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(Probe, EndsAtTheDataFieldWhenNothingIsRefused) {
  setenv("KXDTL_MAXDATA", "0", 1);
  unsetenv("KXDTL_LOG");
  // A string element has 42 words, or 84 bytes, so 780 fit into 65535 bytes (65520); one more
  // would need 65604.
  EXPECT_EQ(probe(0, 4, "AB:X", "ST9:0"), 65535 / (2 * 42));
  forge_free(&ctx_);
  EXPECT_EQ(probe(0, 4, "AB:X", "N7:0"), 32767);
}

}  // namespace
