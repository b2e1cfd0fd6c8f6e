// The script scheduler (plsched.h).
#include "scripthost/plsched/plsched.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "graphics/dsp.h"
#include "graphics/grerror.h"
#include "graphics/grlists.h"
#include "graphics/grtree.h"
#include "kernel/kx.h"
#include "scripthost/host/plhost.h"
#include "scripthost/pltext/pltag.h"

namespace {

// Queues script requests and runs them in turns, one slice at a time. A posted request waits in
// the pending chain and in its script's entry; dispatch turns it into a run on the script's
// thread, and the run at the head of the active chain gets the next slice. A finished run is
// reported and removed, which may let waiting requests start. Each entry holds a reference on its
// script until it is dropped. The chains and the entries describe the same requests, runs and
// threads, so a change to one must be made in the other before verify is called.
int32_t g_present = 0;
GrString g_description;
// The error handlers' message buffer.
char g_message[GR_ERROR_TEXT_MAX + 4096];

// The display layer's critical section around one block of list work.
struct Critical {
  // Tied to scope, so the section is also left when an exception passes through the block.
  Critical() { dsp_critical_enter(); }
  ~Critical() { dsp_critical_leave(); }
  Critical(const Critical&) = delete;
  Critical& operator=(const Critical&) = delete;
};

// Fills the text of `key` with the arguments and shows it titled with the
// library's error title.
void show(const char* key, const MsgArg* args, int nargs) {
  // The buffer is shared by all messages, so its text holds only until the next call.
  msg_fill(g_message, sizeof g_message, gro_msg(key), args, nargs);
  pl_show_message(g_message, gro_msg("gro_error"));
}

// The handler of a guarded step: the error's text in the text of `key`.
int show_error(const char* key) {
  // Returns 0 so that a guarded step's handler can return this call directly.
  const MsgArg arg = msg_arg(gr_error_object()->text());
  show(key, &arg, 1);
  return 0;
}

template <typename T>
void chain_append(PlChain<T>& c, T* item) {
  // The new item becomes the tail, which keeps the chain in order of arrival.
  item->prev = c.tail;
  item->next = nullptr;
  if (c.tail) c.tail->next = item; else c.head = item;
  c.tail = item;
  c.count++;
}

template <typename T>
void chain_insert_after(PlChain<T>& c, T* after, T* item) {
  // A null `after` means the front of the chain. On an empty chain the item becomes both head and
  // tail.
  if (after == nullptr) {
    item->prev = nullptr;
    item->next = c.head;
    if (c.head) c.head->prev = item; else c.tail = item;
    c.head = item;
  } else {
    item->prev = after;
    item->next = after->next;
    if (after->next) after->next->prev = item; else c.tail = item;
    after->next = item;
  }
  c.count++;
}

template <typename T>
void chain_unlink(PlChain<T>& c, T* item) {
  // The item must be in this very chain, since a missing neighbour is taken to mean that it is the
  // head or tail. Its links are cleared, so a loop that unlinks has to read `next` beforehand.
  if (item->prev) item->prev->next = item->next; else c.head = item->next;
  if (item->next) item->next->prev = item->prev; else c.tail = item->prev;
  item->prev = item->next = nullptr;
  c.count--;
}

template <typename T>
int chain_consistent(const PlChain<T>& c) {
  // Walks forward and checks each back link on the way, then compares the number of items and the
  // last one seen with the stored count and tail.
  int32_t n = 0;
  T* last = nullptr;
  for (T* i = c.head; i; i = i->next) {
    if (i->prev != last) return 0;
    last = i;
    n++;
  }
  return n == c.count && last == c.tail;
}

// The cast is unchecked: callers must first make sure that the kind is PL_KIND_TAG.
const GrString& tag_routine(const PlRequest* r) { return static_cast<const PlTagRequest*>(r)->routine; }

// Routine names match without regard to case, so "Refresh" and "REFRESH" are one routine.
int same_routine(const PlRequest* a, const PlRequest* b) {
  return strcasecmp(tag_routine(a).c_str(), tag_routine(b).c_str()) == 0;
}

void sched_post(PlScheduler* s, PlObject* o, PlRequest* r) { s->post(o, r); }
void sched_run_now(PlScheduler* s, PlObject* o, PlRequest* r) { s->run_now(o, r); }
int32_t sched_startup_pending(PlScheduler* s, PlObject* o) { return s->startup_pending(o); }
const PlSchedOps g_ops = {sched_post, sched_run_now, sched_startup_pending};

}  // namespace

