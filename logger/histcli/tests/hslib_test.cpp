// The historian client against a real histsrv on a real kernel database:
// the logger's requests, bodies in parts, row blocks of many messages with
// their per-row results, and a fetch whose reply comes in parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/kx.h"
#include "logger/histcli/hslib.h"
#include "logger/histsrv/tests/hsrapp.h"
#include "logger/histsrv/tests/hsrclient.h"
#include "testing/kxtest.h"

namespace {

class HsLib : public hct::HistApp {
 protected:
  // The parameter area of an insert of (TAGNAME, LOGTIME, TAGVALUE) with a
  // text item of `text` bytes, for `rows` rows.
  HsDescArea* insert_area(int16_t text, int16_t rows) {
    HsDescArea* a = hs_alloc_area(3);
    EXPECT_NE(a, nullptr);
    a->items[0] = HsDescItem{3, text, 50, 12, nullptr, nullptr, nullptr};
    a->items[1] = HsDescItem{4, 4, 52, 14, nullptr, nullptr, nullptr};
    a->items[2] = HsDescItem{2, 8, 51, 20, nullptr, nullptr, nullptr};
    EXPECT_EQ(hs_alloc_area_data(a, rows), 0);
    return a;
  }
  void set_row(HsDescArea* a, int r, const std::string& name, int32_t seconds, double value) {
    HsDescItem* it = a->items;
    snprintf(reinterpret_cast<char*>(it[0].data) + static_cast<size_t>(r) * it[0].length, it[0].length, "%s",
             name.c_str());
    memcpy(it[1].data + static_cast<size_t>(r) * 4, &seconds, 4);
    memcpy(it[2].data + static_cast<size_t>(r) * 8, &value, 8);
  }
  // "S:K" of each journal line of a kind, in order.
  std::vector<std::string> ids(const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(kxt::read_file(journal));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(kind + " ", 0) != 0) continue;
      std::istringstream words(line);
      std::string k, fn, id;
      words >> k >> fn >> id;
      out.push_back(fn + " " + id);
    }
    return out;
  }
};

// OPEN, DSQL, SCHM, PREP, EXEC of 3 rows, COMM, CLST, CLOS: the journal
// shows each request under session x 65536 + slot from the task, and
// sqlrun shows the rows.
TEST_F(HsLib, TheLoggersRequestsReachTheHistorian) {
  kxt::Child* h = start();
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_result() << " " << hs_last_text();
  EXPECT_EQ(c->flags, 0x3000);
  EXPECT_EQ(c->hist_tid, kx_name_to_id(me, "histsrv"));
  const std::string ins = "LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)";
  HsDescArea* p = nullptr;
  HsDescArea* o = nullptr;
  EXPECT_EQ(hs_describe_sql(c, ins.c_str(), &p, &o), HSNOTABLE);
  EXPECT_STRNE(hs_last_text(), "");  // the historian's own text
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0) << hs_last_text();
  ASSERT_EQ(hs_describe_sql(c, ins.c_str(), &p, &o), 0) << hs_last_text();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(o, nullptr);
  ASSERT_EQ(p->item_count, 3);
  EXPECT_STREQ(p->items[0].name, "TAGNAME");
  hs_free_area(p);

  HsDescArea* a = insert_area(13, 3);
  for (int r = 0; r < 3; ++r) set_row(a, r, "V" + std::to_string(r + 1), 600000000 + r, r * 0.5);
  a->rows_used = 3;
  HsStatement* s = hs_prepare(c, ins.c_str(), a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  ASSERT_EQ(hs_execute(s, nullptr), 0) << hs_last_text();
  int16_t row, result;
  uint32_t code;
  EXPECT_EQ(hs_next_row_result(0, &row, &result, &code), 4);  // no row failed
  ASSERT_EQ(hs_commit(c, nullptr), 0);
  EXPECT_EQ(sql("SELECT TAGNAME FROM T"), (std::vector<std::string>{"V1", "V2", "V3"}));
  const int session = c->session;
  EXPECT_EQ(hs_close_statement(s, nullptr), 0);
  // Without an error callback the close waits for its reply.
  const HsCallback was = hs_set_error_callback(nullptr);
  EXPECT_EQ(hs_close(c), 0);
  hs_set_error_callback(was);
  hs_free_area(a);
  stop(h);

  const std::vector<std::string> got = ids("req");
  ASSERT_EQ(got.size(), 9u);
  const std::vector<std::string> fns = {"OPEN", "DSQL", "SCHM", "DSQL", "PREP", "EXEC", "COMM", "CLST", "CLOS"};
  int first_slot = -1;
  for (size_t i = 0; i < fns.size(); ++i) {
    const std::string& g = got[i];
    EXPECT_EQ(g.substr(0, g.find(' ')), fns[i]) << i;
    const std::string id = g.substr(g.find(' ') + 1);
    EXPECT_EQ(id.substr(0, id.find(':')), std::to_string(session)) << g;
    const int slot = std::stoi(id.substr(id.find(':') + 1));
    if (i == 0) first_slot = slot;
    EXPECT_EQ(slot, (first_slot + static_cast<int>(i)) % 100) << g;
  }
  EXPECT_NE(kxt::read_file(journal).find("req OPEN " + std::to_string(session) + ":" + std::to_string(first_slot) +
                                         " sender " + std::to_string(me)),
            std::string::npos);
}

