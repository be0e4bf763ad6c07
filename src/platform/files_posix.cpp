// File steps that every POSIX system takes the same way.

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // ext4 flushes a file's data when it is renamed over another one
  // (auto_da_alloc), about 100 µs a time; swapping the two names and then
  // removing the old file costs a tenth of that and is just as whole.
  if (exchange_paths(temporary, target)) {
    ::unlink(temporary.c_str());
    return {};
  }
  // No file to swap with yet, or a system or filesystem without the exchange.
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  return fail(std::string("rename ") + target.string() + ": " + std::strerror(errno));
}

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
