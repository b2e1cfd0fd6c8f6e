// pelda.ct record codecs and the tag table load (see pelda.h).
#include "mathlogic/lang/pelda.h"

#include <stdlib.h>
#include <string.h>

#include "common/base/strcopy.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "mathlogic/lang/symtab.h"

// The name and dims arrays are one byte longer than their fields, which leaves room for a
// terminator when a field is full. The signed cast turns stored bytes FF FF into type -1, which
// tagdecl_parse refuses.
void tagdecl_decode(TagDeclRecord* r, const uint8_t in[TAGDECL_SIZE]) {
  r->tag_id = ct_get_u32(in);
  ct_get_text(r->name, in + 4, 50);
  ct_get_text(r->dims, in + 54, 18);
  r->type = static_cast<int16_t>(ct_get_u16(in + 72));
}

void tagdecl_encode(uint8_t out[TAGDECL_SIZE], const TagDeclRecord* r) {
  memset(out, 0, TAGDECL_SIZE);
  ct_put_u32(out, r->tag_id);
  ct_put_text(out + 4, 50, r->name);
  ct_put_text(out + 54, 18, r->dims);
  ct_put_u16(out + 72, static_cast<uint16_t>(r->type));
}

void trigger_decode(TriggerRecord* r, const uint8_t in[TRIGGER_SIZE]) {
  ct_get_text(r->name, in, 18);
  r->active = static_cast<int16_t>(ct_get_u16(in + 18));
}

void trigger_encode(uint8_t out[TRIGGER_SIZE], const TriggerRecord* r) {
  memset(out, 0, TRIGGER_SIZE);
  ct_put_text(out, 18, r->name);
  ct_put_u16(out + 18, static_cast<uint16_t>(r->active));
}

void mlrec_decode(MlRecord* r, const uint8_t in[MLREC_SIZE]) {
  // The slot marker is handed on untested, and the other fields of an empty slot are decoded as
  // well, so a caller has to compare it with 0xFFFF itself.
  r->slot = ct_get_u16(in);
  r->trigger_tag = ct_get_u32(in + 2);
  r->kind = static_cast<int16_t>(ct_get_u16(in + 6));
  ct_get_text(r->name, in + 8, 18);
}

void mlrec_encode(uint8_t out[MLREC_SIZE], const MlRecord* r) {
  memset(out, 0, MLREC_SIZE);
  ct_put_u16(out, r->slot);
  ct_put_u32(out + 2, r->trigger_tag);
  ct_put_u16(out + 6, static_cast<uint16_t>(r->kind));
  ct_put_text(out + 8, 18, r->name);
}

// Checks run in the order name, dimensions, type, and the first failure returns with out only
// partly filled. load_tag_table relies on this order: TAGDECL_BADTYPE means that name and
// dimensions were already accepted.
int tagdecl_parse(const TagDeclRecord* r, TagDeclParsed* out) {
  memset(out, 0, sizeof *out);
  TagRef ref;
  tagref_init(&ref);
  if (tagref_parse(&ref, r->name) < 0) return TAGDECL_BADNAME;
  out->tag_id = r->tag_id;
  if (ref.dims[0] && tagref_offset_sub(&ref, &r->tag_id, r->dims, &out->tag_id) != TAGREF_OK)
    return TAGDECL_BADDIMS;
  uint16_t sizes[LOOM_MAX_DIMS];
  int n = 0;
  if (r->dims[0]) {
    n = tagref_parse_dim_list(r->dims, sizes, LOOM_MAX_DIMS);
    if (n < 0 || n > LOOM_MAX_DIMS) return TAGDECL_BADDIMS;
  }
  out->ndims = n;
  for (int i = 0; i < n; ++i) out->sizes[i] = static_cast<int16_t>(sizes[i]);
  // The type indexes the two five-entry tables below, so the range test has to come first. Type 1
  // with n = 2 gives T_ANA_ARRAY, with n = 0 it gives T_ANA.
  if (r->type < 0 || r->type > 4) return TAGDECL_BADTYPE;
  static const int kScalar[] = {T_DIG, T_ANA, T_FLP, T_MSG, T_LANA};
  static const int kArray[] = {T_DIG_ARRAY, T_ANA_ARRAY, T_FLP_ARRAY, T_MSG_ARRAY, T_LANA_ARRAY};
  out->token = n ? kArray[r->type] : kScalar[r->type];
  // The whole reference names the entry (node, name and member; never cut).
  tagref_format(&ref, TAGREF_NODE | TAGREF_NAME | TAGREF_MEMBER, out->index_name,
                sizeof out->index_name);
  // Separators become underscores to match the lexer's spelling, which reads n$x:y@z as n_x_y_z.
  // With a member the dots stay, because tag_index_lookup recognizes members by the dot: n:x.y is
  // entered as n_x.y.
  bool member = ref.member[0] != 0;
  for (char* p = out->index_name; *p; ++p)
    if (*p == '$' || *p == ':' || *p == '@' || (*p == '.' && !member)) *p = '_';
  return TAGDECL_OK;
}

