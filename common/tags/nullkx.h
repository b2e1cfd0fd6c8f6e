// The null kernel layer: one function per kernel operation that the
// tag-list code and the drawing library use, taking the same arguments and
// answering a constant. Nothing is read, written or filled: output buffers
// stay as the caller prepared them, so callers preset them (a type out of
// -1, a zeroed type record). A wait returns at once; a forced write reports
// failure and the error number query answers -1.
//
// Results follow the kernel's scheme (kernel/kx.h): 0 success, -1 failure;
// the answer of each function is noted beside it. The functions keep no
// state, so any thread may call them.
#pragma once

#include <stdint.h>

#include "common/tags/kxfuncs.h"

int null_kx_read(int tid, const uint32_t* ids, int count, void* buf);              // 0
int null_kx_read_no_clear(int tid, const uint32_t* ids, int count, void* buf);     // 0
int null_kx_write(int tid, const uint32_t* ids, int count, const void* values);    // 0
int null_kx_forced_write(int tid, const uint32_t* ids, int count, const void* values);  // -1
int null_kx_change_read(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf);  // 0
int null_kx_test_chng(int tid, const uint32_t* ids, int count, uint16_t* changed);  // 0
int null_kx_set_chng(int tid, const uint32_t* ids, int count);                      // 0
int null_kx_clear_chng(int tid, const uint32_t* ids, int count);                    // 0
int null_kx_set_wait(int tid, const uint32_t* ids, int count);                      // 0
int null_kx_clear_wait(int tid, const uint32_t* ids, int count);                    // 0
int null_kx_get_tag_info(const uint32_t* ids, int count, int16_t* types, int16_t* offsets);  // 0
int null_kx_get_type(int type, ktype* out);                                         // 0
int null_kx_lock(int tid);                                                          // 0
int null_kx_unlock(int tid);                                                        // 0
int null_kx_wait(int tid, int mode);                                                // 0
int null_kx_errno(int tid);                                                         // -1

// The null layer as a table; its stride is the kernel's (a pure function of
// the type record, which needs no database).
extern const KxFuncs kx_null_funcs;
