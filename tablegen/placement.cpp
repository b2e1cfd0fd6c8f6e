// The placement check of the tag addresses (see placement.h).
//
// One pass reads TYPE and the placed rows of OBJECT, looks each tag up in
// the object tables for its room, and sorts the tags that stay by segment
// and offset; a walk over each segment then finds the tags that share
// storage (against the furthest end met so far) and those past the count.
// Only when none does are the tags that no longer fit their room placed
// anew, in name order.
#include "tablegen/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/ct/objtable.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "sql/sql_codes.h"
#include "sql/sv.h"
#include "sql/sv_da.h"
#include "sql/sv_iface.h"
#include "tablegen/alloctag.h"
#include "tablegen/cdb.h"
#include "tablegen/ctlist.h"
#include "tablegen/gendef.h"
#include "tablegen/service.h"

namespace {

// The fingerprint kept with the last run that checked the tags, and the
// first word of its one line (a new reading of the check changes it).
constexpr const char kCheckedFile[] = "ct/tagcheck.sum";
constexpr const char kCheckedTag[] = "tagcheck-1";

// One TYPE row: a segment, its type and its count (the next free offset;
// -1 when the text is not a number).
struct Segment {
  long number;
  long count;
  char type[9];
};

enum Move { STAYS, NEW_TYPE, GREW };

// What an object table records of one tag: its name, address and element
// count.
struct Record {
  char name[33];
  uint16_t segment;
  uint16_t offset;
  long count;
};

// The records of an object table, in its name order (none when the table
// is missing or cannot be read: no tag has a record then).
struct Recorded {
  Record* records;
  uint32_t count;
};

// One placed tag of OBJECT.
struct Placed {
  char name[33];
  char type[9];
  long segment;
  long offset;
  long count;  // elements now
  long room;   // elements its address was given
  Move move;
};

struct Check {
  Segment* segments;
  long nsegments;
  long segments_room;
  Placed* tags;
  long ntags;
  long tags_room;
  Recorded pending;  // ct/object.cto (on-line runs)
  Recorded active;   // ct/object.ct
  long unread_dimensions;  // placed tags whose dimension text cannot be read
  long bad_elements;       // other tags whose text gives no element or too many
  long bad_values;         // tags whose default value or message length does not fit
  bool values_only;        // only the texts and values are checked, no address
};

// The first of the columns that the table does not have, or none (also
// when the table itself cannot be described: a table that is there but
// could not be read is reported, and the run fails).
const char* missing_column(const char* table, const char* const* columns) {
  char name[CD_TABLE_NAME_MAX + 1];
  snprintf(name, sizeof name, "%s", table);
  SvDescArea* area = sv_describe_table(cd_connection(), name);
  if (!area) {
    if (sql_code != SQLERR_TBLNOTFOUND) cd_fail(table, "PLACEMENT -- sv_describe_table");
    return nullptr;
  }
  const char* missing = nullptr;
  for (const char* const* col = columns; *col && !missing; ++col) {
    int i = 0;
    while (i < area->column_count && strcmp(area->columns[i].name, *col) != 0) ++i;
    if (i == area->column_count) missing = *col;
  }
  sv_free_da(area);
  return missing;
}

// Runs a query of the table and hands every row to `row`: 1 done, 0 when
// the table cannot be read (missing, damaged, a column missing). That is
// reported (cd_fail: the run fails), so that no tag is taken for placed
// well from a list that ended early; the steps that read the table meet
// it again and write nothing.
// A column of the query that the table lacks is named instead of the
// engine's code.
template <typename F>
int each_row(const char* table, const char* const* columns, const char* text, F row) {
  SvCursor* c = cd_prepare_once(text, nullptr, nullptr);
  if (!c) {
    const char* missing = missing_column(table, columns);
    if (!missing) {
      cd_fail(table, "PLACEMENT -- sv_prepare");
      return 0;
    }
    fflush(stdout);
    char line[256];
    msg_format(line, sizeof line, msg_get("PLACECOL"), table, missing);
    fprintf(stderr, "%s\n", line);
    tabmill_step_failed();
    return 0;
  }
  int rc = sv_exec(c) == 0 || sql_code == SQLWRN_NOTFOUND ? 1 : 0;
  if (rc == 0) cd_fail(table, "PLACEMENT -- sv_exec");
  while (rc == 1) {
    const int got = sv_fetch(c, 1);
    if (got < 0) {
      cd_fail(table, "PLACEMENT -- sv_fetch");
      rc = 0;
    }
    if (got <= 0) break;
    row(c);
  }
  sv_close_cursor(c);
  return rc;
}

// Adds a zero-filled record to an array that grows by doubling; the new
// record, or none without memory.
template <typename T>
T* append(T** items, long* count, long* capacity) {
  if (*count == *capacity) {
    const long more = *capacity ? *capacity * 2 : 64;
    T* grown = static_cast<T*>(realloc(*items, sizeof(T) * static_cast<size_t>(more)));
    if (!grown) return nullptr;
    *items = grown;
    *capacity = more;
  }
  T* item = &(*items)[(*count)++];
  memset(item, 0, sizeof *item);
  return item;
}

int read_segments(Check* k) {
  static const char* const columns[] = {"SEGTYPE", "SEGSEGMENT", "SEGELEMCNT", nullptr};
  return each_row("TYPE", columns, "SELECT SEGTYPE, SEGSEGMENT, SEGELEMCNT FROM TYPE", [k](SvCursor* c) {
    char type[9], segment[10], count[10];
    cd_column_text(c, 0, type, sizeof type);
    cd_column_text(c, 1, segment, sizeof segment);
    cd_column_text(c, 2, count, sizeof count);
    const long n = alloc_number(segment);
    if (n < 0) return;  // no tag can have this segment
    Segment* s = append(&k->segments, &k->nsegments, &k->segments_room);
    if (!s) tabmill_fatal("NOMEM", "");
    s->number = n;
    s->count = alloc_number(count);
    snprintf(s->type, sizeof s->type, "%s", type);
  });
}

const Segment* find_segment(const Check* k, long number) {
  for (long i = 0; i < k->nsegments; ++i)
    if (k->segments[i].number == number) return &k->segments[i];
  return nullptr;
}

// Reads every record of ct/object.<ext> once: the check looks up every
// placed tag, and a table file holds up to a few times 65 535 records.
Recorded load_records(const char* app_dir, const char* ext) {
  Recorded r{};
  CtFile ct{};
  const int opened = object_open_ext(&ct, app_dir, ext);
  if (opened != CT_OK) {
    // No object table yet is an answer (a damaged one is placed anew); one
    // that cannot be opened or read is none.
    if ((opened == CT_EOPEN && errno != ENOENT) || opened == CT_EREAD) {
      char what[32];
      snprintf(what, sizeof what, "ct/object.%s", ext);
      tabmill_step_error("LOOKFAIL", what);
    }
    return r;
  }
  uint32_t total = 0;
  if (object_count(&ct, &total) == 0 && total > 0)
    r.records = static_cast<Record*>(malloc(sizeof(Record) * total));
  constexpr uint32_t kChunk = 256;
  uint8_t* raw = static_cast<uint8_t*>(malloc(size_t{kChunk} * OBJECT_RECORD_SIZE));
  if (!raw) {
    free(r.records);
    r.records = nullptr;
  }
  for (uint32_t first = 0; r.records && first < total; first += kChunk) {
    const uint32_t n = total - first < kChunk ? total - first : kChunk;
    if (object_read_range(&ct, raw, first, n) != 0) {
      tabmill_step_error("LOOKFAIL", "ct/object.ct");
      free(r.records);
      r.records = nullptr;
      break;
    }
    for (uint32_t i = 0; i < n; ++i) {
      ObjectRecord o{};
      object_record_decode(&o, raw + size_t{i} * OBJECT_RECORD_SIZE);
      Record* rec = &r.records[first + i];
      memcpy(rec->name, o.name, sizeof rec->name);
      rec->segment = o.segment;
      rec->offset = o.offset;
      rec->count = object_element_count(o.dimensions);
    }
  }
  free(raw);
  if (r.records) r.count = total;
  ct_close(&ct);
  return r;
}

// The element count of the tag's record at its present address, or -1
// when the table has no such record.
long recorded_room(const Recorded* table, const Placed* t) {
  uint32_t low = 0, high = table->count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const Record* r = &table->records[middle];
    const int c = object_name_cmp(t->name, r->name);
    if (c == 0) return r->segment == t->segment && r->offset == t->offset ? r->count : -1;
    if (c < 0) high = middle;
    else low = middle + 1;
  }
  return -1;
}

