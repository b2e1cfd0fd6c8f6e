// Object table lookup, object and default-value records, and the codecs of
// the application table records.
#include "common/ct/objtable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ct/apptables.h"
#include "testing/kxtest.h"

namespace {

// 7919 and 1000003 share no factor, so i values up to 69999 give distinct names in scattered
// order: i = 1 gives TAG_007919_X, i = 127 gives TAG_005710_X (1005713 - 1000003). The largest
// product, 69999 * 7919 = 554322081, fits in 32 bits; a wrapped product could repeat a name.
std::string gen_name(uint32_t i) {
  char buf[40];
  snprintf(buf, sizeof buf, "TAG_%06u_X", i * 7919u % 1000003u);
  return buf;
}

// Writes ct/object.ct with the given names (sorted here), split at 65535.
void write_objects(const std::string& app, std::vector<std::string> names,
                   uint32_t record_size = OBJECT_RECORD_SIZE) {
  std::filesystem::create_directories(app + "/ct");
  // The records go into the file in object_name_cmp order. names is a copy, so a caller that wants
  // to know which record holds which name must sort its own list.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return object_name_cmp(a.c_str(), b.c_str()) < 0; });
  CtFile ct{};
  // A failed ASSERT leaves only this helper, which therefore has to return void; the calling test
  // carries on after it.
  ASSERT_EQ(ct_create(&ct, app.c_str(), "ct/object.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, record_size), CT_OK);
  // The encoder fills a whole object record whatever record_size says, so the buffer never goes
  // below OBJECT_RECORD_SIZE; a larger record_size gets zero bytes at its end.
  std::vector<uint8_t> rec(std::max(record_size, OBJECT_RECORD_SIZE));
  for (size_t i = 0; i < names.size(); ++i) {
    // ct.entry describes the table being written. Once it is full, a new table is added and its
    // count starts from 0 again, so the write below stays an append.
    if (ct.entry.record_count == CT_TABLE_MAX_RECORDS) {
      ASSERT_EQ(ct_add_table(&ct, "TAG", 0, 0, record_size), CT_OK);
    }
    ObjectRecord r{};
    snprintf(r.name, sizeof r.name, "%s", names[i].c_str());
    snprintf(r.domain, sizeof r.domain, "SHARED");
    snprintf(r.type, sizeof r.type, "ANALOG");
    // Ids split at 60000, independently of the table split at 65535, and neither half is ever 0.
    // Record 59999 gets segment 1, offset 60000; record 60000 gets segment 2, offset 1.
    r.segment = static_cast<uint16_t>(1 + i / 60000);
    r.offset = static_cast<uint16_t>(1 + i % 60000);
    object_record_encode(rec.data(), &r);
    ASSERT_EQ(ct_write_record(&ct, rec.data(), ct.entry.record_count), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

TEST(ObjectTable, FindsNamesAcrossTwoTables) {
  kxt::TempDir tmp;
  std::vector<std::string> names;
  // 70000 names overflow one table: 65535 go into the first and the remaining 4465 into the
  // second.
  for (uint32_t i = 0; i < 70000; ++i) names.push_back(gen_name(i));
  write_objects(tmp.path(), names);
  // Makes names[i] the name of record i. This relies on plain string order agreeing with
  // object_name_cmp for these names, which differ only in their digits.
  std::sort(names.begin(), names.end());

  CtFile ct{};
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  ASSERT_EQ(ct.table_count, 2u);
  // ct.entry holds the selected table's figures, so each count is read only after its own select.
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 65535u);
  ASSERT_EQ(ct_select_table(&ct, 1), CT_OK);
  EXPECT_EQ(ct.entry.record_count, 4465u);
  uint32_t total = 0;
  ASSERT_EQ(object_count(&ct, &total), 0);
  EXPECT_EQ(total, 70000u);

  // Every 97th name, and the edges of both tables.
  std::vector<size_t> probe = {0, 1, 65533, 65534, 65535, 65536, 69999};
  // Steps of 97 add 722 probes, the last at 69937, which covers both tables without looking up all
  // 70000 names.
  for (size_t i = 0; i < names.size(); i += 97) probe.push_back(i);
  for (size_t i : probe) {
    ObjectRecord r{};
    ASSERT_EQ(object_find(&ct, names[i].c_str(), &r), 0) << i;
    EXPECT_STREQ(r.name, names[i].c_str());
  }
  // Absent names: before all, between two, after all.
  ObjectRecord r{};
  EXPECT_EQ(object_find(&ct, "A", &r), -1);
  // A name with "0" appended sorts directly after the original, so this one falls in the gap
  // between the last record of the first table and the first record of the second.
  EXPECT_EQ(object_find(&ct, (names[65534] + "0").c_str(), &r), -1);
  EXPECT_EQ(object_find(&ct, (names[100] + "0").c_str(), &r), -1);
  EXPECT_EQ(object_find(&ct, "ZZZ", &r), -1);
  EXPECT_EQ(object_find(&ct, nullptr, &r), -1);

  // A run that crosses from the first table into the second.
  std::vector<uint8_t> buf(3 * OBJECT_RECORD_SIZE);
  // Record indexes run on across tables: 65534 is the last record of the first table, 65535 and
  // 65536 are the first two of the second.
  ASSERT_EQ(object_read_range(&ct, buf.data(), 65534, 3), 0);
  for (int k = 0; k < 3; ++k) {
    object_record_decode(&r, buf.data() + k * OBJECT_RECORD_SIZE);
    EXPECT_EQ(r.name, names[65534 + k]);
  }
  // 69998 + 3 goes one past the 70000 records and the whole read is refused; the read of 2 below
  // ends exactly on the last record.
  EXPECT_EQ(object_read_range(&ct, buf.data(), 69998, 3), -1);
  EXPECT_EQ(object_read_range(&ct, buf.data(), 69998, 2), 0);
  ct_close(&ct);
}

// A table that cannot be read (here cut short after it was opened) is no
// answer: the lookup says so (-2), and the tag reference's lookup gives
// TAGREF_EREAD, never "absent".
TEST(ObjectTable, ATableThatCannotBeReadIsNoAbsentName) {
  kxt::TempDir tmp;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 100; ++i) names.push_back(gen_name(i));
  write_objects(tmp.path(), names);
  CtFile ct{};
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  // Cutting the file only after the open lets the open succeed, so the failure has to show up in
  // the lookup itself.
  ASSERT_EQ(truncate(tmp.file("ct/object.ct").c_str(), 64), 0);
  ObjectRecord r{};
  EXPECT_EQ(object_find(&ct, names[5].c_str(), &r), -2);
  // "A" sorts before every stored name, yet the answer is still -2: without readable records
  // nothing can be called absent.
  EXPECT_EQ(object_find(&ct, "A", &r), -2);
  ct_close(&ct);
}

TEST(ObjectTable, EmptyWrongSizeAndLongNames) {
  kxt::TempDir tmp;
  CtFile ct{};
  // The temporary folder has no ct/object.ct yet. object_open gives the specific code,
  // object_open_ok just -1.
  EXPECT_EQ(object_open(&ct, tmp.path().c_str()), CT_EOPEN);
  EXPECT_EQ(object_open_ok(&ct, tmp.path().c_str()), -1);

  write_objects(tmp.path(), {});
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  ObjectRecord r{};
  EXPECT_EQ(object_find(&ct, "ANY", &r), -1);
  uint32_t total = 0;
  // A table without records makes the count fail rather than succeed with a total of 0, while a
  // lookup in it is an ordinary "absent".
  EXPECT_EQ(object_count(&ct, &total), -1);
  ct_close(&ct);

  write_objects(tmp.path(), {"A"}, 171);
  EXPECT_EQ(object_open(&ct, tmp.path().c_str()), CT_ERANGE);
  // The refused open leaves no state behind, so ct is reused below without a close.
  EXPECT_EQ(ct.state, nullptr);

  // Names differing only after the 32nd character compare equal.
  std::string n32(32, 'N');
  write_objects(tmp.path(), {"B", n32, "Z"});
  ASSERT_EQ(object_open(&ct, tmp.path().c_str()), CT_OK);
  ASSERT_EQ(object_find(&ct, (n32 + "tail").c_str(), &r), 0);
  EXPECT_EQ(std::string(r.name), n32);
  ASSERT_EQ(object_find(&ct, "Z", &r), 0);  // the last record of the table
  ct_close(&ct);

  // The on-line form of the table.
  std::filesystem::rename(tmp.file("ct/object.ct"), tmp.file("ct/object.cto"));
  ASSERT_EQ(object_open_ext(&ct, tmp.path().c_str(), "cto"), CT_OK);
  ct_close(&ct);
}

TEST(ObjectRecord, LayoutIsByteExact) {
  ObjectRecord r{};
  snprintf(r.name, sizeof r.name, "%s", std::string(32, 'n').c_str());
  snprintf(r.domain, sizeof r.domain, "PLANT");
  snprintf(r.type, sizeof r.type, "MESSAGE");
  snprintf(r.description, sizeof r.description, "desc");
  snprintf(r.dimensions, sizeof r.dimensions, "3,4");
  snprintf(r.flags, sizeof r.flags, "AB");
  r.persistence = 2;
  r.change_bits = 1;
  r.segment = 0x0102;
  r.offset = 0x0304;
  uint8_t b[OBJECT_RECORD_SIZE];
  // The non-zero fill exposes bytes the encoder skips: the zeros expected at 32, 139 and 161 can
  // only come from the encoder.
  memset(b, 0xEE, sizeof b);
  object_record_encode(b, &r);
  EXPECT_EQ(b[31], 'n');
  EXPECT_EQ(b[32], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 33)), "PLANT");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 50)), "MESSAGE");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 59)), "desc");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 140)), "3,4");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 157)), "AB");
  EXPECT_EQ(b[139], 0);
  EXPECT_EQ(b[161], 0);
  // Four little-endian words: persistence 2, change bits 1, segment 0x0102 as 2, 1 and offset
  // 0x0304 as 4, 3.
  const uint8_t tail[] = {2, 0, 1, 0, 2, 1, 4, 3};
  EXPECT_EQ(memcmp(b + 162, tail, 8), 0);
  ObjectRecord back{};
  object_record_decode(&back, b);
  // Comparing the whole struct also covers the bytes after each text's NUL, which are zero in both
  // records before the decode.
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
}

