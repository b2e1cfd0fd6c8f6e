// Tag node builder, node order and the four section builders.
//
// Chains (head/tail pairs in the context):
//   0  every node outside block write; in block write the non-digital tags
//   1  never filled
//   2  block write: digital tags addressed by a bit sub-element
//   3  block write: digital tags with a word address or in one-word elements
//   4  block write: other digital tags (bits of multi-word elements)
// Each chain is kept in node_compare order by insert_node. A packet is
// built in the context's working packet and handed to mk_ds; a packet
// never holds more than FORGE_MAX_PACKET_TAGS tags, so its DS size fits 16
// bits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devtools/dtl/forge.h"

namespace {

const char* family_name(int family) {
  return family >= 0 && family < PLC_FAMILIES ? kPlcFamily[family].dtl_name : "?";
}

// Supplies the type for records whose data_type is 0. An unknown kind keeps 0 and is dropped
// later, when check_convert marks it invalid.
int16_t default_type(int kind) {
  switch (kind) {
    case TK_DIGITAL: return PT_DIG;
    case TK_ANALOG: return PT_INT2;
    case TK_FLOAT: return PT_FLT;
    case TK_MESSAGE: return PT_STRUCT;
    case TK_LONG: return PT_INT4;
    default: return 0;
  }
}

// These five fields are also the leading keys of node_compare, so the nodes of one file stand next
// to each other in a chain. The packet loops depend on that: they stop at the first node for which
// this is false.
bool same_file(const TagNode* a, const TagNode* b) {
  return a->style == b->style && a->lsta == b->lsta && a->context == b->context &&
         a->file_type == b->file_type && a->file_number == b->file_number;
}

bool bit_sub(const TagNode* n) {
  const SubElement* s = node_sub(n);
  return s && s->bit >= 0;
}

// Forms of the packet's DTL address text.
enum TextForm { TEXT_FULL, TEXT_NO_BIT, TEXT_ELEMENT };

// Must follow begin_packet, which clears the address field written here. Work is done on a copy
// because the node's own bit and sub-element are still needed afterwards for masks and offsets.
void set_text(ForgeCtx* ctx, const TagNode* f, TextForm form) {
  TagNode copy = *f;
  if (form != TEXT_FULL) copy.bit = -1;
  if (form == TEXT_ELEMENT) copy.sub = 0;
  dtl_address_text(&copy, ctx->wp_ds.address);
}

// Clears the working packet and fills its DS header from F's station.
void begin_packet(ForgeCtx* ctx, const TagNode* f, uint16_t operation) {
  // Every header field not set later therefore reads as zero, including the station fields when
  // the lookup below fails. Resetting the tag count makes add_tag fill the entries from index 0
  // again.
  memset(&ctx->wp_ds, 0, sizeof ctx->wp_ds);
  ctx->wp_ntags = 0;
  ctx->wp_lsta = static_cast<uint16_t>(f->lsta);
  ctx->wp_kind = static_cast<uint16_t>(f->kind);
  DsHeader& h = ctx->wp_ds;
  h.operation = operation;
  // The lookup also selects the station as current. data_type_code reads the current station when
  // the tags are added, and bld_intern left it at the last record's station, so each packet has to
  // select its own.
  if (find_lsta(ctx, static_cast<uint16_t>(f->lsta)) == 0) {
    const StationRec* s = ctx->st.current;
    memcpy(h.station, s->text, sizeof h.station);
    h.station_address = s->address;
    h.family = s->family;
    h.kt_prefix = kt_prefix(ctx, s);
    h.port = s->port;
  }
  h.data_type = static_cast<uint16_t>(f->data_type);
}

// There is no bounds check here: the callers' loops stop at FORGE_MAX_PACKET_TAGS members. The
// conversion code depends on ctx->op and on the current station, so both must be set before a tag
// is added.
void add_tag(ForgeCtx* ctx, const TagNode* n, uint16_t plc_offset, uint16_t mask_or_length,
             uint16_t caller_offset) {
  const int i = ctx->wp_ntags++;
  ctx->wp_ids[i] = n->tag_id;
  TagEntry& e = ctx->wp_entries[i];
  e.kind = static_cast<uint8_t>(n->kind);
  e.conversion = static_cast<uint8_t>(data_type_code(ctx, n));
  e.plc_offset = plc_offset;
  e.mask_or_length = mask_or_length;
  e.caller_offset = caller_offset;
}

// Members [f, end) as block read lays them out; `with_offset` false leaves
// the PLC offset of members with a sub-element at 0 (block write of words)
// and `masks` false gives digital tags no bit mask.
void add_members(ForgeCtx* ctx, const TagNode* f, const TagNode* end, bool masks,
                 bool sub_offsets) {
  // Running byte position in the caller's data. A digital, a floating point and a long tag in that
  // order get the positions 0, 2 and 10, and caller_bytes ends at 14.
  int caller = 0;
  int message = 0;
  for (const TagNode* n = f; n != end; n = n->next) {
    int offset = 0;
    // Byte distance from the start of F's element. With three-word elements, F at element 10 and a
    // tag at element 12, word 1, it is (2 * 3 + 1) * 2 = 14. When the packet's address text
    // already names the sub-element, the distance must stay 0, which is what a false sub_offsets
    // gives.
    if (sub_offsets || n->sub == 0)
      offset = ((n->element - f->element) * f->elem_words + n->word_offset) * 2;
    int mask = 0;
    if (n->kind == TK_DIGITAL && masks) {
      mask = 1 << (n->bit >= 0 ? n->bit : 0);
    } else if (n->kind == TK_MESSAGE) {
      // For messages the mask field carries the length in bytes instead: 10 one-word elements give
      // 20.
      mask = n->count * f->elem_words * 2;
      message += mask;
    }
    add_tag(ctx, n, static_cast<uint16_t>(offset), static_cast<uint16_t>(mask),
            static_cast<uint16_t>(caller));
    caller += caller_size(n->kind);
  }
  ctx->wp_ds.caller_bytes = static_cast<uint16_t>(caller);
  ctx->wp_ds.message_bytes = static_cast<uint16_t>(message);
}

// The extent counts elements and data_bytes counts bytes, so 5 elements of three words give 30
// bytes.
void set_extent(ForgeCtx* ctx, const TagNode* f, int extent) {
  ctx->wp_ds.extent = static_cast<uint16_t>(extent);
  ctx->wp_ds.data_bytes = static_cast<uint16_t>(f->elem_words * extent * 2);
}

// Conversion codes by kind row (analog, floating point, long analog),
// direction and data type; a pair {PLC-3, others} or triple {PLC-3, SLC,
// others} is given as three values.
struct ConvCell {
  int16_t plc3, slc, other;
};
constexpr int kConvTypes = 6;  // INT2, INT4, BCD3, BCD4, UBCD, FLT
const ConvCell kConv[3][2][kConvTypes] = {
    // analog
    {{{33, 33, 33}, {59, 36, 36}, {8, 8, 8}, {11, 11, 11}, {47, 47, 47}, {24, 30, 27}},
     {{0, 0, 0}, {56, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 7, 6}}},
    // floating point
    {{{34, 34, 34}, {61, 37, 37}, {9, 9, 9}, {12, 12, 12}, {48, 48, 48}, {25, 31, 28}},
     {{16, 16, 16}, {58, 17, 17}, {18, 18, 18}, {19, 19, 19}, {20, 20, 20}, {21, 23, 22}}},
    // long analog
    {{{35, 35, 35}, {60, 38, 38}, {10, 10, 10}, {13, 13, 13}, {49, 49, 49}, {26, 32, 29}},
     {{39, 39, 39}, {57, 40, 40}, {41, 41, 41}, {42, 42, 42}, {43, 43, 43}, {44, 46, 45}}}};

// The column numbers must follow the order of the types listed at kConvTypes. A type without a
// column yields -1, which data_type_code turns into 255.
int conv_column(int type) {
  switch (type) {
    case PT_INT2: return 0;
    case PT_INT4: return 1;
    case PT_BCD3: return 2;
    case PT_BCD4: return 3;
    case PT_UBCD: return 4;
    case PT_FLT: return 5;
    default: return -1;
  }
}

// An empty chain is recognised by its null tail, so head and tail must always be set and cleared
// together.
void append(ForgeCtx* ctx, TagNode* node, int chain) {
  node->next = nullptr;
  if (ctx->tail[chain])
    ctx->tail[chain]->next = node;
  else
    ctx->head[chain] = node;
  ctx->tail[chain] = node;
}

// Records that something was not built, without stopping the run: the remaining tags still get
// their packets.
void left_out(ForgeCtx* ctx) { ctx->failed = 1; }

}  // namespace

