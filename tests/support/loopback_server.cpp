#include "support/loopback_server.h"

#include <chrono>

namespace larkspur::testing {

LoopbackServer::LoopbackServer(uint16_t port) {
  if (port == 0) {
    const int given = server.bind_to_any_port("127.0.0.1");
    if (given > 0) port_ = static_cast<uint16_t>(given);
  } else if (server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
}

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& routes, uint16_t port)
    : LoopbackServer(port) {
  routes(server);
  start();
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::start() {
  if (!bound() || started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    server.listen_after_bind();
    listen_returned_ = true;
  });
  // A stop() before the accept loop runs would be lost, and the join would wait forever.
  while (!server.is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  // cpp-httplib closes the listening socket only in a stop of a running server.
  start();
  if (!thread_.joinable()) return;
  server.stop();
  thread_.join();
}

void answer(httplib::Response& response, int status, const std::string& body, const std::string& type) {
  response.status = status;
  if (status != 204) response.set_content(body, type);
}

}  // namespace larkspur::testing