namespace {

constexpr int kMailboxType = 5;  // a mailbox tag's type in the tag table

void report_record(LoomCtx* ctx, int rc, const TagDeclRecord* r) {
  char line[400];
  if (rc == TAGDECL_BADNAME)
    msg_format(line, sizeof line, msg_get("INVTAGSYN"), r->name);
  else if (rc == TAGDECL_BADDIMS)
    msg_format(line, sizeof line, msg_get("INVDIMSYN"), r->name);
  else
    msg_format(line, sizeof line, msg_get("INVTAGREC"), r->name, static_cast<int>(r->type));
  loom_say(ctx, line);
}

// A tree node for one parsed record; null when memory is short.
TagNode* make_node(LoomCtx* ctx, const TagDeclParsed* p, int32_t ordinal) {
  TagNode* n = static_cast<TagNode*>(loom_alloc(ctx, sizeof(TagNode)));
  if (!n || !(n->sym.name = loom_strdup(ctx, p->index_name))) return nullptr;
  // cmp_nodes breaks ties between equal names on this ordinal, and load_tag_table matches
  // duplicates by it.
  n->sym.value = ordinal;
  n->sym.type = static_cast<int16_t>(p->token);
  if (p->ndims) {
    DimRecord* d = static_cast<DimRecord*>(loom_alloc(ctx, sizeof(DimRecord)));
    if (!d) return nullptr;
    d->base = static_cast<int32_t>(p->tag_id);
    d->count = static_cast<int16_t>(p->ndims);
    for (int i = 0; i < p->ndims; ++i) d->sizes[i] = p->sizes[i];
    n->sym.dims = d;
    n->sym.flags = SYM_TAG_ARRAY;
  } else {
    n->sym.flags = SYM_TAG;
  }
  n->sym.tag_id = p->tag_id;
  return n;
}

}  // namespace

