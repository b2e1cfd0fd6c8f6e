// Symbol tables, tag index and the tag table load.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ct/ct.h"
#include "mathlogic/lang/pelda.h"
#include "mathlogic/lang/symtab.h"
#include "mathlogic/lang/tests/langfix.h"

namespace {

// In-order names with the depth of each node: the whole shape of a tree.
std::string shape(const TagIndex* ix) {
  std::string s;
  // A lambda without captures can be passed as a plain function pointer, so the string travels
  // through the user argument.
  tag_index_walk(ix, [](void* u, const PrgSymbol* p, int d) {
    *static_cast<std::string*>(u) += std::string(p->name) + "@" + std::to_string(d) + " ";
  }, &s);
  return s;
}

// Writes a pelda.ct holding one tag table of the given records.
void write_tags(const std::string& dir, const std::vector<TagDeclRecord>& recs) {
  // An ASSERT that fails here leaves just this helper; the caller goes on and then fails at its
  // own checks on the file.
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, dir.c_str(), "pelda.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, TAGDECL_SIZE), CT_OK);
  std::vector<uint8_t> buf(recs.size() * TAGDECL_SIZE);
  for (size_t i = 0; i < recs.size(); ++i) tagdecl_encode(&buf[i * TAGDECL_SIZE], &recs[i]);
  // An empty list leaves a table without records, and the data pointer of an empty vector may be
  // null, so no write is tried.
  if (!recs.empty()) {
    ASSERT_EQ(ct_write_records(&ct, buf.data(), 0, static_cast<uint32_t>(recs.size())), CT_OK);
  }
  ASSERT_EQ(ct_close(&ct), CT_OK);
}

// The record starts zeroed, so the bytes behind the name and the dimensions are zero. Texts too
// long for their field are cut. Empty dimensions give a plain tag, others an array.
TagDeclRecord rec(const std::string& name, int type, uint32_t id, const char* dims = "") {
  TagDeclRecord r{};
  r.tag_id = id;
  snprintf(r.name, sizeof r.name, "%s", name.c_str());
  snprintf(r.dims, sizeof r.dims, "%s", dims);
  r.type = static_cast<int16_t>(type);
  return r;
}

// Writes the table, closes the file and opens it again, so the loader reads what is really on
// disk. The loader's result is returned unchecked, which leaves it to the test to expect success
// or failure.
int load(langfix::Ctx& f, const std::vector<TagDeclRecord>& recs) {
  write_tags(f.dir.path(), recs);
  CtFile ct{};
  EXPECT_EQ(ct_open(&ct, f.dir.path().c_str(), "pelda.ct"), CT_OK);
  EXPECT_EQ(ct_select_table(&ct, 0), CT_OK);
  int ok = load_tag_table(f.ctx, &ct);
  ct_close(&ct);
  return ok;
}

// Keywords match in any case, variables only as spelled. For "if" both entries fit and the newer
// one, the variable, wins; for "IF" just the keyword is left, and a keyword can't be assigned to.
// The last two lines show that a keyword added later is found in mixed case as well.
TEST(Symtab, NewerEntryOfScopeZeroWinsAcrossCase) {
  langfix::Ctx f;
  PrgSymbol* g = sym_add(f.ctx, "if", T_IVAR, SYM_GLOBAL);
  EXPECT_EQ(sym_lookup(f.ctx, "if"), g);
  EXPECT_EQ(sym_lookup(f.ctx, "IF")->type, T_IF);
  EXPECT_EQ(sym_find_assignable(f.ctx, "IF"), nullptr);
  sym_add(f.ctx, "Iff", T_IF, SYM_KEYWORD);
  EXPECT_EQ(sym_lookup(f.ctx, "iFF")->type, T_IF);
}

TEST(Symtab, ScopesNestSixteenDeep) {
  langfix::Ctx f;
  // One scope exists from the start, so the loop begins at 1 and the push after it is the one too
  // many.
  for (int i = 1; i < LOOM_SCOPES; ++i) ASSERT_EQ(push_scope(f.ctx, nullptr), 1);
  EXPECT_EQ(push_scope(f.ctx, nullptr), 0);
  EXPECT_STREQ(f.ctx->fatal_key, "DPNESTERR");
}

// Sorted names make a chain, so 254 tags are 254 deep. The 255th triggers a rebalance, and 255
// nodes fill exactly 8 levels (2^8 - 1). The next 45 hang as a chain below the last node, giving
// 53; after the rebalance by hand 300 nodes need 9 levels, since 8 hold no more than 255.
TEST(TagIndex, ThreeHundredTagsRebalancedAndAllFound) {
  langfix::Ctx f;
  TagIndex* ix = &f.ctx->tags;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    snprintf(name, sizeof name, "T%03d", i);  // sorted: the worst case unbalanced
    ASSERT_EQ(tag_index_add(ix, name, T_ANA, SYM_TAG, static_cast<uint32_t>(i), nullptr, 0,
                            nullptr),
              TAGIX_OK);
    if (i == 253) {
      EXPECT_EQ(tag_index_depth(ix), 254);
    }
    if (i == 254) {
      EXPECT_EQ(tag_index_depth(ix), 8);  // rebalanced at 255
    }
  }
  EXPECT_EQ(tag_index_depth(ix), 8 + 45);
  ASSERT_EQ(tag_index_rebalance(ix), TAGIX_OK);
  EXPECT_EQ(tag_index_depth(ix), 9);
  for (int i = 0; i < 300; ++i) {
    char name[16];
    snprintf(name, sizeof name, "T%03d", i);
    PrgSymbol* s = tag_index_find(ix, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->value, i);
  }
  // The refused duplicate still uses up an ordinal: 300 tags and one duplicate leave the counter
  // at 301.
  EXPECT_EQ(tag_index_add(ix, "T007", T_ANA, SYM_TAG, 0, nullptr, 0, nullptr), TAGIX_DUP);
  EXPECT_EQ(ix->next_ordinal, 301);
}

