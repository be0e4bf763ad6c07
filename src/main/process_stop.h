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
// program); then waits, bounded, for the group's members to end.
void kill_process_group(uint32_t pid);

// Stops everything of one child the launcher started (stop_members): TERM to
// each, 400 ms; then, round by round until a scan finds none of them alive,
// each is stopped (SIGSTOP) until a scan finds no new one, so that none can
// start another, and they are killed deepest first, where a process whose
// child has ended is continued and given up to about 2 s to end by itself.
// Every signal goes through a handle taken when the process was found.
void stop_own_processes(const ProcessHandle* root, std::string_view mark);

// The processes of one scan that belong to the stop of a child: the child
// itself (`root`; nothing once its exit has been collected) and the processes
// whose environment holds its mark (`marked`), each with everything below it.
std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<uint32_t>& marked);

// One scan for the stop of the child `root` whose owner mark is `mark`: the
// members as stop_members finds them in the whole process table.
std::vector<ProcessEntry> scan_members(const ProcessHandle* root, std::string_view mark);

// The pending stop of the backend child and of the runtime server, with the
// handle that tells when the process is gone.
PendingStop backend_stop(const SidecarChild& child, std::optional<uint16_t> port);
PendingStop ollama_stop(const ChildProcess& child);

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

// Stops the runtime server the launcher started: its process group, then
// whatever of it is left elsewhere, then the child itself (reaped). Its
// pending stop is registered already and removed here.
void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop);
void kill_backend_child(App& app, SidecarChild child, std::optional<uint16_t> port);

// The pids that `lsof -t` printed, in order: one decimal per line, blanks
// trimmed, a leading "+" allowed; anything else and 0 skipped.
std::vector<uint32_t> parse_lsof_pids(std::string_view output);

}  // namespace larkspur
