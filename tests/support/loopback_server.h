#pragma once
// An HTTP server (cpp-httplib) on 127.0.0.1, served from a thread of its own,
// for the tests and benchmarks that need a peer with routes of their own.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace larkspur::testing {

class LoopbackServer {
 public:
  // Bound to 127.0.0.1:port (0: a free port the system picks), not serving
  // yet: routes may be added, and the process may still fork, until start().
  explicit LoopbackServer(uint16_t port = 0);
  // Bound, given its routes, and serving.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes, uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes are added here.
  httplib::Server server;

  // Whether the port could be bound (a fixed port may be taken).
  bool bound() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  // Serves from a thread; returns once the server accepts connections. Does
  // nothing when the port is not bound or it was started before.
  void start();
  // Stops serving for good and frees the port; waits for the serving thread.
  void stop();

 private:
  uint16_t port_ = 0;
  bool started_ = false;
  std::atomic<bool> listen_returned_{false};
  std::thread thread_;
};

// Answers with this status and, but for a 204, this body of this type.
void answer(httplib::Response& response, int status, const std::string& body,
            const std::string& type = "text/plain");

}  // namespace larkspur::testing
