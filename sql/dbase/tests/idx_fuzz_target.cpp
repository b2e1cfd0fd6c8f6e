// Fuzz target for the index file reader: the input is an index file for a
// fixed table of 40 records (made once per process in a temporary folder).
// Before it is opened, the input's table stamp is set to the table's and
// its header and page checksums made right whenever the input has a header,
// so that inputs reach the tag definitions and the trees of pages instead
// of stopping at an out-of-step stamp or a checksum. Whatever the bytes,
// opening must end in tags that agree with the records (read as saved, or
// rebuilt) or in a refusal, never in a crash, and a second open must read
// what the first left.
//
// With KX_IDX_FUZZ_SEED_DIR set, the first call writes seed files there (a
// good index file and a few damaged ones).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/dbase/dbkindex.h"

namespace {

const DbfFieldSpec kFields[] = {
    {"NAME", 'C', 8, 0}, {"QTY", 'N', 6, 0}, {"WHEN", 'D', 14, 0}, {"OK", 'L', 1, 0}, {nullptr, 0, 0, 0},
};
const DbkTagSpec kTags[] = {
    {"BYNAME", "NAME", "", 0, 0},
    {"BYQTY", "QTY", "", E4UNIQUE, 0},
    {"COMBO", "NAME+STR(QTY,6,0)+DTOS(WHEN)", "", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

int quiet(DbkContext*, int code, const char* const*) { return code; }

struct Setup {
  std::string dir, dbf, mdx;
  bool ok = false;
};

Setup g_setup;

// The temporary folder goes when the process ends.
void remove_setup() {
  if (g_setup.dir.empty()) return;
  unlink(g_setup.dbf.c_str());
  unlink(g_setup.mdx.c_str());
  unlink((g_setup.mdx + ".new").c_str());
  rmdir(g_setup.dir.c_str());
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t fnv(const char* p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 16777619u;
  }
  return h;
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void write_seeds(const Setup& s, const char* out) {
  const std::string good = read_file(s.mdx);
  const std::string dir = out;
  const size_t start = get32(good, 48);  // page 0
  write_file(dir + "/good.mdx", good);
  std::string dirty = good;
  dirty[10] = 1;
  write_file(dir + "/dirty.mdx", dirty);
  write_file(dir + "/header-only.mdx", good.substr(0, 64));
  write_file(dir + "/short-page.mdx", good.substr(0, good.size() - 7));
  // Damage a page after its checksum is made right again, so that the
  // reader's checks of the fields stop it, not the checksum.
  const auto page = [&](const char* name, size_t at, char value) {
    std::string b = good;
    const size_t pg = start + (at / 4096) * 4096;
    b[start + at] = value;
    put32(b, pg, fnv(b.data() + pg + 4, 4092));
    write_file(dir + "/" + name, b);
  };
  page("bad-level.mdx", 8, 7);                // a leaf claiming to be internal
  page("bad-tag.mdx", 9, 2);                  // the page of another tag
  page("bad-count.mdx", 11, 0x7f);            // more entries than fit
  page("bad-pageno.mdx", 4, 3);               // another page's number
  page("bad-rec.mdx", 16 + 8, 0x7f);          // a record past the table's end
  page("bad-order.mdx", 16, '\x7f');          // the first key above the second
  std::string root = good;
  put32(root, 64, 99);                        // a root past the last page
  write_file(dir + "/bad-root.mdx", root);
}

const Setup& setup() {
  Setup& s = g_setup;
  static bool done = false;
  if (done) return s;
  done = true;
  const char* base = getenv("TMPDIR");
  std::string buf = std::string(base && *base ? base : "/tmp") + "/idxfuzz.XXXXXX";
  if (!mkdtemp(buf.data())) return s;
  s.dir = buf.c_str();
  atexit(remove_setup);
  s.dbf = s.dir + "/t.dbf";
  s.mdx = s.dir + "/t.mdx";
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = quiet;
  DbfData* d = dbf_create(&ctx, s.dbf.c_str(), kFields);
  if (!d) return s;
  char name[16], when[16];
  for (int i = 1; i <= 40; ++i) {
    dbf_append_start(d);
    dbf_blank(d);
    snprintf(name, sizeof name, "n%d", (i * 7) % 13);
    snprintf(when, sizeof when, "2024%02d%02d", 1 + i % 12, 1 + i % 28);
    fld_assign(dbf_field(d, 1), name);
    fld_assign_long(dbf_field(d, 2), i * 3);
    fld_assign(dbf_field(d, 3), when);
    fld_assign_char(dbf_field(d, 4), i % 2 ? 'T' : 'F');
    if (dbf_append(d) < 0) return s;
  }
  s.ok = idx_create(d, s.mdx.c_str(), kTags) != nullptr && dbf_close(d) == 0;
  dbk_close_all(&ctx);
  if (s.ok && getenv("KX_IDX_FUZZ_SEED_DIR")) write_seeds(s, getenv("KX_IDX_FUZZ_SEED_DIR"));
  return s;
}

// The input with the table's stamp and a right header checksum, when it
// has a header of the current layout whose tag table and definitions fit.
std::string in_step(std::string b, DbfData* d) {
  if (b.size() < 64 || memcmp(b.data(), "TAVMDX\r\n", 8) != 0 || b[8] != 3 || b[9] != 0) return b;
  int64_t size = 0, sec = 0;
  int32_t nsec = 0;
  if (dbf_stamp(d, &size, &sec, &nsec) != 0) return b;
  for (int i = 0; i < 8; ++i) {
    b[16 + i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
    b[24 + i] = static_cast<char>(static_cast<uint64_t>(sec) >> (8 * i));
  }
  put32(b, 32, static_cast<uint32_t>(nsec));
  put32(b, 36, static_cast<uint32_t>(dbf_record_count(d)));
  const size_t body = 8 * (static_cast<uint8_t>(b[12]) | static_cast<size_t>(static_cast<uint8_t>(b[13])) << 8) +
                      get32(b, 44);
  if (body <= b.size() - 64) put32(b, 60, fnv(b.data() + 64, body, fnv(b.data() + 12, 48)));
  // Every whole page gets a right checksum, so that inputs reach the checks
  // of the pages' fields and of the trees they make.
  const size_t start = get32(b, 48);
  for (size_t at = start; start >= 64 && at + 4096 <= b.size() && at >= start; at += 4096)
    put32(b, at, fnv(b.data() + at + 4, 4092));
  return b;
}

// Opens the index and walks every tag; 1 when it opened.
int open_and_walk(DbkContext* ctx, const Setup& s, const std::string* bytes) {
  DbfData* d = dbf_open(ctx, s.dbf.c_str());
  if (!d) return 0;
  // A new file (a new inode) for each input, as another writer would put
  // it: the tags this process kept from the last close must give way.
  if (bytes && write_file(s.mdx + ".new", in_step(*bytes, d))) rename((s.mdx + ".new").c_str(), s.mdx.c_str());
  DbkIndex* ix = idx_open(d, s.mdx.c_str());
  if (ix) {
    for (DbkTag* t = idx_tag_first(ix); t; t = idx_tag_next(ix, t)) {
      int32_t recs[64];
      const int32_t n = idx_tag_records(t, recs, 64);
      if (n > 40) abort();  // a tag holds at most one key per record
      if (n < 0) {
        // The one refusal after an open: a damaged page made the kit rebuild
        // the index from the records, and a tag the file calls unique cannot
        // hold them (the file's definitions do not fit the table). The kit
        // names that tag as the one that refused.
        bool named = false;
        for (DbkTag* x = idx_tag_first(ix); x; x = idx_tag_next(ix, x)) named |= idx_tag_rejected(x) != 0;
        if (n != E4UNIQUE || !named) abort();
        break;
      }
      idx_select(d, t);
      for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) {
      }
    }
  }
  dbf_close(d);
  return ix ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = setup();
  if (!s.ok) return 0;
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (open_and_walk(&ctx, s, &bytes)) {
    // What the first open left (read as it was, or rebuilt) opens again.
    if (!open_and_walk(&ctx, s, nullptr)) abort();
  }
  dbk_close_all(&ctx);
  return 0;
}
