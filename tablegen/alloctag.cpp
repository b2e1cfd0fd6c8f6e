// The tag allocator (see alloctag.h).
//
// ALLOC_TAG, in order: parse the reference; look the tag up in OBJECT;
// check its domain against the requested domain and its ancestors; a tag
// with an address answers it; otherwise walk the TYPE rows of the tag's type
// in segment order for the first one that is unbound or bound to the tag's
// domain and has room, or open a segment one above the highest of all; then
// store the new count in TYPE and the address in OBJECT.
#include "tablegen/alloctag.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/base/strcopy.h"
#include "common/ct/objtable.h"
#include "common/msg/msg.h"
#include "common/tags/tagref.h"
#include "kernel/kx.h"
#include "sql/sql_codes.h"
#include "sql/sv_da.h"
#include "tablegen/cdb.h"
#include "tablegen/service.h"

namespace {

constexpr long kSegmentLimit = 65535;  // a segment's count stays below this
constexpr int kAncestorsMax = 64;      // guard against a cycle in DOMAIN
// The kernel's data-type table holds KX_MAX_TYPES - 1 entries, numbered
// densely from 0: a new segment gets at most this number.
constexpr long kHighestSegment = KX_MAX_TYPES - 2;

const char kFindTag[] =
    "SELECT TAGTYPE,TAGSEGMENT,TAGOFFSET, TAGDIMEN, TAGDOMAIN FROM OBJECT WHERE TAGNAME = ? "
    "ORDER BY TAGNAME";
const char kTypeRows[] =
    "SELECT SEGTYPE,SEGELEMCNT,SEGSEGMENT,SEGELEMSIZ,SEGTYPENBR,SEGDOMAIN FROM TYPE "
    "WHERE SEGTYPE = ? ORDER BY SEGTYPE, SEGSEGMENT";
const char kSegments[] = "SELECT SEGSEGMENT FROM TYPE";
const char kUpdateType[] = "UPDATE TYPE SET SEGELEMCNT = ?, SEGDOMAIN = ? WHERE SEGSEGMENT = ?";
const char kInsertType[] =
    "INSERT INTO TYPE (SEGTYPE,SEGELEMCNT,SEGSEGMENT,SEGELEMSIZ,SEGTYPENBR,SEGDOMAIN,SEGDELCNT)"
    "VALUES (?,?,?,?,?,?,?)";
const char kUpdateTag[] = "UPDATE OBJECT SET TAGSEGMENT = ?,TAGOFFSET = ? WHERE TAGNAME = ?";
const char kDeleteType[] = "DELETE FROM TYPE WHERE SEGSEGMENT = ?";

// The run's statements, prepared on first use; cd_release_lookups closes them.
struct AllocStatements {
  SvCursor* find_tag;
  SvCursor* type_rows;
  SvCursor* segments;
  SvCursor* update_type;
  SvCursor* insert_type;
  SvCursor* update_tag;
  SvCursor* delete_type;
};

AllocStatements g_stmts;


// The fields of the tag's OBJECT row, cut as the allocator reads them; the
// domain is read whole (see TG_DOMAIN_TEXT_SIZE): a cut name would be
// another domain's, or none.
struct TagRow {
  char type[9];
  char segment[10];
  char offset[10];
  char dimen[20];
  char domain[TG_DOMAIN_TEXT_SIZE];
};

// One TYPE row of the tag's type.
struct TypeRow {
  char count[10];
  char segment[10];
  char size[10];
  char typenbr[10];
  char domain[TG_DOMAIN_TEXT_SIZE];
};

// A message of the allocator by key on standard output: only when the
// verbosity is not 0, unless `always`.
void say(const char* key, const char* arg, bool always = false) {
  if (!always && cd_verbosity() == 0) return;
  char line[1024];
  msg_format(line, sizeof line, msg_get(key), arg);
  fputs(line, stdout);
}

// A message of the allocator about a tag's dimension text (tag, text).
void say_dimension(const char* key, const char* name, const char* dimen) {
  if (cd_verbosity() == 0) return;
  char line[1024];
  msg_format(line, sizeof line, msg_get(key), name, dimen);
  fputs(line, stdout);
}

// "statement <- 'v1', 'v2'": the statement text followed by its values.
void say_statement(const char* key, const char* text, std::initializer_list<const char*> values) {
  char line[1024];
  snprintf(line, sizeof line, "%s <-", text);
  const char* sep = " ";
  for (const char* v : values) {
    const size_t n = strlen(line);
    snprintf(line + n, sizeof line - n, "%s'%s'", sep, v);
    sep = ", ";
  }
  say(key, line);
}

SvCursor* statement(SvCursor** slot, const char* text, const char* describe_label,
                    const char* prepare_label) {
  if (!*slot) {
    *slot = cd_prepare_once(text, describe_label, prepare_label);
    if (*slot) cd_keep(slot);
  }
  return *slot;
}

bool blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

// The decimal value of a text of digits (blanks around allowed), or -1.
long number(const char* s) {
  while (*s == ' ') ++s;
  if (!isdigit(static_cast<unsigned char>(*s))) return -1;
  char* end = nullptr;
  const long v = strtol(s, &end, 10);
  while (*end == ' ') ++end;
  return *end ? -1 : v;
}

void upper_copy(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in && in[i] && i + 1 < size; ++i) out[i] = static_cast<char>(toupper(static_cast<unsigned char>(in[i])));
  out[i] = '\0';
}

