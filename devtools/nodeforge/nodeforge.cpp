// NODEFORGE, the device table generator (started as "kelpforge" for the KT
// card variant): turns the device configuration table ("netdtl.ct" or
// "ktdtl.ct") into the port, logical-station and section definition files.
//
// One run: start -> regeneration check -> station table present? -> delete
// old files -> station table
// (port and logical-station files) -> DTL library opened -> every device
// table -> DTL library closed -> end.
//
// A run's files are one change: the old files are removed and the new ones
// written under a change set (common/base/atomicfile), so that a run whose
// read, write or look at a file failed puts every file back as it found it.
// The logical-station file, which the up-to-date check compares, goes
// first and comes back last: a run killed midway leaves none, and the next
// run generates everything again. Each run first sweeps the temporary
// files that killed runs left in the definition folder.
//
// Exit status: 0 when no error text was printed; 1 when a tag, packet,
// table or file was left out, stations were duplicated, the station step
// failed, the configuration table has no station table (then nothing is
// deleted) or a directory is missing; 255 for the fatal cases (the table
// walk cannot open the configuration table, a port or logical-station file
// cannot be written, memory ran out). Texts go to standard output.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <errno.h>

#include "common/base/atomicfile.h"
#include "common/base/progopt.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "devtools/dtl/dtl32.h"
#include "devtools/dtl/forge.h"
#include "devtools/nodeforge/deffiles.h"

