// File objects over stdio streams.
#include "graphics/grfile.h"

#include <climits>
#include <cstring>

#include "common/files/path.h"
#include "graphics/dsp.h"

namespace {

// Characters read per piece of a line.
constexpr int kLinePiece = 4095;

}  // namespace

// The three access bits are compared as a whole, so two of them together (read 0x04 with write
// 0x08 gives 0x0C) match no branch and are refused like none at all. Write, update and binary
// (0x29) give "wb+". On a bad mode `out` is left untouched.
const char* gr_file_mode_text(uint32_t mode, char out[4]) {
  uint32_t access = mode & (GR_FILE_READ | GR_FILE_WRITE | GR_FILE_APPEND);
  char letter;
  if (access == GR_FILE_READ) {
    letter = 'r';
  } else if (access == GR_FILE_WRITE) {
    letter = 'w';
  } else if (access == GR_FILE_APPEND) {
    letter = 'a';
  } else {
    return "gro_invopenmode";
  }
  if ((mode & GR_FILE_BINARY) && (mode & GR_FILE_TEXT)) return "gro_invbintext";
  int n = 0;
  out[n++] = letter;
  out[n++] = (mode & GR_FILE_BINARY) ? 'b' : 't';
  if (mode & GR_FILE_UPDATE) out[n++] = '+';
  // The longest text is three characters, so this terminator takes at most the last of the four
  // places.
  out[n] = '\0';
  return nullptr;
}

// ---- GrFile -----------------------------------------------------------------

GrFile::GrFile(FILE* stream) { init_stream(stream); }

// During this constructor the virtual call reaches GrFile::open, even when a derived class
// overrides it.
GrFile::GrFile(const char* name, uint32_t mode) { open(name, mode); }

void GrFile::init_stream(FILE* stream) {
  if (stream == nullptr) gr_raise(-3, gro_msg("gro_invnullarg"));
  owns_ = 0;
  opened_ = 1;
  stream_ = stream;
  // Mode 0 holds no access bit, so need_read and need_write raise on a wrapped stream until an
  // open by name sets a mode.
  mode_ = 0;
}

GrFile::~GrFile() {
  // A destructor cannot raise: a failing close is only forgotten.
  if (stream_ != nullptr && owns_) fclose(stream_);
  stream_ = nullptr;
}

void GrFile::raise_file(const char* key) const { gr_raise(-3, gro_msg(key), name_.c_str()); }

void GrFile::need_read() const {
  if (!can_read()) raise_file("gro_efilewonly");
}

void GrFile::need_write() const {
  if (!can_write()) raise_file("gro_efileronly");
}

// The old stream is closed before the new mode and name are checked, so a refused open leaves the
// object closed. `name_` and `mode_` change only after fopen succeeds; until then they describe
// the previous file, which is why the raises here pass `given` instead of going through
// raise_file.
void GrFile::open(const char* name, uint32_t mode) {
  if (name == nullptr) name = "";
  // The name may be our own stored one, which the steps below replace.
  GrString given = GrString::from_cstr(name);
  close();
  char text[4];
  const char* bad = gr_file_mode_text(mode, text);
  if (bad != nullptr) gr_raise(-3, gro_msg(bad), given.c_str());
  if (!(mode & (GR_FILE_BINARY | GR_FILE_TEXT))) mode |= GR_FILE_TEXT;
  if (dsp_file_check(reinterpret_cast<intptr_t>(given.c_str())) != 0)
    gr_raise(-3, gro_msg("gro_badfile"), given.c_str());
  char path[PATH_MAX];
  if (path_resolve_text(given.c_str(), path, sizeof path) != 0)
    gr_raise(-3, gro_msg("gro_badfile"), given.c_str());
  // No line-end translation exists here, so "t" is not handed on; "e" opens
  // the descriptor close-on-exec.
  char how[6];
  // At most four characters and the terminator are stored: write, binary and update give "wb+e",
  // plain text reading gives "re".
  int n = 0;
  how[n++] = text[0];
  if (mode & GR_FILE_BINARY) how[n++] = 'b';
  if (mode & GR_FILE_UPDATE) how[n++] = '+';
  how[n++] = 'e';
  how[n] = '\0';
  FILE* f = fopen(path, how);
  if (f == nullptr) gr_raise(-3, gro_msg("gro_badfile"), given.c_str());
  stream_ = f;
  // A stream opened here is closed here, also on an object that first
  // wrapped a caller's stream.
  owns_ = 1;
  opened_ = 1;
  name_ = given;
  mode_ = mode;
}

