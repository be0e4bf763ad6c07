#pragma once
// The launcher's managed values: the only state its parts share. Each lives
// as long as the process. Lock order where two are held at once:
// BackendState then PendingStops, OllamaState then PendingStops,
// AppStatus then LastProbe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/process.h"

namespace larkspur {

class Shell;

// A value behind its own lock; `with` holds the lock for the call only.
template <class T>
class Locked {
 public:
  explicit Locked(T value = T{}) : value_(std::move(value)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    return f(value_);
  }
  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
};

struct PendingStop {
  const char* label;  // "kill_backend_child" or "kill_ollama_child"
  uint32_t pid;
  std::optional<uint16_t> port;
  // The process itself: gone once its exit has been collected, whatever holds
  // its pid now. Without it the pid is looked up.
  std::shared_ptr<const ProcessHandle> process = nullptr;

  bool same_stop(const PendingStop& other) const;
};

using Clock = std::chrono::steady_clock;

struct BackendState : Locked<std::optional<SidecarChild>> {};
struct OllamaState : Locked<std::optional<ChildProcess>> {};
struct ShutdownState : std::atomic<bool> {
  ShutdownState() : std::atomic<bool>(false) {}
  bool is_set() const { return load(std::memory_order_acquire); }
};
struct BootstrapStarted : Locked<Clock::time_point> {
  BootstrapStarted() : Locked(Clock::now()) {}
};
struct PendingStops : Locked<std::vector<PendingStop>> {
  // Own processes that the stops left alive, added before a stop leaves the
  // register, so that the shutdown's wait sees every stop's outcome.
  std::atomic<size_t> left_alive{0};
};
struct AppStatus : Locked<StatusPayload> {
  AppStatus() : Locked(initial_status()) {}
  // Publication order: each change takes the next generation under the lock;
  // the file write and the event run under `delivery`, which skips a copy
  // older than the last one delivered.
  uint64_t generation = 0;  // guarded by the status lock
  std::mutex delivery;
  uint64_t delivered = 0;  // guarded by `delivery`
};
struct Navigated : Locked<bool> {};
struct LastProbe : Locked<std::string> {};

// The owner marks of the children this run started, as its run record holds
// them (core/run_record.h); empty where none was started.
struct ChildMarks {
  std::string backend;
  std::string runtime;
};
struct RunRecord : Locked<ChildMarks> {};

// Registered once by the setup hook; a second registration keeps the first.
class BackendPort {
 public:
  void register_port(uint16_t port) {
    int32_t absent = -1;
    value_.compare_exchange_strong(absent, port, std::memory_order_acq_rel);
  }
  std::optional<uint16_t> get() const {
    int32_t v = value_.load(std::memory_order_acquire);
    if (v < 0) return std::nullopt;
    return static_cast<uint16_t>(v);
  }

 private:
  std::atomic<int32_t> value_{-1};
};

// The application handle: the shell and the managed values, in their order of registration.
struct App {
  Shell* shell = nullptr;
  BackendState backend;
  OllamaState ollama;
  ShutdownState shutdown;
  BootstrapStarted bootstrap_started;
  PendingStops pending_stops;
  AppStatus status;
  Navigated navigated;
  LastProbe last_probe;
  BackendPort backend_port;
  RunRecord run_record;
};

}  // namespace larkspur
