#include "core/run_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/process.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using testing::alive;
using testing::command;
using testing::launcher_log;
using testing::TempHome;

std::string draw_mark() {
  Result<std::string> mark = new_owner_mark();
  EXPECT_TRUE(mark) << mark.error();
  return mark ? *mark : std::string();
}

std::string value_of(const std::string& mark) { return mark.substr(mark.find('=') + 1); }

bool same_run(const RecordedRun& a, const RecordedRun& b) {
  return a.launcher.pid == b.launcher.pid && a.launcher.start == b.launcher.start && a.marks.backend == b.marks.backend &&
         a.marks.runtime == b.marks.runtime;
}

fs::path record_of(const ProcessIdentity& launcher) {
  return runs_dir() / (std::to_string(launcher.pid) + "-" + std::to_string(launcher.start) + ".json");
}

// A child that carries `mark` and runs `script`, in a group of its own.
ChildProcess start_marked(const std::string& mark, const std::string& script) {
  SpawnOptions options = command("sh", {"-c", script});
  options.mark = mark;
  options.new_process_group = true;
  Result<ChildProcess> child = spawn(options);
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

size_t carrying(const std::string& mark) {
  return testing::processes_with_env(kOwnerMarkVar, value_of(mark)).size();
}

TEST(RunRecordText, ReadBackAndRefusedForms) {
  const std::string backend = draw_mark();
  const std::string runtime = draw_mark();
  for (const RecordedRun& run : {RecordedRun{{4312, 987654}, {backend, runtime}}, RecordedRun{{7, 1}, {backend, ""}},
                                 RecordedRun{{7, 1}, {}}}) {
    Result<RecordedRun> read = parse_run_record(run_record_text(run));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(same_run(*read, run)) << run_record_text(run);
  }

  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"", "no es un objeto JSON"},
      {"{\"pid\":5,", "no es un objeto JSON"},
      {"[5,1]", "no es un objeto JSON"},
      {"{\"start\":1}", "sin pid ni inicio del lanzador"},
      {"{\"pid\":0,\"start\":1}", "sin pid ni inicio del lanzador"},
      {"{\"pid\":4294967296,\"start\":1}", "sin pid ni inicio del lanzador"},
      {"{\"pid\":-5,\"start\":1}", "sin pid ni inicio del lanzador"},
      {"{\"pid\":5,\"start\":\"1\"}", "sin pid ni inicio del lanzador"},
      {"{\"pid\":5,\"start\":1,\"backend\":\"LARKSPUR_OWNER=xyz\"}", "marca backend invalida"},
      {"{\"pid\":5,\"start\":1,\"backend\":\"" + backend + "\",\"runtime\":7}", "marca runtime invalida"},
      // Any other variable would let a record name processes the launcher never started.
      {"{\"pid\":5,\"start\":1,\"runtime\":\"HOME=/root\"}", "marca runtime invalida"},
  };
  for (const auto& row : refused) {
    Result<RecordedRun> read = parse_run_record(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error(), row.error) << row.text;
  }
}

