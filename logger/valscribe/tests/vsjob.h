// Tests of the logger: the records of valscribe.ct a test writes, one job's
// head and the tags it logs on every change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "common/ct/ct.h"
#include "logger/valscribe/vsct.h"

// Adds table `name` to ct: a job that sends to mailbox `mbx` into table
// `table` of database Plant, created from schema LOGS. Use with
// ASSERT_NO_FATAL_FAILURE.
inline void vs_add_plant_job(CtFile* ct, const char* name, uint32_t mbx, const char* table) {
  ASSERT_EQ(ct_add_table(ct, name, VS_CT_JOB, VS_JOB_SIZE, VS_TAG_SIZE), CT_OK);
  VsJobRecord jr{};
  jr.send_mbx = mbx;
  snprintf(jr.database, sizeof jr.database, "Plant");
  snprintf(jr.schema, sizeof jr.schema, "LOGS");
  snprintf(jr.table, sizeof jr.table, "%s", table);
  uint8_t head[VS_JOB_SIZE];
  vs_encode_job(head, &jr);
  ASSERT_EQ(ct_write_table_header(ct, head), CT_OK);
}

// Writes record `at` of the current job: tag `tag`, named `name`, logged on
// every change (no trigger).
inline void vs_add_change_tag(CtFile* ct, uint32_t at, uint32_t tag, const char* name) {
  VsTagRecord r{};
  r.tag = tag;
  r.trigger = 0xFFFFFFFFu;
  r.exception = 1;
  snprintf(r.name, sizeof r.name, "%s", name);
  uint8_t rec[VS_TAG_SIZE];
  vs_encode_tag(rec, &r);
  ASSERT_EQ(ct_write_record(ct, rec, at), CT_OK);
}