// Whether the tag's domain is the requested one or one of its ancestors.
bool domain_accepts(const char* requested, const char* tag_domain) {
  if (!requested[0]) return true;
  const char* d = requested;
  for (int i = 0; d && i < kAncestorsMax; ++i, d = domain_parent(d))
    if (strcasecmp(d, tag_domain) == 0) return true;
  return false;
}

// 0 with the row, -1 when OBJECT has no such tag, -2 after a database
// failure (reported: never taken for a missing tag).
int read_tag(const char* name, TagRow* row) {
  SvCursor* c = statement(&g_stmts.find_tag, kFindTag, "ALLOC_TAG -- sv_describe_sql",
                          "ALLOC_TAG -- sv_prepare");
  if (!c) {
    cd_fail("OBJECT", "ALLOC_TAG -- sv_prepare");
    return -2;
  }
  cd_set_param(c, 0, name);
  const int got = cd_exec_fetch(c);
  if (got < 0) {
    cd_fail("OBJECT", "ALLOC_TAG -- sv_exec");
    return -2;
  }
  if (got == 0) return -1;
  cd_column_text(c, 0, row->type, sizeof row->type);
  cd_column_text(c, 1, row->segment, sizeof row->segment);
  cd_column_text(c, 2, row->offset, sizeof row->offset);
  cd_column_text(c, 3, row->dimen, sizeof row->dimen);
  cd_column_text(c, 4, row->domain, sizeof row->domain);
  return 0;
}

void read_type_row(SvCursor* c, TypeRow* row) {
  cd_column_text(c, 1, row->count, sizeof row->count);
  cd_column_text(c, 2, row->segment, sizeof row->segment);
  cd_column_text(c, 3, row->size, sizeof row->size);
  cd_column_text(c, 4, row->typenbr, sizeof row->typenbr);
  cd_column_text(c, 5, row->domain, sizeof row->domain);
}

