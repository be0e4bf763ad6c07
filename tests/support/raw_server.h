#pragma once
// A loopback server whose answers are written byte for byte, for the peers
// that an HTTP library will not play: answers cut short, wrong lengths, a
// server that accepts and never answers. It also counts connections that
// send nothing at all, such as port probes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkspur::testing {

class RawServer {
 public:
  struct Answer {
    std::string bytes;
    std::optional<size_t> cut_after;  // close after this many bytes of the answer
    bool hold = false;                // keep the connection open after the answer, until the server ends
  };

  // On a free port; each path answers with its route, any other with a 404.
  RawServer();
  // On a free port; every connection gets `reply` (possibly nothing), then is
  // closed or held open.
  RawServer(std::string reply, bool close_after);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  void route(const std::string& path, Answer answer);
  // A 200 answer with the body and, unless absent, this Content-Length text.
  void route_body(const std::string& path, const std::string& body, std::optional<std::string> length = std::nullopt,
                  bool with_length = true);

  // The head of each request received (up to the blank line), in order; ""
  // for a connection closed before it sent a request.
  std::vector<std::string> requests();
  // Waits until `count` connections have been served or the time is up; how
  // many there were then.
  size_t wait_for_connections(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void run();
  void answer(int client);
  Answer answer_for(const std::string& request);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable served_cv_;
  std::map<std::string, Answer> routes_;
  std::optional<Answer> every_path_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // only the serving thread touches it until the join
  std::thread thread_;
};

}  // namespace larkspur::testing
