// Configuration of the LAN receive task: the local node and its settings
// (net/local), the sending stations and their groups (net/groups), the
// monitor tags of each station (ct/kxlanmon.ct), the receive tables that
// say which tags a group's stations may bind (ct/netwharf.ct, cached in
// ct/netwharf.dat), and the bind responses built from them.
//
// Everything lives in one NwConfig that the caller owns; nothing here is
// process-wide. Operations that can fail return an NwRc whose key
// (nw_key) is the message key of the task's fatal stop; the caller decides
// what to do with it. Messages that are not fatal go to the caller through
// the task-message and station-message hooks.
//
// Ownership: stations, groups, receive tables and their names belong to the
// NwConfig and are freed by nw_free_config. Receive tables loaded from the
// cache keep their names in the cache image (NwConfig::cache); tables built
// from netwharf.ct keep theirs in their own arena.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int NW_NAME_MAX = 256;
constexpr int NW_BIND_NAME_MAX = 48;   // bind names are cut to this
constexpr int NW_REQ_NAME_MAX = 51;    // longest name a BIND may ask for
constexpr int NW_TYPES = 6;            // logical types 0..5
constexpr int NW_MESSAGE_MAX = 80;
constexpr uint16_t NW_NO_SEGMENT = 0xFFFF;
constexpr int NW_RECV_HEADER_SIZE = 256;
constexpr int NW_RECV_RECORD_SIZE = 100;
constexpr int NW_MON_RECORD_SIZE = 300;
constexpr int NW_RECV_BATCH = 600;
constexpr uint32_t NW_GLOBAL_LANTAG = 40;

enum NwRc {
  NW_OK = 0,
  NW_NOLOCAL,
  NW_BADLFILE,
  NW_NOGROUPS,
  NW_BADGFILE,
  NW_NOSTATIONS,
  NW_INTERNAL1,
  NW_NODOMAIN,
  NW_MONRDERR,
  NW_NORECVCT,
  NW_NORECVREC,
  NW_RECVCTNDX,
  NW_RECVCTHDR,
  NW_RECVCTREC,
  NW_INVRCT,
  NW_INVRGROUP,
  NW_CANTOPENBINFILE,
  NW_MEMORY,
  NW_BADCACHE,  // the cache is damaged or stale: rebuild it (never fatal)
  NW_LOCALRDERR,   // net/local is there but cannot be read
  NW_GROUPSRDERR,  // net/groups is there but cannot be read
};

// The message key of a code ("NOLOCAL", ...).
const char* nw_key(NwRc rc);

// Monitor tag slots of a station.
enum NwMonTag { NW_MON_STATE, NW_MON_PACKETS, NW_MON_NEXTSEQ, NW_MON_SEQERR, NW_MON_NETERR,
                NW_MON_MESSAGE, NW_MON_COUNT };

struct NwRecvTag {
  uint32_t id;
  const char* name;  // zero-terminated, at most 48 characters
};

// One receive table: its entries grouped by logical type in type order, each
// type's part sorted by name in byte order (equal names in file order).
struct NwRecvTable {
  uint32_t count[NW_TYPES];
  NwRecvTag* entries[NW_TYPES];  // into `all`
  NwRecvTag* all;
  uint32_t total;
  char* arena;                   // the names, when the table owns them
  NwRecvTable* next;
};

struct NwStation;

// Tag ids a group publishes under one logical type, sorted (all its tables).
struct NwIdSet {
  uint32_t count;
  uint32_t* ids;
};

struct NwGroup {
  char name[NW_NAME_MAX + 1];
  int32_t number;                // -1 until numbered; "ALL" is 0
  int32_t members;
  NwStation** member_table;      // one slot per station slot
  NwRecvTable* tables;           // the most recently read first
  NwIdSet published[NW_TYPES];   // built by nw_load_recv_tables
  NwGroup* next;
};

struct NwStation {
  char name[NW_NAME_MAX + 1];    // upper case
  int32_t rid;                   // receive session id, -1 while closed
  NwGroup** groups;              // by group number; [0] is "ALL"
  uint32_t expire_tick;
  uint32_t mon[NW_MON_COUNT];    // monitor tag ids (segment 0xFFFF: none)
  int16_t state;
  int16_t packets;
  int16_t next_seq;
  int16_t seq_errors;
  int16_t net_errors;
  char message[NW_MESSAGE_MAX + 1];
  uint8_t system;
  uint8_t cvtdata;
  int32_t acktime;
  int index;
  // What this task last wrote to the monitor tags: the monitor update skips
  // values equal to them (the kernel would not mark those changed).
  int16_t mon_last[NW_MON_MESSAGE];
  bool mon_written;              // mon_last holds written values
  bool mon_message_written;      // mon_message holds the written text
  char mon_message[NW_MESSAGE_MAX + 1];
  // The packet announced by the last LENGTH packet, while it is awaited:
  // its length (0: none), the tick at which the current try of 5000 ms
  // ends and the tries used. The session gathers it without holding up
  // the other stations.
  uint32_t pending_len;
  uint32_t fetch_deadline;
  int fetch_tries;
};

struct NwSettings {
  int32_t tx_ms = 20000;
  int32_t rx_ms = 60000;
  int32_t call_ms = 10000;
  int32_t numbuf = 0;
  int32_t bufsize = 512;
  int32_t maxsess = 0;
  int32_t init = 0;
  int32_t ack = 0;
  int32_t st = 10;
  int32_t sd = 10;
  uint32_t maxlen = 512;
};

