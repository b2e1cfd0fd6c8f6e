/*
 * Tavolan real-time database kernel: the kx_* interface and the records it
 * shares with its callers and keeps in shared memory.
 *
 * Every record here is byte-exact: fields have explicit widths, records are
 * packed, and every size and offset is checked at compile time below. Numbers
 * are little-endian (the machine's order on x86-64). Addresses held in shared
 * memory are 32-bit: every process maps a database inside the same address
 * window below 4 GiB, so they are real pointers everywhere.
 *
 * This header compiles as C and as C++; the functions have C linkage.
 *
 * Results. 0 is success. A call made for a task (first argument `tid`) fails
 * with -1; the reason, where the call gives one, is left in the task's error
 * number, which kx_errno(tid) returns (a task id that names no registered
 * task fails with -1 alone). The database and registration calls
 * (kx_create_rtdb, kx_init_app, kx_proc_init, kx_proc_init_app,
 * kx_map_firstkgd, kx_map_nextkgd) give the negated error number as their
 * result instead.
 * Error numbers are the KX_E* constants below (never 0). Calls that answer a
 * count, an id or an address say so where they are declared.
 *
 * Callers:
 * - One thread per process calls the kernel. The current database, its
 *   segment table, the attribute handlers and the interrupt flag are
 *   per-process state without locks, and the kernel's critical section knows
 *   its holder by process, not by thread.
 * - The database lock is per task and nests (kx_lock .. kx_unlock). Calls
 *   that take it themselves, and so wait while another task holds it: the
 *   tag access and change-bit calls (kx_read .. kx_clear_wait), kx_move,
 *   kx_dbrt_adjust, kx_reset_app_mem, the stored
 *   tag-list calls, kx_set_read_mask, kx_set_write_mask, kx_set_change_mask,
 *   kx_modify_attr, kx_query_attr, the block calls, the mailbox calls except
 *   kx_limit_mbx_default, and kx_proc_init(_app) when the slot still names an
 *   old stored list. A task that holds the lock only nests.
 * - Calls that wait for other tasks: kx_lock until the lock is handed to the
 *   task; kx_wait until the task is woken (it lets the lock go meanwhile);
 *   kx_change_wait, kx_change_wait_attr and kx_change_wait_tag_list when
 *   nothing has changed yet; kx_exit_app of instance 0, which sleeps up to
 *   60 s while other instances are attached. A blocked kx_lock or kx_wait
 *   ends with KX_ETERM once a signal handler called kx_set_interrupt.
 * - Every other call enters only the kernel's critical section (a
 *   cross-process mutex held for the call's own short work, never across a
 *   wait), or briefly the machine-wide creation lock (creation, attach,
 *   enumeration); kx_get_tag_info and the getters of header fields take no
 *   lock at all.
 * - Costs: a list call walks its list once under the lock, linear in the
 *   list length (a change read from the given index on, then from the
 *   start); a write also wakes the waiters of the tags it changed. A block
 *   allocation takes the first pool with room and the best fitting free
 *   block in it (linear in the pool's blocks); when the pool's free space is
 *   split so that no block fits, it compacts that pool, moving every used
 *   block (up to 62 KiB of copying), so block addresses change. Mailbox
 *   messages and stored tag lists are such blocks.
 */
#ifndef KX_H
#define KX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define KX_API __attribute__((visibility("default")))

/* ---- limits and identifiers ------------------------------------------ */

#define KX_MAX_RTDB 32      /* databases on one machine */
#define KX_NSLOTS 31        /* task slots per instance */
#define KX_MAX_TYPES 200    /* data-type table entries (at most 199 used) */
#define KX_MAX_HEAPSEGS 400 /* heap segments per database */
#define KX_HDR_FORMAT 0x651
#define KX_VERSION 0x660 /* major 6, minor 96 */

/* Data kinds (ktype.kind). */
#define KX_KIND_NUMERIC 0
#define KX_KIND_DIGITAL 1
#define KX_KIND_MESSAGE 2
#define KX_KIND_MAILBOX 3

/* Logical tag types (ktype.ltype). */
#define KX_LT_DIGITAL 0
#define KX_LT_ANALOG 1
#define KX_LT_FLOAT 2
#define KX_LT_MESSAGE 3
#define KX_LT_LONG 4
#define KX_LT_MAILBOX 5

/* Header states. */
#define KX_STATE_REMOVED 0
#define KX_STATE_READY 1
#define KX_STATE_STOPPING 2

/* Kernel flags. */
#define KX_FLAG_OWNED_IDS 2 /* task ids honoured only from the registering process */
#define KX_FLAG_OPEN 4      /* shared objects readable and writable by the group */

/* Error numbers: kept in a task's error number (kx_errno) by the calls made
 * for a task, negated as results of the database and registration calls. */
#define KX_ENOMEM 2
#define KX_EOBJECTS 3
#define KX_ENOTREADY 4
#define KX_ENOTASK 5
#define KX_EINVAL 7
#define KX_EBADTAG 9
#define KX_ENULL 10
#define KX_ENOCHANGE 11
#define KX_ENOSLOT 12
#define KX_ENOTARGET 13
#define KX_ENOINST 14
#define KX_EACTIVE 22
#define KX_ENOTLOCKED 23
#define KX_EQUEUED 24
#define KX_ELOCKLOST 25
#define KX_EWAITING 26
#define KX_ETERM 27
#define KX_ENOLIST 30
#define KX_ENOWAKE 32
#define KX_ENOSIG 33
#define KX_ESIGNAL 34
#define KX_ENOTMBX 35
#define KX_EMBXEMPTY 36
#define KX_EMBXOWNER 37
#define KX_EATTRFULL 38
#define KX_EBADATTR 39
#define KX_ENOATTR 40
#define KX_EEXIST 41
#define KX_ENORTDB 42
#define KX_EMUTEX 45
#define KX_EMBXFULL 46
#define KX_ETYPES 47
#define KX_ENOADJUST 48
#define KX_ENAN 50
#define KX_EPOSINF 51
#define KX_ENEGINF 52
#define KX_ESAMETAG 53
#define KX_ELOCALTOGLOBAL 54
#define KX_EMBXMOVE 55
#define KX_ENOAPP 57