// Bytes a tag takes in the caller's data, independent of its PLC data type. A message counts 8
// here whatever its length; its text is totalled separately in message_bytes.
int caller_size(int kind) {
  switch (kind) {
    case TK_DIGITAL:
    case TK_ANALOG: return 2;
    case TK_FLOAT:
    case TK_MESSAGE: return 8;
    case TK_LONG: return 4;
    default: return 0;
  }
}

// Picks the code from kind, direction and PLC type, and for numeric kinds from the family too. A
// floating point tag of type PT_FLT in a block read gives 25 for families 2 and 3, 31 for family 6
// and 28 for the others. 255 means that the combination has no code.
int data_type_code(const ForgeCtx* ctx, const TagNode* node) {
  const bool read = ctx->op == OP_BLOCK_READ || ctx->op == OP_UNSOLICITED_READ;
  const int t = node->data_type;
  switch (node->kind) {
    case TK_DIGITAL: return read ? 14 : 15;
    case TK_MESSAGE:
      if (t == PT_ASC) return read ? 53 : 50;
      if (t == PT_ST) return read ? 54 : 51;
      if (t == PT_STRUCT) return read ? 55 : 52;
      return 255;
    case TK_ANALOG:
    case TK_FLOAT:
    case TK_LONG: {
      const int col = conv_column(t);
      if (col < 0) return 255;
      const int station_family = ctx->st.current ? ctx->st.current->family : 0;
      const int family = style_family(node->style, station_family);
      const int row = node->kind == TK_ANALOG ? 0 : node->kind == TK_FLOAT ? 1 : 2;
      // This one combination has a code of its own outside the table; an ordinary block read of
      // the same tag gets 31.
      if (node->kind == TK_FLOAT && t == PT_FLT && family == 6 &&
          ctx->op == OP_UNSOLICITED_READ)
        return 62;
      const ConvCell& c = kConv[row][read ? 0 : 1][col];
      return family == 2 || family == 3 ? c.plc3 : family == 6 ? c.slc : c.other;
    }
    default: return 255;
  }
}

