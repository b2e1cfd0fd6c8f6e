// Historian client requests: one operation per request kind, descriptor
// areas and the row encoding in both directions (see hslib.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg/msg.h"
#include "logger/histcli/hsint.h"

using hsi::g;
using hsi::HsReader;
using hsi::HsWriter;

namespace {

// Turns calls on connections and statements into historian messages and decodes the answers. A
// typical operation clears the last result, checks its handle, drains waiting replies, fills an
// HsWriter, passes it to request(), reads the rest of the reply through an HsReader and ends in
// finish(). Result, code, text and row results live in the shared state g, so a later operation
// overwrites them. hs_open comes first and links the connection into g.conns; hs_prepare hangs
// statements on it for execute, fetch and close. Row data lives in descriptor areas, where items
// without a data buffer take no part in row encoding.
constexpr size_t kRowBytes = 614400;
// Longest body sent as a single message; it has to agree with the 60000-byte pieces that
// hs_send_parts cuts. A full execute body of 6 + 614400 bytes goes out as 11 parts.
constexpr size_t kPartData = 60000;

// Sets result 18 and its text itself; hs_report leaves a text that is already there alone, so a
// later finish() keeps this one. The + 7 skips "FNC_HS_", giving for example "OPEN(18,0):
// malformed reply".
void malformed(uint16_t fn) {
  g.result = HSUNKNOWN;
  snprintf(g.text, sizeof g.text, "%s(18,0): malformed reply", hs_function_name(fn) + 7);
}

// Ends an operation: the error text of a non-zero result.
int16_t finish(uint16_t fn, int16_t result) {
  // Stored before hs_report runs, because that call may set g.result back to 0 for a -1 during
  // termination. The caller still gets the -1.
  g.result = result;
  if (result != 0) hs_report(fn, g.text, result, g.code);
  return result;
}

bool valid_conn(const HsConnection* c) { return c && hs_check_handle(c->handle) == 0; }

// Session in the upper 16 bits, slot number in the lower: session 5, slot 3 gives 0x00050003.
// wait_reply splits the id the same way to find the slot of a reply, and wait_slot builds it
// alike.
uint32_t message_id(const HsConnection* c, int32_t k) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(c->session)) << 16) | static_cast<uint32_t>(k);
}

// Sends a request (in parts when long) from the writer; without a callback
// waits for the reply: its header result, with `reply` positioned after
// the prefix. -1, 4, 10 or 18 when there is no usable reply.
int16_t request(HsConnection* c, uint16_t fn, HsWriter* body, uintptr_t arg, HsCallback cb, HsReader* reply,
                bool parts) {
  // The three flags describe the latest request alone. hs_execute reads request_unsent right after
  // the call to tell an unwritten message from a lost reply.
  g.historian_died = false;
  g.request_untaken = false;
  g.request_unsent = false;
  // The writer remembers a failed allocation, so callers append without checking and the failure
  // surfaces here. The body buffer belongs to request() from now on and is freed on every path.
  if (body->failed) {
    free(body->p);
    return g.result = HSMEMORY;
  }
  // While opening, the connection's handle is still 0 and it counts as not dead, so the open
  // request passes this test.
  if (!cb && hsi::historian_gone_now(c)) {
    // The historian of this connection has died: a request that would wait
    // for its reply is not sent (one that nobody waits for still is).
    free(body->p);
    *body = HsWriter{};
    return g.result = -1;
  }
  // May wait for a busy slot and run callbacks meanwhile. The id can be built only afterwards,
  // when the slot number is settled.
  const int32_t k = hsi::take_slot(c);
  const uint32_t id = message_id(c, k);
  kx_mbxdesc d{};
  hsi::put_header(&d, c, fn, id);
  d.text = reinterpret_cast<char*>(body->p);
  int rc;
  // The descriptor's length field has 16 bits, so a long body cannot go through it whole;
  // hs_send_parts takes the 32-bit total instead.
  if (body->len > kPartData) {
    rc = hs_send_parts(c, &d, static_cast<uint32_t>(body->len));
  } else {
    d.len = static_cast<uint16_t>(body->len);
    rc = hs_send(c, &d);
  }
  // d.text points into this buffer, so it has to outlive the send.
  free(body->p);
  *body = HsWriter{};
  if (rc != 0) {
    // Not written, or written in part: the historian cannot have taken it.
    g.request_unsent = true;
    return g.result = -1;
  }
  // Filled only after a successful send, so a failed one leaves the slot free and the position
  // unchanged. Replies are looked up only inside wait_reply, hence none can miss the slot in
  // between.
  c->slots[k] = HsSlot{arg, cb, fn, false};
  hsi::advance_slot(c);
  // With a callback, 0 means only that the message was written. `reply` stays untouched, and the
  // result arrives later, when some wait or drain reads it.
  if (cb) return g.result = 0;
  size_t len = 0;
  int16_t hres = 0;
  // The returned bytes lie in a receive buffer shared by the process. Callers must decode or copy
  // them before the next wait or drain.
  const uint8_t* b = hsi::wait_reply(c, id, 0, &len, &hres, parts);
  c->slots[k] = HsSlot{};
  if (!b) {
    // A timed-out slot stays marked as abandoned: take_slot passes over it, and the late reply is
    // dropped instead of being taken for the answer to a newer request.
    if (g.result == HSTIMEDOUT) c->slots[k] = HsSlot{0, nullptr, fn, true};
    // Without a reply body the result must not look like success.
    if (g.result == 0) g.result = -1;
    return g.result;
  }
  *reply = hsi::reader(b, len);
  // Moves the code and error text of the reply into g and leaves the reader at the part that
  // depends on the function.
  if (!hsi::read_prefix(reply)) {
    malformed(fn);
    return HSUNKNOWN;
  }
  g.result = hres;
  return hres;
}

