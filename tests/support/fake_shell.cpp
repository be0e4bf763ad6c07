/*
 * Records what is asked of the desktop shell under one mutex. run_on_main_thread runs a step at
 * once on the thread set as main, and queues it when called from any other thread. drain() and
 * drain_for() run the queued steps on whichever thread calls them, so a test decides when that
 * work happens.
 */
#include "support/fake_shell.h"

namespace larkspur::testing {

void FakeShell::set_main_thread(std::thread::id id) {
  std::lock_guard g(mutex_);
  main_thread_ = id;
}

// Takes no lock of its own; every caller already holds mutex_.
void FakeShell::record(std::string call) { calls_.push_back(std::move(call)); }

Status FakeShell::run_on_main_thread(std::function<void()> step) {
  {
    std::lock_guard g(mutex_);
    if (loop_gone_) return fail("event loop closed");
    // On the main thread the step runs below, after the lock is released, so a step that calls
    // back into this shell does not deadlock on mutex_.
    if (std::this_thread::get_id() != main_thread_) {
      queue_.push_back(std::move(step));
      queued_cv_.notify_all();
      return {};
    }
  }
  step();
  return {};
}

Status FakeShell::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard g(mutex_);
  if (loop_gone_) return fail("event loop closed");
  emitted_.push_back({std::string(event), std::string(payload_json)});
  return {};
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard g(mutex_);
  return window_present_ && label == kMainWindow;
}

void FakeShell::navigate(std::string_view label, std::string_view url) {
  std::lock_guard g(mutex_);
  navigations_.push_back(std::string(label) + " " + std::string(url));
  record("navigate " + std::string(label) + " " + std::string(url));
}

Status FakeShell::show(std::string_view label) {
  std::lock_guard g(mutex_);
  record("show " + std::string(label));
  return {};
}

Status FakeShell::focus(std::string_view label) {
  std::lock_guard g(mutex_);
  record("focus " + std::string(label));
  return {};
}

void FakeShell::exit(int code) {
  std::lock_guard g(mutex_);
  exit_codes_.push_back(code);
  record("exit " + std::to_string(code));
}

// Pops one step at a time and runs it without the lock. A step may queue further steps, and this
// same loop runs them before it returns the count.
size_t FakeShell::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard g(mutex_);
      if (queue_.empty()) return ran;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    step();
    ++ran;
  }
}

size_t FakeShell::drain_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock g(mutex_);
    // Returns at once if a step is already queued. After the timeout it drains whatever is there,
    // possibly nothing.
    queued_cv_.wait_for(g, timeout, [&] { return !queue_.empty(); });
  }
  return drain();
}

void FakeShell::set_window_present(bool present) {
  std::lock_guard g(mutex_);
  window_present_ = present;
}

void FakeShell::set_loop_gone(bool gone) {
  std::lock_guard g(mutex_);
  loop_gone_ = gone;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard g(mutex_);
  return emitted_;
}

std::vector<std::string> FakeShell::navigations() {
  std::lock_guard g(mutex_);
  return navigations_;
}

std::vector<std::string> FakeShell::calls() {
  std::lock_guard g(mutex_);
  return calls_;
}

std::vector<int> FakeShell::exit_codes() {
  std::lock_guard g(mutex_);
  return exit_codes_;
}

}  // namespace larkspur::testing
