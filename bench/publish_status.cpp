// Throughput of the status publication: the record change, the real file
// write (temporary file and rename) and the event to a recording shell.
// Run: build-plain/bench/bench_publish_status

#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/app_state.h"
#include "core/config.h"
#include "core/status.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

namespace {

using namespace larkspur;

// Shared by every benchmark thread; set up in main before any runs.
App* g_app = nullptr;

// Builds from initial_status a downloading record whose percent is i modulo 100; for example, 42
// gives "Descargando modelo... 42%" and percent 42.
StatusPayload progress_record(int64_t i) {
  StatusPayload status = initial_status();
  status.phase = "downloading";
  status.message = "Descargando modelo... " + std::to_string(i % 100) + "%";
  status.percent = static_cast<int32_t>(i % 100);
  return status;
}

// Measures serialising the record to JSON only, with no file and no event.
void BM_StatusToJson(benchmark::State& state) {
  const StatusPayload status = progress_record(42);
  for (auto _ : state) benchmark::DoNotOptimize(status_to_json(status));
}
BENCHMARK(BM_StatusToJson);

// The writes/s rate is iterations over elapsed time. UseRealTime makes that elapsed time
// wall-clock time, so time spent waiting on the file write is counted.
void BM_WriteDesktopStatus(benchmark::State& state) {
  const StatusPayload status = progress_record(42);
  for (auto _ : state) write_desktop_status(status);
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteDesktopStatus)->UseRealTime();

// Each thread keeps its own counter i, but all threads publish into the same g_app.
void BM_PublishStatus(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    publish_status(*g_app, [&](StatusPayload& s) {
      s.phase = "downloading";
      s.message = "Descargando modelo... " + std::to_string(i % 100) + "%";
      s.percent = static_cast<int32_t>(i % 100);
    });
    ++i;
  }
  state.counters["publications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Runs once with one thread and once with four contending threads.
BENCHMARK(BM_PublishStatus)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

// The temporary home is set up first, and data_dir() is created before any run so that status
// writes have a folder to land in.
int main(int argc, char** argv) {
  larkspur::testing::TempHome home;
  std::filesystem::create_directories(larkspur::data_dir());
  larkspur::testing::FakeShell shell;
  App app;
  app.shell = &shell;
  // g_app must be set before RunSpecifiedBenchmarks, and app and shell outlive every run because
  // they live until main returns.
  g_app = &app;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
