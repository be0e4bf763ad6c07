#include "core/process_stop.h"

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

#include "core/config.h"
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
// How long processes whose child has ended (killed here, or by itself after
// the TERM) may take to end by themselves, as a one-file bootloader removing
// what it unpacked: one deadline for the whole stop, after the TERM pacing, so
// that parents that keep starting children cannot stretch it.
constexpr auto kParentGrace = 2s;
// After the grace, new rounds begin for this long at most: what keeps finding
// new members then is started from outside faster than any stop can end it.
constexpr auto kSettleLimit = 300ms;
// A killed process is gone within milliseconds; this only bounds one stuck in the kernel.
constexpr auto kEndLimit = 1s;
// Each round kills what the one before left (marked processes that something
// outside the stop started meanwhile).
constexpr int kStopRounds = 8;
// Stopped processes start no others, so the scans end as soon as every
// member is stopped; this only bounds a set that keeps changing.
constexpr int kFreezeScans = 50;
// How often the process table is read again where nothing can be waited
// for: while parents run in their grace (what they start is held before it
// can leave their tree), and for processes no descriptor could be had for.
constexpr auto kWatchPause = 2ms;
// Descriptors one wait holds at a time; a stop may meet more processes than
// the launcher may hold descriptors.
constexpr size_t kWaitBatch = 64;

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

// Whether `now` (nothing when its pid is gone) shows the process seen, not ended.
bool still_running(const ProcessEntry* now, const ProcessEntry& seen) {
  return now != nullptr && now->start == seen.start && !now->ended;
}

bool has_ended(const ProcessEntry& seen) {
  std::optional<ProcessEntry> now = read_process(seen.pid);
  return !still_running(now ? &*now : nullptr, seen);
}

// One stop of one child: what it has found so far and its clock.
struct StopRun {
  const ProcessHandle* root;
  std::string_view mark;
  std::map<uint32_t, ProcessEntry> held;  // the live members found so far, as last seen
  std::set<uint32_t> parents_of_ended;    // pids of processes whose child has ended
  Clock::time_point grace_end{};          // no process is continued after it
  Clock::time_point settle_end{};         // no round begins after it
};

// The pids of `entries` that the scan shows alive, as the same processes.
std::vector<uint32_t> live_pids(const ProcessTable& table, const std::vector<ProcessEntry>& entries) {
  std::vector<uint32_t> pids;
  for (const ProcessEntry& entry : entries) {
    if (still_running(table.find(entry.pid), entry)) pids.push_back(entry.pid);
  }
  return pids;
}

// The stop's members in a new scan of the whole table: the child's tree, the
// marked, and whatever is below a process the stop holds already (wherever
// that one has gone, what it starts stays its own).
std::vector<ProcessEntry> scan_run(const StopRun& run) {
  ProcessTable table = scan_processes();
  std::vector<uint32_t> tops;
  for (const ProcessEntry& entry : table.entries) {
    if (entry.ended) continue;
    auto held = run.held.find(entry.pid);
    // The environment is read only where it can tell something new.
    if ((held != run.held.end() && held->second.start == entry.start) ||
        (!run.mark.empty() && environment_holds(entry.pid, run.mark))) {
      tops.push_back(entry.pid);
    }
  }
  std::optional<uint32_t> root_pid;
  // Asked after the scan: a root not collected by now was the root when the scan read its pid.
  if (run.root != nullptr && run.root->present()) root_pid = run.root->pid();
  return stop_members(table, root_pid, tops);
}

// Holds a process the stop did not hold yet (or whose pid has passed to it);
// whether it is new.
bool hold(StopRun& run, const ProcessEntry& entry) {
  auto [at, added] = run.held.try_emplace(entry.pid, entry);
  if (added) return true;
  const bool replaced = at->second.start != entry.start;
  if (replaced) run.parents_of_ended.insert(at->second.ppid);
  at->second = entry;
  return replaced;
}

// Brings the held members up to date with a scan of all members: those it no
// longer shows alive have ended, and their parents are noted; the live ones it
// shows first are held, and returned.
std::vector<ProcessEntry> refresh(StopRun& run, const std::vector<ProcessEntry>& found) {
  std::map<uint32_t, const ProcessEntry*> live;
  for (const ProcessEntry& entry : found) {
    if (!entry.ended) live.emplace(entry.pid, &entry);
  }
  std::erase_if(run.held, [&](const auto& held) {
    auto now = live.find(held.first);
    if (now != live.end() && now->second->start == held.second.start) return false;
    run.parents_of_ended.insert(held.second.ppid);
    return true;
  });
  std::vector<ProcessEntry> added;
  for (const auto& [pid, entry] : live) {
    if (hold(run, *entry)) added.push_back(*entry);
  }
  return added;
}

std::vector<ProcessEntry> held_entries(const StopRun& run) {
  std::vector<ProcessEntry> entries;
  for (const auto& [pid, entry] : run.held) entries.push_back(entry);
  return entries;
}

