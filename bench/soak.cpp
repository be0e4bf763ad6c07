// Soak: start/stop cycles of the real launcher (build/larkspur with the stand-in
// backend next to it), each with a fresh HOME, a random backend fault, a random
// runtime on PATH and a stop (close request or SIGTERM) at a random moment.
// Reports what the stops left behind. Run inside scripts/netns-run.sh (fixed ports):
//   scripts/netns-run.sh build/bench/bench_soak [CYCLES] [SEED]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/config.h"
#include "platform/utf8.h"
#include "support/launcher_run.h"
#include "support/x_display.h"

namespace {

using namespace larkspur;
using namespace larkspur::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWatchedPorts[] = {7860, 7861, 7862, 7863, 11434};

struct BackendFault {
  const char* name;
  EnvVars env;
};

struct RuntimeFault {
  const char* name;
  bool on_path;
  EnvVars env;
};

// Every line the launcher or the stand-ins write to the log, whole. A line
// cut short or holding two texts fails these (each is anchored at both ends).
const std::vector<std::regex>& whole_line_forms() {
  static const std::vector<std::regex> forms = [] {
    const char* patterns[] = {
        // the launcher's own lines
        R"(== Larkspur: bootstrap Ollama portable \(sin MSI, sin reinicio\) ==)",
        R"(== finish_ollama_bootstrap \(post extra_models\))",
        R"(bootstrap Ollama terminado; la app continua sin reiniciar)",
        R"(ollama_done=true; splash espera can_continue y luego location\.replace\('/'\))",
        R"(UI aun no lista \(se sigue esperando, sin mostrar el error\): .*)",
        R"(Omitiendo pull: API Ollama no disponible)",
        R"(Modelo \S+ ya estaba descargado)",
        R"(Modelo \S+ listo en /api/tags; chat debe usar este si el agente pide otro)",
        R"(Descargando el modelo - \d{1,3}%)",
        R"(Preparando el modelo \([^()]*\)\.\.\.)",
        R"(start_ollama: cierre en curso; se detiene Ollama recien iniciado \(pid \d+\))",
        R"(No se pudo iniciar ollama serve: .*)",
        R"(Ollama iniciado por Moorland \(pid \d+\); se detendra al cerrar la app)",
        R"(Ollama HTTP API lista en 127\.0\.0\.1:11434)",
        R"(Ollama arranco pero /api/tags no respondio a tiempo)",
        R"(Ollama del sistema ya responde en :11434 \(no se detendra al cerrar\))",
        R"(Arrancando Ollama portable existente: /\S+)",
        R"(Arrancando Ollama del PATH \(la app lo detendra al cerrar\))",
        R"(Descargando https://\S+)",
        R"(Extrayendo /\S+ -> /\S+)",
        R"(Ollama portable listo: /\S+)",
        R"(No se pudo instalar Ollama portable: .*)",
        R"(navigate_main_to_backend probe: ok=(true|false) .*)",
        R"(navigate_main_to_backend: omitido \(health/UI probe fallo\))",
        R"(open_splash_on_backend: .*)",
        R"(ERROR: /api/health no respondio; sidecar caido \(revise traceback en este log\))",
        R"(abriendo splash same-origin: http://127\.0\.0\.1:\d+/__splash/\S*)",
        R"(WebView navigate OK -> http://127\.0\.0\.1:\d+/\S*)",
        R"(GET /api/health 200 — sidecar arriba)",
        R"(GET /api/health (status \d+|.*))",
        R"(/api/desktop-ui: .*)",
        R"(probe try_mark_backend_ready: .*)",
        R"(sidecar listo: .*)",
        R"(kill_ollama_child: terminando Ollama iniciado por Moorland \(pid \d+\))",
        R"(kill_ollama_child: OK)",
        R"(CloseRequested temprano ignorado hasta iniciar el splash)",
        R"(shutdown_app: .*)",
        R"(sidecar missing: .*)",
        R"(spawn error: .*)",
        R"(Puerto backend elegido: \d+)",
        R"(sidecar env OLLAMA_URL=http://127\.0\.0\.1:11434 OLLAMA_MODEL=.*)",
        R"(sidecar backend: canal de eventos cerrado \(proceso terminó\?\))",
        R"((kill_backend_child|kill_ollama_child): pid=\d+ .*)",
        R"(WARNING (cierre pendiente )?(kill_backend_child|kill_ollama_child)(: espera agotada)? .*)",
        R"(kill_backend_child: terminando sidecar backend \(pid=\d+\))",
        R"(kill_backend_child: kill pid=\d+ .*)",
        R"(kill_backend_child: OK)",
        // the stand-in backend's output, relayed line by line
        R"(standin backend listening on 127\.0\.0\.1:\d+)",
        R"(standin backend request: [A-Z]+ /\S* \d{3} webkit=[01] t_ms=[0-9.]+)",
    };
    std::vector<std::regex> out;
    for (const char* p : patterns) out.emplace_back(p, std::regex::ECMAScript | std::regex::optimize);
    return out;
  }();
  return forms;
}

// A line is torn when it is not UTF-8, or matches no producer's form, or holds
// the start of another form after its own beginning (two texts run together).
bool torn_line(const std::string& line) {
  if (!decode_utf8(line)) return true;
  static const char* kStarts[] = {"standin backend ", "kill_backend_child", "kill_ollama_child", "shutdown_app:",
                                  "Descargando el modelo", "Preparando el modelo", "sidecar listo", "== "};
  for (const char* start : kStarts) {
    const size_t at = line.find(start, 1);
    if (at != std::string::npos) return true;
  }
  for (const std::regex& form : whole_line_forms())
    if (std::regex_match(line, form)) return false;
  return true;
}

// Whether a socket that a process owns (inode not 0: listening, connected or
// closing) still has `port` as its local port. Connections in TIME_WAIT belong
// to the kernel alone and are counted apart.
bool port_held(uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") return true;
    }
  }
  return false;
}

