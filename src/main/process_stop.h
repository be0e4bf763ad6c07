#pragma once
// Stopping the launcher's own children, freeing their ports, and the register
// of stops under way that the shutdown waits for.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "main/app_state.h"

namespace larkspur {

// TERM to the process group `pid`, 400 ms, then KILL (the system `kill` program).
void kill_process_group(uint32_t pid);

// TERM to `pid` and every live process below it, 400 ms, then KILL to those of
// them still alive. Only the launcher's own processes are signalled.
void kill_process_tree(uint32_t pid);

void add_pending_stop(App& app, const PendingStop& stop);
void remove_pending_stop(App& app, const PendingStop& stop);

struct StopProbe {
  bool pid_dead;
  bool port_released;
};
StopProbe probe_stop(const PendingStop& stop);

void wait_for_stop(App& app, const PendingStop& stop);
void wait_pending_stops(App& app);

void kill_backend_state(App& app, std::optional<uint16_t> port);

// Stops the runtime server the launcher started: its process group, then the
// child itself (reaped). Its pending stop is registered already and removed here.
void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop);
void kill_backend_child(App& app, SidecarChild child, std::optional<uint16_t> port);

// The pids that `lsof -t` printed, in order: one decimal per line, blanks
// trimmed, a leading "+" allowed; anything else and 0 skipped.
std::vector<uint32_t> parse_lsof_pids(std::string_view output);

}  // namespace larkspur