// One above the largest segment number of all types (0 when none), or -1.
long next_segment() {
  SvCursor* c = g_stmts.segments;
  if (!c) {
    c = cd_prepare_once(kSegments, nullptr, nullptr);
    if (!c) {
      if (sql_code != 0 && cd_connection() && cd_connection()->last_op == SV_OP_PREPARE)
        say("ESELTYPE", "");
      cd_fail("TYPE", "ALLOC_TAG -- segments");
      return -1;
    }
    g_stmts.segments = c;
    cd_keep(&g_stmts.segments);
  }
  if (sv_exec(c) != 0 && sql_code != SQLWRN_NOTFOUND) {
    cd_fail("TYPE", "ALLOC_TAG -- segments");
    return -1;
  }
  long highest = -1;
  for (;;) {
    const int got = sv_fetch(c, 1);
    if (got < 0) {
      cd_fail("TYPE", "ALLOC_TAG -- segments");
      return -1;
    }
    if (got == 0) break;
    char text[10];
    cd_column_text(c, 0, text, sizeof text);
    const long v = number(text);
    if (v > highest) highest = v;
  }
  return highest + 1;
}

// Runs a prepared write with its values; 0, or -1 after the report (key).
// A failure is a database failure of the table as well.
int run_write(SvCursor** slot, const char* text, const char* table, const char* key,
              std::initializer_list<const char*> values) {
  SvCursor* c = statement(slot, text, nullptr, nullptr);
  int rc = -1;
  // A table whose files could not be kept is not written (reported).
  if (c && cd_before_write(table) != 0) return -1;
  if (c) {
    int i = 0;
    for (const char* v : values) cd_set_param(c, i++, v);
    rc = sv_exec(c) == 0 ? 0 : -1;
  }
  if (rc != 0) {
    cd_fail(table, key);
    say_statement(key, text, values);
    cd_note_address_write_failed();
  }
  return rc;
}

void fail(TagAddress* out) {
  out->segment = TAG_UNASSIGNED;
  out->offset = TAG_UNASSIGNED;
}

// Gives the tag a new address (steps: template, checks, segment choice,
// writes). 0 with segment and offset, or -1 after a message.
int assign_new(const char* name, const TagRow* tag, long* segment, long* offset);

int assign(const char* name, const TagRow* tag, long* segment, long* offset) {
  // After a failed write of an address no tag gets a new one in this run:
  // the next run then gives every tag the address an unfailed run gives it
  // (addresses follow the order in which tags are first met).
  if (cd_address_write_failed()) return -1;
  const int failed = assign_new(name, tag, segment, offset);
  if (failed && cd_address_write_failed()) say("NOMOREADDR", name, true);
  return failed;
}