int32_t pl_sched_present() { return g_present; }

// Scheduler and ops table are set together: with null both go, so nothing can post through the
// table to a scheduler that is no longer installed.
void pl_sched_install(PlScheduler* sched) {
  pl_scheduler() = sched;
  pl_sched_ops() = sched ? &g_ops : nullptr;
}

void pl_run_slices(int32_t n) {
  if (pl_scheduler()) pl_scheduler()->run_slices(n);
}

void pl_finish_drawing(DrwDrawing* drawing) {
  if (pl_scheduler()) pl_scheduler()->finish_drawing(drawing);
}

void pl_remove_object(PlObject* script) {
  if (pl_scheduler()) pl_scheduler()->remove_object(script);
}

// Not a plain lookup: with a scheduler installed, a script without a thread gets one here.
PlScriptThread* pl_thread_for(PlObject* script) {
  return pl_scheduler() ? pl_scheduler()->thread_for(script) : nullptr;
}

const char* pl_run_description() { return g_description.c_str(); }

GrObject* PlSchedEntry::clone() const { return nullptr; }

PlScheduler::PlScheduler() {
  // The map owns its entries but not its keys; the scripts are held by the reference taken in
  // make_entry.
  objects_.set_ownership(0, 1);
  // Only one scheduler may exist at a time. A raise here leaves the constructor, so this object's
  // destructor does not run and the first scheduler's flag stays set.
  if (g_present) gr_raise(-1, gro_msg("gro_eschedstart"));
  g_present = 1;
}

GrObject* PlScheduler::clone() const { return nullptr; }

PlScheduler::~PlScheduler() {
  Critical cs;
  // Cleared first, so that calls which come back in while requests, runs and threads are deleted
  // return at once instead of touching half-emptied chains.
  g_present = 0;
  while (PlRequest* r = pending_.head) {
    chain_unlink(pending_, r);
    delete r;
  }
  while (PlScriptRun* run = active_.head) {
    chain_unlink(active_, run);
    delete run;
  }
  while (PlScriptThread* t = threads_.head) {
    chain_unlink(threads_, t);
    delete t;
  }
  // The scripts are collected before any entry is removed, because removing entries would disturb
  // the walk over the map.
  std::vector<PlObject*> scripts;
  OwnedPtr cur;
  GrObject* key = nullptr;
  GrObject* value = nullptr;
  for (int more = objects_.first(cur, &key, &value); more; more = objects_.next(cur, &key, &value))
    scripts.push_back(static_cast<PlObject*>(key));
  for (PlObject* o : scripts) {
    // The entry goes before the reference: the release may be the last one, and the script is the
    // entry's key.
    objects_.remove(o);
    o->release();
  }
  // Another scheduler may have been installed meanwhile; that one is left in place.
  if (pl_scheduler() == this) pl_sched_install(nullptr);
}

PlSchedEntry* PlScheduler::entry_of(const PlObject* script) const {
  return static_cast<PlSchedEntry*>(objects_.find(script));
}

// Takes one reference for a new entry and none for an existing one. drop_entry or the destructor
// gives it back.
PlSchedEntry* PlScheduler::make_entry(PlObject* script) {
  PlSchedEntry* e = entry_of(script);
  if (e) return e;
  e = new PlSchedEntry();
  objects_.set(script, e);
  script->add_ref();
  return e;
}

// Looks at queued requests only: once the startup request has been dispatched, the answer is 0.
int32_t PlScheduler::startup_pending(PlObject* script) const {
  PlSchedEntry* e = entry_of(script);
  if (e == nullptr) return 0;
  OwnedPtr cur;
  for (GrObject* i = e->pending.first(cur); i; i = e->pending.next(cur))
    if (static_cast<PlRequest*>(i)->kind() == PL_EV_STARTUP) return 1;
  return 0;
}