typedef void (*NwTaskMessageHook)(void* ctx, const char* text);
typedef void (*NwStationMessageHook)(void* ctx, NwStation* station, const char* text);

struct NwConfig {
  char app_dir[NW_NAME_MAX + 1];
  char local_name[NW_NAME_MAX + 1];
  NwSettings settings;
  NwStation* stations;
  int nstations;
  NwGroup* groups;               // most recently created first, "ALL" last
  int ngroups;
  uint8_t* cache;                // the cache image the tables point into
  bool from_cache;               // the receive tables came from the cache
  NwTaskMessageHook task_message;
  NwStationMessageHook station_message;
  void* hook_ctx;
};

// Sets up an empty configuration for the application directory.
void nw_init_config(NwConfig* cfg, const char* app_dir);
void nw_free_config(NwConfig* cfg);

// Reads net/local and net/groups (the local node, the settings, the stations
// and their groups). TALK_LOCAL in the environment keeps the local node as a
// station. A numeric setting out of its range, or not a number, is refused:
// it keeps its value, and the task message (also on standard output) names
// the line, the setting and the values it may take.
NwRc nw_read_netconfig(NwConfig* cfg);
// The same over the two files' contents (`groups` null: net/groups is
// missing).
NwRc nw_parse_netconfig(NwConfig* cfg, const char* local, size_t local_len, const char* groups,
                        size_t groups_len);
// Reads <domain>/ct/kxlanmon.ct into the stations' monitor tag ids.
NwRc nw_load_monitor_tags(NwConfig* cfg);
// The task writes the five counters as 2-byte analog values in one list and
// the message as a text: a monitor tag of another kind would take the wrong
// bytes (and shift the values of the tags behind it). Each such tag is named
// in a warning on standard output (and the trace) and left out of the
// writes. How many were found.
int nw_check_monitor_kinds(NwConfig* cfg);

NwGroup* nw_find_group(NwConfig* cfg, const char* name, bool create);
NwStation* nw_find_station(NwConfig* cfg, const char* name);
NwStation* nw_find_station_by_rid(NwConfig* cfg, int32_t rid);

// Loads the receive tables from a usable cache, else from netwharf.ct (and
// then writes a new cache). Needs the kernel (tag types, global tag 40) when
// it reads netwharf.ct.
NwRc nw_load_recv_tables(NwConfig* cfg);
bool nw_cache_usable(NwConfig* cfg);
NwRc nw_read_cache(NwConfig* cfg);
// Parses a whole cache image (malloc'ed; taken over on success, freed on
// failure) into the groups' receive tables. NW_BADCACHE when damaged.
NwRc nw_parse_cache(NwConfig* cfg, uint8_t* image, size_t size);
NwRc nw_write_cache(NwConfig* cfg);
// Builds each group's sorted published id sets from its tables (done by
// nw_load_recv_tables). NW_OK or NW_MEMORY.
NwRc nw_index_published(NwConfig* cfg);
// True when `id` is published under logical type `type` in a receive table
// of one of the station's groups: only such tags may the station write.
bool nw_is_published(const NwConfig* cfg, const NwStation* station, uint32_t id, int type);
// Drops every receive table of every group.
void nw_clear_recv_tables(NwConfig* cfg);

// Fills the bind response for a BIND packet (`request`: header and
// `body_len` bytes of body) into `resp` of `resp_size` bytes (at least 12):
// one little-endian tag id per name answered, 0:0 for names not published
// to the station. Returns the number of names answered.
int nw_build_bind_response(NwConfig* cfg, NwStation* station, const uint8_t* request,
                           uint32_t body_len, uint8_t* resp, uint32_t resp_size);
// Tag id of a bind name in the station's receive tables for a logical type
// (a type outside 0..5 searches all six). True when found.
bool nw_find_tag(const NwConfig* cfg, const NwStation* station, const char* name, int type,
                 uint32_t* id);

// Writes the stations, groups and receive tables to the trace (module level
// I above 3, tag lines above 4).
void lan_dump_config(const NwConfig* cfg);

// ---- record codecs of the two configuration tables --------------------------

// netwharf.ct record: +0 u32 tag id, +4 char[48] tag name, +52 char[48] alias.
struct NwRecvRecord {
  uint32_t id;
  char name[NW_BIND_NAME_MAX + 1];
  char alias[NW_BIND_NAME_MAX + 1];
};
void nw_encode_recv_record(uint8_t out[NW_RECV_RECORD_SIZE], const NwRecvRecord* r);
void nw_decode_recv_record(NwRecvRecord* r, const uint8_t in[NW_RECV_RECORD_SIZE]);

// kxlanmon.ct record: +0 char[256] station, then eleven u32 tag ids of which
// the task uses state +260, packets +268, next sequence +276, sequence
// errors +280, network errors +288 and message +296.
struct NwMonRecord {
  char station[NW_NAME_MAX + 1];
  uint32_t ids[11];  // +256, +260, ... +296
};
void nw_encode_mon_record(uint8_t out[NW_MON_RECORD_SIZE], const NwMonRecord* r);
void nw_decode_mon_record(NwMonRecord* r, const uint8_t in[NW_MON_RECORD_SIZE]);
// The ids[] slot of each monitor tag.
constexpr int NW_MON_SLOT[NW_MON_COUNT] = {1, 3, 5, 6, 8, 10};
