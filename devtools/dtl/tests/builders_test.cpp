// The section builders over small tag tables, with the element limit fixed
// through the builders' limit function; packets are checked field by field
// from their encoded DS blocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devtools/dtl/forge.h"

namespace {

// Element limit handed to the builders. SetUp puts it back to 20 before each test, so a test that
// changes it cannot affect the next one.
int g_limit = 20;
int fixed_limit(ForgeCtx*, const TagNode*) { return g_limit; }

// One tag entry as decoded from a DS block: 8 bytes, with `kind` and `conv` in one byte each, then
// `plc`, `mask` and `caller` as 16-bit words.
struct Entry {
  int kind, conv, plc, mask, caller;
};
// Flat copy of a packet, with the numbers and texts read out of the DS bytes, so that a wrong
// offset in the encoder shows up as a wrong field here.
struct Pk {
  int lsta, kind, ntags, ds_size;
  int op, st_addr, family, kt, port, type, extent, caller_bytes, msg_bytes, data_bytes;
  std::string station, address;
  std::vector<Entry> entries;
  std::vector<uint32_t> ids;
};

// The low byte comes first, and the bytes are combined one by one, so the result does not depend
// on the byte order or alignment rules of the host.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class Builders : public ::testing::Test {
 protected:
  // The limit function is set after forge_init so that the fixed limit is the one in force when a
  // builder runs.
  void SetUp() override {
    g_limit = 20;
    forge_init(&ctx_, 0);
    ctx_.limit = fixed_limit;
  }
  void TearDown() override { forge_free(&ctx_); }
  // Stations must be added before the first run(), which installs the table. The address is octal
  // 012, so the DS header must show 10. The text must fit the record's field together with its
  // terminator.
  void station(uint16_t lsta, uint16_t family, const char* text, uint16_t port = 0) {
    StationRec s{};
    s.lsta = lsta;
    s.family = family;
    s.port = port;
    s.address = 012;
    strcpy(s.text, text);
    stations_.push_back(s);
  }
  // Copies the stations into calloc memory, because the table gets a plain array that must outlive
  // this function. It is not freed here. A failing ASSERT leaves only this helper, not the test
  // that called it.
  void install() {
    StationRec* recs = static_cast<StationRec*>(calloc(stations_.size(), sizeof(StationRec)));
    memcpy(recs, stations_.data(), stations_.size() * sizeof(StationRec));
    ASSERT_EQ(station_table_set(&ctx_, recs, static_cast<uint16_t>(stations_.size())), 0);
  }
  // Appends one encoded record, so the builders read the same byte layout as real input. With type
  // 0 the data type follows from the address: an N7 tag ends up as PT_INT2 in the packet. An
  // explicit type is kept and checked against the tag kind and the file.
  void tag(uint16_t kind, uint32_t id, uint16_t lsta, const char* addr, uint16_t type = 0) {
    TagRec r{};
    r.kind = kind;
    r.tag_id = id;
    r.lsta = lsta;
    strcpy(r.address, addr);
    r.data_type = type;
    uint8_t b[TAG_RECORD_SIZE];
    tag_record_encode(b, &r);
    recs_.insert(recs_.end(), b, b + TAG_RECORD_SIZE);
  }
  // The division leaves no remainder, since tag() appends whole records.
  uint32_t count() const { return static_cast<uint32_t>(recs_.size() / TAG_RECORD_SIZE); }
  // Runs a builder; returns its printed text.
  std::string run(void (*builder)(ForgeCtx*, const uint8_t*, uint32_t)) {
    // Installs the stations on the first run and leaves the table alone on later ones, so stations
    // added after that are not seen.
    if (!ctx_.st.recs) install();
    testing::internal::CaptureStdout();
    builder(&ctx_, recs_.data(), count());
    return testing::internal::GetCapturedStdout();
  }
  // Packets in the order they were made.
  std::vector<Pk> packets() const {
    // Decodes the packet list into Pk values and checks the fixed layout on the way: zero padding,
    // terminator and block size. The context is left unchanged, so it can be called after any run.
    std::vector<Pk> out;
    for (const Packet* p = ctx_.list.head; p; p = p->next) {
      Pk k;
      k.lsta = p->lsta;
      k.kind = p->kind;
      k.ntags = p->ntags;
      k.ds_size = p->ds_size;
      const uint8_t* d = p->ds;
      k.op = u16(d);
      k.station = reinterpret_cast<const char*>(d + 2);
      // The station text owns bytes 2 to 61 of the header. What follows the text must be zero, so
      // that no leftover memory ends up in a block.
      for (int i = 2 + static_cast<int>(k.station.size()); i < 62; ++i) EXPECT_EQ(d[i], 0);
      k.st_addr = u16(d + 62);
      k.family = u16(d + 64);
      k.kt = u16(d + 66);
      k.port = u16(d + 68);
      k.type = u16(d + 70);
      k.extent = u16(d + 72);
      k.caller_bytes = u16(d + 74);
      k.msg_bytes = u16(d + 76);
      k.data_bytes = u16(d + 78);
      k.address = reinterpret_cast<const char*>(d + 80);
      // The address text starts at byte 80 and takes DTL_ADDRESS_SIZE (22) bytes, so byte 101 is
      // its last and must stay the terminator even for the longest text.
      EXPECT_EQ(d[101], 0);
      for (int i = 0; i < p->ntags; ++i) {
        // Entries follow the header without gaps, 8 bytes apiece, in the same order as the
        // packet's tag_ids array. That is why entries[i] and ids[i] describe the same tag.
        const uint8_t* e = d + DS_HEADER_SIZE + 8 * i;
        k.entries.push_back({e[0], e[1], u16(e + 2), u16(e + 4), u16(e + 6)});
        k.ids.push_back(p->tag_ids[i]);
      }
      EXPECT_EQ(p->ds_size, DS_HEADER_SIZE + 8 * p->ntags);
      // The list has its newest packet at the head, so inserting at the front restores the order
      // in which the packets were made.
      out.insert(out.begin(), k);
    }
    return out;
  }
  ForgeCtx ctx_{};
  std::vector<StationRec> stations_;
  std::vector<uint8_t> recs_;
};