// A waiting request is listed twice, in the chain and in its script's entry, and has to leave
// both.
void PlScheduler::unlink_pending(PlRequest* r) {
  chain_unlink(pending_, r);
  PlSchedEntry* e = entry_of(r->script());
  if (e) e->pending.unlink(r);
}

// ---- queueing ----------------------------------------------------------------

void PlScheduler::post(PlObject* script, PlRequest* request) {
  // post owns the request from the call on, so it is deleted even when it cannot be queued.
  if (!g_present || script == nullptr || request == nullptr) {
    delete request;
    return;
  }
  Critical cs;
  gr_guarded(
      [&] {
        PlSchedEntry* e = entry_of(script);
        // A tag request for a routine that already waits is merged into the waiting one. Ten quick
        // changes thus give one run, at the place in the queue of the first.
        if (request->kind() == PL_KIND_TAG && e) {
          OwnedPtr cur;
          for (GrObject* i = e->pending.first(cur); i; i = e->pending.next(cur)) {
            PlRequest* p = static_cast<PlRequest*>(i);
            if (p->kind() == PL_KIND_TAG && same_routine(p, request)) {
              static_cast<PlTagRequest*>(p)->merge(*static_cast<PlTagRequest*>(request));
              delete request;
              return 0;
            }
          }
        }
        // Mouse moves are merged only with the very last request in the queue. Move, click, move
        // therefore stays three requests, and the click keeps its place between the moves.
        PlRequest* tail = pending_.tail;
        if (request->kind() == PL_EV_MOUSEMOVE && tail && tail->script() == script &&
            tail->kind() == PL_EV_MOUSEMOVE) {
          auto* older = dynamic_cast<PlArgEventRequest*>(tail);
          auto* newer = dynamic_cast<PlArgEventRequest*>(request);
          if (older && newer && older->event() == newer->event() && older->button_code() == newer->button_code())
            older->merge(*newer);
          delete request;
          return 0;
        }
        e = make_entry(script);
        e->pending.append(request);
        chain_append(pending_, request);
        return 0;
      },
      [&](const uException&) {
        show_error("gro_estartevent");
        return 0;
      });
  verify();
}

void PlScheduler::run_now(PlObject* script, PlRequest* request) {
  // Only a script that already has an entry can run this way; for others the request is deleted.
  if (!g_present || request == nullptr || entry_of(script) == nullptr) {
    delete request;
    return;
  }
  Critical cs;
  gr_guarded(
      [&] {
        // The run is put at the front but gets no slice here; it waits for the next pass.
        start_run(request, 1);
        return 0;
      },
      [&](const uException& e) {
        GrString name = script->object_name();
        const MsgArg args[2] = {msg_arg(name.c_str()), msg_arg(e.text())};
        show("gro_efinishanim", args, 2);
        return 0;
      });
  verify();
}

// ---- dispatching and runs ------------------------------------------------------

int PlScheduler::blocked(const PlRequest* r, int finishing) const {
  PlObject* o = r->script();
  // While a drawing is being finished, only scripts that are unloading may start anything.
  if (finishing && !o->unloading) return 1;
  int32_t kind = r->kind();
  // DrawLoad does not wait for the script's other runs.
  if (kind == PL_EV_DRAWLOAD) return 0;
  PlSchedEntry* e = entry_of(o);
  if (e == nullptr) return 0;
  OwnedPtr cur;
  for (GrObject* i = e->runs.first(cur); i; i = e->runs.next(cur)) {
    const PlRequest* running = static_cast<PlScriptRun*>(i)->request();
    int32_t rk = running->kind();
    // A tag request waits for a running DrawLoad or for a run of its own routine, and may run
    // beside other events. Any other event waits for each run of its script that is not a tag run,
    // so a second click waits until the first has ended.
    if (kind == PL_KIND_TAG) {
      if (rk == PL_EV_DRAWLOAD || (rk == PL_KIND_TAG && same_routine(running, r))) {
        cur.reset();
        return 1;
      }
    } else if (rk != PL_KIND_TAG) {
      cur.reset();
      return 1;
    }
  }
  return 0;
}

