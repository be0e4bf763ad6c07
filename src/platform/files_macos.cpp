/*
 * Replaces files and finds the running executable on macOS. replace_file relies on a single
 * rename(2), while own_executable_path asks dyld for the path and then resolves it to a canonical
 * one.
 */
#include <mach-o/dyld.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace larkspur {

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // rename(2) replaces the target in one step.
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  return fail(std::string("rename ") + target.string() + ": " + errno_text(errno));
}

Result<std::filesystem::path> own_executable_path() {
  uint32_t size = 0;
  // This first call, with no buffer and a zero size, only stores the size the path needs in
  // `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("the launcher's own path cannot be read");
  // The buffer may end in NULs; the path stops at the first one.
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail("the launcher's own path cannot be read: " + ec.message());
  return resolved;
}

}  // namespace larkspur
