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
//     in a journal, "<app_dir>/ct/livemend.jnl", with the state of each move:
//     a run killed on the way leaves the journal behind, and the next run
//     does only the moves not yet done, so that no value travels twice. A
//     move whose state was not yet written when the run was killed is done
//     again, which gives the same result: its source is not written before
//     every later move, and none of those had run. The journal is removed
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
// how many were named by this run (a rerun after a kill does not name again
// what the killed run named).
struct LmLost {
  uint32_t* ids;
  size_t count;
  int named;
};

// The whole migration for a registered task: opens "<app_dir>/ct/object.ct"
// and "<app_dir>/ct/object.cto", plans, and moves with kx_move the moves
// that the journal does not mark done (a journal of another plan or of
// another database, or a damaged one, is reported and replaced). 0 when
// every value was carried over, -1 on any failure (each reported through
// print, with the error key texts of the message file). *lost (when given)
// receives the values that their new type could not hold; it is checked
// for tags of global types, whose value the on-line manager can read (the
// kernel reads an instance-local tag only in the caller's own instance).
int lm_migrate_values(int tid, const char* app_dir, int debug, LmPrintFn print, void* arg,
                      LmLost* lost);

// Removes the journal of "<app_dir>" (none is no error): 0, or an errno.
int lm_journal_remove(const char* app_dir);

// The journal's fixed part, as read by lm_journal_parse.
struct LmJournalHead {
  uint32_t steps;       // number of moves in the order, one state byte each
  uint32_t owner_pid;   // the database's run-time manager (instance 0, slot 0)
  uint64_t owner_start;
  uint64_t plan_hash;   // of the order of moves
};
constexpr size_t LM_JOURNAL_HEAD = 32;
// Reads a journal's bytes: 0 with *head filled and *states pointing at its
// `steps` state bytes (each 0 to be done, 1 done, 2 failed, 3 done without
// the value); -1 when the bytes are no journal, a journal of another size,
// or hold an unknown state.
int lm_journal_parse(const uint8_t* data, size_t size, LmJournalHead* head, const uint8_t** states);