// Rejects by setting the style to STYLE_INVALID, which bld_intern tests afterwards. It expects the
// count as the address gave it, so it has to run before double_count.
void check_convert(TagNode* node) {
  const int t = node->data_type;
  switch (node->kind) {
    case TK_DIGITAL:
      if (t != PT_DIG || node->count != 1) node->style = STYLE_INVALID;
      // A digital tag without a bit number means bit 0, so later mask shifts have a valid bit to
      // work with.
      if (node->bit < 0) node->bit = 0;
      break;
    case TK_ANALOG:
    case TK_FLOAT:
    case TK_LONG:
      if (t == PT_ASC || t == PT_DIG || t == PT_STRUCT || t == PT_ST || node->count != 1 ||
          node->bit >= 0)
        node->style = STYLE_INVALID;
      break;
    case TK_MESSAGE:
      if ((t != PT_ASC && t != PT_STRUCT && t != PT_ST) || node->bit >= 0)
        node->style = STYLE_INVALID;
      break;
    default: node->style = STYLE_INVALID;
  }
}

// A 32-bit value kept in one-word elements occupies two of them, so a count of 1 becomes 2. The
// bound of 16383 keeps the doubled count, at most 32766, within int16_t.
void double_count(TagNode* node) {
  if ((node->kind == TK_ANALOG || node->kind == TK_FLOAT || node->kind == TK_LONG) &&
      (node->data_type == PT_INT4 || node->data_type == PT_FLT) && node->elem_words == 1 &&
      node->count <= 16383)
    node->count = static_cast<int16_t>(node->count * 2);
}