// A body of 130000 bytes leaves as 60008, 60008 and 10008 bytes with part
// headers (2, total), (1, total), (0, total) and the same header.
TEST_F(HsLib, LongBodiesLeaveInParts) {
  const uint32_t sink = tag("REPLY2");
  ASSERT_EQ(kx_set_owner_mbx(me, sink, 1), 0);
  HsConnection c{};
  c.tid = static_cast<uint16_t>(me);
  c.hist_mbx = sink;
  c.reply_mbx = reply;
  std::string body(130000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  kx_mbxdesc d{};
  d.text = body.data();
  d.hdr[6] = FNC_HS_EXEC;
  d.hdr[8] = 5;
  ASSERT_EQ(hs_send_parts(&c, &d, 130000), 0);
  EXPECT_EQ(d.text, body.data());
  std::string whole;
  const uint32_t lengths[] = {60008, 60008, 10008};
  for (uint32_t k = 0; k < 3; ++k) {
    std::string buf(70000, '\0');
    kx_mbxdesc in{};
    in.text = buf.data();
    in.cap = 65535;
    ASSERT_EQ(kx_read_mbx(me, sink, &in, 0), 0);
    ASSERT_EQ(in.len, lengths[k]);
    uint32_t rem, total;
    memcpy(&rem, buf.data(), 4);
    memcpy(&total, buf.data() + 4, 4);
    EXPECT_EQ(rem, 2 - k);
    EXPECT_EQ(total, 130000u);
    EXPECT_EQ(in.hdr[6], FNC_HS_EXEC);
    EXPECT_EQ(in.hdr[8], 5);
    EXPECT_EQ(in.hdr[12] | (in.hdr[13] << 8), me);
    whole += buf.substr(8, in.len - 8);
  }
  EXPECT_EQ(whole, body);
}

// With all 8 of the historian's slots for bodies in parts held by a live
// client within -w, an execute of 4000 rows (one message in two parts) is
// answered "not taken": every row is named not taken, no per-row result is
// given and nothing is stored. A block in one message is taken as ever,
// and the count of rows not taken is 0 again; one whose write fails is
// not taken.
TEST_F(HsLib, AnExecuteNotTakenNamesItsRows) {
  kxt::Child* h = start({"-w", "3600000"});
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0) << hs_last_text();
  constexpr int16_t kRows = 4000;
  HsDescArea* a = insert_area(13, kRows);
  for (int r = 0; r < kRows; ++r) set_row(a, r, "N" + std::to_string(r), 600000000 + r, 1.0);
  HsStatement* s = hs_prepare(c, hct::kInsert.c_str(), a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  hct::Requester holder(me, tag("REPLY2"), hist, 23);
  const std::string first = hct::Body().u32(1).u32(120000).raw(std::string(60000, '\0')).b;
  for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(holder.write_raw(hct::EXEC, 0x00E60000u + k, first), 0);
  a->rows_used = kRows;
  EXPECT_EQ(hs_execute(s, nullptr), HSNOTTAKEN) << hs_last_text();
  EXPECT_EQ(hs_rows_not_taken(), kRows);
  int16_t row = 0, result = 0;
  uint32_t code = 0;
  EXPECT_EQ(hs_next_row_result(0, &row, &result, &code), 4);
  a->rows_used = 3;
  EXPECT_EQ(hs_execute(s, nullptr), 0) << hs_last_text();
  EXPECT_EQ(hs_rows_not_taken(), 0);
  EXPECT_EQ(hs_commit(c, nullptr), 0) << hs_last_text();
  EXPECT_EQ(sql("SELECT TAGNAME FROM T").size(), 3u);
  // A request that cannot be written (its mailbox is no mailbox) is not
  // taken either.
  const uint32_t mailbox = c->hist_mbx;
  c->hist_mbx = tag("COMMITS");
  EXPECT_EQ(hs_execute(s, nullptr), -1);
  EXPECT_EQ(hs_rows_not_taken(), 3);
  c->hist_mbx = mailbox;
  EXPECT_EQ(hs_close(c), 0);
  hs_free_area(a);
  stop(h);
}

// 20000 rows of 100 bytes go in messages of at most 6144 rows; a unique
// index refusing row 6149 is reported as row 6149; a fetch of them all
// comes back in parts and is put together.
TEST_F(HsLib, RowBlocksAcrossMessagesAndALargeFetch) {
  kxt::Child* h = start();
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0);
  HsStatement* ix = hs_prepare(c, "CREATE UNIQUE INDEX TN ON T (TAGNAME)", nullptr, nullptr);
  ASSERT_NE(ix, nullptr) << hs_last_text();
  ASSERT_EQ(hs_execute(ix, nullptr), 0) << hs_last_text();
  HsDescArea* a = insert_area(85, 20000);
  ASSERT_EQ(hs_row_size(a), 100u);
  ASSERT_EQ(hs_rows_per_message(a), 6144);
  for (int r = 0; r < 20000; ++r) set_row(a, r, r == 6148 ? "N1" : "N" + std::to_string(r + 1), r, r);
  a->rows_used = 20000;
  HsStatement* s = hs_prepare(c, "LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)", a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  EXPECT_EQ(hs_execute(s, nullptr), HSDBERROR);
  int16_t row, result;
  uint32_t code;
  ASSERT_EQ(hs_next_row_result(0, &row, &result, &code), 2);
  EXPECT_EQ(row, 6149);
  EXPECT_EQ(result, HSDBERROR);
  EXPECT_EQ(hs_next_row_result(1, &row, &result, &code), 3);
  ASSERT_EQ(hs_commit(c, nullptr), 0);

  HsDescArea* out = hs_alloc_area(1);
  out->items[0] = HsDescItem{3, 13, 50, 12, nullptr, nullptr, nullptr};
  ASSERT_EQ(hs_alloc_area_data(out, 20000), 0);
  HsStatement* sel = hs_prepare(c, "SELECT TAGNAME FROM T", nullptr, out);
  ASSERT_NE(sel, nullptr) << hs_last_text();
  ASSERT_EQ(hs_execute(sel, nullptr), 0);
  EXPECT_EQ(hs_fetch(sel, 20000), 19999) << hs_last_text();
  EXPECT_STREQ(reinterpret_cast<char*>(out->items[0].data), "N1");
  EXPECT_STREQ(reinterpret_cast<char*>(out->items[0].data) + 13 * 19998, "N20000");
  EXPECT_EQ(hs_close(c), 0);
  hs_free_area(a);
  hs_free_area(out);
  stop(h);

  std::vector<std::string> rows;
  std::istringstream in(kxt::read_file(journal));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("req EXEC ", 0) == 0) rows.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "6144", "6144", "6144", "1568", "0"}));
  EXPECT_NE(kxt::read_file(journal).find(" rows 19999 result 8"), std::string::npos);
}