#pragma pack(push, 1)

/* ---- records exchanged with callers ---------------------------------- */

/* Local time (16 bytes). */
typedef struct ktime {
  uint16_t hour, minute, second, hundredths, day, month, year, weekday; /* weekday 0 Sunday */
} ktime;

/* Last-new-configuration record (18 bytes). */
typedef struct knewconfig {
  ktime time;
  uint16_t value;
} knewconfig;

/* Domain record (36 bytes). */
typedef struct kusr {
  char name[16];
  char parent[16];
  uint32_t ninst;
} kusr;

/* Data-type record (40 bytes); callers pass type tables in this form. */
typedef struct ktype {
  uint16_t kind;
  uint16_t max;       /* maximum number of tags */
  uint16_t usize;     /* user (caller) size */
  uint16_t ksize;     /* kernel size, derived */
  uint16_t ltype;     /* logical type */
  uint16_t local;     /* 0 global, non-zero instance-local */
  uint32_t chg_size;  /* change-area size, derived: max * 8 */
  uint32_t val_size;  /* value-area size, derived: max * (ksize + 4) */
  uint32_t a_values;  /* shared value area of a global type */
  char name[16];
} ktype;

/* Task record (866 bytes). */
typedef struct kproc {
  uint32_t link;      /* next task record in the wait queue */
  char name[32];
  char desc[80];
  char args[128];     /* argument string from the task table */
  char cmd_args[128]; /* command-line arguments of the registered process */
  char program[128];
  char module[128];   /* module file name of the registered process */
  uint16_t type_flags;
  uint16_t status;    /* 1 used, 2 active, 4 termination requested, 8 lock lost */
  uint16_t nsegs;     /* segments known to be mapped in the task's process */
  uint16_t priority;
  uint16_t start_order;
  uint16_t lock_depth;
  uint16_t reserved640;
  uint16_t qclass;    /* 0 not queued, 1 lock, 2-4 wait modes 1-3 */
  int16_t err;
  uint32_t pid;
  uint32_t tick;
  uint32_t counters[10];
  uint32_t sig_pending;
  uint32_t sig_enabled;
  uint32_t task_bit;
  uint32_t taglist_handle;
  uint16_t taglist_count;
  uint16_t task_id;
  uint32_t ctrl_tag;
  uint32_t stat_tag;
  uint32_t msg_tag;
  uint32_t attr_read_mask;
  uint32_t attr_write_mask;
  uint32_t attr_change_mask;
  uint32_t attr_handlers[32];
} kproc;

/* Instance record (26910 bytes). */
typedef struct kinst {
  uint32_t active;
  uint32_t queued;
  uint32_t qmask[4];  /* queue classes 1-4 */
  uint32_t to_wake;
  uint32_t restart_req;
  uint32_t signal_req;
  uint32_t in_use;
  uint32_t domain;    /* domain record index */
  char user[16];
  kproc procs[KX_NSLOTS];
  uint32_t a_storage; /* the instance's 200 type storage pairs */
} kinst;

/* Lock status (32 bytes). */
typedef struct kglobals {
  uint16_t lock_tid;
  uint16_t queue_tid;
  uint32_t active;
  uint32_t queued;
  uint32_t qmask[4];
  uint32_t lock_tick;
} kglobals;

/* Task environment (268 bytes). */
typedef struct kenv {
  uint32_t ctrl_tag;
  uint32_t stat_tag;
  uint32_t msg_tag;
  char app_dir[64];
  char pgm_dir[64];
  char args[128];
} kenv;

/* Segment information of kx_get_seg (16 bytes). */
typedef struct kseginfo {
  uint32_t base, size, used, free;
} kseginfo;

/* ---- records in shared memory ---------------------------------------- */

/* Segment record (22 bytes). */
typedef struct kseg {
  uint32_t base;
  uint32_t size;
  uint32_t used;
  uint32_t free;
  uint32_t handle; /* always 0: handles never go into shared memory */
  uint16_t flags;  /* 1: shared-heap segment */
} kseg;

#define KX_SEG_HEAP 1

/* Memory pool record (32 bytes, one per pool in the header's pool table). */
typedef struct kmem {
  uint32_t a_base;        /* the pool's segment: its slot table */
  uint32_t a_first;       /* first block */
  uint32_t a_free;        /* lowest free block, 0 when none is free */
  uint32_t a_last;        /* last block */
  uint16_t unit;          /* 16 */
  uint16_t nslots;        /* handle slots: 1000 */
  uint16_t next_slot;     /* next free slot, 0xFFFF when none */
  uint16_t gen;           /* generation bits of the next handle word */
  uint16_t used_blocks;
  uint16_t free_blocks;
  uint16_t used_units;
  uint16_t free_units;
} kmem;

