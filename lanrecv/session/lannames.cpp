// Host and service look-ups over KXHOSTS / KXSERVICES or the system resolver
// (see lannames.h). Lines of both files: "#" starts a comment; fields are
// separated by blanks. hosts: address name [alias...]. services:
// name port/protocol [alias...]; only protocol "tcp" counts.
#include "lanrecv/session/lannames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/linereader.h"
#include "common/base/strcopy.h"
#include "lanrecv/session/landiag.h"

namespace {

constexpr int kMaxFields = 16;

// Splits a line (comment cut) into blank-separated fields in place.
int split_fields(char* line, char* fields[kMaxFields]) {
  char* hash = strchr(line, '#');
  if (hash) *hash = '\0';
  int n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(line, " \t\r\n", &save); t && n < kMaxFields;
       t = strtok_r(nullptr, " \t\r\n", &save))
    fields[n++] = t;
  return n;
}

// Calls `match` for every line of the file with its fields until it returns
// true. Returns true when a line matched. A read that fails is no end of
// the file: it is traced by name whatever the trace levels, and nothing
// is found (a name found in part of a file may be the wrong one).
template <typename F>
bool scan_file(const char* path, F match) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[1024];
  bool found = false;
  ReadRc rc = RD_DATA;
  while (!found && (rc = rd_line(f, line, sizeof line)) == RD_DATA) {
    char* fields[kMaxFields];
    int n = split_fields(line, fields);
    if (n > 0) found = match(fields, n);
  }
  if (rc == RD_ERROR) {
    lan_trace_at(__FILE__, __LINE__, "ERROR: cannot read %s: %s", path, strerror(errno));
  }
  fclose(f);
  return found;
}

const char* file_of(const char* var) {
  const char* v = getenv(var);
  return v && *v ? v : nullptr;
}

// Port of a services entry "port/tcp"; false when not a tcp entry.
bool tcp_port_of(const char* field, uint16_t* port) {
  char* end = nullptr;
  unsigned long v = strtoul(field, &end, 10);
  if (end == field || strcasecmp(end, "/tcp") != 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int lan_host_by_name(const char* name, uint32_t* addr_net) {
  if (!name || !*name) return -1;
  if (const char* hosts = file_of("KXHOSTS")) {
    bool ok = scan_file(hosts, [&](char** f, int n) {
      in_addr a;
      if (inet_pton(AF_INET, f[0], &a) != 1) return false;
      for (int i = 1; i < n; i++) {
        if (strcasecmp(f[i], name) == 0) {
          *addr_net = a.s_addr;
          return true;
        }
      }
      return false;
    });
    return ok ? 0 : -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
  *addr_net = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return 0;
}

int lan_host_by_addr(uint32_t addr_net, char* name, size_t size) {
  if (const char* hosts = file_of("KXHOSTS")) {
    bool ok = scan_file(hosts, [&](char** f, int n) {
      in_addr a;
      if (n < 2 || inet_pton(AF_INET, f[0], &a) != 1 || a.s_addr != addr_net) return false;
      str_copy_cut(name, size, f[1]);
      return true;
    });
    return ok ? 0 : -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_net;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return -1;
  str_copy_cut(name, size, host);
  return 0;
}

int lan_service_port(const char* service, uint16_t* port_net) {
  if (!service || !*service) return -1;
  if (const char* services = file_of("KXSERVICES")) {
    bool ok = scan_file(services, [&](char** f, int n) {
      uint16_t port;
      if (n < 2 || !tcp_port_of(f[1], &port)) return false;
      bool named = strcasecmp(f[0], service) == 0;
      for (int i = 2; i < n && !named; i++) named = strcasecmp(f[i], service) == 0;
      if (named) *port_net = htons(port);
      return named;
    });
    return ok ? 0 : -1;
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  if (getservbyname_r(service, "tcp", &se, buf, sizeof buf, &res) != 0 || !res) return -1;
  *port_net = static_cast<uint16_t>(res->s_port);
  return 0;
}

bool lan_port_has_service(uint16_t port_net) {
  if (const char* services = file_of("KXSERVICES")) {
    return scan_file(services, [&](char** f, int n) {
      uint16_t port;
      return n >= 2 && tcp_port_of(f[1], &port) && htons(port) == port_net;
    });
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  return getservbyport_r(port_net, "tcp", &se, buf, sizeof buf, &res) == 0 && res;
}
