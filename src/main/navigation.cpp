/*
 * Handles the page's commands and moves the main window from the launcher's own page to the
 * backend. When the backend answers, the health watchdog hands a splash navigation to the main
 * thread. The retry command probes the backend again and navigates to its root. The navigated
 * flag, held under its lock, lets only one splash step navigate. Every navigation first passes
 * check_url and the main-window check, and status changes go through publish_status.
 */
#include "main/navigation.h"

#include <nlohmann/json.hpp>

#include "core/backend_probe.h"
#include "core/config.h"
#include "core/status.h"
#include "platform/url.h"

namespace larkspur {

namespace {

constexpr const char* kHelpPage = "https://www.tinmouthworks.com/guia.html";

// The shell refuses a command whose managed value is not registered yet.
CommandReply missing_value(std::string_view parameter, std::string_view command) {
  // Returned by navigate_to_backend and retry_backend while backend_port is still empty, so the
  // reply names both the parameter and the command.
  return CommandReply::error("valor gestionado ausente: parametro `" + std::string(parameter) + "` del comando `" +
                             std::string(command) + "`");
}

// The second and third readiness probes of `retry_backend`; the root address on success.
Result<std::string> navigate_main_to_backend(App& app, uint16_t port) {
  const ProbeResult probe = probe_index(port);
  record_probe(app, probe.detail);
  log_line(std::string("navigate_main_to_backend probe: ok=") + (probe.ok ? "true" : "false") + " " + probe.detail);
  // A failed probe changes only phase and backendError, so the previous message and percent stay
  // as they were.
  if (!probe.ok) {
    publish_status(app, [&](StatusPayload& status) {
      status.phase = "warning";
      status.backendError = "El servidor local no respondio: " + probe.detail +
                            ". Revise logs/ollama.log y reconstruya backend.exe.";
    });
    log_line("navigate_main_to_backend: omitido (health/UI probe fallo)");
    return fail(probe.detail);
  }
  (void)try_mark_backend_ready(app, port);
  std::string root = backend_address(port, "/");
  if (Status navigated = navigate_main(app, root); !navigated) return fail(navigated.error());
  return root;
}

CommandReply retry_backend(App& app, uint16_t port) {
  // If this first probe fails, the reply carries the last recorded probe detail rather than
  // running a new probe.
  if (!try_mark_backend_ready(app, port)) {
    return CommandReply::error("El servidor aun no responde con la UI. Diagnostico: " + app.last_probe.copy());
  }
  Result<std::string> root = navigate_main_to_backend(app, port);
  if (!root) return CommandReply::error(root.error());
  // The root address goes back as a JSON string literal, quoted and escaped.
  return CommandReply::json(nlohmann::json(*root).dump());
}

}  // namespace

void backend_health_watchdog(App& app, uint16_t port) {
  if (wait_backend_health(app, port)) {
    if (Status opened = open_splash_on_backend(app, port); !opened) log_line("open_splash_on_backend: " + opened.error());
    return;
  }
  // A health wait that failed because shutdown began publishes nothing, so closing never shows a
  // loading state.
  if (app.shutdown.is_set()) return;
  log_line("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)");
  // This is not shown as an error: the record shows loading with no percentage, and any earlier
  // backendError is cleared.
  publish_status(app, [](StatusPayload& status) {
    status.phase = "loading-ui";
    status.message = "Cargando la aplicación...";
    status.percent = -1;
    status.backendError.reset();
  });
}

Status open_splash_on_backend(App& app, uint16_t port) {
  if (app.shutdown.is_set()) return fail("cierre en curso");
  std::string address = backend_address(port, "/__splash/");
  log_line("abriendo splash same-origin: " + address);
  // The queued task runs later on the main thread. It captures a pointer to the static App and its
  // own copy of the address, not this call's locals.
  App* handle = &app;
  Status handed = app.shell->run_on_main_thread([handle, address] { splash_navigation_step(*handle, address); });
  if (!handed) return fail("open_splash_on_backend: run_on_main_thread " + handed.error());
  log_line("open_splash_on_backend: run_on_main_thread OK");
  return {};
}

void splash_navigation_step(App& app, const std::string& address) {
  // This is checked again on the main thread because shutdown may have begun after the task was
  // queued.
  if (app.shutdown.is_set()) {
    log_line("open_splash_on_backend: cancelado por cierre");
    return;
  }
  // Held across the navigation so that two steps never both navigate.
  const bool navigated_now = app.navigated.with([&](bool& navigated) {
    if (navigated) return false;
    if (Status done = navigate_main(app, address); !done) {
      log_line("open_splash_on_backend navigate: " + done.error());
      return false;
    }
    navigated = true;
    return true;
  });
  if (!navigated_now) return;
  // The navigated flag is already set at this point, so a missing window only skips the show and
  // focus.
  if (!get_main_window(app)) {
    log_line("open_splash_on_backend: ventana main no encontrada despues de navigate");
    return;
  }
  (void)app.shell->show(kMainWindow);
  (void)app.shell->focus(kMainWindow);
}

Status navigate_main(App& app, std::string_view address) {
  if (Status valid = check_url(address); !valid) return fail("URL invalida: " + valid.error());
  if (!get_main_window(app)) return fail("ventana main no encontrada");
  app.shell->navigate(kMainWindow, address);
  log_line("WebView navigate OK -> " + std::string(address));
  return {};
}

bool get_main_window(App& app) { return app.shell->has_window(kMainWindow); }

std::optional<CommandReply> app_command_handler(App& app, std::string_view name) {
  if (name == "current_status") return CommandReply::json(status_to_json(app.status.copy()));
  if (name == "navigate_to_backend") {
    const std::optional<uint16_t> port = app.backend_port.get();
    if (!port) return missing_value("port", name);
    Status opened = open_splash_on_backend(app, *port);
    return opened ? CommandReply::nothing() : CommandReply::error(opened.error());
  }
  if (name == "retry_backend") {
    const std::optional<uint16_t> port = app.backend_port.get();
    if (!port) return missing_value("port", name);
    return retry_backend(app, *port);
  }
  if (name == "open_documentation") {
    Status started = open_url(kHelpPage);
    return started ? CommandReply::nothing() : CommandReply::error(started.error());
  }
  // An unknown command name yields nullopt, which leaves the reply to the shell.
  return std::nullopt;
}

}  // namespace larkspur