// The one reading of a dimension text: the list and the bracket form,
// blanks around allowed, at most 16 characters; a dimension 0 gives no
// element and a product of 65535 or more too many, whatever else the text
// holds; a default-value record is built only for a count.
TEST(ObjectElementCount, OneReadingOfADimensionText) {
  // count is a positive element count or one of the OBJ_DIM codes, none of which is positive. The
  // limits are met exactly: 2 * 32767 = 65534 is the largest count accepted, 255 * 257 = 65535 the
  // first refused, and 256 * 256 = 65536 would wrap to 0 in 16 bits. The text of eight 1s and a 6
  // has 17 characters, one too many.
  struct Case {
    const char* text;
    long count;
  } cases[] = {
      {"", 1},          {"   ", 1},          {"7", 7},           {"2,3", 6},
      {"[2][3]", 6},    {" [2][2] ", 4},     {"65534", 65534},   {"2,32767", 65534},
      {"2;3", OBJ_DIM_TEXT},   {"-2", OBJ_DIM_TEXT},    {"2,", OBJ_DIM_TEXT},
      {",2", OBJ_DIM_TEXT},    {"2 ,3", OBJ_DIM_TEXT},  {"[2,3]", OBJ_DIM_TEXT},
      {"[2]3", OBJ_DIM_TEXT},  {"[2][]", OBJ_DIM_TEXT}, {"[2", OBJ_DIM_TEXT},
      {"1,1,1,1,1,1,1,1,6", OBJ_DIM_TEXT},
      {"256,256", OBJ_DIM_TOO_MANY}, {"255,257", OBJ_DIM_TOO_MANY},
      {"65535", OBJ_DIM_TOO_MANY},   {"99999999999999", OBJ_DIM_TOO_MANY},
      {"0,70000", OBJ_DIM_TOO_MANY}, {"300,300,0", OBJ_DIM_TOO_MANY},
      {"0", OBJ_DIM_NONE},     {"[0]", OBJ_DIM_NONE},   {"5,0", OBJ_DIM_NONE},
      {"[3][0][2]", OBJ_DIM_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_element_count(c.text), c.count) << "'" << c.text << "'";
    DefvalRecord d{};
    // The default "5" is valid for an analog, so only the dimension text can decide between 1
    // (built) and -1 (refused).
    const int built = defval_build(&d, "ANALOG", 1, 1, 0, c.text, "5");
    if (c.count > 0) {
      EXPECT_EQ(built, 1) << c.text;
      EXPECT_EQ(d.element_count, c.count) << c.text;
    } else {
      EXPECT_EQ(built, -1) << c.text;
    }
  }
}

