// DEVLAUNCH, the device start-up program: prepares an application's external
// device interface before its device tasks start. For every configured
// device that is out of date it deletes the device's old definition files,
// runs the device's initialisation program, writes the port and
// logical-station files from the device's configuration table and hands
// every device table, port by port, to the device's customisation program
// (handover.cpp).
//
// One run: options -> device records (edi_dev.ct) -> device list -> for
// every device: regeneration check -> (delete, initialisation program,
// station and port files, hand-over of every table) -> end.
//
// A device's files are one change: its old station and port files are
// removed and the new ones written under a change set (common/base/
// atomicfile), the logical-station files, which the up-to-date check
// compares, removed first and written last. A look at a file or folder that
// fails for another cause than its absence, or a file that cannot be
// written or removed, names the file and ends the run with the device's
// files put back as the run found them; a run killed midway leaves no
// logical-station file of the device, or one that is not yet current (the
// hand-over marks it current once every table is handed over and no
// program of the device failed), so the next run regenerates it. Each
// run first sweeps the temporary files that killed runs left in the
// definition folder.
//
// Exit status: 1 after a fatal condition (printed, the run stops at once),
// and 1 after the last device when a device program could not start or
// ended non-zero, or a device was not processed; 0 otherwise. A device
// without a customisation program is no failure.
//
// Device names are four characters of [a-z0-9_] once normalised, and ports
// are at most 999: a name forms program paths under edi/, and a port is
// written with three digits into file names and delete patterns.
#include "common/base/progopt.h"
#include "devtools/devlaunch/devlaunch.h"

#include <ctype.h>
#include <strings.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/base/atomicfile.h"
#include "common/base/linereader.h"
#include "common/ct/ct.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "devtools/runner/runner.h"

namespace {

constexpr uint16_t TYPE_S = 'S';
constexpr char kDefaultDir[] = "c:\\kxhome";
constexpr size_t kDepLineMax = 512;

template <typename... A>
void say_args(const char* key, A... args) {
  char buf[1024];
  msg_format(buf, sizeof buf, msg_get(key), args...);
  fputs(buf, stdout);
}

}  // namespace

void dl_say(const char* key) { say_args(key); }
void dl_say(const char* key, const char* a) { say_args(key, a); }
void dl_say(const char* key, int a) { say_args(key, a); }
void dl_say(const char* key, const char* a, int b) { say_args(key, a, b); }
void dl_say(const char* key, const char* a, const char* b) { say_args(key, a, b); }
void dl_say(const char* key, int a, int b) { say_args(key, a, b); }
void dl_say(const char* key, int a, int b, const char* c, const char* d) { say_args(key, a, b, c, d); }
void dl_say(const char* key, const char* a, int b, const char* c, int d) { say_args(key, a, b, c, d); }

namespace {
// The change set of the device being regenerated; null between devices.
AfileChanges* g_changes = nullptr;
}  // namespace

void dl_fatal(DevLaunch* dl) {
  if (g_changes) {
    if (afile_changes_undo(g_changes) != 0) dl_say("cant_undo", strerror(errno));
    afile_changes_close(g_changes);
    g_changes = nullptr;
  }
  for (PortWork& w : dl->work) {
    if (w.table_view) {
      release_shared_mem(w.table_view);
      free_shared_mem_handle(w.table_view, w.table_handle);
    }
    if (w.lport_view) {
      release_shared_mem(w.lport_view);
      free_shared_mem_handle(w.lport_view, w.lport_handle);
    }
    w.table_view = w.lport_view = nullptr;
  }
  fflush(stdout);
  exit(1);
}

bool dl_absent(int err) { return err == ENOENT || err == ENOTDIR; }

void dl_look_failed(DevLaunch* dl, const std::string& what) {
  const int err = errno;
  dl_say("cant_look", what.c_str(), strerror(err));
  dl_fatal(dl);
}