// The longest body a mailbox of so many bytes takes whole: one message of
// at most 60000 bytes, or parts of 60008 bytes, each with the mailbox's own
// 30 bytes beside it.
TEST(HsRoom, BodiesFitTheMailboxWhole) {
  const struct {
    uint32_t room;
    size_t body;
  } cases[] = {{0, SIZE_MAX},       {30, 0},          {1024, 994},          {40960, 40930},
               {60030, 60000},      {60040, 60000},   {61440, 61364},       {1048576, 1047892}};
  for (const auto& c : cases) EXPECT_EQ(hs_body_room(c.room), c.body) << c.room;
}

// A historian mailbox of 8 KB: an execute of 1000 rows of up to 100 bytes
// goes in messages that each fit it, every row stored once. The limit
// cut to 4 KB after the open: the first execute finds the mailbox full
// (its rows not taken), the next one is sized to the new limit.
TEST_F(HsLib, ExecuteMessagesFitTheHistoriansMailbox) {
  uint16_t kb = 8;
  ASSERT_EQ(kx_limit_mbx(me, 1, &hist, 1, &kb), 0);
  kxt::Child* h = start();
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  EXPECT_EQ(c->room, 8192u);
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0) << hs_last_text();
  HsDescArea* a = insert_area(85, 1000);
  ASSERT_EQ(hs_row_size(a), 100u);
  for (int r = 0; r < 1000; ++r) set_row(a, r, "N" + std::to_string(r), r, r);
  a->rows_used = 1000;
  HsStatement* s = hs_prepare(c, hct::kInsert.c_str(), a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  EXPECT_EQ(hs_execute(s, nullptr), 0) << hs_last_text();
  EXPECT_EQ(hs_rows_not_taken(), 0);
  EXPECT_EQ(hs_commit(c, nullptr), 0) << hs_last_text();
  kb = 4;
  ASSERT_EQ(kx_limit_mbx(me, 1, &hist, 1, &kb), 0);
  for (int r = 0; r < 1000; ++r) set_row(a, r, "M" + std::to_string(r), r, r);
  EXPECT_EQ(hs_execute(s, nullptr), -1);
  EXPECT_EQ(hs_rows_not_taken(), 1000);
  EXPECT_EQ(c->room, 4096u);
  EXPECT_EQ(hs_execute(s, nullptr), 0) << hs_last_text();
  EXPECT_EQ(hs_commit(c, nullptr), 0) << hs_last_text();
  EXPECT_EQ(sql("SELECT TAGNAME FROM T").size(), 2000u);
  EXPECT_EQ(hs_close(c), 0);
  hs_free_area(a);
  stop(h);
  // Each EXEC message fit the limit of its time, with the mailbox's 30
  // bytes (8 KB until the first commit, 4 KB after it); the rows went in
  // several messages each time.
  std::istringstream in(kxt::read_file(journal));
  int execs[2] = {0, 0}, phase = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("req COMM ", 0) == 0) phase = 1;
    if (line.rfind("req EXEC ", 0) != 0) continue;
    ++execs[phase];
    const size_t at = line.find(" bytes ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_LE(std::stol(line.substr(at + 7)) + 30, phase == 0 ? 8192 : 4096) << line;
  }
  EXPECT_GE(execs[0], 2);
  EXPECT_GT(execs[1], execs[0]);
}

