#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return fail("renameat2 " + b.string() + ": " + std::strerror(errno));
}

Result<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the launcher's own path cannot be read: " + ec.message());
  return path;
}

}  // namespace larkspur
