// The log's rotation: the size bound, one file kept, whole lines, and one
// rotation when writers of several threads or processes pass the limit at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using testing::kFloodLineBytes;
using testing::read_file;

std::string line_of(size_t bytes, char fill) { return std::string(bytes - 1, fill) + "\n"; }

class LogRotation : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path log = home.path() / "ollama.log";
  fs::path kept = home.path() / "ollama.log.1";

  void append(const std::string& line, uint64_t limit) { ASSERT_TRUE(append_log_line(log, line, limit).ok()); }
};

TEST_F(LogRotation, StartsOverPastTheLimitKeepingOneOldFile) {
  const std::string a = line_of(30, 'a'), b = line_of(30, 'b'), c = line_of(30, 'c');
  append(a, 100);
  append(a, 100);
  append(a, 100);  // 90 bytes: within the limit
  EXPECT_FALSE(fs::exists(kept));
  append(b, 100);  // 120 would pass it
  EXPECT_EQ(read_file(kept), a + a + a);
  EXPECT_EQ(read_file(log), b);
  append(b, 100);
  append(b, 100);
  append(c, 100);  // the file kept before is replaced
  EXPECT_EQ(read_file(kept), b + b + b);
  EXPECT_EQ(read_file(log), c);

  // A line longer than the limit still goes whole into an empty file, and starts over the next.
  const std::string long_line = line_of(250, 'L');
  append(long_line, 100);
  EXPECT_EQ(read_file(log), long_line);
  EXPECT_EQ(read_file(kept), c);
  append(a, 100);
  EXPECT_EQ(read_file(kept), long_line);
  EXPECT_EQ(read_file(log), a);
}

// What the two files hold after writers flooded them with flood_log lines,
// judged line by line.
struct FloodOutcome {
  std::string failure;  // the first fault found, "" when none
  size_t log_bytes = 0;
  size_t kept_bytes = 0;
};

FloodOutcome judge_flood(const fs::path& log, const fs::path& kept, const std::vector<std::string>& tags,
                         uint64_t limit) {
  FloodOutcome outcome;
  const std::string old_text = read_file(kept), new_text = read_file(log);
  outcome.log_bytes = new_text.size();
  outcome.kept_bytes = old_text.size();
  // Each writer's indexes in the order they appear, the old file first.
  std::map<std::string, std::vector<int>> seen;
  for (const std::string* text : {&old_text, &new_text}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag;
      int index = -1;
      words >> tag >> index;
      if (line.size() != kFloodLineBytes - 1 || index < 0 || line.find_first_not_of('x', line.find(' ', tag.size() + 1) + 1) != std::string::npos) {
        outcome.failure = "a line that is not whole: " + line.substr(0, 120);
        return outcome;
      }
      seen[tag].push_back(index);
    }
    if (!text->empty() && text->back() != '\n') {
      outcome.failure = "a file that ends inside a line";
      return outcome;
    }
  }
  for (const std::string& tag : tags) {
    // Each writer's lines in both files follow one another in order, with
    // none missing between them: no rotation lost a part of a file. (A writer
    // that ended early may have none left: the other rotated them away.)
    const std::vector<int>& indexes = seen[tag];
    for (size_t i = 1; i < indexes.size(); ++i) {
      if (indexes[i] != indexes[i - 1] + 1) {
        outcome.failure = tag + " jumps from line " + std::to_string(indexes[i - 1]) + " to " + std::to_string(indexes[i]);
        return outcome;
      }
    }
  }
  // Writers that have looked at the size before the others' lines landed may
  // each add one line past the limit.
  const size_t slack = tags.size() * kFloodLineBytes;
  if (outcome.log_bytes > limit + slack || outcome.kept_bytes > limit + slack) {
    outcome.failure = "a file past the limit";
  } else if (outcome.kept_bytes + kFloodLineBytes <= limit) {
    // The file kept was renamed as it passed the limit; a second rotation of
    // the same passing would have put the new, nearly empty file in its place.
    outcome.failure = "the file kept was not full: " + std::to_string(outcome.kept_bytes) + " bytes";
  }
  return outcome;
}

// Watches the file kept while writers flood the log: whenever it is there, it
// must be a full one. A second rotation of one passing would put the new,
// nearly empty file in its place until the next rotation.
class KeptFileWatch {
 public:
  KeptFileWatch(fs::path kept, uint64_t limit)
      : watcher_([this, kept = std::move(kept), limit] {
          while (!done_) {
            struct stat info {};
            if (::stat(kept.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) + kFloodLineBytes <= limit) {
              smallest_ = std::min<uint64_t>(smallest_, static_cast<uint64_t>(info.st_size));
            }
          }
        }) {}
  // The smallest file kept that was not full, if one was seen.
  std::optional<uint64_t> stop() {
    done_ = true;
    watcher_.join();
    if (smallest_ == UINT64_MAX) return std::nullopt;
    return smallest_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> smallest_{UINT64_MAX};
  std::thread watcher_;
};

constexpr uint64_t kFloodLimit = 64 * 1024;
constexpr int kFloodLines = 20000;  // each writer: about 30 rotations of the two writers' lines

TEST_F(LogRotation, TwoThreadsFloodingKeepWholeLinesAndTheBound) {
  KeptFileWatch watch(kept, kFloodLimit);
  std::atomic<bool> first_ok{false}, second_ok{false};
  std::thread first([&] { first_ok = testing::flood_log(log, kFloodLimit, "first", kFloodLines); });
  std::thread second([&] { second_ok = testing::flood_log(log, kFloodLimit, "second", kFloodLines); });
  first.join();
  second.join();
  EXPECT_TRUE(first_ok && second_ok);
  EXPECT_EQ(watch.stop(), std::nullopt) << "a file kept that was not full";
  const FloodOutcome outcome = judge_flood(log, kept, {"first", "second"}, kFloodLimit);
  EXPECT_EQ(outcome.failure, "") << outcome.log_bytes << " + " << outcome.kept_bytes << " bytes";
}

TEST_F(LogRotation, TwoProcessesFloodingKeepWholeLinesAndTheBound) {
  const std::string program = std::string(LARKSPUR_BINARY_DIR) + "/fixtures/log_writer";
  const std::vector<std::string> tags = {"first", "second"};
  KeptFileWatch watch(kept, kFloodLimit);
  std::vector<ChildProcess> writers;
  for (const std::string& tag : tags) {
    Result<ChildProcess> started = spawn(testing::command(
        program, {"flood", log.string(), std::to_string(kFloodLimit), tag, std::to_string(kFloodLines)}));
    ASSERT_TRUE(started) << started.error();
    writers.push_back(std::move(started).value());
  }
  for (ChildProcess& writer : writers) {
    Result<ExitStatus> ended = writer.wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->describe();
  }
  EXPECT_EQ(watch.stop(), std::nullopt) << "a file kept that was not full";
  const FloodOutcome outcome = judge_flood(log, kept, tags, kFloodLimit);
  EXPECT_EQ(outcome.failure, "") << outcome.log_bytes << " + " << outcome.kept_bytes << " bytes";
}

}  // namespace
}  // namespace larkspur