/* Attribute definition (36 bytes). */
typedef struct kattrdef {
  char name[32];
  uint32_t len;
} kattrdef;

/* Database header (1998 bytes), followed by the segment table. */
typedef struct kgd {
  char magic[4]; /* "KXK" */
  uint32_t format;
  uint16_t state;
  char title[80];
  char copyrt[80];
  char name[16];
  char app_dir[64];
  char pgm_dir[64];
  uint32_t number;
  uint32_t attached;
  uint32_t version;
  uint32_t nsegs;
  uint32_t max_segs;
  uint32_t nmems;
  uint32_t max_mems;
  uint32_t ntextsegs;
  uint32_t max_textsegs;
  uint32_t nheapsegs;
  uint32_t max_heapsegs;
  uint32_t ntypes;
  uint32_t max_types;
  uint32_t ndomains;
  uint32_t ninst;
  uint32_t ninst2;
  uint32_t a_kusr;
  uint32_t a_kseg;
  uint32_t a_kmem;
  uint32_t a_ktype;
  uint32_t a_kinst;
  uint32_t a_reserved_blocks;
  uint32_t lock_holder;
  uint32_t queue_head;
  uint32_t lock_tick;
  uint32_t reserved414;
  int32_t crit_tid;
  uint32_t crit_pid;
  uint32_t crit_depth;
  uint32_t crit_count;
  uint32_t fail_code;
  int32_t fail_tid;
  uint32_t fail_pid;
  uint32_t fail_tick;
  uint32_t hist_size;
  uint32_t hist_count;
  uint32_t hist_next;
  uint32_t a_hist_tid;
  uint32_t a_hist_pid;
  uint16_t reserved470;
  uint16_t flags;
  uint32_t create_tick;
  uint32_t creator_pid;
  uint16_t mbx_limit_kb;
  knewconfig newconfig;
  kattrdef attrs[32];
  char objname[16]; /* the name the database's objects were created under */
  uint8_t reserved1670[316];
  uint32_t layout;   /* layout mark of the build that made the database (0: made before the mark) */
  uint32_t end_addr; /* just past the last mapped segment */
  uint32_t a_events;
} kgd;

/* ---- caller descriptors of message and mailbox values ---------------- */

/* A message value in a caller's buffer: a real pointer to the caller's text. */
typedef struct kx_msgdesc {
  char *text;
  uint16_t cap; /* bytes of the buffer */
  uint16_t len; /* bytes of text */
} kx_msgdesc;

/* A mailbox value in a caller's buffer: the message descriptor and the
 * 14-byte header that travels unchanged from writer to reader. */
typedef struct kx_mbxdesc {
  char *text;
  uint16_t cap;
  uint16_t len;
  uint8_t hdr[14];
} kx_mbxdesc;

#pragma pack(pop)

#define KX_MSG_DESC_SIZE 12
#define KX_MBX_DESC_SIZE 26

/* ---- layout checks ----------------------------------------------------- */

#define KX_OFF(T, f, o) KX_STATIC_ASSERT(offsetof(T, f) == (o), #T "." #f " at " #o)
#define KX_SIZE(T, n) KX_STATIC_ASSERT(sizeof(T) == (n), #T " is " #n " bytes")

