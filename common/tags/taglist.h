// TagList: a task's interest in many tags, each with one or more callbacks.
// All values are read in one kernel call, changed tags are taken one by one,
// or the task blocks until one of them changes; the callbacks run for each
// changed tag.
//
// Modes: immediate (a tag's callbacks run as soon as its change is taken,
// without the database lock) and deferred (all pending changes are drained
// and stored under the lock, then the callbacks of the changed tags run in
// one pass ordered by each element's order value; equal values run in
// registration order).
//
// The kernel is reached through the table of kernel operations bound when
// the list was created (common/tags/kxfuncs.h): the real kernel, or the null
// layer, over which adding, reading and notifying work without a database.
//
// Ownership and lifetime:
// - a tag node exists while its tag has at least one element; nodes are in
//   list order (first registration) and in a tree keyed by the tag id bytes;
// - the id and node arrays follow the nodes lazily (rebuilt when stale);
// - each node keeps its last stored value; message and mailbox texts are
//   copied into the node's own text space, so a text handed to a callback
//   stays valid for the whole callback;
// - while a callback runs the list is busy: operations that would disturb
//   it (destroy, reads, polls, waits, resizing the message buffer) give
//   TL_EBUSY; elements and nodes removed meanwhile are unlinked at once and
//   freed when the outermost callback returns.
//
// Mailbox tags: a change found by a change read is taken out of the mailbox
// (the whole message, under the database lock) into the node; when it cannot
// be taken (the mailbox is owned by another task, or already empty) the
// task's change bit of the tag is cleared and the tag passed over, so an
// unconsumed mailbox never makes a poll loop spin. A read of all values takes
// one message per mailbox (its text cut to the message buffer size); an
// empty mailbox there leaves its tag without a new value rather than failing
// the read.
//
// Result codes (enum TagListResult below): TL_OK (0) is success; every
// failure is negative: TL_EREFUSED (-1) the tree refused a node, or a
// tag-info call failed while polling; TL_EARG (-2) a bad argument; TL_EBADTAG
// (-3) an invalid tag; TL_ENOMEM (-4) no memory; TL_ENOTFOUND (-5) the tag is
// not in the list; TL_EBUSY (-6) the list is busy; TL_EKERNEL (-7) a kernel
// call failed (its error number stays available through kx_errno);
// TL_ETYPE (-8) a data type the kernel does not have, or a logical type
// other than 0..5; TL_ENOCHANGE (-9) no change, or an empty list. Calls that
// answer a count or a size give it in place of TL_OK.
//
// Threads: a list has no lock of its own. All calls on one list, its
// elements and its nodes, and the callbacks they run, must come from one
// thread; over the real kernel that is the process's one kernel thread
// (kernel/kx.h). Lists share nothing but the kernel table bound at their
// creation (kxfuncs_bind, done once before lists are created), so two
// lists over the null layer may each live on a thread of its own.
//
// Blocking and cost: taglist_wait_changes, taglist_wait_poll and
// taglist_wait_any (when nothing has changed) take the database lock and
// wait in the kernel (kx_wait, which lets the lock go while it sleeps) until
// a tag of the list changes or the task is woken. Polling in deferred mode
// and taking a mailbox's message take the database lock, and so wait while
// another task holds it; every other kernel call a list makes takes the lock
// for its own duration only. taglist_read_all is one kernel read over the
// whole list; each change that a poll or taglist_next_change finds is one
// change read from the previous change on (linear in the rest of the list),
// and a mailbox take two calls more. Adding or removing tags marks the id
// array stale; the next reading call rebuilds it (linear in the list).
#pragma once

#include <stdint.h>

#include "common/tags/bstree.h"
#include "common/tags/kxfuncs.h"

enum TagListResult {
  TL_OK = 0,
  TL_EREFUSED = -1,   // the tree refused a node; a tag-info call failed while polling
  TL_EARG = -2,       // bad argument
  TL_EBADTAG = -3,    // invalid tag
  TL_ENOMEM = -4,     // no memory
  TL_ENOTFOUND = -5,  // tag not in the list
  TL_EBUSY = -6,      // a callback of the list runs
  TL_EKERNEL = -7,    // a kernel call failed (see kx_errno)
  TL_ETYPE = -8,      // data type unknown to the kernel, or logical type not 0..5
  TL_ENOCHANGE = -9,  // no change, or an empty list
};

struct TagList;
struct TagListElem;

// A value in the kernel's caller layout of its logical type: 0 digital and
// 1 analog a 16-bit value, 2 floating point a double, 3 message a message
// descriptor, 4 long analog a 32-bit value, 5 mailbox a mailbox descriptor.
union TagValueDesc {
  int16_t i16;
  double f64;
  int32_t i32;
  kx_msgdesc msg;
  kx_mbxdesc mbx;
  uint8_t raw[KX_MBX_DESC_SIZE];
};

struct TagNode {
  uint32_t id;          // first: the tree compares these 4 bytes
  int16_t type;         // logical type, -1 until known
  TagValueDesc value;   // last stored value (texts point at `text`)
  char* text;           // own text space of message and mailbox values
  uint16_t text_cap;    // bytes of `text` before its NUL
  TagListElem* first;   // first element of this tag, in its element order
  TagList* list;
  TagNode* prev;
  TagNode* next;
};