// Returns 0 when the PLC type fits the addressed element and -1 when it does not. It relies on
// check_convert having removed the types that do not suit the tag's kind.
int ck_plc_type(const TagNode* node) {
  const int t = node->data_type;
  if (node->kind == TK_MESSAGE) {
    if (t == PT_ASC || t == PT_STRUCT) return 0;
    if (t != PT_ST) return -1;
    if (node->count != 1) {
      printf("noedcust(ck_plc_type) 'ST' types must have a length of one\n");
      return -1;
    }
    const FileRow* row = node_row(node);
    if (node->style < STYLE_PLC5 || !row || strcmp(row->letters, "ST") != 0) return -1;
    return 0;
  }
  // One-word elements and sub-elements take any type that is left. Two-word elements take the
  // 32-bit types, and wider elements addressed as a whole only digital tags; an INT2 analog tag on
  // a three-word element without a sub-element is refused.
  if (node->elem_words == 1 || node->sub != 0) return 0;
  if (node->elem_words == 2 && (t == PT_INT4 || t == PT_FLT || t == PT_DIG)) return 0;
  return node->kind == TK_DIGITAL ? 0 : -1;
}

// The order of the tests matters: a word address goes to chain 3 before its sub-element or element
// size is looked at, and a bit sub-element goes to chain 2 even in a one-word element.
int select_chain(const ForgeCtx* ctx, const TagNode* node) {
  if (ctx->op != OP_BLOCK_WRITE || node->kind != TK_DIGITAL) return 0;
  if (node->style == STYLE_WORD) return 3;
  if (bit_sub(node)) return 2;
  if (node->elem_words == 1) return 3;
  return 4;
}

// File identity comes first, then element and sub-element, so each file's tags form one run with
// rising element numbers. The packet loops need this order: they measure every distance from the
// first node and never look back. A result of 0 does not remove a duplicate; both nodes stay in
// the chain.
int node_compare(const TagNode* a, const TagNode* b) {
  const int16_t av[] = {a->lsta, a->style, a->context, a->file_type, a->file_number,
                        a->element, a->sub};
  const int16_t bv[] = {b->lsta, b->style, b->context, b->file_type, b->file_number,
                        b->element, b->sub};
  for (size_t i = 0; i < sizeof av / sizeof av[0]; ++i)
    if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
  if (a->bit >= 0 && a->bit != b->bit) return a->bit < b->bit ? -1 : 1;
  if (a->count != b->count) return a->count < b->count ? -1 : 1;
  return 0;
}

void insert_node(ForgeCtx* ctx, TagNode* node, int chain) {
  TagNode* tail = ctx->tail[chain];
  // Records that arrive in order are appended without walking the chain.
  if (!tail || node_compare(node, tail) >= 0) {
    append(ctx, node, chain);
    return;
  }
  // The new node sorts before the tail, so the walk stops at the tail at the latest and the tail
  // pointer stays right without an update.
  TagNode** link = &ctx->head[chain];
  while (*link && node_compare(node, *link) > 0) link = &(*link)->next;
  node->next = *link;
  *link = node;
}

// The chains own their nodes. Each section builder ends with this call, so the next one starts
// with empty chains.
void free_chains(ForgeCtx* ctx) {
  for (int c = 0; c < FORGE_CHAINS; ++c) {
    TagNode* n = ctx->head[c];
    while (n) {
      TagNode* next = n->next;
      free(n);
      n = next;
    }
    ctx->head[c] = ctx->tail[c] = nullptr;
  }
}