TEST(TagIndex, BuiltAtOnceEqualsOneByOne) {
  // The fixed seed makes the rounds the same in each run. Up to 5000 names are drawn from 4000
  // possible ones, so large rounds are sure to hold duplicates.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20; ++round) {
    int n = 1 + static_cast<int>(rng() % 5000);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("N" + std::to_string(rng() % 4000));
    langfix::Ctx a, b;
    for (const auto& nm : names)
      tag_index_add(&a.ctx->tags, nm.c_str(), T_ANA, SYM_TAG, 0, nullptr, 0, nullptr);
    tag_index_rebalance(&a.ctx->tags);
    std::vector<TagNode*> nodes;
    for (int i = 0; i < n; ++i) {
      TagNode* t = static_cast<TagNode*>(loom_alloc(b.ctx, sizeof(TagNode)));
      t->sym.name = loom_strdup(b.ctx, names[i].c_str());
      // The position in the list is kept as the value, so the last loop can tell which of several
      // equal names was entered.
      t->sym.value = i;
      nodes.push_back(t);
    }
    std::vector<int32_t> dups(n);
    int32_t ndup = 0;
    ASSERT_EQ(tag_index_build(&b.ctx->tags, nodes.data(), n, dups.data(), &ndup), TAGIX_OK);
    EXPECT_EQ(shape(&a.ctx->tags), shape(&b.ctx->tags)) << "round " << round;
    EXPECT_EQ(a.ctx->tags.count, b.ctx->tags.count);
    EXPECT_EQ(a.ctx->tags.count + ndup, n);
    // The first of equal names is the one entered.
    for (int i = 0; i < n; ++i)
      EXPECT_LE(tag_index_find(&b.ctx->tags, names[i].c_str())->value, i);
  }
}

