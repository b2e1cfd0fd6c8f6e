// Internals shared by the historian client's transport and request files:
// the process-wide state, the bounded reply reader and the request writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/kx.h"
#include "logger/histcli/hslib.h"

namespace hsi {

struct State {
  int16_t result = 0;
  uint32_t code = 0;
  char text[256] = {};
  int term_seen = 0;
  int trace = 0;
  long trace_lines = 0;
  int timeout = 30;
  int open_timeout = 30;
  HsCallback error_cb = hs_default_reporter;
  HsNotifyCallback notify = nullptr;
  HsWaitHook wait_hook = nullptr;  // none: kx_change_wait
  std::vector<uint32_t> handles;
  int32_t q = 100;
  HsRandom random = nullptr;  // none: the C library's rand
  HsConnection* conns = nullptr;
  bool opened_once = false;
  int first_tid = -1;
  bool tick_looked = false;
  uint32_t tick = 0xFFFFFFFFu;
  bool opening = false;
  int16_t opening_session = 0;
  uint32_t last_read = 0;
  uint16_t last_sender = 0;  // sender of the reply last returned
  // The last wait ended because the historian's process had died; whether
  // the awaited request still lay untaken in the historian's mailbox then.
  bool historian_died = false;
  bool request_untaken = false;
  int rows_not_taken = 0;  // of the last execute
  bool request_unsent = false;  // the last request's write failed: never taken
  // The historians' processes watched: the task slot, its process and a
  // pidfd on it (readable once the process has ended), so that a look at a
  // historian costs one poll(), not a walk of /proc.
  struct Watch {
    int tid;
    uint32_t pid;
    uint64_t start;  // the process's start time as the kernel recorded it (0: not known)
    int fd;
  };
  std::vector<Watch> watches;
  uint8_t* rx = nullptr;  // the message just read
  size_t rx_cap = 0;
  uint8_t* whole = nullptr;  // a reply put together from parts
  size_t whole_cap = 0;
  size_t whole_len = 0;
  uint32_t next_reference = 0;
  struct RowResult {
    int16_t row;
    int16_t result;
    uint32_t code;
  };
  std::vector<RowResult> results;  // of the last execute
  size_t result_at = 0;            // iteration position
};

extern State g;

// Looks again at the process in the historian's task slot `tid` (after an
// open: a historian started again has a new process).
void watch_historian(int tid);
// The historian of an opened connection has died (its process ended): the
// request about to be sent is not sent, and the last result says so
// (hs_historian_died, untaken).
bool historian_gone_now(const HsConnection* c);

struct HsReader {
  const uint8_t* p;
  size_t len;
  size_t pos;
  bool bad;
};
HsReader reader(const uint8_t* p, size_t len);
bool rd_bytes(HsReader* r, const uint8_t** p, size_t n);
bool rd_u16(HsReader* r, uint16_t* v);
bool rd_i16(HsReader* r, int16_t* v);
bool rd_u32(HsReader* r, uint32_t* v);
bool rd_text(HsReader* r, const char** t, size_t* n);
// The reply body prefix into the last code and text; false when it is cut.
bool read_prefix(HsReader* r);
// The per-row results of one EXEC reply whose header result is `res`
// (after the prefix), appended to *out: result 26 gives the one entry (row
// 0, 26, code -1) without reading; 29 (not taken) reads nothing; any other
// reads at most `encoded` entries (one when 0) while the body lasts, an
// entry with result 0 ending them, row numbers made absolute by adding
// `sent`. False when an entry reaches past the body.
bool read_row_results(HsReader* r, int16_t res, int encoded, int sent, std::vector<State::RowResult>* out);

struct HsWriter {
  uint8_t* p;
  size_t len;
  size_t cap;
  bool failed;
};
void wr_bytes(HsWriter* w, const void* p, size_t n);
void wr_u16(HsWriter* w, uint16_t v);
inline void wr_i16(HsWriter* w, int16_t v) { wr_u16(w, static_cast<uint16_t>(v)); }
void wr_u32(HsWriter* w, uint32_t v);
void wr_text(HsWriter* w, const char* t);

int32_t cycle();
int send_message(HsConnection* c, kx_mbxdesc* d);
void put_header(kx_mbxdesc* d, HsConnection* c, uint16_t function, uint32_t id);
// Modes: 0 wait for a reply, 1 drain, 2 slot wait. `parts`: a long reply
// is taken as a body in parts.
const uint8_t* wait_reply(HsConnection* c, uint32_t id, int mode, size_t* length, int16_t* header_result,
                          bool parts);
void wait_slot(HsConnection* c);
int32_t take_slot(HsConnection* c);
void advance_slot(HsConnection* c);
uint8_t* rx_buffer(size_t n);
bool whole_reserve(size_t n);
HsStatement* find_statement(uint32_t reference);
void clear_last();

}  // namespace hsi