// A mailbox of 1 KB and rows of up to 1015 bytes: not one row fits a
// message the mailbox holds, so none is sent and every row is not taken
// (its caller keeps them).
TEST_F(HsLib, RowsLargerThanTheMailboxAreNotTaken) {
  uint16_t kb = 1;
  ASSERT_EQ(kx_limit_mbx(me, 1, &hist, 1, &kb), 0);
  kxt::Child* h = start();
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0) << hs_last_text();
  HsDescArea* a = insert_area(1000, 2);
  ASSERT_EQ(hs_row_size(a), 1015u);
  for (int r = 0; r < 2; ++r) set_row(a, r, "N" + std::to_string(r), r, r);
  a->rows_used = 2;
  HsStatement* s = hs_prepare(c, hct::kInsert.c_str(), a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  EXPECT_EQ(hs_execute(s, nullptr), -1);
  EXPECT_EQ(hs_rows_not_taken(), 2);
  EXPECT_EQ(hs_close(c), 0);
  hs_free_area(a);
  stop(h);
  EXPECT_EQ(kxt::read_file(journal).find("req EXEC "), std::string::npos);
}

// Bytes as hex digits, for the fixed replies of hsfake.
std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char ch : bytes) {
    snprintf(two, sizeof two, "%02x", ch);
    out += two;
  }
  return out;
}

std::vector<std::string> g_calls;
int16_t record_call(uint16_t function, int16_t result, uintptr_t arg) {
  g_calls.push_back(std::to_string(function) + " " + std::to_string(result) + " " + std::to_string(arg != 0));
  return result;
}

// A reply for another slot is dispatched to its callback while a
// synchronous request waits; a dispatched result 28 ends the wait; draining
// an empty mailbox returns at once. The historian here keeps each commit
// until the describe after it has arrived, so the commit's reply always
// comes during the describe's wait. It ends right after its last reply: a
// wait that then finds it dead still reads that reply, already queued.
TEST_F(HsLib, RepliesOfOtherSlotsAreDispatched) {
  const std::string prefix = hct::Body().u32(0).i16(0).raw(std::string(1, '\0')).b;
  const std::string open = prefix + hct::Body().u32(0x61610001).u16(0x3000).b;
  const std::string area = prefix + hct::Body().i16(1).item(3, 13, 50, 12).text("TAGNAME").b;
  kxt::Child fake({KX_HELPER_HSFAKE, std::to_string(hist), "1:" + hex(open), "HOLD", "H28:" + hex(prefix),
                   "C1:" + hex(area), "HOLD", "H0:" + hex(prefix), "C1:" + hex(area)});
  ASSERT_TRUE(fake.wait_line("ready"));
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  hs_drain(c);
  EXPECT_EQ(hs_last_result(), 0);

  g_calls.clear();
  ASSERT_EQ(hs_commit(c, record_call), 0);
  EXPECT_EQ(hs_describe_table(c, "T"), nullptr);
  EXPECT_EQ(hs_last_result(), HSDBLINKFAIL);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"3 28 1"}));

  g_calls.clear();
  ASSERT_EQ(hs_commit(c, record_call), 0);  // drains the describe's late reply first
  HsDescArea* a = hs_describe_table(c, "T");
  ASSERT_NE(a, nullptr) << hs_last_text();
  EXPECT_EQ(a->item_count, 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"3 0 1"}));
  hs_free_area(a);
  kxt::ExitStatus st = fake.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(hs_close(c), 0);  // nobody reads it any more
}

