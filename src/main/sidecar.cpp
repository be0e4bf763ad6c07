/*
 * Starts the backend sidecar at setup and relays its output to the log. setup_hook resets the
 * bootstrap clock and navigation flag, stops what a previous backend or an abnormally ended run
 * left, picks a port and model, and spawns the backend; the watchdog, model bootstrap and UI probe
 * threads start only when start_backend returns true. start_backend stores the child in
 * app.backend inside the same `with` call that checks the shutdown flag. sidecar_event_loop logs
 * output until the stream closes, then stops the backend state.
 */
#include "main/sidecar.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "core/backend_probe.h"
#include "core/config.h"
#include "core/process_stop.h"
#include "core/run_record.h"
#include "core/status.h"
#include "main/navigation.h"
#include "platform/fatal.h"
#include "platform/loopback.h"
#include "platform/utf8.h"
#include "runtime/bootstrap.h"
#include "runtime/locations.h"

namespace larkspur {
namespace {

// A thread that cannot be created ends the launcher through fatal instead of leaving a worker
// silently missing.
template <class Body>
void start_detached(Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::system_error& e) {
    fatal("no se pudo iniciar un hilo", e.what());
  }
}

// The one message fills both `message` and `backendError`, with phase "warning".
void publish_backend_warning(App& app, std::string message) {
  publish_status(app, [&](StatusPayload& status) {
    status.phase = "warning";
    status.message = message;
    status.backendError = message;
  });
}

}  // namespace

// For example, if 7860 cannot be bound but 7861 can, 7861 is chosen; port 0 lets the system assign
// any free one, and if even that fails 7860 is returned unbound.
uint16_t choose_backend_port() {
  for (uint16_t candidate : kBackendPorts) {
    if (try_listen_loopback(candidate)) return candidate;
  }
  if (auto assigned = try_listen_loopback(0)) return *assigned;
  return kBackendPorts[0];
}

EnvVars backend_environment(uint16_t port, const std::string& model) {
  return {
      {"PORT", std::to_string(port)},
      {"DATA_DIR", lossy_utf8(data_dir().string())},
      {kLauncherMarkerVar, "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"OLLAMA_URL", OLLAMA_API_BASE},
      {"OLLAMA_HOST", OLLAMA_LISTEN_ADDR},
      {"OLLAMA_MODELS", lossy_utf8(models_dir().string())},
      {"OLLAMA_MODEL", model},
  };
}

void setup_hook(App& app) { setup_hook(app, resolve_sidecar("backend")); }

void setup_hook(App& app, const Result<std::string>& sidecar) {
  // Reset first, so close_allowed's two seconds count from this setup.
  app.bootstrap_started.with([](Clock::time_point& started) { started = Clock::now(); });
  app.navigated.with([](bool& navigated) { navigated = false; });
  write_desktop_status(initial_status());
  kill_backend_state(app, std::nullopt);
  // Before a port is chosen and the runtime is looked for: what a run that
  // ended abnormally left holds the ports and answers as a runtime.
  stop_left_runs();

  uint16_t port = choose_backend_port();
  app.backend_port.register_port(port);
  log_line("Puerto backend elegido: " + std::to_string(port));

  std::string model = select_model();
  log_line(std::string("sidecar env OLLAMA_URL=") + OLLAMA_API_BASE + " OLLAMA_MODEL=" + model +
           " (agentes deben usar este si su modelo no esta)");
  if (!start_backend(app, sidecar, port, backend_environment(port, model))) return;

  // Each thread captures `app` by reference, so App must outlive them.
  start_detached([&app, port] { backend_health_watchdog(app, port); });
  start_detached([&app, port] { model_bootstrap_thread(app, port); });
  start_detached([&app, port] { ui_probe_loop(app, port); });
}

bool start_backend(App& app, const Result<std::string>& path, uint16_t port, const EnvVars& env) {
  // A missing sidecar still returns true: only a warning is published, and the worker threads
  // start anyway.
  if (!path) {
    log_line("sidecar missing: " + path.error());
    publish_backend_warning(app, "Backend no encontrado en el instalador: " + path.error());
    return true;
  }
  const Result<std::string> mark = draw_child_mark(app, ChildRole::Backend);
  // A mark that could not be drawn is reported as a spawn failure carrying the mark's error.
  Result<SidecarSpawn> spawned = mark ? spawn_sidecar(*path, env, *mark) : Result<SidecarSpawn>(fail(mark.error()));
  if (!spawned) {
    log_line("spawn error: " + spawned.error());
    publish_backend_warning(app, "No se pudo iniciar el servidor: " + spawned.error());
    return true;
  }
  SidecarChild child = std::move(spawned->child);
  ChildEventStream events = std::move(spawned->events);
  // Either a concurrent shutdown's kill_backend_state finds the child in the slot, or this branch
  // registers its pending stop itself.
  bool shutting_down = app.backend.with([&](std::optional<SidecarChild>& slot) {
    if (app.shutdown.is_set()) {
      add_pending_stop(app, backend_stop(child, port));
      return true;
    }
    slot = child;
    // The relay thread starts only once the child is stored, so its kill_backend_state at end of
    // stream finds it.
    start_detached([&app, events = std::move(events), port]() mutable {
      sidecar_event_loop(app, std::move(events), port);
    });
    return false;
  });
  if (!shutting_down) return true;
  // Nobody reads the stream: dropping it first lets the child's exit be
  // collected during the stop instead of after it.
  { ChildEventStream unread = std::move(events); }
  kill_backend_child(app, std::move(child), port);
  return false;
}

void sidecar_event_loop(App& app, ChildEventStream events, uint16_t port) {
  while (auto event = events.next()) {
    // Other event kinds are skipped; the loop ends only when next() yields nothing.
    if (event->kind != ChildEvent::Kind::Stdout && event->kind != ChildEvent::Kind::Stderr) continue;
    // The lines of one read in one append: each line and the newline that
    // log_line gives it stay whole, and the file is opened once per read.
    std::string text;
    for (size_t i = 0; i < event->lines.size(); ++i) {
      if (i > 0) text += '\n';
      append_lossy_utf8(text, event->lines[i]);
    }
    log_line(text);
  }
  log_line("sidecar backend: canal de eventos cerrado (proceso terminó?)");
  // If the slot was already emptied by a shutdown, kill_backend_state finds no child and does
  // nothing.
  kill_backend_state(app, port);
}

}  // namespace larkspur
