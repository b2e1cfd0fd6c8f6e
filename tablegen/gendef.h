// GENDEF: the object table "ct/object.ct" and every domain's default-value
// table "<domain>/ct/defval.ct" from the OBJECT table of the configuration
// database (record layouts: common/ct/objtable.h).
//
// Both are written only when OBJECT's data file is newer than ct/object.ct.
// All files are written aside and put in place together at the end: a
// failure (a missing column, rows out of name order, a write error)
// discards every file being written, so the old tables stay as they were
// and the next run tries again.
#pragma once

// 0 written or up to date, 1 failure (reported on standard error).
int GENDEF(const char* app_dir, int verbosity, int online);

// 1 when a domain name would lead outside the application folder ('/',
// '\', "..", or empty), else 0.
int domain_name_unsafe(const char* name);