// Replies cut in half (histsrv -g) give result 18, never a read past them.
TEST_F(HsLib, TruncatedRepliesAreProtocolErrors) {
  kxt::Child* h = start({"-g", "DESC", "-g", "DSQL", "-g", "PREP"});
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0);
  EXPECT_EQ(hs_describe_table(c, "T"), nullptr);
  EXPECT_EQ(hs_last_result(), HSUNKNOWN);
  EXPECT_NE(std::string(hs_last_text()).find("malformed reply"), std::string::npos) << hs_last_text();
  HsDescArea* p = nullptr;
  HsDescArea* o = nullptr;
  EXPECT_EQ(hs_describe_sql(c, "LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)", &p, &o), HSUNKNOWN);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(hs_prepare(c, "SELECT TAGNAME FROM T", nullptr, nullptr), nullptr);
  EXPECT_EQ(hs_last_result(), HSUNKNOWN);
  EXPECT_EQ(hs_commit(c, nullptr), 0);  // service goes on
  EXPECT_EQ(hs_close(c), 0);
  stop(h);
}

// Time-outs count changes of the tick tag (global tag 10) since the last
// message: 20 ticks, a reply for nobody, then 30 more before the wait gives
// up with 10. The tick writer advances one change at a time, each taken by
// this task before the next.
TEST_F(HsLib, TimeOutsCountTicksSinceTheLastMessage) {
  kxt::Child* h = start({"-q", "COMM"});
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  const int old = hs_set_timeout(30);
  uint32_t tick = tag("TICK");
  uint32_t done = tag("DONE");
  int32_t zero = 0;
  ASSERT_EQ(kx_write(me, &done, 1, &zero), 0);
  kx_clear_chng(me, &tick, 1);
  kxt::Child ticker({KX_HELPER_HSTICK, std::to_string(me), std::to_string(done), std::to_string(tick),
                     std::to_string(reply), "20"});
  EXPECT_EQ(hs_commit(c, nullptr), HSTIMEDOUT);
  EXPECT_NE(std::string(hs_last_text()).find("COMM(10,0): "), std::string::npos) << hs_last_text();
  int32_t one = 1;
  ASSERT_EQ(kx_write(me, &done, 1, &one), 0);
  EXPECT_TRUE(ticker.wait_line("consumed")) << ticker.output();
  EXPECT_NE(ticker.output().find("consumed 50\n"), std::string::npos) << ticker.output();
  kxt::ExitStatus st = ticker.wait();
  EXPECT_TRUE(st.exited && st.code == 0);

  // The timed-out slot is left aside; the next requests are served.
  HsDescArea* a = hs_describe_table(c, "T");
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(hs_last_result(), HSNOTABLE);
  hs_set_timeout(old);
  EXPECT_EQ(hs_close(c), 0);
  stop(h);
}

// With the time-out 0 a wait never counts ticks, also during an open: the
// historian answers late and a tick is pending all the while, yet the open
// and the commit get their replies and the tick is never taken.
TEST_F(HsLib, TimeOutZeroNeverTimesOut) {
  const int old = hs_set_timeout(0);
  uint32_t tick = tag("TICK");
  uint32_t done = tag("DONE");
  int32_t zero = 0;
  ASSERT_EQ(kx_write(me, &done, 1, &zero), 0);
  kx_clear_chng(me, &tick, 1);
  kxt::Child ticker({KX_HELPER_HSTICK, std::to_string(me), std::to_string(done), std::to_string(tick),
                     std::to_string(reply), "1000000"});
  kxt::Child* h = start({"-d", "300"});
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_result() << " " << hs_last_text();
  EXPECT_EQ(hs_commit(c, nullptr), 0) << hs_last_text();
  int32_t one = 1;
  ASSERT_EQ(kx_write(me, &done, 1, &one), 0);
  EXPECT_TRUE(ticker.wait_line("consumed")) << ticker.output();
  EXPECT_NE(ticker.output().find("consumed 0\n"), std::string::npos) << ticker.output();
  kxt::ExitStatus st = ticker.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  hs_set_timeout(old);
  EXPECT_EQ(hs_close(c), 0);
  stop(h);
}

std::vector<int> g_draws;
size_t g_draw_at = 0;
int scripted_random() { return g_draw_at < g_draws.size() ? g_draws[g_draw_at++] : 0; }