// ---- areas on the wire ----------------------------------------------------------------------
size_t items_with_data(const HsDescArea* a) {
  // Counts the items that have a buffer. This is also the number of indicator bytes in front of
  // each encoded row.
  size_t n = 0;
  for (int i = 0; a && i < a->item_count; ++i)
    if (a->items[i].data) ++n;
  return n;
}

// Writes the row capacity, the number of items with data, then four 16-bit values for each of
// those. Capacity 10 with two such items takes 4 + 16 = 20 bytes; a null area is a lone 0.
void put_descriptions(HsWriter* w, const HsDescArea* a) {
  wr_i16(w, a ? a->row_capacity : 0);
  if (!a || a->row_capacity == 0) return;
  wr_i16(w, static_cast<int16_t>(items_with_data(a)));
  for (int i = 0; i < a->item_count; ++i) {
    const HsDescItem& it = a->items[i];
    if (!it.data) continue;
    wr_i16(w, it.type);
    wr_i16(w, it.length);
    wr_i16(w, it.attr1);
    wr_i16(w, it.attr2);
  }
}

// Reads an area: none for count 0 or a failure (result 4 or 18).
bool get_area(HsReader* r, HsDescArea** out, uint16_t fn) {
  *out = nullptr;
  // A count of 0 is a valid answer: the function succeeds and *out stays null, so callers cannot
  // take null alone for a failure.
  int16_t n = 0;
  if (!hsi::rd_i16(r, &n) || n < 0) {
    malformed(fn);
    return false;
  }
  if (n == 0) return true;
  HsDescArea* a = hs_alloc_area(n);
  if (!a) {
    g.result = HSMEMORY;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    HsDescItem& it = a->items[i];
    const char* name = nullptr;
    size_t len = 0;
    if (!hsi::rd_i16(r, &it.type) || !hsi::rd_i16(r, &it.length) || !hsi::rd_i16(r, &it.attr1) ||
        !hsi::rd_i16(r, &it.attr2) || !hsi::rd_text(r, &name, &len) || it.length < 0) {
      hs_free_area(a);
      malformed(fn);
      return false;
    }
    // Makes room for the terminating NUL of a text item and keeps the described length in attr2: a
    // length of 20 becomes attr2 20 and length 21.
    if (it.type == 3 && it.attr1 == 0) {
      it.attr2 = it.length;
      it.attr1 = 50;
      it.length = static_cast<int16_t>(it.length + 1);
    }
    if (len > 0) {
      it.name = static_cast<char*>(malloc(len + 1));
      if (!it.name) {
        hs_free_area(a);
        g.result = HSMEMORY;
        return false;
      }
      // rd_text has found the NUL behind the name, so len + 1 bytes are there to copy. An empty
      // name leaves it.name null.
      memcpy(it.name, name, len + 1);
    }
  }
  *out = a;
  return true;
}

// Encodes request row r of the area.
void put_row(HsWriter* w, const HsDescArea* a, int r) {
  // Two passes, because all indicators of a row precede its values. With three items and the
  // second null, the row is 1 0 1, then the first and third values.
  for (int i = 0; i < a->item_count; ++i) {
    const HsDescItem& it = a->items[i];
    if (!it.data) continue;
    const uint8_t flag = it.nulls && it.nulls[r] == -1 ? 0 : 1;
    hsi::wr_bytes(w, &flag, 1);
  }
  for (int i = 0; i < a->item_count; ++i) {
    const HsDescItem& it = a->items[i];
    if (!it.data || (it.nulls && it.nulls[r] == -1)) continue;
    // Each item holds its own column of fixed-length cells, so row r starts at r * length.
    const uint8_t* v = it.data + static_cast<size_t>(r) * static_cast<size_t>(it.length);
    if (it.type == 3) {
      // Stops one byte short of the cell, so text that fills it without a NUL still ends within
      // `length` bytes on the wire. "abc" in a cell of 10 takes four bytes.
      const size_t n = it.length > 0 ? strnlen(reinterpret_cast<const char*>(v), static_cast<size_t>(it.length - 1)) : 0;
      hsi::wr_bytes(w, v, n);
      const uint8_t nul = 0;
      hsi::wr_bytes(w, &nul, 1);
    } else {
      hsi::wr_bytes(w, v, static_cast<size_t>(it.length));
    }
  }
}