// Stops every held member and scans again, stopping each new one, until a
// scan finds none; that scan's members.
std::vector<ProcessEntry> freeze(StopRun& run) {
  for (const auto& [pid, entry] : run.held) (void)signal_process(entry, SIGSTOP);
  std::vector<ProcessEntry> found;
  for (int scan = 0; scan < kFreezeScans; ++scan) {
    found = scan_run(run);
    const std::vector<ProcessEntry> added = refresh(run, found);
    if (added.empty()) break;
    for (const ProcessEntry& entry : added) (void)signal_process(entry, SIGSTOP);
    if (Clock::now() >= run.settle_end) break;
  }
  return found;
}

// `entries` by their depth in `scan`, deepest first: how many parents above
// each the scan shows (a process whose parent it does not show is a top).
std::map<size_t, std::vector<ProcessEntry>, std::greater<>> by_depth(const std::vector<ProcessEntry>& entries,
                                                                     const std::vector<ProcessEntry>& scan) {
  std::map<uint32_t, uint32_t> parent_of;
  for (const ProcessEntry& entry : scan) parent_of.emplace(entry.pid, entry.ppid);
  std::map<size_t, std::vector<ProcessEntry>, std::greater<>> levels;
  for (const ProcessEntry& entry : entries) {
    size_t depth = 0;
    // Bounded: a chain of parents is never longer than the scan.
    for (auto up = parent_of.find(entry.ppid); up != parent_of.end() && depth < scan.size();
         up = parent_of.find(up->second)) {
      ++depth;
    }
    levels[depth].push_back(entry);
  }
  return levels;
}

void kill_member(StopRun& run, const ProcessEntry& member, std::vector<ProcessEntry>& killed) {
  if (!signal_process(member, SIGKILL)) return;
  killed.push_back(member);
  run.parents_of_ended.insert(member.ppid);
}

// Holds whatever the scan shows below `parents` and `started` that the stop
// did not hold yet, adding it to `started`, and stops it when `stop_new`; how
// many that was.
size_t hold_what_they_started(StopRun& run, const ProcessTable& table, const std::vector<ProcessEntry>& parents,
                              std::vector<ProcessEntry>& started, bool stop_new) {
  std::vector<uint32_t> tops = live_pids(table, parents);
  const std::vector<uint32_t> below = live_pids(table, started);
  tops.insert(tops.end(), below.begin(), below.end());
  size_t added = 0;
  for (const ProcessEntry& entry : stop_members(table, std::nullopt, tops)) {
    if (entry.ended || !hold(run, entry)) continue;
    if (stop_new) (void)signal_process(entry, SIGSTOP);
    started.push_back(entry);
    ++added;
  }
  return added;
}

// Continues `parents` (stopped members whose child has ended), which may end
// by themselves until the grace is up. The table is read every few
// milliseconds meanwhile, and whatever they start is held as it appears (also
// what a parent that has ended started before) but left to run: a clean-up
// may wait for a helper of its own. At the deadline the parents still running
// and all they started are stopped, their trees scanned until no new process
// shows, and what they started is killed deepest first before them, so that
// none of it is left to escape by reparenting.
void watch_grace(StopRun& run, std::vector<ProcessEntry> parents, std::vector<ProcessEntry>& killed) {
  for (const ProcessEntry& parent : parents) (void)signal_process(parent, SIGCONT);
  std::vector<ProcessEntry> started;
  ProcessTable table;
  for (;;) {
    table = scan_processes();
    (void)hold_what_they_started(run, table, parents, started, false);
    std::erase_if(parents, [&](const ProcessEntry& parent) {
      if (still_running(table.find(parent.pid), parent)) return false;
      run.parents_of_ended.insert(parent.ppid);
      run.held.erase(parent.pid);
      return true;
    });
    if (parents.empty() || Clock::now() >= run.grace_end) break;
    std::this_thread::sleep_for(kWatchPause);
  }
  for (const ProcessEntry& parent : parents) (void)signal_process(parent, SIGSTOP);
  for (const ProcessEntry& entry : started) (void)signal_process(entry, SIGSTOP);
  for (int scan = 0; scan < kFreezeScans; ++scan) {
    table = scan_processes();
    if (hold_what_they_started(run, table, parents, started, true) == 0) break;
  }
  for (auto& [depth, level] : by_depth(started, table.entries)) {
    for (const ProcessEntry& entry : level) kill_member(run, entry, killed);
  }
  for (const ProcessEntry& parent : parents) kill_member(run, parent, killed);
}

// KILL to the held members, all of them stopped, level by level from the
// deepest up in the frozen scan. A member whose child has ended (killed here,
// or by itself) is continued instead while the grace lasts (watch_grace).
void kill_deepest_first(StopRun& run, const std::vector<ProcessEntry>& found) {
  std::vector<ProcessEntry> killed;
  for (auto& [depth, level] : by_depth(held_entries(run), found)) {
    std::vector<ProcessEntry> continued;
    for (const ProcessEntry& member : level) {
      if (run.parents_of_ended.contains(member.pid) && Clock::now() < run.grace_end) {
        continued.push_back(member);
      } else {
        kill_member(run, member, killed);
      }
    }
    if (!continued.empty()) watch_grace(run, std::move(continued), killed);
  }
  (void)wait_ended(std::move(killed), Clock::now() + kEndLimit);
}

}  // namespace

