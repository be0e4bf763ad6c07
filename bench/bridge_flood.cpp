// The bridge under a flood: a remote frame (http://127.0.0.1) inside the
// embedded page posts COUNT keyless messages of BYTES (1 MiB by default), BURST
// of them per turn of its script (all at once by default), while the embedded
// page calls `current_status` one call after the other. With SECONDS followed
// by "s" (or "sustained", 60 s) in place of COUNT the flood is sustained: the
// frame posts for that long, 10 per turn by default, never waiting for an
// answer. With "vary" each message carries an id of its own, so that no two
// are alike. This process is the shell (the same shell the launcher runs); it
// prints the flood's figures as JSON: peak memory added to this process
// ("added_mib" over "baseline_mib", "added_pss_mib"), its memory each second,
// the peak of the web engine's helper processes, the longest wait of a step
// queued to the main loop ("longest_loop_wait_ms"), the page's longest round
// trip, and the frame's own posting time. Then it asks its window to close and
// prints how long the close took; with "close", it asks as soon as a tenth of
// the flood has gone by, so the close lands during the flood.
// Run inside a private network namespace:
//   scripts/netns-run.sh build-plain/bench/bench_bridge_flood [COUNT|SECONDSs|sustained] [BURST] [BYTES] [vary] [close]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/app_context.h"
#include "core/status.h"
#include "platform/shell.h"
#include "support/bridge_flood.h"
#include "support/page_assets.h"
#include "support/temp_folder.h"
#include "web_process_watch.h"

namespace {

using nlohmann::json;

larkspur::testing::FloodPlan g_plan;
bool g_close_during = false;
// Made before the window's process and removed after it.
std::filesystem::path g_web_engine_folder;

// The window side, in the child: the real shell with the flood page.
[[noreturn]] void run_window(uint16_t frame_port) {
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
    if (name == "flood:start") larkspur::bench::end_with_web_process();
    if (name == "flood:underway" && g_close_during) larkspur::testing::close_own_window_soon();
    if (figures) {
      larkspur::testing::print_figures(larkspur::testing::describe(g_plan), std::move(*figures));
      if (!g_close_during) larkspur::testing::close_own_window_soon();
    }
    return larkspur::CommandReply::nothing();
  };
  hooks.on_run_event = [](larkspur::RunEvent& event) {
    if (event.kind != larkspur::RunEvent::Kind::Exit) return;
    std::printf("close %s: %.1f ms from the close request to the end of the loop\n",
                g_close_during ? "during the flood" : "after the flood", larkspur::testing::ms_since_close_asked());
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
  g_plan = larkspur::testing::flood_plan_of(argc, argv, g_close_during);
  const larkspur::testing::TempFolder web_engine("larkspur-web-engine");
  g_web_engine_folder = web_engine.path();
  return larkspur::testing::run_flood_window(run_window);
}