KX_SIZE(ktime, 16);
KX_SIZE(knewconfig, 18);
KX_SIZE(kusr, 36);
KX_OFF(kusr, parent, 16);
KX_OFF(kusr, ninst, 32);
KX_SIZE(ktype, 40);
KX_OFF(ktype, max, 2);
KX_OFF(ktype, usize, 4);
KX_OFF(ktype, ksize, 6);
KX_OFF(ktype, ltype, 8);
KX_OFF(ktype, local, 10);
KX_OFF(ktype, chg_size, 12);
KX_OFF(ktype, val_size, 16);
KX_OFF(ktype, a_values, 20);
KX_OFF(ktype, name, 24);
KX_SIZE(kproc, 866);
KX_OFF(kproc, name, 4);
KX_OFF(kproc, desc, 36);
KX_OFF(kproc, args, 116);
KX_OFF(kproc, cmd_args, 244);
KX_OFF(kproc, program, 372);
KX_OFF(kproc, module, 500);
KX_OFF(kproc, type_flags, 628);
KX_OFF(kproc, status, 630);
KX_OFF(kproc, nsegs, 632);
KX_OFF(kproc, priority, 634);
KX_OFF(kproc, start_order, 636);
KX_OFF(kproc, lock_depth, 638);
KX_OFF(kproc, qclass, 642);
KX_OFF(kproc, err, 644);
KX_OFF(kproc, pid, 646);
KX_OFF(kproc, tick, 650);
KX_OFF(kproc, counters, 654);
KX_OFF(kproc, sig_pending, 694);
KX_OFF(kproc, sig_enabled, 698);
KX_OFF(kproc, task_bit, 702);
KX_OFF(kproc, taglist_handle, 706);
KX_OFF(kproc, taglist_count, 710);
KX_OFF(kproc, task_id, 712);
KX_OFF(kproc, ctrl_tag, 714);
KX_OFF(kproc, stat_tag, 718);
KX_OFF(kproc, msg_tag, 722);
KX_OFF(kproc, attr_read_mask, 726);
KX_OFF(kproc, attr_write_mask, 730);
KX_OFF(kproc, attr_change_mask, 734);
KX_OFF(kproc, attr_handlers, 738);
KX_SIZE(kinst, 26910);
KX_OFF(kinst, queued, 4);
KX_OFF(kinst, qmask, 8);
KX_OFF(kinst, to_wake, 24);
KX_OFF(kinst, restart_req, 28);
KX_OFF(kinst, signal_req, 32);
KX_OFF(kinst, in_use, 36);
KX_OFF(kinst, domain, 40);
KX_OFF(kinst, user, 44);
KX_OFF(kinst, procs, 60);
KX_OFF(kinst, a_storage, 26906);
KX_SIZE(kglobals, 32);
KX_OFF(kglobals, active, 4);
KX_OFF(kglobals, lock_tick, 28);
KX_SIZE(kenv, 268);
KX_OFF(kenv, app_dir, 12);
KX_OFF(kenv, pgm_dir, 76);
KX_OFF(kenv, args, 140);
KX_SIZE(kseginfo, 16);
KX_SIZE(kseg, 22);
KX_OFF(kseg, handle, 16);
KX_OFF(kseg, flags, 20);
KX_SIZE(kattrdef, 36);
KX_SIZE(kmem, 32);
KX_OFF(kmem, a_last, 12);
KX_OFF(kmem, unit, 16);
KX_OFF(kmem, next_slot, 20);
KX_OFF(kmem, gen, 22);
KX_OFF(kmem, used_blocks, 24);
KX_OFF(kmem, free_blocks, 26);
KX_OFF(kmem, used_units, 28);
KX_OFF(kmem, free_units, 30);
KX_SIZE(kgd, 1998);
KX_OFF(kgd, format, 4);
KX_OFF(kgd, state, 8);
KX_OFF(kgd, title, 10);
KX_OFF(kgd, copyrt, 90);
KX_OFF(kgd, name, 170);
KX_OFF(kgd, app_dir, 186);
KX_OFF(kgd, pgm_dir, 250);
KX_OFF(kgd, number, 314);
KX_OFF(kgd, attached, 318);
KX_OFF(kgd, version, 322);
KX_OFF(kgd, nsegs, 326);
KX_OFF(kgd, max_segs, 330);
KX_OFF(kgd, nmems, 334);
KX_OFF(kgd, max_mems, 338);
KX_OFF(kgd, ntextsegs, 342);
KX_OFF(kgd, max_textsegs, 346);
KX_OFF(kgd, nheapsegs, 350);
KX_OFF(kgd, max_heapsegs, 354);
KX_OFF(kgd, ntypes, 358);
KX_OFF(kgd, max_types, 362);
KX_OFF(kgd, ndomains, 366);
KX_OFF(kgd, ninst, 370);
KX_OFF(kgd, ninst2, 374);
KX_OFF(kgd, a_kusr, 378);
KX_OFF(kgd, a_kseg, 382);
KX_OFF(kgd, a_kmem, 386);
KX_OFF(kgd, a_ktype, 390);
KX_OFF(kgd, a_kinst, 394);
KX_OFF(kgd, a_reserved_blocks, 398);
KX_OFF(kgd, lock_holder, 402);
KX_OFF(kgd, queue_head, 406);
KX_OFF(kgd, lock_tick, 410);
KX_OFF(kgd, crit_tid, 418);
KX_OFF(kgd, crit_pid, 422);
KX_OFF(kgd, crit_depth, 426);
KX_OFF(kgd, crit_count, 430);
KX_OFF(kgd, fail_code, 434);
KX_OFF(kgd, fail_tid, 438);
KX_OFF(kgd, fail_pid, 442);
KX_OFF(kgd, fail_tick, 446);
KX_OFF(kgd, hist_size, 450);
KX_OFF(kgd, hist_count, 454);
KX_OFF(kgd, hist_next, 458);
KX_OFF(kgd, a_hist_tid, 462);
KX_OFF(kgd, a_hist_pid, 466);
KX_OFF(kgd, flags, 472);
KX_OFF(kgd, create_tick, 474);
KX_OFF(kgd, creator_pid, 478);
KX_OFF(kgd, mbx_limit_kb, 482);
KX_OFF(kgd, newconfig, 484);
KX_OFF(kgd, attrs, 502);
KX_OFF(kgd, objname, 1654);
KX_OFF(kgd, layout, 1986);
KX_OFF(kgd, end_addr, 1990);
KX_OFF(kgd, a_events, 1994);
KX_SIZE(kx_msgdesc, KX_MSG_DESC_SIZE);
KX_SIZE(kx_mbxdesc, KX_MBX_DESC_SIZE);
KX_OFF(kx_mbxdesc, hdr, 12);

/* ---- caller strides ---------------------------------------------------- */

/* Bytes that one value of the type takes in a caller's buffer: the user size
 * for numeric types, 2 for digital, KX_MSG_DESC_SIZE for message and
 * KX_MBX_DESC_SIZE for mailbox types; -1 for a null or unknown record. Every
 * caller-buffer offset is a sum of these strides. */
KX_API int kx_caller_stride(const ktype *type);

/* ---- creation, attach, enumeration, removal ---------------------------- */

/* The kernel knows a process by its pid and start time: a process whose own
 * start time cannot be read (no descriptor free, no permission on /proc) is
 * refused at creation, attach, enumeration and registration with
 * KX_EOBJECTS, and its entries of the kernel's critical section fail
 * (KX_EMUTEX), until a later read succeeds.
 *
 * A database carries the layout mark of the build that made it (its header
 * and its sync object): a process of a build with another layout is refused
 * at creation (of a database of the same name), attach and registration with
 * KX_EOBJECTS and the console line "KER: Database NAME was made by another
 * version of the system: stop the plant to upgrade", and reads nothing of
 * it; enumeration passes it by (kx_other_layouts finds it). The names of
 * the shared objects carry the mark too, so that a process of another
 * build never finds this build's objects. */