// Descriptors are held for a batch at a time, none where none can be had.
bool wait_ended(std::vector<ProcessEntry> left, Clock::time_point deadline) {
  for (;;) {
    std::erase_if(left, has_ended);
    if (left.empty()) return true;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (rest <= std::chrono::milliseconds::zero()) return false;
    std::vector<ProcessHandle> batch;
    for (size_t i = 0; i < left.size() && batch.size() < kWaitBatch; ++i) {
      if (auto handle = ProcessHandle::open(left[i])) batch.push_back(std::move(*handle));
    }
    if (batch.empty()) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(rest, kWatchPause));
      continue;
    }
    std::vector<const ProcessHandle*> waiting;
    for (const ProcessHandle& handle : batch) waiting.push_back(&handle);
    (void)wait_until_ended(waiting, rest);
  }
}

bool PendingStop::same_stop(const PendingStop& other) const {
  return std::string_view(label) == other.label && pid == other.pid;
}

void kill_process_group(uint32_t pid) {
  // "-1" would reach every process there is, "-0" and our own group the
  // launcher itself; a pid past the signed range wraps to one of those.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT32_MAX) || pid == static_cast<uint32_t>(::getpgrp())) return;
  run_kill("-TERM", pid);
  std::this_thread::sleep_for(kSignalPacing);
  // Seen before the KILL, so that the wait below knows the members it ends.
  std::vector<ProcessEntry> members;
  for (const ProcessEntry& entry : scan_processes().entries) {
    if (entry.pgid == pid && !entry.ended) members.push_back(entry);
  }
  run_kill("-KILL", pid);
  (void)wait_ended(std::move(members), Clock::now() + kEndLimit);
}

size_t stop_own_processes(const ProcessHandle* root, std::string_view mark) {
  StopRun run{root, mark, {}, {}};
  (void)refresh(run, scan_run(run));
  if (run.held.empty()) return 0;
  for (const auto& [pid, entry] : run.held) (void)signal_process(entry, SIGTERM);
  const Clock::time_point termed = Clock::now();
  run.grace_end = termed + kSignalPacing + kParentGrace;
  run.settle_end = run.grace_end + kSettleLimit;
  (void)wait_ended(held_entries(run), termed + kSignalPacing);
  for (int round = 0; round < kStopRounds && Clock::now() < run.settle_end; ++round) {
    const std::vector<ProcessEntry> found = freeze(run);
    if (run.held.empty()) return 0;
    kill_deepest_first(run, found);
  }
  const std::vector<ProcessEntry> left = scan_run(run);
  return static_cast<size_t>(std::count_if(left.begin(), left.end(), [](const ProcessEntry& e) { return !e.ended; }));
}

std::vector<ProcessEntry> scan_members(const ProcessHandle* root, std::string_view mark) {
  return scan_run({root, mark, {}, {}});
}

std::string own_processes_left(std::string_view step, size_t left) {
  return "WARNING " + std::string(step) + ": " + std::to_string(left) + " procesos propios siguen vivos";
}

std::vector<ProcessEntry> stop_members(const ProcessTable& table, std::optional<uint32_t> root,
                                       const std::vector<uint32_t>& tops) {
  std::multimap<uint32_t, uint32_t> children;
  for (const ProcessEntry& entry : table.entries) children.emplace(entry.ppid, entry.pid);
  std::set<uint32_t> members;
  std::vector<uint32_t> below = tops;
  if (root && table.find(*root) != nullptr) below.push_back(*root);
  while (!below.empty()) {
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
  size_t left = stop_own_processes(stop.process.get(), child.mark());
  if (port) {
    const std::vector<uint32_t> listeners = lsof_listeners(*port);
    // A listener that is not the backend's is never signalled; one of the
    // backend's means something of it is left, and the stop runs again.
    if (!listeners.empty()) {
      const std::vector<ProcessEntry> members = scan_members(stop.process.get(), child.mark());
      const bool backend_listens = std::any_of(members.begin(), members.end(), [&](const ProcessEntry& e) {
        return std::find(listeners.begin(), listeners.end(), e.pid) != listeners.end();
      });
      if (backend_listens) left = stop_own_processes(stop.process.get(), child.mark());
    }
  }
  if (auto killed = child.kill(); !killed) {
    log_line("kill_backend_child: kill pid=" + std::to_string(stop.pid) + " " + killed.error());
  }
  app.pending_stops.left_alive += left;
  wait_for_stop(app, stop);
  log_line(left == 0 ? std::string("kill_backend_child: OK") : own_processes_left("kill_backend_child", left));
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
