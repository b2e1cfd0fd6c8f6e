// Byte-exact codecs of the application table records (see apptables.h).
// Every text is written with at most size - 1 characters and NUL padding and
// read back with its last byte forced to NUL, so a damaged file never yields
// an unterminated text.
#include "common/ct/apptables.h"

#include <cstring>

#include "common/ct/ct.h"

namespace {

// Needs size of at least 1, since size - 1 would wrap at 0. A null text gives a field of zeros,
// because ct_put_text then goes straight to its padding loop.
void put_text(uint8_t* p, size_t size, const char* text) {
  ct_put_text(p, size - 1, text);
  // ct_put_text fills only the first size - 1 bytes, so this byte must be set here. An
  // eight-character text in an 8-byte field keeps seven characters and ends in this NUL.
  p[size - 1] = 0;
}

// Copying stops at the first NUL, and bytes of out behind the terminator keep their old contents.
// Clear the struct before decoding if it will be compared bytewise.
void get_text(char* out, const uint8_t* p, size_t size) { ct_get_text(out, p, size - 1); }

}  // namespace

// The fields leave no gap, so out needs no clearing beforehand: texts to 120, six tag ids to 144,
// two u16 to 148, then four 128-byte texts to 660.
void sys_task_encode(uint8_t out[SYS_TASK_RECORD_SIZE], const SysTaskRecord* r) {
  put_text(out + 0, 8, r->flags);
  put_text(out + 8, 32, r->name);
  put_text(out + 40, 80, r->description);
  ct_put_u32(out + 120, r->command_tag);
  ct_put_u32(out + 124, r->status_tag);
  ct_put_u32(out + 128, r->message_tag);
  ct_put_u32(out + 132, r->status_text_tag);
  ct_put_u32(out + 136, r->name_tag);
  ct_put_u32(out + 140, r->description_tag);
  ct_put_u16(out + 144, r->start_order);
  ct_put_u16(out + 146, r->priority);
  put_text(out + 148, 128, r->program);
  put_text(out + 276, 128, r->app_path);
  put_text(out + 404, 128, r->program_path);
  put_text(out + 532, 128, r->arguments);
  // Checks only where the last field ends; a wrong offset further up still compiles. Change
  // offsets here and in sys_task_decode together.
  static_assert(532 + 128 == SYS_TASK_RECORD_SIZE);
}

void sys_task_decode(SysTaskRecord* r, const uint8_t in[SYS_TASK_RECORD_SIZE]) {
  get_text(r->flags, in + 0, 8);  // the eighth byte is always NUL
  get_text(r->name, in + 8, 32);
  get_text(r->description, in + 40, 80);
  r->command_tag = ct_get_u32(in + 120);
  r->status_tag = ct_get_u32(in + 124);
  r->message_tag = ct_get_u32(in + 128);
  r->status_text_tag = ct_get_u32(in + 132);
  r->name_tag = ct_get_u32(in + 136);
  r->description_tag = ct_get_u32(in + 140);
  r->start_order = ct_get_u16(in + 144);
  r->priority = ct_get_u16(in + 146);
  get_text(r->program, in + 148, 128);
  get_text(r->app_path, in + 276, 128);
  get_text(r->program_path, in + 404, 128);
  get_text(r->arguments, in + 532, 128);
}

void domain_record_encode(uint8_t out[DOMAIN_RECORD_SIZE], const DomainRecord* r) {
  put_text(out + 0, 16, r->name);
  put_text(out + 16, 16, r->parent);
  ct_put_u32(out + 32, r->instances);
  // Copied as raw bytes, not as text, so values after a zero byte survive a decode and encode.
  memcpy(out + 36, r->spare, 8);
  static_assert(36 + 8 == DOMAIN_RECORD_SIZE);
}

void domain_record_decode(DomainRecord* r, const uint8_t in[DOMAIN_RECORD_SIZE]) {
  get_text(r->name, in + 0, 16);
  get_text(r->parent, in + 16, 16);
  r->instances = ct_get_u32(in + 32);
  memcpy(r->spare, in + 36, 8);
}

void type_ct_encode(uint8_t out[TYPE_CT_RECORD_SIZE], const TypeCtRecord* r) {
  ct_put_u16(out + 0, r->logical_type);
  ct_put_u16(out + 2, r->type_number);
  ct_put_u16(out + 4, r->value_size);
  ct_put_u16(out + 6, r->tag_count);
  put_text(out + 8, 16, r->domain);
  static_assert(8 + 16 == TYPE_CT_RECORD_SIZE);
}

// Numbers are taken over unchecked, so a logical_type outside 0..5 arrives as stored.
void type_ct_decode(TypeCtRecord* r, const uint8_t in[TYPE_CT_RECORD_SIZE]) {
  r->logical_type = ct_get_u16(in + 0);
  r->type_number = ct_get_u16(in + 2);
  r->value_size = ct_get_u16(in + 4);
  r->tag_count = ct_get_u16(in + 6);
  get_text(r->domain, in + 8, 16);
}

void global_ct_encode(uint8_t out[GLOBAL_CT_RECORD_SIZE], const GlobalCtRecord* r) {
  ct_put_u32(out + 0, r->number);
  ct_put_u32(out + 4, r->tag_id);
}

// tag_id stays packed: 0x00030001 is segment 1, offset 3, split by ct_tag_segment and
// ct_tag_offset.
void global_ct_decode(GlobalCtRecord* r, const uint8_t in[GLOBAL_CT_RECORD_SIZE]) {
  r->number = ct_get_u32(in + 0);
  r->tag_id = ct_get_u32(in + 4);
}