void judge(Check* k, Placed* t) {
  const Segment* s = find_segment(k, t->segment);
  t->room = recorded_room(&k->pending, t);
  if (t->room < 0) t->room = recorded_room(&k->active, t);
  if (t->room < 0) t->room = t->count;
  if (!s || strcmp(s->type, t->type) != 0) t->move = NEW_TYPE;
  else if (t->count > t->room) t->move = GREW;
  else t->move = STAYS;
}

void print_dimension(const char* name, long segment, long offset, const char* dimen) {
  fflush(stdout);  // traces printed before stay in order with this line
  char line[512];
  msg_format(line, sizeof line, msg_get("PLACEDIM"), name, segment, offset, dimen);
  fprintf(stderr, "%s\n", line);
}

// A dimension text that gives no element or too many, or an unplaced
// tag's text that gives no count: named with what the text must be.
void print_elements(const char* name, const char* dimen, long code) {
  fflush(stdout);  // traces printed before stay in order with this line
  char line[512];
  msg_format(line, sizeof line, msg_get("PLACEELEM"), name, dimen, gendef_dimension_rule(code));
  fprintf(stderr, "%s\n", line);
}

// The texts and values of one OBJECT row that every tag needs, placed or
// not (it is placed by this run when a table refers to it): a dimension
// text of 1 to 65534 elements, and a default value and message length
// that fit its type. Each fault is named and counted; 0 when the row has
// none.
int check_texts(Check* k, const char* name, const char* type, const char* dimen, long count,
                bool placed, long seg, long off, const char* def, const char* msglen) {
  int faults = 0;
  if (count < 1) {
    // A placed tag's text that gives no count keeps its own message.
    if (placed && count == OBJ_DIM_TEXT) {
      print_dimension(name, seg, off, dimen);
      ++k->unread_dimensions;
    } else {
      print_elements(name, dimen, count);
      ++k->bad_elements;
    }
    ++faults;
  }
  if (def && gendef_check_default(name, type, def, msglen, msg_get("PLACEVALUE")) != 0) {
    ++k->bad_values;
    ++faults;
  }
  return faults;
}

