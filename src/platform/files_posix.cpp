// File steps that every POSIX system takes the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/utf8.h"

namespace larkspur {

Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const auto not_regular = [&] { return fail(path_text(path) + ": not a regular file"); };
  int fd = -1;
  do {
    // O_TRUNC is held back until the file is known to be regular. O_NONBLOCK keeps a FIFO from
    // holding the open until a peer appears, and an interrupted open is retried.
    fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  struct stat info {};
  if (fd < 0) {
    // errno is saved first, since the stat below may overwrite it.
    const int error = errno;
    // A FIFO without a reader refuses a writer with ENXIO, which names no file type.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_regular();
    return fail(path_text(path) + ": " + errno_text(error));
  }
  // The check runs on the descriptor itself, so it judges the file that was actually opened, not
  // whatever the path names now.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(path_text(path) + ": " + errno_text(error));
  }
  return fd;
}

Status replace_file_with_text(const std::filesystem::path& temporary, const std::filesystem::path& target,
                              std::string_view text) {
  // O_EXCL fails on anything already at `temporary`, FIFO included, without opening it; the early
  // return also leaves it in place.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(path_text(temporary) + ": " + errno_text(errno));
  Status written = write_all(fd, text);
  if (!written) written = fail(path_text(temporary) + ": " + written.error());
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && written) written = fail(path_text(temporary) + ": " + errno_text(errno));
  if (written) written = replace_file(temporary, target);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that takes no bytes fails here rather than looping without end.
    if (written <= 0) return fail(written < 0 ? errno_text(errno) : "nothing written");
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace larkspur
