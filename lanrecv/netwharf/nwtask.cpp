// NETWHARF start-up, options, main loop and shutdown.
//
//   start-up: options -> messages -> register -> environment options ->
//   status 3 "STARTING" -> log -> net/local, net/groups -> receive tables ->
//   monitor tags -> dump -> receive table time -> sessions -> status 1
//   main loop: receive step, supervision, until the termination flag (or
//   SIGTERM / SIGINT) is set
//   shutdown: stations "SHUTDOWN" and closed, name and mailbox removed,
//   status 0 with the key, log closed, kernel left
//
// Exit codes: 0 after a requested stop; 1 after a fatal stop or a refused
// registration (the status tag still shows 0 and the key's text), so that a
// failed start is never reported as success.
#include "common/base/progopt.h"
#include "lanrecv/netwharf/nwtask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/base/strcopy.h"
#include "common/files/path.h"
#include "common/msg/msg.h"
#include "kernel/kx.h"
#include "lanrecv/session/landiag.h"
#include "lanrecv/session/nsi.h"
#include "runtime/rtmlib.h"

namespace {

void on_signal(int) { g_nw_stop = 1; }

// The termination flag of the main loop, also asked by a send that a
// station holds up.
bool stop_asked(void* ctx) {
  return g_nw_stop || kx_test_term_flag(static_cast<NwTask*>(ctx)->tid) != 0;
}

void hook_task_message(void* ctx, const char* text) { nw_task_message(static_cast<NwTask*>(ctx), text); }
void hook_station_message(void* ctx, NwStation* st, const char* text) {
  nw_station_message(static_cast<NwTask*>(ctx), st, text);
}

int number_at(const char* p, const char* next, int* used) {
  *used = 0;
  if (*p) return atoi(p);
  if (next && isdigit(static_cast<unsigned char>(next[0]))) {
    *used = 1;
    return atoi(next);
  }
  return 0;
}

// <app>/<KXNAME>/<KXDOMAIN>/<KXUSER>/log/lrYYMMDD.log
void open_trace_log(NwTask* t) {
  char name[64] = "", domain[64] = "", user[64] = "";
  kx_getvar("KXNAME", name, sizeof name);
  kx_getvar("KXDOMAIN", domain, sizeof domain);
  kx_getvar("KXUSER", user, sizeof user);
  std::string dir = std::string(t->app_dir) + "/" + name + "/" + domain + "/" + user + "/log";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char file[32];
  snprintf(file, sizeof file, "/lr%02d%02d%02d.log", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  if (lan_open_log((dir + file).c_str()) != 0)
    LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: log file %s%s cannot be opened", dir.c_str(), file);
}

// Modification time (seconds) of <KXAPP>/<KXDOMAIN>/ct/netwharf.ct into
// *out, the folders found by the path resolver (domain folders may be lower
// case); 0 when there is no such file. False when the file cannot be looked
// at: a failed look is no time, and a station told 0 would take it for one.
bool receive_table_time(uint32_t* out) {
  *out = 0;
  char app[256] = "", domain[64] = "";
  kx_getvar("KXAPP", app, sizeof app);
  kx_getvar("KXDOMAIN", domain, sizeof domain);
  std::string text = std::string(app) + "/" + domain + "/ct";
  char dir[1024];
  if (path_resolve_text(text.c_str(), dir, sizeof dir) != 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st;
  if (stat((std::string(dir) + "/netwharf.ct").c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  *out = static_cast<uint32_t>(st.st_mtime);
  return true;
}

void scan_string(NwTask* t, const char* s) {
  // An argument string: options separated by blanks.
  char buf[256];
  str_copy_cut(buf, sizeof buf, s);
  char* save = nullptr;
  char* words[64];
  int n = 0;
  for (char* w = strtok_r(buf, " \t", &save); w && n < 64; w = strtok_r(nullptr, " \t", &save)) words[n++] = w;
  for (int i = 0; i < n; i++) {
    if (words[i][0] != '-') continue;
    if (isupper(static_cast<unsigned char>(words[i][1]))) {
      lan_set_level(words[i] + 1);
      return;  // ends the scan of this string
    }
    i += nw_scan_options(t, words[i], i + 1 < n ? words[i + 1] : nullptr);
  }
}

void close_network(NwTask* t) {
  if (!t->net_up) return;
  for (int i = 0; i < t->cfg.nstations; i++) {
    NwStation* st = &t->cfg.stations[i];
    nw_station_message(t, st, msg_get("SHUTDOWN"));
    nw_close_session(t, st);
  }
  netname(t->mbid, t->cfg.local_name, NSI_NAME_DELETE, "KXLAN", "", 0);
  netcrmb(t->mbid);
  netterm();
  free(t->sendbuf);
  free(t->recvbuf);
  free(t->valbuf);
  free(t->idlist);
  t->sendbuf = t->recvbuf = t->valbuf = nullptr;
  t->idlist = nullptr;
  t->net_up = false;
}

int usage(FILE* to) {
  fputs(
      "usage: netwharf [-d<n>] [-x<n>] [-<L><n>] [-<L>N<n>] [-f] [-t] [-l] [-s<n>]\n"
      "                [-w<n>] [-n] [-m]\n"
      "The LAN receive task, started by the run-time manager as a task of a domain\n"
      "(KXNAME, KXDOMAIN, KXUSER, KXAPP). Its options come from the command line,\n"
      "then from the task's argument string (SYSARGS); a number may also stand in\n"
      "the next word (-s 100). Trace lines go to standard output.\n"
      "  -d<n>     every module trace level (the task's own letters) := n\n"
      "  -x<n>     every network trace level (the session layer's letters) := n\n"
      "  -<L><n>   module trace level of the upper-case letter L := n, as -R4:\n"
      "            B binds, C connections, D data blocks, F fatal stops and\n"
      "            station messages, I start-up, R receive and acknowledge\n"
      "  -<L>N<n>  network trace level of L := n, as -CN3: C connections and\n"
      "            sessions, I start-up, N the poll loop, R receive, S send\n"
      "            (an upper-case option ends the scan of the argument string\n"
      "            it stands in: put it last)\n"
      "            levels: 1 errors, 2 also warnings, 3 also events, 4 to 6 details\n"
      "  -f        trace lines begin with the source file and line\n"
      "  -t        trace lines begin with the date and time\n"
      "  -l        the trace also goes to the file <app>/<name>/<domain>/<user>/log/\n"
      "            lr<yymmdd>.log (when a trace level is above 0)\n"
      "  -s<n>     every n trace lines the log file is closed and opened again\n"
      "  -w<n>     every n trace lines the log file is renamed (.000 the first time,\n"
      "            .111 after) and a new one begun\n"
      "  -n        no send delay (TCP_NODELAY) on each station's connection\n"
      "  -m        accepted, no effect\n"
      "Other option letters are ignored.\n",
      to);
  return to == stdout ? 0 : 2;
}

}  // namespace

int nw_scan_options(NwTask* t, const char* s, const char* next) {
  if (s[0] != '-' || !s[1]) return 0;
  int used = 0;
  switch (s[1]) {
    case 'd': lan_set_all(LAN_MOD, number_at(s + 2, next, &used)); break;
    case 'x': lan_set_all(LAN_NET, number_at(s + 2, next, &used)); break;
    case 'f': t->opt_f = true; break;
    case 't': t->opt_t = true; break;
    case 'l': t->opt_l = true; break;
    case 'n': t->opt_n = true; break;
    case 's': t->opt_s = number_at(s + 2, next, &used); break;
    case 'w': t->opt_w = number_at(s + 2, next, &used); break;
    default:
      if (isupper(static_cast<unsigned char>(s[1]))) lan_set_level(s + 1);
      break;  // -m and any other letter: accepted, no effect
  }
  return used;
}

void nw_shutdown(NwTask* t, const char* key) {
  close_network(t);
  bool fatal = key != nullptr;
  if (fatal) {
    LAN_TRACE(LAN_MOD, 'F', 0, "ERROR: fatal stop: %s", key);
    // Why it ends, on its output too (the manager's output or the task's
    // log); the message tag keeps the same words.
    printf("NETWHARF: %s\n", msg_get(key));
    usleep(1000 * 1000);
  } else {
    key = "SHUTDOWN";
  }
  nw_set_status(t, key, NW_STATUS_SHUTDOWN);
  lan_close_log();
  nw_free_config(&t->cfg);
  if (t->tid >= 0) kx_proc_exit(t->tid);
  exit(fatal ? 1 : 0);
}

void nw_fatal_stop(NwTask* t, const char* key) { nw_shutdown(t, key); }

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const KxProg prog = {"netwharf", nullptr, [](FILE* to) { usage(to); }};
  kx_prog_start(&prog, argc, argv);
  static NwTask task;
  NwTask* t = &task;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && isupper(static_cast<unsigned char>(argv[i][1]))) {
      lan_set_level(argv[i] + 1);
      continue;
    }
    i += nw_scan_options(t, argv[i], i + 1 < argc ? argv[i + 1] : nullptr);
  }
  if (msg_init("kxlan") < 0) LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: KXLAN message file is missing");
  char layer_msg[NSI_NAME_MAX + 1];
  netctl(-1, NSI_CTL_MSGFILE, layer_msg);
  for (char* p = layer_msg; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  if (msg_load(layer_msg) < 0) LAN_TRACE(LAN_MOD, 'I', 0, "ERROR: %s message file is missing", layer_msg);

  t->tid = kx_proc_init("NETWHARF", "Local Area Network Receive");
  if (t->tid < 0) {
    char text[256];
    msg_format(text, sizeof text, msg_get("INITFAIL"), t->tid);
    printf("%s\n", text);
    rtm_register_failure(t->tid, text, sizeof text);  // the same in words
    printf("NETWHARF: %s\n", text);
    return 1;
  }
  rtm_install_interrupt_handler(on_signal);
  kenv env{};
  kx_get_env(t->tid, &env);
  t->stat_tag = env.stat_tag;
  t->msg_tag = env.msg_tag;
  str_copy_cut(t->app_dir, sizeof t->app_dir, env.app_dir);
  str_copy_cut(t->pgm_dir, sizeof t->pgm_dir, env.pgm_dir);
  str_copy_cut(t->args, sizeof t->args, env.args);
  scan_string(t, t->args);
  lan_set_trace_options(t->opt_f, t->opt_t, t->opt_s, t->opt_w);
  int version = kx_get_version();
  LAN_TRACE(LAN_MOD, 'I', 2, "kernel version %d.%d", version / 256, version % 256);
  nw_set_status(t, "STARTING", NW_STATUS_STARTING);
  if (t->opt_l && (lan_level(LAN_MOD, 0) > 0 || lan_level(LAN_NET, 0) > 0)) open_trace_log(t);

  nw_init_config(&t->cfg, t->app_dir);
  t->cfg.task_message = hook_task_message;
  t->cfg.station_message = hook_station_message;
  t->cfg.hook_ctx = t;
  NwRc rc = nw_read_netconfig(&t->cfg);
  if (rc != NW_OK) nw_fatal_stop(t, nw_key(rc));
  rc = nw_load_recv_tables(&t->cfg);
  if (rc != NW_OK) nw_fatal_stop(t, nw_key(rc));
  rc = nw_load_monitor_tags(&t->cfg);
  if (rc != NW_OK) nw_fatal_stop(t, nw_key(rc));
  nw_check_monitor_kinds(&t->cfg);
  if (lan_level(LAN_MOD, 0) > 0) lan_dump_config(&t->cfg);
  if (!receive_table_time(&t->bindtime)) nw_fatal_stop(t, "RECVCTTIME");
  if (const char* key = nw_setup_sessions(t)) nw_fatal_stop(t, key);
  nw_set_status(t, "RUNNING", NW_STATUS_RUNNING);

  nsi_set_stop_check(stop_asked, t);
  while (!stop_asked(t)) {
    nw_receive_step(t);
    if (g_nw_stop) break;
    nw_supervise(t);
  }
  nw_shutdown(t, nullptr);
}
