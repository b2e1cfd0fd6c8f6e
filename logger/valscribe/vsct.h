// Records of the data point logger's configuration table valscribe.ct,
// read and written field by field (little-endian, fixed-size texts).
//
// Table types: 1 one log job (92-byte header, 116-byte tag records), 2 table
// options (24-byte records), 3 the dynamic-configuration record (20 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t { VS_CT_JOB = 1, VS_CT_OPTION = 2, VS_CT_DYN = 3 };
enum : uint32_t { VS_JOB_SIZE = 92, VS_TAG_SIZE = 116, VS_OPTION_SIZE = 24, VS_DYN_SIZE = 20 };

struct VsJobRecord {
  uint32_t send_mbx;
  char database[32];
  char schema[20];
  char table[36];
};

struct VsTagRecord {
  uint32_t tag;
  uint32_t trigger;
  uint32_t count;
  uint16_t unit;
  uint16_t exception;
  char name[50];
  char trigger_name[50];
};

struct VsOptionRecord {
  char schema[21];
  uint32_t max_records;
};

struct VsDynRecord {
  uint32_t command, result, file_name, save, reload;
};

// Decoders: texts come out NUL-terminated whatever the bytes hold.
void vs_decode_job(VsJobRecord* out, const uint8_t in[VS_JOB_SIZE]);
void vs_decode_tag(VsTagRecord* out, const uint8_t in[VS_TAG_SIZE]);
void vs_decode_option(VsOptionRecord* out, const uint8_t in[VS_OPTION_SIZE]);
void vs_decode_dyn(VsDynRecord* out, const uint8_t in[VS_DYN_SIZE]);
// Encoders: texts are cut to their fields and zero filled.
void vs_encode_job(uint8_t out[VS_JOB_SIZE], const VsJobRecord* in);
void vs_encode_tag(uint8_t out[VS_TAG_SIZE], const VsTagRecord* in);
void vs_encode_option(uint8_t out[VS_OPTION_SIZE], const VsOptionRecord* in);
void vs_encode_dyn(uint8_t out[VS_DYN_SIZE], const VsDynRecord* in);

// True when a tag id stands for no tag (its data-type half is 0xFFFF).
inline bool vs_no_tag(uint32_t id) { return (id & 0xFFFFu) == 0xFFFFu; }