// Two tags in one file share a packet when the span between them fits the limit, even though N7:1
// to N7:4 are then read for no tag.
TEST_F(Builders, BlockReadJoinsWithinTheLimit) {
  station(1, 4, "AB:LOCAL", 3);
  tag(1, 0x10, 1, "N7:0");
  tag(1, 0x11, 1, "N7:5");
  EXPECT_EQ(run(block_read), "");
  const auto p = packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].lsta, 1);
  EXPECT_EQ(p[0].kind, 1);
  EXPECT_EQ(p[0].ntags, 2);
  // A header of 102 bytes plus two entries of 8.
  EXPECT_EQ(p[0].ds_size, 118);
  EXPECT_EQ(p[0].op, 1);
  EXPECT_EQ(p[0].station, "AB:LOCAL");
  EXPECT_EQ(p[0].st_addr, 012);
  EXPECT_EQ(p[0].family, 4);
  EXPECT_EQ(p[0].kt, 0);
  EXPECT_EQ(p[0].port, 3);
  EXPECT_EQ(p[0].type, PT_INT2);
  // The extent counts elements from the first to the last tag, 5 - 0 + 1 = 6, and at one 16-bit
  // word per element that makes 12 data bytes.
  EXPECT_EQ(p[0].extent, 6);
  EXPECT_EQ(p[0].data_bytes, 12);
  EXPECT_EQ(p[0].caller_bytes, 4);
  EXPECT_EQ(p[0].msg_bytes, 0);
  EXPECT_EQ(p[0].address, "$N7:0");
  ASSERT_EQ(p[0].entries.size(), 2u);
  EXPECT_EQ(p[0].entries[0].plc, 0);
  // `plc` is a byte offset into the data read, so element 5 lies at 5 * 2 = 10, while `caller` is
  // an offset into the packed values, where the second tag follows at 2.
  EXPECT_EQ(p[0].entries[1].plc, 10);
  EXPECT_EQ(p[0].entries[0].caller, 0);
  EXPECT_EQ(p[0].entries[1].caller, 2);
  EXPECT_EQ(p[0].entries[0].conv, 33);
  EXPECT_EQ(p[0].entries[0].kind, 1);
  EXPECT_EQ(p[0].ids, (std::vector<uint32_t>{0x10, 0x11}));
}