// Decodes n reply rows into rows first.. of the area; the rows read, or
// -1 for a row past the body or a bad indicator.
int get_rows(HsDescArea* a, HsReader* r, int n, int first) {
  // Rows beyond the area's capacity are not decoded and stay unread in the body. Callers that need
  // them all compare the returned count with the one they asked for.
  if (n > a->row_capacity - first) n = a->row_capacity - first;
  if (n < 0) n = 0;
  const int m = static_cast<int>(items_with_data(a));
  for (int row = first; row < first + n; ++row) {
    const uint8_t* ind = nullptr;
    if (!hsi::rd_bytes(r, &ind, static_cast<size_t>(m))) return -1;
    int k = 0;
    for (int i = 0; i < a->item_count; ++i) {
      HsDescItem& it = a->items[i];
      if (!it.data) continue;
      const uint8_t flag = ind[k++];
      uint8_t* dst = it.data + static_cast<size_t>(row) * static_cast<size_t>(it.length);
      int16_t* null = it.nulls ? &it.nulls[row] : nullptr;
      // Indicator 3 has no value bytes and leaves the cell and its null mark as they were. 0 is
      // null, 1 a value, and 2 a value whose mark becomes 1 for text.
      if (flag == 3) continue;
      if (flag > 3) return -1;
      if (flag == 0) {
        memset(dst, 0, static_cast<size_t>(it.length));
        if (null) *null = -1;
        continue;
      }
      if (it.type == 3) {
        const char* t = nullptr;
        size_t len = 0;
        if (!hsi::rd_text(r, &t, &len) || it.length < 1) return -1;
        // Cuts the text to the cell, keeping a byte for the NUL. The reader has already passed the
        // whole text, so the next item still starts in the right place.
        if (len > static_cast<size_t>(it.length - 1)) len = static_cast<size_t>(it.length - 1);
        memcpy(dst, t, len);
        dst[len] = 0;
        if (null) *null = flag == 2 ? 1 : 0;
      } else {
        const uint8_t* v = nullptr;
        if (!hsi::rd_bytes(r, &v, static_cast<size_t>(it.length))) return -1;
        memcpy(dst, v, static_cast<size_t>(it.length));
        if (null) *null = 0;
      }
    }
  }
  return n;
}

// Only takes the connection out of the list; freeing it is left to the caller. A connection that
// is not listed changes nothing.
void unlink_conn(HsConnection* c) {
  for (HsConnection** p = &g.conns; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      return;
    }
  }
}

// Releases the connection's own memory alone. Statements, registered handles and the list link
// have to be dealt with before; null members from a half-built connection are fine.
void free_conn(HsConnection* c) {
  free(c->database);
  free(c->slots);
  free(c);
}

// An installed generator must return non-negative numbers, or the remainder in pick_session would
// fall below 1.
int next_random() { return g.random ? g.random() : rand(); }

// A session id in 1..32766 that no open connection has; the connection
// after which the new one goes (none: at the head). False when none is
// left.
bool pick_session(int16_t* session, HsConnection** after) {
  // g.conns is kept in ascending session order, so the last connection with a smaller session is
  // the place to insert after.
  int32_t s = next_random() % 32766 + 1;
  *after = nullptr;
  bool taken = false;
  for (HsConnection* c = g.conns; c; c = c->next) {
    if (c->session == s) taken = true;
    if (c->session < s) *after = c;
  }
  if (!taken) {
    *session = static_cast<int16_t>(s);
    return true;
  }
  // The drawn id is in use: take the first free one behind an open connection. With 3, 4 and 9
  // open and 4 drawn, the result is 5, inserted after 4.
  for (HsConnection* c = g.conns; c; c = c->next) {
    if (!c->next || c->next->session > c->session + 1) {
      if (c->session >= 32767) return false;
      *session = static_cast<int16_t>(c->session + 1);
      *after = c;
      return true;
    }
  }
  return false;
}

// Drops undelivered notifications; `pending` counts their rows and has to be cleared together with
// the list.
void free_notes(HsStatement* s) {
  while (HsNotification* n = s->notes) {
    s->notes = n->next;
    free(n->bytes);
    free(n);
  }
  s->pending = 0;
}

void unlink_statement(HsStatement* s) {
  if (!s->conn) return;
  for (HsStatement** p = &s->conn->statements; *p; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      return;
    }
  }
}

}  // namespace

// ---- areas ----------------------------------------------------------------------------------
HsDescArea* hs_alloc_area(int16_t n) {
  // Room for one item is allocated even when n is 0, so that a null from calloc can only mean lack
  // of memory.
  if (n < 0) return nullptr;
  HsDescArea* a = static_cast<HsDescArea*>(calloc(1, sizeof(HsDescArea)));
  if (!a) return nullptr;
  a->items = static_cast<HsDescItem*>(calloc(n ? static_cast<size_t>(n) : 1, sizeof(HsDescItem)));
  if (!a->items) {
    free(a);
    return nullptr;
  }
  a->item_count = n;
  a->row_capacity = 1;
  return a;
}

// Replaces earlier buffers, so item lengths must be final before the call. New cells are zero and
// not null; a failure frees the buffers of all items.
int hs_alloc_area_data(HsDescArea* a, int16_t rows) {
  if (!a || rows < 1) return HSMEMORY;
  hs_free_area_data(a);
  for (int i = 0; i < a->item_count; ++i) {
    HsDescItem& it = a->items[i];
    it.data = static_cast<uint8_t*>(calloc(static_cast<size_t>(rows), it.length > 0 ? static_cast<size_t>(it.length) : 1));
    it.nulls = static_cast<int16_t*>(calloc(static_cast<size_t>(rows), sizeof(int16_t)));
    if (!it.data || !it.nulls) {
      hs_free_area_data(a);
      return HSMEMORY;
    }
  }
  a->row_capacity = rows;
  a->rows_used = 1;
  return 0;
}