int read_tags(Check* k) {
  static const char* const columns[] = {"TAGNAME", "TAGTYPE", "TAGSEGMENT", "TAGOFFSET", "TAGDIMEN",
                                        "TAGDEFAULT", "TAGMSGLEN", nullptr};
  // The default values are checked when OBJECT has them (the object tables
  // need them, a table file does not).
  static const char* const value_columns[] = {"TAGDEFAULT", "TAGMSGLEN", nullptr};
  const bool values = missing_column("OBJECT", value_columns) == nullptr;
  const char* text = values ? "SELECT TAGNAME, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN, TAGDEFAULT, "
                              "TAGMSGLEN FROM OBJECT"
                            : "SELECT TAGNAME, TAGTYPE, TAGSEGMENT, TAGOFFSET, TAGDIMEN FROM OBJECT";
  return each_row("OBJECT", columns, text, [k, values](SvCursor* c) {
    char name[33], type[9], segment[10], offset[10], dimen[32], def[96], msglen[10];
    cd_column_text(c, 0, name, sizeof name);
    cd_column_text(c, 1, type, sizeof type);
    cd_column_text(c, 2, segment, sizeof segment);
    cd_column_text(c, 3, offset, sizeof offset);
    cd_column_text(c, 4, dimen, sizeof dimen);
    if (values) {
      cd_column_text(c, 5, def, sizeof def);
      cd_column_text(c, 6, msglen, sizeof msglen);
    }
    const long seg = alloc_number(segment);
    const long off = alloc_number(offset);
    const long count = object_element_count(dimen);
    // Unplaced, or a row the allocator reports when a table names it.
    const bool placed = !(alloc_blank(segment) || alloc_blank(offset) || alloc_blank(type) ||
                          seg < 0 || seg > 0xFFFF || off < 0 || off > 0xFFFF);
    // A text that gives no count, no element or too many would give the tag
    // storage for another count than its default values, or none (so that
    // it would share the next tag's address); a value that does not fit
    // would end the run after its table files were written. Named, and the
    // run refused before anything is written.
    if (check_texts(k, name, type, dimen, count, placed, seg, off, values ? def : nullptr, msglen) >
            0 ||
        !placed || k->values_only)
      return;
    Placed* t = append(&k->tags, &k->ntags, &k->tags_room);
    if (!t) tabmill_fatal("NOMEM", "");
    snprintf(t->name, sizeof t->name, "%s", name);
    snprintf(t->type, sizeof t->type, "%s", type);
    t->segment = seg;
    t->offset = off;
    t->count = count;
    judge(k, t);
  });
}

