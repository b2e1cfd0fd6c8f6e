// Small pieces the section readers and writers share: little-endian fields
// of the drawing stream, where a short read raises "gro_badfile" (code -3,
// empty text), and the choice of a text section's end line by its start.
#pragma once

#include <cstdint>

#include "graphics/grfile.h"
#include "graphics/grgzstream.h"

[[noreturn]] void pl_short_read();
// Exactly n bytes, or "gro_badfile".
void pl_read_all(GzStream& stream, void* buffer, int n);
uint16_t pl_read_u16(GzStream& stream);
// All n bytes, or "gro_badfile" with the stream's name.
void pl_write_all(GzStream& stream, const void* buffer, int n);
void pl_write_u16(GzStream& stream, uint16_t value);

// Reads a text section's start line: the legacy start line gives "END" as
// the end line, the current one `current_end`; any other line is given
// back to the file and the answer is null (the section is absent).
const char* pl_section_start(GrTextFile& file, const char* legacy_start, const char* current_start,
                             const char* current_end);
