#pragma once
// A flood of bridge messages without the key, posted by a remote frame (from
// 127.0.0.1) inside the embedded page, and what the shell's own process
// measures while it lasts. Shared by the real-window test and the benchmark.
//
// The embedded page frames the flood page, calls "flood:start" when the frame
// is ready, calls `current_status` one call after the other while the frame
// posts, "flood:underway" once a tenth of the messages have been answered, and
// "flood:done <figures of the page as JSON>" when all of them have been.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace larkspur::testing {

struct FloodPlan {
  int count = 2000;
  size_t bytes = size_t{1} << 20;  // each message, the bridge's size limit
  int burst = 2000;                // messages posted per turn of the frame's script
};

// The embedded page for the plan, its frame served by `port`.
std::string flood_embedded_page(uint16_t port, const FloodPlan& plan);

// Serves the flood page at /flood.html.
void add_flood_frame(httplib::Server& server);

// For the benchmarks: starts a private display (DISPLAY names it), runs
// `window_side` in a child (without compositing, as in the window tests) with
// the port that serves the flood page, serves it
// from this process meanwhile, and gives the child's exit code once it ends.
// `window_side` must not return: it ends the child.
int run_flood_window(const std::function<void(uint16_t frame_port)>& window_side);

class MainLoopLatency;

// Queues a step to the main loop from another thread; false once the loop is gone.
using QueueOnMainLoop = std::function<bool(std::function<void()>)>;

// The shell's own queue.
QueueOnMainLoop queue_of(Shell& shell);

// The shell-side half, called from the command handler on the main thread.
// Between "flood:start" and "flood:done" it measures this process's added
// peak memory and the longest time a step queued to the main loop waited.
class FloodMeter {
 public:
  explicit FloodMeter(QueueOnMainLoop queue);
  ~FloodMeter();
  FloodMeter(const FloodMeter&) = delete;
  FloodMeter& operator=(const FloodMeter&) = delete;

  // Whether the command is one of the flood's; on "flood:done", `figures` gets
  // the page's figures with "added_mib", "baseline_mib" and "longest_loop_wait_ms".
  bool on_command(std::string_view name, std::optional<nlohmann::json>& figures);

 private:
  QueueOnMainLoop queue_;
  double baseline_mib_ = 0;
  std::unique_ptr<MainLoopLatency> latency_;
};

}  // namespace larkspur::testing
