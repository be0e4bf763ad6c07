#include "core/run_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/config.h"
#include "core/process_stop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace larkspur {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// The name a record is written under before it takes its place.
constexpr std::string_view kPartSuffix = ".tmp";
// A killed process ends within milliseconds; under load, freeing a large
// address space can take a while longer, as long as the stop of a child may.
constexpr auto kLeftRunEndLimit = std::chrono::milliseconds(2500);
// A record is a few hundred bytes; anything larger is not one.
constexpr size_t kMaxRecordBytes = 4096;

Status write_record(const RecordedRun& run) {
  std::error_code ec;
  fs::create_directories(runs_dir(), ec);
  if (ec) return fail("runs: " + ec.message());
  const fs::path target = runs_dir() / (identity_name(run.launcher) + std::string(kRecordSuffix));
  const fs::path part = runs_dir() / (identity_name(run.launcher) + std::string(kPartSuffix));
  return replace_file_with_text(part, target, run_record_text(run));
}

// The whole file when it is a regular one of a record's size (a FIFO put in
// its place cannot hold the start); the error names the path.
Result<std::string> read_record_file(const fs::path& path) {
  const Result<int> fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  std::string text(kMaxRecordBytes + 1, '\0');
  size_t got = 0;
  Status outcome;
  while (got < text.size()) {
    const ssize_t n = ::read(*fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) outcome = fail(path_text(path) + ": " + errno_text(errno));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  if (!outcome) return fail(outcome.error());
  if (got > kMaxRecordBytes) return fail(path_text(path) + ": demasiado grande");
  text.resize(got);
  return text;
}

// The live processes that carry `mark`, with everything below them, stopped;
// how many there were.
size_t stop_marked(const std::string& mark) {
  if (mark.empty()) return 0;
  std::vector<ProcessEntry> live = scan_members(nullptr, mark);
  std::erase_if(live, [](const ProcessEntry& member) { return member.ended; });
  if (live.empty()) return 0;
  stop_own_processes(nullptr, mark);
  // The ports they held are free once they have ended, before this start chooses its own.
  (void)wait_ended(live, Clock::now() + kLeftRunEndLimit);
  return live.size();
}

}  // namespace

fs::path runs_dir() { return data_dir() / "runs"; }

Result<std::string> draw_child_mark(App& app, ChildRole role) {
  Result<std::string> mark = new_owner_mark();
  if (!mark) return mark;
  // Written under the lock: the file always ends with the newest marks, and
  // a removal is never overtaken by an older write.
  const Status written = app.run_record.with([&](ChildMarks& marks) -> Status {
    (role == ChildRole::Backend ? marks.backend : marks.runtime) = *mark;
    const std::optional<ProcessIdentity> self = own_identity();
    if (!self) return fail("el proceso propio no se puede leer");
    return write_record({*self, marks});
  });
  if (!written) log_line("draw_child_mark: registro de la ejecucion no escrito: " + written.error());
  return mark;
}

void remove_run_record(App& app) {
  app.run_record.with([](ChildMarks&) {
    if (const std::optional<ProcessIdentity> self = own_identity()) {
      std::error_code ignored;
      fs::remove(runs_dir() / (identity_name(*self) + std::string(kRecordSuffix)), ignored);
    }
  });
}

std::string run_record_text(const RecordedRun& run) {
  nlohmann::json record = {{"pid", run.launcher.pid}, {"start", run.launcher.start}};
  if (!run.marks.backend.empty()) record["backend"] = run.marks.backend;
  if (!run.marks.runtime.empty()) record["runtime"] = run.marks.runtime;
  return record.dump();
}

Result<RecordedRun> parse_run_record(std::string_view text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return fail("no es un objeto JSON");
  const auto number = [&](const char* key) -> std::optional<uint64_t> {
    if (!record.contains(key) || !record[key].is_number_unsigned()) return std::nullopt;
    return record[key].get<uint64_t>();
  };
  const std::optional<uint64_t> pid = number("pid");
  const std::optional<uint64_t> start = number("start");
  if (!pid || *pid == 0 || *pid > std::numeric_limits<uint32_t>::max() || !start) {
    return fail("sin pid ni inicio del lanzador");
  }
  RecordedRun run{{static_cast<uint32_t>(*pid), *start}, {}};
  for (auto [key, mark] : {std::pair{"backend", &run.marks.backend}, std::pair{"runtime", &run.marks.runtime}}) {
    if (!record.contains(key)) continue;
    if (!record[key].is_string() || !is_owner_mark(record[key].get_ref<const std::string&>())) {
      return fail(std::string("marca ") + key + " invalida");
    }
    *mark = record[key].get<std::string>();
  }
  return run;
}

void stop_left_runs() {
  std::error_code ec;
  std::vector<fs::path> listed;
  fs::directory_iterator it(runs_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) listed.push_back(it->path());
  for (const fs::path& path : listed) {
    const std::string name = path.filename().native();
    const auto named = parse_identity_name(name);
    if (!named) continue;  // not a record's name: not the launcher's file
    if (named->second == kPartSuffix) {
      // Cut short before it took its place: nothing was spawned with what it adds.
      if (!identity_alive(named->first)) fs::remove(path, ec);
      continue;
    }
    if (named->second != kRecordSuffix) continue;
    Result<RecordedRun> run = fail("");
    if (Result<std::string> text = read_record_file(path); !text) {
      run = fail(text.error());
    } else if (run = parse_run_record(*text); !run) {
      run = fail(path_text(path) + ": " + run.error());
    }
    if (!run) {
      log_line("stop_left_runs: registro ilegible eliminado: " + run.error());
      fs::remove(path, ec);
      continue;
    }
    if (identity_alive(run->launcher)) continue;
    const size_t stopped = stop_marked(run->marks.backend) + stop_marked(run->marks.runtime);
    log_line("stop_left_runs: la ejecucion pid=" + std::to_string(run->launcher.pid) + " (inicio " +
             std::to_string(run->launcher.start) + ") ya no corre; " + std::to_string(stopped) +
             " procesos suyos detenidos");
    fs::remove(path, ec);
  }
}

}  // namespace larkspur
