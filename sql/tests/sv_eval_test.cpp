// Where-clause evaluation against records of a real table file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/sv_da.h"
#include "sql/sv_eval.h"
#include "testing/kxtest.h"

namespace {

const DbfFieldSpec kFields[] = {
    {"A", 'N', 6, 0}, {"B", 'N', 6, 0}, {"S", 'C', 8, 0}, {nullptr, 0, 0, 0},
};

class SvEvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sv_reset_budget();
    db_ = sv_new_database(dir_.path().c_str());
    ASSERT_NE(sv_open_catalogue(db_, 1), nullptr);
    char file[SV_FILE_NAME_MAX + 1];
    ASSERT_NE(sv_unique_file_name(db_, "T", file), nullptr);
    DbfData* d = dbf_create(sv_kit(), dir_.file(file).c_str(), kFields);
    ASSERT_NE(d, nullptr);
    dbf_close(d);
    ASSERT_EQ(sv_catalogue_add_table(db_->catalogue, "T", file), 0);
    ASSERT_NE(sv_get_table(&st_, db_, "T"), nullptr);
  }
  void TearDown() override {
    sv_release_state(&st_);
    sv_close_database(db_);
    sv_reset_budget();
  }

  // Appends a record; a null text leaves the field blank.
  void add(const char* a, const char* b, const char* s) {
    DbfData* d = st_.table->data;
    ASSERT_EQ(dbf_append_start(d), 0);
    dbf_blank(d);
    if (a) fld_assign(dbf_field(d, 1), a);
    if (b) fld_assign(dbf_field(d, 2), b);
    if (s) fld_assign(dbf_field(d, 3), s);
    ASSERT_EQ(dbf_append(d), 0);
  }

  // Parses a SELECT's where clause and binds its columns, as prepare does.
  void where(const std::string& clause) {
    sql_free_statement(st_.statement);
    st_.statement = sql_parse_text(("SELECT A FROM T WHERE " + clause).c_str());
    ASSERT_NE(st_.statement, nullptr) << clause;
    for (SqlListNode* n = st_.statement->where; n; n = n->next) {
      if (!sql_is_relop(n->item)) continue;
      SqlCondition* c = static_cast<SqlCondition*>(n->item);
      c->column->aux = static_cast<uint16_t>(sv_column_index(st_.table, c->column->text));
    }
  }

  // Truth of the clause on record r (1-based).
  int on(int32_t r, SvDescArea* params = nullptr) {
    EXPECT_EQ(dbf_go(st_.table->data, r), 0);
    sql_code = 0;
    return sql_eval_where(&st_, params);
  }

  kxt::TempDir dir_;
  SvDatabase* db_ = nullptr;
  SvStatementState st_{};
};

TEST_F(SvEvalTest, ComparisonsAndNulls) {
  add("4", "1", "TANK");
  add("5", "2", nullptr);
  struct {
    const char* clause;
    int rec1, rec2;
  } cases[] = {
      {"A < 5", 1, 0},
      {"A >= 5", 0, 1},
      {"A <= 4", 1, 0},
      {"A > 4", 0, 1},
      {"A <> 4", 0, 1},
      {"A = 4 AND B = 1", 1, 0},
      {"A = 4 OR B = 2", 1, 1},
      {"NOT A = 4", 0, 1},
      {"S IS NULL", 0, 1},
      {"S IS NOT NULL", 1, 0},
      {"A IS NULL", 0, 0},
      {"S = 'TANK'", 1, 0},
      {"(A = 5 OR A = 4) AND NOT (B = 2)", 1, 0},
      // NOT negates a whole BETWEEN and a whole group.
      {"A BETWEEN 0 AND 4", 1, 0},
      {"NOT A BETWEEN 0 AND 4", 0, 1},
      {"NOT B BETWEEN 2 AND 3 AND A = 4", 1, 0},
      {"B = 1 OR NOT A BETWEEN 5 AND 9", 1, 0},
      {"NOT (A = 4 OR S IS NULL)", 0, 0},
      {"NOT (A = 5 AND S IS NULL)", 1, 0},
      {"NOT (A BETWEEN 5 AND 9) AND NOT (S = 'TANK')", 0, 0},
      // NOT over NULL comparisons: a numeric field is never NULL and sorts
      // below a NULL operand; a text field compares with the empty text.
      {"NOT A IS NULL", 1, 1},
      {"NOT A IS NOT NULL", 0, 0},
      {"NOT S IS NULL", 1, 0},
      {"NOT A = NULL", 1, 1},
      {"NOT A < NULL", 0, 0},
      {"NOT S = NULL", 1, 0},
      {"NOT S <> NULL AND A = 5", 0, 1},
  };
  for (auto& c : cases) {
    where(c.clause);
    EXPECT_EQ(on(1), c.rec1) << c.clause;
    EXPECT_EQ(on(2), c.rec2) << c.clause;
    EXPECT_EQ(sql_code, 0) << c.clause;
  }
  // Without a where clause every record matches.
  sql_free_statement(st_.statement);
  st_.statement = sql_parse_text("SELECT A FROM T");
  EXPECT_EQ(on(1), 1);
}

