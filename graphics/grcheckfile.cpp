// Checked stream files (see grcheckfile.h).
#include "graphics/grcheckfile.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/files/path.h"
#include "common/msg/timetext.h"
#include "graphics/dsp.h"
#include "graphics/grglobals.h"
#include "graphics/grgzstream.h"
#include "graphics/grhost.h"

namespace {

// Chunk size of the copy and CRC loops. It has no effect on the result, because the CRC is carried
// from one block to the next.
constexpr int kBlock = 1024;

// Control does not come back from here, so callers release what they hold, such as the temporary
// file, before calling it.
[[noreturn]] void bad(const char* key, const GrString& name) {
  gr_raise(-3, gro_msg(key), name.c_str());
}

// A display program reads the run-time copies: the extension after the last
// "." of the file-name part maps gs->gso, gc->gco, pls->lso, plc->lco.
void compressed_name(const GrString& name, GrString& out) {
  out.assign(name);
  if (in_table_generator() == 1) return;
  // This points into `name` while `out` is being rewritten, so the two must be different strings.
  const char* text = name.c_str();
  const char* slash = std::strrchr(text, '/');
  const char* base = slash ? slash + 1 : text;
  // Searching from the file-name part keeps a dot in a directory from counting: "lib.gs/main"
  // stays unchanged.
  const char* dot = std::strrchr(base, '.');
  if (dot == nullptr) return;
  static const char* const kMap[][2] = {{"gs", "gso"}, {"gc", "gco"}, {"pls", "lso"}, {"plc", "lco"}};
  for (const auto& m : kMap) {
    // Case is ignored in the match, but the new extension is lower case: "a/MENU.PLS" becomes
    // "a/MENU.lso". Other extensions pass through unchanged.
    if (strcasecmp(dot + 1, m[0]) == 0) {
      out.assign_bytes(text, static_cast<int>(dot + 1 - text));
      out.append_cstr(m[1]);
      return;
    }
  }
}

}  // namespace

// Bitwise CRC, low bit first, with the reflected polynomial 0x8408 and no final inversion. Passing
// the previous result as `crc` continues over several blocks, and n = 0 returns it unchanged. The
// single byte 0x01 from crc 0 gives 0x1189.
uint16_t gr_crc16(const void* data, size_t n, uint16_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i++) {
    unsigned b = p[i];
    for (int k = 0; k < 8; k++) {
      if ((b ^ crc) & 1u)
        crc = static_cast<uint16_t>((crc >> 1) ^ 0x8408u);
      else
        crc = static_cast<uint16_t>(crc >> 1);
      b >>= 1;
    }
  }
  return crc;
}

// Destruction discards the temporary content; written data reaches its target only through
// close().
GrStreamFile::~GrStreamFile() {
  if (gz_ != nullptr) gzclose(gz_);
  drop_temp();
}

// A null temp_ is what marks the stream as closed, so calling this twice is harmless.
void GrStreamFile::drop_temp() {
  if (temp_ != nullptr) tmpfile_close(temp_);
  temp_ = nullptr;
}

// Unpacks the whole file into a temporary file that later reads and seeks work on. zlib passes
// data without a gzip header through as it is, so an uncompressed file loads too.
void GrStreamFile::decompress(const char* compressed) {
  temp_ = tmpfile_open();
  if (temp_ == nullptr) bad("gro_badfile", name_);
  char path[PATH_MAX];
  if (dsp_file_check(reinterpret_cast<intptr_t>(compressed)) != 0 ||
      path_resolve_text(compressed, path, sizeof path) != 0) {
    drop_temp();
    gr_raise(-3, gro_msg("gro_badfile"), compressed);
  }
  gz_ = gzopen(path, "rb");
  if (gz_ == nullptr) {
    drop_temp();
    gr_raise(-3, gro_msg("gro_badfile"), compressed);
  }
  char block[kBlock];
  for (;;) {
    int got = gzread(gz_, block, sizeof block);
    if (got < 0 || (got > 0 && std::fwrite(block, 1, static_cast<size_t>(got), temp_) !=
                                   static_cast<size_t>(got))) {
      gzclose(gz_);
      gz_ = nullptr;
      drop_temp();
      gr_raise(-3, gro_msg("gro_badfile"), compressed);
    }
    if (got == 0) break;
  }
  gzclose(gz_);
  gz_ = nullptr;
  // C requires a flush or seek between writing and reading the same FILE. The flush also makes the
  // size that fstat reports complete.
  if (std::fflush(temp_) != 0 || std::fseek(temp_, 0, SEEK_SET) != 0) {
    drop_temp();
    bad("gro_badfile", name_);
  }
}

