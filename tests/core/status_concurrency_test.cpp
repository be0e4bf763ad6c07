#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "core/config.h"
#include "core/status.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::read_file;

constexpr int kPublishers = 6;
constexpr int kLoggers = 3;
constexpr int kRounds = 300;

std::string log_message(int logger, int round) {
  // Some lines far longer than a pipe buffer, to catch a split write.
  const size_t padding = (round % 10 == 0) ? 70000 : static_cast<size_t>(round % 97);
  return "logger" + std::to_string(logger) + " line " + std::to_string(round) + " " + std::string(padding, 'x');
}

TEST(StatusConcurrency, PublishersLoggersAndAReaderNeverSeeAMixedRecord) {
  testing::TempHome home;
  testing::FakeShell shell;
  App app;
  app.shell = &shell;
  std::filesystem::create_directories(data_dir());
  const auto status_path = data_dir() / "desktop_status.json";
  publish_status(app, [](StatusPayload& s) { s.percent = 0; });

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string reader_failure;
  std::thread reader([&] {
    int last_seen = -1;
    while (!done.load()) {
      const std::string text = read_file(status_path);
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ollamaDone")) {
        reader_failure = "unreadable status file: " + text;
        return;
      }
      // Records go out in the order of their changes: the sequence never falls back.
      const int sequence = parsed["percent"].get<int>();
      if (sequence < last_seen) {
        reader_failure = "status file went back from " + std::to_string(last_seen) + " to " + std::to_string(sequence);
        return;
      }
      last_seen = sequence;
      reads.fetch_add(1);
    }
  });

  // Changes run under the status lock, so this counts them in the order applied.
  int sequence = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < kPublishers; ++t) {
    workers.emplace_back([&app, &sequence, t] {
      for (int i = 0; i < kRounds; ++i) {
        publish_status(app, [&](StatusPayload& s) {
          s.phase = "downloading";
          s.message = "publisher " + std::to_string(t) + " \"ó\" " + std::string(static_cast<size_t>(i % 50), 'y');
          s.percent = ++sequence;
          s.ollamaDone = (t % 2) == 0;
        });
      }
    });
  }
  for (int l = 0; l < kLoggers; ++l) {
    workers.emplace_back([l] {
      for (int i = 0; i < kRounds; ++i) log_line(log_message(l, i));
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  reader.join();

  EXPECT_EQ(reader_failure, "");
  EXPECT_GT(reads.load(), 0);

  // The file and the last event end with the record of the last change.
  const std::string newest = status_to_json(app.status.copy());
  EXPECT_EQ(read_file(status_path), newest);
  const auto events = shell.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, newest);

  // Events go out in the order of the changes (stale copies may be skipped).
  int previous = -1;
  for (const auto& event : events) {
    const int sequence_seen = nlohmann::json::parse(event.payload)["percent"].get<int>();
    EXPECT_GT(sequence_seen, previous);
    previous = sequence_seen;
  }

  // Every log line whole: each expected line exactly once, nothing else.
  std::multiset<std::string> expected;
  for (int l = 0; l < kLoggers; ++l)
    for (int i = 0; i < kRounds; ++i) expected.insert(log_message(l, i));
  std::multiset<std::string> found;
  std::istringstream log(read_file(data_dir() / "logs" / "ollama.log"));
  for (std::string line; std::getline(log, line);) found.insert(line);
  EXPECT_TRUE(found == expected) << "log has " << found.size() << " lines, expected " << expected.size();
}

}  // namespace
}  // namespace larkspur
