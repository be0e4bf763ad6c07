/*
 * Checks open_regular_file, which opens a path with the given flags only when a regular file, or a
 * link to one, stands there. For each case the test clears the temporary home, puts at the path
 * whatever Before names, records its lstat, and then opens it. A successful open has to return a
 * close-on-exec descriptor to a regular file with the expected content. A failed open has to give
 * an error that starts with the path and leave any existing entry with the same inode and mode.
 * The cases include FIFOs with and without a reader, so an open that blocked would hang the test.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using testing::SpecialFile;

// What stands at the path before the open.
enum class Before { Nothing, Regular, LinkToRegular, Fifo, FifoWithReader, Directory, Socket, Device };

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
  testing::TempHome home;
  const fs::path path = home.path() / "f";
  struct Case {
    const char* name;
    Before before;
    int flags;
    bool opens;
    // Compared only when the open succeeds; "" also stands for a file that was created or
    // truncated.
    std::string content_after;  // of a regular file, once opened and closed
  } cases[] = {
      {"a regular file", Before::Regular, O_RDONLY, true, "old"},
      {"a link to a regular file", Before::LinkToRegular, O_RDONLY, true, "old"},
      {"a missing file, created", Before::Nothing, O_WRONLY | O_CREAT, true, ""},
      {"a missing file, not created", Before::Nothing, O_RDONLY, false, ""},
      {"a regular file, truncated", Before::Regular, O_WRONLY | O_TRUNC, true, ""},
      {"a FIFO, written without a reader", Before::Fifo, O_WRONLY | O_APPEND | O_CREAT, false, ""},
      {"a FIFO, read without a writer", Before::Fifo, O_RDONLY, false, ""},
      {"a FIFO that a reader holds", Before::FifoWithReader, O_WRONLY | O_CREAT | O_TRUNC, false, ""},
      {"a directory, read", Before::Directory, O_RDONLY, false, ""},
      {"a directory, written", Before::Directory, O_WRONLY | O_CREAT, false, ""},
      {"a socket", Before::Socket, O_WRONLY | O_CREAT, false, ""},
      {"a device", Before::Device, O_WRONLY | O_TRUNC, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the path and a link target are cleared so that every case starts from nothing;
    // remove_all also removes a directory left by an earlier case.
    fs::remove_all(path);
    fs::remove_all(home.path() / "target");
    fs::path opened_path = path;
    int reader = -1;
    switch (c.before) {
      case Before::Nothing: break;
      case Before::Regular: testing::write_file(path, "old"); break;
      case Before::LinkToRegular:
        testing::write_file(home.path() / "target", "old");
        fs::create_symlink(home.path() / "target", path);
        break;
      case Before::Fifo: ASSERT_TRUE(testing::make_special_file(path, SpecialFile::Fifo)); break;
      case Before::FifoWithReader:
        ASSERT_TRUE(testing::make_special_file(path, SpecialFile::Fifo));
        // O_NONBLOCK lets this read end open without a writer. Holding it means a write-only open
        // of the FIFO would not block, so this case shows the refusal comes from the file type.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
      case Before::Directory: ASSERT_TRUE(testing::make_special_file(path, SpecialFile::Directory)); break;
      case Before::Socket: ASSERT_TRUE(testing::make_special_file(path, SpecialFile::Socket)); break;
      // No device node is created: the open goes to /dev/null, and the path in the home stays
      // empty.
      case Before::Device: opened_path = "/dev/null"; break;
    }
    struct stat before {};
    // lstat does not follow links, so the before and after checks compare the entry itself.
    const bool existed = ::lstat(opened_path.c_str(), &before) == 0;

    Result<int> fd = open_regular_file(opened_path, c.flags);
    EXPECT_EQ(fd.ok(), c.opens) << (fd ? "" : fd.error());
    if (fd) {
      // The descriptor has to carry FD_CLOEXEC whatever flags the caller passed.
      EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ::close(*fd);
      EXPECT_TRUE(fs::is_regular_file(opened_path));
      EXPECT_EQ(testing::read_file(opened_path), c.content_after);
    } else {
      // rfind with a start of 0 matches only at the front, so this is a check that the error
      // starts with "path: ".
      EXPECT_EQ(fd.error().rfind(opened_path.string() + ": ", 0), 0u) << fd.error();
      // What stood there is left as it was.
      struct stat after {};
      EXPECT_EQ(::lstat(opened_path.c_str(), &after) == 0, existed);
      // Only an entry that existed has to be reported as "not a regular file"; a missing file that
      // was not created fails with some other message.
      if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_NE(fd.error().find("not a regular file"), std::string::npos) << fd.error();
      }
    }
    // The FIFO reader lives for one case and is closed before the next one clears the path.
    if (reader >= 0) ::close(reader);
  }
}

}  // namespace
}  // namespace larkspur
