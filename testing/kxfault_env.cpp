// The tests' side of the fault injector: see kxfault.h.
#include "testing/kxfault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  };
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
    out.lines.push_back(line);
  }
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

// Writes `image` ("-": nothing) over the file at `path`.
void put_back(const std::string& path, const std::string& image) {
  std::string content;
  if (image != "-") {
    std::ifstream in(image, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
  }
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
