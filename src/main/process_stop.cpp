#include "main/process_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "main/config.h"
#include "platform/loopback.h"
#include "platform/sysinfo.h"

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

void send_signal(uint32_t pid, int signal) { ::kill(static_cast<pid_t>(pid), signal); }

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
  run_kill("-KILL", pid);
}

void kill_process_tree(uint32_t pid) {
  std::vector<uint32_t> termed;
  for (uint32_t member : process_tree(pid)) {
    if (!is_own_process(member)) continue;
    send_signal(member, SIGTERM);
    termed.push_back(member);
  }
  if (termed.empty()) return;
  std::this_thread::sleep_for(kSignalPacing);
  // The tree may have grown, and the children of a process that died are no
  // longer below it: KILL covers both snapshots, each pid checked again.
  std::vector<uint32_t> targets = termed;
  for (uint32_t member : process_tree(pid)) {
    if (std::find(targets.begin(), targets.end(), member) == targets.end()) targets.push_back(member);
  }
  for (uint32_t member : targets) {
    if (is_own_process(member)) send_signal(member, SIGKILL);
  }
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
  // it: the backend and everything it started are signalled by pid.
  kill_process_tree(pid);
  if (port) {
    // A listener that is not the launcher's own is never signalled.
    for (uint32_t listener : lsof_listeners(*port)) {
      if (is_own_process(listener)) kill_process_tree(listener);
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
