// Index choice and scan ranges of the statements that scan a table (SELECT,
// UPDATE, DELETE, PURGE).
//
// At prepare the ORDER BY list picks the index to scan in (its leading
// columns must be the order columns) and the direction; the where clause may
// pick an index whose first column it bounds, and decides whether a lower
// and an upper key bound are kept. At each execute the bounds are computed
// from the literals and the parameter row, the scan seeks its start bound
// and stops when a record's key passes the end bound. The where clause is
// still tested on every record: bounds only narrow the scan, so a bound may
// be looser than the clause but never tighter.
//
// Bounds of a compound (character) key are built from the where values put
// into a blank scratch record; the part of the key after the first index
// column without a value is filled with blanks (lower bound) or '~' (upper
// bound). A numeric part of a compound key is the text STR(field), whose
// byte order equals numeric order only for numbers that are not negative:
// such a part is bounded by '=' (and IS NULL), by > or >= only for a value
// that is not negative, and never by < or <=; an unbounded part and the rest
// of the key are filled as above. So a range never misses a row.
//
// Results: 0, or -1 with sql_code set (sql/sql_codes.h), unless a call says
// otherwise.
#pragma once

#include <cstdint>

#include "sql/dbase/dbkexpr.h"
#include "sql/sv_table.h"

// A key bound of a scan; allocated zero-filled at prepare (the state's lower
// and upper key), filled at each execute.
struct SqlKeyBound {
  uint16_t kind;  // 0 unfilled, 1 numeric, 2 text
  double value;
  char text[kExprKeyMax + 1];
};

enum : uint16_t { SQL_BOUND_NUMBER = 1, SQL_BOUND_TEXT = 2 };

constexpr int SQL_ORDER_MAX = 10;  // order columns matched against indexes

// Engine setting: sort an ORDER BY that the table's single index cannot
// give. On, an ORDER BY that no index serves, on a table with exactly one
// index, is scanned in that index, and a SELECT is then sorted by the order
// columns at execute (sql/sv_order.h); off, such an ORDER BY fails at prepare
// with SQLERR_ORDERIDX. Off at start; the table generator turns it on before
// it prepares statements. Process-wide like the rest of the engine's state,
// and read at prepare: a statement prepared before a change keeps its plan.
// No connection's program name plays a part.
void sv_set_sort_unserved_order(int on);
int sv_sort_unserved_order();  // 1 on, 0 off

// The index half of scans, plugged into the scan hooks of the executor.
// ORDER BY at prepare: picks the state's index and direction. 0, or -1 with
// SQLERR_ORDERCOL, SQLERR_ORDERIDX or SQLERR_ORDERSRT.
int sv_range_prepare_order(SvStatementState* st, SvDescArea* caller_out);
// A value of 0 or more when the order columns (ended by -1) are the leading
// columns of the index columns (ended by -1) in the same order, else -1.
int db4_match_index(const int16_t* index_columns, const int16_t* order_columns);
// Where clause at prepare (condition columns already bound): decides the
// key buffers and, without ORDER BY, the index. 0, or -1.
int sv_range_prepare_where(SvStatementState* st);
// The first index whose first column is the condition's column, or -1.
int db4_find_index_by_column(const SvTable* t, const SqlCondition* c);
// Fills the state's key bounds for one execute (kind 0: no bound this
// time); the table's record buffer serves as scratch and is left blank and
// unchanged-marked.
void sv_range_key_range(SvStatementState* st, SvDescArea* params);
// Positions the scan on its first record and sets the state's position
// (-1: nothing to read). 0, or -1 (sql_code set, position 0).
int sv_range_seek_start(SvStatementState* st, SvDescArea* params);
// 1 when the current record's key lies beyond the end bound in the scan
// direction, 0 within (or no end bound), -1 for a missing tag.
int sv_range_beyond_end(SvStatementState* st);
