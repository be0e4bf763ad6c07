// The private displays of the window and end-to-end tests share /tmp with
// every other run on the machine: once gone, a display leaves nothing there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/x_display.h"

namespace larkspur::testing {
namespace {

namespace fs = std::filesystem;

// The X server's socket and the number's reservation.
std::vector<fs::path> files_of(const std::string& number) {
  return {"/tmp/.X11-unix/X" + number, "/tmp/larkspur-display-" + number + ".lock"};
}

// The file at `path` by device and inode; nothing when there is none.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

TEST(PrivateDisplay, LeavesNothingInTmpAlsoWhenItsServerWasKilled) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "server killed" : "server stopped");
    std::vector<std::pair<fs::path, std::pair<dev_t, ino_t>>> made;
    {
      Result<std::unique_ptr<PrivateDisplay>> display = PrivateDisplay::start();
      ASSERT_TRUE(display) << display.error();
      for (const fs::path& file : files_of((*display)->name().substr(1))) {
        const auto identity = identity_of(file);
        ASSERT_TRUE(identity) << file;
        made.emplace_back(file, *identity);
      }
      if (killed) (*display)->kill_server();
    }
    // A run beside this one may take the number at once and make files of
    // its own there; none of this display's may stay.
    for (const auto& [file, identity] : made) EXPECT_NE(identity_of(file), identity) << file;
  }
}

}  // namespace
}  // namespace larkspur::testing
