#include <mach-o/dyld.h>

#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status exchange_paths(const std::filesystem::path&, const std::filesystem::path& b) {
  // The callers' two renames serve here.
  return fail("no exchange of " + b.string() + " on this system");
}

Result<std::filesystem::path> own_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("the launcher's own path cannot be read");
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail("the launcher's own path cannot be read: " + ec.message());
  return resolved;
}

}  // namespace larkspur