namespace {

constexpr int FORGE_FATAL = -1;
constexpr uint32_t KT_MAX_PORTS = 1000;
constexpr uint16_t TYPE_S = 'S';
constexpr uint16_t TYPE_A = 'A';

struct NodeForge {
  int kt = 0;
  const char* stem = "ntl";
  const char* table = "netdtl";
  const char* program = "nodeforge";
  int verbose = 0;
  int regen = 0;
  std::string app, home, ct_dir, dct_dir, bin_dir;
  ForgeCtx ctx{};
  DefWriter writer{};
  int status = 0;  // 0, 1 or FORGE_FATAL
  // A read, write or look at a file failed: the run's changes are undone.
  bool io_failed = false;
  // The logical-station file's heads, written when the run ends.
  bool lsta_pending = false;
  std::vector<uint8_t> lsta;
  uint32_t lsta_count = 0;
  size_t lsta_stride = 0;
};

// A file the run needed could not be read, written or looked at.
void io_fail(NodeForge* f, int rc) {
  f->io_failed = true;
  if (f->status != FORGE_FATAL) f->status = rc == FORGE_FATAL ? FORGE_FATAL : 1;
}

void fail(NodeForge* f, int rc) {
  if (rc == FORGE_FATAL)
    f->status = FORGE_FATAL;
  else if (rc != 0 && f->status == 0)
    f->status = 1;
}

// Modification time of a system path text at full resolution: 1, 0 when
// it does not exist, -1 when it could not be looked at.
int file_time(const std::string& text, struct timespec* t) {
  char real[PATH_TEXT_SIZE];
  struct stat st;
  if (path_resolve_text(text.c_str(), real, sizeof real) != 0) return -1;
  if (stat(real, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  *t = st.st_mtim;
  return 1;
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// 1 regenerate, 0 up to date (or no table: nothing to generate). A file
// that cannot be looked at is no answer: the program's or the logical-
// station file's regenerates, the table's fails the run by name.
int forge_needs_regen(NodeForge* f, const char* table) {
  struct timespec prog, ct, lsta;
  // The installed program has no ".exe"; a site's own copy with it wins.
  const int exe = file_time(f->bin_dir + "/" + f->program + ".exe", &prog);
  if (exe != 1 && (exe < 0 || file_time(f->bin_dir + "/" + f->program, &prog) != 1)) return 1;
  const int have_ct = file_time(f->ct_dir + "/" + table + ".ct", &ct);
  if (have_ct < 0) {
    printf("\n ***** ERROR : %s.ct could not be looked at: %s\n", table, strerror(errno));
    io_fail(f, 1);
    return 0;
  }
  if (have_ct == 0) {
    printf(" %s.ct not found: nothing to generate\n", table);
    return 0;
  }
  if (file_time(f->dct_dir + "/l" + f->stem + ".dct", &lsta) != 1) return 1;
  if (!time_before(prog, lsta)) return 1;
  return time_before(lsta, ct) ? 1 : 0;
}

// Removes a definition file under the run's change set; false (named)
// when it could not be removed.
bool remove_def_file(NodeForge* f, const std::string& text) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(text.c_str(), real, sizeof real) == 0 && afile_remove(real) == AFILE_OK) return true;
  printf("\n ***** ERROR : Could not remove %s: %s\n", text.c_str(), strerror(errno));
  io_fail(f, 1);
  return false;
}

// The old definition files go, the logical-station file first; a folder
// that cannot be read fails the run by name.
void delete_old_files(NodeForge* f) {
  if (!remove_def_file(f, f->dct_dir + "/l" + f->stem + ".dct")) return;
  const std::string pattern = f->dct_dir + "/?" + f->stem + "*.dct";
  PathObj* p = path_parse(nullptr, pattern.c_str());
  if (!p) {
    printf("\n ***** ERROR : Out of memory\n");
    fail(f, FORGE_FATAL);
    return;
  }
  bool matched = false;
  errno = 0;
  if (path_find_first(p) == 0) {
    do {
      if (p->kind == PATH_KIND_FILE) {
        matched = true;
        char name[PATH_TEXT_SIZE];
        if (!path_to_text(p, name, sizeof name) || !remove_def_file(f, name)) break;
      }
    } while (path_find_next(p) == 0);
    path_find_close(p);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    printf("\n ***** ERROR : Could not read the folder %s: %s\n", f->dct_dir.c_str(), strerror(errno));
    io_fail(f, 1);
  }
  if (!matched && !f->io_failed) {
    path_set_name(p, "");
    path_mkdirs(p);
  }
  path_free(p);
}

// Whether a temporary file's target is one of this variant's definition
// files ("?<stem>*.dct").
bool own_def_file(const char* name, void* arg) {
  const char* stem = static_cast<const char*>(arg);
  const size_t n = strlen(name);
  return n >= 8 && strncasecmp(name + 1, stem, 3) == 0 && strcasecmp(name + n - 4, ".dct") == 0;
}

// Sweeps what killed runs left in the definition folder: 0, or -1 (named)
// when the folder cannot be read.
int sweep_def_folder(NodeForge* f) {
  char real[PATH_TEXT_SIZE];
  if (path_resolve_text(f->dct_dir.c_str(), real, sizeof real) == 0 &&
      afile_sweep(real, own_def_file, const_cast<char*>(f->stem)) >= 0)
    return 0;
  printf("\n ***** ERROR : Could not read the folder %s: %s\n", f->dct_dir.c_str(), strerror(errno));
  return -1;
}

// Header block and records of the selected table into one buffer
// (zero-filled to at least `min_header` bytes of header); the total of
// header and record bytes, or 0 when the table has none. -1 on a bad read.
long read_ct_table(CtFile* ct, std::vector<uint8_t>* buf, size_t min_header) {
  const CtIndexEntry& e = ct->entry;
  const uint64_t total = e.header_size + static_cast<uint64_t>(e.record_size) * e.record_count;
  if (total == 0) return 0;
  if (total > 0x7FFFFFFF) return -1;
  const size_t header = e.header_size > min_header ? e.header_size : min_header;
  buf->assign(header + (total - e.header_size), 0);
  if (e.header_size && ct_read_table_header(ct, buf->data()) != CT_OK) return -1;
  if (e.record_count &&
      ct_read_records(ct, buf->data() + header, 0, e.record_count) != CT_OK)
    return -1;
  return static_cast<long>(total);
}

std::string entry_name(const CtIndexEntry& e) {
  char n[CT_NAME_LEN + 1];
  ct_get_text(n, reinterpret_cast<const uint8_t*>(e.name), CT_NAME_LEN);
  return n;
}

// Selects table i. An entry that the container refuses because its table
// runs past the end of the file is reported by its name and fails the run;
// nothing is ever sized from it. The container's code (CT_OK: selected).
int select_table(NodeForge* f, CtFile* ct, uint32_t i) {
  const int rc = ct_select_table(ct, i);
  if (rc == CT_EREAD) {
    printf("\n ***** ERROR : Bad read on file %s\n", entry_name(ct->entry).c_str());
    fail(f, 1);
  }
  return rc;
}

// Takes the station records into the station table and writes the
// logical-station and port files. 0 ready, 1 nothing to generate or failure.
int take_stations(NodeForge* f, std::vector<uint8_t>& raw, size_t stride, uint32_t count,
                  const std::vector<uint8_t>& s_header, const std::vector<uint8_t>& ports,
                  uint16_t port_count) {
  // The logical-station file is written when the run ends (see the top).
  f->lsta.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(stride * count));
  f->lsta_count = count;
  f->lsta_stride = stride;
  f->lsta_pending = true;
  int rc = write_port_def(&f->writer, s_header.data(), s_header.size(), ports.data(), port_count);
  if (rc != DEF_OK) {
    fail(f, rc);
    return 1;
  }
  if (count == 0) return 1;
  StationRec* recs = static_cast<StationRec*>(calloc(count, sizeof(StationRec)));
  if (!recs) {
    printf("\n ***** ERROR : Out of memory\n");
    fail(f, FORGE_FATAL);
    return 1;
  }
  for (uint32_t i = 0; i < count; ++i) station_decode(&recs[i], raw.data() + stride * i);
  const int dup = station_table_set(&f->ctx, recs, static_cast<uint16_t>(count));
  if (dup < 0) {
    printf("\n ***** ERROR : Out of memory\n");
    fail(f, FORGE_FATAL);
    return 1;
  }
  if (dup > 0) {
    printf("\n *****ERROR: Duplicate Station Definition found.\t\t\t\t\t   Logical Station "
           "%03u\n",
           static_cast<unsigned>(dup - 1));
    fail(f, 1);
    return 1;
  }
  return 0;
}

int read_station_table(NodeForge* f, const char* table) {
  CtFile ct{};
  const std::string name = std::string(table) + ".ct";
  if (ct_open(&ct, f->ct_dir.c_str(), name.c_str()) != CT_OK) {
    // A table that is not there leaves the old files removed; one that
    // could not be opened puts them back.
    const int err = errno;
    printf("\n ERROR: Unable to open %s.CT\n", table);
    if (err == ENOENT || err == ENOTDIR)
      fail(f, 1);
    else
      io_fail(f, 1);
    return 1;
  }
  uint32_t s_index = ct.table_count;
  for (uint32_t i = 0; i < ct.table_count; ++i)
    if (select_table(f, &ct, i) == CT_OK && ct.entry.type == TYPE_S) {
      s_index = i;
      break;
    }
  int answer = 1;
  std::vector<uint8_t> s_buf;
  if (s_index == ct.table_count || ct_select_table(&ct, s_index) != CT_OK) {
    ct_close(&ct);
    return 1;  // no S table: no stations
  }
  const CtIndexEntry s = ct.entry;
  const std::string s_name = entry_name(s);
  if (read_ct_table(&ct, &s_buf, 0) < 0) {
    printf("\n ***** ERROR : Bad read on file %s\n", s_name.c_str());
    fail(f, 1);
    ct_close(&ct);
    return 1;
  }
  const std::vector<uint8_t> s_header(s_buf.begin(), s_buf.begin() + s.header_size);
  if (!f->kt) {
    if (s.record_count == 0) {
      ct_close(&ct);
      return 1;
    }
    if (s.record_size < STATION_RECORD_SIZE || s.record_count > 65535) {
      printf("\n ***** ERROR : Bad CT file record size file : %s\n", s_name.c_str());
      fail(f, 1);
      ct_close(&ct);
      return 1;
    }
    std::vector<uint8_t> raw(s_buf.begin() + s.header_size, s_buf.end());
    const std::vector<uint8_t> port(PORT_ENTRY_SIZE, 0);
    answer = take_stations(f, raw, s.record_size, s.record_count, s_header, port, 1);
    ct_close(&ct);
    return answer;
  }
  // KT variant: port records, then the A tables behind the S table.
  if (s.record_count == 0) {
    ct_close(&ct);
    return 1;
  }
  if (s.record_size < PORT_RECORD_SIZE) {
    printf("\n ***** ERROR : Bad CT file record size file : %s\n", s_name.c_str());
    fail(f, 1);
    ct_close(&ct);
    return 1;
  }
  const uint32_t nports = s.record_count < KT_MAX_PORTS ? s.record_count : KT_MAX_PORTS;
  std::vector<PortRec> ports(nports);
  uint32_t largest = 0;
  for (uint32_t i = 0; i < nports; ++i) {
    port_decode(&ports[i], s_buf.data() + s.header_size + static_cast<size_t>(s.record_size) * i);
    if (ports[i].port == 0xFFFF) {
      printf("\n *****ERROR: Port number 65535 of port %s is out of range\n", ports[i].name);
      fail(f, 1);
      ct_close(&ct);
      return 1;
    }
    if (ports[i].port > largest) largest = ports[i].port;
  }
  std::vector<std::vector<uint8_t>> per_port(nports);
  uint32_t total = 0;
  for (uint32_t t = s_index + 1; t < ct.table_count; ++t) {
    if (select_table(f, &ct, t) != CT_OK || ct.entry.type != TYPE_A ||
        ct.entry.record_count == 0)
      continue;
    const CtIndexEntry a = ct.entry;
    const std::string a_name = entry_name(a);
    std::vector<uint8_t> a_buf;
    if (read_ct_table(&ct, &a_buf, PORT_NAME_SIZE + 1) < 0) {
      printf("\n ***** ERROR : Bad read on file %s\n", a_name.c_str());
      fail(f, 1);
      continue;
    }
    const size_t hsize = a.header_size > PORT_NAME_SIZE + 1 ? a.header_size : PORT_NAME_SIZE + 1;
    char port_name[PORT_NAME_SIZE + 1];
    const size_t n = strnlen(reinterpret_cast<const char*>(a_buf.data()),
                             a.header_size < PORT_NAME_SIZE ? a.header_size : PORT_NAME_SIZE);
    memcpy(port_name, a_buf.data(), n);
    port_name[n] = 0;
    uint32_t which = nports;
    for (uint32_t i = 0; i < nports; ++i)
      if (strcmp(ports[i].name, port_name) == 0) {
        which = i;
        break;
      }
    if (which == nports) {
      printf("\n ***** ERROR : Table %s names no port record (%s)\n", a_name.c_str(), port_name);
      fail(f, 1);
      continue;
    }
    if (a.record_size < STATION_RECORD_SIZE || total + a.record_count > 65535) {
      printf("\n ***** ERROR : Bad CT file record size file : %s\n", a_name.c_str());
      fail(f, 1);
      continue;
    }
    total += a.record_count;
    for (uint32_t r = 0; r < a.record_count; ++r) {
      const uint8_t* src = a_buf.data() + hsize + static_cast<size_t>(a.record_size) * r;
      std::vector<uint8_t>& dst = per_port[which];
      const size_t at = dst.size();
      dst.insert(dst.end(), src, src + STATION_RECORD_SIZE);
      ct_put_u16(dst.data() + at + 8, ports[which].port);
    }
  }
  ct_close(&ct);
  std::vector<uint8_t> raw;
  for (const auto& v : per_port) raw.insert(raw.end(), v.begin(), v.end());
  std::vector<uint8_t> entries(PORT_ENTRY_SIZE * (static_cast<size_t>(largest) + 1), 0);
  for (const PortRec& p : ports) {
    uint8_t* e = entries.data() + PORT_ENTRY_SIZE * static_cast<size_t>(p.port);
    memset(e, 0, PORT_ENTRY_SIZE);
    memcpy(e, p.name, strnlen(p.name, PORT_ENTRY_SIZE));
  }
  return take_stations(f, raw, STATION_RECORD_SIZE, total, s_header, entries,
                       static_cast<uint16_t>(largest + 1));
}

void process_table(NodeForge* f, CtFile* ct, int ordinal) {
  const CtIndexEntry e = ct->entry;
  const std::string name = entry_name(e);
  std::vector<uint8_t> buf;
  const long total = read_ct_table(ct, &buf, DEVICE_HEADER_SIZE);
  if (total == 0) {
    printf("\n ***** ERROR : File %s has zero length\n", name.c_str());
    fail(f, 1);
    return;
  }
  if (total < 0) {
    printf("\n ***** ERROR : Bad read on file %s\n", name.c_str());
    fail(f, 1);
    return;
  }
  if (e.record_count == 0) return;
  if (f->verbose) printf(" Processing %s\n to produce :\n", name.c_str());
  const uint64_t bytes = static_cast<uint64_t>(e.record_size) * e.record_count;
  if (bytes % TAG_RECORD_SIZE != 0) {
    printf("\n ***** ERROR : Bad CT file record size file : %s\n", name.c_str());
    fail(f, 1);
    return;
  }
  const size_t header = e.header_size > DEVICE_HEADER_SIZE ? e.header_size : DEVICE_HEADER_SIZE;
  f->ctx.failed = 0;
  const int rc = build_table_sections(&f->writer, name.c_str(), static_cast<char>(e.type),
                                      ordinal, buf.data(), buf.data() + header,
                                      static_cast<uint32_t>(bytes / TAG_RECORD_SIZE));
  fail(f, rc);
  if (f->ctx.failed) fail(f, 1);
}

void forge_walk_tables(NodeForge* f, const char* table) {
  CtFile ct{};
  const std::string name = std::string(table) + ".ct";
  if (ct_open(&ct, f->ct_dir.c_str(), name.c_str()) != CT_OK) {
    printf("\n ***** ERROR : %s.CT exists but would not open\n", table);
    io_fail(f, FORGE_FATAL);
    return;
  }
  int ordinal = 0;
  for (uint32_t i = 0; i < ct.table_count && f->status != FORGE_FATAL; ++i) {
    if (select_table(f, &ct, i) != CT_OK) continue;
    const uint16_t t = ct.entry.type;
    if (t != 'E' && t != 'R' && t != 'U' && t != 'W' && t != '_') continue;
    process_table(f, &ct, ++ordinal);
  }
  ct_close(&ct);
}

// Whether the configuration table holds a station table (the first table of
// type S). Without one nothing can be generated, and the old definition
// files must stay: a missing station table is reported and ends the run
// with status 1 before anything is deleted. A configuration table that
// cannot be opened answers true: the station step reports it.
bool station_table_present(NodeForge* f, const char* table) {
  CtFile ct{};
  const std::string name = std::string(table) + ".ct";
  if (ct_open(&ct, f->ct_dir.c_str(), name.c_str()) != CT_OK) return true;
  bool found = false;
  bool damaged = false;
  for (uint32_t i = 0; i < ct.table_count && !found && !damaged; ++i) {
    const int rc = select_table(f, &ct, i);
    found = rc == CT_OK && ct.entry.type == TYPE_S;
    damaged = rc == CT_EREAD;
  }
  ct_close(&ct);
  if (damaged) return false;  // reported; the old files stay as they were
  if (!found) {
    printf("\n ***** ERROR : %s.CT holds no station table (type S): the definition files are "
           "left as they were\n",
           table);
    fail(f, 1);
  }
  return found;
}

void forge_generate(NodeForge* f, const char* table) {
  if (!station_table_present(f, table)) return;
  AfileChanges changes;
  if (afile_changes_open(&changes) != AFILE_OK) {
    printf("\n ***** ERROR : Out of memory\n");
    fail(f, FORGE_FATAL);
    return;
  }
  delete_old_files(f);
  if (f->verbose && !f->io_failed) printf(" Processing the %s device\n", table);
  if (!f->io_failed && read_station_table(f, table) == 0) {
    for (int i = 0; i < 10; ++i)
      if (dtl_init(5000) == 0) break;
    forge_walk_tables(f, table);
    dtl_uninit(0);
    station_table_free(&f->ctx);
  }
  if (f->lsta_pending && !f->io_failed && f->status != FORGE_FATAL)
    fail(f, write_lsta_def(&f->writer, f->lsta.data(), f->lsta_count, f->lsta_stride));
  if (f->io_failed || f->writer.io_failed) {
    if (afile_changes_undo(&changes) != 0)
      printf("\n ***** ERROR : The old definition files could not all be put back: %s\n", strerror(errno));
    if (f->status == 0) f->status = 1;
  }
  afile_changes_close(&changes);
}

// Directory text `base` + "/" + sub.
std::string sub_dir(const std::string& base, const char* sub) {
  std::string b = base;
  while (b.size() > 1 && (b.back() == '/' || b.back() == '\\')) b.pop_back();
  return b + "/" + sub;
}

int forge_main(int argc, char** argv) {
  NodeForge f;
  const char* arg0 = argc > 0 && argv[0] ? argv[0] : "";
  const char* base = arg0;
  for (const char* p = arg0; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  const int first = toupper(static_cast<unsigned char>(base[0]));
  if (first == 'K') {
    f.kt = 1;
    f.stem = "ktl";
    f.table = "ktdtl";
    f.program = "kelpforge";
  } else if (first != 'N') {
    printf("illegal task name %s\n", base);
    return 1;
  }
  if (const char* v = getenv("KXAPP")) f.app = v;
  if (const char* v = getenv("KXHOME")) f.home = v;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] != '-' && a[0] != '/') || !a[1]) continue;
    const char* value = a + 2;
    switch (toupper(static_cast<unsigned char>(a[1]))) {
      case 'A':
        if (*value) f.app = value;
        break;
      case 'P':
        if (*value) f.home = value;
        break;
      case 'R': f.regen = 1; break;
      case 'V': f.verbose = 1; break;
      default:
        // The option letters are those nodeforge has always taken; any
        // other is named on the error output and the run goes on without
        // it (--help is answered below).
        if (strcmp(a, "--help") != 0) fprintf(stderr, "%s: unknown option %s ignored\n", f.program, a);
        break;
    }
  }
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0) {
      printf("usage: %s [-A<application directory>] [-P<installation directory>] [-R] [-V]\n"
             "  Generates the device definition files of %s.ct into the application's dct\n"
             "  folder when they are out of date (-R: always; -V: progress texts).\n",
             f.program, f.table);
      return 0;
    }
  // A deeper folder is refused by name, with the limit, before anything is
  // looked at.
  if ((!f.app.empty() && kx_folder_too_deep(f.program, "application", f.app.c_str(), KX_APP_FOLDER_MAX, nullptr, 0)) ||
      (!f.home.empty() &&
       kx_folder_too_deep(f.program, "installation", f.home.c_str(), KX_HOME_FOLDER_MAX, nullptr, 0)))
    return 1;
  if (f.app.empty()) {
    printf("\n ***** ERROR : No application directory (KXAPP or -A)\n");
    return 1;
  }
  // An application directory that is not there is a mistake, not an
  // application without a PLC network.
  char real_app[PATH_TEXT_SIZE];
  struct stat app_st;
  if (path_resolve_text(f.app.c_str(), real_app, sizeof real_app) != 0 || stat(real_app, &app_st) != 0 ||
      !S_ISDIR(app_st.st_mode)) {
    printf("\n ***** ERROR : Application directory %s not found (KXAPP or -A)\n", f.app.c_str());
    return 1;
  }
  if (f.home.empty()) {
    printf("\n ***** ERROR : No installation directory (KXHOME or -P)\n");
    return 1;
  }
  f.ct_dir = sub_dir(f.app, "ct");
  f.dct_dir = sub_dir(f.app, "dct");
  f.bin_dir = sub_dir(f.home, "bin");
  char real_ct[PATH_TEXT_SIZE];
  if (path_resolve_text(f.ct_dir.c_str(), real_ct, sizeof real_ct) == 0) f.ct_dir = real_ct;
  if (sweep_def_folder(&f) != 0) return 1;
  forge_init(&f.ctx, f.kt);
  if (f.ctx.wp_capacity == 0) {
    printf("\n ***** ERROR : Out of memory\n");
    return 255;
  }
  f.writer.ctx = &f.ctx;
  f.writer.dct_dir = f.dct_dir.c_str();
  f.writer.stem = f.stem;
  f.writer.verbose = f.verbose;
  if (f.regen || (forge_needs_regen(&f, f.table) && !f.io_failed)) forge_generate(&f, f.table);
  forge_free(&f.ctx);
  fflush(stdout);
  return f.status == FORGE_FATAL ? 255 : f.status;
}

}  // namespace

int main(int argc, char** argv) {
  // --help is answered by the generator itself, which names its variant.
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  const KxProg prog = {name, nullptr, nullptr};
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) kx_prog_start(&prog, argc, argv);
  kx_home_find();
  return forge_main(argc, argv);
}
