// libFuzzer target of the readers of script texts. Input: a mode byte and
// the content.
//   mode % 3 == 0: the content is a script text file; a SOURCE section is
//                  imported, then exported and imported again.
//   mode % 3 == 1: the content is the uncompressed body of a checked stream
//                  file (CRC recomputed); the stream form is read for the
//                  owner "PLO".
//   mode % 3 == 2: the content is code: converted as old text, scanned,
//                  and the uses of "a" replaced by "bbb".
// Failures may arrive only as the library's error object.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/grcheckfile.h"
#include "graphics/grfile.h"
#include "graphics/testsupport/grtest.h"
#include "scripthost/pltext/plnames.h"
#include "scripthost/pltext/pltext.h"

namespace {

void store(const char* path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || (n && std::fwrite(p, 1, n, f) != n)) abort();
  std::fclose(f);
}

void count_ident(void* context, const char* ident, int position) {
  if (ident == nullptr || position < 0) abort();
  ++*static_cast<int*>(context);
}

void import_export(const char* path, const char* out_path) {
  PlScriptText t;
  {
    GrTextFile f(path, GR_FILE_READ);
    f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
    t.import_text(f);
  }
  {
    GrTextFile f(out_path, GR_FILE_WRITE);
    t.export_text(f);
  }
  PlScriptText again;
  GrTextFile f(out_path, GR_FILE_READ);
  f.set_line_options(GR_LINE_SKIP_BLANK | GR_LINE_TRIM | GR_LINE_STRIP_NL);
  again.import_text(f);
}

void read_stream(const char* path, const uint8_t* body, size_t n) {
  std::string content(reinterpret_cast<const char*>(body), n);
  uint32_t id = 0;
  if (n >= 12) {
    uint16_t crc = gr_crc16(content.data() + 4, n - 4, 0);
    content[0] = static_cast<char>(crc & 0xFF);
    content[1] = static_cast<char>(crc >> 8);
    content[2] = content[3] = 0;
    id = static_cast<uint8_t>(content[8]) | static_cast<uint32_t>(static_cast<uint8_t>(content[9])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(content[10])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(content[11])) << 24;
  }
  store(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  GrStreamFile s;
  s.open(id, path, 1);
  PlScriptText t;
  t.read_stream("PLO", s);
  s.close();
}

void scan_code(const uint8_t* p, size_t n) {
  PlScriptText t;
  t.code.assign_bytes(p, static_cast<int>(n));
  t.convert_old_text();
  int count = 0;
  pl_scan_identifiers(t.code.c_str(), count_ident, &count);
  PlNameRefs* refs = nullptr;
  if (t.find_name_refs("a", &refs) != 0 || refs == nullptr) abort();
  int before = t.code.length();
  if (t.replace_name_refs("bbb", *refs) != 0) abort();
  if (t.code.length() != before + 2 * refs->count()) abort();
  delete refs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  grt_set_program_mode(1);
  const int mode = data[0] % 3;
  if (mode == 2) {
    scan_code(data + 1, size - 1);
    return 0;
  }
  char dir[] = "/tmp/pltext-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  char path[64], out[64];
  std::snprintf(path, sizeof path, "%s/in.txt", dir);
  std::snprintf(out, sizeof out, "%s/out.txt", dir);
  gr_guarded_value(
      [&]() -> int {
        if (mode == 0) {
          store(path, data + 1, size - 1);
          import_export(path, out);
        } else {
          read_stream(path, data + 1, size - 1);
        }
        return 0;
      },
      -1);
  unlink(path);
  unlink(out);
  rmdir(dir);
  return 0;
}
