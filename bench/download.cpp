// Throughput of download_archive against `curl -o` on the same 1 GiB loopback
// answer (zeros streamed by an in-process server, so nothing is stored twice).
// Usage: bench_download [MiB]

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app_state.h"
#include "runtime/download.h"
#include "support/fake_shell.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using larkspur::App;

// Takes the size in MiB from the first argument, or 1024 when there is none, so 16 gives 16 × 1024
// × 1024 = 16,777,216 bytes; std::stoull throws on text that is not a number.
int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const uint64_t size = mib * 1024 * 1024;
  larkspur::testing::TempHome home;
  larkspur::testing::FakeShell shell;
  App app;
  app.shell = &shell;

  // One 256 KiB block of zeros is reused for every chunk, so a 1 GiB answer takes at least 4,096
  // provider calls.
  const std::string zeros(256 * 1024, '\0');
  larkspur::testing::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/runtime.tgz", [&](const httplib::Request&, httplib::Response& response) {
      // The declared size fixes the answer's length, and the offset is ignored because every byte
      // is zero.
      response.set_content_provider(size, "application/octet-stream",
                                    [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                      (void)offset;
                                      // Each call writes at most the shorter of what is asked and
                                      // the block.
                                      return sink.write(zeros.data(), std::min(length, zeros.size()));
                                    });
    });
  });
  const std::string url = server.url("/runtime.tgz");
  const fs::path file = home.path() / "runtime.tgz";

  // Times any callable on the steady clock and returns seconds as a double.
  auto seconds_of = [](auto&& step) {
    const auto began = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  double ours = 0, curl = 0;
  // Three rounds, each timing download_archive and then curl. The file is removed after each, so
  // every download starts with no file at the path.
  for (int round = 0; round < 3; ++round) {
    ours += seconds_of([&] {
      larkspur::Status done = larkspur::download_archive(app, url, file);
      if (!done) std::fprintf(stderr, "download_archive: %s\n", done.error().c_str());
    });
    // Only download_archive's file is size-checked; a short one is reported, but the round still
    // counts.
    if (fs::file_size(file) != size) std::fprintf(stderr, "short download\n");
    fs::remove(file);
    curl += seconds_of([&] {
      const std::string command = "curl -s -o '" + file.native() + "' " + url;
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    });
    fs::remove(file);
  }
  // Total decimal megabytes over the three rounds: 1 GiB is 1,073.74 MB, and three rounds make
  // 3,221.2 MB. Dividing by the summed seconds gives the mean throughput. A ratio above 1 means
  // download_archive was faster than curl.
  const double mb = static_cast<double>(size) / 1e6 * 3;
  std::printf("download_archive: %.0f MB/s\ncurl -o:          %.0f MB/s\nratio:            %.2f\n", mb / ours,
              mb / curl, curl / ours);
  return 0;
}
