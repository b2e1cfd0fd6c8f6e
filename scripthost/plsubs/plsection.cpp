// Shared section pieces (plsection.h).
#include "scripthost/plsubs/plsection.h"

// Reads and writes u16 fields low byte first and recognises a text section's start line; short
// transfers raise through the same few functions, so callers need no checks of their own.
void pl_short_read() { gr_raise(-3, gro_msg("gro_badfile"), ""); }

void pl_read_all(GzStream& stream, void* buffer, int n) {
  if (n > 0 && stream.read(buffer, n) != n) pl_short_read();
}

uint16_t pl_read_u16(GzStream& stream) {
  uint8_t b[2];
  pl_read_all(stream, b, 2);
  // Bytes C8 00 give 200.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void pl_write_all(GzStream& stream, const void* buffer, int n) {
  if (n > 0 && stream.write(buffer, n) != n) gr_raise(-3, gro_msg("gro_badfile"), stream.name());
}

void pl_write_u16(GzStream& stream, uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  pl_write_all(stream, b, 2);
}

const char* pl_section_start(GrTextFile& file, const char* legacy_start, const char* current_start,
                             const char* current_end) {
  GrString line = file.read_line_filtered();
  if (line.compare_nocase(legacy_start) == 0) return "END";
  if (line.compare_nocase(current_start) == 0) return current_end;
  // Giving the line back lets the caller treat the section as absent and the next reader start on
  // it.
  file.unread_line(line);
  return nullptr;
}