// N7:0 to N7:30 would span 31 elements, above the limit of 20, so a new packet starts. The F8 tag
// needs its own packet because a packet covers one file.
TEST_F(Builders, BlockReadSplitsAtTheLimitAndTheFile) {
  station(1, 4, "AB:LOCAL");
  tag(1, 1, 1, "N7:0");
  tag(1, 2, 1, "N7:30");
  tag(1, 3, 1, "F8:0", PT_FLT);
  run(block_read);
  const auto p = packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].address, "$N7:0");
  EXPECT_EQ(p[1].address, "$N7:30");
  EXPECT_EQ(p[2].address, "$F8:0");
  EXPECT_EQ(p[2].extent, 1);
  EXPECT_EQ(p[2].data_bytes, 4);
}

// A float takes 32 bits. In an integer file it therefore fills two 16-bit elements, N7:4 and N7:5,
// whereas one F8 element holds it whole.
TEST_F(Builders, FloatInWordFileReadsTwoElements) {
  station(1, 4, "AB:LOCAL");
  tag(1, 1, 1, "N7:4", PT_FLT);
  tag(2, 2, 1, "F8:2");
  run(block_read);
  const auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].address, "$N7:4");
  EXPECT_EQ(p[0].extent, 2);
  EXPECT_EQ(p[0].entries[0].conv, 27);
  EXPECT_EQ(p[1].address, "$F8:2");
  EXPECT_EQ(p[1].extent, 1);
  EXPECT_EQ(p[1].entries[0].conv, 28);
  // A TK_FLOAT value takes 8 bytes on the caller's side, against 2 for a TK_ANALOG value.
  EXPECT_EQ(p[1].caller_bytes, 8);
}

// The first tag asks for 30 elements, more than the 20 one packet may carry. A single tag cannot
// be split, so it is reported and dropped and the context is marked failed, but the next tag still
// gets its packet.
TEST_F(Builders, BlockReadLeavesOutTooLongTags) {
  station(1, 4, "AB:LOCAL");
  tag(3, 1, 1, "N7:0,30", PT_ASC);
  tag(3, 2, 1, "N7:40,4", PT_ASC);
  const std::string out = run(block_read);
  EXPECT_EQ(out,
            "nodecust(block_read)invalid length parameter\nnumber of elements requested "
            "exceeds number of elements 20\nthat can be processed $N7:0 30\n");
  EXPECT_EQ(ctx_.failed, 1);
  const auto p = packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].extent, 4);
  EXPECT_EQ(p[0].msg_bytes, 8);
  // For a message entry the mask word holds the length in bytes: 4 elements of 2 bytes give 8.
  EXPECT_EQ(p[0].entries[0].mask, 8);
  EXPECT_EQ(p[0].entries[0].conv, 53);
}

// A bit number above 15 counts on through the words of the file: 17 = 1 * 16 + 1, so the tag is
// bit 1 of element 1. Address and mask must both change, or the wrong bit is read.
TEST_F(Builders, BitAbove15MovesIntoTheElement) {
  station(1, 4, "AB:LOCAL");
  tag(0, 1, 1, "B3/17");
  run(block_read);
  const auto p = packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].address, "$B3:1");
  EXPECT_EQ(p[0].entries[0].mask, 1 << 1);
  EXPECT_EQ(p[0].entries[0].conv, 14);
}

