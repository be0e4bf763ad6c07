// The end of the launcher's process: no program it waits for outlives it,
// and none starts after. Closing lasts for the rest of the process, so this
// program holds this one case alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace larkspur {
namespace {

TEST(ProcessEnd, WaitedProgramsAreEndedAndNoneStartsAfter) {
  testing::TempHome home;
  const std::string marker = "process-end-" + std::to_string(::getpid());
  std::thread waiter;
  std::optional<Result<ExitStatus>> status;
  const bool sleeping = testing::start_waited_shell(home.path(), marker, waiter, status);

  close_waited_programs();
  waiter.join();
  ASSERT_TRUE(sleeping) << "the waited-for shell never started its sleep";
  ASSERT_TRUE(status && *status) << (status ? status->error() : "no status");
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_TRUE(testing::nothing_left_of(marker));

  const std::filesystem::path ran = home.path() / "ran";
  Result<ExitStatus> late = run_and_wait(testing::command("sh", {"-c", "touch '" + ran.native() + "'"}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the launcher is ending");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace larkspur
