// Directory walk: visits every entry of a directory tree through a callback.
//
// Mode DIR_WALK_BREADTH visits the tree top-down, level by level; mode
// DIR_WALK_DEEPEST visits every directory after all of its subdirectories
// (the start directory last). Within a directory entries come in sorted order
// (directory scans are sorted snapshots), names beginning with '.' are never
// passed on and such directories are not entered. A directory reached a second
// time (through a symbolic link) is not entered again, so link loops end.
#pragma once

struct PathObj;

constexpr int DIR_WALK_BREADTH = 1;
constexpr int DIR_WALK_DEEPEST = 2;

// Callback results: end the whole walk / end the current directory.
constexpr int DIR_WALK_STOP = 12;
constexpr int DIR_WALK_SKIP_DIR = 11;

// `entry` is the directory being visited with name, kind, mtime and size set
// to the current entry; it is valid only during the call.
typedef int (*DirWalkFn)(PathObj* entry, void* arg);

// 0 (also when the callback stopped the walk), or -1: null record or
// callback, start is not an existing directory, bad mode, memory short, or a
// directory path too long. The start record is not changed; its name pattern
// selects the entries passed to the callback (empty: all).
int dir_walk(const PathObj* start, int mode, void* arg, DirWalkFn fn);