// An array entry is also found by the part before its last dot. "pump" finds pump.speed, but
// "valve" doesn't find valve.a.b, because .a.b holds a second dot; "valve.a" leaves just .b and
// does.
TEST(TagIndex, MemberRuleFindsArrayEntriesOnTheSearchPathOnly) {
  langfix::Ctx f;
  TagIndex* ix = &f.ctx->tags;
  DimRecord d{};
  d.count = 1;
  d.sizes[0] = 4;
  tag_index_add(ix, "M", T_ANA, SYM_TAG, 0, nullptr, 0, nullptr);
  tag_index_add(ix, "pump.speed", T_ANA_ARRAY, SYM_TAG_ARRAY, 0, &d, 0, nullptr);
  tag_index_add(ix, "valve.a.b", T_DIG_ARRAY, SYM_TAG_ARRAY, 0, &d, 0, nullptr);
  int by_member = 0;
  PrgSymbol* s = tag_index_lookup(ix, "pump", &by_member);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "pump.speed");
  EXPECT_EQ(by_member, 1);
  EXPECT_EQ(tag_index_lookup(ix, "valve", nullptr), nullptr);  // second dot
  EXPECT_STREQ(tag_index_lookup(ix, "valve.a", nullptr)->name, "valve.a.b");
  // An entry that is off the path of the search is not found.
  TagIndex* iy = &f.ctx->tags;
  // The same index is emptied by hand, so that the next name added becomes the root.
  iy->root = nullptr;
  iy->count = 0;
  tag_index_add(iy, "pump.speed", T_ANA_ARRAY, SYM_TAG_ARRAY, 0, &d, 0, nullptr);
  tag_index_add(iy, "pumq", T_ANA, SYM_TAG, 0, nullptr, 0, nullptr);  // above: left
  tag_index_add(iy, "pumpa", T_ANA, SYM_TAG, 0, nullptr, 0, nullptr); // left, then right
  tag_index_add(iy, "pump.x", T_ANA_ARRAY, SYM_TAG_ARRAY, 0, &d, 0, nullptr);
  // pump.x fits the rule too, but "pump" sorts below both names: the search starting at the root
  // pump.speed turns away from the side where pump.x lies.
  EXPECT_STREQ(tag_index_lookup(iy, "pump", nullptr)->name, "pump.speed");
}

TEST(TagLoad, OrdinalsFollowRecordsAndFaultsAreReported) {
  // Just the record with the empty name takes no ordinal. Faulty, repeated and mailbox records use
  // theirs up, so LAST, the eleventh record, has ordinal 9 and the counter ends at 11. Ordinals
  // have to keep step with the records because generated code addresses tags by them.
  langfix::Ctx f;
  std::string long_name(32, 'L');
  std::vector<TagDeclRecord> recs = {
      rec("A1", 1, 0x00010002), rec("", 1, 0),         rec("BAD-NAME", 1, 5),
      rec("ODD", 6, 7),         rec("N1:pump.speed", 2, 9, "3,4"),
      rec(long_name, 4, 11),    rec("A1", 0, 12),      rec("T$x@y", 3, 13),
      rec("grid[1][2]", 1, 0x00100001, "3,4"),       rec("D", 1, 14, "1,2,3,4,5,6,7,8,9"),
      rec("LAST", 0, 15),       rec("MBX", 5, 16),
  };
  ASSERT_EQ(load(f, recs), 1);
  struct Want {
    const char* name;
    int ordinal;
    // The characters : $ and @ become underscores in names, while a hyphen makes a name invalid.
    int type;
  } wants[] = {{"A1", 0, T_ANA},
               {"N1_pump.speed", 3, T_FLP_ARRAY},
               {long_name.c_str(), 4, T_LANA},
               {"T_x_y", 6, T_MSG},
               {"grid", 7, T_ANA_ARRAY},
               {"LAST", 9, T_DIG}};
  for (const Want& w : wants) {
    PrgSymbol* s = tag_index_find(&f.ctx->tags, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->value, w.ordinal) << w.name;
    EXPECT_EQ(s->type, w.type) << w.name;
  }
  EXPECT_EQ(tag_index_find(&f.ctx->tags, "ODD"), nullptr);
  PrgSymbol* grid = tag_index_find(&f.ctx->tags, "grid");
  EXPECT_EQ(grid->dims->count, 2);
  EXPECT_EQ(grid->dims->sizes[1], 4);
  // Element [1][2] of a 3 by 4 array is number 1 * 4 + 2 = 6, and the element number counts in the
  // upper 16 bits of the id. Taking it off gives the id of element [0][0], here 0x000A0001.
  EXPECT_EQ(static_cast<uint32_t>(grid->dims->base), 0x00100001u - (6u << 16));  // [1][2] of 3,4
  EXPECT_EQ(f.ctx->tags.next_ordinal, 11);
  // A mailbox tag is left out without a word: it is named only when a
  // procedure names it.
  EXPECT_EQ(tag_index_find(&f.ctx->tags, "MBX"), nullptr);
  ASSERT_NE(f.ctx->mailboxes, nullptr);
  EXPECT_STREQ(f.ctx->mailboxes->name, "MBX");
  // The duplicate comes before D in the table and is reported after it: equal names show up when
  // the index is built, after the records have been read.
  EXPECT_EQ(f.reports(),
            "invalid tag name: BAD-NAME\ntag ODD has an invalid type 6\n"
            "invalid dimensions of tag D\ntag A1 is defined twice; the later one is left out");
}

