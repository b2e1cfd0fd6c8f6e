// Where-clause evaluation over the current record of a statement's table.
//
// A where list is postfix (conditions, then NOT/AND/OR); it is evaluated
// with a process-wide stack of 100 truth values. Each condition compares one
// field of the current record (its column token's aux is the table column
// number, set at prepare) with a literal or with the current row of a
// parameter column (the '?' token's aux is the parameter number), through
// sv_compare_field. No allocation happens during an evaluation.
#pragma once

#include <cstdint>

#include "sql/sv_table.h"

constexpr int SQL_STACK_MAX = 100;

// 1 true, 0 false, -1 error (sql_code SQLERR_EVAL or SQLERR_EXPR2BIG).
int sql_eval_where(SvStatementState* st, SvDescArea* params);
// At an execute, with checked literals (sv_check_literals): a literal or a
// bound text (of the parameter row 0) compared with a number column that
// is no number as a whole fails the statement before any row is read:
// -1 with SQLERR_INVNUMBER and the text named. 0 otherwise (unchecked,
// such a value holds no comparison).
int sql_check_where_numbers(const SvStatementState* st, SvDescArea* params);

void sql_stack_reset();
int sql_stack_push(int32_t value);   // 0, or -1 when full
int sql_stack_pop(int32_t* value);   // 0, or -1 when empty
bool sql_stack_is_empty();
// The single remaining value, or -1 (sql_code SQLERR_EVAL) when not exactly
// one.
int sql_eval_result();

// The tests, by the order c of the operand against the field.
int sql_test_lt(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_le(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_ne(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_eq(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_gt(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_ge(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_null(const SvColumnDef* col, const void* value, int kind, int16_t ind);
int sql_test_not_null(const SvColumnDef* col, const void* value, int kind, int16_t ind);
