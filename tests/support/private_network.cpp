/*
 * Tells whether the process is inside an isolated network namespace, and moves the calling thread
 * into a fresh one. The check requires both the marker variable equal to "1" and loopback as the
 * only interface. The move unshares the network namespace and then raises loopback, which starts
 * down in a new namespace.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace larkspur::testing {

std::optional<std::string> outside_private_network() {
  const char* mark = std::getenv(kPrivateNetworkVar);
  // Unset and any value but "1" both count as outside.
  if (mark == nullptr || std::string_view(mark) != "1") return std::string(kPrivateNetworkVar) + " is not 1";
  // The interfaces of the namespace this process is in now (netlink, not /sys).
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return std::string("the network interfaces cannot be listed");
  std::string others;
  for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    // Names are joined with ", ", e.g. "eth0, wlan0".
    if (std::string_view(i->if_name) != "lo") others += (others.empty() ? "" : ", ") + std::string(i->if_name);
  }
  ::if_freenameindex(interfaces);
  if (!others.empty()) return "interfaces besides loopback: " + others;
  return std::nullopt;
}

std::optional<std::string> enter_new_private_network() {
  // From here on the thread stays in the new namespace even when a later step fails.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failure;
  // The flags are read first so that setting IFF_UP keeps the others as they are.
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("loopback flags: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("loopback up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace larkspur::testing
