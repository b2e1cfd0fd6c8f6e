// Kernel internals shared by the kernel's modules (not part of the interface).
//
// Per process the kernel holds at most one current database: its header
// mapped at the base of the address window, the per-process segment table
// (descriptor and address of every segment mapped here), and the database's
// synchronisation object. Descriptors stay in this table; shared memory only
// ever holds zero where the records have a handle field.
//
// The synchronisation object ("<name>_<nn>_SYNC_L<mark>", magic "KXSYNC3") is our own record, mapped
// outside the window because it holds no addresses: the three robust mutexes
// behind the names "%s_CRIT_%02d", "%s_SEM_KEY_%02d" and "%s_SEM_CRIT_%02d",
// the process that really holds the critical-section mutex (pid and start
// time, so a reused pid is never taken for it), and per task slot (instance i,
// slot s at index i * 31 + s) the futex word of the slot's auto-reset event
// and the liveness record (pid and start time) of the registered process.
// Its header also names the pid and time namespaces that those pids and
// start times belong to, and the layout mark (kx_layout_mark) of the build
// that made it, as the database header does.
//
// Lock order: the database lock, then the kernel critical section, then the
// machine-wide creation lock (taken briefly while objects are opened or
// created). The critical section is never entered while the creation lock is
// held, except by kx_create_rtdb on the database it is building, which no
// other process can reach yet.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kernel/kx.h"

#define KX_HIDDEN __attribute__((visibility("hidden")))

// ---- synchronisation object ------------------------------------------------

// Tags in whose wait words the slot's task may have set its bit (marks), so
// that its clean-up clears the bit there alone, at a cost that does not grow
// with the database: up to KX_SLOT_MARKS tag ids, and for the tags that did
// not fit, a bit per type whose wait words the clean-up scans (`spill` for
// bits set for good, `wait_spill` for those of the change wait in progress,
// which forgets them when it ends). Written only inside the kernel critical
// section.
#define KX_SLOT_MARKS 60
#define KX_SPILL_WORDS ((KX_MAX_TYPES + 31) / 32)
struct kx_sync_slot {
  uint32_t event;   // futex word: 0 not set, 1 set, 2 not set with a sleeper
  uint32_t pid;     // registered process, 0 none
  uint64_t start;   // its start time
  // The process that registered in the slot last, kept after it has left
  // (0 none since the database was made): what tells a manager that a task
  // it started did register, however short its stay.
  uint32_t last_pid;
  // Wakes that changes of tags aimed at the slot, counted whether or not
  // its task was waiting (kx_wake_count). Inside the section.
  uint32_t wakes;
  uint64_t last_start;
  uint32_t tenure;  // counts the slot's clean-ups
  uint32_t nmarks;  // tag ids in marks
  // The program image of the registered process (kx_image_mark): a process
  // that execs keeps its pid and start time, and its new image, which knows
  // nothing of the tasks of its earlier one, is told from it by this.
  uint64_t image;
  uint32_t spill[KX_SPILL_WORDS];
  uint32_t wait_spill[KX_SPILL_WORDS];
  uint32_t marks[KX_SLOT_MARKS];
};
static_assert(sizeof(kx_sync_slot) % 8 == 0, "slot record: start stays aligned");

struct kx_sync {
  char magic[8];  // "KXSYNC3" (2: without the layout mark, 1: without the namespaces)
  uint32_t ninst;
  uint32_t nslots;  // ninst * 31
  pthread_mutex_t crit;
  pthread_mutex_t sem_key;
  pthread_mutex_t sem_crit;
  uint32_t crit_holder_pid;  // process that holds `crit`, 0 none
  // The task that the last hand-off named the lock holder (shared address)
  // while it has not taken the lock yet, 0 none; only a named holder that
  // still equals the header's lock_holder counts. Inside the section.
  uint32_t named;
  uint64_t crit_holder_start;
  uint32_t named_tick;  // kernel tick of that hand-off
  uint32_t layout;      // kx_layout_mark of the build that made the object
  // The pid and time namespaces the database was made in (inode numbers,
  // kxos_self_namespaces; 0: not known). Every pid and start time recorded
  // here is one of those namespaces: a process of other ones is refused at
  // attach (kx_find_by_name), since it would read them as other processes.
  // Written once, before any other process can open the object.
  uint64_t pid_ns;
  uint64_t time_ns;
  // kx_sync_slot slots[nslots] follow
};
static_assert(offsetof(kx_sync, crit) % 8 == 0, "mutex alignment");
static_assert(offsetof(kx_sync, layout) == 156 && offsetof(kx_sync, pid_ns) == 160 && sizeof(kx_sync) == 176,
              "sync header: no compiler padding");

