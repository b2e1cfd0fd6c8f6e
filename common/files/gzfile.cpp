// Compressed-file test (see gzfile.h): zlib's reader reports a stream
// without the gzip header as transparent.
#include "common/files/gzfile.h"

#include <zlib.h>

#include "common/files/path.h"

// The file is opened for reading only: zlib refuses a mode with '+'.
int gz_is_plain(const char* file_name) {
  if (!file_name) return -1;
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(file_name, real, sizeof real) != 0) return -1;
  gzFile gz = gzopen(real, "rbe");
  if (!gz) return -1;
  int plain = gzdirect(gz) ? 1 : 0;
  gzclose(gz);
  return plain;
}
