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
#include "runtime/locations.h"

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
// How long a process whose child has ended may take to end by itself (a
// one-file bootloader removing what it unpacked), in one round of a stop.
constexpr auto kParentGrace = 2s;
// A killed process is gone within milliseconds; this only bounds one stuck in the kernel.
constexpr auto kEndLimit = 1s;
// Each round kills what the one before left; a process continued for its
// grace may start new ones, which the next round finds.
constexpr int kStopRounds = 8;
// Stopped processes start no others, so the scans end as soon as every
// member is stopped; this only bounds a set that keeps changing.
constexpr int kFreezeScans = 50;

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
  ProcessEntry seen;  // as the latest scan that showed it saw it
  ProcessHandle handle;
};

// The pids in the scan whose environment holds `mark`.
std::vector<uint32_t> marked_pids(const ProcessTable& table, std::string_view mark) {
  std::vector<uint32_t> pids;
  if (mark.empty()) return pids;
  for (const ProcessEntry& entry : table.entries) {
    if (!entry.ended && environment_holds(entry.pid, mark)) pids.push_back(entry.pid);
  }
  return pids;
}

Member* held_as(std::vector<Member>& held, const ProcessEntry& entry) {
  auto at = std::find_if(held.begin(), held.end(), [&](const Member& member) {
    return member.seen.pid == entry.pid && member.seen.start == entry.start;
  });
  return at == held.end() ? nullptr : &*at;
}

// Brings the held members up to date with a scan and holds the live ones it
// shows first; the number of those.
size_t hold_members(const std::vector<ProcessEntry>& found, std::vector<Member>& held) {
  size_t added = 0;
  for (const ProcessEntry& entry : found) {
    if (Member* member = held_as(held, entry)) {
      member->seen = entry;
    } else if (!entry.ended) {
      if (auto handle = ProcessHandle::open(entry)) {
        held.push_back({entry, std::move(*handle)});
        ++added;
      }
    }
  }
  return added;
}

// Stops every live member and scans again until a scan finds no new one;
// that scan's members.
std::vector<ProcessEntry> freeze(const ProcessHandle* root, std::string_view mark, std::vector<Member>& held) {
  for (const Member& member : held) (void)member.handle.signal(SIGSTOP);
  std::vector<ProcessEntry> found;
  for (int scan = 0; scan < kFreezeScans; ++scan) {
    found = scan_members(root, mark);
    const size_t before = held.size();
    if (hold_members(found, held) == 0) break;
    for (size_t i = before; i < held.size(); ++i) (void)held[i].handle.signal(SIGSTOP);
  }
  return found;
}

// KILL to the live held members, all of them stopped, level by level from
// the deepest up in the frozen scan (one it no longer shows counts as a top).
// A parent whose child has ended (killed here, or by itself after the TERM;
// `parents_of_ended` holds their pids) is continued instead and may end by
// itself, until the grace is up.
void kill_deepest_first(const std::vector<ProcessEntry>& found, std::vector<Member>& held,
                        std::set<uint32_t>& parents_of_ended) {
  std::map<uint32_t, const ProcessEntry*> by_pid;
  for (const ProcessEntry& entry : found) by_pid[entry.pid] = &entry;
  std::map<size_t, std::vector<Member*>, std::greater<>> levels;
  for (Member& member : held) {
    if (member.handle.ended()) {
      parents_of_ended.insert(member.seen.ppid);
      continue;
    }
    size_t depth = 0;
    // Bounded: a chain of parents is never longer than the scan.
    for (auto up = by_pid.find(member.seen.ppid); up != by_pid.end() && depth < found.size();
         up = by_pid.find(up->second->ppid)) {
      ++depth;
    }
    levels[depth].push_back(&member);
  }
  const auto grace_end = Clock::now() + kParentGrace;
  std::vector<const ProcessHandle*> killed;
  auto kill = [&](Member& member) {
    if (member.handle.signal(SIGKILL)) {
      killed.push_back(&member.handle);
      parents_of_ended.insert(member.seen.ppid);
    }
  };
  for (auto& [depth, level] : levels) {
    std::vector<Member*> continued;
    for (Member* member : level) {
      if (parents_of_ended.contains(member->seen.pid)) {
        continued.push_back(member);
      } else {
        kill(*member);
      }
    }
    if (continued.empty()) continue;
    std::vector<const ProcessHandle*> waiting;
    for (Member* member : continued) {
      (void)member->handle.signal(SIGCONT);
      waiting.push_back(&member->handle);
    }
    (void)wait_until_ended(waiting, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::max(Clock::duration::zero(), grace_end - Clock::now())));
    for (Member* member : continued) {
      if (member->handle.ended()) {
        parents_of_ended.insert(member->seen.ppid);
      } else {
        kill(*member);
      }
    }
  }
  (void)wait_until_ended(killed, kEndLimit);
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
  // Taken before the KILL, so that the wait below sees the members it ends.
  std::vector<ProcessHandle> members;
  for (const ProcessEntry& entry : scan_processes().entries) {
    if (entry.pgid != pid || entry.ended) continue;
    if (auto handle = ProcessHandle::open(entry)) members.push_back(std::move(*handle));
  }
  run_kill("-KILL", pid);
  std::vector<const ProcessHandle*> waiting;
  for (const ProcessHandle& member : members) waiting.push_back(&member);
  (void)wait_until_ended(waiting, kEndLimit);
}

