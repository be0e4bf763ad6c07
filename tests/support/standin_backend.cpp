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

std::string standin_backend_path() { return std::string(LARKSPUR_BINARY_DIR) + "/backend"; }

std::string standin_runtime_path() { return std::string(LARKSPUR_BINARY_DIR) + "/fixtures/ollama"; }

SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs) {
  EnvVars env{{"PORT", std::to_string(port)}};
  env.insert(env.end(), knobs.begin(), knobs.end());
  auto spawned = spawn_sidecar(standin_backend_path(), env);
  if (!spawned) fatal("cannot start the stand-in backend", spawned.error());
  return std::move(spawned).value();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool port_accepts(uint16_t port) { return accepts_on_loopback(port, std::chrono::milliseconds(200)); }

bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit) {
  return eventually([&] { return port_accepts(port); }, limit);
}

bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return !process_present(pid); }, limit);
}

bool alive(uint32_t pid) {
  const std::optional<ProcessEntry> process = read_process(pid);
  return process && !process->ended;
}

int listen_on(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string read_launcher_log() { return read_file(data_dir() / "logs" / "ollama.log"); }

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace larkspur::testing
