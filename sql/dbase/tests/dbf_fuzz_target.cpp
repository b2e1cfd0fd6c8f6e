// Fuzz target for the data file reader: the header and field descriptors
// read when a table opens, and read again by a lock after the file was
// written over in place (a backup put back, another table's file copied
// over it, by hand or by another tool). The input is two files: its first
// two bytes (little-endian) give the length of the first, the rest is the
// second. The first is put in place as a new file and opened; its records
// are read under a shared lock. The second, when there is one, is written
// over it in place (the same inode, truncated, as cp does), and the next
// lock either refuses it or reads it afresh: then its records are read
// again, and none lies beyond the file. Whatever the bytes, never a crash
// and never a read outside the file or a buffer.
//
// With KX_DBF_FUZZ_SEED_DIR set, the first call writes seed files there
// (a table over itself, over its backup of another mark, over a copy with
// its mark zeroed, over a table of other fields of the same lengths, and
// damaged headers).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/dbase/dbkit.h"

namespace {

int quiet(DbkContext*, int code, const char* const*) { return code; }

std::string g_dir, g_path;

// The temporary folder goes when the process ends.
void remove_dir() {
  if (g_dir.empty()) return;
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");  // truncated in place when it exists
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

// A table of three records with fields `fields`, as the kit writes it.
std::string table_bytes(const DbfFieldSpec* fields, const char* text) {
  const std::string path = g_dir + "/seed.dbf";
  unlink(path.c_str());
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = quiet;
  DbfData* d = dbf_create(&ctx, path.c_str(), fields);
  if (!d) return "";
  for (int i = 1; i <= 3; ++i) {
    dbf_append_start(d);
    dbf_blank(d);
    fld_assign(dbf_field(d, 1), text);
    fld_assign_long(dbf_field(d, 2), i * 7);
    if (dbf_append(d) < 0) break;
  }
  dbf_close(d);
  dbk_close_all(&ctx);
  std::string bytes = read_file(path);
  unlink(path.c_str());
  return bytes;
}

std::string pair(const std::string& first, const std::string& second) {
  std::string s;
  s += static_cast<char>(first.size() & 0xFF);
  s += static_cast<char>((first.size() >> 8) & 0xFF);
  return s + first + second;
}

void write_seeds(const char* out) {
  static const DbfFieldSpec kSame[] = {{"NAME", 'C', 8, 0}, {"QTY", 'N', 6, 0}, {nullptr, 0, 0, 0}};
  static const DbfFieldSpec kOther[] = {{"NOTE", 'C', 8, 0}, {"QTY", 'N', 6, 0}, {nullptr, 0, 0, 0}};
  const std::string table = table_bytes(kSame, "pump");
  const std::string backup = table_bytes(kSame, "valve");  // another mark
  const std::string other = table_bytes(kOther, "pump");
  if (table.size() < 64 || backup.size() < 64 || other.size() < 64) return;
  std::string zeroed = table;
  zeroed.replace(20, 8, std::string(8, '\0'));
  std::string more = table;
  more[4] = 9;  // counts more records than the file holds
  std::string longer = table;
  longer[8] = static_cast<char>(0xFF);  // a header beyond the file
  const std::string dir = out;
  write_file(dir + "/alone.dbf", pair(table, ""));
  write_file(dir + "/itself.dbf", pair(table, table));
  write_file(dir + "/backup.dbf", pair(table, backup));
  write_file(dir + "/zeroed.dbf", pair(table, zeroed));
  write_file(dir + "/other-fields.dbf", pair(table, other));
  write_file(dir + "/more-records.dbf", pair(table, more));
  write_file(dir + "/long-header.dbf", pair(table, longer));
  write_file(dir + "/cut.dbf", pair(table, table.substr(0, 40)));
  write_file(dir + "/no-end.dbf", pair(table, table.substr(0, 64)));
}

bool setup() {
  static int done = 0;
  if (done) return done > 0;
  done = -1;
  const char* base = getenv("TMPDIR");
  std::string buf = std::string(base && *base ? base : "/tmp") + "/dbffuzz.XXXXXX";
  if (!mkdtemp(buf.data())) return false;
  g_dir = buf.c_str();
  g_path = g_dir + "/t.dbf";
  atexit(remove_dir);
  if (getenv("KX_DBF_FUZZ_SEED_DIR")) write_seeds(getenv("KX_DBF_FUZZ_SEED_DIR"));
  done = 1;
  return true;
}

// Reads every record under a shared lock; false when the lock refused the
// file.
bool read_all(DbfData* d) {
  if (dbf_lock(d, DBF_LOCK_SHARED) != 0) return false;
  struct stat st {};
  if (stat(g_path.c_str(), &st) != 0) abort();
  // Every record counted lies within the file.
  const int64_t count = dbf_record_count(d);
  const int64_t len = dbf_record_length(d);
  if (count < 0 || len < 1 || count * len > static_cast<int64_t>(st.st_size)) abort();
  unsigned sum = 0;
  int32_t seen = 0;
  for (int rc = dbf_top(d); rc == 0; rc = dbf_skip(d, 1)) {
    for (int i = 1; i <= dbf_field_count(d); ++i) {
      DbfField* f = dbf_field(d, i);
      const char* p = fld_ptr(f);
      for (int j = 0; j < fld_len(f); ++j) sum += static_cast<unsigned char>(p[j]);
    }
    if (++seen > count) abort();
  }
  dbf_release(d);
  return sum != 1;  // the sum only keeps the reads
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!setup() || size < 2) return 0;
  const size_t first = data[0] | static_cast<size_t>(data[1]) << 8;
  if (first > size - 2) return 0;
  const std::string a(reinterpret_cast<const char*>(data) + 2, first);
  const std::string b(reinterpret_cast<const char*>(data) + 2 + first, size - 2 - first);
  // A new file (a new inode) for the first.
  unlink(g_path.c_str());
  if (!write_file(g_path, a)) return 0;
  DbkContext ctx;
  dbk_init(&ctx);
  ctx.error_hook = quiet;
  ctx.locking = 1;
  DbfData* d = dbf_open(&ctx, g_path.c_str());
  if (d && read_all(d) && !b.empty()) {
    if (write_file(g_path, b)) {
      read_all(d);
      read_all(d);  // a refusal holds, a file read afresh reads again
    }
  }
  dbk_close_all(&ctx);
  return 0;
}
