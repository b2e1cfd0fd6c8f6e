// Persistence file loader: reads a domain instance's save file and
// force-writes its values into the real-time database (see persist.h for
// the file layout and the checks every record passes).
#include "runtime/overseer/persist.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/kx.h"

namespace {

// Bytes of the caller buffer that a non-message value needs at least.
constexpr size_t kValueBuffer = 22;

__attribute__((format(printf, 1, 2))) int print_stdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int tag_type(uint32_t id) { return static_cast<int>(id & 0xFFFFu); }
int tag_index(uint32_t id) { return static_cast<int>(id >> 16); }

// One index record as the loader uses it.
struct Entry {
  uint32_t data_off;
  uint16_t length;
  uint16_t ltype;
  uint32_t tag;
  uint8_t flags;
};

Entry decode(const unsigned char* rec) {
  Entry e;
  e.data_off = get32(rec + PRS_OFF_DATA);
  e.length = get16(rec + PRS_OFF_LENGTH);
  e.ltype = get16(rec + PRS_OFF_LTYPE);
  e.tag = get32(rec + PRS_OFF_TAG);
  e.flags = rec[PRS_OFF_FLAGS];
  return e;
}

// Checks a record against the tag as the database knows it. Returns the
// caller stride of the tag's type (the bytes a value must fill), or -1 with
// the reason printed.
int check_entry(const Entry& e, unsigned n, PersistPrint print) {
  int16_t real = -1;
  if (kx_get_tag_info(&e.tag, 1, &real, nullptr) != 0 || real < 0) {
    print("Persistence record %u: tag %04d:%04d is not in the database; skipped\n", n,
          tag_type(e.tag), tag_index(e.tag));
    return -1;
  }
  if (real != static_cast<int16_t>(e.ltype)) {
    print("Persistence record %u: tag %04d:%04d is of type %d, the file says %d; skipped\n", n,
          tag_type(e.tag), tag_index(e.tag), real, e.ltype);
    return -1;
  }
  if (real == KX_LT_MAILBOX) {
    print("Persistence record %u: mailbox tag %04d:%04d is not loaded; skipped\n", n,
          tag_type(e.tag), tag_index(e.tag));
    return -1;
  }
  ktype t;
  int stride = kx_get_type(tag_type(e.tag), &t) == 0 ? kx_caller_stride(&t) : -1;
  if (stride <= 0) {
    print("Persistence record %u: tag %04d:%04d is not in the database; skipped\n", n,
          tag_type(e.tag), tag_index(e.tag));
    return -1;
  }
  if (real == KX_LT_MESSAGE) {
    if (e.length < 2) {
      print("Persistence record %u: message value of tag %04d:%04d has no length; skipped\n", n,
            tag_type(e.tag), tag_index(e.tag));
      return -1;
    }
  } else if (e.length < static_cast<unsigned>(stride)) {
    print("Persistence record %u: value of tag %04d:%04d holds %u bytes, its type needs %d; "
          "skipped\n",
          n, tag_type(e.tag), tag_index(e.tag), e.length, stride);
    return -1;
  }
  return stride;
}

// Writes one value under its own hold of the database lock and, with the
// flag, clears the tag's change bits under the same hold.
void write_value(int tid, const Entry& e, const void* value, unsigned n, PersistPrint print) {
  if (kx_lock(tid) != 0) {
    print("Persistence record %u: database lock not taken (error %d); skipped\n", n,
          kx_errno(tid));
    return;
  }
  if (kx_forced_write(tid, &e.tag, 1, value) != 0) {
    print("Persistence record %u: tag %04d:%04d not written (error %d)\n", n, tag_type(e.tag),
          tag_index(e.tag), kx_errno(tid));
  } else if (e.flags & PRS_FLAG_CLEAR) {
    kx_clear_all_chng(tid, &e.tag, 1);
  }
  kx_unlock(tid);
}

// A read that failed (an I/O error), not one that came short: said with
// its cause; the load ends with PERSIST_EREAD.
int read_failed(const char* file, PersistPrint print) {
  const int err = errno;
  print("Error reading persistence save file %s: %s\n", file, strerror(err));
  return PERSIST_EREAD;
}

// Reads and writes the value of one index record; the file position is
// restored afterwards. 0, -1 when the load must end (no memory, or the
// file position cannot be restored), PERSIST_EREAD when a read failed.
int load_entry(int tid, FILE* f, const char* file, const Entry& e, unsigned n, PersistPrint print) {
  int stride = check_entry(e, n, print);
  if (stride < 0) return 0;
  long back = ftell(f);
  if (back < 0) {
    print("Error reading persistence save file\n");
    return -1;
  }
  size_t size = e.length + 2u;
  if (size < kValueBuffer) size = kValueBuffer;
  if (size < static_cast<size_t>(stride)) size = static_cast<size_t>(stride);
  unsigned char* buf = static_cast<unsigned char*>(calloc(1, size));
  if (!buf) {
    print("Memory Error\n");
    return -1;
  }
  errno = 0;
  bool read_ok = fseek(f, static_cast<long>(e.data_off), SEEK_SET) == 0 &&
                 fread(buf, 1, e.length, f) == e.length;
  if (!read_ok && ferror(f)) {
    free(buf);
    return read_failed(file, print);
  }
  if (!read_ok) {
    print("Persistence record %u: value data of tag %04d:%04d lies outside the file; skipped\n", n,
          tag_type(e.tag), tag_index(e.tag));
  } else if (e.ltype == KX_LT_MESSAGE) {
    uint16_t text_len = get16(buf);
    if (text_len > e.length - 2u) {
      print("Persistence record %u: message of tag %04d:%04d states %u bytes, holds %u; skipped\n",
            n, tag_type(e.tag), tag_index(e.tag), text_len, e.length - 2u);
    } else {
      kx_msgdesc d;
      d.text = reinterpret_cast<char*>(buf + 2);
      d.cap = static_cast<uint16_t>(e.length - 2u);
      d.len = text_len;
      write_value(tid, e, &d, n, print);
    }
  } else {
    write_value(tid, e, buf, n, print);
  }
  free(buf);
  if (fseek(f, back, SEEK_SET) != 0) {
    print("Error reading persistence save file\n");
    return -1;
  }
  return 0;
}

int load_file(int tid, FILE* f, const char* file, PersistPrint print) {
  char magic[4];
  if (fread(magic, 1, 4, f) != 4) {
    if (ferror(f)) return read_failed(file, print);
    print("Error reading savefile: %s\n", file);
    return -1;
  }
  if (memcmp(magic, "OPEN", 4) == 0) {
    print("SaveFile %s was not closed properly \npersistent values not loaded\n", file);
    return -1;
  }
  if (memcmp(magic, "PERS", 4) == 0 || memcmp(magic, "PRS2", 4) == 0) {
    print("SaveFile %s is old version (%.4s) \nrun resolve to update\n", file, magic);
    return -1;
  }
  if (memcmp(magic, "PRS3", 4) != 0) {
    print("File %s is not a Tavolan Persistence file\n", file);
    return -1;
  }
  unsigned char head[8];
  if (fread(head, 1, sizeof head, f) != sizeof head) {
    if (ferror(f)) return read_failed(file, print);
    print("Error reading persistence save file\n");
    return -1;
  }
  uint32_t count = get32(head + 4);
  unsigned char rec[PRS_INDEX_SIZE];
  for (uint32_t k = 0; k < count; ++k) {
    if (fread(rec, 1, sizeof rec, f) != sizeof rec) {
      if (ferror(f)) return read_failed(file, print);
      print("Error reading persistence save file\n");
      return -1;
    }
    Entry e = decode(rec);
    if (e.data_off == 0 || e.length == 0) continue;
    const int rc = load_entry(tid, f, file, e, k + 1, print);
    if (rc != 0) return rc;
  }
  print("Persistence file loaded\n");
  return 0;
}

}  // namespace

int persist_file_name(char* buf, size_t size, const char* app_dir, const char* app_name,
                      const char* domain, const char* user) {
  if (!buf || size == 0 || !app_dir || !app_name || !domain || !user) return -1;
  int n = snprintf(buf, size, "%s/%s/%s/%s.prs", app_dir, app_name, domain, user);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int persist_load(int tid, const char* file, PersistPrint print) {
  if (!print) print = print_stdout;
  FILE* f = file ? fopen(file, "rbe") : nullptr;
  if (!f) {
    // A file that is there but cannot be opened is no missing file.
    if (file && errno != ENOENT && errno != ENOTDIR) {
      const int err = errno;
      print("could not open the file %s as input: %s\n", file, strerror(err));
      return PERSIST_EREAD;
    }
    print("could not open the file %s as input\n", file ? file : "");
    return -1;
  }
  int rc = load_file(tid, f, file, print);
  fclose(f);
  return rc;
}