std::string dl_device_file(const DevLaunch* dl, const char* d, const char* suffix) {
  return dl->edi_dir + "/" + d + "/" + d + suffix;
}

namespace {

bool resolve(const std::string& text, char real[PATH_TEXT_SIZE]) {
  return path_resolve_text(text.c_str(), real, PATH_TEXT_SIZE) == 0;
}

// The Linux path of a text that is to be looked at: finding it looks at
// every folder on the way, and one that fails ends the run.
void resolve_look(DevLaunch* dl, const std::string& text, char real[PATH_TEXT_SIZE]) {
  if (!resolve(text, real)) dl_look_failed(dl, text);
}

// Modification time at full resolution; {0, 0} when the file is missing.
// A look that fails otherwise ends the run.
struct timespec file_time(DevLaunch* dl, const std::string& text) {
  char real[PATH_TEXT_SIZE];
  struct stat st;
  resolve_look(dl, text, real);
  if (stat(real, &st) != 0) {
    if (dl_absent(errno)) return {0, 0};
    dl_look_failed(dl, text);
  }
  return st.st_mtim;
}

bool older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Newest modification time of the files of `dir` matching `pattern`.
// A folder or file that cannot be looked at ends the run.
struct timespec newest_match(DevLaunch* dl, const std::string& dir, const std::string& pattern) {
  struct timespec newest = {0, 0};
  char real[PATH_TEXT_SIZE];
  resolve_look(dl, dir, real);
  DIR* d = opendir(real);
  if (!d) {
    if (dl_absent(errno)) return newest;
    dl_look_failed(dl, dir);
  }
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.' || !path_match(pattern.c_str(), e->d_name)) continue;
    struct stat st;
    const std::string full = std::string(real) + "/" + e->d_name;
    if (stat(full.c_str(), &st) != 0) {
      if (dl_absent(errno)) continue;  // removed meanwhile
      closedir(d);
      dl_look_failed(dl, dir + "/" + e->d_name);
    }
    if (S_ISREG(st.st_mode) && older(newest, st.st_mtim)) newest = st.st_mtim;
    errno = 0;
  }
  if (errno != 0) {
    const int err = errno;
    closedir(d);
    errno = err;
    dl_look_failed(dl, dir);
  }
  closedir(d);
  return newest;
}

// Lower case, padded with '_' to 4 characters, terminated.
void normalise(char out[5], const char* in, size_t n) {
  size_t i = 0;
  for (; i < 4 && i < n && in[i]; ++i) out[i] = static_cast<char>(tolower(static_cast<unsigned char>(in[i])));
  for (; i < 4; ++i) out[i] = '_';
  out[4] = 0;
}

bool name_ok(const char* name) {
  for (int i = 0; i < 4; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// ---- start ------------------------------------------------------------------

void usage() {
  dl_say("usage");
}

// Options: "-" or "/", a letter in either case and, where it takes one, a
// value directly behind it. Other arguments and letters are ignored.
void read_options(DevLaunch* dl, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] != '-' && a[0] != '/') || !a[1]) continue;
    const char* v = a + 2;
    switch (toupper(static_cast<unsigned char>(a[1]))) {
      case 'A':
        if (*v) dl->app = v;
        dl->app_given = true;
        break;
      case 'P':
        if (*v) dl->home = v;
        break;
      case 'C':
        dl->debug = *v != 0;
        break;
      case 'N':
        dl->debug_table = v;
        break;
      case 'F':
        normalise(dl->filter, v, strlen(v));
        dl->have_filter = true;
        break;
      case 'R':
        dl->regen_all = true;
        break;
      case 'V':
        dl->verbose = true;
        break;
      default: {
        // The option letters are those devlaunch has always taken; any
        // other is named on the error output and the run goes on without it.
        const KxProg prog = {"devlaunch", nullptr, nullptr};
        kx_prog_ignored_option(&prog, a);
        break;
      }
    }
  }
}

