#include "runtime/server_stop.h"

#include <optional>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/process_stop.h"
#include "runtime/locations.h"

namespace larkspur {

PendingStop ollama_stop(const ChildProcess& child) {
  return {"kill_ollama_child", static_cast<uint32_t>(child.pid()), OLLAMA_PORT, child.process()};
}

void kill_ollama_child(App& app, ChildProcess& child, const PendingStop& stop) {
  log_line("kill_ollama_child: terminando Ollama iniciado por Moorland (pid " + std::to_string(stop.pid) + ")");
  // Once its exit is collected, its pid and the group id it led may belong to
  // others: only its mark still names what it left.
  if (!child.collected()) kill_process_group(stop.pid);
  // What the server started outside its group: only processes with its mark.
  const size_t left = stop_own_processes(stop.process.get(), child.mark());
  (void)child.kill();
  (void)child.wait();
  app.pending_stops.left_alive += left;
  wait_for_stop(app, stop);
  log_line(left == 0 ? std::string("kill_ollama_child: OK") : own_processes_left("kill_ollama_child", left));
}

void stop_ollama_state(App& app) {
  std::optional<PendingStop> stop;
  // The stop is registered while the child is taken out: OllamaState, then PendingStops.
  std::optional<ChildProcess> child = app.ollama.with([&](std::optional<ChildProcess>& slot) {
    std::optional<ChildProcess> taken = std::exchange(slot, std::nullopt);
    if (taken) {
      stop = ollama_stop(*taken);
      add_pending_stop(app, *stop);
    }
    return taken;
  });
  if (child) kill_ollama_child(app, *child, *stop);
}

}  // namespace larkspur
