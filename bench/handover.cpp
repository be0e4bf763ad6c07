// Hand-over and stop latency of the real launcher, median of repeated runs.
//   hand-over: from the stand-in backend's first 200 on /api/health to the
//              window's web view asking for the backend's splash page (and, second
//              figure, to the page's first status poll: the page runs);
//   stop:      from the close request to the launcher's exit with every child
//              gone and ports 7860 and 11434 free.
// Run inside a private network namespace:
//   scripts/netns-run.sh build-plain/bench/bench_handover [runs]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/launcher_run.h"
#include "support/waits.h"
#include "support/x_display.h"

namespace {

using namespace std::chrono_literals;
using larkspur::testing::BackendRequest;
using larkspur::testing::LauncherRun;

double monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Returns the time of the first entry, in the list's order, that matches the origin (the window's
// web view or not), the exact path and a 200 status. Entries with any other status are skipped.
std::optional<double> first_time(const std::vector<BackendRequest>& requests, bool from_webkit,
                                 const std::string& path) {
  for (const BackendRequest& request : requests) {
    if (request.from_webkit == from_webkit && request.path == path && request.status == 200) return request.monotonic_ms;
  }
  return std::nullopt;
}

// Sorts a copy. An even count averages the two middle values: {3, 1, 4, 2} sorts to 1, 2, 3, 4,
// giving (2 + 3) / 2 = 2.5. main always calls it with at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// All three figures are milliseconds. The two hand-over figures are both measured from the
// backend's first healthy answer.
struct Sample {
  double to_splash_request = 0;
  double to_page_running = 0;
  double stop = 0;
};

// Starts the launcher, waits up to 30 s for its window, then up to 60 s for the web view's first
// 200 on "/". A missing window short-circuits to failure, and the log is printed on failure.
std::optional<Sample> one_run(const std::string& display) {
  auto started = LauncherRun::start(display, {});
  if (!started) {
    std::fprintf(stderr, "launcher: %s\n", started.error().c_str());
    return std::nullopt;
  }
  LauncherRun& run = **started;
  auto window = larkspur::testing::wait_for_window_of(display, run.pid(), 30s);
  const bool editor = window && larkspur::testing::eventually(
                                    [&] {
                                      return first_time(run.backend_requests(), true, "/").has_value();
                                    },
                                    60s);
  if (!editor) {
    std::fprintf(stderr, "the editor never opened\n%s", run.log().c_str());
    return std::nullopt;
  }
  // All three times come from one snapshot of the request list, so they are read together.
  const auto requests = run.backend_requests();
  const std::optional<double> health = first_time(requests, false, "/api/health");
  const std::optional<double> splash = first_time(requests, true, "/__splash/");
  const std::optional<double> polled = first_time(requests, true, "/api/desktop-status");
  if (!health || !splash || !polled) {
    std::fprintf(stderr, "missing request lines\n%s", run.log().c_str());
    return std::nullopt;
  }

  // The clock starts before the close request is sent, so sending it is part of the stop figure.
  const double close_at = monotonic_ms();
  if (!larkspur::testing::request_close(display, *window)) return std::nullopt;
  // The stop counts only if the launcher exits within 30 s and, within a further 30 s, no child is
  // left and both ports accept a listener again.
  const bool stopped = run.wait_exit(30s).has_value() &&
                       larkspur::testing::eventually(
                           [&] {
                             return run.processes_left().empty() && larkspur::testing::port_free(7860) &&
                                    larkspur::testing::port_free(11434);
                           },
                           30s);
  if (!stopped) {
    std::fprintf(stderr, "the stop did not finish\n");
    return std::nullopt;
  }
  return Sample{*splash - *health, *polled - *health, monotonic_ms() - close_at};
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 7 runs. A non-numeric argument gives 0 from atoi and is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // One private display serves every run.
  auto display = larkspur::testing::PrivateDisplay::start();
  if (!display) {
    std::fprintf(stderr, "display: %s\n", display.error().c_str());
    return 1;
  }
  std::vector<double> splash, page, stop;
  for (int i = 0; i < runs; ++i) {
    std::optional<Sample> sample = one_run((*display)->name());
    // Any failed run ends the bench with status 1, so the medians are never taken over a partial
    // set.
    if (!sample) return 1;
    std::printf("run %d: hand-over %.1f ms (page running %.1f ms), stop %.1f ms\n", i + 1, sample->to_splash_request,
                sample->to_page_running, sample->stop);
    splash.push_back(sample->to_splash_request);
    page.push_back(sample->to_page_running);
    stop.push_back(sample->stop);
  }
  std::printf("median of %d runs: hand-over %.1f ms (health 200 -> splash page requested by the window), "
              "%.1f ms until the page polls its status; stop %.1f ms (close request -> exit, children gone, "
              "ports free)\n",
              runs, median(splash), median(page), median(stop));
  return 0;
}