// Device records from table 0 of edi_dev.ct, normalised.
void read_edi_dev(DevLaunch* dl) {
  CtFile ct{};
  if (ct_open(&ct, dl->ct_dir.c_str(), "edi_dev.ct") != CT_OK) {
    dl_say("bad_edi_dev");
    dl_fatal(dl);
  }
  // An entry whose table runs past the end of the file is refused by the
  // container before anything is sized from it.
  const int sel = ct_select_table(&ct, 0);
  if (sel == CT_EREAD) {
    ct_close(&ct);
    dl_say("bad_edi_dev");
    dl_fatal(dl);
  }
  const bool have = sel == CT_OK && ct.entry.record_count > 0;
  const uint32_t size = ct.entry.record_size, count = ct.entry.record_count;
  if (!have) {
    ct_close(&ct);
    dl_say("no_ext_dev");
    dl_fatal(dl);
  }
  if (size < DL_DEVICE_RECORD_MIN) {
    ct_close(&ct);
    dl_say("bad_edi_dev");
    dl_fatal(dl);
  }
  uint8_t* recs = static_cast<uint8_t*>(malloc(static_cast<size_t>(size) * count));
  if (!recs) {
    ct_close(&ct);
    dl_say("out_of_memory");
    dl_fatal(dl);
  }
  const int rc = ct_read_records(&ct, recs, 0, count);
  ct_close(&ct);
  if (rc != CT_OK) {
    free(recs);
    dl_say("bad_edi_dev");
    dl_fatal(dl);
  }
  dl->devs.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = recs + static_cast<size_t>(size) * i;
    DevRec* d = &dl->devs[i];
    d->port = ct_get_u16(r);
    d->kind = ct_get_u16(r + 16);
    const char* raw = reinterpret_cast<const char*>(r + 6);
    d->name[0] = 0;
    if (!raw[0] || d->kind == 5 || d->kind == 6) continue;
    normalise(d->name, raw, 4);
    if (!name_ok(d->name)) {
      char shown[5] = {};
      memcpy(shown, raw, strnlen(raw, 4));
      dl_say("bad_dev_name", shown);
      d->name[0] = 0;
    } else if (d->port > DL_MAX_PORT) {
      dl_say("bad_port", static_cast<int>(d->port));
      d->name[0] = 0;
    }
  }
  free(recs);
}

// Distinct device names in name order (only the filter's with -F); the
// device records end up sorted by port number.
std::vector<std::string> build_device_list(DevLaunch* dl) {
  std::vector<DevRec>& v = dl->devs;
  std::stable_sort(v.begin(), v.end(), [](const DevRec& a, const DevRec& b) {
    if (!a.name[0] || !b.name[0]) return a.name[0] && !b.name[0];
    return strcmp(a.name, b.name) < 0;
  });
  if (v.empty() || !v[0].name[0]) {
    dl_say("no_ext_dev");
    dl_fatal(dl);
  }
  std::vector<std::string> names;
  for (const DevRec& d : v) {
    if (!d.name[0]) break;
    if (dl->have_filter && strcmp(d.name, dl->filter) != 0) continue;
    if (names.empty() || names.back() != d.name) names.push_back(d.name);
  }
  std::stable_sort(v.begin(), v.end(), [](const DevRec& a, const DevRec& b) { return a.port < b.port; });
  dl->work.resize(v.size());
  if (names.empty()) {
    dl_say("no_dev_found");
    dl_fatal(dl);
  }
  return names;
}

// ---- regeneration check -----------------------------------------------------