int assign_new(const char* name, const TagRow* tag, long* segment, long* offset) {
  const long count = object_element_count(tag->dimen);
  SvCursor* c = statement(&g_stmts.type_rows, kTypeRows, "ALLOC_TAG -- sv_describe_sql (type)",
                          "ALLOC_TAG -- sv_prepare (type)");
  if (!c) {
    cd_fail("TYPE", "ALLOC_TAG -- sv_prepare (type)");
    return -1;
  }
  cd_set_param(c, 0, tag->type);
  TypeRow row{};
  const int got = cd_exec_fetch(c);
  if (got < 0) cd_fail("TYPE", "ALLOC_TAG -- sv_exec (type)");
  if (got != 1) {
    say("EGETTYPE", tag->type);
    return -1;
  }
  read_type_row(c, &row);
  char size[10];
  char typenbr[10];
  memcpy(size, row.size, sizeof size);
  memcpy(typenbr, row.typenbr, sizeof typenbr);
  if (blank(size)) {
    say("ENULLSZ", tag->type);
    return -1;
  }
  const long elsize = number(size);
  if (elsize % 2 == 1 && elsize != 1 && elsize != 3) {
    say("INVELESZ", size);
    return -1;
  }
  // A tag of no element would share the next tag's address, and one whose
  // text gives no count would get storage for another count than its
  // default values: neither gets an address.
  if (count < 1) {
    if (count == OBJ_DIM_TOO_MANY) say("EDIMSZ", name);
    else say_dimension(count == OBJ_DIM_NONE ? "EDIMNONE" : "EDIMTEXT", name, tag->dimen);
    return -1;
  }
  // The first row that is free or bound to the tag's domain and has room.
  bool chosen = false;
  for (;;) {
    const long used = number(row.count);
    if ((blank(row.domain) || strcasecmp(row.domain, tag->domain) == 0) && used >= 0 &&
        used + count < kSegmentLimit) {
      chosen = true;
      break;
    }
    const int fetched = sv_fetch(c, 1);
    if (fetched < 0) {
      // A failed fetch is not the end of the rows: no segment is opened.
      cd_fail("TYPE", "ALLOC_TAG -- sv_fetch (type)");
      return -1;
    }
    if (fetched == 0) break;
    read_type_row(c, &row);
  }
  char count_text[24];
  char segment_text[24];
  if (chosen) {
    *offset = number(row.count);
    *segment = number(row.segment);
    snprintf(count_text, sizeof count_text, "%ld", *offset + count);
    memcpy(segment_text, row.segment, sizeof row.segment);
    if (run_write(&g_stmts.update_type, kUpdateType, "TYPE", "EUPDTYPE",
                  {count_text, tag->domain, segment_text}) != 0)
      return -1;
  } else {
    *segment = next_segment();
    if (*segment < 0) return -1;
    if (*segment > kHighestSegment) {
      char text[256];
      msg_format(text, sizeof text, msg_get("LIMSEG"), tag->type, static_cast<int>(kHighestSegment + 1));
      fprintf(stderr, "%s\n", text);
      tabmill_step_failed();
      return -1;
    }
    *offset = 1;
    snprintf(count_text, sizeof count_text, "%ld", count + 1);
    snprintf(segment_text, sizeof segment_text, "%02ld", *segment);
    if (run_write(&g_stmts.insert_type, kInsertType, "TYPE", "EUPDTYPE",
                  {tag->type, count_text, segment_text, size, typenbr, tag->domain, "0"}) != 0)
      return -1;
  }
  char seg_value[24];
  char off_value[24];
  snprintf(seg_value, sizeof seg_value, "%ld", *segment);
  snprintf(off_value, sizeof off_value, "%ld", *offset);
  if (run_write(&g_stmts.update_tag, kUpdateTag, "OBJECT", "EUPDTAG", {seg_value, off_value, name}) == 0)
    return 0;
  // The tag did not take its address: the room goes back to its segment,
  // so that the next run gives the tag the address an unfailed run gives
  // it. Only when the tag's row shows for certain that it holds no such
  // address: room given back under a tag that holds it would go to a
  // second tag too (a hole left instead costs only room).
  TagRow now{};
  if (read_tag(name, &now) != 0 || (number(now.segment) == *segment && number(now.offset) == *offset)) return -1;
  if (chosen)
    run_write(&g_stmts.update_type, kUpdateType, "TYPE", "EUPDTYPE", {row.count, row.domain, segment_text});
  else
    run_write(&g_stmts.delete_type, kDeleteType, "TYPE", "EUPDTYPE", {segment_text});
  return -1;
}

}  // namespace

namespace {

// The tag's OBJECT row when it can be given an address: 0, or -1 after the
// message (a missing tag, a blank type, a domain longer than the run-time
// takes) or a reported database failure. A domain name that long fits no
// domain record or table field: the tag is refused by name, its domain is
// never cut to fit.
int read_typed_tag(const char* name, TagRow* tag) {
  const int found = read_tag(name, tag);
  if (found != 0) {
    if (found == -1) say("EFNDTAG", name);
    return -1;
  }
  if (blank(tag->type)) {
    say("BLANKTYPE", name);
    return -1;
  }
  if (strlen(tag->domain) > TG_DOMAIN_NAME_MAX) {
    char line[1024];
    msg_format(line, sizeof line, msg_get("LONGTAGDOM"), name, tag->domain,
               static_cast<int>(TG_DOMAIN_NAME_MAX));
    fputs(line, stdout);
    return -1;
  }
  return 0;
}

}  // namespace

long alloc_number(const char* text) { return number(text ? text : ""); }
int alloc_writes_failed() { return cd_address_write_failed(); }
bool alloc_blank(const char* text) { return blank(text ? text : ""); }