// ctx->op must be set first, since the address parser and select_chain both use it. A bad record
// is reported, marked by left_out and skipped. Only a failed allocation returns -1, and the nodes
// already inserted then stay in their chains.
int bld_intern(ForgeCtx* ctx, const uint8_t* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    TagRec r;
    tag_record_decode(&r, records + static_cast<size_t>(TAG_RECORD_SIZE) * i);
    if (r.data_type == 0) r.data_type = static_cast<uint16_t>(default_type(r.kind));
    TagNode* n = static_cast<TagNode*>(calloc(1, sizeof(TagNode)));
    if (!n) {
      printf("\nnodecust(bld_inter) malloc error (PANIC)\n");
      left_out(ctx);
      return -1;
    }
    n->lsta = static_cast<int16_t>(r.lsta);
    n->kind = static_cast<int16_t>(r.kind);
    n->tag_id = r.tag_id;
    n->data_type = static_cast<int16_t>(r.data_type);
    n->count = 1;
    n->elem_words = 1;
    // Must come before the parsing below, which takes the family from the station this lookup
    // selects.
    if (find_lsta(ctx, r.lsta) != 0) {
      printf("\nnodecust(bld_intern) lsta index error lsta: %d", r.lsta);
      free(n);
      left_out(ctx);
      continue;
    }
    const int family = ctx->st.current->family;
    char text[DTL_ADDRESS_SIZE];
    bool ok = address(family, r.address, n, ctx->op) == 0;
    // A bit number beyond the first word moves on to later elements: element 10, bit 35 becomes
    // element 12, bit 3. An element number that would no longer fit int16_t is refused instead of
    // wrapping.
    if (ok && n->bit > 15) {
      const int e = n->element + n->bit / 16;
      if (e > 32767) {
        ok = false;
      } else {
        n->element = static_cast<int16_t>(e);
        n->bit = static_cast<int16_t>(n->bit % 16);
      }
    }
    // The whole DTL address text must fit its 22-byte field.
    if (ok && dtl_address_text(n, text) > DTL_ADDRESS_SIZE - 1) ok = false;
    // Until insert_node takes it, the node belongs to this loop, so every rejection has to free
    // it.
    if (!ok) {
      printf("nodecust(bld_inter) address error %s %s\n\n", family_name(family), r.address);
      free(n);
      left_out(ctx);
      continue;
    }
    check_convert(n);
    double_count(n);
    if (n->style == STYLE_INVALID) {
      printf("bld_intern check_convert error: %s %s\n", family_name(family), r.address);
      free(n);
      left_out(ctx);
      continue;
    }
    if (ck_plc_type(n) != 0) {
      printf("nodecust invalid PLC Data Type for Address: %s %s %s\n", family_name(family),
             plc_type_name(n->data_type), r.address);
      free(n);
      left_out(ctx);
      continue;
    }
    // Comes last because the chain and the sort position depend on the style, bit and count
    // settled by the checks above.
    insert_node(ctx, n, select_chain(ctx, n));
  }
  return 0;
}

// ---- section builders ----

namespace {

// Whether N joins the read packet that begins with F, under the limit.
bool joins_block_read(const TagNode* n, const TagNode* f, int max) {
  // The tag's last element must lie within max elements of F. With F at element 10 and max 20, a
  // tag at 25 with count 5 ends at distance 19 and joins; with count 6 it does not. Gaps between
  // tags are allowed, as reading unused elements changes nothing.
  return same_file(n, f) && n->count <= max && n->element + n->count - 1 - f->element < max;
}

// Only word addresses are read unsolicited: a letter address of the same
// station never joins a word packet (its element counts in another file);
// it begins a packet of its own and is refused there.
bool joins_unsolicited(const TagNode* n, const TagNode* f, int max) {
  return n->style == STYLE_WORD && n->lsta == f->lsta && n->count <= max &&
         n->element + n->count - 1 - f->element < max && n->element - f->element < max;
}

// Makes the read packet of F and the nodes that join it (the working
// packet's header is set); returns the first node behind it.
const TagNode* read_packet(ForgeCtx* ctx, const TagNode* f, int max,
                           bool (*joins)(const TagNode*, const TagNode*, int)) {
  // The highest element so far, not that of the latest member: a tag at 10 with count 20 reaches
  // 29, and a following tag at 12 must not shorten the packet.
  int last = f->element + f->count - 1;
  int members = 1;
  const TagNode* end = f->next;
  while (end && members < FORGE_MAX_PACKET_TAGS && joins(end, f, max)) {
    if (end->element + end->count - 1 > last) last = end->element + end->count - 1;
    ++members;
    end = end->next;
  }
  // The extent runs from F's first element to the highest one reached, both included, hence the +
  // 1.
  set_extent(ctx, f, last - f->element + 1);
  add_members(ctx, f, end, true, true);
  mk_ds(ctx);
  return end;
}

}  // namespace

