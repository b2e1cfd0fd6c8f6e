// Directory walk (see walk.h).
//
// Mode 1 keeps a queue of directories: take the first, append its
// subdirectories, visit it. Mode 2 keeps a stack: take the top, put it at the
// front of the visit list, push its subdirectories; when the stack is empty
// the visit list holds every subdirectory before its parent and the start
// directory last. Every directory entered is remembered by device and inode;
// one met again (a symbolic link back up the tree) is not entered twice.
#include "common/files/walk.h"

#include <cerrno>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/files/path.h"
#include "common/files/ptrlist.h"

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
};

struct Walk {
  const char* pattern;  // selects the entries passed to the callback
  void* arg;
  DirWalkFn fn;
  DirId* seen;  // directories already taken into the walk
  size_t seen_count;
  size_t seen_cap;
};

// Remembers the directory of p; 1 when new, 0 when met before, -1 on failure.
int remember(Walk* w, const PathObj* p) {
  char t[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve_dir(p, t, sizeof t) != 0 || stat(t, &st) != 0) return -1;
  for (size_t i = 0; i < w->seen_count; i++)
    if (w->seen[i].dev == st.st_dev && w->seen[i].ino == st.st_ino) return 0;
  if (w->seen_count == w->seen_cap) {
    size_t ncap = w->seen_cap ? w->seen_cap * 2 : 16;
    void* grown = realloc(w->seen, ncap * sizeof(DirId));
    if (!grown) return -1;
    w->seen = static_cast<DirId*>(grown);
    w->seen_cap = ncap;
  }
  w->seen[w->seen_count++] = DirId{st.st_dev, st.st_ino};
  return 1;
}

void free_path(void* p) { path_free(static_cast<PathObj*>(p)); }

// Visits the entries of one directory; returns DIR_WALK_STOP when the
// callback asked to end the walk, 0 otherwise, -1 when memory is short or
// the directory could not be read.
int visit(Walk* w, const PathObj* dir) {
  PathObj* scan = path_copy(dir);
  if (!scan || !path_set_name_pattern(scan, w->pattern)) {
    path_free(scan);
    return -1;
  }
  int result = 0;
  // A directory that could not be read fails the walk; one with nothing
  // that matches has nothing to visit.
  int rc = path_find_first(scan);
  if (rc != 0 && errno != ENOENT) result = -1;
  for (; rc == 0; rc = path_find_next(scan)) {
    if (scan->name[0] == '.') continue;
    int r = w->fn(scan, w->arg);
    if (r == DIR_WALK_STOP) result = DIR_WALK_STOP;
    if (r == DIR_WALK_STOP || r == DIR_WALK_SKIP_DIR) break;
  }
  path_find_close(scan);
  path_free(scan);
  return result;
}

// Hands every new subdirectory of dir to `add`; 0, or -1 on failure.
int subdirs(Walk* w, const PathObj* dir, PtrList* l, int (*add)(PtrList*, void*)) {
  PathObj* scan = path_copy(dir);
  if (!scan || !path_set_name_pattern(scan, "*")) {
    path_free(scan);
    return -1;
  }
  int result = 0;
  int rc = path_find_first(scan);
  if (rc != 0 && errno != ENOENT) result = -1;
  for (; rc == 0 && result == 0; rc = path_find_next(scan)) {
    if (scan->kind != PATH_KIND_DIR || scan->name[0] == '.') continue;
    PathObj* sub = path_copy(dir);
    if (!sub || !path_set_name(sub, "") || !path_cd(sub, scan->name)) {
      path_free(sub);
      result = -1;
      break;
    }
    int fresh = remember(w, sub);
    if (fresh == 1 && add(l, sub) == 0) continue;
    path_free(sub);
    if (fresh != 0) result = -1;
  }
  path_find_close(scan);
  path_free(scan);
  return result;
}

int walk_breadth(Walk* w, PtrList* queue) {
  while (PathObj* dir = static_cast<PathObj*>(list_dequeue(queue))) {
    int rc = subdirs(w, dir, queue, list_push_back);
    if (rc == 0) rc = visit(w, dir);
    path_free(dir);
    if (rc == DIR_WALK_STOP) return 0;
    if (rc != 0) return -1;
  }
  return 0;
}

int walk_deepest(Walk* w, PtrList* stack) {
  PtrList* order = list_create();
  if (!order) return -1;
  int result = 0;
  while (PathObj* dir = static_cast<PathObj*>(list_pop_front(stack))) {
    if (list_push_front(order, dir) != 0) {
      path_free(dir);
      result = -1;
      break;
    }
    if (subdirs(w, dir, stack, list_push_front) != 0) {
      result = -1;
      break;
    }
  }
  if (result == 0) {
    for (PathObj* dir = static_cast<PathObj*>(list_first(order)); dir;
         dir = static_cast<PathObj*>(list_next(order))) {
      int rc = visit(w, dir);
      if (rc == DIR_WALK_STOP) break;
      if (rc != 0) {
        result = -1;
        break;
      }
    }
  }
  list_destroy(order, free_path);
  return result;
}

}  // namespace

int dir_walk(const PathObj* start, int mode, void* arg, DirWalkFn fn) {
  if (!start || start->magic != PATH_MAGIC || !fn) return -1;
  if (mode != DIR_WALK_BREADTH && mode != DIR_WALK_DEEPEST) return -1;
  PathObj* root = path_copy(start);
  if (!root) return -1;
  if (path_stat(root) != PATH_KIND_DIR) {
    path_free(root);
    return -1;
  }
  // The start record names the directory by directory and name together.
  if (root->name[0] && !path_cd(root, root->name)) {
    path_free(root);
    return -1;
  }
  root->name[0] = '\0';
  Walk w{start->name_pattern, arg, fn, nullptr, 0, 0};
  PtrList* pending = list_create();
  int result = -1;
  if (pending && remember(&w, root) == 1 && list_push_back(pending, root) == 0) {
    root = nullptr;
    result = mode == DIR_WALK_BREADTH ? walk_breadth(&w, pending) : walk_deepest(&w, pending);
  }
  path_free(root);
  list_destroy(pending, free_path);
  free(w.seen);
  return result;
}
