// The script scheduler: runs the event and tag routines of drawing scripts
// cooperatively on the program's one thread.
//
// Callers post requests (one routine of one script object); the scheduler
// queues them in posting order, merging a tag routine request into a
// pending one of the same routine name and a MouseMove into a MouseMove at
// the tail. Dispatching starts queued requests as runs of the engine, at
// most 500 at once, while the per-object rules allow it:
//   - DrawLoad is never held back;
//   - a tag routine waits while the object runs DrawLoad or a routine of
//     its own name, but runs beside event routines;
//   - any other event waits while the object runs an event routine.
// Runs get one engine slice each in turn. While the scripts are inside a
// cooperative critical section the head run keeps the head, and while they
// hold the database lock run_slices goes on past its pass count, so that no
// lock outlives a call. A run-time error is reported once, when its run
// ends, with the user's line (the generated prologue subtracted).
//
// At most one scheduler exists in a process. A hosting program makes it and
// calls pl_sched_install, which sets the instance pointer (pl_scheduler())
// and the operations that script objects use; the table generator never
// does, and every entry point then does nothing.
//
// Ownership: the object map owns the per-object entries, each of which holds
// one reference on its script object; a run owns its request; the three
// intrusive lists own nothing (the scheduler deletes items where it drops
// them). All list changes run inside the display layer's critical section.
#pragma once

#include <cstdint>

#include "graphics/grlist.h"
#include "graphics/grobject.h"
#include "scripthost/engine/basic.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plcompile/plrequest.h"

// Runs started by dispatching at most.
constexpr int32_t PL_SCHED_MAX_RUNS = 500;
// Kind of a tag routine request.
constexpr int32_t PL_KIND_TAG = 16;
// Stack budget of a run in bytes.
constexpr int32_t PL_RUN_STACK = 0x2000;

// The engine side of one script object: a private copy of its code loaded
// as a module of the main instance.
class PlScriptThread : public GrObject {
 public:
  // Loading failures are shown at once; the thread then has no module.
  explicit PlScriptThread(PlObject* script);
  ~PlScriptThread() override;
  GrObject* clone() const override;

  // "<drawing path>:<drawing name>:<object name>", in one process-wide
  // text overwritten by every call; empty without a script object.
  const char* name() const;
  BasHandle module() const { return module_; }
  PlObject* script() const { return script_; }
  int32_t prologue_lines() const { return code_.prologue_lines(); }
  int is_for(const PlObject* script) const { return script == script_; }
  int has_module(BasHandle module) const { return module != 0 && module == module_; }
  int32_t check_entry(BasEntry* entry) const { return code_.check_entry(entry); }

  PlScriptThread* prev = nullptr;
  PlScriptThread* next = nullptr;

 private:
  PlObject* script_;
  BasHandle module_ = 0;
  ScriptCode code_;
};

// One started request: the engine run (made by its first slice) in the
// thread of the request's script object. Owns the request.
class PlScriptRun : public GrObject {
 public:
  // A null thread or request raises -6 "gro_invnullarg".
  PlScriptRun(PlScriptThread* thread, PlRequest* request);
  ~PlScriptRun() override;
  GrObject* clone() const override;

  // Checks the entry, creates the run, attaches it, passes the arguments
  // and sets the stack; raises with the key of the failing step.
  void create_handle();
  // One engine slice (the handle made first when there is none).
  void slice();
  // 1 without a handle or when the run has ended.
  int finished() const;
  // The module in which the run stopped (0 without a handle).
  BasHandle stop_module() const;
  int32_t state() const;
  int32_t state16() const;
  // Stops (unless finished) and frees the engine run.
  void release();

  BasHandle handle() const { return handle_; }
  PlScriptThread* thread() const { return thread_; }
  PlRequest* request() const { return request_; }

  PlScriptRun* prev = nullptr;
  PlScriptRun* next = nullptr;

 private:
  BasHandle handle_ = 0;
  int32_t extra_ = 0;
  PlScriptThread* thread_;
  PlRequest* request_;
};

// What the scheduler keeps per script object (not owning its items).
class PlSchedEntry : public GrObject {
 public:
  PlSchedEntry() {
    pending.owning = 0;
    runs.owning = 0;
  }
  GrObject* clone() const override;
  GrList pending;  // PlRequest
  GrList runs;     // PlScriptRun
  PlScriptThread* thread = nullptr;
};

// Head, tail and count of an intrusive list.
template <typename T>
struct PlChain {
  T* head = nullptr;
  T* tail = nullptr;
  int32_t count = 0;
};

class PlScheduler : public GrObject {
 public:
  // Raises -1 "gro_eschedstart" while another scheduler exists.
  PlScheduler();
  ~PlScheduler() override;
  GrObject* clone() const override;

  void post(PlObject* script, PlRequest* request);
  void run_now(PlObject* script, PlRequest* request);
  void run_slices(int32_t n);
  void finish_drawing(DrwDrawing* drawing);
  void remove_object(PlObject* script);
  PlScriptThread* thread_for(PlObject* script);
  int32_t startup_pending(PlObject* script) const;

  void enter_critical() { critical_++; }
  void leave_critical() {
    if (critical_ > 0) critical_--;
  }
  void lock_database();
  void unlock_database();
  void set_run_description(const char* text);

  int32_t critical_depth() const { return critical_; }
  int32_t lock_depth() const { return lock_; }
  const PlChain<PlRequest>& pending() const { return pending_; }
  const PlChain<PlScriptRun>& active() const { return active_; }
  const PlChain<PlScriptThread>& threads() const { return threads_; }
  PlSchedEntry* entry_of(const PlObject* script) const;
  // Checks the data model: every request in one place, counts, tails, one
  // thread per object. 1 when it holds. Debug builds check it after every
  // list change.
  int consistent() const;

 private:
  PlSchedEntry* make_entry(PlObject* script);
  void dispatch(int finishing);
  int blocked(const PlRequest* request, int finishing) const;
  void start_run(PlRequest* request, int in_front);
  int run_slice();
  // One slice of the head run, then its end (and a dispatch) or its turn.
  void pass(int finishing);
  void end_head_run();
  void rotate_head();
  void drop_entry_if_idle(PlObject* script);
  void drop_entry(PlObject* script);
  void report(PlScriptRun* run);
  void unlink_pending(PlRequest* request);
  PlScriptThread* thread_of_module(BasHandle module) const;
  int unloading_run_left() const;
  void verify() const;

  GrPtrMap objects_;
  PlChain<PlRequest> pending_;
  PlChain<PlScriptRun> active_;
  PlChain<PlScriptThread> threads_;
  int32_t critical_ = 0;
  int32_t lock_ = 0;
};

// 1 while a scheduler exists.
int32_t pl_sched_present();
// Sets the instance pointer and the script objects' operations (null: no
// scheduler).
void pl_sched_install(PlScheduler* sched);
// The entry points of the script host: each goes to the installed
// scheduler and does nothing (null, 0) without one.
void pl_run_slices(int32_t n);
void pl_finish_drawing(DrwDrawing* drawing);
void pl_remove_object(PlObject* script);
PlScriptThread* pl_thread_for(PlObject* script);

// The run description (empty unless set_run_description gave one).
const char* pl_run_description();