// Time of the oldest logical-station file of the ports named by device d's
// S tables ({0, 0} when one is missing: a run killed midway left it so); a
// table that cannot be opened switches d's regeneration on.
struct timespec lsta_file_time(DevLaunch* dl, const char* d) {
  CtFile ct{};
  if (ct_open(&ct, dl->ct_dir.c_str(), (std::string(d) + ".ct").c_str()) != CT_OK) {
    dl->regen_this = true;
    return {0, 0};
  }
  std::vector<unsigned long> ports;
  for (uint32_t i = 0; i < ct.table_count; ++i)
    if (ct_select_table(&ct, i) == CT_OK && ct.entry.type == TYPE_S) {
      char name[CT_NAME_LEN + 1];
      ct_get_text(name, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
      ports.push_back(strtoul(name, nullptr, 10));
    }
  ct_close(&ct);
  if (ports.empty()) ports.push_back(65535);
  struct timespec oldest = {0, 0};
  for (size_t i = 0; i < ports.size(); ++i) {
    char file[32];
    snprintf(file, sizeof file, "l%03lu.dct", ports[i]);
    const struct timespec t = file_time(dl, dl->dct_dir + "/" + file);
    if (i == 0 || older(t, oldest)) oldest = t;
  }
  return oldest;
}

void device_needs_regen(DevLaunch* dl, const char* d) {
  const struct timespec t_edi = file_time(dl, dl->ct_dir + "/edi_dev.ct");
  const struct timespec t_dev = newest_match(dl, dl->ct_dir, std::string(d) + "*.ct");
  char dep[PATH_TEXT_SIZE];
  const std::string dep_text = dl_device_file(dl, d, ".dep");
  resolve_look(dl, dep_text, dep);
  FILE* f = fopen(dep, "re");
  if (!f && !dl_absent(errno)) dl_look_failed(dl, dep_text);
  if (!f) {
    // No dependency list: an out-of-date device regenerates every device
    // after it too.
    const struct timespec t_l = lsta_file_time(dl, d);
    if (older(t_l, t_edi) || older(t_l, t_dev)) dl->regen_all = true;
    return;
  }
  char line[kDepLineMax + 1];
  ReadRc rc;
  while ((rc = rd_line(f, line, sizeof line)) == RD_DATA) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    const std::string group(line, strnlen(line, 4));
    if (older(t_dev, t_edi) || older(t_dev, newest_match(dl, dl->ct_dir, group + "*.ct"))) {
      dl->regen_this = true;
      break;
    }
  }
  // A list read in part cannot say the device is up to date.
  if (rc == RD_ERROR) {
    const int err = errno;
    fclose(f);
    errno = err;
    dl_look_failed(dl, dep_text);
  }
  fclose(f);
  // A run killed midway left the device without its logical-station file.
  if (!dl->regen_this) {
    const struct timespec t_l = lsta_file_time(dl, d);
    if (t_l.tv_sec == 0 && t_l.tv_nsec == 0) dl->regen_this = true;
  }
}

// ---- definition files ---------------------------------------------------------

// Removes device d's station and port files under the device's change
// set, the logical-station files first; a folder that cannot be read or a
// file that cannot be removed ends the run.
void delete_port_defs(DevLaunch* dl, const char* d) {
  char real[PATH_TEXT_SIZE];
  resolve_look(dl, dl->dct_dir, real);
  std::vector<std::string> doomed;
  for (const DevRec& r : dl->devs) {
    if (strcmp(r.name, d) != 0) continue;
    char pattern[32];
    snprintf(pattern, sizeof pattern, "?%03u*.dct", static_cast<unsigned>(r.port));
    DIR* dir = opendir(real);
    if (!dir) {
      if (dl_absent(errno)) return;
      dl_look_failed(dl, dl->dct_dir);
    }
    for (;;) {
      errno = 0;
      dirent* e = readdir(dir);
      if (!e) break;
      if (e->d_name[0] != '.' && path_match(pattern, e->d_name)) doomed.push_back(e->d_name);
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    if (err != 0) dl_look_failed(dl, dl->dct_dir);
  }
  std::stable_partition(doomed.begin(), doomed.end(),
                        [](const std::string& n) { return n[0] == 'l' || n[0] == 'L'; });
  for (const std::string& n : doomed)
    if (afile_remove((std::string(real) + "/" + n).c_str()) != AFILE_OK) {
      const int err = errno;
      dl_say("cant_remove", (dl->dct_dir + "/" + n).c_str(), strerror(err));
      dl_fatal(dl);
    }
}

// Whether a temporary file's target is a definition file ("*.dct").
bool def_file_name(const char* name, void*) {
  const size_t n = strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".dct") == 0;
}