TEST(DefvalRecord, RulesOfTheDefaultValue) {
  // defval_build has three answers: 1 for a record built, 0 when the tag needs none, -1 for a bad
  // dimension text.
  DefvalRecord d{};
  struct Count {
    const char* dims;
    uint16_t n;
  } counts[] = {{"10,5", 50}, {"[3][4]", 12}, {"", 1}, {"  ", 1}, {"7", 7}};
  for (auto& c : counts) EXPECT_EQ(object_element_count(c.dims), c.n) << c.dims;

  // Analog with a default: value 12 and the element count of its dimensions.
  ASSERT_EQ(defval_build(&d, "ANALOG", 2, 5, 0, "10,5", "12"), 1);
  uint8_t b[DEFVAL_RECORD_SIZE];
  defval_record_encode(b, &d);
  // Little-endian words: the 2 and 5 passed in, a zero word, the element count 10 * 5 = 50, then
  // the value from byte 8 on.
  const uint8_t head[] = {2, 0, 5, 0, 0, 0, 50, 0, 12, 0, 0};
  EXPECT_EQ(memcmp(b, head, sizeof head), 0);
  EXPECT_EQ(defval_build(&d, "ANALOG", 2, 5, 0, "", "   "), 0);
  ASSERT_EQ(defval_build(&d, "DIGITAL", 0, 1, 0, "", "1"), 1);
  EXPECT_EQ(ct_get_u16(d.value), 1);
  // -70000 does not fit in 16 bits, so this shows that the value is stored with its full 32.
  ASSERT_EQ(defval_build(&d, "LONGANA", 4, 1, 0, "", "-70000"), 1);
  EXPECT_EQ(static_cast<int32_t>(ct_get_u32(d.value)), -70000);
  ASSERT_EQ(defval_build(&d, "FLOAT", 3, 1, 0, "", "2.5"), 1);
  double v;
  memcpy(&v, d.value, 8);  // little-endian host
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(defval_build(&d, "STRUCT", 3, 1, 0, "", "2"), 0);

  // Message tags: length 80 with a blank default gets 80 NUL bytes.
  ASSERT_EQ(defval_build(&d, "MESSAGE", 5, 1, 80, "", ""), 1);
  EXPECT_EQ(d.message_length, 80);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.value), 80), std::string(80, '\0'));
  // With a blank default the length decides: 0 and 1 give no record, 80 does. A text builds one
  // even at length 0, with its trailing blanks removed.
  EXPECT_EQ(defval_build(&d, "MESSAGE", 5, 1, 0, "", ""), 0);
  EXPECT_EQ(defval_build(&d, "MESSAGE", 5, 1, 1, "", ""), 0);
  ASSERT_EQ(defval_build(&d, "MESSAGE", 5, 1, 0, "", "hello  "), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(d.value), "hello");
  std::string t80(85, 'x');
  ASSERT_EQ(defval_build(&d, "MESSAGE", 5, 1, 90, "", t80.c_str()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.value), 80), std::string(80, 'x'));
  // For a mailbox the length decides here, not the text: length 1 with a text gives no record,
  // length 4 without one does.
  EXPECT_EQ(defval_build(&d, "MAILBOX", 6, 1, 1, "", "text"), 0);
  EXPECT_EQ(defval_build(&d, "MAILBOX", 6, 1, 4, "", ""), 1);

  struct Persist {
    const char* word;
    uint16_t code;
  } persist[] = {{"NONE", 0}, {"TIMEDX", 1}, {"EXCEPT", 2}, {"BOTH", 3},
                 {"DOMAIN", 4}, {"", 0},     {"later", 0}};
  // TIMEDX still counts as timed, so the word need not match in full; an empty or unknown word
  // falls back to 0.
  for (auto& p : persist) EXPECT_EQ(object_persistence_code(p.word), p.code) << p.word;
  EXPECT_EQ(object_change_bits("ON"), 1);
  EXPECT_EQ(object_change_bits("ONCE"), 1);
  EXPECT_EQ(object_change_bits("OFF"), 0);
  EXPECT_EQ(object_change_bits(""), 0);
}

