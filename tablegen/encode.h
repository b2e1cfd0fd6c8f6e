// Field encoding of configuration table blocks: every header block and
// record is assembled field by field in one process-wide record buffer of
// REC_BUF_SIZE bytes, each field with its explicit width, integers
// little-endian.
//
// Invariants:
// - No writer stores past the end of the record buffer; bytes that would
//   fall beyond it are dropped and the writer returns ENC_CUT.
// - A field that runs past the size of the block being assembled (the
//   check size) is written all the same and reported on standard output
//   ("ESTRLEN", "EPAD" or "EWRBUF").
// - After a block is written the caller calls enc_reset before the next.
// - A plain or constant value of a D field must be a decimal integer that
//   the field's size stores unchanged (sizes 1 to 3 their signed and
//   unsigned range, 4 and above 32-bit), of an F field a finite number;
//   anything else is reported with the table, column, value and range and
//   fails the step (service.h), though the field is still written. A tag
//   field whose tag gets no address is named for the run's summary line.
#pragma once

#include <cstdint>

#include "tablegen/tmgdef.h"

constexpr int REC_BUF_SIZE = 4096;

enum EncResult { ENC_OK = 0, ENC_CUT = -1 };

// Write position back to the start; check size for the next block.
void enc_reset(int check_size);
const unsigned char* enc_buffer();
int enc_position();  // bytes asked for since enc_reset (may pass the buffer)

// Primitive writers.
int put_int(int32_t value, int size);
int put_text(const char* text, int size);
int put_fill(int count, int byte_value);
int put_bytes(const void* data, int count);

// One field each; the value is the field's text.
int output_value(const FieldDef* field, const char* text);
int output_tag(const FieldDef* field, const char* value, const char* domain);
int output_type(const FieldDef* field, const char* value);
int output_desc(const FieldDef* field, const char* value);
int output_dim(const FieldDef* field, const char* value);
int output_dom(const FieldDef* field, const char* value);
int output_key(const FieldDef* field, const char* value);

// Assembles one block of size bytes from the current row of the cursor (null:
// every column empty); the domain is the one whose output receives it.
// ENC_CUT when the block does not fit the record buffer (nothing assembled).
int build_record(CdTable* cursor, FieldDef* fields, int size, const char* domain);
