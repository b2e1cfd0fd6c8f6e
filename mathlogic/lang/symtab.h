// Symbol tables of the translator: 16 scope lists and the tag index.
//
// Scope 0 holds the keywords and every top-level symbol; a procedure's
// parameters and locals live in scope 1 while it is parsed. New entries go to
// the head of the current list, so a list runs newest to oldest. Keywords
// match without regard to case, every other entry byte for byte.
//
// The tag index is a binary search tree ordered by byte-wise name comparison,
// with names that compare below a node in its RIGHT subtree and all others in
// its left one. Tags take ordinals 0, 1, 2 ... in the order they are offered
// (also those refused); the tree is rebalanced when its count reaches 255,
// 4095, 32767 or 262143, and once more after the tag table is loaded. All
// walks are iterative, so a degenerate tree costs time, never stack.
#pragma once

#include "mathlogic/lang/loom.h"

// Search order: current scope down to 0, then the tag index (exactly, then
// by the member rule). *by_member (when given) says the member rule found it.
PrgSymbol* sym_lookup(LoomCtx* ctx, const char* name);
PrgSymbol* sym_lookup_ex(LoomCtx* ctx, const char* name, int* by_member);
// The entry of scope 0 the name denotes (hashed), or null.
PrgSymbol* sym_scope0_find(LoomCtx* ctx, const char* name);
// The procedure or C function (not a keyword) of that name, from the current
// scope down to 0; null when there is none.
PrgSymbol* sym_find_callable(LoomCtx* ctx, const char* name);
// Empties scope 0 (the keyword file is loaded into an empty scope 0).
void sym_clear_scope0(LoomCtx* ctx);
// As sym_lookup, but keywords and constants count as not found.
PrgSymbol* sym_find_assignable(LoomCtx* ctx, const char* name);
// A new entry at the head of the current scope; null when memory is short.
PrgSymbol* sym_add(LoomCtx* ctx, const char* name, int type, uint16_t flags);
// The entry the name denotes, else a new one (no memory: fatal "NOMEMORY").
// An entry of another type or flags reports "MULTDECL" unless flags is
// exactly SYM_TAG.
PrgSymbol* sym_declare(LoomCtx* ctx, const char* name, int type, uint16_t flags);
// Makes `list` the next scope ("DPNESTERR" when there is no room; returns 0).
int push_scope(LoomCtx* ctx, PrgSymbol* list);
// Returns the current list and steps back ("SHNESTERR" at scope 0: null).
PrgSymbol* pop_scope(LoomCtx* ctx);

// ---- tag index ----
enum TagIndexRc { TAGIX_OK = 0, TAGIX_DUP = 1, TAGIX_NOMEM = -1 };

// Takes the next ordinal (also when the name is refused) and enters the tag;
// TAGIX_DUP when the name is already there (not entered). *out (when given)
// is the new entry.
int tag_index_add(TagIndex* ix, const char* name, int type, uint16_t flags, uint32_t tag_id,
                  DimRecord* dims, int32_t value2, PrgSymbol** out);
// Takes the next ordinal without entering anything.
int32_t tag_index_skip(TagIndex* ix);
// Rebuilds the tree balanced; returns TAGIX_OK or TAGIX_NOMEM (tree kept).
int tag_index_rebalance(TagIndex* ix);
// Builds the final tree at once from `count` entries (each with its name,
// type, flags, data and ordinal already set). The entries are sorted by name
// (ordinal breaking ties); later duplicates are not entered and their
// ordinals, ascending, are stored in dup_out (count entries of room), their
// number in *ndup. The tree is the one that
// adding the entries one by one and rebalancing at the end gives.
int tag_index_build(TagIndex* ix, TagNode** nodes, int32_t count, int32_t* dup_out,
                    int32_t* ndup);
// Exact search; null when absent.
PrgSymbol* tag_index_find(const TagIndex* ix, const char* name);
// Exact search, then the member rule.
PrgSymbol* tag_index_lookup(const TagIndex* ix, const char* name, int* by_member);
// The depth of the tree (0 empty); iterative.
int tag_index_depth(const TagIndex* ix);
// Visits the entries in ascending name order with their depth (root 1).
void tag_index_walk(const TagIndex* ix, void (*fn)(void* user, const PrgSymbol* s, int depth),
                    void* user);
