/*
 * Serves loopback connections one at a time on its own thread. Each connection is answered with
 * bytes picked by answer_for: the constructor's single reply for every path, else the route for
 * the request's path, else a 404. Each request head is recorded under mutex_, and served_cv_ is
 * signalled so that requests() and wait_for_connections can read it from the test thread. Held
 * connections stay open in held_ until the destructor has joined the thread.
 */
#include "support/raw_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/fatal.h"
#include "support/sockets.h"

namespace larkspur::testing {

RawServer::RawServer() {
  fd_ = listen_on(0, 16);
  if (fd_ < 0) fatal("the raw test server cannot listen on 127.0.0.1");
  port_ = bound_port(fd_);
  // The thread starts only after fd_ and port_ are set, since run reads fd_.
  thread_ = std::thread([this] { run(); });
}

RawServer::RawServer(std::string reply, bool close_after) : RawServer() {
  std::lock_guard guard(mutex_);
  // hold is the reverse of close_after, and cut_after is unset, so the whole reply is sent before
  // the close or the hold.
  every_path_ = Answer{std::move(reply), std::nullopt, !close_after};
}

RawServer::~RawServer() {
  // Set before the shutdown so that an accept which still succeeds closes its client instead of
  // serving it.
  stopping_ = true;
  // Wakes the accept; the socket is closed only once the thread is done with
  // it, so that its number cannot be reused under a thread still accepting.
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  for (int held : held_) ::close(held);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::route(const std::string& path, Answer answer) {
  std::lock_guard guard(mutex_);
  routes_[path] = std::move(answer);
}

void RawServer::route_body(const std::string& path, const std::string& body, std::optional<std::string> length,
                           bool with_length) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (with_length) head += "Content-Length: " + length.value_or(std::to_string(body.size())) + "\r\n";
  route(path, {head + "\r\n" + body, std::nullopt});
}

std::vector<std::string> RawServer::requests() {
  std::lock_guard guard(mutex_);
  return requests_;
}

size_t RawServer::wait_for_connections(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // One entry is recorded per served connection, empty ones included, so on a timeout the result
  // can be below count.
  served_cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_.size();
}

void RawServer::run() {
  for (;;) {
    // SOCK_CLOEXEC keeps client sockets from passing across exec into child processes that the
    // tests start.
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (stopping_) {
      ::close(client);
      return;
    }
    answer(client);
  }
}

RawServer::Answer RawServer::answer_for(const std::string& request) {
  // For "GET /a HTTP/1.1", start is 4 and the path is "/a". For an empty request, find gives npos,
  // start wraps to 0 and the path is "".
  const size_t start = request.find(' ') + 1;
  const std::string path = request.substr(start, request.find(' ', start) - start);
  std::lock_guard guard(mutex_);
  requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
  served_cv_.notify_all();
  if (every_path_) return *every_path_;
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt};
}

void RawServer::answer(int client) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const Answer answer = answer_for(request);
  std::string_view out = answer.bytes;
  // substr clamps, so a cut_after beyond the answer's size sends all of it.
  if (answer.cut_after) out = out.substr(0, *answer.cut_after);
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return rather than a
    // SIGPIPE.
    const ssize_t n = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
  if (answer.hold) {
    held_.push_back(client);
    return;
  }
  ::shutdown(client, SHUT_WR);
  // Drain what the client still sends so that the close is orderly.
  while (::read(client, buffer, sizeof buffer) > 0) {
  }
  ::close(client);
}

}  // namespace larkspur::testing