// The process that attached an instance with kx_init_app (pid and start
// time), so that an instance whose manager died can be taken over.
// `passed`: the instance's queued lock waiters that a hand-off named but
// that did not take the lock (stopped, or too slow): hand-offs pass them by
// until each one runs again and clears its bit. Inside the section.
struct kx_sync_inst {
  uint32_t pid;
  uint32_t passed;
  uint64_t start;
};
static_assert(sizeof(kx_sync_inst) == 16, "instance record");

// Layout: header, nslots slot records, ninst instance records.
inline kx_sync_slot* kx_sync_slots(kx_sync* s) { return reinterpret_cast<kx_sync_slot*>(s + 1); }
inline kx_sync_inst* kx_sync_insts(kx_sync* s) {
  return reinterpret_cast<kx_sync_inst*>(kx_sync_slots(s) + s->nslots);
}
inline size_t kx_sync_size(uint32_t ninst) {
  return sizeof(kx_sync) + (sizeof(kx_sync_slot) * KX_NSLOTS + sizeof(kx_sync_inst)) * ninst;
}

// ---- layout mark -------------------------------------------------------------
//
// Every record that processes share (the database header and the tables
// carved behind it, the task records, the sync object's header, slot and
// instance records) is laid out by the build that made the database. A
// process of another build would read them at other offsets: take a live
// holder for dead, or a free lock for held. So the header (kgd.layout) and
// the sync object (kx_sync.layout) carry the mark of the build that made
// them, and every open compares it with its own before it reads anything
// else (kx_open_current): another mark is refused by name, never read.
//
// The mark mixes a version number, raised by hand whenever a field changes
// its meaning or place without changing a size, with the size of every
// shared record and the limits that size the tables: a change of any record
// changes the mark by itself. Never 0, which is what a database made before
// the mark holds there.
#define KX_LAYOUT_VERSION 1
constexpr uint32_t kx_layout_mix(uint32_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint32_t>((v >> (8 * i)) & 0xFF)) * 16777619u;  // FNV-1a
  return h;
}
constexpr uint32_t kx_layout_mark_of(const uint64_t* parts, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = kx_layout_mix(h, parts[i]);
  return h != 0 ? h : 1;
}
constexpr uint64_t kx_layout_parts[] = {
    KX_LAYOUT_VERSION,    sizeof(kgd),          sizeof(kinst),        sizeof(kproc),
    sizeof(kusr),         sizeof(kseg),         sizeof(kmem),         sizeof(ktype),
    sizeof(kx_sync),      sizeof(kx_sync_slot), sizeof(kx_sync_inst), offsetof(kx_sync, pid_ns),
    KX_NSLOTS,            KX_MAX_TYPES,         KX_MAX_HEAPSEGS,      KX_SLOT_MARKS};
constexpr uint32_t kx_layout_mark() {
  return kx_layout_mark_of(kx_layout_parts, sizeof kx_layout_parts / sizeof kx_layout_parts[0]);
}
// The magic of a sync object of this layout (8 bytes with its NUL).
#define KX_SYNC_MAGIC "KXSYNC3"

// ---- per-process state ---------------------------------------------------------

struct kx_segmap {
  int fd;         // -1 when not mapped here
  uint32_t addr;  // where it is mapped (its recorded base)
  uint32_t size;
};

struct kx_process {
  kgd* hdr;          // current database, null when none
  int hdr_fd;
  size_t hdr_size;
  bool foreign;      // created in another address window: fixed fields only
  char objname[16];  // name and number the objects were created under
  int number;
  kx_segmap* segs;   // max_segs entries, [0] is the header
  uint32_t nsegmap;
  kx_sync* sync;
  int sync_fd;
  size_t sync_size;
  // The process that attached (or created) the database, by pid and start
  // time, as processes are recognised everywhere. A child forked while it is
  // attached inherits the descriptors, and with them the open file
  // descriptions that carry the holder flocks of this process: only the
  // attaching process may let go of the objects; a child only closes.
  pid_t pid;
  uint64_t start;
};

KX_HIDDEN extern kx_process kx_g;