// Sweeps what killed runs left in the definition folder.
void sweep_def_folder(DevLaunch* dl) {
  char real[PATH_TEXT_SIZE];
  resolve_look(dl, dl->dct_dir, real);
  if (afile_sweep(real, def_file_name, nullptr) < 0) dl_look_failed(dl, dl->dct_dir);
}

// Writes one definition file of a port; the keys name its failures.
void write_port_file(DevLaunch* dl, const char* name, const uint8_t* data, size_t size,
                     int port, const char* no_file_key, const char* cant_write_key) {
  char real[PATH_TEXT_SIZE];
  const int rc = resolve(dl->dct_dir + "/" + name, real)
                     ? afile_replace(real, data, size, AFILE_MODE_TARGET, 0)
                     : AFILE_EARG;
  if (rc == AFILE_OK) return;
  dl_say(rc == AFILE_ECREATE || rc == AFILE_EARG ? no_file_key : cant_write_key, port);
  dl_fatal(dl);
}

// The S table of `port`: its station records kept for the hand-over, the
// logical-station file (the 8-byte head of every record) and the port file
// (the header block).
struct LstaFile {
  int port;
  std::vector<uint8_t> heads;
};

void read_station_table(DevLaunch* dl, CtFile* ct, const char* d, unsigned long port,
                        std::vector<LstaFile>* lsta) {
  size_t k = 0;
  while (k < dl->devs.size() && !(dl->devs[k].port == port && strcmp(dl->devs[k].name, d) == 0)) ++k;
  char table[CT_NAME_LEN + 1];
  ct_get_text(table, reinterpret_cast<const uint8_t*>(ct->entry.name), CT_NAME_LEN);
  if (port > DL_MAX_PORT) {
    dl_say("bad_port", static_cast<int>(port > 65535 ? 65535 : port));
    return;
  }
  if (k == dl->devs.size()) {
    dl_say("port_undef", static_cast<int>(port));
    return;
  }
  const CtIndexEntry e = ct->entry;
  if (e.record_count && (e.record_size < DL_LSTA_HEAD || e.record_size > 0xFFFF || e.record_count > 0xFFFF)) {
    dl_say("bad_ct_size", table);
    return;
  }
  PortWork* w = &dl->work[k];
  const size_t bytes = static_cast<size_t>(e.record_size) * e.record_count;
  uint8_t* header = static_cast<uint8_t*>(malloc(e.header_size ? e.header_size : 1));
  uint8_t* heads = static_cast<uint8_t*>(malloc(e.record_count ? DL_LSTA_HEAD * e.record_count : 1));
  if (!header || !heads) {
    free(header);
    free(heads);
    dl_say(!header ? "no_port_mem" : "no_lsta_mem", static_cast<int>(port));
    dl_fatal(dl);
  }
  w->stations.assign(bytes, 0);
  if ((bytes && ct_read_records(ct, w->stations.data(), 0, e.record_count) != CT_OK) ||
      (e.header_size && ct_read_table_header(ct, header) != CT_OK)) {
    free(header);
    free(heads);
    w->stations.clear();
    dl_say("bad_ct_rd", table);
    dl_fatal(dl);
  }
  for (uint32_t i = 0; i < e.record_count; ++i)
    memcpy(heads + DL_LSTA_HEAD * i, w->stations.data() + static_cast<size_t>(e.record_size) * i, DL_LSTA_HEAD);
  char name[16];
  snprintf(name, sizeof name, "p%03lu.dct", port);
  write_port_file(dl, name, header, e.header_size, static_cast<int>(port), "no_portdef", "cant_wr_port");
  // The logical-station file is written when the device's tables are read.
  lsta->push_back({static_cast<int>(port), std::vector<uint8_t>(heads, heads + DL_LSTA_HEAD * e.record_count)});
  free(header);
  free(heads);
  w->port = static_cast<uint16_t>(port);
  w->station_count = static_cast<uint16_t>(e.record_count);
  w->station_size = static_cast<uint16_t>(e.record_size);
}

