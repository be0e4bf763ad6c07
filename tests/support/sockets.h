#pragma once
// Loopback sockets held or probed by the test process itself.

#include <chrono>
#include <cstdint>

namespace larkspur::testing {

// A listener on 127.0.0.1:port (0: one the system assigns); -1 on failure.
int listen_on(uint16_t port, int backlog = 8);

// The local port a socket is bound to.
uint16_t bound_port(int fd);

// Whether something accepts a connection on 127.0.0.1:port.
bool port_accepts(uint16_t port);

// Whether 127.0.0.1:port can be bound now (the socket is closed again at once).
bool port_bindable(uint16_t port);

// Waits until something accepts on the port (true) or the time is up (false).
bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace larkspur::testing
