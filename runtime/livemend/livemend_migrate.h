// Value migration of the on-line manager: carries tag values from the
// addresses of the active object table ("ct/object.ct") to those of the new
// one ("ct/object.cto") after the running database was resized.
//
// A plan is built by walking both tables together in name order (a merge on
// the object name): an object present in both whose address or dimensions
// changed gets one element move per element that exists in both forms, the
// bound of each dimension being the smaller of its old and new size; a plain
// tag counts as one dimension of size 1. An object whose number of
// dimensions changed is skipped with a message.
//
// Invariants:
//   - no move writes an address before every move that reads that address
//     has run, so a value never travels twice (A 5:10 -> 5:11 and
//     B 5:11 -> 5:12 leave B with its own value);
//   - addresses that form a cycle (A 5:10 -> 5:11, B 5:11 -> 5:10) are
//     broken by first copying one value into element 0 of its own type,
//     which the table generator never gives to a tag; when an object table
//     does use that element, the cycle's last move is reported and skipped;
//   - a move that fails is reported and the other moves still run;
//   - a value that the new type cannot hold (the kernel's move leaves the
//     destination as it is) is named with its element, its value and the
//     new type, and counted;
//   - the whole order of moves is fixed before the first one runs and kept
//     in a journal, "<app_dir>/ct/livemend.jnl", with both layouts (the
//     object records the values are laid out by, and those they move to),
//     the state of each move and each value a move could not carry: no
//     move runs before the journal is on disk. The journal is enough on its
//     own: a run killed on the way leaves it behind, and the next run, under
//     whatever tables it finds, first finishes the recorded change (only
//     the moves not yet done, so that no value travels twice), then moves
//     the values from the journal's layout to its own tables, and names
//     every value not carried, also those of the killed runs. A move whose
//     state was not yet written when the run was killed is done again,
//     which gives the same result: its source is not written before every
//     later move, and none of those had run. Every byte of a journal is
//     checked (its head, its layouts, each state and each record carry a
//     check): a journal of this database with any byte changed is refused
//     by name and nothing moves. The journal is removed (lm_journal_remove)
//     once the object table it moves to is the active one.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CtFile;
struct ObjectRecord;

// Receives every text of the migration (already formatted, with its line
// end).
typedef void (*LmPrintFn)(void* arg, const char* text);
// Copies the value of tag `from` into tag `to`: 0, an error number, or
// LM_NOT_CARRIED when the destination's type cannot hold the value (the
// value then as a text in `value`, of LM_VALUE_TEXT bytes).
constexpr int LM_NOT_CARRIED = -2;
constexpr size_t LM_VALUE_TEXT = 48;
typedef int (*LmMoveFn)(void* arg, uint32_t from, uint32_t to, char* value);

struct LmPlan;

LmPlan* lm_plan_new(void);
void lm_plan_free(LmPlan* plan);

// Adds the element moves of one object found in both tables. Returns 0, 1
// when the object was skipped (message printed), or -1 without memory.
int lm_plan_object(LmPlan* plan, const ObjectRecord* old_rec, const ObjectRecord* new_rec,
                   int debug, LmPrintFn print, void* arg);
// Walks two open object tables together and plans every object found in
// both. 0, or -1 when a record cannot be read or memory runs out. *skipped
// (when given) counts the objects skipped with a message.
int lm_plan_tables(LmPlan* plan, CtFile* old_ct, CtFile* new_ct, int debug, LmPrintFn print,
                   void* arg, int* skipped);

// Number of element moves planned.
size_t lm_plan_size(const LmPlan* plan);

// Runs every planned move in an order that reads each address before it is
// overwritten. Returns the number of moves that failed or were skipped and of
// values not carried over; *lost (when given) counts the latter.
int lm_plan_run(LmPlan* plan, LmMoveFn move, void* move_arg, LmPrintFn print, void* arg,
                int* lost);

// The ids of the elements of the new table's objects that had no element in
// the old table: every element of an object that is new, or whose number of
// dimensions changed (no value is carried over for it), and the elements
// beyond an old dimension of an object that grew. They take their default
// values after the migration, which never writes them. *ids (sorted, free()
// it; null when none) and *count; 0, or -1 when a record cannot be read or
// memory runs out.
int lm_new_elements(CtFile* old_ct, CtFile* new_ct, uint32_t** ids, size_t* count);

// The values of a migration that their new type could not hold: the
// elements that did not get them (sorted tag ids, free() them; null when
// none), which take their defaults instead of what their address held, and
// how many this run named: every one of the change, also those that a run
// killed on the way named before.
struct LmLost {
  uint32_t* ids;
  size_t count;
  int named;
};

// Results of lm_migrate_values and lm_journal_settle besides 0 and -1: no
// value moved, or the moves stopped for a journal that could not be
// written; the change must not be installed (reported).
constexpr int LM_MIG_REFUSED = -2;

// A migration in two halves, so that its journal is judged before the
// database is resized: lm_migration_begin looks at the journal (a damaged
// one, or one that cannot be read or written, is refused with nothing
// moved) and plans the moves from the layout the values are in (the
// journal's, or "ct/object.ct") to the target: "ct/object.cto" when `newer`
// is 1 (it is newer than the active table), else "ct/object.ct". 0 with
// *out; -1 (the tables cannot be read) or LM_MIG_REFUSED, both reported,
// with *out null.
struct LmMigration;
int lm_migration_begin(int tid, const char* app_dir, int newer, int debug, LmPrintFn print, void* arg,
                       LmMigration** out);
