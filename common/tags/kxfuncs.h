// KxFuncs: the kernel operations that the tag-list code calls, bound as one
// table of functions, so that a program chooses between the real kernel
// (kx_kernel_funcs) and the null kernel layer (kx_null_funcs, nullkx.h).
//
// The binding is process-wide and defaults to the real kernel; a program
// that works without a running database (the table generator) binds the
// null layer once at start-up, before it creates tag lists. Every tag list
// keeps the table that was bound when it was created.
//
// Value buffers are laid out with `caller_stride`, the kernel's own stride
// of a type record, in both tables.
//
// Results are the kernel's (kernel/kx.h): 0 success, -1 failure; a call
// with a task id leaves the reason in the task's error number (the `error`
// entry, kx_errno). The tables add no codes of their own. The binding is a plain process-wide
// pointer: bind before any thread creates tag lists.
#pragma once

#include <stdint.h>

#include "kernel/kx.h"

struct KxFuncs {
  int (*read)(int tid, const uint32_t* ids, int count, void* buf);
  int (*read_no_clear)(int tid, const uint32_t* ids, int count, void* buf);
  int (*write)(int tid, const uint32_t* ids, int count, const void* values);
  int (*forced_write)(int tid, const uint32_t* ids, int count, const void* values);
  int (*change_read)(int tid, const uint32_t* ids, int count, uint32_t* index, void* buf);
  int (*test_chng)(int tid, const uint32_t* ids, int count, uint16_t* changed);
  int (*set_chng)(int tid, const uint32_t* ids, int count);
  int (*clear_chng)(int tid, const uint32_t* ids, int count);
  int (*set_wait)(int tid, const uint32_t* ids, int count);
  int (*clear_wait)(int tid, const uint32_t* ids, int count);
  int (*get_tag_info)(const uint32_t* ids, int count, int16_t* types, int16_t* offsets);
  int (*get_type)(int type, ktype* out);
  int (*lock)(int tid);
  int (*unlock)(int tid);
  int (*wait)(int tid, int mode);
  int (*error)(int tid);  // kx_errno
  int (*caller_stride)(const ktype* type);
};

extern const KxFuncs kx_kernel_funcs;

// The table that new tag lists use (never null).
const KxFuncs* kxfuncs_bound();
// Binds a table for lists created from now on; null binds the real kernel.
void kxfuncs_bind(const KxFuncs* funcs);