void PlScheduler::dispatch(int finishing) {
  // Normally only the free places up to PL_SCHED_MAX_RUNS are filled. When finishing, the budget
  // covers the whole queue, so the limit cannot hold back an unload.
  int32_t budget = finishing ? pending_.count : PL_SCHED_MAX_RUNS - active_.count;
  PlRequest* r = pending_.head;
  while (r && budget > 0) {
    PlRequest* next = r->next;
    // A blocked request keeps its place and costs no budget, and later ones may overtake it. With
    // two free places and four requests of which the first is blocked, the second and third start.
    // Each new run is in its entry at once, so it already counts for the next check.
    if (!blocked(r, finishing)) {
      unlink_pending(r);
      start_run(r, 0);
      budget--;
    }
    r = next;
  }
  verify();
}

// Takes over the request: it goes into the run, or is deleted if there is no thread. A run in
// front goes before the head, but behind it while critical_ is set, because the head run must then
// keep its turn.
void PlScheduler::start_run(PlRequest* r, int in_front) {
  PlObject* o = r->script();
  PlScriptThread* t = thread_for(o);
  if (t == nullptr) {
    delete r;
    return;
  }
  PlSchedEntry* e = make_entry(o);
  PlScriptRun* run = new PlScriptRun(t, r);
  e->runs.append(run);
  if (!in_front)
    chain_append(active_, run);
  else if (critical_ < 1)
    chain_insert_after<PlScriptRun>(active_, nullptr, run);
  else
    chain_insert_after(active_, active_.head, run);
}

int PlScheduler::run_slice() {
  // Cleared before the slice, so that a description reported afterwards was not left by an earlier
  // slice.
  set_run_description(nullptr);
  PlScriptRun* h = active_.head;
  // The slice itself runs outside the display's critical section, which is entered only for the
  // list work after it. The caller must make sure that there is a head.
  h->slice();
  Critical cs;
  if (!h->finished()) return 0;
  report(h);
  return 1;
}

void PlScheduler::rotate_head() {
  PlScriptRun* h = active_.head;
  // With no run or a single one there is nothing to turn. A, B, C becomes B, C, A.
  if (h == nullptr || h == active_.tail) return;
  chain_unlink(active_, h);
  chain_append(active_, h);
}

void PlScheduler::pass(int finishing) {
  int finished = run_slice();
  Critical cs;
  if (finished) {
    // The finished run leaves first, because it may be what blocks a waiting request; dispatch can
    // then start that request in the same pass.
    end_head_run();
    dispatch(finishing);
  } else if (critical_ < 1) {
    // Runs take turns, except that the run inside a critical section keeps
    // the head.
    rotate_head();
  }
  verify();
}

void PlScheduler::run_slices(int32_t n) {
  if (!g_present) return;
  {
    Critical cs;
    dispatch(0);
  }
  // n limits the slices, but while the database lock is held the loop goes on past n, so the lock
  // is not kept across the return to the caller.
  for (int32_t i = 0; active_.head && (i < n || lock_ > 0); i++) {
    gr_guarded(
        [&] {
          pass(0);
          return 0;
        },
        [&](const uException&) { return show_error("gro_erunscript"); });
  }
}

void PlScheduler::end_head_run() {
  PlScriptRun* h = active_.head;
  if (h == nullptr) return;
  // The script is fetched through the run, so this has to come before the delete. The entry's
  // reference keeps it alive until the idle check.
  PlObject* o = h->request()->script();
  PlSchedEntry* e = entry_of(o);
  if (e) e->runs.unlink(h);
  chain_unlink(active_, h);
  delete h;
  drop_entry_if_idle(o);
}

void PlScheduler::drop_entry(PlObject* script) {
  PlSchedEntry* e = entry_of(script);
  if (e == nullptr) return;
  // The thread is unlinked and deleted while the entry still exists. Callers must have emptied the
  // entry's pending and run lists, or the chains would keep items without an entry.
  if (PlScriptThread* t = e->thread) {
    chain_unlink(threads_, t);
    delete t;
  }
  objects_.remove(script);
  script->release();
}

void PlScheduler::drop_entry_if_idle(PlObject* script) {
  PlSchedEntry* e = entry_of(script);
  // A script that is not unloading keeps its entry and thread when idle, ready for its next event.
  if (e && script->unloading && e->pending.count() == 0 && e->runs.count() == 0) drop_entry(script);
}

