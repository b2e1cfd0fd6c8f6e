// The task's daily log file and the text slots in which statements are
// assembled.
//
// Task log: <KXAPP>/<KXNAME>/<KXDOMAIN>/<KXUSER>/log/<PP><yymmdd>.log, PP
// the two-letter prefix in upper case. Each day's first entry is preceded
// by the date as yy/mm/dd; every entry is "hh:mm:ss : text". The first write
// after midnight closes yesterday's file and goes on in today's, whose
// first entry says "continued from <yesterday's name>". Opening (and each
// change of day) deletes the prefix's files whose date is more than 7
// calendar days before today; the age is counted in real days, so a year
// end or a leap day counts as it falls. The clock is injectable for tests.
//
// Text slots: numbered growable text buffers (units of 1024 bytes, zero
// filled); the table grows to index + 5 entries when an index beyond it is
// used. A slot that cannot grow stays as it was and the append gives none.
//
// Single-threaded; the log and the slot table are process-wide.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

using TaskClock = time_t (*)();
// Sets the clock (none: the system's); returns the previous one.
TaskClock tasklog_set_clock(TaskClock clock);

// 0, or 1 when the file cannot be opened.
int tasklog_open(const char* prefix);
// 0, or 1 when no file could be kept open; 0 without an open log.
int tasklog_write(const char* text);
void tasklog_close();
FILE* tasklog_stream();
// Full name of the open log ("" when none).
const char* tasklog_name();

char* slot_append(int index, const void* bytes, size_t count);
char* slot_append_text(int index, const char* text);
char* slot_reset(int index, size_t capacity);
char* slot_text(int index);
size_t slot_length(int index);
size_t slot_capacity(int index);
// The length becomes the text's length + 1 (length < 0) or `length`.
void slot_set_length(int index, long length);
void slot_free_all();