// Each record fails for a reason of its own, and the texts come out in record order, which shows
// that one bad record does not stop the rest. The first text has no line end, so the second
// follows on the same line.
TEST_F(Builders, NodeBuilderTexts) {
  station(1, 4, "AB:LOCAL");
  tag(1, 1, 9, "N7:0");
  tag(1, 2, 1, "N7/3");
  tag(3, 3, 1, "ST9:0,2", PT_ST);
  tag(0, 4, 1, "N7:0", PT_INT2);
  tag(0, 5, 1, "PD32767:32767.SPOR");
  tag(7, 6, 1, "N7:0");
  tag(1, 7, 1, "T4:0", PT_INT2);
  const std::string out = run(block_read);
  EXPECT_EQ(out,
            "\nnodecust(bld_intern) lsta index error lsta: 9"
            "nodecust(address) invalid address format: N7/3\n"
            "nodecust(bld_inter) address error PLC5 N7/3\n\n"
            "noedcust(ck_plc_type) 'ST' types must have a length of one\n"
            "nodecust invalid PLC Data Type for Address: PLC5 ST ST9:0,2\n"
            "bld_intern check_convert error: PLC5 N7:0\n"
            "nodecust(bld_inter) address error PLC5 PD32767:32767.SPOR\n\n"
            "bld_intern check_convert error: PLC5 N7:0\n"
            "nodecust invalid PLC Data Type for Address: PLC5 INT2 T4:0\n");
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(ctx_.failed, 1);
}

// The bits go in from 15 down to 0, so the ascending masks and ids show that the chain is sorted.
// All 16 bits together fill a word, which is written plainly with op 2. A lone bit needs the
// masked op 4, or the other 15 bits would be overwritten.
TEST_F(Builders, BlockWriteWholeWordThenMaskedWord) {
  station(1, 4, "AB:LOCAL");
  for (int b = 15; b >= 0; --b) tag(0, 100 + b, 1, ("B3:0/" + std::to_string(b)).c_str());
  tag(0, 200, 1, "B3:1/4");
  EXPECT_EQ(run(block_write), "");
  const auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].op, 2);
  EXPECT_EQ(p[0].address, "$B3:0");
  EXPECT_EQ(p[0].extent, 1);
  EXPECT_EQ(p[0].ntags, 16);
  EXPECT_EQ(p[0].caller_bytes, 32);
  EXPECT_EQ(p[0].entries[0].mask, 1);
  EXPECT_EQ(p[0].entries[15].mask, 0x8000);
  // Each bit takes 2 caller bytes, so entry 15 lies at 15 * 2 = 30.
  EXPECT_EQ(p[0].entries[15].caller, 30);
  EXPECT_EQ(p[0].entries[3].conv, 15);
  EXPECT_EQ(p[0].ids[0], 100u);
  EXPECT_EQ(p[1].op, 4);
  EXPECT_EQ(p[1].address, "$B3:1");
  EXPECT_EQ(p[1].entries[0].mask, 0x10);
  EXPECT_EQ(p[1].entries[0].plc, 0);
  EXPECT_EQ(p[1].data_bytes, 2);
}

// Partly covered words next to each other share one masked packet. Unlike a block read, a write
// does not bridge an element that no tag names.
TEST_F(Builders, BlockWriteMaskedRunOverSeveralWords) {
  station(1, 4, "AB:LOCAL");
  tag(0, 1, 1, "B3:0/1");
  tag(0, 2, 1, "B3:1/2");
  tag(0, 3, 1, "B3:3/3");
  run(block_write);
  const auto p = packets();
  ASSERT_EQ(p.size(), 2u);  // words 0-1 masked; word 2 untouched ends the run
  EXPECT_EQ(p[0].op, 4);
  EXPECT_EQ(p[0].extent, 2);
  EXPECT_EQ(p[0].entries[1].plc, 2);
  EXPECT_EQ(p[0].entries[1].caller, 2);
  EXPECT_EQ(p[1].address, "$B3:3");
}

