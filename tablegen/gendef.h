// GENDEF: the object table "ct/object.ct" and every domain's default-value
// table "<domain>/ct/defval.ct" from the OBJECT table of the configuration
// database (record layouts: common/ct/objtable.h).
//
// Both are written only when OBJECT's data file is newer than ct/object.ct.
// All files are written aside and put in place together at the end: a
// failure (a missing column, rows out of name order, a value that does not
// fit its tag's kind, a write error) discards every file being written, so
// the old tables stay as they were and the next run tries again. Each
// object's address halves and message length must be 16-bit numbers, and
// a default value must fit the tag: 0 or 1 (digital), -32768 to 32767
// (analog), a 32-bit number (long analog), a finite number (floating
// point), a text within the message length (message); every value that
// does not fit is reported with the tag, the value and the range.
#pragma once

// 0 written or up to date, 1 failure (reported on standard error).
int GENDEF(const char* app_dir, int verbosity, int online);
// The same over an open connection of the caller (held or not), which is
// left open: the generator reads OBJECT inside the caller's run, before
// the caller decides to keep or give back what the run wrote.
struct SvConnection;
int gendef_on(SvConnection* conn, const char* app_dir, int verbosity, int online);

// The default value and message length of a tag checked against its kind
// (type), as the default-value table stores them: 0, or -1 after one line
// on standard error for each value that does not fit, with `format` (tag,
// column, value, the range it must be in). The run checks every tag with
// it before anything is written.
int gendef_check_default(const char* tag, const char* type, const char* def, const char* msglen,
                         const char* format);
// What a dimension text must be, for a code of object_element_count.
const char* gendef_dimension_rule(long code);

// 1 when a domain name would lead outside the application folder ('/',
// '\', "..", or empty), else 0.
int domain_name_unsafe(const char* name);
