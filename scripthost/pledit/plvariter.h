// Script editing services: the walk over a compiled script's variables.
//
// The iterator loads the script's compiled code as a module on a scratch
// engine instance of its own (with the system's extension registered, so
// that the module's classes resolve) and walks the variables one at a time:
// first the public ones, then the private ones, then the locals and
// parameters of every routine in the module's order.
//
// States: 0 not started, 1 public variables, 2 private variables, 3 locals
// of a routine, 4 finished (also before open and after close). The records
// are the engine's variable and routine records (BAS_VAR_RECORD and
// BAS_PROC_RECORD bytes, see scripthost/engine/basic.h).
#pragma once

#include <cstdint>

#include "graphics/grobject.h"
#include "scripthost/engine/basic.h"
#include "scripthost/plcompile/plcode.h"

enum PlVarScope : int32_t {
  PL_SCOPE_PUBLIC = 0,
  PL_SCOPE_PRIVATE = 1,
  PL_SCOPE_LOCAL = 2,
  PL_SCOPE_NONE = 3,
};

class ScriptVarIterator : public GrObject {
 public:
  ScriptVarIterator() = default;
  ScriptVarIterator(const ScriptVarIterator&) = delete;
  ScriptVarIterator& operator=(const ScriptVarIterator&) = delete;
  ~ScriptVarIterator() override { close(); }
  // A new iterator that is not open.
  GrObject* clone() const override { return new ScriptVarIterator(); }

  // Loads the code on a fresh scratch instance: 0, or -1 when no instance
  // or extension could be made. A load error of the code holder is raised
  // (after closing).
  int open(const ScriptCode& code);
  // Ends the enumerations, frees the module, removes the extension and
  // destroys the instance. Harmless when not open.
  void close();
  // Back to state 0 (enumerations ended).
  void reset();
  int first();
  // 0 while a variable is current, -1 at the end (or when not open).
  int next();
  // Positions on the first local variable of the routine named exactly
  // `name`: as next, -1 when there is no such routine.
  int seek_procedure(const char* name);
  // 0 and a copy of the current variable record (BAS_VAR_RECORD bytes),
  // -1 before the first variable or after the last.
  int variable(uint8_t* record) const;
  // 0 and a copy of the current routine record while in state 3, else -1.
  int procedure(uint8_t* record) const;
  int32_t scope() const;
  // 0 with the record when the module has a routine of that name, else -1.
  int find_procedure(const char* name, uint8_t* record) const;

  int32_t state() const { return state_; }
  BasHandle module() const { return module_; }

 private:
  void end_enums();
  int step();

  int32_t state_ = 4;
  int32_t have_var_ = 0;
  int32_t locals_started_ = 0;
  BasHandle instance_ = 0;
  BasHandle module_ = 0;
  BasHandle var_enum_ = 0;
  BasHandle proc_enum_ = 0;
  uint8_t var_[BAS_VAR_RECORD] = {};
  uint8_t proc_[BAS_PROC_RECORD] = {};
};

// Readers of the engine's records.
inline const char* pl_var_name(const uint8_t* record) { return reinterpret_cast<const char*>(record + BAS_VAR_NAME); }
inline uint16_t pl_rec_word(const uint8_t* record, int at) {
  return static_cast<uint16_t>(record[at] | (record[at + 1] << 8));
}
inline uint32_t pl_rec_long(const uint8_t* record, int at) {
  return static_cast<uint32_t>(record[at]) | static_cast<uint32_t>(record[at + 1]) << 8 |
         static_cast<uint32_t>(record[at + 2]) << 16 | static_cast<uint32_t>(record[at + 3]) << 24;
}
