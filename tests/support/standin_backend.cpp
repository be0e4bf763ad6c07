#include "support/standin_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "main/config.h"
#include "platform/fatal.h"
#include "platform/loopback.h"
#include "platform/sysinfo.h"

namespace larkspur::testing {
namespace {

template <class Check>
bool poll_until(Check check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::string standin_backend_path() { return std::string(LARKSPUR_BINARY_DIR) + "/backend"; }

SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs) {
  EnvVars env{{"PORT", std::to_string(port)}};
  env.insert(env.end(), knobs.begin(), knobs.end());
  auto spawned = spawn_sidecar(standin_backend_path(), env);
  if (!spawned) fatal("cannot start the stand-in backend", spawned.error());
  return std::move(spawned).value();
}

bool port_accepts(uint16_t port) { return accepts_on_loopback(port, std::chrono::milliseconds(200)); }

bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit) {
  return poll_until([&] { return port_accepts(port); }, limit);
}

bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit) {
  return poll_until([&] { return !process_present(pid); }, limit);
}

int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_launcher_log() {
  std::ifstream in(data_dir() / "logs" / "ollama.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace larkspur::testing