// Item descriptions and names survive. The pointers are cleared so that a second call, or a new
// allocation, does not free them again.
void hs_free_area_data(HsDescArea* a) {
  for (int i = 0; a && i < a->item_count; ++i) {
    free(a->items[i].data);
    free(a->items[i].nulls);
    a->items[i].data = nullptr;
    a->items[i].nulls = nullptr;
  }
}

void hs_free_area(HsDescArea* a) {
  if (!a) return;
  hs_free_area_data(a);
  for (int i = 0; i < a->item_count; ++i) free(a->items[i].name);
  free(a->items);
  free(a);
}

// Upper bound of an encoded row: one indicator plus the full length per item with data. hs_execute
// relies on it to test for room before encoding.
size_t hs_row_size(const HsDescArea* a) {
  size_t n = 0;
  for (int i = 0; a && i < a->item_count; ++i)
    if (a->items[i].data) n += 1 + static_cast<size_t>(a->items[i].length);
  return n;
}

// Rows of 100 bytes give 6144 per message. Rows of 10 bytes would give 61440 and are held to
// 32767, the largest count the 16-bit field carries.
int hs_rows_per_message(const HsDescArea* a) {
  const size_t size = hs_row_size(a);
  const size_t rows = size == 0 ? 24576 : kRowBytes / size;
  return rows > 32767 ? 32767 : static_cast<int>(rows);
}

// *pos moves on only after a complete area, so a failed call leaves it where it was. A position
// past the end reads as an empty body.
int hs_get_area(const uint8_t* body, size_t len, size_t* pos, HsDescArea** out) {
  HsReader r = hsi::reader(body, len);
  r.pos = *pos <= len ? *pos : len;
  if (!get_area(&r, out, FNC_HS_DESC)) return g.result;
  *pos = r.pos;
  return 0;
}

// Returns the rows decoded, which may be fewer than n when the area is too small; *pos then stands
// behind the last decoded row. On -1 it is unchanged, though earlier rows may have been written.
int hs_get_rows(HsDescArea* a, const uint8_t* body, size_t len, size_t* pos, int n, int first) {
  if (!a || first < 0) return -1;
  HsReader r = hsi::reader(body, len);
  r.pos = *pos <= len ? *pos : len;
  const int got = get_rows(a, &r, n, first);
  if (got >= 0) *pos = r.pos;
  return got;
}

// ---- requests -------------------------------------------------------------------------------
HsConnection* hs_open(uint16_t tid, uint32_t reply_mbx, uint32_t hist_mbx, const char* database, const char* mode) {
  // The old text has to go first: hs_report does not replace a text that is present, so this
  // operation would otherwise show the previous error.
  hsi::clear_last();
  if (!database || !mode) {
    finish(FNC_HS_OPEN, HSCONNECT);
    return nullptr;
  }
  const bool first = !g.opened_once;
  // Set-up once per process, marked as done before anything can fail. It blocks for 1.5 seconds,
  // keeps the task whose kernel error hs_report shows for -1, and seeds rand() before pick_session
  // draws.
  if (first) {
    g.opened_once = true;
    if (strcmp(msg_get("HSIPC_HSCONNECT"), "HSIPC_HSCONNECT") == 0) msg_load("hslib");
    g.first_tid = tid;
    usleep(1500 * 1000);
    uint32_t tick = 0;
    ktime now{};
    kx_get_tick(&tick, &now);
    srand(tick);
  }
  int16_t session = 0;
  HsConnection* after = nullptr;
  if (!pick_session(&session, &after)) {
    finish(FNC_HS_OPEN, HSMAXOPENS);
    return nullptr;
  }
  HsConnection* c = static_cast<HsConnection*>(calloc(1, sizeof(HsConnection)));
  if (c) {
    // One slot per number of the request cycle. Slot numbers later wrap at the current cycle(), so
    // the cycle must not be raised while a connection is open.
    c->slots = static_cast<HsSlot*>(calloc(static_cast<size_t>(hsi::cycle()), sizeof(HsSlot)));
    c->database = strdup(database);
  }
  if (!c || !c->slots || !c->database) {
    if (c) free_conn(c);
    finish(FNC_HS_OPEN, HSMEMORY);
    return nullptr;
  }
  c->session = session;
  c->reply_mbx = reply_mbx;
  c->hist_mbx = hist_mbx;
  c->tid = tid;
  // A limit that cannot be read gives 0, which hs_body_room treats as no limit.
  c->room = hs_mailbox_room(tid, hist_mbx);
  if (first) {
    c->next_slot = next_random() % hsi::cycle();
    hs_drain(c);  // replies of an earlier run find no connection
    // Looked at directly, because a drain resets g.result to 0. The connection is not in the list
    // yet, so freeing it is enough.
    if (g.term_seen) {
      free_conn(c);
      finish(FNC_HS_OPEN, -1);
      return nullptr;
    }
  }
  char task[32] = {};
  kx_id_to_name(tid, task);
  HsWriter w{};
  hsi::wr_text(&w, "KXHOME");
  hsi::wr_text(&w, "KXHOME");
  hsi::wr_text(&w, database);
  hsi::wr_text(&w, task);
  hsi::wr_text(&w, mode);
  // Inserting behind `after` keeps the ascending session order that pick_session depends on. From
  // here on, a failure has to unlink the connection too.
  if (after) {
    c->next = after->next;
    after->next = c;
  } else {
    c->next = g.conns;
    g.conns = c;
  }
  // While set, waits use the open time-out, and replies with this session but another id are
  // skipped as left over from an earlier user of the number.
  g.opening = true;
  g.opening_session = session;
  HsReader r{};
  int16_t res = request(c, FNC_HS_OPEN, &w, 0, nullptr, &r, false);
  g.opening = false;
  if (res == HS_SUCCY) {
    uint16_t flags = 0;
    if (!hsi::rd_u32(&r, &c->handle) || !hsi::rd_u16(&r, &flags)) {
      malformed(FNC_HS_OPEN);
      res = HSUNKNOWN;
    } else {
      c->flags = flags;
      // The sender of the open reply is the task slot to watch for the historian's death. It must
      // be read now, since the next reply overwrites g.last_sender.
      c->hist_tid = g.last_sender;
      hsi::watch_historian(c->hist_tid);
      if (hs_register_handle(c->handle) == 0) {
        finish(FNC_HS_OPEN, 0);
        return c;
      }
      res = HSCONNECT;
    }
  } else if (res == HS_SUCCN || res == HS_REGST) {
    // These codes are not errors in themselves, but they bring no handle, so the caller is given a
    // failure that goes with the null pointer.
    res = HSCONNECT;
  }
  unlink_conn(c);
  free_conn(c);
  finish(FNC_HS_OPEN, res);
  return nullptr;
}