// Tags that stay first, by segment and offset; then the others by name.
int by_storage(const void* a, const void* b) {
  const Placed* x = static_cast<const Placed*>(a);
  const Placed* y = static_cast<const Placed*>(b);
  if ((x->move == STAYS) != (y->move == STAYS)) return x->move == STAYS ? -1 : 1;
  if (x->move != STAYS) return strcmp(x->name, y->name);
  if (x->segment != y->segment) return x->segment < y->segment ? -1 : 1;
  if (x->offset != y->offset) return x->offset < y->offset ? -1 : 1;
  return strcmp(x->name, y->name);
}

void print_key(const char* key, const Placed* a, const Placed* b, long count, long segment) {
  fflush(stdout);  // traces printed before stay in order with this line
  char line[512];
  if (b)
    msg_format(line, sizeof line, msg_get(key), a->name, a->segment, a->offset, a->count, b->name,
               b->segment, b->offset, b->count);
  else
    msg_format(line, sizeof line, msg_get(key), a->name, a->segment, a->offset, a->count, count,
               segment);
  fprintf(stderr, "%s\n", line);
}

// Walks the tags that stay (sorted by storage): the number of pairs that
// share storage and of tags past their segment's count, each printed.
long find_overlaps(const Check* k) {
  long faults = 0;
  const Placed* furthest = nullptr;  // the tag reaching furthest in the segment
  for (long i = 0; i < k->ntags && k->tags[i].move == STAYS; ++i) {
    const Placed* t = &k->tags[i];
    if (furthest && furthest->segment != t->segment) furthest = nullptr;
    if (furthest && t->offset < furthest->offset + furthest->count) {
      print_key("OVERLAP", furthest, t, 0, 0);
      ++faults;
    }
    const Segment* s = find_segment(k, t->segment);
    if (s && s->count >= 0 && t->offset + t->count > s->count) {
      print_key("PASTCOUNT", t, nullptr, s->count, s->number);
      ++faults;
    }
    if (!furthest || t->offset + t->count > furthest->offset + furthest->count) furthest = t;
  }
  return faults;
}

void say_new(const Placed* t, const TagAddress& a) {
  if (cd_verbosity() < 1) return;
  char line[512];
  if (t->move == NEW_TYPE)
    msg_format(line, sizeof line, msg_get("PLACETYPE"), t->name, t->type, t->segment, t->offset,
               static_cast<int>(a.segment), static_cast<int>(a.offset));
  else
    msg_format(line, sizeof line, msg_get("PLACEGROW"), t->name, t->room, t->count, t->segment,
               t->offset, static_cast<int>(a.segment), static_cast<int>(a.offset));
  fputs(line, stdout);
}

void end_check(Check* k) {
  free(k->pending.records);
  free(k->active.records);
  free(k->segments);
  free(k->tags);
}

// The fingerprint of the files the check reads: a 64-bit hash over the
// bytes of each (four lanes of 8-byte words, a round as in XXH64), its size
// and whether it is there. Equal fingerprints stand for equal content
// whatever the files' times.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr size_t kBlock = 64 * 1024;  // a multiple of the 32 bytes of a round

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

