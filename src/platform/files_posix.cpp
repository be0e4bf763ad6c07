// File steps that every POSIX system takes the same way.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(written < 0 ? std::strerror(errno) : "nothing written");
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace larkspur