int16_t hs_close(HsConnection* c) {
  hsi::clear_last();
  if (!valid_conn(c)) return finish(FNC_HS_CLOS, HSCONNECT);
  hs_drain(c);
  // Statements are closed without waiting, since HS_REPORT counts as a callback. `s` may be freed
  // by the call, so it is only compared with the list head; taking a refused one off keeps the
  // loop moving.
  while (c->statements) {
    HsStatement* s = c->statements;
    hs_close_statement(s, HS_REPORT);
    if (c->statements == s) {  // not closed: let go of it
      c->statements = s->next;
      free_notes(s);
      free(s);
    }
  }
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_text(&w, c->database);
  HsReader r{};
  // Waits for the reply only when no error callback is set.
  int16_t res = request(c, FNC_HS_CLOS, &w, 0, g.error_cb, &r, false);
  // The connection stays usable after -1, though its statements are gone: the caller may try again
  // or use hs_drop.
  if (res == -1) return finish(FNC_HS_CLOS, -1);
  if (res == HS_SUCCY) res = 0;
  hs_forget_handle(c->handle);
  unlink_conn(c);
  free_conn(c);
  return finish(FNC_HS_CLOS, res);
}

// Lets go of a connection without sending anything. The pointer is first compared with the open
// connections, so one that was already freed is not followed.
void hs_drop(HsConnection* c) {
  if (!c) return;
  bool known = false;
  for (HsConnection* x = g.conns; x; x = x->next) known = known || x == c;
  if (!known) return;
  while (HsStatement* s = c->statements) {
    c->statements = s->next;
    if (s->handle) hs_forget_handle(s->handle);
    free_notes(s);
    free(s);
  }
  if (c->handle) hs_forget_handle(c->handle);
  unlink_conn(c);
  free_conn(c);
}

int16_t hs_commit(HsConnection* c, HsCallback cb) {
  hsi::clear_last();
  if (!valid_conn(c)) return finish(FNC_HS_COMM, HSCONNECT);
  // With this flag from the open reply, a commit succeeds without a message and `cb` is not
  // called.
  if (c->flags & 4) return finish(FNC_HS_COMM, 0);
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  HsReader r{};
  int16_t res = request(c, FNC_HS_COMM, &w, reinterpret_cast<uintptr_t>(c), cb, &r, false);
  if (res == HS_SUCCY) res = 0;
  return finish(FNC_HS_COMM, res);
}

HsDescArea* hs_describe_table(HsConnection* c, const char* table) {
  hsi::clear_last();
  if (!valid_conn(c)) {
    finish(FNC_HS_DESC, HSCONNECT);
    return nullptr;
  }
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_text(&w, table);
  HsReader r{};
  int16_t res = request(c, FNC_HS_DESC, &w, 0, nullptr, &r, false);
  HsDescArea* a = nullptr;
  // get_area leaves 4 or 18 in g.result when it fails. A null return with result 0 means that no
  // items were described; a returned area is the caller's to free.
  if (res == HS_SUCCY) res = get_area(&r, &a, FNC_HS_DESC) ? 0 : g.result;
  finish(FNC_HS_DESC, res);
  return a;
}

