// Child processes on POSIX with posix_spawn: the child starts with the
// default signal dispositions (the launcher ignores SIGPIPE), an empty signal
// mask and no descriptors but its three standard streams.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/process.h"

extern char** environ;

namespace larkspur {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus exit_status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

Result<ExitStatus> wait_pid(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) == -1) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return exit_status_from(raw);
}

// The launcher's environment with `overrides` set over it, in their order.
std::vector<std::string> child_environment(const EnvVars& overrides) {
  std::map<std::string, size_t> index;
  std::vector<std::string> entries;
  auto put = [&](const std::string& name, std::string entry) {
    auto [it, inserted] = index.try_emplace(name, entries.size());
    if (inserted) {
      entries.push_back(std::move(entry));
    } else {
      entries[it->second] = std::move(entry);
    }
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    put(entry.substr(0, entry.find('=')), entry);
  }
  for (const auto& [name, value] : overrides) put(name, name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// One standard stream of a child: the child's end and, for a pipe, ours.
struct StreamEnds {
  int child = -1;
  int ours = -1;
};

Result<StreamEnds> make_stream(StreamMode mode, bool child_reads) {
  StreamEnds ends;
  if (mode == StreamMode::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == -1) return fail(errno_text(errno));
    ends.child = child_reads ? fds[0] : fds[1];
    ends.ours = child_reads ? fds[1] : fds[0];
  }
  return ends;
}

constexpr size_t kMarkDigits = 32;

std::string_view mark_prefix() {
  static const std::string prefix = std::string(kOwnerMarkVar) + "=";
  return prefix;
}

// Starts the program; the pipe ends that stay with the launcher are returned
// in `in`/`out`/`err` (-1 where the stream is not a pipe).
Result<pid_t> start_child(const SpawnOptions& options, int& in, int& out, int& err) {
  EnvVars env = options.env;
  if (!options.mark.empty()) {
    if (!is_owner_mark(options.mark)) return fail("not an owner mark: " + options.mark);
    env.emplace_back(kOwnerMarkVar, options.mark.substr(mark_prefix().size()));
  }
  std::array<StreamEnds, 3> streams;
  std::array<StreamMode, 3> modes = {options.in, options.out, options.err};
  auto close_all = [&] {
    for (auto& s : streams) {
      close_fd(s.child);
      close_fd(s.ours);
    }
  };
  for (int fd = 0; fd < 3; ++fd) {
    auto ends = make_stream(modes[fd], fd == 0);
    if (!ends) {
      close_all();
      return fail(ends.error());
    }
    streams[fd] = *ends;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == StreamMode::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, streams[fd].child, fd);
    } else if (modes[fd] == StreamMode::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_texts{options.program};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers_to(argv_texts);
  auto env_texts = child_environment(env);
  auto envp = pointers_to(env_texts);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its own result.
  int rc = options.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (auto& s : streams) close_fd(s.child);
  if (rc != 0) {
    close_all();
    return fail(errno_text(rc));
  }
  in = streams[0].ours;
  out = streams[1].ours;
  err = streams[2].ours;
  return pid;
}

// The handle of a child just started, taken before anything can collect its
// exit, so that it is this child's. Without one the child is killed, its
// exit collected and its pipe ends closed.
Result<ProcessHandle> hold_child(pid_t pid, int& in, int& out, int& err) {
  auto process = ProcessHandle::of_child(pid);
  if (!process) {
    ::kill(pid, SIGKILL);
    (void)wait_pid(pid);
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }
  return process;
}

// The programs that run_and_wait runs, from their start until just before
// their exit is collected: while a program is listed its pid, and so the id
// of the group it leads, cannot pass to another process. Never destroyed:
// threads may still use it while the process ends.
struct WaitedPrograms {
  std::mutex mutex;
  bool closed = false;
  std::vector<std::shared_ptr<const ProcessHandle>> running;

  static WaitedPrograms& instance() {
    static auto* programs = new WaitedPrograms;
    return *programs;
  }

  // Under the lock.
  void kill_groups() {
    for (const auto& program : running) ::kill(-static_cast<pid_t>(program->pid()), SIGKILL);
  }

  void forget(const ProcessHandle* program) {
    std::lock_guard lock(mutex);
    std::erase_if(running, [&](const auto& listed) { return listed.get() == program; });
  }
};

// A killed program is gone within milliseconds; this only bounds one stuck in the kernel.
constexpr std::chrono::seconds kEndedLimit{1};
// More than a pipe holds (64 KiB on Linux, 16 KiB to 64 KiB on macOS).
constexpr size_t kPipeDrainLimit = 256 * 1024;

// Reads what the program writes to `fd` until it has ended, then what is left
// in the pipe without waiting for more: a process it left behind may hold the
// pipe open for ever. At `deadline` the program's group is killed. True when
// the deadline was reached.
bool read_until_ended(const ProcessHandle& program, int fd, std::string* captured,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool timed_out = false;
  char chunk[4096];
  auto read_some = [&] {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) captured->append(chunk, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd = -1;
    return n > 0;
  };
  while (!program.ended()) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        WaitedPrograms& programs = WaitedPrograms::instance();
        std::lock_guard lock(programs.mutex);
        ::kill(-static_cast<pid_t>(program.pid()), SIGKILL);
        timed_out = true;
        deadline.reset();
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    // Without a descriptor for the exit (macOS, a queue that could not be
    // made) the program is looked at again every 10 ms.
    if (program.wait_fd() < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    std::array<pollfd, 2> fds{pollfd{program.wait_fd(), POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), wait_ms) > 0 && fds[1].revents != 0) read_some();
  }
  // What the program wrote before it ended is in the pipe; a process it left
  // that keeps writing is not read after one pipe's worth.
  if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    for (size_t drained = 0; drained < kPipeDrainLimit && fd >= 0 && read_some(); drained += sizeof chunk) {
    }
  }
  return timed_out;
}

}  // namespace

