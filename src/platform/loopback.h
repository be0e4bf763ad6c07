#pragma once
// Quick checks of a TCP port on 127.0.0.1.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace larkspur {

// The address 127.0.0.1:`port`.
sockaddr_in loopback_address(uint16_t port);

// Opens a listener on 127.0.0.1 at `port` (SO_REUSEADDR set, 0 for one the
// system assigns) and closes it at once: the port it got, or nothing.
std::optional<uint16_t> try_listen_loopback(uint16_t port);

// Whether something accepts a connection on 127.0.0.1 at `port` within `limit`.
bool accepts_on_loopback(uint16_t port, std::chrono::milliseconds limit);

}  // namespace larkspur
