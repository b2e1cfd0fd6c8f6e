// Stored tag lists: one task hands another a list of tag ids through the
// kernel; the receiver is told by signal 2 and reads or waits on changes of
// "its" list without knowing the ids.
//
// A task's list lives in a memory block (count x 4 bytes of tag ids) named by
// the handle in its task record, next to the count. Handle and count change
// only inside the kernel critical section, and always together: whoever takes
// a handle out of a record there frees its block afterwards, under the
// database lock (the allocator's lock) and outside the critical section, as
// the lock order requires. A record may hold a handle with a count of 0: a
// block whose list was dropped by kx_init_app or kx_set_proc, which run
// without a task and so cannot take the lock; the slot's next registration or
// the next list stored for it frees that block. So a slot never holds more
// than one block, however often its task restarts.
//
// Block addresses are valid only until the next allocation in their pool, so
// the list calls look the block up again after every wait.
#include <stdlib.h>
#include <string.h>

#include "kernel/kx_int.h"
#include "platform/os/kxos.h"

namespace {

int fail(kproc* p, int err) {
  p->err = static_cast<int16_t>(err);
  return -1;
}

int fail_unlock(int tid, kproc* p, int err) {
  kx_unlock(tid);
  if (err < 0) return -1;  // the error number is already set
  return fail(p, err);
}

// The caller's stored list under the lock: its ids and count; null when none
// (count 0, or a handle that no longer names a block).
const uint32_t* stored(kproc* p, int* count) {
  *count = p->taglist_count;
  if (*count == 0) return nullptr;
  uint32_t size = 0;
  const char* a = kx_mem_at(p->taglist_handle, &size);
  if (!a || size < 4u * static_cast<uint32_t>(*count)) {
    *count = 0;
    return nullptr;
  }
  return reinterpret_cast<const uint32_t*>(a);
}

}  // namespace

// Frees a block taken out of a task record, under the lock of `tid` (which
// must be owned by the caller); the caller's error number stays as it was.
void kx_list_release(int tid, uint32_t handle) {
  if (!handle) return;
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return;
  // This process may hold the lock under another of its tasks: waiting for
  // it would never end, and holding it already keeps every other process
  // away from the pools.
  kproc* holder = kx_task_addr(kx_g.hdr->lock_holder);
  if (holder && holder != p && holder->pid == static_cast<uint32_t>(kxos_self_pid())) {
    kx_mem_free(handle);
    return;
  }
  int16_t saved = p->err;
  if (kx_lock(tid) == 0) {
    kx_mem_free(handle);
    kx_unlock(tid);
  }
  p->err = saved;
}

extern "C" {

int kx_set_tag_list(int tid, const char* name, const uint32_t* ids, int count) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!name) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  int target = kx_name_to_id(tid, name);
  if (target < 0 || target == 0xFFFF) return fail_unlock(tid, p, KX_ENOTARGET);
  kproc* t = kx_task_at(target, KX_ACTIVE);
  if (!t) return fail_unlock(tid, p, KX_ENOTASK);
  uint32_t handle = 0;
  if (count != 0) {
    if (!ids) return fail_unlock(tid, p, KX_ENULL);
    if (count < 0) return fail_unlock(tid, p, KX_EINVAL);
    if (4ull * static_cast<unsigned>(count) > 65535u) return fail_unlock(tid, p, KX_ENOMEM);
    int e = kx_mem_alloc(4u * static_cast<uint32_t>(count), &handle);
    if (e) return fail_unlock(tid, p, e);
    memcpy(kx_mem_at(handle, nullptr), ids, 4u * static_cast<size_t>(count));
  }
  if (int r = kx_crit_enter(tid); r != 0) {
    kx_mem_free(handle);
    return fail_unlock(tid, p, kx_crit_error(r));
  }
  uint32_t old = t->taglist_handle;
  t->taglist_handle = handle;
  t->taglist_count = static_cast<uint16_t>(count);
  kx_crit_leave(tid);
  // The target learns of its new list even when it is empty.
  int16_t saved = p->err;
  kx_send_app_sig(tid, target, KX_SIG_TAGLIST);
  p->err = saved;
  if (old) kx_mem_free(old);
  kx_unlock(tid);
  return 0;
}

int kx_get_tag_list(int tid, uint32_t* buf, int capacity, uint32_t* count) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!count) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  int n = 0;
  const uint32_t* ids = stored(p, &n);
  *count = static_cast<uint32_t>(n);
  if (!ids) return fail_unlock(tid, p, KX_ENOLIST);
  if (!buf) return fail_unlock(tid, p, KX_ENULL);
  if (capacity < n) return fail_unlock(tid, p, KX_ENOMEM);
  memcpy(buf, ids, 4u * static_cast<size_t>(n));
  kx_unlock(tid);
  return 0;
}

int kx_change_read_tag_list(int tid, uint32_t* tag, uint32_t* index, void* buf) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!tag || !index || !buf) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  int n = 0;
  const uint32_t* ids = stored(p, &n);
  if (!ids) return fail_unlock(tid, p, KX_ENOLIST);
  *index = 0;
  bool bad = false;
  int e = kx_scan_changed(tid, p, ids, n, index, buf, nullptr, &bad);
  if (e) return fail_unlock(tid, p, e);
  *tag = ids[*index];
  if (bad) p->err = KX_EBADTAG;  // delivered all the same, as kx_change_read does
  p->counters[1] += 1;
  p->counters[2] += 1;
  kx_unlock(tid);
  return 0;
}

int kx_change_wait_tag_list(int tid, uint32_t* tag, uint32_t* index, void* buf) {
  kproc* p = kx_task_at(tid, KX_OWNED);
  if (!p) return -1;
  if (!tag || !index || !buf) return fail(p, KX_ENULL);
  if (kx_lock(tid) != 0) return -1;
  const uint32_t start = *index;
  const int16_t saved = p->err;
  for (bool waited = false;; waited = true) {
    int n = 0;
    const uint32_t* ids = stored(p, &n);
    if (!ids) return fail_unlock(tid, p, KX_ENOLIST);
    *index = start;
    bool bad = false;
    int e = start < static_cast<uint32_t>(n) ? kx_scan_changed(tid, p, ids, n, index, buf, nullptr, &bad)
                                             : KX_ENOCHANGE;
    if (e == 0) {
      *tag = ids[*index];
      break;
    }
    if (e != KX_ENOCHANGE || waited) return fail_unlock(tid, p, e);
    // No wrap-around: only the tags from the start index on are looked at.
    // The list may be replaced (and its block moved) while we wait, so the
    // wait bits are cleared again by a copy of the ids that set them.
    uint32_t* copy = static_cast<uint32_t*>(malloc(4u * static_cast<size_t>(n)));
    if (!copy) return fail_unlock(tid, p, KX_ENOMEM);
    memcpy(copy, ids, 4u * static_cast<size_t>(n));
    int w = kx_wait_marked(tid, copy, n);
    int werr = p->err;
    free(copy);
    if (w != 0) return fail_unlock(tid, p, werr ? werr : KX_ESIGNAL);
  }
  p->counters[1] += 1;
  p->counters[2] += 1;
  kx_unlock(tid);
  p->err = saved;
  return 0;
}

}  // extern "C"
