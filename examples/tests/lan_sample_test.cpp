// The sample's remote LAN station as tabmill writes it for the domain PLANT:
// sqlrun builds the configuration database from sample.sql, plant.sql and
// stations.sql, tabmill writes plant/ct/netwharf.ct (the tags published to
// the group FIELD) and plant/ct/kxlanmon.ct (the station's monitor tags)
// with the sample's scripts, and both are read back with the receive
// task's record codecs, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ct/ct.h"
#include "lanrecv/config/netcfg.h"
#include "examples/tests/sample_tables.h"
#include "testing/kxtest.h"

namespace {

class LanSample : public SampleTables {
 protected:
  void SetUp() override { build({"sample.sql", "plant.sql", "stations.sql"}); }
};

TEST_F(LanSample, TabmillPublishesTheReceivedTagsToTheStationsGroup) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, (app + "/plant/ct").c_str(), "netwharf.ct"), CT_OK);
  ASSERT_EQ(ct.table_count, 1u);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_STREQ(ct.entry.name, "FIELDTAGS");
  ASSERT_EQ(ct.entry.header_size, static_cast<uint32_t>(NW_RECV_HEADER_SIZE));
  ASSERT_EQ(ct.entry.record_size, static_cast<uint32_t>(NW_RECV_RECORD_SIZE));
  uint8_t head[NW_RECV_HEADER_SIZE];
  ASSERT_EQ(ct_read_table_header(&ct, head), CT_OK);
  uint8_t group[NW_RECV_HEADER_SIZE] = {'F', 'I', 'E', 'L', 'D'};
  EXPECT_EQ(memcmp(head, group, sizeof group), 0);

  struct Want {
    const char* tag;
    const char* alias;
  };
  const Want want[] = {{"FLOW", ""}, {"OUTSIDE", "AIRTEMP"}};
  ASSERT_EQ(ct.entry.record_count, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t rec[NW_RECV_RECORD_SIZE], again[NW_RECV_RECORD_SIZE];
    ASSERT_EQ(ct_read_record(&ct, rec, i), CT_OK);
    NwRecvRecord r{};
    nw_decode_recv_record(&r, rec);
    EXPECT_EQ(r.id, id(want[i].tag));
    EXPECT_STREQ(r.name, want[i].tag);
    EXPECT_STREQ(r.alias, want[i].alias);
    nw_encode_recv_record(again, &r);
    EXPECT_EQ(memcmp(again, rec, sizeof rec), 0) << i;
  }
  ct_close(&ct);
}

TEST_F(LanSample, TabmillNamesTheStationsMonitorTags) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, (app + "/plant/ct").c_str(), "kxlanmon.ct"), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  ASSERT_EQ(ct.entry.record_size, static_cast<uint32_t>(NW_MON_RECORD_SIZE));
  ASSERT_EQ(ct.entry.record_count, 1u);
  uint8_t rec[NW_MON_RECORD_SIZE], again[NW_MON_RECORD_SIZE];
  ASSERT_EQ(ct_read_record(&ct, rec, 0), CT_OK);
  NwMonRecord r{};
  nw_decode_mon_record(&r, rec);
  EXPECT_STREQ(r.station, "FIELD1");
  const char* const tags[NW_MON_COUNT] = {"FD_STATE", "FD_PACKETS", "FD_NEXTSEQ",
                                          "FD_SEQERR", "FD_NETERR", "FD_MSG"};
  for (int k = 0; k < NW_MON_COUNT; ++k) EXPECT_EQ(r.ids[NW_MON_SLOT[k]], id(tags[k])) << tags[k];
  for (int slot : {0, 2, 4, 7, 9}) EXPECT_EQ(r.ids[slot], 0xFFFFFFFFu) << slot;
  nw_encode_mon_record(again, &r);
  EXPECT_EQ(memcmp(again, rec, sizeof rec), 0);
  ct_close(&ct);
}

}  // namespace
