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
// The check is left out only when the tags stand, byte for byte, as a
// successful off-line run left them after it checked them: that run kept a
// fingerprint of the content of OBJECT's and TYPE's data files and of
// ct/object.ct in ct/tagcheck.sum, and the files hold that content still.
// The files' times are not looked at: a table restored with its old times
// (cp -p, tar, rsync -a) is checked like any changed one. An on-line run
// with a pending ct/object.cto always checks.
#pragma once

#include "common/files/path.h"

enum PlacementResult {
  PLACEMENT_OK = 0,         // every placed tag has storage of its own
  PLACEMENT_OVERLAP = -1,   // tags share storage or lie past a count: nothing changed
  PLACEMENT_NO_ADDRESS = -2, // a tag to be placed anew got no address (reported)
  PLACEMENT_UNREAD = -3,     // TYPE or OBJECT cannot be read (reported): nothing judged
  PLACEMENT_DIMENSION = -4,  // a placed tag's dimension text cannot be read: nothing changed
  PLACEMENT_ELEMENTS = -5,   // a tag's text gives no element or too many: nothing changed
  PLACEMENT_VALUE = -6,      // a tag's default value does not fit it: nothing changed
};

// The data files of OBJECT and TYPE, named once through the catalogue of the
// open connection: 0, or -1 when either table has none (the check then
// always runs).
struct CheckFiles {
  char object[PATH_FULL_SIZE];
  char type[PATH_FULL_SIZE];
};
int placement_files(const char* app_dir, CheckFiles* files);

// 1 when the check can be left out (see above): the files' content is the
// one kept; 0 otherwise, and always without files.
int placement_unchanged(const char* app_dir, int online, const CheckFiles* files);

// The check for the application directory over the open connection of the
// run (cdb.h); with `online` the pending "ct/object.cto" is consulted too.
// With `values_only` (a run that gives every tag a new address) only the
// texts and values of every tag are checked.
PlacementResult placement_check(const char* app_dir, int online, int values_only);
// Keeps the fingerprint of the files as they are now, after a successful
// off-line run that checked its tags (or found them unchanged) and whose
// writes have all reached the files (the connection may be closed). A
// fingerprint that cannot be taken removes the kept one. 0, or -1 when the
// record could not be read, written or removed (the run fails then: it
// puts its files back).
int placement_keep_checked(const char* app_dir, const CheckFiles* files);
