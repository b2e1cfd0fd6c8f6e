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
//     in a journal, "<app_dir>/ct/livemend.jnl", with the state of each move
//     and each value a move could not carry: no move runs before the
//     journal is on disk. A run killed on the way leaves the journal
//     behind, and the next run of the same tables does only the moves not
//     yet done, so that no value travels twice, and names every value not
//     carried, also those of the killed run. A move whose state was not yet
//     written when the run was killed is done again, which gives the same
//     result: its source is not written before every later move, and none
//     of those had run. A journal of this database that cannot be followed
//     (other tables, the change taken back, damaged, not readable or
//     writable) makes the run refuse: it never plans moves from the tables
//     over a partly moved database. The journal is removed
//     (lm_journal_remove) once the new object table is in place.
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

// A migration in two halves, so that its journal is judged (and made)
// before the database is resized: lm_migration_begin looks at the journal
// and, when `newer` is 1 (the new object table "ct/object.cto" is newer than
// the active one), plans the moves and makes or reopens their journal;
// with `newer` 0 it only settles a journal left behind (as
// lm_journal_settle). 0 with *out to hand to lm_migration_finish (which
// runs the moves) or lm_migration_abandon (which runs none; the journal
// stays for the next run); -1 (the tables cannot be read) or
// LM_MIG_REFUSED, both reported, with *out null.
struct LmMigration;
int lm_migration_begin(int tid, const char* app_dir, int newer, int debug, LmPrintFn print, void* arg,
                       LmMigration** out);
// Runs the moves not yet done and frees `m`: 0, -1 or LM_MIG_REFUSED as
// lm_migrate_values.
int lm_migration_finish(LmMigration* m, LmPrintFn print, void* arg, LmLost* lost);
void lm_migration_abandon(LmMigration* m);

// The whole migration for a registered task: opens "<app_dir>/ct/object.ct"
// and "<app_dir>/ct/object.cto", plans, and moves with kx_move the moves
// that the journal does not mark done. A journal of another database (made
// again since) is reported and replaced; a journal of this database whose
// change ended with its install is replaced after its values not carried
// are named; any other journal makes the run refuse. 0 when every value was
// carried over, -1 on any failure (each reported through print, with the
// error key texts of the message file), LM_MIG_REFUSED. *lost (when given)
// receives the values that their new type could not hold; it is checked
// for tags of global types, whose value the on-line manager can read (the
// kernel reads an instance-local tag only in the caller's own instance).
int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg,
                      LmLost* lost);

// For a run without a newer "object.cto": a journal left by a change that
// ended with its install (its run killed before the journal went) has its
// values not carried named (lost->named) and goes, as does a journal of
// another database; one of a change cut short before its install, or one
// that cannot be read, makes the run refuse. 0 (no journal, or one set
// aside), -1 when values were named or the journal could not be removed,
// or LM_MIG_REFUSED.
int lm_journal_settle(const char* app_dir, LmPrintFn print, void* arg, LmLost* lost);

// Removes the journal of "<app_dir>" (none is no error): 0, or an errno.
int lm_journal_remove(const char* app_dir);

// The journal's fixed part, as read by lm_journal_parse.
struct LmJournalHead {
  uint32_t steps;       // number of moves in the order, one state byte each
  uint32_t owner_pid;   // the database's run-time manager (instance 0, slot 0)
  uint64_t owner_start;
  uint64_t plan_hash;   // of the order of moves
  uint64_t target_hash; // of the bytes of the object table the change installs
  size_t lost_at;       // where the records of values not carried start
  size_t lost_end;      // and where the last complete one ends
};
constexpr size_t LM_JOURNAL_HEAD = 40;
// Reads a journal's bytes: 0 with *head filled and *states pointing at its
// `steps` state bytes (each 0 to be done, 1 done, 2 failed, 3 done without
// the value); -1 when the bytes are no journal, hold an unknown state, a
// record of a step past the last, or lack the record of a value not
// carried.
int lm_journal_parse(const uint8_t* data, size_t size, LmJournalHead* head, const uint8_t** states);

// A record of a value not carried: the step, the new tag id, and the texts
// that name it.
struct LmJournalLost {
  uint32_t step;
  uint32_t id;
  char tag[256];    // the tag and its element, "FLA[1]"
  char value[256];  // the value as a text
  char type[256];   // the new type
};
// Reads the record at *pos (from head.lost_at on) if it is whole before
// `end`: 1 with *rec filled and *pos past it, 0 at the end.
int lm_journal_lost_next(const uint8_t* data, size_t end, size_t* pos, LmJournalLost* rec);
