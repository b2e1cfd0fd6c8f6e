// Test support for the historian: a kernel database made from a small
// application description, and a requester that builds request bodies field
// by field from the wire tables (independently of the server's codec),
// writes them into the historian's mailbox and takes the replies from its
// own mailbox, putting bodies in parts together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hct {

// Function codes and results used by the tests.
enum : uint16_t { OPEN = 1, CLOS = 2, COMM = 3, DESC = 5, DSQL = 6, CLST = 9, PREP = 10, EXEC = 11,
                  FTCH = 12, MAXR = 19, SCHM = 20 };

// A request body, little-endian.
struct Body {
  std::string b;
  Body& u16(uint16_t v);
  Body& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
  Body& u32(uint32_t v);
  Body& f64(double v);
  Body& text(const std::string& t);  // with its NUL
  Body& raw(const std::string& bytes);
  Body& item(int16_t type, int16_t length, int16_t attr1, int16_t attr2);
};

// A reply: header fields, the body prefix, the rest of the body.
struct Reply {
  bool got = false;
  int16_t result = -1;
  uint32_t id = 0;
  uint16_t sender = 0;
  std::string body;            // whole body (parts put together)
  std::vector<size_t> parts;   // lengths of the messages that carried it
  uint32_t code = 0;
  std::string text;
  size_t pos = 0;              // reading position after the prefix
  bool bad = false;            // something was read past the body
  uint16_t u16();
  int16_t i16() { return static_cast<int16_t>(u16()); }
  uint32_t u32();
  double f64();
  std::string str();
  uint8_t byte();
};

// A task of the test process that sends requests to the historian.
class Requester {
 public:
  Requester(int tid, uint32_t reply_mbx, uint32_t hist_mbx, uint16_t session)
      : tid_(tid), reply_(reply_mbx), hist_(hist_mbx), session_(session) {}
  // Sends a request (in parts above 60000 bytes); its message id. The
  // lengths of the messages written go to `parts` when given.
  uint32_t send(uint16_t fn, const std::string& body, std::vector<size_t>* parts = nullptr);
  // Writes one raw message with this requester's header.
  int write_raw(uint16_t fn, uint32_t id, const std::string& text);
  // Waits for the reply with this id (others are dropped); false when none
  // came before the hang guard or a kernel call failed.
  Reply wait(uint32_t id);
  Reply call(uint16_t fn, const Body& body) { return wait(send(fn, body.b)); }
  // Messages now queued in the reply mailbox.
  uint32_t queued();
  // Takes one message (or none) from the reply mailbox.
  bool take(Reply* r);
  uint16_t session() const { return session_; }
  // Requests go to the historian's mailbox as this task's instance sees it,
  // or, after this call, as the instance of task `target` sees it.
  void write_to(int target) { target_ = target; }

 private:
  int tid_;
  uint32_t reply_, hist_;
  uint16_t session_;
  uint16_t slot_ = 0;
  int target_ = -1;
};

}  // namespace hct
