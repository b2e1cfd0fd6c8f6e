// The compressed stream through which drawings and bitmaps are read and
// written.
//
// Reading opens the file with zlib's gz functions, which pass a plainly
// stored file through unchanged. Writing collects the uncompressed bytes in
// a temporary file; close compresses them into a new file beside the target
// and renames it over the target only when every block and the final close
// succeeded, so a failed write leaves the old file as it was.
//
// All operations return integers, -1 for failure; nothing raises.
#pragma once

#include <cstdio>

#include <zlib.h>

#include "common/files/path.h"

// Characters of the file name the stream keeps (the terminator not
// counted): every path text the path resolver takes, so the deepest
// drawing of the deepest folder a program accepts (a folder of
// PATH_DIR_MAX characters and a name) is opened, not refused.
constexpr int GZ_NAME_MAX = static_cast<int>(PATH_TEXT_MAX);

class GzStream {
 public:
  // Mode beginning with "r": the file must pass the display layer's file
  // check and exist; "r+b" (bitmaps) reads like "rb". Mode beginning with
  // "w": a temporary file is created and the named file is not touched yet.
  // Null for any other mode or a failure.
  static GzStream* open(const char* file_name, const char* mode);

  // Bytes read, or -1 when none could be read (also at the end of the data);
  // 0 when n is 0. A short count is returned unchanged.
  int read(void* buffer, int n);
  // n, or -1 when the temporary file does not take all n bytes (or the
  // stream reads).
  int write(const void* buffer, int n);
  // Writing: flushes and positions the temporary file (origins as stdio).
  // Reading: origin 1 skips `offset` bytes forward (the end of the data is
  // not an error); origins 0 and 2 do nothing. 0 or -1.
  int seek(long offset, int origin);
  // 0, or -1 when the temporary file reports an error.
  int flush();
  // Finishes the stream (see above) and frees it. 0 or -1.
  int close();
  // Frees the stream without touching the named file: a writer's bytes are
  // dropped.
  void abandon();

  const char* name() const { return name_; }
  int is_writing() const { return mode_[0] == 'w'; }

 private:
  GzStream() = default;
  ~GzStream() = default;
  int close_writing();

  gzFile gz_ = nullptr;      // open while reading
  FILE* temp_ = nullptr;     // the uncompressed bytes while writing
  char mode_[3] = {0, 0, 0};
  char name_[GZ_NAME_MAX + 1] = {0};
};

// Compresses the whole of `src` (from its start) into `target` through a
// temporary file beside it, renamed over the target only on full success.
// `target` is a name for the path resolver. 0 or -1; `src` is left at an
// unspecified position.
int gz_compress_file_to(FILE* src, const char* target, const char* mode);
