// Scans of one table, record by record, for SELECT, UPDATE, DELETE and PURGE.
//
// A statement state reads its table's current record through the kit's data
// file handle. The order is the tag that sv_attach_table selects from the
// state's index number, or record numbers when the number is -1; the
// direction is the state's (1 ascending, -1 descending). Optional key bounds
// (the state's lower and upper key buffers) narrow the scan to a range: the
// start bound is the lower key ascending and the upper key descending, the
// end bound the other one.
//
// State position (SvStatementState::position):
//    0  not executed, or the last execute or fetch failed
//   -1  nothing (further) to read; a row statement ran to its end
//   -2  a fetch has read the last row
//   >0  the record number at which the next read resumes
//
// A scan runs:
//   db4_scan_begin  (attach, the where values' check, db4_key_range,
//                    db4_start_scan)
//   loop: db4_next_match -> -1 end | 0 match | 1 no match;  db4_skip
//
// Without an index (or without the index half) every record is read in
// record-number order and the where clause decides. The index half plugs in
// through sv_index_scan (sql/sv_dispatch.cpp): its members are called only
// when set, and only for what needs an index (an ORDER BY on a table with
// indexes, the choice of an index and key bounds from the where clause,
// seeking a start bound, testing an end bound).
#pragma once

#include "sql/sv_table.h"

// The index half of a scan; any member may be none.
struct SvIndexScanOps {
  // ORDER BY on a table that has indexes (the order list exists, the caller
  // gave an output area): looks the order columns up, sets the state's index
  // number and direction. 0, or -1 with sql_code (SQLERR_ORDERCOL,
  // SQLERR_ORDERIDX, SQLERR_ORDERSRT).
  int (*prepare_order)(SvStatementState* st, SvDescArea* outputs);
  // Called after every condition's column token has its column number in
  // aux (literal value tokens aux 0xFFFF) when the table has indexes: may
  // choose an index from the clause (when none was chosen by ORDER BY) and
  // make the key buffers. 0, or -1 with sql_code.
  int (*prepare_where)(SvStatementState* st);
  // At each execute, when the state has a key buffer: fills the bounds from
  // the where values and the parameter row, or drops (frees and clears) them.
  void (*key_range)(SvStatementState* st, SvDescArea* params);
  // Positions the scan at the start bound in the selected tag and sets the
  // state's position (-1: no rows). 0, or -1 with sql_code.
  int (*seek_start)(SvStatementState* st, SvDescArea* params);
  // 1 when the current record's key is beyond the end bound in the scan
  // direction, else 0.
  int (*beyond_end)(SvStatementState* st);
  // What the kit's tag of the table's index index_no is now: a digest of
  // its name, key expression, key type and unique flag, never 0; 0 when
  // the table has no such index or the kit no such tag.
  uint64_t (*tag_identity)(const SvTable* t, int index_no);
  // The version of the kit's tag list of the table's index file
  // (idx_tags_version): while it stays, every tag's identity stays. 0 when
  // the table has no index file.
  uint64_t (*tags_version)(const SvTable* t);
};

extern const SvIndexScanOps sv_index_scan;

// The start and end bounds of the state's direction (none when not set).
char* db4_start_key(const SvStatementState* st);
char* db4_end_key(const SvStatementState* st);

// Prepare (ORDER BY first, then the where clause). ORDER BY without a caller's
// output area: SQLERR_ORDER; on a table without indexes: SQLERR_ORDERIDX.
int db4_prepare_order(SvStatementState* st, SvDescArea* outputs);
// Resolves the column of every condition (SQLERR_WHERECOL for one the table
// lacks), reads each literal compared with a number column once
// (sv_read_where_literal), lets the index half choose bounds, and makes an
// unset direction 1.
int db4_prepare_where(SvStatementState* st);

// Execute: bounds for this execute (only with key buffers and a where list).
void db4_key_range(SvStatementState* st, SvDescArea* params);
// Positions the scan at its first record and sets the position (and the
// table's record position). 0, or -1 (position 0, kit failure recorded).
int db4_start_scan(SvStatementState* st, SvDescArea* params);
// Chooses the statement's index again from its ORDER BY and where clause
// (after the table's indexes changed): keys and sorting made anew, and
// index_identity set. 0, or -1 with sql_code.
int db4_choose_index(SvStatementState* st);
// At execute, after the attach: the statement's index as prepared is
// still the kit's tag of that name, or the statement chooses again over
// the table's definitions. When those no longer describe the kit's tags
// (another process made an index of the table again over other columns),
// the table is let go for every statement and the call fails with
// SQLERR_SVPACK: the next call opens the table again, reading its
// definitions from the catalogue under the catalogue's lock. 0, or -1
// with sql_code.
int db4_check_index(SvDatabase* db, SvStatementState* st);
// Lets go of the state's table for all its statements when its index
// definitions no longer describe the kit's tags: 1 let go, 0 not.
int db4_drop_stale_table(SvDatabase* db, SvStatementState* st);
// The statement's tag is the one its execute went by; 0 or -1. The tag
// is looked at again only when the kit's tag list changed since it was
// last found right (the state's index_checked).
int db4_same_index(SvStatementState* st);
// Attach, the index check, the where values' check against number
// columns (sql_check_where_numbers), key range and start as one step; on
// failure the position and the table's record position are 0, the locks
// released, -1.
int db4_scan_begin(SvDatabase* db, SvStatementState* st, SvDescArea* params);

// Classifies the current record: -1 end (position below 1, or beyond the
// end bound), 0 a match, 1 not a match (deleted, or the where clause is
// false), -2 an evaluation error (sql_code set).
int db4_next_match(SvStatementState* st, SvDescArea* params);
// One record on in the scan direction: 0, positive at the end (or the
// beginning), negative for a kit error.
int db4_skip(SvStatementState* st);