// Mixes tags that can share a write with tags that cannot. T4:4.DN is already refused while its
// address is parsed. The bit tags T4:3/2 and T4:4/2 pass that step but yield one shared message
// and no packet.
TEST_F(Builders, BlockWriteWordsAndSubElements) {
  station(1, 4, "AB:LOCAL");
  tag(1, 1, 1, "N7:0");
  tag(1, 2, 1, "N7:1");
  tag(3, 8, 1, "N7:2,3", PT_ASC);
  tag(1, 3, 1, "N7:9");
  tag(1, 4, 1, "T4:2.ACC");
  tag(0, 5, 1, "PD10:3.SWM");
  tag(0, 6, 1, "T4:3/2");
  tag(0, 7, 1, "T4:4/2");
  tag(0, 9, 1, "T4:4.DN");
  const std::string out = run(block_write);
  EXPECT_EQ(out,
            "nodecust(plc5_add) write of DN element invalid\n"
            "nodecust(bld_inter) address error PLC5 T4:4.DN\n\n"
            "nodecust *** ERROR ***\n         block writes of DIGITAL tags to files with "
            "multiword\n         elements not currently supported\n");
  const auto p = packets();
  ASSERT_EQ(p.size(), 4u);  // chain order: T (file type 4) before N (6)
  EXPECT_EQ(p[0].address, "$T4:2.ACC");
  EXPECT_EQ(p[0].op, 2);
  EXPECT_EQ(p[0].extent, 1);
  // A T element is three words long, and the data size covers the whole element, 3 * 2 = 6 bytes,
  // although the tag names one word of it.
  EXPECT_EQ(p[0].data_bytes, 6);
  EXPECT_EQ(p[0].entries[0].plc, 0);
  EXPECT_EQ(p[1].op, 2);
  EXPECT_EQ(p[1].address, "$N7:0");
  // N7:0, N7:1 and the three elements from N7:2 are contiguous, 1 + 1 + 3 = 5. N7:9 would fit the
  // limit but lies behind a gap, so it starts another packet.
  EXPECT_EQ(p[1].extent, 5);
  ASSERT_EQ(p[1].ntags, 3);
  EXPECT_EQ(p[1].entries[1].plc, 2);
  EXPECT_EQ(p[1].entries[2].plc, 4);
  EXPECT_EQ(p[1].entries[2].mask, 6);
  EXPECT_EQ(p[1].entries[2].caller, 4);
  EXPECT_EQ(p[1].entries[2].conv, 50);
  EXPECT_EQ(p[1].msg_bytes, 6);
  EXPECT_EQ(p[1].caller_bytes, 12);
  EXPECT_EQ(p[1].entries[0].conv, 0);
  EXPECT_EQ(p[2].address, "$N7:9");
  EXPECT_EQ(p[3].op, 0);
  EXPECT_EQ(p[3].address, "$PD10:3.SWM");
  EXPECT_EQ(p[3].data_bytes, 164);
  EXPECT_EQ(p[3].caller_bytes, 2);
  EXPECT_EQ(p[3].entries[0].mask, 0);
  EXPECT_EQ(p[3].entries[0].conv, 15);
}

// Each tag gets a packet of its own here. How a bit is written depends on address and family: the
// same N7:3/5 keeps its bit in the address text with op 6 on family 4, but on family 2 it becomes
// the word address with a mask and op 4.
TEST_F(Builders, ExceptionWriteBitOperations) {
  station(1, 4, "AB:P5");
  station(2, 2, "AB:P3");
  tag(0, 1, 1, "N7:3/5");
  tag(0, 2, 2, "N7:3/5");
  tag(0, 3, 1, "PD9:1.MO");
  tag(1, 4, 1, "T4:1.PRE");
  tag(0, 5, 1, "T4:1/3");
  tag(0, 6, 1, "017/3");
  EXPECT_EQ(run(exception_write), "");
  const auto p = packets();
  ASSERT_EQ(p.size(), 6u);
  // chain order: station 1's word address, then by file type (T, N, PD) and
  // sub-element; station 2 last
  EXPECT_EQ(p[0].op, 6);
  // A word address is written without "$" and without its leading zero.
  EXPECT_EQ(p[0].address, "17/3");
  EXPECT_EQ(p[1].op, 4);
  EXPECT_EQ(p[1].address, "$T4:1");
  EXPECT_EQ(p[1].entries[0].mask, 8);
  EXPECT_EQ(p[2].op, 2);
  EXPECT_EQ(p[2].address, "$T4:1.PRE");
  EXPECT_EQ(p[2].data_bytes, 6);
  EXPECT_EQ(p[2].entries[0].conv, 0);
  EXPECT_EQ(p[3].op, 6);
  EXPECT_EQ(p[3].address, "$N7:3/5");
  EXPECT_EQ(p[3].entries[0].mask, 0x20);
  EXPECT_EQ(p[3].entries[0].conv, 15);
  EXPECT_EQ(p[3].caller_bytes, 2);
  EXPECT_EQ(p[4].op, 0);
  EXPECT_EQ(p[4].address, "$PD9:1.MO");
  EXPECT_EQ(p[4].entries[0].mask, 0);
  EXPECT_EQ(p[4].data_bytes, 164);
  EXPECT_EQ(p[5].op, 4);
  EXPECT_EQ(p[5].address, "$N7:3");
  EXPECT_EQ(p[5].family, 2);
}