/* Why the last creation, attach, enumeration or registration of this
 * process was refused with KX_EOBJECTS, in words that name the cause (this
 * process's own start time that cannot be read; a database of another
 * version of the system, of another pid or time namespace, or of another
 * address window); "" when the last such call gave no such refusal. The
 * text stays until the next of these calls. */
KX_API const char *kx_refusal(void);

/* The new database's number, or a negated error number (-1 when this process
 * has a current database already). */
KX_API int kx_create_rtdb(const char *pgm_dir, const char *app_dir, const char *name,
                          const kusr *domains, int ndomains, ktype *types, int ntypes,
                          int xsegs, int mpools, int flags);
KX_API int kx_init_app(const char *name, const char *domain, const char *user,
                       const kproc *templates /* 31 records */);
KX_API int kx_exit_app(int tid);
/* On the current database (kx_map_firstkgd, kx_map_nextkgd): 1 when an
 * instance of `domain` and `user` (either null: any) is in use and lives,
 * that is, the process that attached it is not proven gone (gone, or another
 * start time under its pid) or a task of it lives; 0 when none does, also
 * when the only instances in use were left behind by processes that died;
 * a negated error number when the kernel's section cannot be entered, which
 * tells nothing either way. */
KX_API int kx_inst_running(const char *domain, const char *user);
KX_API int kx_delete_rtdb(int number);
KX_API int kx_map_firstkgd(int *index);
KX_API int kx_map_nextkgd(int *index);

/* A database of this machine (under the same KXSHMPREFIX) made by a build
 * of another layout: enumeration passes it by and nothing of it is read at
 * this build's offsets, but the fixed part of its header, which every
 * layout keeps, still names it and its application folder. */
typedef struct kx_other_db {
  char name[17];    /* the database's name */
  char app_dir[65]; /* its application folder, as its creator gave it */
  uint32_t layout;  /* the layout mark its header carries (0: a build before the mark) */
} kx_other_db;
/* Finds the live databases of other layouts: those whose header object is
 * named by a build of another layout (or by one before the layout was part
 * of the names), and those of this build's names whose header carries
 * another mark. A header that nobody holds (its plant was killed) is no
 * live database and is left to its own build. Fills out[0 .. max-1] and
 * gives how many were found (more than max when some did not fit), or
 * -KX_EOBJECTS when the folder of the shared objects cannot be read
 * (kx_refusal says why), which tells nothing either way. Changes nothing,
 * needs no current database and leaves the current one as it is. */
KX_API int kx_other_layouts(kx_other_db *out, int max);
KX_API int kx_unmap_kgd(void);
KX_API int kx_reinit(void);
KX_API int kx_init(const uint16_t *flags);

/* ---- tasks ------------------------------------------------------------ */

/* Registration: a task id (0 and up) or a negative error number. */
KX_API int kx_proc_init(const char *task, const char *desc);
KX_API int kx_proc_init_app(const char *task, const char *desc, const char *rtdb,
                            const char *domain, const char *user);
KX_API int kx_proc_exit(int tid);
KX_API void kx_exit_trap(void);
KX_API int kx_set_proc(int tid, kproc *tmpl);
KX_API int kx_name_to_id(int tid, const char *name);
KX_API int kx_name_to_id_ex(int tid, const char *domain, const char *user, const char *name);
KX_API int kx_id_to_name(int tid, char *buf /* 32 bytes */);

/* ---- database lock, waiting, wake-up ------------------------------------
 * kx_lock waits in the queue (priority order, arrival order among equals)
 * until the lock is handed to the task; a task that holds it only nests.
 * kx_lock_nowait never waits: -1 while another task holds the lock.
 * kx_wait (mode 1-3) lets the lock go, waits until the task is woken for its
 * mode, and holds the lock again on return only if it held it before; a
 * signal pending before or after the wait makes it fail (KX_ETERM for a
 * termination request, else KX_ESIGNAL). kx_wakeup and kx_wakeup_proc never
 * wait. */

KX_API int kx_lock(int tid);
KX_API int kx_lock_nowait(int tid);
KX_API int kx_unlock(int tid);
KX_API int kx_wait(int tid, int mode);
KX_API int kx_wakeup(int tid, const uint32_t *mask, int mode);
KX_API int kx_wakeup_proc(int tid, const char *name, int mode);
/* The one kernel call that a signal handler may make (async-signal-safe): it
 * marks the process interrupted, so that a kx_lock or kx_wait blocked in it
 * leaves the queue and fails with KX_ETERM, and a kx_proc_init(_app) or
 * kx_init_app that waits for the kernel's critical section while another
 * process holds it gives up with -KX_ETERM; the program then leaves in
 * normal context (kx_proc_exit). kx_exit_trap unregisters every task of the
 * process at once: a program's last step on the way out, never a call of a
 * running loop. */
KX_API void kx_set_interrupt(void);
/* The other call that a signal handler may make: a kx_wait or change wait
 * that the process is blocked in, or the next one it begins, ends once with
 * KX_ENOCHANGE (within the 200 ms that a blocked task sleeps at most between
 * looks); a wait for the lock is not affected. For a program whose handler
 * learns of something that its blocked wait must not miss, such as the end
 * of a child process. */
