#pragma once
// The launcher's view of the backend's HTTP interface: health, readiness.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace larkspur {

// Each request to the backend is bounded: one that accepts and never answers
// must not hold a thread or a command.
inline constexpr std::chrono::milliseconds kBackendRequestLimit{3000};

// "http://127.0.0.1:{port}{path}": every address of the backend; `path` starts with "/".
std::string backend_address(uint16_t port, std::string_view path);

struct ProbeResult {
  bool ok;
  std::string detail;
};

bool wait_backend_health(App& app, uint16_t port);
ProbeResult probe_index(uint16_t port);
bool try_mark_backend_ready(App& app, uint16_t port);
// Replaces LastProbe with a probe's detail.
void record_probe(App& app, const std::string& detail);
void mark_backend_ready(App& app, uint16_t port);
void ui_probe_loop(App& app, uint16_t port);

}  // namespace larkspur