int16_t hs_describe_sql(HsConnection* c, const char* sql, HsDescArea** params, HsDescArea** outputs) {
  hsi::clear_last();
  *params = *outputs = nullptr;
  if (!valid_conn(c)) return finish(FNC_HS_DSQL, HSCONNECT);
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_text(&w, sql);
  HsReader r{};
  int16_t res = request(c, FNC_HS_DSQL, &w, 0, nullptr, &r, false);
  if (res == HS_SUCCY) {
    // The reply holds the parameters first, then the outputs. If the second fails, the first is
    // freed too, so the caller gets both or neither.
    if (get_area(&r, params, FNC_HS_DSQL) && get_area(&r, outputs, FNC_HS_DSQL)) {
      res = 0;
    } else {
      res = g.result;
      hs_free_area(*params);
      hs_free_area(*outputs);
      *params = *outputs = nullptr;
    }
  }
  return finish(FNC_HS_DSQL, res);
}

HsStatement* hs_prepare(HsConnection* c, const char* sql, HsDescArea* params, HsDescArea* outputs) {
  hsi::clear_last();
  if (!valid_conn(c)) {
    finish(FNC_HS_PREP, HSCONNECT);
    return nullptr;
  }
  if (outputs) outputs->rows_used = 0;
  HsStatement* s = static_cast<HsStatement*>(calloc(1, sizeof(HsStatement)));
  if (!s) {
    finish(FNC_HS_PREP, HSMEMORY);
    return nullptr;
  }
  // The reference is chosen on this side and sent along; notifications carry it back, and
  // find_statement uses it to find the statement.
  s->reference = ++g.next_reference;
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_u32(&w, s->reference);
  hsi::wr_text(&w, sql);
  hsi::wr_text(&w, c->database);
  // Outputs go before parameters here, the reverse of the order in the hs_describe_sql reply.
  put_descriptions(&w, outputs);
  put_descriptions(&w, params);
  HsReader r{};
  int16_t res = request(c, FNC_HS_PREP, &w, 0, nullptr, &r, false);
  if (res == HS_SUCCY) {
    if (!hsi::rd_u32(&r, &s->handle) || !hsi::rd_i16(&r, &s->kind)) {
      malformed(FNC_HS_PREP);
      res = HSUNKNOWN;
    } else if (hs_register_handle(s->handle) != 0) {
      res = HSPREPARE;
    } else {
      // The statement keeps the caller's pointers. Both areas must outlive it, and closing the
      // statement does not free them.
      s->params = params;
      s->outputs = outputs;
      s->conn = c;
      s->next = c->statements;
      c->statements = s;
      finish(FNC_HS_PREP, 0);
      return s;
    }
  } else if (res == HS_SUCCN || res == HS_REGST) {
    res = HSPREPARE;
  }
  free(s);
  finish(FNC_HS_PREP, res);
  return nullptr;
}

namespace hsi {

// Row numbers in a reply count from the start of its message; adding `sent` turns them into rows
// of the area. Entry 3 of a message sent after 6144 rows becomes 6147.
bool read_row_results(HsReader* r, int16_t res, int encoded, int sent, std::vector<State::RowResult>* out) {
  if (res == HSNOTTAKEN) return true;
  if (res == HSINVTOUTMBX) {
    out->push_back({0, HSINVTOUTMBX, 0xFFFFFFFFu});
    return true;
  }
  // At most one entry per row sent; an entry with result 0 ends them.
  for (int e = 0; e < (encoded > 0 ? encoded : 1) && r->pos < r->len; ++e) {
    int16_t row = 0, result = 0;
    uint32_t code = 0;
    if (!rd_i16(r, &row) || !rd_i16(r, &result) || !rd_u32(r, &code)) return false;
    if (result == 0) break;
    out->push_back({static_cast<int16_t>(row + sent), result, code});
  }
  return true;
}

}  // namespace hsi

