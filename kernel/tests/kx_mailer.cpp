// Helper program of the mailbox tests, linked with librtcore. It registers
// with kx_proc_init (KXNAME, KXDOMAIN, KXUSER from the environment), prints
// "registered <tid>", then:
//   kx_mailer serve <name> <tag>
//       waits in kx_change_wait on its mailbox, takes the request, prints
//       "request <id> <text>", waits for a line on its standard input, and
//       replies "re:<text>" with the same header into the mailbox that the
//       request's header names (task id, tag): "replied <rc>"
//   kx_mailer ask <name> <own tag> <server tid> <server tag> <id> <text>
//       owns its mailbox, enables the mailbox signal, sends the request and
//       waits for the reply: "wait <rc> <errno>", "sig <n>", then
//       "reply <rc> <id> <len> <text>"
//   kx_mailer post <name> <tag> <text>
//       appends the text to the mailbox, prints "posted <rc>" and leaves
//   kx_mailer own <name> <tag>
//       claims the mailbox, prints "owned <rc>", then waits for its standard
//       input to close
// Request header (14 bytes): u16 id, u16 reply task id, u32 reply tag, 6 zero.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kx.h"

namespace {

uint32_t num(const char* s) { return static_cast<uint32_t>(strtoul(s, nullptr, 0)); }

void header(kx_mbxdesc* d, uint16_t id, uint16_t tid, uint32_t tag) {
  memset(d->hdr, 0, sizeof d->hdr);
  memcpy(d->hdr, &id, 2);
  memcpy(d->hdr + 2, &tid, 2);
  memcpy(d->hdr + 4, &tag, 4);
}

uint16_t id_of(const kx_mbxdesc& d) {
  uint16_t id;
  memcpy(&id, d.hdr, 2);
  return id;
}

int serve(int tid, uint32_t tag) {
  uint32_t index = 0;
  kx_mbxdesc peek = {nullptr, 0, 0, {0}};
  if (kx_change_wait(tid, &tag, 1, &index, &peek) != 0) {
    printf("wait failed %d\n", kx_errno(tid));
    return 1;
  }
  char text[200] = {0};
  kx_mbxdesc req = {text, sizeof text - 1, 0, {0}};
  if (kx_read_mbx(tid, tag, &req, 0) != 0) {
    printf("read failed %d\n", kx_errno(tid));
    return 1;
  }
  printf("request %u %.*s\n", id_of(req), req.len, text);
  char line[16];
  if (!fgets(line, sizeof line, stdin)) return 1;
  uint16_t to;
  uint32_t to_tag;
  memcpy(&to, req.hdr + 2, 2);
  memcpy(&to_tag, req.hdr + 4, 4);
  std::string body = "re:" + std::string(text, req.len);
  kx_mbxdesc rep = {const_cast<char*>(body.data()), 0, static_cast<uint16_t>(body.size()), {0}};
  memcpy(rep.hdr, req.hdr, sizeof rep.hdr);
  printf("replied %d\n", kx_write_app_mbx(tid, to, to_tag, &rep));
  return 0;
}

int ask(int tid, uint32_t own, int server, uint32_t server_tag, uint16_t id, const char* text) {
  if (kx_set_owner_mbx(tid, own, 1) != 0 || kx_hold_sig(tid, KX_SIG_MBX, 0) < 0) return 1;
  kx_mbxdesc req = {const_cast<char*>(text), 0, static_cast<uint16_t>(strlen(text)), {0}};
  header(&req, id, static_cast<uint16_t>(tid), own);
  if (kx_write_app_mbx(tid, server, server_tag, &req) != 0) {
    printf("send failed %d\n", kx_errno(tid));
    return 1;
  }
  uint32_t index = 0;
  kx_mbxdesc peek = {nullptr, 99, 0, {0}};
  int rc = kx_change_wait(tid, &own, 1, &index, &peek);
  printf("wait %d %d\n", rc, kx_errno(tid));
  printf("sig %d\n", kx_recv_sig(tid));
  index = 0;
  rc = kx_change_wait(tid, &own, 1, &index, &peek);
  if (rc != 0 || peek.cap != 0 || id_of(peek) != id) {
    printf("reply %d %u %u -\n", rc, id_of(peek), peek.len);
    return 0;
  }
  char body[200] = {0};
  kx_mbxdesc rep = {body, sizeof body - 1, 0, {0}};
  rc = kx_read_mbx(tid, own, &rep, 0);
  printf("reply %d %u %u %.*s\n", rc, id_of(rep), rep.len, rep.len, body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int tid = kx_proc_init(argv[2], "mailbox test helper");
  printf("registered %d\n", tid);
  if (tid < 0) return 1;
  int rc = 2;
  if (mode == "serve") {
    rc = serve(tid, num(argv[3]));
  } else if (mode == "ask" && argc == 8) {
    rc = ask(tid, num(argv[3]), static_cast<int>(num(argv[4])), num(argv[5]), static_cast<uint16_t>(num(argv[6])),
             argv[7]);
  } else if (mode == "post" && argc == 5) {
    kx_mbxdesc d = {argv[4], 0, static_cast<uint16_t>(strlen(argv[4])), {0}};
    printf("posted %d\n", kx_write_mbx(tid, num(argv[3]), &d));
    rc = 0;
  } else if (mode == "own") {
    printf("owned %d\n", kx_set_owner_mbx(tid, num(argv[3]), 1));
    char buf[16];
    while (read(0, buf, sizeof buf) > 0) {
    }
    rc = 0;
  }
  kx_exit_trap();
  return rc;
}