TEST(AppTables, RecordLayoutsAreByteExact) {
  SysTaskRecord s{};
  snprintf(s.flags, sizeof s.flags, "RHFSOXY");
  snprintf(s.name, sizeof s.name, "overseer");
  snprintf(s.description, sizeof s.description, "manager");
  s.command_tag = ct_tag_id(1, 2);
  s.status_tag = CT_TAG_NONE;
  s.description_tag = 0x11223344;
  s.start_order = 0x0506;
  s.priority = 0x0708;
  snprintf(s.program, sizeof s.program, "prog");
  snprintf(s.app_path, sizeof s.app_path, "app");
  snprintf(s.program_path, sizeof s.program_path, "bin");
  snprintf(s.arguments, sizeof s.arguments, "-x");
  uint8_t b[SYS_TASK_RECORD_SIZE];
  sys_task_encode(b, &s);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), "RHFSOXY");
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8)), "overseer");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 40)), "manager");
  // A tag id keeps the segment in its low half and the offset in its high half, so segment 1,
  // offset 2 reads 0x00020001.
  EXPECT_EQ(ct_get_u32(b + 120), 0x00020001u);
  EXPECT_EQ(ct_get_u32(b + 124), 0xFFFFFFFFu);
  EXPECT_EQ(ct_get_u32(b + 140), 0x11223344u);
  EXPECT_EQ(ct_get_u16(b + 144), 0x0506);
  EXPECT_EQ(ct_get_u16(b + 146), 0x0708);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 148)), "prog");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 276)), "app");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 404)), "bin");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 532)), "-x");
  // Byte 7 held the flags' NUL. Without it the text would run on into the name at byte 8, so the
  // decoder has to end the field itself.
  b[7] = 'Z';  // an eight-letter flags field is cut to seven on load
  SysTaskRecord back{};
  sys_task_decode(&back, b);
  EXPECT_STREQ(back.flags, "RHFSOXY");
  EXPECT_EQ(back.priority, 0x0708);
  EXPECT_STREQ(back.arguments, "-x");

  DomainRecord d{};
  snprintf(d.name, sizeof d.name, "PLANT");
  snprintf(d.parent, sizeof d.parent, "SHARED");
  d.instances = 3;
  uint8_t db[DOMAIN_RECORD_SIZE];
  domain_record_encode(db, &d);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(db + 16)), "SHARED");
  EXPECT_EQ(ct_get_u32(db + 32), 3u);
  DomainRecord dback{};
  domain_record_decode(&dback, db);
  EXPECT_STREQ(dback.parent, "SHARED");

  TypeCtRecord t{7, 3, 5, 100, "PLANT"};
  uint8_t tb[TYPE_CT_RECORD_SIZE];
  type_ct_encode(tb, &t);
  // The four numbers are 16-bit little-endian words, which puts the domain text at byte 8.
  const uint8_t thead[] = {7, 0, 3, 0, 5, 0, 100, 0, 'P'};
  EXPECT_EQ(memcmp(tb, thead, sizeof thead), 0);
  TypeCtRecord tback{};
  type_ct_decode(&tback, tb);
  EXPECT_EQ(tback.tag_count, 100);
  EXPECT_STREQ(tback.domain, "PLANT");

  GlobalCtRecord g{68, ct_tag_id(5, 9)};
  uint8_t gb[GLOBAL_CT_RECORD_SIZE];
  global_ct_encode(gb, &g);
  // The 68 lies in the first four bytes; the tag id follows as segment 5, then offset 9.
  const uint8_t gw[] = {68, 0, 0, 0, 5, 0, 9, 0};
  EXPECT_EQ(memcmp(gb, gw, 8), 0);
}

}  // namespace