int16_t hs_execute(HsStatement* s, HsCallback cb) {
  hsi::clear_last();
  if (!s || hs_check_handle(s->handle) != 0 || !s->conn) return finish(FNC_HS_EXEC, HSSTMTID);
  HsConnection* c = s->conn;
  hs_drain(c);
  // Nothing is executed for such a statement: its rows arrive as notifications and are read with
  // hs_fetch.
  if (s->kind == HS_REGST) return finish(FNC_HS_EXEC, HS_REGST);
  HsDescArea* p = s->params;
  const size_t row_size = hs_row_size(p);
  const int per_message = hs_rows_per_message(p);
  int remaining = p ? p->rows_used : 0;
  if (p && (remaining < 0 || remaining > p->row_capacity)) return finish(FNC_HS_EXEC, HSMEMORY);
  g.results.clear();
  g.rows_not_taken = 0;
  // Each message fits the historian's mailbox whole (all its parts at
  // once): a message the mailbox cannot hold would never be taken.
  const size_t room = hs_body_room(c->room);
  // The 6 bytes are the statement handle and the row count in front of the rows.
  const size_t most = room < 6 + kRowBytes ? room : 6 + kRowBytes;
  int sent = 0;
  int16_t res = 0;
  int16_t failed = 0;
  // The body runs at least once, so a statement without parameter rows still sends one message
  // with count 0.
  do {
    int rows = remaining < per_message ? remaining : per_message;
    HsWriter w{};
    hsi::wr_u32(&w, s->handle);
    const size_t count_at = w.len;
    hsi::wr_i16(&w, static_cast<int16_t>(rows));
    int encoded = 0;
    for (; encoded < rows; ++encoded) {
      // With 60000 bytes of room and rows of 1000, 59 rows fit: 6 + 59000 = 59006, and one more
      // would pass the limit.
      if (w.len + row_size > most) break;
      put_row(&w, p, sent + encoded);
    }
    if (rows > 0 && encoded == 0) {
      // Not one row fits the mailbox: nothing is sent, and the rows are
      // not taken.
      free(w.p);
      g.rows_not_taken = remaining;
      g.request_unsent = true;
      res = -1;
      break;
    }
    // The count was written before it was known how many rows fit, so it is corrected in place,
    // low byte first: 300 becomes 0x2C 0x01. After a failed allocation the buffer is left alone
    // and request() reports it.
    if (!w.failed && encoded != rows) {
      w.p[count_at] = static_cast<uint8_t>(encoded);
      w.p[count_at + 1] = static_cast<uint8_t>(encoded >> 8);
    }
    HsReader r{};
    res = request(c, FNC_HS_EXEC, &w, reinterpret_cast<uintptr_t>(s), cb, &r, true);
    if (g.request_unsent) {
      // A message that could not be written: its rows and the ones after
      // it are not taken. A full mailbox may have a new limit: the next
      // execute sizes its messages to it.
      g.rows_not_taken = remaining;
      c->room = hs_mailbox_room(c->tid, c->hist_mbx);
      break;
    }
    // Nothing has been read back in this mode, so row results and returned areas are not available
    // here; the loop just sends the remaining rows.
    if (cb) {
      sent += encoded;
      remaining -= encoded;
      if (res != 0 || encoded == 0) break;
      continue;
    }
    // The message was sent but its fate is unknown, so rows_not_taken stays 0 rather than inviting
    // the caller to send the rows again.
    if (res < 0 || res == HSTIMEDOUT || res == HSMEMORY) break;
    if (res == HSNOTTAKEN) {
      // The historian did nothing with this message: its rows and the ones
      // after it are not taken. The body is a prefix alone.
      g.rows_not_taken = remaining;
      break;
    }
    if (res == HS_SUCCY) res = 0;
    if (!hsi::read_row_results(&r, res, encoded, sent, &g.results)) {
      malformed(FNC_HS_EXEC);
      return finish(FNC_HS_EXEC, HSUNKNOWN);
    }
    // Statements of kind 4 get rows back for both areas, each from row 0.
    if (s->kind == 4 && res != HSINVTOUTMBX) {
      // The parameter area comes first, then the outputs. An absent area must have count 0, and a
      // count above the capacity makes the reply malformed.
      for (HsDescArea* area : {p, s->outputs}) {
        int16_t n = 0;
        if (!hsi::rd_i16(&r, &n) || n < 0 || (n > 0 && (!area || get_rows(area, &r, n, 0) != n))) {
          malformed(FNC_HS_EXEC);
          return finish(FNC_HS_EXEC, HSUNKNOWN);
        }
        if (area == s->outputs && area) area->rows_used = n;
      }
    }
    sent += encoded;
    remaining -= encoded;
    if (res != 0 && failed == 0) failed = res;
    // HSDBERROR concerns rows of this message, so the following messages are still sent; other
    // failures end the loop.
    if ((res != 0 && res != HSDBERROR) || encoded == 0) break;
  } while (remaining > 0);
  // A message whose rows failed keeps its result, whatever later ones say.
  if (res == 0 && failed != 0) res = failed;
  g.result_at = 0;
  return finish(FNC_HS_EXEC, res);
}

int hs_fetch(HsStatement* s, int wanted) {
  hsi::clear_last();
  if (!s || hs_check_handle(s->handle) != 0 || !s->conn) {
    finish(FNC_HS_FTCH, HSSTMTID);
    return -1;
  }
  HsConnection* c = s->conn;
  hs_drain(c);
  if (s->kind == HS_REGST) return hs_fetch_notified(s, wanted);
  HsDescArea* o = s->outputs;
  if (!o) {
    finish(FNC_HS_FTCH, HSSTMTID);
    return -1;
  }
  const int per_message = hs_rows_per_message(o);
  // Also the row where the next message is decoded, so it grows with each reply. It becomes -1
  // when a fetch fails.
  o->rows_used = 0;
  if (wanted > o->row_capacity) wanted = o->row_capacity;
  while (wanted > 0) {
    // For 10000 rows at 6144 per message the loop asks for 6144, then 3856.
    const int ask = wanted < per_message ? wanted : per_message;
    HsWriter w{};
    hsi::wr_u32(&w, s->handle);
    hsi::wr_i16(&w, static_cast<int16_t>(ask));
    HsReader r{};
    const int16_t res = request(c, FNC_HS_FTCH, &w, 0, nullptr, &r, true);
    int got = 0;
    if (res == HS_SUCCN) {
      got = 0;
    } else if (res == HS_SUCCY || res == HSENDOFFETCH) {
      int16_t n = 0;
      if (!hsi::rd_i16(&r, &n) || n < 0 || (got = get_rows(o, &r, n, o->rows_used)) < 0 || got != n) {
        malformed(FNC_HS_FTCH);
        o->rows_used = -1;
        finish(FNC_HS_FTCH, HSUNKNOWN);
        return -1;
      }
    } else {
      o->rows_used = -1;
      finish(FNC_HS_FTCH, res);
      return -1;
    }
    o->rows_used = static_cast<int16_t>(o->rows_used + got);
    // Fewer rows than asked for means there are no more. The end is not reported as a result: the
    // caller sees it in the returned count.
    if (got != ask) break;
    wanted -= got;
  }
  finish(FNC_HS_FTCH, 0);
  return o->rows_used;
}

