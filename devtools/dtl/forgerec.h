// Records of the device configuration tables and of the definition files,
// with field-by-field codecs (little-endian, fixed offsets). The structs are
// the program's view; they are never written as they lie in memory.
//
//   station record   46 bytes  S table (network) / A tables (KT)
//   port record      24 bytes  S table of the KT variant
//   tag record       32 bytes  records of a device table
//   device header    80 bytes  used of a device table's header block
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/ct/ct.h"

constexpr size_t STATION_RECORD_SIZE = 46;
constexpr size_t STATION_TEXT_SIZE = 32;
constexpr size_t PORT_RECORD_SIZE = 24;
constexpr size_t PORT_NAME_SIZE = 22;
constexpr size_t PORT_ENTRY_SIZE = 22;
constexpr size_t TAG_RECORD_SIZE = 32;
constexpr size_t TAG_ADDRESS_SIZE = 22;
constexpr size_t DEVICE_HEADER_SIZE = 80;
constexpr size_t LSTA_HEAD_SIZE = 8;

struct StationRec {
  uint8_t head[6];                     //  0: carried into the logical-station file
  uint16_t lsta;                       //  6: logical station number
  uint16_t port;                       //  8
  char text[STATION_TEXT_SIZE + 1];    // 10: DTL station text (terminated here)
  uint16_t address;                    // 42: station address
  uint16_t family;                     // 44: PLC family code
};

struct PortRec {
  char name[PORT_NAME_SIZE + 1];  //  0: NUL-terminated within 22 bytes
  uint16_t port;                  // 22
};

struct TagRec {
  uint16_t kind;                        //  0: 0 digital .. 4 long analog
  uint32_t tag_id;                      //  2
  uint16_t lsta;                        //  6
  char address[TAG_ADDRESS_SIZE + 1];   //  8: at most 22 bytes taken
  uint16_t data_type;                   // 30: PLC data type, 0 = kind default
};

// One trigger or group entry of a device table header: a value and a tag id.
struct DeviceTrigger {
  uint16_t value;
  uint32_t tag_id;
};

// The used part of a device table's header block (the rest is carried).
struct DeviceHeader {
  uint8_t carried0[6];          //  0
  uint16_t unsolicited;         //  6: non-zero enables unsolicited read
  uint16_t exception;           //  8: non-zero enables exception write
  uint16_t word10;              // 10: carried
  DeviceTrigger read[4];        // 12: block read triggers (section when read[0] is a tag)
  uint16_t word36;              // 36: carried
  DeviceTrigger write[4];       // 38: block write group (section when write[0] is a tag)
  uint8_t carried62[18];        // 62
};

void device_header_decode(DeviceHeader* h, const uint8_t in[DEVICE_HEADER_SIZE]);
void device_header_encode(uint8_t out[DEVICE_HEADER_SIZE], const DeviceHeader* h);
// The four trigger entries at `p` (24 bytes).
void device_triggers_encode(uint8_t* p, const DeviceTrigger t[4]);

void station_decode(StationRec* r, const uint8_t in[STATION_RECORD_SIZE]);
void station_encode(uint8_t out[STATION_RECORD_SIZE], const StationRec* r);
void port_decode(PortRec* r, const uint8_t in[PORT_RECORD_SIZE]);
void port_encode(uint8_t out[PORT_RECORD_SIZE], const PortRec* r);
void tag_record_decode(TagRec* r, const uint8_t in[TAG_RECORD_SIZE]);
void tag_record_encode(uint8_t out[TAG_RECORD_SIZE], const TagRec* r);

// Fields are read and written with the little-endian helpers of the
// configuration table container (ct_get_u16, ct_put_u32, ...).
// A tag id names a tag when neither 16-bit half is 0xFFFF.
inline bool fr_is_tag(uint32_t id) {
  return (id & 0xFFFFu) != 0xFFFFu && (id >> 16) != 0xFFFFu;
}
