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

// The fields cover all 46 bytes without a gap, so `out` needs no clearing beforehand.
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

// Offsets follow the packed record, where the 32-bit tag id sits at byte 2; a struct copy would
// bring in alignment padding.
void tag_record_encode(uint8_t out[TAG_RECORD_SIZE], const TagRec* r) {
  ct_put_u16(out, r->kind);
  ct_put_u32(out + 2, r->tag_id);
  ct_put_u16(out + 6, r->lsta);
  ct_put_text(out + 8, TAG_ADDRESS_SIZE, r->address);
  ct_put_u16(out + 30, r->data_type);
}

namespace {

// Each entry takes 6 bytes, a 16-bit value and then a 32-bit tag id, so entry 2 has its value at p
// + 12 and its id at p + 14.
void triggers_decode(DeviceTrigger t[4], const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    t[i].value = ct_get_u16(p + 6 * i);
    t[i].tag_id = ct_get_u32(p + 6 * i + 2);
  }
}

}  // namespace

// Writes just the 24 bytes at `p`, so one trigger group can be replaced without touching the bytes
// around it.
void device_triggers_encode(uint8_t* p, const DeviceTrigger t[4]) {
  for (int i = 0; i < 4; ++i) {
    ct_put_u16(p + 6 * i, t[i].value);
    ct_put_u32(p + 6 * i + 2, t[i].tag_id);
  }
}

// The groups fill bytes 12 to 35 and 38 to 61. The carried fields are kept as read, so that
// device_header_encode can put the same values back at the same offsets.
void device_header_decode(DeviceHeader* h, const uint8_t in[DEVICE_HEADER_SIZE]) {
  memcpy(h->carried0, in, 6);
  h->unsolicited = ct_get_u16(in + 6);
  h->exception = ct_get_u16(in + 8);
  h->word10 = ct_get_u16(in + 10);
  triggers_decode(h->read, in + 12);
  h->word36 = ct_get_u16(in + 36);
  triggers_decode(h->write, in + 38);
  memcpy(h->carried62, in + 62, 18);
}

void device_header_encode(uint8_t out[DEVICE_HEADER_SIZE], const DeviceHeader* h) {
  memcpy(out, h->carried0, 6);
  ct_put_u16(out + 6, h->unsolicited);
  ct_put_u16(out + 8, h->exception);
  ct_put_u16(out + 10, h->word10);
  device_triggers_encode(out + 12, h->read);
  ct_put_u16(out + 36, h->word36);
  device_triggers_encode(out + 38, h->write);
  memcpy(out + 62, h->carried62, 18);
}