// 0 when device d has stations and a station index; 1 otherwise.
// The logical-station files that this device's run wrote get the time of
// a file that is not there ({0, 0}, older than any table) while the
// device's programs run, and the present time once the device's every
// table is handed over and no program of it failed: a run killed, or whose
// program failed, in the hand-over leaves the device out of date, and the
// next run hands every table over again. The files' content is there for
// the programs from the start. A time that cannot be set ends the run.
void mark_lsta_files(DevLaunch* dl, bool current) {
  const struct timespec t[2] = {{0, current ? UTIME_NOW : 0}, {0, current ? UTIME_NOW : 0}};
  for (int port : dl->lsta_ports) {
    char name[16];
    snprintf(name, sizeof name, "l%03d.dct", port);
    char real[PATH_TEXT_SIZE];
    if (!resolve(dl->dct_dir + "/" + name, real) || utimensat(AT_FDCWD, real, t, 0) != 0) {
      dl_say("cant_wr_lsta", port);
      dl_fatal(dl);
    }
  }
}

int read_device_ct(DevLaunch* dl, const char* d) {
  CtFile ct{};
  errno = 0;
  if (ct_open(&ct, dl->ct_dir.c_str(), (std::string(d) + ".ct").c_str()) != CT_OK) {
    if (errno != 0 && !dl_absent(errno)) dl_look_failed(dl, dl->ct_dir + "/" + d + ".ct");
    dl_say("cant_open_ct", d);
    return 1;
  }
  std::vector<LstaFile> lsta;
  for (uint32_t i = 0; i < ct.table_count; ++i) {
    const int sel = ct_select_table(&ct, i);
    if (sel == CT_EREAD) {
      // The table runs past the end of the file: the device is not processed.
      char name[CT_NAME_LEN + 1];
      ct_get_text(name, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
      dl_say("bad_ct_rd", name);
      ct_close(&ct);
      return 1;
    }
    if (sel != CT_OK || ct.entry.type != TYPE_S) continue;
    char name[CT_NAME_LEN + 1];
    ct_get_text(name, reinterpret_cast<const uint8_t*>(ct.entry.name), CT_NAME_LEN);
    read_station_table(dl, &ct, d, strtoul(name, nullptr, 10), &lsta);
  }
  ct_close(&ct);
  for (const LstaFile& l : lsta) {
    char name[16];
    snprintf(name, sizeof name, "l%03d.dct", l.port);
    write_port_file(dl, name, l.heads.data(), l.heads.size(), l.port, "no_lsta_file", "cant_wr_lsta");
    dl->lsta_ports.push_back(l.port);
  }
  // Not current until the hand-over is whole (see mark_lsta_files).
  mark_lsta_files(dl, false);
  dl->lsta_index.clear();
  for (size_t k = 0; k < dl->work.size(); ++k) {
    const PortWork& w = dl->work[k];
    for (uint16_t s = 0; s < w.station_count; ++s)
      dl->lsta_index.push_back(ct_get_u16(w.stations.data() + static_cast<size_t>(w.station_size) * s + 6) |
                               static_cast<uint32_t>(k) << 16);
  }
  if (dl->lsta_index.empty()) return 1;
  std::sort(dl->lsta_index.begin(), dl->lsta_index.end(), [](uint32_t a, uint32_t b) {
    return (a & 0xFFFF) != (b & 0xFFFF) ? (a & 0xFFFF) < (b & 0xFFFF) : a < b;
  });
  for (size_t i = 1; i < dl->lsta_index.size(); ++i)
    if ((dl->lsta_index[i] & 0xFFFF) == (dl->lsta_index[i - 1] & 0xFFFF)) {
      dl_say("dup_station", static_cast<int>(dl->lsta_index[i] & 0xFFFF));
      return 1;
    }
  return 0;
}

void run_dev_init(DevLaunch* dl, const char* d) {
  const std::string prog = dl_device_file(dl, d, "init.exe");
  if (!dl_exists(dl, prog)) return;
  if (dl->verbose) dl_say("spawn_init", d);
  std::vector<std::string> argv = {prog};
  if (dl->app_given) argv.push_back("-a" + dl->app);
  const int code = dl_run(argv);
  if (code == 0) return;
  ++dl->failures;
  if (code != DL_NOT_STARTED) dl_say("prog_failed", prog.c_str(), code);
}

void process_device(DevLaunch* dl, const char* d) {
  dl->regen_this = false;
  if (!dl->regen_all) device_needs_regen(dl, d);
  if (!dl->regen_this && !dl->regen_all) return;
  AfileChanges changes;
  if (afile_changes_open(&changes) != AFILE_OK) {
    dl_say("out_of_memory");
    dl_fatal(dl);
  }
  g_changes = &changes;
  const int failures = dl->failures;
  dl->lsta_ports.clear();
  delete_port_defs(dl, d);
  run_dev_init(dl, d);
  if (dl->verbose) dl_say("process_dev", d);
  for (PortWork& w : dl->work) w = PortWork{};
  if (read_device_ct(dl, d) == 0) {
    run_cust_tables(dl, d);
    if (dl->failures == failures) mark_lsta_files(dl, true);
  } else {
    dl_say("process_abort", d);
    ++dl->failures;
  }
  for (PortWork& w : dl->work) w = PortWork{};
  dl->lsta_index.clear();
  afile_changes_close(&changes);
  g_changes = nullptr;
}

}  // namespace