// ---- helpers -------------------------------------------------------------------

// Address <-> pointer; shared memory holds 32-bit addresses inside the window.
template <class T>
inline T* kx_at(uint32_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}
inline uint32_t kx_addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Loads and stores of 16- and 32-bit fields of shared records, which sit at
// any byte offset: copied, never referenced through a misaligned pointer.
inline uint32_t ld32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void st32(void* p, uint32_t v) { memcpy(p, &v, 4); }
inline uint16_t ld16(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void st16(void* p, uint16_t v) { memcpy(p, &v, 2); }

// Atomic read-modify-write of a 32-bit field of a shared record, for the
// words that are updated under different protections (the database lock by
// writers, the critical section by registration): a plain load and store
// there would lose the other side's bits. The fields sit at any byte offset;
// x86 locked instructions are atomic at any alignment, and the operand is
// reached as bytes so that no aligned access is implied.
struct kx_u32_bytes {
  unsigned char b[4];
};
#if defined(__x86_64__) || defined(__i386__)
inline void kx_atomic_or32(void* p, uint32_t v) {
  __asm__ __volatile__("lock orl %1, %0" : "+m"(*static_cast<kx_u32_bytes*>(p)) : "r"(v) : "memory");
}
inline void kx_atomic_and32(void* p, uint32_t v) {
  __asm__ __volatile__("lock andl %1, %0" : "+m"(*static_cast<kx_u32_bytes*>(p)) : "r"(v) : "memory");
}
// Stores v and gives the word it replaced.
inline uint32_t kx_atomic_xchg32(void* p, uint32_t v) {
  __asm__ __volatile__("xchgl %1, %0" : "+m"(*static_cast<kx_u32_bytes*>(p)), "+r"(v) : : "memory");
  return v;
}
#else
// Other processors need the field 4-byte aligned.
inline void kx_atomic_or32(void* p, uint32_t v) { __atomic_fetch_or(static_cast<uint32_t*>(p), v, __ATOMIC_SEQ_CST); }
inline void kx_atomic_and32(void* p, uint32_t v) { __atomic_fetch_and(static_cast<uint32_t*>(p), v, __ATOMIC_SEQ_CST); }
inline uint32_t kx_atomic_xchg32(void* p, uint32_t v) {
  return __atomic_exchange_n(static_cast<uint32_t*>(p), v, __ATOMIC_SEQ_CST);
}
#endif

inline kseg* kx_segtab() { return reinterpret_cast<kseg*>(reinterpret_cast<char*>(kx_g.hdr) + sizeof(kgd)); }

// A table inside the header mapping, found by its recorded address relative
// to the creator's header base, so that a process whose window differs still
// reads the header's own tables. Null when the address lies outside it.
// Inline: every kernel call looks tables up several times.
inline void* kx_hdr_table(uint32_t addr, size_t bytes) {
  if (!kx_g.hdr) return nullptr;
  uint32_t base = kx_segtab()[0].base;
  if (addr < base || addr - base > kx_g.hdr_size || bytes > kx_g.hdr_size - (addr - base)) return nullptr;
  return reinterpret_cast<char*>(kx_g.hdr) + (addr - base);
}
inline kusr* kx_kusr() { return static_cast<kusr*>(kx_hdr_table(kx_g.hdr->a_kusr, sizeof(kusr) * kx_g.hdr->ndomains)); }
inline kinst* kx_kinst() { return static_cast<kinst*>(kx_hdr_table(kx_g.hdr->a_kinst, sizeof(kinst) * kx_g.hdr->ninst)); }
inline ktype* kx_ktype() { return static_cast<ktype*>(kx_hdr_table(kx_g.hdr->a_ktype, sizeof(ktype) * KX_MAX_TYPES)); }
// An instance's to-wake mask: writers add the waiters they collect under the
// database lock, registration clears its slot's bit inside the critical
// section, and the wake-up takes the whole mask: all with kx_atomic_*32.
inline void* kx_to_wake(kinst* in) { return reinterpret_cast<char*>(in) + offsetof(kinst, to_wake); }

// Name comparison of the kernel: case-insensitive for A-Z only, over at most
// n bytes (names in records need not end in NUL when they fill the field).
KX_HIDDEN bool kx_name_eq(const char* a, const char* b, size_t n);
// Copies s into a field of n bytes; false (and nothing written) when s does
// not fit with its NUL.
KX_HIDDEN bool kx_fits(const char* s, size_t n);
KX_HIDDEN void kx_copy_field(char* dst, const char* s, size_t n);

// Writes a text to standard output at once.
KX_HIDDEN void kx_console(const char* text);

// ---- named objects and segments (kx_shm.cpp) -----------------------------

// Object names with the given database name and number, each ending in
// "_L" and this build's layout mark in eight hexadecimal digits. A header's
// name begins with KX_HEADER_STEM and the database number in three digits;
// that of a build before the mark in the names ends there.
#define KX_HEADER_STEM "KXNT_KX000"
KX_HIDDEN void kx_name_header(char* out, size_t n, int number);
KX_HIDDEN void kx_name_segment(char* out, size_t n, const char* name, int number, int seg);
KX_HIDDEN void kx_name_sync(char* out, size_t n, const char* name, int number);
KX_HIDDEN unsigned kx_object_mode(uint16_t flags);
// Finds the live databases of other layouts (see kx_other_layouts): how
// many, the first `max` of them in out; -1 (errno) when the folder of the
// shared objects cannot be read.
KX_HIDDEN int kx_find_other_layouts(kx_other_db* out, int max);

// Opens header `number` and reads its fixed fields without mapping it. Stale
// headers (and their segments and sync object) are removed and reported as
// absent. 0 found, -1 absent. Caller holds the creation lock.
struct kx_hdr_peek {
  char name[17];
  uint16_t state;
  uint32_t base;  // the creator's window base (segment record 0)
};
KX_HIDDEN int kx_peek_header(int number, kx_hdr_peek* out);
// Makes header `number` the current database: opens and maps it at the window
// base, opens its sync object. 0, -1 (absent / cannot map), or
// KX_OPEN_LAYOUT when the header or the sync object carries another layout
// mark: nothing of it was read or changed, and nothing stays open.
constexpr int KX_OPEN_LAYOUT = -2;
KX_HIDDEN int kx_open_current(int number);
// Creates header `number` of `size` bytes and its sync object, maps them and
// makes them current (zero-filled). 0 / -1 with the console message written.
KX_HIDDEN int kx_create_current(int number, size_t size, const char* name, uint32_t ninst, uint16_t flags,
                                uint32_t max_segs);
// True when this process attached or created the current database, and so
// holds it; false without one, and in a child forked meanwhile, which only
// inherited the mappings (its parent's holds go when the parent leaves).
KX_HIDDEN bool kx_holds_current(void);
// Lets go of the current database: closes every object (the last holder
// removes it), then unmaps every segment and the header.
KX_HIDDEN void kx_release_current(void);
// The same at process exit: the mappings are left to the end of the process,
// which takes them all down at once.
KX_HIDDEN void kx_release_at_exit(void);
// Appends a segment of `size` bytes (raised to even): address or 0.
KX_HIDDEN uint32_t kx_add_segment(uint32_t size);
// Maps the segments that this process does not have yet. 0, or -1 when one
// cannot be opened or mapped. With a task record, records the count reached.
KX_HIDDEN int kx_map_missing(kproc* task);

// ---- kernel critical section (kx_crit.cpp) ----------------------------------

// Identity: a task id, or -1 for the calling process as such. 0 inside;
// KX_CRIT_INTERRUPTED when kx_set_interrupt ended the wait for another
// holder, -1 on any other failure.
constexpr int KX_CRIT_INTERRUPTED = -2;
KX_HIDDEN int kx_crit_enter(int tid);
// The error number of a failed kx_crit_enter: KX_ETERM for an interruption,
// KX_EMUTEX otherwise.
inline int kx_crit_error(int r) { return r == KX_CRIT_INTERRUPTED ? KX_ETERM : KX_EMUTEX; }
KX_HIDDEN void kx_crit_leave(int tid);
KX_HIDDEN kproc* kx_task(int tid);  // task record of a valid id, else null
// Sets an event once the critical section is left (at once when it is not
// held): the woken task would otherwise run into the section straight away.
KX_HIDDEN void kx_defer_wake(uint32_t* event);

// Short spins before sleeping pay only while the process that ends the wait
// runs on another CPU: never on one CPU, nor when the registered tasks
// outnumber the CPUs that this process may use.
KX_HIDDEN bool kx_spin_allowed(void);
// A spin bound that adapts: it grows after a spin that saw what it waited
// for, and halves after one that did not, between its limits.
struct kx_spin_bound {
  uint32_t rounds, least, most;
};
inline void kx_spin_won(kx_spin_bound* b) {
  uint32_t n = b->rounds + b->rounds / 4 + 1;
  b->rounds = n < b->most ? n : b->most;
}
inline void kx_spin_lost(kx_spin_bound* b) {
  uint32_t n = b->rounds / 2;
  b->rounds = n > b->least ? n : b->least;
}

// ---- tasks (kx_task.cpp) -------------------------------------------------------
//
// Levels at which a task id is checked: valid (instance below the count, slot
// below 31), attached (its instance is in use), active (registered), owned
// (active and, with KX_FLAG_OWNED_IDS, registered by the calling process).
enum { KX_VALID = 0, KX_ATTACHED = 1, KX_ACTIVE = 2, KX_OWNED = 3 };
KX_HIDDEN kproc* kx_task_at(int tid, int level);
// Instance and slot of a task record given by pointer or shared address;
// false when it is not a task record of the current database.
KX_HIDDEN bool kx_locate(const kproc* p, int* inst, int* slot);
KX_HIDDEN kproc* kx_task_addr(uint32_t addr);  // checked, null when not a task record
// Liveness record and event word of a slot; null when the sync object lacks it.
KX_HIDDEN kx_sync_slot* kx_slot_rec(int inst, int slot);
KX_HIDDEN kx_sync_inst* kx_inst_rec(int inst);
// True when the process recorded for the task's slot is gone (or none is).
KX_HIDDEN bool kx_task_gone(const kproc* p);
// A mark of this process's program image, made once per image (never 0):
// another image of the same process (after an exec) has another one.
KX_HIDDEN uint64_t kx_image_mark(void);
// Inside the critical section: unregisters a task (leaves the queue, hands
// the lock on when it held it, clears its bits and liveness record).
KX_HIDDEN void kx_unregister(kproc* p);
// Inside the critical section: unregisters every task that the dead process
// (pid, start time) registered.
KX_HIDDEN void kx_reap_process(uint32_t pid, uint64_t start);
// Finds a database by name and makes it current: 0, -KX_ENORTDB none,
// -KX_EOBJECTS another address window, layout or namespace, or no start
// time of our own (kx_refusal then says which).
KX_HIDDEN int kx_find_by_name(const char* name);
// Records (text) or clears (null) the cause of a refusal that kx_refusal
// gives; a `%s` in the text is filled with the database's name.
KX_HIDDEN void kx_set_refusal(const char* text, const char* name);
// Records that this process's own start time cannot be read: -KX_EOBJECTS.
KX_HIDDEN int kx_refuse_without_start(void);

// ---- wait queue and database lock (kx_lock.cpp) -------------------------------
// All of these but the first two run inside the kernel critical section.

// kx_lock and kx_unlock of a task record that the caller has checked
// (kx_task_at(tid, KX_OWNED)).
KX_HIDDEN int kx_lock_task(int tid, kproc* p);
KX_HIDDEN int kx_unlock_task(int tid, kproc* p);
KX_HIDDEN void kx_queue_insert(kproc* p, int cls);
KX_HIDDEN void kx_queue_remove(kproc* p);  // out of the queue and its masks
KX_HIDDEN void kx_hand_on(void);           // lock to the first lock waiter, or free
// Completes a hand-off that a process killed inside the critical section
// left half done: the named holder leaves the queue and is woken.
KX_HIDDEN void kx_finish_hand_off(void);
KX_HIDDEN void kx_wake_event(const kproc* p);
// kx_wait(tid, 1) that sets the caller's wait bit of every good tag of the
// list inside the critical section as it queues, and clears it there as the
// wait ends. Called under the caller's database lock.
KX_HIDDEN int kx_wait_marked(int tid, const uint32_t* ids, int count);
// Inside the critical section: clears the wait bits of the masked slots of
// instance `inst` in the tags that their marks name (a task that left, or was
// killed while it waited, must not be woken for its tags as the slot's next
// task), and forgets the marks.
KX_HIDDEN void kx_clear_waits(int inst, uint32_t mask);
// Inside the critical section: adds the tags of a list to the marks of the
// task's slot before their wait bits are set. `compact` (bits that stay set
// after the call) drops repeated ids when the room runs out. Gives the mark
// count before the call, for kx_marks_drop.
KX_HIDDEN uint32_t kx_marks_add(int tid, const uint32_t* ids, int count, bool compact);
// Inside the critical section: a wait that cleared the bits it had set
// forgets the marks it added (from `from` on), unless the slot was cleaned
// up meanwhile (its tenure is no longer `tenure`).
KX_HIDDEN void kx_marks_drop(int tid, uint32_t from, uint32_t tenure);
// Converts the waiters of the instance's masked active slots for the reason
// (2, 3 or 4); hands the lock on when somebody woke and it is free. Count.
KX_HIDDEN int kx_wake_slots(int inst, uint32_t mask, int reason);

// Points inside the lock hand-off at which a test build of the kernel objects
// (KX_TEST_HOOKS, never the shipped library) calls a hook that a test helper
// sets, to stop the process there and have it killed.
enum { KX_TP_HOLDER_NAMED = 1, KX_TP_HOLDER_UNQUEUED = 2 };
#ifdef KX_TEST_HOOKS
KX_HIDDEN extern void (*kx_test_point)(int where);
#define KX_TEST_POINT(where) (kx_test_point ? kx_test_point(where) : (void)0)
#else
#define KX_TEST_POINT(where) ((void)0)
#endif

// Stop points of a test build of the kernel library (KX_STOP_POINTS, which
// the shipped library lacks), for the tests of whatever waits for the
// section: the environment variable KXKERNEL_STOP_AT (read once) names one,
// at which a process that leaves its slot (kx_proc_exit) stops itself with
// SIGSTOP, as a debugger or a terminal may stop it there:
//   proc-exit         inside the section, before it changes anything;
//   exit-crit-lock    in its entry of the section, the mutex taken, before
//                     the section records it as its holder;
//   exit-crit-unlock  in its leave of the section, its record cleared,
//                     before the mutex is let go.
enum { KX_SP_PROC_EXIT = 1, KX_SP_CRIT_LOCK = 2, KX_SP_CRIT_UNLOCK = 3 };
#ifdef KX_STOP_POINTS
KX_HIDDEN void kx_stop_point(int where);
KX_HIDDEN void kx_stop_points_exiting(bool on);
#define KX_STOP_POINT(where) kx_stop_point(where)
#define KX_STOP_EXITING(on) kx_stop_points_exiting(on)
#else
#define KX_STOP_POINT(where) ((void)0)
#define KX_STOP_EXITING(on) ((void)0)
#endif

// Set by kx_set_interrupt from a signal handler (hence volatile sig_atomic_t,
// the one object type a handler may write); a blocked wait that sees it
// leaves the queue and fails with KX_ETERM.
KX_HIDDEN extern volatile sig_atomic_t kx_interrupted;
// Set by kx_set_wake from a signal handler; cleared by the wait it ends.
KX_HIDDEN extern volatile sig_atomic_t kx_woken;

// ---- shared heap and type storage (kx_heap.cpp) -----------------------------

KX_HIDDEN uint32_t kx_heap_alloc(uint32_t n);
KX_HIDDEN void kx_heap_free(uint32_t data);
KX_HIDDEN int kx_heap_add_segment(uint32_t needed);
KX_HIDDEN int kx_heap_grow(void* field, uint32_t size);  // field: a u32 address, any alignment
KX_HIDDEN uint32_t kx_text_carve(uint32_t n);
// Applies a new type table (checks, derives sizes into `types`, grows the
// storage). 0 or an error number (KX_ENOMEM, KX_EBADTAG, KX_EMUTEX,
// KX_ETYPES, KX_ENOADJUST).
KX_HIDDEN int kx_update_types(ktype* types, int n);

// ---- tag lists (kx_tag.cpp) --------------------------------------------------

// One tag resolved in an instance: its type record, its change word pair and
// its value record (attribute word, then the kernel value). The areas come
// from the shared heap and need not be aligned: words are reached with memcpy.
struct kx_tagref {
  const ktype* t;
  int type;
  uint32_t index;
  char* chg;  // change word, wait word
  char* val;  // attribute word, value
};
// 0 resolved; KX_EBADTAG with *stop set for a bad type or a type without
// storage (a list walk ends), clear for a bad index (the walk goes on).
KX_HIDDEN int kx_resolve(uint32_t id, int inst, kx_tagref* r, bool* stop);
// True when the type number names a type that is set up and has storage.
KX_HIDDEN bool kx_type_ready(uint32_t type);
// Walks a list of tags in instance `inst` without buffer or hook: `visit`
// returns 0 to go on or an error number to record. The recorded error (the
// last one; a bad type ends the walk), 0 when none.
typedef int (*kx_visit_fn)(const kx_tagref* r, uint32_t i, void* ctx);
KX_HIDDEN int kx_walk_tags(int inst, const uint32_t* ids, int count, kx_visit_fn visit, void* ctx);
// Under the lock: finds the caller's first changed tag of ids[*index, count),
// runs the read hook, reads it into `buf` and clears its bit. 0 found (*bad
// set when a bad index was met), else KX_ENOCHANGE, KX_EBADTAG, or -1 when a
// handler failed.
KX_HIDDEN int kx_scan_changed(int tid, kproc* p, const uint32_t* ids, int count, uint32_t* index, void* buf,
                              uint32_t* attr, bool* bad);
// Inside the critical section, under the lock: sets or clears the caller's
// wait bit of every good tag.
KX_HIDDEN void kx_wait_bits(int tid, kproc* p, const uint32_t* ids, int count, bool set);
// Wakes with reason 2 the waiters collected in the to-wake masks: of every
// instance when `all`, else of instance `inst`.
KX_HIDDEN void kx_wake_collected(int tid, int inst, bool all);

// ---- stored tag lists (kx_list.cpp) --------------------------------------------

// Frees a stored list's block taken out of a task record inside the critical
// section, after it was left: under the database lock of `tid` (owned by the
// caller), whose error number stays as it was. Nothing for handle 0.
KX_HIDDEN void kx_list_release(int tid, uint32_t handle);

// ---- attributes (kx_attr.cpp) ------------------------------------------------

// The caller's attribute handlers for one tag (dir 1 read, 0 write); `value`
// is the tag's place in the caller's buffer. -1 a handler failed (the call
// ends with the caller's error number), 1 a handler served the tag, 0 go on.
KX_HIDDEN int kx_attr_hook(kproc* caller, int tid, const kx_tagref* r, char* value, int dir);
// Adds to the to-wake masks the waiters of a tag whose attribute change mask
// shares a bit with `diff` (every instance for a global type, else `inst`).
// True when a global type collected waiters.
KX_HIDDEN bool kx_attr_collect(const kx_tagref* r, int inst, uint32_t diff);
// Forgets this process's handlers of a task id (called at registration).
KX_HIDDEN void kx_attr_forget(int tid);

// ---- memory pools (kx_alloc.cpp) -------------------------------------------
// Under the database lock (or inside the critical section of a process that
// no other can race). Results are error numbers.

// A block of `size` data bytes (zeroed): 0, KX_EINVAL (above KX_MEM_MAX) or
// KX_ENOMEM. May compact the pool it lands in (moving its other blocks).
KX_HIDDEN int kx_mem_alloc(uint32_t size, uint32_t* handle);
// Data address of a valid handle (and its data size when `size` is not
// null); null for an invalid or stale handle. Valid until the next
// allocation in the same pool.
KX_HIDDEN char* kx_mem_at(uint32_t handle, uint32_t* size);
// 0 or KX_EINVAL for an invalid or stale handle (nothing changes then).
KX_HIDDEN int kx_mem_free(uint32_t handle);

// ---- mailboxes (kx_mbx.cpp) ---------------------------------------------------
// `mv` is a mailbox value (after the tag's attribute word), `desc` a caller's
// kx_mbxdesc (any alignment). Under the database lock; error numbers.

// Appends a message; signals the owner. Change bits are the caller's to set.
KX_HIDDEN int kx_mbx_append(int writer, char* mv, const void* desc);
// Takes message `index` for `caller`; clears the changed bits of `chg` (the
// change word, may be null) when the mailbox becomes empty.
KX_HIDDEN int kx_mbx_take(int caller, char* mv, char* chg, void* desc, uint32_t index);
// Descriptor of message `index` with capacity 0 and no text; nothing taken.
KX_HIDDEN int kx_mbx_peek(const char* mv, void* desc, uint32_t index);
// Frees every queued message and zeroes the attribute word and the value.
KX_HIDDEN void kx_mbx_clear(char* mv);
// Inside the critical section: the mailboxes owned by the slots of `mask` in
// instance `inst` lose their owner.
KX_HIDDEN void kx_mbx_disown(int inst, uint32_t mask);