struct Totals {
  int cycles = 0;
  int closes = 0;
  int terms = 0;
  int closes_refused = 0;  // a close that had to be repeated (an early close is ignored by design)
  int hung = 0;            // no exit within the limit after the stop
  int processes_left = 0;
  int ports_busy = 0;
  int ports_time_wait = 0;
  int status_files_read = 0;
  int status_torn = 0;
  int log_lines = 0;
  int log_torn = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                 : static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  Result<std::unique_ptr<PrivateDisplay>> display = PrivateDisplay::start();
  if (!display) {
    std::fprintf(stderr, "display: %s\n", display.error().c_str());
    return 2;
  }
  const std::string model = app_config().ollamaTiers.front().model;
  RuntimeOnPath runtime;
  const char* plain_path = std::getenv("PATH");

  Totals totals;
  std::printf("soak: %d cycles, seed %u\n", cycles, seed);
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const BackendFault backends[] = {
        {"plain", {}},
        {"slow-health", {{"STANDIN_HEALTH_DELAY_MS", std::to_string(uniform(500, 6000))}}},
        {"exit-after", {{"STANDIN_EXIT_AFTER_MS", std::to_string(uniform(200, 5000))}}},
        {"one-file", {{"STANDIN_ONEFILE", "1"}}},
        {"ignore-term", {{"STANDIN_IGNORE_TERM", "1"}}},
        {"one-file-ignore-term", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}}},
    };
    const RuntimeFault runtimes[] = {
        {"none", false, {}},
        {"standin", true, {}},
        {"slow-pull", true, {{"OLLAMA_FAKE_PULL_DELAY_MS", std::to_string(uniform(100, 600))}, {"OLLAMA_FAKE_PULL_STEPS", "20"}}},
        {"error-mid-pull", true, {{"OLLAMA_FAKE_PULL_ERROR", model}, {"OLLAMA_FAKE_PULL_DELAY_MS", "150"}}},
    };
    const BackendFault& backend = backends[uniform(0, std::size(backends) - 1)];
    const RuntimeFault& rt = runtimes[uniform(0, std::size(runtimes) - 1)];
    const bool by_close = uniform(0, 1) == 0;
    const auto stop_after = std::chrono::milliseconds(uniform(300, 10000));

    EnvVars env = backend.env;
    env.insert(env.end(), rt.env.begin(), rt.env.end());
    env.push_back({"PATH", rt.on_path ? runtime.path_value() : std::string(plain_path ? plain_path : "/usr/bin:/bin")});

    Result<std::unique_ptr<LauncherRun>> started = LauncherRun::start((*display)->name(), env);
    if (!started) {
      std::fprintf(stderr, "cycle %d: %s\n", cycle, started.error().c_str());
      return 2;
    }
    LauncherRun& run = **started;
    std::this_thread::sleep_until(run.started_at() + stop_after);

    bool exited = false;
    int close_attempts = 0;
    if (by_close) {
      ++totals.closes;
      Result<std::string> window = wait_for_window_of((*display)->name(), run.pid(), 20s);
      // An early close is ignored until the loading page starts: ask again, then TERM.
      for (; window && !exited && close_attempts < 8; ++close_attempts) {
        (void)request_close((*display)->name(), *window);
        exited = run.wait_exit(2500ms).has_value();
      }
      if (close_attempts > 1) ++totals.closes_refused;
    }
    if (!exited) {
      if (!by_close) ++totals.terms;
      ::kill(run.pid(), SIGTERM);
      exited = run.wait_exit(20s).has_value();
    }
    if (!exited) ++totals.hung;

    // What the orderly stop left: processes of the run and busy ports, once the launcher is gone.
    std::this_thread::sleep_for(200ms);
    const size_t left = run.processes_left().size();
    int busy = 0, time_wait = 0;
    for (uint16_t port : kWatchedPorts) {
      if (port_held(port)) {
        ++busy;
        std::printf("  port %u held by a process\n", port);
      } else if (!port_free(port)) {
        ++time_wait;
      }
    }
    const size_t torn_status = run.torn_status_texts().size();
    const size_t records = run.status_records().size();

    int lines = 0, torn = 0;
    const std::string log = run.log();
    size_t from = 0;
    bool after_relayed = false;
    while (from < log.size()) {
      size_t end = log.find('\n', from);
      if (end == std::string::npos) {
        // A last line without its line feed was cut short.
        ++lines;
        ++torn;
        std::printf("  torn log line (no line feed): %s\n", log.substr(from).c_str());
        break;
      }
      const std::string line = log.substr(from, end - from);
      from = end + 1;
      ++lines;
      // A relayed line of the backend keeps its own line end, so a blank line follows it.
      const bool blank_after_relayed = line.empty() && after_relayed;
      after_relayed = line.starts_with("standin backend ");
      if (!blank_after_relayed && torn_line(line)) {
        ++torn;
        std::printf("  torn log line: %s\n", line.c_str());
      }
    }

    totals.cycles++;
    totals.processes_left += static_cast<int>(left);
    totals.ports_busy += busy;
    totals.ports_time_wait += time_wait;
    totals.status_files_read += static_cast<int>(records + torn_status);
    totals.status_torn += static_cast<int>(torn_status);
    totals.log_lines += lines;
    totals.log_torn += torn;
    std::printf("cycle %2d: backend %-20s runtime %-14s stop %-5s at %5lld ms%s  left %zu  ports held %d (TIME_WAIT only %d)  "
                "status %zu/%zu torn  log %d/%d torn\n",
                cycle, backend.name, rt.name, by_close ? "close" : "TERM",
                static_cast<long long>(stop_after.count()), close_attempts > 1 ? " (close repeated)" : "", left,
                busy, time_wait, torn_status, records + torn_status, torn, lines);
    std::fflush(stdout);
    // Whatever is left is killed here, so the next cycle starts clean.
    started->reset();
    if (busy > 0) eventually([&] {
        for (uint16_t port : kWatchedPorts)
          if (port_held(port)) return false;
        return true;
      }, 10s);
  }

  std::printf("\nsoak summary (seed %u)\n", seed);
  std::printf("  cycles run                 %d (%d stopped by close request, %d by SIGTERM)\n", totals.cycles,
              totals.closes, totals.terms);
  std::printf("  closes repeated            %d (an early close is ignored by design)\n", totals.closes_refused);
  std::printf("  launchers that did not end %d\n", totals.hung);
  std::printf("  processes left over        %d\n", totals.processes_left);
  std::printf("  ports left busy            %d (held by a process's socket after the launcher ended)\n",
              totals.ports_busy);
  std::printf("  ports in TIME_WAIT only    %d (closed connections the kernel keeps; no process holds them)\n",
              totals.ports_time_wait);
  std::printf("  status files not JSON      %d of %d contents read\n", totals.status_torn, totals.status_files_read);
  std::printf("  torn log lines             %d of %d\n", totals.log_torn, totals.log_lines);
  const bool clean = totals.hung + totals.processes_left + totals.ports_busy + totals.status_torn + totals.log_torn == 0;
  return clean ? 0 : 1;
}