void block_read(ForgeCtx* ctx, const uint8_t* records, uint32_t count) {
  ctx->op = OP_BLOCK_READ;
  bld_intern(ctx, records, count);
  const TagNode* f = ctx->head[0];
  while (f) {
    begin_packet(ctx, f, DS_BLOCK_READ);
    // The text names the whole first element, without sub-element or bit, because add_members
    // measures the members' offsets from the start of that element.
    set_text(ctx, f, TEXT_ELEMENT);
    const int max = ctx->limit(ctx, f);
    // A tag too long for a packet by itself is skipped alone; the next node then begins a packet.
    if (f->count > max) {
      printf("nodecust(block_read)invalid length parameter\nnumber of elements requested "
             "exceeds number of elements %d\nthat can be processed %s %d\n",
             max, ctx->wp_ds.address, f->count);
      left_out(ctx);
      f = f->next;
      continue;
    }
    f = read_packet(ctx, f, max, joins_block_read);
  }
  free_chains(ctx);
}

void unsolicited_read(ForgeCtx* ctx, const uint8_t* records, uint32_t count) {
  ctx->op = OP_UNSOLICITED_READ;
  bld_intern(ctx, records, count);
  const TagNode* f = ctx->head[0];
  while (f) {
    begin_packet(ctx, f, DS_UNSOLICITED);
    bool flags_ok = true;
    // Every '/' in the station text begins a flag, and each one is checked. begin_packet has to
    // run first, as it copies the station text into the header.
    for (const char* s = strchr(ctx->wp_ds.station, '/'); s; s = strchr(s + 1, '/'))
      if (s[1] != 'B' && s[1] != 'L') {
        printf("nodecust(unsolicited_read) invalid Port ID Flag: %c\nonly /B and /L flags "
               "valid for unsolicited operations\n",
               s[1]);
        flags_ok = false;
        break;
      }
    if (!flags_ok) {
      left_out(ctx);
      f = f->next;
      continue;
    }
    if (f->style != STYLE_WORD) {
      printf("nodecust(unsolicited_read) only PLC-2 style addressing supported\n");
      left_out(ctx);
      f = f->next;
      continue;
    }
    // The bit is left out of the text because each digital member carries its own in the mask.
    set_text(ctx, f, TEXT_NO_BIT);
    const int max = ctx->limit(ctx, f);
    if (f->count > max) {
      printf("nodecust(unsolicited_read) invalid length parameter\nnumber of elements "
             "requested exceeds number of elements\nthat can be processed %s %d\n",
             ctx->wp_ds.address, f->count);
      left_out(ctx);
      f = f->next;
      continue;
    }
    f = read_packet(ctx, f, max, joins_unsolicited);
  }
  free_chains(ctx);
}