// A new session id is random; when it is taken, the one above the first
// connection with a gap after it (or above the last) is used, and the list
// stays ordered by session id.
TEST_F(HsLib, SessionIdsFillTheFirstGap) {
  struct Case {
    std::vector<int> open;  // sessions opened first, in this order
    int random;             // the id drawn for the new one
    int expected;
  };
  const Case cases[] = {{{1, 2, 5}, 2, 3}, {{1, 2, 3}, 3, 4}, {{4}, 4, 5}, {{7, 3}, 9, 9}};
  kxt::Child* h = start();
  // The first open of the process also draws the first slot: out of the way.
  HsConnection* warm = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(warm, nullptr) << hs_last_text();
  ASSERT_EQ(hs_close(warm), 0);
  const HsRandom was = hs_set_random(scripted_random);
  for (const Case& k : cases) {
    g_draws.clear();
    g_draw_at = 0;
    for (int id : k.open) g_draws.push_back(id - 1);
    g_draws.push_back(k.random - 1);
    std::vector<HsConnection*> conns;
    for (size_t i = 0; i <= k.open.size(); ++i) {
      conns.push_back(hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER"));
      ASSERT_NE(conns.back(), nullptr) << hs_last_text();
    }
    HsConnection* fresh = conns.back();
    EXPECT_EQ(fresh->session, k.expected) << k.random;
    // Ordered: every connection's successor has a higher id.
    std::vector<int> ids;
    HsConnection* head = conns[0];
    for (HsConnection* c : conns)
      if (c->session < head->session) head = c;
    for (HsConnection* c = head; c; c = c->next) ids.push_back(c->session);
    std::vector<int> sorted;
    for (HsConnection* c : conns) sorted.push_back(c->session);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, sorted) << k.random;
    for (HsConnection* c : conns) EXPECT_EQ(hs_close(c), 0);
  }
  hs_set_random(was);
  stop(h);
  EXPECT_NE(kxt::read_file(journal).find("req OPEN 3:"), std::string::npos);
}

// While an open waits, a reply under the new session id but another slot
// is an old one and is dropped, even with result 28 (which would end the
// wait if it were dispatched); the open takes the reply under its own id.
TEST_F(HsLib, AnOpenDropsOtherSlotsOfItsSession) {
  const std::string prefix = hct::Body().u32(0).i16(0).raw(std::string(1, '\0')).b;
  const std::string right = prefix + hct::Body().u32(0x72720001).u16(0x3000).b;
  kxt::Child fake({KX_HELPER_HSFAKE, std::to_string(hist), "HOLD", "X28:" + hex(prefix), "C1:" + hex(right)});
  ASSERT_TRUE(fake.wait_line("ready"));
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  EXPECT_EQ(c->handle, 0x72720001u);
  EXPECT_EQ(c->flags, 0x3000);
  kxt::ExitStatus st = fake.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(hs_close(c), 0);  // nobody reads it any more
}

// Reply decoding from byte fixtures: an area (a text item without class
// gets class 50, its declared length and room for the NUL) and reply rows
// with each indicator; anything cut short is refused.
TEST(HsDecode, AreasAndRowsFromBytes) {
  hct::Body b;
  b.i16(2).item(3, 12, 0, 0).text("NAME").item(4, 4, 52, 14).text("");
  const size_t area_end = b.b.size();
  b.raw(std::string("\x01\x01", 2)).text("pump").u32(7);            // row 0: values
  b.raw(std::string("\x02\x00", 2)).text("valve");                  // row 1: flagged text, null
  b.raw(std::string("\x03\x01", 2)).u32(9);                         // row 2: text untouched
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.b.data());
  size_t pos = 0;
  HsDescArea* a = nullptr;
  ASSERT_EQ(hs_get_area(bytes, b.b.size(), &pos, &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pos, area_end);
  ASSERT_EQ(a->item_count, 2);
  EXPECT_EQ(a->items[0].length, 13);
  EXPECT_EQ(a->items[0].attr1, 50);
  EXPECT_EQ(a->items[0].attr2, 12);
  EXPECT_STREQ(a->items[0].name, "NAME");
  EXPECT_EQ(a->items[1].name, nullptr);
  ASSERT_EQ(hs_alloc_area_data(a, 3), 0);
  memcpy(a->items[0].data + 26, "keep", 5);
  ASSERT_EQ(hs_get_rows(a, bytes, b.b.size(), &pos, 3, 0), 3);
  EXPECT_EQ(pos, b.b.size());
  const char* text = reinterpret_cast<const char*>(a->items[0].data);
  int32_t v[3];
  memcpy(v, a->items[1].data, sizeof v);
  EXPECT_STREQ(text, "pump");
  EXPECT_EQ(a->items[0].nulls[0], 0);
  EXPECT_EQ(v[0], 7);
  EXPECT_STREQ(text + 13, "valve");
  EXPECT_EQ(a->items[0].nulls[1], 1);
  EXPECT_EQ(a->items[1].nulls[1], -1);
  EXPECT_EQ(v[1], 0);
  EXPECT_STREQ(text + 26, "keep");
  EXPECT_EQ(v[2], 9);
  // Cut anywhere inside the rows: refused, never read past the end.
  for (size_t cut = area_end; cut < b.b.size(); ++cut) {
    std::string part = b.b.substr(0, cut);
    size_t at = area_end;
    EXPECT_EQ(hs_get_rows(a, reinterpret_cast<const uint8_t*>(part.data()), part.size(), &at, 3, 0), -1) << cut;
  }
  hs_free_area(a);
  for (size_t cut = 0; cut < area_end; ++cut) {
    size_t at = 0;
    HsDescArea* none = nullptr;
    EXPECT_NE(hs_get_area(bytes, cut, &at, &none), 0) << cut;
    EXPECT_EQ(none, nullptr);
  }
}

