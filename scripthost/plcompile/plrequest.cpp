// Requests and their entry records (plrequest.h).
#include "scripthost/plcompile/plrequest.h"

#include <cstring>

#include "scripthost/plcompile/plcode.h"
#include "scripthost/plcompile/plobject.h"
#include "scripthost/plsubs/plguisubs.h"

namespace {

// Turns a script routine that is to run into what the engine takes: an entry record with the
// routine's full name and argument types, then the values copied into the run's argument slots.
// entry_record() and pass_arguments() work apart, so they must agree on the number, order and
// width of the arguments; has_button() settles for both whether a button comes first.
PlScheduler* g_scheduler = nullptr;
const PlSchedOps* g_sched_ops = nullptr;

// One entry record per request class and the shared descriptor block.
BasEntry g_event_entry;
BasEntry g_arg_entry;
BasEntry g_tag_entry;
BasArgDesc g_arg_descs[BAS_ENTRY_ARGS_MAX];

bool has_button(int32_t event) {
  return event == PL_EV_CLICK || event == PL_EV_MOUSEDOWN || event == PL_EV_MOUSEUP;
}

void build_entry(BasEntry* entry, const PlObject* script, const char* routine) {
  GrString name = script->routine_prefix() + (routine ? routine : "");
  pl_make_entry(entry, name.c_str());
}

}  // namespace

PlScheduler*& pl_scheduler() { return g_scheduler; }
const PlSchedOps*& pl_sched_ops() { return g_sched_ops; }

GrObject* PlEventArgBase::clone() const {
  PlEventArgBase* b = new PlEventArgBase();
  b->word = word;
  return b;
}

PlEventArgs::PlEventArgs(const PlEventArgs& other) : PlEventArgBase() { *this = other; }

// The copy constructor and clone() both go through this assignment, so a field added to the class
// must be copied here too.
PlEventArgs& PlEventArgs::operator=(const PlEventArgs& other) {
  word = other.word;
  x = other.x;
  y = other.y;
  memcpy(buttons, other.buttons, sizeof buttons);
  return *this;
}

void PlEventArgs::set_button(int index, int32_t state) {
  if (index < 0 || index > 2) gr_raise(-5, gro_msg("gro_ebadsubscrpt"), index);
  if (state != 0 && state != 1) gr_raise(-5, gro_msg("gro_ebadbtnposn"), state);
  buttons[index] = state;
}

int32_t PlEventArgs::button(int index) const {
  if (index < 0 || index > 2) gr_raise(-5, gro_msg("gro_ebadsubscrpt"), index);
  return buttons[index];
}

PlRequest::PlRequest(PlObject* script) : script_(script) {
  // entry_record() uses the script without a test, so null has to be stopped here.
  if (script == nullptr) gr_raise(-6, gro_msg("gro_invnullarg"));
}

PlEventRequest::PlEventRequest(PlObject* script, int32_t event) : PlRequest(script), event_(event) {}

const char* PlEventRequest::event_name() const {
  const char* n = gui_event_name(event_);
  return n ? n : "";
}

BasEntry* PlEventRequest::entry_record() {
  build_entry(&g_event_entry, script(), event_name());
  return &g_event_entry;
}

PlArgEventRequest::PlArgEventRequest(PlObject* script, const PlEventArgs& args, int32_t event, int32_t button)
    : PlEventRequest(script, event), args_(args), button_(button) {}

BasEntry* PlArgEventRequest::entry_record() {
  build_entry(&g_arg_entry, script(), event_name());
  // The block is shared, so values from an earlier request are cleared first. Click then gives
  // Integer, Long, Long with nargs 3; an event without a button gives Long, Long with nargs 2.
  memset(g_arg_descs, 0, sizeof g_arg_descs);
  int n = 0;
  if (has_button(event_)) g_arg_descs[n++].type = BAS_T_INTEGER;
  g_arg_descs[n++].type = BAS_T_LONG;
  g_arg_descs[n++].type = BAS_T_LONG;
  g_arg_entry.nargs = static_cast<uint16_t>(n);
  g_arg_entry.args = g_arg_descs;
  return &g_arg_entry;
}

namespace {

// Argument slots need not be aligned: values are copied in byte-wise.
template <typename T>
void put_arg(BasHandle run, int index, T value) {
  if (void* slot = bas_run_arg(run, index)) memcpy(slot, &value, sizeof value);
}

}  // namespace

void PlArgEventRequest::pass_arguments(BasHandle run) {
  int index = 1;
  if (has_button(event_)) {
    // Codes 1, 2 and 3 become the separate bits 1, 2 and 4, and other codes pass 0. The 16-bit
    // type must match the Integer descriptor, since put_arg() copies as many bytes as the value's
    // type has.
    int16_t b = button_ == 1 ? 1 : button_ == 2 ? 2 : button_ == 3 ? 4 : 0;
    put_arg(run, index++, b);
  }
  put_arg(run, index++, static_cast<int32_t>(args_.x * 32));
  put_arg(run, index, static_cast<int32_t>(args_.y * 32));
}

void PlArgEventRequest::merge(const PlArgEventRequest& newer) {
  if (newer.event_ != event_ || newer.button_ != button_) return;
  args_ = newer.args_;
}

PlTagRequest::PlTagRequest(PlObject* script, const char* name) : PlRequest(script) {
  routine.assign_cstr(name ? name : "");
  changed.owning = 1;
}

BasEntry* PlTagRequest::entry_record() {
  build_entry(&g_tag_entry, script(), routine.c_str());
  return &g_tag_entry;
}

void PlTagRequest::merge(const PlTagRequest& other) {
  for (const GrListNode* n = other.changed.head; n; n = n->next) {
    const PlScriptTag* t = static_cast<const PlScriptTag*>(n->item);
    // The test runs against the growing list, so a name repeated in the other request is added
    // once: A, B merged with B, C gives A, B, C, and this request's own B stays. Clones are
    // appended because this list owns its items.
    if (!changed.contains_name_of(*t)) changed.append(t->clone());
  }
}
