// What one scan of a stop costs (the whole process table, the environment of
// each process, the members): on this machine as it is, then with a few
// hundred more processes, started here and left unmarked. Run it inside a
// private process namespace to count only its own processes, or outside to
// count the machine's: scripts/netns-run.sh build-plain/bench/bench_stop_scan [EXTRA]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/process_stop.h"
#include "support/processes.h"

namespace {

using namespace larkspur;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kScans = 20;

void report(const char* name, const ProcessHandle* root, const std::string& mark) {
  std::vector<double> times;
  size_t members = 0;
  for (int i = 0; i < kScans; ++i) {
    auto start = std::chrono::steady_clock::now();
    members = scan_members(root, mark).size();
    times.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-28s %4zu processes  %zu members  median %6.2f ms  min %6.2f ms  max %6.2f ms  (%d scans)\n", name,
              scan_processes().entries.size(), members, times[times.size() / 2], times.front(), times.back(),
              kScans);
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 300;
  // A child with a mark of its own and one process below it, as a small backend.
  SpawnOptions backend = testing::command("sh", {"-c", "sleep 600 & wait"});
  auto mark = new_owner_mark();
  if (!mark) return 1;
  backend.mark = *mark;
  auto child = spawn(backend);
  if (!child) return 1;
  auto root = ProcessHandle::of_child(child->pid());
  if (!root) return 1;
  report("as the machine is", &*root, child->mark());

  std::vector<ChildProcess> sleepers;
  for (int i = 0; i < extra; ++i) {
    auto sleeper = spawn(testing::command("sleep", {"600"}));
    if (sleeper) sleepers.push_back(std::move(*sleeper));
  }
  report(("with " + std::to_string(sleepers.size()) + " more sleeps").c_str(), &*root, child->mark());

  for (ChildProcess& sleeper : sleepers) {
    (void)sleeper.kill();
    (void)sleeper.wait();
  }
  stop_own_processes(&*root, child->mark());
  (void)child->wait();
  return 0;
}
