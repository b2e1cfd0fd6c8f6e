// The device table generator's working state and its operations below the
// file writers: the station table (sorted station list, `find_lsta`,
// `kt_prefix`), the tag node chains and the four section builders, the
// element probe, and the packet list that `mk_ds` fills.
//
// One ForgeCtx lives for a whole run; the packet list lives from the first
// packet of a definition file until the file is written (the caller then
// empties it with packet_list_clear). Every builder frees its nodes before
// it returns.
//
// Exit-relevant failures: every text that reports a tag, packet or table
// left out sets `failed`, so the program can end with a non-zero status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devtools/dtl/forgerec.h"
#include "devtools/dtl/plcaddr.h"

constexpr int FORGE_CHAINS = 5;
constexpr int DS_HEADER_SIZE = 102;
constexpr int TAG_ENTRY_SIZE = 8;
constexpr int PACKET_RECORD_SIZE = 22;
// Largest tag count of one packet: its DS block size is kept in 16 bits.
constexpr int FORGE_MAX_PACKET_TAGS = (65535 - DS_HEADER_SIZE) / TAG_ENTRY_SIZE;

// DS operations.
enum DsOp : uint16_t { DS_WRITE_BIT_SUB = 0, DS_BLOCK_READ = 1, DS_BLOCK_WRITE = 2,
                       DS_UNSOLICITED = 3, DS_MASKED_WRITE = 4, DS_WRITE_BIT = 6 };

struct DsHeader {
  uint16_t operation;
  char station[STATION_TEXT_SIZE + 1];
  uint16_t station_address;
  uint16_t family;
  uint16_t kt_prefix;
  uint16_t port;
  uint16_t data_type;
  uint16_t extent;
  uint16_t caller_bytes;
  uint16_t message_bytes;
  uint16_t data_bytes;
  char address[DTL_ADDRESS_SIZE];
};

struct TagEntry {
  uint8_t kind;
  uint8_t conversion;
  uint16_t plc_offset;
  uint16_t mask_or_length;
  uint16_t caller_offset;
};

// A made packet: its record fields, a copy of its DS block and tag ids.
struct Packet {
  uint16_t lsta;
  uint16_t kind;
  uint16_t ntags;
  uint16_t ds_size;      // 102 + 8 x ntags
  uint32_t ds_offset;    // set when the file is laid out
  uint32_t tag_offset;
  uint8_t* ds;           // ds_size bytes
  uint32_t* tag_ids;     // ntags
  Packet* next;          // towards older packets
};

struct PacketList {
  Packet* head;  // the last-made packet
  int count;
};

struct StationTable {
  uint16_t count;
  StationRec* recs;        // table order
  uint32_t* sorted;        // logical station numbers (low 16 bits), ascending
  const StationRec* current;
};

struct ForgeCtx;
// The element limit of one request for the working packet's first node.
typedef int (*ElementLimitFn)(ForgeCtx* ctx, const TagNode* node);

struct ForgeCtx {
  int kt;       // KT variant (stem "ktl")
  int op;       // current operation (ForgeOp)
  int failed;   // a tag, packet or table was left out
  StationTable st;
  TagNode* head[FORGE_CHAINS];
  TagNode* tail[FORGE_CHAINS];
  ElementLimitFn limit;  // max_elements unless a test sets another
  // working packet
  uint16_t wp_lsta, wp_kind, wp_ntags;
  DsHeader wp_ds;
  uint32_t* wp_ids;
  TagEntry* wp_entries;
  int wp_capacity;
  PacketList list;
};

// Context with the probe as the element limit; release with forge_free.
void forge_init(ForgeCtx* ctx, int kt);
void forge_free(ForgeCtx* ctx);

// ---- station table ----
// Takes `count` station records (already decoded) into the table and builds
// the sorted list. 0, or the duplicated station number + 1 (the records are
// then freed and the table is empty), or -1 when memory ran out.
int station_table_set(ForgeCtx* ctx, StationRec* recs, uint16_t count);
void station_table_free(ForgeCtx* ctx);
int find_lsta(ForgeCtx* ctx, uint16_t lsta);
uint16_t kt_prefix(const ForgeCtx* ctx, const StationRec* station);

// ---- nodes ----
int node_compare(const TagNode* a, const TagNode* b);
void insert_node(ForgeCtx* ctx, TagNode* node, int chain);
int select_chain(const ForgeCtx* ctx, const TagNode* node);
void check_convert(TagNode* node);
void double_count(TagNode* node);
int ck_plc_type(const TagNode* node);
int bld_intern(ForgeCtx* ctx, const uint8_t* records, uint32_t count);
void free_chains(ForgeCtx* ctx);
int data_type_code(const ForgeCtx* ctx, const TagNode* node);
int max_elements(ForgeCtx* ctx, const TagNode* node);
// Caller-side bytes of one tag of the kind.
int caller_size(int kind);

// ---- section builders (records: `count` 32-byte tag records) ----
void unsolicited_read(ForgeCtx* ctx, const uint8_t* records, uint32_t count);
void exception_write(ForgeCtx* ctx, const uint8_t* records, uint32_t count);
void block_read(ForgeCtx* ctx, const uint8_t* records, uint32_t count);
void block_write(ForgeCtx* ctx, const uint8_t* records, uint32_t count);

// ---- packets ----
// Encodes the 102-byte DS header field by field.
void ds_header_encode(uint8_t out[DS_HEADER_SIZE], const DsHeader* h);
void tag_entry_encode(uint8_t out[TAG_ENTRY_SIZE], const TagEntry* e);
// Makes a packet of the working packet and puts it in front of the list; 0,
// or -1 when memory ran out (the packet is lost, with a message).
int mk_ds(ForgeCtx* ctx);
void add_packet(PacketList* list, Packet* p);
void packet_list_clear(PacketList* list);