// Into an empty index the nodes are first gathered and then handed to tag_index_build in one go;
// otherwise each tag goes through tag_index_add. A faulty record is reported and skipped, while a
// fatal condition clears ok, which ends both loops and still reaches the common cleanup.
int load_tag_table(LoomCtx* ctx, CtFile* ct) {
  if (ct->entry.record_size != TAGDECL_SIZE)
    return loom_fatal_int(ctx, "RECSIZE", static_cast<long>(ct->entry.record_size));
  uint32_t total = ct->entry.record_count;
  // The node array grows with the records actually read, never from the
  // count the file claims.
  size_t cap = 1024;
  TagNode** nodes = static_cast<TagNode**>(malloc(sizeof(TagNode*) * cap));
  int32_t* dups = nullptr;
  constexpr uint32_t kChunk = 256;
  uint8_t* buf = static_cast<uint8_t*>(malloc(kChunk * TAGDECL_SIZE));
  if (!nodes || !buf) {
    free(nodes);
    free(buf);
    return loom_fatal(ctx, "NOMEMORY");
  }
  // An index that already holds tags takes further ones one by one.
  bool at_once = ctx->tags.count == 0;
  int32_t n = 0;
  int ok = 1;
  // The counter is 64 bits wide because total may lie near the 32-bit limit: after 4294967040 a
  // 32-bit counter would step to 0 and the loop would never end. A table of 600 records is read as
  // 256, 256 and 88.
  for (uint64_t first = 0; ok && first < total; first += kChunk) {
    uint32_t count = total - first < kChunk ? static_cast<uint32_t>(total - first) : kChunk;
    if (ct_read_records(ct, buf, static_cast<uint32_t>(first), count) != CT_OK) {
      ok = loom_fatal(ctx, "CTTAGREC");
      break;
    }
    for (uint32_t i = 0; i < count; ++i) {
      TagDeclRecord r;
      tagdecl_decode(&r, buf + i * TAGDECL_SIZE);
      if (!r.name[0]) continue;
      // The ordinal is taken before the record is judged, so a refused record or a mailbox still
      // uses one up and the tags after it keep their numbers. A record without a name uses none.
      int32_t ordinal = tag_index_skip(&ctx->tags);
      TagDeclParsed p;
      int rc = tagdecl_parse(&r, &p);
      // Mailbox tags lie outside the types tagdecl_parse accepts and are picked out of its
      // refusals here. They keep the name as declared, without underscores, and the list runs from
      // the last record to the first.
      if (rc == TAGDECL_BADTYPE && r.type == kMailboxType) {
        LoomMailboxTag* m = static_cast<LoomMailboxTag*>(loom_alloc(ctx, sizeof(LoomMailboxTag)));
        if (!m || !(m->name = loom_strdup(ctx, r.name))) {
          ok = loom_fatal(ctx, "NOMEMORY");
          break;
        }
        m->next = ctx->mailboxes;
        ctx->mailboxes = m;
        continue;
      }
      if (rc != TAGDECL_OK) {
        report_record(ctx, rc, &r);
        continue;
      }
      TagNode* node = make_node(ctx, &p, ordinal);
      if (!node) {
        ok = loom_fatal(ctx, "NOMEMORY");
        break;
      }
      if (at_once) {
        if (static_cast<size_t>(n) == cap) {
          // The result goes into a separate pointer because a failed realloc leaves the old block
          // allocated, and the cleanup below still has to free it.
          TagNode** more = static_cast<TagNode**>(realloc(nodes, sizeof(TagNode*) * cap * 2));
          if (!more) {
            ok = loom_fatal(ctx, "NOMEMORY");
            break;
          }
          nodes = more;
          cap *= 2;
        }
        nodes[n++] = node;
        continue;
      }
      // With ordinal 7 taken above, the counter stands at 8; stepping back to 7 lets tag_index_add
      // hand out 7 again instead of leaving a gap.
      ctx->tags.next_ordinal--;  // tag_index_add takes the ordinal again
      int arc = tag_index_add(&ctx->tags, p.index_name, p.token, node->sym.flags, p.tag_id,
                              node->sym.dims, 0, nullptr);
      if (arc == TAGIX_DUP) loom_say_key(ctx, "DUPTAGNAME", p.index_name);
      if (arc == TAGIX_NOMEM) ok = loom_fatal(ctx, "NOMEMORY");
    }
  }
  if (ok && at_once) {
    int32_t ndup = 0;
    // At least one element is requested, since malloc(0) may return null and would then pass for a
    // shortage of memory.
    dups = static_cast<int32_t*>(malloc(sizeof(int32_t) * (n ? static_cast<size_t>(n) : 1)));
    if (!dups || tag_index_build(&ctx->tags, nodes, n, dups, &ndup) != TAGIX_OK) {
      ok = loom_fatal(ctx, "NOMEMORY");
    } else {
      // Duplicates, reported in record order.
      for (int32_t i = 0, k = 0; i < n && k < ndup; ++i)
        if (nodes[i]->sym.value == dups[k]) {
          // Nodes were gathered with rising ordinals and dups is sorted ascending, so a single
          // pass with one index into each is enough.
          loom_say_key(ctx, "DUPTAGNAME", nodes[i]->sym.name);
          ++k;
        }
    }
  } else if (ok) {
    tag_index_rebalance(&ctx->tags);
  }
  // Only the pointer arrays and the read buffer are released; the nodes themselves now belong to
  // the tree.
  free(nodes);
  free(dups);
  free(buf);
  return ok;
}