// Each tag gets a packet of its own, so nothing is joined and both offsets are 0. The operation
// and the form of the address text are chosen together, since one determines what the other must
// contain.
void exception_write(ForgeCtx* ctx, const uint8_t* records, uint32_t count) {
  ctx->op = OP_EXCEPTION_WRITE;
  bld_intern(ctx, records, count);
  for (const TagNode* n = ctx->head[0]; n; n = n->next) {
    begin_packet(ctx, n, DS_BLOCK_WRITE);
    set_extent(ctx, n, n->count);
    bool mask = false;
    if (n->kind == TK_DIGITAL && bit_sub(n)) {
      ctx->wp_ds.operation = DS_WRITE_BIT_SUB;
      set_text(ctx, n, TEXT_NO_BIT);
    } else if (n->sub != 0) {
      ctx->wp_ds.operation = DS_BLOCK_WRITE;
      set_text(ctx, n, TEXT_NO_BIT);
    } else if (n->kind != TK_DIGITAL) {
      ctx->wp_ds.operation = DS_BLOCK_WRITE;
      set_text(ctx, n, TEXT_FULL);
    } else {
      mask = true;
      const int family = ctx->st.current ? ctx->st.current->family : -1;
      bool bit_file = false;
      // In these families the file's letter decides whether a bit can be addressed directly. A
      // node without a file row is judged by the first row of the family's own table.
      if (family == 4 || family == 6) {
        const FileRow* row = node_row(n);
        const char first = row ? row->letters[0] : style_files(family == 4 ? STYLE_PLC5
                                                                           : STYLE_SLC)
                                                       ->rows[0].letters[0];
        bit_file = first == 'B' || first == 'N' || first == 'I' || first == 'O';
      }
      // Either the text names the bit itself, or it names the word and the mask picks the bit. The
      // tag entry gets the mask in both cases.
      if (bit_file) {
        ctx->wp_ds.operation = DS_WRITE_BIT;
        set_text(ctx, n, TEXT_FULL);
      } else {
        ctx->wp_ds.operation = DS_MASKED_WRITE;
        set_text(ctx, n, TEXT_NO_BIT);
      }
    }
    if (n->count != 1) {
      const int max = ctx->limit(ctx, n);
      if (n->count > max) {
        printf("nodecust(exception_write)invalid length parameter\nnumber of elements "
               "requested exceeds number of elements\nthat can be processed %s %d\n",
               ctx->wp_ds.address, n->count);
        left_out(ctx);
        continue;
      }
    }
    // Shares one field between two meanings: a bit mask for digital tags (bit 4 gives 16) and a
    // byte length for messages. Numeric tags leave it 0.
    int length = 0;
    if (n->kind == TK_DIGITAL && mask)
      length = 1 << (n->bit >= 0 ? n->bit : 0);
    else if (n->kind == TK_MESSAGE) {
      length = n->count * n->elem_words * 2;
      ctx->wp_ds.message_bytes = static_cast<uint16_t>(length);
    }
    add_tag(ctx, n, 0, static_cast<uint16_t>(length), 0);
    ctx->wp_ds.caller_bytes = static_cast<uint16_t>(caller_size(n->kind));
    mk_ds(ctx);
  }
  free_chains(ctx);
}