// The letter behind "/" in the station text decides whether a station takes part: C is refused, B
// and L pass. The letter addresses on stations 2 and 3 are then refused one by one, which is why
// that message appears twice.
TEST_F(Builders, UnsolicitedRouteFlags) {
  station(1, 4, "AB:KT/C");
  station(2, 4, "AB:KT/B");
  station(3, 4, "AB:KT/L");
  tag(1, 1, 1, "017");
  tag(1, 2, 2, "017");
  tag(1, 3, 2, "020");
  tag(1, 5, 2, "N7:0");  // a letter address never joins the word packet
  tag(1, 4, 3, "N7:0");
  const std::string out = run(unsolicited_read);
  EXPECT_EQ(out,
            "nodecust(unsolicited_read) invalid Port ID Flag: C\nonly /B and /L flags valid "
            "for unsolicited operations\n"
            "nodecust(unsolicited_read) only PLC-2 style addressing supported\n"
            "nodecust(unsolicited_read) only PLC-2 style addressing supported\n");
  const auto p = packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].op, 3);
  EXPECT_EQ(p[0].lsta, 2);
  EXPECT_EQ(p[0].address, "17");
  // Word addresses are octal: 017 is 15 and 020 is 16, so the two are neighbours. They give an
  // extent of 2, with the second tag 2 bytes in.
  EXPECT_EQ(p[0].extent, 2);
  EXPECT_EQ(p[0].ntags, 2);
  EXPECT_EQ(p[0].entries[1].plc, 2);
}

// With `kt` set, the station text is read as a number and goes into the header's KT word. "12" is
// outside 1..9, so it is reported and replaced by 1, and the packet is still made.
TEST_F(Builders, KtPrefixInTheDsHeader) {
  ctx_.kt = 1;
  station(1, 4, "4");
  station(2, 4, "12");
  tag(1, 1, 1, "N7:0");
  tag(1, 2, 2, "N7:0");
  const std::string out = run(block_read);
  EXPECT_EQ(out, "The KT prefix out of range (12) in Logical station Info table, must be 1..9");
  const auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].kt, 4);
  EXPECT_EQ(p[1].kt, 1);
}

