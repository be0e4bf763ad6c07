#pragma once
// A recording stand-in for the desktop shell: what the launcher asked of it,
// in order, with the main thread played by whichever thread calls drain().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace larkspur::testing {

class FakeShell : public Shell {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
  };

  // The thread that counts as the main thread (the creating one by default).
  void set_main_thread(std::thread::id id);

  Status run_on_main_thread(std::function<void()> step) override;
  Status emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  void navigate(std::string_view label, std::string_view url) override;
  Status show(std::string_view label) override;
  Status focus(std::string_view label) override;
  void exit(int code) override;

  // Runs the steps queued from other threads, on the calling thread.
  size_t drain();
  // Waits up to `timeout` for a queued step, then drains.
  size_t drain_for(std::chrono::milliseconds timeout);

  // Knobs.
  void set_window_present(bool present);
  void set_loop_gone(bool gone);  // run_on_main_thread and emit fail

  // Records (copies, safe from any thread).
  std::vector<Emitted> emitted();
  std::vector<std::string> navigations();  // "label url"
  std::vector<std::string> calls();        // every call in order: "navigate main URL", "show main", ...
  std::vector<int> exit_codes();

 private:
  void record(std::string call);

  std::mutex mutex_;
  std::condition_variable queued_cv_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::deque<std::function<void()>> queue_;
  bool window_present_ = true;
  bool loop_gone_ = false;
  std::vector<Emitted> emitted_;
  std::vector<std::string> navigations_;
  std::vector<std::string> calls_;
  std::vector<int> exit_codes_;
};

}  // namespace larkspur::testing