// `opened_` stays set after close, so a closed file can be reopened. The stored mode is applied
// afresh: a file opened with GR_FILE_WRITE is truncated again.
void GrFile::reopen() {
  if (!opened_) raise_file("gro_ereopenfile");
  GrString name = name_;
  open(name.c_str(), mode_);
}

void GrFile::close() {
  if (stream_ == nullptr) return;
  FILE* f = stream_;
  // Cleared before fclose, which ends the stream even when it fails; otherwise the raise below
  // would leave a dead pointer for the destructor to close again.
  stream_ = nullptr;
  if (owns_ && fclose(f) != 0) raise_file("gro_badfile");
}

GrFilePos GrFile::get_pos() {
  // A closed object yields -1 just as a failing ftello does, so one test covers both.
  off_t at = stream_ != nullptr ? ftello(stream_) : -1;
  if (at < 0) raise_file("gro_badfile");
  return GrFilePos{static_cast<int64_t>(at), 1};
}

void GrFile::set_pos(const GrFilePos& pos) {
  if (!pos.valid) raise_file("gro_invsetpos");
  if (stream_ == nullptr || fseeko(stream_, static_cast<off_t>(pos.offset), SEEK_SET) != 0)
    raise_file("gro_badfile");
}

void GrFile::seek(int64_t offset, int origin) {
  static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // `origin` indexes the table (0 start, 1 current position, 2 end), so its range is tested first.
  if (origin < 0 || origin > 2) raise_file("gro_invseekspot");
  if (stream_ == nullptr || fseeko(stream_, static_cast<off_t>(offset), kWhence[origin]) != 0)
    raise_file("gro_badfile");
}

int32_t GrFile::tell() {
  off_t at = stream_ != nullptr ? ftello(stream_) : -1;
  // A position past the 32-bit range is refused rather than cut.
  if (at < 0 || at > INT32_MAX) raise_file("gro_badfile");
  return static_cast<int32_t>(at);
}

void GrFile::rewind() {
  if (stream_ != nullptr) ::rewind(stream_);
}

// The flag is set by a read that ran into the end, not by standing there: after a last line that
// ends in a new-line this still gives 0.
int GrFile::eof() { return stream_ != nullptr && feof(stream_) ? 1 : 0; }

int GrFile::error() { return stream_ != nullptr && ferror(stream_) ? 1 : 0; }

void GrFile::write_bytes(const char* bytes, size_t n) {
  // An empty write succeeds even on a closed object, because this comes before the stream test.
  if (n == 0) return;
  if (stream_ == nullptr || fwrite(bytes, 1, n, stream_) != n) raise_file("gro_badfile");
}

// ---- GrTextFile -------------------------------------------------------------

GrTextFile::GrTextFile(FILE* stream) : GrFile() { init_stream(stream); }

GrTextFile::GrTextFile(const char* name, uint32_t mode) : GrFile() {
  open(name, (mode & ~GR_FILE_BINARY) | GR_FILE_TEXT);
}

