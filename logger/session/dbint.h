// Internals shared by the database client's session and cursor files.
#pragma once

#include <cstddef>

#include "logger/session/dbclient.h"

namespace dbi {

const char* text_of(const char* key);
const char* fill(const char* key, const char* a1, const char* a2);
// The callback value of a request: report in the background while the
// task terminates or when asked, else wait.
HsCallback callback(DbSession* s, int background);
int flags(DbSession* s);  // the connection flags, or -1
bool tracing(const DbSession* s);
void trace_head(char* out, size_t size, const DbSession* s, int kind, int function);
// Executes a cursor; `readonly` runs the read-only step first for a reader.
int execute(DbCursor* c, int background, bool readonly);

}  // namespace dbi
