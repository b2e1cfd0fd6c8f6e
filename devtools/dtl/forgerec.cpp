// Field-by-field codecs of the device configuration records (see forgerec.h).
#include "devtools/dtl/forgerec.h"

#include <string.h>

namespace {

// A fixed text field into a terminated buffer of size + 1 bytes.
void get_text(char* out, const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) ++n;
  memcpy(out, field, n);
  out[n] = 0;
}

void put_text(uint8_t* field, size_t size, const char* text) {
  size_t n = strnlen(text, size);
  memcpy(field, text, n);
  memset(field + n, 0, size - n);
}

}  // namespace

void station_decode(StationRec* r, const uint8_t in[STATION_RECORD_SIZE]) {
  memcpy(r->head, in, 6);
  r->lsta = fr_get_u16(in + 6);
  r->port = fr_get_u16(in + 8);
  get_text(r->text, in + 10, STATION_TEXT_SIZE);
  r->address = fr_get_u16(in + 42);
  r->family = fr_get_u16(in + 44);
}

void station_encode(uint8_t out[STATION_RECORD_SIZE], const StationRec* r) {
  memcpy(out, r->head, 6);
  fr_put_u16(out + 6, r->lsta);
  fr_put_u16(out + 8, r->port);
  put_text(out + 10, STATION_TEXT_SIZE, r->text);
  fr_put_u16(out + 42, r->address);
  fr_put_u16(out + 44, r->family);
}

void port_decode(PortRec* r, const uint8_t in[PORT_RECORD_SIZE]) {
  get_text(r->name, in, PORT_NAME_SIZE);
  r->port = fr_get_u16(in + 22);
}

void port_encode(uint8_t out[PORT_RECORD_SIZE], const PortRec* r) {
  put_text(out, PORT_NAME_SIZE, r->name);
  fr_put_u16(out + 22, r->port);
}

void tag_record_decode(TagRec* r, const uint8_t in[TAG_RECORD_SIZE]) {
  r->kind = fr_get_u16(in);
  r->tag_id = fr_get_u32(in + 2);
  r->lsta = fr_get_u16(in + 6);
  get_text(r->address, in + 8, TAG_ADDRESS_SIZE);
  r->data_type = fr_get_u16(in + 30);
}

void tag_record_encode(uint8_t out[TAG_RECORD_SIZE], const TagRec* r) {
  fr_put_u16(out, r->kind);
  fr_put_u32(out + 2, r->tag_id);
  fr_put_u16(out + 6, r->lsta);
  put_text(out + 8, TAG_ADDRESS_SIZE, r->address);
  fr_put_u16(out + 30, r->data_type);
}
