// The sample's logging domain PLANT as tabmill writes it: sqlrun builds the
// configuration database from sample.sql and plant.sql, tabmill writes
// plant/ct/valscribe.ct with the sample's script valscribe.tmg, and the
// file is read back with the logger's record codecs, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "logger/valscribe/vsct.h"
#include "examples/tests/sample_tables.h"
#include "testing/kxtest.h"

namespace {

// Fixture for the log job test; its build runs before each test body. The test opens the table
// file once and walks its three tables in file order: the job with its tags, the option record,
// then the dynamic record. Selecting a table fills ct.entry and directs the reads that follow, so
// each selection comes first. Sizes are asserted before a read because the read calls get a bare
// buffer without its length. Records are decoded, compared by field, then encoded again and
// compared with the bytes read.
class PlantDomain : public SampleTables {
 protected:
  void SetUp() override { build({"sample.sql", "plant.sql"}); }
};

TEST_F(PlantDomain, TabmillWritesTheLogJobs) {
  CtFile ct{};
  ASSERT_EQ(ct_open(&ct, (app + "/plant/ct").c_str(), "valscribe.ct"), CT_OK);
  ASSERT_EQ(ct.table_count, 3u);

  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.type, VS_CT_JOB);
  EXPECT_STREQ(ct.entry.name, "PLANTLOG");
  ASSERT_EQ(ct.entry.header_size, VS_JOB_SIZE);
  ASSERT_EQ(ct.entry.record_size, VS_TAG_SIZE);
  uint8_t head[VS_JOB_SIZE];
  ASSERT_EQ(ct_read_table_header(&ct, head), CT_OK);
  VsJobRecord job{};
  vs_decode_job(&job, head);
  EXPECT_EQ(job.send_mbx, id("HISTMBX"));
  EXPECT_STREQ(job.database, "HIST");
  EXPECT_STREQ(job.schema, "PLANTLOG");
  EXPECT_STREQ(job.table, "PLANTLOG");
  // Shared by all the encode calls below, so it must hold the largest record any of them writes.
  uint8_t again[VS_TAG_SIZE > VS_JOB_SIZE ? VS_TAG_SIZE : VS_JOB_SIZE];
  vs_encode_job(again, &job);
  // Catches what the field checks cannot: a byte that the decoder drops and the encoder does not
  // restore.
  EXPECT_EQ(memcmp(again, head, VS_JOB_SIZE), 0);

  struct Want {
    const char* name;
    uint32_t count;
    uint16_t unit, exception;
  };
  // Row i is compared with record i, so the order here is the record order: PL_BEAT, record 1,
  // must have count 2 and exception 0.
  const Want want[] = {{"SECTIME", 0, 0, 1}, {"PL_BEAT", 2, 0, 0}};
  ASSERT_EQ(ct.entry.record_count, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t rec[VS_TAG_SIZE];
    ASSERT_EQ(ct_read_record(&ct, rec, i), CT_OK);
    VsTagRecord r{};
    vs_decode_tag(&r, rec);
    EXPECT_EQ(r.tag, id(want[i].name));
    EXPECT_TRUE(vs_no_tag(r.trigger));
    EXPECT_EQ(r.count, want[i].count);
    EXPECT_EQ(r.unit, want[i].unit);
    EXPECT_EQ(r.exception, want[i].exception);
    EXPECT_STREQ(r.name, want[i].name);
    EXPECT_STREQ(r.trigger_name, "");
    vs_encode_tag(again, &r);
    EXPECT_EQ(memcmp(again, rec, VS_TAG_SIZE), 0) << i;
  }

  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  EXPECT_EQ(ct.entry.type, VS_CT_OPTION);
  ASSERT_EQ(ct.entry.record_size, VS_OPTION_SIZE);
  ASSERT_EQ(ct.entry.record_count, 1u);
  uint8_t opt[VS_OPTION_SIZE];
  ASSERT_EQ(ct_read_record(&ct, opt, 0), CT_OK);
  VsOptionRecord o{};
  vs_decode_option(&o, opt);
  EXPECT_STREQ(o.schema, "PLANTLOG");
  EXPECT_EQ(o.max_records, 1000u);
  vs_encode_option(again, &o);
  EXPECT_EQ(memcmp(again, opt, VS_OPTION_SIZE), 0);

  ASSERT_EQ(ct_select_table(&ct, 2), CT_OK);
  EXPECT_EQ(ct.entry.type, VS_CT_DYN);
  ASSERT_EQ(ct.entry.record_size, VS_DYN_SIZE);
  ASSERT_EQ(ct.entry.record_count, 1u);
  uint8_t dyn[VS_DYN_SIZE];
  ASSERT_EQ(ct_read_record(&ct, dyn, 0), CT_OK);
  VsDynRecord d{};
  vs_decode_dyn(&d, dyn);
  EXPECT_EQ(d.command, id("VS_CMD"));
  EXPECT_EQ(d.result, id("VS_RESULT"));
  // The one tag of the five left unassigned, so it is tested for the no-tag value and not against
  // an id.
  EXPECT_TRUE(vs_no_tag(d.file_name));
  EXPECT_EQ(d.save, id("VS_SAVE"));
  EXPECT_EQ(d.reload, id("VS_RELOAD"));
  vs_encode_dyn(again, &d);
  EXPECT_EQ(memcmp(again, dyn, VS_DYN_SIZE), 0);
  ct_close(&ct);
}

}  // namespace
