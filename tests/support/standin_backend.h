#pragma once
// Starting the stand-in backend (tests/fixtures/backend.cpp) as a real sidecar
// child, and small loopback and log helpers around it.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace larkspur::testing {

// BUILD/backend, built beside the launcher.
std::string standin_backend_path();

// Spawns the stand-in with PORT and the given knobs; a failure ends the test run.
SidecarSpawn spawn_standin(uint16_t port, const EnvVars& knobs = {});

// Whether something accepts a connection on 127.0.0.1:port.
bool port_accepts(uint16_t port);

// Polls until something accepts on the port (true) or the time is up (false).
bool wait_until_accepts(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls until the pid is gone from the process table (zombies count as present).
bool wait_until_gone(uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A listener on 127.0.0.1:port held by the test process itself; -1 on failure.
int listen_on(uint16_t port);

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
