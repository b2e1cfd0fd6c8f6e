// The system's own printf-style formatter.
//
// Every program formats numbers, texts, dates and message texts through these
// functions so that output looks the same everywhere. Format strings often
// come from message files and arguments from files and command lines, so the
// formatter always writes through a sink with a size and never past it.
//
// Conversions: %d %i %u %o %x %X %c %s %f %e %E %g %G and %%, with at most one
// flag (- or +), an optional 0, a width (digits or *), a precision (.digits or
// .*) and an optional l. Anything else after % is written as it stands.
//
// Differences from the C library's printf that callers rely on:
// - integers are 32-bit values; with `l` the argument is read as a long and
//   cut to 32 bits (long was 32 bits wide where this format was born);
// - an integer precision of 0 counts as 1 ("%.0d" of 0 gives "0");
// - exponents have three digits ("1.234568e+004");
// - the g conversions count the precision as digits after the point;
// - infinities print as "+INF" / "-INF" and NaN as "NaN";
// - a null %s argument prints "(null)".
// Floating-point precision is clamped to FMT_MAX_FLOAT_PRECISION.
//
// Thread-safety: no state, no allocation and no locale; every call works only
// on its arguments, so any thread may format at any time. Message texts
// (msg.h) are filled with msg_fill, which checks their conversions, never
// handed to these functions as formats.
#pragma once

#include <cstdarg>
#include <cstddef>

// Largest precision honoured by the floating-point conversions; a larger one
// is taken as this.
constexpr int FMT_MAX_FLOAT_PRECISION = 500;

// Output limit of the unbounded forms (fmt_sprintf, fmt_vformat): they write
// at most this many bytes, the terminating NUL included.
constexpr size_t FMT_UNBOUNDED_MAX = 4096;

// Bounded forms: write at most `size` bytes including the terminating NUL
// (always NUL-terminated when size > 0, nothing written when size is 0).
// The result is the length the whole text has (NUL not counted), as with
// snprintf: a result >= size means the output was cut.
//
// The formats are checked by the compiler as printf formats, so a format that
// is not a literal is warned about: a message text is filled with msg_fill
// (msg.h), never passed here as the format.
int fmt_snprintf(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int fmt_vsnformat(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Unbounded forms: the caller supplies a buffer large enough for the text.
// They write at most FMT_UNBOUNDED_MAX bytes, NUL included; the result is the
// number of characters written, NUL not counted.
int fmt_sprintf(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fmt_vformat(char* out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Options of the extended form (bits, combined with |):
// - FMT_OPT_CRLF: every line feed of the format (not of a %s argument) is
//   written as carriage return and line feed;
// - FMT_OPT_LANCONV: three more conversions for network diagnostics: %b the
//   32-bit argument in radix 2 (no sign; precision 0 counts as 1), %B a
//   boolean word (zero / non-zero: no precision "OFF"/"ON", precision 0 or 1
//   "FALSE"/"TRUE", 2 "LOW"/"HIGH", any other "OFF"/"ON"; width and - apply),
//   %p a 32-bit tag id as "SSSS:OOOO", its low then its high 16 bits in
//   upper-case hexadecimal (width, precision and flags ignored).
// These formats are not printf formats, so the extended form is not checked
// by the compiler; its callers pass literal formats.
constexpr unsigned FMT_OPT_CRLF = 1;
constexpr unsigned FMT_OPT_LANCONV = 2;
int fmt_vsnformat_opts(char* out, size_t size, unsigned options, const char* format,
                       va_list args);