// A commit on a connection whose flags carry 4 sends nothing; an execute
// of 0 rows still sends one EXEC with row count 0.
TEST_F(HsLib, SkippedCommitsAndEmptyExecutes) {
  kxt::Child* h = start({"-F", "0x3004"});
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  EXPECT_EQ(c->flags, 0x3004);
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0);
  HsDescArea* a = insert_area(13, 4);
  a->rows_used = 0;
  HsStatement* s = hs_prepare(c, "LOG INTO T (TAGNAME, LOGTIME, TAGVALUE) VALUES (?,?,?)", a, nullptr);
  ASSERT_NE(s, nullptr) << hs_last_text();
  EXPECT_EQ(hs_execute(s, nullptr), 0);
  EXPECT_EQ(hs_commit(c, nullptr), 0);
  const HsCallback was = hs_set_error_callback(nullptr);
  EXPECT_EQ(hs_close(c), 0);
  hs_set_error_callback(was);
  hs_free_area(a);
  stop(h);
  EXPECT_EQ(journalled("req"), (std::vector<std::string>{"OPEN", "SCHM", "PREP", "EXEC", "CLST", "CLOS"}));
  EXPECT_NE(kxt::read_file(journal).find("req EXEC"), std::string::npos);
  std::vector<std::string> rows;
  std::istringstream in(kxt::read_file(journal));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("req EXEC ", 0) == 0) rows.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(rows, std::vector<std::string>{"0"});
}

// Notifications written by a second task reach a registered statement in
// order, found by its reference and checked against its handle; one with
// an unknown reference or another handle is dropped.
TEST_F(HsLib, NotificationsAreFetchedInOrder) {
  kxt::Child* h = start();
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  ASSERT_EQ(hs_create_from_schema(c, "LOGS", "T"), 0);
  HsDescArea* out = hs_alloc_area(1);
  out->items[0] = HsDescItem{3, 13, 50, 12, nullptr, nullptr, nullptr};
  ASSERT_EQ(hs_alloc_area_data(out, 8), 0);
  HsStatement* s = hs_prepare(c, "SELECT TAGNAME FROM T", nullptr, out);
  ASSERT_NE(s, nullptr) << hs_last_text();
  s->kind = HS_REGST;  // as a historian that pushes rows would answer
  const int other = kx_proc_init_app("pusher", "second task", "HSTT", "SHARED", "U1");
  ASSERT_GE(other, 0);
  auto push = [&](uint32_t ref, uint32_t handle, const std::vector<std::string>& names) {
    hct::Body b;
    b.u32(ref).u32(handle).i16(static_cast<int16_t>(names.size()));
    for (const std::string& n : names) b.raw(std::string("\x01", 1)).text(n);
    kx_mbxdesc d{};
    d.text = b.b.data();
    d.cap = d.len = static_cast<uint16_t>(b.b.size());
    d.hdr[6] = HS_REGST;
    ASSERT_EQ(kx_write_mbx(other, reply, &d), 0);
  };
  push(s->reference, s->handle, {"A", "B"});
  push(s->reference + 1000, s->handle, {"X"});
  push(s->reference, s->handle + 1, {"Y"});
  push(s->reference, s->handle, {"C", "D", "E"});
  EXPECT_EQ(hs_fetch(s, 4), 4);
  EXPECT_EQ(s->pending, 1);
  const char* t = reinterpret_cast<const char*>(out->items[0].data);
  EXPECT_STREQ(t, "A");
  EXPECT_STREQ(t + 13, "B");
  EXPECT_STREQ(t + 26, "C");
  EXPECT_STREQ(t + 39, "D");
  EXPECT_EQ(hs_fetch(s, 4), 1);
  EXPECT_STREQ(t, "E");
  EXPECT_EQ(hs_fetch(s, 4), 0);
  kx_proc_exit(other);
  EXPECT_EQ(hs_close(c), 0);
  hs_free_area(out);
  stop(h);
}

