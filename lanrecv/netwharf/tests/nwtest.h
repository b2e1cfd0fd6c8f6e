// Test support of the NETWHARF tests: a loopback port free at the moment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nwt {

// A TCP port that no socket uses now (the system's pick for port 0); the
// test names it in its services file for the task to listen on.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t al = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace nwt
