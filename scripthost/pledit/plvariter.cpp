// The variable iterator over a scratch engine instance.
#include "scripthost/pledit/plvariter.h"

#include <cstring>

#include "graphics/grerror.h"
#include "scripthost/plext/plext.h"

// Walks the variables of a compiled script, loaded into a scratch engine instance that the
// iterator owns. open must succeed first; first and next then move through states 0 (start), 1
// (public), 2 (private), 3 (locals, routine by routine) and 4 (end). seek_procedure enters state 3
// directly, while variable, procedure and scope report on the current position. Enumerations end
// before the module is freed, and the module goes before the instance.
void ScriptVarIterator::end_enums() {
  if (var_enum_) bas_enum_end(var_enum_);
  if (proc_enum_) bas_enum_end(proc_enum_);
  var_enum_ = proc_enum_ = 0;
  have_var_ = 0;
}

// Every handle is zeroed once released, so closing twice, or closing an iterator that was never
// opened, does nothing more.
void ScriptVarIterator::close() {
  end_enums();
  if (module_) bas_module_free(module_);
  module_ = 0;
  if (instance_) {
    pl_unregister_extension(instance_);
    bas_instance_destroy(instance_);
  }
  instance_ = 0;
  state_ = 4;
}

int ScriptVarIterator::open(const ScriptCode& code) {
  close();
  int32_t error = 0;
  instance_ = bas_instance_create(BAS_KIND_SCRATCH, 0, &error, 0, 4);
  if (instance_ == 0) return -1;
  if (pl_register_extension(instance_, pl_extension_callback) != 0) {
    // close() is not used here because it would also unregister the extension that has just failed
    // to register.
    bas_instance_destroy(instance_);
    instance_ = 0;
    return -1;
  }
  // A load failure of the code holder is raised; the instance goes first.
  gr_guarded([&]() { module_ = code.load_module(instance_); },
             [&](const uException&) {
               close();
               gr_error_throw();
             });
  state_ = 0;
  return 0;
}

void ScriptVarIterator::reset() {
  end_enums();
  state_ = module_ ? 0 : 4;
}

int ScriptVarIterator::first() {
  reset();
  return next();
}

// One move of the state machine: 1 when it made a variable current.
int ScriptVarIterator::step() {
  switch (state_) {
    case 0:
      // The state moves on before the fetch: with no public variables the next step finds no
      // enumeration and goes on to the private ones.
      state_ = 1;
      var_enum_ = bas_var_first(module_, BAS_SCOPE_PUBLIC, var_);
      return var_enum_ != 0;
    case 1:
    case 2:
      if (var_enum_ && bas_var_next(var_enum_, var_) == 1) return 1;
      if (var_enum_) bas_enum_end(var_enum_);
      var_enum_ = 0;
      if (state_ == 1) {
        state_ = 2;
        var_enum_ = bas_var_first(module_, BAS_SCOPE_PRIVATE, var_);
        return var_enum_ != 0;
      }
      state_ = 3;
      locals_started_ = 0;
      proc_enum_ = bas_proc_first(module_, proc_);
      if (proc_enum_ == 0) state_ = 4;
      // 0 only says that this step found no variable; next() keeps stepping until state 4.
      return 0;
    case 3:
      if (!locals_started_) {
        locals_started_ = 1;
        var_enum_ = bas_var_first(module_, static_cast<int32_t>(pl_rec_long(proc_, BAS_PROC_SCOPE)), var_);
        if (var_enum_) return 1;
      } else if (var_enum_ && bas_var_next(var_enum_, var_) == 1) {
        return 1;
      }
      if (var_enum_) bas_enum_end(var_enum_);
      var_enum_ = 0;
      // Makes the next step open the locals of the routine that bas_proc_next puts into proc_.
      locals_started_ = 0;
      if (bas_proc_next(proc_enum_, proc_) != 1) {
        bas_enum_end(proc_enum_);
        proc_enum_ = 0;
        state_ = 4;
      }
      return 0;
    default:
      return 0;
  }
}

int ScriptVarIterator::next() {
  have_var_ = 0;
  if (module_ == 0) return -1;
  // Routines without locals are passed over here, so a caller never stops on an empty one.
  while (state_ != 4) {
    if (step()) {
      have_var_ = 1;
      return 0;
    }
  }
  return -1;
}

int ScriptVarIterator::seek_procedure(const char* name) {
  reset();
  if (module_ == 0 || name == nullptr) return -1;
  proc_enum_ = bas_proc_first(module_, proc_);
  // The name must match in case as well, and in full with any prefix.
  while (proc_enum_ && std::strcmp(reinterpret_cast<const char*>(proc_), name) != 0) {
    if (bas_proc_next(proc_enum_, proc_) != 1) {
      bas_enum_end(proc_enum_);
      proc_enum_ = 0;
    }
  }
  if (proc_enum_ == 0) {
    state_ = 4;
    return -1;
  }
  // From here the walk continues into the routines that follow, and a named routine without locals
  // is passed over; procedure() tells which routine the current variable belongs to.
  state_ = 3;
  locals_started_ = 0;
  return next();
}

int ScriptVarIterator::variable(uint8_t* record) const {
  if (!have_var_ || record == nullptr) return -1;
  std::memcpy(record, var_, BAS_VAR_RECORD);
  return 0;
}

int ScriptVarIterator::procedure(uint8_t* record) const {
  // The state is still 3 at the last local of the last routine, because only the step after it
  // moves to 4.
  if (state_ != 3 || record == nullptr) return -1;
  std::memcpy(record, proc_, BAS_PROC_RECORD);
  return 0;
}

int32_t ScriptVarIterator::scope() const {
  switch (state_) {
    case 1: return PL_SCOPE_PUBLIC;
    case 2: return PL_SCOPE_PRIVATE;
    case 3: return PL_SCOPE_LOCAL;
    default: return PL_SCOPE_NONE;
  }
}

int ScriptVarIterator::find_procedure(const char* name, uint8_t* record) const {
  if (module_ == 0 || name == nullptr || record == nullptr) return -1;
  // Looks the routine up directly and fills the caller's record, so a walk in progress keeps its
  // position.
  return bas_proc_find(module_, name, record) == 1 ? 0 : -1;
}
