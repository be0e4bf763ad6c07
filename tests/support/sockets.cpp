/*
 * Thin helpers over loopback TCP sockets: making a listener, reading its assigned port, and
 * probing a port by connecting or by binding.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loopback.h"
#include "support/waits.h"

namespace larkspur::testing {

int listen_on(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(port);
  // If socket failed, fd is -1, bind fails on it and -1 is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Returns 0 when getsockname fails; sin_port is in network byte order, hence ntohs.
  return ntohs(address.sin_port);
}

bool port_accepts(uint16_t port) { return accepts_on_loopback(port, std::chrono::milliseconds(200)); }

bool port_bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  // The answer can go stale as soon as the socket is closed, since another process may bind the
  // port next.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit) {
  // Probes again every 2 ms after each failed attempt until the limit passes.
  return eventually([&] { return port_accepts(port); }, limit);
}

}  // namespace larkspur::testing