// Covers everything from the current position to the end, then returns to that position, so the
// caller can go on reading there.
uint16_t GrStreamFile::crc_from_here() {
  long at = std::ftell(temp_);
  if (at < 0) bad("gro_badfile", name_);
  uint16_t crc = 0;
  unsigned char block[kBlock];
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, temp_);
    crc = gr_crc16(block, got, crc);
    if (got < sizeof block) break;
  }
  // A short block means either end of file or a read error; only this test tells them apart.
  if (std::ferror(temp_)) bad("gro_badfile", name_);
  if (std::fseek(temp_, at, SEEK_SET) != 0) bad("gro_badfile", name_);
  return crc;
}

uint32_t GrStreamFile::read_u32() {
  unsigned char b[4];
  read_bytes(b, 4);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void GrStreamFile::write_u32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  write_bytes(b, 4);
}

// A failed check closes the stream first, so the next open of the same
// name decompresses and checks again instead of going on mid-file.
void GrStreamFile::check_header(uint32_t file_id) {
  const char* key = nullptr;
  struct stat st;
  // Testing the size first keeps the header reads below from raising on a short file while the
  // stream is still open.
  if (fstat(fileno(temp_), &st) != 0 || st.st_size < GR_STREAM_HEADER) {
    key = "gro_badfile";
  } else {
    uint32_t stored = read_u32();
    // The CRC covers all bytes after its own field, including version and id. It has 16 bits, so a
    // stored value with either upper byte set never matches.
    if (stored != crc_from_here()) key = "gro_badfilecrc";
    else if (read_u32() != GR_STREAM_VERSION) key = "gro_badfilevrsn";
    else if (read_u32() != file_id) key = "gro_badfileid";
  }
  if (key == nullptr) return;
  drop_temp();
  bad(key, name_);
}

void GrStreamFile::open(uint32_t file_id, const char* file_name, int read_flag) {
  gr_error_reset();
  if (file_name == nullptr) gr_raise(-6, gro_msg("gro_invnullarg"));
  int32_t want = read_flag ? GR_STREAM_READ : GR_STREAM_WRITE;
  // Reopening the same name in the same mode continues at the current position, without a rewind
  // or a new check of file_id.
  if (temp_ != nullptr && mode_ == want && std::strcmp(name_.c_str(), file_name) == 0) return;
  // This must precede the changes to name_ and mode_, since finishing a written stream uses the
  // old values of both.
  close();
  name_.assign_cstr(file_name);
  mode_ = want;
  if (want == GR_STREAM_READ) {
    GrString source;
    compressed_name(name_, source);
    decompress(source.c_str());
    check_header(file_id);
    return;
  }
  temp_ = tmpfile_open();
  if (temp_ == nullptr) bad("gro_badfile", name_);
  // Placeholder for the CRC, which is known only once all content is written.
  write_u32(0);
  write_u32(GR_STREAM_VERSION);
  write_u32(file_id);
}

// Writing: the CRC is patched into the temporary content, which is then
// compressed once into a file that replaces the target only on success.
void GrStreamFile::finish() {
  if (mode_ != GR_STREAM_WRITE) {
    drop_temp();
    return;
  }
  // Skips the CRC field, matching the range that check_header verifies.
  int ok = std::fflush(temp_) == 0 && std::fseek(temp_, 4, SEEK_SET) == 0;
  if (ok) {
    uint16_t crc = crc_from_here();
    unsigned char b[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8), 0, 0};
    ok = std::fseek(temp_, 0, SEEK_SET) == 0 && std::fwrite(b, 1, 4, temp_) == 4;
  }
  if (ok) ok = gz_compress_file_to(temp_, name_.c_str(), "wb") == 0;
  // Dropped on success and failure alike, so the stream is already closed when the error is
  // raised.
  drop_temp();
  if (!ok) bad("gro_badfile", name_);
}