// Checks the conversion code for combinations of operation, tag kind, data type and family. The
// family matters for some types: an analog block read of PT_FLT gives 24 for family 3, 27 for 5
// and 30 for 6. The code 255 marks a combination without a conversion.
TEST_F(Builders, ConversionCodes) {
  struct C {
    int op, kind, type, family, code;
  };
  const C cases[] = {
      {OP_BLOCK_READ, TK_ANALOG, PT_INT2, 4, 33},   {OP_BLOCK_READ, TK_ANALOG, PT_INT4, 2, 59},
      {OP_BLOCK_READ, TK_ANALOG, PT_INT4, 6, 36},   {OP_BLOCK_READ, TK_ANALOG, PT_FLT, 3, 24},
      {OP_BLOCK_READ, TK_ANALOG, PT_FLT, 6, 30},    {OP_BLOCK_READ, TK_ANALOG, PT_FLT, 5, 27},
      {OP_BLOCK_WRITE, TK_ANALOG, PT_INT4, 2, 56},  {OP_EXCEPTION_WRITE, TK_ANALOG, PT_FLT, 6, 7},
      {OP_BLOCK_WRITE, TK_ANALOG, PT_UBCD, 4, 4},   {OP_BLOCK_READ, TK_FLOAT, PT_BCD3, 4, 9},
      {OP_UNSOLICITED_READ, TK_FLOAT, PT_FLT, 6, 62}, {OP_BLOCK_READ, TK_FLOAT, PT_FLT, 6, 31},
      {OP_UNSOLICITED_READ, TK_FLOAT, PT_FLT, 4, 28}, {OP_BLOCK_WRITE, TK_FLOAT, PT_FLT, 4, 22},
      {OP_BLOCK_READ, TK_LONG, PT_BCD4, 4, 13},     {OP_BLOCK_WRITE, TK_LONG, PT_INT4, 3, 57},
      {OP_BLOCK_WRITE, TK_LONG, PT_FLT, 6, 46},     {OP_UNSOLICITED_READ, TK_LONG, PT_FLT, 6, 32},
      {OP_BLOCK_READ, TK_DIGITAL, PT_BIN, 4, 14},   {OP_EXCEPTION_WRITE, TK_DIGITAL, PT_DIG, 4, 15},
      {OP_BLOCK_READ, TK_MESSAGE, PT_ST, 4, 54},    {OP_BLOCK_WRITE, TK_MESSAGE, PT_STRUCT, 4, 52},
      {OP_BLOCK_READ, TK_MESSAGE, PT_INT2, 4, 255}, {OP_BLOCK_READ, TK_ANALOG, PT_BIN, 4, 255},
      {OP_BLOCK_READ, 9, PT_INT2, 4, 255},
  };
  StationRec s{};
  for (const C& c : cases) {
    s.family = static_cast<uint16_t>(c.family);
    // data_type_code reads the family from the current station and the operation from the context,
    // so both must be set before the call.
    ctx_.st.current = &s;
    ctx_.op = c.op;
    TagNode n{};
    n.kind = static_cast<int16_t>(c.kind);
    n.data_type = static_cast<int16_t>(c.type);
    // A word address stands for the station's own family, so c.family decides the result. A letter
    // style would bring in a family of its own.
    n.style = STYLE_WORD;
    EXPECT_EQ(data_type_code(&ctx_, &n), c.code) << c.op << " " << c.kind << " " << c.type
                                                 << " " << c.family;
  }
  // `s` lives on this test's stack, so the pointer is cleared before TearDown works on the
  // context.
  ctx_.st.current = nullptr;
}

// Elements 5, 3, 3, 5 go in as a, b, c, d. b goes before a, and c, equal to b, goes before b. d
// equals the tail a and is appended after it. The order of equal nodes therefore depends on where
// they land, and it decides the order of entries in a packet.
TEST_F(Builders, EqualNodesLaterInsertedInsideComeFirst) {
  TagNode a{}, b{}, c{}, d{};
  a.element = 5;
  b.element = 3;
  c.element = 3;
  d.element = 5;
  // -1 means no bit. With all other fields zero, the element alone decides the order.
  a.bit = b.bit = c.bit = d.bit = -1;
  insert_node(&ctx_, &a, 0);
  insert_node(&ctx_, &b, 0);
  insert_node(&ctx_, &c, 0);
  insert_node(&ctx_, &d, 0);
  std::vector<const TagNode*> order;
  for (const TagNode* n = ctx_.head[0]; n; n = n->next) order.push_back(n);
  EXPECT_EQ(order, (std::vector<const TagNode*>{&c, &b, &a, &d}));
  ctx_.head[0] = ctx_.tail[0] = nullptr;  // stack nodes: not freed
}

// Number 4 occurs twice with another station between, so comparing neighbours in input order would
// miss it. The whole table is refused: the count stays 0 and even a listed station is not found.
TEST_F(Builders, DuplicateStations) {
  StationRec* recs = static_cast<StationRec*>(calloc(3, sizeof(StationRec)));
  recs[0].lsta = 4;
  recs[1].lsta = 2;
  recs[2].lsta = 4;
  EXPECT_EQ(station_table_set(&ctx_, recs, 3), 5);
  EXPECT_EQ(ctx_.st.count, 0);
  EXPECT_EQ(find_lsta(&ctx_, 4), -1);
}

}  // namespace

