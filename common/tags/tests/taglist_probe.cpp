// Helper program of the tag-list tests. Registers with the test database
// "TLPLANT" (see taglist_plant.h) and prints one fact per line.
//   taglist_probe listen [mailbox]
//       as "reader": a deferred tag list over one tag of each kind (and the
//       mailbox when asked) with order values; clears its change bits,
//       prints "ready", then waits and polls until every callback ran,
//       printing "cb <kind> <value>" per callback and "done" at the end
//   taglist_probe write [mailbox]
//       as "writer": writes every tag of that list in one kx_write, prints
//       "wrote <result> <error>" and stays attached until a line arrives on
//       standard input (so that storage it added to the database has a
//       holder until the reader has mapped it)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tags/taglist.h"
#include "common/tags/tests/taglist_plant.h"

using namespace tlt;

namespace {

int g_calls = 0;

int on_change(TagNode* node, const TagValueDesc* v, int argc, const uintptr_t* argv) {
  ++g_calls;
  const char* kind = argc > 0 ? reinterpret_cast<const char*>(argv[0]) : "?";
  switch (node->type) {
    case KX_LT_DIGITAL:
    case KX_LT_ANALOG:
      printf("cb %s %d\n", kind, v->i16);
      break;
    case KX_LT_FLOAT:
      printf("cb %s %g\n", kind, v->f64);
      break;
    case KX_LT_LONG:
      printf("cb %s %d\n", kind, v->i32);
      break;
    case KX_LT_MESSAGE:
      printf("cb %s %s\n", kind, v->msg.text);
      break;
    case KX_LT_MAILBOX:
      printf("cb %s %u %s %u\n", kind, v->mbx.len, v->mbx.text, v->mbx.hdr[13]);
      break;
    default:
      printf("cb %s type %d\n", kind, node->type);
  }
  return 0;
}

struct Entry {
  uint32_t id;
  int order;
  const char* kind;
};

std::vector<Entry> entries(bool mailbox) {
  // List order digital, analog, long, float, message, mailbox; a second
  // analog element with the message's order value, registered after it.
  std::vector<Entry> e = {{tag(DIG, 1), 5, "digital"}, {tag(ANA, 2), 1, "analog"}, {tag(LNG, 3), 3, "long"},
                          {tag(FLT, 1), 0, "float"},   {tag(MSG, 1), 4, "message"}};
  if (mailbox) e.push_back({tag(MBX, 1), 2, "mailbox"});
  e.push_back({tag(ANA, 2), 4, "analog2"});
  return e;
}

int listen(int tid, bool mailbox) {
  TagList* l = taglist_new(0);
  if (!l || taglist_set_deferred(l, 1) != 0) return 1;
  std::vector<Entry> es = entries(mailbox);
  for (const Entry& e : es) {
    uintptr_t arg = reinterpret_cast<uintptr_t>(e.kind);
    int rc = taglist_add_ex(l, &e.id, on_change, 1, &arg, e.order, nullptr);
    if (rc != 0) {
      printf("add %s %d\n", e.kind, rc);
      return 1;
    }
  }
  if (taglist_apply(l, tid, 1) != 0) return 1;
  printf("ready %d\n", taglist_count(l));
  for (int round = 0; round < 16 && g_calls < static_cast<int>(es.size()); ++round) {
    int rc = taglist_wait_poll(l, tid);
    if (rc != 0) printf("poll %d %d\n", rc, kx_errno(tid));
  }
  printf("done %d\n", g_calls);
  return taglist_destroy(l) == 0 ? 0 : 1;
}

int write_all(int tid, bool mailbox) {
  std::vector<Entry> es = entries(mailbox);
  es.pop_back();  // the second analog element names the same tag
  std::vector<uint32_t> ids;
  size_t size = 0;
  for (const Entry& e : es) {
    ktype t;
    if (kx_get_type(static_cast<int>(e.id & 0xFFFF), &t) != 0) return 1;
    size += static_cast<size_t>(kx_caller_stride(&t));
    ids.push_back(e.id);
  }
  std::vector<unsigned char> buf(size);
  char msg[] = "pump on";
  char box[] = "hello box";
  size_t off = 0;
  for (const Entry& e : es) {
    ktype t;
    kx_get_type(static_cast<int>(e.id & 0xFFFF), &t);
    unsigned char* p = buf.data() + off;
    if (t.ltype == KX_LT_DIGITAL) {
      int16_t v = 1;
      memcpy(p, &v, 2);
    } else if (t.ltype == KX_LT_ANALOG) {
      int16_t v = -1234;
      memcpy(p, &v, 2);
    } else if (t.ltype == KX_LT_LONG) {
      int32_t v = 70000;
      memcpy(p, &v, 4);
    } else if (t.ltype == KX_LT_FLOAT) {
      double v = 2.5;
      memcpy(p, &v, 8);
    } else if (t.ltype == KX_LT_MESSAGE) {
      kx_msgdesc d = {msg, sizeof msg, 7};
      memcpy(p, &d, sizeof d);
    } else if (t.ltype == KX_LT_MAILBOX) {
      kx_mbxdesc d;
      memset(&d, 0, sizeof d);
      d.text = box;
      d.cap = sizeof box;
      d.len = 9;
      for (int i = 0; i < 14; ++i) d.hdr[i] = static_cast<uint8_t>(i + 1);
      memcpy(p, &d, sizeof d);
    }
    off += static_cast<size_t>(kx_caller_stride(&t));
  }
  int rc = kx_write(tid, ids.data(), static_cast<int>(ids.size()), buf.data());
  printf("wrote %d %d\n", rc, rc ? kx_errno(tid) : 0);
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  bool mailbox = argc > 2 && std::string(argv[2]) == "mailbox";
  int tid = register_task(mode == "listen" ? "reader" : "writer");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 2;
  if (mode == "listen") rc = listen(tid, mailbox);
  if (mode == "write") rc = write_all(tid, mailbox);
  kx_exit_trap();
  return rc;
}
