#include "runtime/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/process_stop.h"
#include "core/run_record.h"
#include "core/status.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/download.h"
#include "runtime/locations.h"
#include "runtime/server_stop.h"
#include "runtime/unpack.h"

namespace larkspur {

namespace fs = std::filesystem;

namespace {

constexpr int kStartTries = 40;
constexpr std::chrono::milliseconds kStartPause{500};
constexpr int kSearchDepth = 5;
// "--version" answers at once; a program still running after this never will.
constexpr std::chrono::seconds kVersionLimit{10};

std::optional<std::string> launcher_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The child's PATH for a found executable: its folder first, preceded by the
// folder above when that folder is named exactly "bin".
std::string child_path_for(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  std::string value = prepend_path(folder, launcher_path());
  if (folder.filename() == "bin" && !folder.parent_path().empty()) {
    value = prepend_path(folder.parent_path(), value);
  }
  return value;
}

// Whether `path` names something below `folder`; both are resolved paths.
bool lies_below(const fs::path& path, const fs::path& folder) {
  const auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

}  // namespace

namespace {

// GET /api/tags answered with 200; `give_up` ends a request in flight early.
bool tags_answer(std::function<bool()> give_up) {
  HttpOptions options;
  options.total_limit = kOllamaRequestLimit;
  options.give_up = std::move(give_up);
  Result<HttpResponse> answer = http_get(std::string(OLLAMA_API_BASE) + "/api/tags", options);
  return answer.ok() && answer->status == 200;
}

// Why the server start_ollama left in the slot has ended: its exit, collected
// now, as the system tells it.
std::string collect_server_exit(App& app, const ProcessHandle& server) {
  bool taken_by_the_stop = false;
  std::optional<ExitStatus> status = app.ollama.with([&](std::optional<ChildProcess>& slot) {
    taken_by_the_stop = !slot || slot->process().get() != &server;
    return taken_by_the_stop ? std::nullopt : slot->try_wait();
  });
  // Only the shutdown's stop takes the server out of its slot; it collects the exit itself.
  if (taken_by_the_stop) return ": lo detuvo el cierre de la app";
  return status ? ": " + status->describe() : std::string();
}

}  // namespace

bool ollama_api_up() { return tags_answer(nullptr); }

bool probe_version(const std::string& program) {
  SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.out = StreamMode::Null;
  options.err = StreamMode::Null;
  Result<ExitStatus> status = run_and_wait(options, nullptr, kVersionLimit);
  if (status && status->timed_out) {
    log_line("probe_version: " + program + " --version no termino en " + std::to_string(kVersionLimit.count()) +
             " s; se detuvo y cuenta como fallido");
  }
  return status.ok() && status->success();
}

std::string prepend_path(const fs::path& dir, const std::optional<std::string>& search_path) {
  std::string value = path_text(dir);
  if (search_path) value += ":" + *search_path;
  return value;
}

bool is_ollama_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // ASCII folding only: any byte outside ASCII differs, so the name is then no match.
  return ascii_lower(path.filename().native()) == "ollama";
}

namespace {

// The most depth each folder (by device and inode, links followed) was
// searched with. A folder met again with no more depth than before holds
// nothing new, so links that lead back up end the search at once instead of
// multiplying it by every loop.
using SearchedFolders = std::map<std::pair<dev_t, ino_t>, int>;

std::optional<fs::path> search_folder(const fs::path& dir, int depth, SearchedFolders& searched) {
  if (depth <= 0) return std::nullopt;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  int& best = searched[{info.st_dev, info.st_ino}];
  if (best >= depth) return std::nullopt;
  best = depth;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = dir / it->path().filename();
    if (is_ollama_file(candidate)) return candidate;
    std::error_code kind_ec;
    if (fs::is_directory(candidate, kind_ec)) folders.push_back(candidate);
  }
  for (const fs::path& folder : folders) {
    if (auto found = search_folder(folder, depth - 1, searched)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ollama_recursive(const fs::path& dir, int depth) {
  SearchedFolders searched;
  return search_folder(dir, depth, searched);
}

std::optional<fs::path> find_ollama_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::nullopt;
  for (const fs::path& candidate : {dir / "ollama", dir / "bin" / "ollama", dir / "Ollama" / "ollama"}) {
    if (is_ollama_file(candidate)) return candidate;
  }
  return find_ollama_recursive(dir, kSearchDepth);
}

void make_executable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  while (::chmod(path.c_str(), (info.st_mode & 07777) | 0755) != 0 && errno == EINTR) {
  }
}

Status prepare_found_executable(const fs::path& executable, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  const fs::path real = ec ? fs::path() : fs::canonical(executable, ec);
  // What cannot be resolved cannot be shown to lie inside: it is refused too.
  if (ec || !lies_below(real, real_folder)) {
    return fail("binario ollama fuera de la carpeta del motor: " + path_text(executable) + " -> " + path_text(real));
  }
  make_executable(executable);
  return {};
}

bool start_ollama(App& app, const std::optional<fs::path>& executable) {
  publish_phase(app, "ollama", "Iniciando el motor local...", -1);
  std::error_code ec;
  fs::create_directories(models_dir(), ec);

  SpawnOptions options;
  options.program = executable ? executable->native() : std::string("ollama");
  options.args = {"serve"};
  options.env = {{"OLLAMA_HOST", OLLAMA_LISTEN_ADDR}, {"OLLAMA_MODELS", models_dir().native()}};
  if (executable) options.env.emplace_back("PATH", child_path_for(*executable));
  options.out = StreamMode::Null;
  options.err = StreamMode::Null;
  options.new_process_group = true;

  const Result<std::string> mark = draw_child_mark(app, ChildRole::Runtime);
  if (mark) options.mark = *mark;
  Result<ChildProcess> spawned = mark ? spawn(options) : Result<ChildProcess>(fail(mark.error()));
  if (!spawned) {
    log_line("No se pudo iniciar ollama serve: " + spawned.error());
    return false;
  }
  const auto pid = static_cast<uint32_t>(spawned->pid());
  const std::shared_ptr<const ProcessHandle> server = spawned->process();
  // The flag is read under the slot's lock: either the shutdown finds the child
  // in the slot, or it had already begun and the child is stopped here.
  std::optional<PendingStop> late_stop;
  std::optional<ChildProcess> late = app.ollama.with([&](std::optional<ChildProcess>& slot) {
    std::optional<ChildProcess> refused;
    if (app.shutdown.is_set()) {
      late_stop = ollama_stop(*spawned);
      add_pending_stop(app, *late_stop);
      refused = std::move(spawned).value();
    } else {
      slot = std::move(spawned).value();
    }
    return refused;
  });
  if (late) {
    // Stored after the shutdown emptied the slot, it would outlive the launcher.
    log_line("start_ollama: cierre en curso; se detiene Ollama recien iniciado (pid " + std::to_string(pid) + ")");
    kill_ollama_child(app, *late, *late_stop);
    return false;
  }
  log_line("Ollama iniciado por Moorland (pid " + std::to_string(pid) + "); se detendra al cerrar la app");

  // A server that has exited will never answer: its end ends the wait, also
  // during a request to a port that someone else holds and never answers on.
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    if (tags_answer([&] { return server->ended(); })) {
      log_line("Ollama HTTP API lista en 127.0.0.1:" + std::to_string(OLLAMA_PORT));
      return true;
    }
    if (wait_until_ended({server.get()}, kStartPause)) {
      log_line("Ollama salio antes de responder" + collect_server_exit(app, *server));
      return false;
    }
  }
  log_line("Ollama arranco pero /api/tags no respondio a tiempo");
  return false;
}

void ensure_ollama(App& app) {
  // A crash mid-unpack leaves its folder beside runtime/; it is never used.
  remove_abandoned_unpacks();
  if (ollama_api_up()) {
    log_line("Ollama del sistema ya responde en :11434 (no se detendra al cerrar)");
    publish_phase(app, "ollama", "El motor local ya está en ejecución.", -1);
    return;
  }
  if (std::optional<fs::path> found = find_ollama_in(runtime_dir())) {
    if (Status prepared = prepare_found_executable(*found, runtime_dir()); !prepared) {
      log_line(prepared.error());
    } else if (probe_version(found->native())) {
      log_line("Arrancando Ollama portable existente: " + path_text(*found));
      start_ollama(app, found);
      return;
    }
  }
  if (probe_version("ollama")) {
    log_line("Arrancando Ollama del PATH (la app lo detendra al cerrar)");
    start_ollama(app, std::nullopt);
    return;
  }
  install_portable_ollama(app);
}

}  // namespace larkspur
