// NETWHARF, the LAN receive task: task-wide state and the operations its
// modules share (start-up and shutdown in nwtask.cpp, the receive protocol
// in nwproto.cpp).
//
// One NwTask per process, owned by main(); every operation takes it. The
// task is single-threaded: the main loop alternates the receive step and
// the station supervision and tests the termination flag between them.
#pragma once

#include <csignal>
#include <cstdint>

#include "lanrecv/config/netcfg.h"

constexpr uint8_t NW_OWN_SYSTEM = 1;          // INTEL
constexpr int16_t NW_PROTOCOL_VERSION = 0x403;
constexpr int NW_FETCH_WAIT_MS = 5000;        // per try, 2 tries
constexpr int NW_STATE_BOUND = 12;

enum NwStatus { NW_STATUS_SHUTDOWN = 0, NW_STATUS_RUNNING = 1, NW_STATUS_ERROR = 2,
                NW_STATUS_STARTING = 3 };

struct NwTask {
  int tid = -1;
  uint32_t stat_tag = 0xFFFFFFFFu;
  uint32_t msg_tag = 0xFFFFFFFFu;
  char app_dir[65] = "";
  char pgm_dir[65] = "";
  char args[129] = "";
  int32_t mbid = -1;
  bool net_up = false;
  uint32_t bindtime = 0;
  // Options.
  bool opt_f = false, opt_t = false, opt_l = false, opt_n = false;
  int opt_s = 0, opt_w = 0;
  NwConfig cfg{};
  // Buffers, allocated once when the sessions are set up.
  int bufsize = 0;
  uint8_t* sendbuf = nullptr;
  uint8_t* recvbuf = nullptr;   // bufsize + 1
  uint8_t* valbuf = nullptr;
  uint32_t* idlist = nullptr;
  uint32_t max_entries = 0;
  uint32_t pkt_len = 0;         // length of the packet in recvbuf
  uint32_t local_msg_id = 0;    // ids given to forwarded messages that want a reply
};

// Set by SIGTERM / SIGINT; the main loop treats it as the termination flag.
extern volatile sig_atomic_t g_nw_stop;

// ---- nwtask.cpp -------------------------------------------------------------
// Scans one argument string for options; stops at an upper-case trace
// option. `next` is the following argument (a value written apart) or null;
// returns how many extra arguments were used (0 or 1).
int nw_scan_options(NwTask* t, const char* s, const char* next);
void nw_set_status(NwTask* t, const char* key, int status);
void nw_task_message(NwTask* t, const char* text);
// Stops the task: closes the network, status 0 with the key's text, leaves
// the kernel, exits (1 after a fatal key, 0 after a requested stop).
[[noreturn]] void nw_fatal_stop(NwTask* t, const char* key);
[[noreturn]] void nw_shutdown(NwTask* t, const char* key);

// ---- nwproto.cpp ------------------------------------------------------------
const char* nw_setup_sessions(NwTask* t);  // null, or the fatal key
void nw_receive_step(NwTask* t);
// After a LENGTH packet announcing `len` bytes: checks the length and asks
// the station's session for a packet of that length (a failure closes and
// reopens the session).
void nw_await_announced(NwTask* t, NwStation* st, uint32_t len);
// The announced packet has arrived whole in recvbuf: true when it was
// handled here (CONNECT, BIND, a failed ACK), false when it goes on to the
// sequence test.
bool nw_take_announced(NwTask* t, NwStation* st, uint32_t len);
// The longest wait of one receive step: the termination flag is tested at
// least this often.
constexpr int NW_STEP_WAIT_MS = 1000;
// True when both packets of the reply were written.
bool nw_connect_reply(NwTask* t, NwStation* st, bool version_ok, bool length_ok);
void nw_supervise(NwTask* t);
int nw_open_session(NwTask* t, NwStation* st);
void nw_close_session(NwTask* t, NwStation* st);
int nw_send_packet(NwTask* t, NwStation* st, uint8_t* buf, int len);
void nw_monitor_update(NwTask* t, NwStation* st);
void nw_station_message(NwTask* t, NwStation* st, const char* text);
// nwblock.cpp: the packet in recvbuf (pkt_len bytes) that passed the
// sequence test: header-only packets and data blocks.
void nw_process_packet(NwTask* t, NwStation* st);
uint32_t nw_tick();
