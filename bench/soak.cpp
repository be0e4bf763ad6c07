// Soak: start/stop cycles of the real launcher (larkspur of its own build tree, with the stand-in
// backend next to it), each with a fresh HOME, a random backend fault, a random
// runtime on PATH and a stop at a random moment: a close request, SIGTERM, or
// SIGKILL followed by a new start in the same HOME that is then ended with
// SIGTERM. Reports what the stops left behind. Run inside scripts/netns-run.sh (fixed ports):
//   scripts/netns-run.sh build-plain/bench/bench_soak [CYCLES] [SEED]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "platform/utf8.h"
#include "support/files.h"
#include "support/launcher_run.h"
#include "support/waits.h"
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

// Every line the launcher or the stand-ins write to the log, whole: literal
// text with holes "{n}" (digits), "{w}" (a word without blanks) and "{*}"
// (anything). A line cut short or holding two texts matches none of them.
constexpr std::string_view kWholeLineForms[] = {
    // the launcher's own lines
    "== Larkspur: bootstrap Ollama portable (sin MSI, sin reinicio) ==",
    "== finish_ollama_bootstrap (post extra_models)",
    "bootstrap Ollama terminado; la app continua sin reiniciar",
    "ollama_done=true; splash espera can_continue y luego location.replace('/')",
    "UI aun no lista (se sigue esperando, sin mostrar el error): {*}",
    "Omitiendo pull: API Ollama no disponible",
    "Modelo {w} ya estaba descargado",
    "Modelo {w} listo en /api/tags; chat debe usar este si el agente pide otro",
    "Descargando el modelo - {n}%",
    "Preparando el modelo ({*})...",
    "start_ollama: cierre en curso; se detiene Ollama recien iniciado (pid {n})",
    "No se pudo iniciar ollama serve: {*}",
    "Ollama iniciado por Moorland (pid {n}); se detendra al cerrar la app",
    "Ollama HTTP API lista en 127.0.0.1:11434",
    "Ollama arranco pero /api/tags no respondio a tiempo",
    "Ollama salio antes de responder: {*}",
    "probe_version: {*} --version no termino en 10 s; se detuvo y cuenta como fallido",
    "stop_left_runs: la ejecucion pid={n} (inicio {n}) ya no corre; {n} procesos suyos detenidos",
    "end_waited_programs: {n} programas auxiliares detenidos",
    "stop_left_runs: registro ilegible eliminado: {*}",
    "draw_child_mark: registro de la ejecucion no escrito: {*}",
    "Ollama del sistema ya responde en :11434 (no se detendra al cerrar)",
    "Arrancando Ollama portable existente: {*}",
    "Arrancando Ollama del PATH (la app lo detendra al cerrar)",
    "Descargando https://{w}",
    "Extrayendo {*} -> {*}",
    "Ollama portable listo: {*}",
    "No se pudo instalar Ollama portable: {*}",
    "navigate_main_to_backend probe: ok=true {*}",
    "navigate_main_to_backend probe: ok=false {*}",
    "navigate_main_to_backend: omitido (health/UI probe fallo)",
    "open_splash_on_backend: {*}",
    "open_splash_on_backend navigate: {*}",
    "ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)",
    "abriendo splash same-origin: http://127.0.0.1:{n}/__splash/{*}",
    "WebView navigate OK -> http://127.0.0.1:{n}/{*}",
    "GET /api/health 200 — sidecar arriba",
    "GET /api/health {*}",
    "/api/desktop-ui: {*}",
    "probe try_mark_backend_ready: {*}",
    "sidecar listo: {*}",
    "kill_ollama_child: terminando Ollama iniciado por Moorland (pid {n})",
    "kill_ollama_child: OK",
    "CloseRequested temprano ignorado hasta iniciar el splash",
    "shutdown_app: {*}",
    "sidecar missing: {*}",
    "spawn error: {*}",
    "Puerto backend elegido: {n}",
    "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL={*}",
    "sidecar backend: canal de eventos cerrado (proceso terminó?)",
    "kill_backend_child: pid={n} {*}",
    "kill_ollama_child: pid={n} {*}",
    "WARNING kill_backend_child: espera agotada {*}",
    "WARNING kill_ollama_child: espera agotada {*}",
    "WARNING cierre pendiente kill_backend_child: {*}",
    "WARNING cierre pendiente kill_ollama_child: {*}",
    "kill_backend_child: terminando sidecar backend (pid={n})",
    "kill_backend_child: kill pid={n} {*}",
    "kill_backend_child: OK",
    // the stand-in backend's output, relayed line by line
    "standin backend listening on 127.0.0.1:{n}",
    "standin backend request: {w} {w} {n} webkit={n} t_ms={w}",
};

