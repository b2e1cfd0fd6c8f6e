// Symbol tables and tag index (see symtab.h).
#include "mathlogic/lang/symtab.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>

#include "mathlogic/lang/parser.h"

namespace {

bool name_matches(const PrgSymbol* s, const char* name) {
  if (s->flags & SYM_KEYWORD) return strcasecmp(s->name, name) == 0;
  return strcmp(s->name, name) == 0;
}

// Links a node in by walking from the root: right for a smaller name, left
// otherwise. Returns false when an entry of that name exists.
bool tree_insert(TagIndex* ix, TagNode* n) {
  // Links are reset because the rebalance inserts nodes that still carry those of the old tree.
  n->left = n->right = n->parent = nullptr;
  if (!ix->root) {
    ix->root = n;
    return true;
  }
  TagNode* p = ix->root;
  for (;;) {
    int c = strcmp(n->sym.name, p->sym.name);
    if (c == 0) return false;
    // Smaller names go right, the reverse of the usual layout: below a root "m", "c" goes right
    // and "t" goes left. The searches and both walks depend on the same direction.
    TagNode** link = c < 0 ? &p->right : &p->left;
    if (!*link) {
      *link = n;
      n->parent = p;
      return true;
    }
    p = *link;
  }
}

// The nodes in ascending name order into `out` (ix->count of them).
void collect_ascending(const TagIndex* ix, TagNode** out) {
  // prev tells where the walk came from: the parent (go right first), the right child (take the
  // node, then go left) or the left child (go up). At the root prev and parent are both null,
  // which counts as coming from the parent.
  int32_t k = 0;
  TagNode* n = ix->root;
  TagNode* prev = nullptr;
  // Threadless iterative in-order walk over parent links: ascending order
  // visits the right (smaller) subtree, the node, then the left subtree.
  while (n) {
    if (prev == n->parent) {
      if (n->right) {
        prev = n;
        n = n->right;
        continue;
      }
      // Without a right subtree the node is due at once, and null marks this for the next test.
      prev = nullptr;  // fall through to "came back from right"
    }
    if (prev == n->right || prev == nullptr) {
      out[k++] = n;
      if (n->left) {
        prev = n;
        n = n->left;
        continue;
      }
    }
    prev = n;
    n = n->parent;
  }
}

// Inserts a sorted array into an empty tree in the rounds of the rebalance.
void insert_rounds(TagIndex* ix, TagNode** a, int32_t count) {
  // Middle elements go in first, so plain insertion yields a balanced tree. For count = 6, m
  // becomes 7 and the rounds insert the 1-based positions 4, then 2 and 6, then 1, 3 and 5, giving
  // depth 3. The names must be sorted and distinct. The 64-bit variables keep m + 1 and p + s from
  // overflowing for large counts.
  ix->root = nullptr;
  int64_t m = 1;
  while (m < count) m = m * 2 + 1;
  int64_t s = m + 1;
  int64_t t = s / 2;
  for (; s >= 2; s /= 2, t /= 2)
    for (int64_t p = t; p <= count; p += s) tree_insert(ix, a[p - 1]);
}

// qsort is not stable, so the ordinal decides between equal names. This places the entry offered
// first at the head of its run, where tag_index_build keeps it.
int cmp_nodes(const void* x, const void* y) {
  const TagNode* a = *static_cast<TagNode* const*>(x);
  const TagNode* b = *static_cast<TagNode* const*>(y);
  int c = strcmp(a->sym.name, b->sym.name);
  if (c) return c;
  return a->sym.value < b->sym.value ? -1 : a->sym.value > b->sym.value;
}

// Letters are folded to lower case so that every spelling of a keyword lands in the same chain;
// otherwise the case-blind comparison in name_matches would not get to see it. Names differing
// only in case share a chain too and are told apart there.
uint32_t name_hash(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    h = (h ^ static_cast<uint32_t>(tolower(*p))) * 16777619u;
  return h % LOOM_HASH;
}

}  // namespace

PrgSymbol* sym_scope0_find(LoomCtx* ctx, const char* name) {
  for (PrgSymbol* s = ctx->hash0[name_hash(name)]; s; s = s->hnext)
    if (name_matches(s, name)) return s;
  return nullptr;
}