// Runs the moves (first those of a journal taken up, then the new ones,
// whose journal it makes): 0, -1 or LM_MIG_REFUSED as lm_migrate_values.
// lost->ids are every element that takes its default now: those that no
// object had in the layout the values came from, and those whose value the
// new type could not hold.
int lm_migration_finish(LmMigration* m, LmPrintFn print, void* arg, LmLost* lost);
// Marks in the journal that the defaults of lost->ids were written (a
// later run then does not write them again): 0, or an errno.
int lm_migration_defaults_given(LmMigration* m);
// Whether the migration moved to "ct/object.cto" (1; it is then to be
// installed) or to the active table (0).
int lm_migration_to_cto(const LmMigration* m);
// Whether a journal of this database was taken up (1) or not (0).
int lm_migration_resumed(const LmMigration* m);
// Whether "ct/object.cto" still holds the table the moves were planned
// for: 1, 0 (it was made again or removed meanwhile; it must not be
// installed), or -1 with errno when it cannot be opened or read (nor
// installed: what it holds is not known).
int lm_migration_target_unchanged(const LmMigration* m);
void lm_migration_abandon(LmMigration* m);  // frees it; the journal stays

// The whole migration for a registered task, towards "ct/object.cto":
// begin, finish, defaults marked given (their writing is the caller's), and
// freed. 0 when every value was carried over, -1 on any failure (each
// reported through print, with the error key texts of the message file),
// LM_MIG_REFUSED. *lost (when given) receives the elements that take their
// defaults; their number named is in lost->named. Values are checked for
// tags of global types, whose value the on-line manager can read (the
// kernel reads an instance-local tag only in the caller's own instance).
int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg,
                      LmLost* lost);

// The same for a run without a newer "object.cto": a journal left behind
// is finished, and the values moved back to the active table when it moved
// them elsewhere.
int lm_journal_settle(int tid, const char* app_dir, LmPrintFn print, void* arg, LmLost* lost);

// Removes the journal of "<app_dir>" (none is no error): 0, or an errno.
int lm_journal_remove(const char* app_dir);

// The journal's fixed part, as read by lm_journal_head and lm_journal_parse
// (the format is described where it is written, livemend_migrate.cpp).
struct LmJournalHead {
  uint32_t steps;       // number of moves in the order; one state each, and one more: defaults given
  uint32_t owner_pid;   // the database's run-time manager (instance 0, slot 0)
  uint64_t owner_start;
  uint64_t plan_hash;   // of the order of moves
  uint64_t target_hash; // of the bytes of the object table the moves lead to
  uint32_t from_count;  // object records of the layout the values come from
  uint32_t to_count;    // and of the one they move to
  uint32_t pending_count;    // elements that take their defaults after the moves
  uint32_t inherited_count;  // records of values not carried by earlier journals
  uint64_t seal;        // the head's check, which every state and record check starts from
  size_t layouts_at;    // where the records of the two layouts start
  size_t pending_at;    // where the pending tag ids start
  size_t states_at;     // where the states start (two bytes each)
  size_t lost_at;       // where the records of values not carried start
  size_t lost_end;      // and where the last one that counts ends
};
constexpr size_t LM_JOURNAL_HEAD = 72;
constexpr size_t LM_JOURNAL_MAX = 64u << 20;  // no journal is larger
// Reads a journal's head (its first LM_JOURNAL_HEAD bytes): 0, or -1 when
// the magic or the head's check is wrong.
int lm_journal_head(const uint8_t* data, size_t size, LmJournalHead* head);
// Reads a whole journal: 0 with *head filled, -1 when any byte is wrong:
// a check fails, a count passes `room` (the tags of the running database:
// a journal of it holds no more records or steps than that), the size is
// not what the counts say, a state is unknown, a record belongs to no step
// or a value not carried lacks its record. A record at the end whose step
// is still to do is the write of a run killed before it marked that step:
// it does not count.
int lm_journal_parse(const uint8_t* data, size_t size, uint64_t room, LmJournalHead* head);
// The state of step i (i == steps: the defaults' state) of a parsed journal:
// 0 to do, 1 done, 2 failed, 3 done without the value.
int lm_journal_state(const uint8_t* data, const LmJournalHead* head, uint32_t i);
// Makes every check of a journal's bytes fit them again (for tests and
// repair tools): its counts must fit its size. 0, or -1.
int lm_journal_seal(uint8_t* data, size_t size);

// A record of a value not carried: the step (== steps for one taken over
// from an earlier journal), the tag id in the journal's target layout
// (0xFFFFFFFF when it has none), and the texts that name it.
struct LmJournalLost {
  uint32_t step;
  uint32_t id;
  char tag[256];    // the tag and its element, "FLA[1]"
  char value[256];  // the value as a text
  char type[256];   // the new type
};
// Reads the record at *pos (from head.lost_at on) if it is whole and its
// check fits before `end`: 1 with *rec filled and *pos past it, 0 else.
int lm_journal_lost_next(const uint8_t* data, size_t end, uint64_t seal, size_t* pos, LmJournalLost* rec);
