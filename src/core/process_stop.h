#pragma once
// Stopping the launcher's own children, freeing their ports, and the register
// of stops under way that the shutdown waits for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "platform/sysinfo.h"

namespace larkspur {

// TERM to the process group `pid`, 400 ms, then KILL (the system `kill`
// program); then waits, bounded, for the group's members to end.
void kill_process_group(uint32_t pid);

// Stops everything of one child the launcher started (stop_members) and says
// how many of those processes a last scan still finds alive. TERM to each,
// up to 400 ms for them to end; then, round by round until a scan finds none
// alive, each is stopped (SIGSTOP) until a scan finds no new one, so that none
// can start another, and they are killed deepest first. A process whose child
// has ended is continued instead, to end by itself until one deadline about
// 2 s after the TERM pacing; what it starts meanwhile is held as it appears,
// left to run until then, and killed before it. A process is named by its
// pid and start time, and a descriptor is held for it only for a signal or a
// short wait.
size_t stop_own_processes(const ProcessHandle* root, std::string_view mark);

// Waits until each process (as a scan saw it) has ended, or the deadline; true
// when all have. The system closes a process's descriptors, its listening
// sockets among them, before it shows as ended.
bool wait_ended(std::vector<ProcessEntry> processes, Clock::time_point deadline);

// The processes of one scan that belong to the stop of a child: the child
// itself (`root`; nothing once its exit has been collected) and the `tops`
// (the processes whose environment holds its mark, and those the stop has
// found already), each with everything below it.
std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<uint32_t>& tops);

// One scan for the stop of the child `root` whose owner mark is `mark`: the
// members as stop_members finds them in the whole process table.
std::vector<ProcessEntry> scan_members(const ProcessHandle* root, std::string_view mark);

// The line a stop step logs in place of its "OK" when own processes are left.
std::string own_processes_left(std::string_view step, size_t left);

// The pending stop of the backend child, with the handle that tells when the
// process is gone.
PendingStop backend_stop(const SidecarChild& child, std::optional<uint16_t> port);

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

// Stops the backend child. Its pending stop is registered already and removed
// here. Ends with its "OK" line only when nothing of the child is left alive,
// and adds what is left to PendingStops::left_alive.
void kill_backend_child(App& app, SidecarChild child, std::optional<uint16_t> port);

// The pids that `lsof -t` printed, in order: one decimal per line, blanks
// trimmed, a leading "+" allowed; anything else and 0 skipped.
std::vector<uint32_t> parse_lsof_pids(std::string_view output);

}  // namespace larkspur