namespace {

// The buffer is filled with 'A' and the type word is 0x4141, so there is no zero byte right behind
// the 22-character address. A decoder that looked for a terminator instead of stopping at the
// field's end would run on into the type.
TEST(Records, TagAddressStopsAtItsField) {
  uint8_t b[TAG_RECORD_SIZE];
  memset(b, 'A', sizeof b);
  ct_put_u16(b, 1);
  ct_put_u32(b + 2, 0x00070003);
  ct_put_u16(b + 6, 12);
  memcpy(b + 8, "N7:0000000000000000001", 22);  // 22 characters, no terminator
  ct_put_u16(b + 30, 0x4141);
  TagRec r;
  tag_record_decode(&r, b);
  EXPECT_STREQ(r.address, "N7:0000000000000000001");
  EXPECT_EQ(r.data_type, 0x4141);
  EXPECT_EQ(r.tag_id, 0x00070003u);
  EXPECT_EQ(r.lsta, 12);
  uint8_t again[TAG_RECORD_SIZE];
  tag_record_encode(again, &r);
  // The round trip must give back every byte, which also shows that the encoder writes no
  // terminator over the type word.
  EXPECT_EQ(memcmp(again, b, sizeof b), 0);
}

TEST(Records, StationAndHeaderFields) {
  uint8_t b[STATION_RECORD_SIZE];
  // Each byte is 0x30 plus its offset, so a decoded value tells where it was read: lsta 0x3736
  // comes from bytes 6 and 7, and family 0x5D5C from 44 and 45.
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(0x30 + i);
  StationRec s;
  station_decode(&s, b);
  EXPECT_EQ(s.lsta, 0x3736);
  EXPECT_EQ(s.port, 0x3938);
  // The text fills bytes 10 to 41 with no zero among them, so all 32 characters must be kept and
  // the decoder must add the terminator itself.
  EXPECT_EQ(strlen(s.text), 32u);
  EXPECT_EQ(s.text[0], 0x3A);
  EXPECT_EQ(s.address, 0x5B5A);
  EXPECT_EQ(s.family, 0x5D5C);
  uint8_t again[STATION_RECORD_SIZE];
  station_encode(again, &s);
  EXPECT_EQ(memcmp(again, b, sizeof b), 0);

  uint8_t h[DEVICE_HEADER_SIZE];
  // Here each byte equals its offset. read[0].tag_id starts at 14 and read[3].tag_id at 14 + 3 * 6
  // = 32, so the slots are 6 bytes apart.
  for (size_t i = 0; i < sizeof h; ++i) h[i] = static_cast<uint8_t>(i);
  DeviceHeader d;
  device_header_decode(&d, h);
  EXPECT_EQ(d.unsolicited, 0x0706);
  EXPECT_EQ(d.exception, 0x0908);
  EXPECT_EQ(d.read[0].value, 0x0D0C);
  EXPECT_EQ(d.read[0].tag_id, 0x11100F0Eu);
  EXPECT_EQ(d.read[3].tag_id, 0x23222120u);
  EXPECT_EQ(d.word36, 0x2524);
  EXPECT_EQ(d.write[0].tag_id, 0x2B2A2928u);
  // Byte 62 + 17 = 79, which shows that the carried bytes start at offset 62.
  EXPECT_EQ(d.carried62[17], 79);
  uint8_t out[DEVICE_HEADER_SIZE];
  device_header_encode(out, &d);
  EXPECT_EQ(memcmp(out, h, sizeof h), 0);
  // An id names a tag only if neither of its 16-bit halves is 0xFFFF, so both halves are tried.
  EXPECT_TRUE(fr_is_tag(0x00010002u));
  EXPECT_FALSE(fr_is_tag(0xFFFF0002u));
  EXPECT_FALSE(fr_is_tag(0x0001FFFFu));
}

}  // namespace