bool dl_exists(DevLaunch* dl, const std::string& text) {
  char real[PATH_TEXT_SIZE];
  struct stat st;
  resolve_look(dl, text, real);
  if (stat(real, &st) != 0) {
    if (dl_absent(errno)) return false;
    dl_look_failed(dl, text);
  }
  return S_ISREG(st.st_mode);
}

int dl_run(const std::vector<std::string>& argv) {
  char real[PATH_TEXT_SIZE];
  if (!resolve(argv[0], real) || access(real, X_OK) != 0) {
    dl_say("no_start", argv[0].c_str());
    return DL_NOT_STARTED;
  }
  std::vector<const char*> v;
  v.push_back(real);
  for (size_t i = 1; i < argv.size(); ++i) v.push_back(argv[i].c_str());
  v.push_back(nullptr);
  fflush(stdout);
  return run_program_v(v.data(), RUN_INHERIT);
}

int main(int argc, char** argv) {
  const KxProg prog = {"devlaunch", nullptr, nullptr};
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) kx_prog_start(&prog, argc, argv);
  kx_home_find();
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0) {
      msg_init("DEVLAUNCH");
      usage();
      return 0;
    }
  DevLaunch dl;
  msg_init("DEVLAUNCH");
  const char* app = getenv("KXAPP");
  const char* home = getenv("KXHOME");
  dl.app = app && *app ? app : kDefaultDir;
  dl.home = home && *home ? home : kDefaultDir;
  read_options(&dl, argc, argv);
  dl.ct_dir = dl.app + "/ct";
  dl.dct_dir = dl.app + "/dct";
  dl.edi_dir = dl.home + "/edi";

  sweep_def_folder(&dl);
  read_edi_dev(&dl);
  const std::vector<std::string> names = build_device_list(&dl);
  for (const std::string& d : names) process_device(&dl, d.c_str());
  if (dl.failures) {
    dl_say("dev_failed", dl.failures);
    return 1;
  }
  return 0;
}
