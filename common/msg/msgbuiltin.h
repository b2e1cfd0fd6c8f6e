// The English message files built into the library (made at build time from
// home/msg/en). msg_init falls back on them when a file is found under no
// root, so that a program without an installation prints plain English,
// never a bare key.
#pragma once

#include <cstddef>

struct MsgBuiltin {
  const char* name;  // file name in lower case, e.g. "overseer.txt"
  const char* text;  // the file's bytes
  size_t size;
};

// Ends with a record whose name is null.
extern const MsgBuiltin kMsgBuiltin[];