KX_API void kx_set_wake(void);
/* Names a function that this process's waits for the kernel's critical
 * section call while another process holds it, before their first sleep and
 * after each (every 200 ms), never when the section comes at once or after a
 * short spin: non-zero ends the wait, and the call fails as an interrupted
 * one (KX_ETERM). It must make no kernel call that enters the section. A
 * program that must not wait for good on a holder that does not run (the
 * run-time manager during a stop) bounds its waits with it; null (the
 * default) waits as long as the holder lives. While one is named it alone
 * decides: kx_set_interrupt no longer ends these waits. A forked child keeps
 * it: a child that makes kernel calls of its own sets it again. */
KX_API void kx_set_crit_check(int (*give_up)(void));
/* The process that truly holds the current database: the holder of the
 * kernel's critical section, else the task that has taken the database lock
 * (a holder that a hand-off only named does not count: a waiter passes it by
 * when it does not run). Read from shared memory without taking either, so
 * that a caller that finds a holder stopped is never blocked behind it; a
 * look, which may be out of date at once. Its pid, 0 when there is none;
 * *tid (when not null) gets the holder's task id (for a process that
 * holds the section as such, the task it registered), -1 for a process
 * without a task, and name (when not null, 33 bytes) its task name (""
 * without a task). */
KX_API uint32_t kx_holder_pid(int *tid, char *name);
/* kx_holder_pid with the start time (kxos_proc_start) that the kernel keeps
 * for the holder: the section holder's own, or the registration of the task
 * that has taken the lock. The words are read one by one, so a look made as
 * the holder changes may pair the pid of one with the start time of
 * another: compared with the process's own start time, such a pair names no
 * process. *start is 0 when there is no holder. The section's holder is
 * named at every instant it holds the section's mutex, also while it takes
 * or lets go of the section (the mutex itself names it then). */
KX_API uint32_t kx_holder(int *tid, char *name, uint64_t *start);
/* kx_holder that also says what the holder holds (when `what` is not
 * null): KX_HELD_SECTION the kernel's critical section, KX_HELD_LOCK the
 * database lock, KX_HELD_NONE when there is no holder. A process that holds
 * the section as such (task id -1 there) is named by the task it has
 * registered, found by its pid and start time. A holder whose thread cannot
 * be traced to its process is given by its thread id with start time 0. */
#define KX_HELD_NONE 0
#define KX_HELD_SECTION 1
#define KX_HELD_LOCK 2
KX_API uint32_t kx_holder_what(int *tid, char *name, uint64_t *start, int *what);

/* ---- tag access and change bits ----------------------------------------
 * Tag ids: type number in the low 16 bits, index in the high 16. Value
 * buffers are packed in list order, each value taking kx_caller_stride of its
 * type (message and mailbox values as kx_msgdesc / kx_mbxdesc). Each call
 * takes the database lock for its own duration and walks its list once,
 * except kx_get_tag_info (no lock) and the two sync calls. */

KX_API int kx_read(int tid, const uint32_t *ids, int count, void *buf);
KX_API int kx_read_attr(int tid, const uint32_t *ids, int count, void *buf, uint32_t *attrs);
KX_API int kx_read_no_clear(int tid, const uint32_t *ids, int count, void *buf);
KX_API int kx_write(int tid, const uint32_t *ids, int count, const void *values);
KX_API int kx_write_app(int tid, int target, const uint32_t *ids, int count, const void *values);
KX_API int kx_write_attr(int tid, int target, const uint32_t *ids, int count, const void *values,
                         const uint32_t *avals, const uint32_t *amasks);
KX_API int kx_forced_write(int tid, const uint32_t *ids, int count, const void *values);
KX_API int kx_forced_write_attr(int tid, const uint32_t *ids, int count, const void *values, const uint32_t *avals,
                                const uint32_t *amasks);
KX_API int kx_write_no_overwrite(int tid, const uint32_t *ids, int count, const void *values, const uint8_t *flags);
KX_API int kx_change_read(int tid, const uint32_t *ids, int count, uint32_t *index, void *buf);
KX_API int kx_change_read_attr(int tid, const uint32_t *ids, int count, uint32_t *index, void *buf, uint32_t *attr);
KX_API int kx_change_read_all(int tid, const uint32_t *ids, int count, uint16_t *changed, void *buf);
KX_API int kx_change_wait(int tid, const uint32_t *ids, int count, uint32_t *index, void *buf);
KX_API int kx_change_wait_attr(int tid, const uint32_t *ids, int count, uint32_t *index, void *buf, uint32_t *attr);
KX_API int kx_test_chng(int tid, const uint32_t *ids, int count, uint16_t *changed);
KX_API int kx_test_app_chng(int tid, int target, const uint32_t *ids, int count, uint16_t *changed);
KX_API int kx_set_chng(int tid, const uint32_t *ids, int count);
KX_API int kx_clear_chng(int tid, const uint32_t *ids, int count);
KX_API int kx_clear_all_chng(int tid, const uint32_t *ids, int count);
KX_API int kx_set_wait(int tid, const uint32_t *ids, int count);
KX_API int kx_clear_wait(int tid, const uint32_t *ids, int count);
/* How many wakes writes of tags whose wait bit the task set (and attribute
 * changes it waits for) have aimed at it, counted in *count (modulo 2^32)
 * whether or not it was waiting: a wake finds only a task already queued.
 * A message written into a mailbox is not counted (a change wait on the
 * mailbox sees its change bit however late the wait begins). A task that
 * holds the lock from a look at its tags on into its wait and compares the
 * count with its last look's knows whether such a tag was written between.
 * 0, or -1 for a task id not the caller's own or a null count. No lock. */
