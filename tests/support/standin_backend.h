#pragma once
// Starting the stand-in backend (tests/fixtures/backend.cpp) as a real sidecar
// child, and the small process, loopback and file helpers the tests share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/process.h"

namespace larkspur::testing {

// BUILD/backend, built beside the launcher.
std::string standin_backend_path();

// BUILD/fixtures/ollama, the stand-in runtime.
std::string standin_runtime_path();

// Spawns the stand-in with PORT and the given knobs; a failure ends the test run.
SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs = {});

// Whether something accepts a connection on 127.0.0.1:port.
bool port_accepts(uint16_t port);

// Polls until `check` holds (true) or the time is up (false).
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

// Polls until something accepts on the port (true) or the time is up (false).
bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls until the pid is gone from the process table (zombies count as present).
bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Present in the process table and not a zombie.
bool alive(uint32_t pid);

// A listener on 127.0.0.1:port (0: one the system assigns) held by the test
// process itself; -1 on failure.
int listen_on(uint16_t port, int backlog = 8);

// The local port a socket is bound to.
uint16_t bound_port(int fd);

// The whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// "KEY=value" lines of a file as a map.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path);

// The launcher's log ("logs/ollama.log" below the data directory), "" when absent.
std::string read_launcher_log();

// How many times `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle);

// Spawn options for a program and its arguments, every other setting left at its default.
inline SpawnOptions command(std::string program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

}  // namespace larkspur::testing
