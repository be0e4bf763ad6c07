#pragma once
// Shared by the probe, navigation and run-event tests: small HTTP servers on
// 127.0.0.1 and the launcher's log as lines.

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/config.h"

namespace larkspur::testing {

// An HTTP server on an ephemeral loopback port, served from a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

inline void answer(httplib::Response& response, int status, const std::string& body,
                   const std::string& type = "text/plain") {
  response.status = status;
  if (status != 204) response.set_content(body, type);
}

// The lines of logs/ollama.log below the data directory of the current HOME.
inline std::vector<std::string> log_lines() {
  std::ifstream file(data_dir() / "logs" / "ollama.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

inline size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace larkspur::testing
