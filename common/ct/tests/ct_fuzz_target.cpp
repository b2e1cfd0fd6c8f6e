// libFuzzer target of the configuration table container's reader: the input
// is a whole table file. Every table the reader selects lies inside the file
// (so a buffer sized from its entry is never larger than the file), its
// header block and records read back, and a rewrite of the file takes it
// over or refuses it with a code.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/ct/ct.h"

namespace {

// The input as a file: one anonymous memory file, rewritten for each input.
int input_fd() {
  static const int fd = memfd_create("ctfuzz", MFD_CLOEXEC);
  return fd;
}

void read_every_table(CtFile* ct, uint64_t size) {
  for (uint32_t i = 0; i < ct->table_count && i < 64; ++i) {
    const int rc = ct_select_table(ct, i);
    if (rc != CT_OK) continue;
    const CtIndexEntry e = ct->entry;
    const uint64_t bytes = e.header_size + static_cast<uint64_t>(e.record_size) * e.record_count;
    if (bytes > size) abort();  // selected although it does not fit the file
    if (e.data_offset != 0 && e.data_offset + bytes > size) abort();
    std::vector<uint8_t> buf(static_cast<size_t>(bytes) + 1);
    const int h = ct_read_table_header(ct, buf.data());
    if (e.data_offset != 0 && h != CT_OK) abort();
    if (e.data_offset != 0 && e.record_count != 0 &&
        ct_read_records(ct, buf.data() + e.header_size, 0, e.record_count) != CT_OK)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const int fd = input_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  CtFile ct{};
  if (ct_open(&ct, nullptr, name) == CT_OK) {
    read_every_table(&ct, size);
    const int found = ct_find_table(&ct, "STATIONS");
    if (found == CT_OK && ct.entry.record_count && ct.entry.data_offset == 0) {
      char rec[1];
      if (ct_read_records(&ct, rec, 0, 1) != CT_ENOTABLE) abort();
    }
    ct_close(&ct);
  }
  CtFile w{};
  if (ct_open_rewrite(&w, nullptr, name) == CT_OK) ct_discard(&w);
  return 0;
}