// Unlike sym_lookup, this passes over entries that are not callable, so a local variable does not
// hide a procedure of the same name further out.
PrgSymbol* sym_find_callable(LoomCtx* ctx, const char* name) {
  for (int i = ctx->scope; i > 0; --i)
    for (PrgSymbol* s = ctx->scopes[i]; s; s = s->next)
      if (!(s->flags & SYM_KEYWORD) && (s->type == T_PROC || s->type == T_CFUNC) &&
          strcmp(s->name, name) == 0)
        return s;
  for (PrgSymbol* s = ctx->hash0[name_hash(name)]; s; s = s->hnext)
    if (!(s->flags & SYM_KEYWORD) && (s->type == T_PROC || s->type == T_CFUNC) &&
        strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

// The list and the hash table describe the same entries and have to be emptied together, since
// lookups in scope 0 read only the hash table. The entries are not freed.
void sym_clear_scope0(LoomCtx* ctx) {
  ctx->scopes[0] = nullptr;
  memset(ctx->hash0, 0, sizeof(PrgSymbol*) * LOOM_HASH);
}

// Scopes above 0 are short lists searched in order; scope 0 goes through its hash table. Tags come
// last, so any declared symbol or keyword hides a tag of the same name.
PrgSymbol* sym_lookup_ex(LoomCtx* ctx, const char* name, int* by_member) {
  if (by_member) *by_member = 0;
  for (int i = ctx->scope; i > 0; --i)
    for (PrgSymbol* s = ctx->scopes[i]; s; s = s->next)
      if (name_matches(s, name)) return s;
  if (PrgSymbol* s = sym_scope0_find(ctx, name)) return s;
  return tag_index_lookup(&ctx->tags, name, by_member);
}

PrgSymbol* sym_lookup(LoomCtx* ctx, const char* name) { return sym_lookup_ex(ctx, name, nullptr); }

PrgSymbol* sym_find_assignable(LoomCtx* ctx, const char* name) {
  // The search is not resumed behind a keyword or constant: when one of those is found first, a
  // tag of that name further on stays out of reach.
  PrgSymbol* s = sym_lookup(ctx, name);
  if (s && (s->flags & (SYM_KEYWORD | SYM_CONST))) return nullptr;
  return s;
}

// Does not check for an existing entry. The newest one stands first in both the list and the hash
// chain, so it wins when a name is added twice.
PrgSymbol* sym_add(LoomCtx* ctx, const char* name, int type, uint16_t flags) {
  PrgSymbol* s = static_cast<PrgSymbol*>(loom_alloc(ctx, sizeof(PrgSymbol)));
  if (!s) return nullptr;
  s->name = loom_strdup(ctx, name);
  if (!s->name) return nullptr;
  s->type = static_cast<int16_t>(type);
  s->flags = flags;
  s->next = ctx->scopes[ctx->scope];
  ctx->scopes[ctx->scope] = s;
  if (ctx->scope == 0) {
    uint32_t h = name_hash(name);
    s->hnext = ctx->hash0[h];
    ctx->hash0[h] = s;
  }
  return s;
}

// The lookup covers outer scopes and the tag index too, so a new entry is made only when the name
// is unknown everywhere. After a mismatch report the existing entry is still returned unchanged,
// which lets parsing go on.
PrgSymbol* sym_declare(LoomCtx* ctx, const char* name, int type, uint16_t flags) {
  PrgSymbol* s = sym_lookup(ctx, name);
  if (!s) {
    s = sym_add(ctx, name, type, flags);
    if (!s) loom_fatal(ctx, "NOMEMORY");
    return s;
  }
  if ((s->type != type || s->flags != flags) && flags != SYM_TAG)
    report_parse_error(ctx, "MULTDECL", name);
  return s;
}

int push_scope(LoomCtx* ctx, PrgSymbol* list) {
  // The test keeps the incremented index within the array: with 16 scopes, index 15 is the last
  // one that can be opened.
  if (ctx->scope >= LOOM_SCOPES - 1) return loom_fatal(ctx, "DPNESTERR");
  ctx->scopes[++ctx->scope] = list;
  return 1;
}

PrgSymbol* pop_scope(LoomCtx* ctx) {
  if (ctx->scope <= 0) {
    loom_fatal(ctx, "SHNESTERR");
    return nullptr;
  }
  PrgSymbol* list = ctx->scopes[ctx->scope];
  // The slot is cleared so that no stale list remains, while the caller receives the entries and
  // can keep them.
  ctx->scopes[ctx->scope--] = nullptr;
  return list;
}

int32_t tag_index_skip(TagIndex* ix) { return ix->next_ordinal++; }

int tag_index_add(TagIndex* ix, const char* name, int type, uint16_t flags, uint32_t tag_id,
                  DimRecord* dims, int32_t value2, PrgSymbol** out) {
  if (out) *out = nullptr;
  // Counting comes before the duplicate test, so a refused name uses up its ordinal as well.
  int32_t ordinal = ix->next_ordinal++;
  if (tag_index_find(ix, name)) return TAGIX_DUP;
  TagNode* n = static_cast<TagNode*>(arena_alloc(ix->arena, sizeof(TagNode)));
  size_t len = strlen(name);
  char* copy = static_cast<char*>(arena_alloc(ix->arena, len + 1));
  if (!n || !copy) return TAGIX_NOMEM;
  memcpy(copy, name, len + 1);
  n->sym.name = copy;
  n->sym.value = ordinal;
  n->sym.type = static_cast<int16_t>(type);
  n->sym.flags = flags;
  n->sym.tag_id = tag_id;
  n->sym.dims = dims;
  n->sym.value2 = value2;
  tree_insert(ix, n);
  ix->count++;
  // Names arriving in sorted order would form one long chain. At 255 entries, which is 2^8 - 1,
  // the rebuilt tree is full with depth 8. A rebuild that fails for want of memory leaves the
  // searchable tree as it is, so its result is ignored.
  if (ix->count == 255 || ix->count == 4095 || ix->count == 32767 || ix->count == 262143)
    tag_index_rebalance(ix);
  if (out) *out = &n->sym;
  return TAGIX_OK;
}

// Memory is obtained before any link changes. Nodes are relinked, not copied, so PrgSymbol
// pointers handed out earlier stay valid.
int tag_index_rebalance(TagIndex* ix) {
  if (ix->count < 1) return TAGIX_OK;
  TagNode** a = static_cast<TagNode**>(malloc(sizeof(TagNode*) * static_cast<size_t>(ix->count)));
  if (!a) return TAGIX_NOMEM;
  collect_ascending(ix, a);
  insert_rounds(ix, a, ix->count);
  free(a);
  return TAGIX_OK;
}

// Meant for an empty index: root and count are replaced, and entries already in the tree would be
// lost. Sorting is done on a copy because the caller still needs nodes in record order.
int tag_index_build(TagIndex* ix, TagNode** nodes, int32_t count, int32_t* dup_out,
                    int32_t* ndup) {
  *ndup = 0;
  if (count < 1) return TAGIX_OK;
  TagNode** a = static_cast<TagNode**>(malloc(sizeof(TagNode*) * static_cast<size_t>(count)));
  if (!a) return TAGIX_NOMEM;
  memcpy(a, nodes, sizeof(TagNode*) * static_cast<size_t>(count));
  qsort(a, static_cast<size_t>(count), sizeof(TagNode*), cmp_nodes);
  // Keep the first of every run of equal names; the others are duplicates.
  int32_t k = 0;
  // Survivors are packed to the front in place, which works since k never passes i. Sorted entries
  // A(0), A(2), B(1) leave A(0) and B(1), and ordinal 2 goes to dup_out.
  for (int32_t i = 0; i < count; ++i) {
    if (k > 0 && strcmp(a[k - 1]->sym.name, a[i]->sym.name) == 0) {
      dup_out[(*ndup)++] = a[i]->sym.value;
      continue;
    }
    a[k++] = a[i];
  }
  // Duplicates were found in name order; the caller's single pass over its records needs them by
  // ordinal.
  qsort(dup_out, static_cast<size_t>(*ndup), sizeof(int32_t),
        [](const void* x, const void* y) {
          int32_t p = *static_cast<const int32_t*>(x), q = *static_cast<const int32_t*>(y);
          return p < q ? -1 : p > q;
        });
  insert_rounds(ix, a, k);
  ix->count = k;
  free(a);
  return TAGIX_OK;
}

PrgSymbol* tag_index_find(const TagIndex* ix, const char* name) {
  TagNode* n = ix->root;
  while (n) {
    int c = strcmp(name, n->sym.name);
    if (c == 0) return &n->sym;
    n = c < 0 ? n->right : n->left;
  }
  return nullptr;
}

PrgSymbol* tag_index_lookup(const TagIndex* ix, const char* name, int* by_member) {
  if (by_member) *by_member = 0;
  PrgSymbol* s = tag_index_find(ix, name);
  if (s) return s;
  // Member rule: along the same path, an array entry named "name.member"
  // (no second dot) answers for the bare name.
  size_t len = strlen(name);
  // Only entries on the path of the failed search are tried, and the one nearest the root wins.
  // For "tank", an array "tank.level" answers, but a scalar of that name or an array "tank.a.b"
  // does not.
  TagNode* n = ix->root;
  while (n) {
    const char* nm = n->sym.name;
    if (token_is_tag_array(n->sym.type) && strncmp(nm, name, len) == 0 && nm[len] == '.' &&
        !strchr(nm + len + 1, '.')) {
      if (by_member) *by_member = 1;
      return &n->sym;
    }
    n = strcmp(name, nm) < 0 ? n->right : n->left;
  }
  return nullptr;
}

int tag_index_depth(const TagIndex* ix) {
  int deepest = 0;
  tag_index_walk(ix, [](void* u, const PrgSymbol*, int d) {
    int* m = static_cast<int*>(u);
    if (d > *m) *m = d;
  }, &deepest);
  return deepest;
}

// The same walk as in collect_ascending, with depth raised on each step down and lowered on each
// step up. The callback must not relink the tree, because the left link is read after it returns.
void tag_index_walk(const TagIndex* ix, void (*fn)(void* user, const PrgSymbol* s, int depth),
                    void* user) {
  TagNode* n = ix->root;
  TagNode* prev = nullptr;
  int depth = 1;
  while (n) {
    if (prev == n->parent) {
      if (n->right) {
        prev = n;
        n = n->right;
        ++depth;
        continue;
      }
      prev = nullptr;
    }
    if (prev == n->right || prev == nullptr) {
      fn(user, &n->sym, depth);
      if (n->left) {
        prev = n;
        n = n->left;
        ++depth;
        continue;
      }
    }
    prev = n;
    n = n->parent;
    --depth;
  }
}
