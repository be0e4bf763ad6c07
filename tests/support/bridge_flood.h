#pragma once
// A flood of bridge messages without the key, posted by a remote frame (from
// 127.0.0.1) inside the embedded page, and what the shell's own process
// measures while it lasts. Shared by the real-window test and the benchmark.
//
// The embedded page frames the flood page, calls "flood:start" when the frame
// is ready, calls `current_status` one call after the other while the frame
// posts, "flood:underway" once a tenth of the flood has gone by, and
// "flood:done <figures of the page as JSON>" when every message the frame
// posted has been answered.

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
  // Above 0: the frame posts for this long instead of `count` messages, a
  // burst per turn of its script, without waiting for answers.
  int seconds = 0;
  bool vary = false;  // each message with an id of its own, so that no two are alike
};

// The plan of a benchmark's command line: [COUNT | SECONDS followed by "s" |
// "sustained", which is "60s"] [BURST, by default all of COUNT at once, 10 a
// turn when sustained] [BYTES], and anywhere the words "vary" and "close"
// (which sets `close_during`).
FloodPlan flood_plan_of(int argc, char** argv, bool& close_during);

// "2000 messages of 1048576 bytes, 4 per turn" or "60 s of messages of ...".
std::string describe(const FloodPlan& plan);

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

// For the benchmarks: prints "`what`: figures" with the memory samples on one line of their own.
void print_figures(const std::string& what, nlohmann::json figures);

// For the benchmarks, in the window's process: asks the window manager to
// close this process's window from a thread of its own, so that the main loop
// goes on meanwhile; ends the process when it cannot.
void close_own_window_soon();

// Milliseconds since close_own_window_soon() asked for the close.
double ms_since_close_asked();

class MainLoopLatency;

// Queues a step to the main loop from another thread; false once the loop is gone.
using QueueOnMainLoop = std::function<bool(std::function<void()>)>;

// The shell's own queue.
QueueOnMainLoop queue_of(Shell& shell);

class MemorySampler;

// The shell-side half, called from the command handler on the main thread.
// Between "flood:start" and "flood:done" it measures this process's added
// peak memory, its memory every second, and the longest time a step queued to
// the main loop waited.
class FloodMeter {
 public:
  explicit FloodMeter(QueueOnMainLoop queue);
  ~FloodMeter();
  FloodMeter(const FloodMeter&) = delete;
  FloodMeter& operator=(const FloodMeter&) = delete;

  // Whether the command is one of the flood's; on "flood:done", `figures` gets
  // the page's figures with "added_mib" (peak RSS over "baseline_mib"),
  // "added_pss_mib" (peak of the sampled PSS over "baseline_pss_mib"),
  // "memory" (per sample: seconds since the start, RSS and PSS added, in MiB),
  // "engine_processes_peak_mib" (the web engine's helper processes) and
  // "longest_loop_wait_ms". It ends the process when those helpers outgrow
  // 4 GiB, as a page that posts faster than this process reads makes them.
  bool on_command(std::string_view name, std::optional<nlohmann::json>& figures);

 private:
  QueueOnMainLoop queue_;
  double baseline_mib_ = 0;
  double baseline_pss_mib_ = 0;
  std::unique_ptr<MainLoopLatency> latency_;
  std::unique_ptr<MemorySampler> memory_;
};

}  // namespace larkspur::testing