uint64_t round_of(uint64_t acc, uint64_t word) { return rotl(acc + word * kPrime2, 31) * kPrime1; }

// A word in the machine's own order: the fingerprint is only ever compared
// on the machine that keeps it (elsewhere a mismatch only runs the check).
uint64_t word_at(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

struct Hash {
  uint64_t lanes[4];
  uint64_t tail;  // the bytes after the last full round
  uint64_t size;
};

void hash_bytes(Hash* h, const uint8_t* p, size_t n) {
  // The lanes in locals: the bytes may alias the record.
  uint64_t a = h->lanes[0], b = h->lanes[1], c = h->lanes[2], d = h->lanes[3];
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = round_of(a, word_at(p + i));
    b = round_of(b, word_at(p + i + 8));
    c = round_of(c, word_at(p + i + 16));
    d = round_of(d, word_at(p + i + 24));
  }
  h->lanes[0] = a;
  h->lanes[1] = b;
  h->lanes[2] = c;
  h->lanes[3] = d;
  for (; i < n; ++i) h->tail = (h->tail ^ p[i]) * kPrime1;
  h->size += n;
}

// Adds one file (named in the system's own terms) to the fingerprint: 0,
// or -1 when it could not be read through (a missing file is not that).
int hash_file(Hash* h, const char* text) {
  char real[PATH_FULL_SIZE];
  if (path_resolve_text(text, real, sizeof real) != 0) return -1;
  const int fd = open(real, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    h->tail = round_of(h->tail, errno == ENOENT ? 1 : 2);
    return errno == ENOENT ? 0 : -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(kBlock));
  int rc = buf ? 0 : -1;
  while (rc == 0) {
    // Full blocks but the last, so that the rounds run over the whole file.
    size_t got = 0;
    while (got < kBlock) {
      const ssize_t n = read(fd, buf + got, kBlock - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = -1;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (rc == 0) hash_bytes(h, buf, got);
    if (got < kBlock) break;
  }
  free(buf);
  close(fd);
  // The end of one file: its size goes in, so that no two files run on.
  h->tail = round_of(h->tail, h->size);
  h->size = 0;
  return rc;
}

// The fingerprint text of OBJECT, TYPE and ct/object.ct as they are now;
// 0, or -1 when a file could not be read.
int fingerprint(const char* app_dir, const CheckFiles* files, char* out, size_t size) {
  Hash h = {{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}, 0, 0};
  char object_ct[PATH_FULL_SIZE];
  if (snprintf(object_ct, sizeof object_ct, "%s/ct/object.ct", app_dir) >= static_cast<int>(sizeof object_ct))
    return -1;
  for (const char* file : {files->object, files->type, static_cast<const char*>(object_ct)})
    if (hash_file(&h, file) != 0) return -1;
  const uint64_t v = rotl(h.lanes[0], 1) + rotl(h.lanes[1], 7) + rotl(h.lanes[2], 12) + rotl(h.lanes[3], 18);
  snprintf(out, size, "%s %016llx%016llx\n", kCheckedTag, static_cast<unsigned long long>(v),
           static_cast<unsigned long long>(h.tail));
  return 0;
}

int kept_name(const char* app_dir, char* real, size_t size) {
  char text[PATH_FULL_SIZE];
  return snprintf(text, sizeof text, "%s/%s", app_dir, kCheckedFile) < static_cast<int>(sizeof text) &&
                 path_resolve_text(text, real, size) == 0
             ? 0
             : -1;
}

// Whether the tags stand as a successful off-line run left them after it
// checked them or placed them: OBJECT, TYPE and ct/object.ct hold what
// they held then, byte for byte (the fingerprint kept with that run). A
// pending ct/object.cto (on-line) is not judged this way: the check runs.
bool unchanged_since_last_run(const char* app_dir, int online, const CheckFiles* files) {
  if (!files) return false;
  char file[PATH_FULL_SIZE];
  if (online) {
    timespec pending{};
    snprintf(file, sizeof file, "%s/ct/object.cto", app_dir);
    if (tg_file_time(file, &pending) == 0) return false;
  }
  char real[PATH_FULL_SIZE];
  char kept[128] = "";
  char now[128];
  // A record or a file that cannot be read leaves the check to run, and
  // fails the run: a look it relied on was not made.
  FILE* f = kept_name(app_dir, real, sizeof real) == 0 ? fopen(real, "r") : nullptr;
  if (!f) {
    if (errno != ENOENT) tabmill_step_error("LOOKFAIL", kCheckedFile);
    return false;
  }
  const ReadRc read_kept = rd_line(f, kept, sizeof kept);
  fclose(f);
  if (read_kept == RD_ERROR) tabmill_step_error("LOOKFAIL", kCheckedFile);
  if (read_kept != RD_DATA) return false;
  if (fingerprint(app_dir, files, now, sizeof now) != 0) {
    tabmill_step_error("LOOKFAIL", "OBJECT, TYPE or ct/object.ct");
    return false;
  }
  return strcmp(kept, now) == 0;
}

}  // namespace

int placement_files(const char* app_dir, CheckFiles* files) {
  return ctlist_data_path(app_dir, "OBJECT", files->object, sizeof files->object) == 0 &&
                 ctlist_data_path(app_dir, "TYPE", files->type, sizeof files->type) == 0
             ? 0
             : -1;
}

int placement_keep_checked(const char* app_dir, const CheckFiles* files) {
  char real[PATH_FULL_SIZE];
  char now[128];
  char kept[128] = "";
  if (kept_name(app_dir, real, sizeof real) != 0) return -1;
  // Nothing that could be judged: the next run checks. A file that could
  // not be read fails the run all the same.
  if (!files) return afile_remove(real) == AFILE_OK ? 0 : -1;
  if (fingerprint(app_dir, files, now, sizeof now) != 0) return -1;
  FILE* f = fopen(real, "r");
  if (!f && errno != ENOENT) return -1;
  if (f) {
    const bool bad = rd_line(f, kept, sizeof kept) == RD_ERROR;
    fclose(f);
    if (bad) return -1;
  }
  if (strcmp(kept, now) == 0) return 0;
  return afile_replace(real, now, strlen(now), AFILE_MODE_TARGET, 0) == AFILE_OK ? 0 : -1;
}

int placement_unchanged(const char* app_dir, int online, const CheckFiles* files) {
  return unchanged_since_last_run(app_dir, online, files) ? 1 : 0;
}

PlacementResult placement_check(const char* app_dir, int online, int values_only) {
  Check k{};
  k.values_only = values_only != 0;
  if (online && !values_only) k.pending = load_records(app_dir, "cto");
  if (!values_only) k.active = load_records(app_dir, "ct");
  // An unreadable table is reported; the steps that read it fail too.
  if ((!values_only && read_segments(&k) == 0) || read_tags(&k) == 0) {
    end_check(&k);
    return PLACEMENT_UNREAD;
  }
  if (k.ntags > 0) qsort(k.tags, static_cast<size_t>(k.ntags), sizeof(Placed), by_storage);
  const long overlaps = find_overlaps(&k);
  if (k.unread_dimensions > 0 || k.bad_elements > 0 || k.bad_values > 0 || overlaps > 0) {
    end_check(&k);
    if (k.unread_dimensions > 0) return PLACEMENT_DIMENSION;
    if (k.bad_elements > 0) return PLACEMENT_ELEMENTS;
    return k.bad_values > 0 ? PLACEMENT_VALUE : PLACEMENT_OVERLAP;
  }
  PlacementResult rc = PLACEMENT_OK;
  for (long i = 0; i < k.ntags; ++i) {
    const Placed* t = &k.tags[i];
    if (t->move == STAYS) continue;
    TagAddress a{};
    if (alloc_place_anew(t->name, &a) != 1) {
      // The allocator printed why only at a verbosity above 0.
      tabmill_warning("PLACENOADDR", t->name);
      rc = PLACEMENT_NO_ADDRESS;
      continue;
    }
    say_new(t, a);
  }
  end_check(&k);
  return rc;
}
