// Checked stream files: the script files that sit beside a drawing.
//
// A checked stream is gzip-compressed; its uncompressed content is a 12-byte
// header and then the writer's fields, all integers little-endian:
//   offset 0  u32  CRC-16/KERMIT of every byte from offset 4 to the end, in
//                  the low 16 bits (high 16 bits zero)
//   offset 4  u32  version, GR_STREAM_VERSION
//   offset 8  u32  file id, chosen by the writer
//   offset 12 ...  fields: u32 numbers; strings as a u32 length and that
//                  many bytes (no terminator)
//
// While open, the uncompressed content lives in a temporary file. A writing
// stream computes the CRC over that file at close, patches it in, and then
// compresses once into a new file beside the target that replaces the
// target only when everything succeeded. A reading stream decompresses the
// whole file first and checks the header; a failed check closes the stream
// (so a later open checks again) and raises.
//
// Several writers share one file: an open with the stream's own name and
// mode while it is open goes on where the stream stands.
//
// Failures raise (grerror.h) with the file name as the message argument:
// "gro_badfile", "gro_badfilecrc", "gro_badfilevrsn", "gro_badfileid", all
// code -3. A string length that does not fit in the bytes left raises
// "gro_badfile" before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "graphics/grobject.h"

constexpr uint32_t GR_STREAM_VERSION = 0x50000;
constexpr int GR_STREAM_HEADER = 12;

// Modes of a GrStreamFile.
enum : int32_t { GR_STREAM_NONE = -10, GR_STREAM_WRITE = 0, GR_STREAM_READ = 1 };

// CRC-16/KERMIT (reflected 0x8408, initial value `crc`, no final XOR).
uint16_t gr_crc16(const void* data, size_t n, uint16_t crc);

class GrStreamFile : public GrObject {
 public:
  GrStreamFile() = default;
  GrStreamFile(const GrStreamFile&) = delete;
  GrStreamFile& operator=(const GrStreamFile&) = delete;
  // An open stream is dropped without writing its file.
  ~GrStreamFile() override;

  void open(uint32_t file_id, const char* file_name, int read_flag);
  void close();
  void read_bytes(void* buffer, int n);
  void write_bytes(const void* buffer, int n);
  // A length of 0 leaves `s` as it was; otherwise `s` takes the bytes up to
  // the first zero among them.
  void read_string(GrString& s);
  void write_string(const char* text);
  const char* name() const { return name_.c_str(); }
  int32_t mode() const { return mode_; }
  int is_open() const { return temp_ != nullptr; }

  // Little-endian u32 helpers over read_bytes / write_bytes.
  uint32_t read_u32();
  void write_u32(uint32_t v);

 private:
  void decompress(const char* compressed_name);
  void check_header(uint32_t file_id);
  uint16_t crc_from_here();
  void finish();
  void drop_temp();

  int32_t mode_ = GR_STREAM_NONE;
  GrString name_;
  FILE* temp_ = nullptr;
  gzFile gz_ = nullptr;
};

class TextRecord : public GrObject {
 public:
  TextRecord() = default;
  explicit TextRecord(const char* text);
  TextRecord(const TextRecord& other);
  GrObject* clone() const override;

  void copy(const TextRecord& other);
  void clear();
  void read(GrStreamFile& stream);
  void write(GrStreamFile& stream) const;

  int32_t number1 = 0;
  int32_t number2 = 0;
  uint32_t number3 = 0;
  GrString text;
};

// Resets the error object and closes the script source stream, then the
// script code stream.
void drw_close_script_streams();
