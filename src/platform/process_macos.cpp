// Process handles on macOS, which has no pidfd: a handle is the pid with its
// start time, checked again before each signal, and a kqueue that reports
// the exit. The check and the signal are two steps, so a pid reused between
// them could still be reached; macOS offers nothing closer.

#include <signal.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

namespace larkspur {
namespace {

// A kqueue that turns readable once `pid` exits; -1 when the process is
// already gone (or a zombie) and no exit can be watched any more.
int exit_queue(uint32_t pid) {
  int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return -1;
  }
  return queue;
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(const ProcessEntry& seen) {
  auto now = read_process(seen.pid);
  if (!now || now->start != seen.start) return std::nullopt;
  return ProcessHandle(seen.pid, exit_queue(seen.pid), seen.start);
}

Result<ProcessHandle> ProcessHandle::of_child(pid_t pid) {
  // A child that cannot be looked up has ended already: its handle says so.
  auto now = read_process(static_cast<uint32_t>(pid));
  return ProcessHandle(static_cast<uint32_t>(pid), now ? exit_queue(now->pid) : -1, now ? now->start : 0);
}

bool ProcessHandle::present() const {
  auto now = read_process(pid_);
  return now && now->start == start_;
}

bool ProcessHandle::signal(int sig) const { return present() && ::kill(static_cast<pid_t>(pid_), sig) == 0; }

// No kqueue is needed to signal: the start time is checked, as by every handle here.
bool signal_process(const ProcessEntry& seen, int sig) {
  auto now = read_process(seen.pid);
  return now && now->start == seen.start && ::kill(static_cast<pid_t>(seen.pid), sig) == 0;
}

bool ProcessHandle::ended() const {
  auto now = read_process(pid_);
  return !now || now->start != start_ || now->ended;
}

// A zombie can no longer be looked up to check its start time; a child's pid
// stays its own until it is collected, and only children can be.
bool ProcessHandle::collect(siginfo_t& info) const {
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0;
}

}  // namespace larkspur
