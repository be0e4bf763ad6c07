#pragma once
// Stopping the launcher's own children, freeing their ports, and the register
// of stops under way that the shutdown waits for.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "main/app_state.h"
#include "platform/sysinfo.h"

namespace larkspur {

// TERM to the process group `pid`, 400 ms, then KILL (the system `kill`
// program). Then collects the exits of the group's members that the launcher
// adopted; the leader's exit is left to its own handle.
void kill_process_group(uint32_t pid);

// Stops `root` and everything of it (stop_members): TERM to each, 400 ms,
// then KILL to those still there, the deepest first, where a process whose
// child was just killed first gets a moment to end by itself. Then collects
// the exits of the ones the launcher adopted, `collected_elsewhere` (the
// sidecar, whose exit the process plugin collects) aside. Every signal goes
// through a handle taken when the process was found.
void kill_process_tree(const ProcessHandle& root, uint32_t collected_elsewhere);

// The processes of one scan that belong to the stop of `root`: the
// launcher's own processes below the root, and those in a process group or
// session whose id is the root's pid or a member's pid, each with everything
// below it. `root` is nothing once its exit has been collected. `held` are the
// members an earlier scan of the same stop found: they stay members while
// this scan still shows them, and their pids still count as ids unless
// another process has taken the pid since.
std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<ProcessEntry>& held);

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
