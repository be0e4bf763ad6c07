#pragma once
// One run of the real launcher (LARKSPUR_BINARY_DIR/larkspur) for the
// end-to-end tests and benchmarks: a fresh HOME, the test's environment with
// the given variables over it, and a marker variable of its own that every
// process of the run inherits (the backend and runtime stand-ins included),
// so what is left of the run can be found by scanning /proc.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "support/temp_folder.h"

namespace larkspur::testing {

// The marker variable that tells the processes of one run apart.
inline constexpr const char* kRunMarkerVar = "LARKSPUR_E2E_RUN";

// A request the stand-in backend answered (it logs them with STANDIN_LOG_REQUESTS).
struct BackendRequest {
  std::string method;
  std::string path;
  int status = 0;
  bool from_webkit = false;  // made by the window's web view, not by the launcher's probes
  double monotonic_ms = 0;   // when it was answered, on CLOCK_MONOTONIC
};

class LauncherRun {
 public:
  // Starts the launcher on `display` with `env` set over the test's environment,
  // once `prepare` (when given) has put what it will find into its data
  // directory; in a fresh HOME, or in `home` when one is given (that of an
  // earlier run, which keeps it).
  static Result<std::unique_ptr<LauncherRun>> start(
      const std::string& display, const EnvVars& env,
      const std::function<void(const std::filesystem::path& data_dir)>& prepare = {},
      const std::filesystem::path& home = {});
  // Kills whatever is left of the run and removes its HOME, unless it was given one.
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const;
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  // logs/ollama.log as it is now.
  std::string log() const;
  // Polls the log until it holds `needle`; when it first was seen, or nothing.
  std::optional<std::chrono::steady_clock::time_point> wait_for_log(const std::string& needle,
                                                                    std::chrono::milliseconds limit) const;

  // Every distinct content desktop_status.json had, in order (watched with inotify).
  std::vector<nlohmann::json> status_records();
  // Texts of the status file that were not valid JSON.
  std::vector<std::string> torn_status_texts();
  // Waits until a record satisfies `match`.
  bool wait_for_status(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit);

  // The requests the stand-in backend logged, in order.
  std::vector<BackendRequest> backend_requests() const;

  // The exit code (128 + signal when killed), or nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // Live processes (zombies aside) carrying this run's marker.
  std::vector<pid_t> processes_left() const;

 private:
  LauncherRun() = default;
  void watch_status();

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::optional<TempFolder> own_home_;  // when the run made its HOME
  std::filesystem::path home_;
  std::string marker_;
  std::chrono::steady_clock::time_point started_at_;

  int inotify_fd_ = -1;
  bool watching_ = true;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> records_;
  std::vector<std::string> torn_;
  std::string last_text_;
  std::thread watcher_;
};

// Whether nothing accepts on 127.0.0.1:port and no socket but a closed one (TIME_WAIT) is on it.
bool port_free(uint16_t port);

// A temporary folder holding "ollama", a link to the stand-in runtime, for
// PATH, and the files where the stand-in writes its pid, group and
// environment ("runtime-env.txt") and the pid of its runner ("runner.txt").
class RuntimeOnPath {
 public:
  RuntimeOnPath();
  // "<folder>:<the test's PATH>".
  std::string path_value() const;
  // The launcher's environment for a run with this runtime: PATH, the two
  // files, then `knobs`.
  EnvVars launcher_env(const EnvVars& knobs = {}) const;
  const std::filesystem::path& folder() const { return place_.path(); }
  std::filesystem::path env_file() const { return folder() / "runtime-env.txt"; }
  std::filesystem::path runner_file() const { return folder() / "runner.txt"; }

 private:
  TempFolder place_{"larkspur-e2e-path"};
};

}  // namespace larkspur::testing