PlScriptThread* PlScheduler::thread_of_module(BasHandle module) const {
  for (PlScriptThread* t = threads_.head; t; t = t->next)
    if (t->has_module(module)) return t;
  return nullptr;
}

void PlScheduler::report(PlScriptRun* run) {
  while (lock_ > 0) unlock_database();
  while (critical_ > 0) leave_critical();
  // Locks and critical sections left open by the ended run are already undone here, whether or not
  // it failed. Otherwise the head would no longer rotate.
  PlRequest* r = run->request();
  PlObject* o = r->script();
  DrwDrawing* d = o->drawing();
  if (d) drw_batch_flush(d);
  PloRuntimeError& err = plo_runtime_error();
  if (!err.pending) return;
  // Cleared before anything is shown, so that the next run to finish does not report the same
  // error again.
  err.pending = 0;
  char key[32];
  const MsgArg num = msg_arg(err.number);
  msg_fill(key, sizeof key, "gro_rterr%d", &num, 1);
  const char* text1 = gro_msg(key);
  // A key without a text comes back as itself; the message then gets an empty text rather than the
  // key.
  if (std::strcmp(text1, key) == 0) text1 = "";
  int32_t line = static_cast<uint16_t>(err.line);
  GrString text2;
  if (PlScriptThread* t = thread_of_module(run->stop_module())) {
    text2.assign_cstr(t->name());
    line -= t->prologue_lines();
  }
  GrString object = o->object_name();
  char text3[3 * 1024 + 3];
  const MsgArg parts[3] = {msg_arg(o->drawing_path().c_str()), msg_arg(o->drawing_name().c_str()),
                           msg_arg(object.c_str())};
  msg_fill(text3, sizeof text3, "%s:%s:%s", parts, 3);
  // This error from an ENDPOINTEDAT event is dropped silently unless the script has a drawing with
  // DRW_FOCUS_NOTIFY set.
  if (err.number == 32767 && r->kind() == PL_EV_ENDPOINTEDAT && (d == nullptr || !(d->flags & DRW_FOCUS_NOTIFY)))
    return;
  const MsgArg args[7] = {msg_arg(err.number), msg_arg(text1),        msg_arg(text2.c_str()),
                          msg_arg(line),       msg_arg(r->event_name()), msg_arg(static_cast<const char*>(text3)),
                          msg_arg(g_description.c_str())};
  if (g_description.length() == 0)
    show("gro_erunthr", args, 6);
  else
    show("gro_erunthrdsc", args, 7);
}

// ---- finishing and removal -------------------------------------------------------

int PlScheduler::unloading_run_left() const {
  // Looks at unloading scripts of any drawing, not just the one being finished.
  for (PlScriptRun* r = active_.head; r; r = r->next)
    if (r->request()->script()->unloading) return 1;
  return 0;
}

void PlScheduler::finish_drawing(DrwDrawing* drawing) {
  if (!g_present) return;
  {
    Critical cs;
    // Starts the waiting requests of unloading scripts, DrawUnload among them, without regard to
    // the run limit.
    dispatch(1);
  }
  while (unloading_run_left()) {
    gr_guarded(
        [&] {
          // Runs of other scripts are passed over without a slice. If critical_ is set the head
          // gets its slice even so, since it must leave its section before others can move up.
          if (critical_ < 1 && !active_.head->request()->script()->unloading) {
            Critical cs;
            rotate_head();
            return 0;
          }
          pass(1);
          return 0;
        },
        [&](const uException&) {
          show_error("gro_erunscript");
          // A run whose engine run cannot be made never ends by itself:
          // drop it, or the drawing would never finish.
          Critical cs;
          if (active_.head && active_.head->handle() == 0) end_head_run();
          return 0;
        });
  }
  Critical cs;
  PlRequest* r = pending_.head;
  while (r) {
    // Read before the request is deleted. It stays valid through the idle check, which drops an
    // entry only when nothing of it is pending.
    PlRequest* next = r->next;
    if (r->script()->drawing() == drawing) {
      PlObject* o = r->script();
      unlink_pending(r);
      delete r;
      drop_entry_if_idle(o);
    }
    r = next;
  }
  verify();
}

