/*
 * Converts configuration records between raw table bytes and structs, one field at a time, so
 * struct padding and host byte order never reach the table. Each decoder has an encoder that uses
 * the same offsets, and the two must change together. Numbers go through the ct_get and ct_put
 * calls, texts through the two local helpers.
 */
#include "logger/valscribe/vsct.h"

#include <cstring>

#include "common/ct/ct.h"

namespace {

void get_text(char* out, size_t out_size, const uint8_t* field, size_t size) {
  // Stops at the first zero, the field's end, or one byte short of the output, which leaves room
  // for the terminator.
  size_t n = 0;
  while (n < size && n + 1 < out_size && field[n]) ++n;
  memcpy(out, field, n);
  out[n] = 0;
}

void put_text(uint8_t* field, size_t size, const char* text) {
  memset(field, 0, size);
  // Taking at most size - 1 bytes keeps the field's last byte zero, so a 20-byte field holds 19
  // characters.
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
}

}  // namespace

void vs_decode_job(VsJobRecord* out, const uint8_t in[VS_JOB_SIZE]) {
  out->send_mbx = ct_get_u32(in);
  get_text(out->database, sizeof out->database, in + 4, 32);
  get_text(out->schema, sizeof out->schema, in + 36, 20);
  get_text(out->table, sizeof out->table, in + 56, 36);
}

void vs_decode_tag(VsTagRecord* out, const uint8_t in[VS_TAG_SIZE]) {
  out->tag = ct_get_u32(in);
  out->trigger = ct_get_u32(in + 4);
  out->count = ct_get_u32(in + 8);
  out->unit = ct_get_u16(in + 12);
  out->exception = ct_get_u16(in + 14);
  get_text(out->name, sizeof out->name, in + 16, 50);
  get_text(out->trigger_name, sizeof out->trigger_name, in + 66, 50);
}

void vs_decode_option(VsOptionRecord* out, const uint8_t in[VS_OPTION_SIZE]) {
  // The struct's array has 21 bytes, so a field with no zero in its 20 bytes still decodes whole.
  get_text(out->schema, sizeof out->schema, in, 20);
  out->max_records = ct_get_u32(in + 20);
}

void vs_decode_dyn(VsDynRecord* out, const uint8_t in[VS_DYN_SIZE]) {
  out->command = ct_get_u32(in);
  out->result = ct_get_u32(in + 4);
  out->file_name = ct_get_u32(in + 8);
  out->save = ct_get_u32(in + 12);
  out->reload = ct_get_u32(in + 16);
}

void vs_encode_job(uint8_t out[VS_JOB_SIZE], const VsJobRecord* in) {
  ct_put_u32(out, in->send_mbx);
  put_text(out + 4, 32, in->database);
  put_text(out + 36, 20, in->schema);
  put_text(out + 56, 36, in->table);
}

void vs_encode_tag(uint8_t out[VS_TAG_SIZE], const VsTagRecord* in) {
  ct_put_u32(out, in->tag);
  ct_put_u32(out + 4, in->trigger);
  ct_put_u32(out + 8, in->count);
  ct_put_u16(out + 12, in->unit);
  ct_put_u16(out + 14, in->exception);
  put_text(out + 16, 50, in->name);
  put_text(out + 66, 50, in->trigger_name);
}

void vs_encode_option(uint8_t out[VS_OPTION_SIZE], const VsOptionRecord* in) {
  put_text(out, 20, in->schema);
  ct_put_u32(out + 20, in->max_records);
}

void vs_encode_dyn(uint8_t out[VS_DYN_SIZE], const VsDynRecord* in) {
  ct_put_u32(out, in->command);
  ct_put_u32(out + 4, in->result);
  ct_put_u32(out + 8, in->file_name);
  ct_put_u32(out + 12, in->save);
  ct_put_u32(out + 16, in->reload);
}
