/*
 * Runs the model phase of a start on its own thread: it makes the local runtime answer, waits for
 * the backend's health, checks the chosen model against /api/tags, and pulls that model and each
 * extra model through a streamed /api/pull, publishing status along the way. A pull's reply
 * arrives chunk by chunk: feed_pull_reply cuts it into lines, and handle_pull_line turns each line
 * into a log line and a status update. It records in a PullReading whether success, an error or an
 * end was seen, and a false return from the line handler stops the transfer. Unless a shutdown
 * cuts it short, the phase closes with finish_ollama_bootstrap.
 */
#include "runtime/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/backend_probe.h"
#include "core/config.h"
#include "core/status.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/utf8.h"
#include "runtime/discovery.h"
#include "runtime/download.h"
#include "runtime/locations.h"
#include "runtime/model_list.h"
#include "runtime/pull_line.h"

namespace larkspur {

namespace fs = std::filesystem;

namespace {

// A pull may rightly last hours, but a runtime silent this long between two
// lines has stalled.
constexpr std::chrono::minutes kPullSilenceLimit{10};
constexpr size_t kPullReadBuffer = 8 * 1024;
constexpr std::chrono::milliseconds kPauseBeforeModelCheck{700};
constexpr std::chrono::milliseconds kPauseAfterModelPresent{1800};

// What the lines of one pull reply have shown so far; pull_model decides its result from this once
// the stream is over, and an error outweighs any success.
struct PullReading {
  bool success_seen = false;
  bool error_seen = false;
  bool ended = false;  // a line that was not UTF-8 ends the reading like the end of the body
};

// One line of the pull reply (its line feed removed).
void handle_pull_line(App& app, std::string_view raw, PullReading& reading) {
  const PullLine line = parse_pull_line(raw);
  switch (line.kind) {
    case PullLine::Kind::Skip: return;
    // An End line, including one that was not UTF-8, stops further lines just as an error does.
    case PullLine::Kind::End: reading.ended = true; return;
    case PullLine::Kind::Error: reading.error_seen = true; return;
    case PullLine::Kind::Progress: break;
  }
  // The message comes from the runtime, so it is made inert before it reaches the log, while the
  // status receives it as parsed.
  log_line(inert_peer_text(line.message));
  publish_phase(app, "downloading", line.message, line.percent);
  // Only a progress line can mark success, and it is still published first.
  if (line.success) reading.success_seen = true;
}

// Updates the message and percent but leaves the phase as it was, so after a pull the phase stays
// "downloading".
void publish_keeping_phase(App& app, const std::string& message, int32_t percent) {
  publish_status(app, [&](StatusPayload& s) {
    s.message = message;
    s.percent = percent;
  });
}

}  // namespace

// Any failed request, including one past kOllamaRequestLimit, reads as absent, so the caller then
// tries a pull.
bool is_model_present(const std::string& model) {
  HttpOptions options;
  options.total_limit = kOllamaRequestLimit;
  Result<HttpResponse> answer = http_get(std::string(OLLAMA_API_BASE) + "/api/tags", options);
  return answer && lists_model(answer->body, model);
}

bool pull_model(App& app, const std::string& model) {
  HttpOptions options;
  options.idle_limit = kPullSilenceLimit;
  options.headers = {{"Content-Type", "application/json"}};
  // The replace handler writes invalid UTF-8 in the model name as U+FFFD instead of throwing.
  const std::string body =
      nlohmann::json{{"name", model}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  PullReading reading;
  bool answered = false;
  PullReplyLines lines;
  HttpStream stream;
  stream.buffer_size = kPullReadBuffer;
  // Marks that the runtime sent a reply head; without one the pull counts as failed, whatever else
  // happened.
  stream.on_head = [&](const HttpResponse&) -> Status {
    answered = true;
    return {};
  };
  auto on_line = [&](std::string_view line) {
    handle_pull_line(app, line, reading);
    // Returning false tells feed_pull_reply to stop, which makes on_chunk fail and ends the
    // transfer.
    return !reading.error_seen && !reading.ended;
  };
  auto on_cut = [] { log_line("Linea de /api/pull de mas de 64 KiB; se descarta hasta su fin"); };
  // Stops the transfer once the reading has ended; the text is never shown.
  static constexpr const char* kStop = "pull reading ended";
  // Failing with kStop is how the stream is cut short; the failed answer that follows is then read
  // as the end of the reply.
  stream.on_chunk = [&](std::string_view chunk) -> Status {
    if (!feed_pull_reply(lines, chunk, on_line, on_cut)) return fail(kStop);
    return {};
  };
  Result<HttpResponse> answer = http_post_stream(std::string(OLLAMA_API_BASE) + "/api/pull", body, options, stream);
  if (!answered) return false;
  // At the end of the body a rest without a line feed is the last line; after a
  // failed read it is dropped, and a failed read ends the reading like the end.
  if (answer.ok() && !reading.error_seen && !reading.ended && !lines.pending.empty()) {
    handle_pull_line(app, lines.pending, reading);
  }
  // A reply that reported success and then an error still fails, and a reply that ended without
  // any success line fails too.
  if (reading.error_seen) return false;
  return reading.success_seen;
}

// A failure to create the folder or write the file is only logged, and the bootstrap goes on.
void write_active_model(const std::string& model) {
  std::error_code ec;
  fs::create_directories(ollama_dir(), ec);
  Result<int> fd = open_regular_file(ollama_dir() / "active_model.txt", O_WRONLY | O_CREAT | O_TRUNC);
  // Without a descriptor, the open error becomes the status, so one log line covers both failures.
  Status written = fd ? write_all(*fd, model) : Status(fail(fd.error()));
  if (fd) ::close(*fd);
  if (!written) log_line("No se pudo guardar el modelo activo: " + written.error());
}

// Called last in every path of model_bootstrap that a shutdown does not cut, including when the
// API was down or the pull failed.
void finish_ollama_bootstrap(App& app, uint16_t port) {
  log_line("bootstrap Ollama terminado; la app continua sin reiniciar");
  log_line("== finish_ollama_bootstrap (post extra_models)");
  (void)try_mark_backend_ready(app, port);
  // One change under the status lock: the hand-over is decided against
  // mark_backend_ready, which looks at ollamaDone under the same lock.
  publish_status(app, [&](StatusPayload& s) {
    s.ollamaDone = true;
    s.backendError.reset();
    // When canContinue is set, the UI already answers and the splash is sent on to the app;
    // otherwise it keeps waiting with no percent.
    if (s.canContinue) {
      s.percent = 100;
      s.phase = "ready";
      s.message = "Abriendo la aplicación...";
      // A URL set earlier is kept; the default points at the given port on the loopback address.
      if (!s.backendUrl) s.backendUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
    } else {
      const std::string probe = app.last_probe.copy();
      log_line("UI aun no lista (se sigue esperando, sin mostrar el error): " + probe);
      s.percent = -1;
      s.phase = "loading-ui";
      s.message = "Cargando la aplicación...";
    }
  });
  log_line("ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

// Shutdown is checked after each step that can block for long, so a closing app does not start the
// next step.
void model_bootstrap(App& app, uint16_t port, const std::string& model, const std::vector<std::string>& extra_models) {
  if (app.shutdown.is_set()) return;
  publish_phase(app, "ollama", "Verificando el modelo...", -1);
  log_line("== " + app_config().productName + ": bootstrap Ollama portable (sin MSI, sin reinicio) ==");
  ensure_ollama(app);
  if (app.shutdown.is_set()) return;
  (void)wait_backend_health(app, port);
  if (app.shutdown.is_set()) return;
  std::this_thread::sleep_for(kPauseBeforeModelCheck);

  // With the API down nothing is pulled, but the phase still ends through finish_ollama_bootstrap.
  if (!ollama_api_up()) {
    log_line("Omitiendo pull: API Ollama no disponible");
  } else {
    if (is_model_present(model)) {
      log_line("Modelo " + model + " ya estaba descargado");
      publish_phase(app, "ready", "El modelo ya está en este equipo.", 100);
      std::this_thread::sleep_for(kPauseAfterModelPresent);
    } else {
      publish_phase(app, "downloading", "Descargando el modelo (solo la primera vez)...", 0);
      // Only the main model, and only after a successful pull, is written as the active model; a
      // model that was already present leaves the file as it was.
      if (pull_model(app, model)) {
        write_active_model(model);
        log_line("Modelo " + model + " listo en /api/tags; chat debe usar este si el agente pide otro");
        publish_keeping_phase(app, "El modelo está listo.", 100);
      } else {
        publish_phase(app, "warning", "No se pudo descargar el modelo.", -1);
      }
    }
    // Extras are pulled whether or not the main model succeeded, and a failed extra puts no
    // warning in the status.
    for (const std::string& extra : extra_models) {
      publish_phase(app, "downloading", "Descargando componente de IA " + extra + "...", -1);
      if (pull_model(app, extra)) {
        log_line("Modelo adicional '" + extra + "' listo.");
        publish_keeping_phase(app, "Componente " + extra + " listo.", 100);
      }
    }
  }
  finish_ollama_bootstrap(app, port);
}

void model_bootstrap_thread(App& app, uint16_t port) {
  // Takes the model from select_model and the extras from the configuration.
  model_bootstrap(app, port, select_model(), app_config().extraModels);
}

}  // namespace larkspur
