// The code holder of a script object and the engine calls around compiled
// code: the compile request, entry records, loading a block as a module,
// checking entries and finding routine lines.
//
// A ScriptCode keeps its own copy of a compiled block together with the
// block's byte count, the number of generated prologue lines in front of
// the user's source and a version word (2 after a compile, 1 for a record
// read without the version marker). Every copy and every engine call uses
// the byte count the holder keeps, never a size written inside the block,
// so a block read from a file cannot make a copy or a check run past it.
//
// Stream form (checked stream file, little-endian):
//   u32 0xFFFFFFFF marker, u16 version, u32 size, size bytes, u32 prologue
// A legacy record has no marker and no version: its first word is the size.
#pragma once

#include <cstdint>

#include "graphics/grcheckfile.h"
#include "graphics/grobject.h"
#include "scripthost/engine/basic.h"

class GrTextFile;

constexpr uint32_t PL_CODE_MARKER = 0xFFFFFFFFu;
constexpr uint16_t PL_CODE_VERSION = 2;
constexpr uint16_t PL_CODE_LEGACY = 1;
constexpr int PL_ENTRY_NAME_MAX = 80;

// Sends the compile request for `text` to `instance`: the engine's status
// (0 success, with the block in *block); -1 for a null text.
int32_t plo_compile_request(BasHandle instance, const char* text, void** block);

// An entry record for the routine `name` (cut to 80 characters), without
// arguments and without result.
void pl_make_entry(BasEntry* entry, const char* name);

class ScriptCode : public GrObject {
 public:
  ScriptCode() = default;
  ScriptCode(const ScriptCode& other);
  ScriptCode& operator=(const ScriptCode&) = delete;
  ~ScriptCode() override;
  GrObject* clone() const override;

  // Drops the current code; keeps a copy of a compiled block (its size asked
  // of the engine), the prologue line count and version 2.
  void set(const void* block, int32_t prologue);
  // A copy of the other's bytes, as many as it holds, its prologue count
  // and version 2.
  void copy(const ScriptCode& other);
  void release();

  const void* block() const { return block_; }
  uint32_t size() const { return size_; }
  int32_t prologue_lines() const { return prologue_; }
  uint16_t version() const { return version_; }

  void read_stream(GrStreamFile& stream);
  void write_stream(GrStreamFile& stream) const;

  // A module of `instance`; raises -6 "gro_invnullexe" without code and -6
  // "gro_errmkscript" (error number, engine text) when loading fails.
  BasHandle load_module(BasHandle instance) const;
  // -1 without code, else the engine's check; the entry word is copied back.
  int32_t check_entry(BasEntry* entry) const;
  // The variables report (defined in scripthost/pledit): public, private
  // and every routine's locals but those of `skipped` (ignoring case).
  void write_variables(GrTextFile& report, const char* skipped) const;
  // First line in the user's source of the routine `name` (ignoring case),
  // or -1 without code or routine.
  int32_t routine_line(const char* name) const;

 private:
  void take(const void* bytes, uint32_t size, int32_t prologue);

  uint8_t* block_ = nullptr;
  uint32_t size_ = 0;
  int32_t prologue_ = 0;
  uint16_t version_ = 0;
};
