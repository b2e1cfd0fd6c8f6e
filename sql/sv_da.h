// Descriptor area buffers, the buffer arena, and date/time columns.
//
// A descriptor area (sql/sv.h) carries one side of a statement for one or
// more rows: row r of a column lies at r x length in its data buffer, at
// r x declared length in its date text buffer and at r in its indicators.
// Date columns are stored as digit texts ("yyyymmdd" or "yyyymmddhhmmss");
// callers exchange them as texts in a settable display pattern or as seconds
// since 1980-01-01 00:00:00.
//
// Invariants:
// - A data buffer holds rows x (max(length, declared length) + 1) bytes, so
//   a storage text placed at any row's element stays inside the buffer.
// - Seconds travel symmetrically: every date 1980..2097 converts to seconds
//   (unsigned 32-bit) and back to the same date; a value that does not fit
//   the caller's type is refused (SQLERR_INVDATE), never cut.
// - At execute the storage texts of date parameters go into a date text
//   buffer (one is allocated when the caller gave none), never over the
//   caller's values, so later rows and later executions read what the caller
//   wrote.
// - Buffers inside the arena are never handed to free(); the arena is
//   process-wide and only serves sv_alloc_da_pooled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/sv.h"

// Broken-down date and time.
struct SvTime {
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t invalid;  // 1: not a valid date or time
  uint16_t day;
  uint16_t month;
  uint16_t year;
  uint16_t weekday;  // 0 Sunday .. 6 Saturday
};

// The three display patterns.
enum : int { SV_PAT_DATE = 0, SV_PAT_TIME = 1, SV_PAT_DATETIME = 2 };

// ---- buffers -----------------------------------------------------------------
// 0, or 4 when an allocation failed (all the area's buffers are then freed).
int sv_alloc_da_data(SvDescArea* area, int16_t rows);
// The same with every buffer taken from the emptied arena; 0 or 4 (a failure
// leaves what was taken).
int sv_alloc_da_pooled(SvDescArea* area, int32_t rows);
// Frees every data, text and indicator buffer outside the arena; clears the
// pointers.
void sv_free_da_data(SvDescArea* area);
// A new area with the same columns and rows allocated, without buffers.
SvDescArea* sv_copy_da(const SvDescArea* area);
// Copies each column's element, indicator and date text between rows.
void sv_copy_da_row(SvDescArea* area, int32_t to, int32_t from);

// ---- arena -------------------------------------------------------------------
constexpr size_t SV_ARENA_BLOCK = 1310720;     // ordinary block capacity
constexpr size_t SV_ARENA_MAX = 10239488;      // largest single request
// n bytes (zero-filled) from the arena, or none.
void* sv_arena_alloc(size_t n);
// Sets every block's used count to 0.
void sv_arena_empty();
// Gives every arena block back.
void sv_free_pool();
bool sv_in_arena(const void* p);
// Number of blocks and capacity of the block that holds p (0 when none).
int sv_arena_block_count();
size_t sv_arena_capacity_of(const void* p);

// ---- dates -------------------------------------------------------------------
// "date <pattern>" or "time <pattern>"; 0, or -1 for a bad text.
int sv_set_date_format(const char* text);
const char* sv_date_pattern(int which);
// Restores the initial patterns.
void sv_reset_date_format();

bool sv_leap_year(int year);
// Reads text by the pattern (SV_PAT_*) and validates.
void sv_text_to_time(const char* text, int which, SvTime* t);
// Writes the value by the pattern, at most m characters and a NUL (out holds
// m + 1 bytes); an invalid value gives the empty text. Returns the length.
int sv_time_to_text(SvTime* t, int which, char* out, size_t m);
// Seconds since 1980-01-01 00:00:00; an invalid value sets the flag, gives 0.
uint32_t sv_time_to_seconds(SvTime* t);
// Negative or beyond 32 bits: invalid.
void sv_seconds_to_time(int64_t seconds, SvTime* t);
// Reads a storage text ("yyyymmdd", or "yyyymmddhhmmss" when declared
// length is 14 or more) and validates it as a date (and time).
void sv_storage_to_time(const char* storage, int declared_length, SvTime* t);
// Writes the storage digits of a valid value (declared length below 14: the
// date alone); out holds 15 bytes.
void sv_time_to_storage(const SvTime* t, int declared_length, char* out);

// ---- row conversions -----------------------------------------------------------
// Fetch: converts the date columns of a placed row (its storage text is the
// row's element in the text buffer, else in the data buffer) for the caller.
// 0, or -1 with sql_code SQLERR_INVDATE when the seconds do not fit the
// caller's type.
int sv_da_fetch_convert(SvDescArea* area, int32_t row);
// Execute: gives every date column without a date text buffer one (rows
// allocated, at least 1); call once before a run, with the pointers on row
// 0. 0, or -1 (sql_code SQLERR_MEMORY).
int sv_da_exec_prepare(SvDescArea* area);
// Execute: reads the caller's value of every present date column of the row
// and writes its storage digits into the row's text element. 0, or -1 with
// sql_code SQLERR_INVDATE for an invalid value.
int sv_da_exec_convert(SvDescArea* area, int32_t row);
