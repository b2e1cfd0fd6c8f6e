/*
 * Lays out a small application on disk for the translator's tests and runs the translator on it in
 * a child process. The add_ calls only collect records in memory; write_tables encodes what has
 * been collected so far, so it has to follow the last of them and come before run. Procedure
 * sources go to disk at once.
 */
#include "mathlogic/loom/tests/loomfix.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "common/ct/ct.h"

namespace loomfix {

// Parents come first, as mkdir makes one level at a time. The tovren folder that out() points into
// is not made here.
App::App() {
  app = tmp.file("app");
  mkdir(app.c_str(), 0755);
  mkdir((app + "/ct").c_str(), 0755);
  mkdir(dom().c_str(), 0755);
  mkdir((dom() + "/ct").c_str(), 0755);
  mkdir((dom() + "/procs").c_str(), 0755);
}

void App::source(const std::string& name, const std::string& text) {
  kxt::write_file(dom() + "/procs/" + name, text);
}

void App::add_tag(const std::string& name, int type, uint32_t id, const char* dims) {
  TagDeclRecord r{};
  r.tag_id = id;
  snprintf(r.name, sizeof r.name, "%s", name.c_str());
  snprintf(r.dims, sizeof r.dims, "%s", dims);
  r.type = static_cast<int16_t>(type);
  tags.push_back(r);
}

void App::add_trigger(const std::string& name, int active) {
  TriggerRecord t{};
  snprintf(t.name, sizeof t.name, "%s", name.c_str());
  t.active = static_cast<int16_t>(active);
  triggers.push_back(t);
}

void App::add_proc(const std::string& name, int kind, uint16_t slot) {
  MlRecord m{};
  m.slot = slot;
  m.kind = static_cast<int16_t>(kind);
  snprintf(m.name, sizeof m.name, "%s", name.c_str());
  procs.push_back(m);
}

namespace {

template <typename R, size_t N, typename Enc>
void add_table(CtFile* ct, const char* name, uint16_t type, const std::vector<R>& recs, Enc enc) {
  ct_add_table(ct, name, type, 0, N);
  // Record i takes the N bytes from i * N, so the third starts at 2 * N; the extra byte keeps the
  // buffer from being empty.
  std::vector<uint8_t> buf(recs.size() * N + 1);
  for (size_t i = 0; i < recs.size(); ++i) enc(&buf[i * N], &recs[i]);
  // With no records the table is still defined, just empty.
  if (!recs.empty()) ct_write_records(ct, buf.data(), 0, static_cast<uint32_t>(recs.size()));
}

}  // namespace

void App::write_tables() {
  CtFile ct{};
  ct_create(&ct, (app + "/ct").c_str(), "pelda.ct");
  add_table<TagDeclRecord, TAGDECL_SIZE>(&ct, "TAGS", PELDA_TAGS, tags, tagdecl_encode);
  ct_close(&ct);
  CtFile dct{};
  ct_create(&dct, (dom() + "/ct").c_str(), "pelda.ct");
  add_table<TriggerRecord, TRIGGER_SIZE>(&dct, "TRIG", PELDA_TRIGGERS, triggers, trigger_encode);
  add_table<MlRecord, MLREC_SIZE>(&dct, "ML", PELDA_PROCS, procs, mlrec_encode);
  ct_close(&dct);
}

Result App::run(const std::vector<std::string>& args, bool domain_env) {
  std::vector<std::string> argv = {KX_HELPER_LOGICLOOM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {std::string("KXHOME=") + KX_HOME_DIR, "KXAPP=" + app};
  if (domain_env)
    env.push_back("KXDOMAIN=" + domain);
  else
    unsetenv("KXDOMAIN");
  unsetenv("KXPATH");
  kxt::Child c(argv, env);
  kxt::ExitStatus st = c.wait();
  // A child that did not exit by itself gives -1, which no exit code equals.
  return Result{st.exited ? st.code : -1, c.output()};
}

void set_mtime(const std::string& path, long sec, long nsec) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = sec;
  t[0].tv_nsec = t[1].tv_nsec = nsec;
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The nanoseconds are not padded: 5 s and 7 ns give "5.7". Compare two results for equality, not
// for order.
std::string mtime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace loomfix
