// Field-by-field codecs of the device configuration records (see forgerec.h).
#include "devtools/dtl/forgerec.h"

#include <string.h>

void station_decode(StationRec* r, const uint8_t in[STATION_RECORD_SIZE]) {
  memcpy(r->head, in, 6);
  r->lsta = ct_get_u16(in + 6);
  r->port = ct_get_u16(in + 8);
  ct_get_text(r->text, in + 10, STATION_TEXT_SIZE);
  r->address = ct_get_u16(in + 42);
  r->family = ct_get_u16(in + 44);
}

void station_encode(uint8_t out[STATION_RECORD_SIZE], const StationRec* r) {
  memcpy(out, r->head, 6);
  ct_put_u16(out + 6, r->lsta);
  ct_put_u16(out + 8, r->port);
  ct_put_text(out + 10, STATION_TEXT_SIZE, r->text);
  ct_put_u16(out + 42, r->address);
  ct_put_u16(out + 44, r->family);
}

void port_decode(PortRec* r, const uint8_t in[PORT_RECORD_SIZE]) {
  ct_get_text(r->name, in, PORT_NAME_SIZE);
  r->port = ct_get_u16(in + 22);
}

void port_encode(uint8_t out[PORT_RECORD_SIZE], const PortRec* r) {
  ct_put_text(out, PORT_NAME_SIZE, r->name);
  ct_put_u16(out + 22, r->port);
}

void tag_record_decode(TagRec* r, const uint8_t in[TAG_RECORD_SIZE]) {
  r->kind = ct_get_u16(in);
  r->tag_id = ct_get_u32(in + 2);
  r->lsta = ct_get_u16(in + 6);
  ct_get_text(r->address, in + 8, TAG_ADDRESS_SIZE);
  r->data_type = ct_get_u16(in + 30);
}

void tag_record_encode(uint8_t out[TAG_RECORD_SIZE], const TagRec* r) {
  ct_put_u16(out, r->kind);
  ct_put_u32(out + 2, r->tag_id);
  ct_put_u16(out + 6, r->lsta);
  ct_put_text(out + 8, TAG_ADDRESS_SIZE, r->address);
  ct_put_u16(out + 30, r->data_type);
}
