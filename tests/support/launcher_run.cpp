/*
 * Starts the launcher as a child process in a HOME it creates or is given, with a marker variable
 * unique to the run, and observes it from outside. A watcher thread on an inotify descriptor for
 * the data folder collects each distinct text of desktop_status.json, as a parsed record or as a
 * torn text. The log, the backend's requests and leftover processes are read on demand. The watch
 * is set up before the spawn, and the destructor kills the launcher and marked processes before it
 * stops and joins the watcher and closes the descriptor.
 */
#include "support/launcher_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

namespace larkspur::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<LauncherRun>> LauncherRun::start(
    const std::string& display, const EnvVars& env,
    const std::function<void(const std::filesystem::path& data_dir)>& prepare, const fs::path& home) {
  // Shared by every run in this process; with the pid it makes each marker unique, e.g. "4711-0",
  // then "4711-1".
  static std::atomic<int> runs{0};
  std::unique_ptr<LauncherRun> run(new LauncherRun);
  if (home.empty()) {
    // own_home_ keeps the temporary folder alive as long as the run, and home_ refers to its path.
    run->home_ = run->own_home_.emplace("larkspur-e2e-home").path();
  } else {
    run->home_ = home;
  }
  run->marker_ = std::to_string(::getpid()) + "-" + std::to_string(runs.fetch_add(1));

  // Made before the start so that the watch sees the very first record.
  std::error_code ec;
  fs::create_directories(run->data_dir(), ec);
  if (ec) return fail("data folder: " + ec.message());
  if (prepare) prepare(run->data_dir());
  // Non-blocking so the drain loop in watch_status ends once the queue is empty; IN_MOVED_TO
  // catches a file renamed into place and IN_CLOSE_WRITE one written in place.
  run->inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (run->inotify_fd_ < 0 ||
      ::inotify_add_watch(run->inotify_fd_, run->data_dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return fail("inotify on the data folder");
  }
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  run->watcher_ = std::thread([raw = run.get()] { raw->watch_status(); });

  SpawnOptions launcher;
  launcher.program = std::string(LARKSPUR_BINARY_DIR) + "/larkspur";
  launcher.env = home_env(run->home());
  launcher.env.insert(launcher.env.end(), {{"DISPLAY", display},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"},
                                           {"STANDIN_LOG_REQUESTS", "1"},
                                           {kRunMarkerVar, run->marker_}});
  launcher.env.insert(launcher.env.end(), env.begin(), env.end());
  // Taken just before the spawn, so times measured from it include the launch itself.
  run->started_at_ = std::chrono::steady_clock::now();
  Result<ChildProcess> started = spawn(launcher);
  if (!started) return fail("launcher: " + started.error());
  // pid_ is set only on success, so the destructor's kill is skipped for a launch that failed.
  run->pid_ = started->pid();
  return run;
}

LauncherRun::~LauncherRun() {
  // Only a launcher not yet reaped is killed and reaped; once wait_exit has collected it, its pid
  // may already belong to another process.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (pid_t left : processes_left()) ::kill(left, SIGKILL);
  if (watcher_.joinable()) {
    {
      std::lock_guard guard(mutex_);
      watching_ = false;
    }
    watcher_.join();
  }
  // Closed only after the join, so the watcher never polls a closed descriptor.
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

fs::path LauncherRun::data_dir() const {
  return home() / "Library" / "Application Support" / app_config().dataDirName;
}

void LauncherRun::watch_status() {
  const fs::path file = data_dir() / "desktop_status.json";
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (!watching_) return;
    }
    pollfd p{inotify_fd_, POLLIN, 0};
    // The file is read on every pass, so an event only wakes the watcher early, and a missed one
    // costs at most the 5 ms timeout; draining the queue makes the next poll wait for new events.
    if (::poll(&p, 1, 5) > 0) {
      char events[4096];
      while (::read(inotify_fd_, events, sizeof events) > 0) {
      }
    }
    std::string text = read_file(file);
    std::lock_guard guard(mutex_);
    // Absent or unreadable files and repeats of the last text are skipped; only the previous text
    // is compared, so contents A, B, A give three records.
    if (text.empty() || text == last_text_) continue;
    last_text_ = text;
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    // A text that fails to parse was most likely caught mid-write and is kept apart from the
    // records.
    if (record.is_discarded()) {
      torn_.push_back(text);
    } else {
      records_.push_back(std::move(record));
    }
    changed_.notify_all();
  }
}

