// Compressed files: tells a gzip-compressed file from a plainly stored one,
// so that a reader can choose how to open it.
//
// Returns 1 plain, 0 gzip-compressed, -1 the file cannot be opened (a bad or
// missing name). The name goes through the path resolver (path.h). No state
// is kept: safe from any thread.
#pragma once

// 1 when the file is stored plainly, 0 when it is gzip-compressed, -1 when it
// cannot be opened.
int gz_is_plain(const char* file_name);