void GrStreamFile::close() {
  if (temp_ == nullptr) return;
  finish();
}

void GrStreamFile::read_bytes(void* buffer, int n) {
  if (temp_ == nullptr || n < 0) bad("gro_badfile", name_);
  if (n == 0) return;
  // A short read raises an error, so callers never continue with a partly filled buffer.
  if (std::fread(buffer, 1, static_cast<size_t>(n), temp_) != static_cast<size_t>(n))
    bad("gro_badfile", name_);
}

void GrStreamFile::write_bytes(const void* buffer, int n) {
  if (mode_ != GR_STREAM_WRITE || temp_ == nullptr || n < 0) bad("gro_badfile", name_);
  if (n == 0) return;
  if (std::fwrite(buffer, 1, static_cast<size_t>(n), temp_) != static_cast<size_t>(n))
    bad("gro_badfile", name_);
}

// The length comes from the file: it must fit in the bytes left before
// anything is allocated for it.
void GrStreamFile::read_string(GrString& s) {
  uint32_t n = read_u32();
  // An empty stored text leaves `s` untouched; the caller clears it beforehand if needed.
  if (n == 0) return;
  long at = std::ftell(temp_);
  struct stat st;
  // With 100 bytes in the file and the position at 90, a length of 11 is refused.
  if (at < 0 || fstat(fileno(temp_), &st) != 0 || n > static_cast<uint64_t>(st.st_size - at) ||
      n >= static_cast<uint32_t>(INT32_MAX))
    bad("gro_badfile", name_);
  char* buf = static_cast<char*>(gr_malloc(static_cast<size_t>(n) + 1));
  if (std::fread(buf, 1, n, temp_) != n) {
    std::free(buf);
    bad("gro_badfile", name_);
  }
  buf[n] = '\0';
  // Text holding a zero byte is cut there, though the stream still advances by all n bytes.
  s.assign_bytes(buf, static_cast<int>(std::strlen(buf)));
  std::free(buf);
}

// Null is stored like an empty text, as length 0 alone. The terminator is not written.
void GrStreamFile::write_string(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > static_cast<size_t>(INT32_MAX)) bad("gro_badfile", name_);
  write_u32(static_cast<uint32_t>(n));
  if (n) write_bytes(text, static_cast<int>(n));
}

// A new record starts with -1 in the first two numbers, whereas clear() sets them to 0.
TextRecord::TextRecord(const char* t) : number1(-1), number2(-1), number3(0) { text.assign_cstr(t); }

TextRecord::TextRecord(const TextRecord& other) : GrObject() { copy(other); }

// The caller owns the returned heap copy.
GrObject* TextRecord::clone() const { return new TextRecord(*this); }

void TextRecord::copy(const TextRecord& other) {
  number1 = other.number1;
  number2 = other.number2;
  number3 = other.number3;
  text.assign(other.text);
}

void TextRecord::clear() {
  number1 = number2 = 0;
  number3 = 0;
  text.clear();
}

// The text is cleared first: an empty stored text must not keep the text of
// the record read before.
void TextRecord::read(GrStreamFile& stream) {
  text.clear();
  // The order must match write(). The casts keep negative values: -1 is stored as 0xFFFFFFFF and
  // comes back as -1.
  number1 = static_cast<int32_t>(stream.read_u32());
  number2 = static_cast<int32_t>(stream.read_u32());
  number3 = stream.read_u32();
  stream.read_string(text);
}

void TextRecord::write(GrStreamFile& stream) const {
  stream.write_u32(static_cast<uint32_t>(number1));
  stream.write_u32(static_cast<uint32_t>(number2));
  stream.write_u32(number3);
  stream.write_string(text.c_str());
}

// For a stream open for writing, this close is the step that produces its file; one open for
// reading only loses its temporary copy.
void drw_close_script_streams() {
  gr_error_reset();
  drw_script_source_stream().close();
  drw_script_code_stream().close();
}
