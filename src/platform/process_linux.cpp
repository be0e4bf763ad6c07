// Process handles on Linux: pidfds. A signal sent through one reaches the
// process it was opened for or nothing, never a later one with the same pid;
// only where no descriptor can be had does a signal go by the pid.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace larkspur {
namespace {

// glibc 2.36 declares the pidfd wrappers without C linkage for C++: the system calls directly.
int open_pidfd(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(const ProcessEntry& seen) {
  int fd = open_pidfd(seen.pid);
  if (fd < 0) return std::nullopt;
  ProcessHandle handle(seen.pid, fd, seen.start);
  // The pid may have passed to another process between the scan and the open;
  // still the same start time now means the pidfd holds the process seen.
  auto now = read_process(seen.pid);
  if (!now || now->start != seen.start) return std::nullopt;
  return handle;
}

Result<ProcessHandle> ProcessHandle::of_child(pid_t pid) {
  int fd = open_pidfd(static_cast<uint32_t>(pid));
  if (fd < 0) return fail(std::string("pidfd_open: ") + errno_text(errno));
  return ProcessHandle(static_cast<uint32_t>(pid), fd, 0);
}

bool signal_process(const ProcessEntry& seen, int sig) {
  if (std::optional<ProcessHandle> handle = ProcessHandle::open(seen)) return handle->signal(sig);
  // Gone, or no descriptor to spare for the pidfd or for the read of the start
  // time beside it: by the pid, while it still names the process seen.
  std::optional<ProcessEntry> now = read_process(seen.pid);
  return now && now->start == seen.start && ::kill(static_cast<pid_t>(seen.pid), sig) == 0;
}

bool ProcessHandle::present() const { return signal(0); }

bool ProcessHandle::signal(int sig) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool ProcessHandle::ended() const {
  pollfd readable{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&readable, 1, 0) > 0;
}

bool ProcessHandle::collect(siginfo_t& info) const {
  return fd_ >= 0 && ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) == 0;
}

}  // namespace larkspur
