// How long the backend stop takes: from its start until the port is free, and
// until the whole stop has returned. For a backend that obeys TERM, for one
// that ignores it (also one-file style, so the stop has a tree of two
// processes to reach), for one that ignores it and keeps starting helpers,
// for one with 1,500 helpers stopped with a desktop's 1,024 descriptors, and
// for one whose child is a chain that ignores TERM and starts each child
// again when it ends. Run it inside a private network namespace:
// scripts/netns-run.sh build-plain/bench/bench_backend_stop

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/process_stop.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace {

using namespace larkspur;
using Millis = std::chrono::duration<double, std::milli>;

constexpr uint16_t kPort = 7860;
constexpr int kRounds = 5;

bool port_free() {
  int fd = testing::listen_on(kPort);
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct Row {
  const char* name;
  EnvVars knobs;
  const char* runs_once_set = nullptr;  // a command line that shows the backend has set itself up
  bool desktop_limit = false;           // the stop runs with a soft limit of 1,024 descriptors
};

struct Times {
  double port_free = -1;  // stays -1 when the backend never came up
  double whole = -1;
  size_t left = 0;  // own processes the stop found still alive at its end
};

// One stop of a fresh backend.
Times time_one_stop(const Row& row) {
  testing::TempHome home;
  App app;
  auto spawned = testing::spawn_standin(kPort, row.knobs);
  if (!testing::wait_until_accepts(kPort)) return {};
  if (row.runs_once_set &&
      !testing::eventually([&] { return testing::process_running(row.runs_once_set); }, std::chrono::seconds(10))) {
    return {};
  }
  { ChildEventStream unread = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });

  Times times;
  auto start = std::chrono::steady_clock::now();
  std::thread stop([&] {
    std::optional<testing::SoftDescriptorLimit> limit;
    if (row.desktop_limit) limit.emplace(1024);
    kill_backend_state(app, kPort);
    times.whole = Millis(std::chrono::steady_clock::now() - start).count();
    times.left = app.pending_stops.left_alive.load();
  });
  while (!port_free()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  times.port_free = Millis(std::chrono::steady_clock::now() - start).count();
  stop.join();
  return times;
}

// Whether every round ran.
bool report(const Row& row) {
  double best = 1e9, worst = 0, sum = 0, whole_sum = 0, whole_worst = 0;
  size_t left = 0;
  int ran = 0;
  for (int i = 0; i < kRounds; ++i) {
    Times times = time_one_stop(row);
    if (times.port_free < 0) continue;
    ++ran;
    best = std::min(best, times.port_free);
    worst = std::max(worst, times.port_free);
    sum += times.port_free;
    whole_sum += times.whole;
    whole_worst = std::max(whole_worst, times.whole);
    left = std::max(left, times.left);
  }
  if (ran == 0) {
    std::printf("%-34s the backend never came up\n", row.name);
    return false;
  }
  std::printf("%-34s port free: mean %7.1f ms  min %7.1f  max %7.1f | whole stop: mean %7.1f ms  max %7.1f | "
              "left at most %zu  (%d of %d rounds ran)\n",
              row.name, sum / ran, best, worst, whole_sum / ran, whole_worst, left, ran, kRounds);
  return ran == kRounds;
}

}  // namespace

int main() {
  std::printf("pacing floor: 400 ms between TERM and KILL per tree step; a backend that obeys TERM\n"
              "frees its port before that pause ends, one that ignores it only after it\n\n");
  bool ok = true;
  ok &= report({"obeys TERM", {}});
  ok &= report({"ignores TERM", {{"STANDIN_IGNORE_TERM", "1"}}});
  ok &= report({"one-file, ignores TERM", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}}});
  // Its helpers are killed first; it then has its grace, in which it keeps starting helpers.
  ok &= report({"ignores TERM, a helper / 10 ms", {{"STANDIN_IGNORE_TERM", "1"}, {"STANDIN_FORK_EVERY_MS", "10"}}});
  ok &= report({"1,500 helpers, 1,024 descriptors", {{"STANDIN_HELPERS", "1500"}}, nullptr, true});
  ok &= report({"respawning chain ignoring TERM", {{"STANDIN_SHELL_CHILD", testing::kRespawningChain}},
                testing::kRespawningChainLeaf});
  return ok ? 0 : 1;
}