KX_API int kx_wake_count(int tid, uint32_t *count);
/* Clears the instance's local values and change bits (run-time manager). */
KX_API int kx_reset_app_mem(int tid);
/* Resizes the running database to a new type table: 0, or -1 with
 * KX_ENOMEM, KX_EBADTAG, KX_EMUTEX, KX_ETYPES or KX_ENOADJUST (nothing
 * changed). */
KX_API int kx_dbrt_adjust(int tid, const ktype *types, int count);
/* Copies a tag's value into another, converting between logical types. */
KX_API int kx_move(int tid, const uint32_t *src, const uint32_t *dst);
/* Logical types and packed-buffer offsets of a list (no lock, no task id). */
KX_API int kx_get_tag_info(const uint32_t *ids, int count, int16_t *types, int16_t *offsets);
KX_API int kx_set_sync(void);   /* no effect */
KX_API int kx_clear_sync(void); /* no effect */

/* ---- stored tag lists ------------------------------------------------------
 * A task hands another a list of tag ids; the receiver gets signal 2 and
 * reads or waits on changes of its list. At most 15872 tags (the largest
 * memory block). */

KX_API int kx_set_tag_list(int tid, const char *name, const uint32_t *ids, int count);
KX_API int kx_get_tag_list(int tid, uint32_t *buf, int capacity, uint32_t *count);
KX_API int kx_change_read_tag_list(int tid, uint32_t *tag, uint32_t *index, void *buf);
KX_API int kx_change_wait_tag_list(int tid, uint32_t *tag, uint32_t *index, void *buf);

/* ---- tag attributes --------------------------------------------------------
 * Up to 32 named bits in the attribute word of every tag value. A definition
 * names its bit by the first `len` bytes of its name (cut to 32; an empty
 * name or a length of 0 is refused with KX_ENULL).
 *
 * An attribute handler runs in the calling task's own process when one of its
 * reads (dir 1) or writes (dir 0) reaches a tag whose attribute word shares
 * bits with its read (write) mask, while it holds the database lock; it must
 * not wait for other tasks. It gets the task record, the tag's change and
 * wait words, its value record (attribute word, then the kernel value), the
 * kernel value, and the tag's place in the caller's buffer. It returns 0 (go
 * on), 1 (it served the tag: the call passes the tag over) or -1 (the call
 * fails with the task's error number). Handlers are kept per process, never
 * in shared memory. */

typedef int (*kx_attr_handler)(kproc *task, void *chg, void *valrec, void *kval, void *value, int dir);

KX_API int kx_define_attr(int tid, int count, const kattrdef *defs, uint32_t *masks);
KX_API int kx_get_attr_name(int tid, int count, kattrdef *defs, const uint32_t *masks);
KX_API int kx_get_attr_bit(int tid, int count, const kattrdef *defs, uint32_t *masks);
KX_API int kx_set_read_mask(int tid, int count, const uint32_t *masks, const kx_attr_handler *handlers);
KX_API int kx_set_write_mask(int tid, int count, const uint32_t *masks, const kx_attr_handler *handlers);
KX_API int kx_set_change_mask(int tid, const uint32_t *mask);
/* op 0 set, 1 clear, 2 toggle the masked bits of each tag's attribute word. */
KX_API int kx_modify_attr(int tid, const uint32_t *ids, int count, const uint32_t *masks, int op);
KX_API int kx_query_attr(int tid, const uint32_t *ids, int count, uint32_t *words);

/* ---- shared-memory blocks ---------------------------------------------
 * Blocks of up to KX_MEM_MAX bytes in memory pools of 64 KiB, named by
 * handles (pool index in the low 16 bits, slot and generation in the high
 * 16); 0 is never a handle. A block's data starts zeroed. Blocks move when
 * their pool is compacted, which only an allocation in that pool does: the
 * address from kx_access_mem is valid only until the next kx_alloc_mem that
 * lands in the same pool, so callers use it under their own database lock
 * (kx_lock) and keep only handles in shared memory. A stale handle (freed,
 * or its slot reused) fails with KX_EINVAL. */

#define KX_MEM_MAX 63488

/* 0, or -1 with KX_EINVAL (size above KX_MEM_MAX), KX_ENULL (null handle
 * pointer) or KX_ENOMEM. */
KX_API int kx_alloc_mem(int tid, uint32_t size, uint32_t *handle);
/* Address and data size (both may be null); 0, or -1 with KX_EINVAL. */
KX_API int kx_access_mem(int tid, uint32_t handle, void **addr, uint32_t *size);
KX_API int kx_free_mem(int tid, uint32_t handle);

/* ---- mailboxes ------------------------------------------------------------
 * A mailbox tag holds a queue of messages: a text of any length and the 14
 * header bytes of its kx_mbxdesc, which travel unchanged. The calls without
 * "app" work on the mailbox as the caller's instance sees it, the "app" calls
 * as the target task's instance sees it (KX_ENOAPP when that instance is not
 * attached). Errors: KX_EBADTAG bad tag, KX_ENULL null pointer, KX_ENOTMBX
 * not a mailbox, KX_EMBXEMPTY no message at that index, KX_EMBXOWNER owned
 * by another task, KX_EMBXFULL size limit reached, KX_ENOMEM and KX_EINVAL
 * from the block allocator.
 *
 * Taking a message copies min(capacity, length) text bytes (no NUL added)
 * and the header; a capacity smaller than the message cuts it, and the rest
 * is gone with the message. A null text address takes only the header.
 * The owner of a mailbox alone may take its messages and gets signal
 * KX_SIG_MBX when one arrives; ownership ends when the owner unregisters. */

