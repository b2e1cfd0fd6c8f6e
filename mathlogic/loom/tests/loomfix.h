// Fixture of the translator's tests: an application folder with the two
// pelda.ct files (written through the record codecs) and procedure sources,
// and LOGICLOOM run on it as a real process.
#pragma once

#include <string>
#include <vector>

#include "mathlogic/lang/pelda.h"
#include "testing/kxtest.h"

namespace loomfix {

struct Result {
  int code;
  std::string out;
};

struct App {
  App();
  kxt::TempDir tmp;
  std::string app;     // application folder
  std::string domain = "dom";
  std::vector<TagDeclRecord> tags;
  std::vector<TriggerRecord> triggers;
  std::vector<MlRecord> procs;

  std::string dom() const { return app + "/" + domain; }
  std::string out(const std::string& name) const { return dom() + "/tovren/" + name; }
  void source(const std::string& name, const std::string& text);
  void add_tag(const std::string& name, int type, uint32_t id, const char* dims = "");
  void add_trigger(const std::string& name, int active = 1);
  void add_proc(const std::string& name, int kind = 1, uint16_t slot = 0);
  // Writes ct/pelda.ct (tags) and DOMAIN/ct/pelda.ct (triggers, procedures).
  void write_tables();
  // Runs logicloom with these arguments; KXDOMAIN unset when domain_env is
  // false.
  Result run(const std::vector<std::string>& args = {}, bool domain_env = true);
};

// Sets a file's modification time to `sec` seconds after the epoch.
void set_mtime(const std::string& path, long sec, long nsec = 0);
// Modification time as "sec.nsec"; "" when missing.
std::string mtime(const std::string& path);

}  // namespace loomfix
