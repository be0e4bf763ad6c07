#pragma once
// Child processes on POSIX: plain spawns for system programs and the runtime
// server, and the sidecar side (the process plugin) with its event stream.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace larkspur {

// ---- plain spawns -------------------------------------------------------

enum class StreamMode { Inherit, Null, Pipe };

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  std::string program;             // a path, or a bare name looked up on the launcher's PATH
  std::vector<std::string> args;   // without the program itself
  EnvVars env;                     // set on the child alone, over the launcher's environment
  StreamMode in = StreamMode::Inherit;
  StreamMode out = StreamMode::Inherit;
  StreamMode err = StreamMode::Inherit;
  bool new_process_group = false;  // the child leads a group of its own (pgid = pid)
};

// How a child ended: an exit code or a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// A started child. Ending the handle closes the launcher's pipe ends and
// neither signals nor waits for the child.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // SIGKILL to this process alone, unless its exit has been collected already.
  Status kill();
  // Waits for the exit and collects it (once; later calls give the same status).
  Result<ExitStatus> wait();

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

Result<ChildProcess> spawn(const SpawnOptions& options);

// Spawns and waits. With `captured` set, standard output is read into it
// (the options' `out` is then ignored).
Result<ExitStatus> run_and_wait(const SpawnOptions& options, std::string* captured = nullptr);

// Starts a program that nobody waits for; its exit is collected in the
// background so that no zombie stays.
Status spawn_detached(const SpawnOptions& options);

// ---- the process plugin (sidecar) ---------------------------------------

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string bytes;                  // one line with its line end (Stdout/Stderr), or the error text
  std::optional<ExitStatus> status;   // Terminated
};

// The receiving end of a child's events. Holds one event at a time; ends
// (next() gives nothing) once the child has exited, been reaped and both of
// its output pipes are closed. Dropping it unread lets the child run on.
class ChildEventStream {
 public:
  struct Channel;
  explicit ChildEventStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::optional<ChildEvent> next();

 private:
  std::shared_ptr<Channel> channel_;
};

// The handle of a spawned sidecar: pid, standard-input writer, kill.
class SidecarChild {
 public:
  struct Shared;
  explicit SidecarChild(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  uint32_t pid() const;
  Status write(std::string_view bytes);
  // SIGKILL to the child alone; succeeds without a signal once its exit has
  // been collected. Consumes the handle and closes its standard input.
  Status kill();

 private:
  std::shared_ptr<Shared> shared_;
};

struct SidecarSpawn {
  SidecarChild child;
  ChildEventStream events;
};

// The sidecar's path in the folder of the launcher's own executable; the
// file itself is not looked at.
Result<std::string> resolve_sidecar(std::string_view name);

// Spawns with the three standard streams as pipes, in the launcher's own
// process group, with `env` set on the child over the launcher's environment.
Result<SidecarSpawn> spawn_sidecar(const std::string& path, const EnvVars& env);

// Splits raw output into lines with their line ends kept: a line ends at "\n",
// or at "\r" when no "\n" follows in what has been read; `at_end` flushes an
// unterminated rest. Consumed bytes are removed from `buffer`.
std::vector<std::string> take_lines(std::string& buffer, bool at_end);

}  // namespace larkspur