// The record follows the marks as children are started, goes at the orderly
// stop's end, and comes back whole when a child is started after it.
TEST(RunRecordFile, FollowsTheMarksAndIsRemoved) {
  TempHome home;
  App app;
  const std::optional<ProcessIdentity> self = own_identity();
  ASSERT_TRUE(self);
  const fs::path record = record_of(*self);
  auto recorded = [&]() -> std::optional<RecordedRun> {
    Result<RecordedRun> read = parse_run_record(testing::read_file(record));
    if (!read) return std::nullopt;
    return *read;
  };

  const Result<std::string> backend = draw_child_mark(app, ChildRole::Backend);
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_TRUE(recorded());
  EXPECT_TRUE(same_run(*recorded(), {*self, {*backend, ""}}));
  const Result<std::string> runtime = draw_child_mark(app, ChildRole::Runtime);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_NE(*runtime, *backend);
  EXPECT_TRUE(same_run(*recorded(), {*self, {*backend, *runtime}}));
  remove_run_record(app);
  EXPECT_FALSE(fs::exists(record));
  const Result<std::string> later = draw_child_mark(app, ChildRole::Runtime);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(same_run(*recorded(), {*self, {*backend, *later}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(runs_dir()), fs::directory_iterator()), 1) << "no part file is left";
  EXPECT_EQ(launcher_log(), "");
}

// Something put where this run's record is written first: the record is not
// written (a FIFO never holds the write), the child still gets its mark, and
// the failure is logged.
TEST(RunRecordFile, SpecialFileAtThePartPathFailsTheWriteWithoutHolding) {
  const std::optional<ProcessIdentity> self = own_identity();
  ASSERT_TRUE(self);
  for (testing::SpecialFile kind : {testing::SpecialFile::Fifo, testing::SpecialFile::Directory}) {
    SCOPED_TRACE(testing::describe(kind));
    TempHome home;
    App app;
    const fs::path part = runs_dir() / (std::to_string(self->pid) + "-" + std::to_string(self->start) + ".tmp");
    ASSERT_TRUE(testing::make_special_file(part, kind));
    auto drawing = std::async(std::launch::async, [&] { return draw_child_mark(app, ChildRole::Backend); });
    const bool returned = drawing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A writer held by the FIFO is let go by a reader, kept open until it is
    // done so that its write meets no closed pipe, and the case ends.
    const int reader = returned ? -1 : ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
    const Result<std::string> mark = drawing.get();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(returned) << "the write waited for a reader of the FIFO";
    EXPECT_TRUE(mark) << mark.error();
    EXPECT_FALSE(fs::exists(record_of(*self)));
    EXPECT_TRUE(launcher_log().starts_with("draw_child_mark: registro de la ejecucion no escrito: " + part.native()))
        << launcher_log();
  }
}

// What runs of other launchers left in the records' folder, and what a start makes of each.
TEST(LeftRuns, EndedRunsAreStoppedLiveOnesAndStrangersLeftAlone) {
  TempHome home;
  fs::create_directories(runs_dir());

  // A launcher that is gone: the pid of a collected child, with a start no process has.
  const ProcessIdentity ended{testing::vanished_pid(), 1};
  // A launcher that runs: another instance started beside this one.
  Result<ChildProcess> other_instance = spawn(command("sleep", {"600"}));
  ASSERT_TRUE(other_instance);
  const auto other_pid = static_cast<uint32_t>(other_instance->pid());
  const ProcessIdentity running{other_pid, read_process(other_pid).value().start};

  // What the ended run left: a backend with a helper, and a runtime server.
  const std::string left_backend = draw_mark();
  const std::string left_runtime = draw_mark();
  ChildProcess backend = start_marked(left_backend, "sleep 600 & wait");
  ChildProcess runtime = start_marked(left_runtime, "exec sleep 600");
  // The running instance's backend.
  const std::string live_backend = draw_mark();
  ChildProcess live = start_marked(live_backend, "exec sleep 600");
  ASSERT_TRUE(testing::eventually([&] { return carrying(left_backend) == 2 && carrying(left_runtime) == 1; },
                                  std::chrono::seconds(10)));

  testing::write_file(record_of(ended), run_record_text({ended, {left_backend, left_runtime}}));
  testing::write_file(record_of(running), run_record_text({running, {live_backend, ""}}));
  const fs::path unreadable = runs_dir() / "77-5.json";
  testing::write_file(unreadable, "{\"pid\":77,");
  const fs::path fifo = runs_dir() / "78-5.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path cut_short = runs_dir() / (std::to_string(ended.pid) + "-1.tmp");
  testing::write_file(cut_short, "{\"pid\":");
  const fs::path stranger = runs_dir() / "notes.txt";
  testing::write_file(stranger, "not the launcher's");

  stop_left_runs();

  EXPECT_EQ(carrying(left_backend), 0u);
  EXPECT_EQ(carrying(left_runtime), 0u);
  EXPECT_FALSE(fs::exists(record_of(ended)));
  EXPECT_TRUE(alive(static_cast<uint32_t>(live.pid()))) << "the running instance's backend";
  EXPECT_TRUE(fs::exists(record_of(running)));
  EXPECT_FALSE(fs::exists(unreadable));
  EXPECT_FALSE(fs::exists(fifo));
  EXPECT_FALSE(fs::exists(cut_short));
  EXPECT_TRUE(fs::exists(stranger));
  const std::string log = launcher_log();
  EXPECT_NE(log.find("stop_left_runs: la ejecucion pid=" + std::to_string(ended.pid) +
                     " (inicio 1) ya no corre; 3 procesos suyos detenidos\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stop_left_runs: registro ilegible eliminado: " + unreadable.native() + ": no es un objeto JSON\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stop_left_runs: registro ilegible eliminado: " + fifo.native() + ": not a regular file\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::count_of(log, "\n"), 3u) << log;

  for (ChildProcess* child : {&backend, &runtime}) EXPECT_TRUE(child->wait());
  for (ChildProcess* child : {&*other_instance, &live}) {
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
  }
}

}  // namespace
}  // namespace larkspur
