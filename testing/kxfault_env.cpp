// The tests' side of the fault injector: see kxfault.h.
#include "testing/kxfault.h"

#include "testing/kxtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kxt {

FaultPlan first_proc_look_fails(const std::string& prog, const std::string& log, const std::string& err) {
  FaultPlan plan;
  plan.calls = "open,read";
  plan.path = "/proc/";
  plan.prog = prog;
  plan.at = 1;
  plan.err = err;
  plan.log = log;
  return plan;
}

// Every program this test starts from now on skips the sanitizers' leak
// check at its end.
void skip_leak_checks() {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string cur = asan ? asan : "";
  if (cur.find("detect_leaks=0") != std::string::npos) return;
  const std::string next = (cur.empty() ? "" : cur + ":") + "detect_leaks=0";
  setenv("ASAN_OPTIONS", next.c_str(), 1);
}

std::vector<std::string> fault_env(const FaultPlan& plan) {
  std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + KX_FAULT_LIB,
      "KXFAULT_CALLS=" + plan.calls,
      "KXFAULT_PATH=" + plan.path,
      "KXFAULT_PROG=" + plan.prog,
      "KXFAULT_AT=" + std::to_string(plan.at),
      "KXFAULT_ACTION=" + plan.action,
      "KXFAULT_ERRNO=" + plan.err,
      "KXFAULT_TIMES=" + std::to_string(plan.times),
      "KXFAULT_LOG=" + plan.log,
      "KXFAULT_SHARED=" + plan.shared,
      "KXFAULT_CUT_DIR=" + plan.cut_dir,
      // A counting run of the sanitizer tree names each call's site, from
      // which the loops take their N (loop_points).
      std::string("KXFAULT_SITES=") + (sanitized() && plan.at == 0 ? "1" : "0"),
  };
  // A faulted run of the sanitizer tree checks every access and every
  // undefined operation, but not for leaks at its end: the leak check reads
  // all of the run-time's own tables at every exit, which cost more than a
  // third of the tree's test time, spent on the runs that the loops repeat
  // most. The counting run and every other run of the program keep it.
  if (sanitized() && plan.at > 0) {
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  }
  return env;
}

FaultLog read_fault_log(const std::string& path) {
  FaultLog out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    const bool fault = first == "FAULT";
    std::string pid = fault ? "" : first, prog;
    if (fault) words >> pid;
    long n = 0;
    words >> prog >> n;
    if (n > out.calls) out.calls = n;
    if (fault) ++out.faults;
    // The site, when logged, is the line's last word ("@<module>+<offset>"):
    // it goes to `sites`, and the line reads as one logged without it.
    const size_t blank = line.find_last_of(' ');
    if (n > 0 && n < 10000000 && blank != std::string::npos && line.compare(blank + 1, 1, "@") == 0) {
      if (out.sites.size() < static_cast<size_t>(n)) out.sites.resize(static_cast<size_t>(n));
      out.sites[static_cast<size_t>(n) - 1] = line.substr(blank + 1);
      line.erase(blank);
    }
    out.lines.push_back(line);
  }
  if (!out.sites.empty()) out.sites.resize(static_cast<size_t>(out.calls));
  return out;
}

std::vector<long> loop_points(const FaultLog& counted, long first, long step, long last, bool alone) {
  if (!sanitized()) {
    if (last <= 0) last = counted.calls;
    std::vector<long> all;
    for (long n = first; n <= last; n += std::max(1L, step)) all.push_back(n);
    return all;
  }
  // The loop's counting run, made before, ran the program's clean path with
  // the leak check; the loop's own runs (faulted, and the runs after them)
  // skip it (see fault_env).
  skip_leak_checks();
  return points_by_site(counted, first, step, last, alone);
}