// Serves rows from queued notifications without a message to the historian. It returns the count
// and leaves rows_used as it was.
int hs_fetch_notified(HsStatement* s, int wanted) {
  HsDescArea* o = s ? s->outputs : nullptr;
  if (!o) return 0;
  if (wanted > o->row_capacity) wanted = o->row_capacity;
  int delivered = 0;
  while (wanted > 0 && s->pending > 0 && s->notes) {
    HsNotification* n = s->notes;
    HsReader r = hsi::reader(n->bytes, n->length);
    // `delivered` plus `wanted` never exceeds the capacity, so get_rows decodes exactly `take`
    // rows or fails.
    const int take = n->rows > wanted ? wanted : n->rows;
    const int got = get_rows(o, &r, take, delivered);
    // A notification that cannot be decoded is dropped whole, with its rows taken off `pending`,
    // and the next one fills the same rows of the area.
    if (got < 0) {
      s->notes = n->next;
      s->pending = static_cast<int16_t>(s->pending - n->rows);
      free(n->bytes);
      free(n);
      continue;
    }
    // Only part was wanted: the bytes read are shifted out so the rest starts at the front. Of 10
    // rows with 4 wanted, 6 stay queued for the next call.
    if (n->rows > take) {
      memmove(n->bytes, n->bytes + r.pos, n->length - r.pos);
      n->length -= r.pos;
      n->rows = static_cast<int16_t>(n->rows - take);
    } else {
      s->notes = n->next;
      free(n->bytes);
      free(n);
    }
    s->pending = static_cast<int16_t>(s->pending - take);
    wanted -= take;
    delivered += take;
  }
  return delivered;
}

int16_t hs_close_statement(HsStatement* s, HsCallback cb) {
  hsi::clear_last();
  if (!s) return finish(FNC_HS_CLST, HSSTMTID);
  // No handle means the historian has nothing to close, so the statement is only unlinked and
  // freed.
  if (s->handle == 0) {
    unlink_statement(s);
    free_notes(s);
    free(s);
    return finish(FNC_HS_CLST, 0);
  }
  if (hs_check_handle(s->handle) != 0 || !s->conn) return finish(FNC_HS_CLST, HSSTMTID);
  HsConnection* c = s->conn;
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, s->handle);
  hsi::wr_text(&w, c->database);
  HsReader r{};
  const int16_t res = request(c, FNC_HS_CLST, &w, 0, cb, &r, false);
  // After -1 the statement is kept whole and linked, so it can be closed again; on the other
  // results below, `s` is freed.
  if (res == -1) return finish(FNC_HS_CLST, -1);
  hs_forget_handle(s->handle);
  s->handle = 0;
  s->params = s->outputs = nullptr;
  unlink_statement(s);
  free_notes(s);
  free(s);
  // Codes below 17 count as closed and return 0. The unsigned cast makes negative results large,
  // so they are passed on as well.
  return finish(FNC_HS_CLST, static_cast<uint16_t>(res) >= 17 ? res : 0);
}

int16_t hs_set_max_records(HsConnection* c, const char* table, uint32_t max) {
  hsi::clear_last();
  if (!valid_conn(c)) return finish(FNC_HS_MAXR, HSCONNECT);
  // Sent only when the top four bits of the 16-bit open flags are 3, as in 0x3004; otherwise the
  // call succeeds without doing anything.
  if ((c->flags >> 12) != 3) return finish(FNC_HS_MAXR, 0);
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_text(&w, table);
  hsi::wr_u32(&w, max);
  HsReader r{};
  int16_t res = request(c, FNC_HS_MAXR, &w, reinterpret_cast<uintptr_t>(c), nullptr, &r, false);
  if (res == HS_SUCCY) res = 0;
  return finish(FNC_HS_MAXR, res);
}

int16_t hs_create_from_schema(HsConnection* c, const char* schema, const char* table) {
  hsi::clear_last();
  if (!valid_conn(c)) return finish(FNC_HS_SCHM, HSCONNECT);
  hs_drain(c);
  HsWriter w{};
  hsi::wr_u32(&w, c->handle);
  hsi::wr_text(&w, schema);
  hsi::wr_text(&w, table);
  HsReader r{};
  int16_t res = request(c, FNC_HS_SCHM, &w, 0, nullptr, &r, false);
  if (res == HS_SUCCY) res = 0;
  return finish(FNC_HS_SCHM, res);
}

// Walks the row results of the last hs_execute: call with cont 0 first, then non-zero while it
// returns 2. 3 marks the end with zeroed outputs; 4 means there were none, and the outputs are not
// written.
int hs_next_row_result(int cont, int16_t* row, int16_t* result, uint32_t* code) {
  if (!cont) {
    g.result_at = 0;
    if (g.results.empty()) return 4;
  }
  if (g.result_at >= g.results.size()) {
    *row = *result = 0;
    *code = 0;
    return 3;
  }
  const hsi::State::RowResult& e = g.results[g.result_at++];
  *row = e.row;
  *result = e.result;
  *code = e.code;
  return 2;
}
