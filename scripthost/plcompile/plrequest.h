// Requests: the unit of work of the script scheduler, one routine of one
// script object with its arguments. GUI event requests name the event's
// routine (the script object's routine prefix followed by the event name);
// pointer events carry a point and a button; a tag routine request names a
// routine of the TAG_SUBS section and carries the changed tags.
//
// Each request class builds its entry record in a static buffer of its own,
// valid until the next entry_record() call on a request of the same class;
// the argument descriptors are one process-wide block, rebuilt each time.
//
// Until a hosting program makes a scheduler (pl_scheduler() stays null, as
// in the table generator), PlObject::post_request queues nothing and deletes
// the request it was given.
#pragma once

#include <cstdint>

#include "graphics/grlist.h"
#include "graphics/grobject.h"
#include "scripthost/engine/basic.h"
#include "scripthost/pltext/pltag.h"

class PlObject;
class PlScheduler;
class PlRequest;

// The process's script scheduler, or null.
PlScheduler*& pl_scheduler();

// The scheduler operations that script objects call. The scheduler's
// library lives above this one and installs them together with the
// instance pointer; without them nothing is queued.
struct PlSchedOps {
  void (*post)(PlScheduler* sched, PlObject* script, PlRequest* request);
  void (*run_now)(PlScheduler* sched, PlObject* script, PlRequest* request);
  int32_t (*startup_pending)(PlScheduler* sched, PlObject* script);
};
const PlSchedOps*& pl_sched_ops();

class PlEventArgBase : public GrObject {
 public:
  GrObject* clone() const override;
  int32_t word = 0;
};

class PlEventArgs : public PlEventArgBase {
 public:
  PlEventArgs() = default;
  PlEventArgs(const PlEventArgs& other);
  PlEventArgs& operator=(const PlEventArgs& other);
  GrObject* clone() const override { return new PlEventArgs(*this); }
  void set_word(int32_t w) { word = w; }
  int32_t get_word() const { return word; }
  void set_point(int32_t px, int32_t py) { x = px, y = py; }
  void point(int32_t* px, int32_t* py) const { *px = x, *py = y; }
  // index 0..2 (-5 "gro_ebadsubscrpt"), state 0 or 1 (-5 "gro_ebadbtnposn").
  void set_button(int index, int32_t state);
  int32_t button(int index) const;
  int32_t x = 0, y = 0;
  int32_t buttons[3] = {0, 0, 0};
};

class PlRequest : public GrObject {
 public:
  // A null script object raises -6 "gro_invnullarg". No reference is held.
  explicit PlRequest(PlObject* script);
  ~PlRequest() override { script_ = nullptr; }
  virtual const char* event_name() const = 0;
  virtual BasEntry* entry_record() = 0;
  virtual void pass_arguments(BasHandle run) = 0;
  virtual int32_t kind() const = 0;
  PlObject* script() const { return script_; }
  PlRequest* prev = nullptr;
  PlRequest* next = nullptr;

 private:
  PlObject* script_;
};

class PlEventRequest : public PlRequest {
 public:
  PlEventRequest(PlObject* script, int32_t event);
  const char* event_name() const override;
  BasEntry* entry_record() override;
  void pass_arguments(BasHandle) override {}
  int32_t kind() const override { return event_; }
  int32_t event() const { return event_; }

 protected:
  int32_t event_;
};

class PlArgEventRequest : public PlEventRequest {
 public:
  PlArgEventRequest(PlObject* script, const PlEventArgs& args, int32_t event, int32_t button);
  BasEntry* entry_record() override;
  // Button (Integer, as scripts number it) for Click, MouseDown and MouseUp,
  // then X and Y (Long, drawing coordinates times 32).
  void pass_arguments(BasHandle run) override;
  // A newer request of the same event and button gives its point and states.
  void merge(const PlArgEventRequest& newer);
  const PlEventArgs& args() const { return args_; }
  int32_t button_code() const { return button_; }

 private:
  PlEventArgs args_;
  int32_t button_;
};

class PlTagRequest : public PlRequest {
 public:
  PlTagRequest(PlObject* script, const char* routine);
  const char* event_name() const override { return routine.c_str(); }
  BasEntry* entry_record() override;
  void pass_arguments(BasHandle) override {}
  int32_t kind() const override { return 16; }
  // Copies of the other's changed tags whose names this one lacks.
  void merge(const PlTagRequest& other);
  int contains(const PlScriptTag& tag) const { return changed.contains_name_of(tag); }
  PlScriptTagList changed;
  GrString routine;
};
