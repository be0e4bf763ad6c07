#include "support/private_network.h"

#include <net/if.h>

#include <cstdlib>
#include <string_view>

namespace larkspur::testing {

std::optional<std::string> outside_private_network() {
  const char* mark = std::getenv(kPrivateNetworkVar);
  if (mark == nullptr || std::string_view(mark) != "1") return std::string(kPrivateNetworkVar) + " is not 1";
  // The interfaces of the namespace this process is in now (netlink, not /sys).
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return std::string("the network interfaces cannot be listed");
  std::string others;
  for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name) != "lo") others += (others.empty() ? "" : ", ") + std::string(i->if_name);
  }
  ::if_freenameindex(interfaces);
  if (!others.empty()) return "interfaces besides loopback: " + others;
  return std::nullopt;
}

}  // namespace larkspur::testing