namespace {

// Chain 0 of block write: words of non-digital tags.
void blkwr_word(ForgeCtx* ctx) {
  const TagNode* f = ctx->head[0];
  while (f) {
    begin_packet(ctx, f, DS_BLOCK_WRITE);
    set_text(ctx, f, TEXT_FULL);
    const int max = ctx->limit(ctx, f);
    if (f->count > max) {
      printf("nodecust(block_write)invalid length parameter\nnumber of elements requested "
             "exceeds number of elements\nthat can be processed %s %d\n",
             ctx->wp_ds.address, f->count);
      left_out(ctx);
      f = f->next;
      continue;
    }
    const TagNode* end = f->next;
    int extent = f->count;
    // A tag with a sub-element is written alone, because the packet's text then names that
    // sub-element and could not serve as the base for others.
    if (f->sub == 0) {
      int last_end = f->element + f->count;
      int members = 1;
      // Unlike a read, a write must not span a gap, or elements that no tag supplies would be
      // overwritten. With F at element 10, count 1, a tag at 11 joins and moves last_end to 12; a
      // tag at 13 then begins a new packet. Overlapping tags may join.
      while (end && members < FORGE_MAX_PACKET_TAGS && end->sub == 0 && same_file(end, f) &&
             end->element <= last_end && end->count <= max &&
             end->element + end->count - f->element <= max) {
        if (end->element + end->count > last_end) last_end = end->element + end->count;
        ++members;
        end = end->next;
      }
      extent = last_end - f->element;
    }
    set_extent(ctx, f, extent);
    // No masks are needed, as this chain holds no digital tags. A sub-element's offset stays 0
    // because the text already points at it.
    add_members(ctx, f, end, false, false);
    mk_ds(ctx);
    f = end;
  }
}

// Chain 2: one packet per digital tag addressed by a bit sub-element.
void blkwr_bit_sub(ForgeCtx* ctx) {
  for (const TagNode* n = ctx->head[2]; n; n = n->next) {
    begin_packet(ctx, n, DS_WRITE_BIT_SUB);
    set_text(ctx, n, TEXT_NO_BIT);
    set_extent(ctx, n, 1);
    // No mask is passed: the sub-element that stays in the address text identifies the bit.
    add_tag(ctx, n, 0, 0, 0);
    ctx->wp_entries[0].kind = TK_DIGITAL;
    ctx->wp_ds.caller_bytes = 2;
    mk_ds(ctx);
  }
}

// Chain 3: digital tags of one-word elements, whole words or masked words.
void blkwr_dig_word_element(ForgeCtx* ctx) {
  const TagNode* f = ctx->head[3];
  while (f) {
    begin_packet(ctx, f, DS_BLOCK_WRITE);
    set_text(ctx, f, TEXT_NO_BIT);
    const int max = ctx->limit(ctx, f);
    // blkwr_dig: the word map of the run that may share F's request
    int words = 1;
    // Because the chain is sorted, the last node accepted here has the highest element, so words
    // covers the whole run including its gaps.
    for (const TagNode* n = f; n && same_file(n, f) && n->element - f->element < max;
         n = n->next)
      words = n->element - f->element + 1;
    uint16_t* map = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * words));
    if (!map) {
      printf("\nnodecust(blkwr_dig) malloc error (PANIC)\n");
      left_out(ctx);
      return;
    }
    // A set bit in the map is one that no tag writes. Each tag clears its own, so bits 0 and 3
    // give 0xFFF6, 0 means a completely covered word and 0xFFFF one that no tag touches.
    for (int i = 0; i < words; ++i) map[i] = 0xFFFF;
    for (const TagNode* n = f; n && same_file(n, f) && n->element - f->element < max;
         n = n->next)
      map[n->element - f->element] &= static_cast<uint16_t>(~(1u << (n->bit & 15)));
    int taken = 1;
    // Fully covered words can be written outright, as no bit in them needs keeping. Otherwise a
    // masked write takes the partly covered words that follow, ending at a gap or at a full word,
    // which begins its own packet. F has cleared a bit in map[0], so the first word is never a
    // gap.
    if (map[0] == 0) {
      ctx->wp_ds.operation = DS_BLOCK_WRITE;
      while (taken < words && map[taken] == 0) ++taken;
    } else {
      ctx->wp_ds.operation = DS_MASKED_WRITE;
      while (taken < words && map[taken] != 0xFFFF && map[taken] != 0) ++taken;
    }
    free(map);
    // Collects the nodes that lie in the chosen words. F itself always qualifies, so every round
    // of the outer loop moves forward.
    const TagNode* end = f;
    int last = f->element;
    int members = 0;
    while (end && members < FORGE_MAX_PACKET_TAGS && same_file(end, f) &&
           end->element - f->element < taken) {
      last = end->element;
      ++members;
      end = end->next;
    }
    // Uses the last node really taken, not the length of the run, since the member limit may have
    // ended the packet earlier.
    set_extent(ctx, f, last - f->element + 1);
    // Each tag has a two-byte value of its own in the caller's data, even when several share a PLC
    // word: the third tag gets offset 4.
    int pos = 0;
    for (const TagNode* n = f; n != end; n = n->next, ++pos)
      add_tag(ctx, n, static_cast<uint16_t>((n->element - f->element) * f->elem_words * 2),
              static_cast<uint16_t>(1u << (n->bit & 15)), static_cast<uint16_t>(2 * pos));
    for (int i = 0; i < ctx->wp_ntags; ++i) ctx->wp_entries[i].kind = TK_DIGITAL;
    ctx->wp_ds.caller_bytes = static_cast<uint16_t>(2 * members);
    mk_ds(ctx);
    f = end;
  }
}

}  // namespace

void block_write(ForgeCtx* ctx, const uint8_t* records, uint32_t count) {
  ctx->op = OP_BLOCK_WRITE;
  bld_intern(ctx, records, count);
  blkwr_word(ctx);
  // select_chain returns 0, 2, 3 or 4, so a node here would mean an error inside the generator.
  if (ctx->head[1]) {
    printf("nodecust(block_write) invalid internal chain type\n");
    left_out(ctx);
  }
  blkwr_bit_sub(ctx);
  blkwr_dig_word_element(ctx);
  // These tags are refused together with one message, while the packets of the other chains have
  // already been built.
  if (ctx->head[4]) {
    printf("nodecust *** ERROR ***\n         block writes of DIGITAL tags to files with "
           "multiword\n         elements not currently supported\n");
    left_out(ctx);
  }
  free_chains(ctx);
}
