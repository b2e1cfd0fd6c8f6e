// Records of the application tables that start a domain, as they stand in
// their configuration table files (little-endian, texts NUL-terminated
// within their field):
//
//   sys.ct     SysTaskRecord  660 bytes  (<domain>/ct/sys.ct, at most 31)
//   domain.ct  DomainRecord    44 bytes  (ct/domain.ct)
//   type.ct    TypeCtRecord    24 bytes  (ct/type.ct)
//   global.ct  GlobalCtRecord   8 bytes  (<domain>/ct/global.ct)
//
// A tag id in a record is a u32: the data-type number (segment) in the low
// half, the index within the type (offset) in the high half; 0xFFFF in a
// half names no tag.  The codecs write every field at its fixed offset; the
// in-memory structs are for the program, never written as they are.
#pragma once

#include <cstdint>

constexpr uint32_t SYS_TASK_RECORD_SIZE = 660;
constexpr uint32_t DOMAIN_RECORD_SIZE = 44;
constexpr uint32_t TYPE_CT_RECORD_SIZE = 24;
constexpr uint32_t GLOBAL_CT_RECORD_SIZE = 8;
constexpr uint32_t SYS_TASK_MAX = 31;

constexpr uint32_t CT_TAG_NONE = 0xFFFFFFFFu;
inline uint32_t ct_tag_id(uint16_t segment, uint16_t offset) {
  return static_cast<uint32_t>(segment) | (static_cast<uint32_t>(offset) << 16);
}
inline uint16_t ct_tag_segment(uint32_t id) { return static_cast<uint16_t>(id & 0xFFFF); }
inline uint16_t ct_tag_offset(uint32_t id) { return static_cast<uint16_t>(id >> 16); }

// Text fields keep room for their terminator: a field of n bytes holds at
// most n - 1 characters.
struct SysTaskRecord {
  char flags[8];          //   0
  char name[32];          //   8
  char description[80];   //  40
  uint32_t command_tag;   // 120
  uint32_t status_tag;    // 124
  uint32_t message_tag;   // 128
  uint32_t status_text_tag;  // 132
  uint32_t name_tag;      // 136
  uint32_t description_tag;  // 140
  uint16_t start_order;   // 144
  uint16_t priority;      // 146
  char program[128];      // 148
  char app_path[128];     // 276
  char program_path[128]; // 404
  char arguments[128];    // 532
};

struct DomainRecord {
  char name[16];       //  0
  char parent[16];     // 16
  uint32_t instances;  // 32
  uint8_t spare[8];    // 36, not read at run time
};

struct TypeCtRecord {
  uint16_t logical_type;  // 0: 0 digital .. 5 mailbox, else a type of its own size
  uint16_t type_number;   // 2: the segment
  uint16_t value_size;    // 4: for logical types outside 0..5
  uint16_t tag_count;     // 6: maximum tags of the type
  char domain[16];        // 8
};

struct GlobalCtRecord {
  uint32_t number;  // 0: global tag number
  uint32_t tag_id;  // 4
};

void sys_task_encode(uint8_t out[SYS_TASK_RECORD_SIZE], const SysTaskRecord* r);
void sys_task_decode(SysTaskRecord* r, const uint8_t in[SYS_TASK_RECORD_SIZE]);
void domain_record_encode(uint8_t out[DOMAIN_RECORD_SIZE], const DomainRecord* r);
void domain_record_decode(DomainRecord* r, const uint8_t in[DOMAIN_RECORD_SIZE]);
void type_ct_encode(uint8_t out[TYPE_CT_RECORD_SIZE], const TypeCtRecord* r);
void type_ct_decode(TypeCtRecord* r, const uint8_t in[TYPE_CT_RECORD_SIZE]);
void global_ct_encode(uint8_t out[GLOBAL_CT_RECORD_SIZE], const GlobalCtRecord* r);
void global_ct_decode(GlobalCtRecord* r, const uint8_t in[GLOBAL_CT_RECORD_SIZE]);