TEST_F(SvEvalTest, SixtyConditionsJoinedByAnd) {
  add("4", "1", "X");
  std::string clause = "A = 4";
  for (int i = 1; i < 60; ++i) clause += " AND B = 1";
  where(clause);
  EXPECT_EQ(on(1), 1);
  EXPECT_EQ(sql_code, 0);
}

TEST_F(SvEvalTest, BrokenListsAndAFullStack) {
  add("1", "2", "X");
  where("A = 1");
  SqlCondition* cond = static_cast<SqlCondition*>(st_.statement->where->item);
  // A=1, B=2, AND, OR: the OR lacks its second operand.
  SqlToken* and_tok = sql_op_token(SQL_GRP_WHERE, SQL_TOK_AND);
  SqlToken* or_tok = sql_op_token(SQL_GRP_WHERE, SQL_TOK_OR);
  SqlListNode* list = nullptr;
  list = sql_list_add(list, cond, 0);
  list = sql_list_add(list, cond, 0);
  list = sql_list_add(list, and_tok, 0);
  list = sql_list_add(list, or_tok, 0);
  SqlListNode* saved = st_.statement->where;
  st_.statement->where = list;
  EXPECT_EQ(on(1), -1);
  EXPECT_EQ(sql_code, SQLERR_EVAL);

  // 101 conditions pending at once.
  SqlListNode* many = nullptr;
  for (int i = 0; i < SQL_STACK_MAX + 1; ++i) many = sql_list_add(many, cond, 0);
  st_.statement->where = many;
  EXPECT_EQ(on(1), -1);
  EXPECT_EQ(sql_code, SQLERR_EVAL);  // the leftovers are counted last
  sql_stack_reset();
  for (int i = 0; i < SQL_STACK_MAX; ++i) ASSERT_EQ(sql_stack_push(1), 0);
  EXPECT_EQ(sql_stack_push(1), -1);
  int32_t v;
  sql_stack_reset();
  EXPECT_TRUE(sql_stack_is_empty());
  EXPECT_EQ(sql_stack_pop(&v), -1);

  st_.statement->where = saved;
  // The borrowed condition belongs to the statement; free only the nodes.
  void* item = nullptr;
  while (list) list = sql_list_pop(list, &item);
  while (many) many = sql_list_pop(many, &item);
  sql_token_free(and_tok);
  sql_token_free(or_tok);
}

TEST_F(SvEvalTest, ParametersRowByRowAndNullIndicators) {
  add("4", "1", "TANK");
  add("5", "2", nullptr);
  where("A = ? AND S <> ?");
  SvDescArea* p = sv_alloc_da(2);
  p->columns[0].type = SV_TYPE_INT32;
  p->columns[0].length = 4;
  p->columns[1].type = SV_TYPE_TEXT;
  p->columns[1].length = 9;
  ASSERT_EQ(sv_alloc_da_data(p, 2), 0);
  const int32_t a[2] = {4, 5};
  memcpy(p->columns[0].data, a, sizeof a);
  strcpy(static_cast<char*>(p->columns[1].data), "PUMP");
  p->columns[1].indicators[1] = -1;  // row 2: S <> NULL compares with empty
  void* base0 = p->columns[0].data;
  void* base1 = p->columns[1].data;
  int16_t* ind1 = p->columns[1].indicators;

  EXPECT_EQ(on(1, p), 1);  // row 1: A = 4 and TANK <> PUMP
  EXPECT_EQ(on(2, p), 0);
  // Row 2, as the engine moves the pointers for the next parameter row.
  p->columns[0].data = static_cast<char*>(base0) + 4;
  p->columns[1].data = static_cast<char*>(base1) + 9;
  p->columns[1].indicators = ind1 + 1;
  EXPECT_EQ(on(1, p), 0);
  EXPECT_EQ(on(2, p), 0);  // S is blank: equal to the empty value
  p->columns[1].indicators = ind1;
  strcpy(static_cast<char*>(p->columns[1].data), "X");
  EXPECT_EQ(on(2, p), 1);
  p->columns[0].data = base0;
  p->columns[1].data = base1;
  sv_free_da_data(p);
  sv_free_da(p);
}

}  // namespace
