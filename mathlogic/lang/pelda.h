// Records of the math-and-logic configuration table file (pelda.ct) and the
// tag table load.
//
//   tag declaration record (table type 0), 74 bytes:
//     0  u32      tag id (data type low 16 bits, index high 16 bits)
//     4  char[50] tag name, NUL-terminated ([node:]name[.member], no dims)
//    54  char[18] declared dimensions ("3,4"), NUL-terminated
//    72  i16      tag type 0 digital, 1 analog, 2 floating, 3 message, 4 long
//   trigger record (table type 1), 20 bytes:
//     0  char[18] procedure file name, NUL-padded;  18  i16 active flag (1)
//   ML record (table type 2), 26 bytes:
//     0  u16 slot marker (0xFFFF: empty slot);  2  u32 trigger tag id
//     6  i16 kind (1 called by name, 2 compiled only);  8  char[18] name
// All little-endian. Decoders always terminate the texts; the codecs never
// read or write outside the record.
#pragma once

#include <stdint.h>

#include "common/ct/ct.h"
#include "mathlogic/lang/loom.h"

constexpr uint16_t PELDA_TAGS = 0;
constexpr uint16_t PELDA_TRIGGERS = 1;
constexpr uint16_t PELDA_PROCS = 2;

constexpr uint32_t TAGDECL_SIZE = 74;
constexpr uint32_t TRIGGER_SIZE = 20;
constexpr uint32_t MLREC_SIZE = 26;

// Beside a domain's built program ({KXAPP}/<domain>/tovren/): the tag
// declaration records its tag lists were made from, one table of type 0 in
// ordinal order (record k is entry k % 500 of tags<k / 500>.bin). The
// program finds its tags' present addresses by these names at its start.
constexpr const char* PELDA_BUILD_TAGS = "tags.ct";

struct TagDeclRecord {
  uint32_t tag_id;
  char name[51];
  char dims[19];
  int16_t type;
};

struct TriggerRecord {
  char name[19];
  int16_t active;
};

struct MlRecord {
  uint16_t slot;
  uint32_t trigger_tag;
  int16_t kind;
  char name[19];
};

void tagdecl_decode(TagDeclRecord* r, const uint8_t in[TAGDECL_SIZE]);
void tagdecl_encode(uint8_t out[TAGDECL_SIZE], const TagDeclRecord* r);
void trigger_decode(TriggerRecord* r, const uint8_t in[TRIGGER_SIZE]);
void trigger_encode(uint8_t out[TRIGGER_SIZE], const TriggerRecord* r);
void mlrec_decode(MlRecord* r, const uint8_t in[MLREC_SIZE]);
void mlrec_encode(uint8_t out[MLREC_SIZE], const MlRecord* r);

// One tag declaration checked and parsed: its tag id less the element offset
// of any subscripts in the name, the index name and the dimensions.
enum TagDeclRc {
  TAGDECL_OK = 0,
  TAGDECL_BADNAME = 1,  // "INVTAGSYN"
  TAGDECL_BADDIMS = 2,  // "INVDIMSYN"
  TAGDECL_BADTYPE = 3,  // "INVTAGREC"
};
struct TagDeclParsed {
  uint32_t tag_id;
  int ndims;
  int16_t sizes[LOOM_MAX_DIMS];
  char index_name[64];
  int token;  // T_DIG .. / T_DIG_ARRAY ..
};
int tagdecl_parse(const TagDeclRecord* r, TagDeclParsed* out);

// Enters the records of the selected table of `ct` into the tag index and
// rebalances it. Record size other than 74: fatal "RECSIZE"; a read failure:
// fatal "CTTAGREC". Faulty records are reported ("INVTAGSYN", "INVDIMSYN",
// "INVTAGREC", "DUPTAGNAME") and left out; every record with a name takes an
// ordinal all the same. Returns 1, or 0 after a fatal condition.
int load_tag_table(LoomCtx* ctx, CtFile* ct);