bool matches_form(std::string_view form, std::string_view line) {
  if (form.empty()) return line.empty();
  if (form.starts_with("{*}")) {
    for (size_t take = 0; take <= line.size(); ++take)
      if (matches_form(form.substr(3), line.substr(take))) return true;
    return false;
  }
  if (form.starts_with("{n}") || form.starts_with("{w}")) {
    const bool digits = form[1] == 'n';
    size_t take = 0;
    while (take < line.size() && (digits ? (line[take] >= '0' && line[take] <= '9') : line[take] != ' ')) {
      ++take;
      if (matches_form(form.substr(3), line.substr(take))) return true;
    }
    return false;
  }
  return !line.empty() && line.front() == form.front() && matches_form(form.substr(1), line.substr(1));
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
  for (std::string_view form : kWholeLineForms)
    if (matches_form(form, line)) return false;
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

// The processes of a run that carry an owner mark: what the launcher started
// (the web engine's own helpers, which end by themselves, carry none).
bool carries_owner_mark(pid_t pid) {
  const std::string environment = '\0' + read_file("/proc/" + std::to_string(pid) + "/environ");
  return environment.find(std::string(1, '\0') + kOwnerMarkVar + "=") != std::string::npos;
}

size_t owned_processes_left(const LauncherRun& run) {
  size_t owned = 0;
  for (pid_t pid : run.processes_left()) owned += carries_owner_mark(pid) ? 1 : 0;
  return owned;
}

// One line per process a run left: enough to tell the launcher's children
// from the web engine's helpers, and what each was doing (its state).
void report_left(const char* which, const LauncherRun& run) {
  for (pid_t pid : run.processes_left()) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    const std::string name_and_state =
        name_end == std::string::npos ? "?" : stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1) +
                                                  " state " + stat.substr(name_end + 2, 1);
    std::printf("  left by the %s run: pid %d %s%s\n", which, pid, name_and_state.c_str(),
                carries_owner_mark(pid) ? ", owner-marked" : "");
  }
}

