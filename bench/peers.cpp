// What a peer's flood costs the real launcher, on a private display:
//   log SECONDS   the stand-in backend writes 100-byte lines as fast as the
//                 launcher reads them; the size of logs/ is sampled every
//                 second for SECONDS: growth per second and the largest size;
//   tags BYTES    the stand-in runtime on PATH answers /api/tags with BYTES of
//                 empty objects before its models; the launcher's peak memory
//                 (VmHWM) once its model phase has ended, and the same for a
//                 run with the plain list.
// Run inside the private network namespace:
//   scripts/netns-run.sh build-plain/bench/bench_peers log 20
//   scripts/netns-run.sh build-plain/bench/bench_peers tags 10485760
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/launcher_run.h"
#include "support/processes.h"
#include "support/x_display.h"

namespace {

using namespace larkspur;
using namespace larkspur::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

uintmax_t folder_size(const fs::path& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

void stop(LauncherRun& run) {
  ::kill(run.pid(), SIGTERM);
  if (!run.wait_exit(60s)) std::printf("the launcher did not end within 60 s of SIGTERM\n");
}

int measure_log(const std::string& display, int seconds) {
  Result<std::unique_ptr<LauncherRun>> run = LauncherRun::start(display, {{"STANDIN_LINE_FLOOD", "1000000000000"}});
  if (!run) return std::printf("%s\n", run.error().c_str()), 1;
  const fs::path logs = (*run)->data_dir() / "logs";
  uintmax_t largest = 0, last = 0;
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_for(1s);
    const uintmax_t size = folder_size(logs);
    largest = std::max(largest, size);
    std::printf("t=%2d s  logs/ %8.1f MB  (+%.1f MB)\n", second, size / 1e6, (size - std::min(size, last)) / 1e6);
    last = size;
  }
  // How much of the flood the launcher relayed: the highest line number logged.
  long relayed = -1;
  for (const char* name : {"ollama.log", "ollama.log.1"}) {
    std::ifstream in(logs / name);
    const std::string marker = "standin backend flood line ";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(marker)) relayed = std::max(relayed, std::stol(line.substr(marker.size())));
    }
  }
  std::printf("after %d s: logs/ %.1f MB, largest %.1f MB, %.1f MB/s of net growth (its final size over the run); %.1f MB relayed\n",
              seconds, last / 1e6, largest / 1e6, last / 1e6 / seconds, (relayed + 1) * 100 / 1e6);
  stop(**run);
  return 0;
}

// The launcher's peak once its model phase has ended.
long tags_peak(const std::string& display, const EnvVars& knobs) {
  RuntimeOnPath runtime;
  Result<std::unique_ptr<LauncherRun>> run = LauncherRun::start(display, runtime.launcher_env(knobs));
  if (!run) return std::printf("%s\n", run.error().c_str()), -1;
  if (!(*run)->wait_for_log("ollama_done=true", 120s)) std::printf("the model phase did not end in 120 s\n");
  const long peak = peak_memory_kib(std::to_string((*run)->pid()));
  stop(**run);
  return peak;
}

int measure_tags(const std::string& display, const std::string& bytes) {
  const long plain = tags_peak(display, {});
  const long wide = tags_peak(display, {{"OLLAMA_FAKE_TAGS_WIDE", bytes}});
  std::printf("launcher peak: plain list %.1f MB, %s bytes of {} %.1f MB\n", plain / 1024.0, bytes.c_str(),
              wide / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  if (what != "log" && what != "tags") {
    std::fprintf(stderr, "usage: bench_peers log SECONDS | tags BYTES\n");
    return 2;
  }
  Result<std::unique_ptr<PrivateDisplay>> display = PrivateDisplay::start();
  if (!display) return std::printf("%s\n", display.error().c_str()), 1;
  return what == "log" ? measure_log((*display)->name(), std::stoi(argv[2])) : measure_tags((*display)->name(), argv[2]);
}
