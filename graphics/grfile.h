// File objects: one buffered stream under the library's error protocol.
//
// Every failure raises code -3 (gr_raise) with a key naming the fault and,
// as a rule, the file name. GrTextFile reads lines (with a one-line
// push-back, optional trimming and blank-line skipping) and writes lines;
// GrBinFile reads and writes blocks. Open, reopen, close, positioning and the
// state queries are virtual, so code holding a GrFile works on either kind.
//
// Mode bits (stored with the file): binary, text, read, write (create or
// truncate), append, update (read and write). Exactly one of read, write and
// append must be given; binary and text exclude each other; with neither
// the text bit is added. Text mode does no line-end translation, so both
// kinds position alike. Read access means read or update; write access
// write, append or update.
//
// Opening asks the display layer first (dsp_file_check; a refusal raises
// "gro_badfile"), then resolves the name through the common path resolver
// and opens it close-on-exec.
//
// A file made from a caller's stream never closes that stream. Opening such
// an object by name gives it a stream of its own, which it then owns and
// closes. One object is used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "graphics/grobject.h"

constexpr uint32_t GR_FILE_BINARY = 0x01;
constexpr uint32_t GR_FILE_TEXT = 0x02;
constexpr uint32_t GR_FILE_READ = 0x04;
constexpr uint32_t GR_FILE_WRITE = 0x08;
constexpr uint32_t GR_FILE_APPEND = 0x10;
constexpr uint32_t GR_FILE_UPDATE = 0x20;

// Line options of GrTextFile.
constexpr uint32_t GR_LINE_SKIP_BLANK = 0x01;  // read_line_filtered skips blank lines
constexpr uint32_t GR_LINE_TRIM = 0x02;        // read_line_filtered trims the line
constexpr uint32_t GR_LINE_STRIP_NL = 0x04;    // read_line drops the final new-line
constexpr uint32_t GR_LINE_ADD_NL = 0x08;      // write_line ends every line

// A stream position: the 64-bit offset and whether it is valid.
struct GrFilePos {
  int64_t offset;
  int32_t valid;
};

// The mode text of `mode`: access letter, "b" or "t", "+" with update (for
// example "rt", "wb+"), into out[4]. Returns null, or the key to raise for
// a bad mode ("gro_invopenmode", "gro_invbintext").
const char* gr_file_mode_text(uint32_t mode, char out[4]);

class GrFile : public GrObject {
 public:
  // Wraps a caller's stream (never closed by this object); null raises
  // "gro_invnullarg".
  explicit GrFile(FILE* stream);
  // Opens `name` with `mode`.
  GrFile(const char* name, uint32_t mode);
  ~GrFile() override;
  GrFile(const GrFile&) = delete;
  GrFile& operator=(const GrFile&) = delete;

  virtual void open(const char* name, uint32_t mode);
  virtual void reopen();
  virtual void close();
  virtual GrFilePos get_pos();
  virtual void set_pos(const GrFilePos& pos);
  virtual void seek(int64_t offset, int origin);
  virtual int32_t tell();
  virtual void rewind();
  virtual int eof();
  virtual int error();

  int owns_stream() const { return owns_; }
  int opened() const { return opened_; }
  const GrString& name() const { return name_; }
  FILE* stream() const { return stream_; }
  uint32_t mode() const { return mode_; }

 protected:
  GrFile() = default;
  int can_read() const { return (mode_ & (GR_FILE_READ | GR_FILE_UPDATE)) != 0; }
  int can_write() const { return (mode_ & (GR_FILE_WRITE | GR_FILE_APPEND | GR_FILE_UPDATE)) != 0; }
  void init_stream(FILE* stream);
  [[noreturn]] void raise_file(const char* key) const;
  void need_read() const;
  void need_write() const;
  void write_bytes(const char* bytes, size_t n);

  int32_t owns_ = 1;
  int32_t opened_ = 0;
  GrString name_;
  FILE* stream_ = nullptr;
  uint32_t mode_ = 0;
};

class GrTextFile : public GrFile {
 public:
  explicit GrTextFile(FILE* stream);
  GrTextFile(const char* name, uint32_t mode);

  // The next line (pushed-back line first); empty at the end of the file.
  virtual GrString read_line();
  // read_line after the skip-blank and trim options.
  virtual GrString read_line_filtered();
  virtual void unread_line(const GrString& line);
  // The next character (0..255) or -1 at the end.
  virtual int read_char();
  virtual void write_char(int c);
  virtual void write_repeated(char c, int count);
  virtual void write_line(const char* text);
  virtual void write_centered(const char* text);

  uint32_t line_options() const { return options_; }
  void set_line_options(uint32_t options) { options_ = options; }
  int32_t center_width() const { return center_width_; }
  void set_center_width(int32_t width) { center_width_ = width; }

 private:
  GrString pushed_;
  uint32_t options_ = 0;
  int32_t center_width_ = 0;
};

class GrBinFile : public GrFile {
 public:
  explicit GrBinFile(FILE* stream);
  GrBinFile(const char* name, uint32_t mode);

  // Whole elements read; fewer at the end of the file is no error.
  virtual size_t read(void* buffer, size_t size, size_t count);
  virtual void write(const void* buffer, size_t size, size_t count);
};
