// Sorted SELECT: an ORDER BY that the scanned index does not serve.
//
// With the engine setting sv_set_sort_unserved_order on (sql/sv_range.h; the
// table generator turns it on), an ORDER BY that no index serves is scanned
// in the order of a table's only index. That index does not give the
// requested order, so the rows are sorted instead:
//
//   prepare  sv_order_mark: the state gets an SvSortedRows block holding the
//            order columns (the statement's direction applies to all of them)
//   execute  db4_sort_rows: the scan runs once from its start (key bounds and
//            where clause as usual, with this execute's parameter row); the
//            record numbers of the matching records are stably sorted by the
//            order columns' values (ties keep the scan's order) and replace
//            the block's list
//   fetch    db4_fetch_sorted: walks the list from where the last fetch
//            stopped, re-reading each record by number and classifying it
//            again as a scan does (a record deleted, or changed so that it no
//            longer matches, since the execute is skipped)
//
// Values compare as the engine compares its column types: character and
// date fields by their bytes with trailing blanks dropped (a text that is a
// prefix of another sorts first; date digits sort by value, a blank date
// first), numeric fields by value, logical fields false before true; other
// field types compare equal.
//
// Memory: the block is one allocation, the header and 4 bytes per matching
// record of the last execute; it lives in the statement state, so a fetch
// after the table was evicted from the open-file budget reopens the table
// and goes on in the list. Each execute replaces the list; the block is
// freed with the state (sv_release_state). While an execute sorts it also
// holds, per matching record, an entry of 4 bytes and the order columns'
// values (a number 8 bytes, a text its field length and 2, a logical 1) and
// 8 bytes of sort work, all freed before the execute returns.
//
// State position while sorted: -1 nothing matched; > 0 the record number of
// the list entry the next fetch reads; -2 after the last entry; 0 not
// executed or failed (as for every scan, sql/sv_scan.h).
#pragma once

#include <cstdint>

#include "sql/sv_range.h"
#include "sql/sv_table.h"

struct SvSortedRows {
  int16_t columns[SQL_ORDER_MAX + 1];  // order columns, ended by -1
  int32_t count;                       // record numbers in the list
  int32_t next;                        // the list entry the next fetch reads
  // followed by `count` int32_t record numbers in sorted order
};

// The list of a block (count entries).
int32_t* sv_sorted_list(SvSortedRows* rows);

// At prepare: the state's SELECT is sorted by these order columns (ended by
// -1). 0, or -1 (SQLERR_MEMORY) when the block cannot be had.
int sv_order_mark(SvStatementState* st, const int16_t* columns);

// Drops the list of the last execute (the block keeps its order columns).
void sv_order_forget(SvStatementState* st);

// At execute, after db4_scan_begin positioned the scan: collects and sorts
// the matching records and sets the position. 0, or -1 (position 0, the
// SQL code or the kit failure recorded). The kit's locks are left to the
// caller.
int db4_sort_rows(SvStatementState* st, SvDescArea* params);

// At fetch, the table attached and the position above 0: places up to
// outputs->rows_in_use rows from the list; the count, or -1. Releases the
// kit's locks.
int db4_fetch_sorted(SvStatementState* st, SvDescArea* params, SvDescArea* outputs);
