// Test requester for the historian (see hsrclient.h).
#include "logger/histsrv/tests/hsrclient.h"

#include <cstring>

#include "kernel/kx.h"
#include "testing/kxtest.h"

namespace hct {

namespace {

// Appends the low n bytes of v, lowest first, whatever the host's byte order: 0x1234 with n = 2
// gives 34 12. Higher bytes are dropped.
void put_le(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

Body& Body::u16(uint16_t v) {
  put_le(&b, v, 2);
  return *this;
}
Body& Body::u32(uint32_t v) {
  put_le(&b, v, 4);
  return *this;
}
// The double's bit pattern is copied into an integer so that put_le can fix its byte order.
Body& Body::f64(double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  put_le(&b, u, 8);
  return *this;
}
Body& Body::text(const std::string& t) {
  b += t;
  b.push_back('\0');
  return *this;
}
Body& Body::raw(const std::string& bytes) {
  b += bytes;
  return *this;
}
Body& Body::item(int16_t type, int16_t length, int16_t attr1, int16_t attr2) {
  return i16(type).i16(length).i16(attr1).i16(attr2);
}

// Like the other fixed-size reads, one that would pass the end sets bad, returns 0 and leaves pos
// where it was. bad stays set, so a test can check it once after several reads.
uint8_t Reply::byte() {
  if (pos + 1 > body.size()) {
    bad = true;
    return 0;
  }
  return static_cast<uint8_t>(body[pos++]);
}
uint16_t Reply::u16() {
  if (pos + 2 > body.size()) {
    bad = true;
    return 0;
  }
  const uint16_t v = static_cast<uint16_t>(get_le(reinterpret_cast<const uint8_t*>(body.data()) + pos, 2));
  pos += 2;
  return v;
}
uint32_t Reply::u32() {
  if (pos + 4 > body.size()) {
    bad = true;
    return 0;
  }
  const uint32_t v = static_cast<uint32_t>(get_le(reinterpret_cast<const uint8_t*>(body.data()) + pos, 4));
  pos += 4;
  return v;
}
double Reply::f64() {
  if (pos + 8 > body.size()) {
    bad = true;
    return 0;
  }
  const uint64_t u = get_le(reinterpret_cast<const uint8_t*>(body.data()) + pos, 8);
  pos += 8;
  double v;
  memcpy(&v, &u, 8);
  return v;
}
// Without a NUL, pos moves to the end of the body, so later reads fail too.
std::string Reply::str() {
  const size_t nul = body.find('\0', pos);
  if (nul == std::string::npos) {
    bad = true;
    pos = body.size();
    return "";
  }
  std::string t = body.substr(pos, nul - pos);
  pos = nul + 1;
  return t;
}

// The 14 header bytes are reply tag (0), zero (4), function (6), id (8) and task (12). Lengths are
// 16-bit, so text must stay below 65536 bytes.
int Requester::write_raw(uint16_t fn, uint32_t id, const std::string& text) {
  kx_mbxdesc d{};
  d.text = const_cast<char*>(text.data());
  d.cap = d.len = static_cast<uint16_t>(text.size());
  std::string h;
  put_le(&h, reply_, 4);
  put_le(&h, 0, 2);
  put_le(&h, fn, 2);
  put_le(&h, id, 4);
  put_le(&h, static_cast<uint16_t>(tid_), 2);
  memcpy(d.hdr, h.data(), 14);
  return target_ < 0 ? kx_write_mbx(tid_, hist_, &d) : kx_write_app_mbx(tid_, target_, hist_, &d);
}

uint32_t Requester::send(uint16_t fn, const std::string& body, std::vector<size_t>* parts) {
  const uint32_t id = (static_cast<uint32_t>(session_) << 16) | slot_++;
  if (body.size() <= 60000) {
    write_raw(fn, id, body);
    if (parts) parts->push_back(body.size());
    return id;
  }
  // Rounds up: 60001 bytes make two parts, written as messages of 60008 and 9 bytes. Each starts
  // with the count of parts still to come, here 1 then 0, and the total without these prefixes.
  const size_t n = (body.size() + 59999) / 60000;
  for (size_t i = 0; i < n; ++i) {
    std::string part;
    put_le(&part, n - 1 - i, 4);
    put_le(&part, body.size(), 4);
    part += body.substr(i * 60000, 60000);
    write_raw(fn, id, part);
    if (parts) parts->push_back(part.size());
  }
  return id;
}

// A failed count looks like an empty mailbox, so wait() keeps polling until its limit.
uint32_t Requester::queued() {
  uint32_t n = 0;
  if (kx_count_mbx(tid_, reply_, &n) != 0) return 0;
  return n;
}

bool Requester::take(Reply* r) {
  kx_mbxdesc peek{};
  uint32_t copied = 0;
  // This query supplies the length that sizes the buffer for the read below.
  if (kx_query_mbx(tid_, reply_, &peek, 0, 1, &copied) != 0 || copied == 0) return false;
  std::string buf(peek.len, '\0');
  kx_mbxdesc in{};
  in.text = buf.data();
  in.cap = peek.len;
  if (kx_read_mbx(tid_, reply_, &in, 0) != 0) return false;
  buf.resize(in.len);
  *r = Reply{};
  r->got = true;
  // A reply carries its result at offset 6, where a request has its function code.
  r->result = static_cast<int16_t>(get_le(in.hdr + 6, 2));
  r->id = static_cast<uint32_t>(get_le(in.hdr + 8, 4));
  r->sender = static_cast<uint16_t>(get_le(in.hdr + 12, 2));
  r->body = buf;
  r->parts.push_back(buf.size());
  return true;
}

Reply Requester::wait(uint32_t id) {
  Reply r;
  std::string whole;
  std::vector<size_t> parts;
  uint32_t remaining = 0, total = 0;
  bool in_parts = false;
  for (;;) {
    if (!kxt::wait_until([&] { return queued() > 0; })) return Reply{};
    Reply m;
    if (!take(&m)) return Reply{};
    if (m.id != id) continue;
    parts.push_back(m.body.size());
    // A full first part is 60000 + 8 bytes, so a shorter first message is a whole reply. Once in
    // parts, the size no longer decides, as the last part may be short.
    if (!in_parts && m.body.size() < 60008) {
      r = m;
      break;
    }
    if (m.body.size() < 8) return Reply{};
    remaining = static_cast<uint32_t>(get_le(reinterpret_cast<const uint8_t*>(m.body.data()), 4));
    total = static_cast<uint32_t>(get_le(reinterpret_cast<const uint8_t*>(m.body.data()) + 4, 4));
    in_parts = true;
    whole += m.body.substr(8);
    r = m;
    if (remaining == 0) {
      // Lost or extra bytes show up as a mismatch with the last part's total.
      if (whole.size() != total) r.bad = true;
      r.body = whole;
      break;
    }
  }
  // Replaces the single length set by take() with those of all messages, part prefixes included.
  r.parts = parts;
  // Reads the prefix: code, flag, then a text if the flag is nonzero, else one byte. pos is left
  // at the first field after it.
  r.code = r.u32();
  const int16_t flag = r.i16();
  if (flag)
    r.text = r.str();
  else
    r.byte();
  return r;
}

}  // namespace hct