// The table has no records at all, so the size is checked before any record is read.
TEST(TagLoad, WrongRecordSizeIsFatal) {
  langfix::Ctx f;
  CtFile ct{};
  ASSERT_EQ(ct_create(&ct, f.dir.path().c_str(), "pelda.ct"), CT_OK);
  ASSERT_EQ(ct_add_table(&ct, "TAGS", PELDA_TAGS, 0, 70), CT_OK);
  ASSERT_EQ(ct_close(&ct), CT_OK);
  ASSERT_EQ(ct_open(&ct, f.dir.path().c_str(), "pelda.ct"), CT_OK);
  ASSERT_EQ(ct_select_table(&ct, 0), CT_OK);
  EXPECT_EQ(load_tag_table(f.ctx, &ct), 0);
  ct_close(&ct);
  EXPECT_STREQ(f.ctx->fatal_key, "RECSIZE");
  EXPECT_STREQ(f.ctx->fatal_text, "record size: 70");
}

// Numbers are stored low byte first, so 0x04030201 starts with 1 and ends with 4. The offsets
// checked here are the layout on disk: in a tag record the name is at 4, the dimensions at 54 and
// the type at 72.
TEST(TagLoad, RecordCodecsAreByteExact) {
  uint8_t b[TAGDECL_SIZE];
  TagDeclRecord r = rec("AB", 4, 0x04030201, "3,4");
  tagdecl_encode(b, &r);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(b[4], 'A');
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b[54], '3');
  EXPECT_EQ(b[72], 4);
  EXPECT_EQ(b[73], 0);
  MlRecord m{0xFFFF, 0x11223344, 2, "proc"};
  uint8_t mb[MLREC_SIZE];
  mlrec_encode(mb, &m);
  EXPECT_EQ(mb[0], 0xFF);
  EXPECT_EQ(mb[2], 0x44);
  EXPECT_EQ(mb[6], 2);
  EXPECT_EQ(mb[8], 'p');
  MlRecord back{};
  mlrec_decode(&back, mb);
  EXPECT_EQ(back.trigger_tag, 0x11223344u);
  EXPECT_STREQ(back.name, "proc");
  // The name of 18 characters fills its field up to byte 17 and leaves no room for a terminator
  // there. Decoding has to add it.
  TriggerRecord t{"abcdefghijklmnopqr", 1};
  uint8_t tb[TRIGGER_SIZE];
  trigger_encode(tb, &t);
  EXPECT_EQ(tb[17], 'r');
  EXPECT_EQ(tb[18], 1);
  TriggerRecord tback{};
  trigger_decode(&tback, tb);
  EXPECT_STREQ(tback.name, "abcdefghijklmnopqr");
}

}  // namespace
