// The code holder and the engine calls around compiled code (plcode.h).
#include "scripthost/plcompile/plcode.h"

#include <cstdlib>
#include <cstring>

#include "scripthost/pltext/pltext.h"

int32_t plo_compile_request(BasHandle instance, const char* text, void** block) {
  if (text == nullptr) return -1;
  BasRequest req;
  memset(&req, 0, sizeof req);
  req.code = BAS_REQ_COMPILE;
  req.flags = BAS_REQ_FLAG;
  req.instance = instance;
  req.argument = reinterpret_cast<intptr_t>(text);
  int32_t status = bas_request(&req);
  // *block is written only on success, so after any other status the caller's pointer still has
  // its old value.
  if (status == BAS_ST_OK && block != nullptr) *block = reinterpret_cast<void*>(req.result);
  return status;
}

ScriptCode::ScriptCode(const ScriptCode& other) : GrObject() {
  take(other.block_, other.size_, other.prologue_);
  // take() stamps version 2, so the other's version is put back afterwards: a clone of a legacy
  // record stays at 1, while copy() makes it 2.
  version_ = other.version_;
}

ScriptCode::~ScriptCode() { release(); }

GrObject* ScriptCode::clone() const { return new ScriptCode(*this); }

void ScriptCode::take(const void* bytes, uint32_t size, int32_t prologue) {
  uint8_t* copy = nullptr;
  if (bytes != nullptr && size > 0) {
    copy = static_cast<uint8_t*>(gr_malloc(size));
    memcpy(copy, bytes, size);
  }
  // Released only after the bytes are duplicated, because `bytes` may point into the block held
  // now.
  release();
  block_ = copy;
  size_ = copy ? size : 0;
  prologue_ = prologue;
  version_ = PL_CODE_VERSION;
}

void ScriptCode::set(const void* block, int32_t prologue) {
  if (block == nullptr) {
    // release() zeroes the prologue count, so the new one must be stored after it.
    release();
    prologue_ = prologue;
    version_ = PL_CODE_VERSION;
    return;
  }
  intptr_t size = bas_control(reinterpret_cast<BasHandle>(block), 0, 0, nullptr);
  // A size of zero or less from the engine leaves no code, yet the prologue count and version 2
  // are still set.
  take(size > 0 ? block : nullptr, size > 0 ? static_cast<uint32_t>(size) : 0, prologue);
}

void ScriptCode::copy(const ScriptCode& other) {
  if (&other == this) return;
  take(other.block_, other.size_, other.prologue_);
}

// Leaves version_ as it was; callers set it themselves.
void ScriptCode::release() {
  free(block_);
  block_ = nullptr;
  size_ = 0;
  prologue_ = 0;
}

void ScriptCode::write_stream(GrStreamFile& stream) const {
  stream.write_u32(PL_CODE_MARKER);
  uint8_t v[2] = {static_cast<uint8_t>(version_), static_cast<uint8_t>(version_ >> 8)};
  stream.write_bytes(v, 2);
  stream.write_u32(size_);
  if (size_ > 0) stream.write_bytes(block_, static_cast<int>(size_));
  stream.write_u32(static_cast<uint32_t>(prologue_));
}

// A size past the end of the stream fails there ("gro_badfile") without a
// buffer of that size being asked for first.
void ScriptCode::read_stream(GrStreamFile& stream) {
  release();
  uint32_t first = stream.read_u32();
  uint16_t version = PL_CODE_LEGACY;
  uint32_t size = first;
  // A first word of 288 is a legacy record's size; 0xFFFFFFFF means version and size follow,
  // version bytes 02 00 giving 2.
  if (first == PL_CODE_MARKER) {
    uint8_t v[2];
    stream.read_bytes(v, 2);
    version = static_cast<uint16_t>(v[0] | v[1] << 8);
    size = stream.read_u32();
  }
  GrString bytes = pl_read_counted(stream, size);
  int32_t prologue = static_cast<int32_t>(stream.read_u32());
  take(size ? bytes.c_str() : nullptr, size, prologue);
  // Must follow take(), which sets 2: load_script_files() also reads the source file when the
  // version is not 2.
  version_ = version;
}