KX_API int kx_count_mbx(int tid, uint32_t tag, uint32_t *count);
/* Descriptors of messages start.. (at most max) without taking them: the
 * caller's text address kept, capacity 0, the message's length and header. */
KX_API int kx_query_mbx(int tid, uint32_t tag, kx_mbxdesc *descs, uint32_t start, uint32_t max,
                        uint32_t *copied);
KX_API int kx_read_mbx(int tid, uint32_t tag, kx_mbxdesc *desc, uint32_t index);
KX_API int kx_read_app_mbx(int tid, int target, uint32_t tag, kx_mbxdesc *desc, uint32_t index);
KX_API int kx_write_mbx(int tid, uint32_t tag, const kx_mbxdesc *desc);
KX_API int kx_write_app_mbx(int tid, int target, uint32_t tag, const kx_mbxdesc *desc);
KX_API int kx_set_owner_mbx(int tid, uint32_t tag, int own);
/* Mode 1 sets each tag's limit in KB (0: the default applies), any other mode
 * reads them. */
KX_API int kx_limit_mbx(int tid, int mode, const uint32_t *tags, int count, uint16_t *limits);
KX_API int kx_limit_app_mbx(int tid, int target, int mode, const uint32_t *tags, int count, uint16_t *limits);
/* The database's default limit in KB (0: none): mode 1 sets, else reads. */
KX_API int kx_limit_mbx_default(int mode, uint16_t *limit);

/* ---- signals ------------------------------------------------------------- */

#define KX_SIG_TERM 1
#define KX_SIG_TAGLIST 2
#define KX_SIG_MBX 3

KX_API int kx_send_sig(int tid, const char *name, int sig);
KX_API int kx_send_app_sig(int tid, int target, int sig);
KX_API int kx_send_sig_ex(int tid, const char *domain, const char *user, const char *name, int sig);
KX_API int kx_set_term_flag(int tid, const char *name);
KX_API int kx_set_term_flag_ex(int tid, const char *domain, const char *user, const char *name);
KX_API int kx_set_app_term_flag(int tid, int target);
KX_API int kx_test_term_flag(int tid);
KX_API int kx_recv_sig(int tid);
KX_API int kx_hold_sig(int tid, int sig, int hold);

/* ---- information ----------------------------------------------------- */

KX_API int kx_errno(int tid);
KX_API int kx_get_env(int tid, kenv *out);
KX_API int kx_set_env(int tid, const kenv *env);
KX_API int kx_get_ctrl_tag(int tid, uint32_t *out);
KX_API int kx_get_stat_tag(int tid, uint32_t *out);
KX_API int kx_get_msg_tag(int tid, uint32_t *out);
KX_API int kx_get_cmd_line(int tid, char *buf /* 128 bytes */);
KX_API int kx_get_proc(int tid, kproc *out);
/* The process that registered last in the slot of `tid`, as the kernel's
 * liveness record named it (pid and start time, kxos_proc_start), kept after
 * it has left the slot or ended; 0 and 0 when none has since the database
 * was made. 0, or -1 for a bad task id. */
KX_API int kx_last_owner(int tid, uint32_t *pid, uint64_t *start);
KX_API int kx_get_nprocs(void);
KX_API int kx_get_globals(kglobals *out);
KX_API int kx_get_app_globals(int tid, kglobals *out);

KX_API int kx_get_nsegs(void);
KX_API int kx_get_seg(int index, kseginfo *out);
KX_API int kx_get_nmems(void);
KX_API int kx_get_mem(int index, kmem *out);
KX_API int kx_get_ntypes(void);
KX_API int kx_get_type(int type, ktype *out);
KX_API int kx_get_kusr(const char *domain, kusr *out);
KX_API int kx_get_nkusrs(void);
KX_API int kx_nth_kusr(int index, kusr *out);
KX_API int kx_get_kinst(const char *domain, const char *user, kinst *out);
KX_API int kx_get_nkinsts(void);
KX_API int kx_nth_kinst(int index, kinst *out);
KX_API int kx_set_kinst(int index, int selector, const kinst *rec);
KX_API int kx_last_newconfig(int mode, knewconfig *rec);
KX_API int kx_get_version(void);
KX_API int kx_get_name(char *buf, int size);
KX_API int kx_get_pgm_dir(int tid, char *buf /* 64 bytes */);
KX_API int kx_get_app_dir(int tid, char *buf /* 64 bytes */);
KX_API const char *kx_get_title(void);
KX_API const char *kx_get_copyrt(void);
KX_API char *kx_getvar(const char *name, char *buf, int size);
KX_API int kx_get_tick(uint32_t *tick, ktime *now);
/* Defines a type in place whose storage is not set up; the type stays
 * without storage, so tag access refuses it (KX_EBADTAG) until a type-table
 * update gives it storage. */
KX_API int kx_set_type(int type, ktype *rec);
KX_API int kx_attach_queue(void); /* -1, no effect */
KX_API int kx_detach_queue(void); /* -1, no effect */

/* Dumps write a text into buf and never past size bytes; the text is always
 * NUL-terminated. 0 when the whole text fitted, -1 when it was cut (or buf is
 * null or size below 1). */
KX_API int kx_dump_segs(char *buf, int size);
KX_API int kx_dump_mems(char *buf, int size);
KX_API int kx_dump_types(char *buf, int size);
KX_API int kx_dump_procs(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* KX_H */