GrString GrTextFile::read_line() {
  need_read();
  GrString line;
  if (!pushed_.is_empty()) {
    line = pushed_;
    pushed_.clear();
  } else if (stream_ != nullptr && !feof(stream_)) {
    // Pieces are read byte by byte, so a zero byte in the text is kept.
    char piece[kLinePiece];
    for (;;) {
      int n = 0;
      int c = 0;
      // A full piece stops before another getc, leaving `c` as the last character stored. A line
      // of 5000 characters thus takes two pieces, 4095 and then 905 plus its new-line.
      while (n < kLinePiece && (c = getc(stream_)) != EOF) {
        piece[n++] = static_cast<char>(c);
        if (c == '\n') break;
      }
      line.append_bytes(piece, n);
      if (n == 0 || piece[n - 1] == '\n' || c == EOF) break;
    }
    if (ferror(stream_)) raise_file("gro_badfile");
  }
  // This applies to a pushed-back line too. A blank line then comes back empty, just as the end of
  // the file does.
  if ((options_ & GR_LINE_STRIP_NL) && line.length() > 0 && line[line.length() - 1] == '\n')
    line.set_length(line.length() - 1);
  return line;
}

GrString GrTextFile::read_line_filtered() {
  GrString line = read_line();
  if (options_ & GR_LINE_SKIP_BLANK) {
    for (;;) {
      // Blankness is tested on a copy, so the returned line keeps its outer spaces unless
      // GR_LINE_TRIM is set.
      GrString trimmed = line;
      trimmed.trim();
      // Without the eof test the loop would never end, since read_line keeps returning empty lines
      // there.
      if (!trimmed.is_empty() || eof()) break;
      line = read_line();
    }
  }
  if (options_ & GR_LINE_TRIM) line.trim();
  return line;
}

// There is one slot: a second push replaces the first, and pushing an empty line amounts to
// pushing nothing.
void GrTextFile::unread_line(const GrString& line) { pushed_ = line; }

int GrTextFile::read_char() {
  need_read();
  int c = stream_ != nullptr ? getc(stream_) : EOF;
  if (c == EOF && stream_ != nullptr && ferror(stream_)) raise_file("gro_badfile");
  return c == EOF ? -1 : c;
}

void GrTextFile::write_char(int c) {
  need_write();
  if (stream_ == nullptr || putc(c, stream_) == EOF) raise_file("gro_badfile");
}

void GrTextFile::write_repeated(char c, int count) {
  GrString text(c, count);
  write_line(text.c_str());
}

// Null writes a bare new-line whatever the options say, while an empty text writes one only with
// GR_LINE_ADD_NL. A text that already ends in a new-line gets no second one.
void GrTextFile::write_line(const char* text) {
  need_write();
  if (text == nullptr) {
    write_bytes("\n", 1);
    return;
  }
  size_t n = strlen(text);
  write_bytes(text, n);
  if ((options_ & GR_LINE_ADD_NL) && (n == 0 || text[n - 1] != '\n')) write_bytes("\n", 1);
}

void GrTextFile::write_centered(const char* text) {
  // Null becomes an empty text here, so it never takes write_line's null path.
  GrString line = GrString::from_cstr(text != nullptr ? text : "");
  line.pad_center(center_width_, ' ', 0);
  write_line(line.c_str());
}

// ---- GrBinFile --------------------------------------------------------------

GrBinFile::GrBinFile(FILE* stream) : GrFile() { init_stream(stream); }

GrBinFile::GrBinFile(const char* name, uint32_t mode) : GrFile() {
  open(name, (mode & ~GR_FILE_TEXT) | GR_FILE_BINARY);
}

size_t GrBinFile::read(void* buffer, size_t size, size_t count) {
  need_read();
  if (buffer == nullptr) gr_raise(-3, gro_msg("gro_invnullarg"));
  if (stream_ == nullptr) raise_file("gro_badfile");
  size_t got = fread(buffer, size, count, stream_);
  // A short count alone may be just the end of the file; ferror tells a failure apart. With 10
  // bytes left, size 4 and count 3 return 2.
  if (got < count && ferror(stream_)) raise_file("gro_badfile");
  return got;
}

void GrBinFile::write(const void* buffer, size_t size, size_t count) {
  need_write();
  if (buffer == nullptr) gr_raise(-3, gro_msg("gro_invnullarg"));
  // Success means the stream took the data into its buffer; a later failure to store it can still
  // surface when close calls fclose.
  if (stream_ == nullptr || fwrite(buffer, size, count, stream_) != count) raise_file("gro_badfile");
}
