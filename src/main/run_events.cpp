#include "main/run_events.h"

#include <chrono>
#include <string>

#include "core/config.h"
#include "core/process_stop.h"
#include "core/run_record.h"
#include "runtime/server_stop.h"

namespace larkspur {

namespace {

// Window "main" may close once the splash navigation happened or 2 whole
// seconds have passed since the setup hook began.
bool close_allowed(App& app) {
  const bool navigated = app.navigated.copy();
  const Clock::time_point started = app.bootstrap_started.copy();
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  return navigated || whole_seconds >= 2;
}

}  // namespace

void on_run_event(App& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      shutdown_app(app, "exit");
      return;
    case RunEvent::Kind::ExitRequested:
      shutdown_app(app, "exit requested");
      return;
    case RunEvent::Kind::CloseRequested:
      if (event.window != kMainWindow) return;
      if (!close_allowed(app)) {
        event.refuse_close = true;
        log_line("CloseRequested temprano ignorado hasta iniciar el splash");
        return;
      }
      shutdown_app(app, "close requested (main)");
      app.shell->exit(0);
      return;
    case RunEvent::Kind::Destroyed:
      if (event.window != kMainWindow) return;
      shutdown_app(app, "window destroyed (main)");
      app.shell->exit(0);
      return;
    case RunEvent::Kind::DisplayLost:
      shutdown_app(app, "display connection lost");
      return;
  }
}

void shutdown_app(App& app, std::string_view reason) {
  if (app.shutdown.exchange(true, std::memory_order_acq_rel)) {
    wait_pending_stops(app);
    return;
  }
  log_line("shutdown_app: " + std::string(reason));
  kill_backend_state(app, app.backend_port.get());

  stop_ollama_state(app);

  wait_pending_stops(app);
  // The programs the launcher waits for (an extractor, a probe) end with it,
  // with everything they started.
  if (const size_t ended = end_waited_programs(); ended > 0) {
    log_line("end_waited_programs: " + std::to_string(ended) + " programas auxiliares detenidos");
  }
  remove_run_record(app);
  // Also what a stop on another thread left, such as the relay task's.
  const size_t left = app.pending_stops.left_alive.load();
  log_line(left == 0 ? std::string("shutdown_app: procesos propios terminados y puertos liberados")
                     : own_processes_left("shutdown_app", left));
}

}  // namespace larkspur
