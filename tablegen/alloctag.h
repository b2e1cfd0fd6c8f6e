// The tag allocator: every tag gets its tag address (segment, offset) the
// first time a configuration table or a drawing refers to it, and keeps it
// in the configuration database (OBJECT.TAGSEGMENT/TAGOFFSET) so that later
// runs give the same address; TYPE holds one row per segment with its next
// free offset (SEGELEMCNT) and the domain it is bound to (SEGDOMAIN).
//
// Invariants:
// - Offsets start at 1 in a new segment and after CLEARTAGS; an array tag
//   takes consecutive offsets for all its elements; a segment's count stays
//   below 65 535. A tag's element count is read from its dimension text by
//   object_element_count (common/ct/objtable.h); a text that gives no
//   element, too many or no count at all gets no address.
// - No SQL text is built from data: every statement is prepared once per
//   run with '?' parameters, kept until cd_release_lookups, and run with
//   bound values, so a quote in a value read from the database changes no
//   other row.
// - A failure leaves the database as far as the statement that failed;
//   every write is announced first (cd_before_write, cdb.h), so that a run
//   that ends in a failure can give the database back as it found it.
#pragma once

#include <cstdint>

constexpr uint16_t TAG_UNASSIGNED = 0xFFFF;

// The domain is the tag's TAGDOMAIN whole: a tag whose domain is longer
// than the run-time takes (15 characters) gets no address.
struct TagAddress {
  uint16_t segment;
  uint16_t offset;
  char domain[16];
};

// 1 when the address is known or was given, 0 on any failure (the address
// is then 0xFFFF, 0xFFFF). The domain (null: none) is compared as an
// upper-cased copy; the connection must be open.
int ALLOC_TAG(const char* domain, const char* reference, TagAddress* out);

// Whether a write of a tag's address failed in this run: no tag gets a new
// address after it (ALLOC_TAG fails for every tag that has none), and what
// would hold such a tag is not written.
int alloc_writes_failed();

// Gives a tag a new address exactly as an unplaced tag gets one, whatever
// address it has (the room of that address is left unused): 1 with the
// address, 0 on any failure (reported as ALLOC_TAG reports it).
int alloc_place_anew(const char* name, TagAddress* out);

// An address or count text as the allocator reads it: its decimal value
// (blanks around allowed), or -1 when it is not a number; and whether it
// is blank (empty or only blanks).
long alloc_number(const char* text);
bool alloc_blank(const char* text);

// Forgets every address: TAGSEGMENT/TAGOFFSET become blank, every count
// 1; segments keep their numbers and domains. 0, or -1 when a statement
// failed (reported) or there is no connection.
int CLEARTAGS();