// ---- plain spawns -------------------------------------------------------

// 32 random hex digits: no two children of any run share them.
Result<std::string> new_owner_mark() {
  Result<std::string> digits = random_hex(kMarkDigits / 2);
  if (!digits) return digits;
  return std::string(mark_prefix()) + *digits;
}

bool is_owner_mark(std::string_view text) {
  if (!text.starts_with(mark_prefix())) return false;
  const std::string_view digits = text.substr(mark_prefix().size());
  return digits.size() == kMarkDigits && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* name = sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    mark_ = std::exchange(other.mark_, {});
    process_ = std::exchange(other.process_, nullptr);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

Status ChildProcess::kill() {
  if (status_) return {};
  if (!process_) return fail("no process");
  if (!process_->signal(SIGKILL)) return fail(errno_text(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no process");
  close_fd(in_);  // a child that reads its input to the end must see it end
  auto status = wait_pid(pid_);
  if (status) status_ = *status;
  return status;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (!process_ || !process_->ended()) return std::nullopt;
  auto status = wait();
  return status ? std::optional(*status) : std::nullopt;
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  ChildProcess child;
  auto pid = start_child(options, child.in_, child.out_, child.err_);
  if (!pid) return fail(pid.error());
  auto process = hold_child(*pid, child.in_, child.out_, child.err_);
  if (!process) return fail(process.error());
  child.pid_ = *pid;
  child.mark_ = options.mark;
  child.process_ = std::make_shared<const ProcessHandle>(std::move(*process));
  return child;
}

Result<ExitStatus> run_and_wait(const SpawnOptions& options, std::string* captured,
                                std::optional<std::chrono::milliseconds> limit) {
  SpawnOptions adjusted = options;
  adjusted.new_process_group = true;
  if (captured) adjusted.out = StreamMode::Pipe;
  WaitedPrograms& programs = WaitedPrograms::instance();
  Result<ChildProcess> child = fail("not started");
  {
    // Listed as it starts: an end of the waited programs either finds it or comes before it.
    std::lock_guard lock(programs.mutex);
    if (programs.closed) return fail("the launcher is ending");
    child = spawn(adjusted);
    if (!child) return fail(child.error());
    programs.running.push_back(child->process());
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  const bool timed_out =
      read_until_ended(*child->process(), captured ? child->stdout_fd() : -1, captured, deadline);
  programs.forget(child->process().get());
  Result<ExitStatus> status = child->wait();
  if (status) status->timed_out = timed_out;
  return status;
}

size_t end_waited_programs() {
  WaitedPrograms& programs = WaitedPrograms::instance();
  std::vector<std::shared_ptr<const ProcessHandle>> ending;
  {
    std::lock_guard lock(programs.mutex);
    programs.kill_groups();
    ending = programs.running;
  }
  std::vector<const ProcessHandle*> waiting;
  for (const auto& program : ending) waiting.push_back(program.get());
  (void)wait_until_ended(waiting, kEndedLimit);
  return ending.size();
}

void close_waited_programs() {
  WaitedPrograms& programs = WaitedPrograms::instance();
  std::lock_guard lock(programs.mutex);
  programs.closed = true;
  programs.kill_groups();
}

Status spawn_detached(const SpawnOptions& options) {
  auto child = spawn(options);
  if (!child) return fail(child.error());
  pid_t pid = child->pid();
  try {
    std::thread([pid] { (void)wait_pid(pid); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("no reaper thread: ") + e.what());
  }
  return {};
}

// ---- process handles ----------------------------------------------------

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(other.pid_, 0);
    fd_ = std::exchange(other.fd_, -1);
    start_ = std::exchange(other.start_, 0);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ExitStatus> ProcessHandle::reap() const {
  siginfo_t info{};
  // Only the launcher's own children can be collected: an exit that another
  // owner waits for is never taken from it.
  if (!collect(info) || info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

bool wait_until_ended(const std::vector<const ProcessHandle*>& handles, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    bool unwatched = false;  // a handle without a descriptor is looked at again every 10 ms
    for (const ProcessHandle* handle : handles) {
      if (handle->ended()) continue;
      if (handle->wait_fd() >= 0) {
        waiting.push_back({handle->wait_fd(), POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    if (waiting.empty() && !unwatched) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (unwatched) left = std::min(left, std::chrono::milliseconds(10));
    (void)::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
  }
}

// ---- the process plugin (sidecar) ---------------------------------------

// One event in flight: the reader waits until the consumer has taken it.
struct ChildEventStream::Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ChildEvent> slot;
  bool finished = false;  // the reader sent its last event
  bool dropped = false;   // nobody reads any more

  // False once the stream was dropped: the event is then discarded.
  bool send(ChildEvent event) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !slot || dropped; });
    if (dropped) return false;
    slot = std::move(event);
    changed.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

std::optional<ChildEvent> ChildEventStream::next() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return channel_->slot || channel_->finished; });
  if (!channel_->slot) return std::nullopt;
  auto event = std::move(channel_->slot);
  channel_->slot.reset();
  channel_->changed.notify_all();
  return event;
}

// The child and whether its exit was collected, under `mutex`, so that a kill
// never signals a child that was reaped.
struct SidecarChild::Shared {
  explicit Shared(ProcessHandle child) : process(std::move(child)) {}
  std::mutex mutex;
  ProcessHandle process;
  bool reaped = false;
  int stdin_fd = -1;

  ~Shared() { close_fd(stdin_fd); }
};

uint32_t SidecarChild::pid() const { return shared_ ? shared_->process.pid() : 0; }

std::shared_ptr<const ProcessHandle> SidecarChild::process() const { return shared_ ? process_ : nullptr; }

Status SidecarChild::write(std::string_view bytes) {
  if (!shared_) return fail("the child handle was consumed");
  std::lock_guard lock(shared_->mutex);
  if (shared_->stdin_fd < 0) return fail("standard input is closed");
  while (!bytes.empty()) {
    ssize_t n = ::write(shared_->stdin_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SidecarChild::kill() {
  if (!shared_) return fail("the child handle was consumed");
  Status result;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->reaped && !shared_->process.signal(SIGKILL)) result = fail(errno_text(errno));
    close_fd(shared_->stdin_fd);
  }
  shared_.reset();
  return result;
}

namespace {

// A line longer than this is handed on in pieces, so that output without
// line ends cannot grow the buffer without bound.
constexpr size_t kMaxLine = 1 << 20;

struct ReaderJob {
  std::shared_ptr<SidecarChild::Shared> child;
  std::shared_ptr<ChildEventStream::Channel> channel;
  int out_fd;
  int err_fd;
};

// Collects the exit of the child, which has ended, under the mutex. An exit
// that cannot be collected gives an empty status; the child is gone all the same.
ExitStatus collect(SidecarChild::Shared& child) {
  std::lock_guard lock(child.mutex);
  auto status = child.process.reap();
  child.reaped = true;
  return status.value_or(ExitStatus{});
}

ExitStatus wait_and_collect(SidecarChild::Shared& child) {
  while (!wait_until_ended({&child.process}, std::chrono::hours(1))) {
  }
  return collect(child);
}

void read_child_output(ReaderJob job) {
  struct Pipe {
    int fd;
    ChildEvent::Kind kind;
    std::string buffer;
  };
  std::array<Pipe, 2> pipes{Pipe{job.out_fd, ChildEvent::Kind::Stdout, {}},
                            Pipe{job.err_fd, ChildEvent::Kind::Stderr, {}}};
  bool listening = true;  // false once the stream was dropped
  auto send = [&](ChildEvent event) {
    if (listening) listening = job.channel->send(std::move(event));
  };
  // The lines of one read go out as one event, so that a flood of short lines
  // costs the consumer one hand-over per read, not one per line.
  auto send_lines = [&](Pipe& pipe, bool at_end) {
    std::vector<std::string> lines = take_lines(pipe.buffer, at_end);
    if (pipe.buffer.size() >= kMaxLine) lines.push_back(std::exchange(pipe.buffer, {}));
    if (!lines.empty()) send({pipe.kind, std::move(lines), {}, std::nullopt});
  };

  // The exit is collected as soon as it shows, so that nobody takes a
  // finished child for a live one while a process it left holds the pipes.
  std::optional<ExitStatus> status;
  char chunk[65536];
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    std::array<Pipe*, 3> polled{};
    for (auto& pipe : pipes) {
      if (pipe.fd < 0) continue;
      fds[count] = {pipe.fd, POLLIN, 0};
      polled[count++] = &pipe;
    }
    if (count == 0) break;
    if (!status) fds[count++] = {job.child->process.wait_fd(), POLLIN, 0};
    if (::poll(fds.data(), count, -1) == -1) {
      if (errno == EINTR) continue;
      send({ChildEvent::Kind::Error, {}, "poll: " + errno_text(errno), std::nullopt});
      for (auto& pipe : pipes) close_fd(pipe.fd);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (polled[i] == nullptr) {
        status = collect(*job.child);
        continue;
      }
      Pipe& pipe = *polled[i];
      ssize_t n = ::read(pipe.fd, chunk, sizeof chunk);
      if (n > 0) {
        pipe.buffer.append(chunk, static_cast<size_t>(n));
        send_lines(pipe, false);
      } else if (n == 0 || errno != EINTR) {
        if (n < 0) send({ChildEvent::Kind::Error, {}, "read: " + errno_text(errno), std::nullopt});
        send_lines(pipe, true);
        close_fd(pipe.fd);
      }
    }
  }
  if (!status) status = wait_and_collect(*job.child);
  send({ChildEvent::Kind::Terminated, {}, {}, status});
  job.channel->finish();
}

}  // namespace

std::vector<std::string> take_lines(std::string& buffer, bool at_end) {
  std::vector<std::string> lines;
  // A carriage return ends a line only when no line feed is in the rest: up
  // to the last line feed lines end at line feeds, after it at carriage returns.
  const size_t last_feed = buffer.rfind('\n');
  size_t start = 0;
  while (start < buffer.size()) {
    const bool before_last_feed = last_feed != std::string::npos && start <= last_feed;
    const size_t end = buffer.find(before_last_feed ? '\n' : '\r', start);
    if (end == std::string::npos) break;
    lines.push_back(buffer.substr(start, end + 1 - start));
    start = end + 1;
  }
  if (at_end && start < buffer.size()) {
    lines.push_back(buffer.substr(start));
    start = buffer.size();
  }
  buffer.erase(0, start);
  return lines;
}

Result<std::string> resolve_sidecar(std::string_view name) {
  auto exe = own_executable_path();
  if (!exe) return fail(exe.error());
  return (exe->parent_path() / name).string();
}

Result<SidecarSpawn> spawn_sidecar(const std::string& path, const EnvVars& env, const std::string& mark) {
  SpawnOptions options{path, {}, env, StreamMode::Pipe, StreamMode::Pipe, StreamMode::Pipe, false, mark};
  int in = -1, out = -1, err = -1;
  auto pid = start_child(options, in, out, err);
  if (!pid) return fail(pid.error());
  auto process = hold_child(*pid, in, out, err);
  if (!process) return fail(process.error());
  auto shared = std::make_shared<SidecarChild::Shared>(std::move(*process));
  shared->stdin_fd = in;
  auto channel = std::make_shared<ChildEventStream::Channel>();

  // The handle and the stream are views whose last copy going away closes
  // standard input / marks the stream dropped; the reader keeps the state.
  std::shared_ptr<SidecarChild::Shared> handle(shared.get(), [keep = shared](SidecarChild::Shared* s) {
    std::lock_guard lock(s->mutex);
    close_fd(s->stdin_fd);
  });
  std::shared_ptr<ChildEventStream::Channel> receiver(channel.get(), [keep = channel](ChildEventStream::Channel* c) {
    std::lock_guard lock(c->mutex);
    c->dropped = true;
    c->changed.notify_all();
  });

  try {
    std::thread(read_child_output, ReaderJob{shared, channel, out, err}).detach();
  } catch (const std::system_error& e) {
    shared->process.signal(SIGKILL);
    close_fd(out);
    close_fd(err);
    wait_and_collect(*shared);
    return fail(std::string("no reader thread: ") + e.what());
  }
  // The process outlives the handle's views: a stop still asks it after the handle was consumed.
  std::shared_ptr<const ProcessHandle> process_view(shared, &shared->process);
  return SidecarSpawn{SidecarChild(std::move(handle), std::move(process_view), mark),
                      ChildEventStream(std::move(receiver))};
}

}  // namespace larkspur
