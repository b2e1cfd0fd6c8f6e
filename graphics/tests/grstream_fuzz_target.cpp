// libFuzzer target of the checked stream reader. Input: a flags byte (bit 0:
// store the content gzip-compressed, bit 1: recompute the CRC so that the
// reader gets past the check), a count byte, that many operation bytes, and
// the file content. The stream is opened with the file id found in the
// content, then numbers, strings, text records and raw bytes are read in
// the order the operations give. Failures may arrive only as the library's
// error object; the text read never exceeds the file.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/grcheckfile.h"
#include "graphics/testsupport/grtest.h"

namespace {

void store(const char* path, const uint8_t* p, size_t n, int packed) {
  if (packed) {
    gzFile gz = gzopen(path, "wb");
    if (gz == nullptr) abort();
    if (n && gzwrite(gz, p, static_cast<unsigned>(n)) != static_cast<int>(n)) abort();
    gzclose(gz);
    return;
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || (n && std::fwrite(p, 1, n, f) != n)) abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  grt_set_program_mode(1);  // the table generator reads files by their own names
  const int flags = data[0];
  size_t nops = data[1];
  if (2 + nops > size) nops = size - 2;
  const uint8_t* ops = data + 2;
  const uint8_t* body = ops + nops;
  size_t blen = size - 2 - nops;
  uint8_t* content = static_cast<uint8_t*>(std::malloc(blen + 1));
  if (blen) std::memcpy(content, body, blen);
  if ((flags & 2) && blen >= 4) {
    uint16_t crc = gr_crc16(content + 4, blen - 4, 0);
    content[0] = static_cast<uint8_t>(crc);
    content[1] = static_cast<uint8_t>(crc >> 8);
    content[2] = content[3] = 0;
  }
  uint32_t id = 0;
  if (blen >= 12)
    id = content[8] | static_cast<uint32_t>(content[9]) << 8 |
         static_cast<uint32_t>(content[10]) << 16 | static_cast<uint32_t>(content[11]) << 24;
  char dir[] = "/tmp/grstream-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  char path[64];
  std::snprintf(path, sizeof path, "%s/f.gs", dir);
  store(path, content, blen, flags & 1);
  std::free(content);
  GrStreamFile stream;
  size_t text_total = 0;
  gr_guarded_value(
      [&] {
        stream.open(id, path, 1);
        for (size_t i = 0; i < nops; i++) {
          switch (ops[i] % 4) {
            case 0:
              stream.read_u32();
              break;
            case 1: {
              GrString s;
              stream.read_string(s);
              text_total += static_cast<size_t>(s.length());
              break;
            }
            case 2: {
              TextRecord r;
              r.read(stream);
              text_total += static_cast<size_t>(r.text.length());
              break;
            }
            default: {
              char buf[32];
              stream.read_bytes(buf, ops[i] % 32);
              break;
            }
          }
        }
        return 1;
      },
      0);
  gr_guarded_value(
      [&] {
        stream.close();
        return 1;
      },
      0);
  unlink(path);
  rmdir(dir);
  if (text_total > blen) abort();
  return 0;
}
