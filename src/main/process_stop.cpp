#include "main/process_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "main/config.h"
#include "platform/loopback.h"

namespace larkspur {
namespace {

using namespace std::chrono_literals;

constexpr auto kSignalPacing = 400ms;
constexpr auto kProbePause = 100ms;
constexpr int kProbeCount = 25;
// From the sixth probe on, a dead process ends the wait even with its port busy.
constexpr int kPortGraceProbes = 5;
// Loopback connects are answered at once; this only bounds a stuck one.
constexpr std::chrono::milliseconds kConnectLimit{200};
// How long a process whose child was just killed may take to end by itself.
constexpr auto kParentGrace = 100ms;
// A killed process is gone within milliseconds; this only bounds one stuck in the kernel.
constexpr auto kEndLimit = 1s;

std::string port_text(std::optional<uint16_t> port) {
  return port ? "Some(" + std::to_string(*port) + ")" : std::string("None");
}

const char* flag_text(bool flag) { return flag ? "true" : "false"; }

// "pid_dead=.. port_released=.. pid=.. port=..", as both warnings end.
std::string stop_flags(const PendingStop& stop, const StopProbe& probe) {
  return std::string("pid_dead=") + flag_text(probe.pid_dead) + " port_released=" + flag_text(probe.port_released) +
         " pid=" + std::to_string(stop.pid) + " port=" + port_text(stop.port);
}

void run_kill(const char* signal, uint32_t pid) {
  // Without "--", procps-ng 4.0.2's kill reads "-SIG -PGID" as kill(-1, SIG): every process.
  SpawnOptions options{"kill", {signal, "--", "-" + std::to_string(pid)}, {}, StreamMode::Inherit, StreamMode::Null,
                       StreamMode::Null, false};
  (void)run_and_wait(options);
}

std::vector<uint32_t> lsof_listeners(uint16_t port) {
  SpawnOptions options{"lsof", {"-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, {},
                       StreamMode::Null, StreamMode::Pipe, StreamMode::Null, false};
  std::string output;
  if (!run_and_wait(options, &output)) return {};
  return parse_lsof_pids(output);
}

// A process a stop found, with the handle that every signal to it goes through.
struct Member {
  ProcessEntry seen;
  ProcessHandle handle;
};

// Adds the members of this scan that are not held yet.
void hold_members(const ProcessTable& table, const ProcessHandle& root, std::vector<Member>& held) {
  std::optional<uint32_t> root_pid;
  // Asked after the scan: a root not collected by now was the root when the scan read its pid.
  if (root.present()) root_pid = root.pid();
  std::vector<ProcessEntry> seen;
  for (const Member& member : held) seen.push_back(member.seen);
  for (const ProcessEntry& entry : stop_members(table, root_pid, seen)) {
    bool known = std::any_of(held.begin(), held.end(), [&](const Member& member) {
      return member.seen.pid == entry.pid && member.seen.start == entry.start;
    });
    if (known) continue;
    if (auto handle = ProcessHandle::open(entry)) held.push_back({entry, std::move(*handle)});
  }
}

// KILL to the members still there, level by level from the deepest up.
void kill_deepest_first(const ProcessTable& table, const std::vector<Member>& held) {
  std::map<int, std::vector<const ProcessHandle*>, std::greater<>> levels;
  for (const Member& member : held) {
    const ProcessEntry* now = table.find(member.seen.pid);
    if (now == nullptr || now->start != member.seen.start || now->ended) continue;
    levels[table.depth_below_self(*now).value_or(0)].push_back(&member.handle);
  }
  bool killed_below = false;
  for (const auto& [depth, level] : levels) {
    // A parent may still clean up after its killed child: a one-file
    // bootloader removes what it unpacked once its server has ended.
    if (killed_below) (void)wait_until_ended(level, kParentGrace);
    for (const ProcessHandle* handle : level) {
      if (!handle->ended() && handle->signal(SIGKILL)) killed_below = true;
    }
  }
}

// Waits, bounded, for the members to end, then collects the exits of those
// the launcher adopted. Only its own children can be collected, so the exits
// that the process plugin and the runtime's child handle wait for stay theirs;
// `collected_elsewhere` is skipped all the same.
void collect_adopted(const std::vector<Member>& held, uint32_t collected_elsewhere) {
  std::vector<const ProcessHandle*> handles;
  for (const Member& member : held) handles.push_back(&member.handle);
  (void)wait_until_ended(handles, kEndLimit);
  for (const Member& member : held) {
    if (member.seen.pid != collected_elsewhere) (void)member.handle.reap();
  }
}

// The launcher's own processes in the group, its leader among them.
std::vector<Member> group_members(uint32_t group) {
  ProcessTable table = scan_processes();
  std::vector<Member> members;
  for (const ProcessEntry& entry : table.entries) {
    if (entry.pgid != group || !is_own_process(table, entry)) continue;
    if (auto handle = ProcessHandle::open(entry)) members.push_back({entry, std::move(*handle)});
  }
  return members;
}

}  // namespace

bool PendingStop::same_stop(const PendingStop& other) const {
  return std::string_view(label) == other.label && pid == other.pid;
}

void kill_process_group(uint32_t pid) {
  // "-1" would reach every process there is, "-0" and our own group the
  // launcher itself; a pid past the signed range wraps to one of those.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT32_MAX) || pid == static_cast<uint32_t>(::getpgrp())) return;
  run_kill("-TERM", pid);
  std::this_thread::sleep_for(kSignalPacing);
  // Taken before the KILL, so that the members left to the launcher can be collected after it.
  std::vector<Member> members = group_members(pid);
  run_kill("-KILL", pid);
  collect_adopted(members, pid);
}

void kill_process_tree(const ProcessHandle& root, uint32_t collected_elsewhere) {
  std::vector<Member> held;
  hold_members(scan_processes(), root, held);
  if (held.empty()) return;
  for (const Member& member : held) (void)member.handle.signal(SIGTERM);
  std::this_thread::sleep_for(kSignalPacing);
  // The stop may have grown, and members re-parented; the held ones are killed all the same.
  ProcessTable table = scan_processes();
  hold_members(table, root, held);
  kill_deepest_first(table, held);
  collect_adopted(held, collected_elsewhere);
}

std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<ProcessEntry>& held) {
  std::vector<const ProcessEntry*> own;
  for (const ProcessEntry& entry : table.entries) {
    if (is_own_process(table, entry)) own.push_back(&entry);
  }
  std::set<uint32_t> members;
  auto add_with_subtree = [&](const ProcessEntry& top) {
    if (!members.insert(top.pid).second) return false;
    for (std::vector<uint32_t> parents{top.pid}; !parents.empty();) {
      uint32_t parent = parents.back();
      parents.pop_back();
      for (const ProcessEntry* entry : own) {
        if (entry->ppid == parent && members.insert(entry->pid).second) parents.push_back(entry->pid);
      }
    }
    return true;
  };
  auto find_own = [&](uint32_t pid, std::optional<uint64_t> start) -> const ProcessEntry* {
    auto at = std::find_if(own.begin(), own.end(), [&](const ProcessEntry* e) { return e->pid == pid; });
    return at != own.end() && (!start || (*at)->start == *start) ? *at : nullptr;
  };

  if (root) {
    if (const ProcessEntry* entry = find_own(*root, std::nullopt)) add_with_subtree(*entry);
  }
  for (const ProcessEntry& earlier : held) {
    if (const ProcessEntry* entry = find_own(earlier.pid, earlier.start)) add_with_subtree(*entry);
  }
  for (bool grew = true; grew;) {
    std::set<uint32_t> ids = members;
    if (root) ids.insert(*root);
    for (const ProcessEntry& earlier : held) {
      // A live process with that pid that is not a member: the id is someone else's now.
      if (table.find(earlier.pid) == nullptr || members.contains(earlier.pid)) ids.insert(earlier.pid);
    }
    grew = false;
    for (const ProcessEntry* entry : own) {
      if (members.contains(entry->pid)) continue;
      if ((entry->pgid != 0 && ids.contains(entry->pgid)) || (entry->sid != 0 && ids.contains(entry->sid))) {
        grew = add_with_subtree(*entry) || grew;
      }
    }
  }
  std::vector<ProcessEntry> found;
  for (const ProcessEntry* entry : own) {
    if (members.contains(entry->pid)) found.push_back(*entry);
  }
  return found;
}

void add_pending_stop(App& app, const PendingStop& stop) {
  app.pending_stops.with([&](std::vector<PendingStop>& stops) {
    bool present = std::any_of(stops.begin(), stops.end(), [&](const PendingStop& s) { return s.same_stop(stop); });
    if (!present) stops.push_back(stop);
  });
}

void remove_pending_stop(App& app, const PendingStop& stop) {
  app.pending_stops.with([&](std::vector<PendingStop>& stops) {
    std::erase_if(stops, [&](const PendingStop& s) { return s.same_stop(stop); });
  });
}

StopProbe probe_stop(const PendingStop& stop) {
  StopProbe probe{!process_present(stop.pid), true};
  if (stop.port) probe.port_released = !accepts_on_loopback(*stop.port, kConnectLimit) && try_listen_loopback(*stop.port);
  return probe;
}

void wait_for_stop(App& app, const PendingStop& stop) {
  for (int i = 0;;) {
    auto probe = probe_stop(stop);
    if (probe.pid_dead && probe.port_released) {
      log_line(std::string(stop.label) + ": pid=" + std::to_string(stop.pid) + " terminado; puerto " +
               port_text(stop.port) + " sin listener y enlazable");
      break;
    }
    if (probe.pid_dead && i >= kPortGraceProbes) {
      log_line(std::string(stop.label) + ": pid=" + std::to_string(stop.pid) +
               " muerto; se cierra sin esperar el puerto " + port_text(stop.port));
      break;
    }
    std::this_thread::sleep_for(kProbePause);
    if (++i == kProbeCount) {
      log_line("WARNING " + std::string(stop.label) + ": espera agotada " + stop_flags(stop, probe));
      break;
    }
  }
  remove_pending_stop(app, stop);
}

void wait_pending_stops(App& app) {
  for (int pass = 0; pass < kProbeCount; ++pass) {
    auto stops = app.pending_stops.copy();
    if (stops.empty()) return;
    for (const auto& stop : stops) {
      auto probe = probe_stop(stop);
      if (probe.pid_dead && (probe.port_released || pass >= kPortGraceProbes)) remove_pending_stop(app, stop);
    }
    std::this_thread::sleep_for(kProbePause);
  }
  for (const auto& stop : app.pending_stops.copy()) {
    auto probe = probe_stop(stop);
    log_line("WARNING cierre pendiente " + std::string(stop.label) + ": " + stop_flags(stop, probe));
    if (probe.pid_dead) remove_pending_stop(app, stop);
  }
}

void kill_backend_state(App& app, std::optional<uint16_t> port) {
  std::optional<SidecarChild> child;
  app.backend.with([&](std::optional<SidecarChild>& slot) {
    child = std::exchange(slot, std::nullopt);
    if (child) add_pending_stop(app, {"kill_backend_child", child->pid(), port});
  });
  if (child) kill_backend_child(app, std::move(*child), port);
}

void kill_backend_child(App& app, SidecarChild child, std::optional<uint16_t> port) {
  uint32_t pid = child.pid();
  log_line("kill_backend_child: terminando sidecar backend (pid=" + std::to_string(pid) + ")");
  // The backend runs in the launcher's own group, so a group signal would miss
  // it: the backend and everything of it are signalled one by one.
  if (const ProcessHandle* backend = child.process()) kill_process_tree(*backend, pid);
  if (port) {
    for (uint32_t listener : lsof_listeners(*port)) {
      ProcessTable table = scan_processes();
      const ProcessEntry* entry = table.find(listener);
      // A listener that is not the launcher's own is never signalled.
      if (entry == nullptr || !is_own_process(table, *entry)) continue;
      if (auto handle = ProcessHandle::open(*entry)) kill_process_tree(*handle, pid);
    }
  }
  if (auto killed = child.kill(); !killed) {
    log_line("kill_backend_child: kill pid=" + std::to_string(pid) + " " + killed.error());
  }
  wait_for_stop(app, {"kill_backend_child", pid, port});
  log_line("kill_backend_child: OK");
}

void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop) {
  log_line("kill_ollama_child: terminando Ollama iniciado por Moorland (pid " + std::to_string(stop.pid) + ")");
  kill_process_group(stop.pid);
  (void)child.kill();
  (void)child.wait();
  wait_for_stop(app, stop);
  log_line("kill_ollama_child: OK");
}

std::vector<uint32_t> parse_lsof_pids(std::string_view output) {
  std::vector<uint32_t> pids;
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty() || line.front() < '0' || line.front() > '9') continue;
    uint32_t pid = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && rest == line.data() + line.size() && pid != 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace larkspur
