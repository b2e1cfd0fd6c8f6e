// The translator context: arena, message output and the fatal record.
//
// The arena hands out zeroed memory in chunks of 64 KB (a larger request gets
// a chunk of its own); nothing is freed before loom_ctx_free, which frees the
// chunks. Symbols, tree nodes, token blocks and texts all live there, so a
// translation never leaks and never frees an entry still linked elsewhere.
#include <stdlib.h>
#include <string.h>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "mathlogic/lang/loom.h"
#include "mathlogic/lang/symtab.h"

struct ArenaChunk {
  ArenaChunk* next;
  size_t used;
  size_t cap;
  alignas(16) unsigned char data[1];
};

struct LoomArena {
  ArenaChunk* head;
};

namespace {

constexpr size_t kChunk = 64 * 1024;

void say_stdout(void*, const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace

void* arena_alloc(LoomArena* a, size_t size) {
  size = (size + 15) & ~static_cast<size_t>(15);
  if (!a->head || a->head->cap - a->head->used < size) {
    size_t cap = size > kChunk ? size : kChunk;
    ArenaChunk* c = static_cast<ArenaChunk*>(malloc(offsetof(ArenaChunk, data) + cap));
    if (!c) return nullptr;
    c->used = 0;
    c->cap = cap;
    // A big private chunk goes behind the current one so that the rest of the
    // current chunk stays in use.
    if (a->head && size > kChunk) {
      c->next = a->head->next;
      a->head->next = c;
    } else {
      c->next = a->head;
      a->head = c;
    }
    c->used = size;
    memset(c->data, 0, size);
    return c->data;
  }
  void* p = a->head->data + a->head->used;
  a->head->used += size;
  memset(p, 0, size);
  return p;
}

LoomCtx* loom_ctx_new() {
  LoomCtx* ctx = static_cast<LoomCtx*>(calloc(1, sizeof(LoomCtx)));
  if (!ctx) return nullptr;
  ctx->arena = static_cast<LoomArena*>(calloc(1, sizeof(LoomArena)));
  if (!ctx->arena) {
    free(ctx);
    return nullptr;
  }
  ctx->tags.arena = ctx->arena;
  ctx->hash0 = static_cast<PrgSymbol**>(arena_alloc(ctx->arena, sizeof(PrgSymbol*) * LOOM_HASH));
  if (!ctx->hash0) {
    free(ctx->arena);
    free(ctx);
    return nullptr;
  }
  ctx->say = say_stdout;
  ctx->lex.last = T_DOT;
  return ctx;
}

void loom_ctx_free(LoomCtx* ctx) {
  if (!ctx) return;
  if (ctx->lex.src.f) fclose(ctx->lex.src.f);
  ArenaChunk* c = ctx->arena->head;
  while (c) {
    ArenaChunk* n = c->next;
    free(c);
    c = n;
  }
  free(ctx->arena);
  free(ctx);
}

void* loom_alloc(LoomCtx* ctx, size_t size) { return arena_alloc(ctx->arena, size); }

char* loom_strdup(LoomCtx* ctx, const char* text) {
  size_t n = strlen(text);
  char* p = static_cast<char*>(loom_alloc(ctx, n + 1));
  if (p) memcpy(p, text, n + 1);
  return p;
}

void loom_say(LoomCtx* ctx, const char* line) { ctx->say(ctx->say_user, line); }

void loom_say_key(LoomCtx* ctx, const char* key, const char* arg) {
  char buf[1200];
  if (arg)
    msg_format(buf, sizeof buf, msg_get(key), arg);
  else
    str_copy_cut(buf, sizeof buf, msg_get(key));
  loom_say(ctx, buf);
}

int loom_fatal_text(LoomCtx* ctx, const char* key, const char* text) {
  if (!ctx->fatal) {
    ctx->fatal = 1;
    str_copy_cut(ctx->fatal_key, sizeof ctx->fatal_key, key);
    str_copy_cut(ctx->fatal_text, sizeof ctx->fatal_text, text);
  }
  return 0;
}

int loom_fatal(LoomCtx* ctx, const char* key) { return loom_fatal_text(ctx, key, msg_get(key)); }

int loom_fatal_arg(LoomCtx* ctx, const char* key, const char* arg) {
  char buf[1200];
  msg_format(buf, sizeof buf, msg_get(key), arg);
  return loom_fatal_text(ctx, key, buf);
}

int loom_fatal_int(LoomCtx* ctx, const char* key, long arg) {
  char buf[1200];
  msg_format(buf, sizeof buf, msg_get(key), arg);
  return loom_fatal_text(ctx, key, buf);
}