std::vector<nlohmann::json> LauncherRun::status_records() {
  std::lock_guard guard(mutex_);
  return records_;
}

std::vector<std::string> LauncherRun::torn_status_texts() {
  std::lock_guard guard(mutex_);
  return torn_;
}

bool LauncherRun::wait_for_status(const std::function<bool(const nlohmann::json&)>& match,
                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate scans every record, so a match recorded before the call returns true at once;
  // false means the limit passed.
  return changed_.wait_for(lock, limit, [&] {
    for (const nlohmann::json& record : records_) {
      if (match(record)) return true;
    }
    return false;
  });
}

std::string LauncherRun::log() const { return read_file(data_dir() / "logs" / "ollama.log"); }

std::optional<std::chrono::steady_clock::time_point> LauncherRun::wait_for_log(const std::string& needle,
                                                                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each pass rereads the whole log; the time returned is that of the pass that saw the needle,
    // up to about 2 ms after the write.
    if (log().find(needle) != std::string::npos) return std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<BackendRequest> LauncherRun::backend_requests() const {
  static constexpr std::string_view kPrefix = "standin backend request: ";
  std::vector<BackendRequest> requests;
  std::istringstream lines(log());
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(kPrefix)) continue;
    std::istringstream fields(line.substr(kPrefix.size()));
    BackendRequest request;
    std::string webkit, time;
    // A line such as "standin backend request: GET /api/tags 200 webkit=1 t_ms=12.5" fills every
    // field; missing fields keep their defaults.
    fields >> request.method >> request.path >> request.status >> webkit >> time;
    request.from_webkit = webkit == "webkit=1";
    if (time.starts_with("t_ms=")) request.monotonic_ms = std::strtod(time.c_str() + 5, nullptr);
    requests.push_back(request);
  }
  return requests;
}

std::optional<int> LauncherRun::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A do-while, so a zero limit still checks once.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal maps above 128: SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::vector<pid_t> LauncherRun::processes_left() const { return processes_with_env(kRunMarkerVar, marker_); }

bool port_free(uint16_t port) {
  if (port_accepts(port)) return false;
  // No socket on the port but those in TIME_WAIT, which no process holds
  // (some kernels refuse a new bind while they last, even with SO_REUSEADDR).
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    // The first line is the column header.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The local address is hex "ADDRESS:PORT", e.g. "0100007F:1F90" is port 8080; any state but
      // TIME_WAIT ("06") on any address counts as taken.
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state != "06") return false;
    }
  }
  return true;
}

RuntimeOnPath::RuntimeOnPath() {
  std::error_code ignored;
  // An error is ignored, so an existing link is kept.
  fs::create_symlink(standin_runtime_path(), folder() / "ollama", ignored);
}

std::string RuntimeOnPath::path_value() const {
  const char* path = std::getenv("PATH");
  // The folder comes first so its "ollama" shadows any other on PATH.
  return folder().string() + ":" + (path ? path : "/usr/bin:/bin");
}

EnvVars RuntimeOnPath::launcher_env(const EnvVars& knobs) const {
  EnvVars env = {{"PATH", path_value()},
                 {"OLLAMA_FAKE_ENV_FILE", env_file().string()},
                 {"OLLAMA_FAKE_RUNNER_FILE", runner_file().string()}};
  env.insert(env.end(), knobs.begin(), knobs.end());
  return env;
}

}  // namespace larkspur::testing