std::vector<long> points_by_site(const FaultLog& counted, long first, long step, long last, bool alone) {
  if (last <= 0) last = counted.calls;
  if (step < 1) step = 1;
  std::vector<long> all;
  for (long n = first; n <= last; n += step) all.push_back(n);
  if (all.empty()) return all;
  const auto site = [&](long n) -> const std::string& {
    static const std::string none;
    return n >= 1 && static_cast<size_t>(n) <= counted.sites.size() ? counted.sites[static_cast<size_t>(n) - 1]
                                                                     : none;
  };
  bool have_sites = false;
  for (const std::string& s : counted.sites) have_sites = have_sites || !s.empty();
  std::vector<long> out;
  if (have_sites) {
    std::set<std::string> seen;
    if (alone) {
      for (long n : all)
        if (!site(n).empty() && seen.insert(site(n)).second) out.push_back(n);
    } else {
      for (long n = 1; n <= last; ++n) {
        if (site(n).empty() || !seen.insert(site(n)).second) continue;
        if (n >= first && (n - first) % step == 0) out.push_back(n);
      }
    }
    // N past the counted calls (a loop that also tries the call after the
    // last) stay.
    for (long n : all)
      if (n > counted.calls) out.push_back(n);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  constexpr size_t kSpread = 4;
  if (all.size() <= kSpread) return all;
  for (size_t i = 0; i < kSpread; ++i) out.push_back(all[i * (all.size() - 1) / (kSpread - 1)]);
  return out;
}

namespace {

struct CutLine {
  std::vector<std::string> f;  // the fields, the kind first
};

std::vector<CutLine> read_journal(const std::string& dir) {
  std::vector<CutLine> out;
  std::ifstream in(dir + "/journal");
  std::string line;
  while (std::getline(in, line)) {
    CutLine l;
    std::string field;
    std::istringstream fields(line);
    while (std::getline(fields, field, '\t')) l.f.push_back(field);
    if (!l.f.empty()) out.push_back(l);
  }
  return out;
}

// Whether a sync of `id` (or of everything) stands after line `i`.
bool synced_after(const std::vector<CutLine>& j, size_t i, const std::string& id) {
  for (size_t k = i + 1; k < j.size(); ++k)
    if (j[k].f[0] == "A" || (j[k].f[0] == "S" && j[k].f.size() > 1 && j[k].f[1] == id)) return true;
  return false;
}

std::string id_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long>(st.st_ino));
}

// Takes a name away, a folder with all it holds.
void take_away(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Undoes one name change of the journal.
void undo_name(const CutLine& l) {
  const std::string& kind = l.f[0];
  if (kind == "N" && l.f.size() >= 3) {
    take_away(l.f[2]);
  } else if (kind == "U" && l.f.size() >= 4) {
    if (l.f[3] == "-") mkdir(l.f[2].c_str(), 0755);  // a folder: it comes back empty
    else link(l.f[3].c_str(), l.f[2].c_str());
  } else if (kind == "R" && l.f.size() >= 6) {
    if (rename(l.f[4].c_str(), l.f[3].c_str()) != 0) return;
    if (l.f[5] != "-") link(l.f[5].c_str(), l.f[4].c_str());
  }
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Gives the file at `path` the content of `image` ("-": nothing) and, for
// a kept image, the times the file had when it was kept: what a disk
// holds of a file that no sync followed. A file whose content is the
// image's already is not written (a program that opened a file for
// writing and changed nothing leaves no trace a disk would keep).
void put_back(const std::string& path, const std::string& image) {
  const std::string content = image != "-" ? whole_file(image) : std::string();
  if (whole_file(path) != content) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t k = write(fd, content.data() + done, content.size() - done);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
    close(fd);
  }
  struct stat kept;
  if (image != "-" && stat(image.c_str(), &kept) == 0) {
    const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

}  // namespace

CutUndo power_cut(const std::string& cut_dir, const std::string& root, const std::string& lose) {
  CutUndo out;
  const std::vector<CutLine> j = read_journal(cut_dir);
  const bool names = lose != "data", data = lose != "names";
  if (names) {
    for (size_t i = j.size(); i-- > 0;) {
      const CutLine& l = j[i];
      const std::string& kind = l.f[0];
      if (kind != "N" && kind != "U" && kind != "R") continue;
      bool durable = l.f.size() > 1 && synced_after(j, i, l.f[1]);
      if (kind == "R") durable = durable && l.f.size() > 2 && synced_after(j, i, l.f[2]);
      if (durable) continue;
      undo_name(l);
      ++out.names;
    }
  }
  if (data) {
    // Where each file stands now, by its identity.
    std::map<std::string, std::string> where;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) where[id_of(st)] = it->path().string();
    }
    for (size_t i = j.size(); i-- > 0;) {
      const CutLine& l = j[i];
      if (l.f[0] != "D" || l.f.size() < 4 || synced_after(j, i, l.f[1])) continue;
      auto at = where.find(l.f[1]);
      if (at == where.end()) continue;
      put_back(at->second, l.f[3]);
      ++out.files;
    }
  }
  // The journal is used up: its kept links and images go with it.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cut_dir, ec)) std::filesystem::remove_all(e.path(), ec);
  return out;
}

}  // namespace kxt
