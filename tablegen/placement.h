// The placement check of the tag addresses: run once before a generator
// run writes anything, so that every tag keeps storage of its own.
//
// A placed tag (TAGSEGMENT and TAGOFFSET filled) keeps its address while
// it still fits the room that address was given. The room is the element
// count the tag had when its address was last written into an object table:
// the record of the same name and the same address in "ct/object.ct" (with
// the on-line flag, first in "ct/object.cto", which a run before this one
// may have written and not yet installed). A tag without such a record
// (its address is newer than every object table) has the room of its
// present element count.
//
// - A tag whose segment is not one of its type (its type changed, or TYPE
//   has no row for the segment) or whose element count grew past its room
//   is placed anew, as an unplaced tag is (alloc_place_anew); its old room
//   is left unused. A shrunk array keeps its address.
// - Every other placed tag must lie inside its segment's count (SEGELEMCNT,
//   the next free offset) and share no offset with another tag. Otherwise
//   each pair of tags that share storage, and each tag past its segment's
//   count, is printed on standard error, and nothing is changed.
//
// - A placed tag whose dimension text the allocator cannot read
//   (object_element_count) is printed on standard error with the text, and
//   nothing is changed: its storage and its default values would be given
//   for different counts. The tags that can be read are checked as above
//   all the same, so that one run names every fault.
// - Every tag, placed or not (a table of the run may place it): a
//   dimension text that gives no element (a dimension 0: the tag would get
//   no storage of its own and share the next tag's address) or 65535 or
//   more, an unplaced tag's text that gives no count, and a default value
//   or message length that does not fit the tag's type (the object tables
//   would refuse it after the table files were written) are each printed
//   on standard error, and nothing is changed.
//
// Rows whose address is not a number, and unplaced rows, are left to the
// allocator, which reports them when a table refers to the tag. A TYPE or
// OBJECT table that cannot be read (missing, damaged, a column missing) is
// reported with the table's name and fails the run: the check does not
// judge from the rows it got; the steps that read the table report it too
// and write nothing.
//
// The check is left out when the tags stand as the last successful
// off-line run left them: ct/object.ct newer than OBJECT's data file, and
// ct/object.ct or ct/type.ct newer than TYPE's (that run made them so; any
// later change of either table makes its file as new or newer). An on-line
// run with a pending ct/object.cto always checks.
#pragma once

enum PlacementResult {
  PLACEMENT_OK = 0,         // every placed tag has storage of its own
  PLACEMENT_OVERLAP = -1,   // tags share storage or lie past a count: nothing changed
  PLACEMENT_NO_ADDRESS = -2, // a tag to be placed anew got no address (reported)
  PLACEMENT_UNREAD = -3,     // TYPE or OBJECT cannot be read (reported): nothing judged
  PLACEMENT_DIMENSION = -4,  // a placed tag's dimension text cannot be read: nothing changed
  PLACEMENT_ELEMENTS = -5,   // a tag's text gives no element or too many: nothing changed
  PLACEMENT_VALUE = -6,      // a tag's default value does not fit it: nothing changed
};

// The check for the application directory over the open connection of the
// run (cdb.h); with `online` the pending "ct/object.cto" is consulted too.
// With `values_only` (a run that gives every tag a new address) only the
// texts and values of every tag are checked, whatever the times of the
// tables.
PlacementResult placement_check(const char* app_dir, int online, int values_only);
