// The private displays of the window and end-to-end tests share /tmp with
// every other run on the machine: once gone, a display leaves nothing there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/x_display.h"

namespace larkspur::testing {
namespace {

namespace fs = std::filesystem;

// The X server's socket and the number's reservation.
std::vector<fs::path> files_of(const std::string& number) {
  return {"/tmp/.X11-unix/X" + number, "/tmp/larkspur-display-" + number + ".lock"};
}

TEST(PrivateDisplay, LeavesNothingInTmpAlsoWhenItsServerWasKilled) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "server killed" : "server stopped");
    std::string number;
    {
      Result<std::unique_ptr<PrivateDisplay>> display = PrivateDisplay::start();
      ASSERT_TRUE(display) << display.error();
      number = (*display)->name().substr(1);
      for (const fs::path& file : files_of(number)) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
      if (killed) (*display)->kill_server();
    }
    for (const fs::path& file : files_of(number)) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  }
}

}  // namespace
}  // namespace larkspur::testing