void stop_own_processes(const ProcessHandle* root, std::string_view mark) {
  std::vector<Member> held;
  std::set<uint32_t> parents_of_ended;
  if (hold_members(scan_members(root, mark), held) == 0) return;
  for (const Member& member : held) (void)member.handle.signal(SIGTERM);
  std::this_thread::sleep_for(kSignalPacing);
  for (int round = 0; round < kStopRounds; ++round) {
    std::vector<ProcessEntry> found = freeze(root, mark, held);
    if (std::all_of(held.begin(), held.end(), [](const Member& member) { return member.handle.ended(); })) return;
    kill_deepest_first(found, held, parents_of_ended);
    // The ended ones no longer need a handle; one stop may meet more
    // processes than the launcher may hold descriptors.
    std::erase_if(held, [](const Member& member) { return member.handle.ended(); });
  }
}

std::vector<ProcessEntry> scan_members(const ProcessHandle* root, std::string_view mark) {
  ProcessTable table = scan_processes();
  std::optional<uint32_t> root_pid;
  // Asked after the scan: a root not collected by now was the root when the scan read its pid.
  if (root != nullptr && root->present()) root_pid = root->pid();
  return stop_members(table, root_pid, marked_pids(table, mark));
}

std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<uint32_t>& marked) {
  std::multimap<uint32_t, uint32_t> children;
  for (const ProcessEntry& entry : table.entries) children.emplace(entry.ppid, entry.pid);
  std::set<uint32_t> members;
  std::vector<uint32_t> tops = marked;
  if (root && table.find(*root) != nullptr) tops.push_back(*root);
  for (std::vector<uint32_t> below = tops; !below.empty();) {
    uint32_t pid = below.back();
    below.pop_back();
    if (pid == table.self || !members.insert(pid).second) continue;
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) below.push_back(at->second);
  }
  std::vector<ProcessEntry> found;
  for (const ProcessEntry& entry : table.entries) {
    if (members.contains(entry.pid)) found.push_back(entry);
  }
  return found;
}

PendingStop backend_stop(const SidecarChild& child, std::optional<uint16_t> port) {
  return {"kill_backend_child", child.pid(), port, child.process()};
}

PendingStop ollama_stop(const ChildProcess& child) {
  return {"kill_ollama_child", static_cast<uint32_t>(child.pid()), OLLAMA_PORT, child.process()};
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
  StopProbe probe{stop.process ? !stop.process->present() : !process_present(stop.pid), true};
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
    if (child) add_pending_stop(app, backend_stop(*child, port));
  });
  if (child) kill_backend_child(app, std::move(*child), port);
}

void kill_backend_child(App& app, SidecarChild child, std::optional<uint16_t> port) {
  const PendingStop stop = backend_stop(child, port);
  log_line("kill_backend_child: terminando sidecar backend (pid=" + std::to_string(stop.pid) + ")");
  // The backend runs in the launcher's own group, so a group signal would miss
  // it: the backend and everything of it are signalled one by one.
  stop_own_processes(stop.process.get(), child.mark());
  if (port) {
    const std::vector<uint32_t> listeners = lsof_listeners(*port);
    // A listener that is not the backend's is never signalled; one of the
    // backend's means something of it is left, and the stop runs again.
    if (!listeners.empty()) {
      const std::vector<ProcessEntry> members = scan_members(stop.process.get(), child.mark());
      const bool backend_listens = std::any_of(members.begin(), members.end(), [&](const ProcessEntry& e) {
        return std::find(listeners.begin(), listeners.end(), e.pid) != listeners.end();
      });
      if (backend_listens) stop_own_processes(stop.process.get(), child.mark());
    }
  }
  if (auto killed = child.kill(); !killed) {
    log_line("kill_backend_child: kill pid=" + std::to_string(stop.pid) + " " + killed.error());
  }
  wait_for_stop(app, stop);
  log_line("kill_backend_child: OK");
}

void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop) {
  log_line("kill_ollama_child: terminando Ollama iniciado por Moorland (pid " + std::to_string(stop.pid) + ")");
  // Once its exit is collected, its pid and the group id it led may belong to
  // others: only its mark still names what it left.
  if (!child.collected()) kill_process_group(stop.pid);
  // What the server started outside its group: only processes with its mark.
  stop_own_processes(stop.process.get(), child.mark());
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