// (tag node, value, argument count, argument array); the result is ignored.
typedef int (*TagListCallback)(TagNode* node, const TagValueDesc* value, int argc, const uintptr_t* argv);
// Called as an element is destroyed: (its tag node, argument count, argument
// array); the array is freed after the call.
typedef void (*TagListRelease)(TagNode* node, int argc, uintptr_t* argv);
// The list's user value, when set, matches element arguments for
// taglist_remove: (element argument, given argument) -> 0 for a match.
typedef int (*TagListMatch)(uintptr_t arg, uintptr_t given);

struct TagListElem {
  uint16_t argc;
  uintptr_t* argv;  // copied and owned
  uintptr_t arg;    // user argument
  int32_t order;
  uint16_t changed;
  TagNode* node;
  TagListCallback callback;
  TagListRelease release;
  TagListElem* prev;  // list's element order
  TagListElem* next;
  TagListElem* tprev;  // same tag
  TagListElem* tnext;
};

// An iteration in progress over elements or nodes; removals move its next
// pointer past what they unlink (a callback may remove anything).
struct TagListIter {
  int kind;
  void* next;
  TagListIter* up;
};

enum {
  TAGLIST_LOCKED = 1,    // the list holds the database lock
  TAGLIST_BUSY = 2,      // a callback runs
  TAGLIST_DEFERRED = 4,  // deferred mode
  TAGLIST_STALE = 8,     // the arrays must be rebuilt
  TAGLIST_NO_CLEAR = 16, // read_all keeps the task's change bits
};

constexpr int TAGLIST_ORDER_SLOTS = 30;  // indexed order values 0..29
constexpr uint16_t TAGLIST_MSG_SIZE = 80;

struct TagList {
  const KxFuncs* kx;
  int32_t count;
  TagNode* first;
  TagNode* last;
  BsTree* tree;
  int32_t capacity;
  int32_t fill;
  uint32_t* ids;
  TagNode** nodes;
  uint16_t msg_size;
  char* msg_buf;  // msg_size + 1 bytes
  TagListElem* first_elem;
  TagListElem* last_elem;
  TagListElem* last_of_order[TAGLIST_ORDER_SLOTS];
  uintptr_t user;
  TagNode* cursor;       // node of the last change found
  TagNode* prev_cursor;  // cursor as the previous call left it
  int32_t cursor_index;
  TagListIter* iters;
  int32_t busy_depth;
  TagListElem* dead_elems;  // removed while busy, freed after
  TagNode* dead_nodes;
  uint16_t flags;
};

// ---- creation and settings ----
int taglist_create(TagList** out);
TagList* taglist_new(int msg_size);
int taglist_set_msg_size(TagList* l, uint16_t size);
int taglist_msg_size(const TagList* l);
int taglist_set_no_clear(TagList* l);
int taglist_set_deferred(TagList* l, int deferred);
uintptr_t taglist_get_user(const TagList* l);
int taglist_set_user(TagList* l, uintptr_t value);
int taglist_count(const TagList* l);
int taglist_destroy(TagList* l);

// ---- registration ----
int taglist_add(TagList* l, const uint32_t* id, TagListCallback cb, TagListElem** out);
int taglist_add_ex(TagList* l, const uint32_t* id, TagListCallback cb, int argc, const uintptr_t* argv,
                   int32_t order, TagListElem** out);
int taglist_find(TagList* l, const uint32_t* id, TagNode** out);
TagNode* taglist_find_node(TagList* l, const uint32_t* id);
int taglist_remove_elem(TagList* l, TagListElem* e);
int taglist_remove(TagList* l, const uint32_t* id, TagListCallback cb, uintptr_t arg);

int taglist_elem_args(const TagListElem* e, const uintptr_t** out);
int taglist_elem_set_args(TagListElem* e, int argc, const uintptr_t* argv);
int32_t taglist_elem_order(const TagListElem* e);
int taglist_elem_set_order(TagListElem* e, int32_t order);
uintptr_t taglist_elem_arg(const TagListElem* e);
int taglist_elem_set_arg(TagListElem* e, uintptr_t arg);
TagListRelease taglist_elem_release(const TagListElem* e);
int taglist_elem_set_release(TagListElem* e, TagListRelease fn);
int taglist_node_value(const TagNode* n, TagValueDesc* out);

// ---- reading and change handling ----
int taglist_set_changed(TagList* l, int task);
int taglist_read_all(TagList* l, int task);
int taglist_read_notify(TagList* l, int task);
int taglist_read_one(TagList* l, TagListElem* e, int task);
int taglist_read_node(TagList* l, TagNode* n, int task);
int taglist_next_change(TagList* l, int task, int cont, TagNode** out, TagValueDesc* value);
int taglist_poll_changes(TagList* l, int task);
int taglist_wait_changes(TagList* l, int task);
int taglist_wait_poll(TagList* l, int task);
int taglist_wait_any(TagList* l, int task);
// Operations of taglist_apply on the task's bits of every tag of the list.
enum TagListBitOp {
  TAGLIST_SET_CHANGED = 0,
  TAGLIST_CLEAR_CHANGED = 1,
  TAGLIST_SET_WAIT = 4,
  TAGLIST_CLEAR_WAIT = 5,
};
// TL_OK, or TL_EARG (another op), TL_ENOMEM, TL_EKERNEL.
int taglist_apply(TagList* l, int task, int op);