struct Totals {
  int cycles = 0;
  int closes = 0;
  int terms = 0;
  int kills = 0;  // killed, then started again in the same HOME
  int left_by_kills = 0;       // marked processes of the killed runs alive before the next start
  int stopped_at_restart = 0;  // what the next starts said they stopped of them
  int closes_refused = 0;  // a close that had to be repeated (an early close is ignored by design)
  int hung = 0;            // no exit within the limit after the stop, or a setup that never ran
  int own_at_exit = 0;  // processes carrying an owner mark, alive when the launcher had exited
  int processes_left = 0;  // any process of the run alive 5 s after its launcher's exit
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
        {"starter-exits", {{"STANDIN_STARTER_EXITS", "1"}}},
        {"setsid-helper", {{"STANDIN_SETSID_HELPER", "1"}}},
        {"subshell-helper", {{"STANDIN_SUBSHELL_HELPER", "1"}, {"STANDIN_JOIN_GROUP", "1"}}},
        {"fork-ignore-term", {{"STANDIN_IGNORE_TERM", "1"}, {"STANDIN_FORK_EVERY_MS", "10"}}},
    };
    const RuntimeFault runtimes[] = {
        {"none", false, {}},
        {"standin", true, {}},
        {"slow-pull", true, {{"OLLAMA_FAKE_PULL_DELAY_MS", std::to_string(uniform(100, 600))}, {"OLLAMA_FAKE_PULL_STEPS", "20"}}},
        {"error-mid-pull", true, {{"OLLAMA_FAKE_PULL_ERROR", model}, {"OLLAMA_FAKE_PULL_DELAY_MS", "150"}}},
    };
    const BackendFault& backend = backends[uniform(0, std::size(backends) - 1)];
    const RuntimeFault& rt = runtimes[uniform(0, std::size(runtimes) - 1)];
    enum class Stop { Close, Term, KillThenRestart };
    const auto stop = static_cast<Stop>(uniform(0, 2));
    const bool by_close = stop == Stop::Close;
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

    // A killed launcher has no stop of its own: the next start in its HOME
    // stops what it left, and is then ended in order.
    std::unique_ptr<LauncherRun> restarted;
    LauncherRun* stopping = &run;
    int left_by_kill = 0;
    if (stop == Stop::KillThenRestart) {
      ++totals.kills;
      ::kill(run.pid(), SIGKILL);
      if (!run.wait_exit(20s)) ++totals.hung;
      left_by_kill = static_cast<int>(owned_processes_left(run));
      const size_t log_before = run.log().size();
      Result<std::unique_ptr<LauncherRun>> again = LauncherRun::start((*display)->name(), env, {}, run.home());
      if (!again) {
        std::fprintf(stderr, "cycle %d: %s\n", cycle, again.error().c_str());
        return 2;
      }
      restarted = std::move(*again);
      stopping = restarted.get();
      // Stopped once its setup has run: the clean-up of the killed run is part of it.
      if (!eventually([&] { return restarted->log().find("Puerto backend elegido: ", log_before) != std::string::npos; },
                      30s)) {
        ++totals.hung;
        std::printf("  the next start's setup did not run within 30 s\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 8000)));
    }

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
      if (stop == Stop::Term) ++totals.terms;
      ::kill(stopping->pid(), SIGTERM);
      exited = stopping->wait_exit(20s).has_value();
    }
    if (!exited) ++totals.hung;

    // What the orderly stop left, once the launcher is gone. Its own children
    // must be gone by then; the web engine's helpers end by themselves once
    // the window's process is gone, which can take a moment on a loaded machine.
    const auto report = [&] {
      report_left(restarted ? "killed" : "stopped", run);
      if (restarted) report_left("next", *restarted);
    };
    const size_t own_at_exit = owned_processes_left(run) + (restarted ? owned_processes_left(*restarted) : 0);
    if (own_at_exit > 0) report();
    const auto processes_of_the_runs = [&] {
      return run.processes_left().size() + (restarted ? restarted->processes_left().size() : 0);
    };
    (void)eventually([&] { return processes_of_the_runs() == 0; }, 5s);
    const size_t left = processes_of_the_runs();
    if (left > 0) report();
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
    // "stop_left_runs: la ejecucion pid=P (inicio S) ya no corre; N procesos suyos detenidos"
    int stopped_at_restart = 0;
    for (size_t at = log.find("stop_left_runs: la ejecucion "); at != std::string::npos;
         at = log.find("stop_left_runs: la ejecucion ", at + 1)) {
      const size_t count = log.find("ya no corre; ", at);
      if (count != std::string::npos) stopped_at_restart += std::atoi(log.c_str() + count + 13);
    }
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
    totals.own_at_exit += static_cast<int>(own_at_exit);
    totals.processes_left += static_cast<int>(left);
    totals.left_by_kills += left_by_kill;
    totals.stopped_at_restart += stopped_at_restart;
    totals.ports_busy += busy;
    totals.ports_time_wait += time_wait;
    totals.status_files_read += static_cast<int>(records + torn_status);
    totals.status_torn += static_cast<int>(torn_status);
    totals.log_lines += lines;
    totals.log_torn += torn;
    std::printf("cycle %2d: backend %-20s runtime %-14s stop %-5s at %5lld ms%s  own at exit %zu  left %zu  ports held %d (TIME_WAIT only %d)  "
                "status %zu/%zu torn  log %d/%d torn",
                cycle, backend.name, rt.name,
                stop == Stop::Close ? "close" : stop == Stop::Term ? "TERM" : "KILL+",
                static_cast<long long>(stop_after.count()), close_attempts > 1 ? " (close repeated)" : "", own_at_exit, left,
                busy, time_wait, torn_status, records + torn_status, torn, lines);
    if (stop == Stop::KillThenRestart) {
      std::printf("  killed run left %d, next start stopped %d", left_by_kill, stopped_at_restart);
    }
    std::printf("\n");
    std::fflush(stdout);
    // Whatever is left is killed here, so the next cycle starts clean; the
    // restarted run first, as the first one owns the HOME.
    restarted.reset();
    started->reset();
    if (busy > 0) eventually([&] {
        for (uint16_t port : kWatchedPorts)
          if (port_held(port)) return false;
        return true;
      }, 10s);
  }

  std::printf("\nsoak summary (seed %u)\n", seed);
  std::printf("  cycles run                 %d (%d stopped by close request, %d by SIGTERM, %d killed and started again)\n",
              totals.cycles, totals.closes, totals.terms, totals.kills);
  std::printf("  closes repeated            %d (an early close is ignored by design)\n", totals.closes_refused);
  std::printf("  left by the killed runs    %d marked processes; the next starts stopped %d\n", totals.left_by_kills,
              totals.stopped_at_restart);
  std::printf("  launchers that hung        %d (no exit after the stop, or no setup)\n", totals.hung);
  std::printf("  own processes at the exit  %d (carrying an owner mark when the launcher had exited)\n",
              totals.own_at_exit);
  std::printf("  processes left over        %d (of the runs, 5 s after the launcher's exit)\n", totals.processes_left);
  std::printf("  ports left busy            %d (held by a process's socket after the launcher ended)\n",
              totals.ports_busy);
  std::printf("  ports in TIME_WAIT only    %d (closed connections the kernel keeps; no process holds them)\n",
              totals.ports_time_wait);
  std::printf("  status files not JSON      %d of %d contents read\n", totals.status_torn, totals.status_files_read);
  std::printf("  torn log lines             %d of %d\n", totals.log_torn, totals.log_lines);
  const bool clean = totals.hung + totals.own_at_exit + totals.processes_left + totals.ports_busy + totals.status_torn + totals.log_torn == 0;
  return clean ? 0 : 1;
}
