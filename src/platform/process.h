#pragma once
// Child processes on POSIX: plain spawns for system programs and the runtime
// server, and the sidecar side (the process plugin) with its event stream.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/sysinfo.h"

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
  std::string mark = {};           // an owner mark from new_owner_mark(); empty: none
};

// The variable of the owner mark: a child that the launcher owns gets it with
// a random value of its own, and everything the child starts inherits it, so
// that the child's stop finds them wherever they went. The launcher's own
// environment never holds it.
inline constexpr const char* kOwnerMarkVar = "LARKSPUR_OWNER";

// A mark no other child of any run shares, as the child gets it:
// "LARKSPUR_OWNER=<32 hex digits>". Drawn before the spawn, so that it can be
// recorded first.
Result<std::string> new_owner_mark();
// Whether the text has the form new_owner_mark() gives.
bool is_owner_mark(std::string_view text);

// How a child ended: an exit code or a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;
  bool timed_out = false;  // killed with its group at the caller's time limit (run_and_wait)

  bool success() const { return exited && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

class ProcessHandle;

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
  // "LARKSPUR_OWNER=<value>" as the child got it; empty when it got none.
  const std::string& mark() const { return mark_; }
  // The child itself, held from the spawn on: it tells when the child has
  // ended, and once the exit is collected it reaches nothing.
  std::shared_ptr<const ProcessHandle> process() const { return process_; }
  // Whether the exit has been collected: the pid (and the group id it led)
  // may name another process from then on.
  bool collected() const { return status_.has_value(); }

  // SIGKILL to this process alone, unless its exit has been collected already.
  Status kill();
  // Waits for the exit and collects it (once; later calls give the same status).
  Result<ExitStatus> wait();
  // Collects the exit when the child has ended; nothing while it runs.
  std::optional<ExitStatus> try_wait();

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string mark_;
  std::shared_ptr<const ProcessHandle> process_;
  std::optional<ExitStatus> status_;
};

Result<ChildProcess> spawn(const SpawnOptions& options);

// Spawns and waits. The program leads a process group of its own (whatever
// the options say), so that it can be ended with everything it started: at
// `limit`, when one is given (the status then tells so), and by
// end_waited_programs. With `captured` set, standard output is read into it
// (the options' `out` is then ignored) until the program ends; what a
// process it left behind writes later is not waited for.
Result<ExitStatus> run_and_wait(const SpawnOptions& options, std::string* captured = nullptr,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Ends (SIGKILL) the group of every program that run_and_wait runs now, on
// any thread, and waits briefly for them to end; how many there were.
size_t end_waited_programs();
// The same, and no program that run_and_wait is asked for later starts: for
// the very end of the process, so that nothing it waits for outlives it.
void close_waited_programs();

// Starts a program that nobody waits for; its exit is collected in the
// background so that no zombie stays.
Status spawn_detached(const SpawnOptions& options);

// ---- process handles ----------------------------------------------------

// One process, held so that nothing done through the handle reaches a later
// process with the same pid (Linux: a pidfd; macOS: the pid with its start
// time, checked again before each signal). Closing the handle neither
// signals nor waits.
class ProcessHandle {
 public:
  // The process that a scan saw, while its pid still names it; nothing when
  // it is gone or the pid has passed to another process.
  static std::optional<ProcessHandle> open(const ProcessEntry& seen);
  // A child of the launcher whose exit nobody has collected yet.
  static Result<ProcessHandle> of_child(pid_t pid);

  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  uint32_t pid() const { return pid_; }
  // True until the process's exit has been collected (a zombie is present).
  bool present() const;
  // Sends the signal; false once the process cannot receive one any more.
  bool signal(int sig) const;
  // Whether the process has ended (a zombie has).
  bool ended() const;
  // Collects the exit of an ended process that is the launcher's child;
  // nothing when it has not ended or is not the launcher's. Never blocks.
  std::optional<ExitStatus> reap() const;
  // A descriptor that poll() reports readable once the process has ended.
  int wait_fd() const { return fd_; }

 private:
  ProcessHandle(uint32_t pid, int fd, uint64_t start) : pid_(pid), fd_(fd), start_(start) {}
  // The system's part of reap(): collects the exit into `info`.
  bool collect(siginfo_t& info) const;
  uint32_t pid_ = 0;
  int fd_ = -1;
  uint64_t start_ = 0;
};

// Waits until every handle's process has ended, or the time is up; true when all have.
bool wait_until_ended(const std::vector<const ProcessHandle*>& handles, std::chrono::milliseconds limit);

// Sends the signal to the process a scan saw, while its pid still names it,
// holding no descriptor past the call: a stop may meet more processes than the
// launcher may hold descriptors. Where none can be had it goes by the pid once
// the start time has been read again (sound for a stopped process, which
// cannot end by itself and free its pid). False when the process is gone or
// its pid names another process.
bool signal_process(const ProcessEntry& seen, int sig);

// ---- the process plugin (sidecar) ---------------------------------------

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  // Stdout/Stderr: the lines of one read, each with its line end, in order.
  std::vector<std::string> lines;
  std::string error;                  // Error
  std::optional<ExitStatus> status;   // Terminated
};

// The receiving end of a child's events. Holds one event at a time; ends
// (next() gives nothing) once the child has exited, been reaped and both of
// its output pipes are closed. The exit is collected as soon as it happens,
// even while a process the child left behind still holds the pipes. Dropping
// the stream unread lets the child run on.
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
  SidecarChild(std::shared_ptr<Shared> shared, std::shared_ptr<const ProcessHandle> process, std::string mark)
      : shared_(std::move(shared)), process_(std::move(process)), mark_(std::move(mark)) {}

  uint32_t pid() const;
  // The child itself, also after its exit was collected (it then tells so);
  // nothing once the handle was consumed.
  std::shared_ptr<const ProcessHandle> process() const;
  // The child's owner mark ("LARKSPUR_OWNER=<value>").
  const std::string& mark() const { return mark_; }
  Status write(std::string_view bytes);
  // SIGKILL to the child alone; succeeds without a signal once its exit has
  // been collected. Consumes the handle and closes its standard input.
  Status kill();

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const ProcessHandle> process_;
  std::string mark_;
};

struct SidecarSpawn {
  SidecarChild child;
  ChildEventStream events;
};

// The sidecar's path in the folder of the launcher's own executable; the
// file itself is not looked at.
Result<std::string> resolve_sidecar(std::string_view name);

// Spawns with the three standard streams as pipes, in the launcher's own
// process group, with `env` and the owner mark `mark` (new_owner_mark) set on
// the child over the launcher's environment.
Result<SidecarSpawn> spawn_sidecar(const std::string& path, const EnvVars& env, const std::string& mark);

// Splits raw output into lines with their line ends kept: a line ends at "\n",
// or at "\r" when no "\n" follows in what has been read; `at_end` flushes an
// unterminated rest. Consumed bytes are removed from `buffer`. Each byte is
// looked at a bounded number of times, however the line ends are mixed.
std::vector<std::string> take_lines(std::string& buffer, bool at_end);

}  // namespace larkspur
