// Tag definition files: the tag list of one tagsN.bin.
//
// A file is a sequence of 44-byte records, little-endian: i32 tag id (type
// number in the low half, index in the high half), i32 type number, i32
// number of dimensions (0..8), 8 x i32 dimension sizes (unused ones 0). At
// most 500 tag records, then one end record whose type is -99. Every field
// is checked before it is used; a file that breaks any rule is refused
// whole.
#include <string.h>

#include "mathlogic/rtlib/tovrt.h"

namespace {

constexpr int32_t TAG_END_TYPE = -99;

int32_t get_i32(const unsigned char* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

// One tag record into *t; false when a field is out of its range.
bool parse_record(const unsigned char* r, TovTag* t) {
  t->id = static_cast<uint32_t>(get_i32(r));
  t->type = get_i32(r + 4);
  t->ndims = get_i32(r + 8);
  t->ltype = 0;
  t->usize = 0;
  t->refused = TOV_TAG_OK;
  t->name[0] = '\0';
  if (t->type < 0 || t->type > 0xFFFE || (t->id & 0xFFFFu) != static_cast<uint32_t>(t->type)) return false;
  if (t->ndims < 0 || t->ndims > TOV_MAX_DIMS) return false;
  for (int d = 0; d < TOV_MAX_DIMS; ++d) {
    t->dims[d] = get_i32(r + 12 + 4 * d);
    bool used = d < t->ndims;
    if (used ? t->dims[d] <= 0 || t->dims[d] > 0xFFFF : t->dims[d] != 0) return false;
  }
  return true;
}

}  // namespace

int tov_parse_tag_file(const unsigned char* data, size_t size, tov_taglist* list) {
  static_assert(TOV_TAGREC_SIZE == 12 + 4 * TOV_MAX_DIMS, "tag definition record layout");
  list->count = 0;
  if (!data || size < TOV_TAGREC_SIZE || size % TOV_TAGREC_SIZE != 0 ||
      size > static_cast<size_t>(TOV_TAGS_PER_LIST + 1) * TOV_TAGREC_SIZE)
    return -1;
  size_t nrec = size / TOV_TAGREC_SIZE;
  const unsigned char* end = data + (nrec - 1) * TOV_TAGREC_SIZE;
  if (get_i32(end + 4) != TAG_END_TYPE) return -1;
  for (size_t i = 0; i + 1 < nrec; ++i) {
    if (!parse_record(data + i * TOV_TAGREC_SIZE, &list->tags[list->count])) {
      list->count = 0;
      return -1;
    }
    ++list->count;
  }
  return 0;
}