void PlScheduler::remove_object(PlObject* script) {
  if (!g_present || script == nullptr) return;
  Critical cs;
  PlSchedEntry* e = entry_of(script);
  if (e == nullptr) return;
  // Nothing of the object may outlive its entry: the caller releases the
  // object right after.
  while (GrObject* i = e->pending.pop_head()) {
    // Waiting requests and active runs are discarded without a report, even a run that is only
    // partly done.
    PlRequest* r = static_cast<PlRequest*>(i);
    chain_unlink(pending_, r);
    delete r;
  }
  while (GrObject* i = e->runs.pop_head()) {
    PlScriptRun* run = static_cast<PlScriptRun*>(i);
    chain_unlink(active_, run);
    delete run;
  }
  drop_entry(script);
  verify();
}

PlScriptThread* PlScheduler::thread_for(PlObject* script) {
  if (!g_present || script == nullptr) return nullptr;
  // Asking for a thread also creates the entry, so the script gains a reference that lasts until
  // the entry is dropped.
  PlSchedEntry* e = make_entry(script);
  if (e->thread == nullptr) {
    e->thread = new PlScriptThread(script);
    chain_append(threads_, e->thread);
  }
  return e->thread;
}

// ---- critical sections, database lock, description ---------------------------------

void PlScheduler::lock_database() {
  // The critical section is entered first, so the run that holds the lock keeps the head. Calls
  // nest: two locks need two unlocks.
  enter_critical();
  kx_lock(pl_task_id());
  lock_++;
}

void PlScheduler::unlock_database() {
  // An unlock without a lock is ignored, so the counter cannot fall below zero.
  if (lock_ <= 0) return;
  kx_unlock(pl_task_id());
  lock_--;
  leave_critical();
}

void PlScheduler::set_run_description(const char* text) {
  if (!g_present) return;
  gr_guarded(
      [&] {
        // Null clears the description; report then chooses the message without one.
        g_description.assign_cstr(text ? text : "");
        return 0;
      },
      [&](const uException&) { return show_error("gro_esetrunerr"); });
}

// ---- the data model's invariants -----------------------------------------------------

int PlScheduler::consistent() const {
  if (!chain_consistent(pending_) || !chain_consistent(active_) || !chain_consistent(threads_)) return 0;
  // The totals over all entries must equal the chain counts, which catches an item that was
  // removed on one side only.
  int32_t pending_in_entries = 0, runs_in_entries = 0, threads_in_entries = 0;
  OwnedPtr cur;
  GrObject* key = nullptr;
  GrObject* value = nullptr;
  for (int more = objects_.first(cur, &key, &value); more; more = objects_.next(cur, &key, &value)) {
    const PlSchedEntry* e = static_cast<const PlSchedEntry*>(value);
    pending_in_entries += e->pending.count();
    runs_in_entries += e->runs.count();
    if (e->thread) {
      threads_in_entries++;
      if (!e->thread->is_for(static_cast<PlObject*>(key))) return 0;
    }
  }
  if (pending_in_entries != pending_.count || runs_in_entries != active_.count ||
      threads_in_entries != threads_.count)
    return 0;
  for (PlRequest* r = pending_.head; r; r = r->next) {
    PlSchedEntry* e = entry_of(r->script());
    if (e == nullptr) return 0;
    OwnedPtr c;
    int found = 0;
    // A pending request must appear exactly once in its script's entry and must not belong to an
    // active run as well.
    for (GrObject* i = e->pending.first(c); i; i = e->pending.next(c)) found += i == r;
    if (found != 1) return 0;
    for (PlScriptRun* run = active_.head; run; run = run->next)
      if (run->request() == r) return 0;
  }
  for (PlScriptRun* run = active_.head; run; run = run->next) {
    PlSchedEntry* e = entry_of(run->request()->script());
    // A run has to use the thread its script's entry holds now, not one that has been replaced.
    if (e == nullptr || e->thread != run->thread()) return 0;
  }
  return 1;
}

void PlScheduler::verify() const {
#ifndef NDEBUG
  // Checked in debug builds only. Call it after a change is complete, since halfway through the
  // chains and entries do not match and the program would abort.
  if (!consistent()) {
    pl_show_message("script scheduler lists out of order", gro_msg("gro_error"));
    std::abort();
  }
#endif
}
