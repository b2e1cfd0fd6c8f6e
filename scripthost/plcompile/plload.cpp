// Loading and unloading a script object's routines through the scheduler
// (plobject.h).
#include <cstring>

#include "graphics/grerror.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plsubs/plguisubs.h"

int PlObject::has_startup_routine() const {
  if (code.block() == nullptr) return 0;
  GrString name = routine_prefix() + gui_event_name(PL_EV_STARTUP);
  BasEntry entry;
  pl_make_entry(&entry, name.c_str());
  return code.check_entry(&entry) == 0 ? 1 : 0;
}

void PlObject::on_load() {
  if (loaded) return;
  loaded = 1;
  if (pl_scheduler() == nullptr || pl_sched_ops() == nullptr) return;
  if (has_startup_routine()) {
    // A library error while posting the start-up leaves the object unable
    // to run: it is treated as unloading from then on.
    gr_guarded(
        [&] {
          PlEventRequest* r = new PlEventRequest(this, PL_EV_STARTUP);
          pl_sched_ops()->post(pl_scheduler(), this, r);
          return 0;
        },
        [&](const uException&) {
          unloading = 1;
          return 0;
        });
  }
  if (!unloading && has_event(PL_EV_DRAWLOAD))
    pl_sched_ops()->post(pl_scheduler(), this, new PlEventRequest(this, PL_EV_DRAWLOAD));
}

void PlObject::on_unload() {
  if (pl_scheduler() == nullptr || pl_sched_ops() == nullptr) return;
  saved_object_name = object_name();
  unloading = 1;
  if (!has_event(PL_EV_DRAWUNLOAD)) return;
  PlRequest* r = new PlEventRequest(this, PL_EV_DRAWUNLOAD);
  if (pl_sched_ops()->startup_pending(pl_scheduler(), this))
    pl_sched_ops()->post(pl_scheduler(), this, r);
  else
    pl_sched_ops()->run_now(pl_scheduler(), this, r);
}
