// Pull-line handling rate: the stand-in runtime streams progress lines as fast
// as it can and pull_model reads, logs and publishes each one.
// Run inside a private network namespace (port 11434):
//   scripts/netns-run.sh BUILD/bench/bench_pull_lines [lines]

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/process_stop.h"
#include "platform/process.h"
#include "runtime/bootstrap.h"
#include "runtime/discovery.h"
#include "runtime/locations.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

// Starts the fixture runtime, waits until its API answers, then times one pull_model call and
// prints how many emitted lines per second it handled.
int main(int argc, char** argv) {
  const std::string steps = argc > 1 ? argv[1] : "100000";
  larkspur::testing::TempHome home;
  larkspur::testing::FakeShell shell;
  larkspur::App app;
  // pull_model publishes through this shell, and the count of what it emitted is the line count
  // used in the rate below.
  app.shell = &shell;

  larkspur::SpawnOptions options{std::string(LARKSPUR_BINARY_DIR) + "/fixtures/ollama", {"serve"},
                                 {{"OLLAMA_HOST", larkspur::OLLAMA_LISTEN_ADDR},
                                  {"OLLAMA_MODELS", (home.path() / "models").native()},
                                  {"OLLAMA_FAKE_PULL_STEPS", steps}}};
  // A group of its own lets kill_process_group below end the runtime together with anything it
  // started.
  options.new_process_group = true;
  larkspur::Result<larkspur::ChildProcess> runtime = larkspur::spawn(options);
  if (!runtime) {
    std::fprintf(stderr, "spawn: %s\n", runtime.error().c_str());
    return 1;
  }
  while (!larkspur::ollama_api_up()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Timing starts only once the API is up, so the runtime's startup is not counted.
  const auto began = std::chrono::steady_clock::now();
  const bool ok = larkspur::pull_model(app, "bench");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const size_t lines = shell.emitted().size();
  // For example, 100000 lines in 2.00 s prints 50000 lines/s.
  std::printf("pull ok=%d lines=%zu in %.2f s: %.0f lines/s (each: parse, log line, status file, event)\n", ok, lines,
              seconds, static_cast<double>(lines) / seconds);

  // The group kill comes first; kill and wait then end and reap the direct child.
  larkspur::kill_process_group(static_cast<uint32_t>(runtime->pid()));
  (void)runtime->kill();
  (void)runtime->wait();
  return ok ? 0 : 1;
}
