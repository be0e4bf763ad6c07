// How long the backend stop takes, from its start until the port is free:
// for a backend that obeys TERM, for one that ignores it (also one-file style,
// so the stop has a tree of two processes to reach) and for one that ignores it
// and keeps starting helpers. Run it inside a private
// network namespace: scripts/netns-run.sh build-plain/bench/bench_backend_stop

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "main/process_stop.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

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

// One stop of a fresh backend; the time until its port could be bound again.
double time_one_stop(const EnvVars& knobs) {
  testing::TempHome home;
  App app;
  auto spawned = testing::spawn_standin(kPort, knobs);
  if (!testing::wait_until_accepts(kPort)) return -1;
  { ChildEventStream unread = std::move(spawned.events); }
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });

  auto start = std::chrono::steady_clock::now();
  std::thread stop([&] { kill_backend_state(app, kPort); });
  while (!port_free()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double freed = Millis(std::chrono::steady_clock::now() - start).count();
  stop.join();
  return freed;
}

void report(const char* name, const EnvVars& knobs) {
  double best = 1e9, worst = 0, sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    double ms = time_one_stop(knobs);
    best = std::min(best, ms);
    worst = std::max(worst, ms);
    sum += ms;
  }
  std::printf("%-32s mean %7.1f ms  min %7.1f ms  max %7.1f ms  (%d rounds)\n", name, sum / kRounds, best, worst,
              kRounds);
}

}  // namespace

int main() {
  std::printf("pacing floor: 400 ms between TERM and KILL per tree step; a backend that obeys TERM\n"
              "frees its port before that pause ends, one that ignores it only after it\n\n");
  report("obeys TERM", {});
  report("ignores TERM", {{"STANDIN_IGNORE_TERM", "1"}});
  report("one-file, ignores TERM", {{"STANDIN_ONEFILE", "1"}, {"STANDIN_IGNORE_TERM", "1"}});
  // Its helpers are killed first; it then has its grace, in which it keeps starting helpers.
  report("ignores TERM, a helper / 10 ms", {{"STANDIN_IGNORE_TERM", "1"}, {"STANDIN_FORK_EVERY_MS", "10"}});
  return 0;
}