int alloc_place_anew(const char* name, TagAddress* out) {
  fail(out);
  out->domain[0] = '\0';
  TagRow tag{};
  long segment = -1;
  long offset = -1;
  if (read_typed_tag(name, &tag) != 0 || assign(name, &tag, &segment, &offset) != 0) return 0;
  if (segment < 0 || offset < 0 || segment > 0xFFFF || offset > 0xFFFF) return 0;
  out->segment = static_cast<uint16_t>(segment);
  out->offset = static_cast<uint16_t>(offset);
  // Whole: read_typed_tag refused a longer name.
  str_copy_whole(out->domain, sizeof out->domain, tag.domain);
  return 1;
}

int ALLOC_TAG(const char* domain, const char* reference, TagAddress* out) {
  fail(out);
  out->domain[0] = '\0';
  char requested[64];
  upper_copy(requested, sizeof requested, domain);

  alignas(8) unsigned char mem[sizeof(TagRef)];
  TagRef* ref = tagref_init(mem);
  char name[48];
  if (!reference || tagref_parse(ref, reference) < 0 ||
      tagref_format(ref, TAGREF_NODE | TAGREF_NAME | TAGREF_MEMBER, name, sizeof name) < 0) {
    say("TGPRSERR", reference ? reference : "", true);
    return 0;
  }
  TagRow tag{};
  if (read_typed_tag(name, &tag) != 0) return 0;
  if (!domain_accepts(requested, tag.domain)) {
    say("INVDOMREF", name);
    return 0;
  }
  long segment = -1;
  long offset = -1;
  if (!blank(tag.segment) && !blank(tag.offset)) {
    segment = number(tag.segment);
    offset = number(tag.offset);
  } else if (assign(name, &tag, &segment, &offset) != 0) {
    return 0;
  }
  if (segment < 0 || offset < 0 || segment > 0xFFFF || offset > 0xFFFF) return 0;
  if (ref->dims[0]) {
    uint16_t element = 0;
    if (tagref_element_offset(ref->dims, tag.dimen, &element) < 0 || offset + element > 0xFFFF) {
      say("INVDIMREF", name);
      return 0;
    }
    offset += element;
  }
  out->segment = static_cast<uint16_t>(segment);
  out->offset = static_cast<uint16_t>(offset);
  // Whole: read_typed_tag refused a longer name.
  str_copy_whole(out->domain, sizeof out->domain, tag.domain);
  return 1;
}

namespace {

int run_fixed(const char* text, const char* table, const char* prep_label,
              const char* exec_label) {
  SvCursor* c = sv_prepare(cd_connection(), text, nullptr, nullptr);
  if (!c) {
    cd_fail(table, prep_label);
    cd_report(prep_label);
    return -1;
  }
  int rc = 0;
  if (cd_before_write(table) != 0) rc = -1;  // not written (reported)
  else if (sv_exec(c) != 0 && sql_code != SQLWRN_NOTFOUND) {
    cd_fail(table, exec_label);
    cd_report(exec_label);
    rc = -1;
  }
  sv_close_cursor(c);
  return rc;
}

}  // namespace

int CLEARTAGS() {
  if (cd_connect(cd_directory()) != 0) return -1;
  int rc = run_fixed("UPDATE OBJECT SET TAGSEGMENT=' ',TAGOFFSET=' '", "OBJECT",
                     "CLEARTAGS -- sv_prep", "CLEARTAGS -- sv_exec");
  if (run_fixed("UPDATE TYPE SET SEGELEMCNT = '1',SEGDELCNT = '0'", "TYPE", "CLEARTYPE -- sv_prep",
                "CLEARTYPE -- sv_exec") != 0)
    rc = -1;
  if (sv_commit(cd_connection()) != 0) {
    cd_fail("OBJECT", "COMMIT");
    cd_report("COMMIT");
    rc = -1;
  }
  return rc;
}