// The offered operations that the logger does not use: a body in parts
// into another task's mailbox, throwing a mailbox's messages away, the
// pass-through calls and the debug dump files.
TEST_F(HsLib, OfferedOperations) {
  const uint32_t sink = tag("REPLY2");
  ASSERT_EQ(kx_set_owner_mbx(me, sink, 1), 0);
  std::string body(70000, 'b');
  kx_mbxdesc d{};
  d.text = body.data();
  ASSERT_EQ(hs_write_app_parts(me, me, sink, &d, 70000), 0);
  EXPECT_EQ(d.text, body.data());
  std::string buf(65535, '\0');
  kx_mbxdesc in{};
  in.text = buf.data();
  in.cap = 65535;
  ASSERT_EQ(hs_read_mbx(me, sink, &in), 0);
  EXPECT_EQ(in.len, 60008);
  ASSERT_EQ(hs_write_mbx(me, sink, d), 0);
  EXPECT_EQ(hs_flush_replies(me, sink), 2);  // no connection open: thrown away
  uint32_t left = 1;
  ASSERT_EQ(kx_count_mbx(me, sink, &left), 0);
  EXPECT_EQ(left, 0u);

  setenv("TMPDIR", tmp.path().c_str(), 1);
  ASSERT_EQ(hs_debug_dump(1, "abc", 3), 0);
  ASSERT_EQ(hs_debug_dump(1, "de", 2), 0);
  ASSERT_EQ(hs_debug_dump(2, "x", 1), 0);
  unsetenv("TMPDIR");
  EXPECT_EQ(kxt::read_file(tmp.file("dpsend.buf")), "START***abc***ENDSTART***de***END");
  EXPECT_EQ(kxt::read_file(tmp.file("dprecv.buf")), "START***x***END");
}

// A kind-4 statement's execute reply carries rows for both areas after the
// per-row results; the fixture is a historian that answers with fixed bytes.
TEST_F(HsLib, KindFourExecuteRepliesFillBothAreas) {
  const std::string prefix = hct::Body().u32(0).i16(0).raw(std::string(1, '\0')).b;
  const std::string open = prefix + hct::Body().u32(0x51510001).u16(0x3000).b;
  const std::string prep = prefix + hct::Body().u32(0x51510002).i16(4).b;
  hct::Body ex;
  ex.raw(prefix).i16(0).i16(0).u32(0);                             // no row failed
  ex.i16(1).raw(std::string("\x01", 1)).u32(77);                   // parameter row 0
  ex.i16(2).raw(std::string("\x01", 1)).text("out1").raw(std::string("\x00", 1));  // output rows
  kxt::Child fake({KX_HELPER_HSFAKE, std::to_string(hist), "1:" + hex(open), "1:" + hex(prep), "0:" + hex(ex.b)});
  ASSERT_TRUE(fake.wait_line("ready"));
  HsConnection* c = hs_open(static_cast<uint16_t>(me), reply, hist, "Plant", "WRITER");
  ASSERT_NE(c, nullptr) << hs_last_text();
  HsDescArea* p = hs_alloc_area(1);
  p->items[0] = HsDescItem{4, 4, 51, 10, nullptr, nullptr, nullptr};
  ASSERT_EQ(hs_alloc_area_data(p, 2), 0);
  HsDescArea* o = hs_alloc_area(1);
  o->items[0] = HsDescItem{3, 9, 50, 8, nullptr, nullptr, nullptr};
  ASSERT_EQ(hs_alloc_area_data(o, 4), 0);
  HsStatement* s = hs_prepare(c, "EXECUTE PROCEDURE P (?)", p, o);
  ASSERT_NE(s, nullptr) << hs_last_text();
  EXPECT_EQ(s->kind, 4);
  EXPECT_EQ(hs_execute(s, nullptr), 0) << hs_last_text();
  int32_t v = 0;
  memcpy(&v, p->items[0].data, 4);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(o->rows_used, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(o->items[0].data), "out1");
  EXPECT_EQ(o->items[0].nulls[1], -1);
  kxt::ExitStatus st = fake.wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(hs_close(c), 0);  // its requests go unread: nobody waits for them
  hs_free_area(p);
  hs_free_area(o);
}

}  // namespace
