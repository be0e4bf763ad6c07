// The bridge under a flood: a remote frame (http://127.0.0.1) inside the
// embedded page posts COUNT keyless messages of 1 MiB, BURST of them per turn
// of its script, while the embedded page calls `current_status` one call after
// the other. This process is the shell (the same shell the launcher runs); it
// prints the flood's figures as JSON: peak memory added to this process
// ("added_mib" over "baseline_mib"), the longest wait of a step queued to the
// main loop ("longest_loop_wait_ms"), the page's longest round trip, and the
// frame's own posting time. Then it asks its window to close and prints how
// long the close took; with "close", it asks as soon as a tenth of the flood
// has been answered, so the close lands during the flood.
// Run inside a private network namespace:
//   scripts/netns-run.sh build-plain/bench/bench_bridge_flood [COUNT] [BURST] [close]

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "context/app_context.h"
#include "core/status.h"
#include "platform/shell.h"
#include "support/bridge_flood.h"
#include "support/page_assets.h"
#include "support/temp_folder.h"
#include "support/x_display.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

double monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

larkspur::testing::FloodPlan g_plan;
bool g_close_during = false;
std::string g_display;
double g_close_asked_ms = 0;
// Made before the window's process and removed after it.
std::filesystem::path g_web_engine_folder;

// Asks the window manager to close this process's window, from a thread of
// its own: the X tools run while the main loop goes on.
void close_window_soon() {
  std::thread([] {
    auto window = larkspur::testing::wait_for_window_of(g_display, getpid(), 10s);
    g_close_asked_ms = monotonic_ms();
    if (!window || !larkspur::testing::request_close(g_display, *window)) {
      std::fprintf(stderr, "cannot ask the window to close\n");
      std::_Exit(1);
    }
  }).detach();
}

// The window side, in the child: the real shell with the flood page.
[[noreturn]] void run_window(uint16_t frame_port) {
  g_display = std::getenv("DISPLAY");
  static const larkspur::testing::PageAssets assets(
      {{"/index.html", larkspur::testing::flood_embedded_page(frame_port, g_plan)}});
  static larkspur::Shell* shell = nullptr;
  larkspur::ShellHooks hooks;
  hooks.command_handler = [](std::string_view name) -> std::optional<larkspur::CommandReply> {
    static larkspur::testing::FloodMeter meter(larkspur::testing::queue_of(*shell));
    if (name == "current_status")
      return larkspur::CommandReply::json(larkspur::status_to_json(larkspur::initial_status()));
    std::optional<json> figures;
    if (!meter.on_command(name, figures)) return std::nullopt;
    if (name == "flood:underway" && g_close_during) close_window_soon();
    if (figures) {
      std::printf("%d messages of %zu bytes, %d per turn: %s\n", g_plan.count, g_plan.bytes, g_plan.burst,
                  figures->dump(2).c_str());
      std::fflush(stdout);
      if (!g_close_during) close_window_soon();
    }
    return larkspur::CommandReply::nothing();
  };
  hooks.on_run_event = [](larkspur::RunEvent& event) {
    if (event.kind != larkspur::RunEvent::Kind::Exit) return;
    std::printf("close %s: %.1f ms from the close request to the end of the loop\n",
                g_close_during ? "during the flood" : "after the flood", monotonic_ms() - g_close_asked_ms);
    std::fflush(stdout);
  };
  auto built = larkspur::build_shell(larkspur::build_app_context(assets.table()), std::move(hooks),
                                     {g_web_engine_folder / "data", g_web_engine_folder / "cache"});
  if (!built) {
    std::fprintf(stderr, "shell: %s\n", built.error().c_str());
    _exit(1);
  }
  shell = built->get();
  larkspur::run_shell(std::move(*built));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_plan.count = std::max(1, std::atoi(argv[1]));
  g_plan.burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : g_plan.count;
  g_close_during = argc > 3 && std::strcmp(argv[3], "close") == 0;
  const larkspur::testing::TempFolder web_engine("larkspur-web-engine");
  g_web_engine_folder = web_engine.path();
  return larkspur::testing::run_flood_window(run_window);
}
